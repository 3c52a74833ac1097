// The user's own deletion list, over the fake as a standard user: Windows
// refuses such a user the deletion at the next restart, so the old version
// goes on the list, and the next run deletes it while it still is what was
// put there, and nothing else.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "files/pending.h"
#include "files/swap.h"
#include "platform/fake/fake.h"
#include "state_folder.h"
#include "world.h"

namespace pending_test {

using unit::Lines;

using unit::kStateFolder;
const char kList[] = "C:\\Users\\me\\AppData\\Local\\updater\\pending-deletions";
const char kLock[] = "C:\\Users\\me\\AppData\\Local\\updater\\pending-deletions.lock";
// An emptied list is this heading alone, with no entries; the tests expect exactly this text once
// every entry has been worked off or dropped.
const char kHeading[] = "updater pending deletions 1\n";

class StandardUser : public unit::LoggedWorld {
 protected:
  // The base world is set up first, so these settings land on a fresh fake: a standard user by
  // default, the user's local app data laid out, and C:\Host and C:\Temp present so files can be
  // added there.
  void SetUp() override {
    LoggedWorld::SetUp();
    fake::SetStandardUser(true);
    unit::LayLocalAppData();
    fake::AddDirectory("C:\\Host");
    fake::AddDirectory("C:\\Temp");
  }
  // The next start of the updater: a process made a day later.
  static void NextStart() { fake::Own().creation = fake::FileTime(2026, 1, 16); }
  // A missing list reads as no entries, so a list never made and a list holding only its heading
  // look alike here.
  static std::vector<PendingEntry> Listed() {
    return fake::Exists(kList) ? ParsePendingList(fake::Content(kList))
                               : std::vector<PendingEntry>{};
  }
};

// ---- a swap whose old file cannot be deleted ----------------------------------

struct UserCase {
  const char *name;
  bool standard;
};
// Lets gtest print the case's name instead of its bytes when a check fails.
void PrintTo(const UserCase &c, std::ostream *os) { *os << c.name; }

class HeldOldFile : public StandardUser, public ::testing::WithParamInterface<UserCase> {};

// The log says what it always said; where Windows takes the registration
// it alone deletes the file, where it refuses, the list does, at the next
// start, once the hold is gone.
TEST_P(HeldOldFile, GoesAtTheNextStartOneWayOrTheOther) {
  // Overrides the fixture's standard user with the case's own setting, so one body covers the
  // administrator and the standard user.
  fake::SetStandardUser(GetParam().standard);
  // The old file refuses deletion, so the swap can only move it aside and put its deletion off.
  fake::AddFile("C:\\Host\\host.exe", "old").denyDelete = true;
  fake::AddFile("C:\\Temp\\new.exe", "new");
  ASSERT_TRUE(InstallNewFile("C:\\Temp\\new.exe", "C:\\Host\\host.exe"));
  // The folder and prefix asked for (a test process draws many), then the
  // fake's first number.
  const std::vector<fake::Call> asked = fake::CallsTo("GetTempFileNameA");
  ASSERT_EQ(asked.size(), 1u);
  // The fake records string arguments in quotes; this strips the first and last characters to
  // leave the bare folder and prefix.
  auto unquoted = [](const std::string &s) { return s.substr(1, s.size() - 2); };
  // The aside name is folder, then prefix, then the fake's first number as "0001.tmp", since only
  // one GetTempFileNameA call was made.
  const std::string temp = unquoted(asked[0].args[0]) + unquoted(asked[0].args[1]) + "0001.tmp";
  ASSERT_EQ(fake::Content(temp), "old");
  const Lines messages = unit::Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "DEBUG: Registering the file " + temp + " to be deleted when the system reboots");
  // An administrator's registration is taken by Windows, so the fake holds it as a restart
  // deletion and no list file is written.
  if (!GetParam().standard) {
    EXPECT_EQ(fake::PendingDeletions(), Lines{temp});
    EXPECT_FALSE(fake::Exists(kList)) << "nothing of the list is made";
    return;
  }
  // The standard user's registration is refused, so the fake holds no restart deletion and the
  // entry must be on the list instead.
  EXPECT_TRUE(fake::PendingDeletions().empty());
  const std::vector<PendingEntry> listed = Listed();
  ASSERT_EQ(listed.size(), 1u) << fake::Content(kList);
  EXPECT_EQ(listed[0].path, temp);
  EXPECT_TRUE(listed[0].kind == PendingKind::File);
  // The entry keeps the file's index, so a later work-off can tell whether the same file still
  // stands at that name.
  EXPECT_EQ(listed[0].identity.indexLow, fake::FindFile(temp)->index);
  // No ".new" file is left beside the list once the list has been written.
  EXPECT_FALSE(fake::Exists(std::string(kStateFolder) + "\\pending-deletions.new"));

  // Still held at the next start: it stays, and so does its entry.
  NextStart();
  WorkOffPendingDeletions();
  EXPECT_EQ(fake::Content(temp), "old");
  EXPECT_EQ(Listed().size(), 1u);

  // With the hold lifted, the same entry now deletes the file, and the list drops back to its bare
  // heading.
  fake::FindFile(temp)->denyDelete = false;
  WorkOffPendingDeletions();
  EXPECT_FALSE(fake::Exists(temp));
  EXPECT_EQ(fake::Content("C:\\Host\\host.exe"), "new");
  EXPECT_EQ(fake::Content(kList), kHeading);
}

INSTANTIATE_TEST_SUITE_P(Users, HeldOldFile,
                         ::testing::Values(UserCase{"Administrator", false},
                                           UserCase{"StandardUser", true}),
                         ::testing::PrintToStringParamName());

// The whole run: the list is worked off once the run's lock is held, before
// the run's first line.
TEST_F(StandardUser, TheNextRunWorksTheListOffBeforeItsFirstLine) {
  // Index 501 ties this file to the entry's indexLow, so the entry names exactly this file.
  fake::AddFile("C:\\Host\\000ABCD.tmp", "old").index = 501;
  PendingEntry entry;
  entry.identity.volume = 1;
  entry.identity.indexLow = 501;
  entry.path = "C:\\Host\\000ABCD.tmp";
  fake::AddDirectory(kStateFolder);
  fake::AddFile(kList, PendingListText({entry}));
  // Clearing the trace makes the loop below see only the run's own calls.
  fake::ClearTrace();
  RunUpdater(ReadRun());
  EXPECT_FALSE(fake::Exists(entry.path));
  // Both stay -1 when not found: a missing deletion fails the ASSERT, and a missing first log
  // would make EXPECT_LT fail.
  int deletion = -1, firstLog = -1;
  const std::vector<fake::Call> &trace = fake::Trace();
  for (int i = 0; i < static_cast<int>(trace.size()); ++i) {
    const fake::Call &c = trace[static_cast<std::size_t>(i)];
    if (c.name == "DeleteFileA" && c.args[0] == "\"C:\\Host\\000ABCD.tmp\"") deletion = i;
    // The log opened with CREATE_ALWAYS (argument 4 is the creation disposition) marks the run's
    // first line; only the earliest such open counts.
    if (firstLog < 0 && c.name == "CreateFileA" &&
        c.args[0] == std::string("\"") + unit::kUpdateLog + "\"" &&
        c.args[4] == std::to_string(os::CREATE_ALWAYS))
      firstLog = i;
  }
  ASSERT_GE(deletion, 0) << fake::TraceText();
  EXPECT_LT(deletion, firstLog);
  // The run's first message is still "RUNNING UPDATE", so the work-off wrote no log line ahead of
  // it.
  EXPECT_EQ(unit::Messages().at(0), "RUNNING UPDATE");
}

// ---- what the work-off must never take -----------------------------------------

const char kVictim[] = "C:\\Host\\000ABCD.tmp";
// Matches the index set on the victim's fake file; Victim() narrows it to the 32-bit indexLow.
const std::uint64_t kVictimIndex = 501;

// Deleted: the entry's file is gone and the list is its heading. KeptWithList: the file and its
// entry stay. KeptListEmptied: the file stays and the list is emptied. KeptListUntouched: the
// list's text is left as it was.
enum class After { Deleted, KeptWithList, KeptListEmptied, KeptListUntouched };

struct BadCase {
  const char *name;
  // Changes the list's text, or the world, before the work-off.
  std::function<void(std::string *text)> arrange;
  After after;
};
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

// Volume 1 and index 501 match the fake file that the tests lay at kVictim.
PendingEntry Victim(const std::string &path = kVictim) {
  PendingEntry entry;
  entry.identity.volume = 1;
  entry.identity.indexLow = static_cast<std::uint32_t>(kVictimIndex);
  entry.path = path;
  return entry;
}

std::string Listing(const std::string &path) { return PendingListText({Victim(path)}); }

// A second victim, at a name the list's entry is made to name.
void Plant(const std::string &path, std::string *text) {
  // The planted file takes the victim's index and the original goes, so only the planted path
  // matches the entry's identity.
  fake::AddFile(path, "old").index = kVictimIndex;
  fake::RemoveFile(kVictim);
  *text = Listing(path);
}

// Each case arranges one change before the work-off; its After value says what must be left
// afterwards.
const BadCase kBadCases[] = {
    {"TheUsersOwnList", [](std::string *) {}, After::Deleted},
    {"ReadOnlyOldFile", [](std::string *) { fake::FindFile(kVictim)->readOnly = true; },
     After::Deleted},
    // Wine writes the number without its leading zeros.
    {"WinesShorterName", [](std::string *t) { Plant("C:\\Host\\000f77.tmp", t); },
     After::Deleted},
    {"ListCutInItsEntry", [](std::string *t) { t->resize(t->size() - 3); },
     After::KeptListEmptied},
    {"ListCutInItsPath",
     // Cut right after "000A": a path that exists, yet no whole line.
     [](std::string *t) {
       // A file at the cut name exists and carries the matching index, so only the cut line itself
       // can be the reason for refusing it.
       fake::AddFile("C:\\Host\\000A", "x").index = kVictimIndex;
       // Keeps the text up to "000A", four characters into the name, with no line end after it.
       t->resize(t->find("000ABCD") + 4);
     },
     After::KeptListEmptied},
    {"ListCutInItsHeading", [](std::string *t) { t->resize(10); }, After::KeptListEmptied},
    {"LengthThatDisagrees",
     [](std::string *t) {
       // "at" is the space before the path; the space before "at" opens the length field. For
       // kVictim "F 1 0 501 19 C:\..." the 19 (its length) becomes 18.
       const std::size_t at = t->find(" C:\\");
       t->replace(t->rfind(' ', at - 1) + 1, at - t->rfind(' ', at - 1) - 1, "18");
     },
     After::KeptListEmptied},
    {"ListTooLarge",
     [](std::string *t) { *t += std::string(kPendingMostBytes, '#') + "\n"; },
     After::KeptListEmptied},
    {"ListOfAnotherUser", [](std::string *) { fake::FindFile(kList)->owner = FileOwner::Other; },
     After::KeptListUntouched},
    {"ListIsALink", [](std::string *) { fake::FindFile(kList)->isLink = true; },
     After::KeptListUntouched},
    {"ListWithASecondName", [](std::string *) { fake::FindFile(kList)->links = 2; },
     After::KeptListUntouched},
    {"ListFolderOthersMayChange",
     [](std::string *) { fake::FindFile(kStateFolder)->othersMayChange = true; },
     After::KeptListUntouched},
    {"ListFolderOfAnotherUser",
     [](std::string *) { fake::FindFile(kStateFolder)->owner = FileOwner::Other; },
     After::KeptListUntouched},
    {"ListFolderIsALink", [](std::string *) { fake::FindFile(kStateFolder)->isLink = true; },
     After::KeptListUntouched},
    {"LockHeldByAnotherRun",
     [](std::string *) {
       // The lock is held for reading and writing with no sharing, so this run cannot take it and
       // must not touch the list.
       fake::AddFile(kLock).HeldBy(os::GENERIC_READ | os::GENERIC_WRITE, 0);
     },
     After::KeptListUntouched},
    {"FileOnAnotherVolume", [](std::string *) { fake::FindFile(kVictim)->volume = 2; },
     After::KeptListEmptied},
    {"AnotherFileAtTheName", [](std::string *) { fake::FindFile(kVictim)->index = 502; },
     After::KeptListEmptied},
    {"LinkAtTheName", [](std::string *) { fake::FindFile(kVictim)->isLink = true; },
     After::KeptListEmptied},
    {"FileOfAnotherUser", [](std::string *) { fake::FindFile(kVictim)->owner = FileOwner::Other; },
     After::KeptListEmptied},
    {"FolderOutsideTheUsersOwn",
     [](std::string *) { fake::FindFile("C:\\Host")->owner = FileOwner::Other; },
     After::KeptListEmptied},
    {"FolderOthersMayChange",
     [](std::string *) { fake::FindFile("C:\\Host")->othersMayChange = true; },
     After::KeptListEmptied},
    {"NetworkPath",
     [](std::string *t) {
       // A share path holding a file with the matching identity is still refused.
       fake::AddDirectory("\\\\server\\share");
       Plant("\\\\server\\share\\000ABCD.tmp", t);
     },
     After::KeptListEmptied},
    {"DevicePathForm",
     [](std::string *t) {
       // The device form of an otherwise acceptable path is refused as well.
       fake::AddDirectory("\\\\?\\C:\\Host");
       Plant("\\\\?\\C:\\Host\\000ABCD.tmp", t);
     },
     After::KeptListEmptied},
    {"RelativePath", [](std::string *t) { Plant("000ABCD.tmp", t); }, After::KeptListEmptied},
    {"NameTheUpdaterNeverMakes",
     [](std::string *t) { Plant("C:\\Host\\settings.ini", t); }, After::KeptListEmptied},
    {"HeldOldFile",
     [](std::string *) { fake::FindFile(kVictim)->HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ); },
     After::KeptWithList},
};

class BadList : public StandardUser, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadList, NothingIsDeletedThatTheRunDidNotPutThere) {
  const BadCase &c = GetParam();
  fake::AddFile(kVictim, "old").index = kVictimIndex;
  fake::AddDirectory(kStateFolder);
  std::string text = Listing(kVictim);
  // The list file is made before arrange runs, so cases can change its record; its content is set
  // only afterwards, from the text arrange may have edited.
  fake::AddFile(kList);
  c.arrange(&text);
  fake::FindFile(kList)->content = text;
  // A snapshot of every path before the work-off; the paths missing afterwards are exactly what it
  // deleted.
  std::vector<std::string> others = fake::Paths();
  NextStart();
  WorkOffPendingDeletions();
  std::vector<std::string> gone;
  for (const std::string &path : others)
    if (!fake::Exists(path)) gone.push_back(path);
  if (c.after == After::Deleted) {
    // Only the entry's own path may go; for a planted file, that is the planted name and not
    // kVictim.
    ASSERT_EQ(ParsePendingList(text).size(), 1u);
    EXPECT_EQ(gone, Lines{ParsePendingList(text)[0].path});
  } else {
    EXPECT_TRUE(gone.empty()) << ::testing::PrintToString(gone);
  }
  const std::string list = fake::Exists(kList) ? fake::Content(kList) : "<missing>";
  switch (c.after) {
    case After::Deleted:
    case After::KeptListEmptied:
      EXPECT_EQ(list, kHeading);
      break;
    case After::KeptWithList:
      // The kept entry is written back in the same form as a fresh listing of the victim.
      EXPECT_EQ(list, Listing(kVictim));
      break;
    case After::KeptListUntouched:
      EXPECT_EQ(list, text);
      break;
  }
  EXPECT_FALSE(fake::Exists(std::string(kStateFolder) + "\\pending-deletions.new"));
}

INSTANTIATE_TEST_SUITE_P(Hostile, BadList, ::testing::ValuesIn(kBadCases),
                         ::testing::PrintToStringParamName());

// ---- what goes on the list --------------------------------------------------------

TEST_F(StandardUser, NothingListedMakesNothing) {
  // With no list there is nothing to do, and the state folder is not created.
  WorkOffPendingDeletions();
  EXPECT_FALSE(fake::Exists(kStateFolder));
}

struct RegisterCase {
  const char *name;
  std::function<void()> arrange;
  // Whether PutOffDeletion should succeed and write the single entry, or refuse and leave the list
  // as it was.
  bool listed;
};
void PrintTo(const RegisterCase &c, std::ostream *os) { *os << c.name; }

const RegisterCase kRegisterCases[] = {
    {"OldFileInTheUsersFolder", [] {}, true},
    {"ListFolderOthersMayChange",
     [] { fake::AddDirectory(kStateFolder).othersMayChange = true; }, false},
    {"ListIsALink",
     [] {
       fake::AddDirectory(kStateFolder);
       fake::AddFile(kList).isLink = true;
     },
     false},
    {"NoLocalAppData", [] { fake::UnsetEnv("LOCALAPPDATA"); }, false},
    {"LocalAppDataOnAShare", [] { fake::SetEnv("LOCALAPPDATA", "\\\\server\\me"); }, false},
    {"FolderOthersMayChange", [] { fake::FindFile("C:\\Host")->othersMayChange = true; }, false},
    {"LinkAtTheName", [] { fake::FindFile(kVictim)->isLink = true; }, false},
    {"ListFull",
     [] {
       // The list already holds kPendingMostEntries entries under another name, so one more is
       // refused.
       std::vector<PendingEntry> full(kPendingMostEntries, Victim("C:\\Host\\000FFFF.tmp"));
       fake::AddDirectory(kStateFolder);
       fake::AddFile(kList, PendingListText(full));
     },
     false},
};

class Registration : public StandardUser, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(Registration, OnlyWhatTheWorkOffWouldTake) {
  fake::AddFile(kVictim, "old").index = kVictimIndex;
  GetParam().arrange();
  // "<missing>" stands for no list file, so before and after can be compared as strings.
  const std::string before = fake::Exists(kList) ? fake::Content(kList) : "<missing>";
  EXPECT_EQ(PutOffDeletion(kVictim, PendingKind::File), GetParam().listed);
  const std::string after = fake::Exists(kList) ? fake::Content(kList) : "<missing>";
  if (GetParam().listed) {
    EXPECT_EQ(after, Listing(kVictim));
  } else {
    EXPECT_EQ(after, before);
  }
  // Registering never touches the file itself.
  EXPECT_EQ(fake::Content(kVictim), "old");
}

INSTANTIATE_TEST_SUITE_P(Hostile, Registration, ::testing::ValuesIn(kRegisterCases),
                         ::testing::PrintToStringParamName());

// The same name put aside again names the file that stands there now.
TEST_F(StandardUser, ANamePutAsideAgainIsListedOnce) {
  fake::AddFile(kVictim, "old").index = kVictimIndex;
  ASSERT_TRUE(PutOffDeletion(kVictim, PendingKind::File));
  // A new index at the same name stands for a different file; the second registration replaces the
  // first entry rather than adding one.
  fake::FindFile(kVictim)->index = 777;
  ASSERT_TRUE(PutOffDeletion(kVictim, PendingKind::File));
  const std::vector<PendingEntry> listed = Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].identity.indexLow, 777u);
}

// ---- the list's text -------------------------------------------------------------

TEST(PendingListText, ReadsBackWhatItWroteAndNothingOfACutLine) {
  PendingEntry file = Victim(), folder = Victim("C:\\App\\000FFFF.tmp");
  folder.kind = PendingKind::Folder;
  // The largest 32-bit volume must read back in full; the three identity fields print in this
  // order after the kind letter.
  folder.identity = {0xFFFFFFFFu, 7, 0};
  const std::string text = PendingListText({file, folder});
  // Each line is the kind letter, the three identity numbers, the path's length (19 and 18 here),
  // then the path.
  EXPECT_EQ(text, std::string(kHeading) + "F 1 0 501 19 C:\\Host\\000ABCD.tmp\n" +
                      "D 4294967295 7 0 18 C:\\App\\000FFFF.tmp\n");
  // Every cut gives a prefix of the entries, never anything else.
  for (std::size_t size = 0; size <= text.size(); ++size) {
    const std::vector<PendingEntry> read = ParsePendingList(text.substr(0, size));
    // The whole text gives two entries; any cut that still includes the newline ending the F line
    // gives one; any shorter cut gives none.
    const std::size_t whole = size == text.size() ? 2 : size > text.find("\nD ") ? 1 : 0;
    ASSERT_EQ(read.size(), whole) << size;
    for (std::size_t i = 0; i < read.size(); ++i)
      EXPECT_EQ(read[i].path, i == 0 ? file.path : folder.path);
  }
  // A number beyond 32 bits, a sign, a leading zero: the line is passed over.
  for (const char *bad : {"F 4294967296 0 501 19 C:\\Host\\000ABCD.tmp\n",
                          "F +1 0 501 19 C:\\Host\\000ABCD.tmp\n",
                          "F 01 0 501 19 C:\\Host\\000ABCD.tmp\n",
                          "X 1 0 501 19 C:\\Host\\000ABCD.tmp\n"})
    EXPECT_TRUE(ParsePendingList(std::string(kHeading) + bad).empty()) << bad;
}

}  // namespace pending_test
