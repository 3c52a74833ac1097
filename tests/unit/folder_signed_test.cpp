// A folder run given the publisher's key: the new folder goes in only as
// its manifest, signed by that key with Debian's minisign in the test,
// lists it, each file's bytes as the run read them for the install; every
// refusal moves nothing and starts the old version as a failed run does.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "app/folder_mode.h"
#include "app/publisher.h"
#include "app/run.h"
#include "files/manifest.h"
#include "files/signature.h"
#include "files/version_record.h"
#include "folder_world.h"
#include "state_folder.h"
#include "versions.h"
#include "world.h"

namespace folder_signed_test {

using unit::Lines;
using unit::Messages;
using unit::V;
using namespace unit::folder_world;

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool RunQuietly(const std::string &command) {
  const int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two key pairs minisign made for the whole suite.
struct Keys {
  std::string folder, publisher, other, error;
};
Keys *keys = nullptr;

// The public key's line (the second of minisign's key file).
std::string KeyLine(const std::string &file) {
  std::istringstream in(ReadFile(file));
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  return line;
}

// text signed by minisign with a key pair of the suite, its trusted
// comment "version=<version>".
std::string Sign(const std::string &text, const std::string &version, const std::string &pair) {
  const std::string f = keys->folder + "/";
  std::ofstream(f + "manifest", std::ios::binary | std::ios::trunc) << text;
  if (!RunQuietly("minisign -S -s " + f + pair + ".sec -m " + f + "manifest -x " + f +
                  "manifest.minisig -t 'version=" + version + "'"))
    return "<minisign failed>";
  return ReadFile(f + "manifest.minisig");
}

// The manifest the publisher's tool writes for a tree as it stands in the
// fake (a file 0644, a folder 0755).
Manifest ManifestOf(const std::map<std::string, std::string> &tree) {
  Manifest manifest;
  for (const auto &entry : tree) {
    ManifestEntry listed;
    listed.path = entry.first;
    for (char &c : listed.path)
      if (c == '\\') c = '/';
    if (entry.second == "<folder>") {
      listed.kind = EntryKind::Folder;
      listed.mode = 0755;
    } else {
      listed.kind = EntryKind::File;
      listed.mode = 0644;
      listed.size = entry.second.size();
      FileHash hash;
      StartFileHash(&hash);
      AddToFileHash(&hash, entry.second.data(), entry.second.size());
      FinishFileHash(&hash, listed.digest);
    }
    manifest.entries.push_back(listed);
  }
  return manifest;
}

ManifestEntry &Listed(Manifest *manifest, const std::string &path) {
  for (ManifestEntry &entry : manifest->entries)
    if (entry.path == path) return entry;
  throw std::out_of_range(path);
}

// What a case makes of the publisher's release before the run: the
// manifest's text (made from the new tree), what signs it, and the world.
struct Release {
  Manifest manifest = ManifestOf(kNewTree);
  std::string text;          // set: used in place of the manifest's own text
  std::string version = "2.0.0";
  std::string pair = "publisher";
  bool signature = true;     // a ".minisig" beside it
  bool manifestThere = true;
  std::function<void(std::string *)> afterSigning;  // the manifest's text, once signed
};

class SignedFolder : public FolderWorld {
 protected:
  static void SetUpTestSuite() {
    keys = new Keys;
    char folder[] = "/tmp/folder_signed_test.XXXXXX";
    if (!mkdtemp(folder)) {
      keys->error = "no temporary folder";
      return;
    }
    keys->folder = folder;
    const std::string f = keys->folder + "/";
    if (!RunQuietly("command -v minisign")) {
      keys->error = "no minisign (Debian package minisign)";
      return;
    }
    if (!RunQuietly("minisign -G -W -p " + f + "publisher.pub -s " + f + "publisher.sec") ||
        !RunQuietly("minisign -G -W -p " + f + "other.pub -s " + f + "other.sec")) {
      keys->error = "minisign made no keys";
      return;
    }
    keys->publisher = KeyLine(f + "publisher.pub");
    keys->other = KeyLine(f + "other.pub");
  }
  static void TearDownTestSuite() {
    if (!keys->folder.empty()) RunQuietly("rm -rf " + keys->folder);
    delete keys;
    keys = nullptr;
  }
  void SetUp() override {
    if (!keys->error.empty()) {
      if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
        FAIL() << keys->error;
      GTEST_SKIP() << keys->error;
    }
    FolderWorld::SetUp();
    fake::AddDirectory("C:\\Users");
    fake::AddDirectory("C:\\Users\\me");
    fake::AddDirectory("C:\\Users\\me\\AppData");
    unit::LayLocalAppData();
    publisher_ = ReadPublisherKey(keys->publisher);
  }
  // The release laid into the new folder as its publisher made it.
  void Publish(const Release &release) {
    std::string text = release.text.empty() ? ManifestText(release.manifest) : release.text;
    const std::string signature = Sign(text, release.version, release.pair);
    if (release.afterSigning) release.afterSigning(&text);
    if (release.manifestThere) fake::AddFile(std::string(kNew) + "\\updater-manifest.txt", text);
    if (release.signature)
      fake::AddFile(std::string(kNew) + "\\updater-manifest.txt.minisig", signature);
  }
  void Run() {
    fake::ClearTrace();
    RunFolderUpdateMode(kApp, kNew, start_, HostStart(), ProbationRequest(), publisher_);
  }
  // The new tree as published, manifest and signature with it.
  std::map<std::string, std::string> Published() const { return TreeAt(kNew); }
  PublisherKey publisher_;
};

std::string KeyId(const std::string &keyLine) { return KeyIdText(ReadPublisherKey(keyLine).key.keyId); }

TEST_F(SignedFolder, ASignedFolderGoesInWhoseEveryEntryIsListedAndItsVersionIsRecorded) {
  Publish(Release());
  const std::map<std::string, std::string> published = Published();
  Run();
  const Lines expected = SwappedLines({"SUCCESS: Signed by the publisher: C:\\Temp\\Tool-2, key " +
                                       KeyId(keys->publisher) + ", version 2.0.0"});
  EXPECT_EQ(Messages(), expected);
  EXPECT_EQ(TreeAt(kApp), published);
  Version highest;
  EXPECT_EQ(CheckVersion(kApp, publisher_.key, V(1, 9, 9), &highest), VersionVerdict::Older);
  EXPECT_EQ(VersionText(highest), "2.0.0");
}

TEST_F(SignedFolder, EachFileIsReadOnceWhereItStandsWithNoOneElseWritingIt) {
  Publish(Release());
  Run();
  // Hashed through a handle shared with readers only, opened once per file
  // for reading.
  for (const char *file : {"tool.exe", "lib\\core.dll", "lib\\extra.dll"}) {
    const std::string path = std::string(kNew) + "\\" + file;
    int readers = 0;
    for (const fake::Call &call : fake::CallsTo("CreateFileA"))
      if (Unquoted(call.args[0]) == path && call.args[1] == "0x80000000") {
        ++readers;
        EXPECT_EQ(call.args[2], "0x1") << call.Text();
      }
    EXPECT_EQ(readers, 1) << path << "\n" << fake::TraceText();
  }
}

struct Refusal {
  const char *what;
  std::function<void(Release *)> release;
  std::function<void()> world;  // after the release is laid out
  Lines lines;                  // between " Updating: ..." and the failed tail
};

const std::string kSigned = "SUCCESS: Signed by the publisher: C:\\Temp\\Tool-2, key <publisher>, version 2.0.0";
const std::string kNotSigned = "ERROR: Not signed by the publisher: C:\\Temp\\Tool-2, ";

const Refusal kRefusals[] = {
    {"the manifest missing", [](Release *r) { r->manifestThere = false; }, nullptr,
     {kNotSigned + "its manifest is missing"}},
    {"no signature", [](Release *r) { r->signature = false; }, nullptr,
     {kNotSigned + "its signature is missing"}},
    {"signed by another key", [](Release *r) { r->pair = "other"; }, nullptr,
     {kNotSigned + "signed by another key <other>"}},
    {"the manifest changed after signing",
     [](Release *r) { r->afterSigning = [](std::string *text) { (*text)[text->size() - 2] ^= 1; }; },
     nullptr, {kNotSigned + "the file is not the one signed"}},
    {"a signed text that is no manifest",
     [](Release *r) { r->text = "updater manifest 2\n"; }, nullptr,
     {kSigned, kNotSigned + "its manifest is not one: the manifest's heading is not its own at line 1"}},
    {"an entry listed is missing",
     [](Release *r) {
       ManifestEntry gone = Listed(&r->manifest, "lib/core.dll");
       gone.path = "lib/gone.dll";
       r->manifest.entries.push_back(gone);
     },
     nullptr, {kSigned, kNotSigned + "an entry listed is missing: lib/gone.dll"}},
    {"an entry not listed", nullptr,
     [] { fake::AddFile(std::string(kNew) + "\\lib\\planted.dll", "planted"); },
     {kSigned, kNotSigned + "an entry is not listed: lib/planted.dll"}},
    {"an entry of another kind",
     [](Release *r) {
       ManifestEntry &entry = Listed(&r->manifest, "lib/extra.dll");
       entry = ManifestEntry();
       entry.path = "lib/extra.dll";
       entry.kind = EntryKind::Folder;
       entry.mode = 0755;
     },
     nullptr, {kSigned, kNotSigned + "an entry is of another kind: lib/extra.dll"}},
    {"an entry of another size", nullptr,
     [] { fake::FindFile(std::string(kNew) + "\\lib\\core.dll")->content = "new core, longer"; },
     {kSigned, kNotSigned + "an entry's size differs: lib/core.dll"}},
    {"an entry of another mode",
     [](Release *r) { Listed(&r->manifest, "tool.exe").mode = 0444; }, nullptr,
     {kSigned, kNotSigned + "an entry's mode differs: tool.exe"}},
    {"an entry's bytes differ", nullptr,
     [] { fake::FindFile(std::string(kNew) + "\\lib\\core.dll")->content = "new cora"; },
     {kSigned, kNotSigned + "an entry's bytes are not the ones signed: lib/core.dll"}},
    {"a lower version than installed", [](Release *r) { r->version = "1.9.0"; },
     [] {
       // 2.0.0 was installed here with this key before.
       ASSERT_TRUE(RecordVersion(kApp, ReadPublisherKey(keys->publisher).key, V(2, 0, 0)));
     },
     {"ERROR: Older than the version installed: C:\\Temp\\Tool-2, version 1.9.0 below 2.0.0"}},
    {"an entry another user may write", nullptr,
     [] { fake::FindFile(std::string(kNew) + "\\lib\\core.dll")->othersMayChange = true; },
     {kSigned, kNotSigned + "C:\\Temp\\Tool-2\\lib\\core.dll may be written by another user"}},
    {"an entry of another user's", nullptr,
     [] { fake::FindFile(std::string(kNew) + "\\tool.exe")->owner = FileOwner::Other; },
     {kSigned, kNotSigned + "C:\\Temp\\Tool-2\\tool.exe may be written by another user"}},
    {"a folder another user may write", nullptr,
     [] { fake::FindFile(std::string(kNew) + "\\lib")->othersMayChange = true; },
     {kSigned, kNotSigned + "C:\\Temp\\Tool-2\\lib may be written by another user"}},
    {"the new folder another user may write", nullptr,
     [] { fake::FindFile(kNew)->othersMayChange = true; },
     {kSigned, kNotSigned + "C:\\Temp\\Tool-2 may be written by another user"}},
    {"a manifest another user may write", nullptr,
     [] { fake::FindFile(std::string(kNew) + "\\updater-manifest.txt")->othersMayChange = true; },
     {kNotSigned + "C:\\Temp\\Tool-2\\updater-manifest.txt may be written by another user"}},
    {"a manifest that is a link", nullptr,
     [] { fake::FindFile(std::string(kNew) + "\\updater-manifest.txt")->isLink = true; },
     {kNotSigned + "its manifest cannot be read"}},
    {"a file rewritten after it was hashed", nullptr,
     [] {
       // Between the hash and the rename (the new tree is given the old
       // folder's access once every file is hashed and flushed): the same
       // file, other bytes of the same size.
       fake::After("CopyFolderAccess", 1, [] {
         fake::File *core = fake::FindFile(std::string(kNew) + "\\lib\\core.dll");
         core->content = "new cora";
         core->lastWrite.dwLowDateTime += 1;
       });
     },
     {kSigned, kNotSigned + "C:\\Temp\\Tool-2\\lib\\core.dll changed after it was hashed"}},
    {"a file replaced after it was hashed", nullptr,
     [] {
       fake::After("CopyFolderAccess", 1, [] {
         const std::string core = std::string(kNew) + "\\lib\\core.dll";
         fake::RemoveFile(core);
         fake::AddFile(core, "new core");
       });
     },
     {kSigned, kNotSigned + "C:\\Temp\\Tool-2\\lib\\core.dll changed after it was hashed"}},
};

std::string Named(std::string line) {
  for (const auto &key : {std::make_pair(std::string("<publisher>"), &Keys::publisher),
                          std::make_pair(std::string("<other>"), &Keys::other)}) {
    const std::size_t at = line.find(key.first);
    if (at != std::string::npos) line.replace(at, key.first.size(), KeyId(keys->*key.second));
  }
  return line;
}

class SignedFolderRefusal : public SignedFolder, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SignedFolderRefusal, MovesNothingSaysWhyInOneLineAndStartsTheOldVersion) {
  Release release;
  if (GetParam().release) GetParam().release(&release);
  Publish(release);
  if (GetParam().world) GetParam().world();
  const std::map<std::string, std::string> published = Published();
  Run();
  Lines expected = {" Updating: C:\\Temp\\Tool-2, C:\\Programs\\Tool"};
  for (const std::string &line : GetParam().lines) expected.push_back(Named(line));
  expected.insert(expected.end(), kFailedTail.begin(), kFailedTail.end());
  EXPECT_EQ(Messages(), expected);
  EXPECT_EQ(TreeAt(kApp), kOldTree);
  EXPECT_EQ(fake::CountOf("MoveFileExA"), 0) << fake::TraceText();
  EXPECT_FALSE(fake::Exists(kStaging));
  EXPECT_FALSE(fake::Exists(Temp()));
  // The new folder stays where it was (a file changed by the case's
  // second user stays as they left it).
  EXPECT_TRUE(fake::Exists(std::string(kNew) + "\\tool.exe"));
}

INSTANTIATE_TEST_SUITE_P(SignedFolder, SignedFolderRefusal, ::testing::ValuesIn(kRefusals),
                         unit::ByWhat());

// Copied beside the application's folder (another volume): the bytes are
// hashed as they are copied, once, and a difference refuses the run before
// anything moves, the copy gone.
TEST_F(SignedFolder, ACopiedTreeIsHashedAsItIsCopied) {
  Publish(Release());
  for (const std::string &path : fake::Paths())
    if (path.compare(0, std::strlen(kNew), kNew) == 0) fake::FindFile(path)->volume = 2;
  const std::map<std::string, std::string> published = Published();
  Run();
  EXPECT_EQ(TreeAt(kApp), published);
  EXPECT_FALSE(fake::Exists(kNew));
  // Each file opened for reading once: the copy's own read.
  int readers = 0;
  for (const fake::Call &call : fake::CallsTo("CreateFileA"))
    if (Unquoted(call.args[0]) == std::string(kNew) + "\\lib\\core.dll" &&
        call.args[1] == "0x80000000")
      ++readers;
  EXPECT_EQ(readers, 1) << fake::TraceText();
}

TEST_F(SignedFolder, ACopiedTreeWhoseBytesDifferIsRefusedAndItsCopyDropped) {
  Publish(Release());
  for (const std::string &path : fake::Paths())
    if (path.compare(0, std::strlen(kNew), kNew) == 0) fake::FindFile(path)->volume = 2;
  fake::FindFile(std::string(kNew) + "\\lib\\extra.dll")->content = "new extrb";
  Run();
  ASSERT_GE(Messages().size(), 3u);
  EXPECT_EQ(Messages()[2], kNotSigned + "an entry's bytes are not the ones signed: lib/extra.dll");
  EXPECT_EQ(TreeAt(kApp), kOldTree);
  EXPECT_FALSE(fake::Exists(kStaging));
  EXPECT_EQ(fake::CountOf("MoveFileExA"), 0);
}

TEST_F(SignedFolder, AKeyThatIsNoKeyRefusesBeforeAnythingIsRead) {
  Publish(Release());
  publisher_ = ReadPublisherKey("not a key");
  Run();
  const Lines expected = {" Updating: C:\\Temp\\Tool-2, C:\\Programs\\Tool",
                          kNotSigned + "UPDATER_PUBLIC_KEY is not a minisign public key",
                          kFailedTail[0], kFailedTail[1], kFailedTail[2]};
  EXPECT_EQ(Messages(), expected);
  EXPECT_EQ(TreeAt(kApp), kOldTree);
}

// Without a key the manifest is the publisher's business alone: a folder
// with a broken one goes in as any folder does, its manifest never read.
TEST_F(SignedFolder, WithoutAKeyTheRunIsTodaysAndNoManifestIsRead) {
  Release release;
  release.text = "not a manifest\n";
  Publish(release);
  const std::map<std::string, std::string> published = Published();
  publisher_ = PublisherKey();
  Run();
  const Lines expected = SwappedLines();
  EXPECT_EQ(Messages(), expected);
  EXPECT_EQ(TreeAt(kApp), published);
  EXPECT_EQ(fake::CountOf("ReadFile"), 0) << fake::TraceText();
  EXPECT_FALSE(fake::Exists(std::string(unit::kStateFolder) + "\\highest-versions"));
}

}  // namespace folder_signed_test
