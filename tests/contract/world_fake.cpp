// The contract's world in the fake: the same paths, scripted.
#include <cstdint>

#include "platform/fake/fake.h"
#include "world.h"

namespace contract {

// The fake is reset at the start of each Scratch rather than in Cleanup, so every promise begins
// from a freshly scripted machine holding only C:\scratch.
std::string Scratch() {
  fake::Reset();
  // The machine's code page as Windows records it.
  fake::SetRegistryAcp("1252");
  fake::AddDirectory("C:\\scratch");
  // Like the real worlds' program, the process has run a while.
  fake::Own().creation = fake::FileTime(2026, 1, 15, 11, 59, 0);
  // The command line this program was given, as Windows would show it.
  std::string line;
  // Words holding a space are wrapped in quotes and joined by single spaces: the arguments
  // {"contract", "a b"} give the line contract "a b".
  for (const std::string &word : Arguments())
    line += (line.empty() ? "" : " ") + (word.find(' ') == std::string::npos ? word : "\"" + word + "\"");
  fake::SetCommandLine(line);
  return "C:\\scratch\\";
}
void Cleanup() {}

std::string OtherVolume() { return std::string(); }

void PutFile(const std::string &path, const std::string &content) { fake::AddFile(path, content); }
void PutFolder(const std::string &path) { fake::AddDirectory(path); }
void MakeReadOnly(const std::string &path) { fake::FindFile(path)->readOnly = true; }
void MakeUnwritable(const std::string &path) { MakeReadOnly(path); }
bool DateFile(const std::string &path, long long seconds) {
  fake::File *file = fake::FindFile(path);
  if (file == nullptr) return false;
  os::FILETIME now = {};
  os::GetSystemTimeAsFileTime(&now);
  // Seconds times ten million gives FILETIME ticks of 100 nanoseconds; -60 becomes -600000000,
  // which wraps when cast to unsigned, so the addition moves the date a minute back.
  const std::uint64_t ticks = fake::Ticks(now) + static_cast<std::uint64_t>(seconds * 10000000);
  // FILETIME keeps the 64-bit count as a low and a high 32-bit half.
  file->lastWrite = {static_cast<os::DWORD>(ticks), static_cast<os::DWORD>(ticks >> 32)};
  return true;
}
bool Present(const std::string &path) { return fake::Exists(path); }
std::string Read(const std::string &path) {
  return fake::Exists(path) ? fake::Content(path) : "<missing>";
}

std::string ChildProgram() { return "C:\\scratch\\child.exe"; }

std::string ChildCommand(const std::string &what) {
  fake::AddFile(ChildProgram(), "MZ");
  // A prefix match on "write " and substr(6) take the word; "exit" queues a child writing nothing,
  // because ExitProcess ends it before "returned"; "wait" and anything else queue a silent child.
  if (what.compare(0, 6, "write ") == 0)
    fake::QueueChild(fake::Child::WritesAndEnds(what.substr(6)));
  else if (what == "exit")
    fake::QueueChild(fake::Child::WritesAndEnds(""));
  else
    fake::QueueChild(fake::Child::Silent());
  // The same shape as the real world's line, so promises can parse either.
  return "\"" + ChildProgram() + "\" --child " + what;
}

std::string Interpreter() { return "C:\\windows\\system32\\cmd.exe"; }

std::string ShellProgram(const std::string &) {
  fake::AddDirectory("C:\\scratch\\shell app");
  fake::AddFile("C:\\scratch\\shell app\\app.exe", "MZ");
  return "C:\\scratch\\shell app\\app.exe";
}

// The program is matched only in its quoted form, at the position each call records it: third for
// ShellExecuteA, fourth for ShellExecuteExA.
bool ShellProgramRan(const std::string &program, const std::string &) {
  for (const fake::Call &call : fake::CallsTo("ShellExecuteA"))
    if (call.args.size() > 2 && call.args[2] == "\"" + program + "\"")
      return true;
  for (const fake::Call &call : fake::CallsTo("ShellExecuteExA"))
    if (call.args.size() > 3 && call.args[3] == "\"" + program + "\"")
      return true;
  return false;
}

// A Windows program's split of its command line, for the quoted form the
// logic writes: a quote opens and closes a stretch, and backslashes before
// a quote stand for half as many.
std::vector<std::string> ShellProgramArguments(const std::string &program, const std::string &) {
  std::vector<std::string> arguments;
  std::string parameters;
  // The last matching call wins; the first and last characters, the quotes around the parameters,
  // are stripped.
  for (const fake::Call &call : fake::CallsTo("ShellExecuteA"))
    if (call.args.size() > 3 && call.args[2] == "\"" + program + "\"")
      parameters = call.args[3].substr(1, call.args[3].size() - 2);
  std::string word;
  bool quoted = false, inWord = false;
  // A run of backslashes is counted before looking at what follows: x "a b" \"q splits into x, a b
  // and "q.
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    std::size_t backslashes = 0;
    while (i < parameters.size() && parameters[i] == '\\') ++backslashes, ++i;
    if (i < parameters.size() && parameters[i] == '"') {
      word += std::string(backslashes / 2, '\\');
      // An odd count means the last backslash escapes the quote, which becomes a literal
      // character; an even count leaves the quote to toggle the quoted stretch.
      if (backslashes % 2) {
        word += '"';
      } else {
        quoted = !quoted;
      }
      inWord = true;
      continue;
    }
    word += std::string(backslashes, '\\');
    // Trailing backslashes were already added above, so the loop simply stops.
    if (i >= parameters.size()) break;
    if (parameters[i] == ' ' && !quoted) {
      if (inWord) arguments.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += parameters[i];
      inWord = true;
    }
  }
  // inWord lets an empty quoted pair "" count as an empty argument.
  if (inWord || !word.empty()) arguments.push_back(word);
  return arguments;
}

bool ShellProgramRanIn(const std::string &program, const std::string &folder,
                       const std::string &) {
  for (const fake::Call &call : fake::CallsTo("ShellExecuteA"))
    if (call.args.size() > 4 && call.args[2] == "\"" + program + "\"" &&
        call.args[4] == "\"" + folder + "\"")
      return true;
  return false;
}

std::unique_ptr<std::string> SetVariable(const char *name, const std::string *value) {
  std::unique_ptr<std::string> before;
  char old[1024] = {};
  // A zero return is taken as unset, so the previous value comes back as null.
  if (os::GetEnvironmentVariableA(name, old, sizeof old) != 0) before.reset(new std::string(old));
  if (value)
    fake::SetEnv(name, *value);
  else
    fake::UnsetEnv(name);
  return before;
}

bool PutLink(const std::string &, const std::string &) { return false; }
bool PutHardLink(const std::string &, const std::string &) { return false; }
bool PutFifo(const std::string &) { return false; }
bool GiveAway(const std::string &) { return false; }
bool LockAsAnother(const std::string &) { return false; }

bool AsStandardUser() {
  fake::SetStandardUser(true);
  return true;
}
bool HoldInAnotherProcess(const std::string &path, unsigned long *pid) {
  // The holder process is added before the file is looked up, so on a missing path it stays while
  // false is returned.
  const os::DWORD holder = 4711;
  fake::AddProcess(holder, 1, "C:\\Scanner\\scan.exe");
  fake::File *file = fake::FindFile(path);
  if (file == nullptr) return false;
  // Read access shared only for reading, so the logic under test cannot open the file for writing
  // or deleting.
  file->HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ);
  file->holder = holder;
  *pid = holder;
  return true;
}

bool CurrentFolderOfAnotherProcess(const std::string &path) {
  // A different id from the holder, so both can exist in one promise.
  fake::AddProcess(4712, 1, "C:\\Windows\\cmd.exe").currentDirectory = path;
  return true;
}

bool IsLinux() { return false; }
bool IsWine() { return false; }
bool WineAsRoot() { return false; }

}  // namespace contract
