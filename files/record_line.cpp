/*
 * Writes and reads the one-line record shared by the updater's logs: PathLine puts the tag, three
 * identity numbers and the path's byte count before the path, and ParsePathLine gives the line
 * back only when every number fits its bound and the count matches the bytes that remain.
 */
#include "files/record_line.h"

#include <cstdint>

#include "common/text.h"

std::string PathLine(char tag, const FileIdentity &identity, const std::string &path) {
  return std::string(1, tag) + " " + std::to_string(identity.volume) + " " +
         std::to_string(identity.indexHigh) + " " + std::to_string(identity.indexLow) + " " +
         std::to_string(path.size()) + " " + path + "\n";
}

bool ParsePathLine(const std::string &line, char *tag, FileIdentity *identity, std::string *path) {
  if (line.size() < 2 || line[1] != ' ') return false;
  std::size_t at = 2;
  std::uint64_t volume = 0, high = 0, low = 0, length = 0;
  const std::uint64_t most32 = 0xFFFFFFFFu;
  if (!TakeDecimal(line, &at, most32, &volume) || !TakeDecimal(line, &at, most32, &high) ||
      !TakeDecimal(line, &at, most32, &low) || !TakeDecimal(line, &at, line.size(), &length))
    return false;
  // The path is everything after the numbers, so a cut line fails here: for the path "a b", length
  // 3, a line cut after "a" leaves 1 byte.
  if (length == 0 || line.size() - at != length) return false;
  if (line.find_first_of(std::string("\0\r", 2), at) != std::string::npos) return false;
  *tag = line[0];
  *path = line.substr(at);
  identity->volume = static_cast<std::uint32_t>(volume);
  identity->indexHigh = static_cast<std::uint32_t>(high);
  identity->indexLow = static_cast<std::uint32_t>(low);
  return true;
}

bool ParsePathLine(const std::string &line, char tag, FileIdentity *identity, std::string *path) {
  char found = 0;
  FileIdentity read;
  std::string named;
  if (line.empty() || line[0] != tag || !ParsePathLine(line, &found, &read, &named)) return false;
  *identity = read;
  *path = named;
  return true;
}
