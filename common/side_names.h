// Every name the updater makes beside a target, in one place, so that a
// later swap (of a file or of a whole folder) knows which names are its own
// leftovers and which belong to someone else.
//
//   "000XXXX.tmp"                 the old version, moved aside (GetTempFileNameA
//                                 with the prefix "000": four hex digits)
//   "~<name>.updater-staging"     a copy of the new version, made beside the
//                                 target so that it can be renamed into place;
//                                 also the backend's own copy when a move has to
//                                 copy
//   "~<name>.updater-staging.<8 hex>"  the same, when the plain name is taken
//   "000XXXX.tmp/~.updater-deleting"   inside an old version's folder: its
//                                 deletion has begun, so that a later run may
//                                 finish what a killed one left (a "000"
//                                 folder without it is an old version kept
//                                 or moved aside, and never removed)
//
// The "~" keeps a staging name from ever looking like a "000" name, whatever
// the target is called.  Header only: the Linux backend makes its copies
// under these names too, and it is linked below the logic.
#pragma once

#include <cstdint>
#include <string>

namespace side {

const char kTempPrefix[] = "000";
const char kStagingTail[] = ".updater-staging";
const char kDeletingMark[] = "~.updater-deleting";
// Names tried for one staging copy: the plain one and fallbacks.
const int kStagingNames = 8;

inline bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether a bare name is one GetTempFileNameA makes with our prefix:
// "000", four hex digits, ".tmp", letters in either case (Wine writes them
// in lower case, Windows in upper).
inline bool IsTempName(const std::string &bare) {
  if (bare.size() != 3 + 4 + 4 || bare.compare(0, 3, kTempPrefix) != 0) return false;
  for (std::size_t i = 3; i < 7; ++i)
    if (!IsHexDigit(bare[i])) return false;
  const char *tail = ".tmp";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = bare[7 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

// The staging name for a target whose folder part (with its separator, or
// empty) and bare name are given.  With a salt, a fallback: the same name
// with eight hex digits behind it, for when the plain one is taken.
inline std::string StagingName(const std::string &directory, const std::string &bare) {
  return directory + "~" + bare + kStagingTail;
}
inline std::string StagingName(const std::string &directory, const std::string &bare,
                               std::uint32_t salt) {
  static const char digits[] = "0123456789abcdef";
  std::string hex(8, '0');
  for (int i = 7; i >= 0; --i, salt >>= 4) hex[static_cast<std::size_t>(i)] = digits[salt & 15];
  return StagingName(directory, bare) + "." + hex;
}

// Attempt n at a staging name: the plain one first, then fallbacks, salt
// moving on with each.
inline std::uint32_t NextSalt(std::uint32_t previous, std::uint32_t stir);
inline std::string StagingAttempt(const std::string &directory, const std::string &bare,
                                  int attempt, std::uint32_t *salt) {
  if (attempt == 0) return StagingName(directory, bare);
  *salt = NextSalt(*salt, static_cast<std::uint32_t>(attempt));
  return StagingName(directory, bare, *salt);
}

// Whether candidate (a bare name) is the plain staging name of the target
// named bare, or one of its fallbacks.
inline bool IsStagingName(const std::string &bare, const std::string &candidate) {
  const std::string plain = "~" + bare + kStagingTail;
  if (candidate.compare(0, plain.size(), plain) != 0) return false;
  if (candidate.size() == plain.size()) return true;
  if (candidate.size() != plain.size() + 9 || candidate[plain.size()] != '.') return false;
  for (std::size_t i = plain.size() + 1; i < candidate.size(); ++i)
    if (!IsHexDigit(candidate[i])) return false;
  return true;
}

// A salt for the next fallback name: different for every attempt and every
// process, and not something another user can count on in advance.
inline std::uint32_t NextSalt(std::uint32_t previous, std::uint32_t stir) {
  std::uint32_t x = previous * 2654435761u + stir + 0x9E3779B9u;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return x;
}

}  // namespace side
