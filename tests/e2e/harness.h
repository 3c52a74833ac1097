// End-to-end harness: runs the real updater, and the small programs of
// tools/, in a fresh folder per test, natively or as Windows programs under
// Wine.  One source of cases serves both; E2E_PLATFORM=wine selects Wine.
//
// A case installs what it needs (Install), starts the updater through the
// host stand-in (RunHost) or directly (RunDirect), and reads back the logs,
// files and records.  Every run returns only once all processes that it
// started have ended, or fails the test after a generous bound.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <map>
#include <string>
#include <vector>

namespace e2e {

using Lines = std::vector<std::string>;

// Names the rows of a table whose cases carry a test-name-ready `name`.
struct ByName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
    return std::string(info.param.name);
  }
};

// OwnerTool: the project's own "handle.exe" (under Wine the Windows one,
// natively the Linux one).  HeldModule: a DLL for a holder to load (Wine
// only).  The ...64 ones: from the 64-bit build (Wine only).
enum class Tool {
  Updater, TestHost, Recorder, HandleDouble, DemoV1, DemoV2, Probe, OwnerTool, HeldModule,
  HandleDouble64, HeldModule64,
  // The updater as a standard user, whom Windows refuses the deletion at
  // the next restart: under Wine, which runs every program as an
  // administrator, a test build that is refused it; natively the updater,
  // for Linux refuses it always.
  UpdaterStandardUser,
  // A new version on probation (tools/probation_app.cpp), one that cannot
  // load for a library it lacks, and both from the 64-bit build.
  ProbationApp, ProbationNoDll, ProbationApp64, ProbationNoDll64
};

// A case that cannot run on one of the two platforms says so in its suite's
// name: one ending in "OnLinux" runs natively only, one ending in
// "OnWindows" under Wine only.  CMakeLists.txt leaves such suites out of the
// other platform's registration; the case still skips there itself, for a
// run of the program by hand.
bool UnderWine();
// Under Wine: the prefix of this test's slot (tests/e2e/wine_prefix.sh),
// and its kind: "win64" (64-bit Windows, the updater under WoW64; the
// default) or "win32" (a Windows without WoW64), as the script sets
// WINEARCH for the slot.
std::string WinePrefix();
std::string WineArch();
// The bitness of the test host that starts the updater: 64 under Wine when
// E2E_HOST_BITS=64 (the 64-bit build's testhost), else 32.
int HostBits();
// Under Wine: drive letter (lower case) of the slot's prefix mapped to a
// Linux folder, whatever it named before; the mapping's own path, which the
// case removes when done, or empty when it cannot be made.
std::string MapWineDrive(char letter, const std::string &folder);
// Under Wine: ends the slot's server, which writes its registry to
// WinePrefix() + "/system.reg"; the next run starts a server again.
void StopWineServer();

// One line of a recorder's ".runs" file.
struct Started {
  long pid = 0;
  std::string cwd;
  std::vector<std::string> args;
  // Whether the testhost that started the run still ran when this program
  // started: "alive", "gone", "none" (no testhost's mark) or "unknown".
  std::string host;
  std::string cmdline;  // Windows only: GetCommandLineA as the program saw it
};

struct HostRun {
  long hostPid = 0;   // from the host's pid file
  long childPid = 0;  // what the host started (the updater, as a rule)
  int hostExit = -1;  // testhost's exit code; -1 when it was killed
  int childExit = -1; // the updater's exit code: natively once reaped, under
                      // Wine as the host's watcher read it; -1 when unknown
  bool ended = false; // everything ended within the bound
  double seconds = 0;
};

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The fresh folder of this test (a Linux path ending in '/').
  const std::string &Dir() const { return dir_; }
  // A subfolder of Dir(), made on first use; the name may hold blanks.
  std::string Folder(const std::string &name);
  // Copies a built program into folder (default Dir()) under its own file
  // name, or under name; under Wine ".exe" is added to a name without it, so
  // "app" is "app" natively and "app.exe" under Wine, while "handle.exe" is
  // that on both.  Returns its Linux path.
  std::string Install(Tool tool, const std::string &folder = "", const std::string &name = "");
  // A Linux path as the programs under test spell it: unchanged natively,
  // "Z:\..." under Wine.
  static std::string Native(const std::string &linuxPath);
  // A Linux path below root as a program under Wine spells it on the drive
  // letter mapped to root ("Y:\\a\\b"); any other path as Native spells it.
  static std::string OnDrive(char letter, const std::string &root, const std::string &linuxPath);

  // Starts testhost (installed in Dir()) in the given mode with program and
  // its arguments; args are passed as they are (wrap paths in Native()).
  HostRun RunHost(const std::string &mode, const std::string &program,
                  const std::vector<std::string> &args);
  // The same with an exact command line handed to the host's --raw.
  HostRun RunHostRaw(const std::string &mode, const std::string &commandLine);
  // RunHost with each "NAME=VALUE" of env set in the host's environment,
  // which the updater inherits.
  HostRun RunHostWith(const std::vector<std::string> &env, const std::string &mode,
                      const std::string &program, const std::vector<std::string> &args);
  // For the next RunHost or RunHostRaw: "linger:MS" counts from when the
  // "updatelog.txt" in folder (the updater's) holds three lines, that is
  // once the updater has looked its host up and checked its arguments,
  // right before it waits (testhost --after).  However slow the machine,
  // the host is then found alive and waited for MS.
  void LingerFromTheLog(const std::string &folder) { lingerFrom_ = folder; }
  // Under Wine, for the next RunHost: the host's watcher ends the updater
  // by TerminateProcess as soon as the "updatelog.txt" in folder holds
  // `lines` lines (testhost --kill-at); the run's childExit is then
  // kKilledByWatcher.
  void KillAtLine(int lines, const std::string &folder) {
    killAt_ = lines;
    killFrom_ = folder;
  }
  static const int kKilledByWatcher = 0xDEAD;
  // Runs a program straight from the harness; gives its exit code, -1 when it
  // did not end within the bound or was killed.
  int RunDirect(const std::string &program, const std::vector<std::string> &args);

  // The messages of "updatelog.txt" / the updater's lines of "log.txt" in
  // folder, the date-and-time prefix checked and stripped.  Lines of
  // "log.txt" that lack the updater's tag are returned unchanged.
  std::vector<std::string> UpdateLog(const std::string &folder = "");
  std::vector<std::string> SharedLog(const std::string &folder = "");
  // The runs recorded by a recorder installed at path (its ".runs" file).
  std::vector<Started> Runs(const std::string &recorderPath);

  static std::string ReadFile(const std::string &path);
  static void WriteFile(const std::string &path, const std::string &bytes);
  static bool Exists(const std::string &path);

  // Natively, points XDG_STATE_HOME at a folder of this test until TearDown:
  // every start of a program on the Linux backend works off the list of
  // files to delete that it keeps there.  Nothing under Wine.
  void KeepStateInTestFolder();

  // Under Wine, whose code page follows the Unix locale: the runs from here
  // to the end of the test use "<name>.UTF-8", the system's code page set
  // as Windows gives it to that locale; with `user`, the user's locale (its
  // formats, in its own code page) is "<user>.UTF-8".  False when a locale
  // cannot be had (a failure where CI is set).  Natively nothing: true.
  bool UseWineLocale(const std::string &name, const std::string &user = "");

 private:
  struct SavedVariable {
    std::string name, value;
    bool set;
  };
  std::vector<SavedVariable> savedLocale_;
  HostRun Host(const std::vector<std::string> &hostArgs);
  std::string dir_;
  std::string lingerFrom_;
  int killAt_ = 0;
  std::string killFrom_;
  bool stateHomeSet_ = false;
};

// Splits a log file's bytes into lines ended by CR LF; a final line without
// CR LF, or a lone CR or LF, is reported as a failure (and still returned).
std::vector<std::string> SplitCrLf(const std::string &bytes);
// Strips "<date> <time>" + tag from a log line; false when the line does not
// start with that layout.
bool StripPrefix(const std::string &line, const std::string &tag, std::string *message);

// UNTIL for the holder and the scripts of tools/handle_double.cpp:
// until the process whose pid the file holds (a host's child pid file: the
// updater) has ended.  A hold or a hang that lasts as long as the run it is
// about cannot be outrun by a slow machine, as a fixed time can.
std::string UntilEnded(const std::string &pidFile);
// The same until something stands at path.
std::string UntilExists(const std::string &path);

// The whole content of a file; empty when it cannot be read.
std::string BytesOf(const std::string &path);
// An entry's path below root (with or without its trailing '/'),
// '/'-joined, as a folder's iteration gives it.
std::string Below(const std::filesystem::path &entry, const std::string &root);
// A folder's path without its trailing '/', as the updater logs a folder.
std::string NoSlash(const std::string &folder);
// The deletion list's heading, alone: a list with nothing on it.
extern const char kPendingHeading[];
// The deletion list's text that names these files (F) or folders (D) as
// they stand now (Linux: the device as the kernel numbers it, the inode);
// a path that names nothing gives no line.
std::string PendingListOf(const std::vector<std::string> &paths);

// "SUCCESS: Process <pid> closed normally in <ms> ms." -> ms, else -1.
long ClosedNormallyMs(const std::string &line, long pid);

// Lines at and at + 1: "Waiting for process ppid: <pid>", then a wait that
// ended without force (closed normally within the wait's 76 slices of
// 200 ms, or the process already dead), as when a host quits at once.
// Returns where the next lines begin.
size_t ExpectWaitEndedWithoutForce(const Lines &log, size_t at);

// Lines 1, 3 and 4 of a run whose host quits when it likes, as a real
// application does, not when the updater has found it: however slow the
// updater's start, the host was found (line 1 is parentLine), or was gone
// before its path was read (the parent's id outlives it: Windows keeps it
// in the updater's process entry, Linux in a host's own name), or,
// natively, before the updater looked at all (no parent: ppid 0, a wait
// for whoever runs or names the run's file).  The wait ends without force.
// Returns where the mode's lines begin.
size_t ExpectHostFoundOrGone(const Lines &log, const std::string &parentLine, long hostPid);

// ---- Linux-only helpers of the cases that need root ----------------------
// A held file that must stay in place is pinned natively (made immutable by
// its holder, which needs root), for Linux honours no one's lock.  True when
// this run cannot pin; a failure too where CI=true, which runs as root.
bool CannotPin();
#define SKIP_UNLESS_PINNABLE() \
  if (::e2e::CannotPin()) GTEST_SKIP() << "natively a held file is pinned by chattr +i: needs root"
// Sets or clears the immutable attribute, the one thing that keeps root
// from writing a file.
bool SetImmutable(const std::string &path, bool on);
// In a forked child: becomes uid (group uid, no other groups); exits 120
// when it cannot.
void BecomeUser(unsigned uid);
// True when this run cannot act as other users (setuid needs root); a
// failure too where CI=true, which runs as root.
bool CannotSwitchUsers();
// Gives path (never followed, if a link) to uid and group gid (uid's own
// when not given), with mode; false when it cannot.
bool GiveTo(const std::string &path, unsigned uid, unsigned mode, unsigned gid = ~0u);
// Runs body in a forked child that has become uid; true when it says it
// did what it should.
bool AsUser(unsigned uid, const std::function<bool()> &body);
// Waits for every process of a run: the host, the updater it left behind
// and whatever the updater started, all re-parented to this subreaper;
// false when some still run after the given seconds.
bool WaitForAllChildren(double seconds);

}  // namespace e2e

// ---- owners_test.cpp, swap_test.cpp: the probe ------------------------------
//
// The probe (tools/probe.cpp) runs one operation of the file logic, linked
// with the updater's backend; its log lines land beside it.
namespace e2e {

struct ProbeResult {
  int exit = -1;       // the probe's exit code (the host's, when run through it)
  std::string out;     // what the probe wrote to its output file
  long ms = -1;        // how long the operation took, by the probe's clock
  double outTime = 0;  // when the output file was written (mtime, s)
};

class ProbeTest : public E2ETest {
 protected:
  // Runs the probe at probePath with args (paths already Native()).  With
  // env entries ("NAME=VALUE" sets, "NAME" removes), the probe is started
  // through testhost --env, the only way to change a variable that Wine
  // itself sets, such as ComSpec.  Returns once all it started has ended.
  ProbeResult RunProbe(const std::string &probePath, std::vector<std::string> args,
                       const std::vector<std::string> &env = {});
  // UNTIL for a tool (handle.script) that must outlive the probe's
  // operation: until the probe has written its output.
  std::string UntilTheProbeReturned() const { return UntilExists(Dir() + "harness/probe.out"); }
  // "<folder>handle.script" for the handle double: the mode line, then body.
  static void Script(const std::string &folder, const std::string &mode,
                     const std::string &body = "");
  // The lines of the log file at path, split at CR LF, with the
  // "<date> <time> : " prefix stripped where a line has it; a line without it
  // (the tail of a multi-line message) is kept whole.  Empty when the file
  // is missing.
  static std::vector<std::string> LogLines(const std::string &path);
  // Every entry below Dir() whose name is name.
  std::vector<std::string> FindBelow(const std::string &name) const;
  // Names in folder, sorted.
  static std::vector<std::string> Listing(const std::string &folder);
  // Seconds since the epoch of the file's last write; 0 when missing.
  static double MTime(const std::string &path);
};

class WrappedHostTest : public ProbeTest {
 protected:
  // Runs the program wrapper[0] (a Linux path; under Wine a Windows program)
  // with the rest of wrapper, then testhost in Dir() with its pid files and
  // hostArgs, all as arguments: the wrapper (a holder of a file, as a rule)
  // starts the host, and the host the updater, which so outlives a hold that
  // its own parent could not give it.  hostExit is the wrapper's exit code;
  // childPid and childExit are the updater's, as in RunHost.
  HostRun RunWrappedHost(const std::vector<std::string> &wrapper,
                         const std::vector<std::string> &hostArgs);
};

// Five lines that stand for the tool's banner.
extern const char kBanner[];

}  // namespace e2e

