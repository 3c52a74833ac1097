#include "app/run.h"

#include <exception>

#include "app/command_line.h"
#include "app/folder_mode.h"
#include "app/modes.h"
#include "app/probation.h"
#include "app/publisher.h"
#include "app/run_lock.h"
#include "common/paths.h"
#include "files/journal.h"
#include "files/pending.h"
#include "log/lines.h"
#include "log/log.h"
#include "platform/platform.h"
#include "process/parent.h"
#include "process/parent_proof.h"

std::string &ParentFileName() {
  static std::string path;
  return path;
}

namespace {

// The run's lock, given back as the run ends, however it ends; the system
// takes it back from a process that is killed.
// A run that worked stamps it once more as it lets go, so that a run
// started meanwhile that reaches it only now knows the work is done.
// A run that a throw unwinds (memory running out, where the build keeps
// exceptions) stopped wherever it was, as a kill would: it must leave what
// a kill leaves, the record of a half-done swap for the next run to heal
// from, and no stamp that tells a waiting run the work is done.
bool Unwinding() {
#if __cpp_exceptions
  return std::uncaught_exceptions() > 0;
#else
  return false;
#endif
}

struct HeldLock {
  RunLock lock = kNoRunLock;
  bool worked = false;
  ~HeldLock() {
    if (lock == kNoRunLock) return;
    if (worked && !Unwinding()) StampRun(lock);
    ReleaseRun(lock);
  }
};

// The run's record of its moves, cleared as the run ends, however it
// ends but by a kill or a throw.
struct ClosedJournal {
  ~ClosedJournal() {
    if (!Unwinding()) CloseJournal();
  }
};

}  // namespace

RunRequest ReadRun() {
  // What every later step reads, asked of the system once for the run.
  KeepOwnPath();
  KeepLogCodePage();
  RunRequest run;
  std::string arguments[2];
  RunArguments(arguments, 2);
  run.first = arguments[0];
  run.second = arguments[1];
  const bool restart = run.first == "RESTART";
  if (run.first.empty() || (!restart && run.second.empty()))
    run.mode = RunMode::Invalid;
  else if (restart)
    run.mode = RunMode::Restart;
  else
    run.mode = NamesFolders(run.first, run.second) ? RunMode::Folders : RunMode::File;
  return run;
}

RunStart StartOf(const RunRequest &run) {
  RunStart start;
  if (run.mode == RunMode::Invalid) return start;
  start.file = run.mode == RunMode::Restart ? run.second : run.first;
  if (run.mode == RunMode::Folders) {
    start.appFolder = run.first;
    start.newFolder = run.second;
  }
  return start;
}

void RunUpdater(const RunRequest &run) {
  // The first lookup comes before any line is written, so that the log itself
  // cannot delay it.
  GetParentProcessId();
  HeldLock lock;
  if (!LockRun(&lock.lock)) {
    // clang-format off
    WriteLineAlone(kBusyLogName, Compose(LOG_LINE("ERROR: Another run of the updater is at work. Exiting. Param(1) = <first> Param(2) = <second>"),
                                         LogText(run.first), LogText(run.second)));
    // clang-format on
    return;
  }
  lock.worked = true;
  // What earlier runs could not delete, before anything else.
  WorkOffPendingDeletions();
  // Before anything can be started, which must not inherit it.
  const HostStart helperStart = TakeHelperHostStart();
  const ProbationRequest probation = TakeProbationRequest();
  const PublisherKey publisher = TakePublisherKey();
  WriteLog(Compose(LOG_LINE("RUNNING UPDATE")), true);
  // What a killed run of this installation left, before this run's own
  // work.
  HealInterruptedRun();
  ClosedJournal journal;
  std::int32_t parentId = GetParentProcessId();
  ParentFileName() = GetProcessFileName(parentId);

  const std::string &first = run.first, &second = run.second;
  if (run.mode == RunMode::Invalid) {
    WriteLog(Compose(LOG_LINE("ERROR: Invalid Parameters specified. Exiting.")), false);
    return;
  }
  WriteLog(Compose(LOG_LINE("Parameters: Param(0) = <updater> Param(1) = <first> Param(2) = <second>"),
                   LogText(CommandArgument(0)), LogText(first), LogText(second)),
           false);
  if (HostIsNamespaceInit())
    WriteLog(Compose(LOG_LINE("WARNING: The host is process 1 of its pid namespace: when it ends, the updater ends too")),
             false);
  WriteLog(Compose(LOG_LINE("Waiting for process ppid: <id>"), std::to_string(parentId)), false);

  const os::DWORD waitStarted = os::GetTickCount();
  // Without a parent there is no one to end: what Linux waits for then only
  // runs the run's file, and nothing proves that it started us.  The run
  // goes on as when nothing was found.
  if (!WaitForProcessExit(parentId, 15000) && parentId != 0) {
    WriteLog(Compose(LOG_LINE("15 seconds passed.. Application still running. Forcing Termination...")),
             false);
    TerminateProcessById(parentId);
    if (!WaitForProcessExit(parentId, 10000)) {
      WriteLog(Compose(LOG_LINE("ERROR: Process <id> refuses to die after 10 seconds. Exiting !"),
                       std::to_string(parentId)),
               false);
      WriteLog(Compose(LOG_LINE("ERROR: Update Failed.")), false);
      return;
    }
  }

  if (run.mode == RunMode::Restart)
    RunRestartMode(second);
  else if (run.mode == RunMode::Folders)
    RunFolderUpdateMode(first, second, waitStarted, helperStart, probation, publisher);
  else
    RunUpdateMode(first, second, probation, publisher);
}
