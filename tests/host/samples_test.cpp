// The sample logs against the table of lines (log/lines.h): every line of
// a log an updater could write is a row of the table, every outcome has a
// sample, every line a reader must know is in a sample and in each
// helper's source, and what a sample expects to be decided is what the
// table says that line decides.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log/lines.h"
#include "samples.h"

namespace {

// The lines a reader must have a sample of; all but the reasons it must
// also know by their text (a reason is the first error line of a swap).
const unsigned kReaderBearing = kSelectsMode | kDecides | kReason | kCloses | kForced |
                                kOwnerHeading | kSwapFailed | kKeptFolder;
const unsigned kKnownByText = kReaderBearing & ~kReason;

bool Digits(const std::string &text) {
  std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

bool SlotTakes(const std::string &slot, const std::string &value) {
  if (slot == "<id>" || slot == "<ms>") return Digits(value);
  if (slot == "<launch error>") {
    for (const LaunchError &error : kLaunchErrors)
      if (value == error.text) return true;
    return value.rfind("Unknown error: ", 0) == 0 && Digits(value.substr(15));
  }
  return true;
}

// Whether message is the row's text with some value in each slot.
bool Matches(const char *pattern, const std::string &message, std::size_t at = 0) {
  if (*pattern == '\0') return at == message.size();
  if (*pattern != '<') {
    return at < message.size() && message[at] == *pattern && Matches(pattern + 1, message, at + 1);
  }
  const char *close = pattern;
  while (*close != '>') ++close;
  const std::string slot(pattern, close + 1);
  for (std::size_t end = at; end <= message.size(); ++end)
    if (SlotTakes(slot, message.substr(at, end - at)) && Matches(close + 1, message, end))
      return true;
  return false;
}

std::size_t FixedLength(const char *text) {
  std::size_t n = 0;
  for (bool inSlot = false; *text != '\0'; ++text) {
    if (*text == '<') inSlot = true;
    if (!inSlot) ++n;
    if (*text == '>') inSlot = false;
  }
  return n;
}

// The row a message is written from.  "ERROR: Cant rename: <new file> to:
// <target>" also matches a move back's line, with " back" in the new file:
// the row with the most fixed text is the one.
const LogLine *RowOf(const std::string &message) {
  const LogLine *best = nullptr;
  for (const LogLine &row : kLogLines)
    if (row.text != std::string("<owner report>") && Matches(row.text, message) &&
        (!best || FixedLength(row.text) > FixedLength(best->text)))
      best = &row;
  return best;
}

// The lines of a log as a reader splits them: at CR LF, CR or LF.
std::vector<std::string> Split(const std::string &log) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\r' || log[i] == '\n') {
      lines.push_back(line);
      line.clear();
      if (log[i] == '\r' && i + 1 < log.size() && log[i + 1] == '\n') ++i;
    } else {
      line += log[i];
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The rows of the lines that the updater wrote, owner reports left out.
std::vector<const LogLine *> Rows(const Sample &sample, std::vector<std::string> *unknown) {
  std::vector<const LogLine *> rows;
  int report = 0;
  for (const std::string &line : Split(sample.log)) {
    if (report == 2) {
      if (line.empty()) report = 0;
      continue;
    }
    const bool prefixed = line.rfind(kSamplePrefix, 0) == 0;
    const std::string message = prefixed ? line.substr(std::strlen(kSamplePrefix)) : line;
    if (report == 1) {
      report = prefixed && !message.empty() ? 2 : 0;
      continue;
    }
    const LogLine *row = prefixed ? RowOf(message) : nullptr;
    if (!row) {
      unknown->push_back(line);
      continue;
    }
    rows.push_back(row);
    if (row->bearing & kOwnerHeading) report = 1;
  }
  return rows;
}

std::string Source(const std::string &path) {
  std::ifstream in(std::string(UPDATER_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The double-byte row's trail byte 5C is a backslash: slots take any
// bytes, so the fixed texts around it match as they do elsewhere.
TEST(Samples, EveryLineOfAWellFormedLogIsARowOfTheTable) {
  for (const Sample &sample : Samples()) {
    if (!sample.wellFormed) continue;
    std::vector<std::string> unknown;
    Rows(sample, &unknown);
    EXPECT_TRUE(unknown.empty()) << sample.name << ": no row for \"" << unknown.front() << "\"";
  }
}

TEST(Samples, EveryOutcomeHasASample) {
  std::set<std::string> seen;
  for (const Sample &sample : Samples()) seen.insert(sample.outcome);
  for (const LogOutcome &outcome : kLogOutcomes)
    EXPECT_TRUE(seen.count(outcome.name)) << "no sample reads as \"" << outcome.name << "\"";
  for (const std::string &name : seen) {
    bool known = false;
    for (const LogOutcome &outcome : kLogOutcomes) known = known || name == outcome.name;
    EXPECT_TRUE(known) << "\"" << name << "\" is not an outcome of the table";
  }
}

TEST(Samples, EveryLineThatAReaderUsesIsInASample) {
  std::set<const LogLine *> used;
  for (const Sample &sample : Samples()) {
    if (!sample.wellFormed) continue;
    std::vector<std::string> unknown;
    for (const LogLine *row : Rows(sample, &unknown)) used.insert(row);
  }
  for (const LogLine &row : kLogLines) {
    if (row.bearing & kReaderBearing) {
      EXPECT_TRUE(used.count(&row)) << "no sample holds \"" << row.text << "\"";
    }
  }
}

// What a sample expects the reader to decide is what the table says the
// deciding line decides.
TEST(Samples, TheDecidingLineDecidesThatOutcomeInTheTable) {
  for (const Sample &sample : Samples()) {
    if (!sample.wellFormed) continue;
    if (sample.outcome == "still running" || sample.line.empty()) continue;
    const std::string message = sample.line.substr(std::strlen(kSamplePrefix));
    const LogLine *row = RowOf(message);
    ASSERT_NE(row, nullptr) << sample.name;
    EXPECT_TRUE((row->bearing & (kDecides | kReason)) && row->outcome == sample.outcome)
        << sample.name << ": \"" << row->text << "\" does not decide \"" << sample.outcome
        << "\" in the table";
  }
}

// Forced exactly in a log with the forced line; a kept folder exactly in
// one with the kept line.
TEST(Samples, AFactIsGivenExactlyWithItsLine) {
  for (const Sample &sample : Samples()) {
    if (!sample.wellFormed) continue;
    std::vector<std::string> unknown;
    unsigned bearings = 0;
    for (const LogLine *row : Rows(sample, &unknown)) bearings |= row->bearing;
    EXPECT_EQ((bearings & kForced) != 0, sample.forced) << sample.name;
    EXPECT_EQ((bearings & kKeptFolder) != 0, !sample.keptFolder.empty()) << sample.name;
  }
}

// A line that decides, selects, closes or marks must be known to every
// reader: its fixed texts stand in each helper's source.
TEST(Samples, EveryHelperKnowsTheLinesThatDecide) {
  const char *helpers[] = {"host/c/updater_host.h", "host/csharp/UpdaterHost.cs",
                           "host/python/updater_host.py", "host/node/updater-host.js"};
  for (const char *helper : helpers) {
    const std::string source = Source(helper);
    ASSERT_FALSE(source.empty()) << helper;
    for (const LogLine &row : kLogLines) {
      if (!(row.bearing & kKnownByText)) continue;
      std::string text = row.text;
      std::size_t at = 0;
      while (at < text.size()) {
        std::size_t open = text.find('<', at);
        std::string piece = text.substr(at, open == std::string::npos ? std::string::npos : open - at);
        if (!piece.empty()) {
          EXPECT_NE(source.find(piece), std::string::npos)
              << helper << " lacks \"" << piece << "\" of \"" << row.text << "\"";
        }
        if (open == std::string::npos) break;
        at = text.find('>', open) + 1;
      }
    }
  }
}

// Readers take the first error line of a failed swap as its reason.
TEST(Samples, EveryReasonIsAnErrorLine) {
  for (const LogLine &row : kLogLines) {
    if (!(row.bearing & kReason)) continue;
    const std::string text = row.text;
    EXPECT_TRUE(text.rfind("ERROR: ", 0) == 0 || text.rfind(" ERROR: ", 0) == 0) << text;
  }
}

// The table names the lines the code writes, no more: each row is
// composed by some call site of the product.
TEST(LogLines, EveryRowIsWrittenBySomeCallSite) {
  std::string code;
  for (const char *file : {"app/run.cpp", "app/modes.cpp", "app/folder_mode.cpp", "app/probation.cpp",
                           "process/parent.cpp", "files/swap.cpp", "files/folder_swap.cpp",
                           "files/durability.cpp", "files/swap_steps.cpp", "files/owners.cpp",
                           "files/journal.cpp", "files/signed_version.cpp", "log/log.cpp"})
    code += Source(file);
  ASSERT_NE(code.find("WriteLog("), std::string::npos);
  for (const LogLine &row : kLogLines)
    EXPECT_NE(code.find("LOG_LINE(\"" + std::string(row.text) + "\")"), std::string::npos)
        << "no call site writes \"" << row.text << "\"";
}

// The checks above must be able to fail: a line with a typo, and a report
// line that looks like the updater's, are told apart.
TEST(Samples, TheMatcherTellsNearMissesApart) {
  EXPECT_NE(RowOf("SUCCESS: Renamed: /a to /b"), nullptr);
  EXPECT_EQ(RowOf("SUCCESS: Renamed /a to /b"), nullptr);
  EXPECT_NE(RowOf("ERROR: Process 42 refuses to die after 10 seconds. Exiting !"), nullptr);
  EXPECT_EQ(RowOf("ERROR: Process x refuses to die after 10 seconds. Exiting !"), nullptr);
  EXPECT_NE(RowOf("ERROR: Unknown error: -4"), nullptr);
  EXPECT_EQ(RowOf("ERROR: something else"), nullptr);
  Sample report{"t", "", "", "", "", false, false, 0, true,
                std::string(kSamplePrefix) + "ERROR: Processes owning this file:\r\n" +
                    kSamplePrefix + "a pid: 1 /x\r\nb : SUCCESS: Update complete.\r\n\r\n" +
                    kSamplePrefix + "SUCCESS: Update complete.\r\n"};
  std::vector<std::string> unknown;
  EXPECT_EQ(Rows(report, &unknown).size(), 2u);
  EXPECT_TRUE(unknown.empty());
}

}  // namespace
