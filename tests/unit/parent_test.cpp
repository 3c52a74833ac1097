// Parent process control: the lookup and its cache, the executable path,
// waiting in slices, and the forced end.
#include "process/parent.h"

#include <functional>
#include <map>

#include "world.h"

namespace parent_test {

using unit::Lines;
using unit::Messages;

// Tests how the updater finds and handles its parent process, using a fake process table and a
// virtual clock. GetParentProcessId walks a process snapshot and keeps a found id in
// ParentIdCache; tests reset the cache to -1 to force a new walk. GetProcessFileName,
// WaitForProcessExit and TerminateProcessById then open an id again and check its creation time.
// An id handed on to a program started after the updater counts as a process that cannot be
// opened. Many tests end by checking that every process and snapshot handle obtained was closed
// exactly once.
const os::DWORD kParent = 1200;
const char kHost[] = "C:\\Host\\host.exe";
// A second program that a reused id can point to, so a read path can be told apart from the
// host's.
const char kInnocent[] = "C:\\Other\\innocent.exe";

class Parent : public unit::LoggedWorld {
 protected:
  void SetUp() override {
    LoggedWorld::SetUp();
    // Three processes: one without a parent, the updater's parent kParent, and a child of that
    // parent. The walk therefore has entries both before and after the parent.
    fake::AddProcess(100, 0, "C:\\Windows\\explorer.exe");
    fake::AddParent(kParent, kHost);
    fake::AddProcess(1300, kParent, "C:\\Host\\helper.exe");
  }
  // Collects one argument from every recorded call of a name. at() throws instead of reading past
  // a short argument list.
  static std::vector<std::string> ArgsOf(const std::string &name, std::size_t index) {
    std::vector<std::string> args;
    for (const fake::Call &c : fake::CallsTo(name)) args.push_back(c.args.at(index));
    return args;
  }
  // Every process or snapshot handle obtained is closed exactly once.
  static void ExpectEveryObtainedHandleClosedOnce() {
    std::vector<std::string> obtained;
    std::map<std::string, int> closes;
    for (const fake::Call &c : fake::Trace()) {
      // The results "0" and "-1" mark failed opens and snapshots, so they count as nothing
      // obtained.
      if ((c.name == "OpenProcess" || c.name == "CreateToolhelp32Snapshot") && c.result != "0" &&
          c.result != "-1")
        obtained.push_back(c.result);
      // Closes are counted per handle text, so a double close of one handle shows as 2.
      if (c.name == "CloseHandle") ++closes[c.args[0]];
    }
    for (const std::string &h : obtained) EXPECT_EQ(closes[h], 1) << h << "\n" << fake::TraceText();
    EXPECT_EQ(closes["-1"], 0) << "the pseudo handle is never closed";
  }
};

// ---- GetParentProcessId ---------------------------------------------------------

TEST_F(Parent, FoundParentIsCachedAfterOneSnapshot) {
  // The second call is served from ParentIdCache without a new snapshot.
  EXPECT_EQ(GetParentProcessId(), 1200);
  EXPECT_EQ(GetParentProcessId(), 1200);
  EXPECT_EQ(fake::CountOf("CreateToolhelp32Snapshot"), 1);
  EXPECT_EQ(fake::CallsTo("CreateToolhelp32Snapshot")[0].args, (Lines{"0x2", "4242"}));
  ExpectEveryObtainedHandleClosedOnce();
  EXPECT_TRUE(Messages().empty()) << "the lookup writes nothing";
}

TEST_F(Parent, WalkStopsAtTheOwnEntry) {
  // The updater's own entry, id 4242, comes first, so the walk ends right after Process32First.
  fake::SetSnapshotOrder({4242, 100, kParent, 1300});
  EXPECT_EQ(GetParentProcessId(), 1200);
  EXPECT_EQ(fake::CountOf("Process32First"), 1);
  EXPECT_EQ(fake::CountOf("Process32Next"), 0);

  // -1 empties the cache, so the next call walks again.
  ParentIdCache = -1;
  fake::SetSnapshotOrder({100, kParent, 1300, 4242, 7, 8});
  // Entries 7 and 8 lie past the own entry. The three Nexts reach only 1200, 1300 and 4242, so
  // these two are never read.
  fake::AddProcess(7, 1);
  fake::AddProcess(8, 1);
  fake::ClearTrace();
  EXPECT_EQ(GetParentProcessId(), 1200);
  EXPECT_EQ(fake::CountOf("Process32Next"), 3);
  ExpectEveryObtainedHandleClosedOnce();
}

TEST_F(Parent, MissingOwnEntryReadsToTheEndAndGivesZero) {
  // Without the own entry there is no parent id to read, so the walk runs to the end of the list.
  fake::Own().inSnapshot = false;
  EXPECT_EQ(GetParentProcessId(), 0);
  // Three other entries: First, two Nexts that succeed, one that ends the list.
  EXPECT_EQ(fake::CountOf("Process32Next"), 3);
  // The end of the list shows as a failing Next.
  EXPECT_EQ(fake::CallsTo("Process32Next").back().result, "0");
  ExpectEveryObtainedHandleClosedOnce();
  // Nothing found is nothing kept: the next request walks again.
  EXPECT_EQ(GetParentProcessId(), 0);
  EXPECT_EQ(fake::CountOf("CreateToolhelp32Snapshot"), 2);
}

TEST_F(Parent, ZeroIsNotCachedEachCallLooksAgain) {
  // No snapshot can be had in this mode, and because zero is never cached, each call tries anew.
  fake::SetSnapshotMode(fake::SnapshotMode::Unavailable);
  EXPECT_EQ(GetParentProcessId(), 0);
  EXPECT_EQ(GetParentProcessId(), 0);
  EXPECT_EQ(GetParentProcessId(), 0);
  EXPECT_EQ(fake::CountOf("CreateToolhelp32Snapshot"), 3);
  // Once a snapshot can be had, the next call finds the parent and keeps it.
  fake::SetSnapshotMode(fake::SnapshotMode::Normal);
  EXPECT_EQ(GetParentProcessId(), 1200);
  EXPECT_EQ(GetParentProcessId(), 1200);
  // Four snapshots: three failed tries and the one that found the parent; the last call is served
  // from the cache.
  EXPECT_EQ(fake::CountOf("CreateToolhelp32Snapshot"), 4);
}

TEST_F(Parent, FailingSnapshotOrWalkGivesZero) {
  fake::SetSnapshotMode(fake::SnapshotMode::Fails);
  EXPECT_EQ(GetParentProcessId(), 0);

  fake::SetSnapshotMode(fake::SnapshotMode::Normal);
  // A snapshot that opens but whose first entry cannot be read also gives zero, and the snapshot
  // handle is still closed.
  fake::FailCall("Process32First");
  fake::ClearTrace();
  EXPECT_EQ(GetParentProcessId(), 0);
  EXPECT_EQ(fake::CountOf("CreateToolhelp32Snapshot"), 1) << "the failed lookup was kept";
  EXPECT_EQ(fake::CountOf("CloseHandle"), 1) << "the snapshot is closed after a failed first fetch";
  ExpectEveryObtainedHandleClosedOnce();
}

TEST_F(Parent, AParentNewerThanTheUpdaterIsNotTaken) {
  struct Case {
    os::FILETIME created;
    std::int32_t expected;
  } cases[] = {
      {fake::FileTime(2026, 1, 15, 11, 59, 59), 1200},
      {fake::FileTime(2026, 1, 15, 12, 0, 0), 1200},  // the same moment as ours
      {fake::FileTime(2026, 1, 15, 12, 0, 1), 0},     // an id handed on to a newer program
  };
  // The parent's creation time is compared with the updater's. One second earlier, or the same
  // moment, keeps 1200; one second later means the id belongs to a newer program and gives zero.
  for (const Case &c : cases) {
    // Resetting the cache each row makes the age check run again on a fresh walk.
    ParentIdCache = -1;
    fake::FindProcess(kParent)->creation = c.created;
    fake::ClearTrace();
    EXPECT_EQ(GetParentProcessId(), c.expected) << fake::TraceText();
    ExpectEveryObtainedHandleClosedOnce();
  }
}

TEST_F(Parent, NoParentAtAllGivesZero) {
  // A parent id of zero in the own entry means no parent, and it too is looked up again on each
  // call.
  fake::Own().ppid = 0;
  EXPECT_EQ(GetParentProcessId(), 0);
  EXPECT_EQ(GetParentProcessId(), 0);
  EXPECT_EQ(fake::CountOf("CreateToolhelp32Snapshot"), 2) << "no parent is nothing kept";
}

// ---- GetProcessFileName ---------------------------------------------------------

TEST_F(Parent, FileNameOfAProcess) {
  EXPECT_EQ(GetProcessFileName(1200), kHost);
  EXPECT_EQ(Messages(), (Lines{"SUCCESS: Got parent process filename: C:\\Host\\host.exe"}));
  // The process is opened without inheritance. The module handle is null, which names the main
  // executable, and the buffer is 781 bytes.
  EXPECT_EQ(fake::CallsTo("OpenProcess")[0].args, (Lines{"0x410", "0", "1200"}));
  ASSERT_EQ(fake::CountOf("GetModuleFileNameExA"), 1);
  EXPECT_EQ(fake::CallsTo("GetModuleFileNameExA")[0].args[1], "null");
  EXPECT_EQ(fake::CallsTo("GetModuleFileNameExA")[0].args[2], "781");
  EXPECT_EQ(fake::CountOf("QueryFullProcessImageNameW"), 0) << "the 8-bit call named it";
  ExpectEveryObtainedHandleClosedOnce();
}

struct FileNameFailure {
  const char *what;
  void (*arrange)();
};

// Each row must end in an empty result and the error line, and an empty path counts as a failure.
// In the 64-bit and limited-query rows, a failing UTF-16 call is not made up for by the 8-bit
// call.
const FileNameFailure kFileNameFailures[] = {
    {"cannot be opened", [] { fake::FindProcess(kParent)->openFails = true; }},
    {"has ended", [] { fake::FindProcess(kParent)->alive = false; }},
    {"both path calls fail",
     [] {
       fake::FindProcess(kParent)->pathFails = true;
       fake::FindProcess(kParent)->imageNameFails = true;
     }},
    {"a 64-bit host whose UTF-16 path call fails",
     [] {
       fake::FindProcess(kParent)->is64Bit = true;
       fake::FindProcess(kParent)->imageNameFails = true;
     }},
    {"opens for the limited query only, whose path call fails",
     [] {
       fake::FindProcess(kParent)->onlyLimitedQuery = true;
       fake::FindProcess(kParent)->imageNameFails = true;
     }},
    {"path is empty", [] { fake::FindProcess(kParent)->exePath = ""; }},
};

class FileNameFailures : public Parent, public ::testing::WithParamInterface<FileNameFailure> {};

TEST_P(FileNameFailures, WriteTheErrorLineOnly) {
  const FileNameFailure &c = GetParam();
  c.arrange();
  EXPECT_EQ(GetProcessFileName(1200), "") << c.what;
  EXPECT_EQ(Messages(), (Lines{"ERROR: Unable to get parent process filename"})) << c.what;
  ExpectEveryObtainedHandleClosedOnce();
}

INSTANTIATE_TEST_SUITE_P(Parent, FileNameFailures, ::testing::ValuesIn(kFileNameFailures),
                         unit::ByWhat());

// The room is 781 bytes (260 characters of up to three UTF-8 bytes, and the
// NUL), not the 260 of the 8-bit call's documentation.
TEST_F(Parent, FileNameOfFullBufferIsAll781Bytes) {
  std::string exact = "C:\\" + std::string(774, 'x') + ".exe";  // 781 bytes, no room for NUL
  ASSERT_EQ(exact.size(), 781u);
  fake::FindProcess(kParent)->exePath = exact;
  // All 781 bytes come back, even though the buffer then holds no terminating NUL.
  EXPECT_EQ(GetProcessFileName(1200), exact);
  EXPECT_EQ(Messages(), (Lines{"SUCCESS: Got parent process filename: " + exact}));

  std::string longer = exact + "\\deeper\\host.exe";  // cut by the call at 781 bytes
  fake::FindProcess(kParent)->exePath = longer;
  // A longer path, cut at 781 bytes, comes back as that cut prefix rather than as an error.
  EXPECT_EQ(GetProcessFileName(1200), exact);
}

// ---- a host the 8-bit call cannot name ------------------------------------------------

// A 64-bit host under WoW64, and one that grants only the limited query
// right: the path comes from the UTF-16 call, in the code page the 8-bit
// calls use, and the log line is the one the 8-bit call would have given.
const char kCafeUtf8[] = "C:\\Caf\xC3\xA9\\host.exe";

// 259 characters that take 759 bytes in UTF-8: far past the 8-bit call's
// documented 260 bytes, within MAX_PATH as Windows counts it.
std::string EuroPath() {
  // 3 + 250 × 3 + 6 = 759 bytes for 3 + 250 + 6 = 259 characters.
  std::string path = "C:\\";
  for (int i = 0; i < 250; ++i) path += "\xE2\x82\xAC";  // the euro sign
  return path + "\\h.exe";
}

struct WideCase {
  const char *what;
  std::function<void()> arrange;
  std::string path;     // what GetProcessFileName gives
  std::string logged;   // the path in the log line; empty: the error line
  Lines rights;         // OpenProcess's rights, in order
  bool imageOnFirst;    // the UTF-16 call goes through the first handle
};

// In the UTF-8 row the returned path stays UTF-8, while the log line carries it re-encoded for the
// code page the registry names. In the limited-query rows, a second open with right 0x1000 follows
// the refused first one, and the UTF-16 call goes through that second handle.
const WideCase kWideCases[] = {
    {"a 64-bit host",
     [] { fake::FindProcess(kParent)->is64Bit = true; },
     kHost, kHost, {"0x410"}, true},
    {"a 64-bit host in a folder outside ASCII, under the UTF-8 setting",
     [] {
       fake::SetActiveCodePage(os::CP_UTF8);
       fake::SetRegistryAcp("1252");
       fake::FindProcess(kParent)->exePath = kCafeUtf8;
       fake::FindProcess(kParent)->is64Bit = true;
     },
     kCafeUtf8, "C:\\Caf\xE9\\host.exe", {"0x410"}, true},
    {"a 64-bit host whose path takes 759 bytes in UTF-8",
     [] {
       fake::SetActiveCodePage(os::CP_UTF8);
       fake::FindProcess(kParent)->exePath = EuroPath();
       fake::FindProcess(kParent)->is64Bit = true;
     },
     EuroPath(), EuroPath(), {"0x410"}, true},
    {"a host that grants the limited query only",
     [] { fake::FindProcess(kParent)->onlyLimitedQuery = true; },
     kHost, kHost, {"0x410", "0x1000"}, false},
    {"a 64-bit host that grants the limited query only",
     [] {
       fake::FindProcess(kParent)->onlyLimitedQuery = true;
       fake::FindProcess(kParent)->is64Bit = true;
     },
     kHost, kHost, {"0x410", "0x1000"}, false},
    {"a host that cannot be opened at all",
     [] { fake::FindProcess(kParent)->openFails = true; },
     "", "", {"0x410", "0x1000"}, false},
    {"a 64-bit host whose path does not fit 781 units",
     [] {
       // "C:\" plus 800 x's plus ".exe" is 807 units, which does not fit 781, so no path comes
       // back.
       fake::FindProcess(kParent)->exePath = "C:\\" + std::string(800, 'x') + ".exe";
       fake::FindProcess(kParent)->is64Bit = true;
     },
     "", "", {"0x410"}, true},
};

class WideName : public Parent, public ::testing::WithParamInterface<WideCase> {};

TEST_P(WideName, ComesFromTheUtf16CallOnTheRightHandle) {
  const WideCase &c = GetParam();
  c.arrange();
  EXPECT_EQ(GetProcessFileName(1200), c.path) << fake::TraceText();
  EXPECT_EQ(Messages(), (Lines{c.logged.empty() ? "ERROR: Unable to get parent process filename"
                                                : "SUCCESS: Got parent process filename: " +
                                                      c.logged}));
  EXPECT_EQ(ArgsOf("OpenProcess", 0), c.rights);
  std::vector<fake::Call> image = fake::CallsTo("QueryFullProcessImageNameW");
  std::vector<fake::Call> opens = fake::CallsTo("OpenProcess");
  // The UTF-16 call is expected whenever it went through the first handle or the second open
  // succeeded. Its arguments are that handle, flags 0x0 and the 781-unit size.
  if (c.imageOnFirst || opens.back().result != "0") {
    ASSERT_EQ(image.size(), 1u) << fake::TraceText();
    EXPECT_EQ(image[0].args, (Lines{opens[c.imageOnFirst ? 0 : 1].result, "0x0", "781"}));
  } else {
    EXPECT_TRUE(image.empty());
  }
  ExpectEveryObtainedHandleClosedOnce();
}

INSTANTIATE_TEST_SUITE_P(Parent, WideName, ::testing::ValuesIn(kWideCases), unit::ByWhat());

// The second handle is opened only when the first is refused, never for a
// process that opened but turned out younger than us; and it is held to
// the same age check.
TEST_F(Parent, TheLimitedHandleIsHeldToTheSameAgeCheck) {
  // Fills the cache with 1200 before the id is handed on.
  ASSERT_EQ(GetParentProcessId(), 1200);
  // Gives kParent's id to a process started after the updater, running kInnocent.
  fake::Process &younger = fake::ReuseId(kParent, kInnocent);
  younger.onlyLimitedQuery = true;
  fake::ClearTrace();
  // The first open is refused and the limited one succeeds, but the age check on it rejects the
  // younger process, so no path is read.
  EXPECT_EQ(GetProcessFileName(1200), "");
  EXPECT_EQ(Messages(), (Lines{"ERROR: Unable to get parent process filename"}));
  EXPECT_EQ(ArgsOf("OpenProcess", 0), (Lines{"0x410", "0x1000"}));
  EXPECT_EQ(fake::CountOf("QueryFullProcessImageNameW"), 0) << "a stranger's path was read";
  ASSERT_EQ(fake::CountOf("GetProcessTimes"), 2);
  // The first GetProcessTimes goes through the limited handle, not a handle opened anew.
  EXPECT_EQ(fake::CallsTo("GetProcessTimes")[0].args[0], fake::CallsTo("OpenProcess")[1].result);
  ExpectEveryObtainedHandleClosedOnce();
}

// ---- a parent's id handed on to a younger process ----------------------------------

// After the lookup the parent ends and its id goes to a program started after
// the updater.  Each operation that opens the id again must see that through
// the handle it opened and act as for a process it cannot open.  Only when
// the times cannot be read is the process kept.

struct YoungerHolder {
  const char *what;
  // When false, every GetProcessTimes call fails.
  bool timesReadable;
  std::function<void()> operation;
  // The log lines the operation must leave.
  Lines log;
  int pathReads, waits, terminations;  // of the younger process
};

// With readable times, each operation acts as for a process it cannot open: no path, "already
// dead", and no forced end or line. With unreadable times the process is kept: its path is read, a
// 400 ms wait takes three slices, and it is terminated.
const YoungerHolder kYoungerHolders[] = {
    {"path",
     true,
     [] { EXPECT_EQ(GetProcessFileName(1200), ""); },
     {"ERROR: Unable to get parent process filename"},
     0,
     0,
     0},
    {"wait",
     true,
     [] { EXPECT_TRUE(WaitForProcessExit(1200, 15000)); },
     {"SUCCESS: Process 1200 already dead."},
     0,
     0,
     0},
    {"forced end", true, [] { TerminateProcessById(1200); }, {}, 0, 0, 0},
    {"path, times unreadable",
     false,
     [] { EXPECT_EQ(GetProcessFileName(1200), kInnocent); },
     {std::string("SUCCESS: Got parent process filename: ") + kInnocent},
     1,
     0,
     0},
    {"wait, times unreadable",
     false,
     [] { EXPECT_FALSE(WaitForProcessExit(1200, 400)); },
     {},
     0,
     3,
     0},
    {"forced end, times unreadable",
     false,
     [] { TerminateProcessById(1200); },
     {"Terminating parent process: 1200"},
     0,
     0,
     1},
};

class YoungerHolderOfTheId : public Parent, public ::testing::WithParamInterface<YoungerHolder> {};

TEST_P(YoungerHolderOfTheId, CountsAsAProcessThatCannotBeOpened) {
  const YoungerHolder &c = GetParam();
  // Fills the cache before the id moves on.
  ASSERT_EQ(GetParentProcessId(), 1200);
  fake::Process &younger = fake::ReuseId(kParent, kInnocent);
  if (!c.timesReadable) fake::FailCall("GetProcessTimes");
  fake::ClearTrace();
  c.operation();
  EXPECT_EQ(Messages(), c.log);
  EXPECT_EQ(fake::CountOf("GetModuleFileNameExA"), c.pathReads);
  // These counters count only what reached the younger process itself.
  EXPECT_EQ(younger.waits, c.waits);
  EXPECT_EQ(younger.terminateCalls, c.terminations);
  // The age is read through the handle just opened, not through a second open.
  ASSERT_EQ(fake::CountOf("OpenProcess"), 1);
  const std::string opened = fake::CallsTo("OpenProcess")[0].result;
  ASSERT_GE(fake::CountOf("GetProcessTimes"), 1);
  EXPECT_EQ(fake::CallsTo("GetProcessTimes")[0].args[0], opened);
  ExpectEveryObtainedHandleClosedOnce();
}

INSTANTIATE_TEST_SUITE_P(Parent, YoungerHolderOfTheId, ::testing::ValuesIn(kYoungerHolders),
                         unit::ByWhat());

// ---- WaitForProcessExit ---------------------------------------------------------

struct Slices {
  std::int32_t timeoutMs;
  // The number of 200 ms waits the timeout must take.
  int waits;
};

// Lets gtest print the parameter as its timeout.
void PrintTo(const Slices &s, std::ostream *os) { *os << "timeout " << s.timeoutMs; }

class WaitSlices : public Parent, public ::testing::WithParamInterface<Slices> {};

TEST_P(WaitSlices, NeverEndingProcessUsesEverySliceAndWritesNothing) {
  // Fills the cache, so the wait takes no snapshot of its own.
  GetParentProcessId();
  long long start = fake::Now();
  EXPECT_FALSE(WaitForProcessExit(1200, GetParam().timeoutMs));
  EXPECT_EQ(fake::CountOf("WaitForSingleObject"), GetParam().waits);
  // Every slice is a 200 ms wait, and the virtual clock moves 200 ms per slice.
  for (const std::string &ms : ArgsOf("WaitForSingleObject", 1)) EXPECT_EQ(ms, "200");
  EXPECT_EQ(fake::Now() - start, 200LL * GetParam().waits);
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(fake::IsAlive(kParent));
  ExpectEveryObtainedHandleClosedOnce();
}

// The slice count is timeout / 200 + 1 with integer division: 0 gives 1, 199 gives 1, 200 gives 2,
// 15000 gives 76, 15199 gives 76 and 15200 gives 77.
INSTANTIATE_TEST_SUITE_P(Timeouts, WaitSlices,
                         ::testing::Values(Slices{0, 1}, Slices{1, 1}, Slices{199, 1},
                                           Slices{200, 2}, Slices{399, 2}, Slices{400, 3},
                                           Slices{10000, 51}, Slices{15000, 76},
                                           Slices{15199, 76}, Slices{15200, 77}),
    unit::ByPrinted());

struct Ending {
  // The wait call, counted from 1, in which the process is seen to end.
  int endsInWait;
  const char *line;
};

void PrintTo(const Ending &e, std::ostream *os) { *os << "ends in wait " << e.endsInWait; }

class EndingInSliceN : public Parent, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndingInSliceN, ReportsSlicesNotClockTime) {
  const Ending &c = GetParam();
  GetParentProcessId();
  fake::FindProcess(kParent)->endsAfterWaits = c.endsInWait;
  EXPECT_TRUE(WaitForProcessExit(1200, 15000));
  EXPECT_EQ(fake::CountOf("WaitForSingleObject"), c.endsInWait);
  // The time logged counts the slices before the ending one at 200 ms each, so ending in wait 3
  // logs 400 ms whatever the clock shows.
  EXPECT_EQ(Messages(), (Lines{c.line}));
  EXPECT_EQ(fake::CallsTo("OpenProcess").back().args, (Lines{"0x100401", "0", "1200"}));
  ExpectEveryObtainedHandleClosedOnce();
}

INSTANTIATE_TEST_SUITE_P(
    Parent, EndingInSliceN,
    ::testing::Values(Ending{1, "SUCCESS: Process 1200 closed normally in 0 ms."},
                      Ending{2, "SUCCESS: Process 1200 closed normally in 200 ms."},
                      Ending{3, "SUCCESS: Process 1200 closed normally in 400 ms."},
                      Ending{76, "SUCCESS: Process 1200 closed normally in 15000 ms."}),
    [](const ::testing::TestParamInfo<Ending> &info) {
      return "InWait" + std::to_string(info.param.endsInWait);
    });

TEST_F(Parent, FailedWaitsUseUpTheirSlices) {
  GetParentProcessId();
  // Every wait fails, yet each failure still counts as a slice. 1000 ms take 1000 / 200 + 1 = 6
  // waits, and the call returns false with no line.
  fake::FailCall("WaitForSingleObject");
  EXPECT_FALSE(WaitForProcessExit(1200, 1000));
  EXPECT_EQ(fake::CountOf("WaitForSingleObject"), 6);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(Parent, AFailedWaitUsesUpItsSliceBeforeTheEndIsSeen) {
  GetParentProcessId();
  // Only the first wait fails, and it still uses a slice, so the end seen in the second wait is
  // reported as 200 ms.
  fake::FailCall("WaitForSingleObject", 1);
  fake::FindProcess(kParent)->endsAfterWaits = 1;  // counts the waits that reach it
  EXPECT_TRUE(WaitForProcessExit(1200, 1000));
  EXPECT_EQ(Messages(), (Lines{"SUCCESS: Process 1200 closed normally in 200 ms."}));
}

TEST_F(Parent, AProcessThatCannotBeOpenedIsAlreadyDead) {
  GetParentProcessId();
  // An ended process cannot be opened, and that alone counts as already dead: true with no wait at
  // all.
  fake::FindProcess(kParent)->alive = false;
  EXPECT_TRUE(WaitForProcessExit(1200, 15000));
  EXPECT_EQ(Messages(), (Lines{"SUCCESS: Process 1200 already dead."}));
  EXPECT_EQ(fake::CountOf("WaitForSingleObject"), 0);
}

TEST_F(Parent, AProcessThatCannotBeOpenedForWaitingIsAlreadyDead) {
  GetParentProcessId();
  fake::FindProcess(kParent)->openFails = true;  // access denied counts the same
  long long start = fake::Now();
  EXPECT_TRUE(WaitForProcessExit(1200, 15000));
  EXPECT_EQ(Messages(), (Lines{"SUCCESS: Process 1200 already dead."}));
  // The clock has not moved, so no slice was waited.
  EXPECT_EQ(fake::Now(), start);
}

TEST_F(Parent, LinesNameTheCachedParentWhateverIdIsPassed) {
  GetParentProcessId();
  fake::AddProcess(777, 1).endsAfterWaits = 2;
  // The line names the cached parent 1200, even for id 777 and for 888, which names no process.
  // Only the waiting uses the id passed.
  EXPECT_TRUE(WaitForProcessExit(777, 15000));
  EXPECT_TRUE(WaitForProcessExit(888, 15000));  // no such process
  EXPECT_EQ(Messages(), (Lines{"SUCCESS: Process 1200 closed normally in 200 ms.",
                               "SUCCESS: Process 1200 already dead."}));
  EXPECT_TRUE(fake::IsAlive(kParent));
  // One snapshot for the whole test, because the lines reuse the cached parent.
  EXPECT_EQ(fake::CountOf("CreateToolhelp32Snapshot"), 1);
}

TEST_F(Parent, WithNoParentCachedEachLineLooksUpAgain) {
  fake::SetSnapshotMode(fake::SnapshotMode::Unavailable);
  EXPECT_EQ(GetParentProcessId(), 0);
  fake::ClearTrace();
  // With nothing cached, writing the line looks the parent up again; this lookup still fails, so
  // the line names 0.
  EXPECT_TRUE(WaitForProcessExit(0, 15000));
  EXPECT_EQ(fake::CountOf("CreateToolhelp32Snapshot"), 1);
  // The lookup made for the line finds the parent now.
  fake::SetSnapshotMode(fake::SnapshotMode::Normal);
  EXPECT_TRUE(WaitForProcessExit(0, 15000));
  EXPECT_EQ(Messages(), (Lines{"SUCCESS: Process 0 already dead.",
                               "SUCCESS: Process 1200 already dead."}));
  // The parent found for the line is kept.
  int snapshots = fake::CountOf("CreateToolhelp32Snapshot");
  // The lookup made for the line filled the cache, so this call takes no snapshot.
  EXPECT_EQ(GetParentProcessId(), 1200);
  EXPECT_EQ(fake::CountOf("CreateToolhelp32Snapshot"), snapshots);
}

// ---- TerminateProcessById -------------------------------------------------------

TEST_F(Parent, TerminationOfAnOpenableProcess) {
  GetParentProcessId();
  // The parent is ended with exit code 0, through a handle opened with the same rights as for
  // waiting.
  TerminateProcessById(1200);
  EXPECT_EQ(Messages(), (Lines{"Terminating parent process: 1200"}));
  EXPECT_EQ(fake::CallsTo("OpenProcess").back().args, (Lines{"0x100401", "0", "1200"}));
  ASSERT_EQ(fake::CountOf("TerminateProcess"), 1);
  EXPECT_EQ(fake::CallsTo("TerminateProcess")[0].args[1], "0");
  EXPECT_FALSE(fake::IsAlive(kParent));
  EXPECT_EQ(fake::FindProcess(kParent)->exitCode, 0u);
  ExpectEveryObtainedHandleClosedOnce();
}

TEST_F(Parent, TerminationLineNamesTheIdPassed) {
  GetParentProcessId();
  fake::AddProcess(777, 1);
  TerminateProcessById(777);
  // Unlike the wait lines, the termination line names the id passed, and only that process ends.
  EXPECT_EQ(Messages(), (Lines{"Terminating parent process: 777"}));
  EXPECT_FALSE(fake::IsAlive(777));
  EXPECT_TRUE(fake::IsAlive(kParent));
}

TEST_F(Parent, TerminationStandsInTheLogWhateverItGives) {
  // The first attempt leaves the process running and the second fails outright. Both still write
  // the line and close their handles.
  fake::FindProcess(kParent)->survivesTerminate = true;
  TerminateProcessById(1200);
  fake::FailCall("TerminateProcess");
  TerminateProcessById(1200);
  EXPECT_EQ(Messages(), (Lines{"Terminating parent process: 1200",
                               "Terminating parent process: 1200"}));
  EXPECT_TRUE(fake::IsAlive(kParent));
  ExpectEveryObtainedHandleClosedOnce();
}

TEST_F(Parent, ProcessThatCannotBeOpenedIsNotTerminatedAndNotLogged) {
  fake::FindProcess(kParent)->openFails = true;
  TerminateProcessById(1200);
  TerminateProcessById(0);
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(fake::CountOf("TerminateProcess"), 0);
  // No line was written, so the log file is never created.
  EXPECT_FALSE(fake::Exists(unit::kUpdateLog));
}

}  // namespace parent_test
