// Every call the publisher's check makes in a run, linked into the exe as
// it ships (CMakeLists.txt, updater_signature_probe): what the check costs
// the exe, held to its budget by ship.win32_signature_room until the run
// itself makes these calls.  Never called; the link keeps it as a root
// (-Wl,--require-defined), so nothing of it is left out as unused.
#include <string>
#include <vector>

#include "files/manifest.h"
#include "files/signature.h"
#include "files/version_record.h"

extern "C" int updater_signature_probe(const char *keyText, const char *signatureText,
                                       const char *manifestText, const char *target) {
  PublicKey key;
  Signature signature;
  if (!ParsePublicKey(keyText, &key) || !ParseSignature(signatureText, &signature)) return 1;
  FileHash hash;
  StartFileHash(&hash);
  AddToFileHash(&hash, manifestText, std::string(manifestText).size());
  std::uint8_t digest[kFileDigestBytes];
  FinishFileHash(&hash, digest);
  SignatureVerdict verdict = VerifyFileDigest(key, signature, digest);
  if (verdict == SignatureVerdict::NeedsWholeFile)
    verdict = VerifyFileBytes(key, signature, manifestText, std::string(manifestText).size());
  std::string said = VerdictText(verdict) + KeyIdText(key.keyId);
  Version offered, highest;
  if (!TrustedVersion(signature.trustedComment, &offered)) return 2;
  const VersionVerdict order = CheckVersion(target, key, offered, &highest);
  said += VersionVerdictText(order) + VersionText(highest);
  if (CompareVersions(offered, highest) > 0) RecordVersion(target, key, offered);
  Manifest manifest;
  ManifestProblem problem;
  if (!ParseManifest(manifestText, &manifest, &problem)) said += ManifestFaultText(problem.fault);
  const ManifestDifference difference =
      CompareManifest(manifest, std::vector<SeenEntry>(manifest.entries), kModeBitsWindows);
  said += MismatchText(difference.reason) + difference.path;
  return static_cast<int>(said.size());
}
