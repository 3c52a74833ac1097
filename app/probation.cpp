#include "app/probation.h"

#include <algorithm>
#include <vector>

#include "app/modes.h"
#include "app/run_lock.h"
#include "common/paths.h"
#include "files/journal.h"
#include "log/lines.h"
#include "log/log.h"
#include "process/program_start.h"
#include "process/program_tree.h"

namespace {

// The verdict that the new version did not start reaches the run's record
// before the log: a kill right after the line then gets the old version
// back, as the line tells a reader.  With no "000" name for the new
// version yet, a file's record and a folder's are noted alike.
void NoteFailedVerdict() { NoteJournalPutBack("", false); }

// How often the confirmation file is looked for while the process is
// waited for.  A look is one question about a name (nothing is opened
// until something stands there), so it can be made often: the word is
// seen within this and the time a line of the log takes.
const os::DWORD kConfirmPollMs = 10;

// The value in a line, cut short: it came from the environment and may be
// of any length.
std::string ShownValue(const std::string &value) {
  const std::size_t kShown = 40;
  return LogText(value.size() > kShown ? value.substr(0, kShown) : value);
}

struct Watched {
  os::HANDLE process = nullptr;
  ~Watched() {
    if (process != nullptr) os::CloseHandle(process);
  }
};

// A file as the word may be: where it stands, never followed.
struct FileFacts {
  bool read = false;
  os::BY_HANDLE_FILE_INFORMATION info = {};
  FileOwner owner = FileOwner::Unknown;
};
FileFacts FactsOf(const std::string &path) {
  FileFacts facts;
  os::HANDLE file = os::CreateFileA(
      path.c_str(), os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE | os::FILE_SHARE_DELETE,
      nullptr, os::OPEN_EXISTING, os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == OS_INVALID_HANDLE_VALUE) return facts;
  facts.read = os::GetFileInformationByHandle(file, &facts.info) != 0;
  if (facts.read) facts.owner = OwnerOfFile(file);
  os::CloseHandle(file);
  return facts;
}

bool SameFileAs(const os::BY_HANDLE_FILE_INFORMATION &a, const os::BY_HANDLE_FILE_INFORMATION &b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The word is the new version's own only as a plain file of the user's,
// with this one name, made since the log's last line before the start
// (the log lies in the same folder, so both times come from one file
// system's clock and grain).  In a folder others may write, anyone else's
// file of that name, a link to a file of the user's, a second name of one,
// or an old file of the user's moved there would keep a version that does
// not start.
bool IsTheWord(const FileFacts &word, const FileFacts &log) {
  const os::DWORD odd = os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_REPARSE_POINT |
                        os::FILE_ATTRIBUTE_DEVICE;
  if (!word.read || (word.info.dwFileAttributes & odd) != 0 || word.info.nNumberOfLinks != 1 ||
      word.owner != FileOwner::Self)
    return false;
  if (!log.read) return true;  // no log to date it by: the rest must do
  return !SameFileAs(word.info, log.info) &&
         os::FileTimeTicks(word.info.ftLastWriteTime) >=
             os::FileTimeTicks(log.info.ftLastWriteTime);
}

}  // namespace

ProbationRequest ReadProbation(const std::string &value) {
  ProbationRequest request;
  request.asked = true;
  request.value = value;
  if (value.empty() || !std::all_of(value.begin(), value.end(),
                                    [](char c) { return c >= '0' && c <= '9'; }))
    return request;
  long long seconds = 0;
  for (char c : value) {
    seconds = seconds * 10 + (c - '0');
    if (seconds > kLongestProbation) break;  // no overflow, however long
  }
  if (seconds == 0) return request;
  request.held = seconds < kShortestProbation || seconds > kLongestProbation;
  request.seconds = static_cast<int>(
      std::min<long long>(std::max<long long>(seconds, kShortestProbation), kLongestProbation));
  return request;
}

ProbationRequest TakeProbationRequest() {
  const os::DWORD room = os::GetEnvironmentVariableA(kProbationVariable, nullptr, 0);
  if (room == 0) return ProbationRequest();
  std::vector<char> value(room + 1, '\0');
  const os::DWORD length = os::GetEnvironmentVariableA(kProbationVariable, value.data(), room + 1);
  os::SetEnvironmentVariableA(kProbationVariable, nullptr);
  return ReadProbation(length == 0 || length > room ? std::string()
                                                    : std::string(value.data(), length));
}

void ReportProbationRequest(const ProbationRequest &request) {
  if (!request.asked) return;
  if (request.seconds == 0) {
    WriteLog(Compose(LOG_LINE("WARNING: Probation ignored: UPDATER_PROBATION=<value> is not a whole number of seconds above 0"),
                     ShownValue(request.value)),
             false);
    return;
  }
  if (request.held)
    WriteLog(Compose(LOG_LINE("WARNING: Probation held to <seconds> s: UPDATER_PROBATION=<value> lies outside 5 to 120"),
                     std::to_string(request.seconds), ShownValue(request.value)),
             false);
}

namespace {

// Where the new version's word is listened for, and what dates it.
struct Word {
  std::string confirm;  // the name it is given at
  bool heard = false;   // whether a word there could be told from a left one
  FileFacts log;        // the log as its last line before the start left it
};

// A word left from an earlier start must not speak for this one; when it
// cannot be taken away, only the exit counts.  The log's last line was
// written just now, before the start: what dates the word.
Word ListenForWord() {
  Word word;
  word.confirm = ExeDirectory() + kConfirmName;
  os::DeleteFileA(word.confirm.c_str());
  word.heard = os::GetFileAttributesA(word.confirm.c_str()) == os::INVALID_FILE_ATTRIBUTES;
  word.log = FactsOf(ExeDirectory() + kUpdateLogName);
  return word;
}

// The word given, taken away, and its line.  It counts once it is taken
// away: the app makes it by opening and closing a file, and Windows refuses
// to delete a file while anyone has it open without sharing deletion (as
// the C runtime's fopen does), so a word seen between the two would be
// called given and stay behind.  A word still open is looked at again at
// the next look.  At the watch's end (the process has ended, its handles
// closed with it, or the time is up) a word that is there counts all the
// same: the new version gave it; one that someone else still holds then
// stays, and a later probation, unable to take it away, does not listen
// to it.
bool WordGiven(const Word &word, const std::string &name, bool last) {
  if (!word.heard || os::GetFileAttributesA(word.confirm.c_str()) == os::INVALID_FILE_ATTRIBUTES ||
      !IsTheWord(FactsOf(word.confirm), word.log))
    return false;
  if (!os::DeleteFileA(word.confirm.c_str()) && !last) return false;
  WriteLog(Compose(LOG_LINE("SUCCESS: The new version confirmed its start: <target>"), name),
           false);
  return true;
}

Verdict NoProcessToWatch(const std::string &name) {
  WriteLog(Compose(LOG_LINE("WARNING: No process of the new version to watch: <target>; the old version goes without probation"),
                   name),
           false);
  return Verdict::NoProcess;
}

// The started process watched until it gives its word, runs out the
// probation, or ends (with 0: started; else failed, the verdict noted
// before its line).
Verdict Watch(os::HANDLE process, int seconds, const Word &word, const std::string &name) {
  const os::DWORD limit = static_cast<os::DWORD>(seconds) * 1000;
  const os::DWORD begun = os::GetTickCount();
  for (;;) {
    const os::DWORD spent = os::GetTickCount() - begun;
    if (WordGiven(word, name, spent >= limit)) return Verdict::Started;
    if (spent >= limit) {
      WriteLog(Compose(LOG_LINE("SUCCESS: The new version still runs after <seconds> s: <target>"),
                       std::to_string(seconds), name),
               false);
      return Verdict::Started;
    }
    const os::DWORD wait =
        os::WaitForSingleObject(process, std::min(kConfirmPollMs, limit - spent));
    if (wait == os::WAIT_TIMEOUT) continue;
    if (wait != os::WAIT_OBJECT_0) return NoProcessToWatch(name);
    // Its word counts even when it ended right after giving it.
    if (WordGiven(word, name, true)) return Verdict::Started;
    os::DWORD code = 0;
    if (!os::GetExitCodeProcess(process, &code)) return NoProcessToWatch(name);
    if (code == 0) {
      WriteLog(Compose(LOG_LINE("SUCCESS: The new version ended without error: <target>"), name),
               false);
      return Verdict::Started;
    }
    NoteFailedVerdict();
    WriteLog(Compose(LOG_LINE("ERROR: The new version did not start: <target>, <how>"), name,
                     ExitCodeText(code)),
             false);
    return Verdict::Failed;
  }
}

// A version that failed goes with everything it started; a kept one's
// processes are left to run.
Verdict Ended(ProgramTree *tree, Verdict verdict) {
  if (verdict == Verdict::Failed) {
    EndTree(tree);
  } else {
    LetTreeGo(tree);
  }
  return verdict;
}

}  // namespace

Verdict StartOnProbation(const std::string &file, const std::vector<std::string> *arguments,
                         const std::string &folder, int seconds, const std::string &name) {
  const Word word = ListenForWord();
  // The program inherits the error mode: a loader that fails (a DLL
  // missing) or a crash then ends it with its status, where Windows would
  // hold it behind a window that waits for someone to answer, and the
  // probation would call it started.  Ours comes back at once, so that the
  // old version, started again, gets the usual mode.
  const os::UINT previous =
      os::SetErrorMode(os::SEM_FAILCRITICALERRORS | os::SEM_NOGPFAULTERRORBOX);
  std::int32_t result = 0;
  Watched watched;
  ProgramTree tree;
  HoldTree(&tree);
  const bool started =
      arguments ? StartProgram(file, *arguments, folder, &result, &watched.process)
                : OpenWithItsProcess(file, std::string(), folder, &result, &watched.process);
  os::SetErrorMode(previous);
  TakeIntoTree(&tree, started && result > 32 ? watched.process : nullptr);
  if (!started || result <= 32) {
    LetTreeGo(&tree);
    NoteFailedVerdict();
    WriteLog(Compose(LOG_LINE("ERROR: The new version did not start: <target>, <how>"), name,
                     LaunchErrorText(result)),
             false);
    return Verdict::Failed;
  }
  if (watched.process == nullptr) return Ended(&tree, NoProcessToWatch(name));
  return Ended(&tree, Watch(watched.process, seconds, word, name));
}
