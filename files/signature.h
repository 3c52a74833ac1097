// The publisher's signature over a new version, in minisign's formats: the
// updater's check of what it installs, given the publisher's public key.
//
// A public key is minisign's key line, base64 of 42 bytes: "Ed", the key's
// 8-byte id, its 32-byte Ed25519 key.  The line may be given alone (as it
// will come in the run's environment) or as minisign's key file, an
// "untrusted comment: " line and the key line.
//
// A signature is minisign's ".minisig" file, four lines:
//   "untrusted comment: " and any text (not signed; never read)
//   base64 of 74 bytes: the algorithm, "ED" (Ed25519 over the BLAKE2b-512
//     hash of the file; minisign 0.11 makes these) or "Ed" (over the file
//     itself; older minisign, and minisign -l), the key id, the signature
//   "trusted comment: " and the text the publisher signed with it
//   base64 of 64 bytes: Ed25519 over the signature's 64 bytes followed by
//     the trusted comment's text
// each ending in LF (CR LF is taken too).  Nothing may follow but line ends.
//
// A signature is good only when all of it holds: the key id is the key's,
// the file's signature verifies, and so does the trusted comment's.  The
// trusted comment is where the version is read from ("version=X.Y.Z"), so
// it counts only once its own signature is good.
//
// The crypto is libsodium's (cmake/libsodium.cmake): Ed25519 verification,
// BLAKE2b and its base64 decoder.  sodium_init() is not called: what these
// calls use keeps no state that it sets up (BLAKE2b starts on the library's
// portable compression function, which sodium_init() would only swap for a
// faster one of the same result), and calling it would link in every
// implementation that it picks among, twice the library's bytes in the exe.
//
// Not yet wired into a run.  Built beside it: a folder's manifest
// (files/manifest.h, and the tool that writes it, tools/manifest_tool.cpp)
// and the highest version installed per app path and key
// (files/version_record.h).  Left to wire: UPDATER_PUBLIC_KEY read once
// (and taken out of what is started), the ".minisig" beside a new file read
// and its bytes hashed through the very handle that is then moved (after
// the parent has ended), a new folder's manifest and its signature checked
// and its entries hashed as they are flushed or copied into staging, the
// version checked before the first move and recorded once the new version
// stands, the refusal's log lines, and the helpers' option.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

const std::size_t kKeyIdBytes = 8;
const std::size_t kPublicKeyBytes = 32;
const std::size_t kSignatureBytes = 64;
const std::size_t kFileDigestBytes = 64;  // BLAKE2b-512

struct PublicKey {
  std::uint8_t keyId[kKeyIdBytes] = {};
  std::uint8_t key[kPublicKeyBytes] = {};
};

struct Signature {
  bool prehashed = true;  // "ED": over the file's BLAKE2b-512; "Ed": over the file
  std::uint8_t keyId[kKeyIdBytes] = {};
  std::uint8_t signature[kSignatureBytes] = {};
  std::string trustedComment;  // the text after "trusted comment: "
  std::uint8_t globalSignature[kSignatureBytes] = {};
};

// A key or a signature from its text; false when it is not exactly one.
bool ParsePublicKey(const std::string &text, PublicKey *key);
bool ParseSignature(const std::string &text, Signature *signature);

// A key id as minisign shows it: the 64-bit little-endian number in
// upper-case hexadecimal, 16 digits.
std::string KeyIdText(const std::uint8_t (&keyId)[kKeyIdBytes]);

// The file's hash, taken while its bytes are read (in pieces, through the
// handle that is then moved): started, fed, finished once.
struct FileHash {
  alignas(64) unsigned char state[384];
};
void StartFileHash(FileHash *hash);
void AddToFileHash(FileHash *hash, const void *bytes, std::size_t size);
void FinishFileHash(FileHash *hash, std::uint8_t (&digest)[kFileDigestBytes]);

enum class SignatureVerdict {
  Good,
  OtherKey,           // the signature names another key's id
  FileNotSigned,      // the file's signature does not verify: other or changed bytes
  CommentNotSigned,   // the trusted comment's signature does not verify
  NeedsWholeFile,     // a legacy "Ed" signature, given only a digest
};

// The check over a file's BLAKE2b-512 digest (FinishFileHash's), for a
// prehashed signature; a legacy one gives NeedsWholeFile.
SignatureVerdict VerifyFileDigest(const PublicKey &key, const Signature &signature,
                                  const std::uint8_t (&digest)[kFileDigestBytes]);
// The check over a file's whole bytes, for either kind.
SignatureVerdict VerifyFileBytes(const PublicKey &key, const Signature &signature,
                                 const void *bytes, std::size_t size);
// What a verdict says, for a refusal's line: "signed by another key" ...
const char *VerdictText(SignatureVerdict verdict);

// A version as the trusted comment carries it: "version=X.Y.Z", three
// decimal numbers of at most nine digits each.
struct Version {
  std::uint32_t part[3] = {};
};
// The one "version=" word of a trusted comment (words are parted by blanks
// and tabs); false when there is none, more than one, or it is not X.Y.Z.
bool TrustedVersion(const std::string &trustedComment, Version *version);
// Below zero, zero or above zero as a is older than, the same as or newer than b.
int CompareVersions(const Version &a, const Version &b);
std::string VersionText(const Version &version);
