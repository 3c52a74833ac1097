// What the fake's rooms share: the scripted world, the call trace's
// records and the handle table, for platform/fake/ alone (tests read the
// world through fake.h).
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/civil_date.h"
#include "platform/fake/fake.h"
#include "platform/lead_bytes.h"

namespace fake {

const std::uintptr_t kPseudoHandle = static_cast<std::uintptr_t>(-1);
const std::size_t kMaxPath = 260;

enum class Kind { File, Find, Snapshot, Process, Thread, PipeRead, PipeWrite, Job };

struct SnapshotEntry {
  os::DWORD pid, ppid;
  std::string exeName;
};

struct Handle {
  Kind kind;
  int id;  // the n of h<n>
  std::string path;             // File
  // File: the object opened, by its volume and index, which a handle keeps
  // while a process the fake does not stop (a Linux one under Wine) moves
  // names around it.
  os::DWORD volume = 0;
  std::uint64_t index = 0;
  std::uint64_t position = 0;   // File
  os::DWORD access = 0;         // File, Process, Thread
  os::DWORD share = 0;          // File
  os::DWORD pid = 0;            // Process, Thread
  Process *process = nullptr;   // Process, Thread: the object, not the id
  std::vector<SnapshotEntry> entries;  // Snapshot
  std::size_t cursor = 0;              // Snapshot, Find
  std::vector<std::string> names;      // Find: every path that matched
  int pipe = -1;                // PipeRead, PipeWrite
  bool inheritable = false;
};

struct Pipe {
  std::string buffer;
};

// A started child's script, bound to the world's clock.
struct ChildState {
  os::DWORD pid;
  long long startMs;
  std::vector<ChildWrite> writes;  // atMs made absolute
  std::vector<bool> delivered;
  int outputPipe = -1;
  std::vector<int> heldPipes;  // write ends it inherited
};

struct FailRule {
  bool always = false;
  std::set<int> nth;
};

struct World {
  std::vector<Call> trace;
  std::map<std::string, int> callNumbers;
  std::map<std::string, FailRule> failures;
  std::map<std::pair<std::string, int>, std::function<void()>> hooks;
  struct MatchingHook {
    std::string name;
    std::function<bool(const std::vector<std::string> &)> match;
    std::function<void()> action;
  };
  std::vector<MatchingHook> matchingHooks;
  std::set<std::pair<std::string, int>> throws;
  std::function<void()> pendingHook;

  std::map<std::string, File> files;
  std::vector<std::string> pendingDeletions;
  bool standardUser = false;
  long long freeSpace = -1;
  bool readersFlush = false;
  bool hardLinks = true;
  os::FILETIME fileClock = {};
  long long biasMinutes = 0;
  os::UINT nextTemp = 1;
  std::uint64_t nextIndex = 0;

  std::map<std::uintptr_t, Handle> handles;
  int nextHandleId = 1;
  std::map<int, Pipe> pipes;
  int nextPipe = 1;

  std::list<Process> processes;
  os::DWORD ownPid = 4242;
  SnapshotMode snapshotMode = SnapshotMode::Normal;
  std::vector<os::DWORD> snapshotOrder;

  std::vector<char> commandLine;
  std::string modulePath;
  std::string currentDirectory = "C:\\App";
  os::DWORD lastError = 0;
  std::vector<std::pair<std::string, std::string>> environment;
  os::UINT codePage = 1252;
  os::UINT activeCodePage = 0;
  bool hasRegistryAcp = false;
  std::string registryAcp;

  long long now = 100000;
  std::deque<os::SYSTEMTIME> localTimes;
  os::LCID threadLocale = 0x409;
  std::map<os::LCTYPE, std::string> locale;
  std::set<os::LCTYPE> unreadable;

  std::deque<Child> childQueue;
  std::vector<ChildState> children;
  std::vector<Started> started;
  os::DWORD nextChildPid = 7000;

  std::deque<std::intptr_t> shellResults;
  std::deque<Launch> launches;
  os::DWORD nextLaunchPid = 9001;
  os::DWORD lastLaunched = 0;
  os::UINT errorMode = 0;
  // Files that come into being at a moment of the virtual clock.
  std::vector<std::pair<long long, std::string>> timedFiles;
  // Programs that a launched one starts at a moment: (moment, its pid).
  std::vector<std::pair<long long, os::DWORD>> timedChildren;
  os::DWORD lastLaunchedChild = 0;
};

World &W();

// ---- calendar (fake_state.cpp) ----------------------------------------------

using civil::CivilFromDays;
using civil::DaysFromCivil;

extern const long long kDaysTo1601;
const std::uint64_t kTicksPerSecond = 10000000ULL;

os::FILETIME FromTicks(std::uint64_t ticks);
int DayOfWeek(int year, int month, int day);

// ---- text of arguments, tracing, handles (fake_state.cpp) --------------------

std::string Str(const char *text);
std::string Num(long long value);
std::string Hex(os::DWORD value);
std::string Ptr(const void *p);
std::string HandleText(os::HANDLE h);
bool Begin(const char *name, std::vector<std::string> args);
void SetResult(const std::string &text);
os::BOOL Done(os::BOOL value);
os::DWORD DoneU(os::DWORD value);
os::HANDLE DoneH(os::HANDLE value);
os::HANDLE NewHandle(Handle h);
Handle *Lookup(os::HANDLE h);
Handle *LookupKind(os::HANDLE h, Kind kind);

// ---- text in code pages (fake_state.cpp) -------------------------------------

using codepage::IsLeadByte;
std::u16string DecodeUtf8(const std::string &in);
std::string EncodeUtf8(const std::u16string &in);
std::u16string Widen(os::UINT codePage, const std::string &text);
os::UINT ActiveCodePage();
std::size_t Units(const std::string &text);
bool TooLong(const char *path);

// ---- files (fake_files.cpp) --------------------------------------------------

std::string::size_type AfterSeparator(const std::string &path);
bool Held(const File &file);
int Missing(const std::string &path);

// ---- processes (fake_processes.cpp) ------------------------------------------

bool Alive(const Process &p);
void Settle();
int Writers(int pipe);
long long NextPipeEvent(int pipe);

// ---- system (fake_system.cpp) ------------------------------------------------

bool IsLeadByte(unsigned char c);
void DefaultLocale();

}  // namespace fake

// The seam's calls in every room record and answer through these.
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
}  // namespace os
