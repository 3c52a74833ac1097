// The one seam between the updater's logic and the operating system.
//
// Every operation the logic needs is declared here under the Windows name it
// has on the shipped build, in namespace os so that the win32 backend can call
// the real function of the same name.  Exactly one backend is linked into a
// program:
//   win32/  the real Win32 calls (the shipped 32-bit exe)
//   posix/  the same operations made real on Linux, where the logic makes
//           them (where Linux differs in kind, the logic has a pair of
//           files instead: docs/architecture.md)
//   fake/   a scriptable in-memory world for unit tests
// The types below mirror the Win32 layouts the logic touches; only the fields
// named in the comments are relied on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace os {

typedef int BOOL;
typedef std::uint32_t DWORD;
typedef std::uint16_t WORD;
typedef std::int32_t LONG;
typedef unsigned int UINT;
typedef DWORD LCID;
typedef DWORD LCTYPE;
typedef void *HANDLE;
typedef void *HWND;
typedef void *HMODULE;
typedef void *HINSTANCE;
typedef void *HKEY;
typedef unsigned char BYTE;
typedef char16_t WCHAR;  // UTF-16 code unit, as on Windows

const BOOL TRUE = 1;
const BOOL FALSE = 0;

// INVALID_HANDLE_VALUE is what a failed CreateFileA, FindFirstFileA or
// snapshot gives; a null handle is what OpenProcess and a missing ToolHelp
// give.  GetCurrentProcess() returns the same bit pattern as on Windows.
inline HANDLE InvalidHandle() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }
#define OS_INVALID_HANDLE_VALUE (::os::InvalidHandle())
// The predefined key, with its bit pattern on 32-bit Windows.
inline HKEY LocalMachineKey() {
  return reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
}
#define OS_HKEY_LOCAL_MACHINE (::os::LocalMachineKey())

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
// A FILETIME as the one count it is (100 ns units since 1601), to compare
// and add: Windows's way is a ULARGE_INTEGER over the two halves.
inline std::uint64_t FileTimeTicks(const FILETIME &time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1..12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// Relied on: dwFileAttributes, ftLastWriteTime.
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[260];
  char cAlternateFileName[14];
};

// The 8-bit process entry, laid out as in a 32-bit process: 296 bytes on
// every build.  Relied on: dwSize (in), th32ProcessID, th32ParentProcessID.
struct PROCESSENTRY32 {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  std::uint32_t th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  char szExeFile[260];
};
static_assert(sizeof(PROCESSENTRY32) == 296, "PROCESSENTRY32 must keep its 32-bit layout");

// GetFileInformationByHandle's answer.  Relied on: dwVolumeSerialNumber,
// nFileIndexHigh and nFileIndexLow, which together name one file while it
// exists, whatever its name and however it is reached (the same after a
// rename within its volume).
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

// SetFileInformationByHandle's two classes the logic uses, with their
// layouts.  FILE_BASIC_INFO relied on: FileAttributes (the times 0, left
// as they are); FILE_DISPOSITION_INFO: DeleteFile.
enum FILE_INFO_BY_HANDLE_CLASS { FileBasicInfo = 0, FileDispositionInfo = 4 };
struct FILE_BASIC_INFO {
  std::int64_t CreationTime;
  std::int64_t LastAccessTime;
  std::int64_t LastWriteTime;
  std::int64_t ChangeTime;
  DWORD FileAttributes;
};
struct FILE_DISPOSITION_INFO {
  BYTE DeleteFile;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void *lpSecurityDescriptor;
  BOOL bInheritHandle;
};

// Relied on: cb, dwFlags, hStdInput, hStdOutput, hStdError.
struct STARTUPINFOA {
  DWORD cb;
  char *lpReserved;
  char *lpDesktop;
  char *lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  unsigned char *lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// Constants, with their Win32 values.
const DWORD TH32CS_SNAPPROCESS = 0x2;
const DWORD SYNCHRONIZE = 0x00100000;
const DWORD PROCESS_TERMINATE = 0x0001;
const DWORD PROCESS_VM_READ = 0x0010;
const DWORD PROCESS_SET_QUOTA = 0x0100;
const DWORD PROCESS_QUERY_INFORMATION = 0x0400;
const DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
const DWORD WAIT_OBJECT_0 = 0;
const DWORD WAIT_TIMEOUT = 0x102;
const DWORD WAIT_FAILED = 0xFFFFFFFF;
const DWORD INFINITE = 0xFFFFFFFF;

const DWORD GENERIC_READ = 0x80000000;
const DWORD GENERIC_WRITE = 0x40000000;
const DWORD FILE_SHARE_READ = 0x1;
const DWORD FILE_SHARE_WRITE = 0x2;
const DWORD FILE_SHARE_DELETE = 0x4;
const DWORD CREATE_NEW = 1;
const DWORD CREATE_ALWAYS = 2;
const DWORD OPEN_EXISTING = 3;
const DWORD FILE_ATTRIBUTE_READONLY = 0x1;
const DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
const DWORD FILE_ATTRIBUTE_DEVICE = 0x40;
const DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
const DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
const DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
const DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
const DWORD FILE_BEGIN = 0;
const DWORD FILE_END = 2;
const DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

const DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
const DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
const DWORD MOVEFILE_WRITE_THROUGH = 0x8;

const DWORD HANDLE_FLAG_INHERIT = 0x1;
const DWORD STARTF_USESTDHANDLES = 0x100;
const DWORD CREATE_NO_WINDOW = 0x08000000;
const DWORD NORMAL_PRIORITY_CLASS = 0x20;
const int SW_SHOWNORMAL = 1;

const LCTYPE LOCALE_SDATE = 0x1D;
const LCTYPE LOCALE_STIME = 0x1E;
const LCTYPE LOCALE_SSHORTDATE = 0x1F;
const LCTYPE LOCALE_ITIME = 0x23;
const LCTYPE LOCALE_ITLZERO = 0x25;
const LCTYPE LOCALE_S1159 = 0x28;
const LCTYPE LOCALE_S2359 = 0x29;
const LCTYPE LOCALE_SDAYNAME1 = 0x2A;         // Monday; ..7 = Sunday (0x30)
const LCTYPE LOCALE_SABBREVDAYNAME1 = 0x31;   // Monday; ..7 = Sunday (0x37)
const LCTYPE LOCALE_SMONTHNAME1 = 0x38;       // January .. 12 (0x43)
const LCTYPE LOCALE_SABBREVMONTHNAME1 = 0x44; // January .. 12 (0x4F)
const LCTYPE LOCALE_ITIMEMARKPOSN = 0x1005;
const LCTYPE LOCALE_IDEFAULTANSICODEPAGE = 0x1004;
const LCID LOCALE_SYSTEM_DEFAULT = 0x800;
const WORD CP_ACP = 0;

const UINT CP_UTF8 = 65001;
const DWORD WC_NO_BEST_FIT_CHARS = 0x400;
const DWORD KEY_QUERY_VALUE = 0x1;
const DWORD REG_SZ = 1;
const LONG ERROR_SUCCESS = 0;

// What GetLastError tells the logic, which asks only after a failed
// MoveFileExA: whether another process's hold stood in the way.
const DWORD ERROR_ACCESS_DENIED = 5;
const DWORD ERROR_SHARING_VIOLATION = 32;
const DWORD ERROR_LOCK_VIOLATION = 33;
const DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
const DWORD READ_CONTROL = 0x00020000;
const DWORD WRITE_DAC = 0x00040000;
const DWORD DELETE = 0x00010000;
const DWORD FILE_READ_ATTRIBUTES = 0x0080;
const DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
const DWORD ERROR_DIR_NOT_EMPTY = 145;
const DWORD FILE_NAME_NORMALIZED = 0x0;
const DWORD VOLUME_NAME_DOS = 0x0;

// ---- processes ------------------------------------------------------------
DWORD GetCurrentProcessId();
HANDLE GetCurrentProcess();  // pseudo handle, never closed
// Null when the process cannot be opened or does not exist.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// Relied on for process handles (also a child's thread handle, signalled
// with its process) and the pseudo handle, which never signals: WAIT_OBJECT_0
// once the process has ended, else WAIT_TIMEOUT after the time.  A finite
// time only.  (posix and the fake: WAIT_FAILED for any other handle.)
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Relied on: non-zero for a running process opened with PROCESS_TERMINATE,
// which then ends, so that every handle to it signals.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// Ends a handle's hold (share modes included); the pseudo handle gives
// non-zero and stays.  A search handle goes through FindClose instead.
BOOL CloseHandle(HANDLE handle);
// Relied on: the creation time only, through a handle with query rights or
// the pseudo handle; of two processes, the one started a clock tick or more
// later has the larger one.  posix: the start in /proc/<pid>/stat, in
// ticks of 10 ms.
BOOL GetProcessTimes(HANDLE process, FILETIME *creation, FILETIME *exit,
                     FILETIME *kernel, FILETIME *user);
// ToolHelp.  The win32 backend binds these by name from kernel32.dll at first
// use; when they cannot be had the snapshot is 0 and both walks give 0.
// Relied on: the updater's own entry, and the parent it names; every
// process, for the lingering check.  Windows only: Linux keeps no record of
// who forked a process, and the parent is the one proven at the start
// (process/parent_proof_linux.cpp).
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32First(HANDLE snapshot, PROCESSENTRY32 *entry);
BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32 *entry);
// Module null only: the path of the program a process runs, through a
// handle with query and read rights; 0 when it cannot be read (Windows: also
// for a child whose loader has not run yet, and for a 64-bit process asked
// by the 32-bit updater under WoW64).  A path that does not fit: as much as
// fits, and no NUL when it fills the room.
DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, char *fileName, DWORD size);
// Flags 0: the Win32 path of the program a process runs, in UTF-16, through
// a handle with PROCESS_QUERY_LIMITED_INFORMATION (or rights that include
// it); *size is the room in units, and on success the units written without
// the NUL.  FALSE when the path does not fit or cannot be read.  Unlike the
// call above it names a 64-bit process to a 32-bit caller.  win32: looked
// up by name in kernel32.dll at first use (Vista on), FALSE without it.
// Windows only (Linux names every program through the call above).
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, WCHAR *exeName, DWORD *size);

// ---- jobs ------------------------------------------------------------------
// Windows only, as the calls after it: Linux holds a program's tree as
// the updater's descendants (process/program_tree_linux.cpp).  Security
// attributes and name null only: a new job with no limits (so nothing ends
// when it is closed), or null.  A job's handle is closed with CloseHandle,
// which ends nothing in it.
HANDLE CreateJobObjectA(SECURITY_ATTRIBUTES *jobAttributes, const char *name);
// Relied on: a running process, through a handle with PROCESS_SET_QUOTA and
// PROCESS_TERMINATE (the shell's hProcess has all rights), joins the job,
// and every process it starts from then on is in the job too (no breakaway
// is allowed), also once it has ended itself.  FALSE for a process that has
// ended or cannot join (Windows 7: one in a job of its own already).
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);
// Ends every process in the job with the exit code given, as
// TerminateProcess would, so that every handle to each signals.  It does
// not wait: a process may still be ending when it returns, its program's
// image and its open files still held.
BOOL TerminateJobObject(HANDLE job, UINT exitCode);
// The SDK's layout; relied on: ActiveProcesses, the processes in the job
// that have not ended yet (a terminated one counts until it has ended).
enum JOBOBJECTINFOCLASS { JobObjectBasicAccountingInformation = 1 };
struct JOBOBJECT_BASIC_ACCOUNTING_INFORMATION {
  std::int64_t TotalUserTime;
  std::int64_t TotalKernelTime;
  std::int64_t ThisPeriodTotalUserTime;
  std::int64_t ThisPeriodTotalKernelTime;
  DWORD TotalPageFaultCount;
  DWORD TotalProcesses;
  DWORD ActiveProcesses;
  DWORD TotalTerminatedProcesses;
};
// JobObjectBasicAccountingInformation only, into a structure of exactly
// its size; returnLength may be null.  FALSE for a handle that is not a
// job's.
BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, void *info,
                               DWORD length, DWORD *returnLength);

// ---- the process itself ---------------------------------------------------
// The command line as the process was given it, the same text on every call.
// Windows only: Linux hands main() a list (app/command_line_linux.cpp).
char *GetCommandLineA();
// One character on in the 8-bit code page: one byte or more, never past the
// NUL, at which it stays.  Windows knows no UTF-8 here: under UTF-8 8-bit
// calls it steps a byte at a time.  (The fake: 1252, 932, or a byte at a
// time under CP_UTF8.)  Windows only: Linux steps its locale's characters
// in its own terms (common/text_linux.cpp).
char *CharNextA(const char *position);
// Flags 0: one character on by the lead bytes of the code page named (CP_ACP:
// the process's, as CharNextA): two bytes for a lead byte of a double-byte
// code page (932, 936, 949, 950) that a byte other than the NUL follows,
// else one; at the NUL it stays.  Any other code page, CP_UTF8 included,
// steps a byte at a time.  (The fake: those four tables.)  Windows only:
// Linux knows no code page but its 8-bit calls' own.
char *CharNextExA(WORD codePage, const char *currentChar, DWORD flags);
// Fits: the path, its NUL, its length.  Does not fit: size - 1 bytes, a NUL,
// and size (also where UTF-8 8-bit calls would stop short at a character).
// Only the size is relied on: Wine, as Windows XP, writes no NUL then.
// Windows only: Linux reads /proc/self/exe (common/own_path_linux.cpp).
DWORD GetModuleFileNameA(HMODULE module, char *fileName, DWORD size);
// Ends the process; never returns.
[[noreturn]] void ExitProcess(UINT exitCode);
// The value and its length in bytes when it fits with its NUL, else the
// room it needs (NUL included) and nothing relied on; 0 when not set.  A
// variable set to nothing, as Windows tells it: 1 (the room of its NUL)
// when asked with no room, 0 with room (the buffer not relied on: Wine
// writes no NUL then).
// win32: under UTF-8 8-bit calls through the wide call, for Wine's 8-bit
// answer counts UTF-16 units and cuts the value short.
DWORD GetEnvironmentVariableA(const char *name, char *buffer, DWORD size);
// Relied on with a null value only: the variable is gone, for the calls
// above and for every program the process starts later.  posix: every
// spelling that GetEnvironmentVariableA would find goes.
BOOL SetEnvironmentVariableA(const char *name, const char *value);
void Sleep(DWORD milliseconds);  // a finite time only
// Milliseconds, wrapping; after a Sleep it has moved on by at least the time
// slept, less its resolution (10 to 16 ms), so a loop bounded by it ends.
DWORD GetTickCount();
// The system's clock now (UTC), in the units and on the clock of file and
// process times: a file written after the call has a last-write time no
// earlier than its answer less a tick of the system's timer (15.6 ms), and
// this process was created no later than it.  The fake's clock stands
// still at the time its files are written.  Windows only: Linux reads its
// clocks in its own terms (app/run_lock_linux.cpp).
void GetSystemTimeAsFileTime(FILETIME *systemTime);

// ---- files ----------------------------------------------------------------
// MAX_PATH (260) counts as Windows counts it: UTF-16 units of the path as
// the 8-bit code page spells it, not bytes, so under UTF-8 8-bit calls a
// path of 259 characters may take up to 777 bytes.  (posix: bytes, Linux's
// 8-bit calls being all there is; the fake: units under CP_UTF8 and 932.)
const unsigned MAX_PATH = 260;
// A name, or a last component with '*' and '?'; INVALID_HANDLE_VALUE when
// nothing matches.  Relied on: the first match's attributes (DIRECTORY,
// READONLY) and last-write time.  Linux: no write bit is READONLY.
HANDLE FindFirstFileA(const char *fileName, WIN32_FIND_DATAA *findData);
// The next match of the same search, FALSE once there is none; relied on:
// every name that matched when the search began and still stands comes
// once, with "." and ".." among them where the pattern matches them.
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA *findData);
BOOL FindClose(HANDLE find);
// Moves a time by the zone's bias (quarter hours, fourteen hours at most).
// Windows only, as the next: Linux dates a file in its own terms
// (files/presence_linux.cpp).
BOOL FileTimeToLocalFileTime(const FILETIME *fileTime, FILETIME *localFileTime);
BOOL FileTimeToDosDateTime(const FILETIME *fileTime, WORD *fatDate, WORD *fatTime);
// Dispositions CREATE_NEW, CREATE_ALWAYS (empties a file that exists) and
// OPEN_EXISTING only; any other fails.  A path of MAX_PATH or more (counted
// as above), a folder (but see below), and a read-only file opened for
// writing fail.  Share modes hold between handles, the process's own included: an open that the
// others' modes, or whose own mode, the others' access conflicts with fails
// (posix: only between handles that share nothing, each of which takes an
// exclusive flock, so that no other user can keep the updater out of a
// file by locking it; see docs/posix-backend.md).
// Relied on beyond the log files: CREATE_NEW fails when anything stands at
// the name (a link included) and never follows one; OPEN_EXISTING with
// FILE_FLAG_BACKUP_SEMANTICS opens a folder too, for the two calls below
// (posix: read-only, whatever access is asked, as Linux opens no folder for
// writing); a template handle open for reading gives a created file the
// template's attributes, read-only among them, while the new handle still
// writes (posix: its permission bits, 0444 and 0555 kept, but never
// set-user or set-group, no write for group or others from another user's
// file, and those the file system cannot store left out); DELETE sharing
// lets the file be deleted while the handle is open (Windows: it goes once
// the last handle closes); FILE_FLAG_OPEN_REPARSE_POINT never follows
// a link at the name (Windows opens the link itself, whose attributes then
// say FILE_ATTRIBUTE_REPARSE_POINT; posix: the open fails); no access (0)
// with OPEN_EXISTING needs no permission to read the file and opens nothing
// for real (a FIFO, a device), only to ask what it is (posix: O_PATH).
HANDLE CreateFileA(const char *fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES *securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
// Non-zero once what was written through any handle of the file, and its
// size, would survive a power cut; Windows wants GENERIC_WRITE on the handle.
// posix: fsync(2), which also makes a folder's entries (renames, unlinks)
// durable when the handle is a folder's, and which works through a handle
// open for reading too.  A folder's handle that the file system will not
// flush gives non-zero, for there is no other way to ask (win32: access
// denied, invalid function, not supported; posix: EINVAL, ENOTSUP, ENOSYS).
BOOL FlushFileBuffers(HANDLE file);
// Relied on: the volume serial and the file index (see the struct), the
// size, the link count, the attributes DIRECTORY, REPARSE_POINT and DEVICE
// (posix: a FIFO, socket or device node) and the last-write time.  The
// serial and the index name one file however it is reached; Windows and
// the fake give one serial to each volume, so that two handles share it
// exactly when a rename between their folders need not copy
// (files/volume_windows.cpp asks that of it).  posix: the serial is the
// device as the kernel numbers it and the index the inode, so that a bind
// mount shows the same file as the same; a rename across a bind mount
// fails all the same, which files/volume_linux.cpp asks of the mount.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION *information);
// FILE_END only (the log appends); any other method fails.  Windows only:
// the Linux log appends through O_APPEND (log/log_file_linux.cpp).
DWORD SetFilePointer(HANDLE file, LONG distance, LONG *distanceHigh, DWORD moveMethod);
// Files: all bytes or FALSE.  Pipes: FALSE once the reader is gone.
BOOL WriteFile(HANDLE file, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten,
               void *overlapped);
// Files: up to the count, TRUE with 0 bytes at the end.  Pipes: what the
// writer has put in so far; FALSE once no writer is left and it is drained.
BOOL ReadFile(HANDLE file, void *buffer, DWORD bytesToRead, DWORD *bytesRead, void *overlapped);
// With unique 0 only: makes "<path><prefix><hex>.tmp" empty, a name no file
// had, and returns its number; 0 and no file for a folder that does not
// exist or is longer than MAX_PATH - 14.  The name made fits kPathRoom bytes
// with its NUL (MAX_PATH units, in UTF-8 up to three bytes each), or the
// call gives 0 and leaves no file: never a name cut short.  (posix and the
// fake answer 0 for a unique value and make nothing; Windows would make the
// name only.)
UINT GetTempFileNameA(const char *pathName, const char *prefixString, UINT unique,
                      char *tempFileName);
// Within one volume only: the logic stages a copy across volumes itself,
// and asks no move to copy.  MOVEFILE_WRITE_THROUGH replaces nothing
// without MOVEFILE_REPLACE_EXISTING.
// Fails, moving nothing, for a missing source, a folder at the target, a
// target that exists without MOVEFILE_REPLACE_EXISTING, a read-only target,
// a path of MAX_PATH or more (counted as above), and on Windows a held
// target or a source held without FILE_SHARE_DELETE (posix: no one's hold
// stops a move).  A read-only source moves.  MOVEFILE_DELAY_UNTIL_REBOOT
// only with a null new name: deletion put off to the next start.
BOOL MoveFileExA(const char *existingFileName, const char *newFileName, DWORD flags);
// A second name for the file at existingFileName, in the same volume: the
// one file, reached by either name (the same volume serial and file index).
// Fails, making nothing, for a missing source, a folder, a name that
// anything stands at, another volume, and a file system without hard links
// (FAT: Windows ERROR_INVALID_FUNCTION or ERROR_NOT_SUPPORTED, Linux EPERM).
// What stands at existingFileName is linked itself, never what a link
// there names (posix: linkat without AT_SYMLINK_FOLLOW).  Linux refuses a
// link to another user's file that the caller may not write
// (fs.protected_hardlinks).  securityAttributes must be null.
BOOL CreateHardLinkA(const char *fileName, const char *existingFileName,
                     SECURITY_ATTRIBUTES *securityAttributes);
// Fails for a missing file, a folder, a read-only file, and on Windows a
// file held without FILE_SHARE_DELETE (posix: no one's hold stops it).  A
// link is deleted itself, never what it names.
BOOL DeleteFileA(const char *fileName);
// Windows only: the Linux walk deletes through unlinkat, and the posix
// backend has no such call.  Acts on the file or folder the handle was opened on, wherever
// its name now stands, never on what a name leads to now.
// FileDispositionInfo with DeleteFile set, through a handle with DELETE:
// the file, an empty folder or a link itself (not what it names) goes once
// the last handle on it closes; fails, changing nothing, for a folder that
// holds anything (ERROR_DIR_NOT_EMPTY), a read-only file and a handle
// without DELETE.  FileBasicInfo, through a handle with
// FILE_WRITE_ATTRIBUTES: the attributes set (READONLY cleared with
// FILE_ATTRIBUTE_NORMAL), the times left.  Wine keeps a handle's path
// and, at the last close, removes what stands there only when it is still
// the handle's file (same device and inode): a swap in that instant is the
// one window it leaves, where Windows leaves none.
// win32: looked up by name in kernel32.dll (Vista on), FALSE without it.
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass,
                                void *information, DWORD size);
// The code of the calling thread's last failure.  Relied on only right
// after a failed MoveFileExA of a folder or a file: ERROR_ACCESS_DENIED or
// ERROR_SHARING_VIOLATION when another process's hold on it, or on anything
// inside it, stood in the way (Windows refuses to rename a folder that has
// a file open or is a process's current folder anywhere inside it; posix:
// no one's hold stands in the way, and EBUSY or ETXTBSY, which only a
// fault shim gives a rename here, read as that code); anything else for
// the other failures.  And right after a failed CreateFileA of a file:
// ERROR_SHARING_VIOLATION when a share mode kept the open out (Windows
// only; posix is never asked, the run's lock being an flock there).
DWORD GetLastError();

// ---- folders --------------------------------------------------------------
// What stands at the name itself, a link never followed: its attributes
// (DIRECTORY, READONLY, REPARSE_POINT for a symbolic link or junction,
// with DIRECTORY beside it when the link names a folder), or
// INVALID_FILE_ATTRIBUTES when nothing does.  posix: a symbolic link is
// REPARSE_POINT, with DIRECTORY when what it names is a folder; a FIFO,
// socket or device node DEVICE; no write bit READONLY.  FindFirstFileA and
// FindNextFileA tell each entry so too.
DWORD GetFileAttributesA(const char *fileName);
// FILE_ATTRIBUTE_READONLY set or cleared on a file that is no link
// (posix: every write bit taken away, or the owner's given back); the
// other bits are not relied on.
BOOL SetFileAttributesA(const char *fileName, DWORD attributes);
// A new, empty folder; security attributes null only.  Fails when anything
// stands at the name (a link included, never followed) or its folder is
// missing.  Windows only, as the next: the Linux walk makes and removes
// folders through the folder above them (files/tree_linux.cpp).
BOOL CreateDirectoryA(const char *pathName, SECURITY_ATTRIBUTES *securityAttributes);
// Removes an empty folder, or a link that names a folder (the link itself,
// never what it names).  Fails for a folder that holds anything, a file,
// and a folder that is open or some process's current folder.
BOOL RemoveDirectoryA(const char *pathName);
// The absolute path of a name, relative ones taken from the current
// folder, "." and ".." worked out by the text alone (as Windows does) and
// repeated separators made one; nothing on the disk is looked at.  Fits:
// the length without the NUL.  Does not fit: the room needed, NUL included.
// filePart null only.
DWORD GetFullPathNameA(const char *fileName, DWORD bufferLength, char *buffer, char **filePart);
// Makes a folder the process's current one; fails for a missing one.
BOOL SetCurrentDirectoryA(const char *pathName);
// With FILE_NAME_NORMALIZED | VOLUME_NAME_DOS only: the path of the file or
// folder behind a handle as its volume knows it, with every link and
// junction on the way resolved, usable in the other 8-bit calls (win32:
// without the "\\?\" that Windows puts before it).  Fits: the length
// without the NUL; does not fit: the room needed; 0 when it cannot be had.
// win32: looked up by name in kernel32.dll (Vista on), 0 without it.
// Windows only: Linux reads the kernel's own name of a descriptor
// (files/identity_linux.cpp).
DWORD GetFinalPathNameByHandleA(HANDLE file, char *filePath, DWORD size, DWORD flags);

// ---- clock and locale -----------------------------------------------------
// A calendar moment whose day of the week agrees with its date.
void GetLocalTime(SYSTEMTIME *systemTime);
// Windows only, as the rest of this part (Linux has the user's conventions
// whole, log/date_time_linux.cpp, and no code page but UTF-8).
LCID GetThreadLocale();
// The LOCALE_* items above only, for the thread's locale (or
// LOCALE_SYSTEM_DEFAULT for the code page): the text and its length with
// the NUL; 0 when it does not fit or cannot be had.  The fake: the items a
// test sets.
int GetLocaleInfoA(LCID locale, LCTYPE lcType, char *data, int size);

// ---- code pages ---------------------------------------------------------
// The code page of this process's 8-bit calls: CP_UTF8 when the exe's
// manifest asked for it and the system honours that; otherwise the
// system's ANSI code page.  Only "is it CP_UTF8" is relied on.
UINT GetACP();
// Relied on for CP_UTF8 input with flags 0 only: the count of UTF-16 units
// (sizing call with wideCount 0), then the units; 0 on failure.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char *multiByte, int multiByteCount,
                        WCHAR *wide, int wideCount);
// Relied on with WC_NO_BEST_FIT_CHARS and the default character "?": a
// character the code page lacks becomes '?', never a look-alike.  Sizing
// call with multiByteCount 0; 0 on failure (then the text is kept as it is).
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR *wide, int wideCount,
                        char *multiByte, int multiByteCount, const char *defaultChar,
                        BOOL *usedDefaultChar);
// Read-only use of one value: the system's ANSI code page, which Windows
// records as the decimal text "ACP" (REG_SZ) under
// HKLM\SYSTEM\CurrentControlSet\Control\Nls\CodePage.  Any failure
// (not ERROR_SUCCESS) means the value cannot be had.
LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, DWORD desired, HKEY *result);
LONG RegQueryValueExA(HKEY key, const char *valueName, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *dataSize);
LONG RegCloseKey(HKEY key);

// ---- child processes and pipes -------------------------------------------
// An anonymous pipe; what is written waits to be read.  Windows only, as
// the next two: Linux starts the owner tool itself, with a pipe of its own
// (files/owners_linux.cpp), whose read end the calls below then serve.
BOOL CreatePipe(HANDLE *readPipe, HANDLE *writePipe, SECURITY_ATTRIBUTES *pipeAttributes,
                DWORD size);
// HANDLE_FLAG_INHERIT only: keeps the read end from the child.
BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags);
// Relied on: a null application name, null environment and folder (ours),
// and the program as the command line's first word; "<interpreter> /C
// <command>" runs the command; with STARTF_USESTDHANDLES and inheritance
// the child writes to the handles given.  FALSE for a program that does not
// exist.  The fake: the other forms fail.  Windows only: a tool starts
// straight on Linux (files/owners_linux.cpp).
BOOL CreateProcessA(const char *applicationName, char *commandLine,
                    SECURITY_ATTRIBUTES *processAttributes, SECURITY_ATTRIBUTES *threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, void *environment,
                    const char *currentDirectory, STARTUPINFOA *startupInfo,
                    PROCESS_INFORMATION *processInformation);
// Used only to bound the one read: FALSE once no writer is left and the pipe
// is drained; *totalBytesAvail tells whether a read would return at once.
BOOL PeekNamedPipe(HANDLE pipe, void *buffer, DWORD bufferSize, DWORD *bytesRead,
                   DWORD *totalBytesAvail, DWORD *bytesLeftThisMessage);

// ---- shell ----------------------------------------------------------------
// Relied on, in: fMask, lpVerb, lpFile, lpParameters, lpDirectory, nShow;
// out: hInstApp and hProcess.  The other fields are passed as zero.
struct SHELLEXECUTEINFOA {
  DWORD cbSize;
  DWORD fMask;
  HWND hwnd;
  const char *lpVerb;
  const char *lpFile;
  const char *lpParameters;
  const char *lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void *lpIDList;
  const char *lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
};
const DWORD SEE_MASK_NOCLOSEPROCESS = 0x40;
const DWORD SEE_MASK_NOASYNC = 0x100;
const DWORD SEE_MASK_FLAG_NO_UI = 0x400;
// The same "open" as ShellExecuteA, with SEE_MASK_NOCLOSEPROCESS |
// SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI only: TRUE and hInstApp above 32
// once started, else FALSE and hInstApp the code ShellExecuteA would give.
// hProcess: the started program's process, for WaitForSingleObject,
// GetExitCodeProcess and CloseHandle, or null when the shell started none
// that it can name (a document opened in a program already running, a
// handler for the file's kind).  posix: a program (a regular file that may
// be run) is started as the updater's own child, in a session of its own,
// its standard handles on /dev/null, and reaped by the waits; anything else
// goes to the desktop's handler with no process; parameters answer 31.
BOOL ShellExecuteExA(SHELLEXECUTEINFOA *info);
// Relied on only for a process whose handle has signalled: its exit code.
// Windows: the code it passed to ExitProcess, or the NTSTATUS that ended
// it (0xC0000005 an access violation, 0xC0000135 a DLL missing).  posix:
// the exit status (0 to 255), or for a process a signal ended 0x10000 and
// the signal's number; a child only.  FALSE when it cannot be read.
BOOL GetExitCodeProcess(HANDLE process, DWORD *exitCode);
// The process's error mode, which a program it starts inherits; the old
// mode comes back.  Relied on: SEM_FAILCRITICALERRORS ends a program whose
// loader fails (a DLL missing, a bad image) with its status instead of a
// window that waits for an answer, and SEM_NOGPFAULTERRORBOX ends a
// crashing one without the error report's window.  posix: nothing, 0.
const UINT SEM_FAILCRITICALERRORS = 0x1;
const UINT SEM_NOGPFAULTERRORBOX = 0x2;
UINT SetErrorMode(UINT mode);
// "open" on a file: more than 32 once the program has been started; 2
// where no file stands (posix: 3 in a missing folder).  A directory that
// is not empty is the started program's current folder.  Parameters that
// are not empty are the rest of the program's command line, as it splits
// it (Windows only: posix answers 31 to them, a program starting with a
// list of arguments there, process/program_start_linux.cpp; the fake
// records them).
// posix and the fake: other verbs answer 31.
HINSTANCE ShellExecuteA(HWND owner, const char *operation, const char *file,
                        const char *parameters, const char *directory, int showCommand);

}  // namespace os

// What a file's access says, and who holds a file, in each system's own
// terms rather than Windows's calls: each backend defines them.
// Who owns the file behind a handle (open for reading or writing): the user
// the updater runs as (win32: also the token's default owner, as an
// elevated run's files get); the system's administrator, who may change any
// file anyway (posix: root; win32: SYSTEM or the Administrators group);
// someone else; or unknown, when it cannot be read.  Each backend defines it.
enum class FileOwner { Self, Administrator, Other, Unknown };
FileOwner OwnerOfFile(os::HANDLE file);
// Whether anyone but the owner, the user the updater runs as and the
// administrator may change the file or folder behind a handle (open for
// reading): write or add to it, delete or rename it (a folder: what it
// holds), or change its permissions or owner.  posix: the mode lets group
// or others write (with an access list, the group bits are its mask, so a
// named entry that may write shows there); win32: an entry of the access
// list that is not inherit-only allows any of that to another trustee, or
// there is no list at all; the fake: what a test sets.  True when it
// cannot be read.  Each backend defines it.
bool OthersMayChange(os::HANDLE file);
// Gives the folder behind `to` (opened with READ_CONTROL | WRITE_DAC) the
// access the folder behind `from` (opened for reading) has: win32, from's
// access list, every entry of it made the folder's own and the list kept
// from inheriting (GetSecurityInfo, SetSecurityInfo), which Windows carries
// down to what the folder holds by its inheritance rules; posix, from's
// owner, group and mode.  False, and nothing relied on, when it cannot.
bool CopyFolderAccess(os::HANDLE from, os::HANDLE to);
// The processes that hold any of these files open or run one of them as
// their program (win32: the Restart Manager, bound by name from
// rstrtmgr.dll, false without it; the fake: its holds).  Windows only:
// Linux reads /proc itself (process/lingering_linux.cpp).
bool ProcessesHoldingFiles(const std::vector<std::string> &files, std::vector<os::DWORD> *pids);
// The room the updater gives every path that an 8-bit call hands back
// (a process's program, a temporary name, the interpreter): MAX_PATH
// characters of up to three bytes each in UTF-8, and the NUL.  Windows
// documents MAX_PATH bytes; under UTF-8 8-bit calls that would cut a path
// that the system's own code page spells in fewer.
const unsigned kPathRoom = 3 * os::MAX_PATH + 1;
