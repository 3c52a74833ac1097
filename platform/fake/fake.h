// A scriptable, deterministic, in-memory world behind platform.h, for tests.
//
// Nothing here touches a real file, process or clock.  A test calls Reset()
// (normally in its fixture's SetUp), arranges the world through the functions
// below, runs the logic, and then looks at the world and at the call trace.
//
// What the world holds after Reset():
//   own process   pid 4242, parent 0, created 2026-01-15 12:00:00 UTC
//   module path   "C:\App\updater.exe"; command line "updater.exe"
//   environment   ComSpec = "C:\windows\system32\cmd.exe"
//   code page     single-byte (1252), which GetACP answers; no registry
//                 value for the system's code page
//   local clock   one reading, 2026-01-15 (Thursday) 14:30:45.250, repeated
//   locale        English (US) items: "M/d/yyyy", "/", ":", 12-hour clock,
//                 no leading zero, marker after, "AM" / "PM", English names
//   snapshot      every live process, in the order added
//   files         the folder "C:\App" alone; files written get the file
//                 clock 2026-01-15 12:00, which GetSystemTimeAsFileTime
//                 answers too (it stands still)
//   ShellExecuteA answers 42; CreateProcessA starts a child that writes
//                 nothing and ends at once.  Both refuse a file known to be
//                 missing (in an added folder that holds no such file, or
//                 in a folder known missing): ShellExecuteA answers 2.
//                 CreateProcessA refuses an application name, environment
//                 or folder, and, like the Linux backend, ShellExecuteA
//                 answers 31 to another verb
//
// Paths are matched byte for byte (no case folding, no normalising); there is
// no directory tree: a file needs no parent directory to exist.  A folder's
// entries are the paths that begin with its path and a separator:
// MoveFileExA of a folder takes them all along, and, as on Windows, fails
// (ERROR_ACCESS_DENIED) while anything inside is open or held, or is some
// process's program or current folder.  DeleteFileA and RemoveDirectoryA
// work while every handle on the name shares deletion (Windows removes the
// name once the last one closes; the fake at once).  A file made with a
// template gets the template's read-only attribute.
// SetFileInformationByHandle acts on the file or folder its handle was
// opened on (by volume and index), wherever a test has since moved its name
// behind the fake's back, as a Linux process can under Wine.  The updater's own current folder
// is "C:\App" after Reset().
// GetTempFileNameA fails only for a folder known to be missing: one inside
// an added folder (AddDirectory) that was neither added nor holds a file.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake {

// Thrown where a real program would block for ever: a wait or a read that
// nothing in the script can ever end.  Lets a test fail instead of hanging.
struct Hang : std::runtime_error {
  explicit Hang(const std::string &what) : std::runtime_error(what) {}
};
// Thrown by os::ExitProcess so that a test can see the code and go on.
struct ProcessExit {
  os::UINT code;
};

void Reset();

// ---- call trace -------------------------------------------------------------
// Every os call appends one record.  Arguments are rendered as text:
// strings in double quotes (raw bytes, no escaping), null pointers as null,
// numbers in decimal, flag and access masks as 0x..., handles as h<n> (0 for
// a null handle, -1 for INVALID_HANDLE_VALUE and the current-process pseudo
// handle).  result is rendered the same way.
struct Call {
  std::string name;
  std::vector<std::string> args;
  std::string result;
  bool injected = false;  // made to fail by FailCall
  std::string Text() const;  // name(arg, arg) = result
};
const std::vector<Call> &Trace();
std::vector<Call> CallsTo(const std::string &name);
int CountOf(const std::string &name);
// The names of all calls in order, leaving out the chatty CharNextA and
// CharNextExA.
std::vector<std::string> Names();
std::string TraceText();  // one Text() per line, for failure messages
void ClearTrace();        // forgets records; call numbers for FailCall go on

// ---- failure injection ------------------------------------------------------
// A failing call returns its documented failure value and changes nothing.
// nth counts the calls of that name since Reset(), from 1.  Naming a
// function that cannot fail, or no os function at all, throws
// std::invalid_argument.
void FailCall(const std::string &name);
void FailCall(const std::string &name, int nth);
// Runs action once the nth call of name has returned, just before the next
// os call: the way to change the world between two steps of the logic
// (a parent that ends after its path was read, a file that vanishes).
void After(const std::string &name, int nth, std::function<void()> action);
// The same once the first call of name whose arguments (as the trace
// renders them) match has returned: the moment a call on one path is made.
void AfterMatching(const std::string &name,
                   std::function<bool(const std::vector<std::string> &args)> match,
                   std::function<void()> action);
// Makes the nth call of name throw std::bad_alloc as it starts, before it
// changes anything: a failure that no return value reports, such as memory
// running out.  Any os function may be named.
void ThrowFrom(const std::string &name, int nth);

// ---- files -----------------------------------------------------------------
struct File {
  std::string content;
  bool isDirectory = false;
  os::FILETIME lastWrite = {};
  bool readOnly = false;  // opens for writing and deletion fail; moves work
  // Another process has the file open with these rights and share mode.
  // While held, moves and deletion fail too (no one shares deletion).
  bool held = false;
  os::DWORD heldAccess = 0;
  os::DWORD heldShare = 0;
  bool denyMove = false;    // MoveFileExA of it fails, as source or target
  bool denyDelete = false;  // DeleteFileA of it fails
  // What GetFileInformationByHandle tells: the volume the file lies on, and
  // an index that a moved file keeps and a file made anew never shares.
  os::DWORD volume = 1;
  std::uint64_t index = 0;
  // What OwnerOfFile tells, and the link count GetFileInformationByHandle
  // gives.
  FileOwner owner = FileOwner::Self;
  os::DWORD links = 1;
  // What OthersMayChange tells: someone besides the owner, the user and the
  // administrator may write it (a folder: what it holds).
  bool othersMayChange = false;
  // A symbolic link: CREATE_NEW refuses it, and it opens only with
  // FILE_FLAG_OPEN_REPARSE_POINT (its handle's attributes then say
  // FILE_ATTRIBUTE_REPARSE_POINT); no other open follows it anywhere.
  // A link that names a folder: attributes REPARSE_POINT | DIRECTORY; only
  // RemoveDirectoryA takes it away (the link, never anything it names).
  bool isLink = false;
  // A device (Windows shows one with FILE_ATTRIBUTE_DEVICE, as the posix
  // backend shows a FIFO, socket or device node).
  bool isDevice = false;
  // The access list a folder has, as CopyFolderAccess copies it.
  std::string access;
  // The process that holds it (Restart Manager's answer), and the moment
  // of the virtual clock at which the hold ends by itself (-1: never).
  os::DWORD holder = 0;
  long long heldUntilMs = -1;

  File &HeldBy(os::DWORD access, os::DWORD share) {
    held = true;
    heldAccess = access;
    heldShare = share;
    return *this;
  }
};
File &AddFile(const std::string &path, const std::string &content = std::string());
// A folder opens through CreateFileA only with FILE_FLAG_BACKUP_SEMANTICS
// and OPEN_EXISTING, by its path with or without trailing separators; its
// handle can be flushed when opened for writing.
File &AddDirectory(const std::string &path);
File *FindFile(const std::string &path);  // null when there is none
bool Exists(const std::string &path);
std::string Content(const std::string &path);  // throws std::out_of_range when missing
void RemoveFile(const std::string &path);
std::vector<std::string> Paths();  // every path, sorted
// MoveFileExA(x, null, MOVEFILE_DELAY_UNTIL_REBOOT) records x here.
std::vector<std::string> PendingDeletions();
// The updater runs as a standard user (or an administrator's filtered token
// under UAC), not as the administrator it is after Reset() (as Wine runs
// every program): MoveFileExA(x, null, MOVEFILE_DELAY_UNTIL_REBOOT) then
// fails with ERROR_ACCESS_DENIED and records nothing.
void SetStandardUser(bool standard);
// Free bytes for file growth; a write that needs more writes what fits and
// fails.  Negative: unlimited (the default).
void SetFreeSpace(long long bytes);
// Whether FlushFileBuffers works through a handle open only for reading:
// Windows refuses it (the default), Linux's fsync does not.
void SetReadersFlush(bool flush);
// Whether CreateHardLinkA works (NTFS, the default) or fails with
// ERROR_INVALID_FUNCTION, as on FAT.  A link is a second entry with the
// file's volume and index and a link count one higher on both; each keeps
// its own content and attributes from then on (no test writes through
// one and reads the other).
void SetHardLinks(bool work);
// FileTimeToLocalFileTime adds this many minutes (default 0).
void SetLocalTimeBias(int minutes);
// The unique number that GetTempFileNameA tries first (default 1).
void SetNextTempNumber(os::UINT number);

// A FILETIME for a UTC calendar time (years 1601 on).
os::FILETIME FileTime(int year, int month, int day, int hour = 0, int minute = 0,
                      int second = 0);
std::uint64_t Ticks(const os::FILETIME &time);

// ---- processes -------------------------------------------------------------
struct Process {
  os::DWORD pid = 0;
  os::DWORD ppid = 0;
  std::string exePath;   // GetModuleFileNameExA's answer; may exceed 260
  os::FILETIME creation = {};
  bool alive = true;
  int endsAfterWaits = 0;          // >0: ends during its Nth wait; 0: not by itself
  long long endsAtMs = -1;         // >=0: ends when the virtual clock reaches it
  bool survivesTerminate = false;  // TerminateProcess says yes, nothing happens
  bool openFails = false;          // OpenProcess of it gives 0
  bool pathFails = false;          // GetModuleFileNameExA of it gives 0
  // A 64-bit program seen from the 32-bit updater (WoW64): the 8-bit psapi
  // call cannot read its path (ERROR_PARTIAL_COPY on Windows), the
  // UTF-16 QueryFullProcessImageNameW can.
  bool is64Bit = false;
  bool imageNameFails = false;     // QueryFullProcessImageNameW of it gives FALSE
  // Opens only for PROCESS_QUERY_LIMITED_INFORMATION and SYNCHRONIZE, as a
  // process of a higher integrity level or a protected one does.
  bool onlyLimitedQuery = false;
  bool inSnapshot = true;
  // Its current folder; the program and this stand in the way of renaming a
  // folder that holds them, as on Windows.
  std::string currentDirectory;
  // Observed.
  int waits = 0;
  int terminateCalls = 0;
  bool terminated = false;
  os::UINT exitCode = 0;
  // Started through ShellExecuteExA: the error mode it inherited.
  os::UINT errorMode = 0;
  // The jobs it is in (by the job's handle name, "h7"): assigned, or
  // started by a process in one, as Windows carries a job down.
  std::vector<std::string> jobs;
  // Once a job it is in is terminated, it is still ending for this many
  // QueryInformationJobObject calls on a job of its (-1: for ever, as one
  // held in a driver): alive, counted active, its program and current
  // folder still held.  0: it ends at once.
  int endsAfterJobQueries = 0;
  bool ending = false;  // terminated with its job, not ended yet
};
// Processes are kept in a list in the order added; references stay valid
// until Reset().
Process &AddProcess(os::DWORD pid, os::DWORD ppid, const std::string &exePath = std::string());
Process &Own();  // the updater itself
// Adds a process and makes it the updater's parent.
Process &AddParent(os::DWORD pid, const std::string &exePath);
// The newest process with that id (an ended one too), or null.
Process *FindProcess(os::DWORD pid);
// The process holding pid ends and an unrelated program, created a second
// after the updater, takes over its id.  Handles opened before keep naming
// the old process.
Process &ReuseId(os::DWORD pid, const std::string &exePath);
bool IsAlive(os::DWORD pid);

enum class SnapshotMode {
  Normal,       // a snapshot of every live process with inSnapshot set
  Unavailable,  // ToolHelp cannot be had: the handle is 0
  Fails,        // INVALID_HANDLE_VALUE
};
void SetSnapshotMode(SnapshotMode mode);
// Entries of later snapshots, in this order (pids missing from the table are
// left out).  Empty: the order processes were added.
void SetSnapshotOrder(const std::vector<os::DWORD> &pids);

int OpenHandleCount();
// What the system does for a process that is killed: every handle it had
// open is closed, without a call of its own.
void CloseAllHandles();
std::vector<std::string> OpenHandles();  // "h3 process 1234", for messages

// ---- the process itself ----------------------------------------------------
void SetCommandLine(const std::string &text);
// The updater's current folder, as SetCurrentDirectoryA leaves it.
void SetCurrentFolder(const std::string &path);
std::string CurrentFolder();
// The updater's own path; its folder is added (AddDirectory) too.
void SetModulePath(const std::string &path);
void SetEnv(const std::string &name, const std::string &value);
void UnsetEnv(const std::string &name);
// 932 gives double-byte characters (lead bytes 0x81-0x9F and 0xE0-0xFC);
// anything else is single-byte.
void SetCodePage(os::UINT codePage);
// What GetACP answers; 0 (the default) answers the code page above.
// CP_UTF8 stands for an exe whose manifest asks for UTF-8: CharNextA then
// steps a byte at a time, and paths are held to MAX_PATH UTF-16 units of
// their UTF-8 (under 932, characters), as Windows counts them, not bytes.
// CharNextExA knows the lead bytes of 932, 936, 949 and 950 whatever these
// say.
void SetActiveCodePage(os::UINT codePage);
// The registry's "ACP" value (REG_SZ) under the key
// "HKLM\SYSTEM\CurrentControlSet\Control\Nls\CodePage"; without it (the
// default) the key cannot be opened.
void SetRegistryAcp(const std::string &value);
// The conversions know three code pages: CP_UTF8 (invalid bytes become
// U+FFFD), 1252 taken as Latin-1 without its 0x80-0x9F letters, and 932
// for ASCII only; others fail.  Characters outside give the default
// character.

// ---- virtual clock, local clock and locale ---------------------------------
long long Now();  // milliseconds; Sleep and waits advance it, GetTickCount reads it
os::SYSTEMTIME LocalTime(int year, int month, int day, int hour, int minute, int second,
                         int milliseconds = 0);  // day of week worked out
// Each GetLocalTime takes the next reading; the last one repeats.
void SetLocalTimes(const std::vector<os::SYSTEMTIME> &readings);
void SetThreadLocale(os::LCID locale);
void SetLocaleItem(os::LCTYPE item, const std::string &value);
void SetLocaleItemUnreadable(os::LCTYPE item);

// ---- child processes -------------------------------------------------------
struct ChildWrite {
  long long atMs;  // after the start
  std::string bytes;
};
struct Child {
  bool failsToStart = false;
  std::vector<ChildWrite> writes;
  long long endsAfterMs = 0;  // after the start; negative: never

  static Child WritesAndEnds(const std::string &bytes) { return Child{false, {{0, bytes}}, 0}; }
  static Child WritesAndRuns(const std::string &bytes) { return Child{false, {{0, bytes}}, -1}; }
  static Child Silent() { return Child{false, {}, -1}; }  // never writes, never ends
  static Child FailsToStart() { return Child{true, {}, 0}; }
};
// The script for the next CreateProcessA; when the queue is empty a child
// writes nothing and ends at once.
void QueueChild(const Child &child);

struct Started {
  bool applicationNull = true;
  std::string applicationName;
  bool commandLineNull = true;
  std::string commandLine;
  bool processAttributesNull = true;
  bool threadAttributesNull = true;
  os::BOOL inheritHandles = 0;
  os::DWORD creationFlags = 0;
  bool environmentNull = true;
  bool currentDirectoryNull = true;
  bool startupInfoNull = true;
  os::STARTUPINFOA startupInfo = {};
  std::string stdOutput, stdError, stdInput;  // handle texts
  bool started = false;
  os::DWORD pid = 0;
};
const std::vector<Started> &StartedChildren();

// ---- shell -----------------------------------------------------------------
// Results of the next ShellExecuteA calls, in order; 42 once they run out.
void QueueShellResult(std::intptr_t result);

// The script of the next ShellExecuteExA: what the shell answers, and the
// program it starts (a process of its own, pid 9001 on, whose program is
// the file), which ends after its time with its code, and may leave a file
// (the word of a new version) on the way.  When the queue is empty the
// shell answers as ShellExecuteA does, and the program runs on.
struct Launch {
  std::intptr_t result = 42;
  bool noProcess = false;       // started, but no process to hand back
  long long endsAfterMs = -1;   // negative: runs on
  os::DWORD exitCode = 0;
  std::string leaves;           // a path it creates...
  long long leavesAfterMs = -1; // ...this long after its start
  // A program of its own it starts this long after its start (negative:
  // none), which runs on: LastLaunchedChild().
  long long startsChildAfterMs = -1;
  // It and its child, once their job is terminated: Process's
  // endsAfterJobQueries.
  int endsAfterJobQueries = 0;
};
void QueueLaunch(const Launch &launch);
// The process of the last ShellExecuteExA that started one, or null.
Process *LastLaunched();
// The process the last launched program started (startsChildAfterMs), or
// null.
Process *LastLaunchedChild();
// The process's own error mode, as SetErrorMode left it.
os::UINT ErrorMode();

}  // namespace fake
