// The manifest tool's walk of a folder, each system's in its own terms
// (manifest_walk_linux.cpp: descriptors, no link followed;
// manifest_walk_windows.cpp: the wide calls, names as UTF-8), and the
// manifest written at its top.
#pragma once

#include <string>
#include <vector>

#include "files/manifest.h"

// Every entry below root (the manifest and its signature at the top left
// out), each file's and link's bytes hashed as files/manifest.h says.
// False, *error naming the entry and why, for anything a manifest cannot
// list or a release should not hold.
bool WalkFolder(const std::string &root, std::vector<SeenEntry> *entries, std::string *error);
// The manifest's text written to root's kManifestName, replacing one there.
bool WriteManifest(const std::string &root, const std::string &text, std::string *error);
