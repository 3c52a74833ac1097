// Private to the posix backend: the handle table and the helpers that more
// than one group of operations needs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/proc_linux.h"

namespace posix {

using proc::ExecutablePath;
using proc::LookUp;
using proc::OpenPidfd;
using proc::ProcStat;
using proc::ReadProcStat;
using proc::ReadWholeFile;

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

enum class Kind { File, PipeRead, Process, Find, Wait };

struct Object {
  Kind kind = Kind::File;
  int fd = -1;
  std::shared_ptr<Process> process;
  // A search: the folder part of its pattern and the matching names, in the
  // order they come; next is the one after the last given.
  std::size_t next = 0;
  std::string prefix;
  std::vector<std::string> names;
  // Wait: whether what it stands for still runs after the time given
  // (WaitHandle in platform/handle_linux.h).
  std::function<bool(long long)> stillRuns;
};

// The parent held since the start (HoldParent in platform/handle_linux.h),
// 0 when none; it stays the answer after the parent has ended, so that its
// pid is never taken for whoever holds it next.
pid_t ProvenParent();
// A process on the identity held since the start; null once it has ended.
std::shared_ptr<Process> OpenProvenParent();
// Whether the process behind a handle still runs, asked through what the
// handle holds (pidfd; for the parent without one, getppid()).
bool ProcessRuns(const Process &process);

// Never 0, never the -1 pattern.
os::HANDLE AddObject(Object object);
// Null when the handle names nothing of ours.
Object *FindObject(os::HANDLE handle);
bool RemoveObject(os::HANDLE handle);
// Live entries of the table: a search holds no descriptor, so
// only this shows one that was never closed.
std::size_t OpenObjectCount();

inline bool IsPseudoSelf(os::HANDLE handle) { return handle == os::InvalidHandle(); }

// One write(2) loop over EINTR and short writes.
bool WriteAll(int fd, const char *data, std::size_t size, std::size_t *done);

// FILETIME: 100 ns units since 1601-01-01 UTC.
const std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
os::FILETIME ToFileTime(std::uint64_t value);
os::FILETIME FileTimeFromTimespec(long long seconds, long nanoseconds);

// Creation time of a process as a FILETIME value, from its start in ticks.
std::uint64_t StartTicksToFileTime(unsigned long long ticks);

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

}  // namespace posix
