// A tree walked the Windows way, over the seam's handle calls (the Win32
// exe, and the fake, whose trace the unit tests pin).  Each entry is opened
// as its name stands (FILE_FLAG_OPEN_REPARSE_POINT: a link or junction is
// its own handle, never followed) and used only while its handle shows the
// volume serial and file index the listing saw there.  A deletion goes
// through that very handle, never a name.  The calls that still take a path
// (SetFileAttributesA for a flush) are made while such a handle is open:
// Windows renames no folder that has a handle open inside it, so no folder
// on the way can be swapped meanwhile, and a link swapped in at the name
// itself is what that call acts on, never what it names.  (Wine stops no
// Linux process from renaming: there only what goes through the handle is
// safe.)
#include <cstring>
#include <vector>

#include "common/side_names.h"
#include "common/text.h"
#include "files/tree.h"

namespace {

const os::DWORD kAsItStands = os::FILE_FLAG_BACKUP_SEMANTICS | os::FILE_FLAG_OPEN_REPARSE_POINT;

// What stands at path, opened as it stands, with what its handle tells;
// INVALID_HANDLE_VALUE when nothing can be opened there so.
os::HANDLE OpenAsItStands(const std::string &path, os::DWORD access, os::DWORD share,
                          os::BY_HANDLE_FILE_INFORMATION *information) {
  os::HANDLE handle = os::CreateFileA(path.c_str(), access, share, nullptr, os::OPEN_EXISTING,
                                      kAsItStands, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return handle;
  if (!os::GetFileInformationByHandle(handle, information)) {
    os::CloseHandle(handle);
    return OS_INVALID_HANDLE_VALUE;
  }
  return handle;
}

enum class Use { Open, Changed, Refused };

// An entry opened with the rights asked, only while it is the file or
// folder the listing saw: Changed when something else stands at its name
// (or nothing does), Refused when it stands but will not open so.
Use OpenEntry(const std::string &path, const FileIdentity &expected, os::DWORD access,
              os::HANDLE *handle) {
  os::BY_HANDLE_FILE_INFORMATION information = {};
  *handle = os::CreateFileA(path.c_str(), access, kShareAll, nullptr, os::OPEN_EXISTING,
                            kAsItStands, nullptr);
  if (*handle == OS_INVALID_HANDLE_VALUE) {
    if (access == 0) return Use::Changed;
    // Without rights it opens whenever anything stands there.
    os::HANDLE probe = OpenAsItStands(path, 0, kShareAll, &information);
    if (probe == OS_INVALID_HANDLE_VALUE) return Use::Changed;
    os::CloseHandle(probe);
    return SameFile(IdentityIn(information), expected) ? Use::Refused : Use::Changed;
  }
  // What cannot tell its identity is not used, nor taken for another file.
  const bool known = os::GetFileInformationByHandle(*handle, &information) != 0;
  if (known && SameFile(IdentityIn(information), expected)) return Use::Open;
  os::CloseHandle(*handle);
  *handle = OS_INVALID_HANDLE_VALUE;
  return known ? Use::Changed : Use::Refused;
}

void Note(Changed *changed, const std::string &relative) {
  if (changed->found) return;
  changed->found = true;
  changed->relative = relative;
}

struct Found {
  std::string name;
  os::DWORD attributes;
};

// The entries of one folder, "." and ".." left out.  False when the folder
// cannot be searched at all (an empty one still lists "." on Windows, and
// opens as a folder elsewhere).
bool Entries(const std::string &folder, std::vector<Found> *found) {
  found->clear();
  os::WIN32_FIND_DATAA data = {};
  os::HANDLE find = os::FindFirstFileA(Below(folder, "*").c_str(), &data);
  if (find == OS_INVALID_HANDLE_VALUE || find == nullptr) {
    FileIdentity identity;
    return IdentityOf(folder, &identity);
  }
  do {
    std::string name(data.cFileName, strnlen(data.cFileName, sizeof data.cFileName));
    if (name != "." && name != "..") found->push_back({name, data.dwFileAttributes});
  } while (os::FindNextFileA(find, &data));
  os::FindClose(find);
  return true;
}

// Whether what a handle shows lies in the folder that listed it, by its
// final path: a system that shows a link elsewhere as a plain entry (Wine
// shows a Linux symbolic link so) gives the final path of what it names.
// folderFinal is the listing folder's own final path; when the two spell
// it differently, the folder above the final path is asked its identity.
// Unknown (no final path to be had) counts as where it is named.
bool LiesWhereNamed(os::HANDLE handle, const std::string &folderFinal,
                    const FileIdentity &folder, bool unknownIsElsewhere) {
  std::vector<char> room(kPathRoom, '\0');
  const os::DWORD length = os::GetFinalPathNameByHandleA(
      handle, room.data(), kPathRoom, os::FILE_NAME_NORMALIZED | os::VOLUME_NAME_DOS);
  if (length == 0 || length >= kPathRoom) return !unknownIsElsewhere;
  const std::string above = ParentFolder(WithoutTrailingSeparators(std::string(room.data(), length)));
  if (!folderFinal.empty() && above == folderFinal) return true;
  FileIdentity identity;
  return IdentityOf(above, &identity) && SameFile(identity, folder);
}

// A folder that is empty and this user's: the one a call of ours just made.
bool FreshFolderOfOurs(const std::string &folder, os::HANDLE handle) {
  std::vector<Found> found;
  return OwnerOfFile(handle) == FileOwner::Self && Entries(folder, &found) && found.empty();
}

// One folder of a tree: its owner asked through a reader, its entries
// flushed through a writer, each handle showing what the listing saw.  A
// folder that will not open for writing (Windows) is left as it is.
Durability FlushFolderEntry(const std::string &path, const FileIdentity &identity) {
  os::HANDLE reader;
  const Use read = OpenEntry(path, identity, os::GENERIC_READ, &reader);
  if (read == Use::Changed) return Durability::Changed;
  if (read != Use::Open) return Durability::NeedsCopy;
  if (OwnerOfFile(reader) == FileOwner::Other) {
    os::CloseHandle(reader);
    return Durability::NeedsCopy;
  }
  os::HANDLE writer;
  Durability durability = Durability::Flushed;
  const Use write = OpenEntry(path, identity, os::GENERIC_WRITE, &writer);
  if (write == Use::Changed) durability = Durability::Changed;
  if (write == Use::Open) {
    if (!os::FlushFileBuffers(writer)) durability = Durability::FlushFailed;
    os::CloseHandle(writer);
  }
  os::CloseHandle(reader);
  return durability;
}

// Followed: a link that opened as what it names, which is left alone.
enum class Gone { Yes, Already, Changed, Stays, Followed };

// An entry deleted through the handle that showed it to be what the listing
// saw, never by its name again: a folder on the way swapped for a link after
// the check (a Linux process can, under Wine) cannot send the deletion to
// what the link names.  A read-only file loses the attribute through the
// same handle first.  A link goes only through a handle that shows a link:
// Wine opens a Linux symbolic link as what it names whatever the flags, and
// a deletion through that handle, or by the link's name, deletes what it
// names, a file of the user's outside the tree as well.
Gone DeleteEntry(const std::string &path, const FileIdentity &expected, bool link) {
  const os::DWORD access = os::DELETE | os::FILE_READ_ATTRIBUTES | os::FILE_WRITE_ATTRIBUTES;
  os::HANDLE handle;
  const Use use = OpenEntry(path, expected, access, &handle);
  if (use == Use::Changed) {
    os::BY_HANDLE_FILE_INFORMATION information = {};
    os::HANDLE probe = OpenAsItStands(path, 0, kShareAll, &information);
    if (probe == OS_INVALID_HANDLE_VALUE) return Gone::Already;
    os::CloseHandle(probe);
    return Gone::Changed;
  }
  if (use != Use::Open) return Gone::Stays;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  bool gone = os::GetFileInformationByHandle(handle, &information) != 0;
  if (link && !(gone && (information.dwFileAttributes & os::FILE_ATTRIBUTE_REPARSE_POINT))) {
    os::CloseHandle(handle);
    return Gone::Followed;
  }
  if (gone && (information.dwFileAttributes & os::FILE_ATTRIBUTE_READONLY) &&
      !(information.dwFileAttributes &
        (os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_REPARSE_POINT))) {
    os::FILE_BASIC_INFO basic = {};
    basic.FileAttributes = os::FILE_ATTRIBUTE_NORMAL;
    gone = os::SetFileInformationByHandle(handle, os::FileBasicInfo, &basic, sizeof basic) != 0;
  }
  if (gone) {
    os::FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = 1;
    gone = os::SetFileInformationByHandle(handle, os::FileDispositionInfo, &disposition,
                                          sizeof disposition) != 0;
  }
  os::CloseHandle(handle);
  return gone ? Gone::Yes : Gone::Stays;
}

}  // namespace

bool ListTree(const std::string &root, TreeListing *tree) {
  tree->root = root;
  tree->entries.clear();
  os::BY_HANDLE_FILE_INFORMATION information = {};
  os::HANDLE handle = OpenAsItStands(root, 0, kShareAll, &information);
  if (handle == OS_INVALID_HANDLE_VALUE) return false;
  os::CloseHandle(handle);
  if (!(information.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY) ||
      (information.dwFileAttributes & os::FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  tree->identity = IdentityIn(information);
  struct Pending {
    std::string relative;
    FileIdentity identity;
  };
  std::vector<Pending> folders = {{std::string(), tree->identity}};
  std::vector<Found> found;
  while (!folders.empty()) {
    const Pending folder = folders.back();
    folders.pop_back();
    const std::string folderPath = Below(root, folder.relative);
    if (!Entries(folderPath, &found)) return false;
    std::string folderFinal;
    if (!found.empty() && FinalPathOf(folderPath, &folderFinal))
      folderFinal = WithoutTrailingSeparators(folderFinal);
    for (const Found &f : found) {
      TreeEntry entry = {folder.relative.empty() ? f.name : Below(folder.relative, f.name),
                         f.attributes, FileIdentity()};
      handle = OpenAsItStands(Below(root, entry.relative), 0, kShareAll, &information);
      if (handle == OS_INVALID_HANDLE_VALUE) return false;
      entry.identity = IdentityIn(information);
      entry.attributes |= information.dwFileAttributes &
                          (os::FILE_ATTRIBUTE_REPARSE_POINT | os::FILE_ATTRIBUTE_DEVICE);
      // A folder is entered only where it is named; a file that lies
      // elsewhere would be read from there.
      if (!IsLinkEntry(entry) &&
          !LiesWhereNamed(handle, folderFinal, folder.identity, IsFolderEntry(entry)))
        entry.attributes |= os::FILE_ATTRIBUTE_REPARSE_POINT;
      os::CloseHandle(handle);
      if (IsFolderEntry(entry)) folders.push_back({entry.relative, entry.identity});
      tree->entries.push_back(entry);
    }
  }
  // Each folder before what it holds: entries came folder by folder, a
  // folder's own entry always before its contents were listed.
  return true;
}

Durability FlushTreeFiles(const TreeListing &tree, Changed *changed) {
  for (const TreeEntry &entry : tree.entries) {
    if (!IsFileEntry(entry)) continue;
    const std::string path = Below(tree.root, entry.relative);
    Durability durability = FlushInPlace(path, entry.identity);
    // A file with the read-only attribute, which Windows flushes through no
    // handle, loses it for its flush and gets it back at once, while a
    // handle of ours keeps the folders above it where they are.
    if (durability == Durability::NeedsCopy && (entry.attributes & os::FILE_ATTRIBUTE_READONLY)) {
      os::HANDLE pin;
      const Use use = OpenEntry(path, entry.identity, 0, &pin);
      if (use == Use::Changed) durability = Durability::Changed;
      if (use == Use::Open) {
        if (os::SetFileAttributesA(path.c_str(), entry.attributes & ~os::FILE_ATTRIBUTE_READONLY)) {
          durability = FlushInPlace(path, entry.identity);
          if (!os::SetFileAttributesA(path.c_str(), entry.attributes) &&
              durability == Durability::Flushed)
            durability = Durability::NeedsCopy;
        }
        os::CloseHandle(pin);
      }
    }
    if (durability == Durability::Changed) Note(changed, entry.relative);
    if (durability != Durability::Flushed) return durability;
  }
  return Durability::Flushed;
}

Durability FlushTreeFolders(const TreeListing &tree, Changed *changed) {
  // Deepest first, though any order would do, for all come before the
  // application's folder is renamed.
  for (auto it = tree.entries.rbegin(); it != tree.entries.rend(); ++it) {
    if (!IsFolderEntry(*it)) continue;
    const Durability durability = FlushFolderEntry(Below(tree.root, it->relative), it->identity);
    if (durability == Durability::Changed) Note(changed, it->relative);
    if (durability != Durability::Flushed) return durability;
  }
  const Durability durability = FlushFolderEntry(tree.root, tree.identity);
  if (durability == Durability::Changed) Note(changed, std::string());
  if (durability != Durability::Flushed) return durability;
  return FlushFolder(FolderPath(DirectoryPart(tree.root))) ? Durability::Flushed
                                                          : Durability::FlushFailed;
}

namespace {

// The staging folder beside the application's folder, under a name made
// exclusively, held while the copy goes on, without delete sharing, so
// that no one moves it away; and checked to be the empty folder of ours
// just made.  Its handle, or INVALID_HANDLE_VALUE.
os::HANDLE MakeStagingFolder(const std::string &appFolder, TreeListing *copy) {
  const std::string directory = DirectoryPart(appFolder), bare = BareFileName(appFolder);
  std::uint32_t salt = os::GetCurrentProcessId() ^ (os::GetTickCount() << 12);
  std::string staging;
  bool made = false;
  for (int attempt = 0; attempt < side::kStagingNames && !made; ++attempt) {
    staging = side::StagingAttempt(directory, bare, attempt, &salt);
    made = os::CreateDirectoryA(staging.c_str(), nullptr) != 0;
  }
  if (!made) return OS_INVALID_HANDLE_VALUE;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  os::HANDLE held = OpenAsItStands(staging, os::GENERIC_READ,
                                   os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, &information);
  if (held == OS_INVALID_HANDLE_VALUE) return held;
  if (!(information.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY) ||
      (information.dwFileAttributes & os::FILE_ATTRIBUTE_REPARSE_POINT) ||
      !FreshFolderOfOurs(staging, held)) {
    os::CloseHandle(held);
    return OS_INVALID_HANDLE_VALUE;
  }
  copy->root = staging;
  copy->identity = IdentityIn(information);
  copy->entries.clear();
  return held;
}

// A folder: the original only while it is the one listed, the copy made
// anew.
Durability CopyFolderEntry(const TreeEntry &entry, const std::string &from, const std::string &to,
                           TreeListing *copy, Changed *changed) {
  os::HANDLE original;
  const Use use = OpenEntry(from, entry.identity, 0, &original);
  if (use != Use::Open) {
    if (use == Use::Changed) Note(changed, entry.relative);
    return use == Use::Changed ? Durability::Changed : Durability::FlushFailed;
  }
  os::CloseHandle(original);
  os::BY_HANDLE_FILE_INFORMATION information = {};
  os::HANDLE folder = OS_INVALID_HANDLE_VALUE;
  if (os::CreateDirectoryA(to.c_str(), nullptr))
    folder = OpenAsItStands(to, 0, kShareAll, &information);
  if (folder == OS_INVALID_HANDLE_VALUE) return Durability::FlushFailed;
  os::CloseHandle(folder);
  copy->entries.push_back({entry.relative, information.dwFileAttributes, IdentityIn(information)});
  return Durability::Flushed;
}

// A file: opened only while it is the one listed, copied into a file made
// anew (the original as template gives the copy its attributes), flushed.
Durability CopyFileEntry(const TreeEntry &entry, const std::string &from, const std::string &to,
                         TreeListing *copy, Changed *changed) {
  bool moved = false;
  os::HANDLE in = OpenCopySource(from, entry.identity, &moved);
  if (in == OS_INVALID_HANDLE_VALUE) {
    if (moved) Note(changed, entry.relative);
    return moved ? Durability::Changed : Durability::FlushFailed;
  }
  os::BY_HANDLE_FILE_INFORMATION information = {};
  os::HANDLE out = os::CreateFileA(to.c_str(), os::GENERIC_WRITE, 0, nullptr, os::CREATE_NEW,
                                   os::FILE_ATTRIBUTE_NORMAL, in);
  const bool copied = out != OS_INVALID_HANDLE_VALUE && CopyAndFlush(in, out) &&
                      os::GetFileInformationByHandle(out, &information) != 0;
  if (out != OS_INVALID_HANDLE_VALUE) os::CloseHandle(out);
  os::CloseHandle(in);
  if (!copied) {
    if (out != OS_INVALID_HANDLE_VALUE) DropCopy(to);
    return Durability::FlushFailed;
  }
  copy->entries.push_back({entry.relative, information.dwFileAttributes, IdentityIn(information)});
  return Durability::Flushed;
}

}  // namespace

Durability CopyTree(const TreeListing &tree, const std::string &appFolder, TreeListing *copy,
                    Changed *changed) {
  os::HANDLE held = MakeStagingFolder(appFolder, copy);
  if (held == OS_INVALID_HANDLE_VALUE) return Durability::FlushFailed;
  Durability result = Durability::Flushed;
  for (const TreeEntry &entry : tree.entries) {
    const std::string from = Below(tree.root, entry.relative), to = Below(copy->root, entry.relative);
    // Windows has no call that reads a link's text: a tree with a link
    // cannot be copied here.
    if (IsLinkEntry(entry) || IsSpecialEntry(entry))
      result = Durability::FlushFailed;
    else if (IsFolderEntry(entry))
      result = CopyFolderEntry(entry, from, to, copy, changed);
    else
      result = CopyFileEntry(entry, from, to, copy, changed);
    if (result != Durability::Flushed) break;
  }
  os::CloseHandle(held);
  return KeptOrDropped(*copy, result);
}

std::vector<std::string> DeleteTree(const TreeListing &tree, Changed *changed) {
  std::vector<std::string> left;
  for (auto it = tree.entries.rbegin(); it != tree.entries.rend(); ++it) {
    const std::string path = Below(tree.root, it->relative);
    const Gone gone = DeleteEntry(path, it->identity, IsLinkEntry(*it));
    if (gone == Gone::Changed) Note(changed, it->relative);
    // A link that opens only as what it names stays, and is not handed
    // back: a deletion of its name at the next start would delete what it
    // names (Wine).  The folders above it stay with it.
    if (gone != Gone::Yes && gone != Gone::Already && gone != Gone::Followed) left.push_back(path);
  }
  const Gone gone = DeleteEntry(tree.root, tree.identity, false);
  if (gone == Gone::Changed || gone == Gone::Already) Note(changed, std::string());
  if (gone != Gone::Yes) left.push_back(tree.root);
  return left;
}

bool MarkForDeletion(TreeListing *tree) {
  const std::string mark = Below(tree->root, side::kDeletingMark);
  os::HANDLE handle = os::CreateFileA(mark.c_str(), os::GENERIC_WRITE, 0, nullptr, os::CREATE_NEW,
                                      os::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return false;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  const bool known = os::GetFileInformationByHandle(handle, &information) != 0;
  os::CloseHandle(handle);
  // First in the listing, so that it goes last, just before the folder.
  if (known)
    tree->entries.insert(tree->entries.begin(), {side::kDeletingMark, information.dwFileAttributes,
                                                 IdentityIn(information)});
  return known;
}

void RemoveLeftoverFolder(const std::string &path, LeftoverFolder kind, std::uint64_t notAfter) {
  // Shared with no one: a live run holds the folder it copies into, and
  // then this open fails.
  os::BY_HANDLE_FILE_INFORMATION information = {};
  os::HANDLE handle = OpenAsItStands(path, os::GENERIC_READ, 0, &information);
  if (handle == OS_INVALID_HANDLE_VALUE) return;
  const std::uint64_t written =
      (static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
      information.ftLastWriteTime.dwLowDateTime;
  const bool abandoned = (information.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY) &&
                         !(information.dwFileAttributes & os::FILE_ATTRIBUTE_REPARSE_POINT) &&
                         written < notAfter && OwnerOfFile(handle) == FileOwner::Self;
  os::CloseHandle(handle);
  if (!abandoned) return;
  if (kind == LeftoverFolder::Deleting) {
    os::BY_HANDLE_FILE_INFORMATION mark = {};
    handle = OpenAsItStands(Below(path, side::kDeletingMark), 0, kShareAll, &mark);
    if (handle == OS_INVALID_HANDLE_VALUE) return;
    os::CloseHandle(handle);
    if (mark.dwFileAttributes & (os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_REPARSE_POINT))
      return;
  }
  TreeListing tree;
  if (!ListTree(path, &tree) || !SameFile(tree.identity, IdentityIn(information))) return;
  Changed ignored;
  DeleteTree(tree, &ignored);
}
