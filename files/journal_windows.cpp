// The record's file on Windows (the Win32 exe and the fake): the state
// folder is held open as it stands, sharing no deletion, so that no one can
// rename it away or put a junction in its place while the record is read
// or written; each file in it is opened as it stands too
// (FILE_FLAG_OPEN_REPARSE_POINT), and only a plain file of the user's own
// with one name counts.
#include <string>

#include "files/durability.h"
#include "files/journal.h"
#include "files/pending.h"
#include "platform/platform.h"

namespace {

const os::DWORD kStateAsItStands = os::FILE_FLAG_BACKUP_SEMANTICS | os::FILE_FLAG_OPEN_REPARSE_POINT;

struct StateFolder {
  std::string path;
  os::HANDLE handle = OS_INVALID_HANDLE_VALUE;
  ~StateFolder() {
    if (handle != OS_INVALID_HANDLE_VALUE) os::CloseHandle(handle);
  }
  // The folder itself, no reparse point, the user's own and changed by no
  // one else.
  bool Open(bool make) {
    path = PendingListFolder(make);
    if (path.empty()) return false;
    handle = os::CreateFileA(path.c_str(), os::GENERIC_READ,
                             os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, nullptr,
                             os::OPEN_EXISTING, kStateAsItStands, nullptr);
    if (handle == OS_INVALID_HANDLE_VALUE) return false;
    os::BY_HANDLE_FILE_INFORMATION information = {};
    const os::DWORD a = os::GetFileInformationByHandle(handle, &information)
                            ? information.dwFileAttributes
                            : 0;
    return (a & os::FILE_ATTRIBUTE_DIRECTORY) && !(a & os::FILE_ATTRIBUTE_REPARSE_POINT) &&
           OwnerOfFile(handle) == FileOwner::Self && !OthersMayChange(handle);
  }
  std::string At(const char *name) const { return path + "\\" + name; }
};

bool IsOwnSoleFile(os::HANDLE handle, os::BY_HANDLE_FILE_INFORMATION *information) {
  return os::GetFileInformationByHandle(handle, information) &&
         !(information->dwFileAttributes &
           (os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_REPARSE_POINT |
            os::FILE_ATTRIBUTE_DEVICE)) &&
         information->nNumberOfLinks == 1 && OwnerOfFile(handle) == FileOwner::Self;
}

}  // namespace

StateRead ReadStateFile(const char *name, std::size_t most, std::string *text) {
  text->clear();
  StateFolder folder;
  if (!folder.Open(false)) {
    return folder.handle == OS_INVALID_HANDLE_VALUE &&
                   (folder.path.empty() ||
                    os::GetFileAttributesA(folder.path.c_str()) == os::INVALID_FILE_ATTRIBUTES)
               ? StateRead::Missing
               : StateRead::Unusable;
  }
  const std::string path = folder.At(name);
  if (os::GetFileAttributesA(path.c_str()) == os::INVALID_FILE_ATTRIBUTES)
    return StateRead::Missing;
  os::HANDLE handle = os::CreateFileA(path.c_str(), os::GENERIC_READ, os::FILE_SHARE_READ, nullptr,
                                      os::OPEN_EXISTING, os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return StateRead::Unusable;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  const StateRead state = IsOwnSoleFile(handle, &information) && information.nFileSizeHigh == 0 &&
                                  information.nFileSizeLow <= most &&
                                  ReadUpTo(handle, most, text) == PendingListState::Read
                              ? StateRead::Read
                              : StateRead::Unusable;
  os::CloseHandle(handle);
  if (state != StateRead::Read) text->clear();
  return state;
}

bool WriteStateFile(const char *name, const char *fresh, const std::string &text) {
  StateFolder folder;
  if (!folder.Open(true)) return false;
  const std::string freshPath = folder.At(fresh), path = folder.At(name);
  // Left by a write that was killed before its rename (a link goes as
  // itself).
  os::DeleteFileA(freshPath.c_str());
  os::HANDLE out = os::CreateFileA(freshPath.c_str(), os::GENERIC_WRITE, 0, nullptr, os::CREATE_NEW,
                                   os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (out == OS_INVALID_HANDLE_VALUE) return false;
  os::DWORD written = 0;
  bool ok = os::WriteFile(out, text.data(), static_cast<os::DWORD>(text.size()), &written,
                          nullptr) &&
            written == text.size() && os::FlushFileBuffers(out);
  os::CloseHandle(out);
  ok = ok && os::MoveFileExA(freshPath.c_str(), path.c_str(), os::MOVEFILE_REPLACE_EXISTING);
  if (!ok) {
    os::DeleteFileA(freshPath.c_str());
    return false;
  }
  return FlushFolder(folder.path);
}

bool RemoveStateFile(const char *name) {
  StateFolder folder;
  if (!folder.Open(false)) return folder.path.empty();
  const std::string path = folder.At(name);
  if (!os::DeleteFileA(path.c_str()))
    return os::GetFileAttributesA(path.c_str()) == os::INVALID_FILE_ATTRIBUTES;
  return FlushFolder(folder.path);
}
