/*
 * Parses the signed manifest text strictly into entries, writes entries back as canonical text,
 * and compares a parsed manifest with what a listing of the folder saw. ParseManifest checks the
 * heading, then passes each LF-ended line to ParseEntry, recording each path's line number in a
 * map that catches a second listing and later checks that every entry's parent is listed as a
 * folder. Entries are sorted by path only after that check, because the check finds a parent's
 * entry through its line number. CompareManifest sorts both sides by path and walks them together,
 * stopping at the first difference.
 */
#include "files/manifest.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

const char kManifestName[] = "updater-manifest.txt";
const char kManifestSignatureName[] = "updater-manifest.txt.minisig";

namespace {

const char kHeading[] = "updater manifest 1\n";
const char kHex[] = "0123456789abcdef";

// Records where and why, and returns false so a caller can return its result directly.
bool Fail(ManifestProblem *problem, ManifestFault fault, std::size_t line) {
  problem->fault = fault;
  problem->line = line;
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A decimal number without sign or leading zero that fits 64 bits.
bool ParseSize(const std::string &text, std::uint64_t *value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text cannot fit; "0"
  // alone is the only text allowed to start with a zero.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Refuses a step whose v * 10 + digit would pass the largest value: with v =
    // 1844674407370955161, digit 5 gives exactly the largest and is kept, digit 6 is refused.
    if (v > (~std::uint64_t(0) - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// Each digit is one octal place, so "755" gives 7*64 + 5*8 + 5 = 493 (0755); the result is always
// within 0 to 0777.
bool ParseMode(const std::string &text, std::uint32_t *mode) {
  if (text.size() != 3) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return false;
    v = v * 8 + static_cast<std::uint32_t>(c - '0');
  }
  *mode = v;
  return true;
}

// Two digits per byte, high nibble first; HexValue knows only lower-case letters, so upper-case
// digits are refused.
bool ParseHash(const std::string &text, std::uint8_t (&digest)[kFileDigestBytes]) {
  if (text.size() != 2 * kFileDigestBytes) return false;
  for (std::size_t i = 0; i < kFileDigestBytes; ++i) {
    const int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// The folder a path lies in, "" for the top.
std::string FolderOf(const std::string &path) {
  // "a/b/c" gives "a/b"; "c" gives "", which callers treat as the top.
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool IsOwnFile(const std::string &path) {
  return path == kManifestName || path == kManifestSignatureName;
}

// One entry line, without its LF.
ManifestFault ParseEntry(const std::string &line, ManifestEntry *entry) {
  // Four fields parted by single blanks, then the path, the rest.
  std::size_t at = 0;
  // Each field must end at a blank; a blank found right at the start of a field (a leading blank
  // or two in a row) is refused, and the path takes whatever follows the fourth blank, blanks
  // included.
  std::string field[4];
  for (std::string &f : field) {
    const std::size_t blank = line.find(' ', at);
    if (blank == std::string::npos || blank == at) return ManifestFault::Fields;
    f = line.substr(at, blank - at);
    at = blank + 1;
  }
  const std::string path = line.substr(at);
  if (field[0] == "f") {
    entry->kind = EntryKind::File;
  } else if (field[0] == "d") {
    entry->kind = EntryKind::Folder;
  } else if (field[0] == "l") {
    entry->kind = EntryKind::Link;
  } else {
    return ManifestFault::Kind;
  }
  // Files and links take any size; a folder's must be 0.
  if (!ParseSize(field[1], &entry->size) || (entry->kind == EntryKind::Folder && entry->size != 0))
    return ManifestFault::Size;
  if (!ParseMode(field[2], &entry->mode)) return ManifestFault::Mode;
  if (entry->kind == EntryKind::Folder) {
    if (field[3] != "-") return ManifestFault::Hash;
    // Keeps the rule that a folder's digest is zero, though Differs never compares it.
    std::memset(entry->digest, 0, kFileDigestBytes);
  } else if (!ParseHash(field[3], entry->digest)) {
    return ManifestFault::Hash;
  }
  if (!ManifestPathIsValid(path)) return ManifestFault::Path;
  // The whole path is compared, so only the manifest and signature at the top are reserved;
  // "sub/updater-manifest.txt" is an ordinary entry.
  if (IsOwnFile(path)) return ManifestFault::Reserved;
  entry->path = path;
  return ManifestFault::None;
}

bool ByPath(const ManifestEntry &a, const ManifestEntry &b) { return a.path < b.path; }

std::string HashText(const ManifestEntry &entry) {
  if (entry.kind == EntryKind::Folder) return "-";
  std::string text;
  for (std::uint8_t byte : entry.digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

char KindLetter(EntryKind kind) {
  switch (kind) {
    case EntryKind::File: return 'f';
    case EntryKind::Folder: return 'd';
    case EntryKind::Link: return 'l';
    case EntryKind::Other: break;
  }
  return '?';
}

// What of two entries at one path differs, kind first.
ManifestMismatch Differs(const ManifestEntry &listed, const ManifestEntry &seen,
                         std::uint32_t modeBits) {
  // Order of checks: kind, then a folder's mode alone; for a file size, mode, hash; for a link
  // size and hash, its mode never compared.
  if (listed.kind != seen.kind) return ManifestMismatch::Kind;
  if (listed.kind == EntryKind::Folder)
    return (listed.mode & modeBits) == (seen.mode & modeBits) ? ManifestMismatch::None
                                                               : ManifestMismatch::Mode;
  if (listed.size != seen.size) return ManifestMismatch::Size;
  if (listed.kind == EntryKind::File && (listed.mode & modeBits) != (seen.mode & modeBits))
    return ManifestMismatch::Mode;
  if (std::memcmp(listed.digest, seen.digest, kFileDigestBytes) != 0) return ManifestMismatch::Hash;
  return ManifestMismatch::None;
}

}  // namespace

bool ManifestPathIsValid(const std::string &path) {
  // Splitting on "/" turns a leading, trailing or doubled slash into an empty part, which is
  // refused, so no path is absolute.
  if (path.empty() || path.size() > kManifestMostLineBytes) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const unsigned char u = static_cast<unsigned char>(c);
      // Bytes from 0x80 up pass, so multi-byte UTF-8 names are allowed.
      if (u < 0x20 || u == 0x7F || c == '\\' || c == ':') return false;
    }
    if (end == path.size()) return true;
    start = end + 1;
  }
}

bool ParseManifest(const std::string &text, Manifest *manifest, ManifestProblem *problem) {
  *problem = ManifestProblem();
  if (text.size() > kManifestMostBytes) return Fail(problem, ManifestFault::TooLarge, 0);
  const std::size_t headingLength = sizeof kHeading - 1;
  if (text.compare(0, headingLength, kHeading) != 0) return Fail(problem, ManifestFault::Heading, 1);
  Manifest read;
  // Each path's line, for a second listing's fault.
  std::map<std::string, std::size_t> lineOf;
  std::size_t number = 1;
  // A text that is only the heading gives a manifest with no entries.
  for (std::size_t at = headingLength; at < text.size();) {
    ++number;
    const std::size_t end = text.find('\n', at);
    const std::size_t length = (end == std::string::npos ? text.size() : end) - at;
    // Length is checked before the LF, so an overlong last line without one reports LineTooLong,
    // not NotWhole.
    if (length > kManifestMostLineBytes) return Fail(problem, ManifestFault::LineTooLong, number);
    if (end == std::string::npos) return Fail(problem, ManifestFault::NotWhole, number);
    ManifestEntry entry;
    const ManifestFault fault = ParseEntry(text.substr(at, length), &entry);
    if (fault != ManifestFault::None) return Fail(problem, fault, number);
    // The first listing keeps its line; the fault names the second.
    if (!lineOf.emplace(entry.path, number).second)
      return Fail(problem, ManifestFault::Duplicate, number);
    read.entries.push_back(entry);
    at = end + 1;
  }
  for (const ManifestEntry &entry : read.entries) {
    const std::string folder = FolderOf(entry.path);
    if (folder.empty()) continue;
    const auto parent = lineOf.find(folder);
    const bool isFolder = parent != lineOf.end() &&
                          read.entries[parent->second - 2].kind == EntryKind::Folder;
    // A child may come before its folder in the text; only the folder's presence and kind matter.
    if (!isFolder) return Fail(problem, ManifestFault::NoFolder, lineOf[entry.path]);
  }
  std::sort(read.entries.begin(), read.entries.end(), ByPath);
  *manifest = std::move(read);
  return true;
}

std::string ManifestText(const Manifest &manifest) {
  // Sorts a copy, so the caller's entries may be in any order and stay untouched.
  std::vector<ManifestEntry> entries = manifest.entries;
  std::sort(entries.begin(), entries.end(), ByPath);
  std::string text = kHeading;
  for (const ManifestEntry &e : entries) {
    // Only the low nine bits are written, one octal digit per three bits.
    char mode[4] = {static_cast<char>('0' + ((e.mode >> 6) & 7)),
                    static_cast<char>('0' + ((e.mode >> 3) & 7)),
                    static_cast<char>('0' + (e.mode & 7)), '\0'};
    text += KindLetter(e.kind);
    // A folder's size is written as 0 whatever the entry holds, so the output always parses again.
    text += ' ' + std::to_string(e.kind == EntryKind::Folder ? 0 : e.size) + ' ' + mode + ' ' +
            HashText(e) + ' ' + e.path + '\n';
  }
  return text;
}

const char *ManifestFaultText(ManifestFault fault) {
  switch (fault) {
    case ManifestFault::None: return "a whole manifest";
    case ManifestFault::TooLarge: return "the manifest is too large";
    case ManifestFault::Heading: return "the manifest's heading is not its own";
    case ManifestFault::LineTooLong: return "a line is too long";
    case ManifestFault::NotWhole: return "a line is not whole";
    case ManifestFault::Fields: return "a line is not five fields";
    case ManifestFault::Kind: return "an entry's kind is unknown";
    case ManifestFault::Size: return "an entry's size is not a size";
    case ManifestFault::Mode: return "an entry's mode is not a mode";
    case ManifestFault::Hash: return "an entry's hash is not a hash";
    case ManifestFault::Path: return "an entry's path is not a relative path";
    case ManifestFault::Reserved: return "the manifest lists itself";
    case ManifestFault::Duplicate: return "a path is listed twice";
    case ManifestFault::NoFolder: return "an entry's folder is not listed";
  }
  return "unknown";
}

ManifestDifference CompareManifest(const Manifest &manifest, const std::vector<SeenEntry> &seen,
                                   std::uint32_t modeBits) {
  std::vector<const SeenEntry *> found;
  // Own files are skipped only at the top, matching the parser's Reserved rule.
  for (const SeenEntry &s : seen)
    if (!IsOwnFile(s.path)) found.push_back(&s);
  std::sort(found.begin(), found.end(),
            [](const SeenEntry *a, const SeenEntry *b) { return a->path < b->path; });
  std::vector<const ManifestEntry *> listed;
  for (const ManifestEntry &e : manifest.entries) listed.push_back(&e);
  std::sort(listed.begin(), listed.end(),
            [](const ManifestEntry *a, const ManifestEntry *b) { return a->path < b->path; });

  ManifestDifference difference;
  std::size_t i = 0, j = 0;
  // A merge of two sorted lists: with listed {a, b} and seen {a, c}, "a" is compared and matches,
  // then "b" sorts before "c" and is reported Missing.
  while (i < listed.size() || j < found.size()) {
    if (j == found.size() || (i < listed.size() && listed[i]->path < found[j]->path)) {
      difference.reason = ManifestMismatch::Missing;
      difference.path = listed[i]->path;
      return difference;
    }
    if (i == listed.size() || found[j]->path < listed[i]->path) {
      difference.reason = ManifestMismatch::Extra;
      difference.path = found[j]->path;
      return difference;
    }
    const ManifestMismatch reason = Differs(*listed[i], *found[j], modeBits);
    if (reason != ManifestMismatch::None) {
      difference.reason = reason;
      difference.path = listed[i]->path;
      return difference;
    }
    ++i;
    ++j;
  }
  return difference;
}

const char *MismatchText(ManifestMismatch reason) {
  switch (reason) {
    case ManifestMismatch::None: return "every entry as listed";
    case ManifestMismatch::Missing: return "an entry listed is missing";
    case ManifestMismatch::Extra: return "an entry is not listed";
    case ManifestMismatch::Kind: return "an entry is of another kind";
    case ManifestMismatch::Size: return "an entry's size differs";
    case ManifestMismatch::Mode: return "an entry's mode differs";
    case ManifestMismatch::Hash: return "an entry's bytes are not the ones signed";
  }
  return "unknown";
}
