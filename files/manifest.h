// A new folder's manifest: every entry of the folder, as its publisher
// made it, in one text that the publisher signs with minisign (the
// ".minisig" beside it), so that one signature covers the whole folder.
// tools/manifest_tool.cpp writes it; docs/manifest.md is the format for
// publishers.
//
// The manifest lies at the new folder's top, named kManifestName, its
// signature beside it (kManifestSignatureName); neither is an entry of its
// own.  Its text:
//
//   "updater manifest 1" LF
//   then one line per entry, in any order (the tool writes them sorted by
//   their bytes):
//   "<kind> <size> <mode> <hash> <path>" LF
//
//   kind  f a file, d a folder, l a symbolic link (Linux)
//   size  decimal, no sign, no leading zero: a file's bytes, a link's
//         target's bytes, 0 for a folder
//   mode  three octal digits, the permission bits (no set-user-id,
//         set-group-id or sticky bit: no version of a program needs one)
//   hash  a file's BLAKE2b-512 (the hash minisign's "ED" signs, so that the
//         one pass over a file's bytes serves both), a link's the same of
//         its target's text, 128 lower-case hexadecimal digits; "-" for a
//         folder
//   path  below the folder, its parts joined by "/": never absolute, no
//         empty part, "." or "..", no byte below 0x20 nor 0x7F, no "\" or
//         ":" (which Windows reads as a separator, a drive or a stream);
//         the rest of the line, blanks and all
//
// Parsed strictly: a manifest is read whole or refused, with the first
// line at fault and why.  Each entry's folder must be listed as a folder;
// no path twice; every line whole (its LF); no line over
// kManifestMostLineBytes.  Nothing is ever opened by a manifest's path: it
// is only compared with what a listing of the folder found there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "files/signature.h"

extern const char kManifestName[];
extern const char kManifestSignatureName[];
// The largest manifest read (about 100,000 entries), and its longest line.
const std::size_t kManifestMostBytes = 32 * 1024 * 1024;
const std::size_t kManifestMostLineBytes = 4096;

enum class EntryKind { File, Folder, Link, Other };  // Other: what no manifest lists

struct ManifestEntry {
  std::string path;  // relative, parts joined by "/"
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // 0 to 0777
  std::uint8_t digest[kFileDigestBytes] = {};  // zero for a folder
};

struct Manifest {
  std::vector<ManifestEntry> entries;  // sorted by path, bytewise
};

enum class ManifestFault {
  None,
  TooLarge,     // over kManifestMostBytes
  Heading,      // not "updater manifest 1" LF first
  LineTooLong,  // over kManifestMostLineBytes
  NotWhole,     // the last line has no LF
  Fields,       // not five fields parted by single blanks
  Kind,         // not f, d or l
  Size,         // not a decimal number, or a folder's not 0
  Mode,         // not three octal digits
  Hash,         // not 128 lower-case hexadecimal digits ("-" for a folder)
  Path,         // absolute, "..", ".", an empty part, or a byte no path has
  Reserved,     // the manifest's own name, or its signature's
  Duplicate,    // a path listed twice
  NoFolder,     // an entry whose folder is not listed as a folder
};

struct ManifestProblem {
  ManifestFault fault = ManifestFault::None;
  std::size_t line = 0;  // from 1; 0 for the text as a whole
};

// The manifest in text; false, *problem saying where and why, when any of
// it is not exactly as above.
bool ParseManifest(const std::string &text, Manifest *manifest, ManifestProblem *problem);
// The text of a manifest (its entries sorted), as the tool writes it.
std::string ManifestText(const Manifest &manifest);
// Whether a relative path may stand in a manifest (the path rule above).
bool ManifestPathIsValid(const std::string &path);
// What a fault says, for a refusal's line: "a line is not whole" ...
const char *ManifestFaultText(ManifestFault fault);

// What a listing of the folder (and the pass that hashed its files, through
// the very handles that are then moved or copied) saw of one entry, in the
// manifest's terms: its path joined by "/", its mode as permission bits
// (Windows: 0444 for a file with the read-only attribute, else 0644; a
// folder 0755), the size and hash of the bytes that were read.
typedef ManifestEntry SeenEntry;

enum class ManifestMismatch {
  None,
  Missing,  // listed, and not in the folder
  Extra,    // in the folder, and not listed
  Kind,     // a file where a folder is listed, a link where a file is ...
  Size,
  Mode,
  Hash,
};

struct ManifestDifference {
  ManifestMismatch reason = ManifestMismatch::None;
  std::string path;  // the entry's, as listed or seen
};

// The permission bits that count where a folder is installed: Windows keeps
// only whether a file is read-only (the owner's write bit); Linux also
// whether it may be run (the owner's execute bit).  A group's or others'
// bits are the unpacking's umask as much as the publisher's, and the run
// refuses an entry others may write anyway.
const std::uint32_t kModeBitsWindows = 0200;
const std::uint32_t kModeBitsLinux = 0300;

// The first difference, in path order, between the manifest and what the
// folder holds (the manifest and its signature at the folder's top are
// passed over); reason None when every entry is what the manifest lists.
// A link's mode is not compared (Linux has none to give), nor is a
// folder's size or hash.
ManifestDifference CompareManifest(const Manifest &manifest, const std::vector<SeenEntry> &seen,
                                   std::uint32_t modeBits);
const char *MismatchText(ManifestMismatch reason);
