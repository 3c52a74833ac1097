// Paths outside the system's ANSI code page, with the updater started as
// most Windows programs start others: through the wide API (widehost), not
// through a Linux command line, which Wine would re-quote and re-code.  The
// shipped exe takes UTF-8 from its 8-bit calls and writes each path into
// its logs in the system's code page, '?' for what that lacks; its logs
// must hold the very bytes that an exe without that setting (the build
// "updater_plain", what older Windows runs) writes wherever that one works.
// Natively the same runs go through testhost, and the Linux build keeps
// the UTF-8 bytes of its paths.

#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace wide_test {

const char kUser[] = "\xE7\x94\xA8\xE6\x88\xB7 App";  // 用户 App
const char kCafe[] = "Caf\xC3\xA9 App";               // Café App
const char kSo[] = "\xE3\x82\xBD";                      // ソ: 83 5C in code page 932
const char kHolder[] = "h\xC3\xA9ld by caf\xE9 pid: 1 type: File";  // bytes of two code pages

std::string Win32Built(const std::string &name) { return std::string(E2E_WIN32_DIR) + "/" + name; }

class Wide : public ProbeTest {
 protected:
  struct App {
    std::string folder, updater, target, newFile, host, commands;  // Linux paths
    std::string oldBytes, newBytes;
    // Whether the updater can write its log: the wide host's linger then
    // counts from the log's third line (widehost LOG).
    bool logs = true;
  };

  // Wine's code page follows the Unix locale: "<name>.UTF-8" (ja_JP
  // gives code page 932, fr_FR 1252).  With `user` given, the system's code
  // page comes from `name` and the user's locale (its formats, in its own
  // code page) from `user`.  False (and the test failed under CI) when a
  // locale cannot be had.
  bool UseLocale(const std::string &name, const std::string &codePage,
                 const std::string &user = "") {
    if (!UseWineLocale(name, user)) return false;
    codePage_ = codePage;
    return true;
  }

  // A text as the logs spell it: natively unchanged; under Wine in the
  // code page, each character it lacks as '?'.
  std::string Logged(const std::string &utf8) const {
    if (!UnderWine()) return utf8;
    iconv_t cd = iconv_open(codePage_.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      ADD_FAILURE() << "no iconv for " << codePage_;
      return utf8;
    }
    std::string out;
    for (size_t at = 0; at < utf8.size();) {
      unsigned char lead = static_cast<unsigned char>(utf8[at]);
      size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      std::string in = utf8.substr(at, length), bytes(8, '\0');
      char *src = &in[0], *dst = &bytes[0];
      size_t left = in.size(), room = bytes.size();
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &src, &left, &dst, &room) == static_cast<size_t>(-1)) {
        out += '?';
      } else {
        out += bytes.substr(0, bytes.size() - room);
      }
      at += length;
    }
    iconv_close(cd);
    return out;
  }
  std::string LoggedPath(const std::string &linuxPath) const { return Logged(Native(linuxPath)); }

  // The updater (the shipped build, or updater_plain), the application
  // (a recorder, which notes its runs) and its new version, and under Wine
  // the wide host, all in one folder.
  App Prepare(const std::string &folderName, const std::string &targetName = "app",
              const std::string &build = "updater.exe") {
    App a;
    a.folder = Folder(folderName);
    if (UnderWine()) {
      a.updater = a.folder + "updater.exe";
      Copy(Win32Built(build), a.updater);
      a.target = a.folder + targetName + ".exe";
      // The application must note its runs from this folder as well.
      Copy(Win32Built("tools/recorder_utf8.exe"), a.target);
      a.host = a.folder + "host.exe";
      Copy(Win32Built("tools/widehost.exe"), a.host);
      a.commands = a.folder + "host.txt";
    } else {
      a.updater = Install(Tool::Updater, a.folder);
      a.target = Install(Tool::Recorder, a.folder, targetName);
    }
    a.newFile = a.folder + "new" + (UnderWine() ? ".exe" : "");
    Copy(a.target, a.newFile);  // a program, as the new version is
    a.oldBytes = ReadFile(a.target);
    a.newBytes = a.oldBytes + "\nversion 2\n";
    WriteFile(a.newFile, a.newBytes);
    return a;
  }
  void Copy(const std::string &from, const std::string &to) {
    ASSERT_TRUE(Exists(from)) << "no " << from << " (the Windows build makes it)";
    WriteFile(to, ReadFile(from));
    chmod(to.c_str(), 0755);
  }

  // What the host hands over: the updater and its arguments, each quoted.
  // Under Wine the wide host starts it and quits after lingerMs, so that
  // the updater finds it; natively testhost starts it and quits.
  std::vector<std::string> HostCommand(const App &a, const std::vector<std::string> &args,
                                       long lingerMs) {
    if (!UnderWine()) {
      std::vector<std::string> command = {Dir() + "testhost", "--childpidfile", ChildPidFile(a),
                                          "quit", a.updater};
      command.insert(command.end(), args.begin(), args.end());
      return command;
    }
    std::string line = "\"" + Native(a.updater) + "\"";
    for (const std::string &arg : args) line += " \"" + arg + "\"";
    WriteFile(a.commands, line + "\r\n");
    std::vector<std::string> command = {Native(a.host), Native(a.commands), std::to_string(lingerMs)};
    if (a.logs) command.push_back(Native(a.folder + "updatelog.txt"));
    return command;
  }
  // Where the host of HostCommand writes the updater's pid.
  std::string ChildPidFile(const App &a) const {
    return UnderWine() ? a.commands + ".pid" : Dir() + "harness/child.pid";
  }
  void Start(const App &a, const std::vector<std::string> &args, long lingerMs = 1000) {
    if (!UnderWine()) {
      HostRun run = RunHost("quit", a.updater, args);
      EXPECT_TRUE(run.ended);
      EXPECT_EQ(run.childExit, 0);
      return;
    }
    std::vector<std::string> command = HostCommand(a, args, lingerMs);
    command.erase(command.begin());  // the host itself
    EXPECT_EQ(RunDirect(a.host, command), 0) << "the wide host did not start the updater";
    EXPECT_TRUE(Exists(a.commands + ".pid"));
  }
  void Update(const App &a) { Start(a, {Native(a.target), Native(a.newFile)}); }

  // The lines up to the wait; returns where the mode's begin.
  size_t HandOver(const Lines &log, const App &a, const std::string &param1,
                  const std::string &param2) {
    if (log.size() < 5) {
      ADD_FAILURE() << "no hand-over: " << ::testing::PrintToString(log);
      return log.size();
    }
    EXPECT_EQ(log[0], "RUNNING UPDATE");
    // The wide host lingers, so the updater finds it; testhost may be gone.
    // A parent's path comes in 781 bytes at most (260 characters in UTF-8),
    // cut beyond.
    if (UnderWine() && Native(a.host).size() < 781) {
      EXPECT_EQ(log[1], "SUCCESS: Got parent process filename: " + LoggedPath(a.host));
    }
    EXPECT_EQ(log[2], "Parameters: Param(0) = " + LoggedPath(a.updater) + " Param(1) = " + param1 +
                          " Param(2) = " + param2);
    return ExpectWaitEndedWithoutForce(log, 3);
  }

  // "<head><target> to <temp>": the temporary path, beside the target.
  std::string TempFrom(const std::string &line, const std::string &head, const App &a) {
    std::string start = head + LoggedPath(a.target) + " to " + LoggedPath(a.folder);
    static const std::regex name("000[0-9A-Fa-f]{1,4}\\.tmp");
    if (line.compare(0, start.size(), start) != 0 ||
        !std::regex_match(line.substr(start.size()), name)) {
      ADD_FAILURE() << "not a move aside of the target to a 000<hex>.tmp beside it: " << line;
      return "";
    }
    return line.substr(start.size() - LoggedPath(a.folder).size());
  }

  void ExpectUpdated(const App &a) {
    Lines log = UpdateLog(a.folder);
    size_t at = HandOver(log, a, LoggedPath(a.target), LoggedPath(a.newFile));
    Lines tail(log.begin() + static_cast<long>(std::min(at, log.size())), log.end());
    ASSERT_EQ(tail.size(), 6u) << ::testing::PrintToString(log);
    std::string temp = TempFrom(tail[1], "SUCCESS: Renamed: ", a);
    EXPECT_EQ(tail, (Lines{" Updating: " + LoggedPath(a.newFile) + ", " + LoggedPath(a.target),
                           tail[1],
                           "SUCCESS: Renamed: " + LoggedPath(a.newFile) + " to: " +
                               LoggedPath(a.target),
                           "SUCCESS: Deleted old file: " + temp,
                           " Starting: " + LoggedPath(a.target), "SUCCESS: Update complete."}));
    EXPECT_EQ(ReadFile(a.target), a.newBytes) << "the target was not replaced";
    EXPECT_FALSE(Exists(a.newFile));
    EXPECT_EQ(Runs(a.target).size(), 1u) << "the application was not started exactly once";
  }

  // The update log with what differs between two runs of one case masked:
  // process ids, milliseconds, the temporary file's number.
  Lines Masked(const std::string &folder) {
    Lines masked;
    static const std::regex temp("000[0-9A-Fa-f]{1,4}\\.tmp"), digits("[0-9]+");
    for (const std::string &line : UpdateLog(folder))
      masked.push_back(std::regex_replace(std::regex_replace(line, temp, "<temp>"), digits, "#"));
    return masked;
  }

  // An update of a by the host while the holder (its path, and options
  // before its --hold) holds the target, reading only, from before the host
  // starts until the updater has ended.  The holder's exit code.
  int UpdateWhileHeld(const App &a, const std::string &holder, std::vector<std::string> args) {
    args.insert(args.end(), {"--hold", Native(a.target), "ri", UntilEnded(ChildPidFile(a))});
    std::vector<std::string> host = HostCommand(a, {Native(a.target), Native(a.newFile)}, 1000);
    args.insert(args.end(), host.begin(), host.end());
    return RunDirect(holder, args);
  }
  // The log of such an update: the target could not be moved aside, the
  // report (one line) names its owner, and the old application is started
  // again, untouched.
  void ExpectReported(const App &a, const std::string &report) {
    Lines log = LogLines(a.folder + "updatelog.txt");
    size_t at = HandOver(log, a, LoggedPath(a.target), LoggedPath(a.newFile));
    Lines tail(log.begin() + static_cast<long>(std::min(at, log.size())), log.end());
    ASSERT_EQ(tail.size(), 8u) << ::testing::PrintToString(log);
    TempFrom(tail[1], "ERROR: Cant rename file: ", a);
    EXPECT_EQ(tail, (Lines{" Updating: " + LoggedPath(a.newFile) + ", " + LoggedPath(a.target),
                           tail[1], "ERROR: Processes owning the target file:", report, "",
                           " Update failed - attempting restart of original app.",
                           " Starting: " + LoggedPath(a.target), "SUCCESS: Update complete."}));
    EXPECT_EQ(ReadFile(a.target), a.oldBytes);
  }

  std::string codePage_ = "CP1252";
};

// ---------------------------------------------------------------------------
// Update and restart from a folder whose name the code page lacks, and from
// one whose name it can spell.

struct RoadCase {
  const char *name;
  const char *folder;
  bool restart;
};

void PrintTo(const RoadCase &c, std::ostream *os) { *os << c.name; }

class WideRoad : public Wide, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(WideRoad, WorksAndLogsTheCodePagesSpelling) {
  const RoadCase &c = GetParam();
  App a = Prepare(c.folder);
  if (HasFatalFailure()) return;
  if (!c.restart) {
    Update(a);
    ExpectUpdated(a);
  } else {
    Start(a, {"RESTART", Native(a.target)});
    Lines log = UpdateLog(a.folder);
    size_t at = HandOver(log, a, "RESTART", LoggedPath(a.target));
    EXPECT_EQ(Lines(log.begin() + static_cast<long>(std::min(at, log.size())), log.end()),
              (Lines{" Restarting: " + LoggedPath(a.target), "SUCCESS: Update Complete."}));
    EXPECT_EQ(ReadFile(a.target), a.oldBytes);
    EXPECT_EQ(Runs(a.target).size(), 1u) << "the application was not started again";
  }
  std::string bytes = ReadFile(a.folder + "updatelog.txt");
  if (UnderWine()) {
    // Nothing of UTF-8 reaches the log: the code page's bytes, or '?'.
    EXPECT_EQ(bytes.find("\xC3"), std::string::npos);
    EXPECT_EQ(bytes.find("\xE7\x94"), std::string::npos);
    EXPECT_NE(bytes.find(Logged(c.folder)), std::string::npos);
  } else {
    EXPECT_NE(bytes.find(c.folder), std::string::npos) << "the Linux build keeps its bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Wide, WideRoad,
                         ::testing::Values(RoadCase{"UpdateOutsideTheCodePage", kUser, false},
                                           RoadCase{"RestartOutsideTheCodePage", kUser, true},
                                           RoadCase{"UpdateInTheCodePage", kCafe, false}),
                         ByName());

// ---------------------------------------------------------------------------
// Bytes that begin no line stand in the log as they were given: DEL and
// letters past ASCII in Windows names (Windows forbids the bytes below 20
// there), natively also a tab, ESC and a byte that is no UTF-8; a tab, ESC
// and DEL in an argument, under Wine as natively.  Only a line break is
// written escaped, between quotes, so that an argument cannot forge a line;
// a tab and DEL beside it stay as they are, inside the quotes too.

enum class BytesKind { Names, Argument, LineBreak };

struct BytesCase {
  const char *name;
  BytesKind kind;
};

void PrintTo(const BytesCase &c, std::ostream *os) { *os << c.name; }

class WideBytes : public Wide, public ::testing::WithParamInterface<BytesCase> {
 protected:
  // A quoted value as the log writes one: the backslash, the quote and the
  // line breaks escaped, every other byte as it is.
  static std::string Quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '\\' || c == '"') out += std::string("\\") + c;
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else out += c;
    }
    return out + "\"";
  }
};

const char kForgedTail[] =
    "\r\n12/12/2026 6:30:01 PM :  Update failed - attempting restart of original app.";

TEST_P(WideBytes, LogsEveryByteButALineBreakAsGiven) {
  const BytesCase &c = GetParam();
  if (c.kind == BytesKind::Names) {
    const std::string folder = UnderWine() ? "del\x7F \xC3\xA9\xC5\x93"
                                           : "tab\t esc\x1B[0m del\x7F \xC3\xA9 \xFF";
    App a = Prepare(folder, "app\x7F\xC3\xA9");
    if (HasFatalFailure()) return;
    Update(a);
    ExpectUpdated(a);
    const std::string bytes = ReadFile(a.folder + "updatelog.txt");
    // Under Wine in code page 1252: DEL stays 7F, "é" is E9 and "œ" 9C.
    EXPECT_NE(bytes.find(UnderWine() ? "del\x7F \xE9\x9C\\app\x7F\xE9.exe"
                                     : folder + "/app\x7F\xC3\xA9"),
              std::string::npos)
        << bytes;
    EXPECT_EQ(bytes.find('"'), std::string::npos) << "a name was quoted: " << bytes;
    return;
  }

  App a = Prepare("bytes");
  if (HasFatalFailure()) return;
  const std::string missing =
      Native(a.folder) + (c.kind == BytesKind::Argument ? std::string("new\tv2\x1B[0m\x7F\xC3\xA9")
                                                        : std::string("new\t\x7F") + kForgedTail);
  const std::string logged =
      c.kind == BytesKind::Argument ? Logged(missing) : Quoted(Logged(missing));
  Start(a, {Native(a.target), missing});
  Lines log = UpdateLog(a.folder);
  const size_t at = HandOver(log, a, LoggedPath(a.target), logged);
  EXPECT_EQ(Lines(log.begin() + static_cast<long>(std::min(at, log.size())), log.end()),
            (Lines{" Updating: " + logged + ", " + LoggedPath(a.target),
                   " ERROR: " + logged + " does not exist.",
                   " Update failed - attempting restart of original app.",
                   " Starting: " + LoggedPath(a.target), "SUCCESS: Update complete."}));
  // Every line break of the log ends one of its lines: ten in all.
  const std::string bytes = ReadFile(a.folder + "updatelog.txt");
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 10) << bytes;
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\r'), 10) << bytes;
  EXPECT_EQ(ReadFile(a.target), a.oldBytes);
  EXPECT_EQ(Runs(a.target).size(), 1u) << "the old application was not started again";
}

INSTANTIATE_TEST_SUITE_P(Wide, WideBytes,
                         ::testing::Values(BytesCase{"ControlAndHighBytesInNames", BytesKind::Names},
                                           BytesCase{"TabEscDelInAnArgument", BytesKind::Argument},
                                           BytesCase{"LineBreakInAnArgument", BytesKind::LineBreak}),
                         ByName());

// What only the Windows build can show: its code pages, its second exe.
class WideOnWindows : public Wide {};

// Wine's code page is 1252 here; the Café folder shows its é as one byte.
TEST_F(WideOnWindows, CafeIsOneByteInCodePage1252) {
  if (!UnderWine()) GTEST_SKIP() << "code page 1252 is a Windows matter; natively bytes stay UTF-8";
  App a = Prepare(kCafe);
  if (HasFatalFailure()) return;
  Update(a);
  std::string bytes = ReadFile(a.folder + "updatelog.txt");
  EXPECT_NE(bytes.find("\\Caf\xE9 App\\app.exe"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("\xC3\xA9"), std::string::npos) << bytes;
}

// ---------------------------------------------------------------------------
// Today's bytes: the exe without resources, which older Windows runs, and
// the shipped one write the same logs for a path the code page can spell,
// also in a double-byte code page whose trail byte can be a backslash.

struct SameCase {
  const char *name;
  bool japanese;
  bool deep;  // a folder within MAX_PATH characters, past 260 bytes in UTF-8
};

void PrintTo(const SameCase &c, std::ostream *os) { *os << c.name; }

class TodaysBytesOnWindows : public Wide, public ::testing::WithParamInterface<SameCase> {};

TEST_P(TodaysBytesOnWindows, AsTheExeWithoutResourcesWrites) {
  if (!UnderWine())
    GTEST_SKIP() << "the exe without resources is a Windows build; natively there is one build";
  const SameCase &c = GetParam();
  if (c.japanese && !UseLocale("ja_JP", "CP932")) {
    if (!HasFailure()) GTEST_SKIP() << "cannot make the ja_JP.UTF-8 locale";
    return;
  }
  std::string folder = c.japanese ? std::string(kSo) + "\xE3\x83\x95\xE3\x83\x88" : kCafe;
  std::string target = c.japanese ? "\xE8\xA1\xA8" + std::string(kSo) : "app";
  if (c.deep) {
    // As many "é" as leave the temporary file's path 250 characters long
    // in code page 1252, within GetTempFileName's MAX_PATH - 14 for its
    // folder; in UTF-8 it is then far past 260 bytes.
    folder.clear();
    for (size_t length = Native(Dir()).size() + 1 + 11; length < 250; ++length) folder += "\xC3\xA9";
  }
  App a = Prepare(folder, target);
  if (HasFatalFailure()) return;
  if (c.japanese) {
    ASSERT_NE(LoggedPath(a.target).find("\x83\\"), std::string::npos) << "not code page 932";
  }
  if (c.deep) {
    ASSERT_LE(LoggedPath(a.folder + "0001234.tmp").size(), 250u);
    ASSERT_GT(Native(a.folder + "0001234.tmp").size(), 330u) << "not past 260 bytes in UTF-8";
  }
  Update(a);
  ExpectUpdated(a);
  Lines shipped = Masked(a.folder);

  // The same update again with the plain build, in the same folder.
  WriteFile(a.target, a.oldBytes);
  WriteFile(a.newFile, a.newBytes);
  WriteFile(a.target + ".runs", "");
  Copy(Win32Built("updater_plain.exe"), a.updater);
  Update(a);
  EXPECT_EQ(ReadFile(a.target), a.newBytes) << "the plain build did not update";
  EXPECT_EQ(Masked(a.folder), shipped);
}

INSTANTIATE_TEST_SUITE_P(Wide, TodaysBytesOnWindows,
                         ::testing::Values(SameCase{"CodePage1252", false, false},
                                           SameCase{"DoubleByteCodePage932", true, false},
                                           SameCase{"FolderPast260BytesOnlyInUtf8", false, true}),
                         ByName());

// What older Windows, which ignores the UTF-8 setting, does with a folder
// outside the code page: the 8-bit calls spell it with '?', which names no
// folder, so no log is written and nothing is swapped or started.  The
// shipped exe under such Windows behaves so; this shows the stand-in does.
TEST_F(WideOnWindows, OlderWindowsCannotReachAFolderOutsideTheCodePage) {
  if (!UnderWine())
    GTEST_SKIP() << "the exe without resources is a Windows build; natively there is one build";
  App a = Prepare(kUser, "app", "updater_plain.exe");
  if (HasFatalFailure()) return;
  a.logs = false;
  Update(a);
  EXPECT_FALSE(Exists(a.folder + "updatelog.txt"));
  EXPECT_EQ(ReadFile(a.target), a.oldBytes);
  EXPECT_EQ(ReadFile(a.newFile), a.newBytes);
  EXPECT_EQ(Runs(a.target).size(), 0u);
}

// ---------------------------------------------------------------------------
// A held target with a name outside ASCII: the tool is asked about the name
// in its own code page, and its report goes into the log byte for byte.

TEST_F(Wide, LockReportKeepsTheToolsBytes) {
  SKIP_UNLESS_PINNABLE();
  std::string targetName = "app\xC3\xA9";
  App a = Prepare(kCafe, targetName);
  if (HasFatalFailure()) return;
  std::string tool = Install(Tool::HandleDouble, a.folder, "handle.exe");
  Script(a.folder, "lines", std::string(kBanner) + kHolder + "\r\n");
  std::string holder = Install(Tool::HandleDouble, Dir(), "holder");
  EXPECT_EQ(UpdateWhileHeld(a, holder, {}), 0)
      << "the holder could not hold the target, start the host or outlast the updater";
  ExpectReported(a, kHolder);
  std::string exe = targetName + (UnderWine() ? ".exe" : "");
  EXPECT_EQ(ReadFile(tool + ".argv"), Logged(exe) + "\n");
  EXPECT_EQ(ReadFile(a.newFile), a.newBytes);
}

// The project's own "handle.exe" beside either build, about a held target
// whose name is outside ASCII: in code page 1252, and in code page 932 with
// a trail byte 5C in the folder's and the target's names.  The tool is
// asked about the name as the build spells it (UTF-8 under the setting,
// else the code page), names the holder, and writes the path in the
// system's code page, the bytes of every other line of the log.

struct OwnToolCase {
  const char *name;
  bool japanese;
  const char *build;
};

void PrintTo(const OwnToolCase &c, std::ostream *os) { *os << c.name; }

class OwnToolOnWindows : public Wide, public ::testing::WithParamInterface<OwnToolCase> {};

TEST_P(OwnToolOnWindows, NamesTheHolderInTheLogsCodePage) {
  if (!UnderWine()) GTEST_SKIP() << "code pages are a Windows matter";
  const OwnToolCase &c = GetParam();
  if (c.japanese && !UseLocale("ja_JP", "CP932")) {
    if (!HasFailure()) GTEST_SKIP() << "cannot make the ja_JP.UTF-8 locale";
    return;
  }
  const std::string folder = c.japanese ? std::string(kSo) + "\xE3\x83\x95\xE3\x83\x88" : kCafe;
  const std::string target = c.japanese ? "\xE8\xA1\xA8" + std::string(kSo) : "app\xC3\xA9";
  App a = Prepare(folder, target, c.build);
  if (HasFatalFailure()) return;
  if (c.japanese) {
    ASSERT_NE(LoggedPath(a.target).find("\x83\\"), std::string::npos) << "not code page 932";
  }
  Install(Tool::OwnerTool, a.folder, "handle.exe");
  const std::string holder = Install(Tool::HandleDouble, Dir(), "holder");
  const std::string pidFile = Dir() + "harness/pids.txt";
  EXPECT_EQ(UpdateWhileHeld(a, holder, {"--pids", Native(pidFile)}), 0)
      << "the holder could not hold the target, start the host or outlast the updater";
  std::string pid = ReadFile(pidFile);
  ASSERT_FALSE(pid.empty());
  pid.pop_back();
  ExpectReported(a, "holder.exe pid: " + pid + " type: File " + LoggedPath(a.target));
}

INSTANTIATE_TEST_SUITE_P(
    Wide, OwnToolOnWindows,
    ::testing::Values(OwnToolCase{"CodePage1252", false, "updater.exe"},
                      OwnToolCase{"CodePage1252WithoutTheUtf8Setting", false, "updater_plain.exe"},
                      OwnToolCase{"DoubleByteCodePage932", true, "updater.exe"},
                      OwnToolCase{"DoubleByteCodePage932WithoutTheUtf8Setting", true,
                                  "updater_plain.exe"}),
    ByName());

// ---------------------------------------------------------------------------
// An interpreter in a folder outside ASCII ("ComSpec"), which the code page
// spells: both builds run the tool through it and log its report.  (Under
// the UTF-8 setting Wine's 8-bit GetEnvironmentVariableA counts UTF-16
// units and cut the value: no report and no line about it.)

class InterpreterOnWindows : public Wide, public ::testing::WithParamInterface<const char *> {};

TEST_P(InterpreterOnWindows, OutsideAsciiRunsTheToolInEitherBuild) {
  if (!UnderWine()) GTEST_SKIP() << "ComSpec is a Windows matter; Linux runs no interpreter";
  App a = Prepare(kCafe, "app", GetParam());
  if (HasFatalFailure()) return;
  std::string interpreter = Folder("Caf\xC3\xA9 cmd") + "cmd.exe";
  std::string own = WinePrefix() + "/drive_c/windows/" +
                    (WineArch() == "win64" ? "syswow64" : "system32") + "/cmd.exe";
  Copy(own, interpreter);
  Install(Tool::HandleDouble, a.folder, "handle.exe");
  Script(a.folder, "lines", std::string(kBanner) + "holder pid: 7 type: File app.exe\r\n");
  std::string holder = Install(Tool::HandleDouble, Dir(), "holder");
  // Held until the updater has ended.
  std::vector<std::string> args = {"--env", "ComSpec=" + Native(interpreter), "quit",
                                   Native(holder), "--hold", Native(a.target), "ri",
                                   UntilEnded(ChildPidFile(a))};
  std::vector<std::string> host = HostCommand(a, {Native(a.target), Native(a.newFile)}, 1000);
  args.insert(args.end(), host.begin(), host.end());
  EXPECT_EQ(RunDirect(Dir() + "testhost.exe", args), 0);

  Lines log = LogLines(a.folder + "updatelog.txt");
  size_t at = HandOver(log, a, LoggedPath(a.target), LoggedPath(a.newFile));
  Lines tail(log.begin() + static_cast<long>(std::min(at, log.size())), log.end());
  ASSERT_EQ(tail.size(), 8u) << ::testing::PrintToString(log);
  TempFrom(tail[1], "ERROR: Cant rename file: ", a);
  EXPECT_EQ(Lines(tail.begin() + 2, tail.end()),
            (Lines{"ERROR: Processes owning the target file:", "holder pid: 7 type: File app.exe",
                   "", " Update failed - attempting restart of original app.",
                   " Starting: " + LoggedPath(a.target), "SUCCESS: Update complete."}));
  EXPECT_EQ(ReadFile(a.target), a.oldBytes);
}

INSTANTIATE_TEST_SUITE_P(Wide, InterpreterOnWindows,
                         ::testing::Values("updater.exe", "updater_plain.exe"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param) == "updater.exe" ? "Shipped" : "Plain";
                         });

// ---------------------------------------------------------------------------
// A user's own date and time formats in a double-byte locale: the pattern
// "yyyy【M/d" with the separator "【" (81 79 in code page 932, whose trail
// byte is a 'y') and the time format "H時mm時ss", whose separator is "時".
// Both builds step through them in the system's code page and write the
// same bytes: on a 932 system whole characters, on a 1252 system (the
// user's locale Japanese) byte by byte, the two-byte separators refused.

struct UserFormatCase {
  const char *name;
  const char *system;   // the Unix locale of the system's code page
  const char *user;     // of the user's formats; empty: the same
  const char *codePage;
  const char *stamp;    // the first line up to " : ", as a regular expression
};

void PrintTo(const UserFormatCase &c, std::ostream *os) { *os << c.name; }

class UserFormatsOnWindows : public Wide, public ::testing::WithParamInterface<UserFormatCase> {
 protected:
  void TearDown() override {
    // Still under this test's locale: later tests in the prefix read the
    // locale's own formats.
    for (const char *value : {"sShortDate", "sDate", "sTimeFormat"}) {
      if (formatsSet_)
        RunDirect("reg", {"delete", "HKCU\\Control Panel\\International", "/v", value, "/f"});
    }
    Wide::TearDown();
  }
  bool formatsSet_ = false;
};

TEST_P(UserFormatsOnWindows, GiveBothBuildsTheSameBytes) {
  if (!UnderWine()) GTEST_SKIP() << "the locale's code pages are a Windows matter";
  const UserFormatCase &c = GetParam();
  if (!UseLocale(c.system, c.codePage, c.user)) {
    if (!HasFailure()) GTEST_SKIP() << "cannot make the locales";
    return;
  }
  formatsSet_ = true;
  const std::vector<std::pair<const char *, std::string>> formats = {
      {"sShortDate", "yyyy\xE3\x80\x90M/d"}, {"sDate", "\xE3\x80\x90"},
      {"sTimeFormat", "H\xE6\x99\x82mm\xE6\x99\x82ss"}};
  for (const auto &f : formats) {
    ASSERT_EQ(RunDirect("reg", {"add", "HKCU\\Control Panel\\International", "/v", f.first,
                                "/d", f.second, "/f"}),
              0);
  }
  std::string stamps[2];
  const char *builds[2] = {"updater.exe", "updater_plain.exe"};
  App a = Prepare("app", "app", builds[0]);
  if (HasFatalFailure()) return;
  for (int i = 0; i < 2; ++i) {
    Copy(Win32Built(builds[i]), a.updater);
    WriteFile(a.target, a.oldBytes);
    WriteFile(a.newFile, a.newBytes);
    Start(a, {Native(a.target), Native(a.newFile)});
    std::string bytes = ReadFile(a.folder + "updatelog.txt");
    stamps[i] = bytes.substr(0, bytes.find(" : RUNNING UPDATE\r\n"));
    EXPECT_EQ(ReadFile(a.target), a.newBytes) << builds[i] << " did not update";
  }
  EXPECT_TRUE(std::regex_match(stamps[1], std::regex(c.stamp)))
      << "the exe without the UTF-8 setting wrote " << ::testing::PrintToString(stamps[1]);
  EXPECT_TRUE(std::regex_match(stamps[0], std::regex(c.stamp)))
      << "the shipped exe wrote " << ::testing::PrintToString(stamps[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Wide, UserFormatsOnWindows,
    ::testing::Values(
        UserFormatCase{"JapaneseOnA932System", "ja_JP", "", "CP932",
                       "\\d{4}\x81\x79\\d{1,2}\x81\x79\\d{1,2} \\d{1,2}\x8E\x9E\\d{2}\x8E\x9E\\d{2}"},
        UserFormatCase{"JapaneseOnA1252System", "en_US", "ja_JP", "CP1252",
                       "\\d{4}\x81\\d{2}\\d{1,2}/\\d{1,2} \\d{1,2}:\\d{2}:\\d{2}"}),
    ByName());

// ---------------------------------------------------------------------------
// The date text keeps the bytes of the locale's code page: a French short
// date pattern with the month's full name ("MMMM"), set as the user's own
// in Wine's registry.  Both builds must write the same date, the month's
// name in code page 1252.

class FrenchDateOnWindows : public Wide {
 protected:
  void TearDown() override {
    // Back to the locale's own pattern, still under this locale: later
    // tests in the same prefix read numeric dates.
    if (patternSet_) {
      RunDirect("reg", {"delete", "HKCU\\Control Panel\\International", "/v", "sShortDate", "/f"});
    }
    Wide::TearDown();
  }
  // The date field of the first line of the update log: up to the first
  // blank after the year.
  std::string FirstDate(const std::string &folder) {
    std::string bytes = ReadFile(folder + "updatelog.txt");
    std::string first = bytes.substr(0, bytes.find("\r\n"));
    size_t year = first.find(" 20");
    return year == std::string::npos ? first : first.substr(0, year + 5);
  }
  bool patternSet_ = false;
};

TEST_F(FrenchDateOnWindows, MonthNamesKeepTheirBytes) {
  if (!UnderWine()) GTEST_SKIP() << "the date's code page is a Windows matter";
  if (!UseLocale("fr_FR", "CP1252")) {
    if (!HasFailure()) GTEST_SKIP() << "cannot make the fr_FR.UTF-8 locale";
    return;
  }
  patternSet_ = true;
  ASSERT_EQ(RunDirect("reg", {"add", "HKCU\\Control Panel\\International", "/v", "sShortDate",
                              "/d", "dd MMMM yyyy", "/f"}),
            0);
  App a = Prepare("app");
  if (HasFatalFailure()) return;
  Start(a, {Native(a.target), Native(a.newFile)});
  std::string shipped = FirstDate(a.folder);

  WriteFile(a.target, a.oldBytes);
  WriteFile(a.newFile, a.newBytes);
  Copy(Win32Built("updater_plain.exe"), a.updater);
  Start(a, {Native(a.target), Native(a.newFile)});
  std::string plain = FirstDate(a.folder);

  static const char *const kMonths[12] = {
      "janvier", "f\xE9vrier", "mars", "avril", "mai", "juin",
      "juillet", "ao\xFBt", "septembre", "octobre", "novembre", "d\xE9\x63\x65mbre"};
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  EXPECT_EQ(shipped, plain);
  EXPECT_NE(shipped.find(std::string(" ") + kMonths[local.tm_mon] + " "), std::string::npos)
      << "not the month's French name in code page 1252: " << shipped;
  EXPECT_EQ(shipped.find("\xC3"), std::string::npos) << shipped;
}

}  // namespace wide_test
}  // namespace e2e
