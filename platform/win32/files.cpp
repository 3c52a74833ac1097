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

BOOL FlushFileBuffers(HANDLE file) { return ::FlushFileBuffers(file); }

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
