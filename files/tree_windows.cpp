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
#include "files/pending.h"
#include "files/signature.h"
#include "files/tree.h"

extern const std::uint32_t kTreeModeBits = kModeBitsWindows;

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

// A signed folder's entries in the manifest's terms: paths joined by "/",
// a file's mode what Windows keeps of it (read-only or not), a folder's
// 0755, and a link, which this walk never reads, of no kind a manifest
// lists.
std::string ManifestPath(const std::string &relative) {
  std::string path = relative;
  for (char &c : path)
    if (c == '\\') c = '/';
  return path;
}

EntryStamp StampIn(const os::BY_HANDLE_FILE_INFORMATION &information) {
  EntryStamp stamp;
  stamp.identity = IdentityIn(information);
  stamp.size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) |
               information.nFileSizeLow;
  stamp.written = (static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
                  information.ftLastWriteTime.dwLowDateTime;
  return stamp;
}

bool OthersMayWrite(os::HANDLE handle) {
  return OwnerOfFile(handle) == FileOwner::Other || OthersMayChange(handle);
}

EntryRead ReadIn(const TreeEntry &entry, os::HANDLE handle,
                 const os::BY_HANDLE_FILE_INFORMATION &information) {
  EntryRead read;
  read.relative = entry.relative;
  read.seen.path = ManifestPath(entry.relative);
  read.seen.kind = IsLinkEntry(entry)     ? EntryKind::Other
                   : IsFolderEntry(entry) ? EntryKind::Folder
                                          : EntryKind::File;
  read.seen.mode = IsFolderEntry(entry) ? 0755
                   : (information.dwFileAttributes & os::FILE_ATTRIBUTE_READONLY) ? 0444
                                                                                  : 0644;
  read.othersMayWrite = OthersMayWrite(handle);
  read.stamp = StampIn(information);
  return read;
}

// Every byte read through the handle, into the hash and the copy when
// there is one (one pass for both).
class HashingEnds final : public CopyEnds {
 public:
  HashingEnds(os::HANDLE in, os::HANDLE out) : in_(in), out_(out) { StartFileHash(&hash_); }
  bool SourceSize(std::uint64_t *size) override {
    os::BY_HANDLE_FILE_INFORMATION information = {};
    if (!os::GetFileInformationByHandle(in_, &information)) return false;
    *size = StampIn(information).size;
    return true;
  }
  bool Read(char *buffer, std::size_t ask, std::size_t *got) override {
    os::DWORD read = 0;
    if (!os::ReadFile(in_, buffer, static_cast<os::DWORD>(ask), &read, nullptr)) return false;
    *got = read;
    AddToFileHash(&hash_, buffer, read);
    done_ += read;
    return true;
  }
  bool Write(const char *data, std::size_t size) override {
    os::DWORD put = 0;
    return os::WriteFile(out_, data, static_cast<os::DWORD>(size), &put, nullptr) && put == size;
  }
  bool Flush() override { return os::FlushFileBuffers(out_) != 0; }
  // The source read to its end, without a copy, into buffer (one for the
  // whole pass).  A read short of the buffer that reaches size (what the
  // handle showed) ends it: a small file takes one read.  A file that grew
  // meanwhile is read on to its end, and its size is looked at again before
  // the move anyway.
  bool HashAll(std::vector<char> *buffer, std::uint64_t size) {
    for (;;) {
      std::size_t got = 0;
      if (!Read(buffer->data(), buffer->size(), &got)) return false;
      if (got == 0 || (got < buffer->size() && done_ == size)) return true;
    }
  }
  void Finish(EntryRead *read) {
    FinishFileHash(&hash_, read->seen.digest);
    read->seen.size = done_;
  }

 private:
  os::HANDLE in_, out_;
  FileHash hash_;
  std::uint64_t done_ = 0;
};

// A file of a signed folder hashed where it stands, through a handle that
// lets no one write it meanwhile; it is flushed after through another, and
// what stands at its name is checked again before the move (StandsAsRead).
Durability HashInPlace(const std::string &path, const TreeEntry &entry, std::vector<char> *buffer,
                       TreeReads *reads) {
  os::HANDLE in = os::CreateFileA(path.c_str(), os::GENERIC_READ, os::FILE_SHARE_READ, nullptr,
                                  os::OPEN_EXISTING, kAsItStands, nullptr);
  os::BY_HANDLE_FILE_INFORMATION information = {};
  if (in == OS_INVALID_HANDLE_VALUE) {
    // Held for writing by someone, or not ours to read: a copy will say.
    os::HANDLE probe = OpenAsItStands(path, 0, kShareAll, &information);
    if (probe == OS_INVALID_HANDLE_VALUE) return Durability::Changed;
    os::CloseHandle(probe);
    return SameFile(IdentityIn(information), entry.identity) ? Durability::NeedsCopy
                                                             : Durability::Changed;
  }
  Durability result = Durability::Flushed;
  if (!os::GetFileInformationByHandle(in, &information) ||
      (information.dwFileAttributes & os::FILE_ATTRIBUTE_REPARSE_POINT) ||
      !SameFile(IdentityIn(information), entry.identity)) {
    result = Durability::Changed;
  } else {
    EntryRead read = ReadIn(entry, in, information);
    HashingEnds ends(in, nullptr);
    if (ends.HashAll(buffer, read.stamp.size)) {
      ends.Finish(&read);
      reads->entries.push_back(read);
    } else {
      result = Durability::FlushFailed;
    }
  }
  os::CloseHandle(in);
  return result;
}

// A folder or a link of a signed folder, noted as it stands.
Durability NoteInPlace(const std::string &path, const TreeEntry &entry, TreeReads *reads) {
  os::HANDLE handle;
  const Use use = OpenEntry(path, entry.identity, os::GENERIC_READ, &handle);
  if (use == Use::Changed) return Durability::Changed;
  if (use != Use::Open) return Durability::FlushFailed;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  const bool known = os::GetFileInformationByHandle(handle, &information) != 0;
  if (known) reads->entries.push_back(ReadIn(entry, handle, information));
  os::CloseHandle(handle);
  return known ? Durability::Flushed : Durability::FlushFailed;
}

// Whether anyone but the user may change the tree's root.
bool RootOthersMayWrite(const TreeListing &tree) {
  os::HANDLE handle;
  if (OpenEntry(tree.root, tree.identity, os::GENERIC_READ, &handle) != Use::Open) return true;
  const bool others = OthersMayWrite(handle);
  os::CloseHandle(handle);
  return others;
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

Durability FlushTreeFiles(const TreeListing &tree, Changed *changed, TreeReads *reads) {
  if (reads != nullptr) {
    *reads = TreeReads();
    reads->stamped = true;
    reads->rootOthersMayWrite = RootOthersMayWrite(tree);
  }
  std::vector<char> buffer(reads != nullptr ? 1 << 16 : 0);
  for (const TreeEntry &entry : tree.entries) {
    const std::string path = Below(tree.root, entry.relative);
    if (!IsFileEntry(entry)) {
      const Durability noted =
          reads == nullptr ? Durability::Flushed : NoteInPlace(path, entry, reads);
      if (noted == Durability::Changed) Note(changed, entry.relative);
      if (noted != Durability::Flushed) return noted;
      continue;
    }
    // Hashed before its flush: a write between the two shows in its
    // stamp, checked again before the move.
    Durability durability =
        reads == nullptr ? Durability::Flushed : HashInPlace(path, entry, &buffer, reads);
    if (durability == Durability::Changed) Note(changed, entry.relative);
    if (durability != Durability::Flushed) return durability;
    durability = FlushInPlace(path, entry.identity);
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
                           TreeListing *copy, Changed *changed, TreeReads *reads) {
  os::HANDLE original;
  const Use use =
      OpenEntry(from, entry.identity, reads == nullptr ? 0 : os::GENERIC_READ, &original);
  if (use != Use::Open) {
    if (use == Use::Changed) Note(changed, entry.relative);
    return use == Use::Changed ? Durability::Changed : Durability::FlushFailed;
  }
  os::BY_HANDLE_FILE_INFORMATION information = {};
  if (reads != nullptr) {
    const bool known = os::GetFileInformationByHandle(original, &information) != 0;
    if (known) reads->entries.push_back(ReadIn(entry, original, information));
    if (!known) {
      os::CloseHandle(original);
      return Durability::FlushFailed;
    }
  }
  os::CloseHandle(original);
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
                         TreeListing *copy, Changed *changed, TreeReads *reads) {
  bool moved = false;
  os::HANDLE in = OpenCopySource(from, entry.identity, &moved);
  if (in == OS_INVALID_HANDLE_VALUE) {
    if (moved) Note(changed, entry.relative);
    return moved ? Durability::Changed : Durability::FlushFailed;
  }
  os::BY_HANDLE_FILE_INFORMATION information = {};
  os::HANDLE out = os::CreateFileA(to.c_str(), os::GENERIC_WRITE, 0, nullptr, os::CREATE_NEW,
                                   os::FILE_ATTRIBUTE_NORMAL, in);
  bool copied = false;
  if (out != OS_INVALID_HANDLE_VALUE && reads != nullptr) {
    // A signed folder's file is hashed as it is copied: one pass.
    os::BY_HANDLE_FILE_INFORMATION original = {};
    HashingEnds ends(in, out);
    copied = os::GetFileInformationByHandle(in, &original) != 0 && CopyAndFlush(&ends) &&
             os::GetFileInformationByHandle(out, &information) != 0;
    if (copied) {
      EntryRead read = ReadIn(entry, in, original);
      ends.Finish(&read);
      reads->entries.push_back(read);
    }
  } else {
    copied = out != OS_INVALID_HANDLE_VALUE && CopyAndFlush(in, out) &&
             os::GetFileInformationByHandle(out, &information) != 0;
  }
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
                    Changed *changed, TreeReads *reads) {
  if (reads != nullptr) *reads = TreeReads();
  os::HANDLE held = MakeStagingFolder(appFolder, copy);
  if (held == OS_INVALID_HANDLE_VALUE) return Durability::FlushFailed;
  if (reads != nullptr) reads->rootOthersMayWrite = RootOthersMayWrite(tree);
  Durability result = Durability::Flushed;
  for (const TreeEntry &entry : tree.entries) {
    const std::string from = Below(tree.root, entry.relative), to = Below(copy->root, entry.relative);
    // Windows has no call that reads a link's text: a tree with a link
    // cannot be copied here.
    if (IsLinkEntry(entry) || IsSpecialEntry(entry))
      result = Durability::FlushFailed;
    else if (IsFolderEntry(entry))
      result = CopyFolderEntry(entry, from, to, copy, changed, reads);
    else
      result = CopyFileEntry(entry, from, to, copy, changed, reads);
    if (result != Durability::Flushed) break;
  }
  os::CloseHandle(held);
  return KeptOrDropped(*copy, result);
}

TopFile ReadTopFile(const TreeListing &tree, const std::string &name, std::size_t most,
                    std::string *bytes) {
  const TreeEntry *listed = nullptr;
  for (const TreeEntry &entry : tree.entries)
    if (entry.relative == name) listed = &entry;
  if (listed == nullptr) return TopFile::Missing;
  if (!IsFileEntry(*listed)) return TopFile::Unreadable;
  // No one writes it while it is read.
  os::HANDLE in = os::CreateFileA(Below(tree.root, name).c_str(), os::GENERIC_READ,
                                  os::FILE_SHARE_READ, nullptr, os::OPEN_EXISTING, kAsItStands,
                                  nullptr);
  if (in == OS_INVALID_HANDLE_VALUE) return TopFile::Unreadable;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  TopFile result = TopFile::Read;
  if (!os::GetFileInformationByHandle(in, &information) ||
      (information.dwFileAttributes &
       (os::FILE_ATTRIBUTE_REPARSE_POINT | os::FILE_ATTRIBUTE_DIRECTORY)) ||
      !SameFile(IdentityIn(information), listed->identity))
    result = TopFile::Changed;
  else if (OthersMayWrite(in))
    result = TopFile::OthersMayWrite;
  else if (StampIn(information).size > most)
    result = TopFile::Unreadable;
  bytes->clear();
  if (result == TopFile::Read && ReadUpTo(in, most, bytes) != PendingListState::Read)
    result = TopFile::Unreadable;
  os::CloseHandle(in);
  return result;
}

bool StandsAsRead(const TreeListing &tree, const TreeReads &reads, Changed *changed) {
  for (const EntryRead &read : reads.entries) {
    const std::string &relative = read.relative;
    os::BY_HANDLE_FILE_INFORMATION information = {};
    os::HANDLE handle = OpenAsItStands(Below(tree.root, relative), 0, kShareAll, &information);
    if (handle != OS_INVALID_HANDLE_VALUE) os::CloseHandle(handle);
    const EntryStamp now = StampIn(information);
    if (handle == OS_INVALID_HANDLE_VALUE || !SameFile(now.identity, read.stamp.identity) ||
        now.size != read.stamp.size || now.written != read.stamp.written) {
      Note(changed, relative);
      return false;
    }
  }
  return true;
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
