// Linux holds a program's tree as the updater's descendants: the updater
// is a child subreaper while the program is on probation, so that what the
// program starts stays below the updater even when it leaves its session
// and its parent ends (a double fork, setsid), and comes back to the
// updater as its own child.  A failed version's tree is ended from the
// top: each child of the updater's that came with it is killed, which
// hands its own children to the updater in turn, until none is left.  A
// pid is only signalled while it is the updater's unreaped child, so it
// can never name another process by then.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/proc_linux.h"
#include "process/program_tree.h"

namespace {

// The updater's children now, its zombies among them.
std::set<int> Children() {
  std::set<int> children;
  const pid_t self = getpid();
  for (pid_t pid : proc::OtherProcesses()) {
    proc::ProcStat stat;
    if (proc::ReadProcStat("/proc/" + std::to_string(pid), &stat) && stat.ppid == self)
      children.insert(pid);
  }
  return children;
}

}  // namespace

void HoldTree(ProgramTree *tree) {
  int was = 0;
  tree->wasReaper = prctl(PR_GET_CHILD_SUBREAPER, &was) == 0 && was != 0;
  tree->reaping = tree->wasReaper || prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  tree->before = Children();
}

void TakeIntoTree(ProgramTree *, os::HANDLE) {}

void EndTree(ProgramTree *tree) {
  if (!tree->reaping) return;
  // A process the kernel cannot end at once (in a wait that no signal
  // breaks, on a dead network mount) must not hold the run: ten seconds.
  const long long deadline = proc::MonotonicMs() + 10000;
  for (;;) {
    bool left = false;
    for (int pid : Children()) {
      if (tree->before.count(pid)) continue;
      left = true;
      proc::ProcStat stat;
      const bool ended = proc::ReadProcStat("/proc/" + std::to_string(pid), &stat) &&
                         stat.state == 'Z';
      if (!ended) kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, WNOHANG);
    }
    if (!left || proc::MonotonicMs() > deadline) break;
    usleep(2000);
  }
  LetTreeGo(tree);
}

void LetTreeGo(ProgramTree *tree) {
  if (tree->reaping && !tree->wasReaper) prctl(PR_SET_CHILD_SUBREAPER, 0);
  tree->reaping = false;
}
