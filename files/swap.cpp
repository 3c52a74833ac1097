#include "files/swap.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/side_names.h"
#include "common/string_list.h"
#include "common/text.h"
#include "files/identity.h"
#include "files/owners.h"
#include "log/lines.h"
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

const os::DWORD kShareAll = os::FILE_SHARE_READ | os::FILE_SHARE_WRITE | os::FILE_SHARE_DELETE;

// A folder as CreateFileA takes it: "." for the current one, and behind a
// bare drive, for "C:" alone would name the drive's current folder only by
// luck of the parser.
std::string FolderPath(const std::string &directory) {
  if (directory.empty() || directory.back() == ':') return directory + ".";
  return directory;
}

// Makes the folder's entries durable.  A folder that cannot be opened for
// writing (Windows) is left as it is; false only when a flush was made and
// failed.
bool FlushFolder(const std::string &folder) {
  os::HANDLE handle = os::CreateFileA(folder.c_str(), os::GENERIC_WRITE, kShareAll, nullptr,
                                      os::OPEN_EXISTING, os::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return true;
  bool flushed = os::FlushFileBuffers(handle) != 0;
  os::CloseHandle(handle);
  return flushed;
}

// Whether a rename could take file into folder: only when both are known to
// lie on one volume.  Unknown counts as another volume, for a copy beside
// the target is sound wherever the file lies.
bool OnSameVolume(const std::string &file, const std::string &folder) {
  FileIdentity a, b;
  return IdentityOf(file, &a) && IdentityOf(folder, &b) && a.volume == b.volume;
}

enum class Durability { Flushed, FlushFailed, NeedsCopy };

// Makes the new file durable where it stands, or says that only a copy of
// our own, made beside the target, can be: across volumes (no rename could
// take it there), when no handle of ours can flush it (Windows flushes only
// through a handle that may write, so a read-only file cannot be), and for
// another user's file, which would stay theirs to change once installed.
Durability MakeDurable(const std::string &newFile, const std::string &folder) {
  if (!OnSameVolume(newFile, folder)) return Durability::NeedsCopy;
  for (os::DWORD access : {os::GENERIC_WRITE, os::GENERIC_READ}) {
    os::HANDLE handle = os::CreateFileA(newFile.c_str(), access, kShareAll, nullptr,
                                        os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == OS_INVALID_HANDLE_VALUE) continue;
    if (OwnerOfFile(handle) == FileOwner::Other) {
      os::CloseHandle(handle);
      return Durability::NeedsCopy;
    }
    const bool flushed = os::FlushFileBuffers(handle) != 0;
    os::CloseHandle(handle);
    if (flushed) return Durability::Flushed;
    // A writer's flush that fails is a failed write; a reader's may only
    // be refused (Windows), and a copy can still be made durable.
    if (access == os::GENERIC_WRITE) return Durability::FlushFailed;
  }
  return Durability::NeedsCopy;
}

// Names tried for one staging copy: the plain one and fallbacks.
const int kStagingNames = 8;

// Copies source to a staging name beside targetFile that this call makes
// exclusively (CREATE_NEW neither takes over what stands at a name nor
// follows a link there: a taken name is passed over for a fallback), and
// flushes the copy.  The name of the copy, or empty when none could be made;
// then nothing of it remains.
std::string CopyToStaging(const std::string &source, const std::string &targetFile) {
  // No one may write the source while it is copied, or the copy could be
  // torn.
  os::HANDLE in = os::CreateFileA(source.c_str(), os::GENERIC_READ, os::FILE_SHARE_READ, nullptr,
                                  os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == OS_INVALID_HANDLE_VALUE) return std::string();
  const std::string directory = DirectoryPart(targetFile), bare = BareFileName(targetFile);
  std::uint32_t salt = os::GetCurrentProcessId() ^ (os::GetTickCount() << 12);
  std::string staging;
  os::HANDLE out = OS_INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < kStagingNames && out == OS_INVALID_HANDLE_VALUE; ++attempt) {
    if (attempt > 0) salt = side::NextSalt(salt, static_cast<std::uint32_t>(attempt));
    staging = attempt == 0 ? side::StagingName(directory, bare)
                           : side::StagingName(directory, bare, salt);
    // The source as template gives the copy its attributes.
    if (staging != source)
      out = os::CreateFileA(staging.c_str(), os::GENERIC_WRITE, 0, nullptr, os::CREATE_NEW,
                            os::FILE_ATTRIBUTE_NORMAL, in);
  }
  if (out == OS_INVALID_HANDLE_VALUE) {
    os::CloseHandle(in);
    return std::string();
  }
  bool copied = true;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    os::DWORD got = 0, put = 0;
    if (!os::ReadFile(in, buffer.data(), static_cast<os::DWORD>(buffer.size()), &got, nullptr)) {
      copied = false;
      break;
    }
    if (got == 0) break;
    if (!os::WriteFile(out, buffer.data(), got, &put, nullptr) || put != got) {
      copied = false;
      break;
    }
  }
  copied = copied && os::FlushFileBuffers(out) != 0;
  os::CloseHandle(out);
  os::CloseHandle(in);
  if (copied) return staging;
  os::DeleteFileA(staging.c_str());
  return std::string();
}

std::uint64_t Ticks(const os::FILETIME &time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A "000" file is the old version moved aside only after move 1; before
// it, an empty one stands for as long as that run flushes or copies the new
// file, which can be minutes for a large one on a slow disk.  An hour is
// well beyond that, and a leftover costs nothing while it waits.  A live
// staging copy is held while it is written and renamed a moment later, so a
// minute covers only how coarsely a run's start can be known (Linux: to the
// second of the boot).  In FILETIME units.
const std::uint64_t kTempFileAge = 3600ULL * 10000000ULL;
const std::uint64_t kStagingCopyAge = 60ULL * 10000000ULL;

enum class Leftover { TempFile, StagingCopy };

// Removes path only when it is provably a leftover of a run of ours that
// was stopped: a regular file (no link, folder, FIFO or device) of this
// user's with one link, that no one holds, last written well before this
// run started, and, for a "000" file, empty: one that is not may be the only
// copy of an old version.
void RemoveLeftover(const std::string &path, Leftover kind, std::uint64_t runStart) {
  // Shared with no one, so that a holder keeps it, and never through a link.
  os::HANDLE handle =
      os::CreateFileA(path.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr,
                      os::OPEN_EXISTING, os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  const std::uint64_t age = kind == Leftover::TempFile ? kTempFileAge : kStagingCopyAge;
  const bool leftover =
      os::GetFileInformationByHandle(handle, &information) != 0 &&
      !(information.dwFileAttributes & (os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_DEVICE |
                                        os::FILE_ATTRIBUTE_REPARSE_POINT)) &&
      information.nNumberOfLinks == 1 &&
      (kind == Leftover::StagingCopy ||
       (information.nFileSizeHigh == 0 && information.nFileSizeLow == 0)) &&
      Ticks(information.ftLastWriteTime) + age < runStart &&
      OwnerOfFile(handle) == FileOwner::Self;
  os::CloseHandle(handle);
  if (leftover) os::DeleteFileA(path.c_str());
}

// The bare names in directory that match pattern, as a search lists them.
std::vector<std::string> Listing(const std::string &directory, const std::string &pattern) {
  std::vector<std::string> names;
  os::WIN32_FIND_DATAA found = {};
  os::HANDLE find = os::FindFirstFileA((directory + pattern).c_str(), &found);
  if (find == OS_INVALID_HANDLE_VALUE || find == nullptr) return names;
  do names.push_back(std::string(found.cFileName, strnlen(found.cFileName, sizeof found.cFileName)));
  while (os::FindNextFileA(find, &found));
  os::FindClose(find);
  return names;
}

// What killed runs left beside the target: empty "000" files in its folder
// and staging copies of this target.  Nothing else is looked at, and nothing
// is logged: the lines of a run stay those of its swap.
void RemoveLeftovers(const std::string &targetFile, const std::string &newFile) {
  os::FILETIME created = {}, exited = {}, kernel = {}, user = {};
  if (!os::GetProcessTimes(os::GetCurrentProcess(), &created, &exited, &kernel, &user)) return;
  const std::uint64_t runStart = Ticks(created);
  const std::string directory = DirectoryPart(targetFile), bare = BareFileName(targetFile);
  // The tail in any case: a search is case-blind on Windows only.
  for (const std::string &name : Listing(directory, std::string(side::kTempPrefix) + "*"))
    if (side::IsTempName(name) && directory + name != newFile)
      RemoveLeftover(directory + name, Leftover::TempFile, runStart);
  // A name with wildcard characters (Linux allows them) would not search
  // for itself.
  if (bare.find_first_of("*?") != std::string::npos) return;
  for (const std::string &name : Listing(directory, "~" + bare + side::kStagingTail + "*"))
    if (side::IsStagingName(bare, name) && directory + name != newFile)
      RemoveLeftover(directory + name, Leftover::StagingCopy, runStart);
}

// The lines and the clean-up of a swap that stops before anything moved:
// a failed move 1, or a failed flush, which guards it.
void FailMove1(const std::string &targetFile, const std::string &tempFile) {
  WriteLog(Compose(LOG_LINE("ERROR: Cant rename file: <target> to <temp>"), LogText(targetFile),
                   LogText(tempFile)),
           false);
  StringList owners;
  if (ListFileOwners(BareFileName(targetFile), &owners)) {
    WriteLog(Compose(LOG_LINE("ERROR: Processes owning the target file:")), false);
    WriteLog(Compose(LOG_LINE("<owner report>"), GetText(owners)), false);
  }
  os::DeleteFileA(tempFile.c_str());
}

}  // namespace

std::string StagingName(const std::string &targetFile) {
  return side::StagingName(DirectoryPart(targetFile), BareFileName(targetFile));
}

bool InstallNewFile(const std::string &newFile, const std::string &targetFile) {
  if (!FileIsPresent(newFile)) {
    WriteLog(Compose(LOG_LINE(" ERROR: <new file> does not exist."), LogText(newFile)), false);
    return false;
  }

  std::string directory = DirectoryPart(targetFile);
  RemoveLeftovers(targetFile, newFile);

  char name[kPathRoom] = {};  // MAX_PATH characters in UTF-8, not 260 bytes
  if (os::GetTempFileNameA(directory.c_str(), TempPrefix().c_str(), 0, name) == 0) {
    // No name, nothing to move onto: leave every file where it is.  An empty
    // directory part is the current folder, which is where the name was
    // asked for.
    WriteLog(Compose(LOG_LINE("ERROR: Cant create a temporary file in: <folder>"),
                     directory.empty() ? "." : LogText(directory)),
             false);
    return false;
  }
  std::string tempFile(name, strnlen(name, sizeof name));

  // The target's name is free only between move 1 and move 2, so all that
  // is slow comes first: the new file made durable, or copied beside the
  // target and the copy made durable.  A power cut after the moves must find
  // the new file's bytes, which the host wrote without a flush.
  // Its name too: the host made the file without flushing its folder, and
  // from move 1 on a lost name would lose the new version while the old one
  // is no longer where it was.
  std::string source = newFile;
  const Durability durability = MakeDurable(newFile, FolderPath(directory));
  if (durability == Durability::FlushFailed ||
      (durability == Durability::Flushed && !FlushFolder(FolderPath(DirectoryPart(newFile))))) {
    FailMove1(targetFile, tempFile);
    return false;
  }
  const bool staged = durability == Durability::NeedsCopy;
  if (staged) {
    source = CopyToStaging(newFile, targetFile);
    if (!source.empty() && !FlushFolder(FolderPath(directory))) {
      os::DeleteFileA(source.c_str());
      source.clear();
    }
    if (source.empty()) {
      WriteLog(Compose(LOG_LINE("ERROR: Cant rename: <new file> to: <target>"), LogText(newFile),
                       LogText(targetFile)),
               false);
      os::DeleteFileA(tempFile.c_str());
      return false;
    }
  }

  if (!os::MoveFileExA(targetFile.c_str(), tempFile.c_str(), os::MOVEFILE_REPLACE_EXISTING)) {
    if (staged) os::DeleteFileA(source.c_str());
    FailMove1(targetFile, tempFile);
    return false;
  }
  WriteLog(Compose(LOG_LINE("SUCCESS: Renamed: <target> to <temp>"), LogText(targetFile),
                   LogText(tempFile)),
           false);

  // A rename only: a move that had to copy would do it with the target's
  // name free, and the volume check has made a copy beside the target
  // wherever a rename could not work.
  if (!os::MoveFileExA(source.c_str(), targetFile.c_str(), 0)) {
    WriteLog(Compose(LOG_LINE("ERROR: Cant rename: <new file> to: <target>"), LogText(newFile),
                     LogText(targetFile)),
             false);
    if (!os::MoveFileExA(tempFile.c_str(), targetFile.c_str(), os::MOVEFILE_REPLACE_EXISTING))
      WriteLog(Compose(LOG_LINE("ERROR: Cant rename: <temp> back to: <target>"), LogText(tempFile),
                       LogText(targetFile)),
               false);
    if (staged) os::DeleteFileA(source.c_str());
    return false;
  }
  // The new name must be on disk before the old file may go: a lost rename
  // after a kept deletion would leave nothing at the target.
  bool durable = FlushFolder(FolderPath(directory));
  const std::string newDirectory = DirectoryPart(newFile);
  if (durable && !staged && newDirectory != directory)
    durable = FlushFolder(FolderPath(newDirectory));
  WriteLog(Compose(LOG_LINE("SUCCESS: Renamed: <new file> to: <target>"), LogText(newFile),
                   LogText(targetFile)),
           false);
  if (!durable) {
    // Neither deleted nor registered: a registration would delete it at the
    // next start even if the rename was lost.
    WriteLog(Compose(LOG_LINE("ERROR: Cant delete old file: <temp>"), LogText(tempFile)), false);
    return true;
  }
  if (staged) os::DeleteFileA(newFile.c_str());

  if (os::DeleteFileA(tempFile.c_str())) {
    WriteLog(Compose(LOG_LINE("SUCCESS: Deleted old file: <temp>"), LogText(tempFile)), false);
    return true;
  }
  WriteLog(Compose(LOG_LINE("ERROR: Cant delete old file: <temp>"), LogText(tempFile)), false);
  StringList owners;
  ListFileOwners(BareFileName(tempFile), &owners);
  WriteLog(Compose(LOG_LINE("ERROR: Processes owning this file:")), false);
  WriteLog(Compose(LOG_LINE("<owner report>"), GetText(owners)), false);
  WriteLog(Compose(LOG_LINE("DEBUG: Registering the file <temp> to be deleted when the system reboots"),
                   LogText(tempFile)),
           false);
  os::MoveFileExA(tempFile.c_str(), nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT);
  return true;
}
