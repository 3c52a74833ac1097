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
//    while there is no old file at all: a move onto a free name);
//  - from the swap's first change of a name on, until the target holds the
//    new file, whatever it holds meanwhile, the whole new file stands at its
//    own path or at a name beside the target (a staging copy);
//  - once the log has said the new file stands at the target, it does.
Report Check(const Setup &setup, const std::vector<Event> &events);

}  // namespace crash
