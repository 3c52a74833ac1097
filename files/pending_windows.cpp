// Where the deletion list lives on Windows, what a local path is there, and
// how the list is reached (the Win32 exe and the fake).  Win32 opens by
// path only, never relative to a folder's handle.  So the list's folder is
// held without delete sharing while it is used: Windows then refuses to
// rename or delete it, or any folder above it, and its path keeps naming
// the folder checked.  Each file opened in it is checked all the same to
// lie in the folder held, as the system names both.
#include <string>
#include <vector>

#include "files/durability.h"
#include "files/identity.h"
#include "files/pending.h"
#include "files/tree.h"
#include "platform/platform.h"

namespace {

// A list in use by another run of the user's (of another installation:
// runs of one installation never meet) is waited for this long at most.
const os::DWORD kLockWaitMs = 2000;
const os::DWORD kNoDeleteSharing = os::FILE_SHARE_READ | os::FILE_SHARE_WRITE;

// The path the system gives what a handle stands for; empty when it has
// none to give.
std::string FinalPath(os::HANDLE handle) {
  std::vector<char> room(kPathRoom, '\0');
  const os::DWORD length = os::GetFinalPathNameByHandleA(
      handle, room.data(), kPathRoom, os::FILE_NAME_NORMALIZED | os::VOLUME_NAME_DOS);
  if (length == 0 || length >= kPathRoom) return std::string();
  return std::string(room.data(), length);
}

}  // namespace

struct PendingListAccess::Held {
  std::string folder;
  // The held folder as the system names it; empty where the system cannot
  // tell (before Vista), and then the hold alone keeps its path true.
  std::string finalFolder;
  os::HANDLE folderHandle = OS_INVALID_HANDLE_VALUE;
  os::HANDLE lock = OS_INVALID_HANDLE_VALUE;

  // Whether an open file is the one called name in the folder held.
  bool InFolder(os::HANDLE file, const char *name) const {
    if (finalFolder.empty()) return true;
    return FinalPath(file) == Below(finalFolder, name);
  }
  // A file of the list's folder opened as it stands: a plain file of the
  // user's own with no other name, in the folder held, or
  // INVALID_HANDLE_VALUE.
  os::HANDLE OpenOwn(const char *name, os::DWORD access, os::DWORD share, bool create,
                     os::BY_HANDLE_FILE_INFORMATION *information) const {
    const std::string path = Below(folder, name);
    os::HANDLE handle = OS_INVALID_HANDLE_VALUE;
    if (create)
      handle = os::CreateFileA(path.c_str(), access, share, nullptr, os::CREATE_NEW,
                               os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == OS_INVALID_HANDLE_VALUE)
      handle = os::CreateFileA(path.c_str(), access, share, nullptr, os::OPEN_EXISTING,
                               os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == OS_INVALID_HANDLE_VALUE) return handle;
    if (!os::GetFileInformationByHandle(handle, information) ||
        !IsKind(*information, PendingKind::File) || information->nNumberOfLinks != 1 ||
        OwnerOfFile(handle) != FileOwner::Self || !InFolder(handle, name)) {
      os::CloseHandle(handle);
      return OS_INVALID_HANDLE_VALUE;
    }
    return handle;
  }
};

PendingListAccess::PendingListAccess() : held_(new Held) {}

PendingListAccess::~PendingListAccess() {
  if (held_->lock != OS_INVALID_HANDLE_VALUE) os::CloseHandle(held_->lock);
  if (held_->folderHandle != OS_INVALID_HANDLE_VALUE) os::CloseHandle(held_->folderHandle);
  delete held_;
}

bool PendingListAccess::Open(bool make, bool listedOnly) {
  Held &h = *held_;
  h.folder = PendingListFolder(make);
  if (h.folder.empty()) return false;
  if (listedOnly &&
      os::GetFileAttributesA(Below(h.folder, kPendingList).c_str()) == os::INVALID_FILE_ATTRIBUTES)
    return false;
  if (!FolderIsKept(h.folder, false, kNoDeleteSharing, &h.folderHandle)) return false;
  h.finalFolder = FinalPath(h.folderHandle);
  // Shared with no one: one run at a time reads and replaces the list.
  const os::DWORD start = os::GetTickCount();
  os::BY_HANDLE_FILE_INFORMATION information = {};
  for (;;) {
    h.lock = h.OpenOwn(kPendingLock, os::GENERIC_READ | os::GENERIC_WRITE, 0, true, &information);
    if (h.lock != OS_INVALID_HANDLE_VALUE) return true;
    if (os::GetTickCount() - start >= kLockWaitMs) return false;
    os::Sleep(20);
  }
}

PendingListState PendingListAccess::Read(std::string *text, const char *name, std::size_t most,
                                        bool othersMayNotWrite) const {
  const Held &h = *held_;
  const std::string path = Below(h.folder, name);
  if (os::GetFileAttributesA(path.c_str()) == os::INVALID_FILE_ATTRIBUTES)
    return PendingListState::Missing;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  os::HANDLE handle = h.OpenOwn(name, os::GENERIC_READ, os::FILE_SHARE_READ, false, &information);
  if (handle == OS_INVALID_HANDLE_VALUE) return PendingListState::Unusable;
  PendingListState state = PendingListState::Read;
  if (othersMayNotWrite && OthersMayChange(handle)) {
    state = PendingListState::Unusable;
  } else if (information.nFileSizeHigh != 0 || information.nFileSizeLow > most) {
    state = PendingListState::TooLarge;
  } else {
    state = ReadUpTo(handle, most, text);
  }
  os::CloseHandle(handle);
  if (state != PendingListState::Read) text->clear();
  return state;
}

bool PendingListAccess::Replace(const std::string &text, const char *name,
                                const char *freshName) const {
  const Held &h = *held_;
  const std::string fresh = Below(h.folder, freshName), list = Below(h.folder, name);
  // Left by a rewrite that was killed before its rename (a link goes as
  // itself).
  os::DeleteFileA(fresh.c_str());
  os::HANDLE out = os::CreateFileA(fresh.c_str(), os::GENERIC_WRITE, 0, nullptr, os::CREATE_NEW,
                                   os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (out == OS_INVALID_HANDLE_VALUE) return false;
  os::DWORD written = 0;
  bool ok = h.InFolder(out, freshName) &&
            (text.empty() ||
             (os::WriteFile(out, text.data(), static_cast<os::DWORD>(text.size()), &written,
                            nullptr) &&
              written == text.size())) &&
            os::FlushFileBuffers(out);
  os::CloseHandle(out);
  ok = ok && os::MoveFileExA(fresh.c_str(), list.c_str(), os::MOVEFILE_REPLACE_EXISTING);
  if (!ok) {
    os::DeleteFileA(fresh.c_str());
    return false;
  }
  FlushFolder(h.folder);
  return true;
}

std::string PendingListFolder(bool make) {
  std::vector<char> room(kPathRoom, '\0');
  const os::DWORD length = os::GetEnvironmentVariableA("LOCALAPPDATA", room.data(), kPathRoom);
  if (length == 0 || length >= kPathRoom) return std::string();
  const std::string base = WithoutTrailingSeparators(std::string(room.data(), length));
  if (!OnLocalVolume(base + "\\")) return std::string();
  const std::string folder = base + "\\updater";
  // Made inside the user's own folder, whose access it inherits: the user,
  // the system and the administrators.
  if (make) os::CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

bool OnLocalVolume(const std::string &path) {
  // A drive letter's path only: never "\\server\share", nor the "\\?\" and
  // "\\.\" forms, which can name a share or a device.
  const char c = path.empty() ? '\0' : path[0];
  return path.size() >= 3 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) &&
         path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}
