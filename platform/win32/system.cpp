// The process itself, the clock, the locale and the shell.
#include "platform/win32/win32.h"

#include <cstring>
#include <vector>

using win32::As;
using win32::WideFromUtf8;

namespace os {

char *GetCommandLineA() { return ::GetCommandLineA(); }

char *CharNextA(const char *position) { return ::CharNextA(position); }

char *CharNextExA(WORD codePage, const char *currentChar, DWORD flags) {
  return ::CharNextExA(codePage, currentChar, flags);
}

// With UTF-8 8-bit calls the system's answer can stop short of a full
// buffer at a character's edge when the path does not fit, and so look like
// a whole path.  Through the wide call the documented contract holds: a
// path that does not fit gives size - 1 bytes, a NUL and size.
DWORD GetModuleFileNameA(HMODULE module, char *fileName, DWORD size) {
  if (::GetACP() != CP_UTF8 || !fileName || size == 0)
    return ::GetModuleFileNameA(static_cast<::HMODULE>(module), fileName, size);
  // Vectors, not std::wstring: see files.cpp.
  std::vector<wchar_t> wide(32768, L'\0');
  DWORD units = ::GetModuleFileNameW(static_cast<::HMODULE>(module), wide.data(),
                                     static_cast<DWORD>(wide.size()));
  if (units == 0 || units >= wide.size()) return 0;
  int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(units), nullptr, 0,
                                    nullptr, nullptr);
  if (bytes <= 0) return 0;
  std::vector<char> path(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(units), path.data(), bytes,
                        nullptr, nullptr);
  if (path.size() < size) {
    std::memcpy(fileName, path.data(), path.size());
    fileName[path.size()] = '\0';
    return static_cast<DWORD>(path.size());
  }
  std::memcpy(fileName, path.data(), size - 1);
  fileName[size - 1] = '\0';
  ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

void ExitProcess(UINT exitCode) { ::ExitProcess(exitCode); }

BOOL SetEnvironmentVariableA(const char *name, const char *value) {
  return ::SetEnvironmentVariableA(name, value);
}

// Under UTF-8 8-bit calls Wine's answer counts UTF-16 units, not bytes, and
// writes the value cut short by as many bytes as it has beyond them: an
// interpreter's path with an accent names no program.  The wide call and
// one conversion keep the documented contract.
DWORD GetEnvironmentVariableA(const char *name, char *buffer, DWORD size) {
  if (::GetACP() != CP_UTF8 || name == nullptr)
    return ::GetEnvironmentVariableA(name, buffer, size);
  std::vector<wchar_t> wideName = WideFromUtf8(name);
  if (wideName.empty()) return ::GetEnvironmentVariableA(name, buffer, size);
  // Vectors, not std::wstring: see files.cpp.  32767 units is the most a
  // variable holds.
  std::vector<wchar_t> value(32768, L'\0');
  ::SetLastError(ERROR_SUCCESS);
  DWORD units = ::GetEnvironmentVariableW(wideName.data(), value.data(),
                                          static_cast<DWORD>(value.size()));
  // Set to nothing, as the 8-bit call tells it: the room of its NUL.
  if (units == 0 && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    if (buffer == nullptr || size == 0) return 1;
    buffer[0] = '\0';
    return 0;
  }
  if (units == 0 || units >= value.size()) return 0;
  int bytes = ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(units), nullptr, 0,
                                    nullptr, nullptr);
  if (bytes <= 0) return 0;
  if (buffer == nullptr || static_cast<DWORD>(bytes) + 1 > size) return static_cast<DWORD>(bytes) + 1;
  ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(units), buffer, bytes, nullptr,
                        nullptr);
  buffer[bytes] = '\0';
  return static_cast<DWORD>(bytes);
}

void Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }

DWORD GetTickCount() { return ::GetTickCount(); }

void GetLocalTime(SYSTEMTIME *systemTime) { ::GetLocalTime(As<::SYSTEMTIME>(systemTime)); }

void GetSystemTimeAsFileTime(FILETIME *systemTime) {
  ::GetSystemTimeAsFileTime(As<::FILETIME>(systemTime));
}

LCID GetThreadLocale() { return ::GetThreadLocale(); }

int GetLocaleInfoA(LCID locale, LCTYPE lcType, char *data, int size) {
  return ::GetLocaleInfoA(locale, lcType, data, size);
}

HINSTANCE ShellExecuteA(HWND owner, const char *operation, const char *file,
                        const char *parameters, const char *directory, int showCommand) {
  return ::ShellExecuteA(static_cast<::HWND>(owner), operation, file, parameters, directory,
                         showCommand);
}

// Field by field: the logic's record is no SDK layout.
BOOL ShellExecuteExA(SHELLEXECUTEINFOA *info) {
  ::SHELLEXECUTEINFOA real = {};
  real.cbSize = sizeof real;
  real.fMask = info->fMask;
  real.hwnd = static_cast<::HWND>(info->hwnd);
  real.lpVerb = info->lpVerb;
  real.lpFile = info->lpFile;
  real.lpParameters = info->lpParameters;
  real.lpDirectory = info->lpDirectory;
  real.nShow = info->nShow;
  const BOOL done = ::ShellExecuteExA(&real);
  info->hInstApp = real.hInstApp;
  info->hProcess = real.hProcess;
  return done;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD *exitCode) {
  return ::GetExitCodeProcess(process, As<::DWORD>(exitCode));
}

UINT SetErrorMode(UINT mode) { return ::SetErrorMode(mode); }

}  // namespace os

// Code pages and the one registry value.
namespace os {

UINT GetACP() { return ::GetACP(); }

int MultiByteToWideChar(UINT codePage, DWORD flags, const char *multiByte, int multiByteCount,
                        WCHAR *wide, int wideCount) {
  return ::MultiByteToWideChar(codePage, flags, multiByte, multiByteCount,
                               As<::WCHAR>(wide), wideCount);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR *wide, int wideCount,
                        char *multiByte, int multiByteCount, const char *defaultChar,
                        BOOL *usedDefaultChar) {
  return ::WideCharToMultiByte(codePage, flags, As<::WCHAR>(wide), wideCount, multiByte,
                               multiByteCount, defaultChar, usedDefaultChar);
}

LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, DWORD desired, HKEY *result) {
  return ::RegOpenKeyExA(static_cast<::HKEY>(key), subKey, options, desired,
                         reinterpret_cast<::HKEY *>(result));
}

LONG RegQueryValueExA(HKEY key, const char *valueName, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *dataSize) {
  return ::RegQueryValueExA(static_cast<::HKEY>(key), valueName, As<::DWORD>(reserved),
                            As<::DWORD>(type), data, As<::DWORD>(dataSize));
}

LONG RegCloseKey(HKEY key) { return ::RegCloseKey(static_cast<::HKEY>(key)); }

}  // namespace os
