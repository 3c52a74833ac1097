// Code pages, the registry and the wide calls.  Linux text is bytes that
// the system passes through untouched, so the logs keep them as they are:
// 8-bit calls here answer UTF-8 (CP_UTF8), there is no registry, no
// conversion and no UTF-16 call, and the logic, finding no other code page
// to write, leaves every text alone.
#include "platform/lead_bytes.h"
#include "platform/platform.h"

namespace {
const os::LONG kFileNotFound = 2;
}  // namespace

namespace os {

UINT GetACP() { return CP_UTF8; }

char *CharNextExA(WORD codePage, const char *currentChar, DWORD) {
  if (codePage == CP_ACP) return CharNextA(currentChar);
  char *p = const_cast<char *>(currentChar);
  if (*p == '\0') return p;
  if (codepage::IsLeadByte(codePage, static_cast<unsigned char>(*p)) && p[1] != '\0') return p + 2;
  return p + 1;
}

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
