// The fake's files and folders: the names a test adds, and the os calls
// that open, read, write, move and delete them.
#include <cstring>

#include "platform/fake/fake_state.h"
#include "platform/path_names.h"

namespace fake {

// ---- files -------------------------------------------------------------------

std::string::size_type AfterSeparator(const std::string &path) {
  // Returns the index just past the last backslash, slash or colon, or 0 when there is none, so
  // substr from it gives the bare name. For example, "C:\a\b.txt" has its last backslash at 4 and
  // gives 5, leaving "b.txt", and "C:x" gives 2, leaving "x".
  std::string::size_type at = path.find_last_of("\\/:");
  return at == std::string::npos ? 0 : at + 1;
}

// A hold that ends by itself is over once the virtual clock reaches it.
bool Held(const File &file) {
  // A negative heldUntilMs makes the hold last until a test clears held. Otherwise the hold ends
  // when the virtual clock W().now reaches heldUntilMs, not the file clock.
  return file.held && (file.heldUntilMs < 0 || W().now < file.heldUntilMs);
}

namespace {


// Case-sensitive glob match, done by recursion. '*' first tries to match nothing by skipping
// itself, and failing that eats one character of name and tries again. '?' needs exactly one
// character, and any other character must be equal. For example, "*.tmp" against "a.tmp" fails
// when the star matches nothing, then succeeds once the star has eaten "a".
bool Match(const char *pattern, const char *name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') return Match(pattern + 1, name) || (*name && Match(pattern, name + 1));
  if (*name == '\0') return false;
  if (*pattern == '?' || *pattern == *name) return Match(pattern + 1, name + 1);
  return false;
}

// Windows deletes a file or removes a folder while handles to it are open
// only when each of them shares deletion; it goes once the last one
// closes, which the fake does not wait for.
bool OpenWithoutDeleteSharing(const std::string &path) {
  // Handles are matched by their exact path text, and only file handles count. One handle opened
  // without FILE_SHARE_DELETE is enough to block.
  for (const auto &entry : W().handles)
    if (entry.second.kind == Kind::File && entry.second.path == path &&
        !(entry.second.share & os::FILE_SHARE_DELETE))
      return true;
  return false;
}

// Share-mode check of a new open against the holds already on the file.
bool ShareAllows(os::DWORD access, os::DWORD share, os::DWORD otherAccess, os::DWORD otherShare) {
  // The check runs both ways. The new access must be shared by the existing holder, and the
  // holder's access must be shared by the new share mode. For example, a reader that shares only
  // READ blocks a new GENERIC_WRITE open at the first test. Only GENERIC_READ and GENERIC_WRITE
  // are weighed, so other access bits such as DELETE never conflict here.
  if ((access & os::GENERIC_WRITE) && !(otherShare & os::FILE_SHARE_WRITE)) return false;
  if ((access & os::GENERIC_READ) && !(otherShare & os::FILE_SHARE_READ)) return false;
  if ((otherAccess & os::GENERIC_WRITE) && !(share & os::FILE_SHARE_WRITE)) return false;
  if ((otherAccess & os::GENERIC_READ) && !(share & os::FILE_SHARE_READ)) return false;
  return true;
}

// A hold set by a test acts like one more open handle, with heldAccess and heldShare. After it,
// each file handle open at the same path text is weighed, so a handle opened under another
// spelling of the name is not counted.
bool CanOpen(const std::string &path, const File &file, os::DWORD access, os::DWORD share) {
  if (Held(file) && !ShareAllows(access, share, file.heldAccess, file.heldShare)) return false;
  for (const auto &entry : W().handles) {
    const Handle &h = entry.second;
    if (h.kind == Kind::File && h.path == path && !ShareAllows(access, share, h.access, h.share))
      return false;
  }
  return true;
}


// With no tree, a folder stands where one was added or where a file lies
// within it.  Only inside a folder that was added is one known to be
// missing; elsewhere every folder stands, as a world without AddDirectory
// expects.
bool FolderStands(const std::string &path) {
  // Every trailing separator is stripped, so "C:\" becomes "C:". An entry at the key answers by
  // its isDirectory flag. Otherwise, any entry strictly below the key makes the folder stand.
  std::string key = path;
  while (!key.empty() && (key.back() == '\\' || key.back() == '/')) key.pop_back();
  auto it = W().files.find(key);
  if (it != W().files.end()) return it->second.isDirectory;
  for (const auto &entry : W().files) {
    const std::string &p = entry.first;
    if (p.size() > key.size() + 1 && p.compare(0, key.size(), key) == 0 &&
        (p[key.size()] == '\\' || p[key.size()] == '/'))
      return true;
  }
  // Nothing is at or below the key, so the parent decides. A missing folder is reported only when
  // its parent was added as a folder. For example, with only "C:\app" added, "C:\app\sub" is
  // missing, while "D:\x" stands.
  std::string::size_type split = key.find_last_of("\\/");
  if (split == std::string::npos) return true;
  auto parent = W().files.find(key.substr(0, split));
  return parent == W().files.end() || !parent->second.isDirectory;
}

void Touch(File &file) { file.lastWrite = W().fileClock; }

// A file made by a call: a fresh index, the file clock's time.
File Made() {
  File file;
  file.lastWrite = W().fileClock;
  // The index is pre-incremented, so each made file gets a number not used before. Together with
  // volume, it names the object across hard links in Unlinked, GetFileInformationByHandle and
  // SetFileInformationByHandle.
  file.index = ++W().nextIndex;
  return file;
}

// A name of a file gone: its other names (hard links) count one fewer.
void Unlinked(const File &gone) {
  // With fewer than two links the gone name had no others. Otherwise each non-folder entry on the
  // same volume with the same index, and more than one link, drops by one. For example, three
  // names with links 3 become two names with links 2 once one is deleted.
  if (gone.links < 2) return;
  for (auto &entry : W().files)
    if (!entry.second.isDirectory && entry.second.volume == gone.volume &&
        entry.second.index == gone.index && entry.second.links > 1)
      entry.second.links -= 1;
}

// Three things block a move: a live hold, the test's denyMove flag, or any open handle that does
// not share deletion.
bool Movable(const std::string &path, const File &file) {
  // Windows renames a file only when every handle on it shares deletion.
  return !Held(file) && !file.denyMove && !OpenWithoutDeleteSharing(path);
}

// Windows error numbers that the os header does not name. Failed stores them in lastError.
const os::DWORD kErrorInvalidFunction = 1;
const os::DWORD kErrorFileNotFound = 2;
const os::DWORD kErrorPathNotFound = 3;
const os::DWORD kErrorNotSameDevice = 17;
const os::DWORD kErrorGenFailure = 31;
const os::DWORD kErrorDirNotEmpty = 145;
const os::DWORD kErrorAlreadyExists = 183;
const os::DWORD kErrorFilenameExcedRange = 206;

// Every failure that goes through here sets lastError first and then finishes as FALSE through
// Done(0). Paths that call Done(FALSE) directly leave lastError as it was.
os::BOOL Failed(os::DWORD error) {
  W().lastError = error;
  return Done(0);
}

// A folder's key: its path without trailing separators (but a root's).
std::string FolderKey(const std::string &path) {
  // Trailing separators go, except the last remaining character and a drive root. So "C:\app\"
  // gives "C:\app", while "C:\" and "\" stay as they are.
  std::string key = path;
  while (key.size() > 1 && (key.back() == '\\' || key.back() == '/') &&
         !(key.size() == 3 && key[1] == ':'))
    key.pop_back();
  return key;
}

// Strictly below the folder. The path must continue past the folder with a separator and at least
// one more character. For example, "C:\app\a" is under "C:\app", but "C:\apple" is not, and
// neither is "C:\app\".
bool Under(const std::string &path, const std::string &folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         (path[folder.size()] == '\\' || path[folder.size()] == '/');
}
bool AtOrUnder(const std::string &path, const std::string &folder) {
  return path == folder || Under(path, folder);
}

// Windows' rule for a folder: it cannot be renamed or removed while a file
// in it is open (held, or a handle of ours), or while it holds some live
// process's program or current folder (the updater's own among them).
bool FolderInUse(const std::string &folder, bool removing = false) {
  // With removing set, a handle on the folder itself that shares deletion does not count. That
  // handle is the one SetFileInformationByHandle deletes through. Holds count only for entries
  // strictly under the folder.
  World &w = W();
  for (const auto &entry : w.handles)
    if (entry.second.kind == Kind::File && AtOrUnder(entry.second.path, folder) &&
        !(removing && entry.second.path == folder && (entry.second.share & os::FILE_SHARE_DELETE)))
      return true;
  for (const auto &entry : w.files)
    if (Under(entry.first, folder) && Held(entry.second)) return true;
  if (AtOrUnder(w.currentDirectory, folder)) return true;
  for (const Process &p : w.processes) {
    // The process with ownPid is skipped in this loop, and the world's currentDirectory is checked
    // above instead. Dead processes never hold a folder, and an empty current folder is ignored.
    if (p.pid == w.ownPid || !Alive(p)) continue;
    if (Under(p.exePath, folder) || (!p.currentDirectory.empty() &&
                                     AtOrUnder(p.currentDirectory, folder)))
      return true;
  }
  return false;
}

// Checks run in a set order: a null name, a delayed delete, lengths, that the source exists,
// denyMove, in use, the delay flag, the same name, the replace rules, the volume, and only then
// the rename. The first check that fails picks the error.
os::BOOL Move(const char *from, const char *to, os::DWORD flags) {
  World &w = W();
  if (!from) return Failed(kErrorGenFailure);
  if (!to) {
    // A null target with MOVEFILE_DELAY_UNTIL_REBOOT only records the name in pendingDeletions.
    // Nothing is removed now, and PendingDeletions lets a test read the list.
    if (flags & os::MOVEFILE_DELAY_UNTIL_REBOOT) {
      // Windows grants it to administrators only.
      if (w.standardUser) return Failed(os::ERROR_ACCESS_DENIED);
      w.pendingDeletions.push_back(from);
      return Done(1);
    }
    return Failed(kErrorGenFailure);
  }
  if (TooLong(from) || TooLong(to)) return Failed(kErrorFilenameExcedRange);
  auto source = w.files.find(from);
  if (source == w.files.end()) return Failed(kErrorFileNotFound);
  // A linked folder (isLink) moves as one entry, the same as a file. Only a real folder carries
  // the entries below it.
  const bool folder = source->second.isDirectory && !source->second.isLink;
  if (source->second.denyMove) return Failed(os::ERROR_ACCESS_DENIED);
  // A folder in use fails with access denied, while a file that cannot be moved fails with a
  // sharing violation.
  if (folder ? FolderInUse(source->first) : !Movable(source->first, source->second))
    return Failed(folder ? os::ERROR_ACCESS_DENIED : os::ERROR_SHARING_VIOLATION);
  // A delayed move to a real target name is not modelled and fails after the checks above.
  if (flags & os::MOVEFILE_DELAY_UNTIL_REBOOT) return Failed(kErrorGenFailure);
  // Moving onto the same name succeeds without change. This comes only after the hold and in-use
  // checks, so a locked file still fails.
  if (std::string(from) == to) return Done(1);
  auto target = w.files.find(to);
  if (target != w.files.end()) {
    // Replacing needs MOVEFILE_REPLACE_EXISTING, and a folder never replaces anything.
    if (!(flags & os::MOVEFILE_REPLACE_EXISTING) || folder) return Failed(kErrorAlreadyExists);
    const File &old = target->second;
    if (old.isDirectory || old.readOnly || !Movable(target->first, old) || old.denyDelete)
      return Failed(os::ERROR_ACCESS_DENIED);
    // Replaced: the replaced file's other names keep it.
    if (std::string(from) != to) {
      // The copy is taken before the erase because old refers into the entry being erased.
      // Unlinked then reads the copy.
      const File replaced = old;
      w.files.erase(target);
      Unlinked(replaced);
    }
  }
  // Volume 0 skips this check. The target's parent comes from its text: "D:\new\x" gives
  // "D:\new\", then FolderKey gives "D:\new". A parent that was never added is not checked.
  if (folder && source->second.volume != 0) {
    // A folder is renamed only within its volume, as Windows does without
    // MOVEFILE_COPY_ALLOWED (and a folder is never copied).
    std::string parent = FolderKey(std::string(to).substr(0, AfterSeparator(to)));
    auto into = w.files.find(parent);
    if (into != w.files.end() && into->second.isDirectory &&
        into->second.volume != source->second.volume)
      return Failed(kErrorNotSameDevice);
  }
  const std::string oldName = from, newName = to;
  std::vector<std::pair<std::string, File>> moving;
  // Entries are taken out first and put back after, so renamed keys are not met again while
  // iterating. Each keeps the part after the old prefix. For example, moving "C:\a" to "C:\b"
  // turns "C:\a\f" into "C:\b\f".
  for (auto it = w.files.begin(); it != w.files.end();) {
    if (it->first == oldName || (folder && Under(it->first, oldName))) {
      moving.push_back({newName + it->first.substr(oldName.size()), it->second});
      it = w.files.erase(it);
    } else {
      ++it;
    }
  }
  // An entry already standing at a new name is overwritten.
  for (auto &entry : moving) w.files[entry.first] = entry.second;
  return Done(1);
}


// The first rule that fits wins: link (a reparse point, plus directory for a folder), then device,
// folder, read-only, normal. So a read-only folder reports only FILE_ATTRIBUTE_DIRECTORY.
os::DWORD AttributesOf(const File &file) {
  if (file.isLink)
    return os::FILE_ATTRIBUTE_REPARSE_POINT | (file.isDirectory ? os::FILE_ATTRIBUTE_DIRECTORY : 0);
  if (file.isDevice) return os::FILE_ATTRIBUTE_DEVICE;
  return file.isDirectory ? os::FILE_ATTRIBUTE_DIRECTORY
         : file.readOnly  ? os::FILE_ATTRIBUTE_READONLY
                          : os::FILE_ATTRIBUTE_NORMAL;
}

void FillFindData(const std::string &path, const File &file, os::WIN32_FIND_DATAA *findData) {
  // The memset zeroes everything first. That leaves the size's high half at 0 and gives strncpy's
  // copy its terminator, since the copy stops one byte short of the buffer.
  std::memset(findData, 0, sizeof *findData);
  findData->dwFileAttributes = AttributesOf(file);
  // All three times report lastWrite, because the fake keeps no other time.
  findData->ftCreationTime = file.lastWrite;
  findData->ftLastAccessTime = file.lastWrite;
  findData->ftLastWriteTime = file.lastWrite;
  findData->nFileSizeLow = static_cast<os::DWORD>(file.content.size());
  std::string bare = path.substr(AfterSeparator(path));
  std::strncpy(findData->cFileName, bare.c_str(), sizeof findData->cFileName - 1);
}

}  // namespace


// What is known of a name nothing stands at, there being no directory tree:
// 2 when its folder was added and holds no such file, 3 when the folder is
// known to be missing, 0 when the fake cannot tell (or the file is there).
int Missing(const std::string &path) {
  // The folder is split off at slash or backslash only, so "C:x" gives 0. The results 2 and 3
  // match kErrorFileNotFound and kErrorPathNotFound. For example, with "C:\app" added as a folder,
  // "C:\app\f" gives 2. A folder name that was added as a plain file falls to FolderStands, which
  // then reports it missing, so the result is 3.
  if (W().files.count(path)) return 0;
  std::string::size_type split = path.find_last_of("\\/");
  if (split == std::string::npos) return 0;
  std::string folder = path.substr(0, split);
  auto it = W().files.find(folder);
  if (it != W().files.end() && it->second.isDirectory) return 2;
  return FolderStands(folder) ? 0 : 3;
}


// Any entry already at path is replaced by a fresh file with a new index, and the result refers to
// the stored entry.
File &AddFile(const std::string &path, const std::string &content) {
  File file = Made();
  file.content = content;
  File &added = W().files[path] = file;
  return added;
}

// Trailing separators are stripped down to one character, so "C:\" is stored as "C:". That is the
// same key that FolderStands and CreateFileA's folder branch use.
File &AddDirectory(const std::string &path) {
  std::string key = path;
  while (key.size() > 1 && (key.back() == '\\' || key.back() == '/')) key.pop_back();
  File &dir = AddFile(key);
  dir.isDirectory = true;
  return dir;
}

File *FindFile(const std::string &path) {
  auto it = W().files.find(path);
  return it == W().files.end() ? nullptr : &it->second;
}

bool Exists(const std::string &path) { return FindFile(path) != nullptr; }

std::string Content(const std::string &path) {
  File *file = FindFile(path);
  // A missing file throws std::out_of_range, so an empty string always means a file that exists
  // and is empty.
  if (!file) throw std::out_of_range("no such file in the fake: " + path);
  return file->content;
}

// The entry is erased with no checks on holds, handles or flags, and no hard-link counts change.
// DeleteFileA is the checked path.
void RemoveFile(const std::string &path) { W().files.erase(path); }

std::vector<std::string> Paths() {
  std::vector<std::string> paths;
  for (const auto &entry : W().files) paths.push_back(entry.first);
  return paths;
}

// Returns a copy of the list that Move builds for MOVEFILE_DELAY_UNTIL_REBOOT with no target.
std::vector<std::string> PendingDeletions() { return W().pendingDeletions; }
void SetStandardUser(bool standard) { W().standardUser = standard; }
// A negative value means no limit in WriteFile. Otherwise each write that grows a file uses up
// this many bytes.
void SetFreeSpace(long long bytes) { W().freeSpace = bytes; }
void SetReadersFlush(bool flush) { W().readersFlush = flush; }
// While false, CreateHardLinkA fails with kErrorInvalidFunction, but only after its other checks
// have passed.
void SetHardLinks(bool work) { W().hardLinks = work; }
// The minutes are added as they are in FileTimeToLocalFileTime, so a positive bias moves local
// time later.
void SetLocalTimeBias(int minutes) { W().biasMinutes = minutes; }
// GetTempFileNameA masks this to 16 bits and turns 0 into 1.
void SetNextTempNumber(os::UINT number) { W().nextTemp = number; }

}  // namespace fake

namespace os {

// Failures here set no lastError. Without '*' or '?' in the name part, the whole text must be an
// entry. Otherwise every entry whose folder text equals the pattern's folder, and whose name
// matches, is collected in the files' iteration order. The first match is filled now and the
// cursor starts at 1.
HANDLE FindFirstFileA(const char *fileName, WIN32_FIND_DATAA *findData) {
  fake::World &w = W();
  if (Begin("FindFirstFileA", {Str(fileName)})) return DoneH(OS_INVALID_HANDLE_VALUE);
  if (!fileName || !findData || !*fileName || fake::TooLong(fileName))
    return DoneH(OS_INVALID_HANDLE_VALUE);
  std::string pattern = fileName;
  std::string::size_type split = fake::AfterSeparator(pattern);
  std::string dir = pattern.substr(0, split), name = pattern.substr(split);
  fake::Handle h;
  h.kind = fake::Kind::Find;
  if (name.find_first_of("*?") == std::string::npos) {
    if (w.files.count(pattern)) h.names.push_back(pattern);
  } else {
    for (const auto &entry : w.files) {
      std::string::size_type at = fake::AfterSeparator(entry.first);
      // Requiring at == dir.size() means the entry's own folder part must be exactly the pattern's
      // folder. So "C:\t\*.tmp" finds "C:\t\a.tmp" but not "C:\t\s\b.tmp".
      if (entry.first.compare(0, at, dir) == 0 && at == dir.size() &&
          fake::Match(name.c_str(), entry.first.c_str() + at))
        h.names.push_back(entry.first);
    }
  }
  if (h.names.empty()) return DoneH(OS_INVALID_HANDLE_VALUE);
  fake::FillFindData(h.names[0], w.files.at(h.names[0]), findData);
  h.path = h.names[0];
  h.cursor = 1;
  return DoneH(fake::NewHandle(h));
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA *findData) {
  if (Begin("FindNextFileA", {HandleText(find)})) return Done(FALSE);
  fake::Handle *h = fake::LookupKind(find, fake::Kind::Find);
  if (!h || !findData) return Done(FALSE);
  // Names are fixed when the search opens. Any name since deleted or moved away is skipped, and
  // FALSE comes once the list runs out.
  while (h->cursor < h->names.size()) {
    const std::string &path = h->names[h->cursor++];
    auto it = W().files.find(path);
    if (it == W().files.end()) continue;
    fake::FillFindData(path, it->second, findData);
    return Done(TRUE);
  }
  return Done(FALSE);
}

BOOL FindClose(HANDLE find) {
  if (Begin("FindClose", {HandleText(find)})) return Done(FALSE);
  fake::Handle *h = fake::LookupKind(find, fake::Kind::Find);
  if (!h) return Done(FALSE);
  // The handle table is keyed by the handle value taken as an integer.
  W().handles.erase(reinterpret_cast<std::uintptr_t>(find));
  return Done(TRUE);
}

BOOL FileTimeToLocalFileTime(const FILETIME *fileTime, FILETIME *localFileTime) {
  if (Begin("FileTimeToLocalFileTime", {})) return Done(FALSE);
  if (!fileTime || !localFileTime) return Done(FALSE);
  // The bias in minutes becomes ticks: minutes times 60 times kTicksPerSecond. For example, a bias
  // of 60 adds 3600 seconds' worth of ticks. A result below zero fails.
  long long ticks = static_cast<long long>(fake::Ticks(*fileTime)) +
                    W().biasMinutes * 60 * static_cast<long long>(fake::kTicksPerSecond);
  if (ticks < 0) return Done(FALSE);
  *localFileTime = fake::FromTicks(static_cast<std::uint64_t>(ticks));
  return Done(TRUE);
}

BOOL FileTimeToDosDateTime(const FILETIME *fileTime, WORD *fatDate, WORD *fatTime) {
  if (Begin("FileTimeToDosDateTime", {})) return Done(FALSE);
  if (!fileTime || !fatDate || !fatTime) return Done(FALSE);
  // Only whole seconds are used. kDaysTo1601 shifts the day count from 1601 onto the count that
  // CivilFromDays takes.
  std::uint64_t seconds = fake::Ticks(*fileTime) / fake::kTicksPerSecond;
  long long days = static_cast<long long>(seconds / 86400) + fake::kDaysTo1601;
  int secondOfDay = static_cast<int>(seconds % 86400);
  int year, month, day;
  fake::CivilFromDays(days, year, month, day);
  // The DOS date keeps the year as an offset from 1980 in 7 bits, so only 1980 to 2107 fit. Month
  // and day sit in the 4 and 5 bits below it.
  if (year < 1980 || year > 2107) return Done(FALSE);
  *fatDate = static_cast<WORD>(((year - 1980) << 9) | (month << 5) | day);
  *fatTime = static_cast<WORD>(((secondOfDay / 3600) << 11) | (((secondOfDay / 60) % 60) << 5) |
                               ((secondOfDay % 60) / 2));
  return Done(TRUE);
}

// Each failure returns the invalid handle, and only the read-only and sharing refusals set
// lastError. CREATE_NEW, CREATE_ALWAYS and OPEN_EXISTING are the only dispositions accepted, and
// any other fails. A new file is made whatever the state of its folder.
HANDLE CreateFileA(const char *fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES *securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  fake::World &w = W();
  if (Begin("CreateFileA", {Str(fileName), Hex(desiredAccess), Hex(shareMode),
                            Ptr(securityAttributes), Num(creationDisposition),
                            Hex(flagsAndAttributes), HandleText(templateFile)}))
    return DoneH(OS_INVALID_HANDLE_VALUE);
  if (!fileName || !*fileName || fake::TooLong(fileName)) return DoneH(OS_INVALID_HANDLE_VALUE);
  std::string path = fileName;
  auto it = w.files.find(path);
  bool writing = (desiredAccess & GENERIC_WRITE) != 0;
  // Folders open only with FILE_FLAG_BACKUP_SEMANTICS and OPEN_EXISTING. A linked folder also
  // needs FILE_FLAG_OPEN_REPARSE_POINT. A folder handle is never marked inheritable.
  if ((flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) && creationDisposition == OPEN_EXISTING) {
    // A folder is kept without its trailing separators (AddDirectory).
    std::string key = path;
    while (key.size() > 1 && (key.back() == '\\' || key.back() == '/')) key.pop_back();
    auto folder = w.files.find(key);
    if (folder != w.files.end() && folder->second.isDirectory &&
        (!folder->second.isLink || (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT))) {
      if (!fake::CanOpen(key, folder->second, desiredAccess, shareMode))
        return DoneH(OS_INVALID_HANDLE_VALUE);
      fake::Handle h;
      h.kind = fake::Kind::File;
      h.path = key;
      h.access = desiredAccess;
      h.share = shareMode;
      h.volume = folder->second.volume;
      h.index = folder->second.index;
      return DoneH(fake::NewHandle(h));
    }
  }
  if (it != w.files.end()) {
    fake::File &file = it->second;
    // Reaching a folder by its stored name without backup semantics fails. So does a link opened
    // any way other than OPEN_EXISTING with the reparse flag.
    if (file.isDirectory) return DoneH(OS_INVALID_HANDLE_VALUE);
    if (file.isLink && !((flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) &&
                         creationDisposition == OPEN_EXISTING))
      return DoneH(OS_INVALID_HANDLE_VALUE);
    if (writing && file.readOnly) {
      w.lastError = ERROR_ACCESS_DENIED;
      return DoneH(OS_INVALID_HANDLE_VALUE);
    }
    if (!fake::CanOpen(path, file, desiredAccess, shareMode)) {
      w.lastError = ERROR_SHARING_VIOLATION;
      return DoneH(OS_INVALID_HANDLE_VALUE);
    }
  }
  bool exists = it != w.files.end();
  switch (creationDisposition) {
    case CREATE_NEW:
      if (exists) return DoneH(OS_INVALID_HANDLE_VALUE);
      break;
    case CREATE_ALWAYS:
      break;
    case OPEN_EXISTING:
      if (!exists) return DoneH(OS_INVALID_HANDLE_VALUE);
      break;
    default:
      return DoneH(OS_INVALID_HANDLE_VALUE);
  }
  if (!exists) {
    // A new file gets a fresh index. From a template only readOnly is copied.
    it = w.files.emplace(path, fake::Made()).first;
    // A template gives the file it makes its attributes; the new handle
    // writes all the same.
    if (fake::Handle *model = templateFile ? fake::LookupKind(templateFile, fake::Kind::File)
                                           : nullptr) {
      auto from = w.files.find(model->path);
      if (from != w.files.end()) it->second.readOnly = from->second.readOnly;
    }
  } else if (creationDisposition == CREATE_ALWAYS) {
    // CREATE_ALWAYS on an existing file empties and touches it, but keeps its index, volume and
    // links.
    it->second.content.clear();
    fake::Touch(it->second);
  }
  fake::Handle h;
  h.kind = fake::Kind::File;
  h.path = path;
  h.access = desiredAccess;
  h.share = shareMode;
  h.volume = it->second.volume;
  h.index = it->second.index;
  // The handle is inheritable only when security attributes are given with bInheritHandle set.
  h.inheritable = securityAttributes && securityAttributes->bInheritHandle;
  return DoneH(fake::NewHandle(h));
}

BOOL FlushFileBuffers(HANDLE file) {
  if (Begin("FlushFileBuffers", {HandleText(file)})) return Done(FALSE);
  fake::Handle *h = fake::LookupKind(file, fake::Kind::File);
  // Windows wants write access; a folder's handle is taken as it comes.
  if (!h || !(h->access & GENERIC_WRITE || W().readersFlush)) return Done(FALSE);
  return Done(TRUE);
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION *information) {
  if (Begin("GetFileInformationByHandle", {HandleText(file)})) return Done(FALSE);
  fake::Handle *h = fake::LookupKind(file, fake::Kind::File);
  if (!h || !information) return Done(FALSE);
  // The entry is found by the handle's path text, so after its name has moved away the call fails.
  auto it = W().files.find(h->path);
  if (it == W().files.end()) return Done(FALSE);
  const fake::File &f = it->second;
  std::memset(information, 0, sizeof *information);
  information->dwFileAttributes = fake::AttributesOf(f);
  information->ftLastWriteTime = f.lastWrite;
  information->dwVolumeSerialNumber = f.volume;
  information->nFileSizeLow = static_cast<DWORD>(f.content.size());
  information->nNumberOfLinks = f.links;
  // The 64-bit index is split into its high and low halves. The size reports only its low 32 bits.
  information->nFileIndexHigh = static_cast<DWORD>(f.index >> 32);
  information->nFileIndexLow = static_cast<DWORD>(f.index);
  return Done(TRUE);
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG *distanceHigh, DWORD moveMethod) {
  if (Begin("SetFilePointer", {HandleText(file), Num(distance),
                               distanceHigh ? Num(*distanceHigh) : "null", Num(moveMethod)}))
    return DoneU(INVALID_SET_FILE_POINTER);
  fake::Handle *h = fake::LookupKind(file, fake::Kind::File);
  if (!h) return DoneU(INVALID_SET_FILE_POINTER);
  // With distanceHigh, the two halves form one signed 64-bit offset. For example, high -1 and low
  // -10 give -10. Without it, distance is taken as a signed 32-bit value.
  long long offset = distanceHigh
                         ? static_cast<long long>((static_cast<std::uint64_t>(
                                                       static_cast<std::uint32_t>(*distanceHigh))
                                                   << 32) |
                                                  static_cast<std::uint32_t>(distance))
                         : distance;
  // Only from the end: the logic appends.
  if (moveMethod != FILE_END) return DoneU(INVALID_SET_FILE_POINTER);
  // The new position is the content size plus the offset. For example, a size of 100 and a
  // distance of -10 put the position at 90 and return 90. A result below zero fails.
  long long target = static_cast<long long>(W().files[h->path].content.size()) + offset;
  if (target < 0) return DoneU(INVALID_SET_FILE_POINTER);
  h->position = static_cast<std::uint64_t>(target);
  // The high half of the new position is written back when the caller gave room for it.
  if (distanceHigh) *distanceHigh = static_cast<LONG>(h->position >> 32);
  return DoneU(static_cast<DWORD>(h->position));
}

// A pipe write appends the whole buffer with no limit. A file write needs a file handle opened
// with GENERIC_WRITE. It writes at the handle's position and moves the position forward by what
// was written.
BOOL WriteFile(HANDLE file, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten,
               void *overlapped) {
  fake::World &w = W();
  if (Begin("WriteFile", {HandleText(file), Num(bytesToWrite), Ptr(overlapped)})) {
    if (bytesWritten) *bytesWritten = 0;
    return Done(FALSE);
  }
  if (bytesWritten) *bytesWritten = 0;
  fake::Handle *h = fake::Lookup(file);
  if (!h || !buffer) return Done(FALSE);
  const char *bytes = static_cast<const char *>(buffer);
  if (h->kind == fake::Kind::PipeWrite) {
    w.pipes[h->pipe].buffer.append(bytes, bytesToWrite);
    if (bytesWritten) *bytesWritten = bytesToWrite;
    return Done(TRUE);
  }
  if (h->kind != fake::Kind::File || !(h->access & GENERIC_WRITE)) return Done(FALSE);
  fake::File &target = w.files[h->path];
  std::uint64_t end = h->position + bytesToWrite;
  // Growth is the number of bytes past the current end. Only growth draws on freeSpace.
  // Overwriting inside the file is free.
  std::uint64_t growth = end > target.content.size() ? end - target.content.size() : 0;
  DWORD count = bytesToWrite;
  bool full = false;
  // When growth exceeds the free space, the write is cut short by the excess and then fails. For
  // example, with size 10 and position 10, writing 8 bytes with 5 free writes 5, leaves 0 free,
  // and returns FALSE with bytesWritten 5.
  if (w.freeSpace >= 0 && growth > static_cast<std::uint64_t>(w.freeSpace)) {
    count = static_cast<DWORD>(bytesToWrite - (growth - static_cast<std::uint64_t>(w.freeSpace)));
    full = true;
  }
  if (count > 0) {
    // Writing past the end pads the gap with zero bytes.
    if (target.content.size() < h->position + count)
      target.content.resize(static_cast<std::size_t>(h->position + count), '\0');
    target.content.replace(static_cast<std::size_t>(h->position), count, bytes, count);
    h->position += count;
    fake::Touch(target);
  }
  if (w.freeSpace >= 0) {
    // Free space shrinks by the growth, but never below zero. The file is touched only when at
    // least one byte was written.
    std::uint64_t used = std::min<std::uint64_t>(growth, static_cast<std::uint64_t>(w.freeSpace));
    w.freeSpace -= static_cast<long long>(used);
  }
  if (bytesWritten) *bytesWritten = count;
  return Done(full ? FALSE : TRUE);
}

// A file read needs GENERIC_READ and starts at the handle's position, clamped to the content size.
// At the end it succeeds with 0 bytes read.
BOOL ReadFile(HANDLE file, void *buffer, DWORD bytesToRead, DWORD *bytesRead, void *overlapped) {
  fake::World &w = W();
  if (Begin("ReadFile", {HandleText(file), Num(bytesToRead), Ptr(overlapped)})) {
    if (bytesRead) *bytesRead = 0;
    return Done(FALSE);
  }
  if (bytesRead) *bytesRead = 0;
  fake::Handle *h = fake::Lookup(file);
  if (!h || !buffer) return Done(FALSE);
  char *out = static_cast<char *>(buffer);
  if (h->kind == fake::Kind::File) {
    if (!(h->access & GENERIC_READ)) return Done(FALSE);
    const std::string &content = w.files[h->path].content;
    std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(h->position), content.size());
    std::size_t count = std::min<std::size_t>(bytesToRead, content.size() - from);
    std::memcpy(out, content.data() + from, count);
    h->position += count;
    if (bytesRead) *bytesRead = static_cast<DWORD>(count);
    return Done(TRUE);
  }
  if (h->kind != fake::Kind::PipeRead) return Done(FALSE);
  int pipe = h->pipe;
  // Each turn of the loop settles first. Then it takes up to bytesToRead bytes from the front of
  // the pipe's buffer. It fails once no writer is left. Otherwise it moves the virtual clock to
  // the pipe's next event and tries again.
  for (;;) {
    fake::Settle();
    std::string &data = w.pipes[pipe].buffer;
    if (!data.empty()) {
      std::size_t count = std::min<std::size_t>(bytesToRead, data.size());
      std::memcpy(out, data.data(), count);
      data.erase(0, count);
      if (bytesRead) *bytesRead = static_cast<DWORD>(count);
      return Done(TRUE);
    }
    if (fake::Writers(pipe) == 0) return Done(FALSE);  // broken pipe
    long long next = fake::NextPipeEvent(pipe);
    // If no event is coming, the read throws fake::Hang rather than looping forever.
    if (next < 0)
      throw fake::Hang("ReadFile on a pipe that nothing will ever write to or close");
    w.now = next;
  }
}

UINT GetTempFileNameA(const char *pathName, const char *prefixString, UINT unique,
                      char *tempFileName) {
  fake::World &w = W();
  if (Begin("GetTempFileNameA", {Str(pathName), Str(prefixString), Num(unique)})) return DoneU(0);
  // The folder text may take up at most kMaxPath - 14 units. Only the first three characters of
  // the prefix are used.
  if (!pathName || !tempFileName || fake::Units(pathName) > fake::kMaxPath - 14) return DoneU(0);
  std::string prefix = prefixString ? std::string(prefixString).substr(0, 3) : std::string();
  auto nameFor = [&](UINT number) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", number & 0xFFFF);
    // pathName is joined as it stands, so it must end in a separator for the name to fall inside
    // that folder. The number gives four uppercase hex digits.
    return std::string(pathName) + prefix + hex + ".tmp";
  };
  // Only unique 0 is handled, where the call picks and makes the name itself. Any other value
  // returns 0.
  if (unique != 0) return DoneU(0);  // only names the call makes itself
  if (!fake::FolderStands(pathName)) return DoneU(0);
  // Numbers run from 1 to 0xFFFF and wrap past 0. For example, with nextTemp 0xFFFF taken, the
  // next try is 1. Storing number + 1 can give 0x10000, which masks to 0 and so starts at 1 next
  // time.
  UINT number = w.nextTemp & 0xFFFF;
  if (number == 0) number = 1;
  for (int tries = 0; tries < 0xFFFF; ++tries) {
    std::string name = nameFor(number);
    if (!w.files.count(name)) {
      // The first free name decides. If it is too long, the call returns 0 without trying further
      // numbers.
      if (fake::TooLong(name.c_str()) || name.size() >= kPathRoom) return DoneU(0);
      // The temporary file is created empty, with a fresh index, before the name is copied out.
      w.files[name] = fake::Made();
      std::memcpy(tempFileName, name.c_str(), name.size() + 1);
      w.nextTemp = number + 1;
      return DoneU(number);
    }
    number = number == 0xFFFF ? 1 : number + 1;
  }
  return DoneU(0);
}

BOOL MoveFileExA(const char *existingFileName, const char *newFileName, DWORD flags) {
  // A failure Begin reports still sets lastError through Failed, unlike most calls here.
  if (Begin("MoveFileExA", {Str(existingFileName), Str(newFileName), Hex(flags)}))
    return fake::Failed(fake::kErrorGenFailure);
  return fake::Move(existingFileName, newFileName, flags);
}

BOOL CreateHardLinkA(const char *fileName, const char *existingFileName,
                     SECURITY_ATTRIBUTES *securityAttributes) {
  fake::World &w = W();
  if (Begin("CreateHardLinkA", {Str(fileName), Str(existingFileName), Ptr(securityAttributes)}))
    return fake::Failed(fake::kErrorGenFailure);
  // Security attributes must be null. Checks then run in this order: lengths, the source exists
  // and is not a folder, the new name is free, and hard links are switched on.
  if (!fileName || !existingFileName || securityAttributes)
    return fake::Failed(fake::kErrorGenFailure);
  if (fake::TooLong(fileName) || fake::TooLong(existingFileName))
    return fake::Failed(fake::kErrorFilenameExcedRange);
  auto source = w.files.find(existingFileName);
  if (source == w.files.end()) return fake::Failed(fake::kErrorFileNotFound);
  if (source->second.isDirectory) return fake::Failed(ERROR_ACCESS_DENIED);
  if (w.files.count(fileName)) return fake::Failed(fake::kErrorAlreadyExists);
  if (!w.hardLinks) return fake::Failed(fake::kErrorInvalidFunction);
  const std::string name = fileName;
  const std::string parent = fake::FolderKey(name.substr(0, fake::AfterSeparator(fileName)));
  auto into = w.files.find(parent);
  if (into != w.files.end() && into->second.isDirectory &&
      into->second.volume != source->second.volume)
    return fake::Failed(fake::kErrorNotSameDevice);
  // The source's count goes up first, so the copy carries the same count. Both names share the
  // source's index and volume, which Unlinked and GetFileInformationByHandle use.
  source->second.links += 1;
  fake::File link = source->second;
  // Holds and the deny flags belong to the source name and are not carried to the new name.
  link.held = false;
  link.denyMove = link.denyDelete = false;
  w.files[name] = link;
  return Done(TRUE);
}

BOOL DeleteFileA(const char *fileName) {
  fake::World &w = W();
  if (Begin("DeleteFileA", {Str(fileName)})) return Done(FALSE);
  // Failures here return FALSE without setting lastError.
  if (!fileName || fake::TooLong(fileName)) return Done(FALSE);
  auto it = w.files.find(fileName);
  if (it == w.files.end()) return Done(FALSE);
  const fake::File &file = it->second;
  if (file.isDirectory || file.readOnly || fake::Held(file) || file.denyDelete ||
      fake::OpenWithoutDeleteSharing(it->first))
    return Done(FALSE);
  // A copy is kept so Unlinked can still read the volume and index after the entry is erased.
  const fake::File gone = file;
  w.files.erase(it);
  fake::Unlinked(gone);
  return Done(TRUE);
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass,
                                void *information, DWORD size) {
  fake::World &w = W();
  // what holds the text for Begin's record. It also marks the input as usable: it stays "null"
  // unless information is given for one of the two handled classes at a size large enough to read.
  std::string what = "null";
  if (information && informationClass == FileDispositionInfo && size >= sizeof(FILE_DISPOSITION_INFO))
    what = Num(static_cast<const FILE_DISPOSITION_INFO *>(information)->DeleteFile);
  if (information && informationClass == FileBasicInfo && size >= sizeof(FILE_BASIC_INFO))
    what = Hex(static_cast<const FILE_BASIC_INFO *>(information)->FileAttributes);
  if (Begin("SetFileInformationByHandle",
            {HandleText(file), Num(informationClass), what, Num(size)}))
    return Done(FALSE);
  fake::Handle *h = fake::LookupKind(file, fake::Kind::File);
  if (!h || what == "null") return fake::Failed(fake::kErrorGenFailure);
  // The handle's own object: at its name while that is still it, else
  // wherever its names were moved.
  auto it = w.files.find(h->path);
  if (it == w.files.end() || it->second.volume != h->volume || it->second.index != h->index) {
    it = w.files.end();
    // When several names share the object, the last one in iteration order is taken.
    for (auto at = w.files.begin(); at != w.files.end(); ++at)
      if (at->second.volume == h->volume && at->second.index == h->index) it = at;
  }
  if (it == w.files.end()) return fake::Failed(fake::kErrorFileNotFound);
  fake::File &f = it->second;
  if (informationClass == FileBasicInfo) {
    if (!(h->access & FILE_WRITE_ATTRIBUTES)) return fake::Failed(ERROR_ACCESS_DENIED);
    const DWORD attributes = static_cast<const FILE_BASIC_INFO *>(information)->FileAttributes;
    // Attributes of 0 leave readOnly alone. Otherwise only the read-only bit is kept.
    if (attributes != 0) f.readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    return Done(TRUE);
  }
  // A disposition of false succeeds with no change.
  if (!static_cast<const FILE_DISPOSITION_INFO *>(information)->DeleteFile) return Done(TRUE);
  if (!(h->access & DELETE) || f.readOnly || f.denyDelete || fake::Held(f))
    return fake::Failed(ERROR_ACCESS_DENIED);
  if (f.isDirectory && !f.isLink) {
    for (const auto &entry : w.files)
      if (fake::Under(entry.first, it->first)) return fake::Failed(fake::kErrorDirNotEmpty);
    // Passing removing lets this handle's own delete-sharing open of the folder stand.
    if (fake::FolderInUse(it->first, true)) return fake::Failed(ERROR_SHARING_VIOLATION);
  } else if (fake::OpenWithoutDeleteSharing(it->first)) {
    return fake::Failed(ERROR_SHARING_VIOLATION);
  }
  // Windows removes the name once the last handle closes; the fake at once.
  w.files.erase(it);
  return Done(TRUE);
}


// ---- folders ----------------------------------------------------------------------

DWORD GetFileAttributesA(const char *fileName) {
  // The lookup uses FolderKey, so a trailing separator is allowed, but only on a folder.
  // "C:\f.txt\" on a file is invalid. Failures set no lastError.
  if (Begin("GetFileAttributesA", {Str(fileName)})) return DoneU(INVALID_FILE_ATTRIBUTES);
  if (!fileName || !*fileName || fake::TooLong(fileName)) return DoneU(INVALID_FILE_ATTRIBUTES);
  auto it = W().files.find(fake::FolderKey(fileName));
  if (it == W().files.end()) return DoneU(INVALID_FILE_ATTRIBUTES);
  if (it->first != fileName && !it->second.isDirectory) return DoneU(INVALID_FILE_ATTRIBUTES);
  return DoneU(fake::AttributesOf(it->second));
}

BOOL SetFileAttributesA(const char *fileName, DWORD attributes) {
  if (Begin("SetFileAttributesA", {Str(fileName), Hex(attributes)})) return Done(FALSE);
  if (!fileName || fake::TooLong(fileName)) return Done(FALSE);
  auto it = W().files.find(fileName);
  if (it == W().files.end() || it->second.isLink) return Done(FALSE);
  // Only the read-only bit is set or cleared, so passing FILE_ATTRIBUTE_NORMAL clears it. A folder
  // can be marked too, though AttributesOf does not show it.
  it->second.readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  return Done(TRUE);
}

BOOL CreateDirectoryA(const char *pathName, SECURITY_ATTRIBUTES *securityAttributes) {
  fake::World &w = W();
  if (Begin("CreateDirectoryA", {Str(pathName), Ptr(securityAttributes)})) return Done(FALSE);
  // Security attributes must be null.
  if (!pathName || !*pathName || securityAttributes) return fake::Failed(fake::kErrorGenFailure);
  if (fake::TooLong(pathName)) return fake::Failed(fake::kErrorFilenameExcedRange);
  const std::string key = fake::FolderKey(pathName);
  // Any entry at the key fails, whether a file or a folder.
  if (w.files.count(key)) return fake::Failed(fake::kErrorAlreadyExists);
  const std::string::size_type split = key.find_last_of("\\/");
  if (split != std::string::npos && !fake::FolderStands(key.substr(0, split)))
    return fake::Failed(fake::kErrorPathNotFound);
  fake::File folder = fake::Made();
  folder.isDirectory = true;
  // The new folder takes its parent's volume when the parent was added. For example, with "C:\app"
  // on volume 7, "C:\app\new" gets 7.
  if (split != std::string::npos) {
    auto parent = w.files.find(key.substr(0, split));
    if (parent != w.files.end()) folder.volume = parent->second.volume;
  }
  w.files[key] = folder;
  return Done(TRUE);
}

BOOL RemoveDirectoryA(const char *pathName) {
  fake::World &w = W();
  if (Begin("RemoveDirectoryA", {Str(pathName)})) return Done(FALSE);
  if (!pathName || fake::TooLong(pathName)) return Done(FALSE);
  const std::string key = fake::FolderKey(pathName);
  auto it = w.files.find(key);
  // A missing name and a name that is not a folder both give kErrorPathNotFound.
  if (it == w.files.end() || !it->second.isDirectory) return fake::Failed(fake::kErrorPathNotFound);
  // A linked folder is removed as a single entry, with no emptiness or in-use checks.
  if (!it->second.isLink) {
    for (const auto &entry : w.files)
      if (fake::Under(entry.first, key)) return fake::Failed(fake::kErrorDirNotEmpty);
    if (it->second.denyDelete || fake::FolderInUse(key, true))
      return fake::Failed(os::ERROR_SHARING_VIOLATION);
  }
  w.files.erase(it);
  return Done(TRUE);
}

namespace {

// Windows' reading of a path against the current folder: a drive's root,
// a path rooted on the current drive, a drive-relative one, or one
// relative to the current folder; "." and ".." by the text alone.
std::string FullPath(const std::string &name, const std::string &current) {
  // UNC names and "C:\..." names are kept as they are. "D:x" joins the current folder when it is
  // on drive D, else "D:\". A name starting with a separator takes the current drive. Anything
  // else joins the current folder. For example, with "C:\w" current, "\x" gives "C:\x" and "C:x"
  // gives "C:\w\x".
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  std::string joined;
  if (name.size() >= 2 && separator(name[0]) && separator(name[1]))
    joined = name;  // UNC: kept as it is
  else if (name.size() >= 3 && name[1] == ':' && separator(name[2]))
    joined = name;
  else if (name.size() >= 2 && name[1] == ':')
    joined = (current.size() >= 2 && current[0] == name[0] ? current : name.substr(0, 2)) +
             "\\" + name.substr(2);
  else if (!name.empty() && separator(name[0]))
    joined = current.substr(0, 2) + name;
  else
    joined = current + "\\" + name;
  // A UNC result is returned untouched. Otherwise the parts after the first three characters are
  // rejoined with backslashes after the drive. A trailing separator is kept only when some part
  // remains, so "C:\" stays "C:\".
  if (joined.size() >= 2 && separator(joined[0]) && separator(joined[1])) return joined;
  const bool trailing = separator(joined.back());
  const std::vector<std::string> parts = path_names::AfterRoot(joined, 3, separator);
  std::string full = joined.substr(0, 2) + "\\";
  for (std::size_t i = 0; i < parts.size(); ++i) full += (i ? "\\" : "") + parts[i];
  if (trailing && !parts.empty()) full += "\\";
  return full;
}

}  // namespace

DWORD GetFullPathNameA(const char *fileName, DWORD bufferLength, char *buffer, char **filePart) {
  if (Begin("GetFullPathNameA", {Str(fileName), Num(bufferLength)})) return DoneU(0);
  // filePart must be null.
  if (!fileName || !*fileName || filePart) return DoneU(0);
  const std::string full = FullPath(fileName, W().currentDirectory);
  // A null or short buffer gets the size needed, counting the terminator, and nothing is written.
  // For example, "C:\w\x" with bufferLength 7 returns 8, and with 8 it is copied and returns 7.
  if (full.size() + 1 > bufferLength || !buffer)
    return DoneU(static_cast<DWORD>(full.size() + 1));
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  // On success the result is recorded through SetResult, and the length without the terminator is
  // returned directly rather than through DoneU.
  fake::SetResult(Num(static_cast<long long>(full.size())) + " " + Str(full.c_str()));
  return static_cast<DWORD>(full.size());
}

BOOL SetCurrentDirectoryA(const char *pathName) {
  fake::World &w = W();
  if (Begin("SetCurrentDirectoryA", {Str(pathName)})) return Done(FALSE);
  if (!pathName || !*pathName || fake::TooLong(pathName)) return Done(FALSE);
  // The folder is stored in FolderKey form. An added entry must be a real folder, not a link. A
  // name never added must pass FolderStands.
  const std::string key = fake::FolderKey(pathName);
  auto it = w.files.find(key);
  if (it != w.files.end() ? !it->second.isDirectory || it->second.isLink
                          : !fake::FolderStands(key))
    return Done(FALSE);
  w.currentDirectory = key;
  return Done(TRUE);
}

DWORD GetFinalPathNameByHandleA(HANDLE file, char *filePath, DWORD size, DWORD flags) {
  if (Begin("GetFinalPathNameByHandleA", {HandleText(file), Num(size), Hex(flags)})) return DoneU(0);
  fake::Handle *h = fake::LookupKind(file, fake::Kind::File);
  // flags must be 0, and an entry must still stand at the handle's path. The text returned is that
  // path exactly as it was opened.
  if (!h || flags != 0 || !W().files.count(h->path)) return DoneU(0);
  // The size rule matches GetFullPathNameA: a short or null buffer gets the size needed, counting
  // the terminator.
  if (h->path.size() + 1 > size || !filePath) return DoneU(static_cast<DWORD>(h->path.size() + 1));
  std::memcpy(filePath, h->path.c_str(), h->path.size() + 1);
  return DoneU(static_cast<DWORD>(h->path.size()));
}

}  // namespace os


// The fake speaks Windows paths, with '/' accepted as Windows accepts it.

bool CopyFolderAccess(os::HANDLE from, os::HANDLE to) {
  // Done returns a BOOL here, so comparing it with zero turns it into bool.
  if (fake::Begin("CopyFolderAccess", {fake::HandleText(from), fake::HandleText(to)}))
    return fake::Done(os::FALSE) != 0;
  fake::Handle *source = fake::LookupKind(from, fake::Kind::File);
  fake::Handle *target = fake::LookupKind(to, fake::Kind::File);
  auto &files = fake::W().files;
  // The target handle needs both READ_CONTROL and WRITE_DAC. The source handle needs no particular
  // access.
  if (!source || !target || !files.count(source->path) || !files.count(target->path) ||
      (target->access & (os::READ_CONTROL | os::WRITE_DAC)) != (os::READ_CONTROL | os::WRITE_DAC))
    return fake::Done(os::FALSE) != 0;
  files[target->path].access = files[source->path].access;
  return fake::Done(os::TRUE) != 0;
}


FileOwner OwnerOfFile(os::HANDLE file) {
  // The value of the owner indexes this array, so its order must follow FileOwner's values.
  const char *names[] = {"self", "administrator", "other", "unknown"};
  auto done = [&](FileOwner owner) {
    fake::SetResult(names[static_cast<int>(owner)]);
    return owner;
  };
  if (fake::Begin("OwnerOfFile", {fake::HandleText(file)})) return done(FileOwner::Unknown);
  fake::Handle *h = fake::LookupKind(file, fake::Kind::File);
  auto &files = fake::W().files;
  auto it = h ? files.find(h->path) : files.end();
  // A handle opened with none of read, write or READ_CONTROL gets Unknown, the same as a missing
  // handle or file.
  if (!h || !(h->access & (os::GENERIC_READ | os::GENERIC_WRITE | os::READ_CONTROL)) ||
      it == files.end())
    return done(FileOwner::Unknown);
  return done(it->second.owner);
}

bool OthersMayChange(os::HANDLE file) {
  auto done = [](bool others) {
    fake::SetResult(others ? "1" : "0");
    return others;
  };
  // Every failure answers true, the same answer as a file that others may change.
  if (fake::Begin("OthersMayChange", {fake::HandleText(file)})) return done(true);
  fake::Handle *h = fake::LookupKind(file, fake::Kind::File);
  auto &files = fake::W().files;
  auto it = h ? files.find(h->path) : files.end();
  if (!h || !(h->access & (os::GENERIC_READ | os::GENERIC_WRITE)) || it == files.end())
    return done(true);
  return done(it->second.othersMayChange);
}
