// Hostile starts on Linux, where the updater must prove who started it:
// hosts that name themselves wrongly or not at all, a host that runs the
// named file, a parent whose pid is handed on, arguments that cannot reach
// the updater exactly, and a pending-deletion list that someone else could
// steer.  Windows neither re-parents nor passes argument lists, and keeps
// its list in the registry: these run natively only.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"

namespace e2e {
namespace parent_proof_test {

const char kNoParent[] = "ERROR: Unable to get parent process filename";
const char kGotParent[] = "SUCCESS: Got parent process filename: ";
const char kInvalid[] = "ERROR: Invalid Parameters specified. Exiting.";

class ProofOnLinux : public WrappedHostTest {
 protected:
  void SetUp() override {
    if (UnderWine()) GTEST_SKIP() << "the rules of the Linux backend";
    WrappedHostTest::SetUp();
    KeepStateInTestFolder();
  }
  void TearDown() override {
    if (UnderWine()) return;
    WrappedHostTest::TearDown();
  }
  // testhost (in Dir()) with hostArgs, started through env(1), which only
  // execs it; with noPidfd as on a kernel without pidfds.
  std::vector<std::string> Wrapper() const {
    if (noPidfd_) return {E2E_NATIVE_TOOLS "/nopidfd", "/usr/bin/env"};
    return {"/usr/bin/env"};
  }
  HostRun Hosted(const std::vector<std::string> &hostArgs) {
    Install(Tool::TestHost);
    HostRun run = RunWrappedHost(Wrapper(), hostArgs);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.hostExit, 0) << "the host was killed or failed";
    EXPECT_EQ(run.childExit, 0);
    return run;
  }
  std::string HostPath() { return Dir() + "testhost"; }
  bool noPidfd_ = false;
};

std::string KernelName(bool noPidfd) { return noPidfd ? "_NoPidfd" : ""; }

// Whether pid namespaces can be made here (root, `unshare --pid`): where
// they cannot, the test is skipped, and fails where CI is set.
#define REQUIRE_PID_NAMESPACES()                                                               \
  do {                                                                                        \
    const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";            \
    if (geteuid() != 0 ||                                                                     \
        std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {        \
      if (ci) FAIL() << "CI must run this as root with pid namespaces (unshare --pid)";       \
      GTEST_SKIP() << "needs root and `unshare --pid --fork --mount-proc`";                   \
    }                                                                                         \
  } while (0)

// The lines of a restart run of `file` (which exists) whose parent was found
// and ended by itself, or, with found false, of one with no parent at all.
void ExpectRestart(const Lines &log, const std::string &updater, const std::string &file,
                   long host, const std::string &hostFile, bool found) {
  ASSERT_EQ(log.size(), 7u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "RUNNING UPDATE");
  EXPECT_EQ(log[1], found ? kGotParent + hostFile : std::string(kNoParent));
  EXPECT_EQ(log[2], "Parameters: Param(0) = " + updater + " Param(1) = RESTART Param(2) = " + file);
  const long parent = found ? host : 0;
  EXPECT_EQ(log[3], "Waiting for process ppid: " + std::to_string(parent));
  if (found)
    EXPECT_GE(ClosedNormallyMs(log[4], host), 0) << log[4];
  else
    EXPECT_EQ(log[4], "SUCCESS: Process 0 already dead.");
  EXPECT_EQ(log[5], " Restarting: " + file);
  EXPECT_EQ(log[6], "SUCCESS: Update Complete.");
}

// ---- a host that names itself ------------------------------------------------

struct NameCase {
  const char *name;
  const char *variable;  // the --env argument; null: testhost's own naming
  bool found;
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

class NamingOnLinux : public ProofOnLinux,
               public ::testing::WithParamInterface<std::tuple<NameCase, bool>> {
 protected:
  void SetUp() override {
    noPidfd_ = std::get<1>(GetParam());
    ProofOnLinux::SetUp();
  }
};

// The host outlives the updater's whole run unless the updater waits for it:
// a name that proves nothing leaves it alone, and only the named file runs.
// It lingers from the updater's third line on, so that it is there when the
// updater starts, looks and waits, and when the file starts, however slow
// the machine.
TEST_P(NamingOnLinux, OnlyTheTrueNameMakesTheParent) {
  const NameCase &c = std::get<0>(GetParam());
  std::string updater = Install(Tool::Updater);
  std::string app = Install(Tool::Recorder, "", "app");
  std::vector<std::string> hostArgs = {"--after", Dir() + "updatelog.txt"};
  if (c.variable) hostArgs.insert(hostArgs.end(), {"--env", c.variable});
  // The file reaches the host inside one argument (--raw), never as a whole
  // one, so that only the name can prove the host.
  for (const std::string &a : {std::string("linger:1500"), std::string("--raw"),
                               updater + " RESTART " + app})
    hostArgs.push_back(a);
  HostRun run = Hosted(hostArgs);
  ExpectRestart(UpdateLog(), updater, app, run.hostPid, HostPath(), c.found);
  std::vector<Started> runs = Runs(app);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].host, c.found ? "gone" : "alive");
  EXPECT_FALSE(Exists(HostPath() + ".runs")) << "the host's own file was started";
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, NamingOnLinux,
    ::testing::Combine(::testing::Values(NameCase{"OwnPidAndStart", nullptr, true},
                      NameCase{"SpelledOutOwnPidAndStart", "UPDATER_HOST={pid}:{start}", true},
                      NameCase{"Anonymous", "UPDATER_HOST", false},
                      NameCase{"Empty", "UPDATER_HOST=", false},
                      NameCase{"Garbage", "UPDATER_HOST=garbage", false},
                      NameCase{"PidOnly", "UPDATER_HOST={pid}", false},
                      NameCase{"WrongStart", "UPDATER_HOST={pid}:0", false},
                      NameCase{"TrailingBlank", "UPDATER_HOST={pid}:{start} ", false},
                      NameCase{"Signed", "UPDATER_HOST=+{pid}:{start}", false},
                      NameCase{"Overflow", "UPDATER_HOST={pid}:{start}00000000000000000000", false},
                      NameCase{"InitsPid", "UPDATER_HOST=1:0", false},
                      NameCase{"DeadPid", "UPDATER_HOST=4194304:1", false}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<NameCase, bool>> &p) {
      return std::string(std::get<0>(p.param).name) + KernelName(std::get<1>(p.param));
    });

// A live process that is not the updater's parent, with its true start time.
TEST_F(ProofOnLinux, ALiveStrangersTrueNameIsNoParent) {
  std::string stat = ReadFile("/proc/self/stat");
  size_t at = stat.rfind(')');
  for (int field = 2; at != std::string::npos && field < 22; ++field) at = stat.find(' ', at + 1);
  ASSERT_NE(at, std::string::npos);
  std::string self = std::to_string(getpid()) + ":" +
                     std::to_string(std::strtoull(stat.c_str() + at + 1, nullptr, 10));
  std::string updater = Install(Tool::Updater);
  std::string app = Install(Tool::Recorder, "", "app");
  HostRun run = Hosted(
      {"--env", "UPDATER_HOST=" + self, "linger:1500", "--raw", updater + " RESTART " + app});
  ExpectRestart(UpdateLog(), updater, app, run.hostPid, HostPath(), false);
  EXPECT_EQ(Runs(app).size(), 1u);
}

// The variable is the updater's alone: what it starts does not inherit it.
TEST_F(ProofOnLinux, TheNameIsNotPassedOn) {
  std::string updater = Install(Tool::Updater);
  std::string app = Install(Tool::Recorder, "", "app");
  WriteFile(Dir() + "env.sh", "#!/bin/sh\nenv > \"$0.out\"\n");
  ASSERT_EQ(chmod((Dir() + "env.sh").c_str(), 0755), 0);
  Hosted({"linger:500", updater, "RESTART", Dir() + "env.sh"});
  for (int i = 0; i < 500 && !Exists(Dir() + "env.sh.out"); ++i) usleep(10000);
  std::string env = ReadFile(Dir() + "env.sh.out");
  EXPECT_NE(env.find("TESTHOST_MARK="), std::string::npos) << env;
  EXPECT_EQ(env.find("UPDATER_HOST"), std::string::npos) << env;
}

// ---- a host that runs the named file ----------------------------------------

struct FileCase {
  const char *name;
  bool restart;   // else update mode
  bool ownFile;   // the named file is the host's own (else a copy of it)
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class RunsTheFileOnLinux : public ProofOnLinux,
                    public ::testing::WithParamInterface<std::tuple<FileCase, bool>> {
 protected:
  void SetUp() override {
    noPidfd_ = std::get<1>(GetParam());
    ProofOnLinux::SetUp();
  }
};

// An anonymous host is the parent when its executable is the file the run
// is about, compared by identity: a copy byte for byte is another file.  The
// file reaches the host inside one argument (--raw), so that its command
// line proves nothing.  The host lingers from the updater's third line on,
// so that it is there when the updater starts and waits.
TEST_P(RunsTheFileOnLinux, OnlyTheVeryFileMakesTheParent) {
  const FileCase &c = std::get<0>(GetParam());
  std::string updater = Install(Tool::Updater);
  Install(Tool::TestHost);
  std::string named = c.ownFile ? HostPath() : Install(Tool::TestHost, "", "copy");
  std::string newFile = Install(Tool::Recorder, "", "new");
  std::vector<std::string> args = {
      "--after", Dir() + "updatelog.txt", "--env", "UPDATER_HOST", "linger:1500", "--raw",
      updater + (c.restart ? " RESTART " + named : " " + named + " " + newFile)};
  HostRun run = RunWrappedHost(Wrapper(), args);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.hostExit, 0);
  Lines log = UpdateLog();
  ASSERT_GE(log.size(), 5u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[1], c.ownFile ? kGotParent + HostPath() : std::string(kNoParent));
  EXPECT_EQ(log[3], "Waiting for process ppid: " + std::to_string(c.ownFile ? run.hostPid : 0));
  if (c.ownFile)
    EXPECT_GE(ClosedNormallyMs(log[4], run.hostPid), 0) << log[4];
  else
    EXPECT_EQ(log[4], "SUCCESS: Process 0 already dead.");
  std::vector<Started> runs = Runs(named);
  ASSERT_EQ(runs.size(), 1u);
  // Restarted, the host records the state of the host that left its mark.
  if (c.ownFile) {
    EXPECT_EQ(runs[0].host, "gone");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, RunsTheFileOnLinux,
    ::testing::Combine(::testing::Values(FileCase{"RestartOwnFile", true, true},
                                         FileCase{"RestartCopy", true, false},
                                         FileCase{"UpdateOwnFile", false, true},
                                         FileCase{"UpdateCopy", false, false}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<FileCase, bool>> &p) {
      return std::string(std::get<0>(p.param).name) + KernelName(std::get<1>(p.param));
    });

// ---- a host that runs the file through an interpreter ------------------------

struct ScriptCase {
  const char *name;
  const char *start;  // Python: how version 1 starts the updater, U its path
  long lingerMs;      // how long version 1 runs on once the updater waits;
                      // 0: until version 2 has started (a minute at most)
  bool proven;        // version 1 is the updater's proven parent
  bool waited;        // version 1 has ended before the swap
};

void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.name; }

class ScriptHostOnLinux : public ProofOnLinux, public ::testing::WithParamInterface<ScriptCase> {};

// A plain Python application, started as `python3 app.py`, that hands the
// updater its own file and saves its state before it quits.  Its command
// line names the file, so as the parent it is proven; started through a
// double fork it is no parent, yet, running the file, it is waited for, and
// never ended.  Version 2 must never start while version 1 still runs,
// except past the wait, where the run goes on as when nothing was found.
TEST_P(ScriptHostOnLinux, TheHostRunningTheFileIsWaitedFor) {
  const ScriptCase &c = GetParam();
  std::string updater = Install(Tool::Updater);
  const std::string events = Dir() + "events.txt";
  const std::string head = "#!/usr/bin/env python3\nimport os, subprocess, sys, time\n"
                           "def note(s):\n    open(\"" + events + "\", \"a\").write(s + \"\\n\")\n";
  // Version 1 runs on from the moment the updater says that it waits, so
  // that a slow start of the updater on a loaded machine changes nothing.
  const std::string logPath = Dir() + "updatelog.txt";
  const std::string linger =
      "for _ in range(600):\n"
      "    if os.path.exists(\"" + logPath + "\") and \"Waiting for\" in open(\"" + logPath +
      "\").read(): break\n"
      "    time.sleep(0.1)\n" +
      (c.lingerMs ? "time.sleep(" + std::to_string(c.lingerMs / 1000.0) + ")\n"
                  : "for _ in range(600):\n"
                    "    if \"v2\" in open(\"" + events + "\").read(): break\n"
                    "    time.sleep(0.1)\n");
  WriteFile(Dir() + "app.py", head + "U = \"" + updater + "\"\nnote(\"v1 \" + str(os.getpid()))\n" +
                                  c.start + "\n" + linger + "note(\"v1 ended\")\n");
  Folder("new");
  WriteFile(Dir() + "new/app.py", head + "note(\"v2 started\")\n");
  ASSERT_EQ(chmod((Dir() + "new/app.py").c_str(), 0755), 0);
  EXPECT_EQ(RunDirect("/usr/bin/python3", {"app.py"}), 0);

  Lines log = UpdateLog();
  ASSERT_GE(log.size(), 5u) << ::testing::PrintToString(log);
  std::string record = ReadFile(events);
  long host = std::atol(record.c_str() + 3);
  EXPECT_EQ(log[3], "Waiting for process ppid: " + std::to_string(c.proven ? host : 0));
  if (c.waited) {
    long ms = ClosedNormallyMs(log[4], c.proven ? host : 0);
    EXPECT_GE(ms, 0) << log[4];
  } else {
    EXPECT_EQ(log[4].find("SUCCESS: Process"), std::string::npos) << log[4];
  }
  for (const std::string &line : log) {
    EXPECT_EQ(line.find("Forcing Termination"), std::string::npos) << line;
    EXPECT_EQ(line.find("Terminating"), std::string::npos) << line;
  }
  const std::string order = c.waited ? "v1 ended\nv2 started\n" : "v2 started\nv1 ended\n";
  EXPECT_EQ(record.substr(record.find('\n') + 1), order) << "version 1 was not left to end";
  EXPECT_EQ(log.back(), "SUCCESS: Update complete.");
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, ScriptHostOnLinux,
    ::testing::Values(
        ScriptCase{"PlainHost", "subprocess.Popen([U, \"app.py\", \"new/app.py\"])", 1500, true,
                   true},
        // The shell that starts the updater quits at once and names the
        // file in no argument of its own: no parent is proven.
        ScriptCase{"DoubleFork",
                   "subprocess.Popen([\"/bin/sh\", \"-c\", U + \" app.py new/app.py &\"])", 1500,
                   false, true},
        ScriptCase{"PastTheWait",
                   "subprocess.Popen([\"/bin/sh\", \"-c\", U + \" app.py new/app.py &\"])", 0,
                   false, false}),
    ByName());

// ---- a pid handed on ----------------------------------------------------------

class PidReuseOnLinux : public ProofOnLinux, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    noPidfd_ = GetParam();
    ProofOnLinux::SetUp();
  }
};

// Inside a pid namespace the parent's pid is handed to an unrelated process
// between the updater's start and its look; 100 times, each checked.
TEST_P(PidReuseOnLinux, AReusedPidIsNeverTheParent) {
  REQUIRE_PID_NAMESPACES();
  std::string probe = Install(Tool::Probe);
  std::vector<std::string> args = Wrapper();
  args.erase(args.end() - 1);  // not env(1): unshare itself
  args.insert(args.end(), {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc",
                           E2E_NATIVE_TOOLS "/pid_reuse", probe, Folder("ns"), "100"});
  int exit = RunDirect(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  std::string out = ReadFile(Dir() + "harness/output.txt");
  EXPECT_NE(out.find("reused 100 wrong 0 of 100"), std::string::npos) << out;
  EXPECT_EQ(exit, 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Hostile, PidReuseOnLinux, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return std::string(p.param ? "NoPidfd" : "Pidfd");
                         });

// ---- a host that is process 1 of its pid namespace ------------------------

// A Python host that names itself (UPDATER_HOST) and starts the updater in
// restart mode, then stays until the updater says that it waits.  Run as
// process 1 of a new pid namespace, its end ends the updater too: the log
// says so before the wait.  Run under a shell that is process 1 instead,
// it is the parent as anywhere, and no such line is written.
struct NamespaceCase {
  const char *name;
  bool hostIsInit;
};

void PrintTo(const NamespaceCase &c, std::ostream *os) { *os << c.name; }

class NamespaceOnLinux : public ProofOnLinux, public ::testing::WithParamInterface<NamespaceCase> {};

TEST_P(NamespaceOnLinux, AHostThatIsProcessOneIsNamedBeforeTheWait) {
  REQUIRE_PID_NAMESPACES();
  const std::string updater = Install(Tool::Updater);
  const std::string app = Install(Tool::Recorder, "", "app");
  const std::string log = Dir() + "updatelog.txt";
  const std::string script = Dir() + "host.py";
  WriteFile(script,
            "import os, subprocess, time\n"
            "stat = open('/proc/self/stat').read()\n"
            "start = stat[stat.rindex(')') + 1:].split()[22 - 3]\n"
            "env = dict(os.environ, UPDATER_HOST='%d:%s' % (os.getpid(), start))\n"
            "subprocess.Popen(['" + updater + "', 'RESTART', '" + app + "'], env=env)\n"
            "for _ in range(600):\n"
            "    if os.path.exists('" + log + "') and b'Waiting for' in open('" + log +
                "', 'rb').read(): break\n"
            "    time.sleep(0.1)\n");
  std::vector<std::string> args = {"--pid", "--fork", "--mount-proc"};
  if (GetParam().hostIsInit)
    args.insert(args.end(), {"/usr/bin/python3", script});
  else
    args.insert(args.end(), {"/bin/sh", "-c", "/usr/bin/python3 " + script + "; sleep 2"});
  EXPECT_EQ(RunDirect("/usr/bin/unshare", args), 0);
  const Lines lines = UpdateLog();
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "Parameters: Param(0) = " + updater + " Param(1) = RESTART Param(2) = " + app);
  const std::string warning =
      "WARNING: The host is process 1 of its pid namespace: when it ends, the updater ends too";
  if (GetParam().hostIsInit) {
    ASSERT_GE(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], kNoParent) << "process 1 is never the parent";
    EXPECT_EQ(lines[3], warning);
    EXPECT_EQ(lines[4], "Waiting for process ppid: 0");
  } else {
    EXPECT_EQ(lines[1].compare(0, std::string(kGotParent).size(), kGotParent), 0) << lines[1];
    EXPECT_EQ(lines[3].compare(0, 26, "Waiting for process ppid: "), 0) << lines[3];
    EXPECT_NE(lines[3], "Waiting for process ppid: 0");
    for (const std::string &line : lines) EXPECT_NE(line, warning);
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, NamespaceOnLinux,
                         ::testing::Values(NamespaceCase{"HostIsProcessOne", true},
                                           NamespaceCase{"HostUnderAShellThatIs", false}),
                         [](const ::testing::TestParamInfo<NamespaceCase> &p) {
                           return std::string(p.param.name);
                         });

// Without pidfds a named host that outstays the wait is still the one ended.
// After the kill the second wait may find it closed in one of its slices or
// already gone: without a pidfd the host counts as gone once it no longer
// is the updater's parent, which a loaded machine can make the first thing
// the wait sees.
TEST_F(ProofOnLinux, HostThatOutstaysTheWaitIsEndedWithoutPidfds) {
  noPidfd_ = true;
  std::string updater = Install(Tool::Updater);
  std::string app = Install(Tool::Recorder, "", "app");
  Install(Tool::TestHost);
  HostRun run = RunWrappedHost(Wrapper(), {"linger:60000", updater, "RESTART", app});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.hostExit, -1) << "the host was not killed";
  Lines log = UpdateLog();
  const std::string host = std::to_string(run.hostPid);
  ASSERT_EQ(log.size(), 9u) << ::testing::PrintToString(log);
  EXPECT_TRUE(ClosedNormallyMs(log[6], run.hostPid) >= 0 ||
              log[6] == "SUCCESS: Process " + host + " already dead.")
      << log[6];
  log[6] = "(closed)";
  EXPECT_EQ(log, (Lines{"RUNNING UPDATE", kGotParent + HostPath(),
                        "Parameters: Param(0) = " + updater + " Param(1) = RESTART Param(2) = " + app,
                        "Waiting for process ppid: " + host,
                        "15 seconds passed.. Application still running. Forcing Termination...",
                        "Terminating parent process: " + host, "(closed)",
                        " Restarting: " + app, "SUCCESS: Update Complete."}));
  EXPECT_EQ(Runs(app).size(), 1u);
}

// ---- arguments that cannot arrive exactly ----------------------------------

struct QuoteCase {
  const char *name;
  std::vector<std::string> args;  // "D/" stands for the test's folder
};

void PrintTo(const QuoteCase &c, std::ostream *os) { *os << c.name; }

class QuotesOnLinux : public ProofOnLinux, public ::testing::WithParamInterface<QuoteCase> {};

// A double quote in any argument: nothing is waited for, replaced, deleted
// or started; "my\"app" must not become "myapp".
TEST_P(QuotesOnLinux, TouchNothing) {
  std::string updater = Install(Tool::Updater);
  std::string plain = Install(Tool::Recorder, "", "myapp");
  std::string quoted = Install(Tool::Recorder, "", "my\"app");
  std::string newFile = Dir() + "new";
  WriteFile(newFile, "new bytes");
  const std::string plainBytes = ReadFile(plain), quotedBytes = ReadFile(quoted);
  std::vector<std::string> args = {"linger:500", updater};
  for (std::string a : GetParam().args) {
    if (a.compare(0, 2, "D/") == 0) a = Dir() + a.substr(2);
    args.push_back(a);
  }
  Hosted(args);
  Lines log = UpdateLog();
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[2], kInvalid);
  EXPECT_EQ(ReadFile(plain), plainBytes);
  EXPECT_EQ(ReadFile(quoted), quotedBytes);
  EXPECT_EQ(ReadFile(newFile), "new bytes");
  EXPECT_TRUE(Runs(plain).empty());
  EXPECT_TRUE(Runs(quoted).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, QuotesOnLinux,
    ::testing::Values(QuoteCase{"InTheTarget", {"D/my\"app", "D/new"}},
                      QuoteCase{"InTheNewFile", {"D/myapp", "D/ne\"w"}},
                      QuoteCase{"InAnIgnoredThirdArgument", {"D/myapp", "D/new", "x\"y"}},
                      QuoteCase{"InTheRestartFile", {"RESTART", "D/my\"app"}},
                      QuoteCase{"AloneAsAnArgument", {"D/myapp", "\"", "D/new"}}),
    ByName());

struct EmptyCase {
  const char *name;
  const char *argv0;  // what the updater's argv[0] is
  bool emptyFirst;    // an empty argument before the target
};

void PrintTo(const EmptyCase &c, std::ostream *os) { *os << c.name; }

class EmptiesOnLinux : public ProofOnLinux, public ::testing::WithParamInterface<EmptyCase> {};

// Empty arguments shift nothing but themselves: the target and the new file
// stay what they are, and a third argument is ignored, not taken for one.
TEST_P(EmptiesOnLinux, ShiftNothing) {
  const EmptyCase &c = GetParam();
  std::string updater = Install(Tool::Updater);
  std::string target = Install(Tool::Recorder, "", "app");
  std::string newFile = Install(Tool::Recorder, "", "new");
  std::string third = Dir() + "third";
  WriteFile(newFile, ReadFile(target) + "\nversion 2\n");
  WriteFile(third, "third");
  const std::string newBytes = ReadFile(newFile);
  std::vector<std::string> args = {"-c", "exec -a \"$0\" \"$@\"", c.argv0, updater};
  if (c.emptyFirst) args.push_back("");
  for (const std::string &a : {target, newFile, third}) args.push_back(a);
  EXPECT_EQ(RunDirect("/bin/bash", args), 0);
  Lines log = UpdateLog();
  ASSERT_GE(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[2], "Parameters: Param(0) = " + updater + " Param(1) = " + target +
                        " Param(2) = " + newFile);
  EXPECT_EQ(log.back(), "SUCCESS: Update complete.");
  EXPECT_EQ(ReadFile(target), newBytes);
  EXPECT_FALSE(Exists(newFile));
  EXPECT_EQ(ReadFile(third), "third");
  EXPECT_EQ(Runs(target).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Hostile, EmptiesOnLinux,
                         ::testing::Values(EmptyCase{"EmptyArgv0", "", false},
                                           EmptyCase{"EmptyArgv0AndFirst", "", true},
                                           EmptyCase{"EmptyFirst", "updater", true},
                                           EmptyCase{"QuoteInArgv0", "up\"dater", false}),
                         ByName());

// ---- the pending-deletion list ------------------------------------------------

enum class Tamper {
  None, ForeignOwner, GroupWritable, OthersWritable, FolderIsALink, ListIsALink,
  LockIsALink, TempIsALink, StaleTemp, HeldLock
};

struct PendingCase {
  const char *name;
  Tamper tamper;
  bool workedOff;  // the victim goes (the list is honoured)
};

void PrintTo(const PendingCase &c, std::ostream *os) { *os << c.name; }

class PendingOnLinux : public ProofOnLinux, public ::testing::WithParamInterface<PendingCase> {
 protected:
  std::string ListFolder() { return Dir() + "state/updater/"; }
  // Makes the list's folder (0700) and applies the tampering; the lock fd
  // of a held lock is returned (else -1).  `precious` is what a planted
  // link points at; `listText` what the list holds.
  int Arrange(Tamper t, const std::string &listText, const std::string &precious) {
    const std::string folder = ListFolder();
    std::string real = folder;
    if (t == Tamper::FolderIsALink) {
      real = Dir() + "elsewhere/";
      mkdir(real.c_str(), 0700);
      EXPECT_EQ(symlink(real.c_str(), folder.substr(0, folder.size() - 1).c_str()), 0);
    } else {
      EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    if (t == Tamper::ListIsALink) {
      WriteFile(real + "elsewhere", listText);
      EXPECT_EQ(symlink((real + "elsewhere").c_str(), (real + "pending-deletions").c_str()), 0);
    } else {
      WriteFile(real + "pending-deletions", listText);
      chmod((real + "pending-deletions").c_str(), 0600);
    }
    if (t == Tamper::LockIsALink) {
      EXPECT_EQ(symlink(precious.c_str(), (real + "pending-deletions.lock").c_str()), 0);
    }
    if (t == Tamper::TempIsALink) {
      EXPECT_EQ(symlink(precious.c_str(), (real + "pending-deletions.new").c_str()), 0);
    }
    if (t == Tamper::StaleTemp) WriteFile(real + "pending-deletions.new", "half a list");
    if (t == Tamper::ForeignOwner) {
      EXPECT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }
    if (t == Tamper::GroupWritable) {
      EXPECT_EQ(chmod(folder.c_str(), 0770), 0);
    }
    if (t == Tamper::OthersWritable) {
      EXPECT_EQ(chmod(folder.c_str(), 0703), 0);
    }
    if (t != Tamper::HeldLock) return -1;
    int fd = open((folder + "pending-deletions.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
    return fd;
  }
};

// A run with no arguments works the list off as it starts; only a list the
// user alone could have written is honoured, and nothing a planted link
// points at is written.
TEST_P(PendingOnLinux, WorkOffHonoursOnlyTheUsersOwnList) {
  const PendingCase &c = GetParam();
  std::string updater = Install(Tool::Updater);
  // Named as the updater names an old version it puts aside.
  std::string victim = Dir() + "000ABCD.tmp", precious = Dir() + "precious";
  WriteFile(victim, "victim");
  WriteFile(precious, "precious");
  // A line for a file that is gone makes the work-off rewrite the list.
  std::string gone = Dir() + "000FFFF.tmp";
  std::string listText = PendingListOf({victim}) + "F 1 0 1 " + std::to_string(gone.size()) +
                         " " + gone + "\n";
  int lock = Arrange(c.tamper, listText, precious);
  EXPECT_EQ(RunDirect(updater, {}), 0);
  if (lock >= 0) close(lock);
  EXPECT_EQ(UpdateLog(), (Lines{"RUNNING UPDATE", kNoParent, kInvalid}));
  EXPECT_EQ(Exists(victim), !c.workedOff);
  EXPECT_EQ(ReadFile(precious), "precious");
  if (c.workedOff) {
    EXPECT_EQ(ReadFile(ListFolder() + "pending-deletions"), kPendingHeading);
    EXPECT_FALSE(Exists(ListFolder() + "pending-deletions.new"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, PendingOnLinux,
    ::testing::Values(PendingCase{"OwnFolder", Tamper::None, true},
                      PendingCase{"ForeignOwner", Tamper::ForeignOwner, false},
                      PendingCase{"GroupWritable", Tamper::GroupWritable, false},
                      PendingCase{"OthersWritable", Tamper::OthersWritable, false},
                      PendingCase{"FolderIsALink", Tamper::FolderIsALink, false},
                      PendingCase{"ListIsALink", Tamper::ListIsALink, false},
                      PendingCase{"LockIsALink", Tamper::LockIsALink, false},
                      PendingCase{"TempIsALinkOfOurs", Tamper::TempIsALink, true},
                      PendingCase{"StaleTempOfOurs", Tamper::StaleTemp, true},
                      PendingCase{"HeldLock", Tamper::HeldLock, false}),
    ByName());

class RegistrationOnLinux : public PendingOnLinux {};

// A file that cannot be deleted is put on the list only where the list is
// the user's alone; otherwise the registration is skipped.
TEST_P(RegistrationOnLinux, OnlyOnTheUsersOwnList) {
  const PendingCase &c = GetParam();
  std::string probe = Install(Tool::Probe);
  std::string target = Dir() + "target", newFile = Dir() + "new", precious = Dir() + "precious";
  WriteFile(target, "old");
  WriteFile(newFile, "new");
  WriteFile(precious, "precious");
  // No write bit: the backend's read-only file, which cannot be deleted.
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  int lock = Arrange(c.tamper, "", precious);
  ProbeResult r = RunProbe(probe, {"install", newFile, target});
  if (lock >= 0) close(lock);
  EXPECT_EQ(r.out, "true\n");
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(ReadFile(precious), "precious");
  std::string list = c.tamper == Tamper::FolderIsALink ? Dir() + "elsewhere/pending-deletions"
                     : c.tamper == Tamper::ListIsALink ? ListFolder() + "elsewhere"
                                                       : ListFolder() + "pending-deletions";
  std::string text = ReadFile(list);
  if (c.workedOff) {
    EXPECT_NE(text.find(" " + Dir() + "000"), std::string::npos) << text;
    EXPECT_EQ(text.compare(0, std::string(kPendingHeading).size(), kPendingHeading), 0) << text;
  } else {
    EXPECT_EQ(text, "") << "registered on a list that is not the user's alone";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, RegistrationOnLinux,
    ::testing::Values(PendingCase{"OwnFolder", Tamper::None, true},
                      PendingCase{"ForeignOwner", Tamper::ForeignOwner, false},
                      PendingCase{"GroupWritable", Tamper::GroupWritable, false},
                      PendingCase{"FolderIsALink", Tamper::FolderIsALink, false},
                      PendingCase{"ListIsALink", Tamper::ListIsALink, false},
                      PendingCase{"StaleTempOfOurs", Tamper::StaleTemp, true},
                      PendingCase{"HeldLock", Tamper::HeldLock, false}),
    ByName());

}  // namespace parent_proof_test
}  // namespace e2e
