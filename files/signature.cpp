/*
 * Parses minisign public keys and signatures and checks them with libsodium's Ed25519 and BLAKE2b.
 * Text is split into lines, and each base64 line is decoded to an exact byte count; the parsers
 * set their output only once every line has passed. A verdict checks the key id first, then the
 * file's signature (over the BLAKE2b-512 digest, or over the bytes for a legacy one), then the
 * trusted comment's.
 */
#include "files/signature.h"

#include <sodium.h>

#include <cstring>
#include <vector>

// FileHash's bytes are cast to libsodium's state in the three hash calls, so its size and
// alignment must match; these asserts fail the build otherwise.
static_assert(sizeof(FileHash::state) == sizeof(crypto_generichash_blake2b_state),
              "FileHash holds libsodium's BLAKE2b state");
static_assert(alignof(FileHash) >= alignof(crypto_generichash_blake2b_state),
              "FileHash is aligned as libsodium's BLAKE2b state");
static_assert(kFileDigestBytes == crypto_generichash_blake2b_BYTES_MAX, "BLAKE2b-512");
static_assert(kSignatureBytes == crypto_sign_ed25519_BYTES, "Ed25519 signature");
static_assert(kPublicKeyBytes == crypto_sign_ed25519_PUBLICKEYBYTES, "Ed25519 key");

namespace {

const char kUntrusted[] = "untrusted comment: ";
const char kTrusted[] = "trusted comment: ";
// The longest line read: minisign limits its comments to 1024 bytes.
const std::size_t kMostLineBytes = 8192;

// Exactly `size` bytes from the base64 text (standard alphabet, padded),
// or false.
bool DecodeExactly(const std::string &text, std::uint8_t *out, std::size_t size) {
  // Base64 of size bytes takes 4*ceil(size/3) characters (56 for 42 bytes, 100 for 74, 88 for 64),
  // so longer text is refused before decoding; the decoded length then stays within size+2, which
  // the buffer's three spare bytes hold.
  if (text.empty() || text.size() > 4 * ((size + 2) / 3)) return false;
  std::vector<unsigned char> bytes(size + 3);
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != size)
    return false;
  std::memcpy(out, bytes.data(), size);
  return true;
}

// The text's lines, each without its LF or CR LF; false for a line over the
// bound or a NUL.  A last line without a break counts as a line.
bool SplitLines(const std::string &text, std::vector<std::string> *lines) {
  if (text.find('\0') != std::string::npos) return false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // Only one CR before the LF is dropped; any other CR left in the line rejects the text, so
    // "a\r\r\n" fails.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMostLineBytes || line.find('\r') != std::string::npos) return false;
    // Blank lines between others are kept, so they break the exact line counts that both parsers
    // require.
    lines->push_back(line);
    at = end + 1;
  }
  // Blank lines after the last one are line ends, nothing more.
  while (!lines->empty() && lines->back().empty()) lines->pop_back();
  return true;
}

bool StartsWith(const std::string &text, const char *prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool Verifies(const std::uint8_t (&signature)[kSignatureBytes], const unsigned char *message,
              std::size_t size, const PublicKey &key) {
  return crypto_sign_ed25519_verify_detached(signature, message, size, key.key) == 0;
}

// The file's signature known good: the trusted comment's next.
SignatureVerdict CommentVerdict(const PublicKey &key, const Signature &signature) {
  // The global signature covers the file signature's 64 bytes followed by the trusted comment's
  // text, without its "trusted comment: " prefix.
  std::vector<unsigned char> signedText(signature.signature, signature.signature + kSignatureBytes);
  signedText.insert(signedText.end(), signature.trustedComment.begin(), signature.trustedComment.end());
  return Verifies(signature.globalSignature, signedText.data(), signedText.size(), key)
             ? SignatureVerdict::Good
             : SignatureVerdict::CommentNotSigned;
}

bool SameKey(const PublicKey &key, const Signature &signature) {
  return std::memcmp(key.keyId, signature.keyId, kKeyIdBytes) == 0;
}

}  // namespace

bool ParsePublicKey(const std::string &text, PublicKey *key) {
  std::vector<std::string> lines;
  if (!SplitLines(text, &lines)) return false;
  // The key line alone, or minisign's file: its comment, then the line.
  if (lines.size() == 2 && StartsWith(lines[0], kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return false;
  // 42 bytes: the "Ed" tag, the 8-byte key id and the 32-byte key; a key must carry "Ed", while a
  // signature may also carry "ED".
  std::uint8_t bytes[2 + kKeyIdBytes + kPublicKeyBytes];
  if (!DecodeExactly(lines[0], bytes, sizeof bytes) || bytes[0] != 'E' || bytes[1] != 'd')
    return false;
  std::memcpy(key->keyId, bytes + 2, kKeyIdBytes);
  std::memcpy(key->key, bytes + 2 + kKeyIdBytes, kPublicKeyBytes);
  return true;
}

bool ParseSignature(const std::string &text, Signature *signature) {
  std::vector<std::string> lines;
  if (!SplitLines(text, &lines) || lines.size() != 4 || !StartsWith(lines[0], kUntrusted) ||
      !StartsWith(lines[2], kTrusted))
    return false;
  std::uint8_t bytes[2 + kKeyIdBytes + kSignatureBytes];
  if (!DecodeExactly(lines[1], bytes, sizeof bytes) || bytes[0] != 'E' ||
      (bytes[1] != 'D' && bytes[1] != 'd'))
    return false;
  Signature read;
  read.prehashed = bytes[1] == 'D';
  std::memcpy(read.keyId, bytes + 2, kKeyIdBytes);
  std::memcpy(read.signature, bytes + 2 + kKeyIdBytes, kSignatureBytes);
  // The prefix is cut by length; the text after it is kept exactly, spaces included, since the
  // global signature covers those bytes.
  read.trustedComment = lines[2].substr(std::strlen(kTrusted));
  if (!DecodeExactly(lines[3], read.globalSignature, kSignatureBytes)) return false;
  *signature = read;
  return true;
}

std::string KeyIdText(const std::uint8_t (&keyId)[kKeyIdBytes]) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // Bytes run from the last to the first, so the little-endian id prints its most significant
  // digits first: bytes 01 02 ... 08 give "0807060504030201".
  for (std::size_t i = kKeyIdBytes; i-- > 0;) {
    text += digits[keyId[i] >> 4];
    text += digits[keyId[i] & 15];
  }
  return text;
}

void StartFileHash(FileHash *hash) {
  // Unkeyed BLAKE2b with a 64-byte output; StartFileHash must come before any AddToFileHash, and
  // FinishFileHash is called once, after the last one.
  crypto_generichash_blake2b_init(reinterpret_cast<crypto_generichash_blake2b_state *>(hash->state),
                                  nullptr, 0, kFileDigestBytes);
}

void AddToFileHash(FileHash *hash, const void *bytes, std::size_t size) {
  crypto_generichash_blake2b_update(reinterpret_cast<crypto_generichash_blake2b_state *>(hash->state),
                                    static_cast<const unsigned char *>(bytes), size);
}

void FinishFileHash(FileHash *hash, std::uint8_t (&digest)[kFileDigestBytes]) {
  crypto_generichash_blake2b_final(reinterpret_cast<crypto_generichash_blake2b_state *>(hash->state),
                                   digest, kFileDigestBytes);
}

SignatureVerdict VerifyFileDigest(const PublicKey &key, const Signature &signature,
                                  const std::uint8_t (&digest)[kFileDigestBytes]) {
  // The key id is compared first, so a signature from another key gives OtherKey even when it is
  // legacy and only a digest is given.
  if (!SameKey(key, signature)) return SignatureVerdict::OtherKey;
  if (!signature.prehashed) return SignatureVerdict::NeedsWholeFile;
  if (!Verifies(signature.signature, digest, kFileDigestBytes, key))
    return SignatureVerdict::FileNotSigned;
  return CommentVerdict(key, signature);
}

SignatureVerdict VerifyFileBytes(const PublicKey &key, const Signature &signature,
                                 const void *bytes, std::size_t size) {
  if (signature.prehashed) {
    FileHash hash;
    StartFileHash(&hash);
    AddToFileHash(&hash, bytes, size);
    std::uint8_t digest[kFileDigestBytes];
    FinishFileHash(&hash, digest);
    return VerifyFileDigest(key, signature, digest);
  }
  if (!SameKey(key, signature)) return SignatureVerdict::OtherKey;
  if (!Verifies(signature.signature, static_cast<const unsigned char *>(bytes), size, key))
    return SignatureVerdict::FileNotSigned;
  return CommentVerdict(key, signature);
}

const char *VerdictText(SignatureVerdict verdict) {
  switch (verdict) {
    case SignatureVerdict::Good: return "signed by the publisher";
    case SignatureVerdict::OtherKey: return "signed by another key";
    case SignatureVerdict::FileNotSigned: return "the file is not the one signed";
    case SignatureVerdict::CommentNotSigned: return "the trusted comment is not the one signed";
    case SignatureVerdict::NeedsWholeFile: return "a legacy signature, over the whole file";
  }
  return "unknown";
}

bool TrustedVersion(const std::string &trustedComment, Version *version) {
  const char kWord[] = "version=";
  const std::size_t wordLength = sizeof kWord - 1;
  bool found = false;
  Version read;
  std::size_t at = 0;
  // Consecutive blanks give empty words, which fail the prefix test and are skipped like any word
  // not starting with "version="; "versions=1.2.3" is skipped too.
  while (at < trustedComment.size()) {
    std::size_t end = trustedComment.find_first_of(" \t", at);
    if (end == std::string::npos) end = trustedComment.size();
    const std::string word = trustedComment.substr(at, end - at);
    at = end + 1;
    if (word.compare(0, wordLength, kWord) != 0) continue;
    if (found) return false;
    found = true;
    std::size_t p = wordLength;
    for (int i = 0; i < 3; ++i) {
      if (i > 0 && (p >= word.size() || word[p++] != '.')) return false;
      std::size_t digits = 0;
      std::uint32_t value = 0;
      for (; p < word.size() && word[p] >= '0' && word[p] <= '9'; ++p, ++digits) {
        // At most nine digits keep the value below 10^9, inside uint32's range; leading zeros
        // count as digits, so "version=01.2.3" reads as 1.2.3.
        if (digits == 9) return false;
        value = value * 10 + static_cast<std::uint32_t>(word[p] - '0');
      }
      if (digits == 0) return false;
      read.part[i] = value;
    }
    if (p != word.size()) return false;
  }
  if (!found) return false;
  *version = read;
  return true;
}

int CompareVersions(const Version &a, const Version &b) {
  // Part by part from the first, as numbers: 1.10.0 against 1.9.9 differs at the second part, 10
  // above 9, giving 1.
  for (int i = 0; i < 3; ++i)
    if (a.part[i] != b.part[i]) return a.part[i] < b.part[i] ? -1 : 1;
  return 0;
}

std::string VersionText(const Version &version) {
  return std::to_string(version.part[0]) + "." + std::to_string(version.part[1]) + "." +
         std::to_string(version.part[2]);
}
