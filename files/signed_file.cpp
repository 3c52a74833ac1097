#include "files/signed_file.h"

#include <vector>

#include "files/pending.h"
#include "files/signed_version.h"

namespace {

const os::DWORD kNotPlain =
    os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_DEVICE | os::FILE_ATTRIBUTE_REPARSE_POINT;

}  // namespace

const char *ReadSignatureFile(const std::string &path, std::string *text) {
  text->clear();
  // Asked of the name itself: a link there is not a missing signature.
  if (os::GetFileAttributesA(path.c_str()) == os::INVALID_FILE_ATTRIBUTES) return kSignatureMissing;
  os::HANDLE handle =
      os::CreateFileA(path.c_str(), os::GENERIC_READ, os::FILE_SHARE_READ, nullptr,
                      os::OPEN_EXISTING, os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return kSignatureUnreadable;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  // Another's signature beside our new file cannot make a bad file good,
  // but one that someone else may swap makes the refusal theirs to cause.
  bool readable = os::GetFileInformationByHandle(handle, &information) != 0 &&
                  !(information.dwFileAttributes & kNotPlain) &&
                  information.nFileSizeHigh == 0 && information.nFileSizeLow <= kSignatureMostBytes &&
                  OwnerOfFile(handle) != FileOwner::Other && !OthersMayChange(handle);
  // Read through the bound: a file that grew since it was measured is
  // never held whole.
  if (readable) readable = ReadUpTo(handle, kSignatureMostBytes, text) == PendingListState::Read;
  os::CloseHandle(handle);
  if (readable) return nullptr;
  text->clear();
  return kSignatureUnreadable;
}

bool StampOf(os::HANDLE file, FileStamp *stamp) {
  os::BY_HANDLE_FILE_INFORMATION information = {};
  if (!os::GetFileInformationByHandle(file, &information)) return false;
  stamp->size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) |
                information.nFileSizeLow;
  stamp->written = os::FileTimeTicks(information.ftLastWriteTime);
  stamp->created = os::FileTimeTicks(information.ftCreationTime);
  return true;
}

bool SameStamp(const FileStamp &a, const FileStamp &b) {
  return a.size == b.size && a.written == b.written && a.created == b.created;
}

os::HANDLE HoldNewFile(const std::string &newFile, bool *writer, bool *heldByWriter) {
  *heldByWriter = false;
  const os::DWORD share = os::FILE_SHARE_READ | os::FILE_SHARE_DELETE;
  for (os::DWORD access : {os::GENERIC_READ | os::GENERIC_WRITE, os::GENERIC_READ}) {
    os::HANDLE handle = os::CreateFileA(newFile.c_str(), access, share, nullptr, os::OPEN_EXISTING,
                                        os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != OS_INVALID_HANDLE_VALUE) {
      *writer = (access & os::GENERIC_WRITE) != 0;
      return handle;
    }
    // Shared with no writer, a file someone has open for writing cannot
    // be opened at all: its bytes may change under the hash.
    *heldByWriter = os::GetLastError() == os::ERROR_SHARING_VIOLATION;
  }
  return OS_INVALID_HANDLE_VALUE;
}

bool HashThrough(os::HANDLE file, FileHash *hash, std::string *whole) {
  std::vector<char> buffer(1 << 18);
  for (;;) {
    os::DWORD got = 0;
    if (!os::ReadFile(file, buffer.data(), static_cast<os::DWORD>(buffer.size()), &got, nullptr))
      return false;
    if (got == 0) return true;
    AddToFileHash(hash, buffer.data(), got);
    if (whole != nullptr) whole->append(buffer.data(), got);
  }
}
