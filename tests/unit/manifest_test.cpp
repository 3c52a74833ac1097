// A new folder's manifest: read whole or refused with the line and the
// reason, and held against what a listing of the folder saw, each
// difference named.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "files/manifest.h"

namespace manifest_test {

const char kHeading[] = "updater manifest 1\n";
// A hash field is 128 lowercase hex digits, which the parser reads as a 64-byte digest.
const std::string kHashA(128, 'a');
// 126 zeros and then "1f" give a digest whose byte 0 is 0 and byte 63 is 0x1f, which lets the
// parser test check that the digits are read in order.
const std::string kHashB = std::string(126, '0') + "1f";

// Builds one entry line: kind, size, octal mode, hash and path, separated by single blanks and
// ended by a line feed. The path comes last, so it may hold blanks, as "lib/a b.txt" does.
std::string Line(const std::string &kind, const std::string &size, const std::string &mode,
                 const std::string &hash, const std::string &path) {
  return kind + " " + size + " " + mode + " " + hash + " " + path + "\n";
}

// A small folder's manifest as the tool writes it: a program, a folder
// with a library and a file whose name has blanks, and a link.
std::string GoodText() {
  return std::string(kHeading) + Line("f", "5", "755", kHashA, "app") +
         Line("d", "0", "755", "-", "lib") + Line("f", "0", "444", kHashB, "lib/a b.txt") +
         Line("l", "7", "777", kHashA, "lib/current") + Line("f", "12", "644", kHashB, "lib/x.so");
}

// ---- the parser ---------------------------------------------------------------

TEST(ManifestText, ReadsWhatTheToolWritesAndWritesItBack) {
  Manifest manifest;
  ManifestProblem problem;
  ASSERT_TRUE(ParseManifest(GoodText(), &manifest, &problem)) << ManifestFaultText(problem.fault);
  ASSERT_EQ(manifest.entries.size(), 5u);
  // Index 2 is "lib/a b.txt" because the parsed entries are in path order, which keeps the blank
  // inside the path.
  const ManifestEntry &spaced = manifest.entries[2];
  EXPECT_EQ(spaced.path, "lib/a b.txt");
  EXPECT_EQ(spaced.kind, EntryKind::File);
  // "444" is read as octal, so the mode is 0444 and not decimal 444.
  EXPECT_EQ(spaced.mode, 0444u);
  EXPECT_EQ(spaced.digest[63], 0x1f);
  EXPECT_EQ(spaced.digest[0], 0);
  EXPECT_EQ(manifest.entries[3].kind, EntryKind::Link);
  EXPECT_EQ(manifest.entries[3].size, 7u);
  EXPECT_EQ(ManifestText(manifest), GoodText());
  // Any order reads as the same manifest; the text is written sorted.
  const std::string shuffled = std::string(kHeading) + Line("f", "12", "644", kHashB, "lib/x.so") +
                               Line("d", "0", "755", "-", "lib") +
                               Line("f", "0", "444", kHashB, "lib/a b.txt") +
                               Line("f", "5", "755", kHashA, "app") +
                               Line("l", "7", "777", kHashA, "lib/current");
  // The same Manifest is parsed into twice. The heading-only text leaving it empty shows that a
  // successful parse replaces the earlier entries rather than adding to them.
  Manifest again;
  ASSERT_TRUE(ParseManifest(shuffled, &again, &problem));
  EXPECT_EQ(ManifestText(again), GoodText());
  // An empty folder's manifest is its heading.
  ASSERT_TRUE(ParseManifest(kHeading, &again, &problem));
  EXPECT_TRUE(again.entries.empty());
}

struct FaultCase {
  const char *name;
  std::function<std::string()> text;
  ManifestFault fault;
  std::size_t line;
};
// The name given here becomes the test's name through PrintToStringParamName, so each name must be
// a valid identifier.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

// Appends one entry after GoodText's last line, so the parser meets it as line kAdded.
std::string WithEntry(const std::string &line) { return GoodText() + line; }
const std::size_t kAdded = 7;  // the line number of an entry added to GoodText()

const FaultCase kFaults[] = {
    {"Empty", [] { return std::string(); }, ManifestFault::Heading, 1},
    {"OtherHeading", [] { return "updater manifest 2\n" + GoodText().substr(sizeof kHeading - 1); },
     ManifestFault::Heading, 1},
    {"HeadingWithCrLf", [] { return std::string("updater manifest 1\r\n"); },
     ManifestFault::Heading, 1},
    {"CutInItsLastLine", [] { return GoodText().substr(0, GoodText().size() - 3); },
     ManifestFault::NotWhole, 6},
    {"CutBeforeItsLastLineFeed", [] { return GoodText().substr(0, GoodText().size() - 1); },
     ManifestFault::NotWhole, 6},
    {"LineTooLong",
     [] { return WithEntry(Line("f", "1", "644", kHashA, std::string(kManifestMostLineBytes, 'p'))); },
     ManifestFault::LineTooLong, kAdded},
    {"TooLarge", [] { return GoodText() + std::string(kManifestMostBytes, '\n'); },
     ManifestFault::TooLarge, 0},
    {"BlankLine", [] { return WithEntry("\n"); }, ManifestFault::Fields, kAdded},
    {"TwoBlanks", [] { return WithEntry("f  1 644 " + kHashA + " new\n"); }, ManifestFault::Fields,
     kAdded},
    {"NoPathField", [] { return WithEntry("f 1 644 " + kHashA + "\n"); }, ManifestFault::Fields,
     kAdded},
    {"CarriageReturnEnding",
     [] { return WithEntry("f 1 644 " + kHashA + " new\r\n"); }, ManifestFault::Path, kAdded},
    {"UnknownKind", [] { return WithEntry(Line("s", "1", "644", kHashA, "new")); },
     ManifestFault::Kind, kAdded},
    {"KindInCapitals", [] { return WithEntry(Line("F", "1", "644", kHashA, "new")); },
     ManifestFault::Kind, kAdded},
    {"SizeWithSign", [] { return WithEntry(Line("f", "+1", "644", kHashA, "new")); },
     ManifestFault::Size, kAdded},
    {"SizeWithLeadingZero", [] { return WithEntry(Line("f", "01", "644", kHashA, "new")); },
     ManifestFault::Size, kAdded},
    {"SizeOver64Bits",
     [] { return WithEntry(Line("f", "18446744073709551616", "644", kHashA, "new")); },
     ManifestFault::Size, kAdded},
    {"FolderWithASize", [] { return WithEntry(Line("d", "1", "755", "-", "new")); },
     ManifestFault::Size, kAdded},
    {"ModeOfFourDigits", [] { return WithEntry(Line("f", "1", "4755", kHashA, "new")); },
     ManifestFault::Mode, kAdded},
    {"ModeNotOctal", [] { return WithEntry(Line("f", "1", "648", kHashA, "new")); },
     ManifestFault::Mode, kAdded},
    {"HashInCapitals",
     [] { return WithEntry(Line("f", "1", "644", std::string(128, 'A'), "new")); },
     ManifestFault::Hash, kAdded},
    {"HashShort", [] { return WithEntry(Line("f", "1", "644", kHashA.substr(2), "new")); },
     ManifestFault::Hash, kAdded},
    {"HashNotHex",
     [] { return WithEntry(Line("f", "1", "644", kHashA.substr(1) + "g", "new")); },
     ManifestFault::Hash, kAdded},
    {"FileWithoutHash", [] { return WithEntry(Line("f", "1", "644", "-", "new")); },
     ManifestFault::Hash, kAdded},
    {"FolderWithAHash", [] { return WithEntry(Line("d", "0", "755", kHashA, "new")); },
     ManifestFault::Hash, kAdded},
    {"AbsolutePath", [] { return WithEntry(Line("f", "1", "644", kHashA, "/etc/passwd")); },
     ManifestFault::Path, kAdded},
    {"DriveLetter", [] { return WithEntry(Line("f", "1", "644", kHashA, "C:x")); },
     ManifestFault::Path, kAdded},
    {"UpAFolder", [] { return WithEntry(Line("f", "1", "644", kHashA, "lib/../../x")); },
     ManifestFault::Path, kAdded},
    {"DotPart", [] { return WithEntry(Line("f", "1", "644", kHashA, "lib/./x")); },
     ManifestFault::Path, kAdded},
    {"EmptyPart", [] { return WithEntry(Line("f", "1", "644", kHashA, "lib//x")); },
     ManifestFault::Path, kAdded},
    {"TrailingSlash", [] { return WithEntry(Line("d", "0", "755", "-", "lib/y/")); },
     ManifestFault::Path, kAdded},
    {"Backslash", [] { return WithEntry(Line("f", "1", "644", kHashA, "lib\\x")); },
     ManifestFault::Path, kAdded},
    {"StreamName", [] { return WithEntry(Line("f", "1", "644", kHashA, "app:stream")); },
     ManifestFault::Path, kAdded},
    {"ControlByte", [] { return WithEntry(Line("f", "1", "644", kHashA, "a\tb")); },
     ManifestFault::Path, kAdded},
    {"NulInPath",
     [] { return WithEntry(Line("f", "1", "644", kHashA, std::string("a\0b", 3))); },
     ManifestFault::Path, kAdded},
    {"ListsItself", [] { return WithEntry(Line("f", "1", "644", kHashA, kManifestName)); },
     ManifestFault::Reserved, kAdded},
    {"ListsItsSignature",
     [] { return WithEntry(Line("f", "1", "644", kHashA, kManifestSignatureName)); },
     ManifestFault::Reserved, kAdded},
    {"PathTwice", [] { return WithEntry(Line("f", "1", "644", kHashA, "lib/x.so")); },
     ManifestFault::Duplicate, kAdded},
    {"FolderTwiceAsAFile", [] { return WithEntry(Line("f", "1", "644", kHashA, "lib")); },
     ManifestFault::Duplicate, kAdded},
    {"FolderNotListed", [] { return WithEntry(Line("f", "1", "644", kHashA, "bin/tool")); },
     ManifestFault::NoFolder, kAdded},
    {"FolderListedAsAFile", [] { return WithEntry(Line("f", "1", "644", kHashA, "app/x")); },
     ManifestFault::NoFolder, kAdded},
};

// Plain parameterized fixture over kFaults; it needs no setup.
class ManifestFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ManifestFaults, RefusedWithTheLineAndWhy) {
  Manifest manifest;
  // The manifest holds one entry beforehand, so the test can see that a refusal neither clears it
  // nor adds to it.
  manifest.entries.resize(1);
  ManifestProblem problem;
  // The text builder runs only here, inside the test, not while kFaults is being set up.
  EXPECT_FALSE(ParseManifest(GetParam().text(), &manifest, &problem));
  EXPECT_EQ(problem.fault, GetParam().fault) << ManifestFaultText(problem.fault);
  EXPECT_EQ(problem.line, GetParam().line);
  EXPECT_EQ(manifest.entries.size(), 1u) << "a refused manifest is left as it was";
}

INSTANTIATE_TEST_SUITE_P(Text, ManifestFaults, ::testing::ValuesIn(kFaults),
                         ::testing::PrintToStringParamName());

// ---- the manifest against what the folder holds -----------------------------------

// What a listing of GoodText()'s folder saw, as it should be, with the
// manifest and its signature at the top.
std::vector<SeenEntry> SeenAsListed() {
  // Parsing GoodText again yields entries in path order. The listing below is built from them in
  // reverse, so CompareManifest is given a listing that is not sorted.
  Manifest manifest;
  ManifestProblem problem;
  EXPECT_TRUE(ParseManifest(GoodText(), &manifest, &problem));
  // SeenEntry is built from each ManifestEntry. In reverse, seen[0] is "lib/x.so", then
  // "lib/current", "lib/a b.txt", "lib" and "app"; the mismatch cases rely on these positions.
  std::vector<SeenEntry> seen(manifest.entries.rbegin(), manifest.entries.rend());
  // The manifest and its signature at the top of the folder carry only their names. The AsListed
  // case shows they are not reported as extra.
  SeenEntry own;
  own.path = kManifestName;
  seen.push_back(own);
  own.path = kManifestSignatureName;
  seen.push_back(own);
  return seen;
}

// Finds the listed entry with this path. If there is none it records a failure and returns a
// shared static dummy, so a change lambda can still write through the pointer without crashing.
SeenEntry *At(std::vector<SeenEntry> *seen, const std::string &path) {
  for (SeenEntry &s : *seen)
    if (s.path == path) return &s;
  ADD_FAILURE() << "no " << path;
  static SeenEntry none;
  return &none;
}

// A change made to a correct listing, the mode bits given to CompareManifest, and the first
// difference expected.
struct MismatchCase {
  const char *name;
  std::function<void(std::vector<SeenEntry> *)> change;
  std::uint32_t modeBits;
  ManifestMismatch reason;
  const char *path;
};
void PrintTo(const MismatchCase &c, std::ostream *os) { *os << c.name; }

// Mode outcomes seen here: with kModeBitsWindows a lost execute bit (0755 to 0644) passes, but a
// write bit gained (0444 to 0644) fails. With kModeBitsLinux, 0644 seen as 0600 passes, 0755 seen
// as 0555 fails, and a link's mode is never compared.
const MismatchCase kMismatches[] = {
    {"AsListed", [](std::vector<SeenEntry> *) {}, kModeBitsLinux, ManifestMismatch::None, ""},
    {"FileMissing", [](std::vector<SeenEntry> *s) { s->erase(s->begin()); }, kModeBitsLinux,
     ManifestMismatch::Missing, "lib/x.so"},
    {"FolderMissingWithAllItHolds",
     [](std::vector<SeenEntry> *s) {
       // Removes the first four listed entries: "lib/x.so", "lib/current", "lib/a b.txt" and
       // "lib". The one named is "lib", the first of them in path order.
       s->erase(s->begin(), s->begin() + 4);
     },
     kModeBitsLinux, ManifestMismatch::Missing, "lib"},
    {"FileAdded",
     [](std::vector<SeenEntry> *s) {
       // The extra entry copies a real file's kind, size and hash, so only its path is unlisted.
       SeenEntry extra = *At(s, "lib/x.so");
       extra.path = "lib/y.so";
       s->push_back(extra);
     },
     kModeBitsLinux, ManifestMismatch::Extra, "lib/y.so"},
    {"SecondManifestBelowTheTop",
     [](std::vector<SeenEntry> *s) {
       // Only the top-level manifest is excused; the same name one folder down counts as an extra
       // file.
       SeenEntry extra;
       extra.path = std::string("lib/") + kManifestName;
       s->push_back(extra);
     },
     kModeBitsLinux, ManifestMismatch::Extra, "lib/updater-manifest.txt"},
    {"FileWhereALinkIsListed",
     [](std::vector<SeenEntry> *s) { At(s, "lib/current")->kind = EntryKind::File; },
     kModeBitsLinux, ManifestMismatch::Kind, "lib/current"},
    {"FifoWhereAFileIsListed",
     [](std::vector<SeenEntry> *s) { At(s, "app")->kind = EntryKind::Other; }, kModeBitsLinux,
     ManifestMismatch::Kind, "app"},
    {"FolderWhereAFileIsListed",
     [](std::vector<SeenEntry> *s) {
       // The size is set to 0, as a folder's is, so the kind is what differs.
       SeenEntry *app = At(s, "app");
       app->kind = EntryKind::Folder;
       app->size = 0;
     },
     kModeBitsLinux, ManifestMismatch::Kind, "app"},
    {"FileCut", [](std::vector<SeenEntry> *s) { At(s, "lib/x.so")->size = 11; }, kModeBitsLinux,
     ManifestMismatch::Size, "lib/x.so"},
    {"LinkRetargeted", [](std::vector<SeenEntry> *s) { At(s, "lib/current")->digest[5] ^= 1; },
     kModeBitsLinux, ManifestMismatch::Hash, "lib/current"},
    {"ByteFlipped", [](std::vector<SeenEntry> *s) { At(s, "lib/x.so")->digest[63] ^= 0x80; },
     kModeBitsLinux, ManifestMismatch::Hash, "lib/x.so"},
    {"ProgramNotExecutable", [](std::vector<SeenEntry> *s) { At(s, "app")->mode = 0644; },
     kModeBitsLinux, ManifestMismatch::Mode, "app"},
    {"ProgramNotExecutableOnWindows", [](std::vector<SeenEntry> *s) { At(s, "app")->mode = 0644; },
     kModeBitsWindows, ManifestMismatch::None, ""},
    {"ReadOnlyFileWritable", [](std::vector<SeenEntry> *s) { At(s, "lib/a b.txt")->mode = 0644; },
     kModeBitsWindows, ManifestMismatch::Mode, "lib/a b.txt"},
    {"OthersBitsOfAnUnpacking",
     [](std::vector<SeenEntry> *s) { At(s, "lib/x.so")->mode = 0600; }, kModeBitsLinux,
     ManifestMismatch::None, ""},
    {"FolderReadOnly", [](std::vector<SeenEntry> *s) { At(s, "lib")->mode = 0555; },
     kModeBitsLinux, ManifestMismatch::Mode, "lib"},
    {"LinksModeIsNotCompared", [](std::vector<SeenEntry> *s) { At(s, "lib/current")->mode = 0; },
     kModeBitsLinux, ManifestMismatch::None, ""},
    // The first difference in path order is the one named.
    {"FirstOfTwo",
     [](std::vector<SeenEntry> *s) {
       // Two changes are made. "app" sorts before "lib/x.so", so the Hash fault at "app" is named,
       // even though "app" comes later in the listing and its change was made second.
       At(s, "lib/x.so")->size = 1;
       At(s, "app")->digest[0] ^= 1;
     },
     kModeBitsLinux, ManifestMismatch::Hash, "app"},
    {"ListedTwiceInTheListing",
     [](std::vector<SeenEntry> *s) { s->push_back(*At(s, "app")); }, kModeBitsLinux,
     ManifestMismatch::Extra, "app"},
};

// Each case parses GoodText afresh and edits its own copy of the listing.
class ManifestAgainstFolder : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(ManifestAgainstFolder, NamesTheFirstDifference) {
  Manifest manifest;
  ManifestProblem problem;
  ASSERT_TRUE(ParseManifest(GoodText(), &manifest, &problem));
  std::vector<SeenEntry> seen = SeenAsListed();
  GetParam().change(&seen);
  // Only the first difference is returned, as a reason and a path; None comes with an empty path.
  const ManifestDifference difference = CompareManifest(manifest, seen, GetParam().modeBits);
  EXPECT_EQ(difference.reason, GetParam().reason) << MismatchText(difference.reason);
  EXPECT_EQ(difference.path, GetParam().path);
}

// Names come from each case's name field through PrintTo.
INSTANTIATE_TEST_SUITE_P(Folder, ManifestAgainstFolder, ::testing::ValuesIn(kMismatches),
                         ::testing::PrintToStringParamName());

// ---- the publishers' page --------------------------------------------------------

// docs/manifest.md tells publishers the names, the heading and the bounds
// the parser holds them to.
TEST(ManifestDoc, SaysWhatTheParserHolds) {
  // UPDATER_SOURCE_DIR must name the source tree; if the file cannot be opened, nothing is read.
  std::ifstream in(std::string(UPDATER_SOURCE_DIR) + "/docs/manifest.md");
  std::ostringstream read;
  read << in.rdbuf();
  const std::string doc = read.str();
  // An unread page fails here, not later as a list of missing phrases.
  ASSERT_FALSE(doc.empty());
  // substr(0, 18) is "updater manifest 1" without its line feed. The size bound is printed in
  // whole MiB by integer division, so the page must state that number.
  for (const std::string &said :
       {std::string("`") + kManifestName + "`", std::string("`") + kManifestSignatureName + "`",
        std::string("updater manifest 1\n").substr(0, 18),
        std::to_string(kManifestMostLineBytes) + " bytes",
        std::to_string(kManifestMostBytes / (1024 * 1024)) + " MiB"})
    EXPECT_NE(doc.find(said), std::string::npos) << said;
  // The sample reads as a manifest once its hashes are whole.
  const std::size_t start = doc.find("```\nupdater manifest 1\n") + 4;
  // The sample runs from just after the opening fence and its line feed (hence the + 4) up to the
  // next fence.
  const std::string sample = doc.substr(start, doc.find("```", start) - start);
  std::string text;
  std::istringstream lines(sample);
  for (std::string line; std::getline(lines, line);) {
    // An abbreviated hash such as "ab...ef" is a single blank-separated word. It runs from the
    // blank before "..." to the blank after it, and is replaced by 128 'a' digits so the hash
    // field is whole.
    const std::size_t cut = line.find("...");
    if (cut != std::string::npos) {
      const std::size_t begin = line.rfind(' ', cut) + 1, end = line.find(' ', cut);
      line.replace(begin, end - begin, std::string(128, 'a'));
    }
    // getline drops each line feed. Putting it back gives every line, the last one included, the
    // ending the parser requires, without which it reports NotWhole.
    text += line + "\n";
  }
  Manifest manifest;
  ManifestProblem problem;
  EXPECT_TRUE(ParseManifest(text, &manifest, &problem))
      << ManifestFaultText(problem.fault) << " line " << problem.line << "\n" << text;
  // The page's sample must list exactly four entries.
  EXPECT_EQ(manifest.entries.size(), 4u);
}

}  // namespace manifest_test
