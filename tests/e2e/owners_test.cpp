// The open-handle report through real processes: the probe runs the report
// logic with the updater's backend, the handle double stands in for
// "handle.exe" beside it.  Under Wine the command goes through the real
// cmd.exe; natively the posix backend runs the tool itself.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace owners_test {

class Owners : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    app_ = Folder("probe dir");
    probe_ = Install(Tool::Probe, app_);
    tool_ = Install(Tool::HandleDouble, app_, "handle.exe");
  }
  // The probe's arguments that run the tool with one argument.
  std::vector<std::string> RunTheTool(const std::string &argument) const {
    return {"tool", Native(tool_), argument};
  }
  // The interpreter as ComSpec names it: another handle double, in a folder
  // without blanks (Wine re-quotes a program path with blanks, which would
  // hide what the logic built).
  std::string InstallInterpreter(const std::string &answer) {
    std::string shell = Folder("shell");
    Script(shell, "lines", answer);
    return Install(Tool::HandleDouble, shell, "interp");
  }
  std::string app_, probe_, tool_;
};

const char kName[] = "x&mkdir injected&.exe";

// What reaches the interpreter: its own path, " /C ", and one pair of quotes
// around the tool's path and the name, each quoted.  Natively the interpreter
// must exist but is never run (a shell would expand the name): the tool gets
// the name as its one argument.
TEST_F(Owners, InterpreterGetsToolAndNameEachQuotedInsideOneOuterPair) {
  std::string interp = InstallInterpreter(std::string(kBanner) + "from the interpreter\r\n");
  Script(app_, "lines", std::string(kBanner) + "from the tool\r\n");
  ProbeResult r = RunProbe(probe_, {"owners", kName}, {"ComSpec=" + Native(interp)});
  if (UnderWine()) {
    EXPECT_EQ(ReadFile(interp + ".cmdline"),
              Native(interp) + " /C \"\"" + Native(tool_) + "\" \"" + kName + "\"\"\n");
    EXPECT_EQ(r.out, "true\nfrom the interpreter\n");
    EXPECT_FALSE(Exists(tool_ + ".cmdline"));
  } else {
    EXPECT_FALSE(Exists(interp + ".cmdline")) << "the interpreter ran";
    EXPECT_EQ(ReadFile(tool_ + ".cmdline"), tool_ + "\t" + kName + "\n");
    EXPECT_EQ(r.out, "true\nfrom the tool\n");
  }
  EXPECT_TRUE(FindBelow("injected").empty());
}

// Names that a command interpreter or a shell would take apart.  The tool
// beside a probe whose folder holds blanks gets each whole, nothing else
// runs, and the report comes back.
TEST_F(Owners, HostileNamesReachTheToolWholeAndRunNothing) {
  const char *const names[] = {
      kName,
      "x|mkdir injected|.exe",
      "x)&(mkdir injected)&(.exe",
      "x;mkdir injected;.exe",
      "x$(mkdir injected).exe",
      "x`mkdir injected`.exe",
      "x^&mkdir injected^&.exe",
  };
  Script(app_, "lines", std::string(kBanner) + "holder pid: 1 type: File\r\nsecond line\r\n");
  for (const char *name : names) {
    SCOPED_TRACE(name);
    std::remove((tool_ + ".argv").c_str());
    ProbeResult r = RunProbe(probe_, {"owners", name});
    EXPECT_EQ(ReadFile(tool_ + ".argv"), std::string(name) + "\n");
    EXPECT_EQ(r.out, "true\nholder pid: 1 type: File\nsecond line\n");
    std::vector<std::string> injected = FindBelow("injected");
    EXPECT_EQ(injected, std::vector<std::string>{});
    for (const std::string &path : injected) std::filesystem::remove_all(path);
    EXPECT_FALSE(Exists(app_ + "updatelog.txt")) << "a report found logs nothing here";
  }
}

struct Block {
  const char *name;
  std::string mode, body;
  std::string expected;
};

void PrintTo(const Block &b, std::ostream *os) { *os << b.name; }

// The same lines that the double's flood mode writes.
std::string Flood(size_t n) {
  std::string out;
  char line[32];
  for (int k = 1; out.size() < n; ++k) {
    std::snprintf(line, sizeof line, "flood %06d\r\n", k);
    out += line;
  }
  out.resize(n);
  return out;
}

class Captured : public Owners, public ::testing::WithParamInterface<Block> {};

// One read of the child's first block, cut at a NUL and at 4096 bytes.  A
// flood far beyond one read plus the pipe's buffer must still let the tool
// end: the child never holds the pipe's read end, so once the updater stops
// reading, the tool's write fails instead of blocking for ever.
TEST_P(Captured, FirstBlockOnly) {
  const Block &b = GetParam();
  Script(app_, b.mode, b.body);
  ProbeResult r = RunProbe(probe_, RunTheTool("x"));
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, b.expected);
  EXPECT_EQ(ReadFile(tool_ + ".ended"), "ended\n") << "the tool did not end";
}

INSTANTIATE_TEST_SUITE_P(
    Owners, Captured,
    ::testing::Values(Block{"CutAtNul", "nul", "ab\r\ncd{NUL}ef\r\n", "ab\r\ncd"},
                      Block{"CutAt4096", "flood 6000", "", Flood(4096)},
                      Block{"FloodStillEnds", "flood 100000", "", Flood(4096)},
                      Block{"StandardError", "stderr", "on stderr\r\n", "on stderr\r\n"}),
    ByName());

// A child that writes and keeps running: the block comes back after the two
// waits time out, and the child is still running then.  It runs until the
// probe has written its output, however slow the machine: a capture that
// waited for it to end would wait for the child's own bound of 80 s.
// Equal times are one tick of the file system's clock.
TEST_F(Owners, AWriterThatKeepsRunningIsLeftRunning) {
  Script(app_, "early-then-sleep " + UntilTheProbeReturned(), "first block\r\n");
  ProbeResult r = RunProbe(probe_, RunTheTool("x"));
  EXPECT_EQ(r.out, "first block\r\n");
  // Two waits of 5000 ms that time out take 10 s; one alone cannot reach this.
  EXPECT_GE(r.ms, 9500) << "not both waits for the child were made";
  EXPECT_LT(r.ms, 60000) << "the capture waited for the child to end";
  ASSERT_TRUE(Exists(tool_ + ".ended"));
  EXPECT_LE(r.outTime, MTime(tool_ + ".ended")) << "the child had ended before the return";
}

// A child that neither writes nor ends: nothing after the bound, the child
// still running (until the probe has written its output, as above).
TEST_F(Owners, ASilentChildIsGivenUpAfterTheBound) {
  Script(app_, "silent " + UntilTheProbeReturned());
  ProbeResult r = RunProbe(probe_, RunTheTool("x"));
  EXPECT_EQ(r.out, "");
  EXPECT_GE(r.ms, 9000) << "given up before the bound";
  EXPECT_LT(r.ms, 60000) << "the capture waited for the child to end";
  ASSERT_TRUE(Exists(tool_ + ".ended"));
  EXPECT_LE(r.outTime, MTime(tool_ + ".ended")) << "the child had ended before the return";
}

struct NoInterpreter {
  const char *name;
  std::string env;  // for testhost --env; the directory is put in by the test
  bool runsNatively;
};

void PrintTo(const NoInterpreter &c, std::ostream *os) { *os << c.name; }

class Interpreter : public Owners, public ::testing::WithParamInterface<NoInterpreter> {};

// Without an interpreter nothing starts: no line, no report, the tool never
// runs.  ComSpec is taken away through testhost --env, since Wine sets it
// for every program whatever the Linux environment holds.  Natively the tool
// runs straight and an unset ComSpec, as Linux has it, lets it run.
TEST_P(Interpreter, NothingRunsWithoutOne) {
  const NoInterpreter &c = GetParam();
  Script(app_, "lines", std::string(kBanner) + "owner\r\n");
  std::string env = c.env;
  std::string::size_type at = env.find("{DIR}");
  if (at != std::string::npos) env.replace(at, 5, Native(Dir()));
  ProbeResult r = RunProbe(probe_, {"owners", "app.exe"}, {env});
  bool runs = c.runsNatively && !UnderWine();
  EXPECT_EQ(r.out, runs ? "true\nowner\n" : "false\n");
  EXPECT_EQ(Exists(tool_ + ".cmdline"), runs);
  EXPECT_FALSE(Exists(app_ + "updatelog.txt"));
}

INSTANTIATE_TEST_SUITE_P(Owners, Interpreter,
                         ::testing::Values(NoInterpreter{"Removed", "ComSpec", true},
                                           NoInterpreter{"Empty", "ComSpec=", false},
                                           NoInterpreter{"NamesNoProgram",
                                                         "ComSpec={DIR}no such shell.exe", false}),
                         ByName());

// Natively the tool starts straight, so a double quote, which no quoting
// carries past cmd.exe and a tool's C runtime, stops nothing: in the folder
// of the updater and its tool, or in the name asked about, the tool gets the
// name whole and its report comes back.
class OwnersOnLinux : public Owners {};

TEST_F(OwnersOnLinux, AQuoteInTheFolderOrTheNameReachesTheToolWhole) {
  if (UnderWine()) GTEST_SKIP() << "Windows names cannot hold a double quote";
  std::string folder = Folder("say \"when\"");
  std::string probe = Install(Tool::Probe, folder);
  std::string tool = Install(Tool::HandleDouble, folder, "handle.exe");
  Script(folder, "lines", std::string(kBanner) + "holder pid: 1 type: File\r\n");
  const std::string name = "x\"y\".exe";
  ProbeResult r = RunProbe(probe, {"owners", name});
  EXPECT_EQ(ReadFile(tool + ".argv"), name + "\n");
  EXPECT_EQ(r.out, "true\nholder pid: 1 type: File\n");
  EXPECT_TRUE(FindBelow("injected").empty());
}

// Without the tool: the one line, false, and no interpreter started.
TEST_F(Owners, MissingToolIsOneLine) {
  std::remove(tool_.c_str());
  std::string interp = InstallInterpreter(std::string(kBanner) + "from the interpreter\r\n");
  ProbeResult r = RunProbe(probe_, {"owners", "held file.exe"}, {"ComSpec=" + Native(interp)});
  EXPECT_EQ(r.out, "false\n");
  EXPECT_EQ(UpdateLog(app_), std::vector<std::string>{"Cannot dump processes owning file: "
                                                      "held file.exe I need 'handle.exe' to "
                                                      "do that"});
  EXPECT_FALSE(Exists(interp + ".cmdline"));
}

}  // namespace owners_test
}  // namespace e2e
