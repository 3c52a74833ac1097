// The steps a file swap and a folder swap share, written once: the target
// set aside onto its "000" name, the new version put in, the old one put
// back when the new one cannot go in, and both folders flushed before the
// old version may go.  Each mode says how it renames (SwapMoves); the
// order, the checks and the lines are these.
#pragma once

#include <string>

#include "files/identity.h"

// The names of one swap.
struct SwapNames {
  std::string newName;  // the new version as the run was given it (the lines name it)
  std::string target;   // the application's path
  std::string temp;     // the "000" name the old version goes aside to
  std::string source;   // what goes in: the new version, or our copy of it
  FileIdentity placed;  // what source must be once it stands at target
  std::string cantPlace;  // the line of a failed move 2 (CantPlaceLine), made once
};

// The line of a new version that did not go in.
std::string CantPlaceLine(const std::string &newName, const std::string &target);

// How one mode renames.  Each step is one call, or none, so that a kill
// between any two leaves what the record tells the next run.
class SwapMoves {
 public:
  virtual bool SetAside() = 0;      // target to temp
  virtual bool PutIn() = 0;         // source to target
  virtual void TakeOut() = 0;       // target back to source: it took something else
  virtual bool PutBack() = 0;       // the old version back to target
  virtual void FreeTempName() = 0;  // the "000" name's placeholder, when one still stands
  virtual void DropStaged() = 0;    // our copy of the new version, when one was made

 protected:
  ~SwapMoves() = default;
};

// A "000" name in directory from prefix (GetTempFileNameA, which makes an
// empty file there); false, with the line, when none can be had.
bool TakeTempName(const std::string &directory, const std::string &prefix, std::string *name);

// The folder the target is in flushed, then the one source came from when
// that is another: both renames on disk.  False when a flush failed.
bool FlushBothFolders(const std::string &target, const std::string &source);

// The new version did not go in (or something else went in and came out
// again): its line, the old version back from oldAt to the target (or the
// line that it could not be), and our copy dropped.
void PutBackAfterFailedPutIn(const SwapNames &names, const std::string &oldAt, SwapMoves *moves);

// The two renames: target aside, source in (only while it is what was
// placed: anything else goes back out, and the swap fails as a failed move
// 2 does), both folders flushed.  False, with the lines and the old version
// back at target, when the new one is not in; true with *durable telling
// whether both renames are on disk.
bool SwapIn(const SwapNames &names, SwapMoves *moves, bool *durable);

// A new version that did not start set aside under a "000" name of its
// own, and the old version moved back from kept to target, each step on
// disk before the next and before the log says so.  Where the system
// allows, the target goes from the new version to the old in one step: a
// file is first kept aside by keepAside (a second name for it at the "000"
// name, made durable; false when none can be made, which leaves that name
// free) and the old one renamed over it; a folder is exchanged with the old
// one (ExchangeFolders, Linux).  Otherwise two renames, with the target's
// name free between them: move renames a file or a whole folder (replace:
// over the "000" name's placeholder file, which a folder run frees first,
// for Windows moves no folder onto a file).  A held old version leaves
// the new one at target.  False, with its lines, when the old version is
// not back.
bool PutOldVersionBack(const std::string &target, const std::string &kept, bool isFolder,
                       bool (*move)(const std::string &from, const std::string &to, bool replace),
                       bool (*keepAside)(const std::string &target, const std::string &failed));
