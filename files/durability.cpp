#include "files/durability.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/side_names.h"
#include "common/string_list.h"
#include "common/text.h"
#include "files/identity.h"
#include "files/journal.h"
#include "files/owners.h"
#include "files/tree.h"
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
// copy of an old version.  A staging copy may be read-only (it has its
// original's attributes): it is opened for reading alone.
void RemoveLeftover(const std::string &path, Leftover kind, std::uint64_t runStart) {
  // Shared with no one, so that a holder keeps it, and never through a link.
  os::HANDLE handle =
      os::CreateFileA(path.c_str(), os::GENERIC_READ, 0, nullptr, os::OPEN_EXISTING,
                      os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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
      os::FileTimeTicks(information.ftLastWriteTime) + age < runStart &&
      OwnerOfFile(handle) == FileOwner::Self;
  os::CloseHandle(handle);
  if (!leftover) return;
  if (information.dwFileAttributes & os::FILE_ATTRIBUTE_READONLY) DropCopy(path);
  else os::DeleteFileA(path.c_str());
}

}  // namespace

std::string TempPrefix() {
  return HexText(RandomBelow(4095), 3);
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

namespace {

// Whether handle shows the file expected: the same file, and no link.
bool Shows(os::HANDLE handle, const FileIdentity &expected) {
  os::BY_HANDLE_FILE_INFORMATION information = {};
  return os::GetFileInformationByHandle(handle, &information) != 0 &&
         !(information.dwFileAttributes & os::FILE_ATTRIBUTE_REPARSE_POINT) &&
         SameFile(IdentityIn(information), expected);
}

}  // namespace

// Windows flushes only through a handle that may write, so a read-only file
// cannot be; another user's file would stay theirs to change once
// installed.  Opened as the name stands (a link there is its own handle on
// Windows, none on Linux), and only the file the name stood for before.
Durability FlushInPlace(const std::string &file, const FileIdentity &expected) {
  for (os::DWORD access : {os::GENERIC_WRITE, os::GENERIC_READ}) {
    os::HANDLE handle = os::CreateFileA(file.c_str(), access, kShareAll, nullptr,
                                        os::OPEN_EXISTING, os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == OS_INVALID_HANDLE_VALUE) continue;
    if (!Shows(handle, expected)) {
      os::CloseHandle(handle);
      return Durability::Changed;
    }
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

Durability MakeDurable(const std::string &newFile, const FileIdentity &expected,
                       const std::string &folder) {
  if (!RenameWorksInto(newFile, folder)) return Durability::NeedsCopy;
  return FlushInPlace(newFile, expected);
}

// The copy reads the size the source had when it began and no more: a
// source that grows (a writer that ignores the share mode, as any Linux
// writer may) cannot keep it going, and one whose size changed meanwhile is
// no whole version, so the copy fails.
bool CopyAndFlush(CopyEnds *ends) {
  std::uint64_t size = 0, done = 0;
  if (!ends->SourceSize(&size)) return false;
  std::vector<char> buffer(1 << 16);
  while (done < size) {
    const std::uint64_t left = size - done;
    const std::size_t ask =
        left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
    std::size_t got = 0;
    if (!ends->Read(buffer.data(), ask, &got) || got == 0 || !ends->Write(buffer.data(), got))
      return false;
    done += got;
  }
  std::uint64_t after = 0;
  return ends->SourceSize(&after) && after == size && ends->Flush();
}

namespace {

// A copy between two handles: a short write is a failed one.
class HandleEnds final : public CopyEnds {
 public:
  HandleEnds(os::HANDLE in, os::HANDLE out, FileHash *hash, std::string *whole)
      : in_(in), out_(out), hash_(hash), whole_(whole) {}
  bool SourceSize(std::uint64_t *size) override {
    os::BY_HANDLE_FILE_INFORMATION information = {};
    if (!os::GetFileInformationByHandle(in_, &information)) return false;
    *size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) |
            information.nFileSizeLow;
    return true;
  }
  bool Read(char *buffer, std::size_t ask, std::size_t *got) override {
    os::DWORD read = 0;
    if (!os::ReadFile(in_, buffer, static_cast<os::DWORD>(ask), &read, nullptr)) return false;
    *got = read;
    if (hash_ != nullptr) AddToFileHash(hash_, buffer, read);
    if (whole_ != nullptr) whole_->append(buffer, read);
    return true;
  }
  bool Write(const char *data, std::size_t size) override {
    os::DWORD put = 0;
    return os::WriteFile(out_, data, static_cast<os::DWORD>(size), &put, nullptr) && put == size;
  }
  bool Flush() override { return os::FlushFileBuffers(out_) != 0; }

 private:
  os::HANDLE in_, out_;
  FileHash *hash_;
  std::string *whole_;
};

}  // namespace

bool CopyAndFlush(os::HANDLE in, os::HANDLE out, FileHash *hash, std::string *whole) {
  HandleEnds ends(in, out, hash, whole);
  return CopyAndFlush(&ends);
}

os::HANDLE OpenCopySource(const std::string &source, const FileIdentity &expected, bool *changed) {
  *changed = false;
  os::HANDLE in = os::CreateFileA(source.c_str(), os::GENERIC_READ, os::FILE_SHARE_READ, nullptr,
                                  os::OPEN_EXISTING, os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (in == OS_INVALID_HANDLE_VALUE) return in;
  if (!Shows(in, expected)) {
    os::CloseHandle(in);
    *changed = true;
    return OS_INVALID_HANDLE_VALUE;
  }
  return in;
}

void DeleteIfSame(const std::string &path, const FileIdentity &identity) {
  // Held while it goes, deletion shared: the folders above it stay where
  // they are (Windows), and the name is asked once.
  os::HANDLE handle = os::CreateFileA(path.c_str(), 0, kShareAll, nullptr, os::OPEN_EXISTING,
                                      os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return;
  if (Shows(handle, identity)) os::DeleteFileA(path.c_str());
  os::CloseHandle(handle);
}

void DropCopy(const std::string &copy) {
  const os::DWORD attributes = os::GetFileAttributesA(copy.c_str());
  if (attributes != os::INVALID_FILE_ATTRIBUTES && (attributes & os::FILE_ATTRIBUTE_READONLY) &&
      !(attributes & os::FILE_ATTRIBUTE_REPARSE_POINT))
    os::SetFileAttributesA(copy.c_str(), attributes & ~os::FILE_ATTRIBUTE_READONLY);
  os::DeleteFileA(copy.c_str());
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
  // The run's start is asked only once a name is there to judge, which most
  // runs never find; unknown, nothing is judged.
  std::uint64_t runStart = 0;
  bool started = false;
  const auto knowStart = [&runStart, &started] {
    os::FILETIME created = {}, exited = {}, kernel = {}, user = {};
    if (!started && os::GetProcessTimes(os::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
      runStart = os::FileTimeTicks(created);
      started = true;
    }
    return started;
  };
  const std::string directory = DirectoryPart(target), bare = BareFileName(target);
  // The tail in any case: a search is case-blind on Windows only.  A "000"
  // name is a file of a file run or a folder of a folder run; each test
  // passes over what is not its kind.
  for (const std::string &name : Listing(directory, std::string(side::kTempPrefix) + "*"))
    if (side::IsTempName(name) && directory + name != source) {
      if (!knowStart()) return;
      RemoveLeftover(directory + name, Leftover::TempFile, runStart);
      RemoveLeftoverFolder(directory + name, LeftoverFolder::Deleting, runStart - kTempFileAge);
    }
  // A name with wildcard characters (Linux allows them) would not search
  // for itself.
  if (bare.find_first_of("*?") != std::string::npos) return;
  for (const std::string &name : Listing(directory, "~" + bare + side::kStagingTail + "*"))
    if (side::IsStagingName(bare, name) && directory + name != source) {
      if (!knowStart()) return;
      RemoveLeftover(directory + name, Leftover::StagingCopy, runStart);
      RemoveLeftoverFolder(directory + name, LeftoverFolder::Staging, runStart - kStagingCopyAge);
    }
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

void ReportHolders(const std::string &ownerName) {
  StringList owners;
  ListFileOwners(ownerName, &owners);
  WriteLog(Compose(LOG_LINE("ERROR: Processes owning this file:")), false);
  WriteLog(Compose(LOG_LINE("<owner report>"), GetText(owners)), false);
}

void ReportUndeletable(const std::string &tempName, const std::string &ownerName) {
  WriteLog(Compose(LOG_LINE("ERROR: Cant delete old file: <temp>"), LogText(tempName)), false);
  ReportHolders(ownerName);
  WriteLog(Compose(LOG_LINE("DEBUG: Registering the file <temp> to be deleted when the system reboots"),
                   LogText(tempName)),
           false);
}
