// The publisher's signature, checked against keys and signatures that
// Debian's minisign makes here, in the test: what a publisher's tool
// writes is what the check reads, and a change to any signed byte is told
// apart from a good signature, and said why.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/signature.h"

namespace signature_test {

// Reads a whole file as raw bytes. A path that cannot be opened gives an empty string rather than
// an error, so a missing minisign output shows up later as a parse failure.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates or creates the file and writes the bytes unchanged. A failed write is silent, as with
// ReadFile.
void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What minisign made for the whole suite: two key pairs, the new version
// signed both ways, and another file signed.
struct Made {
  // Empty until mkdtemp succeeds. TearDownTestSuite removes the folder only when this is set.
  std::string folder;
  std::string key;       // the publisher's key file (comment and key line)
  std::string otherKey;  // another key pair's
  std::string file;      // the new version's bytes
  std::string otherFile;
  std::string signature;        // minisign 0.11's: "ED", version=2.0.0
  std::string legacySignature;  // minisign -l: "Ed"
  std::string otherFileSignature;
  // Non-empty once setup has stopped early. SetUp then skips or fails every test of the suite, so
  // no case reads the empty fields above.
  std::string error;  // why nothing was made
};

// Allocated by SetUpTestSuite and freed by TearDownTestSuite of each suite built on Signatures.
// The case tables' functions read it, so they may run only inside such a suite's tests.
Made *made = nullptr;

// The shell runs the command with all output discarded and stdin at /dev/null, so nothing can wait
// on a prompt. Success needs the shell to start (-1 otherwise), a normal exit, and status 0.
bool RunQuietly(const std::string &command) {
  const int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    made = new Made;
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
    // literal.
    char folder[] = "/tmp/signature_test.XXXXXX";
    if (!mkdtemp(folder)) {
      made->error = "no temporary folder";
      return;
    }
    made->folder = folder;
    const std::string f = made->folder + "/";
    // Checks that minisign is on the PATH before any real run, so the error says what is missing
    // instead of "minisign failed".
    if (!RunQuietly("command -v minisign")) {
      made->error = "no minisign (Debian package minisign)";
      return;
    }
    // A file of every byte value, over several of BLAKE2b's 128-byte blocks.
    for (unsigned i = 0; i < 300000; ++i) made->file += static_cast<char>((i * 7919u) >> 3);
    // Same first 1000 bytes as the new version, then different, so its signature is by the same
    // key over other bytes.
    made->otherFile = made->file.substr(0, 1000) + "other";
    WriteFile(f + "app", made->file);
    WriteFile(f + "other", made->otherFile);
    // Order matters: both key pairs come first, then three signatures, all made with key.sec. -W
    // makes keys without a password, which the closed stdin needs. -l makes the legacy form,
    // written by -x to app.legacy. The others go to minisign's default NAME.minisig. other.sec
    // signs nothing: that pair only supplies a foreign public key.
    if (!RunQuietly("minisign -G -W -p " + f + "key.pub -s " + f + "key.sec") ||
        !RunQuietly("minisign -G -W -p " + f + "other.pub -s " + f + "other.sec") ||
        !RunQuietly("minisign -S -s " + f + "key.sec -m " + f + "app -t 'version=2.0.0'") ||
        !RunQuietly("minisign -S -l -s " + f + "key.sec -m " + f + "app -x " + f +
             "app.legacy -t 'version=2.0.0'") ||
        !RunQuietly("minisign -S -s " + f + "key.sec -m " + f + "other -t 'version=2.0.0'")) {
      made->error = "minisign failed";
      return;
    }
    made->key = ReadFile(f + "key.pub");
    made->otherKey = ReadFile(f + "other.pub");
    made->signature = ReadFile(f + "app.minisig");
    made->legacySignature = ReadFile(f + "app.legacy");
    made->otherFileSignature = ReadFile(f + "other.minisig");
  }
  static void TearDownTestSuite() {
    // made is never null here, since SetUpTestSuite allocates it before anything can fail.
    if (!made->folder.empty()) RunQuietly("rm -rf " + made->folder);
    delete made;
    made = nullptr;
  }
  // With CI=true a missing tool or failed run is a failure, not a quiet skip. FAIL() returns from
  // SetUp, so the skip below is not reached then.
  void SetUp() override {
    if (made->error.empty()) return;
    const char *ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << made->error;
    GTEST_SKIP() << made->error;
  }
};

// A text that does not parse records a failure but still returns a default key, so the test goes
// on and reports its other checks.
PublicKey KeyOf(const std::string &text) {
  PublicKey key;
  EXPECT_TRUE(ParsePublicKey(text, &key)) << text;
  return key;
}

Signature SignatureOf(const std::string &text) {
  Signature signature;
  EXPECT_TRUE(ParseSignature(text, &signature)) << text;
  return signature;
}

// The text's line n (from 0), without its LF.
std::string LineOf(const std::string &text, int n) {
  // Reads n+1 lines and keeps the last one. getline splits only at LF, so a CR before it stays in
  // the line.
  std::istringstream lines(text);
  std::string line;
  for (int i = 0; i <= n; ++i) std::getline(lines, line);
  return line;
}

// Every line is written back ending in LF, even a last line that had none. An n past the last line
// changes nothing, and an empty replacement leaves an empty line rather than dropping it.
std::string WithLine(const std::string &text, int n, const std::string &replacement) {
  std::istringstream lines(text);
  std::string out, line;
  for (int i = 0; std::getline(lines, line); ++i) out += (i == n ? replacement : line) + "\n";
  return out;
}

// A base64 line's decoded byte at `at` changed, encoded again.
std::string Base64(const std::vector<unsigned char> &bytes) {
  // Standard base64 with '=' padding, three bytes to four characters. For example {0x4D} gives
  // v=0x4D0000, indices 19 and 16, so "TQ==".
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    text += alphabet[(v >> 18) & 63];
    text += alphabet[(v >> 12) & 63];
    text += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return text;
}

// Decodes six bits per character and emits a byte whenever eight are held. It stops at the first
// character outside the alphabet, so '=', CR and anything after are ignored, and leftover bits are
// dropped. For "TQ==": T=19, Q=16, v=1232 after 12 bits, and 1232>>4 gives 0x4D. High bits shifted
// out of v do not matter, because the cast keeps the low eight.
std::vector<unsigned char> Unbase64(const std::string &text) {
  std::vector<unsigned char> bytes;
  unsigned v = 0;
  int bits = 0;
  for (char c : text) {
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // strchr would find the alphabet's terminating NUL for a '\0' character, so NUL is turned away
    // first.
    const char *at = c ? std::strchr(alphabet, c) : nullptr;
    if (!at) break;
    v = (v << 6) | static_cast<unsigned>(at - alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<unsigned char>(v >> bits));
    }
  }
  return bytes;
}

// at() throws if the decoded line is shorter than `at`, failing the case loudly rather than
// writing past the end.
std::string WithByte(const std::string &line, std::size_t at, unsigned char value) {
  std::vector<unsigned char> bytes = Unbase64(line);
  bytes.at(at) = value;
  return Base64(bytes);
}

// The cases depend on re-encoding giving minisign's exact text, including padding, or a changed
// line would differ in more than the one byte.
TEST_F(Signatures, OwnBase64IsMinisignsOwn) {
  // The helpers above re-encode minisign's lines: they must give them back.
  EXPECT_EQ(Base64(Unbase64(LineOf(made->key, 1))), LineOf(made->key, 1));
  EXPECT_EQ(Base64(Unbase64(LineOf(made->signature, 1))), LineOf(made->signature, 1));
  EXPECT_EQ(Base64(Unbase64(LineOf(made->signature, 3))), LineOf(made->signature, 3));
}

TEST_F(Signatures, KeyIdIsTheOneMinisignNames) {
  // minisign's key file: "untrusted comment: minisign public key <ID>",
  // the id without leading zeros; the log pads it to 16 digits.
  const std::string comment = LineOf(made->key, 0);
  const PublicKey key = KeyOf(made->key);
  std::string id = KeyIdText(key.keyId);
  // Strips leading zeros but always keeps one digit. For example "00A1B2C3D4E5F607" loses two,
  // while an all-zero id stops at size-1 and keeps "0".
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_EQ(comment, "untrusted comment: minisign public key " + id);
  // The key line alone, as the run's environment will hand it, is the same key.
  const PublicKey line = KeyOf(LineOf(made->key, 1));
  EXPECT_EQ(KeyIdText(line.keyId), KeyIdText(key.keyId));
  // The 32 key bytes are compared as strings, so a difference in any byte shows in the message.
  EXPECT_EQ(std::string(line.key, line.key + kPublicKeyBytes), std::string(key.key, key.key + kPublicKeyBytes));
}

TEST_F(Signatures, MinisignsSignatureCarriesWhatWasSigned) {
  const Signature signature = SignatureOf(made->signature);
  // minisign's default "ED" form signs a hash of the file. The -l signature below is over the file
  // itself.
  EXPECT_TRUE(signature.prehashed);
  EXPECT_EQ(signature.trustedComment, "version=2.0.0");
  EXPECT_FALSE(SignatureOf(made->legacySignature).prehashed);
}

// ---- a table of what can befall the new version and its signature ----------

struct Case {
  // Shown by PrintTo and used as the test's name, so each must be a valid test name.
  const char *name;
  // What the check is given, made from what minisign made.
  std::string (*key)();
  // Plain function pointers, so the table can be a constant built before made exists. The
  // captureless lambdas convert to these and are called only when a test runs.
  std::string (*signature)();
  std::string (*file)();
  SignatureVerdict verdict;
};
// Lets GoogleTest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Only the key line, without its comment, as in the run's environment. KeyFileWhole passes the
// whole file.
std::string TheKey() { return LineOf(made->key, 1); }
std::string TheSignature() { return made->signature; }
std::string TheLegacySignature() { return made->legacySignature; }
std::string TheFile() { return made->file; }

// Each case turns minisign's outputs into one key, signature and file, and names the verdict the
// check must give. Good cases keep every signed byte. Every other case changes exactly one thing.
const Case kCases[] = {
    {"SignedVersion", TheKey, TheSignature, TheFile, SignatureVerdict::Good},
    {"LegacySignedVersion", TheKey, TheLegacySignature, TheFile, SignatureVerdict::Good},
    {"KeyFileWhole", [] { return made->key; }, TheSignature, TheFile, SignatureVerdict::Good},
    {"UntrustedCommentChanged", TheKey,
     [] { return WithLine(made->signature, 0, "untrusted comment: anything at all"); }, TheFile,
     SignatureVerdict::Good},
    {"SignatureWithCrLf", TheKey,
     [] {
       std::string text;
       // Rebuilds all four lines with CRLF endings, which the parser must accept like LF.
       for (int i = 0; i < 4; ++i) text += LineOf(made->signature, i) + "\r\n";
       return text;
     },
     TheFile, SignatureVerdict::Good},
    {"FlippedByte", TheKey, TheSignature,
     [] {
       std::string file = made->file;
       // Flips the lowest bit of one byte deep in the file. LegacyFlippedByte flips the top bit of
       // the first byte instead.
       file[123456] ^= 1;
       return file;
     },
     SignatureVerdict::FileNotSigned},
    {"LegacyFlippedByte", TheKey, TheLegacySignature,
     [] {
       std::string file = made->file;
       file[0] ^= 0x80;
       return file;
     },
     SignatureVerdict::FileNotSigned},
    {"CutFile", TheKey, TheSignature, [] { return made->file.substr(0, made->file.size() - 1); },
     SignatureVerdict::FileNotSigned},
    {"LongerFile", TheKey, TheSignature, [] { return made->file + '\0'; },
     SignatureVerdict::FileNotSigned},
    {"EmptyFile", TheKey, TheSignature, [] { return std::string(); }, SignatureVerdict::FileNotSigned},
    {"AnotherKey", [] { return LineOf(made->otherKey, 1); }, TheSignature, TheFile,
     SignatureVerdict::OtherKey},
    // Another key that claims the publisher's id: the key's bytes decide.
    {"AnotherKeyWithThePublishersId",
     [] {
       std::vector<unsigned char> other = Unbase64(LineOf(made->otherKey, 1));
       const std::vector<unsigned char> own = Unbase64(LineOf(made->key, 1));
       // Copies the publisher's bytes 2 to 9 over the other key's, so the id matches. The verdict
       // is FileNotSigned, not OtherKey, because the mismatching key bytes still fail the
       // signature.
       std::copy(own.begin() + 2, own.begin() + 10, other.begin() + 2);
       return Base64(other);
     },
     TheSignature, TheFile, SignatureVerdict::FileNotSigned},
    {"AnotherFilesSignature", TheKey, [] { return made->otherFileSignature; }, TheFile,
     SignatureVerdict::FileNotSigned},
    {"TrustedCommentChanged", TheKey,
     [] { return WithLine(made->signature, 2, "trusted comment: version=9.0.0"); }, TheFile,
     SignatureVerdict::CommentNotSigned},
    {"TrustedCommentCut", TheKey,
     [] { return WithLine(made->signature, 2, "trusted comment: version=2.0."); }, TheFile,
     SignatureVerdict::CommentNotSigned},
    {"GlobalSignatureFlipped", TheKey,
     [] {
       const std::string line = LineOf(made->signature, 3);
       // Flips the lowest bit of the global signature's decoded byte 10. The file signature stays
       // intact, so only the comment's check fails.
       return WithLine(made->signature, 3, WithByte(line, 10, Unbase64(line)[10] ^ 1));
     },
     TheFile, SignatureVerdict::CommentNotSigned},
    // Another signature's trusted comment and its good signature, put
    // beside this file's signature: the comment is bound to the signature.
    {"TrustedCommentOfAnotherSignature", TheKey,
     [] {
       // Both lines come from the other file's signature and are valid together. Beside this
       // file's signature line, they give CommentNotSigned.
       std::string text = WithLine(made->signature, 2, LineOf(made->otherFileSignature, 2));
       return WithLine(text, 3, LineOf(made->otherFileSignature, 3));
     },
     TheFile, SignatureVerdict::CommentNotSigned},
    // "ED" made "Ed": the signature taken as over the file itself.
    {"AlgorithmChangedToLegacy", TheKey,
     [] {
       const std::string line = LineOf(made->signature, 1);
       // Decoded byte 1 'D' becomes 'd', so the prehashed signature is checked as if over the
       // whole file and fails.
       return WithLine(made->signature, 1, WithByte(line, 1, 'd'));
     },
     TheFile, SignatureVerdict::FileNotSigned},
    {"AlgorithmChangedToPrehashed", TheKey,
     [] {
       const std::string line = LineOf(made->legacySignature, 1);
       return WithLine(made->legacySignature, 1, WithByte(line, 1, 'D'));
     },
     TheFile, SignatureVerdict::FileNotSigned},
    {"SignatureFlipped", TheKey,
     [] {
       const std::string line = LineOf(made->signature, 1);
       // Flips the bit of value 4 in the signature line's decoded byte 40, which lies inside the
       // file signature.
       return WithLine(made->signature, 1, WithByte(line, 40, Unbase64(line)[40] ^ 4));
     },
     TheFile, SignatureVerdict::FileNotSigned},
};

// Inherits Signatures' suite setup and skip rule, so the table's functions find made set.
class Verdicts : public Signatures, public ::testing::WithParamInterface<Case> {};

// Under Wine (the suite registered again with SIGNATURE_CHECK_EXE set):
// what MinGW's build of the check, over its own build of libsodium, says
// of the case's files; empty when it could not be run.
std::string WindowsVerdict(const Case &c) {
  const char *exe = std::getenv("SIGNATURE_CHECK_EXE");
  if (!exe) return std::string();
  // Each case writes its own three files, named after the case, into the suite's folder.
  const std::string base = made->folder + "/" + c.name;
  WriteFile(base + ".key", c.key());
  WriteFile(base + ".minisig", c.signature());
  WriteFile(base + ".file", c.file());
  // Wine's Z: drive maps the Unix root, so "/tmp/x" becomes 'Z:\tmp\x', single-quoted for the
  // shell.
  auto windows = [](const std::string &path) {
    std::string p = "Z:" + path;
    for (char &ch : p)
      if (ch == '/') ch = '\\';
    return "'" + p + "'";
  };
  const std::string command = "wine " + windows(exe) + " " + windows(base + ".key") + " " +
                              windows(base + ".minisig") + " " + windows(base + ".file") +
                              " 2>/dev/null </dev/null";
  std::string said;
  // Only stdout is read. If popen fails or Wine prints nothing, the result stays empty and
  // mismatches the expected verdict.
  if (FILE *out = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out)) said += buffer;
    pclose(out);
  }
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  return said;
}

TEST_P(Verdicts, AreTheOnesExpected) {
  const Case &c = GetParam();
  const PublicKey key = KeyOf(c.key());
  const Signature signature = SignatureOf(c.signature());
  const std::string file = c.file();
  EXPECT_EQ(VerdictText(VerifyFileBytes(key, signature, file.data(), file.size())),
            std::string(VerdictText(c.verdict)));
  if (std::getenv("SIGNATURE_CHECK_EXE")) {
    // signature_check appends " version " and the trusted version only for Good. Every Good case
    // carries version=2.0.0.
    const std::string version = c.verdict == SignatureVerdict::Good ? " version 2.0.0" : "";
    EXPECT_EQ(WindowsVerdict(c), VerdictText(c.verdict) + version) << "the Windows exe under Wine";
  }
  // A legacy signature is over the file's bytes, so there is no digest path to check.
  if (!signature.prehashed) return;
  // The same through the hash taken in pieces, as a file is read.
  FileHash hash;
  StartFileHash(&hash);
  // Pieces of 1, 4, 13, 40, 121, 364 bytes and so on, starting at 0, 1, 5, 18, 58 and 179. They
  // straddle block edges at many offsets. The last piece is clipped to what remains, and an empty
  // file adds nothing.
  for (std::size_t at = 0, piece = 1; at < file.size(); at += piece, piece = piece * 3 + 1)
    AddToFileHash(&hash, file.data() + at, std::min(piece, file.size() - at));
  std::uint8_t digest[kFileDigestBytes];
  FinishFileHash(&hash, digest);
  // The digest path must agree with the whole-bytes path on every prehashed case, bad ones
  // included.
  EXPECT_EQ(VerdictText(VerifyFileDigest(key, signature, digest)), std::string(VerdictText(c.verdict)));
}

INSTANTIATE_TEST_SUITE_P(Signed, Verdicts, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST_F(Signatures, LegacySignatureNeedsTheWholeFile) {
  // The digest's bytes do not matter: a legacy signature asks for the whole file.
  std::uint8_t digest[kFileDigestBytes] = {};
  EXPECT_EQ(VerifyFileDigest(KeyOf(made->key), SignatureOf(made->legacySignature), digest),
            SignatureVerdict::NeedsWholeFile);
}

// ---- texts that are no key or no signature --------------------------------

struct TextCase {
  const char *name;
  std::string (*text)();
};
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

// Each text must be refused. Together they show that no blank is trimmed, only one key line may
// follow the comment, the "untrusted comment:" word is required, and a trailing NUL is not
// ignored.
const TextCase kBadKeys[] = {
    {"Empty", [] { return std::string(); }},
    {"CommentAlone", [] { return LineOf(made->key, 0) + "\n"; }},
    {"LineCut", [] { return LineOf(made->key, 1).substr(0, 52); }},
    {"LineLonger", [] { return LineOf(made->key, 1) + "AAAA"; }},
    {"BlankBefore", [] { return " " + LineOf(made->key, 1); }},
    {"BlankAfter", [] { return LineOf(made->key, 1) + " "; }},
    {"NotBase64", [] { return "#" + LineOf(made->key, 1).substr(1); }},
    {"SecretKeyFile", [] { return ReadFile(made->folder + "/key.sec"); }},
    {"OtherPrefix", [] { return WithByte(LineOf(made->key, 1), 1, 'D'); }},
    {"CommentThenTwoKeys", [] { return made->key + LineOf(made->otherKey, 1) + "\n"; }},
    {"NoCommentWord", [] { return "comment\n" + LineOf(made->key, 1) + "\n"; }},
    {"SignatureFile", [] { return made->signature; }},
    {"Nul", [] { return LineOf(made->key, 1) + std::string(1, '\0'); }},
};

class BadKeys : public Signatures, public ::testing::WithParamInterface<TextCase> {};

TEST_P(BadKeys, AreNoKey) {
  PublicKey key;
  std::memset(key.key, 0x5A, sizeof key.key);
  EXPECT_FALSE(ParsePublicKey(GetParam().text(), &key));
}

INSTANTIATE_TEST_SUITE_P(Keys, BadKeys, ::testing::ValuesIn(kBadKeys),
                         [](const ::testing::TestParamInfo<TextCase> &info) { return info.param.name; });

const TextCase kBadSignatures[] = {
    {"Empty", [] { return std::string(); }},
    {"ThreeLines", [] { return made->signature.substr(0, made->signature.rfind('\n', made->signature.size() - 2) + 1); }},
    {"FifthLine", [] { return made->signature + "more\n"; }},
    {"NoUntrustedComment", [] { return WithLine(made->signature, 0, "comment: x"); }},
    {"NoTrustedCommentWord", [] { return WithLine(made->signature, 2, "trusted_comment: version=2.0.0"); }},
    {"SignatureLineCut", [] { return WithLine(made->signature, 1, LineOf(made->signature, 1).substr(0, 96)); }},
    {"SignatureLineNotBase64", [] { return WithLine(made->signature, 1, "!" + LineOf(made->signature, 1).substr(1)); }},
    {"GlobalSignatureCut", [] { return WithLine(made->signature, 3, LineOf(made->signature, 3).substr(0, 84)); }},
    {"GlobalSignatureMissing", [] { return WithLine(made->signature, 3, ""); }},
    {"OtherAlgorithm", [] { return WithLine(made->signature, 1, WithByte(LineOf(made->signature, 1), 1, 'X')); }},
    {"OtherFamily", [] { return WithLine(made->signature, 1, WithByte(LineOf(made->signature, 1), 0, 'e')); }},
    {"KeyFile", [] { return made->key; }},
    {"CarriageReturnInComment", [] { return WithLine(made->signature, 2, "trusted comment: version=2.0.0\rx"); }},
    {"Nul", [] { return made->signature + std::string(1, '\0'); }},
};

class BadSignatures : public Signatures, public ::testing::WithParamInterface<TextCase> {};

TEST_P(BadSignatures, AreNoSignature) {
  Signature signature;
  // A refused text must leave the output untouched, which the preset comment detects.
  signature.trustedComment = "untouched";
  EXPECT_FALSE(ParseSignature(GetParam().text(), &signature));
  EXPECT_EQ(signature.trustedComment, "untouched");
}

INSTANTIATE_TEST_SUITE_P(Signatures, BadSignatures, ::testing::ValuesIn(kBadSignatures),
                         [](const ::testing::TestParamInfo<TextCase> &info) { return info.param.name; });

// ---- the version the trusted comment carries ------------------------------

struct VersionCase {
  const char *name;
  const char *comment;
  // The expected text as VersionText writes it, with leading zeros gone.
  const char *version;  // nullptr: none is read
};
void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

// A version is read only as the word "version=" at the start or after whitespace, in lowercase,
// once in the comment. It needs three dot-separated parts of one to nine digits each, ending at
// whitespace or the comment's end.
const VersionCase kVersions[] = {
    {"Alone", "version=2.4.1", "2.4.1"},
    {"AmongWords", "timestamp:1700000000\tfile:app.exe\tversion=10.0.3 hashed", "10.0.3"},
    {"LeadingZeros", "version=01.002.0", "1.2.0"},
    {"NineDigits", "version=999999999.0.1", "999999999.0.1"},
    {"TenDigits", "version=1000000000.0.1", nullptr},
    {"TwoParts", "version=2.4", nullptr},
    {"FourParts", "version=2.4.1.7", nullptr},
    {"Suffix", "version=2.4.1-beta", nullptr},
    {"EmptyPart", "version=2..1", nullptr},
    {"Signed", "version=-2.4.1", nullptr},
    {"Empty", "version=", nullptr},
    {"TwoVersions", "version=2.4.1 version=2.4.1", nullptr},
    {"InsideAWord", "myversion=2.4.1", nullptr},
    {"CapitalWord", "Version=2.4.1", nullptr},
    {"NoComment", "", nullptr},
    {"TimestampOnly", "timestamp:1700000000\tfile:app.exe\thashed", nullptr},
};

// Needs no minisign, so it is not built on Signatures and is never skipped.
class Versions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(Versions, AreReadOnlyInTheirOneForm) {
  Version version;
  // A sentinel: a refused comment must not leave part 0 changed.
  version.part[0] = 77;
  const bool read = TrustedVersion(GetParam().comment, &version);
  if (GetParam().version) {
    ASSERT_TRUE(read);
    EXPECT_EQ(VersionText(version), GetParam().version);
  } else {
    EXPECT_FALSE(read);
    EXPECT_EQ(version.part[0], 77u) << "a version that was not read changed what was given";
  }
}

INSTANTIATE_TEST_SUITE_P(TrustedComments, Versions, ::testing::ValuesIn(kVersions),
                         [](const ::testing::TestParamInfo<VersionCase> &info) { return info.param.name; });

TEST(VersionOrder, IsByEachPartInTurn) {
  struct Pair {
    const char *older, *newer;
  } pairs[] = {{"1.9.9", "2.0.0"}, {"2.3.9", "2.4.0"}, {"2.4.1", "2.4.2"},
               {"2.4.9", "2.4.10"}, {"9.0.0", "10.0.0"}, {"0.0.0", "999999999.0.0"}};
  for (const Pair &p : pairs) {
    Version older, newer;
    ASSERT_TRUE(TrustedVersion(std::string("version=") + p.older, &older));
    ASSERT_TRUE(TrustedVersion(std::string("version=") + p.newer, &newer));
    EXPECT_LT(CompareVersions(older, newer), 0) << p.older << " < " << p.newer;
    EXPECT_GT(CompareVersions(newer, older), 0) << p.newer << " > " << p.older;
    // Equal versions must compare as 0, not just not-less.
    EXPECT_EQ(CompareVersions(newer, newer), 0) << p.newer;
  }
}

}  // namespace signature_test
