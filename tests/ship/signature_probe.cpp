// Every call the publisher's check makes in a run, linked into the exe as
// it ships (CMakeLists.txt, updater_signature_probe): what the check costs
// the exe, held to its budget by ship.win32_signature_room until the swaps
// make these calls themselves.  Never called; the link keeps it as a root
// (-Wl,--require-defined), so nothing of it is left out as unused.
#include <string>
#include <vector>

#include "app/publisher.h"
#include "files/manifest.h"
#include "files/signature.h"
#include "files/signed_version.h"

extern "C" int updater_signature_probe(const char *keyText, const char *signatureText,
                                       const char *bytes, const char *target) {
  const PublisherKey publisher = ReadPublisherKey(keyText);
  const std::string signedBytes(bytes);
  FileHash hash;
  StartFileHash(&hash);
  AddToFileHash(&hash, signedBytes.data(), signedBytes.size());
  std::uint8_t digest[kFileDigestBytes];
  FinishFileHash(&hash, digest);
  const bool legacy = IsLegacySignature(signatureText);
  Version version;
  if (!AcceptSignedVersion(publisher, "new", target, signatureText, digest,
                           legacy ? &signedBytes : nullptr, &version)) {
    RefuseUnsigned("new", kSignatureUnreadable);
    return 1;
  }
  RecordInstalledVersion(publisher, target, version);
  // A folder's: its manifest against what the folder holds.
  Manifest manifest;
  ManifestProblem problem;
  std::string said;
  if (!ParseManifest(signedBytes, &manifest, &problem)) said += ManifestFaultText(problem.fault);
  const ManifestDifference difference =
      CompareManifest(manifest, std::vector<SeenEntry>(manifest.entries), kModeBitsWindows);
  said += MismatchText(difference.reason) + difference.path;
  return static_cast<int>(said.size());
}
