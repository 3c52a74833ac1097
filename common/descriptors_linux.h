// What the logic's Linux files share about descriptors and what they name.
#pragma once

#include <sys/stat.h>

// Whether a failed fchmod(2), futimens(2) or folder fsync(2) only says that
// the file system cannot do it (FAT through FUSE answers ENOSYS, vfat EPERM
// for a mode it cannot store): that is skipped, not a failed write.
bool UnsupportedHere(int fd, int error);
// All that a log or the run's lock may be: a plain file of the user's own
// with no other name.
bool UsersOwnSoleFile(const struct stat &st);
// A path of MAX_PATH bytes or more, which no call of the updater's takes.
bool PathTooLong(const char *path);
