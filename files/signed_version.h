// A new version checked against its publisher's signature, as the file
// and the folder swap do it once they have the signed bytes' hash: the
// signature, then its trusted comment's version against the highest one
// installed, each with its line.  Where the signed bytes come from (a
// file's, read through the handle that is then moved; a folder's
// manifest) is the swap's; what they must be is here, written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "files/signature.h"

struct PublisherKey {
  bool asked = false;  // the run was given a key, or something in its place
  bool valid = false;  // and it is exactly one minisign public key
  PublicKey key;
};

// The largest signature file read, and the largest file a legacy ("Ed")
// signature is checked over: it signs the bytes themselves, which must
// then be held whole.
const std::size_t kSignatureMostBytes = 4096;
const std::uint64_t kLegacySignedMostBytes = 64u * 1024 * 1024;

// The reasons a swap finds before the signature is read, for
// RefuseUnsigned.
extern const char kKeyNotValid[];         // "UPDATER_PUBLIC_KEY is not a minisign public key"
extern const char kSignatureMissing[];    // "its signature is missing"
extern const char kSignatureUnreadable[]; // "its signature cannot be read"
extern const char kWritableByOthers[];    // "it may be written by another user"
extern const char kChangedAfterHash[];    // "it changed after it was hashed"
extern const char kLegacyTooLarge[];      // "a legacy signature over a file too large to read whole"
extern const char kHeldForWriting[];      // "it is open for writing"

// The refusal's line: "ERROR: Not signed by the publisher: <newName>, <why>".
void RefuseUnsigned(const std::string &newName, const std::string &why);

// Whether a signature's text is a legacy one, over the bytes themselves:
// the swap then keeps the bytes it hashes (up to kLegacySignedMostBytes).
bool IsLegacySignature(const std::string &signatureText);

// The new version at newName, to go in at target, against the publisher's
// key: signatureText is its ".minisig" as read, digest the BLAKE2b-512 of
// the signed bytes as read, wholeBytes those bytes when the swap kept them
// (nullptr otherwise).  True, with "SUCCESS: Signed by the publisher: ..."
// written and *version the signed one, when the key signed these bytes and
// the version is not below the highest installed at target with this key;
// false, with the one line of the refusal, otherwise.
bool AcceptSignedVersion(const PublisherKey &publisher, const std::string &newName,
                         const std::string &target, const std::string &signatureText,
                         const std::uint8_t (&digest)[kFileDigestBytes],
                         const std::string *wholeBytes, Version *version);

// Once the new version stands at target: its version recorded as the
// highest installed there with this key, or the line that it is not.
void RecordInstalledVersion(const PublisherKey &publisher, const std::string &target,
                            const Version &version);
