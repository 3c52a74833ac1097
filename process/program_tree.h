// The whole tree of a program on probation: the program and every process
// it starts, directly or further down, held from before it starts, so that
// a version that failed can be ended with all it started, and nothing of it
// runs beside the old version started again.  A version that is kept is
// let go: its processes run on as they would have without a probation.
#pragma once

#include <set>

#include "platform/platform.h"

struct ProgramTree {
  os::HANDLE job = nullptr;     // Windows: the job its processes are in
  bool reaping = false;         // Linux: the updater made a child subreaper
  bool wasReaper = false;       // Linux: it was one already
  std::set<int> before;         // Linux: the updater's children before it
};

// Before the program starts.
void HoldTree(ProgramTree *tree);
// Once it has started, with its process (null: none to hold).
void TakeIntoTree(ProgramTree *tree, os::HANDLE process);
// Ends every process of the tree that still runs, then lets it go.
void EndTree(ProgramTree *tree);
// Lets the tree go with its processes running.
void LetTreeGo(ProgramTree *tree);
