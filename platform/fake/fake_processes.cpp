// The fake's processes: the table of processes, jobs, ToolHelp
// snapshots, the children it starts with their pipes, and the shell.
#include <algorithm>
#include <cstring>

#include "platform/fake/fake_state.h"

namespace fake {
namespace {

// The access mask given to every process and thread handle that CreateProcessA and ShellExecuteExA
// hand out; HasAccess tests the rights each later call asks for against it.
const os::DWORD kProcessAllAccess = 0x1F0FFF;


// ---- processes and children ---------------------------------------------------

// The newest process with that id: an id handed on names its new holder.
Process *ProcessById(os::DWORD pid) {
  // Scans the whole list and keeps the last match instead of stopping at the first, because
  // ReuseId appends a new entry under an old pid and the later entry must win. Returns null when
  // no entry has the pid.
  Process *found = nullptr;
  for (Process &p : W().processes)
    if (p.pid == pid) found = &p;
  return found;
}

// Every wanted bit must be present, so a wanted mask of 0 always passes; GetProcessTimes relies on
// that to resolve a handle before checking rights itself.
bool HasAccess(const Handle &h, os::DWORD wanted) { return (h.access & wanted) == wanted; }

// The process a process or thread handle (or the pseudo handle) stands for.
Process *ProcessOf(os::HANDLE handle, os::DWORD wanted) {
  // The pseudo handle is not in the handle table; it resolves to our own process with no access
  // check at all.
  if (reinterpret_cast<std::uintptr_t>(handle) == kPseudoHandle) return ProcessById(W().ownPid);
  Handle *h = Lookup(handle);
  // Thread handles carry the same process pointer as their process handle, so they are accepted
  // too. Unknown handles, other kinds and handles missing a wanted right all give null, which
  // callers turn into a failure.
  if (!h || (h->kind != Kind::Process && h->kind != Kind::Thread)) return nullptr;
  if (!HasAccess(*h, wanted)) return nullptr;
  return h->process;
}
// The program of a command line, by Windows' rule: up to the closing quote
// of a quoted first word, else up to the first blank.
std::string ProgramOf(const std::string &line) {
  // Leading blanks and tabs are skipped; an empty or all-blank line yields an empty program.
  std::string::size_type start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  if (line[start] == '"') {
    std::string::size_type close = line.find('"', start + 1);
    // With a quote, `  "C:\a b\x.exe" -y` gives `C:\a b\x.exe`; an unclosed quote takes the rest
    // of the line.
    return line.substr(start + 1, close == std::string::npos ? std::string::npos : close - start - 1);
  }
  // When no blank follows, find_first_of gives npos and npos - start still exceeds the length, so
  // substr takes the rest: "x.exe -y" gives "x.exe" and "x.exe" gives "x.exe".
  return line.substr(start, line.find_first_of(" \t", start) - start);
}
void Fill(os::PROCESSENTRY32 *entry, const SnapshotEntry &from) {
  // The caller's dwSize is kept across the memset because callers check it before calling; every
  // other field is zeroed.
  os::DWORD size = entry->dwSize;
  std::memset(entry, 0, sizeof *entry);
  entry->dwSize = size;
  entry->th32ProcessID = from.pid;
  entry->th32ParentProcessID = from.ppid;
  entry->cntThreads = 1;
  entry->pcPriClassBase = 8;
  // Copying at most size - 1 bytes leaves the last byte, zeroed by the memset, as the terminator
  // even for long names.
  std::strncpy(entry->szExeFile, from.exeName.c_str(), sizeof entry->szExeFile - 1);
}

}  // namespace

// A set flag is not enough: with an end time (endsAtMs >= 0) the process dies once the virtual
// clock reaches it, e.g. endsAtMs 500 is alive at now 499 and dead at 500. The flag itself is
// never cleared here.
bool Alive(const Process &p) { return p.alive && !(p.endsAtMs >= 0 && W().now >= p.endsAtMs); }
// Brings every child's pipe writes up to the virtual clock.  A write lands
// only when the child is still running at its moment; a terminated child's
// later writes are dropped (TerminateProcess settles first).
void Settle() {
  // First pass: files scheduled by ShellExecuteExA launches appear once their moment has come; an
  // existing file is not added again, and entries still ahead stay queued.
  World &w = W();
  for (auto it = w.timedFiles.begin(); it != w.timedFiles.end();) {
    if (it->first > w.now) {
      ++it;
      continue;
    }
    if (!w.files.count(it->second)) AddFile(it->second);
    it = w.timedFiles.erase(it);
  }
  // Second pass: children scheduled by launched programs start once their moment has come.
  for (auto it = w.timedChildren.begin(); it != w.timedChildren.end();) {
    if (it->first > w.now) {
      ++it;
      continue;
    }
    // Because the start time must be strictly before the parent's end, a child due at 300 from a
    // parent ending at 300 never starts; the entry is dropped either way.
    Process *parent = ProcessById(it->second);
    // Only a program still running starts one; it carries its jobs down.
    if (parent && parent->alive && (parent->endsAtMs < 0 || it->first < parent->endsAtMs)) {
      // The child gets a copy of the parent's job names, so TerminateJobObject and
      // QueryInformationJobObject on those jobs reach it too.
      const std::vector<std::string> jobs = parent->jobs;
      const std::string exe = parent->exePath + ".child";
      // Delayed children draw pids from the same counter as ShellExecuteExA launches, and the
      // newest is kept for LastLaunchedChild.
      Process &child = AddProcess(w.nextLaunchPid++, it->second, exe);
      child.creation = w.fileClock;
      child.jobs = jobs;
      child.endsAfterJobQueries = parent->endsAfterJobQueries;
      w.lastLaunchedChild = child.pid;
    }
    it = w.timedChildren.erase(it);
  }
  // Third pass: each due write is marked delivered whether or not it lands, so every write is
  // considered exactly once.
  for (ChildState &c : w.children) {
    Process *p = ProcessById(c.pid);
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      if (c.delivered[i] || c.writes[i].atMs > w.now) continue;
      c.delivered[i] = true;
      // A write at exactly the end moment still lands (<=), unlike the strict rule for starting
      // children above; a terminated child has alive cleared and loses all its later writes, and a
      // child with no output pipe (-1) loses every write.
      bool live = p && p->alive && (p->endsAtMs < 0 || c.writes[i].atMs <= p->endsAtMs);
      if (live && c.outputPipe >= 0) w.pipes[c.outputPipe].buffer += c.writes[i].bytes;
    }
  }
}

// Counts what keeps a pipe's write side open: each PipeWrite handle in the table, plus each live
// child that inherited one. A child counts once however often it holds the pipe. PeekNamedPipe
// treats zero, once the buffer is drained, as a broken pipe.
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
  // -1 stands for no event; consider keeps the earliest time strictly after now.
  long long next = -1;
  auto consider = [&](long long t) {
    if (t > W().now && (next < 0 || t < next)) next = t;
  };
  for (const ChildState &c : W().children) {
    Process *p = ProcessById(c.pid);
    if (!p || !Alive(*p)) continue;
    bool holds = std::count(c.heldPipes.begin(), c.heldPipes.end(), pipe) != 0;
    // Only undelivered writes that can still land count. Example: now 0, writes at 100 and 900,
    // child ending at 500 and holding the pipe: 100 and 500 are considered, 900 is not, and the
    // result is 100.
    if (c.outputPipe == pipe)
      for (std::size_t i = 0; i < c.writes.size(); ++i)
        if (!c.delivered[i] && (p->endsAtMs < 0 || c.writes[i].atMs <= p->endsAtMs))
          consider(c.writes[i].atMs);
    // A holding child's end is an event because Writers drops then, which can break the pipe for a
    // reader.
    if (holds && p->endsAtMs >= 0) consider(p->endsAtMs);
  }
  return next;
}


Process &AddProcess(os::DWORD pid, os::DWORD ppid, const std::string &exePath) {
  // Only the ids and path are set, besides a fixed creation time that callers overwrite when the
  // process is started later; every other field keeps the Process defaults.
  Process p;
  p.pid = pid;
  p.ppid = ppid;
  p.exePath = exePath;
  p.creation = FileTime(2026, 1, 15, 11, 0, 0);  // an hour before the updater
  W().processes.push_back(p);
  return W().processes.back();
}

// Precondition: our own pid is in the table, since the pointer is dereferenced unchecked.
Process &Own() { return *ProcessById(W().ownPid); }

// Makes the new process our parent; the parent's own parent id is 1.
Process &AddParent(os::DWORD pid, const std::string &exePath) {
  Own().ppid = pid;
  return AddProcess(pid, 1, exePath);
}

Process *FindProcess(os::DWORD pid) { return ProcessById(pid); }

// Pid reuse: the old holder is marked dead and a new entry with the same id is appended, so
// ProcessById finds the newcomer from now on. Its creation is one second after ours, so a
// creation-time comparison shows it started after us.
Process &ReuseId(os::DWORD pid, const std::string &exePath) {
  if (Process *holder = ProcessById(pid)) holder->alive = false;
  Process &next = AddProcess(pid, 1, exePath);
  next.creation = FromTicks(Ticks(Own().creation) + kTicksPerSecond);
  return next;
}

// An unknown pid counts as not alive.
bool IsAlive(os::DWORD pid) {
  Process *p = ProcessById(pid);
  return p && Alive(*p);
}

void SetSnapshotMode(SnapshotMode mode) { W().snapshotMode = mode; }
void SetSnapshotOrder(const std::vector<os::DWORD> &pids) { W().snapshotOrder = pids; }

void QueueChild(const Child &child) { W().childQueue.push_back(child); }
const std::vector<Started> &StartedChildren() { return W().started; }
void QueueShellResult(std::intptr_t result) { W().shellResults.push_back(result); }
void QueueLaunch(const Launch &launch) { W().launches.push_back(launch); }
// A stored pid of 0 means nothing has been launched yet.
Process *LastLaunched() { return W().lastLaunched ? ProcessById(W().lastLaunched) : nullptr; }
Process *LastLaunchedChild() {
  return W().lastLaunchedChild ? ProcessById(W().lastLaunchedChild) : nullptr;
}

}  // namespace fake

namespace os {

// ---- processes ----------------------------------------------------------------

DWORD GetCurrentProcessId() {
  // The outcome of Begin is ignored here and in GetCurrentProcess, so these two calls succeed even
  // when a failure is injected.
  Begin("GetCurrentProcessId", {});
  return DoneU(W().ownPid);
}

HANDLE GetCurrentProcess() {
  Begin("GetCurrentProcess", {});
  return DoneH(reinterpret_cast<HANDLE>(fake::kPseudoHandle));
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
  if (Begin("OpenProcess", {Hex(desiredAccess), Num(inheritHandle), Num(processId)}))
    return DoneH(nullptr);
  fake::Process *p = fake::ProcessById(processId);
  // Pid 0, an unknown or dead process, or one set to refuse opening gives a null handle.
  if (processId == 0 || !p || !fake::Alive(*p) || p->openFails) return DoneH(nullptr);
  const DWORD kBeyondLimitedQuery = ~(os::PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  // A process that allows only limited query refuses any other bit:
  // PROCESS_QUERY_LIMITED_INFORMATION with SYNCHRONIZE opens, adding PROCESS_VM_READ fails.
  if (p->onlyLimitedQuery && (desiredAccess & kBeyondLimitedQuery)) return DoneH(nullptr);
  fake::Handle h;
  h.kind = fake::Kind::Process;
  // The access is stored exactly as requested; later calls check their own rights against it
  // through HasAccess.
  h.access = desiredAccess;
  h.pid = processId;
  h.process = p;
  h.inheritable = inheritHandle != 0;
  return DoneH(fake::NewHandle(h));
}

// Waiting never sleeps: it moves the virtual clock and settles pipes, children and files to the
// new time.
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
  // Waits are counted even on a process already dead, which advances an endsAfterWaits countdown.
  ++p->waits;
  if (!fake::Alive(*p)) return DoneU(WAIT_OBJECT_0);
  // endsAfterWaits ends the process on that numbered wait; a finite wait then advances the clock
  // by half its timeout, e.g. a 1000 ms wait moves now by 500.
  if (p->endsAfterWaits > 0 && p->waits >= p->endsAfterWaits) {
    if (milliseconds != INFINITE) w.now += milliseconds / 2;
    p->alive = false;
    return DoneU(WAIT_OBJECT_0);
  }
  // Example: now 100 and endsAtMs 400; a 500 ms wait reaches 600, so the clock jumps to 400 and
  // the wait is signaled; a 200 ms wait only reaches 300, so it falls through to the timeout
  // below.
  if (p->endsAtMs >= 0 && (milliseconds == INFINITE || p->endsAtMs <= w.now + milliseconds)) {
    w.now = p->endsAtMs;
    fake::Settle();
    return DoneU(WAIT_OBJECT_0);
  }
  // An infinite wait on a process with no end would never return, so it throws Hang instead.
  if (milliseconds == INFINITE)
    throw fake::Hang("WaitForSingleObject(INFINITE) on process " + std::to_string(p->pid) +
                     ", which never ends");
  w.now += milliseconds;
  fake::Settle();
  return DoneU(WAIT_TIMEOUT);
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  if (Begin("TerminateProcess", {HandleText(process), Num(exitCode)})) return Done(FALSE);
  // Needs PROCESS_TERMINATE; a dead process gives FALSE and is not counted.
  fake::Process *p = fake::ProcessOf(process, PROCESS_TERMINATE);
  if (!p || !fake::Alive(*p)) return Done(FALSE);
  ++p->terminateCalls;
  // survivesTerminate reports success and counts the call, but the process keeps running.
  if (p->survivesTerminate) return Done(TRUE);
  // Settling first lets writes due up to now land; clearing alive afterwards drops every later
  // one.
  fake::Settle();
  p->alive = false;
  p->terminated = true;
  p->exitCode = exitCode;
  return Done(TRUE);
}

// A job: the processes that carry its name.  Closing it ends nothing, as
// on Windows without JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE.
HANDLE CreateJobObjectA(SECURITY_ATTRIBUTES *jobAttributes, const char *name) {
  // Only an anonymous job without attributes can be made; any name or attributes fails. The job
  // holds no state: its handle text is the name member processes record.
  if (Begin("CreateJobObjectA", {Ptr(jobAttributes), Str(name)}) || jobAttributes || name)
    return DoneH(nullptr);
  fake::Handle h;
  h.kind = fake::Kind::Job;
  return DoneH(fake::NewHandle(h));
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) {
  if (Begin("AssignProcessToJobObject", {HandleText(job), HandleText(process)})) return Done(FALSE);
  // Settling before the process gets the job means children due by now start with the old job list
  // and do not join this job.
  fake::Settle();
  fake::Process *p = fake::ProcessOf(process, PROCESS_SET_QUOTA | PROCESS_TERMINATE);
  if (!fake::LookupKind(job, fake::Kind::Job) || !p || !fake::Alive(*p)) return Done(FALSE);
  // A second assignment to the same job appends the name again; the find-based lookups still count
  // the process once.
  p->jobs.push_back(HandleText(job));
  return Done(TRUE);
}

BOOL TerminateJobObject(HANDLE job, UINT exitCode) {
  if (Begin("TerminateJobObject", {HandleText(job), Num(exitCode)})) return Done(FALSE);
  if (!fake::LookupKind(job, fake::Kind::Job)) return Done(FALSE);
  // Settling first starts due children, so members' children launched by now are terminated too.
  fake::Settle();
  const std::string name = HandleText(job);
  for (fake::Process &p : W().processes) {
    if (!fake::Alive(p) || std::find(p.jobs.begin(), p.jobs.end(), name) == p.jobs.end()) continue;
    // With endsAfterJobQueries 0 the process dies at once; otherwise it stays alive and ending,
    // counting down in QueryInformationJobObject. Members already dead keep their exit code and
    // flags.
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
  // Only basic accounting information into a buffer of exactly its size is supported.
  if (!fake::LookupKind(job, fake::Kind::Job) || infoClass != JobObjectBasicAccountingInformation ||
      !info || length != sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION))
    return Done(FALSE);
  fake::Settle();
  const std::string name = HandleText(job);
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION facts = {};
  for (fake::Process &p : W().processes) {
    if (std::find(p.jobs.begin(), p.jobs.end(), name) == p.jobs.end()) continue;
    // TotalProcesses counts every process that carries the name, whether alive or not.
    ++facts.TotalProcesses;
    // The kill check runs before the countdown, so endsAfterJobQueries 2 gives: first query leaves
    // 1 and active, second leaves 0 and active, third kills it and counts it terminated.
    if (p.ending && p.alive && p.endsAfterJobQueries == 0) {
      p.alive = false;
      p.ending = false;
    }
    if (p.ending && p.endsAfterJobQueries > 0) --p.endsAfterJobQueries;
    // A member that ended on its own, without termination, shows only in TotalProcesses.
    if (fake::Alive(p))
      ++facts.ActiveProcesses;
    else if (p.terminated)
      ++facts.TotalTerminatedProcesses;
  }
  std::memcpy(info, &facts, sizeof facts);
  if (returnLength) *returnLength = sizeof facts;
  // The result text carries the active count alongside success.
  fake::SetResult("1 (active " + Num(facts.ActiveProcesses) + ")");
  return TRUE;
}

BOOL GetProcessTimes(HANDLE process, FILETIME *creation, FILETIME *exit, FILETIME *kernel,
                     FILETIME *user) {
  if (Begin("GetProcessTimes", {HandleText(process)})) return Done(FALSE);
  // Asking for no rights only resolves the handle; the query rights are checked below, and the
  // pseudo handle (no table entry) passes.
  fake::Process *p = fake::ProcessOf(process, 0);
  fake::Handle *h = fake::Lookup(process);
  bool rights = !h || fake::HasAccess(*h, PROCESS_QUERY_INFORMATION) ||
                fake::HasAccess(*h, os::PROCESS_QUERY_LIMITED_INFORMATION);
  // The exit time is zero while alive and the current file clock once ended; kernel and user times
  // are always zero.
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
  // Unavailable yields null and Fails yields the invalid handle value, so both failure forms can
  // be tested.
  if (w.snapshotMode == fake::SnapshotMode::Unavailable) return DoneH(nullptr);
  if (w.snapshotMode == fake::SnapshotMode::Fails) return DoneH(OS_INVALID_HANDLE_VALUE);
  fake::Handle h;
  h.kind = fake::Kind::Snapshot;
  // Without TH32CS_SNAPPROCESS the snapshot has no entries, so Process32First fails on it.
  if (flags & TH32CS_SNAPPROCESS) {
    auto add = [&](const fake::Process &p) {
      // Only live processes marked inSnapshot are taken, named by the part of the path from
      // AfterSeparator on; entries are fixed here and later deaths do not change them.
      if (p.inSnapshot && fake::Alive(p))
        h.entries.push_back({p.pid, p.ppid, p.exePath.substr(fake::AfterSeparator(p.exePath))});
    };
    // By default the table order is used; with an order set, only the listed pids appear, in that
    // order, unknown pids are skipped and a pid listed twice appears twice.
    if (w.snapshotOrder.empty()) {
      for (const fake::Process &p : w.processes) add(p);
    } else {
      for (DWORD pid : w.snapshotOrder)
        if (fake::Process *p = fake::ProcessById(pid)) add(*p);
    }
  }
  return DoneH(fake::NewHandle(h));
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32 *entry) {
  if (Begin("Process32First", {HandleText(snapshot)})) return Done(FALSE);
  fake::Handle *h = fake::LookupKind(snapshot, fake::Kind::Snapshot);
  // A dwSize smaller than the structure is rejected, and an empty snapshot fails the first call.
  if (!h || !entry || entry->dwSize < sizeof(PROCESSENTRY32) || h->entries.empty())
    return Done(FALSE);
  fake::Fill(entry, h->entries[0]);
  // Resetting the cursor lets Process32First restart an iteration at any time.
  h->cursor = 1;
  return Done(TRUE);
}

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32 *entry) {
  if (Begin("Process32Next", {HandleText(snapshot)})) return Done(FALSE);
  fake::Handle *h = fake::LookupKind(snapshot, fake::Kind::Snapshot);
  // Past the last entry the call returns FALSE.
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
  // Only the main module (null) is served; a process marked 64-bit always fails this call.
  if (!p || module || !fileName || size == 0 || p->pathFails || p->is64Bit) return DoneU(0);
  // The count excludes any NUL: a 10-character path with size 10 copies 10 bytes with no
  // terminator and returns 10; with size 20 a NUL follows at index 10.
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
  // Either the limited or the full query right is enough.
  fake::Process *p = fake::ProcessOf(process, os::PROCESS_QUERY_LIMITED_INFORMATION);
  if (!p) p = fake::ProcessOf(process, PROCESS_QUERY_INFORMATION);
  if (!p || flags != 0 || !exeName || !size || p->imageNameFails || p->exePath.empty())
    return Done(FALSE);
  std::u16string wide = fake::Widen(fake::ActiveCodePage(), p->exePath);
  // *size counts characters including the terminator on the way in and excludes it on the way out:
  // a 12-character path needs at least 13 and leaves 12. When too small, *size is left unchanged.
  if (wide.size() + 1 > *size) return Done(FALSE);
  std::memcpy(exeName, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *size = static_cast<DWORD>(wide.size());
  return Done(TRUE);
}


// ---- child processes and pipes ---------------------------------------------------

BOOL CreatePipe(HANDLE *readPipe, HANDLE *writePipe, SECURITY_ATTRIBUTES *pipeAttributes,
                DWORD size) {
  fake::World &w = W();
  // The attributes are rendered into text only for the call's log arguments.
  std::string sa = pipeAttributes ? "sa{" + Num(pipeAttributes->nLength) + ", " +
                                        Ptr(pipeAttributes->lpSecurityDescriptor) + ", " +
                                        Num(pipeAttributes->bInheritHandle) + "}"
                                  : "null";
  if (Begin("CreatePipe", {sa, Num(size)})) return Done(FALSE);
  if (!readPipe || !writePipe) return Done(FALSE);
  // Pipe ids come from a counter, each with a fresh empty buffer.
  int pipe = w.nextPipe++;
  w.pipes[pipe] = fake::Pipe();
  // Both ends start with the same inherit flag; SetHandleInformation can later change one end
  // alone.
  bool inherit = pipeAttributes && pipeAttributes->bInheritHandle;
  fake::Handle read;
  read.kind = fake::Kind::PipeRead;
  read.pipe = pipe;
  read.inheritable = inherit;
  // Copying the read side makes the write side share its pipe id and inherit flag.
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
  // Only the inherit flag is modeled; other mask bits are ignored.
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
  // The record is built before any check so StartedChildren shows every attempt, failed ones with
  // started left false.
  bool injected = Begin("CreateProcessA",
                        {Str(applicationName), Str(commandLine), Ptr(processAttributes),
                         Ptr(threadAttributes), Num(inheritHandles), Hex(creationFlags),
                         Ptr(environment), Str(currentDirectory), si, Ptr(processInformation)});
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
  // A scripted child is consumed only when no failure is injected; without one, the Child defaults
  // apply.
  if (!injected && !w.childQueue.empty()) {
    script = w.childQueue.front();
    w.childQueue.pop_front();
  }
  // As on Linux: the program comes from the command line, the child gets
  // our environment and folder, for nothing else is ever asked for.
  std::string program = fake::ProgramOf(record.commandLine);
  // A failure here still consumes the scripted child and records the attempt.
  if (injected || script.failsToStart || !processInformation || applicationName || !commandLine ||
      environment || currentDirectory || fake::Missing(program)) {
    w.started.push_back(record);
    return Done(FALSE);
  }
  // The child's parent is our own process; its creation is ours plus now + 1 milliseconds at 10000
  // file-time ticks each, e.g. now 0 puts it 1 ms after us.
  fake::Process &child = fake::AddProcess(w.nextChildPid++, w.ownPid, program);
  // Started now, so after the updater: the virtual clock counts from its
  // creation.
  child.creation = fake::FromTicks(fake::Ticks(fake::Own().creation) +
                                   static_cast<std::uint64_t>(w.now + 1) * 10000);
  // Example: now 200 and endsAfterMs 300 give endsAtMs 500; a negative value means it never ends.
  child.endsAtMs = script.endsAfterMs < 0 ? -1 : w.now + script.endsAfterMs;
  fake::ChildState state;
  state.pid = child.pid;
  state.startMs = w.now;
  // Scripted write times are relative to the start and are shifted onto the virtual clock.
  for (fake::ChildWrite write : script.writes) {
    write.atMs += w.now;
    state.writes.push_back(write);
  }
  state.delivered.assign(state.writes.size(), false);
  // With inheritHandles, every inheritable pipe write handle in the table at this moment is held
  // by the child, even ones not named in startupInfo, keeping those pipes open while it lives.
  if (inheritHandles) {
    for (const auto &entry : w.handles)
      if (entry.second.kind == fake::Kind::PipeWrite && entry.second.inheritable)
        state.heldPipes.push_back(entry.second.pipe);
    // Output reaches a pipe only with STARTF_USESTDHANDLES and an inheritable pipe write handle as
    // hStdOutput; standard input and error are not modeled.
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
  // Both handles share the process pointer and access; the thread id is the pid plus one.
  fake::Handle thread = process;
  thread.kind = fake::Kind::Thread;
  processInformation->hProcess = fake::NewHandle(process);
  processInformation->hThread = fake::NewHandle(thread);
  processInformation->dwProcessId = child.pid;
  processInformation->dwThreadId = child.pid + 1;
  record.started = true;
  record.pid = child.pid;
  w.started.push_back(record);
  // Settling at the end delivers writes scripted at offset 0 immediately.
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
  // An empty buffer with no writers fails as a broken pipe; data left after the writers are gone
  // can still be peeked.
  if (data.empty() && fake::Writers(h->pipe) == 0) return Done(FALSE);
  // Peeking never removes data; at most bufferSize bytes are copied.
  DWORD count = static_cast<DWORD>(std::min<std::size_t>(bufferSize, data.size()));
  if (buffer && count) std::memcpy(buffer, data.data(), count);
  // Without a buffer bytesRead is 0 while totalBytesAvail still reports everything buffered.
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
    // An injected failure leaves 8 in hInstApp and no process handle.
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>(8));
    info->hProcess = nullptr;
    return Done(FALSE);
  }
  fake::Launch launch;
  // A queued Launch replaces the whole default, including this end time.
  launch.endsAfterMs = 0;  // unscripted, a program ends at once with 0
  const char *file = info->lpFile;
  launch.result = !file || fake::Missing(file) ? 2 : 42;
  if (info->lpVerb && *info->lpVerb && std::string(info->lpVerb) != "open") launch.result = 31;
  if (!w.launches.empty()) {
    launch = w.launches.front();
    w.launches.pop_front();
  }
  info->hInstApp = reinterpret_cast<HINSTANCE>(launch.result);
  info->hProcess = nullptr;
  // A result of 32 or less is a failure, leaving hProcess null.
  if (launch.result <= 32) {
    fake::SetResult("0 (" + Num(launch.result) + ")");
    return FALSE;
  }
  std::string process = "none";
  // A process appears only with SEE_MASK_NOCLOSEPROCESS and a launch that has one; otherwise
  // success comes without a handle and no files or children are scheduled.
  if (!launch.noProcess && (info->fMask & SEE_MASK_NOCLOSEPROCESS)) {
    fake::Process &p = fake::AddProcess(w.nextLaunchPid++, w.ownPid, file ? file : "");
    p.creation = w.fileClock;
    p.exitCode = launch.exitCode;
    p.errorMode = w.errorMode;
    p.endsAfterJobQueries = launch.endsAfterJobQueries;
    // A negative endsAfterMs means the program never ends; the unscripted 0 makes it end at the
    // current time.
    if (launch.endsAfterMs >= 0) p.endsAtMs = w.now + launch.endsAfterMs;
    w.lastLaunched = p.pid;
    // Scheduled files and children are relative to now and are acted on by Settle once their
    // moment arrives.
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
  // Needs PROCESS_QUERY_INFORMATION; while the process is alive it reports kStillActive instead of
  // its stored exit code.
  fake::Process *p = fake::ProcessOf(process, PROCESS_QUERY_INFORMATION);
  if (!p || !exitCode) return Done(FALSE);
  const DWORD kStillActive = 259;
  *exitCode = fake::Alive(*p) ? kStillActive : p->exitCode;
  fake::SetResult("1 (" + Num(*exitCode) + ")");
  return TRUE;
}

}  // namespace os

bool ProcessesHoldingFiles(const std::vector<std::string> &files, std::vector<os::DWORD> *pids) {
  // With an injected failure pids is left untouched.
  if (fake::Begin("ProcessesHoldingFiles", {fake::Num(static_cast<long long>(files.size()))}))
    return fake::Done(os::FALSE) != 0;
  fake::World &w = fake::W();
  // pids is cleared first, so it holds only this call's answer.
  pids->clear();
  const std::set<std::string> wanted(files.begin(), files.end());
  for (const fake::Process &p : w.processes) {
    // Our own process and dead processes are never reported.
    if (p.pid == w.ownPid || !fake::Alive(p)) continue;
    // A process holds a listed file when it runs from that path, or when the file records it as
    // holder and Held says the file is held; each process is reported at most once.
    bool holds = wanted.count(p.exePath) != 0;
    for (const std::string &path : wanted) {
      auto it = w.files.find(path);
      if (it != w.files.end() && it->second.holder == p.pid && fake::Held(it->second)) holds = true;
    }
    if (holds) pids->push_back(p.pid);
  }
  return fake::Done(os::TRUE) != 0;
}
