#include "files/signed_file.h"

#include <vector>

#include "files/signed_version.h"

namespace {

std::uint64_t Ticks(const os::FILETIME &time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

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
  if (readable) {
    // One byte more than allowed shows a file that grew since it was measured.
    std::vector<char> buffer(kSignatureMostBytes + 1);
    os::DWORD got = 0;
    for (std::size_t done = 0; readable; done += got) {
      if (!os::ReadFile(handle, buffer.data() + done, static_cast<os::DWORD>(buffer.size() - done),
                        &got, nullptr)) {
        readable = false;
      } else if (got == 0) {
        text->assign(buffer.data(), done);
        break;
      } else if (done + got > kSignatureMostBytes) {
        readable = false;
      }
    }
  }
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
  stamp->written = Ticks(information.ftLastWriteTime);
  stamp->created = Ticks(information.ftCreationTime);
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
