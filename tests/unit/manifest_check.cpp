// A folder checked against its signed manifest as a run will check it, for
// the manifest tool's end-to-end test (manifest_tool_test.sh), natively and
// as MinGW builds it under Wine:
//   manifest_check KEY FOLDER
// prints one line: "good version X.Y.Z", or "refused: " and why.  The
// folder is listed by the tool's own walk (tools/manifest_walk_*.cpp); the
// test holds the tool's hashes to b2sum's apart from it.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/manifest.h"
#include "files/signature.h"
#include "tools/manifest_walk.h"

namespace {

bool Read(const std::string &path, std::string *bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *bytes = text.str();
  return true;
}

#ifdef _WIN32
const std::uint32_t kModeBits = kModeBitsWindows;
const char kSeparator[] = "\\";
#else
const std::uint32_t kModeBits = kModeBitsLinux;
const char kSeparator[] = "/";
#endif

std::string Check(const std::string &keyPath, const std::string &folder) {
  std::string keyText, manifestText, signatureText;
  PublicKey key;
  if (!Read(keyPath, &keyText) || !ParsePublicKey(keyText, &key)) return "no key";
  if (!Read(folder + kSeparator + kManifestName, &manifestText)) return "no manifest";
  if (!Read(folder + kSeparator + kManifestSignatureName, &signatureText)) return "no signature";
  Signature signature;
  if (!ParseSignature(signatureText, &signature)) return "no signature";
  const SignatureVerdict verdict =
      VerifyFileBytes(key, signature, manifestText.data(), manifestText.size());
  if (verdict != SignatureVerdict::Good) return VerdictText(verdict);
  Version version;
  if (!TrustedVersion(signature.trustedComment, &version)) return "no version";
  Manifest manifest;
  ManifestProblem problem;
  if (!ParseManifest(manifestText, &manifest, &problem))
    return std::string(ManifestFaultText(problem.fault)) + " (line " +
           std::to_string(problem.line) + ")";
  std::vector<SeenEntry> seen;
  std::string error;
  if (!WalkFolder(folder, &seen, &error)) return error;
  const ManifestDifference difference = CompareManifest(manifest, seen, kModeBits);
  if (difference.reason != ManifestMismatch::None)
    return std::string(MismatchText(difference.reason)) + ": " + difference.path;
  return "good version " + VersionText(version);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::puts("usage: manifest_check KEY FOLDER");
    return 2;
  }
  const std::string said = Check(argv[1], argv[2]);
  std::puts(said.rfind("good ", 0) == 0 ? said.c_str() : ("refused: " + said).c_str());
  return 0;
}
