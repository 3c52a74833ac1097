// The Linux walk of a signed folder's tree on real files, through the
// posix backend: each file hashed through the descriptor that is then
// flushed (or while it is copied), folders and links noted as they stand,
// what others may write told, the manifest read only as a plain file of
// the user's, and an entry changed after it was hashed found before the
// move.  Hashes are held against coreutils' b2sum, not our own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "files/tree.h"

namespace folder_tree_native_test {

void Write(const std::string &path, const std::string &bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  chmod(path.c_str(), mode);
}

// b2sum's BLAKE2b-512 of bytes, as 128 hexadecimal digits.
std::string B2sum(const std::string &bytes) {
  char name[] = "/tmp/folder_tree_native_b2.XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return "<no temporary file>";
  close(fd);
  Write(name, bytes, 0600);
  std::string hex;
  if (FILE *out = popen((std::string("b2sum ") + name).c_str(), "r")) {
    char line[256] = {};
    if (std::fgets(line, sizeof line, out)) hex.assign(line, 128);
    pclose(out);
  }
  unlink(name);
  return hex;
}

std::string Hex(const std::uint8_t (&digest)[kFileDigestBytes]) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : digest) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

class SignedTreeNative : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v b2sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "no b2sum (coreutils)";
    char folder[] = "/tmp/folder_tree_native.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    root_ = dir_ + "/new";
    umask(022);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    Write(root_ + "/app", "program", 0755);
    ASSERT_EQ(mkdir((root_ + "/lib").c_str(), 0755), 0);
    Write(root_ + "/lib/core.so", "core", 0644);
    ASSERT_EQ(symlink("core.so", (root_ + "/lib/core.so.1").c_str()), 0);
    Write(root_ + "/" + kManifestName, "updater manifest 1\n", 0644);
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  // The tree listed and read as the swap reads it where it stands.
  TreeReads ReadInPlace() {
    TreeReads reads;
    Changed changed;
    EXPECT_TRUE(ListTree(root_, &tree_));
    EXPECT_EQ(FlushTreeFiles(tree_, &changed, &reads), Durability::Flushed);
    return reads;
  }
  static std::map<std::string, EntryRead> ByPath(const TreeReads &reads) {
    std::map<std::string, EntryRead> byPath;
    for (const EntryRead &read : reads.entries) byPath[read.seen.path] = read;
    return byPath;
  }
  std::string dir_, root_;
  TreeListing tree_;
};

// What the manifest compares, for every kind; the same from the copy's pass.
void ExpectAsListed(const TreeReads &reads) {
  std::map<std::string, EntryRead> seen;
  for (const EntryRead &read : reads.entries) seen[read.seen.path] = read;
  ASSERT_EQ(seen.size(), 5u);  // the manifest too: an entry as any
  EXPECT_EQ(seen["app"].seen.kind, EntryKind::File);
  EXPECT_EQ(seen["app"].seen.size, 7u);
  EXPECT_EQ(seen["app"].seen.mode, 0755u);
  EXPECT_EQ(Hex(seen["app"].seen.digest), B2sum("program"));
  EXPECT_EQ(seen["lib"].seen.kind, EntryKind::Folder);
  EXPECT_EQ(seen["lib"].seen.mode, 0755u);
  EXPECT_EQ(seen["lib/core.so"].seen.mode, 0644u);
  EXPECT_EQ(Hex(seen["lib/core.so"].seen.digest), B2sum("core"));
  EXPECT_EQ(seen["lib/core.so.1"].seen.kind, EntryKind::Link);
  EXPECT_EQ(seen["lib/core.so.1"].seen.size, 7u);
  EXPECT_EQ(Hex(seen["lib/core.so.1"].seen.digest), B2sum("core.so"));
  for (const auto &entry : seen) EXPECT_FALSE(entry.second.othersMayWrite) << entry.first;
  EXPECT_FALSE(reads.rootOthersMayWrite);
}

TEST_F(SignedTreeNative, EachEntryIsReadAsItStandsAndStandsSoUntilTheMove) {
  const TreeReads reads = ReadInPlace();
  ExpectAsListed(reads);
  EXPECT_TRUE(reads.stamped);
  Changed changed;
  EXPECT_TRUE(StandsAsRead(tree_, reads, &changed));
  EXPECT_FALSE(changed.found);
}

TEST_F(SignedTreeNative, ACopyIsHashedAsItIsCopied) {
  ASSERT_TRUE(ListTree(root_, &tree_));
  ASSERT_EQ(mkdir((dir_ + "/app").c_str(), 0755), 0);
  TreeListing copy;
  TreeReads reads;
  Changed changed;
  ASSERT_EQ(CopyTree(tree_, dir_ + "/app", &copy, &changed, &reads), Durability::Flushed);
  ExpectAsListed(reads);
  EXPECT_FALSE(reads.stamped) << "a copy's reads are its originals'";
}

struct OthersCase {
  const char *what;
  const char *path;  // below the new folder; "" the folder itself
  mode_t mode;
};

class OthersMayWrite : public SignedTreeNative, public ::testing::WithParamInterface<OthersCase> {};

TEST_P(OthersMayWrite, IsToldOfThatEntry) {
  const OthersCase &c = GetParam();
  ASSERT_EQ(chmod((root_ + (*c.path ? "/" : "") + c.path).c_str(), c.mode), 0);
  const TreeReads reads = ReadInPlace();
  if (*c.path == '\0') {
    EXPECT_TRUE(reads.rootOthersMayWrite);
    return;
  }
  for (const EntryRead &read : reads.entries)
    EXPECT_EQ(read.othersMayWrite, read.seen.path == c.path) << read.seen.path;
}

const OthersCase kOthers[] = {
    {"AGroupWritableFile", "lib/core.so", 0664},
    {"AWorldWritableFile", "app", 0757},
    {"AGroupWritableFolder", "lib", 0775},
    {"TheNewFolderItself", "", 0775},
};
INSTANTIATE_TEST_SUITE_P(SignedTreeNative, OthersMayWrite, ::testing::ValuesIn(kOthers),
                         [](const ::testing::TestParamInfo<OthersCase> &p) { return p.param.what; });

struct ChangeCase {
  const char *what;
  std::function<void(const std::string &root)> change;
  const char *named;  // the entry the check names
};

class ChangedAfterHash : public SignedTreeNative, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedAfterHash, IsFoundBeforeTheMoveAndNamed) {
  const TreeReads reads = ReadInPlace();
  // The file system's clock moves in ticks of a few milliseconds: a change
  // within the tick of the hash would keep its times (see the report).
  usleep(50000);
  GetParam().change(root_);
  Changed changed;
  EXPECT_FALSE(StandsAsRead(tree_, reads, &changed));
  EXPECT_TRUE(changed.found);
  EXPECT_EQ(changed.relative, GetParam().named);
}

const ChangeCase kChanges[] = {
    {"RewrittenInPlaceToTheSameSize",
     [](const std::string &root) {
       const int fd = open((root + "/lib/core.so").c_str(), O_WRONLY);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(pwrite(fd, "CORE", 4, 0), 4);
       close(fd);
     },
     "lib/core.so"},
    {"ReplacedByAnotherFile",
     [](const std::string &root) {
       Write(root + "/lib/other", "core", 0644);
       ASSERT_EQ(rename((root + "/lib/other").c_str(), (root + "/lib/core.so").c_str()), 0);
     },
     "lib"},
    {"ItsModeChanged",
     [](const std::string &root) { ASSERT_EQ(chmod((root + "/app").c_str(), 0700), 0); }, "app"},
    {"AnEntryAddedToAFolder",
     [](const std::string &root) { Write(root + "/lib/plugin.so", "plugin", 0644); }, "lib"},
    {"ALinkRetargeted",
     [](const std::string &root) {
       unlink((root + "/lib/core.so.1").c_str());
       ASSERT_EQ(symlink("/etc/passwd", (root + "/lib/core.so.1").c_str()), 0);
     },
     "lib"},
    // The hash stops at the size the file showed when it was opened: what
    // grew after that shows here.
    {"GrownAfterItsHash",
     [](const std::string &root) {
       const int fd = open((root + "/lib/core.so").c_str(), O_WRONLY | O_APPEND);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(write(fd, " and more", 9), 9);
       close(fd);
     },
     "lib/core.so"},
};
INSTANTIATE_TEST_SUITE_P(SignedTreeNative, ChangedAfterHash, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase> &p) { return p.param.what; });

// Files around the size of the pass's one buffer (64 KiB): each hashed
// whole, however its last read falls.
struct SizeCase {
  const char *what;
  std::size_t size;
};

class HashedWhole : public SignedTreeNative, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(HashedWhole, WhateverItsSize) {
  std::string bytes(GetParam().size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  Write(root_ + "/lib/core.so", bytes, 0644);
  std::map<std::string, EntryRead> seen = ByPath(ReadInPlace());
  EXPECT_EQ(seen["lib/core.so"].seen.size, bytes.size());
  EXPECT_EQ(Hex(seen["lib/core.so"].seen.digest), B2sum(bytes));
}

const SizeCase kSizes[] = {
    {"Empty", 0},           {"OneByte", 1},          {"OneShortOfTheBuffer", 65535},
    {"TheBuffer", 65536},   {"OneOverTheBuffer", 65537}, {"SeveralBuffers", 3 * 65536 + 5},
};
INSTANTIATE_TEST_SUITE_P(SignedTreeNative, HashedWhole, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase> &p) { return p.param.what; });

// Reading a file to hash it leaves its access time as it was: a read that
// sets it (relatime: the first read after a write) leaves an inode for the
// flush right after to write, one more write to the disk per file.
TEST_F(SignedTreeNative, HashingLeavesEachFilesAccessTimeAsItWas) {
  // An access time an hour before the last write: the next read sets it,
  // wherever the file system keeps access times at all.
  auto age = [](const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    const struct timespec times[2] = {{st.st_mtim.tv_sec - 3600, 0}, st.st_mtim};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
  };
  auto accessed = [](const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_atim.tv_sec : 0;
  };
  const std::string probe = dir_ + "/probe", file = root_ + "/lib/core.so";
  Write(probe, "probe", 0644);
  ASSERT_TRUE(age(probe));
  const time_t before = accessed(probe);
  char byte;
  const int fd = open(probe.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(read(fd, &byte, 1), 1);
  close(fd);
  if (accessed(probe) == before) GTEST_SKIP() << "this file system keeps no access times (noatime)";
  ASSERT_TRUE(age(file));
  const time_t hashed = accessed(file);
  std::map<std::string, EntryRead> seen = ByPath(ReadInPlace());
  ASSERT_EQ(Hex(seen["lib/core.so"].seen.digest), B2sum("core"));
  EXPECT_EQ(accessed(file), hashed);
}

struct TopCase {
  const char *what;
  std::function<void(const std::string &root)> change;
  std::size_t most;
  TopFile expected;
};

class TopFileRead : public SignedTreeNative, public ::testing::WithParamInterface<TopCase> {};

TEST_P(TopFileRead, OnlyAPlainFileOfTheUsersWithinItsBound) {
  const TopCase &c = GetParam();
  if (c.change) c.change(root_);
  ASSERT_TRUE(ListTree(root_, &tree_));
  std::string bytes;
  EXPECT_EQ(ReadTopFile(tree_, kManifestName, c.most, &bytes), c.expected);
  if (c.expected == TopFile::Read) {
    EXPECT_EQ(bytes, "updater manifest 1\n");
  }
}

const TopCase kTops[] = {
    {"APlainFile", nullptr, 4096, TopFile::Read},
    {"Missing", [](const std::string &r) { unlink((r + "/" + kManifestName).c_str()); }, 4096,
     TopFile::Missing},
    {"ALink",
     [](const std::string &r) {
       Write(r + "/real.txt", "updater manifest 1\n", 0644);
       unlink((r + "/" + kManifestName).c_str());
       ASSERT_EQ(symlink("real.txt", (r + "/" + kManifestName).c_str()), 0);
     },
     4096, TopFile::Unreadable},
    {"GroupWritable", [](const std::string &r) { chmod((r + "/" + kManifestName).c_str(), 0664); },
     4096, TopFile::OthersMayWrite},
    {"OverItsBound", nullptr, 10, TopFile::Unreadable},
};
INSTANTIATE_TEST_SUITE_P(SignedTreeNative, TopFileRead, ::testing::ValuesIn(kTops),
                         [](const ::testing::TestParamInfo<TopCase> &p) { return p.param.what; });

}  // namespace folder_tree_native_test
