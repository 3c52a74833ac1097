// Windows calls that Linux has no twin for.  Each answers as Windows does
// when the thing cannot be had.  The logic asks the first four only on its
// Windows way, which it never takes here: the port (platform.h) answers
// first.  The code pages are asked for the logs, and find that the 8-bit
// text is UTF-8, as Linux names are, with no other code page to write it
// in: every text is kept as it is.
#include "platform/lead_bytes.h"
#include "platform/platform.h"

namespace {
const os::LONG kFileNotFound = 2;
}

namespace os {

// No command line: the arguments come as main's list (port::GetArguments).
char *GetCommandLineA() {
  static char none[1] = "";
  return none;
}

// Nothing is started from a command line: a tool starts straight
// (port::StartTool).
BOOL CreateProcessA(const char *, char *, SECURITY_ATTRIBUTES *, SECURITY_ATTRIBUTES *, BOOL,
                    DWORD, void *, const char *, STARTUPINFOA *, PROCESS_INFORMATION *) {
  return FALSE;
}

// No locale items: the conventions come whole (port::GetDateTimeConventions).
LCID GetThreadLocale() { return 0x0400; /* LOCALE_USER_DEFAULT */ }

int GetLocaleInfoA(LCID, LCTYPE, char *, int) { return 0; }

UINT GetACP() { return CP_UTF8; }

// A code page other than the 8-bit calls' own is stepped by its lead bytes,
// as the fake steps it.
char *CharNextExA(WORD codePage, const char *currentChar, DWORD) {
  if (codePage == CP_ACP) return CharNextA(currentChar);
  char *p = const_cast<char *>(currentChar);
  if (*p == '\0') return p;
  if (codepage::IsLeadByte(codePage, static_cast<unsigned char>(*p)) && p[1] != '\0') return p + 2;
  return p + 1;
}

// No UTF-16 call: another process's path is read through /proc, as
// GetModuleFileNameExA gives it.
BOOL QueryFullProcessImageNameW(HANDLE, DWORD, WCHAR *, DWORD *) { return FALSE; }

int MultiByteToWideChar(UINT, DWORD, const char *, int, WCHAR *, int) { return 0; }

int WideCharToMultiByte(UINT, DWORD, const WCHAR *, int, char *, int, const char *, BOOL *) {
  return 0;
}

LONG RegOpenKeyExA(HKEY, const char *, DWORD, DWORD, HKEY *) { return kFileNotFound; }

LONG RegQueryValueExA(HKEY, const char *, DWORD *, DWORD *, BYTE *, DWORD *) {
  return kFileNotFound;
}

LONG RegCloseKey(HKEY) { return kFileNotFound; }

}  // namespace os
