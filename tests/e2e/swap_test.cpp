// The file swap on real files: the probe runs InstallNewFile with the
// updater's backend; the handle double beside it answers for "handle.exe".
// Under Wine the share modes and the read-only attribute are Windows's own;
// natively no write bit stands for read-only, and a held target is pinned
// (immutable), for Linux honours no one's lock.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace swap_test {

class Swap : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    app_ = Folder("app");
    probe_ = Install(Tool::Probe, app_);
    tool_ = Install(Tool::HandleDouble, app_, "handle.exe");
    targetDir_ = Folder("target dir");
    target_ = targetDir_ + "app.exe";
    WriteFile(target_, "old version");
    newFile_ = Folder("download") + "app.exe";
    WriteFile(newFile_, "new version");
  }
  ProbeResult RunInstall(const std::string &newFile, const std::string &target,
                       const std::vector<std::string> &env = {}) {
    return RunProbe(probe_, {"install", Native(newFile), Native(target)}, env);
  }
  Lines Log() const { return LogLines(app_ + "updatelog.txt"); }
  // The temporary path from "SUCCESS: Renamed: <target> to <temp>" or
  // "ERROR: Cant rename file: <target> to <temp>", checked to lie in the
  // target's folder under a "000" name; empty when the line is not so.
  std::string TempFrom(const std::string &line, const std::string &head,
                       const std::string &target) const {
    std::string start = head + Native(target) + " to ";
    if (line.compare(0, start.size(), start) != 0) {
      ADD_FAILURE() << "not a line of the move aside: " << line;
      return "";
    }
    std::string temp = line.substr(start.size());
    std::string dir = Native(target.substr(0, target.rfind('/') + 1));
    static const std::regex name("000[0-9A-Fa-f]+\\.tmp");
    if (temp.compare(0, dir.size(), dir) != 0 || !std::regex_match(temp.substr(dir.size()), name)) {
      ADD_FAILURE() << "temporary file not a 000<hex>.tmp in " << dir << ": " << temp;
      return "";
    }
    return temp;
  }
  // The Linux path of a temporary path as the log shows it.
  std::string Linux(const std::string &temp) const {
    return targetDir_ + temp.substr(temp.find_last_of("\\/") + 1);
  }
  std::string app_, probe_, tool_, targetDir_, target_, newFile_;
};

TEST_F(Swap, NewFileTakesThePlaceOfTheOld) {
  ProbeResult r = RunInstall(newFile_, target_);
  EXPECT_EQ(r.out, "true\n");
  Lines log = Log();
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  std::string temp = TempFrom(log[0], "SUCCESS: Renamed: ", target_);
  EXPECT_EQ(log[1], "SUCCESS: Renamed: " + Native(newFile_) + " to: " + Native(target_));
  EXPECT_EQ(log[2], "SUCCESS: Deleted old file: " + temp);
  EXPECT_EQ(ReadFile(target_), "new version");
  EXPECT_FALSE(Exists(newFile_));
  EXPECT_EQ(Listing(targetDir_), Lines{"app.exe"});
  EXPECT_FALSE(Exists(tool_ + ".cmdline")) << "a report was asked for";
}

struct NotAFile {
  const char *name;
  bool directory;
};

void PrintTo(const NotAFile &c, std::ostream *os) { *os << c.name; }

class NewFileNotAFile : public Swap, public ::testing::WithParamInterface<NotAFile> {};

TEST_P(NewFileNotAFile, OneLineAndNothingTouched) {
  std::string path = Dir() + "download/next.exe";
  if (GetParam().directory) Folder("download/next.exe");
  ProbeResult r = RunInstall(path, target_);
  EXPECT_EQ(r.out, "false\n");
  EXPECT_EQ(Log(), Lines{" ERROR: " + Native(path) + " does not exist."});
  EXPECT_EQ(Listing(targetDir_), Lines{"app.exe"});
  EXPECT_EQ(ReadFile(target_), "old version");
}

INSTANTIATE_TEST_SUITE_P(Swap, NewFileNotAFile,
                         ::testing::Values(NotAFile{"Missing", false}, NotAFile{"Directory", true}),
                         ByName());

// Move 1 takes the one file away, so move 2 finds nothing; the move back
// restores it.
TEST_F(Swap, NewFileThatIsTheTargetIsMovedBack) {
  ProbeResult r = RunInstall(target_, target_);
  EXPECT_EQ(r.out, "false\n");
  Lines log = Log();
  ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
  TempFrom(log[0], "SUCCESS: Renamed: ", target_);
  EXPECT_EQ(log[1], "ERROR: Cant rename: " + Native(target_) + " to: " + Native(target_));
  EXPECT_EQ(ReadFile(target_), "old version");
  EXPECT_EQ(Listing(targetDir_), Lines{"app.exe"});
}

struct Held {
  const char *name;
  bool tool;  // the handle double is there as handle.exe
};

void PrintTo(const Held &c, std::ostream *os) { *os << c.name; }

class HeldTarget : public Swap, public ::testing::WithParamInterface<Held> {};

// Another process holds the target without delete sharing (FILE_SHARE_READ
// only; natively, where no one's lock stops the updater, it pins the file
// immutable while it holds it), so it cannot be moved aside.  The holder starts
// the probe once it has the file open and lets go when the probe has ended.
// The name is one that cmd.exe would split.
TEST_P(HeldTarget, IsLeftInPlaceAndItsOwnersAreLogged) {
  SKIP_UNLESS_PINNABLE();
  std::string target = targetDir_ + "x&mkdir injected&.exe";
  ASSERT_EQ(std::rename(target_.c_str(), target.c_str()), 0);
  std::string holder = Install(Tool::HandleDouble, Dir(), "holder");
  std::string owner = "holder.exe pid: 1234 type: File " + Native(target);
  Script(app_, "lines", std::string(kBanner) + owner + "\r\nsecond owner line\r\n");
  if (!GetParam().tool) std::remove(tool_.c_str());

  std::vector<std::string> args = {"--hold", Native(target), "ri", "0", Native(probe_), "install",
                                   Native(newFile_), Native(target),
                                   Native(Dir() + "harness/probe.out")};
  EXPECT_EQ(RunDirect(holder, args), 0) << "the holder could not hold the target or run the probe";
  EXPECT_EQ(ReadFile(Dir() + "harness/probe.out"), "false\n");

  Lines log = Log();
  ASSERT_GE(log.size(), 2u) << ::testing::PrintToString(log);
  TempFrom(log[0], "ERROR: Cant rename file: ", target);
  log.erase(log.begin());
  if (GetParam().tool) {
    EXPECT_EQ(log, (Lines{"ERROR: Processes owning the target file:", owner, "second owner line",
                          ""}));
    EXPECT_EQ(ReadFile(tool_ + ".argv"), "x&mkdir injected&.exe\n");
  } else {
    EXPECT_EQ(log, Lines{"Cannot dump processes owning file: x&mkdir injected&.exe I need "
                         "'handle.exe' to do that"});
  }
  EXPECT_EQ(ReadFile(target), "old version");
  EXPECT_EQ(ReadFile(newFile_), "new version");
  EXPECT_EQ(Listing(targetDir_), Lines{"x&mkdir injected&.exe"}) << "the temporary file stayed";
  EXPECT_EQ(FindBelow("injected"), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Swap, HeldTarget,
                         ::testing::Values(Held{"WithTheTool", true},
                                           Held{"WithoutTheTool", false}),
                         ByName());

// Natively with the real Linux tool: the report names the holding process
// and the held file.
class SwapOnLinux : public Swap {};

TEST_F(SwapOnLinux, HeldTargetReportedByTheLinuxTool) {
  if (UnderWine()) GTEST_SKIP() << "no real handle.exe under Wine";
  SKIP_UNLESS_PINNABLE();
  std::filesystem::copy_file(std::string(E2E_NATIVE_TOOLS) + "/handle.exe", tool_,
                             std::filesystem::copy_options::overwrite_existing);
  // The tool matches by bare name across the whole machine, so the name is
  // one that no other test running beside this one holds.
  std::string target = targetDir_ + "held-by-linux-tool-test.exe";
  std::filesystem::rename(target_, target);
  std::string holder = Install(Tool::HandleDouble, Dir(), "holder");
  EXPECT_EQ(RunDirect(holder, {"--hold", target, "ri", "0", probe_, "install", newFile_, target,
                               Dir() + "harness/probe.out"}),
            0);
  EXPECT_EQ(ReadFile(Dir() + "harness/probe.out"), "false\n");
  Lines log = Log();
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  TempFrom(log[0], "ERROR: Cant rename file: ", target);
  EXPECT_EQ(log[1], "ERROR: Processes owning the target file:");
  EXPECT_TRUE(std::regex_match(log[2], std::regex("holder pid: [0-9]+ " + target))) << log[2];
  EXPECT_EQ(log[3], "");
  EXPECT_EQ(ReadFile(target), "old version");
  EXPECT_EQ(Listing(targetDir_), Lines{"held-by-linux-tool-test.exe"});
}

// A file system that offers no flush of a folder (EINVAL from fsync(2), as
// a shim makes it here): that is all there is to be had, so the swap runs
// as on any other, and the record marks such a file system as not safe
// against power cuts.
TEST_F(SwapOnLinux, FolderThatCannotBeFlushedCountsAsFlushed) {
  if (UnderWine()) GTEST_SKIP() << "the shim is preloaded into native programs only";
  const char *asan = std::getenv("ASAN_OPTIONS");
  ProbeResult r = RunInstall(
      newFile_, target_,
      {std::string("LD_PRELOAD=") + E2E_ASIDE_PAUSE, "ASIDE_FOLDER_FSYNC_EINVAL=1",
       std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
           "verify_asan_link_order=0"});
  EXPECT_EQ(r.out, "true\n");
  Lines log = Log();
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  std::string temp = TempFrom(log[0], "SUCCESS: Renamed: ", target_);
  EXPECT_EQ(log[2], "SUCCESS: Deleted old file: " + temp);
  EXPECT_EQ(ReadFile(target_), "new version");
  EXPECT_EQ(Listing(targetDir_), Lines{"app.exe"});
}

// The old file has no write bit: Windows (and the posix backend) call it
// read-only, so it moves but cannot be deleted; it is registered for
// deletion at the next restart, and the swap still succeeds.
TEST_F(Swap, OldFileThatCannotBeDeletedIsRegisteredForRestart) {
  ASSERT_EQ(chmod(target_.c_str(), 0444), 0);
  Script(app_, "lines", std::string(kBanner) + "No matching handles found.\r\n");
  std::string state = Folder("state");
  ProbeResult r = RunInstall(newFile_, target_, {"XDG_STATE_HOME=" + state});
  EXPECT_EQ(r.out, "true\n");
  Lines log = Log();
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  std::string temp = TempFrom(log[0], "SUCCESS: Renamed: ", target_);
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(log[1], "SUCCESS: Renamed: " + Native(newFile_) + " to: " + Native(target_));
  EXPECT_EQ(log[2], "ERROR: Cant delete old file: " + temp);
  EXPECT_EQ(log[3], "ERROR: Processes owning this file:");
  EXPECT_EQ(log[4], "");
  EXPECT_EQ(log[5], "DEBUG: Registering the file " + temp +
                        " to be deleted when the system reboots");
  EXPECT_EQ(ReadFile(tool_ + ".argv"), temp.substr(temp.find_last_of("\\/") + 1) + "\n");
  EXPECT_EQ(ReadFile(target_), "new version");
  EXPECT_EQ(ReadFile(Linux(temp)), "old version");

  if (UnderWine()) {
    // Each new Wine session works the value off as it starts, as a boot
    // would; the registry that the ended session saved still holds it.
    StopWineServer();
    std::string line;
    std::istringstream reg(ReadFile(WinePrefix() + "/system.reg"));
    for (std::string l; std::getline(reg, l);)
      if (l.compare(0, 30, "\"PendingFileRenameOperations\"=") == 0) line = l;
    std::string escaped = "\\\\??\\\\";
    for (char c : temp) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_NE(line.find(escaped), std::string::npos) << "no registration in: " << line;
    return;
  }
  // Natively the registration is a line of the pending-deletion list, which
  // the next run of the updater works off once it holds its lock (one with
  // no arguments will do).
  std::string list = state + "updater/pending-deletions";
  EXPECT_EQ(ReadFile(list), PendingListOf({Linux(temp)}));
  const std::string updater = Install(Tool::Updater, Folder("updater"));
  RunDirect(Dir() + "testhost", {"--env", "XDG_STATE_HOME=" + state, "quit", updater});
  EXPECT_FALSE(Exists(Linux(temp))) << "not deleted at the next start";
  EXPECT_EQ(ReadFile(list), kPendingHeading);
  EXPECT_EQ(ReadFile(target_), "new version");
}

// A standard user, whom Windows refuses the deletion at the next restart:
// the real updater logs what it always logged, puts the old file on the
// user's own list (%LOCALAPPDATA% under Wine, $XDG_STATE_HOME natively),
// and the next run of the updater deletes it before anything else.
TEST_F(Swap, AStandardUsersOldFileGoesAtTheNextRun) {
  // No write bit: read-only to Windows and to the posix backend alike.
  ASSERT_EQ(chmod(target_.c_str(), 0444), 0);
  const std::string updaterDir = Folder("updater");
  const std::string updater = Install(Tool::UpdaterStandardUser, updaterDir);
  const std::string state = Folder("state");
  const std::string list = state + "updater/pending-deletions";
  const std::string where =
      UnderWine() ? "LOCALAPPDATA=" + NoSlash(Native(state)) : "XDG_STATE_HOME=" + state;
  const std::string host = Dir() + (UnderWine() ? "testhost.exe" : "testhost");
  RunDirect(host, {"--env", where, "quit", Native(updater), Native(target_), Native(newFile_)});
  const Lines log = LogLines(updaterDir + "updatelog.txt");
  std::string temp;
  for (const std::string &line : log)
    if (line.compare(0, 28, "DEBUG: Registering the file ") == 0)
      temp = line.substr(28, line.find(" to be deleted") - 28);
  ASSERT_FALSE(temp.empty()) << ::testing::PrintToString(log);
  EXPECT_EQ(ReadFile(target_), "new version");
  EXPECT_EQ(ReadFile(Linux(temp)), "old version");
  const std::string text = ReadFile(list);
  EXPECT_EQ(text.compare(0, std::string(kPendingHeading).size(), kPendingHeading), 0) << text;
  EXPECT_NE(text.find(" " + std::to_string(temp.size()) + " " + temp + "\n"), std::string::npos)
      << text;
  if (!UnderWine()) {
    EXPECT_EQ(text, PendingListOf({Linux(temp)}));
  } else {
    StopWineServer();
    std::string escaped;
    for (char c : temp) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_EQ(BytesOf(WinePrefix() + "/system.reg").find(escaped), std::string::npos)
        << "registered with Windows after all";
  }

  // The next run, whatever it is asked: the list goes first.
  RunDirect(host, {"--env", where, "quit", Native(updater)});
  EXPECT_FALSE(Exists(Linux(temp))) << "not deleted at the next run";
  EXPECT_EQ(ReadFile(list), kPendingHeading);
  EXPECT_EQ(ReadFile(target_), "new version");
  EXPECT_EQ(Listing(targetDir_), Lines{"app.exe"});
}

// No temporary name where the target's folder is missing: one line, and every
// file stays where it was.
TEST_F(Swap, NoTemporaryFileInAMissingFolder) {
  std::string target = Dir() + "missing folder/app.exe";
  ProbeResult r = RunInstall(newFile_, target);
  EXPECT_EQ(r.out, "false\n");
  EXPECT_EQ(Log(), Lines{"ERROR: Cant create a temporary file in: " +
                         Native(Dir() + "missing folder/")});
  EXPECT_EQ(ReadFile(newFile_), "new version");
  EXPECT_FALSE(Exists(Dir() + "missing folder"));
  EXPECT_EQ(Listing(targetDir_), Lines{"app.exe"});
}

}  // namespace swap_test
}  // namespace e2e
