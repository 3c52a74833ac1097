// A folder update given the publisher's key, through the real processes:
// the release's manifest written by the shipped manifest tool, signed by
// Debian's minisign here, and the run installs the new folder only as the
// manifest lists it; every refusal moves nothing and starts the old
// application again.  Natively and under Wine (the same manifest: one made
// on Linux serves either system).

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "folder_world.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace e2e {
namespace folder_signed_test {

std::string Quoted(const std::string &path) { return "'" + path + "'"; }

void Write(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class SignedFolder : public ProbeTest {
 public:
  void SetUp() override {
    ProbeTest::SetUp();
    if (!Shell("command -v minisign")) {
      if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
        FAIL() << "no minisign (Debian package minisign)";
      GTEST_SKIP() << "no minisign (Debian package minisign)";
    }
    KeepStateInTestFolder();
    updater_ = Install(Tool::Updater);
    keys_ = Folder("keys");
    for (const char *pair : {"publisher", "other"})
      ASSERT_TRUE(Shell("minisign -G -W -p " + keys_ + pair + ".pub -s " + keys_ + pair + ".sec"));
    key_ = KeyLine("publisher");
    app_ = Folder("my app");
    fresh_ = Folder("download") + "my app 2/";
    Install(Tool::TestHost, app_, "app");
    Put(app_, {{"lib/core.txt", "core 1"}, {"readme.txt", "readme 1"}});
    oldTree_ = TreeAt(app_);
    Lay(fresh_);
  }

  // A new version at folder: the host's program and three files.
  void Lay(const std::string &folder) {
    fs::create_directories(folder);
    Install(Tool::TestHost, folder, "app");
    Put(folder, {{"lib/core.txt", "core 2"},
                 {"lib/deep/er/extra.txt", "extra 2"},
                 {"readme.txt", "readme 2"}});
  }

  static void Put(const std::string &root, const Tree &files) {
    for (const auto &file : files) {
      fs::create_directories(fs::path(root + file.first).parent_path());
      WriteFile(root + file.first, file.second);
    }
  }

  std::string KeyLine(const std::string &pair) {
    const std::string file = ReadFile(keys_ + pair + ".pub");
    const std::size_t second = file.find('\n') + 1;
    return file.substr(second, file.find('\n', second) - second);
  }
  // The key's id as the updater writes it: the last word of minisign's
  // comment line, which minisign writes without leading zeros, in 16 digits.
  std::string KeyId(const std::string &pair) {
    const std::string file = ReadFile(keys_ + pair + ".pub");
    const std::string comment = file.substr(0, file.find('\n'));
    const std::string id = comment.substr(comment.rfind(' ') + 1);
    return std::string(id.size() < 16 ? 16 - id.size() : 0, '0') + id;
  }

  // The publisher's release of folder: the shipped tool's manifest, signed.
  void Publish(const std::string &folder, const std::string &version = "2.0.0",
               const std::string &pair = "publisher") {
    ASSERT_TRUE(Shell(std::string(E2E_NATIVE_TOOLS) + "/updater-manifest " + Quoted(NoSlash(folder))))
        << "the manifest tool failed";
    ASSERT_TRUE(Shell("minisign -S -s " + keys_ + pair + ".sec -m " +
                    Quoted(folder + "updater-manifest.txt") + " -t 'version=" + version + "'"));
  }

  // The host in the application's folder starts the updater with the two
  // folders and the key, and quits (lingering once the updater has found
  // it, so that the run waits for it as for any host).
  void Update(const std::string &fresh, const std::string &key) {
    const std::string log = Dir() + "updatelog.txt";
    std::vector<std::string> args;
    if (!key.empty()) args = {"--env", "UPDATER_PUBLIC_KEY=" + key};
    for (const std::string &arg : {std::string("--after"), Native(log), std::string(kLinger),
                                   Native(updater_), Native(NoSlash(app_)), Native(NoSlash(fresh))})
      args.push_back(arg);
    RunDirect(app_ + Exe("app"), args);
  }

  // The last run's lines (each run writes its update log anew) from
  // " Updating: " on.
  std::vector<std::string> SwapLines() {
    const std::vector<std::string> log = LogLines(Dir() + "updatelog.txt");
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i].compare(0, 11, " Updating: ") == 0)
        return std::vector<std::string>(log.begin() + static_cast<long>(i), log.end());
    ADD_FAILURE() << "no Updating line: " << ::testing::PrintToString(log);
    return {};
  }

  // Nothing moved, the old application started again, and the one line
  // that says why, as the failed run's tail before it.
  // run: how many runs came before this one.
  void ExpectRefused(const std::vector<std::string> &why, std::size_t run = 0,
                     const Tree &installed = Tree()) {
    std::vector<std::string> expected = {" Updating: " + Native(NoSlash(fresh_)) + ", " +
                                         Native(NoSlash(app_))};
    expected.insert(expected.end(), why.begin(), why.end());
    for (const std::string &line :
         {std::string(" Update failed - attempting restart of original app."),
          " Starting: " + Native(app_ + Exe("app")), std::string("SUCCESS: Update complete.")})
      expected.push_back(line);
    EXPECT_EQ(SwapLines(), expected);
    Tree now = InstalledAt(app_);
    EXPECT_TRUE(now == (installed.empty() ? oldTree_ : installed)) << "the app folder changed";
    EXPECT_EQ(Runs(app_ + Exe("app")).size(), run + 1) << "the old application was not started";
    EXPECT_TRUE(fs::exists(fresh_ + Exe("app"))) << "the new folder moved";
  }

  // A signed run that went through: the signature's good line after
  // " Updating: ", the run's end last, and the app folder as published
  // (else `what`).  False when the log has too few lines to be read so.
  bool ExpectWentIn(const std::vector<std::string> &log, const Tree &published,
                    const char *what) {
    EXPECT_GE(log.size(), 4u) << ::testing::PrintToString(log);
    if (log.size() < 4u) return false;
    EXPECT_EQ(log[1], Signed()) << ::testing::PrintToString(log);
    EXPECT_EQ(log.back(), "SUCCESS: Update complete.");
    EXPECT_TRUE(InstalledAt(app_) == published) << what;
    return true;
  }

  std::string Signed(const std::string &version = "2.0.0") {
    return "SUCCESS: Signed by the publisher: " + Native(NoSlash(fresh_)) + ", key " +
           KeyId("publisher") + ", version " + version;
  }
  std::string NotSigned(const std::string &why) {
    return "ERROR: Not signed by the publisher: " + Native(NoSlash(fresh_)) + ", " + why;
  }

  std::string updater_, keys_, key_, app_, fresh_;
  Tree oldTree_;
};

TEST_F(SignedFolder, ASignedFolderGoesInAndALowerVersionAfterItIsRefused) {
  Publish(fresh_);
  const Tree published = TreeAt(fresh_);
  Update(fresh_, key_);
  const std::vector<std::string> log = SwapLines();
  ASSERT_TRUE(ExpectWentIn(log, published, "the signed folder is not what went in"));
  EXPECT_EQ(log[3], "SUCCESS: Renamed: " + Native(NoSlash(fresh_)) + " to: " + Native(NoSlash(app_)));
  const Tree now = InstalledAt(app_);
  ASSERT_EQ(Runs(app_ + Exe("app")).size(), 1u);

  // 1.5.0, signed by the same key, after 2.0.0 went in: refused.
  fresh_ = Folder("download") + "my app 1.5/";
  Lay(fresh_);
  Publish(fresh_, "1.5.0");
  Update(fresh_, key_);
  ExpectRefused({"ERROR: Older than the version installed: " + Native(NoSlash(fresh_)) +
                 ", version 1.5.0 below 2.0.0"},
                1, now);
}

struct Refusal {
  const char *what;
  // What befalls the release once published; the key the run is given
  // ("" the publisher's).
  std::function<void(SignedFolder *, const std::string &fresh)> change;
  const char *key;
  // The lines before the failed run's tail; "<signed>" the signature's
  // good line, "<other>" the other key's id.
  std::vector<std::string> why;
};

void Flip(const std::string &path) {
  std::string bytes = BytesOf(path);
  bytes[0] ^= 1;
  Write(path, bytes);
}

const Refusal kRefusals[] = {
    {"AFlippedByte", [](SignedFolder *, const std::string &f) { Flip(f + "lib/core.txt"); }, "",
     {"<signed>", "an entry's bytes are not the ones signed: lib/core.txt"}},
    {"ACutFile",
     [](SignedFolder *, const std::string &f) { fs::resize_file(f + "readme.txt", 3); }, "",
     {"<signed>", "an entry's size differs: readme.txt"}},
    {"AnAddedFile",
     [](SignedFolder *, const std::string &f) { Write(f + "lib/added.txt", "x"); },
     "", {"<signed>", "an entry is not listed: lib/added.txt"}},
    {"AMissingFile",
     [](SignedFolder *, const std::string &f) { fs::remove(f + "lib/deep/er/extra.txt"); }, "",
     {"<signed>", "an entry listed is missing: lib/deep/er/extra.txt"}},
    {"AnotherKeysSignature",
     [](SignedFolder *t, const std::string &f) { t->Publish(f, "2.0.0", "other"); }, "",
     {"signed by another key <other>"}},
    {"NoSignature",
     [](SignedFolder *, const std::string &f) { fs::remove(f + "updater-manifest.txt.minisig"); },
     "", {"its signature is missing"}},
    {"AManifestChangedAfterSigning",
     [](SignedFolder *, const std::string &f) {
       // Another line after the publisher signed it.
       std::string manifest = BytesOf(f + "updater-manifest.txt");
       Write(f + "updater-manifest.txt", manifest + "d 0 755 - plugins\n");
     },
     "", {"the file is not the one signed"}},
    {"ABadKeyLine", nullptr, "RWQthis is no key", {"UPDATER_PUBLIC_KEY is not a minisign public key"}},
};

class SignedFolderRefusal : public SignedFolder, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SignedFolderRefusal, MovesNothingSaysWhyAndStartsTheOldVersion) {
  const Refusal &c = GetParam();
  Publish(fresh_);
  if (c.change) c.change(this, fresh_);
  if (HasFatalFailure()) return;
  Update(fresh_, *c.key ? c.key : key_);
  std::vector<std::string> why;
  for (std::string line : c.why) {
    if (line == "<signed>") {
      why.push_back(Signed());
      continue;
    }
    const std::size_t other = line.find("<other>");
    if (other != std::string::npos) line.replace(other, 7, KeyId("other"));
    why.push_back(NotSigned(line));
  }
  ExpectRefused(why);
}

INSTANTIATE_TEST_SUITE_P(SignedFolder, SignedFolderRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &p) { return p.param.what; });

// Without a key a manifest is nothing to the run: its lines are those of
// any folder update.
TEST_F(SignedFolder, WithoutAKeyAFolderWithABrokenManifestGoesInAsAnyFolder) {
  Publish(fresh_);
  Flip(fresh_ + "lib/core.txt");
  const Tree published = TreeAt(fresh_);
  Update(fresh_, "");
  const std::vector<std::string> log = SwapLines();
  ASSERT_GE(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[1].compare(0, 18, "SUCCESS: Renamed: "), 0) << ::testing::PrintToString(log);
  for (const std::string &line : log) EXPECT_EQ(line.find("igned by the publisher"), std::string::npos);
  Tree now = InstalledAt(app_);
  EXPECT_TRUE(now == published);
}

// On another file system the new folder is copied beside the application's
// folder first, and each file hashed as it is copied: what goes in is the
// copy of the bytes hashed; a byte changed before the run is refused.
class SignedFolderOnLinux : public SignedFolder {
 public:
  void SetUp() override {
    SignedFolder::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (UnderWine()) GTEST_SKIP() << "a Linux file system of its own";
    shm_ = "/dev/shm/signed-folder-" + std::to_string(getpid()) + "/";
    fs::remove_all(shm_);
    fresh_ = shm_ + "my app 2/";
    Lay(fresh_);
    // A library's link, as Linux releases have them: listed as a link.
    ASSERT_EQ(symlink("core.txt", (fresh_ + "lib/core.link").c_str()), 0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!shm_.empty()) fs::remove_all(shm_, ec);
    SignedFolder::TearDown();
  }
  std::string shm_;
};

TEST_F(SignedFolderOnLinux, ACopiedFolderGoesInAsHashedWhileCopied) {
  Publish(fresh_);
  const Tree published = TreeAt(fresh_);
  Update(fresh_, key_);
  ExpectWentIn(SwapLines(), published, "the copy is not what was signed");
  EXPECT_FALSE(fs::exists(fresh_)) << "the original stays after its copy went in";
}

TEST_F(SignedFolderOnLinux, ACopiedFolderWithAFlippedByteIsRefused) {
  Publish(fresh_);
  Flip(fresh_ + "lib/deep/er/extra.txt");
  Update(fresh_, key_);
  ExpectRefused({Signed(), NotSigned("an entry's bytes are not the ones signed: lib/deep/er/extra.txt")});
  for (const auto &entry : fs::directory_iterator(Dir()))
    EXPECT_EQ(entry.path().filename().string().find("updater-staging"), std::string::npos)
        << "a copy left beside the app folder";
}

}  // namespace folder_signed_test
}  // namespace e2e
