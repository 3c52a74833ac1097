// The file swap: the two moves, the rollback, the old file's deletion and the
// owner report in the log.
#include "files/swap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "world.h"

namespace swap_test {

using unit::Join;
using unit::kBanner;
using unit::kStamp;
using unit::Lines;
using unit::Messages;

const char kTarget[] = "C:\\Host\\host.exe";
const char kNew[] = "C:\\Temp\\new.exe";
const char kTool[] = "C:\\App\\handle.exe";
// The owner report is expected to run through this command interpreter, as OwnerRun spells it.
const char kComSpec[] = "C:\\windows\\system32\\cmd.exe";
const char kOldBytes[] = "old program bytes";
const char kNewBytes[] = "new program bytes";
// Holds returns this for a missing path and kFolder for a directory, so neither can be mistaken
// for file bytes.
const char kAbsent[] = "<absent>";
const char kFolder[] = "<folder>";

// What a path holds: its bytes, kAbsent or kFolder.
std::string Holds(const std::string &path) {
  // A null result means the fake has no entry at this path.
  const fake::File *file = fake::FindFile(path);
  if (!file) return kAbsent;
  return file->isDirectory ? kFolder : file->content;
}

// The trace writes string arguments in double quotes; when the text starts with a quote, its first
// and last characters are dropped, so "\"000\"" becomes 000.
std::string Unquoted(const std::string &text) {
  return text.size() >= 2 && text.front() == '"' ? text.substr(1, text.size() - 2) : text;
}

// Exactly three characters, each a digit or an upper-case A to F, as HexText(value, 3) writes
// them; "00a" or "0A" fail.
bool IsTempPrefix(const std::string &prefix) {
  if (prefix.size() != 3) return false;
  for (char c : prefix)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The prefix the swap asked GetTempFileNameA for, or "<none>".  The process's
// generator moves on with each swap, so only a process's first swap gets
// "000"; the test of that runs in a process of its own.
std::string PrefixAsked() {
  std::vector<fake::Call> calls = fake::CallsTo("GetTempFileNameA");
  // Only the first GetTempFileNameA call counts, and its second argument is the prefix.
  return calls.empty() ? "<none>" : Unquoted(calls[0].args.at(1));
}

// Every "{X}" of text replaced by its value.
std::string Fill(std::string text, const std::map<std::string, std::string> &values) {
  // Keys are taken in the map's sorted order. After each replacement the search resumes past the
  // inserted value, so a value that contains its own key is not refilled. For example,
  // "DeleteFileA(\"{TMP}\")" with {TMP} = C:\Host\0000001.tmp becomes
  // DeleteFileA("C:\Host\0000001.tmp"). "{T}" cannot match inside "{TMP}" because it needs the
  // closing brace right after T.
  for (const auto &v : values)
    for (std::string::size_type at = text.find(v.first); at != std::string::npos;
         at = text.find(v.first, at + v.second.size()))
      text.replace(at, v.first.size(), v.second);
  return text;
}
// The same filling, applied line by line.
Lines Fill(const Lines &lines, const std::map<std::string, std::string> &values) {
  Lines filled;
  for (const std::string &line : lines) filled.push_back(Fill(line, values));
  return filled;
}

// The swap's own platform calls, as the trace renders them.
Lines FileCalls() {
  // CreateFileA, CreateProcessA and the other calls are left out, so each case's call list holds
  // only the three kinds that move, delete or name files.
  static const std::set<std::string> names = {"GetTempFileNameA", "MoveFileExA", "DeleteFileA"};
  Lines calls;
  for (const fake::Call &c : fake::Trace())
    if (names.count(c.name)) calls.push_back(c.Text());
  return calls;
}

// Command lines of every child the fake was asked to start, in the order they were started.
Lines OwnerRunsAskedFor() {
  Lines lines;
  for (const fake::Started &s : fake::StartedChildren()) lines.push_back(s.commandLine);
  return lines;
}
std::string OwnerRun(const std::string &name) {
  // For example, with name host.exe this gives C:\windows\system32\cmd.exe /C ""C:\App\handle.exe"
  // "host.exe"", where one pair of quotes wraps both quoted parts.
  return std::string(kComSpec) + " /C \"\"" + kTool + "\" \"" + name + "\"\"";
}

// No byte of either file is lost: each lies whole at one of the three paths,
// or the old one went (deleted, or registered for deletion at restart) only
// after the new one stood at the target.
void ExpectNothingLost(const std::string &target, const std::string &temp,
                       const std::string &newFile, bool hadOld, bool hadNew) {
  // True when any one of the three paths holds exactly these bytes.
  auto whole = [&](const std::string &bytes) {
    return Holds(target) == bytes || Holds(temp) == bytes || Holds(newFile) == bytes;
  };
  if (hadNew) {
    EXPECT_TRUE(whole(kNewBytes)) << "the new file is lost";
  }
  // If the old bytes were not at the target at the start (for example the target was missing, or
  // the new file is the target), nothing else can be lost.
  if (!hadOld) return;
  // These are indexes into the trace so far; -1 means the call has not been seen.
  int move2 = -1, deleted = -1, registered = -1;
  const std::vector<fake::Call> &trace = fake::Trace();
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const fake::Call &c = trace[i];
    // Flag 0x0 marks the plain move of the new file onto the target (the other moves use 0x1 or
    // 0x4), and only the first successful one is kept.
    if (c.name == "MoveFileExA" && c.args[2] == "0x0" && c.result == "1" && move2 < 0)
      move2 = static_cast<int>(i);
    // The last successful deletion of the temporary path.
    if (c.name == "DeleteFileA" && c.result == "1" && Unquoted(c.args[0]) == temp)
      deleted = static_cast<int>(i);
    // Flag 0x4 asks for deletion at restart, so this is the last successful registration.
    if (c.name == "MoveFileExA" && c.args[2] == "0x4" && c.result == "1")
      registered = static_cast<int>(i);
  }
  // If the old bytes are whole nowhere, their deletion must come after move 2. A deletion never
  // seen (-1) fails EXPECT_GT as well.
  if (!whole(kOldBytes)) {
    EXPECT_GE(move2, 0) << "the old file went although the new one never moved in";
    EXPECT_GT(deleted, move2) << "the old file went before the new one was in place";
    EXPECT_EQ(Holds(target), kNewBytes);
  }
  // A registration only counts once the new file already stands at the target.
  if (registered >= 0) {
    EXPECT_GE(move2, 0) << "registered for deletion without the new file in place";
    EXPECT_GT(registered, move2);
    EXPECT_EQ(Holds(target), kNewBytes);
  }
}

// ---- the fault table -------------------------------------------------------------

// The swap's calls; {T}, {N}, {D}, {P} and {TMP} stand for the target, the
// new file, the directory, the prefix and the temporary path.
const std::string kTempCall = "GetTempFileNameA(\"{D}\", \"{P}\", 0) = 1";
// Flag 0x1 lets the target replace the file that GetTempFileNameA made. With 0 as its unique
// number, that call creates an empty file at the name it returns.
const std::string kMove1 = "MoveFileExA(\"{T}\", \"{TMP}\", 0x1) = 1";
// The same text as kDelete, but here it removes the empty temporary file after move 1 failed.
const std::string kCleanUp = "DeleteFileA(\"{TMP}\") = 1";
// No replace flag: after move 1 the target path should be free.
const std::string kMove2 = "MoveFileExA(\"{N}\", \"{T}\", 0x0) = 1";
// The rollback after move 2 fails puts the old file back at the target.
const std::string kMoveBack = "MoveFileExA(\"{TMP}\", \"{T}\", 0x1) = 1";
const std::string kDelete = "DeleteFileA(\"{TMP}\") = 1";
// A null new name with flag 0x4 registers the temporary file for deletion at restart.
const std::string kRegister = "MoveFileExA(\"{TMP}\", null, 0x4) = 1";

// Drops the trailing "1" of " = 1": "... = 1" becomes "... = 0 [injected]", which is how the trace
// shows a failure forced by FailCall.
std::string Injected(const std::string &call) {
  return call.substr(0, call.size() - 1) + "0 [injected]";
}
// A failure the fake produced by itself (missing file, sharing conflict, denied deletion) is shown
// without the [injected] mark.
std::string Refused(const std::string &call) { return call.substr(0, call.size() - 1) + "0"; }

// The log lines are pinned as the swap writes them, including "to" against "to:" and "Cant".
const char kRenamed1[] = "SUCCESS: Renamed: {T} to {TMP}";
const char kRenamed2[] = "SUCCESS: Renamed: {N} to: {T}";
const char kDeleted[] = "SUCCESS: Deleted old file: {TMP}";
const char kCantMove1[] = "ERROR: Cant rename file: {T} to {TMP}";
const char kCantMove2[] = "ERROR: Cant rename: {N} to: {T}";
const char kCantMoveBack[] = "ERROR: Cant rename: {TMP} back to: {T}";
// The empty third line is the owner text when the report gives none; the heading is still written.
const Lines kUndeletable = {"ERROR: Cant delete old file: {TMP}",
                            "ERROR: Processes owning this file:", "",
                            "DEBUG: Registering the file {TMP} to be deleted when the system reboots"};

// One row per fault: the arrangement, then the expected calls, log, result and final disk state.
struct SwapCase {
  const char *name;
  std::string target, newFile;
  // Used to inject failures or to reshape the files, for example by removing one or marking it
  // undeletable.
  std::function<void()> arrange;  // after the two files are made
  // Also used to make the folder and to build the expected temporary path.
  std::string directory;          // handed to GetTempFileNameA
  Lines calls, log;
  bool result;
  // Each is a content, kAbsent or kFolder; "" means an empty file is left behind.
  std::string atTarget, atTemp, atNew;  // afterwards
  bool registered;                      // the temporary path, for deletion at restart
  // Filled like the log, so "{P}0001.tmp" is the bare temporary name.
  std::string reportFor;                // the name the tool is asked about; "" none
};

// gtest prints a failing parameter by its case name.
void PrintTo(const SwapCase &c, std::ostream *os) { *os << c.name; }

class SwapFaults : public unit::LoggedWorld, public ::testing::WithParamInterface<SwapCase> {
 protected:
  void SetUp() override {
    LoggedWorld::SetUp();
    // With the tool present, the swap can start an owner report wherever it wants one.
    fake::AddFile(kTool, "tool");
  }
};

TEST_P(SwapFaults, LogStateAndResult) {
  // The steps below run in order: make the folder and files, run arrange, record the starting
  // state, install the hooks, then swap.
  const SwapCase &c = GetParam();
  // The target's folder, as CreateFileA names it, so that the swap sees that
  // the new file lies on its volume.
  fake::AddDirectory(c.directory.empty() ? "." : c.directory.back() == ':' ? c.directory + "." : c.directory);
  // The new file first: when both names are one, that file holds the old bytes.
  fake::AddFile(c.newFile, kNewBytes);
  fake::AddFile(c.target, kOldBytes);
  // Runs after both files exist, so it can remove, replace or flag them.
  if (c.arrange) c.arrange();
  // In NewFileIsTheTarget hadNew is false, because the one file holds the old bytes. In
  // TargetMissing hadOld is false.
  const bool hadOld = Holds(c.target) == kOldBytes, hadNew = Holds(c.newFile) == kNewBytes;
  // A snapshot of the paths before the swap, compared with the one afterwards to find stray or
  // lost paths.
  const std::vector<std::string> before = fake::Paths();

  // The invariant holds after every platform call of the swap, not only at
  // the end: a hook runs once a call has returned, before the next one.
  int checked = 0;
  for (const char *name : {"GetTempFileNameA", "MoveFileExA", "DeleteFileA"})
    for (int nth = 1; nth <= 4; ++nth)
      fake::After(name, nth, [&, name, nth] {
        ++checked;
        SCOPED_TRACE(std::string("after ") + name + " #" + std::to_string(nth));
        const std::string prefix = PrefixAsked();
        const std::string temp =
            prefix == "<none>" ? "<none>" : c.directory + prefix + "0001.tmp";
        ExpectNothingLost(c.target, temp, c.newFile, hadOld, hadNew);
      });

  // Runs the swap of the new file onto the target.
  const bool result = InstallNewFile(c.newFile, c.target);

  const std::string prefix = PrefixAsked();
  if (prefix != "<none>") {
    // Whatever prefix was asked must look like three upper-case hex digits.
    EXPECT_TRUE(IsTempPrefix(prefix)) << prefix;
  }
  const std::string temp = prefix == "<none>" ? "<none>" : c.directory + prefix + "0001.tmp";
  // Turns each case's placeholders into this run's paths and prefix.
  const std::map<std::string, std::string> values = {
      {"{T}", c.target}, {"{N}", c.newFile}, {"{D}", c.directory}, {"{P}", prefix}, {"{TMP}", temp}};

  EXPECT_EQ(result, c.result);
  // On a mismatch the whole trace is printed, not only the file calls.
  EXPECT_EQ(FileCalls(), Fill(c.calls, values)) << fake::TraceText();
  EXPECT_EQ(Messages(), Fill(c.log, values));
  EXPECT_EQ(Holds(c.target), c.atTarget) << "target";
  EXPECT_EQ(Holds(temp), c.atTemp) << "temporary file";
  EXPECT_EQ(Holds(c.newFile), c.atNew) << "new file";
  // Only the temporary path may be registered for deletion at restart, and only in cases that
  // expect it.
  EXPECT_EQ(fake::PendingDeletions(), c.registered ? Lines{temp} : Lines{});
  // At most one report is expected, asked about the filled name: host.exe after a failed move 1,
  // the bare temporary name after a failed deletion.
  EXPECT_EQ(OwnerRunsAskedFor(),
            c.reportFor.empty() ? Lines{} : Lines{OwnerRun(Fill(c.reportFor, values))});
  ExpectNothingLost(c.target, temp, c.newFile, hadOld, hadNew);
  // The hook of the last call runs only when another call follows.
  EXPECT_GE(checked, static_cast<int>(FileCalls().size()) - 1);

  // Nothing else on disk: a new path can only be the temporary file, a lost
  // one only the target or the new file.
  const std::vector<std::string> after = fake::Paths();
  for (const std::string &p : after) {
    // The update log is the one new path besides the temporary file that may appear.
    if (p != unit::kUpdateLog && std::find(before.begin(), before.end(), p) == before.end()) {
      EXPECT_EQ(p, temp) << "stray file";
    }
  }
  for (const std::string &p : before) {
    // Only the target (its bytes moved away) or the new file (moved in) may have gone.
    if (std::find(after.begin(), after.end(), p) == after.end()) {
      EXPECT_TRUE(p == c.target || p == c.newFile) << "lost " << p;
    }
  }
}

// The {P} in reportFor and the "" atTemp entries are explained at SwapCase. The cases that expect
// no report leave reportFor "".
const SwapCase kSwapCases[] = {
    {"NoFault", kTarget, kNew, nullptr, "C:\\Host\\",
     {kTempCall, kMove1, kMove2, kDelete},
     {kRenamed1, kRenamed2, kDeleted},
     true, kNewBytes, kAbsent, kAbsent, false, ""},
    {"TempNameFails", kTarget, kNew, [] { fake::FailCall("GetTempFileNameA"); }, "C:\\Host\\",
     {Injected(kTempCall)},
     {"ERROR: Cant create a temporary file in: {D}"},
     false, kOldBytes, kAbsent, kNewBytes, false, ""},
    // The current folder: a target without a folder part asks there.
    {"TempNameFailsWithoutAFolder", "host.exe", kNew, [] { fake::FailCall("GetTempFileNameA"); },
     "",
     {Injected(kTempCall)},
     {"ERROR: Cant create a temporary file in: ."},
     false, kOldBytes, kAbsent, kNewBytes, false, ""},
    {"Move1Fails", kTarget, kNew, [] { fake::FailCall("MoveFileExA", 1); }, "C:\\Host\\",
     {kTempCall, Injected(kMove1), kCleanUp},
     {kCantMove1},
     false, kOldBytes, kAbsent, kNewBytes, false, "host.exe"},
    {"Move1AndItsCleanUpFail", kTarget, kNew,
     [] {
       // With move 1 and its clean-up both failing, the empty temporary file stays, which is why
       // atTemp is "".
       fake::FailCall("MoveFileExA", 1);
       fake::FailCall("DeleteFileA", 1);
     },
     "C:\\Host\\",
     {kTempCall, Injected(kMove1), Injected(kCleanUp)},
     {kCantMove1},
     false, kOldBytes, "", kNewBytes, false, "host.exe"},
    {"Move2Fails", kTarget, kNew, [] { fake::FailCall("MoveFileExA", 2); }, "C:\\Host\\",
     {kTempCall, kMove1, Injected(kMove2), kMoveBack},
     {kRenamed1, kCantMove2},
     false, kOldBytes, kAbsent, kNewBytes, false, ""},
    {"Move2AndTheMoveBackFail", kTarget, kNew,
     [] {
       // The third MoveFileExA is the move back. With it failing, the old bytes stay at the
       // temporary path and the target stays empty.
       fake::FailCall("MoveFileExA", 2);
       fake::FailCall("MoveFileExA", 3);
     },
     "C:\\Host\\",
     {kTempCall, kMove1, Injected(kMove2), Injected(kMoveBack)},
     {kRenamed1, kCantMove2, kCantMoveBack},
     false, kAbsent, kOldBytes, kNewBytes, false, ""},
    {"DeletionFails", kTarget, kNew, [] { fake::FailCall("DeleteFileA", 1); }, "C:\\Host\\",
     {kTempCall, kMove1, kMove2, Injected(kDelete), kRegister},
     Join({kRenamed1, kRenamed2}, kUndeletable),
     true, kNewBytes, kOldBytes, kAbsent, true, "{P}0001.tmp"},
    {"DeletionAndRegistrationFail", kTarget, kNew,
     [] {
       // Here the third MoveFileExA is the restart registration, so the old file stays at the
       // temporary path and nothing is pending.
       fake::FailCall("DeleteFileA", 1);
       fake::FailCall("MoveFileExA", 3);
     },
     "C:\\Host\\",
     {kTempCall, kMove1, kMove2, Injected(kDelete), Injected(kRegister)},
     Join({kRenamed1, kRenamed2}, kUndeletable),
     true, kNewBytes, kOldBytes, kAbsent, false, "{P}0001.tmp"},
    {"ToolRunFailsAfterMove1", kTarget, kNew,
     [] {
       // A failed report run changes neither the calls nor the log, but the command line was still
       // asked for.
       fake::FailCall("MoveFileExA", 1);
       fake::FailCall("CreateProcessA");
     },
     "C:\\Host\\",
     {kTempCall, Injected(kMove1), kCleanUp},
     {kCantMove1},
     false, kOldBytes, kAbsent, kNewBytes, false, "host.exe"},
    {"ToolRunFailsAfterDeletion", kTarget, kNew,
     [] {
       fake::FailCall("DeleteFileA", 1);
       fake::FailCall("CreateProcessA");
     },
     "C:\\Host\\",
     {kTempCall, kMove1, kMove2, Injected(kDelete), kRegister},
     Join({kRenamed1, kRenamed2}, kUndeletable),
     true, kNewBytes, kOldBytes, kAbsent, true, "{P}0001.tmp"},
    {"NewFileMissing", kTarget, kNew, [] { fake::RemoveFile(kNew); }, "C:\\Host\\",
     {},
     {" ERROR: {N} does not exist."},
     false, kOldBytes, kAbsent, kAbsent, false, ""},
    {"NewFileIsAFolder", kTarget, kNew,
     [] {
       // A directory at the new file's path counts as no new file at all.
       fake::RemoveFile(kNew);
       fake::AddDirectory(kNew);
     },
     "C:\\Host\\",
     {},
     {" ERROR: {N} does not exist."},
     false, kOldBytes, kAbsent, kFolder, false, ""},
    // A link would go in as the link, pointing wherever its maker likes.
    {"NewFileIsALink", kTarget, kNew, [] { fake::FindFile(kNew)->isLink = true; }, "C:\\Host\\",
     {},
     {" ERROR: {N} does not exist."},
     false, kOldBytes, kAbsent, kNewBytes, false, ""},
    // Move 1 takes the one file away, so move 2 has nothing to move.
    {"NewFileIsTheTarget", kTarget, kTarget, nullptr, "C:\\Host\\",
     {kTempCall, kMove1, Refused(kMove2), kMoveBack},
     {kRenamed1, kCantMove2},
     false, kOldBytes, kAbsent, kOldBytes, false, ""},
    {"TargetMissing", kTarget, kNew, [] { fake::RemoveFile(kTarget); }, "C:\\Host\\",
     {kTempCall, Refused(kMove1), kCleanUp},
     {kCantMove1},
     false, kAbsent, kAbsent, kNewBytes, false, "host.exe"},
    {"TargetHeldOpen", kTarget, kNew,
     [] { fake::FindFile(kTarget)->HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ); }, "C:\\Host\\",
     {kTempCall, Refused(kMove1), kCleanUp},
     {kCantMove1},
     false, kOldBytes, kAbsent, kNewBytes, false, "host.exe"},
    {"OldFileUndeletable", kTarget, kNew, [] { fake::FindFile(kTarget)->denyDelete = true; },
     "C:\\Host\\",
     {kTempCall, kMove1, kMove2, Refused(kDelete), kRegister},
     Join({kRenamed1, kRenamed2}, kUndeletable),
     true, kNewBytes, kOldBytes, kAbsent, true, "{P}0001.tmp"},
    {"TargetWithoutSeparator", "host.exe", kNew, nullptr, "",
     {kTempCall, kMove1, kMove2, kDelete},
     {kRenamed1, kRenamed2, kDeleted},
     true, kNewBytes, kAbsent, kAbsent, false, ""},
    {"TargetWithSlashes", "C:/Host/host.exe", kNew, nullptr, "C:/Host/",
     {kTempCall, kMove1, kMove2, kDelete},
     {kRenamed1, kRenamed2, kDeleted},
     true, kNewBytes, kAbsent, kAbsent, false, ""},
    {"TargetAfterADriveColon", "C:host.exe", kNew, [] { fake::FailCall("DeleteFileA", 1); }, "C:",
     {kTempCall, kMove1, kMove2, Injected(kDelete), kRegister},
     Join({kRenamed1, kRenamed2}, kUndeletable),
     true, kNewBytes, kOldBytes, kAbsent, true, "{P}0001.tmp"},
};

// Each instance is named after its case, for example Faults/SwapFaults.LogStateAndResult/NoFault.
INSTANTIATE_TEST_SUITE_P(Faults, SwapFaults, ::testing::ValuesIn(kSwapCases),
                         [](const ::testing::TestParamInfo<SwapCase> &info) {
                           return std::string(info.param.name);
                         });

// ---- the owner report in the log ---------------------------------------------------

class SwapReport : public unit::LoggedWorld {
 protected:
  // Every report test starts from the plain situation: the target's folder, the tool, the old
  // target and the new file.
  void SetUp() override {
    LoggedWorld::SetUp();
    fake::AddDirectory("C:\\Host");
    fake::AddFile(kTool, "tool");
    fake::AddFile(kTarget, kOldBytes);
    fake::AddFile(kNew, kNewBytes);
  }
  // The update log as WriteLog would write these messages, each one line
  // behind the stamp; a message with breaks in it is written as it stands.
  static std::string LogOf(const Lines &messages) {
    std::string text;
    // Each message gets the stamp, " : " and a CRLF. A message that holds CRLFs, like kOwnerText,
    // keeps them, so its later lines carry no stamp.
    for (const std::string &m : messages) text += std::string(kStamp) + " : " + m + "\r\n";
    return text;
  }
  // Valid only after a swap has asked for its temporary name.
  static std::string Temp() { return std::string("C:\\Host\\") + PrefixAsked() + "0001.tmp"; }
};

struct ReportCase {
  const char *what;
  bool toolPresent;
  std::string toolOutput;
  // Placeholders are filled by the test that uses the case.
  Lines messages;  // from the heading on; {TMP} and {B} (its bare name) filled in
};

// What the tool writes: its banner, then one line per owner.
const std::string kTwoOwners = kBanner +
                               "app.exe pid: 77 type: File 1C: C:\\Host\\x\r\n"
                               "svc.exe pid: 88 type: File 2C: C:\\Host\\x\r\n";
// The owner lines without the banner, as they should reach the log.
const char kOwnerText[] =
    "app.exe pid: 77 type: File 1C: C:\\Host\\x\r\nsvc.exe pid: 88 type: File 2C: C:\\Host\\x\r\n";

const std::string kNoToolForTheTemp =
    "Cannot dump processes owning file: {B} I need 'handle.exe' to do that";

// After a failed deletion the heading is always written. "one owner, no final break" gains a CRLF,
// and with no tool a note comes first and the owner text is empty.
const ReportCase kReportAfterAFailedDeletionCases[] = {
    {"two owners", true, kTwoOwners, {"ERROR: Processes owning this file:", kOwnerText}},
    {"one owner, no final break",
     true,
     kBanner + "app.exe pid: 77",
     {"ERROR: Processes owning this file:", "app.exe pid: 77\r\n"}},
    {"no owners",
     true,
     kBanner + "No matching handles found.\r\n",
     {"ERROR: Processes owning this file:", ""}},
    {"banner only", true, kBanner, {"ERROR: Processes owning this file:", ""}},
    {"no output", true, "", {"ERROR: Processes owning this file:", ""}},
    {"no tool", false, kTwoOwners, {kNoToolForTheTemp, "ERROR: Processes owning this file:", ""}},
};

class ReportAfterAFailedDeletion : public SwapReport,
                                   public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportAfterAFailedDeletion, HasTheHeadingAndTheOwnerTextAlways) {
  const ReportCase &c = GetParam();
  // Without the tool, the swap writes the note instead of starting a report.
  if (!c.toolPresent) fake::RemoveFile(kTool);
  // A denied deletion makes the swap go on to report the owners and register the file for restart,
  // while still succeeding.
  fake::FindFile(kTarget)->denyDelete = true;
  // The next child started writes this output and ends.
  fake::QueueChild(fake::Child::WritesAndEnds(c.toolOutput));
  EXPECT_TRUE(InstallNewFile(kNew, kTarget));
  const std::string temp = Temp();
  // substr(8) drops "C:\Host\", which is eight characters, leaving the bare name for {B}.
  const std::map<std::string, std::string> values = {{"{TMP}", temp}, {"{B}", temp.substr(8)}};
  Lines messages = {"SUCCESS: Renamed: C:\\Host\\host.exe to " + temp,
                    "SUCCESS: Renamed: C:\\Temp\\new.exe to: C:\\Host\\host.exe",
                    "ERROR: Cant delete old file: " + temp};
  messages = Join(messages, Fill(c.messages, values));
  messages.push_back("DEBUG: Registering the file " + temp +
                     " to be deleted when the system reboots");
  // Visible is applied to both sides, so line breaks show when they differ.
  EXPECT_EQ(unit::Visible(fake::Content(unit::kUpdateLog)), unit::Visible(LogOf(messages)));
  EXPECT_EQ(fake::PendingDeletions(), Lines{temp});
}

INSTANTIATE_TEST_SUITE_P(SwapReport, ReportAfterAFailedDeletion,
                         ::testing::ValuesIn(kReportAfterAFailedDeletionCases), unit::ByWhat());

TEST_F(SwapReport, TwoOwnerLinesShowAsTwoLogLinesAndAnEmptyOne) {
  // Deletion is denied, so the owner report follows.
  fake::FindFile(kTarget)->denyDelete = true;
  fake::QueueChild(fake::Child::WritesAndEnds(kTwoOwners));
  EXPECT_TRUE(InstallNewFile(kNew, kTarget));
  const Lines log = Messages();
  // Eight lines: two renames, the failed deletion, the heading, two owner lines, the empty line
  // left by kOwnerText's final CRLF, and the registration.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[2], "ERROR: Cant delete old file: " + Temp());
  EXPECT_EQ(log[3], "ERROR: Processes owning this file:");
  EXPECT_EQ(log[4], "app.exe pid: 77 type: File 1C: C:\\Host\\x");
  // The second owner line follows a CRLF inside one message, so it has no stamp of its own.
  EXPECT_EQ(log[5], "<no stamp>svc.exe pid: 88 type: File 2C: C:\\Host\\x");
  EXPECT_EQ(log[6], "<no stamp>");
  // 28 is the length of "DEBUG: Registering the file "; the temporary path after it is not
  // compared here.
  EXPECT_EQ(log[7].compare(0, 28, "DEBUG: Registering the file "), 0) << log[7];
  EXPECT_EQ(fake::StartedChildren().at(0).commandLine, OwnerRun(Temp().substr(8)))
      << "the tool is asked about the bare temporary name";
}

// After a failed move 1 the report names the target's bare name.
const std::string kNoToolForTheTarget =
    "Cannot dump processes owning file: host.exe I need 'handle.exe' to do that";

// Unlike after a failed deletion, the heading appears only when the tool reports something. An
// empty first line after the banner still counts as a report, while "No matching handles found."
// and no output at all leave no heading.
const ReportCase kReportAfterAFailedMove1Cases[] = {
    {"two owners", true, kTwoOwners, {"ERROR: Processes owning the target file:", kOwnerText}},
    {"an empty first report line",
     true,
     kBanner + "\r\n",
     {"ERROR: Processes owning the target file:", "\r\n"}},
    {"no owners", true, kBanner + "No matching handles found.\r\n", {}},
    {"banner only", true, kBanner, {}},
    {"no output", true, "", {}},
    {"no tool", false, kTwoOwners, {kNoToolForTheTarget}},
};

class ReportAfterAFailedMove1 : public SwapReport,
                                public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportAfterAFailedMove1, HasTheHeadingOnlyWithAReport) {
  const ReportCase &c = GetParam();
  if (!c.toolPresent) fake::RemoveFile(kTool);
  // A read handle that shares only reading makes move 1 fail with a sharing conflict.
  fake::FindFile(kTarget)->HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ);
  fake::QueueChild(fake::Child::WritesAndEnds(c.toolOutput));
  EXPECT_FALSE(InstallNewFile(kNew, kTarget));
  const std::string temp = Temp();
  Lines messages = Join({"ERROR: Cant rename file: C:\\Host\\host.exe to " + temp}, c.messages);
  EXPECT_EQ(unit::Visible(fake::Content(unit::kUpdateLog)), unit::Visible(LogOf(messages)));
  // After move 1 fails, the file that GetTempFileNameA made is deleted again.
  EXPECT_FALSE(fake::Exists(temp)) << "the empty temporary file is removed again";
  EXPECT_EQ(fake::Content(kTarget), kOldBytes);
  EXPECT_EQ(fake::Content(kNew), kNewBytes);
  // The tool is started exactly once, about the bare target name, and never when it is missing.
  if (c.toolPresent) {
    ASSERT_EQ(fake::StartedChildren().size(), 1u);
    EXPECT_EQ(fake::StartedChildren()[0].commandLine, OwnerRun("host.exe"));
  } else {
    EXPECT_TRUE(fake::StartedChildren().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(SwapReport, ReportAfterAFailedMove1,
                         ::testing::ValuesIn(kReportAfterAFailedMove1Cases), unit::ByWhat());

// The generator's seed lives as long as the process and a real run draws from
// it once, so the name every run uses is the one of a process's first swap.
// That swap runs in a process of its own.
TEST_F(SwapReport, FirstSwapOfAProcessMakesA000FileInTheTargetsDirectory) {
  // The "threadsafe" style runs the death-test body in a freshly started copy of the test binary,
  // so the generator has not been used yet. The former style is restored afterwards.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::string> made;
        fake::After("GetTempFileNameA", 1, [&made] {
          // A hook after the first GetTempFileNameA collects every path beyond the known ones,
          // which should be exactly the temporary file.
          for (const std::string &p : fake::Paths())
            if (p != kTarget && p != kNew && p != kTool && p != unit::kUpdateLog &&
                p != "C:\\Host" && p != "C:\\App")
              made.push_back(p);
        });
        bool result = InstallNewFile(kNew, kTarget);
        std::vector<fake::Call> calls = fake::CallsTo("GetTempFileNameA");
        const std::string name = made.size() == 1 ? made[0] : "<not one new file>";
        bool ok = result && calls.size() == 1 && calls[0].args.at(0) == "\"C:\\Host\\\"" &&
                  calls[0].args.at(1) == "\"000\"" && calls[0].args.at(2) == "0" &&
                  name.compare(0, 11, "C:\\Host\\000") == 0 &&
                  name.find('\\', 8) == std::string::npos &&
                  Messages().at(0) == "SUCCESS: Renamed: C:\\Host\\host.exe to " + name;
        std::fprintf(stderr, "temporary file: %s\n%s", name.c_str(), fake::TraceText().c_str());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The exit code decides the outcome; the trace on stderr is only there to help when the code is
  // not 0.
  GTEST_FLAG_SET(death_test_style, style);
}

// The prefix comes from the process's generator, seeded once with 0: each
// step takes seed * 134775813 + 1 (mod 2^32) and gives (4095 * seed) >> 32
// as three hex digits.  Worked out apart from the code: 1 -> 000,
// 134775814 -> 080, 3698175007 -> DC5.  A fresh process again.
TEST_F(SwapReport, ThreeSwapsOfAProcessTakeTheGeneratorsFirstThreePrefixes) {
  // A fresh process again, so the three prefixes are the generator's first three.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = true;
        for (int swap = 0; swap < 3; ++swap) {
          // Each swap moves the new file away, so it is made again before every swap.
          fake::AddFile(kNew, kNewBytes);
          ok = InstallNewFile(kNew, kTarget) && ok;
        }
        std::string asked;
        for (const fake::Call &c : fake::CallsTo("GetTempFileNameA")) asked += c.args.at(1);
        std::fprintf(stderr, "prefixes asked: %s\n", asked.c_str());
        std::exit(ok && asked == "\"000\"\"080\"\"DC5\"" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The quoted prefixes are compared in one string, in the order they were asked.
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace swap_test
