// Hostile and odd inputs through the real updater: paths past MAX_PATH,
// names that a command interpreter or a shell would take apart, a
// double-byte code page, a target on another file system, a target that is
// read-only or a folder, log files that cannot be written, and an owner
// report without an interpreter or with a tool that hangs or floods.  Every
// run must end within the harness's bound, with exit code 0, and leave the
// files in a sound state.

#include <fcntl.h>
#include <iconv.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace fs = std::filesystem;

namespace e2e {
namespace hostile_test {

using Names = std::set<std::string>;

const char kNoParent[] = "ERROR: Unable to get parent process filename";
const char kGotParent[] = "SUCCESS: Got parent process filename: ";
const char kFailed[] = " Update failed - attempting restart of original app.";
const char kComplete[] = "SUCCESS: Update complete.";
const char kReport[] = "holder pid: 1 type: File";
// The application's name: one that no other case holds, since the Linux
// "handle.exe" finds holders by name, also in a case running alongside.
const char kTarget[] = "hostile-target";

// The lines from `at` on.
Lines Tail(const Lines &log, size_t at) {
  return Lines(log.begin() + static_cast<long>(std::min(at, log.size())), log.end());
}

double WallNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// One update's files: the updater, the application to replace (the
// recorder, which notes each start beside itself) and the new version (the
// recorder with a tail of its own, so the two differ byte for byte).  Each
// path also as the updater is given it and as its log shows it.
struct App {
  std::string updater, target, newFile;  // Linux paths
  std::string targetArg, newArg;         // the arguments
  std::string updaterLog, targetLog, newLog;
  std::string oldBytes, newBytes;
};

class Hostile : public WrappedHostTest {
 protected:
  void SetUp() override {
    WrappedHostTest::SetUp();
    KeepStateInTestFolder();
  }

  static std::string Exe(const std::string &name) { return UnderWine() ? name + ".exe" : name; }

  // A path as the programs spell it: Native(), or a drive of the test's own.
  virtual std::string Spell(const std::string &linuxPath) const { return Native(linuxPath); }

  // Text as it stands in the log: under Wine in the ANSI code page, while
  // the Linux side spells names in UTF-8.
  std::string Ansi(const std::string &utf8) const {
    if (!UnderWine()) return utf8;
    iconv_t cd = iconv_open(codePage_.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      ADD_FAILURE() << "no iconv for " << codePage_;
      return utf8;
    }
    std::string in = utf8, out(in.size() * 2 + 8, '\0');
    char *src = &in[0], *dst = &out[0];
    size_t left = in.size(), room = out.size();
    if (iconv(cd, &src, &left, &dst, &room) == static_cast<size_t>(-1))
      ADD_FAILURE() << "not in " << codePage_ << ": " << utf8;
    iconv_close(cd);
    out.resize(out.size() - room);
    return out;
  }
  std::string Logged(const std::string &linuxPath) const { return Ansi(Spell(linuxPath)); }

  App Prepare(const std::string &updaterFolder, const std::string &targetFolder,
              const std::string &targetName, const std::string &newFolder,
              const std::string &newName, const std::string &updaterName = "updater") {
    App a;
    a.updater = Install(Tool::Updater, updaterFolder, updaterName);
    a.target = Install(Tool::Recorder, targetFolder, targetName);
    a.newFile = Install(Tool::Recorder, newFolder, newName);
    a.oldBytes = ReadFile(a.target);
    a.newBytes = a.oldBytes + "\nversion 2\n";
    WriteFile(a.newFile, a.newBytes);
    Describe(a);
    return a;
  }
  void Describe(App &a) const {
    a.targetArg = Spell(a.target);
    a.newArg = Spell(a.newFile);
    a.updaterLog = Logged(a.updater);
    a.targetLog = Logged(a.target);
    a.newLog = Logged(a.newFile);
  }

  // Starts the updater with args as a host that quits at once does; under
  // Wine straight from the harness (a program started from Linux has no
  // Windows parent), natively through the host, since the harness as its
  // parent would be waited for.  Gives the updater's exit code.
  int RunUpdater(const App &a, const std::vector<std::string> &args) {
    if (UnderWine()) return RunDirect(a.updater, args);
    HostRun run = RunHost("quit", a.updater, args);
    EXPECT_TRUE(run.ended);
    return run.childExit;
  }
  int RunUpdate(const App &a) { return RunUpdater(a, {a.targetArg, a.newArg}); }

  // The same while another process holds the file `held` from before the
  // updater starts until the updater has ended, however slow the machine:
  // open for reading, sharing reading only, or with forWriting open for
  // writing, sharing reading and writing, as a logger keeps its file.
  // Natively no one's lock stops the updater: a held target is pinned
  // (immutable) instead, so that it cannot be moved aside as on Windows; a
  // held log is only held, and gets its lines.  hostEnv goes to the
  // updater's environment.  The holder is not the updater's parent, so the
  // updater does not wait for it.
  HostRun RunHeld(const App &a, const std::string &held,
                  const std::vector<std::string> &hostEnv = {}, bool forWriting = false) {
    std::string holder = Install(Tool::HandleDouble, Dir(), "holder");
    std::vector<std::string> hostArgs;
    for (const std::string &e : hostEnv) {
      hostArgs.push_back("--env");
      hostArgs.push_back(e);
    }
    for (const std::string &arg : {std::string("quit"), Native(a.updater), a.targetArg, a.newArg})
      hostArgs.push_back(arg);
    HostRun run = RunWrappedHost({holder, forWriting ? "--hold-write" : "--hold", Spell(held),
                                  forWriting ? "rw" : held == a.target ? "ri" : "r",
                                  UntilEnded(Dir() + "harness/child.pid")},
                                 hostArgs);
    EXPECT_TRUE(run.ended);
    // 5: the updater outlived the holder's bound, so the hold may not have
    // covered the run.
    EXPECT_EQ(run.hostExit, 0) << "the holder could not hold " << held
                               << ", start the host or outlast the updater";
    EXPECT_EQ(run.childExit, 0);
    return run;
  }

  // The lines before the mode: the start, the parent (a host that quits at
  // once may be gone before the updater looks), the parameters, and a wait
  // that ends without force.  Returns where the mode's lines begin.
  size_t HandOver(const Lines &log, const App &a, const std::string &param1,
                  const std::string &param2) {
    if (log.size() < 5) {
      ADD_FAILURE() << "no hand-over: " << ::testing::PrintToString(log);
      return log.size();
    }
    EXPECT_EQ(log[0], "RUNNING UPDATE");
    if (log[1] != kNoParent) {
      EXPECT_EQ(log[1].compare(0, sizeof kGotParent - 1, kGotParent), 0) << log[1];
    }
    EXPECT_EQ(log[2], "Parameters: Param(0) = " + a.updaterLog + " Param(1) = " + param1 +
                          " Param(2) = " + param2);
    return ExpectWaitEndedWithoutForce(log, 3);
  }
  size_t HandOver(const Lines &log, const App &a) {
    return HandOver(log, a, a.targetLog, a.newLog);
  }

  // The temporary path from "<head><target> to <temp>": a "000<hex>.tmp"
  // in the target's folder as the log spells it; empty when not so.
  std::string TempFrom(const std::string &line, const std::string &head, const App &a) const {
    std::string start = head + a.targetLog + " to ";
    if (line.compare(0, start.size(), start) != 0) {
      ADD_FAILURE() << "not a line of the move aside: " << line;
      return "";
    }
    std::string temp = line.substr(start.size());
    std::string folder = Logged(a.target.substr(0, a.target.rfind('/') + 1));
    static const std::regex name("000[0-9A-Fa-f]{1,4}\\.tmp");
    if (temp.compare(0, folder.size(), folder) != 0 ||
        !std::regex_match(temp.substr(folder.size()), name)) {
      ADD_FAILURE() << "temporary file not a 000<hex>.tmp beside the target: " << temp;
      return "";
    }
    return temp;
  }
  static std::string TempName(const std::string &temp) {
    return temp.substr(temp.find_last_of("\\/") + 1);
  }

  // The mode's lines of an update whose swap worked: returns the temporary path.
  std::string ExpectRoad(const Lines &log, size_t at, const App &a) {
    Lines tail = Tail(log, at);
    if (tail.size() != 6) {
      ADD_FAILURE() << "not the six lines of a swap that worked: "
                    << ::testing::PrintToString(tail);
      return "";
    }
    std::string temp = TempFrom(tail[1], "SUCCESS: Renamed: ", a);
    EXPECT_EQ(tail, (Lines{" Updating: " + a.newLog + ", " + a.targetLog, tail[1],
                           "SUCCESS: Renamed: " + a.newLog + " to: " + a.targetLog,
                           "SUCCESS: Deleted old file: " + temp, " Starting: " + a.targetLog,
                           kComplete}));
    return temp;
  }

  // The mode's lines of an update whose target could not be moved aside,
  // with `middle` between the rename error and the restart of the original.
  void ExpectNotMovedAside(const Lines &log, size_t at, const App &a, const Lines &middle) {
    Lines tail = Tail(log, at);
    if (tail.size() < 2) {
      ADD_FAILURE() << "no swap: " << ::testing::PrintToString(tail);
      return;
    }
    TempFrom(tail[1], "ERROR: Cant rename file: ", a);
    Lines expected = {" Updating: " + a.newLog + ", " + a.targetLog, tail[1]};
    expected.insert(expected.end(), middle.begin(), middle.end());
    for (const std::string &line : {std::string(kFailed), " Starting: " + a.targetLog,
                                    std::string(kComplete)})
      expected.push_back(line);
    EXPECT_EQ(tail, expected);
  }

  static std::string MissingTool(const std::string &name) {
    return "Cannot dump processes owning file: " + name + " I need 'handle.exe' to do that";
  }

  // The mode's lines of an update whose old file, once moved aside, could
  // not be deleted, with no "handle.exe" beside the updater: returns the
  // temporary path.
  std::string ExpectNotDeleted(const Lines &log, size_t at, const App &a) {
    Lines tail = Tail(log, at);
    if (tail.size() != 10) {
      ADD_FAILURE() << "not the ten lines of a failed deletion: "
                    << ::testing::PrintToString(tail);
      return "";
    }
    std::string temp = TempFrom(tail[1], "SUCCESS: Renamed: ", a);
    EXPECT_EQ(tail, (Lines{" Updating: " + a.newLog + ", " + a.targetLog, tail[1],
                           "SUCCESS: Renamed: " + a.newLog + " to: " + a.targetLog,
                           "ERROR: Cant delete old file: " + temp, MissingTool(TempName(temp)),
                           "ERROR: Processes owning this file:", "",
                           "DEBUG: Registering the file " + temp +
                               " to be deleted when the system reboots",
                           " Starting: " + a.targetLog, kComplete}));
    return temp;
  }

  // Which of the two versions a file holds, in a word.
  static std::string Version(const App &a, const std::string &path) {
    if (!Exists(path)) return "missing";
    std::string bytes = ReadFile(path);
    if (bytes == a.oldBytes) return "old";
    if (bytes == a.newBytes) return "new";
    return "other (" + std::to_string(bytes.size()) + " bytes)";
  }
  // The target untouched or replaced, and the new file with it.
  static void ExpectSwapped(const App &a, bool swapped) {
    EXPECT_EQ(Version(a, a.target), swapped ? "new" : "old") << a.target;
    EXPECT_EQ(Version(a, a.newFile), swapped ? "missing" : "new") << a.newFile;
  }
  static Names TempFiles(const std::string &folder) {
    Names temps;
    for (const std::string &name : Listing(folder))
      if (name.compare(0, 3, "000") == 0) temps.insert(name);
    return temps;
  }
  std::string codePage_ = "CP1252";
};

// ---------------------------------------------------------------------------
// Paths past MAX_PATH.  The 8-bit calls refuse them (on Windows, and in the
// posix backend by choice): the updater must still end quietly with exit
// code 0 and leave every file whole.  Starting a long path through the shell
// fails under Wine, while the posix backend's shell has no such limit.

enum class LongPart { TargetName, TargetFolder, NewFile, UpdaterFolder };

struct LongCase {
  const char *name;
  LongPart part;
  int startsNative, startsWine;  // starts of the program at the target path
};

void PrintTo(const LongCase &c, std::ostream *os) { *os << c.name; }

class LongPath : public Hostile, public ::testing::WithParamInterface<LongCase> {
 protected:
  // A folder below Dir() whose spelling by the programs is past MAX_PATH.
  std::string LongFolder(const std::string &tag) {
    std::string folder = Dir() + tag + "/";
    while (Native(folder).size() < 270) folder += std::string(100, 'd') + "/";
    fs::create_directories(folder);
    return folder;
  }
};

TEST_P(LongPath, EndsQuietlyAndLeavesTheFilesWhole) {
  const LongCase &c = GetParam();
  std::string updaterFolder = c.part == LongPart::UpdaterFolder ? LongFolder("u") : Folder("u");
  std::string targetFolder = c.part == LongPart::TargetFolder ? LongFolder("t") : Folder("t");
  std::string targetName = c.part == LongPart::TargetName ? std::string(240, 'n') : kTarget;
  std::string newFolder = c.part == LongPart::NewFile ? LongFolder("n") : Folder("n");
  App a = Prepare(updaterFolder, targetFolder, targetName, newFolder, "new");
  std::string longPath = c.part == LongPart::UpdaterFolder ? updaterFolder + "updatelog.txt"
                         : c.part == LongPart::NewFile     ? a.newFile
                                                           : a.target;
  ASSERT_GT(Native(longPath).size(), 260u);

  EXPECT_EQ(RunUpdate(a), 0);

  if (c.part == LongPart::UpdaterFolder) {
    // Neither log can be written, and none is written anywhere else (a path
    // cut to fit would name some other folder); the update itself is done.
    std::vector<std::string> logs;
    for (auto &e : fs::recursive_directory_iterator(Dir())) {
      std::string name = e.path().filename().string();
      if (name.size() >= 7 && name.compare(name.size() - 7, 7, "log.txt") == 0)
        logs.push_back(e.path().string());
    }
    EXPECT_EQ(logs, Lines{});
    ExpectSwapped(a, true);
  } else {
    Lines log = UpdateLog(updaterFolder);
    size_t at = HandOver(log, a);
    if (c.part == LongPart::TargetName) {
      ExpectNotMovedAside(log, at, a, {MissingTool(Ansi(Exe(targetName)))});
    } else {
      std::string why = c.part == LongPart::TargetFolder
                            ? "ERROR: Cant create a temporary file in: " + Logged(targetFolder)
                            : " ERROR: " + a.newLog + " does not exist.";
      EXPECT_EQ(Tail(log, at),
                (Lines{" Updating: " + a.newLog + ", " + a.targetLog, why, kFailed,
                       " Starting: " + a.targetLog, kComplete}));
    }
    ExpectSwapped(a, false);
  }
  EXPECT_EQ(TempFiles(targetFolder), Names{});
  EXPECT_EQ(Runs(a.target).size(),
            static_cast<size_t>(UnderWine() ? c.startsWine : c.startsNative));
}

INSTANTIATE_TEST_SUITE_P(Hostile, LongPath,
                         // A failed update starts only a target whose identity it could read
                         // before and after, and a path past MAX_PATH cannot be opened for that:
                         // natively as under Wine, where the shell cannot open it either.
                         ::testing::Values(LongCase{"TargetName", LongPart::TargetName, 0, 0},
                                           LongCase{"TargetFolder", LongPart::TargetFolder, 0, 0},
                                           LongCase{"NewFile", LongPart::NewFile, 1, 1},
                                           LongCase{"UpdaterFolder", LongPart::UpdaterFolder, 1,
                                                    1}),
                         ByName());

// ---------------------------------------------------------------------------
// Names that cmd.exe or a POSIX shell would take apart: blanks, '&', '^',
// '%', '!', parentheses and bytes past ASCII, in the updater's folder, the
// target and the new file alike.  The variable between the percent signs is
// one that is not set: a set one is the shell's to expand (below).

enum class OddMode { Update, Restart, UpdateHeld };

struct OddCase {
  const char *name;
  OddMode mode;
};

void PrintTo(const OddCase &c, std::ostream *os) { *os << c.name; }

class OddNames : public Hostile, public ::testing::WithParamInterface<OddCase> {
 protected:
  // Natively also bytes that are no UTF-8 at all; Wine cannot map those to
  // Windows names.
  std::string OddFolder() {
    return Folder(std::string("odd &^%E2E_UNSET%!x!() \xC3\xA9") +
                  (UnderWine() ? "" : " \xE9\xFF"));
  }
};

TEST_P(OddNames, RunWholeAndStartTheApp) {
  const OddCase &c = GetParam();
  std::string folder = OddFolder();
  App a = Prepare(folder, folder, "app (1)&^!%E2E_UNSET%", folder, "new &^()!% \xC3\xA9");
  std::string tool;
  if (c.mode == OddMode::UpdateHeld) {
    tool = Install(Tool::HandleDouble, folder, "handle.exe");
    Script(folder, "lines", std::string(kBanner) + kReport + "\r\n");
  }

  if (c.mode == OddMode::Restart) {
    EXPECT_EQ(RunUpdater(a, {"RESTART", a.targetArg}), 0);
    Lines log = UpdateLog(folder);
    size_t at = HandOver(log, a, "RESTART", a.targetLog);
    EXPECT_EQ(Tail(log, at),
              (Lines{" Restarting: " + a.targetLog, "SUCCESS: Update Complete."}));
    ExpectSwapped(a, false);
  } else if (c.mode == OddMode::Update) {
    EXPECT_EQ(RunUpdate(a), 0);
    Lines log = UpdateLog(folder);
    ExpectRoad(log, HandOver(log, a), a);
    ExpectSwapped(a, true);
  } else {
    SKIP_UNLESS_PINNABLE();
    RunHeld(a, a.target);
    Lines log = LogLines(folder + "updatelog.txt");
    ExpectNotMovedAside(log, HandOver(log, a), a,
                        {"ERROR: Processes owning the target file:", kReport, ""});
    // The tool beside the updater was asked once, about the whole bare name.
    EXPECT_EQ(ReadFile(tool + ".argv"), Ansi(Exe("app (1)&^!%E2E_UNSET%")) + "\n");
    ExpectSwapped(a, false);
  }
  EXPECT_EQ(TempFiles(folder), Names{});
  std::vector<Started> runs = Runs(a.target);
  ASSERT_EQ(runs.size(), 1u) << "the application was not started exactly once";
  EXPECT_TRUE(runs[0].args.empty());
}

INSTANTIATE_TEST_SUITE_P(Hostile, OddNames,
                         ::testing::Values(OddCase{"Update", OddMode::Update},
                                           OddCase{"Restart", OddMode::Restart},
                                           OddCase{"UpdateWithHeldTarget", OddMode::UpdateHeld}),
                         ByName());

// A name that holds a set variable between percent signs.  The owner report
// must still ask the tool about that very name.  Starting it is the shell's
// affair: Windows's ShellExecute expands variables in the file name (so
// under Wine the application is not found), the posix backend's does not.
TEST_F(Hostile, SetVariableInAHeldTargetsName) {
  std::string folder = Folder("app");
  App a = Prepare(folder, folder, "a%PATH%b", folder, "new");
  std::string tool = Install(Tool::HandleDouble, folder, "handle.exe");
  Script(folder, "lines", std::string(kBanner) + kReport + "\r\n");
  SKIP_UNLESS_PINNABLE();
  RunHeld(a, a.target);
  Lines log = LogLines(folder + "updatelog.txt");
  ExpectNotMovedAside(log, HandOver(log, a), a,
                      {"ERROR: Processes owning the target file:", kReport, ""});
  EXPECT_EQ(ReadFile(tool + ".argv"), Exe("a%PATH%b") + "\n")
      << "the tool was asked about another name than the held file's";
  ExpectSwapped(a, false);
  EXPECT_EQ(Runs(a.target).size(), UnderWine() ? 0u : 1u);
}

// Natively ':' and '\' are ordinary characters of a Linux file name; only
// '/' separates.  An updater and a target whose names hold them must still
// find their folders: the logs beside the updater, the temporary file
// beside the target.
class HostileOnLinux : public Hostile {};

TEST_F(HostileOnLinux, ColonAndBackslashInLinuxNames) {
  if (UnderWine()) GTEST_SKIP() << "Windows names cannot hold ':' or '\\'";
  std::string folder = Folder("app");
  App a = Prepare(folder, folder, "app:v1\\x", folder, "new", "upd:ater\\1");
  EXPECT_EQ(RunUpdate(a), 0);
  std::vector<std::string> listed = Listing(folder);
  EXPECT_EQ(Names(listed.begin(), listed.end()),
            (Names{"upd:ater\\1", "app:v1\\x", "app:v1\\x.runs", "updatelog.txt",
                   "updatelog.lock"}));
  Lines log = LogLines(folder + "updatelog.txt");
  ExpectRoad(log, HandOver(log, a), a);
  ExpectSwapped(a, true);
  EXPECT_EQ(Runs(a.target).size(), 1u);
}

// ---------------------------------------------------------------------------
// A double-byte code page.  Under Wine a Japanese Unix locale gives code
// page 932, where "ソ" is 83 5C: its second byte is a backslash.  The
// updater's own name and the target's hold such a character, so a
// separator search that does not step whole characters takes a wrong
// folder for the logs, the temporary file and the tool.  Natively the
// equivalent is UTF-8, in which no byte of a character can be '/'.

struct DbcsCase {
  const char *name;
  bool held;
};

void PrintTo(const DbcsCase &c, std::ostream *os) { *os << c.name; }

class DoubleByte : public Hostile, public ::testing::WithParamInterface<DbcsCase> {
 protected:
  void SetUp() override {
    Hostile::SetUp();
    if (!UnderWine()) return;
    if (!UseWineLocale("ja_JP")) {
      if (!HasFailure()) GTEST_SKIP() << "cannot make the ja_JP.UTF-8 locale";
      return;
    }
    codePage_ = "CP932";
  }
};

TEST_P(DoubleByte, TakesTheRightFolders) {
  const DbcsCase &c = GetParam();
  const std::string so = "\xE3\x82\xBD";  // ソ
  std::string folder = Folder(so + "\xE3\x83\x95\xE3\x83\x88");  // ソフト
  std::string targetName = "\xE8\xA1\xA8" + so;                    // 表ソ
  App a = Prepare(folder, folder, targetName, folder, "\xE6\x96\xB0" + so, so + "updater");
  if (UnderWine()) {
    ASSERT_NE(a.updaterLog.find("\x83\\updater.exe"), std::string::npos)
        << "not code page 932: " << a.updaterLog;
  }
  Names listing = {Exe(so + "updater"), Exe(targetName), Exe(targetName) + ".runs",
                   "updatelog.txt", "updatelog.lock"};
  std::string tool;
  if (c.held) {
    tool = Install(Tool::HandleDouble, folder, "handle.exe");
    Script(folder, "lines", std::string(kBanner) + kReport + "\r\n");
    SKIP_UNLESS_PINNABLE();
    RunHeld(a, a.target);
    Lines log = LogLines(folder + "updatelog.txt");
    ExpectNotMovedAside(log, HandOver(log, a), a,
                        {"ERROR: Processes owning the target file:", kReport, ""});
    EXPECT_EQ(ReadFile(tool + ".argv"), Ansi(Exe(targetName)) + "\n");
    ExpectSwapped(a, false);
    for (const char *name : {"handle.exe", "handle.script", "handle.exe.argv",
                             "handle.exe.cmdline", "handle.exe.ended"})
      listing.insert(name);
    listing.insert(Exe("\xE6\x96\xB0" + so));
  } else {
    EXPECT_EQ(RunUpdate(a), 0);
    Lines log = UpdateLog(folder);
    ExpectRoad(log, HandOver(log, a), a);
    ExpectSwapped(a, true);
  }
  // The logs beside the updater and nowhere else; no temporary file left.
  std::vector<std::string> listed = Listing(folder);
  EXPECT_EQ(Names(listed.begin(), listed.end()), listing);
  EXPECT_EQ(Runs(a.target).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Hostile, DoubleByte,
                         ::testing::Values(DbcsCase{"Update", false},
                                           DbcsCase{"UpdateWithHeldTarget", true}),
                         ByName());

// ---------------------------------------------------------------------------
// The target and the new file on two file systems: natively /dev/shm (tmpfs)
// and the build folder; under Wine a drive Y: of the test's own mapped to a
// folder on /dev/shm.  The move aside stays beside the target; the new file
// crosses over as a copy, keeps being a program, and leaves nothing behind.

struct OtherFsCase {
  const char *name;
  bool targetThere;  // else the new file lies on /dev/shm
};

void PrintTo(const OtherFsCase &c, std::ostream *os) { *os << c.name; }

class OtherFileSystem : public Hostile, public ::testing::WithParamInterface<OtherFsCase> {
 protected:
  void SetUp() override {
    Hostile::SetUp();
    shm_ = "/dev/shm/updater-e2e-" + std::to_string(getpid()) + "/";
    fs::remove_all(shm_);
    fs::create_directories(shm_ + "app");
    if (UnderWine()) {
      drive_ = MapWineDrive('y', shm_);
      ASSERT_FALSE(drive_.empty()) << "cannot map Y: to " << shm_;
    }
  }
  void TearDown() override {
    std::error_code ec;
    if (!drive_.empty()) fs::remove(drive_, ec);
    fs::remove_all(shm_, ec);
    Hostile::TearDown();
  }
  std::string Spell(const std::string &linuxPath) const override {
    return UnderWine() ? OnDrive('y', shm_, linuxPath) : Native(linuxPath);
  }
  std::string shm_, drive_;
};

TEST_P(OtherFileSystem, NewFileCrossesOverAndRuns) {
  const OtherFsCase &c = GetParam();
  struct stat shm, here;
  ASSERT_EQ(stat(shm_.c_str(), &shm), 0);
  ASSERT_EQ(stat(Dir().c_str(), &here), 0);
  ASSERT_NE(shm.st_dev, here.st_dev) << "/dev/shm is no other file system here";
  std::string targetFolder = c.targetThere ? shm_ + "app/" : Folder("app");
  std::string newFolder = c.targetThere ? Folder("download") : shm_ + "app/";
  App a = Prepare(Dir(), targetFolder, kTarget, newFolder, "new");
  EXPECT_EQ(RunUpdate(a), 0);
  Lines log = UpdateLog();
  ExpectRoad(log, HandOver(log, a), a);
  ExpectSwapped(a, true);
  EXPECT_EQ(TempFiles(targetFolder), Names{});
  EXPECT_EQ(TempFiles(newFolder), Names{});
  EXPECT_EQ(Runs(a.target).size(), 1u) << "the new version did not run at the target's path";
}

INSTANTIATE_TEST_SUITE_P(Hostile, OtherFileSystem,
                         ::testing::Values(OtherFsCase{"TargetOnShm", true},
                                           OtherFsCase{"NewFileOnShm", false}),
                         ByName());

// ---------------------------------------------------------------------------
// Targets that are not plain files.

// A read-only target (no write bit) moves aside, but cannot be deleted: it
// stays under its temporary name, registered for deletion at the next
// restart, and the new version runs.  Without "handle.exe" the report is
// the one line about the tool, and the heading follows with nothing.
TEST_F(Hostile, ReadOnlyTargetIsSwappedAndLeftForRestart) {
  std::string folder = Folder("app");
  App a = Prepare(folder, folder, kTarget, folder, "new");
  ASSERT_EQ(chmod(a.target.c_str(), 0555), 0);
  EXPECT_EQ(RunUpdate(a), 0);
  Lines log = UpdateLog(folder);
  std::string temp = ExpectNotDeleted(log, HandOver(log, a), a);
  ASSERT_FALSE(temp.empty());
  ExpectSwapped(a, true);
  std::string old = folder + TempName(temp);
  EXPECT_EQ(Version(a, old), "old");
  if (!UnderWine()) {
    EXPECT_EQ(ReadFile(Dir() + "state/updater/pending-deletions"), PendingListOf({old}));
  }
  EXPECT_EQ(Runs(a.target).size(), 1u);
}

// A target that is a folder.  Natively the move aside fails, the folder
// stays as it was and nothing can be started in its place.  Wine, unlike
// Windows (which refuses MOVEFILE_REPLACE_EXISTING for a folder), moves the
// folder over the empty temporary file: the new file then takes the
// folder's name, and the folder, with all it holds, waits under the
// temporary name, registered for deletion at the next restart (which
// removes only an empty folder).
TEST_F(Hostile, FolderAsTargetKeepsItsContent) {
  std::string folder = Folder("app");
  std::string target = Folder("app/" + Exe(kTarget));
  WriteFile(target + "kept.txt", "kept");
  App a = Prepare(folder, Folder("download"), "scratch", Folder("download"), "new");
  fs::remove(a.target);
  a.target = target.substr(0, target.size() - 1);
  Describe(a);

  EXPECT_EQ(RunUpdate(a), 0);
  Lines log = UpdateLog(folder);
  size_t at = HandOver(log, a);
  if (!UnderWine()) {
    ExpectNotMovedAside(log, at, a, {MissingTool(Exe(kTarget))});
    EXPECT_EQ(ReadFile(target + "kept.txt"), "kept");
    EXPECT_EQ(Listing(target), Lines{"kept.txt"});
    EXPECT_EQ(Version(a, a.newFile), "new");
    EXPECT_EQ(TempFiles(folder), Names{});
    return;
  }
  std::string temp = ExpectNotDeleted(log, at, a);
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(ReadFile(folder + TempName(temp) + "/kept.txt"), "kept");
  EXPECT_EQ(Version(a, a.target), "new");
  EXPECT_EQ(Runs(a.target).size(), 1u);
}

// ---------------------------------------------------------------------------
// Log files that cannot be written: read-only, held by another process
// (reading and sharing reading only, or writing and sharing reading and
// writing, as a logger keeps its file open), or folders.  The updater opens
// a log sharing reading only, so either hold refuses it.  The line is lost
// for that file only; the other file gets every line of the run, the swap is
// done and the new version runs.  On Linux no one's lock keeps a line out
// (else any user who can read a log could silence it): natively a held log
// gets every line too.

enum class LogState { Absent, Old, ReadOnly, Held, HeldForWriting, Folder };

struct LogCase {
  const char *name;
  LogState shared, own;  // "log.txt", "updatelog.txt"
};

void PrintTo(const LogCase &c, std::ostream *os) { *os << c.name; }

class LogFiles : public Hostile, public ::testing::WithParamInterface<LogCase> {
 protected:
  // A file without write bits is read-only to Windows programs, and to the
  // posix backend even for root; but Wine run as root opens it for writing
  // all the same (only its deletion is refused).  There the immutable
  // attribute stands in for what Windows would refuse.
  void MakeReadOnly(const std::string &path) {
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    if (!UnderWine()) return;
    ASSERT_TRUE(SetImmutable(path, true)) << "cannot make " << path << " immutable";
    immutable_ = path;
  }
  void TearDown() override {
    if (!immutable_.empty()) SetImmutable(immutable_, false);
    Hostile::TearDown();
  }
  std::string immutable_;
};

const char kOldLine[] = "old line\r\n";

TEST_P(LogFiles, LineIsLostForThatFileOnly) {
  const LogCase &c = GetParam();
  std::string folder = Folder("app");
  App a = Prepare(folder, folder, kTarget, folder, "new");
  std::string shared = folder + "log.txt", own = folder + "updatelog.txt";
  std::string held;
  for (auto [path, state] : {std::make_pair(shared, c.shared), std::make_pair(own, c.own)}) {
    if (state == LogState::Folder) {
      WriteFile(Folder("app/" + path.substr(folder.size())) + "kept.txt", "kept");
    } else if (state != LogState::Absent) {
      WriteFile(path, kOldLine);
    }
    if (state == LogState::ReadOnly) {
      ASSERT_NO_FATAL_FAILURE(MakeReadOnly(path));
    }
    if (state == LogState::Held || state == LogState::HeldForWriting) held = path;
  }
  bool forWriting = c.shared == LogState::HeldForWriting || c.own == LogState::HeldForWriting;

  if (held.empty()) {
    EXPECT_EQ(RunUpdate(a), 0);
  } else {
    // The hold lasts until the updater has ended (RunHeld checks that it
    // did): every line of the run met it.
    RunHeld(a, held, {}, forWriting);
  }

  // The file that was written: the whole run, after what it held.
  bool toShared = c.own != LogState::Absent;
  Lines log = toShared ? SharedLog(folder) : UpdateLog(folder);
  if (toShared) {
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "old line");
    log.erase(log.begin());
  }
  ExpectRoad(log, HandOver(log, a), a);

  // The file that could not be written: as it was.
  LogState lost = toShared ? c.own : c.shared;
  std::string path = toShared ? own : shared;
  const bool heldLost = lost == LogState::Held || lost == LogState::HeldForWriting;
  if (heldLost && !UnderWine()) {
    Lines other = toShared ? UpdateLog(folder) : SharedLog(folder);
    if (!toShared) {
      ASSERT_FALSE(other.empty());
      EXPECT_EQ(other[0], "old line");
      other.erase(other.begin());
    }
    EXPECT_EQ(other, log) << "a lock kept lines out of " << path;
  } else if (lost == LogState::Folder) {
    EXPECT_EQ(Listing(path), Lines{"kept.txt"});
    EXPECT_EQ(ReadFile(path + "/kept.txt"), "kept");
  } else {
    EXPECT_EQ(ReadFile(path), kOldLine);
  }
  ExpectSwapped(a, true);
  EXPECT_EQ(TempFiles(folder), Names{});
  EXPECT_EQ(Runs(a.target).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, LogFiles,
    ::testing::Values(LogCase{"SharedReadOnly", LogState::ReadOnly, LogState::Absent},
                      LogCase{"SharedHeld", LogState::Held, LogState::Absent},
                      LogCase{"SharedHeldForWriting", LogState::HeldForWriting, LogState::Absent},
                      LogCase{"SharedFolder", LogState::Folder, LogState::Absent},
                      LogCase{"UpdateLogReadOnly", LogState::Old, LogState::ReadOnly},
                      LogCase{"UpdateLogHeld", LogState::Old, LogState::Held},
                      LogCase{"UpdateLogHeldForWriting", LogState::Old, LogState::HeldForWriting},
                      LogCase{"UpdateLogFolder", LogState::Old, LogState::Folder}),
    ByName());

// ---------------------------------------------------------------------------
// The owner report when it cannot be had: no interpreter, or a tool that
// hangs or floods.  The target is held, so the move aside fails and the
// report is asked for; the report is absent or cut, the run still ends
// within its bounds, and the old application is started again.

struct ReportCase {
  const char *name;
  std::string env;     // for the host's --env; {DIR} stands for Dir()
  std::string script;  // the handle double's script
  bool reportNative, reportWine;
  bool flood;
};

void PrintTo(const ReportCase &c, std::ostream *os) { *os << c.name; }

class Report : public Hostile, public ::testing::WithParamInterface<ReportCase> {};

// The report of a flood: the first 4096 bytes, lines from the sixth on, the
// last one cut.
Lines FloodReport() {
  std::string out;
  char line[32];
  for (int k = 1; out.size() < 4096; ++k) {
    std::snprintf(line, sizeof line, "flood %06d\r\n", k);
    out += line;
  }
  out.resize(4096);
  Lines lines;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find("\r\n", at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 2;
  }
  return Lines(lines.begin() + 5, lines.end());
}

TEST_P(Report, AbsentOrCutAndTheRunGoesOn) {
  const ReportCase &c = GetParam();
  std::string folder = Folder("app");
  App a = Prepare(folder, folder, kTarget, folder, "new");
  std::string tool = Install(Tool::HandleDouble, folder, "handle.exe");
  std::string script = c.script;
  size_t until = script.find("{UNTIL}");
  if (until != std::string::npos) script.replace(until, 7, UntilEnded(Dir() + "harness/child.pid"));
  Script(folder, script.substr(0, script.find('\n')),
         script.find('\n') == std::string::npos ? "" : script.substr(script.find('\n') + 1));
  std::vector<std::string> env;
  if (!c.env.empty()) {
    std::string e = c.env;
    size_t at = e.find("{DIR}");
    if (at != std::string::npos) e.replace(at, 5, Native(Dir()));
    env.push_back(e);
  }

  double start = WallNow();
  SKIP_UNLESS_PINNABLE();
  RunHeld(a, a.target, env);

  Lines middle;
  if (UnderWine() ? c.reportWine : c.reportNative) {
    middle.push_back("ERROR: Processes owning the target file:");
    Lines report = c.flood ? FloodReport() : Lines{kReport};
    middle.insert(middle.end(), report.begin(), report.end());
    middle.push_back("");
  }
  Lines log = LogLines(folder + "updatelog.txt");
  ExpectNotMovedAside(log, HandOver(log, a), a, middle);
  ExpectSwapped(a, false);
  EXPECT_EQ(TempFiles(folder), Names{});
  EXPECT_EQ(Runs(a.target).size(), 1u) << "the old application was not started again";
  // The tool runs only through an interpreter (natively an unset ComSpec
  // is /bin/sh); it ends, a flood does not block it ...
  bool interpreter = c.env.empty() || (c.env == "ComSpec" && !UnderWine());
  EXPECT_EQ(Exists(tool + ".cmdline"), interpreter);
  if (interpreter) {
    EXPECT_EQ(ReadFile(tool + ".ended"), "ended\n");
  }
  // ... and one that hangs is waited for up to the bound, then given up.
  // It hangs until the updater has ended: an updater that waited for it to
  // end would never end (the holder and the harness then fail the run).
  // Equal times are one tick of the file system's clock, in which order
  // cannot be told.
  if (c.script.compare(0, 7, "silent ") == 0) {
    double last = MTime(folder + "updatelog.txt");
    EXPECT_GE(last - start, 9.5) << "the silent tool was given up before the bound";
    EXPECT_LE(last, MTime(tool + ".ended")) << "the updater waited for the silent tool to end";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, Report,
    ::testing::Values(
        // Natively an unset ComSpec is /bin/sh (the backend's choice), so only
        // an empty one is none.
        ReportCase{"ComSpecUnset", "ComSpec", std::string("lines\n") + kBanner + kReport + "\r\n",
                   true, false, false},
        ReportCase{"ComSpecEmpty", "ComSpec=", std::string("lines\n") + kBanner + kReport + "\r\n",
                   false, false, false},
        ReportCase{"ComSpecNamesNothing", "ComSpec={DIR}no such shell.exe",
                   std::string("lines\n") + kBanner + kReport + "\r\n", false, false, false},
        ReportCase{"ToolHangsSilent", "", "silent {UNTIL}", false, false, false},
        ReportCase{"ToolFloods", "", "flood 100000", true, true, true}),
    ByName());

}  // namespace hostile_test
}  // namespace e2e
