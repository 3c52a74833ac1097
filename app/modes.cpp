#include "app/modes.h"

#include "app/probation.h"
#include "app/run.h"
#include "files/identity.h"
#include "files/journal.h"
#include "files/presence.h"
#include "files/swap.h"
#include "log/lines.h"
#include "log/log.h"
#include "platform/platform.h"

std::int32_t OpenWithShell(const std::string &file) {
  os::HINSTANCE result =
      os::ShellExecuteA(nullptr, "open", file.c_str(), "", "", os::SW_SHOWNORMAL);
  return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(result));
}

std::string LaunchErrorText(std::int32_t code) {
  for (const LaunchError &error : kLaunchErrors)
    if (error.code == code) return error.text;
  return "Unknown error: " + std::to_string(code);
}

void RunRestartMode(const std::string &restartFile) {
  WriteLog(Compose(LOG_LINE(" Restarting: <file>"), LogText(restartFile)), false);
  std::string chosen = restartFile;
  if (!FileIsPresent(restartFile) && !ParentFileName().empty()) {
    WriteLog(Compose(LOG_LINE("WARNING: file: <file> does not exist, substituting: <parent exe>"),
                     LogText(restartFile), LogText(ParentFileName())),
             false);
    chosen = ParentFileName();
  }
  std::int32_t result = OpenWithShell(chosen);
  if (result > 32)
    WriteLog(Compose(LOG_LINE("SUCCESS: Update Complete.")), false);
  else
    WriteLog(Compose(LOG_LINE("ERROR: <launch error>"), LaunchErrorText(result)), false);
}

namespace {

// The new file is in, the old one kept at kept: the new version started
// and watched, and then the old one deleted, or put back and started again.
void ProbationOfFile(const std::string &targetFile, const std::string &kept, int seconds,
                     const PublisherKey &publisher, const Version &version) {
  WriteLog(Compose(LOG_LINE(" Probation: the old version stays at <temp> until <target> has started, for up to <seconds> s"),
                   LogText(kept), LogText(targetFile), std::to_string(seconds)),
           false);
  WriteLog(Compose(LOG_LINE(" Starting: <target>"), LogText(targetFile)), false);
  if (StartOnProbation(targetFile, nullptr, "", seconds, LogText(targetFile)) != Verdict::Failed) {
    RemoveOldFile(kept);
    DropKeptVersion(targetFile);
    // Only a version that stays counts as installed: one put back must not
    // bar the version it replaced.
    if (publisher.asked) RecordInstalledVersion(publisher, targetFile, version);
  } else {
    // From the verdict on, a kill gets the old version back.
    NoteJournalPutBack("", false);
    if (PutOldFileBack(targetFile, kept)) {
      WriteLog(Compose(LOG_LINE(" Update failed - attempting restart of original app.")), false);
      WriteLog(Compose(LOG_LINE(" Starting: <target>"), LogText(targetFile)), false);
      OpenWithShell(targetFile);
    }
  }
  WriteLog(Compose(LOG_LINE("SUCCESS: Update complete.")), false);
}

}  // namespace

// After a failed swap the target is started again only when it is the file
// this run left there, the old application: the target's name was free for
// a moment, and in a folder that others may write someone else's program
// could stand there now, which would run as the user.
void RunUpdateMode(const std::string &targetFile, const std::string &newFile,
                   const ProbationRequest &probation, const PublisherKey &publisher) {
  WriteLog(Compose(LOG_LINE(" Updating: <new file>, <target>"), LogText(newFile), LogText(targetFile)),
           false);
  ReportProbationRequest(probation);
  FileIdentity old, now;
  const bool known = IdentityOf(targetFile, &old);
  std::string kept;
  Version version;
  const bool swapped = InstallNewFile(newFile, targetFile, probation.seconds > 0 ? &kept : nullptr,
                                      &publisher, &version);
  if (swapped && !kept.empty())
    return ProbationOfFile(targetFile, kept, probation.seconds, publisher, version);
  if (swapped) DropKeptVersion(targetFile);
  if (swapped && publisher.asked) RecordInstalledVersion(publisher, targetFile, version);
  if (!swapped) WriteLog(Compose(LOG_LINE(" Update failed - attempting restart of original app.")), false);
  WriteLog(Compose(LOG_LINE(" Starting: <target>"), LogText(targetFile)), false);
  if (swapped || (known && IdentityOf(targetFile, &now) && SameFile(old, now)))
    OpenWithShell(targetFile);
  WriteLog(Compose(LOG_LINE("SUCCESS: Update complete.")), false);
}
