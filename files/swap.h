// Puts a new file in the place of an old one, with rollback.
#pragma once

#include <string>

#include "files/signed_version.h"

// True when newFile now stands at targetFile.  With keptOld, the old file
// is not deleted: once the swap is on disk, *keptOld names its "000" file,
// for RemoveOldFile or PutOldFileBack (left empty when it is not on disk,
// and then the run goes on as without keeping it).  With a publisher that
// asked for a check, newFile goes in only as the publisher signed it
// (newFile + ".minisig"), checked before anything moves on the very bytes
// that go in, and *version gets the version signed; a refusal moves
// nothing.  Without one, nothing of that is done or asked.
bool InstallNewFile(const std::string &newFile, const std::string &targetFile,
                    std::string *keptOld = nullptr, const PublisherKey *publisher = nullptr,
                    Version *version = nullptr);
// The old file at tempFile deleted, or registered for deletion at the
// next start, with the lines of either.
void RemoveOldFile(const std::string &tempFile);
// After a new version that did not start: it goes aside under a "000"
// name of its own, kept, and the old file at kept goes back to
// targetFile.  True once the old file stands at targetFile on disk; false,
// with the lines of the step that failed, when it could not be put back:
// then the new version stands at targetFile again where it can, and the
// old one stays at kept.
bool PutOldFileBack(const std::string &targetFile, const std::string &kept);

