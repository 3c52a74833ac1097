// The record of a run's moves.  From just before a run's first move until
// it ends, a record in the user's own state folder (the pending list's:
// PendingListFolder) says what the run is about to do: the app's path and
// the version standing there, the "000" name the old version goes to, the
// new version's path and identity, and, while a new version that did not
// start is being put aside, the "000" name kept for it.  A run that is
// killed, or a machine that loses power, leaves the record behind; the
// next run of that user finishes or undoes what it tells before it does
// anything else, so that the app's path holds a whole version again.
//
// The record's text:
//
//   "updater interrupted run 1" LF
//   "<mode> <phase>" LF             mode F (a file) or D (a folder); phase
//                                   I (the new version going in) or B (the
//                                   old version going back)
//   "T <identity> <length> <path>" LF   the app's path, the old version's
//   "A <identity> <length> <path>" LF   the old version's "000" name, and
//                                       the empty file made there (files)
//   "N <identity> <length> <path>" LF   what goes in, and its identity
//   "K <identity> <length> <path>" LF   phase B, once there is one: the
//                                       new version's "000" name, and the
//                                       empty file there
//   "end" LF
//
// <identity> is three decimal numbers (volume, index high, index low), 0 0
// 0 for nothing; <length> the path's bytes.  Only a whole record that
// parses exactly counts: a cut one is dropped.  It is written beside its
// name, flushed, renamed over it and its folder flushed; the state folder
// and the record are reached through the folder's own descriptor (Linux)
// or handle (Windows), never through a name a link could redirect, and a
// record that is not a plain file of the user's own with one name is
// dropped unread.
#pragma once

#include <string>

#include "files/identity.h"

enum class JournalMode { File, Folder };
enum class JournalPhase { Install, PutBack };

struct JournalRecord {
  JournalMode mode = JournalMode::File;
  JournalPhase phase = JournalPhase::Install;
  std::string target, aside, fresh, keptNew;  // absolute paths
  FileIdentity old, placeholder, placed, keptPlaceholder;
};

// The record's name in the state folder: one per installation of the
// updater (the identity of the updater's folder), whose runs its run lock
// already takes one at a time, so that runs of two installations never
// meet at one record.  It is written to the name with ".new" first.
std::string JournalName();
// A record larger than this is no record of ours.
const std::size_t kJournalMostBytes = 16 * 1024;

std::string JournalText(const JournalRecord &record);
bool ParseJournal(const std::string &text, JournalRecord *record);

// Before a swap's first move: the record of what it is about to do, made
// durable.  The paths are made absolute here.  False, and no record, when
// it cannot be written (no state folder, a record left that an earlier
// heal could not act on): the run goes on without one, as before records
// were kept.
// The old version's identity is taken from what stands at target now.
bool OpenJournal(JournalMode mode, const std::string &target, const std::string &aside,
                 const std::string &fresh, const FileIdentity &placed);
// Once a new version did not start, and again before a put-back's first
// move: the open record turned to phase B, with the "000" name the new
// version goes to once there is one (empty before).  Nothing when no
// record is open.
void NoteJournalPutBack(const std::string &keptNew, bool isFolder);
// The run's own record cleared, durably; nothing when it opened none.
void CloseJournal();

// Once the run's lock is held and the log started: a record left by an
// earlier run is acted on and cleared, with one line: the app's path gets
// the old version back, or keeps the new one once it stands there whole.
// A record that does not match what stands (another file at a name, a
// different identity, another user's, a cut one) is dropped, and nothing
// it names is touched.
void HealInterruptedRun();

// Kept failed versions: at most one per app path.  The list of them (per
// installation, beside the record: "kept-versions-<installation>") holds
// for each app path the "000" name of the new version kept there after it
// did not start, and that version's identity:
//
//   "updater kept versions 1" LF
//   then per app path: "T 0 0 0 <length> <path>" LF and
//   "K <identity> <length> <kept path>" LF (L for a folder), then "end" LF.
//
// After a new version that did not start was kept at `kept`: the version
// kept for target before is deleted (while it still is what was kept) and
// this one is listed in its place.
void NoteKeptVersion(const std::string &target, const std::string &kept, bool isFolder);
// After a successful update of target: the version kept for it is
// deleted, and its entry dropped.
void DropKeptVersion(const std::string &target);
std::string KeptListName();

// ---- where Windows and Linux differ (journal_windows.cpp, journal_linux.cpp)
enum class StateRead { Missing, Read, Unusable };
// A file of the user's state folder: read when it is a plain file of the
// user's own with one name and at most `most` bytes (Unusable otherwise,
// or when the folder is not the user's alone).
StateRead ReadStateFile(const char *name, std::size_t most, std::string *text);
// Written whole to `fresh`, flushed, renamed over `name`, the folder
// flushed; the folder made (the user's alone) when missing.
bool WriteStateFile(const char *name, const char *fresh, const std::string &text);
// Removed, and the folder flushed; true when nothing is left at the name.
bool RemoveStateFile(const char *name);
