// Files: search, times, reading and writing, temporary names, moves.
#include "platform/win32/win32.h"

using win32::As;

namespace os {

HANDLE FindFirstFileA(const char *fileName, WIN32_FIND_DATAA *findData) {
  return ::FindFirstFileA(fileName, As<::WIN32_FIND_DATAA>(findData));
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

UINT GetTempFileNameA(const char *pathName, const char *prefixString, UINT unique,
                      char *tempFileName) {
  return ::GetTempFileNameA(pathName, prefixString, unique, tempFileName);
}

BOOL MoveFileExA(const char *existingFileName, const char *newFileName, DWORD flags) {
  return ::MoveFileExA(existingFileName, newFileName, flags);
}

BOOL MoveFileA(const char *existingFileName, const char *newFileName) {
  return ::MoveFileA(existingFileName, newFileName);
}

BOOL DeleteFileA(const char *fileName) { return ::DeleteFileA(fileName); }

}  // namespace os

bool IsPathSeparator(char c) { return c == '\\' || c == ':' || c == '/'; }
