#include "files/durability.h"

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/side_names.h"
#include "common/string_list.h"
#include "common/text.h"
#include "files/identity.h"
#include "files/owners.h"
#include "log/lines.h"
#include "log/log.h"

namespace {

// The process-wide pseudo-random generator: a linear congruential one whose
// seed starts at 0 and is never set from anything.
std::uint32_t RandomSeed = 0;

std::uint32_t RandomBelow(std::uint32_t range) {
  RandomSeed = RandomSeed * 134775813u + 1u;
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(range) * RandomSeed) >> 32);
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

}  // namespace

std::string TempPrefix() {
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%03X", static_cast<unsigned>(RandomBelow(4095)));
  return prefix;
}

// A folder as CreateFileA takes it: "." for the current one, and behind a
// bare drive, for "C:" alone would name the drive's current folder only by
// luck of the parser.
std::string FolderPath(const std::string &directory) {
  if (directory.empty() || directory.back() == ':') return directory + ".";
  return directory;
}

// A folder that cannot be opened for writing (Windows) is left as it is.
bool FlushFolder(const std::string &folder) {
  os::HANDLE handle = os::CreateFileA(folder.c_str(), os::GENERIC_WRITE, kShareAll, nullptr,
                                      os::OPEN_EXISTING, os::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return true;
  bool flushed = os::FlushFileBuffers(handle) != 0;
  os::CloseHandle(handle);
  return flushed;
}

// Only when both are known to lie on one volume.  Unknown counts as another
// volume, for a copy beside the target is sound wherever the file lies.
bool OnSameVolume(const std::string &file, const std::string &folder) {
  FileIdentity a, b;
  return IdentityOf(file, &a) && IdentityOf(folder, &b) && a.volume == b.volume;
}

// Windows flushes only through a handle that may write, so a read-only file
// cannot be; another user's file would stay theirs to change once
// installed.
Durability FlushInPlace(const std::string &file) {
  for (os::DWORD access : {os::GENERIC_WRITE, os::GENERIC_READ}) {
    os::HANDLE handle = os::CreateFileA(file.c_str(), access, kShareAll, nullptr,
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

Durability MakeDurable(const std::string &newFile, const std::string &folder) {
  if (!OnSameVolume(newFile, folder)) return Durability::NeedsCopy;
  return FlushInPlace(newFile);
}

namespace {
bool SizeOf(os::HANDLE file, std::uint64_t *size) {
  os::BY_HANDLE_FILE_INFORMATION information = {};
  if (!os::GetFileInformationByHandle(file, &information)) return false;
  *size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  return true;
}
}  // namespace

// The copy reads the size the source had when it began and no more: a
// source that grows (a writer that ignores the share mode, as any Linux
// writer may) cannot keep it going, and one whose size changed meanwhile is
// no whole version, so the copy fails.
bool CopyAndFlush(os::HANDLE in, os::HANDLE out) {
  std::uint64_t size = 0, done = 0;
  if (!SizeOf(in, &size)) return false;
  std::vector<char> buffer(1 << 16);
  while (done < size) {
    const std::uint64_t left = size - done;
    const os::DWORD ask =
        left < buffer.size() ? static_cast<os::DWORD>(left) : static_cast<os::DWORD>(buffer.size());
    os::DWORD got = 0, put = 0;
    if (!os::ReadFile(in, buffer.data(), ask, &got, nullptr) || got == 0 ||
        !os::WriteFile(out, buffer.data(), got, &put, nullptr) || put != got)
      return false;
    done += got;
  }
  std::uint64_t after = 0;
  return SizeOf(in, &after) && after == size && os::FlushFileBuffers(out) != 0;
}

CopyResult CopyFileDurably(const std::string &source, const std::string &copy) {
  // No one may write the source while it is copied, or the copy could be
  // torn.
  os::HANDLE in = os::CreateFileA(source.c_str(), os::GENERIC_READ, os::FILE_SHARE_READ, nullptr,
                                  os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == OS_INVALID_HANDLE_VALUE) return CopyResult::Failed;
  // The source as template gives the copy its attributes.
  os::HANDLE out = os::CreateFileA(copy.c_str(), os::GENERIC_WRITE, 0, nullptr, os::CREATE_NEW,
                                   os::FILE_ATTRIBUTE_NORMAL, in);
  if (out == OS_INVALID_HANDLE_VALUE) {
    os::CloseHandle(in);
    return CopyResult::NameTaken;
  }
  const bool copied = CopyAndFlush(in, out);
  os::CloseHandle(out);
  os::CloseHandle(in);
  if (copied) return CopyResult::Copied;
  os::DeleteFileA(copy.c_str());
  return CopyResult::Failed;
}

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

void RemoveLeftovers(const std::string &target, const std::string &source) {
  os::FILETIME created = {}, exited = {}, kernel = {}, user = {};
  if (!os::GetProcessTimes(os::GetCurrentProcess(), &created, &exited, &kernel, &user)) return;
  const std::uint64_t runStart = Ticks(created);
  const std::string directory = DirectoryPart(target), bare = BareFileName(target);
  // The tail in any case: a search is case-blind on Windows only.
  for (const std::string &name : Listing(directory, std::string(side::kTempPrefix) + "*"))
    if (side::IsTempName(name) && directory + name != source)
      RemoveLeftover(directory + name, Leftover::TempFile, runStart);
  // A name with wildcard characters (Linux allows them) would not search
  // for itself.
  if (bare.find_first_of("*?") != std::string::npos) return;
  for (const std::string &name : Listing(directory, "~" + bare + side::kStagingTail + "*"))
    if (side::IsStagingName(bare, name) && directory + name != source)
      RemoveLeftover(directory + name, Leftover::StagingCopy, runStart);
}

void ReportMoveAsideFailure(const std::string &target, const std::string &tempName) {
  WriteLog(Compose(LOG_LINE("ERROR: Cant rename file: <target> to <temp>"), LogText(target),
                   LogText(tempName)),
           false);
  StringList owners;
  if (ListFileOwners(BareFileName(target), &owners)) {
    WriteLog(Compose(LOG_LINE("ERROR: Processes owning the target file:")), false);
    WriteLog(Compose(LOG_LINE("<owner report>"), GetText(owners)), false);
  }
}

void ReportUndeletable(const std::string &tempName, const std::string &ownerName) {
  WriteLog(Compose(LOG_LINE("ERROR: Cant delete old file: <temp>"), LogText(tempName)), false);
  StringList owners;
  ListFileOwners(ownerName, &owners);
  WriteLog(Compose(LOG_LINE("ERROR: Processes owning this file:")), false);
  WriteLog(Compose(LOG_LINE("<owner report>"), GetText(owners)), false);
  WriteLog(Compose(LOG_LINE("DEBUG: Registering the file <temp> to be deleted when the system reboots"),
                   LogText(tempName)),
           false);
}
