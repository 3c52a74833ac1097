// A crash model of a file system with ordered metadata and delayed data,
// replayed over a trace that the fsrecord shim wrote.  See
// docs/crash-consistency.md for what a crash state is and what is left out.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace crash {

// One recorded call, as fsrecord wrote it.
struct Event {
  enum Kind { Dir, Open, OpenDir, Close, Write, Trunc, Fsync, Sync, Rename, Link, Unlink, Mkdir,
              Rmdir, Mark, Unmodelled, End };
  Kind kind = End;
  int fd = -1;
  bool created = false, truncates = false;
  long long offset = 0, length = 0;
  unsigned long long device = 0;
  std::string path, path2, data;  // data: the written bytes, or a mark's text
};

// False with a reason when the trace is not one fsrecord writes.
bool ParseTrace(const std::string &trace, std::vector<Event> *events, std::string *error);

// What stood on disk, durably, before the trace began, and what to check.
struct Setup {
  std::set<std::string> folders;              // the folders the model keeps (absolute)
  std::map<std::string, std::string> files;   // absolute path -> bytes, all durable
  std::string target, newFile;                // absolute paths
  std::string oldBytes, newBytes;
  // The user's state folder (one of folders), where a run records its
  // moves for the next run; empty: records are not judged.
  std::string recordFolder;
  // Probation's move back goes in one replacing rename (the new version
  // kept aside by a link or a copy first): from the line that the new
  // version did not start on, the target is never absent.
  bool moveBackInOneStep = false;
};

struct Violation {
  std::string rule;   // which rule broke
  std::string state;  // the crash state, in words
};

struct Report {
  std::string error;            // the trace could not be replayed
  int steps = 0;                // calls that change what the model keeps
  long states = 0;              // crash states checked
  std::vector<Violation> violations;  // distinct ones, in the order found
  long violating = 0;           // crash states that broke a rule
  std::string listing;          // the steps, one a line
  // What the calls leave when nothing is lost: the labels ("old", "new",
  // "absent", "empty", "cut-new", ...) of the target and the new file's path.
  std::string finalTarget, finalNew;
};

// Replays the trace and checks every crash state it allows:
//  - the target holds the whole old or the whole new file, or is absent
//    while the whole old file stands at a "000" name in its folder (or
//    while there is no old file at all: a move onto a free name); with
//    moveBackInOneStep, never absent from the line that the new version
//    did not start on;
//  - from the swap's first change of a name on, until the target holds the
//    new file, whatever it holds meanwhile, the whole new file stands at its
//    own path or at a name beside the target (a staging copy);
//  - once the log has said the new file stands at the target, it does;
//  - with a record folder: while nothing stands at the target, a whole
//    record of the moves stands in it, for the next run to heal from.
Report Check(const Setup &setup, const std::vector<Event> &events);

// A whole folder swapped in place of another.  Everything below the kept
// roots is modelled, folders included: a folder's rename moves all it holds.
struct TreeSetup {
  std::set<std::string> roots;                // absolute; all below them is kept
  std::set<std::string> folders;              // folders that stood before, durable
  std::map<std::string, std::string> files;   // absolute path -> bytes, all durable
  std::string appFolder, newFolder;           // absolute paths
  // Each version: relative path -> bytes of its files, and its folders.
  std::map<std::string, std::string> oldFiles, newFiles;
  std::set<std::string> oldFolders, newFolders;
  // Folders exchange in one step here (Linux, renameat2 with
  // RENAME_EXCHANGE): the app folder is never absent, in the swap or in
  // probation's move back.
  bool neverEmpty = false;
};

// The same rules for folders, a tree "whole" when it holds exactly
// its version's files and folders, each file with all its bytes:
//  - the app folder holds the whole old or the whole new tree, or is absent
//    while the whole old tree stands at a "000" name beside it (with
//    neverEmpty: never absent);
//  - from the swap's first change of a name on, until the app folder holds
//    the new tree, the whole new tree stands at its own path or beside the
//    app folder (a staging copy);
//  - once the log has said the new folder is in place, it is, until the
//    line that the new version did not start; once it has said that the
//    old version is back, the old tree is there.
// Labels: "old", "new", "absent", "empty", "cut-new" (the new tree's names
// with a file not whole), "mixed".  For each metadata state two data states
// are tried: everything written reached the disk, and nothing since each
// file's last fsync did.  Every rule only breaks more when less data
// reached the disk, so the second stands for all the partial ones.
Report CheckTree(const TreeSetup &setup, const std::vector<Event> &events);

}  // namespace crash
