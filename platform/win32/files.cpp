// Files: search, times, reading and writing, temporary names, moves.
#include "platform/win32/win32.h"

#include <vector>

using win32::As;
using win32::WideFromUtf8;

namespace os {

HANDLE FindFirstFileA(const char *fileName, WIN32_FIND_DATAA *findData) {
  return ::FindFirstFileA(fileName, As<::WIN32_FIND_DATAA>(findData));
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA *findData) {
  return ::FindNextFileA(find, As<::WIN32_FIND_DATAA>(findData));
}

BOOL FindClose(HANDLE find) { return ::FindClose(find); }

BOOL FileTimeToLocalFileTime(const FILETIME *fileTime, FILETIME *localFileTime) {
  return ::FileTimeToLocalFileTime(As<::FILETIME>(fileTime), As<::FILETIME>(localFileTime));
}

BOOL FileTimeToDosDateTime(const FILETIME *fileTime, WORD *fatDate, WORD *fatTime) {
  return ::FileTimeToDosDateTime(As<::FILETIME>(fileTime), fatDate, fatTime);
}

HANDLE CreateFileA(const char *fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES *securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  return ::CreateFileA(fileName, desiredAccess, shareMode,
                       As<::SECURITY_ATTRIBUTES>(securityAttributes), creationDisposition,
                       flagsAndAttributes, templateFile);
}

BOOL FlushFileBuffers(HANDLE file) {
  if (::FlushFileBuffers(file)) return TRUE;
  // Windows documents no flush of a folder: file systems that do not offer
  // one refuse it with one of these codes.  That is "nothing more to be had",
  // not a failed write, so the old file may still go.  A real I/O error on a
  // folder, and every failure on a file, still counts.
  DWORD error = ::GetLastError();
  ::BY_HANDLE_FILE_INFORMATION information;
  bool folder = ::GetFileInformationByHandle(file, &information) &&
                (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  bool refused = error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION ||
                 error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER;
  return folder && refused ? TRUE : FALSE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION *information) {
  return ::GetFileInformationByHandle(file, As<::BY_HANDLE_FILE_INFORMATION>(information));
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG *distanceHigh, DWORD moveMethod) {
  return ::SetFilePointer(file, distance, As<::LONG>(distanceHigh), moveMethod);
}

BOOL WriteFile(HANDLE file, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten,
               void *overlapped) {
  return ::WriteFile(file, buffer, bytesToWrite, As<::DWORD>(bytesWritten),
                     static_cast<::OVERLAPPED *>(overlapped));
}

BOOL ReadFile(HANDLE file, void *buffer, DWORD bytesToRead, DWORD *bytesRead, void *overlapped) {
  return ::ReadFile(file, buffer, bytesToRead, As<::DWORD>(bytesRead),
                    static_cast<::OVERLAPPED *>(overlapped));
}

// With UTF-8 8-bit calls a name of MAX_PATH characters can take more than
// MAX_PATH bytes, and the 8-bit call then hands back the name cut short,
// without its NUL: a name of some other file, which the swap would move the
// application onto.  So the name is made through the wide call into the
// room the caller gives (kPathRoom), and one that does not fit it counts as
// no name: the file made for it is removed again and 0 returned.
UINT GetTempFileNameA(const char *pathName, const char *prefixString, UINT unique,
                      char *tempFileName) {
  if (::GetACP() != CP_UTF8 || !pathName || !prefixString || !tempFileName)
    return ::GetTempFileNameA(pathName, prefixString, unique, tempFileName);
  std::vector<wchar_t> path = WideFromUtf8(pathName), prefix = WideFromUtf8(prefixString);
  if (path.empty() || prefix.empty())
    return ::GetTempFileNameA(pathName, prefixString, unique, tempFileName);
  // The documented limit, checked here: Wine's wide call does not check it
  // and writes past the caller's room.
  if (path.size() - 1 > MAX_PATH - 14) {
    tempFileName[0] = '\0';
    ::SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  wchar_t name[MAX_PATH * 2] = {};
  UINT result = ::GetTempFileNameW(path.data(), prefix.data(), unique, name);
  if (result == 0) return 0;
  if (::WideCharToMultiByte(CP_UTF8, 0, name, -1, tempFileName, static_cast<int>(kPathRoom),
                            nullptr, nullptr) == 0) {
    if (unique == 0) ::DeleteFileW(name);
    tempFileName[0] = '\0';
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  return result;
}

BOOL MoveFileExA(const char *existingFileName, const char *newFileName, DWORD flags) {
  return ::MoveFileExA(existingFileName, newFileName, flags);
}

BOOL DeleteFileA(const char *fileName) { return ::DeleteFileA(fileName); }

}  // namespace os

bool IsPathSeparator(char c) { return c == '\\' || c == ':' || c == '/'; }

namespace {

// The token's user, or its default owner (an elevated run's files are made
// with the Administrators group as owner): both are this run's own.
bool OwnedByToken(PSID owner) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool own = false;
  for (TOKEN_INFORMATION_CLASS item : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    ::GetTokenInformation(token, item, nullptr, 0, &size);
    if (size == 0) continue;
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, item, buffer.data(), size, &size)) continue;
    PSID sid = item == TokenUser ? reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER *>(buffer.data())->Owner;
    if (::EqualSid(owner, sid)) own = true;
  }
  ::CloseHandle(token);
  return own;
}

}  // namespace

// A handle open for reading or writing has READ_CONTROL, which is all that
// the owner takes.
FileOwner OwnerOfFile(os::HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return FileOwner::Unknown;
  FileOwner answer = FileOwner::Other;
  if (owner == nullptr || !::IsValidSid(owner))
    answer = FileOwner::Unknown;
  else if (OwnedByToken(owner))
    answer = FileOwner::Self;
  else if (::IsWellKnownSid(owner, WinLocalSystemSid) ||
           ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid))
    answer = FileOwner::Administrator;
  ::LocalFree(descriptor);
  return answer;
}
