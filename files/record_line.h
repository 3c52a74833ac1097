// The line the updater's own records share (the run's record of its moves,
// the kept versions, the deletion list): a tag, the identity of what the
// path stood for, and the path, its length first, so that a path holds any
// byte but NUL and CR and a cut line never parses.
#pragma once

#include <string>

#include "files/identity.h"

// "<tag> <volume> <index high> <index low> <length> <path>\n".
std::string PathLine(char tag, const FileIdentity &identity, const std::string &path);
// One such line without its line feed, of any tag (*tag gets it); false,
// with nothing set, for anything else: a number out of range, a length
// that is not the path's, an empty path, a NUL or CR in it.
bool ParsePathLine(const std::string &line, char *tag, FileIdentity *identity, std::string *path);
// The same for a line that must carry the tag given.
bool ParsePathLine(const std::string &line, char tag, FileIdentity *identity, std::string *path);
