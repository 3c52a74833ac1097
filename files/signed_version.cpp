/*
 * Turns a signature's text into the updater's decision and its log line. AcceptSignedVersion
 * checks, in order, the publisher key, the signature's parse, its verdict, the trusted version and
 * the version recorded for the target. It writes an ERROR line at the first check that fails, or a
 * SUCCESS line when all pass. RecordInstalledVersion stores an accepted version for the target.
 */
#include "files/signed_version.h"

#include "files/version_record.h"
#include "log/lines.h"
#include "log/log.h"

// Each of these texts completes the <why> after "Not signed by the publisher: <new file>, " in
// RefuseUnsigned's line.
const char kKeyNotValid[] = "UPDATER_PUBLIC_KEY is not a minisign public key";
const char kSignatureMissing[] = "its signature is missing";
const char kSignatureUnreadable[] = "its signature cannot be read";
const char kWritableByOthers[] = "it may be written by another user";
const char kChangedAfterHash[] = "it changed after it was hashed";
const char kLegacyTooLarge[] = "a legacy signature over a file too large to read whole";
const char kHeldForWriting[] = "it is open for writing";

void RefuseUnsigned(const std::string &newName, const std::string &why) {
  WriteLog(Compose(LOG_LINE("ERROR: Not signed by the publisher: <new file>, <why>"),
                   LogText(newName), why),
           false);
}

// False for text that does not parse, as well as for a prehashed signature.
bool IsLegacySignature(const std::string &signatureText) {
  Signature signature;
  return ParseSignature(signatureText, &signature) && !signature.prehashed;
}

bool AcceptSignedVersion(const PublisherKey &publisher, const std::string &newName,
                         const std::string &target, const std::string &signatureText,
                         const std::uint8_t (&digest)[kFileDigestBytes],
                         const std::string *wholeBytes, Version *version) {
  if (!publisher.valid) {
    RefuseUnsigned(newName, kKeyNotValid);
    return false;
  }
  Signature signature;
  if (!ParseSignature(signatureText, &signature)) {
    RefuseUnsigned(newName, "its signature is not a minisign signature");
    return false;
  }
  SignatureVerdict verdict = SignatureVerdict::NeedsWholeFile;
  // A legacy signature is checked only when the whole bytes are given; with wholeBytes null the
  // verdict stays NeedsWholeFile and is refused as too large to read whole.
  if (signature.prehashed)
    verdict = VerifyFileDigest(publisher.key, signature, digest);
  else if (wholeBytes != nullptr)
    verdict = VerifyFileBytes(publisher.key, signature, wholeBytes->data(), wholeBytes->size());
  if (verdict == SignatureVerdict::OtherKey) {
    // The signature's own key id is logged, so the refusal names the key that did sign it.
    RefuseUnsigned(newName, std::string(VerdictText(verdict)) + " " + KeyIdText(signature.keyId));
    return false;
  }
  if (verdict == SignatureVerdict::NeedsWholeFile) {
    RefuseUnsigned(newName, kLegacyTooLarge);
    return false;
  }
  if (verdict != SignatureVerdict::Good) {
    RefuseUnsigned(newName, VerdictText(verdict));
    return false;
  }
  // Only now is the comment the publisher's own words.
  if (!TrustedVersion(signature.trustedComment, version)) {
    RefuseUnsigned(newName, "the trusted comment has no version");
    return false;
  }
  Version highest;
  // Same passes along with First and Newer, so the same version may go in again; on Older or
  // Unknown, *version already holds the version read.
  switch (CheckVersion(target, publisher.key, *version, &highest)) {
    case VersionVerdict::Older:
      WriteLog(Compose(LOG_LINE("ERROR: Older than the version installed: <new file>, version <version> below <highest>"),
                       LogText(newName), VersionText(*version), VersionText(highest)),
               false);
      return false;
    case VersionVerdict::Unknown:
      WriteLog(Compose(LOG_LINE("ERROR: The versions installed before cannot be read: <new file>"),
                       LogText(newName)),
               false);
      return false;
    case VersionVerdict::First:
    case VersionVerdict::Newer:
    case VersionVerdict::Same:
      break;
  }
  WriteLog(Compose(LOG_LINE("SUCCESS: Signed by the publisher: <new file>, key <key id>, version <version>"),
                   LogText(newName), KeyIdText(signature.keyId), VersionText(*version)),
           false);
  return true;
}

void RecordInstalledVersion(const PublisherKey &publisher, const std::string &target,
                            const Version &version) {
  // Returns nothing: a version that cannot be recorded only gets a warning in the log.
  if (RecordVersion(target, publisher.key, version)) return;
  WriteLog(Compose(LOG_LINE("WARNING: The version installed is not recorded: <target>, version <version>"),
               LogText(target), VersionText(version)),
           false);
}
