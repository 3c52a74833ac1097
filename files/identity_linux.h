// What the logic's Linux files share of identity: a file's as fstat(2)
// tells it, and a name looked at through the folder above it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "files/identity.h"

// The device as the kernel numbers it (12 bits of major, 20 of minor) and
// the inode: what the posix backend's GetFileInformationByHandle gives too,
// so that an identity read either way compares.  A bind mount shows the
// same file with the same pair.
FileIdentity IdentityOfStat(const struct stat &st);

// What stands at path: the last name looked at in the folder above it, the
// link at it followed only when follow says so (fstatat).  A path that ends
// in '/' names a folder only.  False when nothing stands there, and for an
// empty path or one of MAX_PATH bytes or more, which no call of the
// updater's takes.
bool LookAt(const std::string &path, bool follow, struct stat *st);
