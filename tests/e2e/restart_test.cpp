// Restart mode through the real processes: the file to start again runs
// once, once the host has gone; a missing one gives way to the host's own
// executable; a launch that fails leaves the platform's reason in the log.

#include <cstdlib>
#include <filesystem>

#include "harness.h"

namespace e2e {
namespace restart_test {

// The host's linger once the updater has found it (LingerFromTheLog): the
// wait then sees it end.
const char kLinger[] = "linger:1000";
const char kUnknownParent[] = "ERROR: Unable to get parent process filename";

class RestartMode : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    KeepStateInTestFolder();
  }

  std::string HostPath() const { return Dir() + (UnderWine() ? "testhost.exe" : "testhost"); }
  // The folder the runs start in, as the programs spell their working directory.
  std::string WorkingDir() const { return Native(Dir().substr(0, Dir().size() - 1)); }

  // The hand-over lines of a run whose host lingers: found, named, waited for.
  void ExpectHandOver(const std::vector<std::string> &log, const std::string &updater,
                      const std::string &param2, long hostPid) {
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0], "RUNNING UPDATE");
    EXPECT_EQ(log[1], "SUCCESS: Got parent process filename: " + Native(HostPath()));
    EXPECT_EQ(log[2], "Parameters: Param(0) = " + Native(updater) +
                          " Param(1) = RESTART Param(2) = " + param2);
    EXPECT_EQ(log[3], "Waiting for process ppid: " + std::to_string(hostPid));
    // Counted in 200 ms slices, of which the wait has 76.
    long ms = ClosedNormallyMs(log[4], hostPid);
    EXPECT_GE(ms, 0) << log[4];
    EXPECT_EQ(ms % 200, 0) << log[4];
    EXPECT_LE(ms, 15000) << log[4];
  }
  // No file to start, below Dir() (nullptr: none given): the host's own
  // executable runs instead.
  void ExpectTheHostsExecutableStarted(const char *below);
};

std::vector<std::string> Tail(const std::vector<std::string> &log, size_t from) {
  return from < log.size() ? std::vector<std::string>(log.begin() + from, log.end())
                           : std::vector<std::string>();
}

// The "fds=" field of each native record line: what the program inherited.
std::vector<std::string> InheritedFds(const std::string &records) {
  std::vector<std::string> fds;
  size_t at = 0;
  while ((at = records.find("\tfds=", at)) != std::string::npos) {
    at += 5;
    size_t end = records.find_first_of("\t\n", at);
    fds.push_back(records.substr(at, end - at));
  }
  return fds;
}

// The file runs once, with no arguments, in the updater's working
// directory, after the host has ended; natively it holds nothing of the
// updater's: no log file, no pipe, only /dev/null on the three standard
// descriptors.
TEST_F(RestartMode, StartsTheFileOnceAfterTheHostEnded) {
  std::string updater = Install(Tool::Updater);
  std::string app = Install(Tool::Recorder, Folder("app folder"), "app");
  LingerFromTheLog(Dir());
  HostRun run = RunHost(kLinger, updater, {"RESTART", Native(app)});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.hostExit, 0);
  EXPECT_EQ(run.childExit, 0);
  std::vector<std::string> log = UpdateLog();
  ASSERT_NO_FATAL_FAILURE(ExpectHandOver(log, updater, Native(app), run.hostPid));
  EXPECT_EQ(Tail(log, 5),
            (std::vector<std::string>{" Restarting: " + Native(app), "SUCCESS: Update Complete."}));

  std::vector<Started> runs = Runs(app);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].args.empty());
  EXPECT_EQ(runs[0].cwd, WorkingDir());
  EXPECT_NE(runs[0].pid, run.hostPid);
  EXPECT_NE(runs[0].pid, run.childPid);
  EXPECT_EQ(runs[0].host, "gone") << "the file was started while the host still ran";
  if (!UnderWine()) {
    EXPECT_EQ(InheritedFds(ReadFile(app + ".runs")),
              (std::vector<std::string>{"0 /dev/null|1 /dev/null|2 /dev/null"}));
  }
  EXPECT_FALSE(Exists(Dir() + "testhost" + (UnderWine() ? ".exe" : "") + ".runs"))
      << "the host was started again although the file was there";
}

struct SubstituteCase {
  const char *name;
  const char *file;  // below Dir(); nullptr: no second argument
};

void PrintTo(const SubstituteCase &c, std::ostream *os) { *os << c.name; }

// No file to start: the warning names the host's executable, and that is
// what runs, once, with no arguments, after the host has ended.
void RestartMode::ExpectTheHostsExecutableStarted(const char *below) {
  std::string updater = Install(Tool::Updater);
  Folder("a folder");
  std::string file = below ? Native(Dir() + below) : "";
  std::vector<std::string> args = {"RESTART"};
  if (below) args.push_back(file);
  LingerFromTheLog(Dir());
  HostRun run = RunHost(kLinger, updater, args);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.childExit, 0);
  std::vector<std::string> log = UpdateLog();
  ASSERT_NO_FATAL_FAILURE(ExpectHandOver(log, updater, file, run.hostPid));
  EXPECT_EQ(Tail(log, 5), (std::vector<std::string>{
                              " Restarting: " + file,
                              "WARNING: file: " + file + " does not exist, substituting: " +
                                  Native(HostPath()),
                              "SUCCESS: Update Complete."}));
  std::vector<Started> runs = Runs(HostPath());
  ASSERT_EQ(runs.size(), 1u) << "the host's executable did not run exactly once";
  EXPECT_TRUE(runs[0].args.empty());
  EXPECT_NE(runs[0].pid, run.hostPid);
  EXPECT_EQ(runs[0].host, "gone") << "the host's executable was started while the host ran";
}

class Substitute : public RestartMode, public ::testing::WithParamInterface<SubstituteCase> {};

// Missing, a folder, or not given.
TEST_P(Substitute, StartsTheHostsOwnExecutable) {
  ExpectTheHostsExecutableStarted(GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(RestartMode, Substitute,
                         ::testing::Values(SubstituteCase{"MissingFile", "gone.exe"},
                                           SubstituteCase{"Folder", "a folder"},
                                           SubstituteCase{"NoFileGiven", nullptr}),
                         ByName());

class RestartModeOnLinux : public RestartMode {};

// Linux: '*' and '?' are characters of a name, never a pattern: a name that
// no file bears is missing, whatever bears a name it would match.
TEST_F(RestartModeOnLinux, APatternIsMissingThoughAFileMatchesIt) {
  WriteFile(Dir() + "app-old", "matches the pattern");
  ExpectTheHostsExecutableStarted("app*");
}

struct LaunchErrorCase {
  const char *name;
  const char *file;  // below Dir()
  const char *native;
  const char *wine;
};

void PrintTo(const LaunchErrorCase &c, std::ostream *os) { *os << c.name; }

class LaunchError : public RestartMode, public ::testing::WithParamInterface<LaunchErrorCase> {};

// The launch error's text, as each platform's shell reports a missing file.
// The updater knows no parent executable, so that the missing file is
// opened as it is: it is started straight from the harness, which under
// Wine is no Windows parent (a program started from the Linux side has
// none) and natively proves nothing (it neither names itself nor runs the
// file).
TEST_P(LaunchError, LogsThePlatformsReason) {
  std::string updater = Install(Tool::Updater);
  const LaunchErrorCase &c = GetParam();
  std::string file = Native(Dir() + c.file);
  EXPECT_EQ(RunDirect(updater, {"RESTART", file}), 0);
  std::vector<std::string> log = UpdateLog();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0], "RUNNING UPDATE");
  EXPECT_EQ(log[1], kUnknownParent);
  EXPECT_EQ(log[2], "Parameters: Param(0) = " + Native(updater) +
                        " Param(1) = RESTART Param(2) = " + file);
  EXPECT_EQ(log[3], "Waiting for process ppid: 0");
  EXPECT_EQ(log[4], "SUCCESS: Process 0 already dead.");
  EXPECT_EQ(log[5], " Restarting: " + file);
  EXPECT_EQ(log[6], std::string("ERROR: ") + (UnderWine() ? c.wine : c.native));
  EXPECT_FALSE(Exists(HostPath() + ".runs")) << "something was started in the file's place";
}

INSTANTIATE_TEST_SUITE_P(
    RestartMode, LaunchError,
    ::testing::Values(LaunchErrorCase{"FolderMissing", "no such folder/app.exe",
                                      "ERROR_PATH_NOT_FOUND: The specified path was not found.",
                                      "ERROR_FILE_NOT_FOUND: The specified file was not found."},
                      LaunchErrorCase{"FileMissing", "app.exe",
                                      "ERROR_FILE_NOT_FOUND: The specified file was not found.",
                                      "ERROR_FILE_NOT_FOUND: The specified file was not found."}),
    ByName());

}  // namespace restart_test
}  // namespace e2e
