#include "app/modes.h"

#include "app/run.h"
#include "files/identity.h"
#include "files/swap.h"
#include "log/log.h"
#include "platform/platform.h"

std::int32_t OpenWithShell(const std::string &file) {
  os::HINSTANCE result =
      os::ShellExecuteA(nullptr, "open", file.c_str(), "", "", os::SW_SHOWNORMAL);
  return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(result));
}

std::string LaunchErrorText(std::int32_t code) {
  switch (code) {
    case 0: return "0: The operating system is out of memory or resources.";
    case 2: return "ERROR_FILE_NOT_FOUND: The specified file was not found.";
    case 3: return "ERROR_PATH_NOT_FOUND: The specified path was not found.";
    case 5: return "SE_ERR_ACCESSDENIED: The operating system denied access to the specified file.";
    case 8: return "SE_ERR_OOM: There was not enough memory to complete the operation.";
    case 11: return "ERROR_BAD_FORMAT: The .exe file is invalid (non-Microsoft Win32 .exe or error in .exe image).";
    case 26: return "SE_ERR_SHARE: A sharing violation occurred.";
    case 27: return "SE_ERR_ASSOCINCOMPLETE: The file name association is incomplete or invalid.";
    case 28: return "SE_ERR_DDETIMEOUT: The DDE transaction could not be completed because the request timed out.";
    case 29: return "SE_ERR_DDEFAIL: The DDE transaction failed.";
    case 30: return "SE_ERR_DDEBUSY: The Dynamic Data Exchange (DDE) transaction could not be completed because other DDE transactions were being processed.";
    case 31: return "SE_ERR_NOASSOC: There is no application associated with the given file name extension. This error will also be returned if you attempt to print a file that is not printable.";
    case 32: return "SE_ERR_DLLNOTFOUND: The specified dynamic-link library (DLL) was not found.";
    default: return "Unknown error: " + std::to_string(code);
  }
}

void RunRestartMode(const std::string &restartFile) {
  WriteLog(" Restarting: " + LogText(restartFile), false);
  std::string chosen = restartFile;
  if (!FileIsPresent(restartFile) && !ParentFileName.empty()) {
    WriteLog("WARNING: file: " + LogText(restartFile) +
                 " does not exist, substituting: " + LogText(ParentFileName),
             false);
    chosen = ParentFileName;
  }
  std::int32_t result = OpenWithShell(chosen);
  if (result > 32)
    WriteLog("SUCCESS: Update Complete.", false);
  else
    WriteLog("ERROR: " + LaunchErrorText(result), false);
}

// After a failed swap the target is started again only when it is the file
// this run left there, the old application: the target's name was free for
// a moment, and in a folder that others may write someone else's program
// could stand there now, which would run as the user.
void RunUpdateMode(const std::string &targetFile, const std::string &newFile) {
  WriteLog(" Updating: " + LogText(newFile) + ", " + LogText(targetFile), false);
  FileIdentity old, now;
  const bool known = IdentityOf(targetFile, &old);
  const bool swapped = InstallNewFile(newFile, targetFile);
  if (!swapped) WriteLog(" Update failed - attempting restart of original app.", false);
  WriteLog(" Starting: " + LogText(targetFile), false);
  if (swapped || (known && IdentityOf(targetFile, &now) && SameFile(old, now)))
    OpenWithShell(targetFile);
  WriteLog("SUCCESS: Update complete.", false);
}
