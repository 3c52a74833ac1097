// Windows holds a program's tree in a job: the program joins it as soon as
// the shell hands its process over, and every process it starts from then
// on joins with it.  The job has no limits, so closing it (a kept version,
// or the updater ending however it ends) ends nothing; only a failed
// version's job is terminated.  A process the program started in the
// moment between its start and its joining is not in the job: the loader
// runs first, so a program that starts others only from its own code is
// held whole.
#include "process/program_tree.h"

void HoldTree(ProgramTree *tree) { tree->job = os::CreateJobObjectA(nullptr, nullptr); }

void TakeIntoTree(ProgramTree *tree, os::HANDLE process) {
  if (tree->job == nullptr) return;
  if (process == nullptr || !os::AssignProcessToJobObject(tree->job, process)) LetTreeGo(tree);
}

void EndTree(ProgramTree *tree) {
  if (tree->job == nullptr) return;
  // The code the program would show had it been ended one by one.
  os::TerminateJobObject(tree->job, 1);
  LetTreeGo(tree);
}

void LetTreeGo(ProgramTree *tree) {
  if (tree->job != nullptr) os::CloseHandle(tree->job);
  tree->job = nullptr;
}
