#include "files/folder_swap.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/side_names.h"
#include "common/text.h"
#include "files/durability.h"
#include "files/folder_lines.h"
#include "files/identity.h"
#include "files/tree.h"
#include "log/lines.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

// Names tried for one staging folder: the plain one and fallbacks.
const int kStagingNames = 8;

// On-access scanners open files that were just written, and Windows will
// not rename a folder while anything in it is open.  They let go within a
// second or two, so the two renames may wait for that, ten seconds in all:
// enough for a scan of a fresh tree, short enough that a folder someone
// really holds ends the run in time to start the old application again.
// The move back has ten seconds of its own, for without it the
// application's folder is empty.
const os::DWORD kRenameWaitMs = 10000;

struct RenameBudget {
  bool started = false;
  os::DWORD start = 0;
};

// One rename, tried again while another process's hold stands in the way
// and the budget lasts; anything else fails at once.
bool RenameFolder(const std::string &from, const std::string &to, RenameBudget *budget) {
  os::DWORD pause = 50;
  for (;;) {
    if (os::MoveFileExA(from.c_str(), to.c_str(), 0)) return true;
    const os::DWORD error = os::GetLastError();
    if (error != os::ERROR_ACCESS_DENIED && error != os::ERROR_SHARING_VIOLATION &&
        error != os::ERROR_LOCK_VIOLATION)
      return false;
    if (!budget->started) {
      budget->started = true;
      budget->start = os::GetTickCount();
    }
    const os::DWORD spent = os::GetTickCount() - budget->start;
    if (spent >= kRenameWaitMs) return false;
    os::Sleep(std::min(pause, kRenameWaitMs - spent));
    pause = std::min<os::DWORD>(pause * 2, 1000);
  }
}

// Removes what a tree holds, deepest first, then the tree's own folder,
// never entering or following a link: a link goes as itself.  A read-only
// file loses its attribute first, for it is the old version's or our own
// copy's.  What could not go, in the order it was tried.
std::vector<std::string> DeleteTree(const std::string &root, const std::vector<TreeEntry> &entries) {
  std::vector<std::string> left;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string path = Below(root, it->relative);
    bool gone;
    if (IsFolderEntry(*it) || (IsLinkEntry(*it) && (it->attributes & os::FILE_ATTRIBUTE_DIRECTORY))) {
      gone = os::RemoveDirectoryA(path.c_str()) != 0;
    } else {
      if ((it->attributes & os::FILE_ATTRIBUTE_READONLY) && !IsLinkEntry(*it))
        os::SetFileAttributesA(path.c_str(), os::FILE_ATTRIBUTE_NORMAL);
      gone = os::DeleteFileA(path.c_str()) != 0;
    }
    if (!gone) left.push_back(path);
  }
  if (!os::RemoveDirectoryA(root.c_str())) left.push_back(root);
  return left;
}

// A folder of the new tree is durable once flushed, and installed only
// when it is the user's (another user could change the program in it).
Durability FlushOwnFolder(const std::string &folder) {
  os::HANDLE handle = os::CreateFileA(folder.c_str(), os::GENERIC_READ, kShareAll, nullptr,
                                      os::OPEN_EXISTING, os::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return Durability::NeedsCopy;
  const bool others = OwnerOfFile(handle) == FileOwner::Other;
  os::CloseHandle(handle);
  if (others) return Durability::NeedsCopy;
  return FlushFolder(folder) ? Durability::Flushed : Durability::FlushFailed;
}

// Every file of the tree made durable where it stands, or the answer that
// only a copy of our own can be.  A file with the read-only attribute,
// which Windows flushes through no handle, loses the attribute for its
// flush and gets it back at once.
Durability FlushFilesInPlace(const std::string &root, const std::vector<TreeEntry> &entries) {
  for (const TreeEntry &entry : entries) {
    if (IsFolderEntry(entry) || IsLinkEntry(entry)) continue;
    const std::string path = Below(root, entry.relative);
    Durability durability = FlushInPlace(path);
    if (durability == Durability::NeedsCopy && (entry.attributes & os::FILE_ATTRIBUTE_READONLY) &&
        os::SetFileAttributesA(path.c_str(),
                               entry.attributes & ~os::FILE_ATTRIBUTE_READONLY) != 0) {
      durability = FlushInPlace(path);
      if (!os::SetFileAttributesA(path.c_str(), entry.attributes)) durability = Durability::NeedsCopy;
    }
    if (durability != Durability::Flushed) return durability;
  }
  return Durability::Flushed;
}

// Every folder of the tree, the tree's own and the folder its name is in:
// the names of all it holds durable.  Deepest first, though any order would
// do, for all come before the application's folder is renamed.
Durability FlushFolders(const std::string &root, const std::vector<TreeEntry> &entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!IsFolderEntry(*it)) continue;
    Durability durability = FlushOwnFolder(Below(root, it->relative));
    if (durability != Durability::Flushed) return durability;
  }
  Durability durability = FlushOwnFolder(root);
  if (durability != Durability::Flushed) return durability;
  return FlushFolder(FolderPath(DirectoryPart(root))) ? Durability::Flushed
                                                      : Durability::FlushFailed;
}

// The new tree copied beside the application's folder, each file flushed as
// it is written, under a staging name this call makes (a taken name is
// passed over, never entered).  Links are copied as links where the
// platform can, and the copy fails where it cannot.  The copy's name, or
// empty when it could not be made whole; then nothing of it remains.
std::string CopyTreeToStaging(const std::string &source, const std::vector<TreeEntry> &entries,
                              const std::string &appFolder) {
  const std::string directory = DirectoryPart(appFolder), bare = BareFileName(appFolder);
  std::uint32_t salt = os::GetCurrentProcessId() ^ (os::GetTickCount() << 12);
  std::string staging;
  bool made = false;
  for (int attempt = 0; attempt < kStagingNames && !made; ++attempt) {
    if (attempt > 0) salt = side::NextSalt(salt, static_cast<std::uint32_t>(attempt));
    staging = attempt == 0 ? side::StagingName(directory, bare)
                           : side::StagingName(directory, bare, salt);
    made = os::CreateDirectoryA(staging.c_str(), nullptr) != 0;
  }
  if (!made) return std::string();
  std::size_t done = 0;
  bool whole = true;
  for (; done < entries.size() && whole; ++done) {
    const TreeEntry &entry = entries[done];
    const std::string from = Below(source, entry.relative), to = Below(staging, entry.relative);
    if (IsLinkEntry(entry)) {
      bool copied = false;
      whole = port::CopyLink(from, to, &copied) && copied;
    } else if (IsFolderEntry(entry)) {
      whole = os::CreateDirectoryA(to.c_str(), nullptr) != 0;
    } else {
      whole = CopyFileDurably(from, to) == CopyResult::Copied;
    }
  }
  if (whole) return staging;
  // What was made of the copy, and nothing else: the failed entry left
  // nothing behind.
  const std::vector<TreeEntry> copied(entries.begin(),
                                      entries.begin() + static_cast<std::ptrdiff_t>(done - 1));
  DeleteTree(staging, copied);
  return std::string();
}

// The new tree gets the access the old folder has: moved within a volume a
// folder keeps its own, often a temporary folder's that only its maker may
// read.
bool GiveAccess(const std::string &appFolder, const std::string &tree) {
  os::HANDLE from = os::CreateFileA(appFolder.c_str(), os::GENERIC_READ, kShareAll, nullptr,
                                    os::OPEN_EXISTING, os::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (from == OS_INVALID_HANDLE_VALUE) return false;
  os::HANDLE to = os::CreateFileA(tree.c_str(), os::READ_CONTROL | os::WRITE_DAC, kShareAll,
                                  nullptr, os::OPEN_EXISTING, os::FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr);
  bool given = to != OS_INVALID_HANDLE_VALUE && CopyFolderAccess(from, to);
  if (to != OS_INVALID_HANDLE_VALUE) os::CloseHandle(to);
  os::CloseHandle(from);
  return given;
}

// A staging copy that will not be used.
void DropCopy(const std::string &staging) {
  std::vector<TreeEntry> entries;
  if (ListTree(staging, &entries)) DeleteTree(staging, entries);
}

// A path below a tree as the platform's names compare: letters of ASCII
// in one case where names ignore case (Windows), every other character
// (a double-byte one whole, lest a trail byte be taken for a letter)
// unchanged.  Names that differ only in letters outside ASCII count as two:
// the old folder is then kept, never lost.
std::string NameKey(const std::string &relative) {
  if (!NamesIgnoreCase()) return relative;
  std::string key;
  const char *p = relative.c_str(), *end = p + relative.size();
  while (p < end) {
    const char *next = NextCharacter(p, end);
    if (next - p == 1 && *p >= 'A' && *p <= 'Z')
      key += static_cast<char>(*p - 'A' + 'a');
    else
      key.append(p, next);
    p = next;
  }
  return key;
}

// The first path of a tree that has no counterpart among paths; empty when
// every one has.
std::string FirstLacking(const std::vector<TreeEntry> &entries, const std::set<std::string> &paths) {
  for (const TreeEntry &entry : entries)
    if (!paths.count(NameKey(entry.relative))) return entry.relative;
  return std::string();
}

}  // namespace

bool SwapFolder(const std::string &newFolder, const std::string &appFolder, FolderSwap *swap) {
  const std::string directory = DirectoryPart(appFolder);
  RemoveLeftovers(appFolder, newFolder);

  // The name first, as for a file: a failure of what follows then has the
  // move aside's own line, and nothing has moved.
  std::vector<char> name(kPathRoom, '\0');
  if (os::GetTempFileNameA(directory.c_str(), TempPrefix().c_str(), 0, name.data()) == 0) {
    WriteLog(Compose(LOG_LINE("ERROR: Cant create a temporary file in: <folder>"),
                     directory.empty() ? std::string(".") : LogText(directory)),
             false);
    return false;
  }
  const std::string tempName(name.data(), strnlen(name.data(), name.size()));
  auto giveUp = [&](const std::string &staging) {
    if (!staging.empty()) DropCopy(staging);
    os::DeleteFileA(tempName.c_str());
    return false;
  };
  const std::string cantPlace = Compose(LOG_LINE("ERROR: Cant rename: <new file> to: <target>"),
                                        LogText(newFolder), LogText(appFolder));

  // Everything slow comes before the application's folder is renamed: each
  // file and folder of the new tree made durable where it stands, or the
  // tree copied beside the application's folder and the copy made durable.
  std::vector<TreeEntry> entries;
  if (!ListTree(newFolder, &entries)) {
    WriteLog(cantPlace, false);
    return giveUp(std::string());
  }
  Durability durability = OnSameVolume(newFolder, FolderPath(directory))
                              ? FlushFilesInPlace(newFolder, entries)
                              : Durability::NeedsCopy;
  std::string source = newFolder, staging;
  if (durability == Durability::NeedsCopy) {
    staging = CopyTreeToStaging(newFolder, entries, appFolder);
    if (staging.empty()) {
      WriteLog(cantPlace, false);
      return giveUp(staging);
    }
    source = staging;
  }
  if (durability != Durability::FlushFailed && !GiveAccess(appFolder, source)) {
    WriteLog(Compose(LOG_LINE("ERROR: Cant update folder: <app folder>, <why>"), LogText(appFolder),
                     folder_lines::kNoAccess),
             false);
    return giveUp(staging);
  }
  if (durability != Durability::FlushFailed) {
    durability = FlushFolders(source, entries);
    // A folder of the new tree that is someone else's: copied after all.
    if (durability == Durability::NeedsCopy && staging.empty()) {
      staging = CopyTreeToStaging(newFolder, entries, appFolder);
      if (staging.empty()) {
        WriteLog(cantPlace, false);
        return giveUp(staging);
      }
      source = staging;
      durability = GiveAccess(appFolder, source) ? FlushFolders(source, entries)
                                                 : Durability::FlushFailed;
    }
  }
  if (durability != Durability::Flushed) {
    ReportMoveAsideFailure(appFolder, tempName);
    return giveUp(staging);
  }

  // What the old folder holds that the new one has not (the user's
  // settings, saves, plugins) is judged now, from both trees: once the new
  // version runs it may well make the same paths in its folder.
  std::vector<TreeEntry> oldEntries;
  if (!ListTree(appFolder, &oldEntries)) {
    WriteLog(Compose(LOG_LINE("ERROR: Cant update folder: <app folder>, <why>"), LogText(appFolder),
                     folder_lines::kCannotRead),
             false);
    return giveUp(staging);
  }
  swap->newPaths.clear();
  for (const TreeEntry &entry : entries) swap->newPaths.insert(NameKey(entry.relative));
  swap->lacking = FirstLacking(oldEntries, swap->newPaths);

  // Windows moves no folder onto a file: the name is freed for the move,
  // and one taken meanwhile fails it with nothing moved.
  os::DeleteFileA(tempName.c_str());
  RenameBudget budget;
  if (!RenameFolder(appFolder, tempName, &budget)) {
    ReportMoveAsideFailure(appFolder, tempName);
    if (!staging.empty()) DropCopy(staging);
    return false;
  }
  WriteLog(Compose(LOG_LINE("SUCCESS: Renamed: <target> to <temp>"), LogText(appFolder),
                   LogText(tempName)),
           false);

  if (!RenameFolder(source, appFolder, &budget)) {
    WriteLog(cantPlace, false);
    RenameBudget back;
    if (!RenameFolder(tempName, appFolder, &back))
      WriteLog(Compose(LOG_LINE("ERROR: Cant rename: <temp> back to: <target>"), LogText(tempName),
                       LogText(appFolder)),
               false);
    if (!staging.empty()) DropCopy(staging);
    return false;
  }
  // Both names on disk before the old folder may go: a lost rename after a
  // kept deletion would leave nothing at the application's path.
  bool durable = FlushFolder(FolderPath(directory));
  const std::string newDirectory = DirectoryPart(newFolder);
  if (durable && staging.empty() && newDirectory != directory)
    durable = FlushFolder(FolderPath(newDirectory));
  WriteLog(Compose(LOG_LINE("SUCCESS: Renamed: <new file> to: <target>"), LogText(newFolder),
                   LogText(appFolder)),
           false);
  // A copy went in: the original goes, as a moved folder would have.
  if (durable && !staging.empty()) DeleteTree(newFolder, entries);
  swap->oldFolder = tempName;
  swap->durable = durable;
  return true;
}

void RemoveOldFolder(const FolderSwap &swap) {
  const std::string &old = swap.oldFolder;
  if (!swap.durable) {
    // Neither deleted nor registered: a registration would delete it at the
    // next start even if the rename was lost.
    WriteLog(Compose(LOG_LINE("ERROR: Cant delete old file: <temp>"), LogText(old)), false);
    return;
  }
  auto keep = [&old](const std::string &relative) {
    WriteLog(Compose(LOG_LINE("WARNING: Kept old folder: <temp>, it holds what the new folder has not: <path below it>"),
                     LogText(old), LogText(relative)),
             false);
  };
  // Settings, saves and plugins the application or its user put into its
  // own folder are not the old version's to lose.
  if (!swap.lacking.empty()) return keep(swap.lacking);
  std::vector<TreeEntry> entries;
  if (!ListTree(old, &entries)) {
    ReportUndeletable(old, BareFileName(old));
    os::MoveFileExA(old.c_str(), nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT);
    return;
  }
  // Whatever came into the old folder after it was judged counts the same.
  const std::string lacking = FirstLacking(entries, swap.newPaths);
  if (!lacking.empty()) return keep(lacking);
  const std::vector<std::string> left = DeleteTree(old, entries);
  if (left.empty()) {
    WriteLog(Compose(LOG_LINE("SUCCESS: Deleted old file: <temp>"), LogText(old)), false);
    return;
  }
  ReportUndeletable(old, BareFileName(left.front()));
  // Deepest first, the old folder last: Windows removes a folder at the
  // start only once it is empty.
  for (const std::string &path : left)
    os::MoveFileExA(path.c_str(), nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT);
}

bool InstallNewFolder(const std::string &newFolder, const std::string &appFolder) {
  FolderSwap swap;
  if (!SwapFolder(newFolder, appFolder, &swap)) return false;
  RemoveOldFolder(swap);
  return true;
}
