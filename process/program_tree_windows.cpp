// Windows holds a program's tree in a job: the program joins it as soon as
// the shell hands its process over, and every process it starts from then
// on joins with it.  The job has no limits, so closing it (a kept version,
// or the updater ending however it ends) ends nothing; only a failed
// version's job is terminated.  A process the program started in the
// moment between its start and its joining is not in the job: the loader
// runs first, so a program that starts others only from its own code is
// held whole.  A failed version's tree is ended whole before the move
// back: the run waits, bounded, until the job has no process left.
#include "process/program_tree.h"

void HoldTree(ProgramTree *tree) { tree->job = os::CreateJobObjectA(nullptr, nullptr); }

void TakeIntoTree(ProgramTree *tree, os::HANDLE process) {
  if (tree->job == nullptr) return;
  if (process == nullptr || !os::AssignProcessToJobObject(tree->job, process)) LetTreeGo(tree);
}

namespace {

// Terminating a job does not wait for its processes to end: one still
// ending holds its program's image and its open files, and the move back
// right after would meet them (a folder with a program running inside
// cannot be renamed).  A process Windows cannot end at once (held in a
// driver) must not hold the run: five seconds, then the move back as it
// would have gone.
const os::DWORD kEndingMs = 5000;
const os::DWORD kPollMs = 5;

void WaitUntilEnded(os::HANDLE job) {
  const os::DWORD begun = os::GetTickCount();
  for (;;) {
    os::JOBOBJECT_BASIC_ACCOUNTING_INFORMATION facts = {};
    if (!os::QueryInformationJobObject(job, os::JobObjectBasicAccountingInformation, &facts,
                                       sizeof facts, nullptr) ||
        facts.ActiveProcesses == 0 || os::GetTickCount() - begun >= kEndingMs)
      return;
    os::Sleep(kPollMs);
  }
}

}  // namespace

void EndTree(ProgramTree *tree) {
  if (tree->job == nullptr) return;
  // The code the program would show had it been ended one by one.
  if (os::TerminateJobObject(tree->job, 1)) WaitUntilEnded(tree->job);
  LetTreeGo(tree);
}

void LetTreeGo(ProgramTree *tree) {
  if (tree->job != nullptr) os::CloseHandle(tree->job);
  tree->job = nullptr;
}
