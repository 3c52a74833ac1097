// A signed file update over the fake: the new file goes in only as the
// publisher's key signed it and never below the version installed; every
// refusal moves nothing, frees the "000" name and starts the old version.
// Keys and signatures are made here with libsodium in minisign's layout.
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/modes.h"
#include "app/publisher.h"
#include "files/signed_version.h"
#include "files/version_record.h"
#include "state_folder.h"
#include "versions.h"
#include "world.h"

namespace signed_file_test {

using unit::Lines;
using unit::Messages;
using unit::V;

const char kHost[] = "C:\\Host\\host.exe";
const char kNew[] = "C:\\Temp\\new.exe";
const char kSig[] = "C:\\Temp\\new.exe.minisig";
const char kBytes[] = "new program, signed";

// Encodes with libsodium's original Base64 alphabet, padding included; for example, the 42-byte
// key blob ("Ed", the 8-byte id and the 32-byte public key) becomes 56 characters.
std::string Base64(const std::string &bytes) {
  std::vector<char> text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char *>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL that sodium_bin2base64 writes, so building the
  // string from data() stops just before it.
  return text.data();
}

// A publisher's key pair, with minisign's key line.
struct Publisher {
  // Filled with one repeated byte, so Ours() and Theirs() carry different ids and a signature's
  // key id shows whose key made it.
  std::string id;  // 8 bytes
  unsigned char pk[crypto_sign_ed25519_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_ed25519_SECRETKEYBYTES];
  // Each Publisher gets a fresh Ed25519 pair, so keys differ from one test binary run to the next;
  // tests compare against pk and IdText() rather than fixed text.
  explicit Publisher(char idByte) : id(8, idByte) { crypto_sign_ed25519_keypair(pk, sk); }
  std::string KeyLine() const {
    // Lays out the key as the algorithm tag "Ed", then the id, then the public key, all Base64 in
    // one line; ReadPublisherKey and the environment-variable tests read this same line.
    return Base64("Ed" + id + std::string(reinterpret_cast<const char *>(pk), sizeof pk));
  }
  // Signs with the secret key and returns the raw 64-byte signature, not Base64, so Sign can both
  // embed it and sign over it again.
  std::string Detached(const std::string &message) const {
    unsigned char signature[crypto_sign_ed25519_BYTES];
    crypto_sign_ed25519_detached(signature, nullptr,
                                 reinterpret_cast<const unsigned char *>(message.data()),
                                 message.size(), sk);
    return std::string(reinterpret_cast<const char *>(signature), sizeof signature);
  }
  // minisign's four lines: "ED" over the BLAKE2b-512 of the bytes, or the
  // legacy "Ed" over the bytes themselves.
  std::string Sign(const std::string &bytes, const std::string &comment, bool legacy = false) const {
    // Starts as the file's own bytes, which is what a legacy signature covers.
    std::string signed_ = bytes;
    if (!legacy) {
      unsigned char digest[64];
      // crypto_generichash with a 64-byte output and no key is BLAKE2b-512, the prehash the "ED"
      // form signs instead of the whole file.
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(bytes.data()),
                         bytes.size(), nullptr, 0);
      signed_.assign(reinterpret_cast<const char *>(digest), sizeof digest);
    }
    // The file signature is made first because the global signature on the fourth line covers it
    // joined with the trusted comment.
    const std::string signature = Detached(signed_);
    // The second line ties the signature to this publisher's id, and the fourth signs the
    // signature followed by the comment text. Editing the comment therefore breaks only the global
    // signature, which the "trusted comment changed" case relies on.
    return "untrusted comment: signature from the test\n" +
           Base64((legacy ? "Ed" : "ED") + id + signature) + "\ntrusted comment: " + comment +
           "\n" + Base64(Detached(signature + comment)) + "\n";
  }
  PublisherKey Key() const { return ReadPublisherKey(KeyLine()); }
  // Copies kKeyIdBytes bytes out of the 8-byte id, so kKeyIdBytes must not exceed 8.
  std::string IdText() const {
    std::uint8_t keyId[kKeyIdBytes];
    std::memcpy(keyId, id.data(), sizeof keyId);
    return KeyIdText(keyId);
  }
};

// sodium_init returns 0 on first success and 1 when already set up, so only a negative result
// aborts; calling it again for Theirs() is harmless.
const Publisher &Made(char idByte) {
  // Key generation draws on the library's random source, set up here.
  if (sodium_init() < 0) std::abort();
  // Allocated once and never freed, so the references kept by Ours() and Theirs() stay valid
  // across every test in the binary.
  return *new Publisher(idByte);
}
const Publisher &Ours() {
  // A function-local static, so the pair is generated on first use and reused by every case,
  // including the static case tables.
  static const Publisher &publisher = Made('\x11');
  return publisher;
}
const Publisher &Theirs() {
  static const Publisher &publisher = Made('\x22');
  return publisher;
}

class SignedWorld : public unit::LoggedWorld {
 protected:
  // Every test starts with the old program at kHost and the new file beside a signature by Ours()
  // whose trusted comment says version 2.0.0, the version the accepted cases expect.
  void SetUp() override {
    LoggedWorld::SetUp();
    unit::LayLocalAppData();
    fake::AddDirectory("C:\\Host");
    fake::AddDirectory("C:\\Temp");
    fake::AddFile(kHost, "old program");
    fake::AddFile(kNew, kBytes);
    fake::AddFile(kSig, Ours().Sign(kBytes, "timestamp:1 file:new.exe version=2.0.0"));
    fake::AddFile("C:\\App\\handle.exe", "tool");
    // Clears the trace so that checks on calls see only the run, not this arrangement.
    fake::ClearTrace();
  }
  // What stands in the host's folder: the "000" name must be gone again
  // after a refusal, and no staging copy left.
  static Lines HostFolder() {
    Lines names;
    for (const std::string &path : fake::Paths())
      if (path.compare(0, 8, "C:\\Host\\") == 0) names.push_back(path);
    return names;
  }
  static Lines Refused(const std::string &line) {
    // The five messages every refusal must produce, in order: the update line, the one reason, the
    // failure notice, the restart of the old program and the closing success line.
    return {" Updating: C:\\Temp\\new.exe, C:\\Host\\host.exe", line,
            " Update failed - attempting restart of original app.", " Starting: C:\\Host\\host.exe",
            "SUCCESS: Update complete."};
  }
  static Lines Opened() {
    Lines files;
    // Argument 2 of ShellExecuteA is the file opened, which the trace records quoted.
    for (const fake::Call &c : fake::CallsTo("ShellExecuteA")) files.push_back(c.args.at(2));
    return files;
  }
};

// ---- one refusal per reason -------------------------------------------------------

struct RefusalCase {
  const char *what;
  // Changes the key or the fake file system before the run; the test passes a copy of
  // Ours().Key(), so key cases replace it wholesale.
  void (*arrange)(PublisherKey *key);
  std::string line;  // the one refusal line
};

const std::string kNotSigned = "ERROR: Not signed by the publisher: C:\\Temp\\new.exe, ";

// Overwrites the signature file in place, keeping its owner and flags as SetUp left them.
void PutSignature(const std::string &text) { fake::FindFile(kSig)->content = text; }

// The line for each case is built once at static initialisation, so the "another key" entry
// already creates Theirs() and its id here.
const RefusalCase kRefusals[] = {
    {"key not valid", [](PublisherKey *key) { *key = ReadPublisherKey("RWQ not a key"); },
     kNotSigned + "UPDATER_PUBLIC_KEY is not a minisign public key"},
    {"key empty", [](PublisherKey *key) { *key = ReadPublisherKey(""); },
     kNotSigned + "UPDATER_PUBLIC_KEY is not a minisign public key"},
    {"key not valid and no signature",
     [](PublisherKey *key) {
       *key = ReadPublisherKey("");
       fake::RemoveFile(kSig);
     },
     kNotSigned + "UPDATER_PUBLIC_KEY is not a minisign public key"},
    {"no signature", [](PublisherKey *) { fake::RemoveFile(kSig); },
     kNotSigned + "its signature is missing"},
    {"signature a link", [](PublisherKey *) { fake::FindFile(kSig)->isLink = true; },
     kNotSigned + "its signature cannot be read"},
    {"signature a folder",
     [](PublisherKey *) {
       // Removed first and then added as a directory, so the path exists but is a folder rather
       // than a file.
       fake::RemoveFile(kSig);
       fake::AddDirectory(kSig);
     },
     kNotSigned + "its signature cannot be read"},
    {"signature another user's", [](PublisherKey *) { fake::FindFile(kSig)->owner = FileOwner::Other; },
     kNotSigned + "its signature cannot be read"},
    {"signature others may change",
     [](PublisherKey *) { fake::FindFile(kSig)->othersMayChange = true; },
     kNotSigned + "its signature cannot be read"},
    {"signature too large",
     [](PublisherKey *) { fake::FindFile(kSig)->content += std::string(kSignatureMostBytes, '\n'); },
     kNotSigned + "its signature cannot be read"},
    // Measured within the bound, then grown before it is read: the read
    // itself stops at the bound.
    {"signature grown after it was measured",
     [](PublisherKey *) {
       fake::After("OthersMayChange", 1, [] {
         // Appends a full bound of newlines, so whatever the original size, the file exceeds
         // kSignatureMostBytes once grown.
         fake::FindFile(kSig)->content += std::string(kSignatureMostBytes, '\n');
       });
     },
     kNotSigned + "its signature cannot be read"},
    {"signature not minisign's", [](PublisherKey *) { PutSignature("untrusted comment: x\nnope\n"); },
     kNotSigned + "its signature is not a minisign signature"},
    {"one byte flipped",
     [](PublisherKey *) { fake::FindFile(kNew)->content[3] ^= 0x01; },
     kNotSigned + "the file is not the one signed"},
    {"file cut", [](PublisherKey *) { fake::FindFile(kNew)->content.pop_back(); },
     kNotSigned + "the file is not the one signed"},
    {"another key",
     [](PublisherKey *) { PutSignature(Theirs().Sign(kBytes, "version=2.0.0")); },
     kNotSigned + "signed by another key " + Theirs().IdText()},
    {"another file signed",
     [](PublisherKey *) { PutSignature(Ours().Sign("another file", "version=2.0.0")); },
     kNotSigned + "the file is not the one signed"},
    {"trusted comment changed",
     [](PublisherKey *) {
       std::string text = Ours().Sign(kBytes, "version=2.0.0");
       // 13 is the length of "version=2.0.0"; the first match is in the trusted comment line,
       // since the Base64 lines can never contain "version".
       text.replace(text.find("version=2.0.0"), 13, "version=9.0.0");
       PutSignature(text);
     },
     kNotSigned + "the trusted comment is not the one signed"},
    {"no version signed",
     [](PublisherKey *) { PutSignature(Ours().Sign(kBytes, "timestamp:1 file:new.exe")); },
     kNotSigned + "the trusted comment has no version"},
    {"new file another user's", [](PublisherKey *) { fake::FindFile(kNew)->owner = FileOwner::Other; },
     kNotSigned + "it may be written by another user"},
    {"new file others may change",
     [](PublisherKey *) { fake::FindFile(kNew)->othersMayChange = true; },
     kNotSigned + "it may be written by another user"},
    {"new file open for writing",
     [](PublisherKey *) {
       // Another holder keeps write access open and shares read and write, so the run can open the
       // file but must see that a writer is present.
       fake::FindFile(kNew)->HeldBy(os::GENERIC_WRITE, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE);
     },
     kNotSigned + "it is open for writing"},
    {"legacy signature over a file too large",
     [](PublisherKey *) {
       // Growing past the bound pads with zero bytes; the refusal must come from the size alone,
       // before the signature over the original bytes is compared.
       fake::FindFile(kNew)->content.resize(kLegacySignedMostBytes + 1);
       PutSignature(Ours().Sign(kBytes, "version=2.0.0", true));
     },
     kNotSigned + "a legacy signature over a file too large to read whole"},
    {"version below the one installed",
     [](PublisherKey *key) { ASSERT_TRUE(RecordVersion(kHost, key->key, V(2, 0, 1))); },
     "ERROR: Older than the version installed: C:\\Temp\\new.exe, version 2.0.0 below 2.0.1"},
    {"versions installed unreadable",
     [](PublisherKey *) {
       fake::AddDirectory(std::string(unit::kStateFolder));
       fake::FindFile(std::string(unit::kStateFolder))->othersMayChange = true;
     },
     "ERROR: The versions installed before cannot be read: C:\\Temp\\new.exe"},
};

class Refusal : public SignedWorld, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, MovesNothingFreesTheTempNameAndStartsTheOldVersion) {
  // Each case starts from the valid key, so exactly one thing differs from a run that would
  // succeed.
  PublisherKey key = Ours().Key();
  GetParam().arrange(&key);
  // Captured after arrange, so cases that flip or cut the new file are compared against their own
  // changed bytes.
  const std::string newBytes = fake::Content(kNew);
  fake::ClearTrace();
  RunUpdateMode(kHost, kNew, ProbationRequest(), key);
  EXPECT_EQ(Messages(), Refused(GetParam().line));
  EXPECT_EQ(fake::Content(kHost), "old program");
  EXPECT_EQ(fake::Content(kNew), newBytes) << "the new version stays where it was";
  // Only kHost may remain: the temporary "000" name and any staging copy must both be gone.
  EXPECT_EQ(HostFolder(), Lines{kHost}) << "no \"000\" name, no staging copy";
  EXPECT_EQ(Opened(), Lines{"\"" + std::string(kHost) + "\""});
  EXPECT_TRUE(fake::CallsTo("MoveFileExA").empty()) << fake::TraceText();
}

INSTANTIATE_TEST_SUITE_P(SignedFile, Refusal, ::testing::ValuesIn(kRefusals), unit::ByWhat());

// ---- what goes in ---------------------------------------------------------------

struct AcceptCase {
  const char *what;
  void (*arrange)(PublisherKey *key);
};

// Each case leaves the signed version at 2.0.0 and changes only what is already recorded or where
// the file lies.
const AcceptCase kAccepted[] = {
    {"first version", [](PublisherKey *) {}},
    {"same version as installed",
     [](PublisherKey *key) { ASSERT_TRUE(RecordVersion(kHost, key->key, V(2, 0, 0))); }},
    {"higher version than installed",
     [](PublisherKey *key) { ASSERT_TRUE(RecordVersion(kHost, key->key, V(1, 9, 99))); }},
    {"another key's higher record",
     [](PublisherKey *) { ASSERT_TRUE(RecordVersion(kHost, Theirs().Key().key, V(9, 0, 0))); }},
    {"legacy signature",
     [](PublisherKey *) { PutSignature(Ours().Sign(kBytes, "version=2.0.0", true)); }},
    {"from another volume, hashed as it is copied",
     [](PublisherKey *) {
       // Moving the folder and the file to volume 2 makes the move cross volumes, so the update
       // must copy the file rather than rename it.
       fake::FindFile("C:\\Temp")->volume = 2;
       fake::FindFile(kNew)->volume = 2;
     }},
    {"read-only, copied as Windows flushes no reader",
     [](PublisherKey *) { fake::FindFile(kNew)->readOnly = true; }},
};

class Accepted : public SignedWorld, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(Accepted, GoesInAndItsVersionIsRecorded) {
  PublisherKey key = Ours().Key();
  GetParam().arrange(&key);
  RunUpdateMode(kHost, kNew, ProbationRequest(), key);
  const Lines log = Messages();
  // Guards the index reads below: the signed line is log[1] and the rename line log[2].
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1], "SUCCESS: Signed by the publisher: C:\\Temp\\new.exe, key " + Ours().IdText() +
                        ", version 2.0.0");
  // rfind with start 0 is a starts-with test; the rest of the line names a generated temporary
  // path.
  EXPECT_EQ(log[2].rfind("SUCCESS: Renamed: C:\\Host\\host.exe to ", 0), 0u) << log[2];
  EXPECT_EQ(log.back(), "SUCCESS: Update complete.");
  for (const std::string &line : log) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  EXPECT_EQ(fake::Content(kHost), kBytes);
  // Asking about 1.0.0 returns Older and reports the highest version recorded under this key,
  // which must now be 2.0.0 even where 1.9.99 was recorded before.
  Version highest;
  EXPECT_EQ(CheckVersion(kHost, key.key, V(1, 0, 0), &highest), VersionVerdict::Older);
  EXPECT_EQ(VersionText(highest), "2.0.0") << "recorded once it stands";
}

INSTANTIATE_TEST_SUITE_P(SignedFile, Accepted, ::testing::ValuesIn(kAccepted), unit::ByWhat());

// ---- the bytes hashed are the bytes that go in -----------------------------------

class SignedSwap : public SignedWorld {};

TEST_F(SignedSwap, TheNewFileIsHeldWithoutWriteSharingUntilMove2) {
  RunUpdateMode(kHost, kNew, ProbationRequest(), Ours().Key());
  const std::string trace = fake::TraceText();
  // 0xC0000000 asks for read and write, and share mode 0x5 is read plus delete, leaving write
  // sharing out, so no one else can write while the bytes are hashed and moved.
  const std::size_t held = trace.find("CreateFileA(\"C:\\Temp\\new.exe\", 0xC0000000, 0x5,");
  const std::size_t move2 = trace.find("MoveFileExA(\"C:\\Temp\\new.exe\", \"C:\\Host\\host.exe\"");
  ASSERT_NE(held, std::string::npos) << trace;
  ASSERT_NE(move2, std::string::npos) << trace;
  EXPECT_LT(held, move2);
  // No other open of the new file that reads or writes it: one pass,
  // through the hold, which is closed only once move 2 is done.
  for (const char *access : {"\", 0x8", "\", 0x4", "\", 0xC"})
    EXPECT_EQ(trace.find("CreateFileA(\"C:\\Temp\\new.exe" + std::string(access), held + 1),
              std::string::npos)
        << trace;
  // The trace line ends with " = h<n>"; skipping the three characters " = " leaves the handle text
  // up to the line's end, for example "h7".
  const std::string handle = trace.substr(trace.find(" = h", held) + 3,
                                          trace.find('\n', held) - trace.find(" = h", held) - 3);
  // The held handle must close only after move 2, so the name cannot be reopened for writing
  // between hash and move.
  EXPECT_GT(trace.find("CloseHandle(" + handle + ")"), move2) << handle << "\n" << trace;
  EXPECT_EQ(fake::Content(kHost), kBytes);
}

// Bytes written while it is hashed (Linux has no share mode that keeps a
// writer out) show in the file's times: refused, nothing moved.
TEST_F(SignedSwap, AFileChangedWhileHashedIsRefused) {
  // Bumping the low half of the last-write time after the first flush imitates a write that the
  // share mode could not keep out; the run compares the times it saw when hashing.
  fake::After("FlushFileBuffers", 1, [] { fake::FindFile(kNew)->lastWrite.dwLowDateTime += 1; });
  RunUpdateMode(kHost, kNew, ProbationRequest(), Ours().Key());
  EXPECT_EQ(Messages(), Refused(kNotSigned + "it changed after it was hashed"));
  EXPECT_EQ(fake::Content(kHost), "old program");
  EXPECT_EQ(HostFolder(), Lines{kHost});
}

TEST_F(SignedSwap, ACopyChangedWhileCopiedIsRefusedAndDropped) {
  fake::FindFile("C:\\Temp")->volume = 2;
  fake::FindFile(kNew)->volume = 2;
  // The change lands after the third ReadFile, in the middle of the cross-volume copy, and the
  // half-made staging copy must be removed.
  fake::After("ReadFile", 3, [] { fake::FindFile(kNew)->lastWrite.dwLowDateTime += 1; });
  RunUpdateMode(kHost, kNew, ProbationRequest(), Ours().Key());
  EXPECT_EQ(Messages(), Refused(kNotSigned + "it changed after it was hashed"));
  EXPECT_EQ(HostFolder(), Lines{kHost}) << "the staging copy is dropped";
}

// From another volume our copy is what goes in: the copy, and the folder
// that holds its name, flushed before move 1 frees the target's name.
TEST_F(SignedSwap, ACopyAndItsNameAreFlushedBeforeMove1) {
  fake::FindFile("C:\\Temp")->volume = 2;
  fake::FindFile(kNew)->volume = 2;
  RunUpdateMode(kHost, kNew, ProbationRequest(), Ours().Key());
  ASSERT_EQ(fake::Content(kHost), kBytes) << fake::TraceText();
  std::map<std::string, std::string> opened;  // handle, the path it was opened on
  Lines flushed;
  bool moved = false;
  for (const fake::Call &c : fake::Trace()) {
    // Maps each returned handle to the quoted path it opened, so a flush can be traced back to its
    // file.
    if (c.name == "CreateFileA") opened[c.result] = c.args.at(0);
    // Turns true at move 1, the rename of the host away; only flushes before it count.
    moved = moved || (c.name == "MoveFileExA" && c.args.at(0) == "\"C:\\Host\\host.exe\"");
    // The host's folder's own (the record of the moves is the state folder's).
    if (c.name == "FlushFileBuffers" && c.result == "1" && !moved &&
        opened[c.args.at(0)].rfind("\"C:\\Host\\", 0) == 0)
      flushed.push_back(opened[c.args.at(0)]);
  }
  ASSERT_TRUE(moved) << fake::TraceText();
  // The staging copy must be flushed first, then the host's folder itself, opened as "C:\Host\".
  EXPECT_EQ(flushed, (Lines{"\"C:\\Host\\~host.exe.updater-staging\"", "\"C:\\Host\\\""}))
      << fake::TraceText();
}

// Another file put at the new file's name after its hash (a second user's
// rename into a folder they may write): refused before the first move.
TEST_F(SignedSwap, AnotherFileAtTheNameAfterTheHashIsRefusedBeforeMove1) {
  // The record of versions is first asked for once the hash is checked.
  fake::AfterMatching(
      "GetEnvironmentVariableA",
      [](const std::vector<std::string> &args) { return args.at(0) == "\"LOCALAPPDATA\""; },
      [] {
        // Runs when LOCALAPPDATA is first read, which comes after the hash check, so the swap
        // falls between signature approval and the first move.
        fake::RemoveFile(kNew);
        fake::AddFile(kNew, "a stranger's program");
      });
  RunUpdateMode(kHost, kNew, ProbationRequest(), Ours().Key());
  const Lines log = Messages();
  // Six lines: the five refusal lines plus the earlier signed-by-publisher success line.
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[1].rfind("SUCCESS: Signed by the publisher:", 0), 0u) << log[1];
  EXPECT_EQ(log[2], kNotSigned + "it changed after it was hashed");
  EXPECT_EQ(fake::Content(kHost), "old program");
  EXPECT_EQ(HostFolder(), Lines{kHost});
  EXPECT_TRUE(fake::CallsTo("MoveFileExA").empty()) << fake::TraceText();
}

// ---- without a key -----------------------------------------------------------------

// Without a key the run neither reads a signature nor holds the file: its
// calls are those of a run where no signature lies beside the new file.
// The "000" name's three hex digits come from the process's one generator,
// which runs on from run to run: masked.
std::string Masked(std::string text) {
  const std::vector<fake::Call> calls = fake::CallsTo("GetTempFileNameA");
  if (calls.empty()) return text;
  // The trace quotes the prefix, so the three characters after the opening quote are taken.
  const std::string prefix = calls[0].args.at(1).substr(1, 3);
  for (const std::string &was : {"\"" + prefix + "\"", prefix + "0001.tmp"})
    for (std::size_t at; (at = text.find(was)) != std::string::npos;)
      text.replace(at, 3 + (was[0] == '"'), was[0] == '"' ? "\"{T}" : "{T}");
  return text;
}
std::string MaskedTrace() { return Masked(fake::TraceText()); }
Lines MaskedMessages() {
  Lines lines = Messages();
  for (std::string &line : lines) line = Masked(line);
  return lines;
}

TEST_F(SignedSwap, WithoutAKeyTheRunIsCallForCallTheSame) {
  PutSignature("not even a signature");
  // No key is passed, so the unsigned update runs even with a junk signature beside it.
  RunUpdateMode(kHost, kNew);
  const std::string withSignature = MaskedTrace();
  const Lines linesWith = MaskedMessages();
  const std::string installed = fake::Content(kHost);

  // Rebuilds the fake files so the second run starts as the first did, this time with no signature
  // file at all.
  SetUp();
  fake::RemoveFile(kSig);
  fake::ClearTrace();
  RunUpdateMode(kHost, kNew);
  EXPECT_EQ(MaskedTrace(), withSignature);
  EXPECT_EQ(MaskedMessages(), linesWith);
  EXPECT_EQ(installed, kBytes);
  // Neither the signature file nor the version record may appear in any call without a key.
  EXPECT_EQ(withSignature.find("minisig"), std::string::npos);
  EXPECT_EQ(withSignature.find("highest-versions"), std::string::npos);
}

// ---- the key from the environment ---------------------------------------------------

struct KeyCase {
  const char *what;
  bool set;
  const char *value;  // nullptr: our key line
  // asked means the variable was present, even if empty; valid means it parsed as a key.
  bool asked, valid;
};

const KeyCase kKeys[] = {
    {"unset", false, "", false, false},
    {"set to nothing", true, "", true, false},
    {"not a key", true, "RWQ garbage", true, false},
    {"the key line", true, nullptr, true, true},
};

class TakenKey : public unit::World, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(TakenKey, ReadOnceAndRemovedFromTheEnvironment) {
  const KeyCase &c = GetParam();
  // The key line is made at run time, since a fresh pair exists only once Ours() has run.
  const std::string value = c.value != nullptr ? c.value : Ours().KeyLine();
  if (c.set) fake::SetEnv(kPublicKeyVariable, value);
  const PublisherKey key = TakePublisherKey();
  EXPECT_EQ(key.asked, c.asked);
  EXPECT_EQ(key.valid, c.valid);
  if (c.valid) {
    EXPECT_EQ(std::memcmp(key.key.key, Ours().pk, kPublicKeyBytes), 0);
  }
  char buffer[8];
  // A present non-empty value would report its length even when it does not fit in 8 bytes, so 0
  // shows the variable is gone after the one read.
  EXPECT_EQ(os::GetEnvironmentVariableA(kPublicKeyVariable, buffer, sizeof buffer), 0u)
      << "nothing the run starts inherits it";
}

INSTANTIATE_TEST_SUITE_P(SignedFile, TakenKey, ::testing::ValuesIn(kKeys), unit::ByWhat());

}  // namespace signed_file_test
