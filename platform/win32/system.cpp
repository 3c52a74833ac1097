// The process itself, the clock, the locale and the shell.
#include "platform/win32/win32.h"

using win32::As;

namespace os {

char *GetCommandLineA() { return ::GetCommandLineA(); }

char *CharNextA(const char *position) { return ::CharNextA(position); }

DWORD GetModuleFileNameA(HMODULE module, char *fileName, DWORD size) {
  return ::GetModuleFileNameA(static_cast<::HMODULE>(module), fileName, size);
}

void ExitProcess(UINT exitCode) { ::ExitProcess(exitCode); }

DWORD GetEnvironmentVariableA(const char *name, char *buffer, DWORD size) {
  return ::GetEnvironmentVariableA(name, buffer, size);
}

void Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }

DWORD GetTickCount() { return ::GetTickCount(); }

void GetLocalTime(SYSTEMTIME *systemTime) { ::GetLocalTime(As<::SYSTEMTIME>(systemTime)); }

LCID GetThreadLocale() { return ::GetThreadLocale(); }

int GetLocaleInfoA(LCID locale, LCTYPE lcType, char *data, int size) {
  return ::GetLocaleInfoA(locale, lcType, data, size);
}

HINSTANCE ShellExecuteA(HWND owner, const char *operation, const char *file,
                        const char *parameters, const char *directory, int showCommand) {
  return ::ShellExecuteA(static_cast<::HWND>(owner), operation, file, parameters, directory,
                         showCommand);
}

}  // namespace os
