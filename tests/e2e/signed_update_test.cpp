// A signed update through the real processes: the publisher's key made and
// the new version signed by Debian's minisign, the key handed to the run in
// UPDATER_PUBLIC_KEY.  A good signature goes in and starts; each fault is
// refused with its one line, the old version kept whole and started again,
// the new version and no "000" file left beside it.

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <atomic>

#include "harness.h"

namespace fs = std::filesystem;

namespace e2e {
namespace signed_update_test {

const char kOldStarted[] = "version 1 started\n";
const char kNewStarted[] = "version 2 started\n";

bool Shell(const std::string &command) {
  const int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HaveMinisign() { return Shell("command -v minisign"); }

// minisign's public-key line: the second line of its key file.
std::string KeyLine(const std::string &publicKeyFile) {
  std::istringstream in(BytesOf(publicKeyFile));
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  return line;
}

struct Layout {
  std::string folder, app, updater, fresh, signature;
};

class SignedUpdate : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    KeepStateInTestFolder();
    if (!HaveMinisign()) {
      const char *ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true")
        FAIL() << "minisign (Debian package minisign) is missing where CI=true";
      GTEST_SKIP() << "no minisign (Debian package minisign)";
    }
    keys_ = Folder("keys");
    ASSERT_TRUE(MakeKey("key")) << "minisign -G";
    ASSERT_TRUE(MakeKey("other")) << "minisign -G";
  }
  bool MakeKey(const std::string &name) {
    return Shell("minisign -G -W -p " + keys_ + name + ".pub -s " + keys_ + name + ".sec");
  }
  std::string Key(const std::string &name = "key") { return KeyLine(keys_ + name + ".pub"); }

 public:
  // Signs file into signature (minisign's default "<file>.minisig").
  bool Sign(const std::string &file, const std::string &version, const std::string &key = "key",
            const std::string &signature = "", bool legacy = false) {
    return Shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + keys_ + key +
               ".sec -m '" + file + "'" + (signature.empty() ? "" : " -x '" + signature + "'") +
               " -t 'version=" + version + "'");
  }

 protected:
  // The app (version 1), the updater beside it, and version 2 beside them,
  // signed 2.0.0 by "key".
  Layout App() {
    Layout a;
    a.folder = Folder("app");
    a.app = Install(Tool::DemoV1, a.folder, "app");
    a.updater = Install(Tool::Updater, a.folder);
    a.fresh = Install(Tool::DemoV2, a.folder, "app_v2");
    a.signature = a.fresh + ".minisig";
    EXPECT_TRUE(Sign(a.fresh, "2.0.0"));
    return a;
  }
  HostRun Update(const Layout &a, const std::string &keyValue) {
    HostRun run = RunHostWith({"UPDATER_PUBLIC_KEY=" + keyValue}, "quit", a.updater,
                              {Native(a.app), Native(a.fresh)});
    EXPECT_TRUE(run.ended);
    EXPECT_TRUE(WaitForAllChildren(60));
    return run;
  }
  // The log from " Updating: " on.
  std::vector<std::string> SwapLines(const Layout &a) {
    const std::vector<std::string> log = UpdateLog(a.folder);
    for (size_t i = 0; i < log.size(); ++i)
      if (log[i].rfind(" Updating: ", 0) == 0) return std::vector<std::string>(log.begin() + i, log.end());
    return log;
  }
  std::vector<std::string> RefusedWith(const Layout &a, const std::string &line) {
    return {" Updating: " + Native(a.fresh) + ", " + Native(a.app), line,
            " Update failed - attempting restart of original app.", " Starting: " + Native(a.app),
            "SUCCESS: Update complete."};
  }
  // Anything in the app's folder named as the old version is moved aside,
  // or as a staging copy.
  static std::vector<std::string> SideNames(const std::string &folder) {
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("000", 0) == 0 || name.find("updater-staging") != std::string::npos)
        names.push_back(name);
    }
    return names;
  }
  // A refused run: its lines, the old version whole and started again, the
  // new one where it was, nothing beside the app.
  void ExpectRefused(const Layout &a, const std::string &line, const std::string &oldBytes,
                     const std::string &newBytes) {
    EXPECT_EQ(SwapLines(a), RefusedWith(a, line));
    EXPECT_EQ(BytesOf(a.app), oldBytes);
    EXPECT_EQ(BytesOf(a.fresh), newBytes);
    EXPECT_EQ(BytesOf(a.folder + "versions.txt"), kOldStarted);
    EXPECT_TRUE(SideNames(a.folder).empty()) << SideNames(a.folder).front();
  }
  std::string keys_;
};

TEST_F(SignedUpdate, ASignedVersionGoesInAndStarts) {
  const Layout a = App();
  const std::string newBytes = BytesOf(a.fresh);
  Update(a, Key());
  const std::vector<std::string> lines = SwapLines(a);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("SUCCESS: Signed by the publisher: " + Native(a.fresh) + ", key ", 0), 0u)
      << lines[1];
  EXPECT_NE(lines[1].find(", version 2.0.0"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].rfind("SUCCESS: Renamed: " + Native(a.app) + " to ", 0), 0u) << lines[2];
  EXPECT_EQ(lines.back(), "SUCCESS: Update complete.");
  EXPECT_EQ(BytesOf(a.app), newBytes);
  EXPECT_EQ(BytesOf(a.folder + "versions.txt"), kNewStarted);
  EXPECT_TRUE(SideNames(a.folder).empty());
}

struct FaultCase {
  const char *name;
  // Spoils the layout (the fixture, to sign with it) and may replace the
  // key's value; gives the reason expected after the file's name.
  std::function<std::string(SignedUpdate *, const Layout &, std::string *key)> spoil;
};

class Refused : public SignedUpdate, public ::testing::WithParamInterface<FaultCase> {};

const FaultCase kFaults[] = {
    {"OneFlippedByte",
     [](SignedUpdate *, const Layout &a, std::string *) {
       std::fstream f(a.fresh, std::ios::in | std::ios::out | std::ios::binary);
       f.seekg(100);
       const char c = static_cast<char>(f.get() ^ 0x20);
       f.seekp(100);
       f.put(c);
       return std::string("the file is not the one signed");
     }},
    {"CutFile",
     [](SignedUpdate *, const Layout &a, std::string *) {
       fs::resize_file(a.fresh, fs::file_size(a.fresh) - 1);
       return std::string("the file is not the one signed");
     }},
    {"AnotherKey",
     [](SignedUpdate *t, const Layout &a, std::string *) {
       // The id follows (checked by its length: minisign shows none of it).
       return std::string(t->Sign(a.fresh, "2.0.0", "other") ? "signed by another key " : "");
     }},
    {"SignatureOfAnotherFile",
     [](SignedUpdate *, const Layout &a, std::string *) {
       fs::copy_file(a.app + ".minisig", a.signature, fs::copy_options::overwrite_existing);
       return std::string("the file is not the one signed");
     }},
    {"NoSignature",
     [](SignedUpdate *, const Layout &a, std::string *) {
       fs::remove(a.signature);
       return std::string("its signature is missing");
     }},
    {"BadKeyLine",
     [](SignedUpdate *, const Layout &, std::string *key) {
       *key = key->substr(0, key->size() - 4);
       return std::string("UPDATER_PUBLIC_KEY is not a minisign public key");
     }},
    {"LegacySignatureOfAnotherFile",
     [](SignedUpdate *, const Layout &a, std::string *) {
       fs::copy_file(a.app + ".legacy", a.signature, fs::copy_options::overwrite_existing);
       return std::string("the file is not the one signed");
     }},
};

TEST_P(Refused, TheOldVersionIsKeptAndStarted) {
  const Layout a = App();
  // Material some rows spoil with: the app itself signed both ways, and
  // version 2 signed by another key where that row wants it.
  ASSERT_TRUE(Sign(a.app, "2.0.0"));
  ASSERT_TRUE(Sign(a.app, "2.0.0", "key", a.app + ".legacy", true));
  std::string key = Key();
  const std::string why = GetParam().spoil(this, a, &key);
  ASSERT_FALSE(why.empty());
  const std::string oldBytes = BytesOf(a.app), newBytes = BytesOf(a.fresh);
  Update(a, key);
  const std::string prefix = "ERROR: Not signed by the publisher: " + Native(a.fresh) + ", " + why;
  const std::vector<std::string> lines = SwapLines(a);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  if (why.back() == ' ') {
    EXPECT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].size(), prefix.size() + 16) << lines[1];
    ExpectRefused(a, lines[1], oldBytes, newBytes);
  } else {
    ExpectRefused(a, prefix, oldBytes, newBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Signed, Refused, ::testing::ValuesIn(kFaults), ByName());

// The version recorded by the first update bars a lower one signed later:
// the publisher's old bytes signed again with their old version.
TEST_F(SignedUpdate, ALowerSignedVersionIsRefused) {
  const Layout a = App();
  const std::string v1Bytes = BytesOf(a.app), v2Bytes = BytesOf(a.fresh);
  Update(a, Key());
  ASSERT_EQ(BytesOf(a.app), v2Bytes);
  // Version 1's bytes offered again, signed 1.5.0.
  WriteFile(a.fresh, v1Bytes);
  ASSERT_TRUE(Sign(a.fresh, "1.5.0"));
  fs::remove(a.folder + "versions.txt");
  fs::remove(a.folder + "updatelog.txt");
  Update(a, Key());
  EXPECT_EQ(SwapLines(a),
            RefusedWith(a, "ERROR: Older than the version installed: " + Native(a.fresh) +
                               ", version 1.5.0 below 2.0.0"));
  EXPECT_EQ(BytesOf(a.app), v2Bytes);
  EXPECT_EQ(BytesOf(a.folder + "versions.txt"), kNewStarted) << "version 2 started again";
  EXPECT_TRUE(SideNames(a.folder).empty());
}

// ---- a second user (natively, as root) ----------------------------------------------

const unsigned kStranger = 4243;

// A new file that another user may write is refused outright: its owner,
// or anyone its mode lets write, could change it between the hash and the
// swap, and again once installed.
struct WritableCase {
  const char *name;
  unsigned owner;  // 0: left as it is
  unsigned mode;
};

class WritableOnLinux : public SignedUpdate, public ::testing::WithParamInterface<WritableCase> {};

TEST_P(WritableOnLinux, IsRefusedAndNothingMoves) {
  if (UnderWine()) GTEST_SKIP() << "Linux's owners and modes";
  if (CannotSwitchUsers()) GTEST_SKIP() << "needs root to give files to another user";
  const Layout a = App();
  if (GetParam().owner != 0) ASSERT_TRUE(GiveTo(a.fresh, GetParam().owner, GetParam().mode));
  else ASSERT_EQ(::chmod(a.fresh.c_str(), GetParam().mode), 0);
  const std::string oldBytes = BytesOf(a.app), newBytes = BytesOf(a.fresh);
  Update(a, Key());
  ExpectRefused(a,
                "ERROR: Not signed by the publisher: " + Native(a.fresh) +
                    ", it may be written by another user",
                oldBytes, newBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Signed, WritableOnLinux,
    ::testing::Values(WritableCase{"GroupWritable", 0, 0775}, WritableCase{"WorldWritable", 0, 0757},
                      WritableCase{"AnotherUsers", kStranger, 0755}),
    ByName());

// Windows's TerminateProcess during the check: at the line that opens the
// swap (the check then reads a new file made large, 64 MiB, so that the
// kill lands in it) and at the check's own success line.  The app's path
// then holds a whole version; where the kill came before the first move,
// the old one, which starts at the next update.
class SignedKillOnWindows : public SignedUpdate,
                            public ::testing::WithParamInterface<const char *> {};

TEST_P(SignedKillOnWindows, LeavesAWholeVersionAtTheAppsPath) {
  if (!UnderWine()) GTEST_SKIP() << "TerminateProcess of the Windows updater: Wine only";
  const Layout a = App();
  {
    std::ofstream grow(a.fresh, std::ios::binary | std::ios::app);
    grow << std::string(64 << 20, '\x5a');
  }
  ASSERT_TRUE(Sign(a.fresh, "2.0.0"));
  const std::string oldBytes = BytesOf(a.app), newBytes = BytesOf(a.fresh);
  // The line counts of the same run unkilled, in a folder of its own.
  const std::string reference = Folder("reference");
  fs::copy_file(a.app, reference + fs::path(a.app).filename().string());
  fs::copy_file(a.updater, reference + fs::path(a.updater).filename().string());
  fs::copy_file(a.fresh, reference + fs::path(a.fresh).filename().string());
  fs::copy_file(a.signature, reference + fs::path(a.signature).filename().string());
  Layout r = a;
  r.folder = reference;
  r.app = reference + fs::path(a.app).filename().string();
  r.updater = reference + fs::path(a.updater).filename().string();
  r.fresh = reference + fs::path(a.fresh).filename().string();
  Update(r, Key());
  const std::vector<std::string> whole = UpdateLog(r.folder);
  int at = 0;
  for (size_t i = 0; i < whole.size() && at == 0; ++i)
    if (whole[i].rfind(GetParam(), 0) == 0) at = static_cast<int>(i) + 1;
  ASSERT_GT(at, 0) << ::testing::PrintToString(whole);

  KillAtLine(at, a.folder);
  const HostRun killed = RunHostWith({"UPDATER_PUBLIC_KEY=" + Key()}, "quit", a.updater,
                                     {Native(a.app), Native(a.fresh)});
  ASSERT_TRUE(killed.ended);
  ASSERT_TRUE(WaitForAllChildren(60));
  const std::vector<std::string> log = UpdateLog(a.folder);
  std::printf("%s: %s after line %zu: \"%s\"\n", GetParam(),
              killed.childExit == kKilledByWatcher ? "killed" : "not killed (it ended first)",
              log.size(), log.empty() ? "" : log.back().c_str());
  const bool beforeMove1 = log.empty() || log.back().rfind("SUCCESS: Renamed: ", 0) != 0;
  if (!Exists(a.app)) {
    // Only between the swap's two renames: the old version whole beside it
    // under its "000" name, for the next run to put back.
    bool aside = false;
    for (const std::string &name : SideNames(a.folder))
      aside = aside || BytesOf(a.folder + name) == oldBytes;
    EXPECT_TRUE(aside) << "nothing at the app's path, and no old version aside";
    EXPECT_FALSE(beforeMove1 && log.back().rfind("SUCCESS: Signed by the publisher", 0) != 0)
        << "nothing at the app's path after \"" << log.back() << "\"";
    return;
  }
  const std::string bytes = BytesOf(a.app);
  EXPECT_TRUE(bytes == oldBytes || bytes == newBytes) << "no whole version at the app's path";
  if (killed.childExit == kKilledByWatcher && beforeMove1 &&
      log.back().rfind("SUCCESS: Signed by the publisher", 0) != 0) {
    EXPECT_EQ(bytes, oldBytes) << "killed in the check: nothing moved";
  }
  EXPECT_EQ(BytesOf(a.fresh), newBytes) << "the new version stays whole where it was";
}

INSTANTIATE_TEST_SUITE_P(Signed, SignedKillOnWindows,
                         ::testing::Values(" Updating: ", "SUCCESS: Signed by the publisher: "),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.index == 0 ? "AtTheSwapsFirstLine"
                                                              : "AtTheChecksLine");
                         });

// A second user who may write the download folder renames a file of their
// own over the new one once the updater has begun to hash it: the updater
// hashes what it holds, and finds before its first move that another file
// stands at the name.  The moment is made, not waited for: the updater's
// first read of the new file is held (fanotify's permission event, as
// root) until the stranger's rename is done.
class StrangerOnLinux : public SignedUpdate {};

TEST_F(StrangerOnLinux, ANewFileSwappedAfterItsHashIsRefusedAndNothingMoves) {
  if (UnderWine()) GTEST_SKIP() << "two Linux users";
  if (CannotSwitchUsers()) GTEST_SKIP() << "needs root to act as another user";
  const Layout a = App();
  const std::string download = Folder("download");
  ASSERT_EQ(::chmod(download.c_str(), 0777), 0);
  Layout d = a;
  d.fresh = download + "app_v2";
  d.signature = d.fresh + ".minisig";
  fs::rename(a.fresh, d.fresh);
  fs::rename(a.signature, d.signature);
  const std::string theirs = download + "theirs";
  WriteFile(theirs, "a stranger's program\n");
  ASSERT_TRUE(GiveTo(theirs, kStranger, 0755));
  const std::string oldBytes = BytesOf(a.app);

  const int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (watch < 0) {
    const char *ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "fanotify_init: " << errno;
    GTEST_SKIP() << "no fanotify permission events here";
  }
  ASSERT_EQ(fanotify_mark(watch, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, d.fresh.c_str()), 0);
  std::atomic<bool> done(false);
  bool swapped = false;
  std::thread stranger([&] {
    // Every read of the new file is let through; the first only once the
    // stranger's file stands at its name.  Until the run has ended.
    while (!done) {
      pollfd p = {watch, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t got = read(watch, buffer, sizeof buffer);
      if (got <= 0) continue;
      for (auto *e = reinterpret_cast<fanotify_event_metadata *>(buffer); FAN_EVENT_OK(e, got);
           e = FAN_EVENT_NEXT(e, got)) {
        // The harness reaps every child of the run meanwhile, so AsUser's
        // answer is not relied on: the name's bytes show what was done.
        if (!swapped)
          swapped = true, AsUser(kStranger, [&] { return ::rename(theirs.c_str(), d.fresh.c_str()) == 0; });
        fanotify_response allow = {e->fd, FAN_ALLOW};
        static_cast<void>(write(watch, &allow, sizeof allow));
        close(e->fd);
      }
    }
  });
  Update(d, Key());
  done = true;
  stranger.join();
  close(watch);
  // The rename took the held file's last name, which its status change
  // time shows: the hash's own before-and-after look refuses it (a rename
  // after that look is met by the look at the name before move 1).
  EXPECT_EQ(SwapLines(d),
            RefusedWith(d, "ERROR: Not signed by the publisher: " + Native(d.fresh) +
                               ", it changed after it was hashed"));
  EXPECT_EQ(BytesOf(a.app), oldBytes);
  EXPECT_EQ(BytesOf(a.folder + "versions.txt"), kOldStarted);
  EXPECT_EQ(BytesOf(d.fresh), "a stranger's program\n") << "the stranger's file is left alone";
  EXPECT_TRUE(SideNames(a.folder).empty());
}

}  // namespace signed_update_test
}  // namespace e2e
