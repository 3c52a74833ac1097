// What 64-bit Windows changes for the 32-bit updater: under WoW64 its
// "C:\Windows\System32" is SysWOW64, so a host that lives in the real
// System32 (64-bit programs do) can be named but neither found nor started
// again.  On a Windows without WoW64 the same run restarts it.

#include <unistd.h>

#include <filesystem>

#include "harness.h"

namespace e2e {
namespace wow64_test {

class SystemFolderOnWindows : public E2ETest {
 protected:
  void TearDown() override {
    std::error_code ec;
    if (!placed_.empty()) {
      std::filesystem::remove(placed_, ec);
      std::filesystem::remove(placed_ + ".runs", ec);
    }
    E2ETest::TearDown();
  }
  std::string placed_;
};

TEST_F(SystemFolderOnWindows, AHostInSystem32IsRestartedOnlyWithoutWow64) {
  if (!UnderWine()) GTEST_SKIP() << "System32 and WoW64 are Windows matters";
  std::string updater = Install(Tool::Updater);
  std::string name = "updater-test-host-" + std::to_string(getpid()) + ".exe";
  std::string system32 = WinePrefix() + "/drive_c/windows/system32/";
  ASSERT_TRUE(Exists(system32)) << system32;
  placed_ = Install(Tool::TestHost, system32, name);
  std::string host = "C:\\windows\\system32\\" + name;

  // The file to start cannot be seen, so the updater falls back to its
  // parent's executable.  Wine's own loader is a 32-bit program, which
  // would look for a 64-bit host in SysWOW64 too: a 64-bit host is started
  // by the 64-bit testhost, whose System32 is the real one.  The host
  // lingers from the updater's third line on, so that it is named however
  // slow the machine.
  std::vector<std::string> run = {"--after", Native(Dir() + "updatelog.txt"), "linger:1500",
                                  Native(updater), "RESTART", host};
  if (HostBits() == 64) {
    run.insert(run.begin(), {"quit", host});
    EXPECT_EQ(RunDirect(Dir() + "testhost.exe", run), 0);
  } else {
    EXPECT_EQ(RunDirect(placed_, run), 0);
  }
  std::vector<std::string> log = UpdateLog();
  ASSERT_GE(log.size(), 7u) << ::testing::PrintToString(log);
  // The path is had either way: the UTF-16 call is not redirected.
  EXPECT_EQ(log[1], "SUCCESS: Got parent process filename: " + host);
  EXPECT_EQ(log[5], " Restarting: " + host);
  bool wow64 = WineArch() == "win64";
  if (wow64) {
    // Looked for in SysWOW64: neither there nor startable.
    EXPECT_EQ(std::vector<std::string>(log.begin() + 6, log.end()),
              (std::vector<std::string>{
                  "WARNING: file: " + host + " does not exist, substituting: " + host,
                  "ERROR: ERROR_FILE_NOT_FOUND: The specified file was not found."}));
    EXPECT_FALSE(Exists(placed_ + ".runs")) << "started although WoW64 hides it";
  } else {
    EXPECT_EQ(std::vector<std::string>(log.begin() + 6, log.end()),
              (std::vector<std::string>{"SUCCESS: Update Complete."}));
    EXPECT_EQ(Runs(placed_).size(), 1u) << "the host was not started again";
  }
}

}  // namespace wow64_test
}  // namespace e2e
