// The answer of the project's "handle.exe" tools (tools/owner_answer.h):
// what the updater's one read of 4096 bytes takes must be the banner and
// whole lines, and say when lines were left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/string_list.h"
#include "tools/owner_answer.h"

namespace owner_answer_test {

using owner_answer::Answer;
using owner_answer::kRoom;

const char kBanner[] = "one\r\ntwo\r\n\r\nfour\r\n\r\n";

// n lines of `width` bytes each, numbered so that a lost or doubled one shows.
std::vector<std::string> Lines(std::size_t n, std::size_t width) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n; ++i) {
    std::string line = "holder " + std::to_string(i) + " ";
    line.resize(width, 'x');
    lines.push_back(line);
  }
  return lines;
}

// The answer as the updater's logic reads it: lines after the banner.
std::vector<std::string> Report(const std::string &answer) {
  StringList list;
  SetText(list, answer);
  for (int i = 0; i < 5; ++i) RemoveFirst(list);
  return list.lines;
}

struct Case {
  const char *name;
  std::size_t lines, width;
  std::size_t kept;  // lines shown; the rest are counted in a last line
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class OwnerAnswer : public ::testing::TestWithParam<Case> {};

TEST_P(OwnerAnswer, FitsTheOneReadWithWholeLines) {
  const Case &c = GetParam();
  const std::vector<std::string> lines = Lines(c.lines, c.width);
  const std::string answer = Answer(kBanner, lines);
  EXPECT_LE(answer.size(), kRoom);
  EXPECT_EQ(answer.compare(0, sizeof kBanner - 1, kBanner), 0);
  EXPECT_EQ(answer.substr(answer.size() - 2), "\r\n") << "the last line is not whole";
  const std::vector<std::string> report = Report(answer);
  std::vector<std::string> expected(lines.begin(), lines.begin() + c.kept);
  if (c.kept < c.lines)
    expected.push_back(std::to_string(c.lines - c.kept) +
                       " more not shown: the answer is cut to the 4096 bytes that the updater reads");
  EXPECT_EQ(report, expected);
}

// The banner is 20 bytes; each line takes width + 2.
INSTANTIATE_TEST_SUITE_P(
    Tools, OwnerAnswer,
    ::testing::Values(Case{"OneHolder", 1, 60, 1},
                      // 20 + 2 * 2038 = 4096: exactly the read.
                      Case{"ExactlyTheRoom", 2, 2036, 2},
                      // One byte more: the second line gives way to the count.
                      Case{"OneByteOver", 2, 2037, 1},
                      Case{"TwoHundredHolders", 200, 70, 55},
                      // A line that cannot fit at all is counted, not cut.
                      Case{"OneLineLongerThanTheRead", 1, 5000, 0}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(OwnerAnswerNone, SaysSoInTheSixthLine) {
  EXPECT_EQ(Answer(kBanner, {}), std::string(kBanner) + "No matching handles found.\r\n");
}

}  // namespace owner_answer_test
