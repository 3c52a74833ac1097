// The project's own "handle.exe", run as the updater runs it: by the probe's
// "tool", which is the updater's RunTool (under Wine through ComSpec /C,
// one read of 4096 bytes), while holders of 32 and 64 bits hold, run or
// load what it is asked about, until the probe has returned.  Its answer is
// checked byte for byte.  Then the updater's own log with the tool beside
// it, and the updater's checks on the tool.  Under Wine the Windows tool
// (tools/handle_windows.cpp); natively the Linux one answers a crowd of
// holders in the same form.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace owner_tool_test {

const char kWindowsBanner[] =
    "handle.exe for Windows 1.0 - lists the processes that hold a file open\r\n"
    "Copyright (C) the updater project authors. Part of the updater.\r\n"
    "\r\n"
    "Reads the programs, modules and open handles of every process it may look at.\r\n"
    "\r\n";
const char kLinuxBanner[] =
    "handle.exe for Linux 1.0 - lists the processes that hold a file open\r\n"
    "Copyright (C) the updater project authors. Part of the updater.\r\n"
    "\r\n"
    "Reads /proc/<pid>/fd of every process it may look at.\r\n"
    "\r\n";
const char kNone[] = "No matching handles found.\r\n";

std::string LeftOut(size_t left) {
  return std::to_string(left) +
         " more not shown: the answer is cut to the 4096 bytes that the updater reads\r\n";
}

// head, then as many of lines (each ended) as fit 4096 bytes with the count
// of the rest after them; *kept says how many.  The lines must come to
// several reads' worth, so that the cut falls well inside them.
std::string Fitted(std::string head, const std::vector<std::string> &lines, size_t *kept) {
  size_t whole = head.size();
  for (const std::string &line : lines) whole += line.size();
  EXPECT_GT(whole, 3u * 4096) << "the holders' lines fill too little to show the cut";
  const size_t tail = LeftOut(lines.size()).size();
  *kept = 0;
  for (const std::string &line : lines) {
    if (head.size() + line.size() + tail > 4096) break;
    head += line;
    ++*kept;
  }
  return head + LeftOut(lines.size() - *kept);
}

// What holds: handle_double's holder (tools/handle_double.cpp), copied
// under `name` into `folder` (the test's own folder when empty).
struct Holder {
  Tool program = Tool::HandleDouble;
  std::string name = "holder";
  std::string file = "-";  // a Linux path, or "-" for none
  std::vector<std::string> options;  // before --hold: --cwd, --load, --copies
  std::string folder;
  bool longForm = false;  // the file named through "\\?\"
};

class OwnerTool : public WrappedHostTest {
 protected:
  void SetUp() override {
    WrappedHostTest::SetUp();
    app_ = Folder("app dir");
    probe_ = Install(Tool::Probe, app_);
    tool_ = Install(Tool::OwnerTool, app_, "handle.exe");
  }

  // The tool's answer about `argument`, as the updater gets it, while the
  // holder (if any) holds; the holders' pids, in the order they came, in
  // *pids.
  ProbeResult Ask(const std::string &argument, const Holder *holder = nullptr,
                  std::vector<long> *pids = nullptr) {
    if (holder == nullptr) return RunProbe(probe_, {"tool", Native(tool_), argument});
    const std::string out = Dir() + "harness/probe.out", pidFile = Dir() + "harness/pids.txt";
    for (const std::string &stale : {out, out + ".ms", pidFile}) std::remove(stale.c_str());
    const std::string program = Install(holder->program, holder->folder, holder->name);
    std::vector<std::string> args = holder->options;
    args.insert(args.end(),
                {"--pids", Native(pidFile), "--hold",
                 holder->file == "-" ? "-" : (holder->longForm ? "\\\\?\\" : "") + Native(holder->file),
                 "r", UntilExists(out), Native(probe_), "tool", Native(tool_), argument, Native(out)});
    ProbeResult r;
    r.exit = RunDirect(program, args);
    EXPECT_EQ(r.exit, 0) << "the holders did not hold, or did not run the probe";
    r.out = ReadFile(out);
    const std::string ms = ReadFile(out + ".ms");
    if (!ms.empty()) r.ms = std::stol(ms);
    if (pids) {
      pids->clear();
      for (const std::string &line : SplitLines(ReadFile(pidFile))) pids->push_back(std::stol(line));
    }
    return r;
  }

  // The answer about a file in the test's folder that kHolders holders
  // hold; its path in *held, their pids, sorted, in *pids.  Its name is
  // this run's own: the Linux tool finds every file of that name, and
  // Wine's server holds the files of the Wine rows running beside.  The
  // name is long enough that the path has kHeldPath characters however
  // short the test's folder (still under the 260 that an 8-bit call
  // opens): each holder's line is longer than that, so the holders' lines
  // fill the updater's read three times and more.  Each holder is a
  // program's start (under Wine a costly one): length, not a crowd, makes
  // the answer long.
  static constexpr size_t kHolders = 48, kHeldPath = 250;
  ProbeResult AskMany(std::string *held, std::vector<long> *pids) {
    std::string name = "held by many " + std::to_string(getpid()) + " ";
    const size_t used = Native(Dir()).size() + name.size() + 4;
    // At most 255 characters in a name, as Windows allows.
    name += std::string(std::min(kHeldPath - std::min(kHeldPath, used), 251 - name.size()), 'n');
    name += ".txt";
    *held = Dir() + name;
    WriteFile(*held, "held\n");
    Holder holder;
    holder.file = *held;
    holder.options = {"--copies", std::to_string(kHolders)};
    ProbeResult r = Ask(name, &holder, pids);
    EXPECT_EQ(pids->size(), kHolders);
    std::sort(pids->begin(), pids->end());
    return r;
  }

  static std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }

  // "<name> pid: <pid> type: <how> <path>" and CR LF.
  static std::string Line(const std::string &name, long pid, const std::string &how,
                          const std::string &path) {
    return name + " pid: " + std::to_string(pid) + " type: " + how + " " + path + "\r\n";
  }

  std::string app_, probe_, tool_;
};

// ---------------------------------------------------------------------------
// Under Wine: the Windows tool.

class OwnerToolOnWindows : public OwnerTool {
 protected:
  void SetUp() override {
    if (!UnderWine()) GTEST_SKIP() << "the Windows tool runs under Wine";
    OwnerTool::SetUp();
  }
  bool Has64() const { return WineArch() == "win64"; }
};

TEST_F(OwnerToolOnWindows, AFreeFileHasNoHolder) {
  WriteFile(Dir() + "free file.txt", "free\n");
  for (const std::string &argument : {std::string("free file.txt"), Native(Dir() + "free file.txt")}) {
    SCOPED_TRACE(argument);
    ProbeResult r = Ask(argument);
    EXPECT_EQ(r.out, std::string(kWindowsBanner) + kNone);
  }
}

// How a holder uses what the tool is asked about, and what the tool says.
struct UseCase {
  const char *name;
  int bits;
  enum { Open, Runs, Loads, CurrentFolder } use;
};

void PrintTo(const UseCase &c, std::ostream *os) { *os << c.name; }

class UseOnWindows : public OwnerToolOnWindows, public ::testing::WithParamInterface<UseCase> {};

// Asked by the bare name (as the updater asks) and by the full path, the
// tool names the holder, its pid, how it uses it and the path, and nothing
// else: not the probe or the interpreter, not the holder's other handles.
TEST_P(UseOnWindows, NamesTheHolder) {
  const UseCase &c = GetParam();
  if (c.bits == 64 && !Has64()) GTEST_SKIP() << "a 32-bit prefix runs no 64-bit holder";
  Holder holder;
  holder.program = c.bits == 64 ? Tool::HandleDouble64 : Tool::HandleDouble;
  std::string used, name, path, how;  // what is used; asked by name, and by path
  switch (c.use) {
    case UseCase::Open:
      used = path = Dir() + "held file.txt";
      WriteFile(used, "held\n");
      holder.file = used;
      name = "held file.txt";
      how = "File";
      break;
    case UseCase::Runs:
      holder.folder = Folder("programs");
      holder.name = "held app";
      used = path = holder.folder + "held app.exe";
      name = "held app.exe";
      how = "Program";
      break;
    case UseCase::Loads:
      used = path = Install(c.bits == 64 ? Tool::HeldModule64 : Tool::HeldModule, Dir());
      holder.options = {"--load", Native(used)};
      name = "held_module.dll";
      how = "Module";
      break;
    case UseCase::CurrentFolder:
      // Without a trailing backslash, which Wine's quoting of a Linux
      // command line would take for an escape.
      path = Folder("My App");
      path.pop_back();
      used = Folder("My App/sub");
      used.pop_back();
      holder.options = {"--cwd", Native(used)};
      name = "My App";
      how = "Folder";
      break;
  }
  for (const std::string &argument : {name, Native(path)}) {
    SCOPED_TRACE(argument);
    std::vector<long> pids;
    ProbeResult r = Ask(argument, &holder, &pids);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(r.out, kWindowsBanner + Line(holder.name + ".exe", pids[0], how, Native(used)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    OwnerTool, UseOnWindows,
    ::testing::Values(UseCase{"OpenBy32Bits", 32, UseCase::Open},
                      UseCase{"OpenBy64Bits", 64, UseCase::Open},
                      UseCase{"RunBy32Bits", 32, UseCase::Runs},
                      UseCase{"RunBy64Bits", 64, UseCase::Runs},
                      UseCase{"LoadedBy32Bits", 32, UseCase::Loads},
                      UseCase{"CurrentFolderOf32Bits", 32, UseCase::CurrentFolder},
                      UseCase{"CurrentFolderOf64Bits", 64, UseCase::CurrentFolder}),
    ByName());

// A path of 260 characters and more, held through "\\?\" (the one way the
// 8-bit call opens it): found by its bare name and by the long path itself,
// and shown whole.
TEST_F(OwnerToolOnWindows, APathPast260Characters) {
  std::string relative = "a long folder name";
  while (Native(Dir() + relative).size() < 300) relative += "/a long folder name";
  const std::string held = Folder(relative) + "held.txt";
  WriteFile(held, "held\n");
  Holder holder;
  holder.file = held;
  holder.longForm = true;
  for (const std::string &argument : {std::string("held.txt"), Native(held)}) {
    SCOPED_TRACE(argument.substr(0, 40));
    std::vector<long> pids;
    ProbeResult r = Ask(argument, &holder, &pids);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(r.out, kWindowsBanner + Line("holder.exe", pids[0], "File", Native(held)));
  }
}

// Holders whose lines come to more than the updater's one read of 4096
// bytes: the answer is the banner and as many holders as fit that read,
// whole lines in pid order, and the count of those left out; nothing is cut
// in a line, and it comes within the capture's bound (the probe's capture
// is the updater's).  Every holder's handle is looked at; the modules of
// the holders may not all be within the tool's time (Wine reads each
// module list through its server), and then a first line says so.
TEST_F(OwnerToolOnWindows, AnswerPastOneReadIsCutToWholeLines) {
  std::string held;
  std::vector<long> pids;
  ProbeResult r = AskMany(&held, &pids);
  std::string expected = kWindowsBanner;
  std::smatch note;
  const std::string sixth = r.out.substr(std::min(r.out.size(), expected.size()));
  static const std::regex modulesLeft(
      "^Search cut short after 4000 ms: not looked at: [0-9]+ processes' modules\r\n");
  if (std::regex_search(sixth, note, modulesLeft)) {
    expected += note.str();
    std::printf("the modules were not all looked at: %s", note.str().c_str());
  }
  std::vector<std::string> lines;
  for (long pid : pids) lines.push_back(Line("holder.exe", pid, "File", Native(held)));
  size_t kept = 0;
  expected = Fitted(expected, lines, &kept);
  EXPECT_LE(r.out.size(), 4096u);
  EXPECT_EQ(r.out, expected);
  std::printf("%zu holders: %zu named, the answer %zu bytes, in %ld ms\n", pids.size(), kept,
              r.out.size(), r.ms);
}

// ---------------------------------------------------------------------------
// The updater with the tool beside it: a target held without delete sharing
// cannot be moved aside, and the log names its holder, of 32 or 64 bits.
// The updater runs the tool only when it and its folder are the user's or
// the administrator's and no one else may change them (Wine shows a file's
// Unix owner and mode as its owner and access list): otherwise the log says
// the tool is missing.

struct LogCase {
  const char *name;
  int bits;
  mode_t toolMode, folderMode;  // of handle.exe and of the updater's folder
  bool trusted;
};

void PrintTo(const LogCase &c, std::ostream *os) { *os << c.name; }

class LogOnWindows : public OwnerToolOnWindows, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogOnWindows, NamesTheHolderOfAHeldTarget) {
  const LogCase &c = GetParam();
  if (c.bits == 64 && !Has64()) GTEST_SKIP() << "a 32-bit prefix runs no 64-bit holder";
  const std::string folder = Folder("updater");
  const std::string updater = Install(Tool::Updater, folder);
  const std::string tool = Install(Tool::OwnerTool, folder, "handle.exe");
  const std::string app = Install(Tool::Recorder, folder, "app");
  const std::string newFile = folder + "new.exe";
  WriteFile(newFile, ReadFile(app) + "version 2");
  const std::string oldBytes = ReadFile(app);
  ASSERT_EQ(chmod(tool.c_str(), c.toolMode), 0);
  ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);

  const std::string pidFile = Dir() + "harness/pids.txt";
  const std::string holder =
      Install(c.bits == 64 ? Tool::HandleDouble64 : Tool::HandleDouble, "", "holder");
  // Held (read sharing only) until the updater has ended.
  HostRun run = RunWrappedHost({holder, "--pids", Native(pidFile), "--hold", Native(app), "r",
                                UntilEnded(Dir() + "harness/child.pid")},
                               {"quit", Native(updater), Native(app), Native(newFile)});
  chmod(folder.c_str(), 0755);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.hostExit, 0) << "the holder did not hold the target or start the host";
  const std::vector<std::string> pids = SplitLines(ReadFile(pidFile));
  ASSERT_EQ(pids.size(), 1u);

  const Lines log = LogLines(folder + "updatelog.txt");
  const auto owners = std::find(log.begin(), log.end(), "ERROR: Processes owning the target file:");
  const auto missing = std::find(log.begin(), log.end(),
                                 "Cannot dump processes owning file: app.exe I need 'handle.exe' to do that");
  if (c.trusted) {
    ASSERT_TRUE(owners != log.end() && log.end() - owners >= 3) << ::testing::PrintToString(log);
    EXPECT_EQ(Lines(owners + 1, owners + 3),
              (Lines{"holder.exe pid: " + pids[0] + " type: File " + Native(app), ""}));
    EXPECT_TRUE(missing == log.end());
  } else {
    EXPECT_TRUE(owners == log.end()) << "a tool that others may change was run: "
                                     << ::testing::PrintToString(log);
    EXPECT_TRUE(missing != log.end()) << ::testing::PrintToString(log);
  }
  EXPECT_EQ(log.back(), "SUCCESS: Update complete.");
  EXPECT_EQ(ReadFile(app), oldBytes) << "the held target was replaced";
}

INSTANTIATE_TEST_SUITE_P(
    OwnerTool, LogOnWindows,
    ::testing::Values(LogCase{"HeldBy32Bits", 32, 0755, 0755, true},
                      LogCase{"HeldBy64Bits", 64, 0755, 0755, true},
                      LogCase{"ToolOthersMayChange", 32, 0757, 0755, false},
                      LogCase{"FolderOthersMayChange", 32, 0755, 0777, false}),
    ByName());

// ---------------------------------------------------------------------------
// Natively: the Linux tool, through the same shared answer, with as many
// holders.

class OwnerToolOnLinux : public OwnerTool {};

TEST_F(OwnerToolOnLinux, AnswerPastOneReadIsCutToWholeLines) {
  if (UnderWine()) GTEST_SKIP() << "the Linux tool runs natively";
  std::string held;
  std::vector<long> pids;
  ProbeResult r = AskMany(&held, &pids);
  std::vector<std::string> lines;
  for (long pid : pids) lines.push_back("holder pid: " + std::to_string(pid) + " " + held + "\r\n");
  size_t kept = 0;
  EXPECT_EQ(r.out, Fitted(kLinuxBanner, lines, &kept));
}

}  // namespace owner_tool_test
}  // namespace e2e
