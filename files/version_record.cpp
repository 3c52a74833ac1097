/*
 * Reads, checks and rewrites the per-user record of the highest version installed for each pair of
 * publisher key and application path. ReadHighestVersion and CheckVersion open the state folder
 * without making it, read the record under the list's lock, and compare against the matching
 * entry. RecordVersion opens the folder, making it if needed, then raises or adds the entry and
 * replaces the record whole. ParseVersionRecord and VersionRecordText are the two directions of
 * the text format, and every path first goes through FullTarget so that two spellings of one path
 * compare equal.
 */
#include "files/version_record.h"

#include <cstring>
#include <vector>

#include "common/text.h"
#include "files/pending.h"
#include "platform/platform.h"

const char kVersionRecord[] = "highest-versions";
const char kVersionRecordFresh[] = "highest-versions.new";

namespace {

const char kVersionsHeading[] = "updater highest versions 1\n";
const char kVersionsEnd[] = "end\n";
const char kVersionsDigits[] = "0123456789abcdef";

// Each byte becomes two digits, high nibble first, so byte 0x3c gives "3c" and a key takes 2 *
// kPublicKeyBytes characters.
std::string KeyText(const std::uint8_t (&key)[kPublicKeyBytes]) {
  std::string text;
  for (std::uint8_t byte : key) {
    text += kVersionsDigits[byte >> 4];
    text += kVersionsDigits[byte & 15];
  }
  return text;
}

bool TakeKey(const std::string &line, std::size_t *at, std::uint8_t (&key)[kPublicKeyBytes]) {
  // All digits and the blank after them must be present before any digit is read; *at moves past
  // the blank only on success.
  if (line.size() < *at + 2 * kPublicKeyBytes + 1 || line[*at + 2 * kPublicKeyBytes] != ' ')
    return false;
  for (std::size_t i = 0; i < 2 * kPublicKeyBytes; ++i) {
    const char *digit = std::strchr(kVersionsDigits, line[*at + i]);
    // strchr also matches the table's own terminating NUL, which would give value 16, so a '\0'
    // byte is refused separately; upper-case digits are refused too.
    if (line[*at + i] == '\0' || digit == nullptr) return false;
    const std::uint8_t value = static_cast<std::uint8_t>(digit - kVersionsDigits);
    // Even positions set the high nibble and odd positions OR in the low one, so key[i / 2] is
    // whole after each odd i.
    key[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? value << 4 : key[i / 2] | value);
  }
  *at += 2 * kPublicKeyBytes + 1;
  return true;
}

// "X.Y.Z" and a blank, as TrustedVersion reads the version in a trusted
// comment, and written back exactly so.
bool TakeVersion(const std::string &line, std::size_t *at, Version *version) {
  const std::size_t blank = line.find(' ', *at);
  if (blank == std::string::npos) return false;
  const std::string text = line.substr(*at, blank - *at);
  // Parsing is not enough: the text must also equal what VersionText writes for the parsed value,
  // so one version has only one spelling in the record.
  if (!TrustedVersion("version=" + text, version) || VersionText(*version) != text) return false;
  *at = blank + 1;
  return true;
}

bool ParseVersionLine(const std::string &line, VersionRecordEntry *entry) {
  std::size_t at = 0;
  std::uint64_t length = 0;
  // The declared length must be nonzero and equal to the bytes left in the line, so a cut or
  // lengthened path fails, while a path may still hold blanks.
  if (!TakeKey(line, &at, entry->key) || !TakeVersion(line, &at, &entry->version) ||
      !TakeDecimal(line, &at, line.size(), &length) || length == 0 || line.size() - at != length)
    return false;
  entry->target = line.substr(at);
  // A CR or NUL in the path is refused; the string is built with an explicit length of 2 or its
  // NUL would be lost.
  return entry->target.find_first_of(std::string("\r\0", 2)) == std::string::npos;
}

bool SameKey(const std::uint8_t (&a)[kPublicKeyBytes], const std::uint8_t (&b)[kPublicKeyBytes]) {
  return std::memcmp(a, b, kPublicKeyBytes) == 0;
}

// Two spellings of one application's path, as the system compares names.
bool SameTarget(const std::string &a, const std::string &b) {
  // Unequal lengths never match, since case folding maps one byte to one byte.
  if (a.size() != b.size()) return false;
  if (!NamesIgnoreCase()) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII A-Z folds; every other byte must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The application's full path, without a separator at its end (a root
// keeps its own); empty when it has none.
std::string FullTarget(const std::string &target) {
  std::vector<char> room(kPathRoom, '\0');
  const os::DWORD length = os::GetFullPathNameA(target.c_str(), kPathRoom, room.data(), nullptr);
  // Zero is failure, and a length at or past kPathRoom means the buffer was too small; both give
  // an empty string, which callers treat as unusable.
  if (length == 0 || length >= kPathRoom) return std::string();
  std::string full(room.data(), length);
  // Trailing separators are dropped so "C:\app\" and "C:\app" compare equal, but one after a colon
  // stays (keeping "C:\"), and a lone "/" stays because the size must exceed 1.
  while (full.size() > 1 && IsPathSeparator(full.back()) && full[full.size() - 2] != ':')
    full.pop_back();
  return full;
}

// The record's entries, read under the list's lock held by access.
VersionRecordState ReadVersions(const PendingListAccess &access,
                              std::vector<VersionRecordEntry> *entries) {
  std::string text;
  switch (access.Read(&text, kVersionRecord, kVersionRecordMostBytes, true)) {
    case PendingListState::Missing: return VersionRecordState::Missing;
    case PendingListState::Read: break;
    // A record that is too large is Unusable, never read as empty.
    case PendingListState::TooLarge:
    case PendingListState::Unusable: return VersionRecordState::Unusable;
  }
  // A parse failure is Unusable rather than Missing, so a damaged record never reads as "nothing
  // recorded".
  return ParseVersionRecord(text, entries) ? VersionRecordState::Read
                                           : VersionRecordState::Unusable;
}

// The state folder opened and its lock taken; when it cannot be, whether
// that is because nothing was ever made there (Missing) or because what
// is there is not to be trusted (Unusable).
VersionRecordState OpenState(bool make, PendingListAccess *access) {
  if (access->Open(make, false)) return VersionRecordState::Read;
  const std::string folder = PendingListFolder(false);
  // After a failed open, a folder that does not exist (or has no name) means nothing was ever
  // recorded; an existing one that could not be opened is Unusable.
  if (folder.empty() || os::GetFileAttributesA(folder.c_str()) == os::INVALID_FILE_ATTRIBUTES)
    return VersionRecordState::Missing;
  return VersionRecordState::Unusable;
}

}  // namespace

std::string VersionRecordText(const std::vector<VersionRecordEntry> &entries) {
  std::string text = kVersionsHeading;
  for (const VersionRecordEntry &e : entries)
    text += KeyText(e.key) + " " + VersionText(e.version) + " " + std::to_string(e.target.size()) +
            " " + e.target + "\n";
  return text + kVersionsEnd;
}

bool ParseVersionRecord(const std::string &text, std::vector<VersionRecordEntry> *entries) {
  // sizeof minus 1 drops each literal's terminating NUL.
  const std::size_t headingLength = sizeof kVersionsHeading - 1, endLength = sizeof kVersionsEnd - 1;
  // Both heading and end are required, so a record cut anywhere lacks its final "end" line and
  // fails whole.
  if (text.size() < headingLength + endLength || text.compare(0, headingLength, kVersionsHeading) != 0 ||
      text.compare(text.size() - endLength, endLength, kVersionsEnd) != 0)
    return false;
  std::vector<VersionRecordEntry> read;
  const std::size_t last = text.size() - endLength;
  for (std::size_t at = headingLength; at < last;) {
    const std::size_t end = text.find('\n', at);
    VersionRecordEntry entry;
    // Each entry must end in its own newline before the end line begins.
    if (end == std::string::npos || end >= last || !ParseVersionLine(text.substr(at, end - at), &entry))
      return false;
    // The same key with the same path, as SameTarget compares them, makes the whole record
    // unusable; the check is quadratic in entries, which kVersionRecordMostBytes bounds.
    for (const VersionRecordEntry &e : read)
      if (SameKey(e.key, entry.key) && SameTarget(e.target, entry.target)) return false;
    read.push_back(entry);
    at = end + 1;
  }
  *entries = read;
  return true;
}

VersionRecordState ReadHighestVersion(const std::string &target, const PublicKey &key,
                                      bool *found, Version *highest) {
  *found = false;
  const std::string full = FullTarget(target);
  if (full.empty()) return VersionRecordState::Unusable;
  PendingListAccess access;
  const VersionRecordState opened = OpenState(false, &access);
  if (opened != VersionRecordState::Read) return opened;
  std::vector<VersionRecordEntry> entries;
  const VersionRecordState state = ReadVersions(access, &entries);
  // When reading failed, entries stays empty, so nothing is found and that state is returned;
  // since duplicates are refused, at most one entry matches.
  for (const VersionRecordEntry &e : entries) {
    if (SameKey(e.key, key.key) && SameTarget(e.target, full)) {
      *found = true;
      *highest = e.version;
    }
  }
  return state;
}

VersionVerdict CheckVersion(const std::string &target, const PublicKey &key,
                            const Version &offered, Version *highest) {
  bool found = false;
  Version recorded;
  switch (ReadHighestVersion(target, key, &found, &recorded)) {
    // No record at all is judged like no entry: First.
    case VersionRecordState::Missing: return VersionVerdict::First;
    case VersionRecordState::Unusable: return VersionVerdict::Unknown;
    case VersionRecordState::Read: break;
  }
  if (!found) return VersionVerdict::First;
  *highest = recorded;
  const int order = CompareVersions(offered, recorded);
  // A positive order means the offered version is above the recorded one.
  return order > 0 ? VersionVerdict::Newer : order == 0 ? VersionVerdict::Same : VersionVerdict::Older;
}

const char *VersionVerdictText(VersionVerdict verdict) {
  switch (verdict) {
    case VersionVerdict::First: return "the first version recorded";
    case VersionVerdict::Newer: return "newer than the highest installed";
    case VersionVerdict::Same: return "the highest installed";
    case VersionVerdict::Older: return "downgrade";
    case VersionVerdict::Unknown: return "the highest version installed cannot be read";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

bool RecordVersion(const std::string &target, const PublicKey &key, const Version &installed) {
  const std::string full = FullTarget(target);
  if (full.empty()) return false;
  PendingListAccess access;
  // Unlike the readers, this makes the state folder when it is absent.
  if (!access.Open(true, false)) return false;
  std::vector<VersionRecordEntry> entries;
  // Missing passes, leaving entries empty for a fresh record; only Unusable refuses, so a damaged
  // record is never overwritten.
  if (ReadVersions(access, &entries) == VersionRecordState::Unusable) return false;
  bool listed = false;
  for (VersionRecordEntry &e : entries) {
    if (!SameKey(e.key, key.key) || !SameTarget(e.target, full)) continue;
    listed = true;
    // An equal or higher recorded version returns true without writing, so the record is never
    // lowered.
    if (CompareVersions(installed, e.version) <= 0) return true;
    e.version = installed;
  }
  if (!listed) {
    VersionRecordEntry entry;
    std::memcpy(entry.key, key.key, kPublicKeyBytes);
    entry.version = installed;
    entry.target = full;
    entries.push_back(entry);
  }
  const std::string text = VersionRecordText(entries);
  // The whole new text is measured first; past the bound nothing is written and the old record
  // stays.
  if (text.size() > kVersionRecordMostBytes) return false;
  return access.Replace(text, kVersionRecord, kVersionRecordFresh);
}
