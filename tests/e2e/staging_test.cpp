// A new file on another file system than the target (tmpfs under /dev/shm,
// the target in the build folder): the swap copies it beside the target,
// renames the copy into place and removes the original, and the log reads
// as for any swap.  Under Wine the same files are reached through drive Z:.
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace staging_test {

namespace fs = std::filesystem;

const long kTmpfsMagic = 0x01021994;

class Staging : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    struct statfs here, memory;
    if (statfs(Dir().c_str(), &here) != 0 || statfs("/dev/shm", &memory) != 0 ||
        memory.f_type != kTmpfsMagic || here.f_type == kTmpfsMagic)
      GTEST_SKIP() << "needs /dev/shm on tmpfs and a test folder that is not";
    app_ = Folder("app");
    probe_ = Install(Tool::Probe, app_);
    targetDir_ = Folder("target dir");
    target_ = targetDir_ + "app.exe";
    WriteFile(target_, "old version");
    chmod(target_.c_str(), 0755);
    char shm[] = "/dev/shm/e2e-staging.XXXXXX";
    ASSERT_NE(mkdtemp(shm), nullptr);
    download_ = std::string(shm) + "/";
    newFile_ = download_ + "app.exe";
  }
  void TearDown() override {
    std::error_code ec;
    if (!download_.empty()) fs::remove_all(download_, ec);
    ProbeTest::TearDown();
  }
  ProbeResult RunInstall() {
    return RunProbe(probe_, {"install", Native(newFile_), Native(target_)});
  }
  std::string app_, probe_, targetDir_, target_, download_, newFile_;
};

TEST_F(Staging, NewFileFromAnotherFileSystemTakesThePlaceOfTheOld) {
  // More than one copy buffer, and not a multiple of one.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  WriteFile(newFile_, bytes);
  chmod(newFile_.c_str(), 0750);
  // A copy that a run killed an hour ago left behind.
  const std::string leftover = targetDir_ + "~app.exe.updater-staging";
  WriteFile(leftover, "cut-off cop");
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(1));

  ProbeResult r = RunInstall();
  EXPECT_EQ(r.out, "true\n");
  Lines log = LogLines(app_ + "updatelog.txt");
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  const std::regex moved("SUCCESS: Renamed: " + std::regex_replace(Native(target_), std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)") +
                         " to .*000[0-9A-Fa-f]+\\.tmp");
  EXPECT_TRUE(std::regex_match(log[0], moved)) << log[0];
  EXPECT_EQ(log[1], "SUCCESS: Renamed: " + Native(newFile_) + " to: " + Native(target_));
  EXPECT_EQ(log[2].compare(0, 27, "SUCCESS: Deleted old file: "), 0) << log[2];
  for (const std::string &line : log) EXPECT_EQ(line.find("updater-staging"), std::string::npos) << line;

  EXPECT_TRUE(ReadFile(target_) == bytes) << "the target is not the new file, byte for byte";
  EXPECT_FALSE(Exists(newFile_)) << "the original stays after the copy went in";
  EXPECT_EQ(Listing(targetDir_), Lines{"app.exe"}) << "a copy or the old file was left over";
  if (!UnderWine()) {
    struct stat st;
    ASSERT_EQ(stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u | 0200u) << "the copy keeps the new file's mode (and may be written)";
  }
}

// Whatever stands at the staging name and is not provably a stale copy of
// ours is passed over for another name, and left as it is.
TEST_F(Staging, TakenStagingNameIsPassedOver) {
  WriteFile(newFile_, "new version");
  const std::string staging = targetDir_ + "~app.exe.updater-staging";
  fs::create_directory(staging);
  WriteFile(staging + "/inside", "kept");

  ProbeResult r = RunInstall();
  EXPECT_EQ(r.out, "true\n");
  Lines log = LogLines(app_ + "updatelog.txt");
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[1], "SUCCESS: Renamed: " + Native(newFile_) + " to: " + Native(target_));
  EXPECT_EQ(ReadFile(target_), "new version");
  EXPECT_EQ(Listing(targetDir_), (Lines{"app.exe", "~app.exe.updater-staging"}));
  EXPECT_EQ(ReadFile(staging + "/inside"), "kept");
}

}  // namespace staging_test
}  // namespace e2e
