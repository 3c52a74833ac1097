// The fake's system: the updater's own process (command line, module
// path, environment, error mode), the clocks, the locale, code pages and
// the registry.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/fake/fake_state.h"

namespace fake {
namespace {



// Compares names ASCII case-insensitively, the way environment names are matched here; texts of
// different lengths never match.
bool SameName(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace


// The step CharNextA takes: Windows has no UTF-8 there and goes a byte at a
// time under UTF-8 8-bit calls.
bool IsLeadByte(unsigned char c) { return IsLeadByte(ActiveCodePage(), c); }
// Clears every item and every unreadable mark, then fills in the items GetLocaleInfoA answers: the
// short date pattern M/d/yyyy, the separators, the AM and PM markers, and the day and month names.
void DefaultLocale() {
  World &w = W();
  w.locale.clear();
  w.unreadable.clear();
  w.locale[os::LOCALE_SSHORTDATE] = "M/d/yyyy";
  w.locale[os::LOCALE_SDATE] = "/";
  w.locale[os::LOCALE_STIME] = ":";
  w.locale[os::LOCALE_ITIME] = "0";
  w.locale[os::LOCALE_ITLZERO] = "0";
  w.locale[os::LOCALE_ITIMEMARKPOSN] = "0";
  w.locale[os::LOCALE_S1159] = "AM";
  w.locale[os::LOCALE_S2359] = "PM";
  const char *days[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  const char *months[12] = {"January", "February", "March", "April", "May", "June", "July",
                            "August", "September", "October", "November", "December"};
  // The table begins at Monday so that SDAYNAME1 + i holds days[i]. Each abbreviation is the first
  // three letters, so Monday becomes Mon.
  for (os::LCTYPE i = 0; i < 7; ++i) {
    w.locale[os::LOCALE_SDAYNAME1 + i] = days[i];
    w.locale[os::LOCALE_SABBREVDAYNAME1 + i] = std::string(days[i], 3);
  }
  for (os::LCTYPE i = 0; i < 12; ++i) {
    w.locale[os::LOCALE_SMONTHNAME1 + i] = months[i];
    w.locale[os::LOCALE_SABBREVMONTHNAME1 + i] = std::string(months[i], 3);
  }
}


// Stores the text with a NUL so GetCommandLineA can hand out data() as a C string. A pointer
// returned before this call should not be relied on afterwards, because the vector may reallocate.
void SetCommandLine(const std::string &text) {
  W().commandLine.assign(text.begin(), text.end());
  W().commandLine.push_back('\0');
}
void SetModulePath(const std::string &path) {
  W().modulePath = path;
  // Its folder stands, as the updater's own does.
  std::string::size_type slash = path.find_last_of("\\/");
  // slash > 0 stops a path whose only separator comes first from adding an empty folder;
  // D:\Tools\a.exe adds D:\Tools.
  if (slash != std::string::npos && slash > 0) AddDirectory(path.substr(0, slash));
}
void SetCurrentFolder(const std::string &path) { W().currentDirectory = path; }
std::string CurrentFolder() { return W().currentDirectory; }

// Replaces the value of the first entry that matches case-insensitively and keeps that entry's
// spelling of the name; otherwise the pair is appended, so the list keeps insertion order.
void SetEnv(const std::string &name, const std::string &value) {
  for (auto &entry : W().environment)
    if (SameName(entry.first, name)) {
      entry.second = value;
      return;
    }
  W().environment.push_back({name, value});
}

// Removes every matching entry, not just the first; when nothing matches, nothing changes.
void UnsetEnv(const std::string &name) {
  auto &env = W().environment;
  env.erase(std::remove_if(env.begin(), env.end(),
                           [&](const std::pair<std::string, std::string> &e) {
                             return SameName(e.first, name);
                           }),
            env.end());
}

void SetCodePage(os::UINT codePage) { W().codePage = codePage; }
// 0 clears it, and ActiveCodePage and GetACP then fall back to the code page SetCodePage set.
void SetActiveCodePage(os::UINT codePage) { W().activeCodePage = codePage; }
// RegOpenKeyExA finds the code page key only after this has been called; Reset takes it away
// again.
void SetRegistryAcp(const std::string &value) {
  W().hasRegistryAcp = true;
  W().registryAcp = value;
}

long long Now() { return W().now; }

// Fills wDayOfWeek from the date, so readings that tests build always carry the matching weekday.
os::SYSTEMTIME LocalTime(int year, int month, int day, int hour, int minute, int second,
                         int milliseconds) {
  os::SYSTEMTIME t;
  t.wYear = static_cast<os::WORD>(year);
  t.wMonth = static_cast<os::WORD>(month);
  t.wDayOfWeek = static_cast<os::WORD>(DayOfWeek(year, month, day));
  t.wDay = static_cast<os::WORD>(day);
  t.wHour = static_cast<os::WORD>(hour);
  t.wMinute = static_cast<os::WORD>(minute);
  t.wSecond = static_cast<os::WORD>(second);
  t.wMilliseconds = static_cast<os::WORD>(milliseconds);
  return t;
}

// GetLocalTime consumes the readings in order and repeats the last one forever. An empty list is
// refused because GetLocalTime reads front() without checking.
void SetLocalTimes(const std::vector<os::SYSTEMTIME> &readings) {
  if (readings.empty()) throw std::invalid_argument("the local clock needs a reading");
  W().localTimes.assign(readings.begin(), readings.end());
}

void SetThreadLocale(os::LCID locale) { W().threadLocale = locale; }

// Setting an item also makes it readable again if SetLocaleItemUnreadable hid it.
void SetLocaleItem(os::LCTYPE item, const std::string &value) {
  W().locale[item] = value;
  W().unreadable.erase(item);
}

// The item keeps its value, but GetLocaleInfoA answers 0 for it until SetLocaleItem or
// DefaultLocale runs.
void SetLocaleItemUnreadable(os::LCTYPE item) { W().unreadable.insert(item); }

os::UINT ErrorMode() { return W().errorMode; }

}  // namespace fake

namespace os {

// ---- the process itself -----------------------------------------------------

char *GetCommandLineA() {
  Begin("GetCommandLineA", {});
  fake::SetResult(Str(W().commandLine.data()));
  return W().commandLine.data();
}

char *CharNextA(const char *position) {
  // The byte is read before Begin so the trace shows which character is being stepped over.
  unsigned char c = static_cast<unsigned char>(*position);
  Begin("CharNextA", {Hex(c)});
  char *p = const_cast<char *>(position);
  // At the terminating NUL the position does not move. A lead byte steps two only when a trail
  // byte follows it, so a lead byte just before the NUL steps one.
  if (c == 0) return p;
  if (fake::IsLeadByte(c) && p[1] != '\0') return p + 2;
  return p + 1;
}

char *CharNextExA(WORD codePage, const char *currentChar, DWORD flags) {
  unsigned char c = static_cast<unsigned char>(*currentChar);
  Begin("CharNextExA", {Num(codePage), Hex(c), Hex(flags)});
  char *p = const_cast<char *>(currentChar);
  if (c == 0) return p;
  // CP_ACP resolves to the active code page; any other code page is looked up as given, whatever
  // the world's setting.
  UINT table = codePage == CP_ACP ? fake::ActiveCodePage() : codePage;
  if (fake::IsLeadByte(table, c) && p[1] != '\0') return p + 2;
  return p + 1;
}

// Win32 contract: when the path does not fit, size - 1 characters and a NUL
// are written and size is returned.
DWORD GetModuleFileNameA(HMODULE module, char *fileName, DWORD size) {
  if (Begin("GetModuleFileNameA", {Ptr(module), Num(size)})) return DoneU(0);
  const std::string &path = W().modulePath;
  // Only the null module, the updater's own, is known. Any other module, a null buffer or a zero
  // size answers 0 and writes nothing.
  if (module || !fileName || size == 0) return DoneU(0);
  if (path.size() < size) {
    std::memcpy(fileName, path.c_str(), path.size() + 1);
    return DoneU(static_cast<DWORD>(path.size()));
  }
  std::memcpy(fileName, path.data(), size - 1);
  fileName[size - 1] = '\0';
  return DoneU(size);
}

void ExitProcess(UINT exitCode) {
  Begin("ExitProcess", {Num(exitCode)});
  // Never returns: the throw lets a test catch the exit code and then inspect the world. No result
  // is recorded.
  throw fake::ProcessExit{exitCode};
}

DWORD GetEnvironmentVariableA(const char *name, char *buffer, DWORD size) {
  if (Begin("GetEnvironmentVariableA", {Str(name), Num(size)})) return DoneU(0);
  if (!name) return DoneU(0);
  for (const auto &entry : W().environment) {
    if (!fake::SameName(entry.first, name)) continue;
    DWORD length = static_cast<DWORD>(entry.second.size());
    // A null buffer or one that is too small gets the size needed, NUL included, and nothing is
    // written. The default ComSpec value has 27 characters, so size 27 answers 28, and size 28
    // copies the value and answers 27. An empty value answers 0, just as a missing name does.
    if (!buffer || length + 1 > size) return DoneU(length + 1);
    std::memcpy(buffer, entry.second.c_str(), length + 1);
    return DoneU(length);
  }
  return DoneU(0);
}

BOOL SetEnvironmentVariableA(const char *name, const char *value) {
  if (Begin("SetEnvironmentVariableA", {Str(name), Str(value)})) return Done(FALSE);
  // Only removal is modelled: a null value unsets the name, and any non-null value fails.
  if (!name || value) return Done(FALSE);
  fake::UnsetEnv(name);
  return Done(TRUE);
}

void Sleep(DWORD milliseconds) {
  Begin("Sleep", {Num(milliseconds)});
  // The virtual clock that GetTickCount reads moves only here, and Settle runs after each advance.
  W().now += milliseconds;
  fake::Settle();
}

DWORD GetTickCount() {
  Begin("GetTickCount", {});
  // now is a long long; the DWORD cast keeps only its low 32 bits.
  return DoneU(static_cast<DWORD>(W().now));
}

// The clock files are stamped with, which stands still.
void GetSystemTimeAsFileTime(FILETIME *systemTime) {
  Begin("GetSystemTimeAsFileTime", {});
  *systemTime = W().fileClock;
  // The trace shows the raw tick count, not a date.
  fake::SetResult(std::to_string(fake::Ticks(*systemTime)));
}

DWORD GetLastError() {
  Begin("GetLastError", {});
  return DoneU(W().lastError);
}

// ---- clock and locale ------------------------------------------------------------

void GetLocalTime(SYSTEMTIME *systemTime) {
  fake::World &w = W();
  Begin("GetLocalTime", {});
  *systemTime = w.localTimes.front();
  if (w.localTimes.size() > 1) w.localTimes.pop_front();
  char text[40];
  // The trace shows the reading to the second; milliseconds are left out.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", systemTime->wYear,
                systemTime->wMonth, systemTime->wDay, systemTime->wHour, systemTime->wMinute,
                systemTime->wSecond);
  fake::SetResult(text);
}

LCID GetThreadLocale() {
  Begin("GetThreadLocale", {});
  fake::SetResult(Hex(W().threadLocale));
  return W().threadLocale;
}

// Answers any locale id with the one set of items.
int GetLocaleInfoA(LCID locale, LCTYPE lcType, char *data, int size) {
  fake::World &w = W();
  if (Begin("GetLocaleInfoA", {Hex(locale), Hex(lcType), Num(size)})) return Done(0);
  auto it = w.locale.find(lcType);
  // A missing item, an item marked unreadable or a negative size answers 0.
  if (it == w.locale.end() || w.unreadable.count(lcType) || size < 0) return Done(0);
  int needed = static_cast<int>(it->second.size()) + 1;
  // size 0 asks for the length including the NUL, so M/d/yyyy answers 9.
  if (size == 0) return Done(needed);
  // A buffer that is too small answers 0 and nothing is written; a buffer that fits gets the text
  // and its NUL, and the same count is returned.
  if (!data || size < needed) return Done(0);
  std::memcpy(data, it->second.c_str(), static_cast<std::size_t>(needed));
  return Done(needed);
}

// ---- code pages and the registry ----------------------------------------------

UINT GetACP() {
  Begin("GetACP", {});
  // Follows the same rule as ActiveCodePage, reading the world directly.
  UINT answer = W().activeCodePage ? W().activeCodePage : W().codePage;
  fake::SetResult(Num(static_cast<long long>(answer)));
  return answer;
}

namespace {

bool KnownCodePage(UINT codePage) {
  // Both conversions answer 0 for any other code page.
  return codePage == CP_UTF8 || codePage == 1252 || codePage == 932;
}

// The bytes of one UTF-16 unit in a single-byte view of codePage; false
// when the code page lacks it.
bool NarrowUnit(UINT codePage, char16_t unit, char *byte) {
  // 1252 accepts units up to 0xFF and 932 accepts only ASCII, and both refuse 0x80 to 0x9F. One
  // unit always becomes one byte here, so double-byte 932 output is never produced.
  unsigned limit = codePage == 1252 ? 0xFF : 0x7F;
  if (unit > limit || (unit >= 0x80 && unit <= 0x9F)) return false;
  *byte = static_cast<char>(unit);
  return true;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, const char *multiByte, int multiByteCount,
                        WCHAR *wide, int wideCount) {
  std::string in;
  if (multiByte) {
    // A count of -1 takes the text up to and including its NUL, so the output ends with a NUL unit
    // and ab gives 3 units. The trace records the text only up to its first NUL.
    in.assign(multiByte, multiByteCount < 0 ? std::strlen(multiByte) + 1
                                            : static_cast<std::size_t>(multiByteCount));
  }
  if (Begin("MultiByteToWideChar", {Num(codePage), Hex(flags), Str(in.c_str()), Num(wideCount)}))
    return Done(0);
  if (!multiByte || !KnownCodePage(codePage) || multiByteCount == 0 || wideCount < 0)
    return Done(0);
  std::u16string out = fake::Widen(codePage, in);
  int needed = static_cast<int>(out.size());
  // wideCount 0 asks for the number of units needed, and nothing is written.
  if (wideCount == 0) return Done(needed);
  if (!wide || wideCount < needed) return Done(0);
  std::memcpy(wide, out.data(), out.size() * sizeof(char16_t));
  return Done(needed);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR *wide, int wideCount,
                        char *multiByte, int multiByteCount, const char *defaultChar,
                        BOOL *usedDefaultChar) {
  if (Begin("WideCharToMultiByte", {Num(codePage), Hex(flags), Num(wideCount), Num(multiByteCount),
                                    defaultChar ? Str(defaultChar) : "null"}))
    return Done(0);
  if (!wide || !KnownCodePage(codePage) || wideCount == 0 || multiByteCount < 0) return Done(0);
  // -1 again takes the terminator along. The UTF-8 path encodes everything in one pass; the other
  // code pages go unit by unit through NarrowUnit.
  std::u16string in(wide, wideCount < 0 ? std::char_traits<char16_t>::length(wide) + 1
                                        : static_cast<std::size_t>(wideCount));
  std::string out;
  bool usedDefault = false;
  if (codePage == CP_UTF8) {
    out = fake::EncodeUtf8(in);
  } else {
    // Units the code page lacks become the first byte of defaultChar, or ? when defaultChar is
    // null or begins with its NUL.
    char fallback = defaultChar && *defaultChar ? *defaultChar : '?';
    for (char16_t unit : in) {
      char byte = 0;
      if (!NarrowUnit(codePage, unit, &byte)) {
        byte = fallback;
        usedDefault = true;
      }
      out += byte;
    }
  }
  // Set before the buffer checks, so it is written even for a size query or a buffer that is too
  // small.
  if (usedDefaultChar) *usedDefaultChar = usedDefault ? TRUE : FALSE;
  int needed = static_cast<int>(out.size());
  if (multiByteCount == 0) return Done(needed);
  if (!multiByte || multiByteCount < needed) return Done(0);
  std::memcpy(multiByte, out.data(), out.size());
  return Done(needed);
}

namespace {
const LONG kFileNotFound = 2;
const LONG kMoreData = 234;
std::uintptr_t const kFakeKey = 0x5EC0;
}  // namespace

LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, DWORD desired, HKEY *result) {
  if (Begin("RegOpenKeyExA", {Ptr(key), subKey ? Str(subKey) : "null", Hex(options), Hex(desired)}))
    return static_cast<LONG>(Done(kFileNotFound));
  // Only the NLS CodePage key under HKEY_LOCAL_MACHINE exists, and only after SetRegistryAcp has
  // been called. The key handed out is the fixed kFakeKey, which RegQueryValueExA and RegCloseKey
  // check for.
  bool known = key == OS_HKEY_LOCAL_MACHINE && subKey &&
               std::string(subKey) == "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";
  if (!known || !W().hasRegistryAcp || !result) return static_cast<LONG>(Done(kFileNotFound));
  *result = reinterpret_cast<HKEY>(kFakeKey);
  return static_cast<LONG>(Done(ERROR_SUCCESS));
}

LONG RegQueryValueExA(HKEY key, const char *valueName, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *dataSize) {
  if (Begin("RegQueryValueExA", {Ptr(key), valueName ? Str(valueName) : "null"}))
    return static_cast<LONG>(Done(kFileNotFound));
  // Only the ACP value of that key is known, and reserved must be null.
  if (key != reinterpret_cast<HKEY>(kFakeKey) || reserved || !valueName ||
      std::string(valueName) != "ACP")
    return static_cast<LONG>(Done(kFileNotFound));
  const std::string &value = W().registryAcp;
  DWORD needed = static_cast<DWORD>(value.size() + 1);
  if (type) *type = REG_SZ;
  // Without dataSize, a request that passes a data buffer gets an error code, while a request for
  // the type alone succeeds.
  if (!dataSize) return static_cast<LONG>(Done(data ? 87 : ERROR_SUCCESS));
  // The size needed, NUL included, is written back before the buffer checks, so a caller with a
  // buffer that is too small still learns it; a value of 1252 needs 5 bytes.
  DWORD room = *dataSize;
  *dataSize = needed;
  if (!data) return static_cast<LONG>(Done(ERROR_SUCCESS));
  if (room < needed) return static_cast<LONG>(Done(kMoreData));
  std::memcpy(data, value.c_str(), needed);
  return static_cast<LONG>(Done(ERROR_SUCCESS));
}

LONG RegCloseKey(HKEY key) {
  Begin("RegCloseKey", {Ptr(key)});
  // Only the fake key closes with success; any other key answers a nonzero error.
  return static_cast<LONG>(Done(key == reinterpret_cast<HKEY>(kFakeKey) ? ERROR_SUCCESS : 6));
}

UINT SetErrorMode(UINT mode) {
  Begin("SetErrorMode", {Hex(mode)});
  // Records and returns the previous mode; ErrorMode lets tests read the current one.
  const UINT previous = W().errorMode;
  W().errorMode = mode;
  fake::SetResult(Hex(previous));
  return previous;
}

}  // namespace os
