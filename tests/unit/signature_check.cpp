// The signature's check as the Windows exe will make it: built by MinGW
// over the libsodium files that the Windows build compiles, run under Wine
// by the signature's tests (signature_test.cpp) over the same cases as
// natively.
//   signature_check.exe KEY SIGNATURE FILE
// prints what the check says of FILE, as VerdictText words, then, for a
// good signature, " version " and the trusted comment's version, if any.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "files/signature.h"

static bool Read(const char *path, std::string *bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *bytes = text.str();
  return true;
}

int main(int argc, char **argv) {
  std::string keyText, signatureText, file;
  if (argc != 4 || !Read(argv[1], &keyText) || !Read(argv[2], &signatureText) || !Read(argv[3], &file)) {
    std::puts("usage: signature_check KEY SIGNATURE FILE (each a readable file)");
    return 2;
  }
  PublicKey key;
  Signature signature;
  if (!ParsePublicKey(keyText, &key)) {
    std::puts("no key");
    return 1;
  }
  if (!ParseSignature(signatureText, &signature)) {
    std::puts("no signature");
    return 1;
  }
  const SignatureVerdict verdict = VerifyFileBytes(key, signature, file.data(), file.size());
  std::string said = VerdictText(verdict);
  Version version;
  if (verdict == SignatureVerdict::Good && TrustedVersion(signature.trustedComment, &version))
    said += " version " + VersionText(version);
  std::puts(said.c_str());
  return 0;
}
