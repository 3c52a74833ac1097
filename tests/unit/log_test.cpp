// WriteLog: the two log files beside the updater.
#include "log/log.h"

#include "world.h"

namespace log_test {

using unit::kSharedLog;
using unit::kStamp;
using unit::kUpdateLog;
using unit::Messages;

// Fixture for the log tests: Own builds the line the updater's own log expects (stamp, " : ",
// message, CRLF), Shared the line the host's log expects (stamp, two spaces and "*Update* ",
// message, CRLF).
class Log : public unit::LoggedWorld {
 protected:
  static std::string Line(const std::string &tag, const std::string &message) {
    return std::string(kStamp) + tag + message + "\r\n";
  }
  static std::string Own(const std::string &message) { return Line(" : ", message); }
  static std::string Shared(const std::string &message) { return Line("  *Update* ", message); }
};

// A fresh start empties only the update log, and the shared log is never created when absent; the
// later call with false appends after the fresh line.
TEST_F(Log, FreshStartEmptiesTheUpdateLogAndCreatesNoSharedLog) {
  fake::AddFile(kUpdateLog, "old one\r\nold two\r\n");
  WriteLog("RUNNING UPDATE", true);
  EXPECT_EQ(fake::Content(kUpdateLog), Own("RUNNING UPDATE"));
  EXPECT_FALSE(fake::Exists(kSharedLog));
  WriteLog("next", false);
  EXPECT_EQ(fake::Content(kUpdateLog), Own("RUNNING UPDATE") + Own("next"));
  EXPECT_FALSE(fake::Exists(kSharedLog));
}

// With startFresh clear and no update log yet, the call still creates it rather than skipping it.
TEST_F(Log, MissingUpdateLogIsCreatedByAnyCall) {
  WriteLog("first", false);
  EXPECT_EQ(fake::Content(kUpdateLog), Own("first"));
}

// The host's earlier line stays and the new one is appended; the date carries no leading zeros and
// the time is 12-hour with AM/PM.
TEST_F(Log, LineLayoutsByteForByte) {
  fake::AddFile(kSharedLog, "host line\r\n");
  WriteLog("SUCCESS: Process 1200 closed normally in 0 ms.", false);
  EXPECT_EQ(fake::Content(kSharedLog),
            "host line\r\n1/15/2026 2:30:45 PM  *Update* SUCCESS: Process 1200 closed normally in 0 ms.\r\n");
  EXPECT_EQ(fake::Content(kUpdateLog),
            "1/15/2026 2:30:45 PM : SUCCESS: Process 1200 closed normally in 0 ms.\r\n");
}

// The fresh start's emptying touches the update log alone: the host's lines survive and get the
// new line after them.
TEST_F(Log, FreshStartKeepsTheSharedLog) {
  fake::AddFile(kSharedLog, "a\r\nb\r\n");
  fake::AddFile(kUpdateLog, "previous run\r\n");
  WriteLog("RUNNING UPDATE", true);
  EXPECT_EQ(fake::Content(kSharedLog), "a\r\nb\r\n" + Shared("RUNNING UPDATE"));
  EXPECT_EQ(fake::Content(kUpdateLog), Own("RUNNING UPDATE"));
}

// The logs alone keep the DOS date rule: a log dated where DOS cannot write
// counts as missing, so the host's gets no line and the updater's own starts
// afresh, though no fresh start was asked for.
TEST_F(Log, LogsDatedOutsideDosRangeCountAsMissing) {
  fake::AddFile(kSharedLog, "host line\r\n").lastWrite = fake::FileTime(1970, 1, 1);
  fake::AddFile(kUpdateLog, "earlier\r\n").lastWrite = fake::FileTime(1970, 1, 1);
  WriteLog("m", false);
  EXPECT_EQ(fake::Content(kSharedLog), "host line\r\n");
  EXPECT_EQ(fake::Content(kUpdateLog), Own("m"));
}

// CreateFileA's args[3] (security attributes) is left out; args[4] is the creation disposition and
// args[5] the flags. The fresh start first opens the update log write-only with CREATE_ALWAYS (2)
// to empty it, then reopens it read-write with OPEN_EXISTING (3) to append, sharing read (0x1)
// each time. The shared log is opened only as existing, so it is never created.
TEST_F(Log, SharedLogFirstThenUpdateLogEachWithItsOwnPresenceTest) {
  fake::AddFile(kSharedLog);
  fake::AddFile(kUpdateLog);
  WriteLog("m", true);
  std::vector<std::string> searched;
  for (const fake::Call &c : fake::CallsTo("FindFirstFileA")) searched.push_back(c.args[0]);
  EXPECT_EQ(searched, (std::vector<std::string>{"\"C:\\App\\log.txt\"",
                                                "\"C:\\App\\updatelog.txt\""}))
      << "the update log is looked for even on a fresh start";
  std::vector<std::string> opens;
  for (const fake::Call &c : fake::CallsTo("CreateFileA"))
    opens.push_back(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[4] + " " +
                    c.args[5]);
  EXPECT_EQ(opens, (std::vector<std::string>{
                       "\"C:\\App\\log.txt\" 0xC0000000 0x1 3 0x80",
                       "\"C:\\App\\updatelog.txt\" 0x40000000 0x1 2 0x80",
                       "\"C:\\App\\updatelog.txt\" 0xC0000000 0x1 3 0x80",
                   }));
}

// Each file takes a date reading and then a time reading. The shared log gets the date of reading
// 1 (1/15) with the time of reading 2 (12:00:01 AM). The update log gets the date of reading 3
// (1/16) with the time of reading 4 (13:00:03 as 1:00:03 PM), so a line may pair a date and time
// from either side of midnight.
TEST_F(Log, EachFileGetsTwoClockReadingsDateFromTheFirst) {
  fake::AddFile(kSharedLog);
  fake::SetLocalTimes({fake::LocalTime(2026, 1, 15, 23, 59, 59),
                       fake::LocalTime(2026, 1, 16, 0, 0, 1),
                       fake::LocalTime(2026, 1, 16, 0, 0, 2),
                       fake::LocalTime(2026, 1, 16, 13, 0, 3)});
  WriteLog("across midnight", false);
  EXPECT_EQ(fake::CountOf("GetLocalTime"), 4);
  EXPECT_EQ(fake::Content(kSharedLog), "1/15/2026 12:00:01 AM  *Update* across midnight\r\n");
  EXPECT_EQ(fake::Content(kUpdateLog), "1/16/2026 1:00:03 PM : across midnight\r\n");
}

// Only the update log's pair is taken: the date of reading 1 (1/15) with the time of reading 2;
// reading 3 is never used.
TEST_F(Log, WithoutSharedLogTheClockIsReadTwice) {
  fake::SetLocalTimes({fake::LocalTime(2026, 1, 15, 23, 59, 59),
                       fake::LocalTime(2026, 1, 16, 0, 0, 1),
                       fake::LocalTime(2026, 1, 17, 0, 0, 2)});
  WriteLog("m", false);
  EXPECT_EQ(fake::CountOf("GetLocalTime"), 2);
  EXPECT_EQ(fake::Content(kUpdateLog), "1/15/2026 12:00:01 AM : m\r\n");
}

// The clock is read for a present shared log even when it cannot be opened:
// an error of a file operation does not interrupt the step.
TEST_F(Log, PresentButHeldSharedLogStillTakesItsTwoReadings) {
  // The update log's time comes from reading 4 (4:00:00 AM), which shows the shared log used
  // readings 1 and 2 although its open failed against the writer holding it.
  fake::AddFile(kSharedLog, "keep\r\n").HeldBy(os::GENERIC_WRITE, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE);
  fake::SetLocalTimes({fake::LocalTime(2026, 1, 1, 1, 0, 0), fake::LocalTime(2026, 1, 1, 2, 0, 0),
                       fake::LocalTime(2026, 1, 1, 3, 0, 0), fake::LocalTime(2026, 1, 1, 4, 0, 0)});
  WriteLog("m", false);
  EXPECT_EQ(fake::CountOf("GetLocalTime"), 4);
  EXPECT_EQ(fake::Content(kUpdateLog), "1/1/2026 4:00:00 AM : m\r\n");
}

// A hold another process keeps on the shared log, and whether the updater's line still reaches
// that log.
struct Hold {
  const char *what;
  os::DWORD access, share;
  bool lineWritten;
};

void PrintTo(const Hold &h, std::ostream *os) { *os << h.what; }

class HeldSharedLog : public Log, public ::testing::WithParamInterface<Hold> {};

// Others may read while the updater writes; a writer elsewhere, or a holder
// that does not share both reading and writing, costs the shared log its line.
TEST_P(HeldSharedLog, LosesItsLineOnlyWhenTheHoldConflicts) {
  fake::AddFile(kSharedLog, "keep\r\n").HeldBy(GetParam().access, GetParam().share);
  WriteLog("m", false);
  EXPECT_EQ(fake::Content(kSharedLog), GetParam().lineWritten ? "keep\r\n" + Shared("m") : "keep\r\n");
  EXPECT_EQ(fake::Content(kUpdateLog), Own("m"));
}

// The updater opens the shared log for reading and writing while sharing reading only. So a holder
// with write access conflicts, as does one that does not share both reading and writing; an
// attributes-only holder (access 0) that shares both does not.
INSTANTIATE_TEST_SUITE_P(
    Holds, HeldSharedLog,
    ::testing::Values(
        Hold{"reader sharing read and write", os::GENERIC_READ,
             os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, true},
        Hold{"reader sharing read only", os::GENERIC_READ, os::FILE_SHARE_READ, false},
        Hold{"writer sharing read and write", os::GENERIC_WRITE,
             os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, false},
        Hold{"writer sharing read only", os::GENERIC_WRITE, os::FILE_SHARE_READ, false},
        Hold{"exclusive", os::GENERIC_READ | os::GENERIC_WRITE, 0, false},
        Hold{"attributes only, sharing both", 0, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, true}),
    unit::ByWhat());

// A write open fails on a read-only file, and the failure costs only the line: nothing else is
// written about it.
TEST_F(Log, ReadOnlySharedLogLosesItsLineSilently) {
  fake::AddFile(kSharedLog, "keep\r\n").readOnly = true;
  WriteLog("m", false);
  EXPECT_EQ(fake::Content(kSharedLog), "keep\r\n");
  EXPECT_EQ(fake::Content(kUpdateLog), Own("m"));
}

// Read-only, the update log is neither emptied by the fresh start nor appended to. Then, writable
// again but held by a writer, it still loses the line, while the shared log gains each one.
TEST_F(Log, HeldOrReadOnlyUpdateLogLosesItsLineWhileTheSharedLogGetsIt) {
  fake::AddFile(kSharedLog);
  fake::AddFile(kUpdateLog, "old\r\n").readOnly = true;
  WriteLog("RUNNING UPDATE", true);
  EXPECT_EQ(fake::Content(kUpdateLog), "old\r\n");
  EXPECT_EQ(fake::Content(kSharedLog), Shared("RUNNING UPDATE"));

  fake::FindFile(kUpdateLog)->readOnly = false;
  fake::FindFile(kUpdateLog)->HeldBy(os::GENERIC_WRITE, os::FILE_SHARE_READ);
  WriteLog("second", false);
  EXPECT_EQ(fake::Content(kUpdateLog), "old\r\n");
  EXPECT_EQ(fake::Content(kSharedLog), Shared("RUNNING UPDATE") + Shared("second"));
}

// A folder at either log's path gets no line and stays a folder; the other file is written as
// usual, created when it is the update log.
TEST_F(Log, DirectoriesAreNoLogs) {
  fake::AddDirectory(kSharedLog);
  WriteLog("m", false);
  EXPECT_TRUE(fake::FindFile(kSharedLog)->isDirectory);
  EXPECT_EQ(fake::Content(kUpdateLog), Own("m"));

  fake::RemoveFile(kSharedLog);
  fake::RemoveFile(kUpdateLog);
  fake::AddFile(kSharedLog);
  fake::AddDirectory(kUpdateLog);
  WriteLog("n", true);
  EXPECT_EQ(fake::Content(kSharedLog), Shared("n"));
  EXPECT_TRUE(fake::FindFile(kUpdateLog)->isDirectory);
}

// With no shared log there is no shared open first, so the first CreateFileA is the update log's
// emptying open. Its failure leaves the old lines, and the appending open still adds the new one.
TEST_F(Log, FailedEmptyingStillAppends) {
  fake::AddFile(kUpdateLog, "old\r\n");
  fake::FailCall("CreateFileA", 1);  // the CREATE_ALWAYS of the fresh start
  WriteLog("RUNNING UPDATE", true);
  EXPECT_EQ(fake::Content(kUpdateLog), "old\r\n" + Own("RUNNING UPDATE"));
}

// WriteFile counts: a's shared write is 1 and its update write 2, b's are 3 and 4. The update
// log's line of b fails, so its content stays "a".
TEST_F(Log, FailedWriteOrPositionOfOneFileSparesTheOther) {
  fake::AddFile(kSharedLog, "keep\r\n");
  fake::FailCall("WriteFile", 1);
  WriteLog("a", false);
  EXPECT_EQ(fake::Content(kSharedLog), "keep\r\n");
  EXPECT_EQ(fake::Content(kUpdateLog), Own("a"));

  fake::FailCall("WriteFile", 4);  // the update log's line of the next call
  WriteLog("b", false);
  EXPECT_EQ(fake::Content(kSharedLog), "keep\r\n" + Shared("b"));
  EXPECT_EQ(fake::Content(kUpdateLog), Own("a"));

  // One seek per file per call, shared first: a used seeks 1 and 2, b 3 and 4, so c's shared seek
  // is the fifth. Its failure must cost the line, not write it at offset zero.
  fake::FailCall("SetFilePointer", 5);  // the shared log's seek of the next call
  WriteLog("c", false);
  EXPECT_EQ(fake::Content(kSharedLog), "keep\r\n" + Shared("b"))
      << "a line written at the start would overwrite the host's lines";
  EXPECT_EQ(fake::Content(kUpdateLog), Own("a") + Own("c"));
}

// A failure that no return value reports, such as memory running out, in one
// file's step costs that file its line and nothing more: the other file
// still gets its line, nothing reaches the caller, no handle stays open, and
// the next line reaches both files again.
struct ThrowInOneFilesStepCase {
  // The call that throws and which of its occurrences does, counted across both files' steps.
  const char *call;
  int nth;  // counted from the start; the shared log's step comes first
  bool sharedGetsLine, updateGetsLine;
};

// Every step resolves the module path, searches and opens on its own, so the first occurrence
// falls in the shared log's step and the second in the update log's. The update log's first clock
// reading is the third, after the shared log's two.
const ThrowInOneFilesStepCase kThrowInOneFilesStepCases[] = {
    {"GetModuleFileNameA", 1, false, true},
    {"FindFirstFileA", 1, false, true},
    {"CreateFileA", 1, false, true},
    {"GetLocalTime", 1, false, true},  // with the shared log open
    {"SetFilePointer", 1, false, true},
    {"WriteFile", 1, false, true},
    {"GetModuleFileNameA", 2, true, false},
    {"FindFirstFileA", 2, true, false},
    {"CreateFileA", 2, true, false},
    {"GetLocalTime", 3, true, false},  // with the update log open
    {"WriteFile", 2, true, false},
};

class ThrowInOneFilesStep : public Log,
                            public ::testing::WithParamInterface<ThrowInOneFilesStepCase> {};

TEST_P(ThrowInOneFilesStep, SparesTheOtherAndTheCaller) {
  const ThrowInOneFilesStepCase &c = GetParam();
  fake::AddFile(kSharedLog, "host\r\n");
  fake::AddFile(kUpdateLog, "old\r\n");
  fake::ThrowFrom(c.call, c.nth);
  EXPECT_NO_THROW(WriteLog("m", false));
  // Counting trace entries that threw confirms the chosen call really was reached and threw
  // exactly once, so each case tests the step it names.
  int threw = 0;
  for (const fake::Call &call : fake::Trace())
    if (call.name == c.call && call.result == "threw std::bad_alloc") ++threw;
  EXPECT_EQ(threw, 1) << fake::TraceText();
  const std::string shared = "host\r\n" + (c.sharedGetsLine ? Shared("m") : "");
  const std::string own = "old\r\n" + (c.updateGetsLine ? Own("m") : "");
  EXPECT_EQ(fake::Content(kSharedLog), shared);
  EXPECT_EQ(fake::Content(kUpdateLog), own);
  EXPECT_EQ(fake::OpenHandleCount(), 0) << ::testing::PrintToString(fake::OpenHandles());
  WriteLog("n", false);
  EXPECT_EQ(fake::Content(kSharedLog), shared + Shared("n"));
  EXPECT_EQ(fake::Content(kUpdateLog), own + Own("n"));
}

// Case names join the call and its occurrence, as "CreateFileA2".
INSTANTIATE_TEST_SUITE_P(Log, ThrowInOneFilesStep, ::testing::ValuesIn(kThrowInOneFilesStepCases),
                         [](const ::testing::TestParamInfo<ThrowInOneFilesStepCase> &info) {
                           return std::string(info.param.call) + std::to_string(info.param.nth);
                         });

// With 10 bytes free only the line's first 10 bytes are written, a cut stamp with no CRLF.
TEST_F(Log, FullDiskCutsTheLine) {
  fake::AddFile(kUpdateLog, "old\r\n");
  fake::SetFreeSpace(10);
  WriteLog("message", false);
  EXPECT_EQ(fake::Content(kUpdateLog), "old\r\n" + Own("message").substr(0, 10));
}

// Earlier content without a trailing CRLF is not completed: the new line follows directly.
TEST_F(Log, NoBreakIsInsertedBeforeTheNewLine) {
  fake::AddFile(kSharedLog, "host wrote this");
  fake::AddFile(kUpdateLog, "partial");
  WriteLog("m", false);
  EXPECT_EQ(fake::Content(kSharedLog), "host wrote this" + Shared("m"));
  EXPECT_EQ(fake::Content(kUpdateLog), "partial" + Own("m"));
}

// An empty message still gives the stamp, the tag and a CRLF. Breaks and bytes above 0x7F inside a
// message pass through, and a message ending in CRLF gets a second one.
TEST_F(Log, MessagesAreWrittenUnchanged) {
  fake::AddFile(kSharedLog);
  WriteLog("", false);
  WriteLog("first\r\nsecond\nthird\r\n", false);
  WriteLog(std::string("\xe9t\xe9 \x01\t end "), false);
  EXPECT_EQ(fake::Content(kUpdateLog), std::string(kStamp) + " : \r\n" + kStamp +
                                           " : first\r\nsecond\nthird\r\n\r\n" + kStamp +
                                           " : \xe9t\xe9 \x01\t end \r\n");
  EXPECT_EQ(fake::Content(kSharedLog), std::string(kStamp) + "  *Update* \r\n" + kStamp +
                                           "  *Update* first\r\nsecond\nthird\r\n\r\n" + kStamp +
                                           "  *Update* \xe9t\xe9 \x01\t end \r\n");
}

// 1979 falls before the DOS date range's 1980 start, and 2108 after its 2107 end; both files count
// as missing.
TEST_F(Log, FilesDatedOutsideDosRangeCountAsMissing) {
  fake::AddFile(kUpdateLog, "earlier lines\r\n").lastWrite = fake::FileTime(1979, 6, 1);
  fake::AddFile(kSharedLog, "host\r\n").lastWrite = fake::FileTime(2108, 6, 1);
  WriteLog("m", false);
  EXPECT_EQ(fake::Content(kUpdateLog), Own("m")) << "emptied although startFresh is clear";
  EXPECT_EQ(fake::Content(kSharedLog), "host\r\n");
}

// Removing the update log mid-run makes the next call create it again, so only the lines written
// after the removal are read back.
TEST_F(Log, UpdateLogDeletedMidRunStartsAgain) {
  WriteLog("RUNNING UPDATE", true);
  WriteLog("one", false);
  fake::RemoveFile(kUpdateLog);
  WriteLog("two", false);
  WriteLog("three", false);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"two", "three"}));
}

// WriteLog never calls GetLocaleInfoA, so locale items changed now leave the line's layout as it
// was.
TEST_F(Log, LocaleIsNotReadAgain) {
  fake::SetLocaleItem(os::LOCALE_STIME, ".");
  fake::SetLocaleItem(os::LOCALE_SSHORTDATE, "yyyy");
  WriteLog("m", false);
  EXPECT_EQ(fake::Content(kUpdateLog), Own("m"));
  EXPECT_EQ(fake::CountOf("GetLocaleInfoA"), 0);
}

TEST_F(Log, LogsLieBesideTheExecutable) {
  fake::SetModulePath("D:\\Tools\\Upd\\u.exe");
  fake::AddFile("D:\\Tools\\Upd\\log.txt");
  WriteLog("m", false);
  EXPECT_EQ(fake::Content("D:\\Tools\\Upd\\updatelog.txt"), Own("m"));
  EXPECT_EQ(fake::Content("D:\\Tools\\Upd\\log.txt"), Shared("m"));
  EXPECT_FALSE(fake::Exists(kUpdateLog));
}

}  // namespace log_test
