// The fake world and the os:: functions that act on it.
#include "platform/fake/fake.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <new>
#include <set>

#include "platform/path_names.h"
#include "platform/utf8.h"
#include "platform/civil_date.h"
#include "platform/lead_bytes.h"

namespace fake {
namespace {

// The value that GetCurrentProcess hands out. HandleText prints it as -1, CloseHandle accepts it
// without looking it up, and ProcessOf maps it to the world's own process with no access check.
const std::uintptr_t kPseudoHandle = static_cast<std::uintptr_t>(-1);
// TooLong refuses paths of this many UTF-16 units or more. GetTempFileNameA keeps 14 units below
// it as room for the name it appends.
const std::size_t kMaxPath = 260;
// The access given to the process and thread handles that CreateProcessA and ShellExecuteExA make;
// HasAccess compares it bit by bit with what each call wants.
const os::DWORD kProcessAllAccess = 0x1F0FFF;

// Which os:: object a Handle stands for. LookupKind refuses a handle of any other kind, so a find
// or snapshot handle passed to a file call fails like an unknown one.
enum class Kind { File, Find, Snapshot, Process, Thread, PipeRead, PipeWrite, Job };

// One row of a process snapshot, copied when CreateToolhelp32Snapshot runs. Later changes to the
// processes do not show in a snapshot that has already been taken.
struct SnapshotEntry {
  os::DWORD pid, ppid;
  std::string exeName;
};

// One struct serves every kind of handle. World::handles keys it by the value given out, and each
// field is read only by the kinds named in its comment.
struct Handle {
  Kind kind;
  int id;  // the n of h<n>
  std::string path;             // File
  // File: the object opened, by its volume and index, which a handle keeps
  // while a process the fake does not stop (a Linux one under Wine) moves
  // names around it.
  os::DWORD volume = 0;
  std::uint64_t index = 0;
  // File: where the next ReadFile starts and where WriteFile puts its bytes. SetFilePointer sets
  // it from the end only, and a read or write moves it past the bytes taken.
  std::uint64_t position = 0;   // File
  // The rights asked for at open. HasAccess and the share-mode checks compare them bit by bit; a
  // handle made with 0 passes only checks that want nothing.
  os::DWORD access = 0;         // File, Process, Thread
  os::DWORD share = 0;          // File
  os::DWORD pid = 0;            // Process, Thread
  // A pointer into World::processes. Because that container is a std::list, the pointer stays
  // valid as more processes are added.
  Process *process = nullptr;   // Process, Thread: the object, not the id
  std::vector<SnapshotEntry> entries;  // Snapshot
  // Snapshot: the index of the next entry that Process32Next returns. Find: the index of the next
  // name that FindNextFileA tries. Process32First and FindFirstFileA set it to 1.
  std::size_t cursor = 0;              // Snapshot, Find
  // Collected when the search opens, so files added afterwards never appear in it; names removed
  // since then are skipped by FindNextFileA.
  std::vector<std::string> names;      // Find: every path that matched
  // The key into World::pipes. Both ends made by one CreatePipe share it, and ChildState refers to
  // a pipe by the same number.
  int pipe = -1;                // PipeRead, PipeWrite
  // Set from the security attributes at creation or by SetHandleInformation. CreateProcessA with
  // inheritHandles passes a child only the pipe write ends whose flag is set.
  bool inheritable = false;
};

// Bytes written and not yet read. ReadFile takes them from the front; PeekNamedPipe copies them
// without taking any.
struct Pipe {
  std::string buffer;
};

// A started child's script, bound to the world's clock.
struct ChildState {
  // Also the key that Settle, Writers and NextPipeEvent use to find the child's Process, through
  // ProcessById.
  os::DWORD pid;
  long long startMs;
  std::vector<ChildWrite> writes;  // atMs made absolute
  // One flag per scripted write. Settle sets it whether the write landed or was dropped, so each
  // write is handled at most once.
  std::vector<bool> delivered;
  // The pipe the child's writes go to. It is set only when the standard output given at creation
  // is an inheritable pipe write end; at -1 every write is dropped.
  int outputPipe = -1;
  // While the child lives, Writers counts it for each of these pipes, so a reader sees a broken
  // pipe only after the child ends.
  std::vector<int> heldPipes;  // write ends it inherited
};

// With always set, every call of the name fails. Otherwise only the calls whose 1-based numbers
// are in nth fail; the numbers come from World::callNumbers.
struct FailRule {
  bool always = false;
  std::set<int> nth;
};

// All of the fake's state in one place. Reset assigns a fresh World, so each test starts from the
// same defaults and the same counters.
struct World {
  std::vector<Call> trace;
  // Calls made so far, per os:: name, injected ones included. This 1-based number is what hooks,
  // failures and throws are keyed by.
  std::map<std::string, int> callNumbers;
  std::map<std::string, FailRule> failures;
  // An action run once, keyed by (name, call number). Begin moves it to pendingHook, so it runs at
  // the start of the next os:: call, after the named call has returned.
  std::map<std::pair<std::string, int>, std::function<void()>> hooks;
  // A hook chosen by the argument texts of a call rather than by its number. Begin takes the first
  // that matches and removes it.
  struct MatchingHook {
    std::string name;
    std::function<bool(const std::vector<std::string> &)> match;
    std::function<void()> action;
  };
  std::vector<MatchingHook> matchingHooks;
  // (name, call number) pairs whose call throws std::bad_alloc instead of running. Each pair is
  // erased when it fires, so it fires once.
  std::set<std::pair<std::string, int>> throws;
  std::function<void()> pendingHook;

  // Every file, folder and link, keyed by its exact path text. No tree is kept, so whether a
  // folder stands is inferred by FolderStands and Missing.
  std::map<std::string, File> files;
  // Names that MoveFileExA scheduled for deletion at reboot. Nothing is removed; PendingDeletions
  // reports the names.
  std::vector<std::string> pendingDeletions;
  bool standardUser = false;
  // The bytes WriteFile may still add to files; -1 means there is no limit. Only growth counts
  // against it.
  long long freeSpace = -1;
  // When true, FlushFileBuffers also succeeds on a handle without write access.
  bool readersFlush = false;
  // When false, CreateHardLinkA fails with kErrorInvalidFunction once its other checks have
  // passed.
  bool hardLinks = true;
  // The time that new and written files are stamped with. No call moves it, so every stamp in a
  // run is the same unless a test changes it.
  os::FILETIME fileClock = {};
  // The minutes that FileTimeToLocalFileTime adds to a file time; a negative value moves the time
  // back.
  long long biasMinutes = 0;
  // The number that GetTempFileNameA tries first. After each name it hands out, it moves to the
  // next number.
  os::UINT nextTemp = 1;
  // The last file index handed out by Made. Indexes are never reused, so two entries share one
  // only when CreateHardLinkA copied it.
  std::uint64_t nextIndex = 0;

  // Keyed by the handle value that NewHandle gives out, so finding a handle is a single map
  // lookup.
  std::map<std::uintptr_t, Handle> handles;
  int nextHandleId = 1;
  std::map<int, Pipe> pipes;
  int nextPipe = 1;

  // A list, so that the Process pointers held by handles stay valid. Dead processes stay in it;
  // when an id names several, ProcessById returns the newest.
  std::list<Process> processes;
  os::DWORD ownPid = 4242;
  SnapshotMode snapshotMode = SnapshotMode::Normal;
  // When not empty, the pids a snapshot lists and their order. Otherwise every process is listed,
  // in the order it was added.
  std::vector<os::DWORD> snapshotOrder;

  // Kept with a trailing NUL, so that GetCommandLineA can hand out its data pointer directly.
  std::vector<char> commandLine;
  std::string modulePath;
  std::string currentDirectory = "C:\\App";
  // Set only where a call does so explicitly: Failed and some CreateFileA refusals. Every other
  // call leaves the previous value in place.
  os::DWORD lastError = 0;
  std::vector<std::pair<std::string, std::string>> environment;
  // The system's code page. When activeCodePage is not 0, it overrides this value for the 8-bit
  // calls and for GetACP.
  os::UINT codePage = 1252;
  os::UINT activeCodePage = 0;
  // Without it, RegOpenKeyExA cannot open the code-page key; registryAcp is the text that the ACP
  // value then holds.
  bool hasRegistryAcp = false;
  std::string registryAcp;

  // The virtual clock in milliseconds. GetTickCount reads it; only Sleep, waits and pipe reads
  // move it forward, each followed by Settle.
  long long now = 100000;
  // The readings GetLocalTime hands out in turn. The last one is never removed, so it repeats from
  // then on.
  std::deque<os::SYSTEMTIME> localTimes;
  os::LCID threadLocale = 0x409;
  std::map<os::LCTYPE, std::string> locale;
  // Locale items for which GetLocaleInfoA answers 0 even though a value is set; SetLocaleItem
  // removes an item from here.
  std::set<os::LCTYPE> unreadable;

  // Scripts for the next CreateProcessA calls. Each call that is not injected uses one up, whether
  // or not the start then succeeds.
  std::deque<Child> childQueue;
  std::vector<ChildState> children;
  // One record for every CreateProcessA call, started or not, in call order, for StartedChildren.
  std::vector<Started> started;
  os::DWORD nextChildPid = 7000;

  // Results that the next ShellExecuteA calls return in place of the ones they would compute.
  std::deque<std::intptr_t> shellResults;
  // Scripts for the next ShellExecuteExA calls; each call takes one and replaces all of its own
  // defaults with it.
  std::deque<Launch> launches;
  os::DWORD nextLaunchPid = 9001;
  os::DWORD lastLaunched = 0;
  // The last value passed to SetErrorMode. Each process that ShellExecuteExA starts records the
  // value in force at that moment.
  os::UINT errorMode = 0;
  // Files that come into being at a moment of the virtual clock.
  std::vector<std::pair<long long, std::string>> timedFiles;
  // Programs that a launched one starts at a moment: (moment, its pid).
  std::vector<std::pair<long long, os::DWORD>> timedChildren;
  // The pid of the last program started through timedChildren; 0 until one has started.
  os::DWORD lastLaunchedChild = 0;
};

// A function-local static, built on first use and shared by every function here; Reset assigns a
// fresh World to it.
World &W() {
  static World world;
  return world;
}

// ---- calendar ---------------------------------------------------------------

using civil::CivilFromDays;
using civil::DaysFromCivil;

// Negative, since 1601 comes before 1970. FileTime subtracts it to count days from the FILETIME
// epoch, and FileTimeToDosDateTime adds it back.
const long long kDaysTo1601 = DaysFromCivil(1601, 1, 1);  // from 1970-01-01
// FILETIME counts in 100-nanosecond ticks, so one second is ten million ticks.
const std::uint64_t kTicksPerSecond = 10000000ULL;

// Splits a 64-bit tick count into the two 32-bit halves of a FILETIME; Ticks joins them again.
os::FILETIME FromTicks(std::uint64_t ticks) {
  os::FILETIME t;
  t.dwLowDateTime = static_cast<os::DWORD>(ticks);
  t.dwHighDateTime = static_cast<os::DWORD>(ticks >> 32);
  return t;
}

// Sunday counts as 0, as in SYSTEMTIME. Day 0, a Thursday, gives (0 + 7 + 4) % 7 = 4; the added 7
// keeps the negative day counts of dates before 1970 in range.
int DayOfWeek(int year, int month, int day) {
  long long days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
}

// ---- text of arguments -------------------------------------------------------

std::string Str(const char *text) {
  // A null pointer prints as null without quotes, so a trace tells it apart from the text "null",
  // which prints quoted.
  if (!text) return "null";
  return std::string("\"") + text + "\"";
}
std::string Num(long long value) { return std::to_string(value); }
// Flags and access masks print in upper-case hex with 0x, so 16 appears as 0x10.
std::string Hex(os::DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}
// Only whether a pointer is null reaches the trace, so traces stay the same from run to run.
std::string Ptr(const void *p) { return p ? "ptr" : "null"; }
// Gives a stable trace text for a handle: 0, -1 for the pseudo handle, h<n> for one the fake
// issued, and bad for anything else.
std::string HandleText(os::HANDLE h) {
  std::uintptr_t key = reinterpret_cast<std::uintptr_t>(h);
  if (key == 0) return "0";
  if (key == kPseudoHandle) return "-1";
  auto it = W().handles.find(key);
  if (it != W().handles.end()) return "h" + std::to_string(it->second.id);
  // A closed or never issued handle still has a stable name.
  if (key >= 0x1000 && (key - 0x1000) % 4 == 0) return "h" + std::to_string((key - 0x1000) / 4);
  return "bad";
}

// ---- tracing and failure -------------------------------------------------------

const std::set<std::string> &FailableNames() {
  // The calls that FailCall accepts. Each has a failure result, which its os:: function returns as
  // soon as Begin reports an injection.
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
// Every name that After, AfterMatching and ThrowFrom accept: the failable calls plus those that
// cannot fail. Built once, on first use.
const std::set<std::string> &AllNames() {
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
  // Every os:: function calls this first, so the trace lists calls in the order they were made,
  // and hooks and injected failures are decided in one place.
  World &w = W();
  // A hook armed by the previous call runs first. It therefore sees the world after that call
  // returned and before this one acts.
  if (w.pendingHook) {
    std::function<void()> hook = std::move(w.pendingHook);
    w.pendingHook = nullptr;
    hook();
  }
  // Counted before the failure rule is consulted, so a call gets the same number whether or not it
  // is injected.
  int number = ++w.callNumbers[name];
  // A numbered hook is armed here, not run, so the call it is tied to still finishes before the
  // action.
  auto hook = w.hooks.find({name, number});
  if (hook != w.hooks.end()) {
    w.pendingHook = std::move(hook->second);
    w.hooks.erase(hook);
  }
  // Only the first matching hook is taken. When a numbered hook was armed by this same call, the
  // matching one replaces it.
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
  if (rule != w.failures.end())
    call.injected = rule->second.always || rule->second.nth.count(number) != 0;
  w.trace.push_back(std::move(call));
  // A throw is recorded in the trace first, then leaves the os:: function before that function
  // touches the world.
  if (w.throws.erase({name, number})) {
    w.trace.back().result = "threw std::bad_alloc";
    throw std::bad_alloc();
  }
  return w.trace.back().injected;
}
// Fills in the result of the latest trace entry; each os:: function calls it once, after Begin.
void SetResult(const std::string &text) { W().trace.back().result = text; }
// Records the value as the call's result and hands it back, so that a function can end with return
// Done(...).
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
  // Ids count up from 1 and are not reused within a world, so h<n> in a test names one handle for
  // good.
  World &w = W();
  h.id = w.nextHandleId++;
  // For id 1 the key is 0x1004. Keys are therefore never 0 and never the pseudo handle's value.
  std::uintptr_t key = 0x1000 + 4 * static_cast<std::uintptr_t>(h.id);
  w.handles[key] = std::move(h);
  return reinterpret_cast<os::HANDLE>(key);
}
// Finds a handle of any kind; a closed or unknown value gives null.
Handle *Lookup(os::HANDLE h) {
  auto it = W().handles.find(reinterpret_cast<std::uintptr_t>(h));
  return it == W().handles.end() ? nullptr : &it->second;
}
// Gives null when the handle exists but is of another kind, so callers treat a wrong kind exactly
// like a bad handle.
Handle *LookupKind(os::HANDLE h, Kind kind) {
  Handle *found = Lookup(h);
  return found && found->kind == kind ? found : nullptr;
}

// ---- processes and children ---------------------------------------------------

// The newest process with that id: an id handed on names its new holder.
Process *ProcessById(os::DWORD pid) {
  // Scans every process, living or dead, and keeps the last one with the id.
  Process *found = nullptr;
  for (Process &p : W().processes)
    if (p.pid == pid) found = &p;
  return found;
}
// A process with endsAtMs set is dead once the clock reaches that moment: at now 500 with endsAtMs
// 500 it is dead, even though alive is still true.
bool Alive(const Process &p) { return p.alive && !(p.endsAtMs >= 0 && W().now >= p.endsAtMs); }
// Brings every child's pipe writes up to the virtual clock.  A write lands
// only when the child is still running at its moment; a terminated child's
// later writes are dropped (TerminateProcess settles first).
void Settle() {
  // Every step that moves the clock calls this, so scripted events never lag behind now.
  World &w = W();
  // A file that a launched program leaves appears once the clock reaches its moment, unless
  // something already stands at that name.
  for (auto it = w.timedFiles.begin(); it != w.timedFiles.end();) {
    if (it->first > w.now) {
      ++it;
      continue;
    }
    if (!w.files.count(it->second)) AddFile(it->second);
    it = w.timedFiles.erase(it);
  }
  for (auto it = w.timedChildren.begin(); it != w.timedChildren.end();) {
    if (it->first > w.now) {
      ++it;
      continue;
    }
    Process *parent = ProcessById(it->second);
    // Only a program still running starts one; it carries its jobs down.
    if (parent && parent->alive && (parent->endsAtMs < 0 || it->first < parent->endsAtMs)) {
      // The jobs are copied before AddProcess runs, and the child inherits them along with the
      // job-query count, so job queries and job termination reach it as well.
      const std::vector<std::string> jobs = parent->jobs;
      const std::string exe = parent->exePath + ".child";
      // The new process gets its pid from nextLaunchPid, the launcher as its parent, and the
      // launcher's program path with .child appended.
      Process &child = AddProcess(w.nextLaunchPid++, it->second, exe);
      child.creation = w.fileClock;
      child.jobs = jobs;
      child.endsAfterJobQueries = parent->endsAfterJobQueries;
      w.lastLaunchedChild = child.pid;
    }
    it = w.timedChildren.erase(it);
  }
  // Writes are taken in script order. Each moment at or before now is marked delivered, whether it
  // lands or is dropped.
  for (ChildState &c : w.children) {
    Process *p = ProcessById(c.pid);
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      if (c.delivered[i] || c.writes[i].atMs > w.now) continue;
      c.delivered[i] = true;
      // A write at exactly the child's end moment still lands, because the comparison is <=.
      bool live = p && p->alive && (p->endsAtMs < 0 || c.writes[i].atMs <= p->endsAtMs);
      if (live && c.outputPipe >= 0) w.pipes[c.outputPipe].buffer += c.writes[i].bytes;
    }
  }
}

// Our own open write ends plus the living children that inherited the pipe. When the count is 0, a
// reader sees a broken pipe.
int Writers(int pipe) {
  int count = 0;
  for (const auto &entry : W().handles)
    if (entry.second.kind == Kind::PipeWrite && entry.second.pipe == pipe) ++count;
  for (const ChildState &c : W().children) {
    Process *p = ProcessById(c.pid);
    if (p && Alive(*p) && std::count(c.heldPipes.begin(), c.heldPipes.end(), pipe)) ++count;
  }
  return count;
}

// The next moment after now at which something can change for this pipe, or
// -1 when nothing ever will.
long long NextPipeEvent(int pipe) {
  // Only moments strictly after now count. A child's end matters only when the child holds the
  // pipe, since that is when Writers drops by one.
  long long next = -1;
  auto consider = [&](long long t) {
    if (t > W().now && (next < 0 || t < next)) next = t;
  };
  for (const ChildState &c : W().children) {
    Process *p = ProcessById(c.pid);
    if (!p || !Alive(*p)) continue;
    bool holds = std::count(c.heldPipes.begin(), c.heldPipes.end(), pipe) != 0;
    if (c.outputPipe == pipe)
      for (std::size_t i = 0; i < c.writes.size(); ++i)
        if (!c.delivered[i] && (p->endsAtMs < 0 || c.writes[i].atMs <= p->endsAtMs))
          consider(c.writes[i].atMs);
    if (holds && p->endsAtMs >= 0) consider(p->endsAtMs);
  }
  return next;
}

// Every wanted bit must be present, so a wanted value of 0 always passes.
bool HasAccess(const Handle &h, os::DWORD wanted) { return (h.access & wanted) == wanted; }

// The process a process or thread handle (or the pseudo handle) stands for.
Process *ProcessOf(os::HANDLE handle, os::DWORD wanted) {
  // The pseudo handle skips the access check; a real handle must carry every bit of wanted.
  if (reinterpret_cast<std::uintptr_t>(handle) == kPseudoHandle) return ProcessById(W().ownPid);
  Handle *h = Lookup(handle);
  if (!h || (h->kind != Kind::Process && h->kind != Kind::Thread)) return nullptr;
  if (!HasAccess(*h, wanted)) return nullptr;
  return h->process;
}

// ---- text ---------------------------------------------------------------------

std::u16string DecodeUtf8(const std::string &in) {
  // Decodes leniently: a bad lead byte, or a trail byte that is missing or wrong, becomes one
  // U+FFFD, and the scan moves on by one byte.
  std::u16string out;
  for (std::size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The number of trail bytes the lead byte promises: 0xE2 has the form 1110xxxx, so it needs 2.
    int extra = c < 0x80            ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    std::uint32_t code = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
    bool good = extra >= 0;
    for (int k = 1; good && k <= extra; ++k) {
      // Running out of bytes in the middle of a sequence counts as bad.
      if (i + static_cast<std::size_t>(k) >= in.size()) { good = false; break; }
      unsigned char t = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
      if ((t & 0xC0) != 0x80) good = false;
      else code = (code << 6) | (t & 0x3F);
    }
    if (!good) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(extra) + 1;
    // Code points above U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
    // gives D83D then DE00.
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

// A high surrogate followed by a low one is joined into one code point; a lone surrogate reaches
// AppendUtf8 as it stands.
std::string EncodeUtf8(const std::u16string &in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t c = in[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
    AppendUtf8(out, c);
  }
  return out;
}

// ---- files -------------------------------------------------------------------

std::string::size_type AfterSeparator(const std::string &path) {
  // The index just past the last \, / or colon: 7 for C:\App\a.txt, 2 for C:a.txt, and 0 when
  // there is none.
  std::string::size_type at = path.find_last_of("\\/:");
  return at == std::string::npos ? 0 : at + 1;
}

// Wildcards are read the way FindFirstFileA here uses them: * takes any run and ? one character,
// and case must match exactly. A * first tries to match nothing, then takes one more character.
bool Match(const char *pattern, const char *name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') return Match(pattern + 1, name) || (*name && Match(pattern, name + 1));
  if (*name == '\0') return false;
  if (*pattern == '?' || *pattern == *name) return Match(pattern + 1, name + 1);
  return false;
}

// True only when a file handle names this exact path; handles on folders above it do not count.
bool OpenOn(const std::string &path) {
  for (const auto &entry : W().handles)
    if (entry.second.kind == Kind::File && entry.second.path == path) return true;
  return false;
}

// Windows deletes a file or removes a folder while handles to it are open
// only when each of them shares deletion; it goes once the last one
// closes, which the fake does not wait for.
bool OpenWithoutDeleteSharing(const std::string &path) {
  // Scans only file handles opened by this exact path text.
  for (const auto &entry : W().handles)
    if (entry.second.kind == Kind::File && entry.second.path == path &&
        !(entry.second.share & os::FILE_SHARE_DELETE))
      return true;
  return false;
}

// Share-mode check of a new open against the holds already on the file.
bool ShareAllows(os::DWORD access, os::DWORD share, os::DWORD otherAccess, os::DWORD otherShare) {
  // Both directions must agree. The new open's access must be allowed by the existing share, and
  // the existing access by the new share: a holder with GENERIC_WRITE lets a reader in only if
  // that reader shares writing.
  if ((access & os::GENERIC_WRITE) && !(otherShare & os::FILE_SHARE_WRITE)) return false;
  if ((access & os::GENERIC_READ) && !(otherShare & os::FILE_SHARE_READ)) return false;
  if ((otherAccess & os::GENERIC_WRITE) && !(share & os::FILE_SHARE_WRITE)) return false;
  if ((otherAccess & os::GENERIC_READ) && !(share & os::FILE_SHARE_READ)) return false;
  return true;
}

// A hold that ends by itself is over once the virtual clock reaches it.
bool Held(const File &file) {
  // heldUntilMs below 0 means the hold lasts until a test removes it.
  return file.held && (file.heldUntilMs < 0 || W().now < file.heldUntilMs);
}

// First checks the hold a test set, then every file handle open on the same path text.
bool CanOpen(const std::string &path, const File &file, os::DWORD access, os::DWORD share) {
  if (Held(file) && !ShareAllows(access, share, file.heldAccess, file.heldShare)) return false;
  for (const auto &entry : W().handles) {
    const Handle &h = entry.second;
    if (h.kind == Kind::File && h.path == path && !ShareAllows(access, share, h.access, h.share))
      return false;
  }
  return true;
}

using codepage::IsLeadByte;

// The UTF-16 of 8-bit text in a code page the fake knows: UTF-8, 1252 taken
// as Latin-1, and 932 for ASCII only (any other byte is U+FFFD).
std::u16string Widen(os::UINT codePage, const std::string &text) {
  // Code pages other than UTF-8 and 932 are read byte for byte as Latin-1.
  if (codePage == os::CP_UTF8) return DecodeUtf8(text);
  std::u16string out;
  for (unsigned char c : text) out += static_cast<char16_t>(codePage == 932 && c > 0x7F ? 0xFFFD : c);
  return out;
}

// What GetACP answers: the code page in which the 8-bit calls take texts.
os::UINT ActiveCodePage() { return W().activeCodePage ? W().activeCodePage : W().codePage; }

// MAX_PATH as Windows counts it: UTF-16 units of the text as the 8-bit calls
// read it, not bytes.
std::size_t Units(const std::string &text) {
  // Under UTF-8, a character outside the BMP counts as two units, as in UTF-16.
  os::UINT codePage = ActiveCodePage();
  if (codePage == os::CP_UTF8) return DecodeUtf8(text).size();
  std::size_t units = 0;
  // In a double-byte code page, a lead byte and the byte after it count as one unit; a lead byte
  // at the very end counts alone.
  for (std::size_t i = 0; i < text.size(); ++units)
    i += IsLeadByte(codePage, static_cast<unsigned char>(text[i])) && i + 1 < text.size() ? 2 : 1;
  return units;
}

// 260 units or more fail, so 259 is the longest path these calls accept.
bool TooLong(const char *path) { return Units(path) >= kMaxPath; }

// With no tree, a folder stands where one was added or where a file lies
// within it.  Only inside a folder that was added is one known to be
// missing; elsewhere every folder stands, as a world without AddDirectory
// expects.
bool FolderStands(const std::string &path) {
  std::string key = path;
  while (!key.empty() && (key.back() == '\\' || key.back() == '/')) key.pop_back();
  auto it = W().files.find(key);
  // An entry recorded at the name decides: a folder stands there, a file does not.
  if (it != W().files.end()) return it->second.isDirectory;
  for (const auto &entry : W().files) {
    const std::string &p = entry.first;
    // Any recorded path below the key means the folder stands.
    if (p.size() > key.size() + 1 && p.compare(0, key.size(), key) == 0 &&
        (p[key.size()] == '\\' || p[key.size()] == '/'))
      return true;
  }
  std::string::size_type split = key.find_last_of("\\/");
  if (split == std::string::npos) return true;
  auto parent = W().files.find(key.substr(0, split));
  // Otherwise it stands, unless its parent was added as a folder, in which case it would have been
  // recorded.
  return parent == W().files.end() || !parent->second.isDirectory;
}

// What is known of a name nothing stands at, there being no directory tree:
// 2 when its folder was added and holds no such file, 3 when the folder is
// known to be missing, 0 when the fake cannot tell (or the file is there).
int Missing(const std::string &path) {
  // A recorded entry at the path, file or folder alike, gives 0.
  if (W().files.count(path)) return 0;
  std::string::size_type split = path.find_last_of("\\/");
  if (split == std::string::npos) return 0;
  std::string folder = path.substr(0, split);
  auto it = W().files.find(folder);
  // The parent folder was added, so the name would have been recorded if it stood there.
  if (it != W().files.end() && it->second.isDirectory) return 2;
  return FolderStands(folder) ? 0 : 3;
}

// The program of a command line, by Windows' rule: up to the closing quote
// of a quoted first word, else up to the first blank.
std::string ProgramOf(const std::string &line) {
  // Leading blanks and tabs are skipped; a line that is all blank gives an empty program.
  std::string::size_type start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  if (line[start] == '"') {
    std::string::size_type close = line.find('"', start + 1);
    // An unclosed quote takes the rest of the line as the program.
    return line.substr(start + 1, close == std::string::npos ? std::string::npos : close - start - 1);
  }
  // With no blank after the word, npos minus start still reaches the end of the line, so the whole
  // rest is taken.
  return line.substr(start, line.find_first_of(" \t", start) - start);
}

// Only the write time changes; content and links stay as they are.
void Touch(File &file) { file.lastWrite = W().fileClock; }

// A file made by a call: a fresh index, the file clock's time.
File Made() {
  // Indexes count up from 1 and are never reused, so two entries share one only when
  // CreateHardLinkA copied it.
  File file;
  file.lastWrite = W().fileClock;
  file.index = ++W().nextIndex;
  return file;
}

// A name of a file gone: its other names (hard links) count one fewer.
void Unlinked(const File &gone) {
  // Every other name with the same volume and index loses one link. A file with fewer than 2 links
  // has no other name to update.
  if (gone.links < 2) return;
  for (auto &entry : W().files)
    if (!entry.second.isDirectory && entry.second.volume == gone.volume &&
        entry.second.index == gone.index && entry.second.links > 1)
      entry.second.links -= 1;
}

// A file can be moved only when no hold is active, no move is denied, and no handle is open on its
// path.
bool Movable(const std::string &path, const File &file) {
  return !Held(file) && !file.denyMove && !OpenOn(path);
}

const os::DWORD kErrorInvalidFunction = 1;
const os::DWORD kErrorFileNotFound = 2;
const os::DWORD kErrorPathNotFound = 3;
const os::DWORD kErrorNotSameDevice = 17;
const os::DWORD kErrorGenFailure = 31;
const os::DWORD kErrorDirNotEmpty = 145;
const os::DWORD kErrorAlreadyExists = 183;
const os::DWORD kErrorFilenameExcedRange = 206;

// Sets the last error and records and returns FALSE, for the calls whose callers read
// GetLastError.
os::BOOL Failed(os::DWORD error) {
  W().lastError = error;
  return Done(0);
}

// A folder's key: its path without trailing separators (but a root's).
std::string FolderKey(const std::string &path) {
  std::string key = path;
  while (key.size() > 1 && (key.back() == '\\' || key.back() == '/') &&
         !(key.size() == 3 && key[1] == ':'))
    key.pop_back();
  return key;
}

// Strictly below the folder: C:\App\a is under C:\App, but neither C:\App itself nor C:\Apple is.
bool Under(const std::string &path, const std::string &folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         (path[folder.size()] == '\\' || path[folder.size()] == '/');
}
// The folder itself or anything below it.
bool AtOrUnder(const std::string &path, const std::string &folder) {
  return path == folder || Under(path, folder);
}

// Windows' rule for a folder: it cannot be renamed or removed while a file
// in it is open (held, or a handle of ours), or while it holds some live
// process's program or current folder (the updater's own among them).
bool FolderInUse(const std::string &folder, bool removing = false) {
  // Our own current folder is checked separately, because the process loop below skips our own
  // pid.
  World &w = W();
  for (const auto &entry : w.handles)
    if (entry.second.kind == Kind::File && AtOrUnder(entry.second.path, folder) &&
        !(removing && entry.second.path == folder && (entry.second.share & os::FILE_SHARE_DELETE)))
      return true;
  for (const auto &entry : w.files)
    if (Under(entry.first, folder) && Held(entry.second)) return true;
  if (AtOrUnder(w.currentDirectory, folder)) return true;
  for (const Process &p : w.processes) {
    if (p.pid == w.ownPid || !Alive(p)) continue;
    if (Under(p.exePath, folder) || (!p.currentDirectory.empty() &&
                                     AtOrUnder(p.currentDirectory, folder)))
      return true;
  }
  return false;
}

// The logic behind MoveFileExA, apart from the trace: it renames a file, a link or a whole folder
// of entries, and schedules deletions at reboot.
os::BOOL Move(const char *from, const char *to, os::DWORD flags) {
  World &w = W();
  // A null source fails with kErrorGenFailure.
  if (!from) return Failed(kErrorGenFailure);
  // A null target only schedules a deletion, and only with MOVEFILE_DELAY_UNTIL_REBOOT; without
  // that flag the move fails.
  if (!to) {
    if (flags & os::MOVEFILE_DELAY_UNTIL_REBOOT) {
      // Windows grants it to administrators only.
      if (w.standardUser) return Failed(os::ERROR_ACCESS_DENIED);
      // Only recorded, for PendingDeletions; nothing is removed now.
      w.pendingDeletions.push_back(from);
      return Done(1);
    }
    return Failed(kErrorGenFailure);
  }
  if (TooLong(from) || TooLong(to)) return Failed(kErrorFilenameExcedRange);
  auto source = w.files.find(from);
  if (source == w.files.end()) return Failed(kErrorFileNotFound);
  // A folder link moves like a file: only its own entry goes, not the paths below it.
  const bool folder = source->second.isDirectory && !source->second.isLink;
  if (source->second.denyMove) return Failed(os::ERROR_ACCESS_DENIED);
  if (folder ? FolderInUse(source->first) : !Movable(source->first, source->second))
    return Failed(folder ? os::ERROR_ACCESS_DENIED : os::ERROR_SHARING_VIOLATION);
  // With a target, MOVEFILE_DELAY_UNTIL_REBOOT is refused outright.
  if (flags & os::MOVEFILE_DELAY_UNTIL_REBOOT) return Failed(kErrorGenFailure);
  // Moving a name onto the same text succeeds and changes nothing.
  if (std::string(from) == to) return Done(1);
  auto target = w.files.find(to);
  if (target != w.files.end()) {
    // An existing target needs MOVEFILE_REPLACE_EXISTING, and a folder never replaces anything.
    if (!(flags & os::MOVEFILE_REPLACE_EXISTING) || folder) return Failed(kErrorAlreadyExists);
    const File &old = target->second;
    if (old.isDirectory || old.readOnly || !Movable(target->first, old) || old.denyDelete)
      return Failed(os::ERROR_ACCESS_DENIED);
    // Replaced: the replaced file's other names keep it.
    if (std::string(from) != to) {
      const File replaced = old;
      w.files.erase(target);
      Unlinked(replaced);
    }
  }
  // A source on volume 0 skips this check, and so does a parent that is not recorded as a folder.
  if (folder && source->second.volume != 0) {
    // A folder is renamed only within its volume, as Windows does without
    // MOVEFILE_COPY_ALLOWED (and a folder is never copied).
    std::string parent = FolderKey(std::string(to).substr(0, AfterSeparator(to)));
    auto into = w.files.find(parent);
    if (into != w.files.end() && into->second.isDirectory &&
        into->second.volume != source->second.volume)
      return Failed(kErrorNotSameDevice);
  }
  const std::string oldName = from, newName = to;
  std::vector<std::pair<std::string, File>> moving;
  // Entries are collected first and put back afterwards, so the same pass over the map never meets
  // a renamed entry: moving C:\A to C:\B turns C:\A\x into C:\B\x.
  for (auto it = w.files.begin(); it != w.files.end();) {
    if (it->first == oldName || (folder && Under(it->first, oldName))) {
      moving.push_back({newName + it->first.substr(oldName.size()), it->second});
      it = w.files.erase(it);
    } else {
      ++it;
    }
  }
  for (auto &entry : moving) w.files[entry.first] = entry.second;
  return Done(1);
}

// Keeps the caller's dwSize and zeroes everything else. The exe name is cut to fit and stays
// NUL-terminated because of the memset.
void Fill(os::PROCESSENTRY32 *entry, const SnapshotEntry &from) {
  os::DWORD size = entry->dwSize;
  std::memset(entry, 0, sizeof *entry);
  entry->dwSize = size;
  entry->th32ProcessID = from.pid;
  entry->th32ParentProcessID = from.ppid;
  entry->cntThreads = 1;
  entry->pcPriClassBase = 8;
  std::strncpy(entry->szExeFile, from.exeName.c_str(), sizeof entry->szExeFile - 1);
}

// The step CharNextA takes: Windows has no UTF-8 there and goes a byte at a
// time under UTF-8 8-bit calls.
bool IsLeadByte(unsigned char c) { return IsLeadByte(ActiveCodePage(), c); }

// Compares case-insensitively with ASCII toupper, as environment names are compared here; lengths
// must match.
bool SameName(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// English names and the M/d/yyyy short date. It also clears every item marked unreadable.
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
  for (os::LCTYPE i = 0; i < 7; ++i) {
    // Abbreviations are the first three letters, such as Mon and Jan.
    w.locale[os::LOCALE_SDAYNAME1 + i] = days[i];
    w.locale[os::LOCALE_SABBREVDAYNAME1 + i] = std::string(days[i], 3);
  }
  for (os::LCTYPE i = 0; i < 12; ++i) {
    w.locale[os::LOCALE_SMONTHNAME1 + i] = months[i];
    w.locale[os::LOCALE_SABBREVMONTHNAME1 + i] = std::string(months[i], 3);
  }
}

}  // namespace

// ============================================================================
// Test-facing functions.

void Reset() {
  // The assignment drops every file, handle, process, hook and counter; the lines that follow
  // rebuild the one process, folder, variable and clock reading that tests expect.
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
  // A single reading, so every GetLocalTime call repeats it until a test sets others.
  w.localTimes.push_back(LocalTime(2026, 1, 15, 14, 30, 45, 250));
  DefaultLocale();
}

// Renders one trace line, such as CloseHandle(h3) = 1, with [injected] after a call that was made
// to fail.
std::string Call::Text() const {
  std::string text = name + "(";
  for (std::size_t i = 0; i < args.size(); ++i) text += (i ? ", " : "") + args[i];
  text += ")";
  if (!result.empty()) text += " = " + result;
  if (injected) text += " [injected]";
  return text;
}

const std::vector<Call> &Trace() { return W().trace; }

// Copies the calls, so the list stays valid as the trace grows.
std::vector<Call> CallsTo(const std::string &name) {
  std::vector<Call> calls;
  for (const Call &c : W().trace)
    if (c.name == name) calls.push_back(c);
  return calls;
}

int CountOf(const std::string &name) { return static_cast<int>(CallsTo(name).size()); }

// The character-stepping calls are left out of Names and TraceText, so a trace does not change
// with the length of the texts stepped through.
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

// Clears only the trace; call numbers keep counting, so later After or FailCall numbers still
// count from the world's first call.
void ClearTrace() { W().trace.clear(); }

// Tells an unknown name from a name that has no failure value, so a misspelling and a misuse give
// different messages.
static void CheckFailable(const std::string &name) {
  if (!AllNames().count(name)) throw std::invalid_argument("no such os function: " + name);
  if (!FailableNames().count(name)) throw std::invalid_argument(name + " has no failure value");
}

void FailCall(const std::string &name) {
  CheckFailable(name);
  W().failures[name].always = true;
}

// Calls count from 1. Adding a number to nth leaves any always rule in place.
void FailCall(const std::string &name, int nth) {
  CheckFailable(name);
  if (nth < 1) throw std::invalid_argument("calls count from 1");
  W().failures[name].nth.insert(nth);
}

// Replaces any entry at the path, giving it a fresh index and the file clock's time.
File &AddFile(const std::string &path, const std::string &content) {
  File file = Made();
  file.content = content;
  File &added = W().files[path] = file;
  return added;
}

File &AddDirectory(const std::string &path) {
  std::string key = path;
  while (key.size() > 1 && (key.back() == '\\' || key.back() == '/')) key.pop_back();
  File &dir = AddFile(key);
  dir.isDirectory = true;
  return dir;
}

File *FindFile(const std::string &path) {
  auto it = W().files.find(path);
  return it == W().files.end() ? nullptr : &it->second;
}

bool Exists(const std::string &path) { return FindFile(path) != nullptr; }

// Throws rather than return an empty text, so a test cannot confuse a missing file with an empty
// one.
std::string Content(const std::string &path) {
  File *file = FindFile(path);
  if (!file) throw std::out_of_range("no such file in the fake: " + path);
  return file->content;
}

// Erases only that entry: no link counts change, and paths below a folder stay.
void RemoveFile(const std::string &path) { W().files.erase(path); }

std::vector<std::string> Paths() {
  std::vector<std::string> paths;
  for (const auto &entry : W().files) paths.push_back(entry.first);
  return paths;
}

// The action runs at the start of the next os:: call after call nth of name has returned, not
// inside it.
void After(const std::string &name, int nth, std::function<void()> action) {
  if (!AllNames().count(name)) throw std::invalid_argument("no such os function: " + name);
  W().hooks[{name, nth}] = std::move(action);
}

// The action is armed by the first call of name whose argument texts satisfy match, as they appear
// in the trace.
void AfterMatching(const std::string &name,
                   std::function<bool(const std::vector<std::string> &args)> match,
                   std::function<void()> action) {
  if (!AllNames().count(name)) throw std::invalid_argument("no such os function: " + name);
  W().matchingHooks.push_back({name, std::move(match), std::move(action)});
}

// Call nth of name throws std::bad_alloc before it acts, once.
void ThrowFrom(const std::string &name, int nth) {
  if (!AllNames().count(name)) throw std::invalid_argument("no such os function: " + name);
  if (nth < 1) throw std::invalid_argument("calls count from 1");
  W().throws.insert({name, nth});
}

std::vector<std::string> PendingDeletions() { return W().pendingDeletions; }
void SetStandardUser(bool standard) { W().standardUser = standard; }
void SetFreeSpace(long long bytes) { W().freeSpace = bytes; }
void SetReadersFlush(bool flush) { W().readersFlush = flush; }
void SetHardLinks(bool work) { W().hardLinks = work; }
void SetLocalTimeBias(int minutes) { W().biasMinutes = minutes; }
void SetNextTempNumber(os::UINT number) { W().nextTemp = number; }

// Counts days from the FILETIME epoch, times 86400, plus the time of day, in ticks: one second
// past the epoch gives 10,000,000.
os::FILETIME FileTime(int year, int month, int day, int hour, int minute, int second) {
  long long days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kDaysTo1601;
  long long seconds = days * 86400 + hour * 3600LL + minute * 60LL + second;
  return FromTicks(static_cast<std::uint64_t>(seconds) * kTicksPerSecond);
}

std::uint64_t Ticks(const os::FILETIME &time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Appended, so it becomes the process that ProcessById returns for its pid. The returned reference
// stays valid because processes is a list.
Process &AddProcess(os::DWORD pid, os::DWORD ppid, const std::string &exePath) {
  Process p;
  p.pid = pid;
  p.ppid = ppid;
  p.exePath = exePath;
  p.creation = FileTime(2026, 1, 15, 11, 0, 0);  // an hour before the updater
  W().processes.push_back(p);
  return W().processes.back();
}

// The own process is added by Reset; ProcessById returns the newest process with that pid.
Process &Own() { return *ProcessById(W().ownPid); }

// Makes pid the updater's parent; the parent's own parent is 1.
Process &AddParent(os::DWORD pid, const std::string &exePath) {
  Own().ppid = pid;
  return AddProcess(pid, 1, exePath);
}

Process *FindProcess(os::DWORD pid) { return ProcessById(pid); }

// Marks the current holder of the pid dead and adds a new process under the same id, created one
// second after the updater, so its creation time tells the two apart.
Process &ReuseId(os::DWORD pid, const std::string &exePath) {
  if (Process *holder = ProcessById(pid)) holder->alive = false;
  Process &next = AddProcess(pid, 1, exePath);
  next.creation = FromTicks(Ticks(Own().creation) + kTicksPerSecond);
  return next;
}

bool IsAlive(os::DWORD pid) {
  Process *p = ProcessById(pid);
  return p && Alive(*p);
}

void SetSnapshotMode(SnapshotMode mode) { W().snapshotMode = mode; }
void SetSnapshotOrder(const std::vector<os::DWORD> &pids) { W().snapshotOrder = pids; }

// Counts every kind of handle, find, pipe and job handles included.
int OpenHandleCount() { return static_cast<int>(W().handles.size()); }

// Drops every handle without an os:: call, so nothing appears in the trace.
void CloseAllHandles() { W().handles.clear(); }

// Lines such as h2 file C:\App\log.txt or h5 process 7000.
std::vector<std::string> OpenHandles() {
  static const char *const kinds[] = {"file", "find", "snapshot", "process",
                                      "thread", "pipe-read", "pipe-write"};
  std::vector<std::string> list;
  for (const auto &entry : W().handles) {
    const Handle &h = entry.second;
    std::string text = "h" + std::to_string(h.id) + " " + kinds[static_cast<int>(h.kind)];
    if (!h.path.empty()) text += " " + h.path;
    if (h.kind == Kind::Process || h.kind == Kind::Thread) text += " " + std::to_string(h.pid);
    list.push_back(text);
  }
  return list;
}

// Stored with a trailing NUL for GetCommandLineA.
void SetCommandLine(const std::string &text) {
  W().commandLine.assign(text.begin(), text.end());
  W().commandLine.push_back('\0');
}
// Records the module's folder as a folder, as Reset does for C:\App.
void SetModulePath(const std::string &path) {
  W().modulePath = path;
  // Its folder stands, as the updater's own does.
  std::string::size_type slash = path.find_last_of("\\/");
  if (slash != std::string::npos && slash > 0) AddDirectory(path.substr(0, slash));
}
void SetCurrentFolder(const std::string &path) { W().currentDirectory = path; }
std::string CurrentFolder() { return W().currentDirectory; }

// Matches names without regard to case; an existing entry keeps its first spelling and takes the
// new value.
void SetEnv(const std::string &name, const std::string &value) {
  for (auto &entry : W().environment)
    if (SameName(entry.first, name)) {
      entry.second = value;
      return;
    }
  W().environment.push_back({name, value});
}

void UnsetEnv(const std::string &name) {
  auto &env = W().environment;
  env.erase(std::remove_if(env.begin(), env.end(),
                           [&](const std::pair<std::string, std::string> &e) {
                             return SameName(e.first, name);
                           }),
            env.end());
}

void SetCodePage(os::UINT codePage) { W().codePage = codePage; }
void SetActiveCodePage(os::UINT codePage) { W().activeCodePage = codePage; }
void SetRegistryAcp(const std::string &value) {
  W().hasRegistryAcp = true;
  W().registryAcp = value;
}

long long Now() { return W().now; }

// Fills the day of the week from the date, so tests do not have to work it out.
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

// At least one reading is needed, because GetLocalTime hands out the front one and keeps the last.
void SetLocalTimes(const std::vector<os::SYSTEMTIME> &readings) {
  if (readings.empty()) throw std::invalid_argument("the local clock needs a reading");
  W().localTimes.assign(readings.begin(), readings.end());
}

void SetThreadLocale(os::LCID locale) { W().threadLocale = locale; }

// Also makes the item readable again, undoing SetLocaleItemUnreadable.
void SetLocaleItem(os::LCTYPE item, const std::string &value) {
  W().locale[item] = value;
  W().unreadable.erase(item);
}

void SetLocaleItemUnreadable(os::LCTYPE item) { W().unreadable.insert(item); }

void QueueChild(const Child &child) { W().childQueue.push_back(child); }
const std::vector<Started> &StartedChildren() { return W().started; }
void QueueShellResult(std::intptr_t result) { W().shellResults.push_back(result); }
void QueueLaunch(const Launch &launch) { W().launches.push_back(launch); }
// 0 means nothing has been launched yet.
Process *LastLaunched() { return W().lastLaunched ? ProcessById(W().lastLaunched) : nullptr; }
Process *LastLaunchedChild() {
  return W().lastLaunchedChild ? ProcessById(W().lastLaunchedChild) : nullptr;
}
os::UINT ErrorMode() { return W().errorMode; }

}  // namespace fake

// ============================================================================
// The seam.

namespace os {

using fake::Begin;
using fake::Done;
using fake::DoneH;
using fake::DoneU;
using fake::HandleText;
using fake::Hex;
using fake::Num;
using fake::Ptr;
using fake::Str;
using fake::W;

// ---- processes ----------------------------------------------------------------

DWORD GetCurrentProcessId() {
  // Never fails, so it is traced but cannot be injected.
  Begin("GetCurrentProcessId", {});
  return DoneU(W().ownPid);
}

HANDLE GetCurrentProcess() {
  Begin("GetCurrentProcess", {});
  return DoneH(reinterpret_cast<HANDLE>(fake::kPseudoHandle));
}

// The handle records the process object itself, so it keeps pointing at that process even if the
// pid is later reused.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
  if (Begin("OpenProcess", {Hex(desiredAccess), Num(inheritHandle), Num(processId)}))
    return DoneH(nullptr);
  fake::Process *p = fake::ProcessById(processId);
  // Pid 0, an unknown or dead process, and one set to refuse opening all give null.
  if (processId == 0 || !p || !fake::Alive(*p) || p->openFails) return DoneH(nullptr);
  const DWORD kBeyondLimitedQuery = ~(os::PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  // For a process limited to query, any right beyond limited query and SYNCHRONIZE is refused.
  if (p->onlyLimitedQuery && (desiredAccess & kBeyondLimitedQuery)) return DoneH(nullptr);
  fake::Handle h;
  h.kind = fake::Kind::Process;
  h.access = desiredAccess;
  h.pid = processId;
  h.process = p;
  h.inheritable = inheritHandle != 0;
  return DoneH(fake::NewHandle(h));
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  fake::World &w = W();
  if (Begin("WaitForSingleObject", {HandleText(handle), Num(milliseconds)}))
    return DoneU(WAIT_FAILED);
  fake::Handle *h = fake::Lookup(handle);
  if (!h || (h->kind != fake::Kind::Process && h->kind != fake::Kind::Thread) ||
      !fake::HasAccess(*h, SYNCHRONIZE))
    return DoneU(WAIT_FAILED);
  fake::Process *p = h->process;
  if (!p) return DoneU(WAIT_FAILED);
  // Every wait counts, whatever it returns, so endsAfterWaits can end a process on a chosen wait.
  ++p->waits;
  if (!fake::Alive(*p)) return DoneU(WAIT_OBJECT_0);
  // A process scripted to end after some waits ends during this one, having used half the timeout:
  // a 1000 ms wait moves the clock 500.
  if (p->endsAfterWaits > 0 && p->waits >= p->endsAfterWaits) {
    if (milliseconds != INFINITE) w.now += milliseconds / 2;
    p->alive = false;
    return DoneU(WAIT_OBJECT_0);
  }
  // An end within the timeout moves the clock to that moment and returns signalled: with endsAtMs
  // 300, now 100 and a 500 ms timeout, now becomes 300.
  if (p->endsAtMs >= 0 && (milliseconds == INFINITE || p->endsAtMs <= w.now + milliseconds)) {
    w.now = p->endsAtMs;
    fake::Settle();
    return DoneU(WAIT_OBJECT_0);
  }
  // An endless wait on a process that never ends would hang the test, so Hang is thrown instead.
  if (milliseconds == INFINITE)
    throw fake::Hang("WaitForSingleObject(INFINITE) on process " + std::to_string(p->pid) +
                     ", which never ends");
  // Otherwise the whole timeout passes, and the pipe writes up to then are delivered.
  w.now += milliseconds;
  fake::Settle();
  return DoneU(WAIT_TIMEOUT);
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  if (Begin("TerminateProcess", {HandleText(process), Num(exitCode)})) return Done(FALSE);
  fake::Process *p = fake::ProcessOf(process, PROCESS_TERMINATE);
  if (!p || !fake::Alive(*p)) return Done(FALSE);
  ++p->terminateCalls;
  // A process set to survive counts the call and reports success, but stays alive.
  if (p->survivesTerminate) return Done(TRUE);
  // Settled first, so writes scripted before now still land before the process dies.
  fake::Settle();
  p->alive = false;
  p->terminated = true;
  p->exitCode = exitCode;
  return Done(TRUE);
}

BOOL CloseHandle(HANDLE handle) {
  if (Begin("CloseHandle", {HandleText(handle)})) return Done(FALSE);
  std::uintptr_t key = reinterpret_cast<std::uintptr_t>(handle);
  // The pseudo handle closes successfully and stays usable.
  if (key == fake::kPseudoHandle) return Done(TRUE);
  auto it = W().handles.find(key);
  // CloseHandle refuses find handles; only FindClose removes them.
  if (it == W().handles.end() || it->second.kind == fake::Kind::Find) return Done(FALSE);
  W().handles.erase(it);
  return Done(TRUE);
}

// A job: the processes that carry its name.  Closing it ends nothing, as
// on Windows without JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE.
HANDLE CreateJobObjectA(SECURITY_ATTRIBUTES *jobAttributes, const char *name) {
  // Only an unnamed job with default attributes is made; a name or attributes give null.
  if (Begin("CreateJobObjectA", {Ptr(jobAttributes), Str(name)}) || jobAttributes || name)
    return DoneH(nullptr);
  fake::Handle h;
  h.kind = fake::Kind::Job;
  return DoneH(fake::NewHandle(h));
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) {
  if (Begin("AssignProcessToJobObject", {HandleText(job), HandleText(process)})) return Done(FALSE);
  // Settled first, so a program started up to now can be assigned.
  fake::Settle();
  fake::Process *p = fake::ProcessOf(process, PROCESS_SET_QUOTA | PROCESS_TERMINATE);
  if (!fake::LookupKind(job, fake::Kind::Job) || !p || !fake::Alive(*p)) return Done(FALSE);
  // A process's membership is the job handle's text, such as h4, so a job is known by the handle
  // it was made with.
  p->jobs.push_back(HandleText(job));
  return Done(TRUE);
}

BOOL TerminateJobObject(HANDLE job, UINT exitCode) {
  if (Begin("TerminateJobObject", {HandleText(job), Num(exitCode)})) return Done(FALSE);
  if (!fake::LookupKind(job, fake::Kind::Job)) return Done(FALSE);
  fake::Settle();
  const std::string name = HandleText(job);
  for (fake::Process &p : W().processes) {
    // Only living members are ended. A member with endsAfterJobQueries set stays alive, marked as
    // ending, until that many queries have seen it.
    if (!fake::Alive(p) || std::find(p.jobs.begin(), p.jobs.end(), name) == p.jobs.end()) continue;
    p.terminated = true;
    p.exitCode = exitCode;
    // Windows does not wait for them: a process may take its time to end.
    p.ending = p.endsAfterJobQueries != 0;
    p.alive = p.ending;
  }
  return Done(TRUE);
}

BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, void *info,
                               DWORD length, DWORD *returnLength) {
  if (Begin("QueryInformationJobObject",
            {HandleText(job), Num(infoClass), Ptr(info), Num(length), Ptr(returnLength)}))
    return Done(FALSE);
  // Only basic accounting, with a buffer of exactly its size, is answered.
  if (!fake::LookupKind(job, fake::Kind::Job) || infoClass != JobObjectBasicAccountingInformation ||
      !info || length != sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION))
    return Done(FALSE);
  fake::Settle();
  const std::string name = HandleText(job);
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION facts = {};
  for (fake::Process &p : W().processes) {
    if (std::find(p.jobs.begin(), p.jobs.end(), name) == p.jobs.end()) continue;
    ++facts.TotalProcesses;
    // An ending process whose query count has run out dies during this query.
    if (p.ending && p.alive && p.endsAfterJobQueries == 0) {
      p.alive = false;
      p.ending = false;
    }
    // Otherwise each query counts one down: with 2, the process is active in the first two queries
    // and gone by the third.
    if (p.ending && p.endsAfterJobQueries > 0) --p.endsAfterJobQueries;
    if (fake::Alive(p))
      ++facts.ActiveProcesses;
    else if (p.terminated)
      ++facts.TotalTerminatedProcesses;
  }
  std::memcpy(info, &facts, sizeof facts);
  if (returnLength) *returnLength = sizeof facts;
  fake::SetResult("1 (active " + Num(facts.ActiveProcesses) + ")");
  return TRUE;
}

BOOL GetProcessTimes(HANDLE process, FILETIME *creation, FILETIME *exit, FILETIME *kernel,
                     FILETIME *user) {
  if (Begin("GetProcessTimes", {HandleText(process)})) return Done(FALSE);
  fake::Process *p = fake::ProcessOf(process, 0);
  fake::Handle *h = fake::Lookup(process);
  // The pseudo handle, which has no entry, passes; a real handle needs either query right.
  bool rights = !h || fake::HasAccess(*h, PROCESS_QUERY_INFORMATION) ||
                fake::HasAccess(*h, os::PROCESS_QUERY_LIMITED_INFORMATION);
  if (!p || !rights || !creation || !exit || !kernel || !user) return Done(FALSE);
  *creation = p->creation;
  *exit = fake::Alive(*p) ? FILETIME{0, 0} : W().fileClock;
  *kernel = FILETIME{0, 0};
  *user = FILETIME{0, 0};
  return Done(TRUE);
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  fake::World &w = W();
  if (Begin("CreateToolhelp32Snapshot", {Hex(flags), Num(processId)}))
    return DoneH(OS_INVALID_HANDLE_VALUE);
  // Unavailable gives null and Fails gives INVALID_HANDLE_VALUE, so a caller's check of each can
  // be tested separately.
  if (w.snapshotMode == fake::SnapshotMode::Unavailable) return DoneH(nullptr);
  if (w.snapshotMode == fake::SnapshotMode::Fails) return DoneH(OS_INVALID_HANDLE_VALUE);
  fake::Handle h;
  h.kind = fake::Kind::Snapshot;
  if (flags & TH32CS_SNAPPROCESS) {
    auto add = [&](const fake::Process &p) {
      // Dead processes and those marked out of snapshots are left out; without TH32CS_SNAPPROCESS
      // the snapshot is empty.
      if (p.inSnapshot && fake::Alive(p))
        h.entries.push_back({p.pid, p.ppid, p.exePath.substr(fake::AfterSeparator(p.exePath))});
    };
    if (w.snapshotOrder.empty()) {
      for (const fake::Process &p : w.processes) add(p);
    } else {
      // Listed pids that match no process are skipped.
      for (DWORD pid : w.snapshotOrder)
        if (fake::Process *p = fake::ProcessById(pid)) add(*p);
    }
  }
  return DoneH(fake::NewHandle(h));
}

// Resets the cursor, so a second Process32First call starts the list over.
BOOL Process32First(HANDLE snapshot, PROCESSENTRY32 *entry) {
  if (Begin("Process32First", {HandleText(snapshot)})) return Done(FALSE);
  fake::Handle *h = fake::LookupKind(snapshot, fake::Kind::Snapshot);
  if (!h || !entry || entry->dwSize < sizeof(PROCESSENTRY32) || h->entries.empty())
    return Done(FALSE);
  fake::Fill(entry, h->entries[0]);
  h->cursor = 1;
  return Done(TRUE);
}

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32 *entry) {
  if (Begin("Process32Next", {HandleText(snapshot)})) return Done(FALSE);
  fake::Handle *h = fake::LookupKind(snapshot, fake::Kind::Snapshot);
  // Fails once the cursor passes the last entry, as at the end of the list.
  if (!h || !entry || entry->dwSize < sizeof(PROCESSENTRY32) || h->cursor >= h->entries.size())
    return Done(FALSE);
  fake::Fill(entry, h->entries[h->cursor++]);
  return Done(TRUE);
}

// Copies as much of the path as fits; a NUL follows only when there is room
// for it (the 8-bit psapi call behaves so).
DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, char *fileName, DWORD size) {
  if (Begin("GetModuleFileNameExA", {HandleText(process), Ptr(module), Num(size)}))
    return DoneU(0);
  fake::Process *p = fake::ProcessOf(process, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  // A module argument, a path failure set on the process, or a process marked is64Bit gives 0.
  if (!p || module || !fileName || size == 0 || p->pathFails || p->is64Bit) return DoneU(0);
  DWORD length = static_cast<DWORD>(std::min<std::size_t>(p->exePath.size(), size));
  std::memcpy(fileName, p->exePath.data(), length);
  if (length < size) fileName[length] = '\0';
  return DoneU(length);
}

// The path in UTF-16 as the 8-bit calls' code page reads it, which names a
// 64-bit process too.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, WCHAR *exeName, DWORD *size) {
  if (Begin("QueryFullProcessImageNameW",
            {HandleText(process), Hex(flags), size ? Num(*size) : "null"}))
    return Done(FALSE);
  // Either query right will do.
  fake::Process *p = fake::ProcessOf(process, os::PROCESS_QUERY_LIMITED_INFORMATION);
  if (!p) p = fake::ProcessOf(process, PROCESS_QUERY_INFORMATION);
  if (!p || flags != 0 || !exeName || !size || p->imageNameFails || p->exePath.empty())
    return Done(FALSE);
  std::u16string wide = fake::Widen(fake::ActiveCodePage(), p->exePath);
  // *size must hold the text and its NUL; on success it is set to the length without the NUL.
  if (wide.size() + 1 > *size) return Done(FALSE);
  std::memcpy(exeName, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *size = static_cast<DWORD>(wide.size());
  return Done(TRUE);
}

// ---- the process itself -----------------------------------------------------

char *GetCommandLineA() {
  // The pointer stays valid until the next SetCommandLine or Reset.
  Begin("GetCommandLineA", {});
  fake::SetResult(Str(W().commandLine.data()));
  return W().commandLine.data();
}

// A lead byte steps two bytes unless the next byte ends the text; at the terminating NUL the
// position does not move.
char *CharNextA(const char *position) {
  unsigned char c = static_cast<unsigned char>(*position);
  Begin("CharNextA", {Hex(c)});
  char *p = const_cast<char *>(position);
  if (c == 0) return p;
  if (fake::IsLeadByte(c) && p[1] != '\0') return p + 2;
  return p + 1;
}

// CP_ACP means the active code page; any other number uses that code page's own table.
char *CharNextExA(WORD codePage, const char *currentChar, DWORD flags) {
  unsigned char c = static_cast<unsigned char>(*currentChar);
  Begin("CharNextExA", {Num(codePage), Hex(c), Hex(flags)});
  char *p = const_cast<char *>(currentChar);
  if (c == 0) return p;
  UINT table = codePage == CP_ACP ? fake::ActiveCodePage() : codePage;
  if (fake::IsLeadByte(table, c) && p[1] != '\0') return p + 2;
  return p + 1;
}

// Win32 contract: when the path does not fit, size - 1 characters and a NUL
// are written and size is returned.
DWORD GetModuleFileNameA(HMODULE module, char *fileName, DWORD size) {
  if (Begin("GetModuleFileNameA", {Ptr(module), Num(size)})) return DoneU(0);
  const std::string &path = W().modulePath;
  if (module || !fileName || size == 0) return DoneU(0);
  if (path.size() < size) {
    std::memcpy(fileName, path.c_str(), path.size() + 1);
    return DoneU(static_cast<DWORD>(path.size()));
  }
  // size - 1 bytes of the path are copied before the NUL.
  std::memcpy(fileName, path.data(), size - 1);
  fileName[size - 1] = '\0';
  return DoneU(size);
}

// Throws ProcessExit, so a test regains control with the exit code instead of the process ending.
void ExitProcess(UINT exitCode) {
  Begin("ExitProcess", {Num(exitCode)});
  throw fake::ProcessExit{exitCode};
}

// Looks names up case-insensitively, with SameName.
DWORD GetEnvironmentVariableA(const char *name, char *buffer, DWORD size) {
  if (Begin("GetEnvironmentVariableA", {Str(name), Num(size)})) return DoneU(0);
  if (!name) return DoneU(0);
  for (const auto &entry : W().environment) {
    if (!fake::SameName(entry.first, name)) continue;
    DWORD length = static_cast<DWORD>(entry.second.size());
    // A null or too-small buffer gives the size needed, NUL included: 4 for a value of cmd.
    if (!buffer || length + 1 > size) return DoneU(length + 1);
    std::memcpy(buffer, entry.second.c_str(), length + 1);
    return DoneU(length);
  }
  // An unset name gives 0, and so does a set but empty value when the buffer fits.
  return DoneU(0);
}

// Only removal is supported: a null value unsets the name, and setting any value fails.
BOOL SetEnvironmentVariableA(const char *name, const char *value) {
  if (Begin("SetEnvironmentVariableA", {Str(name), Str(value)})) return Done(FALSE);
  if (!name || value) return Done(FALSE);
  fake::UnsetEnv(name);
  return Done(TRUE);
}

// Moves the clock, then delivers whatever was due during the sleep.
void Sleep(DWORD milliseconds) {
  Begin("Sleep", {Num(milliseconds)});
  W().now += milliseconds;
  fake::Settle();
}

// Cut to 32 bits, as the DWORD result requires.
DWORD GetTickCount() {
  Begin("GetTickCount", {});
  return DoneU(static_cast<DWORD>(W().now));
}

// The clock files are stamped with, which stands still.
void GetSystemTimeAsFileTime(FILETIME *systemTime) {
  Begin("GetSystemTimeAsFileTime", {});
  *systemTime = W().fileClock;
  fake::SetResult(std::to_string(fake::Ticks(*systemTime)));
}

// ---- files ----------------------------------------------------------------------

}  // namespace os

namespace fake {
namespace {

// A link reports a reparse point, plus directory for a folder link; read-only is shown only for
// plain files, and then on its own.
os::DWORD AttributesOf(const File &file) {
  if (file.isLink)
    return os::FILE_ATTRIBUTE_REPARSE_POINT | (file.isDirectory ? os::FILE_ATTRIBUTE_DIRECTORY : 0);
  if (file.isDevice) return os::FILE_ATTRIBUTE_DEVICE;
  return file.isDirectory ? os::FILE_ATTRIBUTE_DIRECTORY
         : file.readOnly  ? os::FILE_ATTRIBUTE_READONLY
                          : os::FILE_ATTRIBUTE_NORMAL;
}

// All three times are the last write time, and only the low word of the size is filled.
void FillFindData(const std::string &path, const File &file, os::WIN32_FIND_DATAA *findData) {
  std::memset(findData, 0, sizeof *findData);
  findData->dwFileAttributes = AttributesOf(file);
  findData->ftCreationTime = file.lastWrite;
  findData->ftLastAccessTime = file.lastWrite;
  findData->ftLastWriteTime = file.lastWrite;
  findData->nFileSizeLow = static_cast<os::DWORD>(file.content.size());
  std::string bare = path.substr(AfterSeparator(path));
  std::strncpy(findData->cFileName, bare.c_str(), sizeof findData->cFileName - 1);
}

}  // namespace
}  // namespace fake

namespace os {

// Searches the exact path texts: there are no folder listings, so only recorded entries are found.
HANDLE FindFirstFileA(const char *fileName, WIN32_FIND_DATAA *findData) {
  fake::World &w = W();
  if (Begin("FindFirstFileA", {Str(fileName)})) return DoneH(OS_INVALID_HANDLE_VALUE);
  if (!fileName || !findData || !*fileName || fake::TooLong(fileName))
    return DoneH(OS_INVALID_HANDLE_VALUE);
  std::string pattern = fileName;
  std::string::size_type split = fake::AfterSeparator(pattern);
  std::string dir = pattern.substr(0, split), name = pattern.substr(split);
  fake::Handle h;
  h.kind = fake::Kind::Find;
  // Without wildcards, the whole pattern must equal a recorded path.
  if (name.find_first_of("*?") == std::string::npos) {
    if (w.files.count(pattern)) h.names.push_back(pattern);
  } else {
    // Only entries directly in the pattern's folder are considered; the folder part must match
    // exactly and the name part is matched by Match.
    for (const auto &entry : w.files) {
      std::string::size_type at = fake::AfterSeparator(entry.first);
      if (entry.first.compare(0, at, dir) == 0 && at == dir.size() &&
          fake::Match(name.c_str(), entry.first.c_str() + at))
        h.names.push_back(entry.first);
    }
  }
  if (h.names.empty()) return DoneH(OS_INVALID_HANDLE_VALUE);
  // The first match fills findData now; the rest are handed out by FindNextFileA.
  fake::FillFindData(h.names[0], w.files.at(h.names[0]), findData);
  h.path = h.names[0];
  h.cursor = 1;
  return DoneH(fake::NewHandle(h));
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA *findData) {
  if (Begin("FindNextFileA", {HandleText(find)})) return Done(FALSE);
  fake::Handle *h = fake::LookupKind(find, fake::Kind::Find);
  if (!h || !findData) return Done(FALSE);
  while (h->cursor < h->names.size()) {
    const std::string &path = h->names[h->cursor++];
    auto it = W().files.find(path);
    // A name removed since the search began is skipped.
    if (it == W().files.end()) continue;
    fake::FillFindData(path, it->second, findData);
    return Done(TRUE);
  }
  return Done(FALSE);
}

BOOL FindClose(HANDLE find) {
  if (Begin("FindClose", {HandleText(find)})) return Done(FALSE);
  fake::Handle *h = fake::LookupKind(find, fake::Kind::Find);
  // Only a find handle can be closed here; any other kind fails.
  if (!h) return Done(FALSE);
  W().handles.erase(reinterpret_cast<std::uintptr_t>(find));
  return Done(TRUE);
}

// Adds the bias in ticks, so 60 minutes adds 36,000,000,000; a result before the epoch fails.
BOOL FileTimeToLocalFileTime(const FILETIME *fileTime, FILETIME *localFileTime) {
  if (Begin("FileTimeToLocalFileTime", {})) return Done(FALSE);
  if (!fileTime || !localFileTime) return Done(FALSE);
  long long ticks = static_cast<long long>(fake::Ticks(*fileTime)) +
                    W().biasMinutes * 60 * static_cast<long long>(fake::kTicksPerSecond);
  if (ticks < 0) return Done(FALSE);
  *localFileTime = fake::FromTicks(static_cast<std::uint64_t>(ticks));
  return Done(TRUE);
}

BOOL FileTimeToDosDateTime(const FILETIME *fileTime, WORD *fatDate, WORD *fatTime) {
  if (Begin("FileTimeToDosDateTime", {})) return Done(FALSE);
  if (!fileTime || !fatDate || !fatTime) return Done(FALSE);
  std::uint64_t seconds = fake::Ticks(*fileTime) / fake::kTicksPerSecond;
  long long days = static_cast<long long>(seconds / 86400) + fake::kDaysTo1601;
  int secondOfDay = static_cast<int>(seconds % 86400);
  int year, month, day;
  fake::CivilFromDays(days, year, month, day);
  // DOS dates cover the years 1980 to 2107 only.
  if (year < 1980 || year > 2107) return Done(FALSE);
  *fatDate = static_cast<WORD>(((year - 1980) << 9) | (month << 5) | day);
  *fatTime = static_cast<WORD>(((secondOfDay / 3600) << 11) | (((secondOfDay / 60) % 60) << 5) |
                               ((secondOfDay % 60) / 2));
  return Done(TRUE);
}

HANDLE CreateFileA(const char *fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES *securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  fake::World &w = W();
  if (Begin("CreateFileA", {Str(fileName), Hex(desiredAccess), Hex(shareMode),
                            Ptr(securityAttributes), Num(creationDisposition),
                            Hex(flagsAndAttributes), HandleText(templateFile)}))
    return DoneH(OS_INVALID_HANDLE_VALUE);
  if (!fileName || !*fileName || fake::TooLong(fileName)) return DoneH(OS_INVALID_HANDLE_VALUE);
  std::string path = fileName;
  auto it = w.files.find(path);
  bool writing = (desiredAccess & GENERIC_WRITE) != 0;
  // A folder opens only with backup semantics and OPEN_EXISTING; a folder link opens only when its
  // reparse point is asked for.
  if ((flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) && creationDisposition == OPEN_EXISTING) {
    // A folder is kept without its trailing separators (AddDirectory).
    std::string key = path;
    while (key.size() > 1 && (key.back() == '\\' || key.back() == '/')) key.pop_back();
    auto folder = w.files.find(key);
    if (folder != w.files.end() && folder->second.isDirectory &&
        (!folder->second.isLink || (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT))) {
      if (!fake::CanOpen(key, folder->second, desiredAccess, shareMode))
        return DoneH(OS_INVALID_HANDLE_VALUE);
      fake::Handle h;
      h.kind = fake::Kind::File;
      h.path = key;
      h.access = desiredAccess;
      h.share = shareMode;
      h.volume = folder->second.volume;
      h.index = folder->second.index;
      return DoneH(fake::NewHandle(h));
    }
  }
  if (it != w.files.end()) {
    fake::File &file = it->second;
    // An ordinary open of a folder fails.
    if (file.isDirectory) return DoneH(OS_INVALID_HANDLE_VALUE);
    if (file.isLink && !((flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) &&
                         creationDisposition == OPEN_EXISTING))
      return DoneH(OS_INVALID_HANDLE_VALUE);
    // Read-only refuses write access with access denied, and a share conflict sets a sharing
    // violation; the other refusals leave the last error unchanged.
    if (writing && file.readOnly) {
      w.lastError = ERROR_ACCESS_DENIED;
      return DoneH(OS_INVALID_HANDLE_VALUE);
    }
    if (!fake::CanOpen(path, file, desiredAccess, shareMode)) {
      w.lastError = ERROR_SHARING_VIOLATION;
      return DoneH(OS_INVALID_HANDLE_VALUE);
    }
  }
  bool exists = it != w.files.end();
  // Only three dispositions are handled; any other fails.
  switch (creationDisposition) {
    case CREATE_NEW:
      if (exists) return DoneH(OS_INVALID_HANDLE_VALUE);
      break;
    case CREATE_ALWAYS:
      break;
    case OPEN_EXISTING:
      if (!exists) return DoneH(OS_INVALID_HANDLE_VALUE);
      break;
    default:
      return DoneH(OS_INVALID_HANDLE_VALUE);
  }
  // A new file takes a fresh index and the file clock's time.
  if (!exists) {
    it = w.files.emplace(path, fake::Made()).first;
    // A template gives the file it makes its attributes; the new handle
    // writes all the same.
    if (fake::Handle *model = templateFile ? fake::LookupKind(templateFile, fake::Kind::File)
                                           : nullptr) {
      auto from = w.files.find(model->path);
      if (from != w.files.end()) it->second.readOnly = from->second.readOnly;
    }
  } else if (creationDisposition == CREATE_ALWAYS) {
    it->second.content.clear();
    fake::Touch(it->second);
  }
  fake::Handle h;
  h.kind = fake::Kind::File;
  h.path = path;
  h.access = desiredAccess;
  h.share = shareMode;
  h.volume = it->second.volume;
  h.index = it->second.index;
  h.inheritable = securityAttributes && securityAttributes->bInheritHandle;
  return DoneH(fake::NewHandle(h));
}

BOOL FlushFileBuffers(HANDLE file) {
  if (Begin("FlushFileBuffers", {HandleText(file)})) return Done(FALSE);
  fake::Handle *h = fake::LookupKind(file, fake::Kind::File);
  // Windows wants write access; a folder's handle is taken as it comes.
  if (!h || !(h->access & GENERIC_WRITE || W().readersFlush)) return Done(FALSE);
  return Done(TRUE);
}

// Looks up the handle's path as it now stands; a name that is gone fails.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION *information) {
  if (Begin("GetFileInformationByHandle", {HandleText(file)})) return Done(FALSE);
  fake::Handle *h = fake::LookupKind(file, fake::Kind::File);
  if (!h || !information) return Done(FALSE);
  auto it = W().files.find(h->path);
  if (it == W().files.end()) return Done(FALSE);
  const fake::File &f = it->second;
  std::memset(information, 0, sizeof *information);
  information->dwFileAttributes = fake::AttributesOf(f);
  information->ftLastWriteTime = f.lastWrite;
  information->dwVolumeSerialNumber = f.volume;
  information->nFileSizeLow = static_cast<DWORD>(f.content.size());
  // The link count lets a caller see that a file has other names.
  information->nNumberOfLinks = f.links;
  information->nFileIndexHigh = static_cast<DWORD>(f.index >> 32);
  information->nFileIndexLow = static_cast<DWORD>(f.index);
  return Done(TRUE);
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG *distanceHigh, DWORD moveMethod) {
  if (Begin("SetFilePointer", {HandleText(file), Num(distance),
                               distanceHigh ? Num(*distanceHigh) : "null", Num(moveMethod)}))
    return DoneU(INVALID_SET_FILE_POINTER);
  fake::Handle *h = fake::LookupKind(file, fake::Kind::File);
  if (!h) return DoneU(INVALID_SET_FILE_POINTER);
  // With a high part, distance and *distanceHigh form one 64-bit offset; without one, distance
  // alone is a signed 32-bit offset.
  long long offset = distanceHigh
                         ? static_cast<long long>((static_cast<std::uint64_t>(
                                                       static_cast<std::uint32_t>(*distanceHigh))
                                                   << 32) |
                                                  static_cast<std::uint32_t>(distance))
                         : distance;
  // Only from the end: the logic appends.
  if (moveMethod != FILE_END) return DoneU(INVALID_SET_FILE_POINTER);
  // The offset is taken from the current size: -2 on a 10-byte file gives position 8.
  long long target = static_cast<long long>(W().files[h->path].content.size()) + offset;
  if (target < 0) return DoneU(INVALID_SET_FILE_POINTER);
  h->position = static_cast<std::uint64_t>(target);
  // The high half of the new position goes back through distanceHigh, as the low half is returned.
  if (distanceHigh) *distanceHigh = static_cast<LONG>(h->position >> 32);
  return DoneU(static_cast<DWORD>(h->position));
}

BOOL WriteFile(HANDLE file, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten,
               void *overlapped) {
  fake::World &w = W();
  if (Begin("WriteFile", {HandleText(file), Num(bytesToWrite), Ptr(overlapped)})) {
    if (bytesWritten) *bytesWritten = 0;
    return Done(FALSE);
  }
  if (bytesWritten) *bytesWritten = 0;
  fake::Handle *h = fake::Lookup(file);
  if (!h || !buffer) return Done(FALSE);
  const char *bytes = static_cast<const char *>(buffer);
  // Pipe writes always succeed in full and take no free space.
  if (h->kind == fake::Kind::PipeWrite) {
    w.pipes[h->pipe].buffer.append(bytes, bytesToWrite);
    if (bytesWritten) *bytesWritten = bytesToWrite;
    return Done(TRUE);
  }
  if (h->kind != fake::Kind::File || !(h->access & GENERIC_WRITE)) return Done(FALSE);
  fake::File &target = w.files[h->path];
  // Only bytes that grow the file use free space: 10 bytes at the end of a file with 4 bytes free
  // writes 4 and fails.
  std::uint64_t end = h->position + bytesToWrite;
  std::uint64_t growth = end > target.content.size() ? end - target.content.size() : 0;
  DWORD count = bytesToWrite;
  bool full = false;
  if (w.freeSpace >= 0 && growth > static_cast<std::uint64_t>(w.freeSpace)) {
    count = static_cast<DWORD>(bytesToWrite - (growth - static_cast<std::uint64_t>(w.freeSpace)));
    full = true;
  }
  if (count > 0) {
    // Writing past the end pads the gap with zero bytes.
    if (target.content.size() < h->position + count)
      target.content.resize(static_cast<std::size_t>(h->position + count), '\0');
    target.content.replace(static_cast<std::size_t>(h->position), count, bytes, count);
    h->position += count;
    fake::Touch(target);
  }
  if (w.freeSpace >= 0) {
    std::uint64_t used = std::min<std::uint64_t>(growth, static_cast<std::uint64_t>(w.freeSpace));
    w.freeSpace -= static_cast<long long>(used);
  }
  if (bytesWritten) *bytesWritten = count;
  // A partial write reports the bytes written, and FALSE.
  return Done(full ? FALSE : TRUE);
}

BOOL ReadFile(HANDLE file, void *buffer, DWORD bytesToRead, DWORD *bytesRead, void *overlapped) {
  fake::World &w = W();
  if (Begin("ReadFile", {HandleText(file), Num(bytesToRead), Ptr(overlapped)})) {
    if (bytesRead) *bytesRead = 0;
    return Done(FALSE);
  }
  if (bytesRead) *bytesRead = 0;
  fake::Handle *h = fake::Lookup(file);
  if (!h || !buffer) return Done(FALSE);
  char *out = static_cast<char *>(buffer);
  if (h->kind == fake::Kind::File) {
    if (!(h->access & GENERIC_READ)) return Done(FALSE);
    const std::string &content = w.files[h->path].content;
    // Reading at or past the end succeeds with 0 bytes.
    std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(h->position), content.size());
    std::size_t count = std::min<std::size_t>(bytesToRead, content.size() - from);
    std::memcpy(out, content.data() + from, count);
    h->position += count;
    if (bytesRead) *bytesRead = static_cast<DWORD>(count);
    return Done(TRUE);
  }
  if (h->kind != fake::Kind::PipeRead) return Done(FALSE);
  int pipe = h->pipe;
  // For a pipe: settle, hand over buffered bytes, fail once no writer is left, or else move the
  // clock to the next event and try again.
  for (;;) {
    fake::Settle();
    std::string &data = w.pipes[pipe].buffer;
    if (!data.empty()) {
      std::size_t count = std::min<std::size_t>(bytesToRead, data.size());
      std::memcpy(out, data.data(), count);
      data.erase(0, count);
      if (bytesRead) *bytesRead = static_cast<DWORD>(count);
      return Done(TRUE);
    }
    if (fake::Writers(pipe) == 0) return Done(FALSE);  // broken pipe
    long long next = fake::NextPipeEvent(pipe);
    // Nothing will ever change this pipe, so the read would hang the test; Hang is thrown.
    if (next < 0)
      throw fake::Hang("ReadFile on a pipe that nothing will ever write to or close");
    w.now = next;
  }
}

UINT GetTempFileNameA(const char *pathName, const char *prefixString, UINT unique,
                      char *tempFileName) {
  fake::World &w = W();
  if (Begin("GetTempFileNameA", {Str(pathName), Str(prefixString), Num(unique)})) return DoneU(0);
  // The folder text plus 14 more units must fit, room for a prefix, four hex digits and .tmp.
  if (!pathName || !tempFileName || fake::Units(pathName) > fake::kMaxPath - 14) return DoneU(0);
  // At most three characters of the prefix are kept.
  std::string prefix = prefixString ? std::string(prefixString).substr(0, 3) : std::string();
  auto nameFor = [&](UINT number) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", number & 0xFFFF);
    return std::string(pathName) + prefix + hex + ".tmp";
  };
  // A number given by the caller is refused: only names the call picks itself are made.
  if (unique != 0) return DoneU(0);  // only names the call makes itself
  if (!fake::FolderStands(pathName)) return DoneU(0);
  // Number 0 is skipped, and after 0xFFFF the count wraps to 1.
  UINT number = w.nextTemp & 0xFFFF;
  if (number == 0) number = 1;
  for (int tries = 0; tries < 0xFFFF; ++tries) {
    std::string name = nameFor(number);
    if (!w.files.count(name)) {
      if (fake::TooLong(name.c_str()) || name.size() >= kPathRoom) return DoneU(0);
      // The file is made at once, so the next call picks another name.
      w.files[name] = fake::Made();
      std::memcpy(tempFileName, name.c_str(), name.size() + 1);
      w.nextTemp = number + 1;
      return DoneU(number);
    }
    number = number == 0xFFFF ? 1 : number + 1;
  }
  return DoneU(0);
}

BOOL MoveFileExA(const char *existingFileName, const char *newFileName, DWORD flags) {
  if (Begin("MoveFileExA", {Str(existingFileName), Str(newFileName), Hex(flags)}))
    return fake::Failed(fake::kErrorGenFailure);
  // An injected failure has already set kErrorGenFailure; every other result comes from Move.
  return fake::Move(existingFileName, newFileName, flags);
}

BOOL CreateHardLinkA(const char *fileName, const char *existingFileName,
                     SECURITY_ATTRIBUTES *securityAttributes) {
  fake::World &w = W();
  if (Begin("CreateHardLinkA", {Str(fileName), Str(existingFileName), Ptr(securityAttributes)}))
    return fake::Failed(fake::kErrorGenFailure);
  if (!fileName || !existingFileName || securityAttributes)
    return fake::Failed(fake::kErrorGenFailure);
  if (fake::TooLong(fileName) || fake::TooLong(existingFileName))
    return fake::Failed(fake::kErrorFilenameExcedRange);
  auto source = w.files.find(existingFileName);
  if (source == w.files.end()) return fake::Failed(fake::kErrorFileNotFound);
  // A folder cannot be linked.
  if (source->second.isDirectory) return fake::Failed(ERROR_ACCESS_DENIED);
  if (w.files.count(fileName)) return fake::Failed(fake::kErrorAlreadyExists);
  if (!w.hardLinks) return fake::Failed(fake::kErrorInvalidFunction);
  const std::string name = fileName;
  // Links stay within one volume: a recorded parent folder on another volume refuses the link.
  const std::string parent = fake::FolderKey(name.substr(0, fake::AfterSeparator(fileName)));
  auto into = w.files.find(parent);
  if (into != w.files.end() && into->second.isDirectory &&
      into->second.volume != source->second.volume)
    return fake::Failed(fake::kErrorNotSameDevice);
  // Both the source and the new name count the new link. The new entry copies the file, content
  // and index included, but none of its holds or denials.
  source->second.links += 1;
  fake::File link = source->second;
  link.held = false;
  link.denyMove = link.denyDelete = false;
  w.files[name] = link;
  return Done(TRUE);
}

BOOL DeleteFileA(const char *fileName) {
  fake::World &w = W();
  // Every refusal returns FALSE without setting the last error.
  if (Begin("DeleteFileA", {Str(fileName)})) return Done(FALSE);
  if (!fileName || fake::TooLong(fileName)) return Done(FALSE);
  auto it = w.files.find(fileName);
  if (it == w.files.end()) return Done(FALSE);
  const fake::File &file = it->second;
  if (file.isDirectory || file.readOnly || fake::Held(file) || file.denyDelete ||
      fake::OpenWithoutDeleteSharing(it->first))
    return Done(FALSE);
  const fake::File gone = file;
  w.files.erase(it);
  // The other names of a linked file keep its content and lose one link.
  fake::Unlinked(gone);
  return Done(TRUE);
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass,
                                void *information, DWORD size) {
  fake::World &w = W();
  // The argument text is built before Begin, so the trace shows the flag or attributes asked for;
  // any other class or size leaves it null and the call fails.
  std::string what = "null";
  if (information && informationClass == FileDispositionInfo && size >= sizeof(FILE_DISPOSITION_INFO))
    what = Num(static_cast<const FILE_DISPOSITION_INFO *>(information)->DeleteFile);
  if (information && informationClass == FileBasicInfo && size >= sizeof(FILE_BASIC_INFO))
    what = Hex(static_cast<const FILE_BASIC_INFO *>(information)->FileAttributes);
  if (Begin("SetFileInformationByHandle",
            {HandleText(file), Num(informationClass), what, Num(size)}))
    return Done(FALSE);
  fake::Handle *h = fake::LookupKind(file, fake::Kind::File);
  if (!h || what == "null") return fake::Failed(fake::kErrorGenFailure);
  // The handle's own object: at its name while that is still it, else
  // wherever its names were moved.
  auto it = w.files.find(h->path);
  if (it == w.files.end() || it->second.volume != h->volume || it->second.index != h->index) {
    it = w.files.end();
    for (auto at = w.files.begin(); at != w.files.end(); ++at)
      if (at->second.volume == h->volume && at->second.index == h->index) it = at;
  }
  if (it == w.files.end()) return fake::Failed(fake::kErrorFileNotFound);
  fake::File &f = it->second;
  if (informationClass == FileBasicInfo) {
    if (!(h->access & FILE_WRITE_ATTRIBUTES)) return fake::Failed(ERROR_ACCESS_DENIED);
    const DWORD attributes = static_cast<const FILE_BASIC_INFO *>(information)->FileAttributes;
    // Attributes of 0 leave read-only as it is; any other value sets it from the read-only bit.
    if (attributes != 0) f.readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    return Done(TRUE);
  }
  // Clearing the delete flag is accepted and does nothing.
  if (!static_cast<const FILE_DISPOSITION_INFO *>(information)->DeleteFile) return Done(TRUE);
  if (!(h->access & DELETE) || f.readOnly || f.denyDelete || fake::Held(f))
    return fake::Failed(ERROR_ACCESS_DENIED);
  // A folder must be empty and not in use; a file must have no handle open on its path that
  // withholds delete sharing.
  if (f.isDirectory && !f.isLink) {
    for (const auto &entry : w.files)
      if (fake::Under(entry.first, it->first)) return fake::Failed(fake::kErrorDirNotEmpty);
    if (fake::FolderInUse(it->first, true)) return fake::Failed(ERROR_SHARING_VIOLATION);
  } else if (fake::OpenWithoutDeleteSharing(it->first)) {
    return fake::Failed(ERROR_SHARING_VIOLATION);
  }
  // Windows removes the name once the last handle closes; the fake at once.
  w.files.erase(it);
  return Done(TRUE);
}

DWORD GetLastError() {
  Begin("GetLastError", {});
  return DoneU(W().lastError);
}

// ---- folders ----------------------------------------------------------------------

DWORD GetFileAttributesA(const char *fileName) {
  if (Begin("GetFileAttributesA", {Str(fileName)})) return DoneU(INVALID_FILE_ATTRIBUTES);
  if (!fileName || !*fileName || fake::TooLong(fileName)) return DoneU(INVALID_FILE_ATTRIBUTES);
  auto it = W().files.find(fake::FolderKey(fileName));
  if (it == W().files.end()) return DoneU(INVALID_FILE_ATTRIBUTES);
  if (it->first != fileName && !it->second.isDirectory) return DoneU(INVALID_FILE_ATTRIBUTES);
  return DoneU(fake::AttributesOf(it->second));
}

// Only the read-only bit is kept; a link refuses the change.
BOOL SetFileAttributesA(const char *fileName, DWORD attributes) {
  if (Begin("SetFileAttributesA", {Str(fileName), Hex(attributes)})) return Done(FALSE);
  if (!fileName || fake::TooLong(fileName)) return Done(FALSE);
  auto it = W().files.find(fileName);
  if (it == W().files.end() || it->second.isLink) return Done(FALSE);
  it->second.readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  return Done(TRUE);
}

BOOL CreateDirectoryA(const char *pathName, SECURITY_ATTRIBUTES *securityAttributes) {
  fake::World &w = W();
  if (Begin("CreateDirectoryA", {Str(pathName), Ptr(securityAttributes)})) return Done(FALSE);
  if (!pathName || !*pathName || securityAttributes) return fake::Failed(fake::kErrorGenFailure);
  if (fake::TooLong(pathName)) return fake::Failed(fake::kErrorFilenameExcedRange);
  const std::string key = fake::FolderKey(pathName);
  if (w.files.count(key)) return fake::Failed(fake::kErrorAlreadyExists);
  const std::string::size_type split = key.find_last_of("\\/");
  // The parent must stand (FolderStands); a name with no separator needs no parent.
  if (split != std::string::npos && !fake::FolderStands(key.substr(0, split)))
    return fake::Failed(fake::kErrorPathNotFound);
  fake::File folder = fake::Made();
  folder.isDirectory = true;
  // A new folder takes the volume of its recorded parent.
  if (split != std::string::npos) {
    auto parent = w.files.find(key.substr(0, split));
    if (parent != w.files.end()) folder.volume = parent->second.volume;
  }
  w.files[key] = folder;
  return Done(TRUE);
}

BOOL RemoveDirectoryA(const char *pathName) {
  fake::World &w = W();
  if (Begin("RemoveDirectoryA", {Str(pathName)})) return Done(FALSE);
  if (!pathName || fake::TooLong(pathName)) return Done(FALSE);
  const std::string key = fake::FolderKey(pathName);
  auto it = w.files.find(key);
  if (it == w.files.end() || !it->second.isDirectory) return fake::Failed(fake::kErrorPathNotFound);
  // A folder link is removed without the empty and in-use checks.
  if (!it->second.isLink) {
    for (const auto &entry : w.files)
      if (fake::Under(entry.first, key)) return fake::Failed(fake::kErrorDirNotEmpty);
    if (it->second.denyDelete || fake::FolderInUse(key, true))
      return fake::Failed(os::ERROR_SHARING_VIOLATION);
  }
  w.files.erase(it);
  return Done(TRUE);
}

namespace {

// Windows' reading of a path against the current folder: a drive's root,
// a path rooted on the current drive, a drive-relative one, or one
// relative to the current folder; "." and ".." by the text alone.
std::string FullPath(const std::string &name, const std::string &current) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  std::string joined;
  // A name starting with two separators is a UNC path and is kept as given.
  if (name.size() >= 2 && separator(name[0]) && separator(name[1]))
    joined = name;  // UNC: kept as it is
  else if (name.size() >= 3 && name[1] == ':' && separator(name[2]))
    joined = name;
  else if (name.size() >= 2 && name[1] == ':')
    joined = (current.size() >= 2 && current[0] == name[0] ? current : name.substr(0, 2)) +
             "\\" + name.substr(2);
  else if (!name.empty() && separator(name[0]))
    joined = current.substr(0, 2) + name;
  else
    joined = current + "\\" + name;
  if (joined.size() >= 2 && separator(joined[0]) && separator(joined[1])) return joined;
  const bool trailing = separator(joined.back());
  // The parts after the 3-character root are joined with backslashes; a trailing separator
  // survives unless no parts remain.
  const std::vector<std::string> parts = path_names::AfterRoot(joined, 3, separator);
  std::string full = joined.substr(0, 2) + "\\";
  for (std::size_t i = 0; i < parts.size(); ++i) full += (i ? "\\" : "") + parts[i];
  if (trailing && !parts.empty()) full += "\\";
  return full;
}

}  // namespace

DWORD GetFullPathNameA(const char *fileName, DWORD bufferLength, char *buffer, char **filePart) {
  if (Begin("GetFullPathNameA", {Str(fileName), Num(bufferLength)})) return DoneU(0);
  // filePart must be null.
  if (!fileName || !*fileName || filePart) return DoneU(0);
  const std::string full = FullPath(fileName, W().currentDirectory);
  // A small or null buffer gives the size needed, NUL included; on success the length is returned
  // without it.
  if (full.size() + 1 > bufferLength || !buffer)
    return DoneU(static_cast<DWORD>(full.size() + 1));
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  fake::SetResult(Num(static_cast<long long>(full.size())) + " " + Str(full.c_str()));
  return static_cast<DWORD>(full.size());
}

BOOL SetCurrentDirectoryA(const char *pathName) {
  fake::World &w = W();
  if (Begin("SetCurrentDirectoryA", {Str(pathName)})) return Done(FALSE);
  if (!pathName || !*pathName || fake::TooLong(pathName)) return Done(FALSE);
  const std::string key = fake::FolderKey(pathName);
  auto it = w.files.find(key);
  // A recorded entry must be a real folder, not a link; an unrecorded path is accepted wherever
  // FolderStands says it stands.
  if (it != w.files.end() ? !it->second.isDirectory || it->second.isLink
                          : !fake::FolderStands(key))
    return Done(FALSE);
  w.currentDirectory = key;
  return Done(TRUE);
}

// Gives the path the handle was opened by, but only while something stands at it; any flags other
// than 0 fail.
DWORD GetFinalPathNameByHandleA(HANDLE file, char *filePath, DWORD size, DWORD flags) {
  if (Begin("GetFinalPathNameByHandleA", {HandleText(file), Num(size), Hex(flags)})) return DoneU(0);
  fake::Handle *h = fake::LookupKind(file, fake::Kind::File);
  if (!h || flags != 0 || !W().files.count(h->path)) return DoneU(0);
  if (h->path.size() + 1 > size || !filePath) return DoneU(static_cast<DWORD>(h->path.size() + 1));
  std::memcpy(filePath, h->path.c_str(), h->path.size() + 1);
  return DoneU(static_cast<DWORD>(h->path.size()));
}

// ---- clock and locale ------------------------------------------------------------

void GetLocalTime(SYSTEMTIME *systemTime) {
  fake::World &w = W();
  Begin("GetLocalTime", {});
  *systemTime = w.localTimes.front();
  // The last reading is never removed, so every later call repeats it.
  if (w.localTimes.size() > 1) w.localTimes.pop_front();
  char text[40];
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
  if (it == w.locale.end() || w.unreadable.count(lcType) || size < 0) return Done(0);
  int needed = static_cast<int>(it->second.size()) + 1;
  // Size 0 asks for the length, NUL included: M/d/yyyy needs 9.
  if (size == 0) return Done(needed);
  if (!data || size < needed) return Done(0);
  std::memcpy(data, it->second.c_str(), static_cast<std::size_t>(needed));
  return Done(needed);
}

// ---- code pages and the registry ----------------------------------------------

UINT GetACP() {
  // The same answer as ActiveCodePage.
  Begin("GetACP", {});
  UINT answer = W().activeCodePage ? W().activeCodePage : W().codePage;
  fake::SetResult(Num(static_cast<long long>(answer)));
  return answer;
}

namespace {

// The code pages Widen and NarrowUnit handle; MultiByteToWideChar and WideCharToMultiByte fail for
// any other.
bool KnownCodePage(UINT codePage) {
  return codePage == CP_UTF8 || codePage == 1252 || codePage == 932;
}

// The bytes of one UTF-16 unit in a single-byte view of codePage; false
// when the code page lacks it.
bool NarrowUnit(UINT codePage, char16_t unit, char *byte) {
  // Under 1252, units up to 0xFF pass as Latin-1, except 0x80 to 0x9F; under 932, only ASCII
  // passes.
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
    // A negative count takes the text through its NUL, so the NUL is converted too.
    in.assign(multiByte, multiByteCount < 0 ? std::strlen(multiByte) + 1
                                            : static_cast<std::size_t>(multiByteCount));
  }
  if (Begin("MultiByteToWideChar", {Num(codePage), Hex(flags), Str(in.c_str()), Num(wideCount)}))
    return Done(0);
  if (!multiByte || !KnownCodePage(codePage) || multiByteCount == 0 || wideCount < 0)
    return Done(0);
  std::u16string out = fake::Widen(codePage, in);
  int needed = static_cast<int>(out.size());
  // A count of 0 asks for the size; a short buffer gives 0.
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
  std::u16string in(wide, wideCount < 0 ? std::char_traits<char16_t>::length(wide) + 1
                                        : static_cast<std::size_t>(wideCount));
  std::string out;
  bool usedDefault = false;
  if (codePage == CP_UTF8) {
    out = fake::EncodeUtf8(in);
  } else {
    // Units the code page lacks become the first byte of the default text, or ? when none is
    // given.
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
// The one key handle that RegOpenKeyExA gives out; RegQueryValueExA and RegCloseKey accept only
// it.
std::uintptr_t const kFakeKey = 0x5EC0;
}  // namespace

LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, DWORD desired, HKEY *result) {
  if (Begin("RegOpenKeyExA", {Ptr(key), subKey ? Str(subKey) : "null", Hex(options), Hex(desired)}))
    return static_cast<LONG>(Done(kFileNotFound));
  // Only the code-page key under HKEY_LOCAL_MACHINE opens, and only after SetRegistryAcp.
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
  if (key != reinterpret_cast<HKEY>(kFakeKey) || reserved || !valueName ||
      std::string(valueName) != "ACP")
    return static_cast<LONG>(Done(kFileNotFound));
  const std::string &value = W().registryAcp;
  DWORD needed = static_cast<DWORD>(value.size() + 1);
  if (type) *type = REG_SZ;
  if (!dataSize) return static_cast<LONG>(Done(data ? 87 : ERROR_SUCCESS));
  // The size reported always includes the NUL, 5 for 1252; a buffer too small for it gives
  // kMoreData.
  DWORD room = *dataSize;
  *dataSize = needed;
  if (!data) return static_cast<LONG>(Done(ERROR_SUCCESS));
  if (room < needed) return static_cast<LONG>(Done(kMoreData));
  std::memcpy(data, value.c_str(), needed);
  return static_cast<LONG>(Done(ERROR_SUCCESS));
}

LONG RegCloseKey(HKEY key) {
  Begin("RegCloseKey", {Ptr(key)});
  return static_cast<LONG>(Done(key == reinterpret_cast<HKEY>(kFakeKey) ? ERROR_SUCCESS : 6));
}

// ---- child processes and pipes ---------------------------------------------------

BOOL CreatePipe(HANDLE *readPipe, HANDLE *writePipe, SECURITY_ATTRIBUTES *pipeAttributes,
                DWORD size) {
  // Both ends go into the trace result, so a test can name the handles a later call was given.
  fake::World &w = W();
  std::string sa = pipeAttributes ? "sa{" + Num(pipeAttributes->nLength) + ", " +
                                        Ptr(pipeAttributes->lpSecurityDescriptor) + ", " +
                                        Num(pipeAttributes->bInheritHandle) + "}"
                                  : "null";
  if (Begin("CreatePipe", {sa, Num(size)})) return Done(FALSE);
  if (!readPipe || !writePipe) return Done(FALSE);
  int pipe = w.nextPipe++;
  w.pipes[pipe] = fake::Pipe();
  bool inherit = pipeAttributes && pipeAttributes->bInheritHandle;
  fake::Handle read;
  read.kind = fake::Kind::PipeRead;
  read.pipe = pipe;
  read.inheritable = inherit;
  // The write end copies the read end's pipe and inheritability; SetHandleInformation can later
  // change either end alone.
  fake::Handle write = read;
  write.kind = fake::Kind::PipeWrite;
  *readPipe = fake::NewHandle(read);
  *writePipe = fake::NewHandle(write);
  fake::SetResult("1 (" + HandleText(*readPipe) + ", " + HandleText(*writePipe) + ")");
  return TRUE;
}

BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags) {
  if (Begin("SetHandleInformation", {HandleText(object), Hex(mask), Hex(flags)}))
    return Done(FALSE);
  fake::Handle *h = fake::Lookup(object);
  if (!h) return Done(FALSE);
  // Only the inherit flag is kept; other bits of mask are ignored.
  if (mask & HANDLE_FLAG_INHERIT) h->inheritable = (flags & HANDLE_FLAG_INHERIT) != 0;
  return Done(TRUE);
}

BOOL CreateProcessA(const char *applicationName, char *commandLine,
                    SECURITY_ATTRIBUTES *processAttributes, SECURITY_ATTRIBUTES *threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, void *environment,
                    const char *currentDirectory, STARTUPINFOA *startupInfo,
                    PROCESS_INFORMATION *processInformation) {
  fake::World &w = W();
  std::string si = "null";
  if (startupInfo)
    si = "si{cb=" + Num(startupInfo->cb) + ", flags=" + Hex(startupInfo->dwFlags) +
         ", in=" + HandleText(startupInfo->hStdInput) + ", out=" +
         HandleText(startupInfo->hStdOutput) + ", err=" + HandleText(startupInfo->hStdError) + "}";
  bool injected = Begin("CreateProcessA",
                        {Str(applicationName), Str(commandLine), Ptr(processAttributes),
                         Ptr(threadAttributes), Num(inheritHandles), Hex(creationFlags),
                         Ptr(environment), Str(currentDirectory), si, Ptr(processInformation)});
  // A record is kept for every call, started or not, so tests can inspect its arguments.
  fake::Started record;
  record.applicationNull = applicationName == nullptr;
  if (applicationName) record.applicationName = applicationName;
  record.commandLineNull = commandLine == nullptr;
  if (commandLine) record.commandLine = commandLine;
  record.processAttributesNull = processAttributes == nullptr;
  record.threadAttributesNull = threadAttributes == nullptr;
  record.inheritHandles = inheritHandles;
  record.creationFlags = creationFlags;
  record.environmentNull = environment == nullptr;
  record.currentDirectoryNull = currentDirectory == nullptr;
  record.startupInfoNull = startupInfo == nullptr;
  if (startupInfo) {
    record.startupInfo = *startupInfo;
    record.stdInput = HandleText(startupInfo->hStdInput);
    record.stdOutput = HandleText(startupInfo->hStdOutput);
    record.stdError = HandleText(startupInfo->hStdError);
  }
  fake::Child script;
  // A script is used up only by a call that is not injected; when none is queued, a default Child
  // is used.
  if (!injected && !w.childQueue.empty()) {
    script = w.childQueue.front();
    w.childQueue.pop_front();
  }
  // As on Linux: the program comes from the command line, the child gets
  // our environment and folder, for nothing else is ever asked for.
  std::string program = fake::ProgramOf(record.commandLine);
  // Any argument beyond the command line, or a program known to be missing by Missing, makes the
  // start fail.
  if (injected || script.failsToStart || !processInformation || applicationName || !commandLine ||
      environment || currentDirectory || fake::Missing(program)) {
    w.started.push_back(record);
    return Done(FALSE);
  }
  fake::Process &child = fake::AddProcess(w.nextChildPid++, w.ownPid, program);
  // Started now, so after the updater: the virtual clock counts from its
  // creation.
  child.creation = fake::FromTicks(fake::Ticks(fake::Own().creation) +
                                   static_cast<std::uint64_t>(w.now + 1) * 10000);
  // An endsAfterMs below 0 means the child runs until it is ended.
  child.endsAtMs = script.endsAfterMs < 0 ? -1 : w.now + script.endsAfterMs;
  fake::ChildState state;
  state.pid = child.pid;
  state.startMs = w.now;
  for (fake::ChildWrite write : script.writes) {
    write.atMs += w.now;
    state.writes.push_back(write);
  }
  state.delivered.assign(state.writes.size(), false);
  // Without inheritHandles the child holds no pipe, and all its writes are dropped.
  if (inheritHandles) {
    for (const auto &entry : w.handles)
      if (entry.second.kind == fake::Kind::PipeWrite && entry.second.inheritable)
        state.heldPipes.push_back(entry.second.pipe);
    if (startupInfo && (startupInfo->dwFlags & STARTF_USESTDHANDLES)) {
      fake::Handle *out = fake::LookupKind(startupInfo->hStdOutput, fake::Kind::PipeWrite);
      if (out && out->inheritable) state.outputPipe = out->pipe;
    }
  }
  w.children.push_back(state);
  fake::Handle process;
  process.kind = fake::Kind::Process;
  process.access = fake::kProcessAllAccess;
  process.pid = child.pid;
  process.process = &child;
  fake::Handle thread = process;
  thread.kind = fake::Kind::Thread;
  processInformation->hProcess = fake::NewHandle(process);
  processInformation->hThread = fake::NewHandle(thread);
  processInformation->dwProcessId = child.pid;
  processInformation->dwThreadId = child.pid + 1;
  record.started = true;
  record.pid = child.pid;
  w.started.push_back(record);
  // Settled at once, so writes scripted at 0 ms land before the call returns.
  fake::Settle();
  fake::SetResult("1 (" + HandleText(processInformation->hProcess) + ", " +
                  HandleText(processInformation->hThread) + ")");
  return TRUE;
}

BOOL PeekNamedPipe(HANDLE pipe, void *buffer, DWORD bufferSize, DWORD *bytesRead,
                   DWORD *totalBytesAvail, DWORD *bytesLeftThisMessage) {
  fake::World &w = W();
  if (Begin("PeekNamedPipe", {HandleText(pipe), Num(bufferSize)})) return Done(FALSE);
  fake::Handle *h = fake::LookupKind(pipe, fake::Kind::PipeRead);
  if (!h) return Done(FALSE);
  fake::Settle();
  const std::string &data = w.pipes[h->pipe].buffer;
  // An empty pipe with no writer left fails, as a broken pipe would; otherwise the call never
  // blocks or moves the clock.
  if (data.empty() && fake::Writers(h->pipe) == 0) return Done(FALSE);
  DWORD count = static_cast<DWORD>(std::min<std::size_t>(bufferSize, data.size()));
  if (buffer && count) std::memcpy(buffer, data.data(), count);
  if (bytesRead) *bytesRead = buffer ? count : 0;
  if (totalBytesAvail) *totalBytesAvail = static_cast<DWORD>(data.size());
  if (bytesLeftThisMessage) *bytesLeftThisMessage = 0;
  fake::SetResult("1 (avail " + Num(static_cast<long long>(data.size())) + ")");
  return TRUE;
}

// ---- shell ---------------------------------------------------------------------

HINSTANCE ShellExecuteA(HWND owner, const char *operation, const char *file,
                        const char *parameters, const char *directory, int showCommand) {
  fake::World &w = W();
  if (Begin("ShellExecuteA", {Ptr(owner), Str(operation), Str(file), Str(parameters),
                              Str(directory), Num(showCommand)}))
    return DoneH(nullptr);
  // Windows under Wine answers SE_ERR_FNF for a missing folder too.  As
  // on Linux, only "open" is known.
  std::intptr_t result = !file || fake::Missing(file) ? 2 : 42;
  if (operation && *operation && std::string(operation) != "open") result = 31;
  // A queued result replaces the computed one, whatever the file or verb.
  if (!w.shellResults.empty()) {
    result = w.shellResults.front();
    w.shellResults.pop_front();
  }
  fake::SetResult(Num(result));
  return reinterpret_cast<HINSTANCE>(result);
}

BOOL ShellExecuteExA(SHELLEXECUTEINFOA *info) {
  fake::World &w = W();
  if (Begin("ShellExecuteExA", {Hex(info->fMask), Ptr(info->hwnd), Str(info->lpVerb),
                                Str(info->lpFile), Str(info->lpParameters),
                                Str(info->lpDirectory), Num(info->nShow)})) {
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>(8));
    info->hProcess = nullptr;
    return Done(FALSE);
  }
  fake::Launch launch;
  launch.endsAfterMs = 0;  // unscripted, a program ends at once with 0
  const char *file = info->lpFile;
  launch.result = !file || fake::Missing(file) ? 2 : 42;
  if (info->lpVerb && *info->lpVerb && std::string(info->lpVerb) != "open") launch.result = 31;
  // A queued launch replaces every default, the result included.
  if (!w.launches.empty()) {
    launch = w.launches.front();
    w.launches.pop_front();
  }
  info->hInstApp = reinterpret_cast<HINSTANCE>(launch.result);
  info->hProcess = nullptr;
  // A result of 32 or below is a failure, and no process is made.
  if (launch.result <= 32) {
    fake::SetResult("0 (" + Num(launch.result) + ")");
    return FALSE;
  }
  std::string process = "none";
  // A process is made only when the caller asked for its handle and the launch does not set
  // noProcess.
  if (!launch.noProcess && (info->fMask & SEE_MASK_NOCLOSEPROCESS)) {
    fake::Process &p = fake::AddProcess(w.nextLaunchPid++, w.ownPid, file ? file : "");
    p.creation = w.fileClock;
    p.exitCode = launch.exitCode;
    p.errorMode = w.errorMode;
    p.endsAfterJobQueries = launch.endsAfterJobQueries;
    // The default endsAfterMs of 0 ends the process at the current moment, so it is already dead
    // when the call returns.
    if (launch.endsAfterMs >= 0) p.endsAtMs = w.now + launch.endsAfterMs;
    w.lastLaunched = p.pid;
    // Files and a child that appear later are queued for Settle.
    if (launch.leavesAfterMs >= 0) w.timedFiles.push_back({w.now + launch.leavesAfterMs, launch.leaves});
    if (launch.startsChildAfterMs >= 0)
      w.timedChildren.push_back({w.now + launch.startsChildAfterMs, p.pid});
    fake::Handle h;
    h.kind = fake::Kind::Process;
    h.access = fake::kProcessAllAccess;  // as the shell hands it over
    h.pid = p.pid;
    h.process = &p;
    info->hProcess = fake::NewHandle(h);
    process = HandleText(info->hProcess);
  }
  fake::SetResult("1 (" + Num(launch.result) + ", process " + process + ")");
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD *exitCode) {
  if (Begin("GetExitCodeProcess", {HandleText(process)})) return Done(FALSE);
  fake::Process *p = fake::ProcessOf(process, PROCESS_QUERY_INFORMATION);
  if (!p || !exitCode) return Done(FALSE);
  const DWORD kStillActive = 259;
  *exitCode = fake::Alive(*p) ? kStillActive : p->exitCode;
  fake::SetResult("1 (" + Num(*exitCode) + ")");
  return TRUE;
}

UINT SetErrorMode(UINT mode) {
  Begin("SetErrorMode", {Hex(mode)});
  const UINT previous = W().errorMode;
  W().errorMode = mode;
  fake::SetResult(Hex(previous));
  return previous;
}

}  // namespace os

// The fake speaks Windows paths, with '/' accepted as Windows accepts it.

bool CopyFolderAccess(os::HANDLE from, os::HANDLE to) {
  // Copies the fake's access record from one file or folder to another; the target handle needs
  // both READ_CONTROL and WRITE_DAC.
  if (fake::Begin("CopyFolderAccess", {fake::HandleText(from), fake::HandleText(to)}))
    return fake::Done(os::FALSE) != 0;
  fake::Handle *source = fake::LookupKind(from, fake::Kind::File);
  fake::Handle *target = fake::LookupKind(to, fake::Kind::File);
  auto &files = fake::W().files;
  if (!source || !target || !files.count(source->path) || !files.count(target->path) ||
      (target->access & (os::READ_CONTROL | os::WRITE_DAC)) != (os::READ_CONTROL | os::WRITE_DAC))
    return fake::Done(os::FALSE) != 0;
  files[target->path].access = files[source->path].access;
  return fake::Done(os::TRUE) != 0;
}

// Lists every other living process whose program is one of the files, or that holds one of them;
// the list is cleared first.
bool ProcessesHoldingFiles(const std::vector<std::string> &files, std::vector<os::DWORD> *pids) {
  if (fake::Begin("ProcessesHoldingFiles", {fake::Num(static_cast<long long>(files.size()))}))
    return fake::Done(os::FALSE) != 0;
  fake::World &w = fake::W();
  pids->clear();
  const std::set<std::string> wanted(files.begin(), files.end());
  for (const fake::Process &p : w.processes) {
    if (p.pid == w.ownPid || !fake::Alive(p)) continue;
    bool holds = wanted.count(p.exePath) != 0;
    for (const std::string &path : wanted) {
      auto it = w.files.find(path);
      if (it != w.files.end() && it->second.holder == p.pid && fake::Held(it->second)) holds = true;
    }
    if (holds) pids->push_back(p.pid);
  }
  return fake::Done(os::TRUE) != 0;
}

FileOwner OwnerOfFile(os::HANDLE file) {
  const char *names[] = {"self", "administrator", "other", "unknown"};
  auto done = [&](FileOwner owner) {
    fake::SetResult(names[static_cast<int>(owner)]);
    return owner;
  };
  // An injected failure answers Unknown, as does a handle without read, write or READ_CONTROL
  // access, or one whose file is gone from its path.
  if (fake::Begin("OwnerOfFile", {fake::HandleText(file)})) return done(FileOwner::Unknown);
  fake::Handle *h = fake::LookupKind(file, fake::Kind::File);
  auto &files = fake::W().files;
  auto it = h ? files.find(h->path) : files.end();
  if (!h || !(h->access & (os::GENERIC_READ | os::GENERIC_WRITE | os::READ_CONTROL)) ||
      it == files.end())
    return done(FileOwner::Unknown);
  return done(it->second.owner);
}

bool OthersMayChange(os::HANDLE file) {
  auto done = [](bool others) {
    fake::SetResult(others ? "1" : "0");
    return others;
  };
  // Every failure path, injected or not, answers true.
  if (fake::Begin("OthersMayChange", {fake::HandleText(file)})) return done(true);
  fake::Handle *h = fake::LookupKind(file, fake::Kind::File);
  auto &files = fake::W().files;
  auto it = h ? files.find(h->path) : files.end();
  if (!h || !(h->access & (os::GENERIC_READ | os::GENERIC_WRITE)) || it == files.end())
    return done(true);
  return done(it->second.othersMayChange);
}
