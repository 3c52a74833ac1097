// The deletion list's parser over any text: the whole input is the list.
//
// With the text read by a model of the format written here apart from the
// parser:
//   - nothing counts unless the text begins with the heading and its LF;
//   - after it, each line that ends in LF is an entry when, and only when,
//     it is "<F|D> <volume> <high> <low> <length> <path>": each number in
//     decimal without sign or leading zero, the first three at most
//     2^32 - 1, the length the path's bytes exactly, the path not empty and
//     free of NUL and CR; a line without its LF (a list cut short) never
//     counts; at most the first 256 entries count;
//   - the entries are the model's, in order;
//   - the text PendingListText writes of them reads back as the same
//     entries, and is the heading and one line per entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "files/pending.h"
#include "oracle.h"

namespace {

const char kHeading[] = "updater pending deletions 1\n";

// A decimal number as the format writes one; false for anything else or
// anything above most.
bool Number(const std::string &token, std::uint64_t most, std::uint64_t *value) {
  if (token.empty() || token.size() > 19 || (token.size() > 1 && token[0] == '0')) return false;
  for (char c : token)
    if (c < '0' || c > '9') return false;
  *value = std::stoull(token);
  return *value <= most;
}

bool ModelEntry(const std::string &line, PendingEntry *entry) {
  if (line.size() < 2 || (line[0] != 'F' && line[0] != 'D') || line[1] != ' ') return false;
  std::uint64_t numbers[4] = {};
  std::size_t at = 2;
  for (int i = 0; i < 4; ++i) {
    const std::size_t blank = line.find(' ', at);
    if (blank == std::string::npos) return false;
    if (!Number(line.substr(at, blank - at), i < 3 ? 0xFFFFFFFFull : ~0ull >> 1, &numbers[i]))
      return false;
    at = blank + 1;
  }
  const std::string path = line.substr(at);
  if (path.empty() || path.size() != numbers[3] ||
      path.find_first_of(std::string("\0\r", 2)) != std::string::npos)
    return false;
  entry->kind = line[0] == 'F' ? PendingKind::File : PendingKind::Folder;
  entry->identity.volume = static_cast<std::uint32_t>(numbers[0]);
  entry->identity.indexHigh = static_cast<std::uint32_t>(numbers[1]);
  entry->identity.indexLow = static_cast<std::uint32_t>(numbers[2]);
  entry->path = path;
  return true;
}

std::vector<PendingEntry> Model(const std::string &text) {
  std::vector<PendingEntry> entries;
  const std::string heading = kHeading;
  if (text.size() < heading.size() || text.substr(0, heading.size()) != heading) return entries;
  std::string line;
  for (std::size_t i = heading.size(); i < text.size(); ++i) {
    if (text[i] != '\n') {
      line += text[i];
      continue;
    }
    PendingEntry entry;
    if (ModelEntry(line, &entry) && entries.size() < kPendingMostEntries) entries.push_back(entry);
    line.clear();
  }
  return entries;
}

bool Same(const PendingEntry &a, const PendingEntry &b) {
  return a.kind == b.kind && a.identity.volume == b.identity.volume &&
         a.identity.indexHigh == b.identity.indexHigh &&
         a.identity.indexLow == b.identity.indexLow && a.path == b.path;
}

std::string Shown(const PendingEntry &e) {
  return std::string(e.kind == PendingKind::File ? "F " : "D ") +
         std::to_string(e.identity.volume) + " " + std::to_string(e.identity.indexHigh) + " " +
         std::to_string(e.identity.indexLow) + " \"" + fuzz::Escaped(e.path) + "\"";
}

void Compare(const std::vector<PendingEntry> &got, const std::vector<PendingEntry> &want,
             const std::string &what) {
  fuzz::Check(got.size() == want.size(), what + ": " + std::to_string(got.size()) +
                                             " entries, the model " + std::to_string(want.size()));
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i)
    fuzz::Check(Same(got[i], want[i]), what + ": entry " + std::to_string(i) + " is " +
                                           Shown(got[i]) + ", the model " + Shown(want[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::SetInput(data, size);
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::vector<PendingEntry> entries = ParsePendingList(text);
  Compare(entries, Model(text), "parsed");

  const std::string written = PendingListText(entries);
  fuzz::Check(written.compare(0, std::string(kHeading).size(), kHeading) == 0,
              "the written list lacks its heading");
  std::size_t lines = 0;
  for (char c : written) lines += c == '\n';
  fuzz::Check(lines == entries.size() + 1, "the written list has " + std::to_string(lines) +
                                               " lines for " + std::to_string(entries.size()) +
                                               " entries");
  Compare(ParsePendingList(written), entries, "read back");
  return 0;
}
