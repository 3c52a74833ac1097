// The frame of every run: parent lookup, argument check, the parameters
// line and the wait for the host, seen from outside through the real
// processes.  Lines after the wait belong to the modes and are checked there.

#include <unistd.h>

#include <climits>

#include "harness.h"

namespace e2e {
namespace spine_test {

class Spine : public E2ETest {
 protected:
  std::string HostExe() const { return Native(Dir() + (UnderWine() ? "testhost.exe" : "testhost")); }
  std::string ParentLine() const { return "SUCCESS: Got parent process filename: " + HostExe(); }
  std::string ParametersLine(const std::string &updater, const std::string &a1,
                             const std::string &a2) const {
    return "Parameters: Param(0) = " + Native(updater) + " Param(1) = " + a1 +
           " Param(2) = " + a2;
  }
  static std::string Waiting(long pid) { return "Waiting for process ppid: " + std::to_string(pid); }
};

const char kInvalid[] = "ERROR: Invalid Parameters specified. Exiting.";

struct InvalidCase {
  const char *name;
  std::vector<std::string> args;
};

void PrintTo(const InvalidCase &c, std::ostream *os) { *os << c.name; }

class InvalidArguments : public Spine, public ::testing::WithParamInterface<InvalidCase> {};

// Invalid arguments end the run before the wait: three lines and exit code 0,
// while the host is still alive.
TEST_P(InvalidArguments, EndTheRunAfterThreeLines) {
  std::string updater = Install(Tool::Updater);
  LingerFromTheLog(Dir());
  HostRun run = RunHost("linger:1500", updater, GetParam().args);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(UpdateLog(), (std::vector<std::string>{"RUNNING UPDATE", ParentLine(), kInvalid}));
  EXPECT_EQ(run.childExit, 0);
  EXPECT_FALSE(Exists(Dir() + "log.txt")) << "the shared log is never created";
}

INSTANTIATE_TEST_SUITE_P(Spine, InvalidArguments,
                         ::testing::Values(InvalidCase{"NoArguments", {}},
                                           InvalidCase{"OneArgument", {"target.exe"}},
                                           InvalidCase{"LowerCaseRestartAlone", {"restart"}}),
                         ByName());

// Started straight from the harness, which is no parent the updater can
// prove: natively the harness neither names itself nor runs a named file;
// under Wine a program started from a Linux command line has no Windows
// parent (id 0).  Either way its path is not had.
TEST_F(Spine, DirectRunWithoutArgumentsExitsZero) {
  std::string updater = Install(Tool::Updater);
  EXPECT_EQ(RunDirect(updater, {}), 0);
  EXPECT_EQ(UpdateLog(), (std::vector<std::string>{
                             "RUNNING UPDATE", "ERROR: Unable to get parent process filename",
                             kInvalid}));
}

// A host that quits right after starting the updater: it may be gone before
// its path is looked up, before the wait opens it or only during the wait.
// Whichever, the wait names the host (natively: no parent at all, once the
// host is gone before the updater looks) and reports it gone or closed, and
// the file is started after the host has ended.
TEST_F(Spine, HostThatQuitsAtOnceIsFoundGoneOrSeenToClose) {
  std::string updater = Install(Tool::Updater);
  std::string recorder = Install(Tool::Recorder);
  HostRun run = RunHost("quit", updater, {"RESTART", Native(recorder)});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.hostExit, 0);
  EXPECT_EQ(run.childExit, 0);
  std::vector<Started> runs = Runs(recorder);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].host, "gone");
  std::vector<std::string> log = UpdateLog();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], "RUNNING UPDATE");
  EXPECT_EQ(log[2], ParametersLine(updater, "RESTART", Native(recorder)));
  // Linux keeps no trace of a parent that ended before the updater looked:
  // the updater then has no parent (never the process that adopted it).
  EXPECT_EQ(ExpectHostFoundOrGone(log, ParentLine(), run.hostPid), 5u);
}

// The wait counts 200 ms slices until the host ends on its own; paths with
// blanks pass through the host's quoting as single arguments.  How many
// slices depends on the machine; that there were some does not: the host
// was still there when the wait began.
TEST_F(Spine, HostThatLingersTwoSeconds) {
  std::string app = Folder("app folder with blanks");
  std::string updater = Install(Tool::Updater, app);
  std::string recorder = Install(Tool::Recorder, app);
  LingerFromTheLog(app);
  HostRun run = RunHost("linger:2000", updater, {"RESTART", Native(recorder)});
  ASSERT_TRUE(run.ended);
  std::vector<std::string> log = UpdateLog(app);
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], "RUNNING UPDATE");
  EXPECT_EQ(log[1], ParentLine());
  EXPECT_EQ(log[2], ParametersLine(updater, "RESTART", Native(recorder)));
  EXPECT_EQ(log[3], Waiting(run.hostPid));
  long ms = ClosedNormallyMs(log[4], run.hostPid);
  EXPECT_GT(ms, 0) << log[4];
  EXPECT_EQ(ms % 200, 0) << log[4];
  EXPECT_LE(ms, 15000) << log[4];
  EXPECT_EQ(run.hostExit, 0);
  EXPECT_EQ(run.childExit, 0);
  // The file to start again ran once, after the wait, with no arguments.
  std::vector<Started> runs = Runs(recorder);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].args.empty());
  EXPECT_NE(runs[0].pid, run.hostPid);
  EXPECT_EQ(runs[0].host, "gone");
}

// The one slow case: after 15 s the host is ended by force, and then really
// is gone.
TEST_F(Spine, HostThatNeverQuitsIsTerminated) {
  std::string updater = Install(Tool::Updater);
  std::string recorder = Install(Tool::Recorder);
  HostRun run = RunHost("forever", updater, {"RESTART", Native(recorder)});
  ASSERT_TRUE(run.ended) << "the host outlived the updater";
  std::string pid = std::to_string(run.hostPid);
  std::vector<std::string> log = UpdateLog();
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(log[1], ParentLine());
  EXPECT_EQ(log[3], Waiting(run.hostPid));
  EXPECT_EQ(log[4], "15 seconds passed.. Application still running. Forcing Termination...");
  EXPECT_EQ(log[5], "Terminating parent process: " + pid);
  long ms = ClosedNormallyMs(log[6], run.hostPid);
  if (ms < 0) {
    EXPECT_EQ(log[6], "SUCCESS: Process " + pid + " already dead.");
  } else {
    // The wait after the termination has 51 slices of 200 ms.
    EXPECT_EQ(ms % 200, 0) << log[6];
    EXPECT_LE(ms, 10000) << log[6];
  }
  for (const std::string &line : log) EXPECT_EQ(line.find("refuses to die"), std::string::npos);
  // Natively the host dies of SIGKILL; on Windows TerminateProcess gives it
  // exit code 0.
  EXPECT_EQ(run.hostExit, UnderWine() ? 0 : -1);
  EXPECT_EQ(run.childExit, 0);
  EXPECT_GE(run.seconds, 15.0);
  std::vector<Started> runs = Runs(recorder);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].host, "gone");
}

struct CommandLineCase {
  const char *name;
  const char *tail;    // what follows the quoted updater path
  const char *param1;
  const char *param2;
};

void PrintTo(const CommandLineCase &c, std::ostream *os) { *os << c.name; }

class CommandLine : public Spine, public ::testing::WithParamInterface<CommandLineCase> {};

// Exact command lines, as a Windows host would pass them, against the
// splitting rule: quotes group and vanish, no escapes, empty pairs skipped,
// later words ignored.  Checked up to the wait, whatever the mode then does.
TEST_P(CommandLine, ParametersLineShowsTheSplitWords) {
  std::string updater = Install(Tool::Updater);
  const CommandLineCase &c = GetParam();
  LingerFromTheLog(Dir());
  HostRun run = RunHostRaw("linger:1000", "\"" + Native(updater) + "\"" + c.tail);
  ASSERT_TRUE(run.ended);
  std::vector<std::string> log = UpdateLog();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[2], ParametersLine(updater, c.param1, c.param2));
  EXPECT_EQ(log[3], Waiting(run.hostPid));
}

INSTANTIATE_TEST_SUITE_P(
    Spine, CommandLine,
    ::testing::Values(CommandLineCase{"QuotedWithBlanksAndExtras", " \"a b\" \"c\" extra more",
                                      "a b", "c"},
                      CommandLineCase{"RestartAlone", " RESTART", "RESTART", ""},
                      CommandLineCase{"EmptyPairSkipped", " \"\" one two", "one", "two"},
                      CommandLineCase{"QuotedStretchJoins", " a\"b c\"d e", "ab cd", "e"},
                      CommandLineCase{"TrailingBackslashKept", " \"C:\\some dir\\\" next",
                                      "C:\\some dir\\", "next"},
                      CommandLineCase{"TabsSeparate", "\ttarget\t\tnew", "target", "new"},
                      CommandLineCase{"LowerCaseRestartIsATarget", " restart x", "restart", "x"}),
    ByName());

}  // namespace spine_test
}  // namespace e2e
