#include "app/probation.h"

#include <algorithm>
#include <vector>

#include "app/modes.h"
#include "common/paths.h"
#include "log/lines.h"
#include "log/log.h"
#include "process/program_start.h"

namespace {

// How often the confirmation file is looked for while the process is
// waited for: the word of the new version is seen within this.
const os::DWORD kConfirmPollMs = 50;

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

Verdict StartOnProbation(const std::string &file, const std::vector<std::string> *arguments,
                         const std::string &folder, int seconds, const std::string &name) {
  // A word left from an earlier start must not speak for this one; when it
  // cannot be taken away, only the exit counts.
  const std::string confirm = ExeDirectory() + kConfirmName;
  os::DeleteFileA(confirm.c_str());
  const bool hearsWord = !FileIsPresent(confirm);

  // The program inherits the error mode: a loader that fails (a DLL
  // missing) or a crash then ends it with its status, where Windows would
  // hold it behind a window that waits for someone to answer, and the
  // probation would call it started.  Ours comes back at once, so that the
  // old version, started again, gets the usual mode.
  const os::UINT previous =
      os::SetErrorMode(os::SEM_FAILCRITICALERRORS | os::SEM_NOGPFAULTERRORBOX);
  std::int32_t result = 0;
  Watched watched;
  const bool started =
      arguments ? StartProgram(file, *arguments, folder, &result, &watched.process)
                : OpenWithItsProcess(file, std::string(), folder, &result, &watched.process);
  os::SetErrorMode(previous);
  if (!started || result <= 32) {
    WriteLog(Compose(LOG_LINE("ERROR: The new version did not start: <target>, <how>"), name,
                     LaunchErrorText(result)),
             false);
    return Verdict::Failed;
  }
  const auto noProcess = [&name]() {
    WriteLog(Compose(LOG_LINE("WARNING: No process of the new version to watch: <target>; the old version goes without probation"),
                     name),
             false);
    return Verdict::NoProcess;
  };
  if (watched.process == nullptr) return noProcess();

  const os::DWORD limit = static_cast<os::DWORD>(seconds) * 1000;
  const os::DWORD begun = os::GetTickCount();
  const auto confirmed = [&]() {
    if (!hearsWord || !FileIsPresent(confirm)) return false;
    os::DeleteFileA(confirm.c_str());
    WriteLog(Compose(LOG_LINE("SUCCESS: The new version confirmed its start: <target>"), name),
             false);
    return true;
  };
  for (;;) {
    if (confirmed()) return Verdict::Started;
    const os::DWORD spent = os::GetTickCount() - begun;
    if (spent >= limit) {
      WriteLog(Compose(LOG_LINE("SUCCESS: The new version still runs after <seconds> s: <target>"),
                       std::to_string(seconds), name),
               false);
      return Verdict::Started;
    }
    const os::DWORD wait = os::WaitForSingleObject(watched.process,
                                                   std::min(kConfirmPollMs, limit - spent));
    if (wait == os::WAIT_TIMEOUT) continue;
    if (wait != os::WAIT_OBJECT_0) return noProcess();
    // Its word counts even when it ended right after giving it.
    if (confirmed()) return Verdict::Started;
    os::DWORD code = 0;
    if (!os::GetExitCodeProcess(watched.process, &code)) return noProcess();
    if (code == 0) {
      WriteLog(Compose(LOG_LINE("SUCCESS: The new version ended without error: <target>"), name),
               false);
      return Verdict::Started;
    }
    WriteLog(Compose(LOG_LINE("ERROR: The new version did not start: <target>, <how>"), name,
                     ExitCodeText(code)),
             false);
    return Verdict::Failed;
  }
}
