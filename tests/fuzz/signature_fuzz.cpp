// The signature's parsers over any text: a publisher's key (the run's
// environment will hand it over) and a ".minisig" beside a new file, which
// anyone who can write the download folder can write.
//
// Input: byte 0 picks the parser (bit 0: the signature, else the key); the
// rest is the text.
//
// A key read from a text is the same key when its line is written again
// from what was read.  A signature read holds a trusted comment without a
// line break, and never verifies by a key it was not made with (the key
// below, whose secret is nowhere here), over any file; a version read from
// its trusted comment is read back the same from its own text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "files/signature.h"
#include "oracle.h"

namespace {

std::string Base64(const std::uint8_t *bytes, std::size_t size) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < size; i += 3) {
    unsigned v = static_cast<unsigned>(bytes[i]) << 16;
    if (i + 1 < size) v |= static_cast<unsigned>(bytes[i + 1]) << 8;
    if (i + 2 < size) v |= bytes[i + 2];
    text += alphabet[(v >> 18) & 63];
    text += alphabet[(v >> 12) & 63];
    text += i + 1 < size ? alphabet[(v >> 6) & 63] : '=';
    text += i + 2 < size ? alphabet[v & 63] : '=';
  }
  return text;
}

// A key made by minisign -G, its id the one the fuzzer's seeds sign with.
const char kKey[] = "RWTtl5qJebbfGkElh7oa8tFXN1IOAQRYWSiPQjvHr9Y/bNyH7J2mCG8s";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::SetInput(data, size);
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);

  if (!(data[0] & 1)) {
    PublicKey key;
    if (!ParsePublicKey(text, &key)) return 0;
    std::uint8_t line[2 + kKeyIdBytes + kPublicKeyBytes] = {'E', 'd'};
    std::memcpy(line + 2, key.keyId, kKeyIdBytes);
    std::memcpy(line + 2 + kKeyIdBytes, key.key, kPublicKeyBytes);
    PublicKey again;
    fuzz::Check(ParsePublicKey(Base64(line, sizeof line), &again), "a key written again is no key");
    fuzz::Check(std::memcmp(&again, &key, sizeof key) == 0, "a key written again is another key");
    return 0;
  }

  Signature signature;
  if (!ParseSignature(text, &signature)) return 0;
  fuzz::Check(signature.trustedComment.find_first_of("\r\n") == std::string::npos,
              "the trusted comment holds a line break");
  PublicKey key;
  fuzz::Check(ParsePublicKey(kKey, &key), "the fuzzer's own key is no key");
  // The key's id, so that the check goes on to the signatures themselves.
  std::memcpy(signature.keyId, key.keyId, kKeyIdBytes);
  fuzz::Check(VerifyFileBytes(key, signature, text.data(), text.size()) != SignatureVerdict::Good,
              "a signature the fuzzer made verifies");
  Version version;
  if (TrustedVersion(signature.trustedComment, &version)) {
    Version again;
    fuzz::Check(TrustedVersion("version=" + VersionText(version), &again) &&
                    CompareVersions(again, version) == 0,
                "a version read is not read back from its own text");
  }
  return 0;
}
