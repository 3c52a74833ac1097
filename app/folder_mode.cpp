#include "app/folder_mode.h"

#include <vector>

#include "app/command_line.h"
#include "app/modes.h"
#include "app/probation.h"
#include "app/run.h"
#include "common/paths.h"
#include "common/string_list.h"
#include "common/text.h"
#include "files/folder_lines.h"
#include "files/folder_swap.h"
#include "files/identity.h"
#include "files/journal.h"
#include "files/presence.h"
#include "files/tree.h"
#include "log/lines.h"
#include "log/log.h"
#include "process/lingering.h"
#include "process/parent_proof.h"
#include "process/program_start.h"

namespace {

// The same 15 s as the host gets: processes that outlive it inside its
// folder are waited for until that much has passed since the wait began.
const os::DWORD kHostWaitMs = 15000;

bool IsFolder(const std::string &path) {
  const os::DWORD attributes = os::GetFileAttributesA(path.c_str());
  return attributes != os::INVALID_FILE_ATTRIBUTES &&
         (attributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsLink(const std::string &path) {
  const os::DWORD attributes = os::GetFileAttributesA(path.c_str());
  return attributes != os::INVALID_FILE_ATTRIBUTES &&
         (attributes & os::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// An argument made absolute against the current folder, by the text alone,
// without a separator at its end.
bool Absolute(const std::string &argument, std::string *absolute) {
  std::vector<char> room(kPathRoom, '\0');
  const os::DWORD length =
      os::GetFullPathNameA(argument.c_str(), kPathRoom, room.data(), nullptr);
  if (length == 0 || length >= kPathRoom) return false;
  *absolute = WithoutTrailingSeparators(std::string(room.data(), length));
  return true;
}

// A root of a drive or of a file system: nothing above it, or what is
// above it is another volume (a mount point, a bind mount): a folder that
// no rename can take out of the folder it lies in.  A folder above that
// cannot be opened says nothing either way.
bool IsRoot(const std::string &folder) {
  std::string finalPath;
  if (!FinalPathOf(folder, &finalPath)) return true;
  const std::string parent = ParentFolder(WithoutTrailingSeparators(finalPath));
  FileIdentity above;
  return parent == WithoutTrailingSeparators(finalPath) ||
         (IdentityOf(parent, &above) && !RenameWorksInto(folder, parent));
}

bool IsHome(const FileIdentity &identity) {
  for (const char *variable : {"USERPROFILE", "HOME"}) {
    std::vector<char> value(kPathRoom, '\0');
    const os::DWORD length = os::GetEnvironmentVariableA(variable, value.data(), kPathRoom);
    FileIdentity home;
    if (length > 0 && length < kPathRoom &&
        IdentityOf(std::string(value.data(), length), &home) && SameFile(home, identity))
      return true;
  }
  return false;
}

// What a folder run knows of the folders and the host, as the checks find
// it.  The host's words are its program, then its arguments; relative is
// the host's file below the application's folder: the first of its words
// that names a file there.
struct Run {
  std::string app, fresh, relative;
  HostStart host;
  // Per word: it names a file in the app folder (char, not bool: the
  // packed vector<bool> costs the exe 2 KB of code).
  std::vector<char> inside;
  std::vector<std::string> below;      // per word inside: its path below the folder
  FileIdentity appIdentity, freshIdentity, hostIdentity;
  bool hostKnown = false;  // the host's file lies in the application's folder
  std::vector<std::string> files;  // what the application's folder holds
};

std::vector<std::string> WordsOf(const HostStart &host) {
  std::vector<std::string> words = {host.program};
  words.insert(words.end(), host.arguments.begin(), host.arguments.end());
  return words;
}

// Which of the host's words name a file in the application's folder (a
// folder there names none), and the first of them as the host's file.
void FindHostInside(Run *run) {
  const std::vector<std::string> words = WordsOf(run->host);
  run->inside.assign(words.size(), false);
  run->below.assign(words.size(), std::string());
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].empty() || IsFolder(words[i]) ||
        !LiesInside(words[i], run->appIdentity, &run->below[i]))
      continue;
    run->inside[i] = true;
    if (!run->hostKnown && IdentityOf(Below(run->app, run->below[i]), &run->hostIdentity)) {
      run->hostKnown = true;
      run->relative = run->below[i];
    }
  }
}

// Why nothing may move, or empty when all is well.
std::string Refusal(Run *run) {
  using namespace folder_lines;
  if (IsLink(run->app)) return kAppIsLink;
  if (!IdentityOf(run->app, &run->appIdentity)) return kCannotOpen;
  // Known first, so that every refusal after this starts the old
  // application again.
  FindHostInside(run);
  if (IsLink(run->fresh)) return kNewIsLink;
  if (!IdentityOf(run->fresh, &run->freshIdentity)) return kCannotOpen;
  if (IsRoot(run->app)) return kIsRoot;
  if (IsHome(run->appIdentity)) return kIsHome;
  if (SameFile(run->appIdentity, run->freshIdentity)) return kSameFolder;
  if (LiesInside(run->fresh, run->appIdentity, nullptr)) return kNewInside;
  if (LiesInside(run->app, run->freshIdentity, nullptr)) return kInsideNew;
  if (LiesInside(ModuleFileName(), run->appIdentity, nullptr)) return kUpdaterInside;
  if (run->host.program.empty()) return kHostUnknown;
  if (!run->hostKnown) return kHostOutside + LogText(run->host.program) + kHostOutsideTail;
  // The whole start must be there again: an interpreter shipped in the
  // folder, and the script it runs.
  for (std::size_t i = 0; i < run->inside.size(); ++i)
    if (run->inside[i] && !FileIsPresent(Below(run->fresh, run->below[i])))
      return kNoCounterpart + LogText(run->below[i]);
  std::vector<TreeEntry> entries;
  if (!ListTree(run->app, &entries)) return kCannotRead;
  for (const TreeEntry &entry : entries)
    if (!IsFolderEntry(entry) && !IsLinkEntry(entry))
      run->files.push_back(Below(run->app, entry.relative));
  return std::string();
}

// The host started again as it was started, from the application's
// folder, with that folder as its current one; on probation for that many
// seconds, when they are given.
Verdict StartHost(const Run &run, int probation = 0) {
  HostStart start = run.host;
  std::vector<std::string *> words = {&start.program};
  for (std::string &argument : start.arguments) words.push_back(&argument);
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (run.inside[i]) *words[i] = Below(run.app, run.below[i]);
    text += (i == 0 ? "" : " ") + LogText(*words[i]);
  }
  WriteLog(Compose(LOG_LINE(" Starting: <target>"), text), false);
  if (probation > 0)
    return StartOnProbation(start.program, &start.arguments, run.app, probation, text);
  std::int32_t result = 0;
  StartProgram(start.program, start.arguments, run.app, &result);
  return Verdict::Started;
}

// The failed update's lines, and the old application started again only
// when its file is the one the run found there: nothing else is ever
// started in its name, and when nothing is, no line says otherwise.
void RestartOriginal(const Run &run) {
  WriteLog(Compose(LOG_LINE(" Update failed - attempting restart of original app.")), false);
  FileIdentity folderNow, fileNow;
  if (run.hostKnown && IdentityOf(run.app, &folderNow) && SameFile(folderNow, run.appIdentity) &&
      IdentityOf(Below(run.app, run.relative), &fileNow) && SameFile(fileNow, run.hostIdentity))
    StartHost(run);
  WriteLog(Compose(LOG_LINE("SUCCESS: Update complete.")), false);
}

void Refuse(const Run &run, const std::string &why) {
  WriteLog(Compose(LOG_LINE("ERROR: Cant update folder: <app folder>, <why>"), LogText(run.app), why),
           false);
  RestartOriginal(run);
}

}  // namespace

bool NamesFolders(const std::string &first, const std::string &second) {
  // A folder update too when nothing stands at the new folder's path (a
  // second start of an update an earlier run has made): the run is refused
  // as a folder run, and the app folder is never handed to the shell's
  // "open" as if it were the program.
  return IsFolder(first) &&
         (IsFolder(second) || os::GetFileAttributesA(second.c_str()) == os::INVALID_FILE_ATTRIBUTES);
}

HostStart TakeHelperHostStart() {
  HostStart start;
  const os::DWORD room = os::GetEnvironmentVariableA(kHostStartVariable, nullptr, 0);
  if (room == 0) return start;
  std::vector<char> value(room + 1, '\0');
  const os::DWORD length = os::GetEnvironmentVariableA(kHostStartVariable, value.data(), room + 1);
  os::SetEnvironmentVariableA(kHostStartVariable, nullptr);
  if (length == 0 || length > room) return start;
  const std::string text(value.data(), length);
  start.program = CommandWord(text.c_str(), 0);
  for (int n = 1;; ++n) {
    std::string word = CommandWord(text.c_str(), n);
    if (word.empty()) break;
    start.arguments.push_back(word);
  }
  return start;
}

HostStart HostStartOf(const HostStart &helperStart) {
  if (!helperStart.program.empty()) return helperStart;
  HostStart start;
  if (GetHostStart(&start.program, &start.arguments)) return start;
  start.program = ParentFileName();
  start.arguments.clear();
  return start;
}

void RunFolderUpdateMode(const std::string &appFolder, const std::string &newFolder,
                         os::DWORD waitStarted, const HostStart &helperStart,
                         const ProbationRequest &probation, const PublisherKey &publisher) {
  Run run;
  run.host = HostStartOf(helperStart);
  const bool absolute = Absolute(appFolder, &run.app) && Absolute(newFolder, &run.fresh);
  if (!absolute) {
    run.app = appFolder;
    run.fresh = newFolder;
  }
  WriteLog(Compose(LOG_LINE(" Updating: <new file>, <target>"), LogText(run.fresh), LogText(run.app)),
           false);
  ReportProbationRequest(probation);
  if (!absolute) return Refuse(run, folder_lines::kNotAbsolute);
  // Windows will not rename a folder that is some process's current folder,
  // ours included; the host may well have started us in its own.
  if (!os::SetCurrentDirectoryA(ExeDirectory().c_str()))
    return Refuse(run, folder_lines::kCannotLeave);
  const std::string why = Refusal(&run);
  if (!why.empty()) return Refuse(run, why);

  const std::vector<FolderUser> users =
      WaitForFolderUsers(run.appIdentity, run.files, waitStarted + kHostWaitMs);
  if (!users.empty()) {
    WriteLog(Compose(LOG_LINE("ERROR: Cant update folder: <app folder>, <why>"), LogText(run.app),
                     folder_lines::kStillUsed),
             false);
    StringList owners;
    for (const FolderUser &user : users)
      owners.lines.push_back(LogText(user.program) + " pid: " + std::to_string(user.pid));
    WriteLog(Compose(LOG_LINE("ERROR: Processes owning the target file:")), false);
    WriteLog(Compose(LOG_LINE("<owner report>"), GetText(owners)), false);
    return RestartOriginal(run);
  }

  FolderSwap swap;
  if (!SwapFolder(run.fresh, run.app, &swap, publisher.asked ? &publisher : nullptr))
    return RestartOriginal(run);
  // A signed version counts as installed once it stands for good.
  auto record = [&] {
    if (publisher.asked) RecordInstalledVersion(publisher, run.app, swap.version);
  };
  // Only a swap that is on disk keeps the old folder for a probation: one
  // that is not keeps it for good anyway.
  if (probation.seconds > 0 && swap.durable) {
    WriteLog(Compose(LOG_LINE(" Probation: the old version stays at <temp> until <target> has started, for up to <seconds> s"),
                     LogText(swap.oldFolder), LogText(run.app), std::to_string(probation.seconds)),
             false);
    if (StartHost(run, probation.seconds) != Verdict::Failed) {
      record();
      RemoveOldFolder(swap);
      DropKeptVersion(run.app);
    } else {
      // From the verdict on, a kill gets the old version back.
      NoteJournalPutBack("", true);
      if (PutOldFolderBack(swap, run.app)) return RestartOriginal(run);
    }
    WriteLog(Compose(LOG_LINE("SUCCESS: Update complete.")), false);
    return;
  }
  record();
  // The new version starts before the old one is deleted, so that a large
  // old tree does not hold the restart up.
  StartHost(run);
  RemoveOldFolder(swap);
  DropKeptVersion(run.app);
  WriteLog(Compose(LOG_LINE("SUCCESS: Update complete.")), false);
}
