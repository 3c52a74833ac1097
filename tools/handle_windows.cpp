// "handle.exe" for Windows: which processes use a file or a folder.  It
// needs no administrator right and shows nothing: it looks at what the
// user may look at.
//
//   handle.exe <name>
//
// Five banner lines, then one line per process and path that uses <name>:
// "<process name> pid: <pid> type: <how> <path>", processes in pid order,
// or the line "No matching handles found." when there is none.  <how> is
//   Program  the process runs it
//   Module   the process has it loaded
//   File     the process has it open (a handle)
//   Folder   the process has a folder open that is it or lies inside it:
//            its current folder, as a rule
//   In use   the Restart Manager says the process uses it (what the tool
//            cannot see itself: another bitness's modules, a process it
//            may not open)
// A bare name (no '\', '/' or ':') stands for every item of that name,
// wherever it lies, and for whatever lies inside a folder of that name: the
// updater passes the bare name of a held file or folder, and the tool runs
// in whatever folder the updater was started in.  A path stands for that
// item and what lies inside it.  Names are compared as Windows compares
// them, without regard to case.
//
// Where it looks, in every process it may open but its own, cheapest and
// likeliest first: the program (QueryFullProcessImageNameW); the open files
// and folders (the system's handle table from NtQuerySystemInformation,
// each handle duplicated into this process and named by
// GetFinalPathNameByHandleW; a process's current folder is such a handle);
// the loaded modules (ToolHelp; a 32-bit tool sees no module of a 64-bit
// process); then the Restart Manager for the files found, and for a bare
// name the files of that name in the current folder, the tool's folder and
// the one above it.
//
// The whole answer goes out in one write and fits the one read of 4096
// bytes that the updater makes (owner_answer.h, shared with the Linux tool).
// It is written within kBudgetMs of the start, whatever the system does: a
// handle whose naming blocks (a pipe with a read pending can hold every
// query of its file object) is left to its thread after kStallMs and the
// others named on another; what was not looked at in time is counted in a
// first line of its own, "Search cut short after ...", and handles that
// never answered in one after it, "Not named: ...".  Text is in the system's code page ('?' for what it
// lacks), as the updater's log lines are.
//
// Exit code: 0 with an answer, 1 without an argument (banner and usage).
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "owner_answer.h"
#include "platform/win32/lookup.h"
#include "platform/win32/restart_manager.h"

namespace {

// Within the 5 s that the updater waits for the interpreter that runs us,
// with room to write the answer and end.
const DWORD kBudgetMs = 4000;
// When no handle has been named for this long, the namer at work is left
// to its handle and another goes on with the next.
const DWORD kStallMs = 250;
// Once every handle is taken, the ones still out are waited for this long
// after the last name came (a loaded machine answers slowly, a pending read
// never).
const DWORD kLastWaitMs = 1000;
// Paths longer than this, in UTF-16 units, are shown by their head and tail.
const std::size_t kShownPath = 400;
// Files handed to the Restart Manager, one session each.
const std::size_t kMostAsked = 16;
// A path asked about (by hand) is resolved within this, or taken as it is.
const long kResolveMs = 1000;

const char kBanner[] =
    "handle.exe for Windows 1.0 - lists the processes that hold a file open\r\n"
    "Copyright (C) the updater project authors. Part of the updater.\r\n"
    "\r\n"
    "Reads the programs, modules and open handles of every process it may look at.\r\n"
    "\r\n";

enum Kind { kProgram, kModule, kFile, kFolder, kInUse };
const char *const kKindText[] = {"Program", "Module", "File", "Folder", "In use"};

using win32::Lookup;

// Runs work on a thread of its own and waits for it up to ms: false when it
// has not ended by then, and it is left behind with its argument.  For
// whatever may block on a file system (a network one that has gone away).
bool RunBounded(LPTHREAD_START_ROUTINE work, void *argument, long ms) {
  if (ms <= 0) return false;
  HANDLE thread = CreateThread(nullptr, 0, work, argument, 0, nullptr);
  if (thread == nullptr) return false;
  const bool ended = WaitForSingleObject(thread, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return ended;
}

// ---- Vista's calls and ntdll's, bound at start --------------------------------

typedef BOOL(WINAPI *ImageNameProc)(HANDLE, DWORD, LPWSTR, PDWORD);
typedef DWORD(WINAPI *FinalPathProc)(HANDLE, LPWSTR, DWORD, DWORD);
typedef int(WINAPI *CompareOrdinalProc)(LPCWCH, int, LPCWCH, int, BOOL);
typedef DWORD(WINAPI *ModuleNameProc)(HANDLE, HMODULE, LPWSTR, DWORD);
typedef LONG(NTAPI *QuerySystemProc)(ULONG, PVOID, ULONG, PULONG);
typedef LONG(NTAPI *QueryObjectProc)(HANDLE, ULONG, PVOID, ULONG, PULONG);

struct Calls {
  ImageNameProc imageName = nullptr;
  FinalPathProc finalPath = nullptr;
  CompareOrdinalProc compareOrdinal = nullptr;
  ModuleNameProc moduleName = nullptr;
  QuerySystemProc querySystem = nullptr;
  QueryObjectProc queryObject = nullptr;
};
Calls calls;

void BindCalls() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  calls.imageName = Lookup<ImageNameProc>(kernel, "QueryFullProcessImageNameW");
  calls.finalPath = Lookup<FinalPathProc>(kernel, "GetFinalPathNameByHandleW");
  calls.compareOrdinal = Lookup<CompareOrdinalProc>(kernel, "CompareStringOrdinal");
  calls.moduleName = Lookup<ModuleNameProc>(kernel, "K32GetModuleFileNameExW");
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  calls.querySystem = Lookup<QuerySystemProc>(ntdll, "NtQuerySystemInformation");
  calls.queryObject = Lookup<QueryObjectProc>(ntdll, "NtQueryObject");
}

// ---- names ------------------------------------------------------------------------

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool SameName(const wchar_t *a, std::size_t aLength, const wchar_t *b, std::size_t bLength) {
  if (calls.compareOrdinal)
    return calls.compareOrdinal(a, static_cast<int>(aLength), b, static_cast<int>(bLength), TRUE) ==
           CSTR_EQUAL;
  if (aLength != bLength) return false;
  if (aLength == 0) return true;
  std::wstring x(a, aLength), y(b, bLength);
  LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, a, static_cast<int>(aLength), &x[0],
               static_cast<int>(aLength));
  LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, b, static_cast<int>(bLength), &y[0],
               static_cast<int>(bLength));
  return x == y;
}

// A path as a user spells it: "\\?\C:\x" is "C:\x", "\\?\UNC\s\x" is "\\s\x".
std::wstring Plain(std::wstring path) {
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\\\" + path.substr(8);
  if (path.compare(0, 4, L"\\\\?\\") == 0) return path.substr(4);
  return path;
}

// A full path as the wide calls take it at any length.
std::wstring Openable(const std::wstring &path) {
  if (path.size() < MAX_PATH || path.compare(0, 2, L"\\\\") == 0) return path;
  return L"\\\\?\\" + path;
}

std::wstring WithoutTrailingSeparators(std::wstring path) {
  while (path.size() > 1 && IsSeparator(path.back()) && path[path.size() - 2] != L':')
    path.pop_back();
  return path;
}

// What the tool is asked about.
struct Query {
  std::wstring name;  // a bare name: any component of a path
  std::wstring path;  // else a full path: it, and what lies inside it
};

bool Matches(const Query &query, const std::wstring &plainPath) {
  if (!query.path.empty()) {
    const std::wstring &p = query.path;
    if (plainPath.size() < p.size() || !SameName(plainPath.data(), p.size(), p.data(), p.size()))
      return false;
    return plainPath.size() == p.size() || IsSeparator(plainPath[p.size()]) ||
           IsSeparator(p.back());
  }
  std::size_t start = 0;
  while (start <= plainPath.size()) {
    std::size_t end = start;
    while (end < plainPath.size() && !IsSeparator(plainPath[end])) ++end;
    if (SameName(plainPath.data() + start, end - start, query.name.data(), query.name.size()))
      return true;
    start = end + 1;
  }
  return false;
}

struct NtName {
  USHORT length, room;  // in bytes
  PWSTR buffer;
};

// "X:" for each drive letter, by the device it stands for
// ("\Device\HarddiskVolume1"), as QueryDosDevice tells; made once, before
// the namers start.
const std::vector<std::pair<std::wstring, std::wstring>> &Drives() {
  static std::vector<std::pair<std::wstring, std::wstring>> drives;
  static bool made = false;
  if (made) return drives;
  made = true;
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    const wchar_t drive[] = {letter, L':', L'\0'};
    wchar_t device[1024];
    if (QueryDosDeviceW(drive, device, 1024)) drives.push_back({device, drive});
  }
  return drives;
}

// The object manager's name of an open file as a user spells it: Wine's
// "\??\Z:\x" is "Z:\x"; Windows' "\Device\HarddiskVolume2\x" is "C:\x"
// where C: stands for that volume, "\Device\Mup\s\x" is "\\s\x".
std::wstring DosName(const std::wstring &nt) {
  if (nt.compare(0, 8, L"\\??\\UNC\\") == 0) return L"\\\\" + nt.substr(8);
  if (nt.compare(0, 4, L"\\??\\") == 0) return nt.substr(4);
  if (nt.compare(0, 12, L"\\Device\\Mup\\") == 0) return L"\\\\" + nt.substr(12);
  for (const auto &drive : Drives()) {
    const std::wstring &device = drive.first;
    if (nt.size() > device.size() && nt[device.size()] == L'\\' &&
        nt.compare(0, device.size(), device) == 0)
      return drive.second + nt.substr(device.size());
  }
  return std::wstring();
}

// The final path of an open handle, without "\\?\"; empty when it has none.
// Windows gives the size it needs when the room is short.  Wine fails with
// ERROR_MORE_DATA instead, and for a path past MAX_PATH whatever the room:
// then the object manager's name is asked for.
std::wstring FinalPath(HANDLE handle) {
  if (calls.finalPath) {
    std::vector<wchar_t> buffer(MAX_PATH);
    while (buffer.size() <= 65536) {
      DWORD length = calls.finalPath(handle, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
      if (length > 0 && length < buffer.size()) return Plain(std::wstring(buffer.data(), length));
      if (length == 0 && GetLastError() != ERROR_MORE_DATA) break;
      buffer.resize(std::max<std::size_t>(length + 1, buffer.size() * 4));
    }
  }
  if (!calls.queryObject) return std::wstring();
  std::vector<ULONG_PTR> room((sizeof(NtName) + 65536 * sizeof(wchar_t)) / sizeof(ULONG_PTR));
  ULONG needed = 0;
  const ULONG kObjectNameInformation = 1;
  if (calls.queryObject(handle, kObjectNameInformation, room.data(),
                        static_cast<ULONG>(room.size() * sizeof(ULONG_PTR)), &needed) < 0)
    return std::wstring();
  const NtName *name = reinterpret_cast<const NtName *>(room.data());
  if (name->buffer == nullptr || name->length == 0) return std::wstring();
  return DosName(std::wstring(name->buffer, name->length / sizeof(wchar_t)));
}

struct Resolving {
  std::wstring full, final;
};

DWORD WINAPI Resolve(void *argument) {
  Resolving *resolving = static_cast<Resolving *>(argument);
  HANDLE item = CreateFileW(Openable(resolving->full).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (item != INVALID_HANDLE_VALUE) {
    resolving->final = FinalPath(item);
    CloseHandle(item);
  }
  return 0;
}

Query MakeQuery(const std::wstring &argument) {
  Query query;
  if (argument.find_first_of(L"\\/:") == std::wstring::npos) {
    query.name = argument;
    return query;
  }
  // The item's own final path where it can be opened (links and short names
  // resolved as the handles of its users give them), else the full path.
  std::wstring full = argument;
  DWORD length = GetFullPathNameW(argument.c_str(), 0, nullptr, nullptr);
  if (length > 0) {
    std::vector<wchar_t> buffer(length + 1);
    DWORD got = GetFullPathNameW(argument.c_str(), static_cast<DWORD>(buffer.size()),
                                 buffer.data(), nullptr);
    if (got > 0 && got < buffer.size()) full.assign(buffer.data(), got);
  }
  Resolving *resolving = new Resolving{full, std::wstring()};
  if (RunBounded(Resolve, resolving, kResolveMs)) {
    if (!resolving->final.empty()) full = resolving->final;
    delete resolving;
  }
  query.path = WithoutTrailingSeparators(Plain(full));
  return query;
}

// Text in the system's code page, as the updater's log lines are.
std::string Narrow(const std::wstring &text) {
  if (text.empty()) return std::string();
  const bool utf8 = GetACP() == CP_UTF8;  // the system-wide UTF-8 setting
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const char *fallback = utf8 ? nullptr : "?";
  int size = WideCharToMultiByte(CP_ACP, flags, text.data(), static_cast<int>(text.size()), nullptr,
                                 0, fallback, nullptr);
  if (size <= 0) return std::string(text.size(), '?');
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, flags, text.data(), static_cast<int>(text.size()), &out[0], size,
                      fallback, nullptr);
  return out;
}

// A long path by its head and tail, never cutting a surrogate pair, so that
// a line stays a small part of the answer.
std::wstring Shown(const std::wstring &path) {
  if (path.size() <= kShownPath) return path;
  std::size_t head = 100, tail = path.size() - (kShownPath - 100);
  if (IS_HIGH_SURROGATE(path[head - 1])) --head;
  if (IS_LOW_SURROGATE(path[tail])) ++tail;
  return path.substr(0, head) + L"..." + path.substr(tail);
}

// ---- what was found ----------------------------------------------------------------

struct Found {
  DWORD pid;
  Kind kind;
  std::wstring path;
  bool operator<(const Found &o) const {
    return std::tie(pid, kind, path) < std::tie(o.pid, o.kind, o.path);
  }
};

// Made at its first use, as nothing of the tool runs before main().
std::set<Found> &FoundSoFar() {
  static std::set<Found> found;
  return found;
}

void Note(const Query &query, DWORD pid, Kind kind, const std::wstring &rawPath) {
  std::wstring path = Plain(rawPath);
  if (!path.empty() && Matches(query, path)) FoundSoFar().insert({pid, kind, path});
}

// ---- programs and modules ----------------------------------------------------------

std::wstring ProgramOf(HANDLE process) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (int round = 0; round < 3 && calls.imageName; ++round) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (calls.imageName(process, 0, buffer.data(), &size)) return std::wstring(buffer.data(), size);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    buffer.resize(buffer.size() * 4);
  }
  return std::wstring();
}

// ToolHelp gives all modules in one snapshot; its room for a path is
// MAX_PATH, so a path that fills it is asked for again, whole.
void NoteModules(const Query &query, DWORD pid, HANDLE process, const std::wstring &program) {
  HANDLE snapshot = INVALID_HANDLE_VALUE;
  for (int round = 0; round < 3 && snapshot == INVALID_HANDLE_VALUE; ++round) {
    snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid);
    if (snapshot == INVALID_HANDLE_VALUE && GetLastError() != ERROR_BAD_LENGTH) return;
  }
  if (snapshot == INVALID_HANDLE_VALUE) return;  // another bitness, or gone
  MODULEENTRY32W module;
  module.dwSize = sizeof module;
  for (BOOL more = Module32FirstW(snapshot, &module); more; more = Module32NextW(snapshot, &module)) {
    std::wstring path(module.szExePath, wcsnlen(module.szExePath, MAX_PATH));
    if (path.size() >= MAX_PATH - 1 && calls.moduleName) {
      std::vector<wchar_t> whole(32768);
      DWORD length = calls.moduleName(process, module.hModule, whole.data(),
                                      static_cast<DWORD>(whole.size()));
      if (length > 0 && length < whole.size()) path.assign(whole.data(), length);
    }
    if (!program.empty() && SameName(path.data(), path.size(), program.data(), program.size()))
      continue;  // the program itself, named as such
    Note(query, pid, kModule, path);
  }
  CloseHandle(snapshot);
}

// ---- the handle table --------------------------------------------------------------

// SystemExtendedHandleInformation (64), and the older SystemHandleInformation
// (16), whose 16-bit process ids serve only where no id is larger.
struct ExtendedEntry {
  PVOID object;
  ULONG_PTR pid;
  ULONG_PTR handle;
  ULONG access;
  USHORT creatorBackTrace;
  USHORT type;
  ULONG attributes;
  ULONG reserved;
};
struct ExtendedTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  ExtendedEntry entries[1];
};
struct ShortEntry {
  USHORT pid;
  USHORT creatorBackTrace;
  UCHAR type;
  UCHAR attributes;
  USHORT handle;
  PVOID object;
  ULONG access;
};
struct ShortTable {
  ULONG count;
  ShortEntry entries[1];
};

struct Entry {
  DWORD pid;
  ULONG_PTR handle;
  unsigned type;
};

const LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

bool QueryTable(ULONG tableClass, std::vector<char> *buffer) {
  if (!calls.querySystem) return false;
  buffer->resize(1 << 20);
  for (int round = 0; round < 8; ++round) {
    ULONG needed = 0;
    LONG status = calls.querySystem(tableClass, buffer->data(), static_cast<ULONG>(buffer->size()),
                                    &needed);
    if (status >= 0) return true;
    if (status != kInfoLengthMismatch || buffer->size() >= (256u << 20)) return false;
    // Handles come and go between the calls: some room to spare.
    buffer->resize(std::max<std::size_t>(buffer->size() * 2, needed + (64u << 10)));
  }
  return false;
}

std::vector<Entry> HandleTable() {
  std::vector<Entry> entries;
  std::vector<char> buffer;
  if (QueryTable(64, &buffer)) {
    const ExtendedTable *table = reinterpret_cast<const ExtendedTable *>(buffer.data());
    const std::size_t room =
        (buffer.size() - offsetof(ExtendedTable, entries)) / sizeof(ExtendedEntry);
    for (std::size_t i = 0; i < table->count && i < room; ++i)
      entries.push_back({static_cast<DWORD>(table->entries[i].pid), table->entries[i].handle,
                         table->entries[i].type});
    if (!entries.empty()) return entries;
  }
  if (QueryTable(16, &buffer)) {
    const ShortTable *table = reinterpret_cast<const ShortTable *>(buffer.data());
    const std::size_t room = (buffer.size() - offsetof(ShortTable, entries)) / sizeof(ShortEntry);
    for (std::size_t i = 0; i < table->count && i < room; ++i)
      entries.push_back({table->entries[i].pid, table->entries[i].handle, table->entries[i].type});
  }
  return entries;
}

// ---- naming handles on threads that may be left behind -----------------------------
//
// A query on a handle of a synchronous pipe (or a device) waits while
// another thread of its owner has a read pending on it, for as long as that
// takes.  So handles are named by namer threads, each taking the next
// handle in turn.  When none is named for kStallMs, the namer at work is
// taken to be stuck: it names no more after the handle it holds, and a new
// one goes on with the next.  A slow handle's name still counts when it
// comes before the naming ends: at the deadline, or kLastWaitMs after the
// last name once every handle is taken.

struct Work {
  DWORD pid;
  HANDLE handle;  // our duplicate
  std::wstring path;  // set when it matches
  bool folder;
  bool taken;  // a namer has it
  bool named;
};

struct Naming {
  CRITICAL_SECTION lock;
  const Query *query = nullptr;
  std::vector<Work> work;
  std::size_t next = 0;   // the next handle to take
  std::size_t named = 0;  // how many are named
  unsigned generation = 0;
  bool closed = false;  // the deadline has come: nothing more is taken
};

// Made at its first use, as nothing of the tool runs before main(), and
// never destroyed: a namer left stuck on a handle may still read it while
// the process ends.
Naming &SharedNaming() {
  static Naming *const naming = new Naming;
  return *naming;
}

struct NamerStart {
  unsigned generation;
};

// Whether a matching handle is a folder's.  A current folder's handle has
// no right to read attributes, so its path is asked as well.
bool IsFolder(HANDLE handle, const std::wstring &path) {
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileInformationByHandle(handle, &information))
    return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  DWORD attributes = GetFileAttributesW(Openable(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

DWORD WINAPI Namer(void *argument) {
  Naming &naming = SharedNaming();
  const unsigned generation = static_cast<NamerStart *>(argument)->generation;
  delete static_cast<NamerStart *>(argument);
  for (;;) {
    EnterCriticalSection(&naming.lock);
    if (naming.closed || generation != naming.generation || naming.next >= naming.work.size()) {
      LeaveCriticalSection(&naming.lock);
      return 0;
    }
    const std::size_t at = naming.next++;
    naming.work[at].taken = true;
    HANDLE handle = naming.work[at].handle;
    LeaveCriticalSection(&naming.lock);

    std::wstring path;
    bool folder = false;
    if (GetFileType(handle) == FILE_TYPE_DISK) {
      path = FinalPath(handle);
      if (!path.empty() && Matches(*naming.query, path)) {
        folder = IsFolder(handle, path);
      } else {
        path.clear();
      }
    }

    EnterCriticalSection(&naming.lock);
    if (!naming.closed) {
      naming.work[at].path = path;
      naming.work[at].folder = folder;
      naming.work[at].named = true;
      ++naming.named;
    }
    LeaveCriticalSection(&naming.lock);
  }
}

bool StartNamer(unsigned generation) {
  NamerStart *start = new NamerStart{generation};
  HANDLE thread = CreateThread(nullptr, 64 * 1024, Namer, start,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    delete start;
    return false;
  }
  CloseHandle(thread);
  return true;
}

// Names naming.work until all is named or the deadline has come; then
// nothing more is taken.
void NameAll(DWORD deadline) {
  Naming &naming = SharedNaming();
  if (!StartNamer(naming.generation)) return;
  std::size_t lastNamed = 0;
  DWORD lastProgress = GetTickCount();
  for (;;) {
    Sleep(5);
    const DWORD now = GetTickCount();
    EnterCriticalSection(&naming.lock);
    const bool done = naming.named == naming.work.size();
    bool over = static_cast<long>(deadline - now) <= 0;
    bool stuck = false;
    if (done || over) {
      naming.closed = true;
    } else if (naming.named != lastNamed) {
      lastNamed = naming.named;
      lastProgress = now;
    } else if (now - lastProgress >= kStallMs && naming.next < naming.work.size()) {
      stuck = true;  // the namer at work stops after the handle it holds
      ++naming.generation;
      lastProgress = now;
    } else if (now - lastProgress >= kLastWaitMs && naming.next >= naming.work.size()) {
      naming.closed = true;  // all taken; the ones still out do not answer
      over = true;
    }
    const unsigned generation = naming.generation;
    LeaveCriticalSection(&naming.lock);
    if (done || over) return;
    if (stuck && !StartNamer(generation)) {
      EnterCriticalSection(&naming.lock);
      naming.closed = true;
      LeaveCriticalSection(&naming.lock);
      return;
    }
  }
}

// ---- the Restart Manager -----------------------------------------------------------

// What the Restart Manager is asked, on a thread that may be left behind:
// looking at files may block as well as asking.
struct Asking {
  Query query;
  std::vector<std::wstring> found;  // paths found so far
  std::vector<std::wstring> files;
  std::vector<std::vector<unsigned long>> users;  // per file
};

bool IsFile(const std::wstring &path) {
  DWORD attributes = GetFileAttributesW(Openable(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring FolderOf(const std::wstring &path) {
  std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::wstring CurrentFolder() {
  DWORD length = GetCurrentDirectoryW(0, nullptr);
  if (length == 0) return std::wstring();
  std::vector<wchar_t> buffer(length + 1);
  DWORD got = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
  return got > 0 && got < buffer.size() ? WithoutTrailingSeparators(std::wstring(buffer.data(), got))
                                        : std::wstring();
}

std::wstring OwnPath() {
  std::vector<wchar_t> buffer(32768);
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return length > 0 && length < buffer.size() ? std::wstring(buffer.data(), length) : std::wstring();
}

// The files to ask about: those found, and for a bare name the ones of that
// name where the updater and its application lie as a rule.
DWORD WINAPI AskRestartManager(void *argument) {
  Asking *asking = static_cast<Asking *>(argument);
  std::vector<std::wstring> &files = asking->files;
  auto add = [&files](const std::wstring &path) {
    if (files.size() >= kMostAsked || path.empty() || !IsFile(path)) return;
    for (const std::wstring &known : files)
      if (SameName(known.data(), known.size(), path.data(), path.size())) return;
    files.push_back(path);
  };
  if (!asking->query.path.empty()) {
    add(asking->query.path);
  } else {
    const std::wstring own = FolderOf(Plain(OwnPath()));
    for (const std::wstring &folder : {CurrentFolder(), own, FolderOf(own)})
      if (!folder.empty()) add(folder + L"\\" + asking->query.name);
  }
  for (const std::wstring &path : asking->found) add(path);
  asking->users.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    restart_manager::Holders({files[i].c_str()}, &asking->users[i]);
  return 0;
}

void AskTheRestartManager(const Query &query, DWORD deadline) {
  Asking *asking = new Asking;
  asking->query = query;
  for (const Found &f : FoundSoFar()) asking->found.push_back(f.path);
  // A Restart Manager that does not answer in time is not waited for.
  if (!RunBounded(AskRestartManager, asking, static_cast<long>(deadline - GetTickCount()))) return;
  const DWORD self = GetCurrentProcessId();
  for (std::size_t i = 0; i < asking->files.size(); ++i) {
    for (unsigned long pid : asking->users[i]) {
      if (pid == self) continue;
      bool known = false;
      for (const Found &f : FoundSoFar())
        known = known || (f.pid == pid && SameName(f.path.data(), f.path.size(),
                                                   asking->files[i].data(),
                                                   asking->files[i].size()));
      if (!known) FoundSoFar().insert({static_cast<DWORD>(pid), kInUse, asking->files[i]});
    }
  }
  delete asking;
}

// ---- the whole look ---------------------------------------------------------------

struct Process {
  std::wstring name;
  HANDLE handle = nullptr;  // null when it may not be opened
  std::wstring program;
};

HANDLE OpenToLook(DWORD pid) {
  const DWORD wishes[] = {
      PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE,
      PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE,
      PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_DUP_HANDLE,
      PROCESS_QUERY_LIMITED_INFORMATION,
  };
  for (DWORD access : wishes)
    if (HANDLE process = OpenProcess(access, FALSE, pid)) return process;
  return nullptr;
}

std::map<DWORD, Process> Processes() {
  std::map<DWORD, Process> processes;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return processes;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == 0 || entry.th32ProcessID == self) continue;
    processes[entry.th32ProcessID].name.assign(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH));
  }
  CloseHandle(snapshot);
  return processes;
}

bool Over(DWORD deadline) { return static_cast<long>(deadline - GetTickCount()) <= 0; }

// The open handles of the processes open to us, each of a file's type
// duplicated and named in the time left: what is named goes with what was
// found so far; *left counts those never asked, *stuck those that did not
// answer.
void LookAtHandles(const Query &query, const std::map<DWORD, Process> &processes, DWORD deadline,
                   std::size_t *left, std::size_t *stuck) {
  Naming &naming = SharedNaming();
  // The handle table's type number for files: the one of a file handle of
  // our own, open while the table is taken.
  HANDLE own = CreateFileW(OwnPath().c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  std::vector<Entry> table = HandleTable();
  bool typeKnown = false;
  unsigned fileType = 0;
  for (const Entry &entry : table)
    if (own != INVALID_HANDLE_VALUE && entry.pid == GetCurrentProcessId() &&
        entry.handle == reinterpret_cast<ULONG_PTR>(own)) {
      fileType = entry.type;
      typeKnown = true;
    }
  if (own != INVALID_HANDLE_VALUE) CloseHandle(own);
  InitializeCriticalSection(&naming.lock);
  naming.query = &query;
  for (const Entry &entry : table) {
    if (typeKnown && entry.type != fileType) continue;
    auto process = processes.find(entry.pid);
    if (process == processes.end() || process->second.handle == nullptr) continue;
    HANDLE copy = nullptr;
    if (DuplicateHandle(process->second.handle, reinterpret_cast<HANDLE>(entry.handle),
                        GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
      naming.work.push_back({entry.pid, copy, std::wstring(), false, false, false});
  }
  if (!Over(deadline)) NameAll(deadline);
  EnterCriticalSection(&naming.lock);
  naming.closed = true;
  for (const Work &work : naming.work) {
    if (!work.named) ++(work.taken ? *stuck : *left);
    if (work.named && !work.path.empty())
      FoundSoFar().insert({work.pid, work.folder ? kFolder : kFile, work.path});
  }
  LeaveCriticalSection(&naming.lock);
}

// How many of each the time did not reach.
struct NotReached {
  std::size_t programs = 0, handles = 0, handlesStuck = 0, modules = 0;
};

// The answer's lines: what the time did not reach, then each holder found.
std::vector<std::string> AnswerLines(const std::map<DWORD, Process> &processes,
                                     const NotReached &left) {
  std::vector<std::string> lines;
  std::string cut;
  auto add = [&cut](std::size_t count, const char *what) {
    if (count == 0) return;
    cut += (cut.empty() ? "" : ", ") + std::to_string(count) + what;
  };
  add(left.programs, " processes");
  add(left.handles, " open handles");
  add(left.modules, " processes' modules");
  if (!cut.empty())
    lines.push_back("Search cut short after " + std::to_string(kBudgetMs) +
                    " ms: not looked at: " + cut);
  if (left.handlesStuck > 0)
    lines.push_back("Not named: " + std::to_string(left.handlesStuck) +
                    " open handles that did not answer (a read pending on them)");
  for (const Found &f : FoundSoFar()) {
    auto process = processes.find(f.pid);
    const std::wstring name = process != processes.end() ? process->second.name : L"?";
    lines.push_back(Narrow(name) + " pid: " + std::to_string(f.pid) + " type: " +
                    kKindText[f.kind] + " " + Narrow(Shown(f.path)));
  }
  return lines;
}

// Cheapest and likeliest first: the programs, then the open handles, then
// the modules, then the Restart Manager, each as far as the time allows.
std::vector<std::string> Look(const Query &query, DWORD started) {
  const DWORD deadline = started + kBudgetMs;
  std::map<DWORD, Process> processes = Processes();
  NotReached left;

  for (auto &p : processes) {
    if (Over(deadline)) {
      ++left.programs;
      continue;
    }
    p.second.handle = OpenToLook(p.first);
    if (p.second.handle == nullptr) continue;  // not ours to look at
    p.second.program = Plain(ProgramOf(p.second.handle));
    Note(query, p.first, kProgram, p.second.program);
  }

  LookAtHandles(query, processes, deadline, &left.handles, &left.handlesStuck);

  for (auto &p : processes) {
    if (p.second.handle == nullptr) continue;
    if (Over(deadline)) {
      ++left.modules;
      continue;
    }
    NoteModules(query, p.first, p.second.handle, p.second.program);
  }

  AskTheRestartManager(query, deadline);
  return AnswerLines(processes, left);
}

// One write, untranslated: the updater reads the first block only.
void WriteOut(const std::string &text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE)
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  const DWORD started = GetTickCount();
  // No window, ever: not for a drive without a medium that a path names,
  // nor for a fault.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  if (argc < 2 || argv[1][0] == L'\0') {
    WriteOut(std::string(kBanner) + "Usage: handle.exe <file name or path>\r\n");
    return 1;
  }
  BindCalls();
  std::string answer;
  try {
    Drives();  // made before any thread reads it
    // Kept to the end: a namer left behind may still read it.
    static Query query;
    query = MakeQuery(argv[1]);
    answer = owner_answer::Answer(kBanner, Look(query, started));
  } catch (...) {  // out of memory: what the runtime would say goes nowhere
    answer = std::string(kBanner) + "Search failed: out of memory\r\n";
  }
  WriteOut(answer);
  // Namers left behind, blocked on a handle, end with the process.
  ExitProcess(0);
}
