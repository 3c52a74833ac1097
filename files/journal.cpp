#include "files/journal.h"

#include <cstdint>
#include <vector>

#include "common/paths.h"
#include "common/text.h"
#include "files/durability.h"
#include "files/pending.h"
#include "files/record_line.h"
#include "files/tree.h"
#include "log/lines.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

const char kRecordHeading[] = "updater interrupted run 1";
const char kEnd[] = "end";

// Whether this run wrote the record now standing: only its own is
// cleared at its end; one that a heal could not act on stays.
bool recordOpen = false;

bool IsNothing(const FileIdentity &identity) {
  return identity.volume == 0 && identity.indexHigh == 0 && identity.indexLow == 0;
}

std::string FullPath(const std::string &path) {
  std::vector<char> room(kPathRoom, '\0');
  const os::DWORD length = os::GetFullPathNameA(path.c_str(), kPathRoom, room.data(), nullptr);
  if (length == 0 || length >= kPathRoom) return std::string();
  return std::string(room.data(), length);
}

// The identity of what stands at path itself, a link never followed; a
// link, or nothing, gives none.
bool IdentityAsItStands(const std::string &path, FileIdentity *identity) {
  os::HANDLE handle = os::CreateFileA(path.c_str(), 0, kShareAll, nullptr, os::OPEN_EXISTING,
                                      os::FILE_FLAG_BACKUP_SEMANTICS |
                                          os::FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return false;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  const bool known = os::GetFileInformationByHandle(handle, &information) != 0 &&
                     !(information.dwFileAttributes & os::FILE_ATTRIBUTE_REPARSE_POINT);
  os::CloseHandle(handle);
  if (known) *identity = IdentityIn(information);
  return known;
}

// Nothing that can be looked at: a heal moves only without replacing onto
// such a name, so a name that merely cannot be read costs a failed move.
bool NothingAt(const std::string &path) {
  return os::GetFileAttributesA(path.c_str()) == os::INVALID_FILE_ATTRIBUTES;
}

// What stands at a name of the record: the file it names there, nothing,
// or something else (a link, another file, what cannot be looked at).
enum class Standing { Expected, Nothing, Other };

Standing StandingAt(const std::string &path, const FileIdentity &expected) {
  if (!IsNothing(expected) && StandsAt(path, expected)) return Standing::Expected;
  return NothingAt(path) ? Standing::Nothing : Standing::Other;
}

bool WriteRecord(const JournalRecord &record) {
  const std::string name = JournalName();
  return WriteStateFile(name.c_str(), (name + ".new").c_str(), JournalText(record));
}

StateRead ReadRecord(std::string *text) {
  return ReadStateFile(JournalName().c_str(), kJournalMostBytes, text);
}

// A move of the heal, not replacing what stands unless asked to, on disk
// before the next.
bool Move(const std::string &from, const std::string &to, bool replace) {
  if (!os::MoveFileExA(from.c_str(), to.c_str(), replace ? os::MOVEFILE_REPLACE_EXISTING : 0))
    return false;
  FlushFolder(FolderPath(DirectoryPart(to)));
  if (DirectoryPart(from) != DirectoryPart(to)) FlushFolder(FolderPath(DirectoryPart(from)));
  return true;
}

// The old version's "000" file once the app's path holds the new one: it
// goes as a finished run's would, quietly; a folder stays, since it may
// hold the user's data (the old folder's deletion judges that from both
// trees, which are gone with the run).
void DropOldFile(const JournalRecord &record) {
  if (record.mode != JournalMode::File || StandingAt(record.aside, record.old) != Standing::Expected)
    return;
  if (!os::DeleteFileA(record.aside.c_str())) PutOffDeletion(record.aside, PendingKind::File);
}

// An empty "000" file that a run made and left unused.
void DropPlaceholder(const std::string &path, const FileIdentity &identity) {
  if (!IsNothing(identity) && StandingAt(path, identity) == Standing::Expected)
    DeleteIfSame(path, identity);
}

enum class Healed { OldVersion, NewVersion, CantPutBack, Mismatch };

Healed HealInstall(const JournalRecord &r) {
  const Standing target = StandingAt(r.target, r.placed);
  if (target == Standing::Expected) {
    // The new version was made durable before the record was written: it
    // stands there whole.
    DropOldFile(r);
    return Healed::NewVersion;
  }
  if (StandingAt(r.target, r.old) == Standing::Expected) {
    DropPlaceholder(r.aside, r.placeholder);
    return Healed::OldVersion;
  }
  if (target != Standing::Nothing || StandingAt(r.aside, r.old) != Standing::Expected)
    return Healed::Mismatch;
  return Move(r.aside, r.target, false) ? Healed::OldVersion : Healed::CantPutBack;
}

Healed HealPutBack(const JournalRecord &r) {
  if (StandingAt(r.target, r.old) == Standing::Expected) {
    if (r.mode == JournalMode::File && StandingAt(r.keptNew, r.placed) != Standing::Expected)
      DropPlaceholder(r.keptNew, r.keptPlaceholder);
    return Healed::OldVersion;
  }
  if (StandingAt(r.aside, r.old) != Standing::Expected) return Healed::Mismatch;
  const Standing target = StandingAt(r.target, r.placed);
  const Standing kept =
      r.keptNew.empty() ? Standing::Nothing : StandingAt(r.keptNew, r.placed);
  if (target == Standing::Expected && r.keptNew.empty()) {
    // Killed before the put-back had a name for the new version: one of
    // its own, as the put-back makes it.
    std::vector<char> name(kPathRoom, '\0');
    const std::string directory = DirectoryPart(r.target);
    if (os::GetTempFileNameA(directory.c_str(), "000", 0, name.data()) == 0)
      return Healed::CantPutBack;
    const std::string aside(name.data());
    if (r.mode == JournalMode::Folder) os::DeleteFileA(aside.c_str());
    if (!Move(r.target, aside, r.mode == JournalMode::File)) {
      os::DeleteFileA(aside.c_str());
      return Healed::CantPutBack;
    }
  } else if (target == Standing::Expected && kept != Standing::Expected) {
    // The new version to its "000" name first, over the empty file made
    // there when there is one, never over anything else.
    const Standing placeholder = StandingAt(r.keptNew, r.keptPlaceholder);
    if (placeholder == Standing::Other) return Healed::Mismatch;
    if (!Move(r.target, r.keptNew, placeholder == Standing::Expected)) return Healed::CantPutBack;
  } else if (target != Standing::Nothing && target != Standing::Expected) {
    return Healed::Mismatch;
  }
  // The new version stands at its "000" name (a hard link or a rename put
  // it there), or nowhere the record knows: the old one goes back either
  // way, over the new one's other name when that is the target's.
  return Move(r.aside, r.target, target == Standing::Expected) ? Healed::OldVersion
                                                               : Healed::CantPutBack;
}

}  // namespace

std::string JournalName() {
  FileIdentity folder;
  if (!IdentityOf(ExeDirectory(), &folder)) return "interrupted-run";
  return "interrupted-run-" + std::to_string(folder.volume) + "-" +
         std::to_string(folder.indexHigh) + "-" + std::to_string(folder.indexLow);
}

std::string JournalText(const JournalRecord &record) {
  std::string text = std::string(kRecordHeading) + "\n";
  text += record.mode == JournalMode::File ? "F " : "D ";
  text += record.phase == JournalPhase::Install ? "I\n" : "B\n";
  text += PathLine('T', record.old, record.target);
  text += PathLine('A', record.placeholder, record.aside);
  text += PathLine('N', record.placed, record.fresh);
  if (record.phase == JournalPhase::PutBack && !record.keptNew.empty())
    text += PathLine('K', record.keptPlaceholder, record.keptNew);
  return text + kEnd + "\n";
}

bool ParseJournal(const std::string &text, JournalRecord *record) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    // A line counts only with its line feed: a cut record has none.
    if (end == std::string::npos) return false;
    lines.push_back(text.substr(at, end - at));
  }
  if (lines.size() < 6 || lines[0] != kRecordHeading || lines.back() != kEnd) return false;
  JournalRecord r;
  const std::string &kind = lines[1];
  if (kind.size() != 3 || (kind[0] != 'F' && kind[0] != 'D') || kind[1] != ' ' ||
      (kind[2] != 'I' && kind[2] != 'B'))
    return false;
  r.mode = kind[0] == 'F' ? JournalMode::File : JournalMode::Folder;
  r.phase = kind[2] == 'I' ? JournalPhase::Install : JournalPhase::PutBack;
  // Phase B names the new version's "000" name once it has one.
  const bool kept = r.phase == JournalPhase::PutBack && lines.size() == 7;
  if (lines.size() != (kept ? 7u : 6u) || !ParsePathLine(lines[2], 'T', &r.old, &r.target) ||
      !ParsePathLine(lines[3], 'A', &r.placeholder, &r.aside) ||
      !ParsePathLine(lines[4], 'N', &r.placed, &r.fresh))
    return false;
  if (kept && !ParsePathLine(lines[5], 'K', &r.keptPlaceholder, &r.keptNew)) return false;
  // Without both versions' identities nothing could be told apart.
  if (IsNothing(r.old) || IsNothing(r.placed)) return false;
  *record = r;
  return true;
}

bool OpenJournal(JournalMode mode, const std::string &target, const std::string &aside,
                 const std::string &fresh, const FileIdentity &placed) {
  recordOpen = false;
  JournalRecord record;
  record.mode = mode;
  record.target = FullPath(target);
  record.aside = FullPath(aside);
  record.fresh = FullPath(fresh);
  record.placed = placed;
  if (record.target.empty() || record.aside.empty() || record.fresh.empty() ||
      !IdentityAsItStands(record.target, &record.old))
    return false;
  if (mode == JournalMode::File) IdentityAsItStands(record.aside, &record.placeholder);
  // A record that an earlier heal could not act on is kept for the next
  // run, not written over.
  std::string text;
  if (ReadRecord(&text) != StateRead::Missing) return false;
  recordOpen = WriteRecord(record);
  return recordOpen;
}

void NoteJournalPutBack(const std::string &keptNew, bool isFolder) {
  if (!recordOpen) return;
  std::string text;
  JournalRecord record;
  if (ReadRecord(&text) != StateRead::Read ||
      !ParseJournal(text, &record))
    return;
  record.phase = JournalPhase::PutBack;
  record.keptNew = keptNew.empty() ? std::string() : FullPath(keptNew);
  record.keptPlaceholder = FileIdentity();
  if (!isFolder && !record.keptNew.empty())
    IdentityAsItStands(record.keptNew, &record.keptPlaceholder);
  WriteRecord(record);
}

void CloseJournal() {
  if (!recordOpen) return;
  recordOpen = false;
  RemoveStateFile(JournalName().c_str());
}

void HealInterruptedRun() {
  // A record's write that a kill cut before its rename: never a record.
  RemoveStateFile((JournalName() + ".new").c_str());
  std::string text;
  const StateRead read = ReadRecord(&text);
  if (read == StateRead::Missing) return;
  JournalRecord record;
  // Another user's record, a link, a cut or foreign text: nothing in it can
  // be trusted to name anything, so it goes without a line.
  if (read != StateRead::Read || !ParseJournal(text, &record)) {
    RemoveStateFile(JournalName().c_str());
    return;
  }
  const Healed healed =
      record.phase == JournalPhase::Install ? HealInstall(record) : HealPutBack(record);
  switch (healed) {
    case Healed::OldVersion:
    case Healed::NewVersion:
      WriteLog(Compose(LOG_LINE("WARNING: An interrupted run was healed: <target> holds the <old or new> version"),
                       LogText(record.target), healed == Healed::NewVersion ? "new" : "old"),
               false);
      break;
    case Healed::Mismatch:
      WriteLog(Compose(LOG_LINE("WARNING: Dropped the record of an interrupted run: what stands at <target> is not what it names"),
                       LogText(record.target)),
               false);
      break;
    case Healed::CantPutBack:
      // The record stays for the next run, which tries again.
      WriteLog(Compose(LOG_LINE("ERROR: Cant rename: <temp> back to: <target>"),
                       LogText(record.aside), LogText(record.target)),
               false);
      return;
  }
  RemoveStateFile(JournalName().c_str());
}

// ---- kept failed versions ------------------------------------------------------

namespace {

const char kKeptHeading[] = "updater kept versions 1";

struct KeptVersion {
  std::string target, kept;
  FileIdentity identity;
  bool isFolder = false;
};

std::vector<KeptVersion> ParseKept(const std::string &text) {
  std::vector<KeptVersion> list;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) return {};
    lines.push_back(text.substr(at, end - at));
  }
  if (lines.size() < 2 || lines[0] != kKeptHeading || lines.back() != kEnd ||
      lines.size() % 2 != 0)
    return {};
  for (std::size_t i = 1; i + 1 < lines.size(); i += 2) {
    KeptVersion entry;
    FileIdentity none;
    if (!ParsePathLine(lines[i], 'T', &none, &entry.target)) return {};
    entry.isFolder = !lines[i + 1].empty() && lines[i + 1][0] == 'L';
    if (!ParsePathLine(lines[i + 1], entry.isFolder ? 'L' : 'K', &entry.identity, &entry.kept) ||
        IsNothing(entry.identity))
      return {};
    list.push_back(entry);
  }
  return list;
}

std::string KeptText(const std::vector<KeptVersion> &list) {
  std::string text = std::string(kKeptHeading) + "\n";
  for (const KeptVersion &entry : list)
    text += PathLine('T', FileIdentity(), entry.target) +
            PathLine(entry.isFolder ? 'L' : 'K', entry.identity, entry.kept);
  return text + kEnd + "\n";
}

// A list that cannot be read counts as empty: nothing it might name is
// deleted, and the next write starts it afresh.
std::vector<KeptVersion> ReadKept() {
  std::string text;
  if (ReadStateFile(KeptListName().c_str(), kJournalMostBytes * 4, &text) != StateRead::Read)
    return {};
  return ParseKept(text);
}

void WriteKept(const std::vector<KeptVersion> &list) {
  const std::string name = KeptListName();
  if (list.empty())
    RemoveStateFile(name.c_str());
  else
    WriteStateFile(name.c_str(), (name + ".new").c_str(), KeptText(list));
}

// The kept version deleted while it still is what was kept, with its
// line; a folder whole, or what is left of it put off to the next start.
void DeleteKept(const KeptVersion &entry) {
  if (!StandsAt(entry.kept, entry.identity)) return;
  bool gone = false;
  if (entry.isFolder) {
    TreeListing tree;
    if (ListTree(entry.kept, &tree) && SameFile(tree.identity, entry.identity)) {
      MarkForDeletion(&tree);
      Changed changed;
      gone = DeleteTree(tree, &changed).empty() && !changed.found;
      if (!gone) PutOffDeletion(entry.kept, PendingKind::Folder);
    }
  } else {
    gone = os::DeleteFileA(entry.kept.c_str()) != 0;
    if (!gone) PutOffDeletion(entry.kept, PendingKind::File);
  }
  if (gone)
    WriteLog(Compose(LOG_LINE("SUCCESS: Deleted the version kept after an earlier update that did not start: <temp>"),
                     LogText(entry.kept)),
             false);
}

}  // namespace

std::string KeptListName() {
  const std::string record = JournalName();
  return "kept-versions" + record.substr(std::string("interrupted-run").size());
}

void NoteKeptVersion(const std::string &target, const std::string &kept, bool isFolder) {
  KeptVersion entry;
  entry.target = FullPath(target);
  entry.kept = FullPath(kept);
  entry.isFolder = isFolder;
  if (entry.target.empty() || entry.kept.empty() || !IdentityAsItStands(entry.kept, &entry.identity))
    return;
  std::vector<KeptVersion> list;
  for (const KeptVersion &earlier : ReadKept()) {
    if (earlier.target != entry.target) {
      list.push_back(earlier);
    } else if (earlier.kept != entry.kept || !SameFile(earlier.identity, entry.identity)) {
      DeleteKept(earlier);
    }
  }
  list.push_back(entry);
  WriteKept(list);
}

void DropKeptVersion(const std::string &target) {
  const std::string full = FullPath(target);
  std::vector<KeptVersion> list = ReadKept(), rest;
  bool found = false;
  for (const KeptVersion &entry : list) {
    if (entry.target == full) {
      DeleteKept(entry);
      found = true;
    } else {
      rest.push_back(entry);
    }
  }
  if (found) WriteKept(rest);
}
