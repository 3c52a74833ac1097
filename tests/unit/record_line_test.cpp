// The line the run's record, the kept versions and the deletion list share.
// A record read wrong would have the next run move or delete what it never
// put there, so every line that is not whole and exact is refused, and
// nothing of it is taken.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "files/record_line.h"

namespace record_line_test {

struct Written {
  const char *name;
  char tag;
  FileIdentity identity;
  std::string path;
};

void PrintTo(const Written &w, std::ostream *os) { *os << w.name; }

class RecordLineReadsBack : public ::testing::TestWithParam<Written> {};

TEST_P(RecordLineReadsBack, AsWritten) {
  const Written &w = GetParam();
  const std::string line = PathLine(w.tag, w.identity, w.path);
  ASSERT_EQ(line.back(), '\n');
  const std::string bare = line.substr(0, line.size() - 1);
  char tag = 0;
  FileIdentity identity;
  std::string path;
  ASSERT_TRUE(ParsePathLine(bare, &tag, &identity, &path)) << bare;
  EXPECT_EQ(tag, w.tag);
  EXPECT_EQ(identity.volume, w.identity.volume);
  EXPECT_EQ(identity.indexHigh, w.identity.indexHigh);
  EXPECT_EQ(identity.indexLow, w.identity.indexLow);
  EXPECT_EQ(path, w.path);
  // Asked for its own tag it reads the same; asked for another, nothing.
  std::string again;
  EXPECT_TRUE(ParsePathLine(bare, w.tag, &identity, &again));
  EXPECT_EQ(again, w.path);
  EXPECT_FALSE(ParsePathLine(bare, static_cast<char>(w.tag + 1), &identity, &again));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RecordLineReadsBack,
    ::testing::Values(
        Written{"EachNumberAtItsMost", 'T', {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
                "C:\\Program Files\\app.exe"},
        // Digits and spaces in the path are the path's: its length says where it ends.
        Written{"PathOfDigitsAndSpaces", 'K', {1, 0, 7}, "/home/me/12 34 5 "},
        Written{"Utf8Path", 'F', {2049, 0, 131}, "/home/me/\xc3\xa9t\xc3\xa9/app"},
        Written{"NoIdentity", 'T', {0, 0, 0}, "/opt/app"}),
    [](const ::testing::TestParamInfo<Written> &info) { return std::string(info.param.name); });

struct Refused {
  const char *name;
  std::string line;
};

void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }

class RecordLineRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(RecordLineRefuses, AndTakesNothing) {
  char tag = '?';
  FileIdentity identity;
  identity.volume = 9;
  std::string path = "untouched";
  EXPECT_FALSE(ParsePathLine(GetParam().line, &tag, &identity, &path));
  EXPECT_EQ(tag, '?');
  EXPECT_EQ(identity.volume, 9u);
  EXPECT_EQ(path, "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RecordLineRefuses,
    ::testing::Values(
        Refused{"Empty", ""},
        Refused{"TagWithoutItsSpace", "T1 2 3 4 /a/b"},
        Refused{"VolumeOver32Bits", "T 4294967296 2 3 4 /a/b"},
        Refused{"IndexOver32Bits", "T 1 2 4294967296 4 /a/b"},
        Refused{"SignedNumber", "T -1 2 3 4 /a/b"},
        Refused{"NumberMissing", "T 1 2 4 /a/b"},
        Refused{"LengthBeyondThePath", "T 1 2 3 9 /a/b"},
        Refused{"LengthShortOfThePath", "T 1 2 3 2 /a/b"},
        Refused{"EmptyPath", "T 1 2 3 0 "},
        Refused{"CutBeforeThePath", "T 1 2 3 4"},
        // A NUL would end the path early in every call that takes it; a CR
        // is what a text editor's line ending leaves.
        Refused{"NulInThePath", std::string("T 1 2 3 6 /a\0/bc", 16)},
        Refused{"CarriageReturnAtTheEnd", "T 1 2 3 5 /a/b\r"}),
    [](const ::testing::TestParamInfo<Refused> &info) { return std::string(info.param.name); });

}  // namespace record_line_test
