// The fake's core: the world every room acts on, the call trace and
// failure injection, the handle table, the calendar and the text of code
// pages, and Reset.
#include <cstdio>
#include <new>

#include "platform/fake/fake_state.h"
#include "platform/utf8.h"

namespace fake {

// One World lives for the whole program as a function-local static, so every room reaches the same
// state through W(). Reset assigns new contents to it rather than making a new object, so
// references taken from W() stay valid.
World &W() {
  static World world;
  return world;
}

// ---- calendar ---------------------------------------------------------------

const long long kDaysTo1601 = DaysFromCivil(1601, 1, 1);  // from 1970-01-01

// Splits a count of 100-nanosecond ticks into the two 32-bit halves of a FILETIME; Ticks joins
// them back.
os::FILETIME FromTicks(std::uint64_t ticks) {
  os::FILETIME t;
  t.dwLowDateTime = static_cast<os::DWORD>(ticks);
  t.dwHighDateTime = static_cast<os::DWORD>(ticks >> 32);
  return t;
}

// Counts 0 as Sunday. In C++ the % of a negative day count is negative, so 7 is added before the
// shift of 4 that maps day 0 to Thursday: 1969-12-31 has days -1, giving (-1 + 7 + 4) % 7 = 3, a
// Wednesday.
int DayOfWeek(int year, int month, int day) {
  long long days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
}

// ---- text of arguments -------------------------------------------------------

std::string Str(const char *text) {
  // A null pointer shows as the bare word null, unquoted, so it reads apart from any quoted text.
  if (!text) return "null";
  return std::string("\"") + text + "\"";
}
std::string Num(long long value) { return std::to_string(value); }
std::string Hex(os::DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}
// Only whether a pointer is null reaches the trace, so traces do not change with addresses from
// run to run.
std::string Ptr(const void *p) { return p ? "ptr" : "null"; }
// Names a handle as traces show it: 0 for null, -1 for the pseudo handle, and h<n> for a handle in
// the table, where n is the id NewHandle gave it.
std::string HandleText(os::HANDLE h) {
  std::uintptr_t key = reinterpret_cast<std::uintptr_t>(h);
  if (key == 0) return "0";
  if (key == kPseudoHandle) return "-1";
  auto it = W().handles.find(key);
  if (it != W().handles.end()) return "h" + std::to_string(it->second.id);
  // A closed or never issued handle still has a stable name.
  if (key >= 0x1000 && (key - 0x1000) % 4 == 0) return "h" + std::to_string((key - 0x1000) / 4);
  // Keys off the table are named by inverting NewHandle's layout, so 0x100C gives (0x100C -
  // 0x1000) / 4 = 3 and reads h3; a value below 0x1000 or off the step of 4 could not have come
  // from NewHandle.
  return "bad";
}

// ---- tracing and failure -------------------------------------------------------

const std::set<std::string> &FailableNames() {
  // The functions FailCall accepts; CheckFailable rejects the rest because they have no failure
  // value.
  static const std::set<std::string> names = {
      "OpenProcess", "WaitForSingleObject", "TerminateProcess", "CloseHandle",
      "GetProcessTimes", "CreateToolhelp32Snapshot", "Process32First", "Process32Next",
      "GetModuleFileNameExA", "QueryFullProcessImageNameW", "GetModuleFileNameA",
      "GetEnvironmentVariableA", "SetEnvironmentVariableA", "FindFirstFileA", "FindNextFileA", "FindClose", "OwnerOfFile",
      "OthersMayChange", "FileTimeToLocalFileTime", "FileTimeToDosDateTime",
      "CreateFileA", "SetFilePointer", "WriteFile", "ReadFile", "GetTempFileNameA",
      "MoveFileExA", "CreateHardLinkA", "DeleteFileA", "SetFileInformationByHandle", "GetLocaleInfoA", "CreatePipe",
      "GetFileAttributesA", "SetFileAttributesA", "CreateDirectoryA", "RemoveDirectoryA",
      "GetFullPathNameA", "SetCurrentDirectoryA", "GetFinalPathNameByHandleA",
      "CopyFolderAccess", "ProcessesHoldingFiles",
      "FlushFileBuffers", "GetFileInformationByHandle",
      "CreateJobObjectA", "AssignProcessToJobObject", "TerminateJobObject",
      "QueryInformationJobObject",
      "CreateProcessA", "PeekNamedPipe", "ShellExecuteA", "SetHandleInformation",
      "ShellExecuteExA", "GetExitCodeProcess",
      "MultiByteToWideChar", "WideCharToMultiByte", "RegOpenKeyExA", "RegQueryValueExA"};
  return names;
}
const std::set<std::string> &AllNames() {
  // Every function the seam traces: the failable ones plus those that always succeed. After,
  // AfterMatching and ThrowFrom accept any of these. The set is built once, on first use.
  static std::set<std::string> names = [] {
    std::set<std::string> all = FailableNames();
    for (const char *n : {"GetCurrentProcessId", "GetCurrentProcess", "GetCommandLineA",
                          "CharNextA", "CharNextExA", "ExitProcess", "Sleep", "GetTickCount", "GetLocalTime",
                          "GetSystemTimeAsFileTime",
                          "GetThreadLocale", "GetACP", "RegCloseKey", "GetLastError", "SetErrorMode"})
      all.insert(n);
    return all;
  }();
  return names;
}

// Starts a record; true when the call is to fail by injection.
bool Begin(const char *name, std::vector<std::string> args) {
  // Order matters. An action pended by the previous traced call runs first, before this call is
  // counted or recorded, so an After action runs as the next traced call begins. It is moved out
  // and cleared before it runs, so a hook that calls the seam itself does not run twice.
  World &w = W();
  if (w.pendingHook) {
    std::function<void()> hook = std::move(w.pendingHook);
    w.pendingHook = nullptr;
    hook();
  }
  // Calls are counted per name from 1, and the counts last until Reset.
  int number = ++w.callNumbers[name];
  auto hook = w.hooks.find({name, number});
  // A numbered hook fires once and is erased; here it is only pended, to run at the start of the
  // next traced call.
  if (hook != w.hooks.end()) {
    w.pendingHook = std::move(hook->second);
    w.hooks.erase(hook);
  }
  // Only the first hook for this name whose predicate accepts the arguments is taken, and it is
  // consumed. When a numbered hook and a matching hook both fire on one call, the matching one
  // replaces the numbered one in pendingHook.
  for (auto it = w.matchingHooks.begin(); it != w.matchingHooks.end(); ++it)
    if (it->name == name && it->match(args)) {
      w.pendingHook = std::move(it->action);
      w.matchingHooks.erase(it);
      break;
    }
  Call call;
  call.name = name;
  call.args = std::move(args);
  auto rule = w.failures.find(name);
  // Failure rules persist. always fails every call to the name, and nth fails only the listed call
  // numbers. The caller decides what failing means by returning its failure value.
  if (rule != w.failures.end())
    call.injected = rule->second.always || rule->second.nth.count(number) != 0;
  w.trace.push_back(std::move(call));
  // A throw rule is used up when it fires. The record is already in the trace with its result set,
  // so tests can see which call threw.
  if (w.throws.erase({name, number})) {
    w.trace.back().result = "threw std::bad_alloc";
    throw std::bad_alloc();
  }
  return w.trace.back().injected;
}
// Writes onto the last record, so it must follow the Begin of the same call with no other traced
// call in between.
void SetResult(const std::string &text) { W().trace.back().result = text; }
// Done, DoneU and DoneH record the value and pass it through, so a seam function can end with
// return Done(x).
os::BOOL Done(os::BOOL value) {
  SetResult(Num(value));
  return value;
}
os::DWORD DoneU(os::DWORD value) {
  SetResult(Num(value));
  return value;
}
os::HANDLE DoneH(os::HANDLE value) {
  SetResult(HandleText(value));
  return value;
}

// ---- handles ---------------------------------------------------------------

os::HANDLE NewHandle(Handle h) {
  // Ids start at 1 and are not reused until Reset. The key is 0x1000 + 4 * id, so id 1 gives the
  // handle value 0x1004.
  World &w = W();
  h.id = w.nextHandleId++;
  std::uintptr_t key = 0x1000 + 4 * static_cast<std::uintptr_t>(h.id);
  w.handles[key] = std::move(h);
  return reinterpret_cast<os::HANDLE>(key);
}
Handle *Lookup(os::HANDLE h) {
  auto it = W().handles.find(reinterpret_cast<std::uintptr_t>(h));
  return it == W().handles.end() ? nullptr : &it->second;
}
// Also null when the handle is open but of another kind, so callers treat a wrong kind like a bad
// handle.
Handle *LookupKind(os::HANDLE h, Kind kind) {
  Handle *found = Lookup(h);
  return found && found->kind == kind ? found : nullptr;
}

// ---- text ---------------------------------------------------------------------

std::u16string DecodeUtf8(const std::string &in) {
  std::u16string out;
  for (std::size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the number of continuation bytes that follow. A continuation byte
    // (10xxxxxx) in lead position, or any byte above 0xF7, gives -1.
    int extra = c < 0x80            ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    std::uint32_t code = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
    bool good = extra >= 0;
    for (int k = 1; good && k <= extra; ++k) {
      if (i + static_cast<std::size_t>(k) >= in.size()) { good = false; break; }
      unsigned char t = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
      if ((t & 0xC0) != 0x80) good = false;
      else code = (code << 6) | (t & 0x3F);
    }
    // A bad sequence costs one U+FFFD and one byte, and decoding resumes at the next byte. A text
    // ending in E2 82 therefore yields two U+FFFD, since 82 alone is not a lead byte.
    if (!good) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(extra) + 1;
    // Code points past U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

std::string EncodeUtf8(const std::u16string &in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t c = in[i];
    // Only a high surrogate followed directly by a low one is joined into a single code point; any
    // other unit goes to AppendUtf8 on its own.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
    AppendUtf8(out, c);
  }
  return out;
}

// The UTF-16 of 8-bit text in a code page the fake knows: UTF-8, 1252 taken
// as Latin-1, and 932 for ASCII only (any other byte is U+FFFD).
std::u16string Widen(os::UINT codePage, const std::string &text) {
  if (codePage == os::CP_UTF8) return DecodeUtf8(text);
  std::u16string out;
  // Outside UTF-8, each byte becomes one unit of the same value, except that 932 turns bytes above
  // 0x7F into U+FFFD. Every code page other than UTF-8 and 932 takes this Latin-1 path.
  for (unsigned char c : text) out += static_cast<char16_t>(codePage == 932 && c > 0x7F ? 0xFFFD : c);
  return out;
}

// What GetACP answers: the code page in which the 8-bit calls take texts.
os::UINT ActiveCodePage() { return W().activeCodePage ? W().activeCodePage : W().codePage; }

// MAX_PATH as Windows counts it: UTF-16 units of the text as the 8-bit calls
// read it, not bytes.
std::size_t Units(const std::string &text) {
  // Counts in the active code page, so the same bytes can give different counts. In 932 a lead
  // byte and the byte after it make one unit, but a lead byte at the very end counts alone.
  os::UINT codePage = ActiveCodePage();
  if (codePage == os::CP_UTF8) return DecodeUtf8(text).size();
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++units)
    i += IsLeadByte(codePage, static_cast<unsigned char>(text[i])) && i + 1 < text.size() ? 2 : 1;
  return units;
}

// MAX_PATH leaves room for the terminating NUL, so a path of exactly 260 units is already too
// long.
bool TooLong(const char *path) { return Units(path) >= kMaxPath; }


// ============================================================================
// Test-facing functions.

void Reset() {
  // Assigning a fresh World clears the trace, call counts, hooks, failure rules, handles and every
  // scripted object at once. The default scene is then rebuilt: the updater's own process, its
  // command line and module path, its folder, a ComSpec variable, one local clock reading and the
  // default locale.
  World &w = W();
  w = World();
  w.fileClock = FileTime(2026, 1, 15, 12, 0, 0);
  Process own;
  own.pid = w.ownPid;
  own.ppid = 0;
  own.exePath = "C:\\App\\updater.exe";
  own.creation = FileTime(2026, 1, 15, 12, 0, 0);
  w.processes.push_back(own);
  SetCommandLine("updater.exe");
  w.modulePath = "C:\\App\\updater.exe";
  // The updater's own folder, where the logs and the owner tool lie.
  AddDirectory("C:\\App");
  w.environment.push_back({"ComSpec", "C:\\windows\\system32\\cmd.exe"});
  w.localTimes.push_back(LocalTime(2026, 1, 15, 14, 30, 45, 250));
  DefaultLocale();
}

// Formats a record as name(args) = result, with [injected] appended when the failure was injected;
// an injected CloseHandle of h3 reads CloseHandle(h3) = 0 [injected]. The = part is left out while
// no result is set.
std::string Call::Text() const {
  std::string text = name + "(";
  for (std::size_t i = 0; i < args.size(); ++i) text += (i ? ", " : "") + args[i];
  text += ")";
  if (!result.empty()) text += " = " + result;
  if (injected) text += " [injected]";
  return text;
}

const std::vector<Call> &Trace() { return W().trace; }

// Returns copies, so the result stays valid while the trace grows.
std::vector<Call> CallsTo(const std::string &name) {
  std::vector<Call> calls;
  for (const Call &c : W().trace)
    if (c.name == name) calls.push_back(c);
  return calls;
}

int CountOf(const std::string &name) { return static_cast<int>(CallsTo(name).size()); }

// Names and TraceText leave out CharNextA and CharNextExA, which a parse calls once per character;
// Trace, CallsTo and CountOf still include them.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const Call &c : W().trace)
    if (c.name != "CharNextA" && c.name != "CharNextExA") names.push_back(c.name);
  return names;
}

std::string TraceText() {
  std::string text;
  for (const Call &c : W().trace)
    if (c.name != "CharNextA" && c.name != "CharNextExA") text += c.Text() + "\n";
  return text;
}

// Only the trace is cleared; call numbers keep counting, so the numbers given to After and
// FailCall still count calls since Reset.
void ClearTrace() { W().trace.clear(); }

// Tells a misspelt name apart from a real function that cannot fail.
static void CheckFailable(const std::string &name) {
  if (!AllNames().count(name)) throw std::invalid_argument("no such os function: " + name);
  if (!FailableNames().count(name)) throw std::invalid_argument(name + " has no failure value");
}

void FailCall(const std::string &name) {
  CheckFailable(name);
  W().failures[name].always = true;
}

void FailCall(const std::string &name, int nth) {
  CheckFailable(name);
  // nth is matched against Begin's per-name count, which includes calls made before FailCall was
  // set.
  if (nth < 1) throw std::invalid_argument("calls count from 1");
  W().failures[name].nth.insert(nth);
}

void After(const std::string &name, int nth, std::function<void()> action) {
  if (!AllNames().count(name)) throw std::invalid_argument("no such os function: " + name);
  // A second action for the same name and number replaces the first. Unlike FailCall, nth is not
  // checked here, and a number below 1 never comes up.
  W().hooks[{name, nth}] = std::move(action);
}

void AfterMatching(const std::string &name,
                   std::function<bool(const std::vector<std::string> &args)> match,
                   std::function<void()> action) {
  if (!AllNames().count(name)) throw std::invalid_argument("no such os function: " + name);
  W().matchingHooks.push_back({name, std::move(match), std::move(action)});
}

void ThrowFrom(const std::string &name, int nth) {
  if (!AllNames().count(name)) throw std::invalid_argument("no such os function: " + name);
  if (nth < 1) throw std::invalid_argument("calls count from 1");
  // A duplicate entry is absorbed by the set, so the nth call throws once either way.
  W().throws.insert({name, nth});
}

os::FILETIME FileTime(int year, int month, int day, int hour, int minute, int second) {
  // Counts whole seconds from 1601-01-01, the FILETIME epoch, with no time zone, then scales them
  // by ten million ticks a second; FileTime(1601, 1, 1, 0, 0, 1) gives 10000000 ticks.
  long long days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kDaysTo1601;
  long long seconds = days * 86400 + hour * 3600LL + minute * 60LL + second;
  return FromTicks(static_cast<std::uint64_t>(seconds) * kTicksPerSecond);
}

std::uint64_t Ticks(const os::FILETIME &time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

int OpenHandleCount() { return static_cast<int>(W().handles.size()); }

// Empties the table without tracing any CloseHandle.
void CloseAllHandles() { W().handles.clear(); }

std::vector<std::string> OpenHandles() {
  static const char *const kinds[] = {"file", "find", "snapshot", "process",
                                      "thread", "pipe-read", "pipe-write"};
  std::vector<std::string> list;
  // Lists handles in key order, which is issue order because keys grow with ids. Each entry reads
  // like h3 file followed by the path, and process and thread handles add their pid.
  for (const auto &entry : W().handles) {
    const Handle &h = entry.second;
    std::string text = "h" + std::to_string(h.id) + " " + kinds[static_cast<int>(h.kind)];
    if (!h.path.empty()) text += " " + h.path;
    if (h.kind == Kind::Process || h.kind == Kind::Thread) text += " " + std::to_string(h.pid);
    list.push_back(text);
  }
  return list;
}

}  // namespace fake


// ============================================================================
// The seam.

namespace os {

BOOL CloseHandle(HANDLE handle) {
  // An injected failure returns before the table is touched, so the handle stays open.
  if (Begin("CloseHandle", {HandleText(handle)})) return Done(FALSE);
  std::uintptr_t key = reinterpret_cast<std::uintptr_t>(handle);
  // The pseudo handle is never in the table, and closing it always succeeds.
  if (key == fake::kPseudoHandle) return Done(TRUE);
  auto it = W().handles.find(key);
  // A find handle answers FALSE and stays open, as does an unknown or already closed handle.
  if (it == W().handles.end() || it->second.kind == fake::Kind::Find) return Done(FALSE);
  W().handles.erase(it);
  return Done(TRUE);
}

}  // namespace os
