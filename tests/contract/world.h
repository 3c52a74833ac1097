// The scratch world each promise works in: real files in a fresh folder on
// Linux and under Wine, the fake's scripted world with paths of the same
// shape.  Implemented once per build.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace contract {

// A fresh, empty folder for one promise; the path ends in its separator.
std::string Scratch();
// Removes what Scratch made (after the promise, whatever it left).
void Cleanup();

void PutFile(const std::string &path, const std::string &content);
void PutFolder(const std::string &path);
// The read-only attribute (on Linux and under Wine: no write bit).
void MakeReadOnly(const std::string &path);
// The read-only attribute, for promises about writing the file.  Wine run
// as root decides "read-only" from the mode bits and lets root write such a
// file, where Windows refuses: there the immutable attribute (chattr +i,
// set by stand_in.sh; it refuses renames too) stands in, as in the
// end-to-end tests.  Where
// it cannot be set the promise is skipped, and fails where CI is set.
void MakeUnwritable(const std::string &path);
// Dates the file's last write that many seconds from the system's clock
// now (before it: negative); false when it cannot.
bool DateFile(const std::string &path, long long seconds);
bool Present(const std::string &path);
std::string Read(const std::string &path);  // "<missing>" when absent

// The program's own arguments; main hands them in before any promise.
void SetArguments(int argc, char **argv);
const std::vector<std::string> &Arguments();

// A command line that starts a child which does what it is told, then ends:
//   "write <word>"  writes the word to its standard output and ends;
//   "wait"          runs until it is ended (a minute at most);
//   "exit"          calls ExitProcess; should that ever return, writes
//                   "returned" and runs on for a minute.
// On real files: a copy of this program at ChildProgram(); in the fake: the
// script of its next child.
std::string ChildCommand(const std::string &what);
std::string ChildProgram();
// The interpreter of "<interpreter> /C <command>" lines, as the logic finds
// it in ComSpec (Windows only: Linux starts tools straight).
std::string Interpreter();
// A program that, opened by the shell without arguments, makes the file
// `marker` and ends; and whether it did (waiting up to ten seconds).  The
// fake starts nothing: there it tells whether the shell was asked to open it.
std::string ShellProgram(const std::string &marker);
bool ShellProgramRan(const std::string &program, const std::string &marker);
// Whether that program ran with folder as its current folder: given a bare
// marker name, it makes the marker there (the fake: whether the shell was
// asked to open it in that folder).
bool ShellProgramRanIn(const std::string &program, const std::string &folder,
                       const std::string &marker);
// The arguments that program, started with some, was given, each whole, in
// their order (waiting up to ten seconds; none: it did not run).  The fake
// starts nothing: there they are read back from the parameters that the
// shell was asked to pass, split as a Windows program splits them.
std::vector<std::string> ShellProgramArguments(const std::string &program,
                                               const std::string &marker);
// A fresh folder on another volume than Scratch(), with its separator, for
// a move that has to copy; empty where this world has none (the fake; Wine,
// whose own move copies there).  Cleanup removes it too.
std::string OtherVolume();
// An environment variable of this process, as the seam reads it: set to
// value, or unset with null; what it held before comes back (null: unset).
std::unique_ptr<std::string> SetVariable(const char *name, const std::string *value);
// A symbolic link at `link`; false where this world cannot make one.
bool PutLink(const std::string &link, const std::string &target);

// Linux only (false elsewhere): a second name for target; a FIFO at path;
// path handed to another user (needs root).
bool PutHardLink(const std::string &link, const std::string &target);
bool PutFifo(const std::string &path);
bool GiveAway(const std::string &path);
// Linux only: another process locks the whole of path, exclusively, by
// flock and by an OFD write lock, until Cleanup.
bool LockAsAnother(const std::string &path);

// The updater as a user who is no administrator, where this world can be
// that: the fake (its standard user), and Linux, where no one gets a
// deletion at the next start.  False under Wine, which runs every program
// as an administrator.
bool AsStandardUser();
// Another process that holds path open, sharing reading only, until
// Cleanup; its id in *pid.  False where this world cannot tell the Restart
// Manager of one: Wine's names no holder ever (a stub), Linux has none.
bool HoldInAnotherProcess(const std::string &path, unsigned long *pid);

// Another process whose current folder is path, until Cleanup.  False
// where this world starts none so for the promises (Wine, which would not
// refuse the rename anyway, and Linux).
bool CurrentFolderOfAnotherProcess(const std::string &path);

// Which build this is, for the promises that name a difference.
bool IsLinux();
bool IsWine();
// Wine run as root decides "read-only" from the mode bits, and root may
// write a file without write bits: Windows would refuse.
bool WineAsRoot();

}  // namespace contract
