// The highest version installed, per application and key, over the fake:
// recorded in the user's state folder under the deletion list's rules,
// never lowered, and never trusted when anyone else could have written it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "files/version_record.h"
#include "platform/fake/fake.h"
#include "state_folder.h"
#include "versions.h"
#include "world.h"

namespace version_record_test {

using unit::kStateFolder;
const char kRecord[] = "C:\\Users\\me\\AppData\\Local\\updater\\highest-versions";
const char kFresh[] = "C:\\Users\\me\\AppData\\Local\\updater\\highest-versions.new";
const char kLock[] = "C:\\Users\\me\\AppData\\Local\\updater\\pending-deletions.lock";
const char kApp[] = "C:\\App\\app.exe";

using unit::KeyNumbered;
using unit::V;

std::string Hex(const PublicKey &key) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : key.key) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

class Record : public unit::LoggedWorld {
 protected:
  void SetUp() override {
    LoggedWorld::SetUp();
    unit::LayLocalAppData();
    fake::AddDirectory("C:\\App");
    fake::AddFile(kApp, "v2");
  }
  static VersionVerdict Check(const Version &offered, const PublicKey &key = KeyNumbered(1),
                              const std::string &target = kApp) {
    Version highest;
    return CheckVersion(target, key, offered, &highest);
  }
};

TEST_F(Record, WrittenWholeBesideItAndRenamedOver) {
  ASSERT_TRUE(RecordVersion(kApp, KeyNumbered(1), V(2, 4, 1)));
  EXPECT_EQ(fake::Content(kRecord), "updater highest versions 1\n" + Hex(KeyNumbered(1)) +
                                        " 2.4.1 14 C:\\App\\app.exe\nend\n");
  EXPECT_FALSE(fake::Exists(kFresh));
  // Under the lock, written as ".new", flushed, then moved over the record.
  const std::string trace = fake::TraceText();
  const std::size_t lock = trace.find(std::string("pending-deletions.lock"));
  const std::size_t made = trace.find("CreateFileA(\"" + std::string(kFresh));
  const std::size_t flushed = trace.find("FlushFileBuffers", made);
  const std::size_t moved = trace.find("MoveFileExA(\"" + std::string(kFresh) + "\", \"" + kRecord);
  ASSERT_NE(lock, std::string::npos) << trace;
  ASSERT_NE(made, std::string::npos) << trace;
  ASSERT_NE(flushed, std::string::npos) << trace;
  ASSERT_NE(moved, std::string::npos) << trace;
  EXPECT_LT(lock, made);
  EXPECT_LT(made, flushed);
  EXPECT_LT(flushed, moved);
}

struct OrderCase {
  const char *name;
  Version offered;
  VersionVerdict verdict;
};
void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

const OrderCase kOrders[] = {
    {"Newer", V(2, 4, 2), VersionVerdict::Newer},
    {"NewerMajor", V(3, 0, 0), VersionVerdict::Newer},
    {"Same", V(2, 4, 1), VersionVerdict::Same},
    {"OlderPatch", V(2, 4, 0), VersionVerdict::Older},
    {"OlderMinorHigherPatch", V(2, 3, 99), VersionVerdict::Older},
    {"OlderByNumberNotText", V(2, 10, 0), VersionVerdict::Newer},
};

class RecordOrder : public Record, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(RecordOrder, AgainstTheHighestInstalled) {
  ASSERT_TRUE(RecordVersion(kApp, KeyNumbered(1), V(2, 4, 1)));
  Version highest;
  EXPECT_EQ(CheckVersion(kApp, KeyNumbered(1), GetParam().offered, &highest), GetParam().verdict);
  EXPECT_EQ(VersionText(highest), "2.4.1");
}

INSTANTIATE_TEST_SUITE_P(Versions, RecordOrder, ::testing::ValuesIn(kOrders),
                         ::testing::PrintToStringParamName());

TEST_F(Record, PerApplicationAndKey) {
  EXPECT_EQ(Check(V(1, 0, 0)), VersionVerdict::First) << "nothing recorded yet";
  EXPECT_FALSE(fake::Exists(kStateFolder)) << "a check makes nothing";
  ASSERT_TRUE(RecordVersion(kApp, KeyNumbered(1), V(2, 0, 0)));
  ASSERT_TRUE(RecordVersion("C:\\Other\\app.exe", KeyNumbered(1), V(5, 0, 0)));
  ASSERT_TRUE(RecordVersion(kApp, KeyNumbered(2), V(7, 0, 0)));
  EXPECT_EQ(Check(V(1, 0, 0)), VersionVerdict::Older);
  EXPECT_EQ(Check(V(3, 0, 0)), VersionVerdict::Newer);
  // The same application spelled as Windows takes it: another case, the
  // other separator.
  EXPECT_EQ(Check(V(1, 0, 0), KeyNumbered(1), "c:/app/APP.EXE"), VersionVerdict::Older);
  // A key of the same id is another key.
  PublicKey sameId = KeyNumbered(1);
  sameId.key[31] ^= 1;
  EXPECT_EQ(Check(V(1, 0, 0), sameId), VersionVerdict::First);
  EXPECT_EQ(Check(V(1, 0, 0), KeyNumbered(3), "C:\\Third\\app.exe"), VersionVerdict::First);
}

TEST_F(Record, NeverLowered) {
  ASSERT_TRUE(RecordVersion(kApp, KeyNumbered(1), V(2, 0, 0)));
  const std::string before = fake::Content(kRecord);
  // A version put back after a failed start, or installed once again.
  EXPECT_TRUE(RecordVersion(kApp, KeyNumbered(1), V(1, 9, 9)));
  EXPECT_EQ(fake::Content(kRecord), before);
  EXPECT_EQ(Check(V(1, 9, 9)), VersionVerdict::Older);
  EXPECT_TRUE(RecordVersion(kApp, KeyNumbered(1), V(2, 0, 0)));
  EXPECT_EQ(fake::Content(kRecord), before);
  ASSERT_TRUE(RecordVersion(kApp, KeyNumbered(1), V(2, 0, 1)));
  EXPECT_EQ(Check(V(2, 0, 0)), VersionVerdict::Older);
}

// ---- a record that cannot be trusted ----------------------------------------------

struct BadCase {
  const char *name;
  std::function<void()> arrange;
  VersionVerdict verdict;  // of a lower version than the one recorded
  bool recorded;           // whether a higher version is recorded after it
};
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

const BadCase kBadCases[] = {
    {"TheUsersOwn", [] {}, VersionVerdict::Older, true},
    {"RecordOfAnotherUser", [] { fake::FindFile(kRecord)->owner = FileOwner::Other; },
     VersionVerdict::Unknown, false},
    {"RecordOthersMayWrite", [] { fake::FindFile(kRecord)->othersMayChange = true; },
     VersionVerdict::Unknown, false},
    {"RecordIsALink", [] { fake::FindFile(kRecord)->isLink = true; }, VersionVerdict::Unknown, false},
    {"RecordWithASecondName", [] { fake::FindFile(kRecord)->links = 2; }, VersionVerdict::Unknown, false},
    {"FolderOthersMayChange", [] { fake::FindFile(kStateFolder)->othersMayChange = true; },
     VersionVerdict::Unknown, false},
    {"FolderOfAnotherUser", [] { fake::FindFile(kStateFolder)->owner = FileOwner::Other; },
     VersionVerdict::Unknown, false},
    {"FolderIsALink", [] { fake::FindFile(kStateFolder)->isLink = true; }, VersionVerdict::Unknown, false},
    {"LockHeldByAnotherRun",
     [] { fake::FindFile(kLock)->HeldBy(os::GENERIC_READ | os::GENERIC_WRITE, 0); },
     VersionVerdict::Unknown, false},
    {"RecordCut",
     [] {
       std::string &text = fake::FindFile(kRecord)->content;
       text.resize(text.size() - 4);
     },
     VersionVerdict::Unknown, false},
    {"RecordCutToItsHeading",
     [] { fake::FindFile(kRecord)->content = "updater highest versions 1\n"; },
     VersionVerdict::Unknown, false},
    {"VersionWithLeadingZero",
     [] {
       std::string &text = fake::FindFile(kRecord)->content;
       text.replace(text.find(" 2.0.0 "), 7, " 2.0.00 ");
     },
     VersionVerdict::Unknown, false},
    {"KeyInCapitals",
     [] {
       std::string &text = fake::FindFile(kRecord)->content;
       const std::size_t at = text.find_first_of("abcdef", text.find('\n'));
       text[at] = static_cast<char>(text[at] - 'a' + 'A');
     },
     VersionVerdict::Unknown, false},
    {"LengthThatDisagrees",
     [] {
       std::string &text = fake::FindFile(kRecord)->content;
       text.replace(text.find(" 14 "), 4, " 13 ");
     },
     VersionVerdict::Unknown, false},
    {"ApplicationTwice",
     [] {
       std::string &text = fake::FindFile(kRecord)->content;
       const std::size_t line = text.find('\n') + 1;
       const std::string entry = text.substr(line, text.find('\n', line) + 1 - line);
       text.insert(line, entry);
     },
     VersionVerdict::Unknown, false},
    {"TooLarge",
     [] {
       std::string &text = fake::FindFile(kRecord)->content;
       text.insert(text.find('\n') + 1, std::string(kVersionRecordMostBytes, ' '));
     },
     VersionVerdict::Unknown, false},
    // Nothing recorded can be had at all: nothing to refuse by.
    {"RecordRemoved", [] { fake::RemoveFile(kRecord); }, VersionVerdict::First, true},
    {"NoLocalAppData", [] { fake::UnsetEnv("LOCALAPPDATA"); }, VersionVerdict::First, false},
};

class Untrusted : public Record, public ::testing::WithParamInterface<BadCase> {};

TEST_P(Untrusted, NeverReadAsALowerVersionNorWrittenOver) {
  ASSERT_TRUE(RecordVersion(kApp, KeyNumbered(1), V(2, 0, 0)));
  GetParam().arrange();
  const std::string before = fake::Exists(kRecord) ? fake::Content(kRecord) : "<missing>";
  EXPECT_EQ(Check(V(1, 0, 0)), GetParam().verdict) << VersionVerdictText(Check(V(1, 0, 0)));
  EXPECT_EQ(RecordVersion(kApp, KeyNumbered(1), V(3, 0, 0)), GetParam().recorded)
      << "only a record of the user's alone is replaced";
  if (!GetParam().recorded) {
    EXPECT_EQ(fake::Exists(kRecord) ? fake::Content(kRecord) : "<missing>", before);
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, Untrusted, ::testing::ValuesIn(kBadCases),
                         ::testing::PrintToStringParamName());

TEST(VersionRecordText, ReadsBackWhatItWroteAndNothingCut) {
  VersionRecordEntry a, b;
  a.key[0] = 0xAB;
  a.version = V(1, 2, 3);
  a.target = "C:\\App\\a b.exe";
  b.key[31] = 1;
  b.version = V(4294967, 0, 999999999);
  b.target = "/opt/app";
  const std::string text = VersionRecordText({a, b});
  std::vector<VersionRecordEntry> read;
  ASSERT_TRUE(ParseVersionRecord(text, &read)) << text;
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].target, a.target);
  EXPECT_EQ(read[0].key[0], 0xAB);
  EXPECT_EQ(VersionText(read[1].version), "4294967.0.999999999");
  EXPECT_EQ(read[1].key[31], 1);
  for (std::size_t size = 0; size < text.size(); ++size)
    EXPECT_FALSE(ParseVersionRecord(text.substr(0, size), &read)) << size;
}

}  // namespace version_record_test
