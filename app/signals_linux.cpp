// A host's signal dispositions and mask reach the updater through exec.
// With SIGCHLD ignored the kernel reaps every child at once, so the exit of
// a new version on probation can never be read (the run would take it for
// no process at all and keep a version that failed); a blocked mask is
// passed on the same way.  The updater waits on no signal itself, but on
// its children through waitpid and pidfds: it sets SIGCHLD back to its
// default and blocks nothing.  What a host ignores on purpose otherwise
// (SIGHUP under nohup) stays ignored.
#include <signal.h>

#include "app/signals.h"

void SettleSignals() {
  struct sigaction plain = {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(SIGCHLD, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}
