// Private to the posix backend: the handle table and the helpers that more
// than one group of operations needs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace posix {

// Windows's 8-bit calls refuse a path of MAX_PATH (260) characters or more.
const std::size_t kMaxPath = 260;
inline bool PathTooLong(const char *path) {
  return std::char_traits<char>::length(path) >= kMaxPath;
}

// One process as a handle sees it.  A process handle and the thread handle
// that CreateProcessA gives share one of these, so waiting on either is the
// same wait.
struct Process {
  pid_t pid = 0;
  int pidfd = -1;                  // -1 when the kernel has no pidfd_open
  unsigned long long startTicks = 0;  // /proc/pid/stat field 22, guards reuse
  bool child = false;              // ours to reap
  bool parent = false;             // the proven parent, held from the capture
  bool ended = false;
  bool reaped = false;             // a child's status below is known
  int status = 0;                  // as waitpid gave it
  ~Process();
};

struct SnapshotEntry {
  pid_t pid;
  pid_t ppid;
};

// A file by identity.
struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
};

enum class Kind { File, PipeRead, PipeWrite, Process, Snapshot, Find, Hosts };

struct Object {
  Kind kind = Kind::File;
  int fd = -1;
  std::shared_ptr<Process> process;
  std::vector<SnapshotEntry> entries;
  std::size_t next = 0;
  // A search: the folder part of its pattern and the matching names, in the
  // order they come; next is the one after the last given.
  std::string prefix;
  std::vector<std::string> names;
  // Hosts: the run's file, the updater's own executable, and the processes
  // last found running that file.
  FileKey runFile, updater;
  std::vector<std::shared_ptr<Process>> runners;
};

// A pidfd for pid; -2 when no such process exists, -1 when the kernel has
// no pidfds (or refuses one for another reason).
int OpenPidfd(pid_t pid);

// Takes the proof (parent_proof.cpp) for the run main() read: StartPlatform
// calls it.
void ProveParent(const RunStart &run);
// The run's file as the proof was handed it (hosts.cpp waits for those that
// run it when no parent was proven).
const std::string &RunFile();
// The parent proven at start, 0 when none; it stays the answer after the
// parent has ended, as Windows keeps a dead parent's id.
pid_t ProvenParent();
// How the proven parent was started, in a run of two folders, as
// port::GetHostStart gives it (parent_proof.cpp); the program is empty when
// none of its files lies inside the application's folder.
struct HostStart {
  std::string program;
  std::vector<std::string> arguments;
};
const HostStart &ProvenHostStart();
// Whether process 1 started the updater and passed the proof a parent
// would; it is never the parent (parent_proof.cpp).
bool StartedByInit();
// A process on the identity held since the capture; null once it has ended.
std::shared_ptr<Process> OpenProvenParent();
// A file that a process runs: its executable, or a whole argument of its
// command line that names a regular file, resolved against the process's
// current folder (python3 app.py, node app.js, sh run.sh, mono App.exe).
struct HostFile {
  std::string path;  // the executable's as /proc links it; an argument's
                     // behind the process's folder, as both spell it
  dev_t device = 0;
  ino_t inode = 0;
  bool executable = false;
};
// The files pid runs, the executable first, then the arguments in their
// order; empty when its /proc entries cannot be read (another user's, as a
// rule).  Read at one moment: the pid is the process the caller means only
// if the caller holds it (a pidfd opened before) and finds it running after.
// This is "the host's file" of the parent proof.
std::vector<HostFile> HostFiles(pid_t pid);
// The rest of pid's command line after its program's name, each argument
// whole; one that names a regular file is spelled as HostFiles spells it.
// The same caveat.
struct HostArgument {
  std::string text;
  bool file = false;
};
std::vector<HostArgument> HostArguments(pid_t pid);
// Whether one of the files pid runs is the regular file at path, by device
// and inode; the same caveat.
bool RunsFile(pid_t pid, const std::string &path);
// The processes of the user's own (real and effective uid) other than this
// one that run file now, not counting any whose executable is updater.
std::vector<std::shared_ptr<Process>> Runners(const FileKey &file, const FileKey &updater);
// Whether any process of a Hosts object's kind still runs once ms have
// passed; it returns as soon as none does.  /proc is searched again only
// when one of those it holds has ended (a host may hand the file on to a
// process it starts as it ends), so that a wait in slices costs no search
// per slice.
bool HostsRun(Object *hosts, long long ms);
// Whether the process behind a handle still runs, asked through what the
// handle holds (pidfd; for the parent without one, getppid()).
bool ProcessRuns(const Process &process);

// Never 0, never the -1 pattern.
os::HANDLE AddObject(Object object);
// Null when the handle names nothing of ours.
Object *FindObject(os::HANDLE handle);
bool RemoveObject(os::HANDLE handle);
// Live entries of the table: a search or a snapshot holds no descriptor, so
// only this shows one that was never closed.
std::size_t OpenObjectCount();

inline bool IsPseudoSelf(os::HANDLE handle) { return handle == os::InvalidHandle(); }

// Milliseconds on CLOCK_MONOTONIC: waits and GetTickCount read the same clock.
long long MonotonicMs();
// One write(2) loop over EINTR and short writes; with pipe set, SIGPIPE is
// held back so that a pipe without a reader fails instead of ending us.
bool WriteAll(int fd, const char *data, std::size_t size, std::size_t *done, bool pipe);

// FILETIME: 100 ns units since 1601-01-01 UTC.
const std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
os::FILETIME ToFileTime(std::uint64_t value);
std::uint64_t FromFileTime(const os::FILETIME &time);
os::FILETIME FileTimeFromTimespec(long long seconds, long nanoseconds);

// The fields of /proc/<pid>/stat that the backend reads.  comm may hold
// blanks and ')', so the fields after it are found from the last ')'.
struct ProcStat {
  pid_t pid = 0;
  std::string comm;
  char state = '?';
  pid_t ppid = 0;
  pid_t session = 0;
  unsigned long long utime = 0, stime = 0;
  unsigned threads = 0;
  unsigned long long startTicks = 0;
};
bool ParseProcStat(const std::string &text, ProcStat *out);
bool ReadProcStat(const std::string &procDir, ProcStat *out);
bool ReadWholeFile(const std::string &path, std::string *out);
// Creation time of a process as a FILETIME value, from its start in ticks.
std::uint64_t StartTicksToFileTime(unsigned long long ticks);

// The target of /proc/<x>/exe; a " (deleted)" tail is dropped when the link
// text itself names nothing, for then it is the path the file had.
bool ExecutablePath(const std::string &procDir, std::string *path);

// Copies text into buffer the way the module-name calls do.
os::DWORD CopyTruncated(const std::string &text, char *buffer, os::DWORD size,
                        bool alwaysTerminate);

// No write bit at all is FILE_ATTRIBUTE_READONLY, as Wine reads it.
bool ReadOnlyMode(mode_t mode);

// Whether a failed fchmod(2), futimens(2) or folder fsync(2) only says that
// the file system cannot do it (FAT through FUSE answers ENOSYS, vfat EPERM
// for a mode it cannot store): that is skipped, not a failed write.
bool UnsupportedHere(int fd, int error);

// The user's locale (LC_CTYPE and LC_TIME from the environment), made once,
// without touching the process-wide setlocale state.
void *UserLocale();  // a locale_t

// An environment variable as Windows finds it: the exact name first, then
// any spelling.  Null when unset.
const char *LookUp(const char *name);

}  // namespace posix
