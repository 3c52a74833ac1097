#include "files/swap.h"

#include <cstdio>
#include <cstring>

#include "common/string_list.h"
#include "common/text.h"
#include "files/owners.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

// The process-wide pseudo-random generator: a linear congruential one whose
// seed starts at 0 and is never set from anything.
std::uint32_t RandomSeed = 0;

std::uint32_t RandomBelow(std::uint32_t range) {
  RandomSeed = RandomSeed * 134775813u + 1u;
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(range) * RandomSeed) >> 32);
}

std::string TempPrefix() {
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%03X", static_cast<unsigned>(RandomBelow(4095)));
  return prefix;
}

}  // namespace

bool InstallNewFile(const std::string &newFile, const std::string &targetFile) {
  if (!FileIsPresent(newFile)) {
    WriteLog(" ERROR: " + LogText(newFile) + " does not exist.", false);
    return false;
  }

  std::string directory = DirectoryPart(targetFile);
  char name[260] = {};
  if (os::GetTempFileNameA(directory.c_str(), TempPrefix().c_str(), 0, name) == 0) {
    // No name, nothing to move onto: leave every file where it is.  An empty
    // directory part is the current folder, which is where the name was
    // asked for.
    WriteLog("ERROR: Cant create a temporary file in: " +
                 (directory.empty() ? "." : LogText(directory)),
             false);
    return false;
  }
  std::string tempFile(name, strnlen(name, sizeof name));

  if (!os::MoveFileExA(targetFile.c_str(), tempFile.c_str(), os::MOVEFILE_REPLACE_EXISTING)) {
    WriteLog("ERROR: Cant rename file: " + LogText(targetFile) + " to " + LogText(tempFile), false);
    StringList owners;
    if (ListFileOwners(BareFileName(targetFile), &owners)) {
      WriteLog("ERROR: Processes owning the target file:", false);
      WriteLog(GetText(owners), false);
    }
    os::DeleteFileA(tempFile.c_str());
    return false;
  }
  WriteLog("SUCCESS: Renamed: " + LogText(targetFile) + " to " + LogText(tempFile), false);

  if (!os::MoveFileA(newFile.c_str(), targetFile.c_str())) {
    WriteLog("ERROR: Cant rename: " + LogText(newFile) + " to: " + LogText(targetFile), false);
    if (!os::MoveFileExA(tempFile.c_str(), targetFile.c_str(), os::MOVEFILE_REPLACE_EXISTING))
      WriteLog("ERROR: Cant rename: " + LogText(tempFile) + " back to: " + LogText(targetFile),
               false);
    return false;
  }
  WriteLog("SUCCESS: Renamed: " + LogText(newFile) + " to: " + LogText(targetFile), false);

  if (os::DeleteFileA(tempFile.c_str())) {
    WriteLog("SUCCESS: Deleted old file: " + LogText(tempFile), false);
    return true;
  }
  WriteLog("ERROR: Cant delete old file: " + LogText(tempFile), false);
  StringList owners;
  ListFileOwners(BareFileName(tempFile), &owners);
  WriteLog("ERROR: Processes owning this file:", false);
  WriteLog(GetText(owners), false);
  WriteLog("DEBUG: Registering the file " + LogText(tempFile) +
               " to be deleted when the system reboots",
           false);
  os::MoveFileExA(tempFile.c_str(), nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT);
  return true;
}
