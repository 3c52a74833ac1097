#include "app/folder_mode.h"

#include <vector>

#include "app/modes.h"
#include "app/run.h"
#include "common/string_list.h"
#include "common/text.h"
#include "files/folder_lines.h"
#include "files/folder_swap.h"
#include "files/identity.h"
#include "files/tree.h"
#include "log/lines.h"
#include "log/log.h"
#include "process/lingering.h"

namespace {

// The same 15 s as the host gets: processes that outlive it inside its
// folder are waited for until that much has passed since the wait began.
const os::DWORD kHostWaitMs = 15000;

bool IsFolder(const std::string &path) {
  const os::DWORD attributes = os::GetFileAttributesA(path.c_str());
  return attributes != os::INVALID_FILE_ATTRIBUTES &&
         (attributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsLink(const std::string &path) {
  const os::DWORD attributes = os::GetFileAttributesA(path.c_str());
  return attributes != os::INVALID_FILE_ATTRIBUTES &&
         (attributes & os::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// An argument made absolute against the current folder, by the text alone,
// without a separator at its end.
bool Absolute(const std::string &argument, std::string *absolute) {
  std::vector<char> room(kPathRoom, '\0');
  const os::DWORD length =
      os::GetFullPathNameA(argument.c_str(), kPathRoom, room.data(), nullptr);
  if (length == 0 || length >= kPathRoom) return false;
  *absolute = WithoutTrailingSeparators(std::string(room.data(), length));
  return true;
}

// A root of a drive or of a file system: nothing above it, or what is
// above it is another volume (a mount point, a bind mount): a folder that
// no rename can take out of the folder it lies in.  A folder above that
// cannot be opened says nothing either way.
bool IsRoot(const std::string &folder) {
  std::string finalPath;
  if (!FinalPathOf(folder, &finalPath)) return true;
  const std::string parent = ParentFolder(WithoutTrailingSeparators(finalPath));
  FileIdentity above;
  return parent == WithoutTrailingSeparators(finalPath) ||
         (IdentityOf(parent, &above) && !RenameWorksInto(folder, parent));
}

bool IsHome(const FileIdentity &identity) {
  for (const char *variable : {"USERPROFILE", "HOME"}) {
    std::vector<char> value(kPathRoom, '\0');
    const os::DWORD length = os::GetEnvironmentVariableA(variable, value.data(), kPathRoom);
    FileIdentity home;
    if (length > 0 && length < kPathRoom &&
        IdentityOf(std::string(value.data(), length), &home) && SameFile(home, identity))
      return true;
  }
  return false;
}

// What a folder run knows of the folders and the host, as the checks find
// it; relative is the host's file below the application's folder.
struct Run {
  std::string app, fresh, relative;
  FileIdentity appIdentity, freshIdentity, hostIdentity;
  bool hostKnown = false;  // the host's file lies in the application's folder
  std::vector<std::string> files;  // what the application's folder holds
};

// Why nothing may move, or empty when all is well.
std::string Refusal(Run *run) {
  using namespace folder_lines;
  if (IsLink(run->app)) return kAppIsLink;
  if (!IdentityOf(run->app, &run->appIdentity)) return kCannotOpen;
  // Known first, so that every refusal after this starts the old
  // application again.
  const std::string host = HostFile();
  if (!host.empty() && LiesInside(host, run->appIdentity, &run->relative) &&
      IdentityOf(Below(run->app, run->relative), &run->hostIdentity))
    run->hostKnown = true;
  if (IsLink(run->fresh)) return kNewIsLink;
  if (!IdentityOf(run->fresh, &run->freshIdentity)) return kCannotOpen;
  if (IsRoot(run->app)) return kIsRoot;
  if (IsHome(run->appIdentity)) return kIsHome;
  if (SameFile(run->appIdentity, run->freshIdentity)) return kSameFolder;
  if (LiesInside(run->fresh, run->appIdentity, nullptr)) return kNewInside;
  if (LiesInside(run->app, run->freshIdentity, nullptr)) return kInsideNew;
  if (LiesInside(ModuleFileName(), run->appIdentity, nullptr)) return kUpdaterInside;
  if (host.empty()) return kHostUnknown;
  if (!run->hostKnown) return kHostOutside + LogText(host) + kHostOutsideTail;
  if (!FileIsPresent(Below(run->fresh, run->relative)))
    return kNoCounterpart + LogText(run->relative);
  std::vector<TreeEntry> entries;
  if (!ListTree(run->app, &entries)) return kCannotRead;
  for (const TreeEntry &entry : entries)
    if (!IsFolderEntry(entry) && !IsLinkEntry(entry))
      run->files.push_back(Below(run->app, entry.relative));
  return std::string();
}

// The failed update's lines, and the old application started again only
// when its file is the one the run found there: nothing else is ever
// started in its name.
void RestartOriginal(const Run &run) {
  WriteLog(Compose(LOG_LINE(" Update failed - attempting restart of original app.")), false);
  const std::string file = run.hostKnown ? Below(run.app, run.relative) : run.app;
  WriteLog(Compose(LOG_LINE(" Starting: <target>"), LogText(file)), false);
  FileIdentity folderNow, fileNow;
  if (run.hostKnown && IdentityOf(run.app, &folderNow) && SameFile(folderNow, run.appIdentity) &&
      IdentityOf(file, &fileNow) && SameFile(fileNow, run.hostIdentity))
    OpenInFolder(file, run.app);
  WriteLog(Compose(LOG_LINE("SUCCESS: Update complete.")), false);
}

void Refuse(const Run &run, const std::string &why) {
  WriteLog(Compose(LOG_LINE("ERROR: Cant update folder: <app folder>, <why>"), LogText(run.app), why),
           false);
  RestartOriginal(run);
}

}  // namespace

bool NamesFolders(const std::string &first, const std::string &second) {
  return IsFolder(first) && IsFolder(second);
}

std::string HostFile() {
  std::string file;
  return port::GetHostFile(&file) ? file : ParentFileName;
}

void RunFolderUpdateMode(const std::string &appFolder, const std::string &newFolder,
                         os::DWORD waitStarted) {
  Run run;
  const bool absolute = Absolute(appFolder, &run.app) && Absolute(newFolder, &run.fresh);
  if (!absolute) {
    run.app = appFolder;
    run.fresh = newFolder;
  }
  WriteLog(Compose(LOG_LINE(" Updating: <new file>, <target>"), LogText(run.fresh), LogText(run.app)),
           false);
  if (!absolute) return Refuse(run, folder_lines::kNotAbsolute);
  // Windows will not rename a folder that is some process's current folder,
  // ours included; the host may well have started us in its own.
  if (!os::SetCurrentDirectoryA(ExeDirectory().c_str()))
    return Refuse(run, folder_lines::kCannotLeave);
  const std::string why = Refusal(&run);
  if (!why.empty()) return Refuse(run, why);

  const std::vector<FolderUser> users =
      WaitForFolderUsers(run.appIdentity, run.files, waitStarted + kHostWaitMs);
  if (!users.empty()) {
    WriteLog(Compose(LOG_LINE("ERROR: Cant update folder: <app folder>, <why>"), LogText(run.app),
                     folder_lines::kStillUsed),
             false);
    StringList owners;
    for (const FolderUser &user : users)
      owners.lines.push_back(LogText(user.program) + " pid: " + std::to_string(user.pid));
    WriteLog(Compose(LOG_LINE("ERROR: Processes owning the target file:")), false);
    WriteLog(Compose(LOG_LINE("<owner report>"), GetText(owners)), false);
    return RestartOriginal(run);
  }

  FolderSwap swap;
  if (!SwapFolder(run.fresh, run.app, &swap)) return RestartOriginal(run);
  // The new version starts before the old one is deleted, so that a large
  // old tree does not hold the restart up.
  const std::string file = Below(run.app, run.relative);
  WriteLog(Compose(LOG_LINE(" Starting: <target>"), LogText(file)), false);
  OpenInFolder(file, run.app);
  RemoveOldFolder(swap);
  WriteLog(Compose(LOG_LINE("SUCCESS: Update complete.")), false);
}
