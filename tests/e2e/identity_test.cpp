// What a failed update starts hangs on file identity (volume serial and
// file index; natively device and inode), read by the probe with the
// updater's backend: a renamed file keeps it, a file made anew at the same
// name has another, and a file on another file system another volume.
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace identity_test {

namespace fs = std::filesystem;

class Identity : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    app_ = Folder("app");
    probe_ = Install(Tool::Probe, app_);
    folder_ = Folder("files");
  }
  // One identity line per path.
  Lines Read(const std::vector<std::string> &paths) {
    std::vector<std::string> args = {"identity"};
    for (const std::string &p : paths) args.push_back(Native(p));
    ProbeResult r = RunProbe(probe_, args);
    Lines lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), paths.size()) << r.out;
    lines.resize(paths.size(), "<missing>");
    return lines;
  }
  static std::string Volume(const std::string &line) { return line.substr(0, 8); }
  std::string app_, probe_, folder_;
};

TEST_F(Identity, KeptByARenameNotByAFileMadeAnewAtTheName) {
  const std::string a = folder_ + "app.exe", aside = folder_ + "000A.tmp";
  WriteFile(a, "old");
  const Lines before = Read({a, folder_, folder_ + "missing.exe"});
  ASSERT_NE(before[0], "none");
  EXPECT_NE(before[1], "none") << "a folder has one too";
  EXPECT_EQ(before[2], "none");
  EXPECT_EQ(Volume(before[0]), Volume(before[1])) << "file and folder on one volume";

  ASSERT_EQ(std::rename(a.c_str(), aside.c_str()), 0);
  WriteFile(a, "stranger");
  const Lines after = Read({aside, a});
  EXPECT_EQ(after[0], before[0]) << "moved aside, the same file";
  EXPECT_NE(after[1], before[0]) << "made anew at the name, another file";

  ASSERT_EQ(std::remove(a.c_str()), 0);
  ASSERT_EQ(std::rename(aside.c_str(), a.c_str()), 0);
  EXPECT_EQ(Read({a})[0], before[0]) << "moved back, the same file again";
}

TEST_F(Identity, AnotherFileSystemIsAnotherVolume) {
  struct statfs memory;
  if (statfs("/dev/shm", &memory) != 0 || memory.f_type != 0x01021994)
    GTEST_SKIP() << "needs /dev/shm on tmpfs";
  char shm[] = "/dev/shm/e2e-identity.XXXXXX";
  ASSERT_NE(mkdtemp(shm), nullptr);
  const std::string other = std::string(shm) + "/new.exe";
  WriteFile(other, "new");
  WriteFile(folder_ + "app.exe", "old");
  const Lines ids = Read({other, folder_ + "app.exe", folder_});
  std::error_code ec;
  fs::remove_all(shm, ec);
  ASSERT_NE(ids[0], "none");
  EXPECT_NE(Volume(ids[0]), Volume(ids[1]));
  EXPECT_EQ(Volume(ids[1]), Volume(ids[2]));
}

}  // namespace identity_test
}  // namespace e2e
