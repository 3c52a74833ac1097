// Code pages and the registry.  Linux text is bytes that the system passes
// through untouched, so the logs keep them as they are: 8-bit calls here
// answer UTF-8 (CP_UTF8), there is no registry and no conversion, and the
// logic, finding no other code page to write, leaves every text alone.
#include "platform/platform.h"

namespace {
const os::LONG kFileNotFound = 2;
}

namespace os {

UINT GetACP() { return CP_UTF8; }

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
