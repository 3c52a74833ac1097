// The highest version installed on Linux, on real files: the record in
// $XDG_STATE_HOME/updater, reached through the folder's descriptor, made
// the user's alone, and never trusted once another user owns it or may
// write it (two uids: the test runs as root and hands files to nobody).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "files/pending.h"
#include "files/version_record.h"
#include "versions.h"

namespace version_record_native_test {

const uid_t kNobody = 65534;

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using unit::V;

PublicKey Key() { return unit::KeyNumbered(3); }

struct Paths {
  std::string state, folder, record, app;
};
Paths paths;

class NativeRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    char made[] = "/tmp/version_record_native.XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    paths.state = made;
    paths.folder = paths.state + "/updater";
    paths.record = paths.folder + "/highest-versions";
    paths.app = paths.state + "/app/app";
    ASSERT_EQ(mkdir((paths.state + "/app").c_str(), 0755), 0);
    std::ofstream(paths.app) << "v2";
    setenv("XDG_STATE_HOME", paths.state.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_STATE_HOME");
    const std::string command = "rm -rf '" + paths.state + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  static VersionVerdict Check(const Version &offered) {
    Version highest;
    return CheckVersion(paths.app, Key(), offered, &highest);
  }
};

TEST_F(NativeRecord, TheUsersAloneAndNeverLowered) {
  EXPECT_EQ(Check(V(1, 0, 0)), VersionVerdict::First);
  struct stat st;
  EXPECT_NE(lstat(paths.folder.c_str(), &st), 0) << "a check makes nothing";
  ASSERT_TRUE(RecordVersion(paths.app, Key(), V(2, 0, 0)));
  ASSERT_EQ(lstat(paths.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(paths.record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadAll(paths.record).find(" 2.0.0 " + std::to_string(paths.app.size()) + " " +
                                       paths.app + "\nend\n"),
            std::string::npos)
      << ReadAll(paths.record);
  EXPECT_EQ(lstat((paths.record + ".new").c_str(), &st), -1);
  EXPECT_EQ(Check(V(1, 9, 9)), VersionVerdict::Older);
  EXPECT_EQ(Check(V(2, 0, 0)), VersionVerdict::Same);
  // The same application by another spelling of its path.
  Version highest;
  EXPECT_EQ(CheckVersion(paths.state + "/app/../app/app", Key(), V(1, 0, 0), &highest),
            VersionVerdict::Older);
  EXPECT_TRUE(RecordVersion(paths.app, Key(), V(1, 0, 0)));
  EXPECT_EQ(Check(V(1, 9, 9)), VersionVerdict::Older) << "a lower version never lowers the record";
}

struct BadCase {
  const char *name;
  std::function<int()> arrange;  // 0 when done
  VersionVerdict verdict;
  bool needsRoot;
};
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

const BadCase kBadCases[] = {
    {"TheUsersOwn", [] { return 0; }, VersionVerdict::Older, false},
    {"RecordGroupMayWrite", [] { return chmod(paths.record.c_str(), 0620); },
     VersionVerdict::Unknown, false},
    {"RecordOthersMayWrite", [] { return chmod(paths.record.c_str(), 0602); },
     VersionVerdict::Unknown, false},
    {"RecordOfAnotherUser", [] { return chown(paths.record.c_str(), kNobody, kNobody); },
     VersionVerdict::Unknown, true},
    {"RecordWithASecondName",
     [] { return link(paths.record.c_str(), (paths.state + "/second").c_str()); },
     VersionVerdict::Unknown, false},
    {"RecordIsALink",
     [] {
       return rename(paths.record.c_str(), (paths.state + "/elsewhere").c_str()) ||
              symlink((paths.state + "/elsewhere").c_str(), paths.record.c_str());
     },
     VersionVerdict::Unknown, false},
    {"FolderOthersMayWrite", [] { return chmod(paths.folder.c_str(), 0777); },
     VersionVerdict::Unknown, false},
    {"FolderOfAnotherUser", [] { return chown(paths.folder.c_str(), kNobody, kNobody); },
     VersionVerdict::Unknown, true},
    {"FolderIsALink",
     [] {
       return rename(paths.folder.c_str(), (paths.state + "/real").c_str()) ||
              symlink((paths.state + "/real").c_str(), paths.folder.c_str());
     },
     VersionVerdict::Unknown, false},
    {"RecordRemoved", [] { return unlink(paths.record.c_str()); }, VersionVerdict::First, false},
};

class NativeUntrusted : public NativeRecord, public ::testing::WithParamInterface<BadCase> {};

TEST_P(NativeUntrusted, NeverReadAsALowerVersionNorWrittenOver) {
  if (GetParam().needsRoot && geteuid() != 0) {
    if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
      FAIL() << "two uids need root";
    GTEST_SKIP() << "two uids need root";
  }
  ASSERT_TRUE(RecordVersion(paths.app, Key(), V(2, 0, 0)));
  ASSERT_EQ(GetParam().arrange(), 0);
  const std::string before = ReadAll(paths.record);
  EXPECT_EQ(Check(V(1, 0, 0)), GetParam().verdict);
  const bool trusted = GetParam().verdict != VersionVerdict::Unknown;
  EXPECT_EQ(RecordVersion(paths.app, Key(), V(3, 0, 0)), trusted);
  if (!trusted) {
    EXPECT_EQ(ReadAll(paths.record), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, NativeUntrusted, ::testing::ValuesIn(kBadCases),
                         ::testing::PrintToStringParamName());

// The one read every state file goes through (the record read above, the
// deletion list, the record of a run's moves), on a pipe, which tells no
// size beforehand: read to its end within the bound, and otherwise given
// up no further than a chunk past it.
struct BoundCase {
  const char *name;
  std::size_t written;  // into the pipe, whose writing end is then closed
  bool readWriteEnd;    // a read that fails
  PendingListState state;
};
void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

const std::size_t kMost = 16 * 1024, kChunk = 4096;

const BoundCase kBoundCases[] = {
    {"ExactlyTheBound", kMost, false, PendingListState::Read},
    {"PastTheBound", 60000, false, PendingListState::TooLarge},
    {"ReadFails", 0, true, PendingListState::Unusable},
};

class StateFileBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(StateFileBound, ReadWithinTheBoundOrGivenUp) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string bytes(GetParam().written, 'b');
  ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (!GetParam().readWriteEnd) close(ends[1]);
  std::string text;
  EXPECT_EQ(ReadUpTo(GetParam().readWriteEnd ? ends[1] : ends[0], kMost, &text), GetParam().state);
  if (GetParam().state == PendingListState::Read) {
    EXPECT_EQ(text, bytes);
  }
  EXPECT_LE(text.size(), kMost + kChunk);
  // What the read left in the pipe: nothing once it read to the end, the
  // rest when it gave up.
  std::string rest;
  if (!GetParam().readWriteEnd) {
    char chunk[kChunk];
    for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;) rest.append(chunk, got);
  }
  EXPECT_EQ(text.size() + rest.size(), bytes.size());
  if (GetParam().state == PendingListState::TooLarge) {
    EXPECT_FALSE(rest.empty());
  }
  close(ends[0]);
  if (GetParam().readWriteEnd) close(ends[1]);
}

INSTANTIATE_TEST_SUITE_P(Pipes, StateFileBound, ::testing::ValuesIn(kBoundCases),
                         ::testing::PrintToStringParamName());

}  // namespace version_record_native_test
