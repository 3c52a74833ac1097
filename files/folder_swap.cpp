#include "files/folder_swap.h"

#include <algorithm>
#include <vector>

#include "common/side_names.h"
#include "common/text.h"
#include "files/durability.h"
#include "files/folder_lines.h"
#include "files/identity.h"
#include "files/journal.h"
#include "files/manifest.h"
#include "files/pending.h"
#include "files/signed_version.h"
#include "files/swap_steps.h"
#include "files/tree.h"
#include "log/lines.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

// On-access scanners open files that were just written, and Windows will
// not rename a folder while anything in it is open.  They let go within a
// second or two, so the two renames may wait for that, ten seconds in all:
// enough for a scan of a fresh tree, short enough that a folder someone
// really holds ends the run in time to start the old application again.
// The move back has ten seconds of its own, for without it the
// application's folder is empty.
const os::DWORD kRenameWaitMs = 10000;

struct RenameBudget {
  bool started = false;
  os::DWORD start = 0;
};

// One rename, tried again while another process's hold stands in the way
// and the budget lasts; anything else fails at once.
bool RenameFolder(const std::string &from, const std::string &to, RenameBudget *budget) {
  os::DWORD pause = 50;
  for (;;) {
    if (os::MoveFileExA(from.c_str(), to.c_str(), 0)) return true;
    const os::DWORD error = os::GetLastError();
    if (error != os::ERROR_ACCESS_DENIED && error != os::ERROR_SHARING_VIOLATION &&
        error != os::ERROR_LOCK_VIOLATION)
      return false;
    if (!budget->started) {
      budget->started = true;
      budget->start = os::GetTickCount();
    }
    const os::DWORD spent = os::GetTickCount() - budget->start;
    if (spent >= kRenameWaitMs) return false;
    os::Sleep(std::min(pause, kRenameWaitMs - spent));
    pause = std::min<os::DWORD>(pause * 2, 1000);
  }
}

// A staging copy that will not be used.
void DropTree(const TreeListing &copy) {
  Changed ignored;
  DeleteTree(copy, &ignored);
}

// The new tree gets the access the old folder has: moved within a volume a
// folder keeps its own, often a temporary folder's that only its maker may
// read.  The tree's root is opened as it stands and must be the listing's.
bool GiveAccess(const std::string &appFolder, const TreeListing &tree, Changed *changed) {
  os::HANDLE from = os::CreateFileA(appFolder.c_str(), os::GENERIC_READ, kShareAll, nullptr,
                                    os::OPEN_EXISTING, os::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (from == OS_INVALID_HANDLE_VALUE) return false;
  os::HANDLE to = os::CreateFileA(tree.root.c_str(), os::READ_CONTROL | os::WRITE_DAC, kShareAll,
                                  nullptr, os::OPEN_EXISTING,
                                  os::FILE_FLAG_BACKUP_SEMANTICS | os::FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr);
  os::BY_HANDLE_FILE_INFORMATION information = {};
  bool given = false;
  if (to != OS_INVALID_HANDLE_VALUE) {
    if (os::GetFileInformationByHandle(to, &information) &&
        SameFile(IdentityIn(information), tree.identity))
      given = CopyFolderAccess(from, to);
    else
      changed->found = true;
    os::CloseHandle(to);
  }
  os::CloseHandle(from);
  return given;
}

// A path below a tree as the platform's names compare: letters of ASCII
// in one case where names ignore case (Windows), every other character
// (a double-byte one whole, lest a trail byte be taken for a letter)
// unchanged.  Names that differ only in letters outside ASCII count as two:
// the old folder is then kept, never lost.
std::string NameKey(const std::string &relative) {
  if (!NamesIgnoreCase()) return relative;
  std::string key;
  const char *p = relative.c_str(), *end = p + relative.size();
  while (p < end) {
    const char *next = NextCharacter(p, end);
    if (next - p == 1 && *p >= 'A' && *p <= 'Z')
      key += static_cast<char>(*p - 'A' + 'a');
    else
      key.append(p, next);
    p = next;
  }
  return key;
}

// The first path of a tree that has no counterpart among paths; empty when
// every one has.
std::string FirstLacking(const std::vector<TreeEntry> &entries, const std::set<std::string> &paths) {
  for (const TreeEntry &entry : entries)
    if (!paths.count(NameKey(entry.relative))) return entry.relative;
  return std::string();
}

}  // namespace

namespace {

// A folder's renames, each waiting out a scanner's hold within its budget:
// the move aside and the move in share one, the moves that undo either have
// their own.  Where the two folders changed places in one step, the move
// back is that exchange again.
class FolderMoves final : public SwapMoves {
 public:
  FolderMoves(const SwapNames &names, const TreeListing *staged) : names_(names), staged_(staged) {}
  bool SetAside() override { return RenameFolder(names_.target, names_.temp, &budget_); }
  bool PutIn() override { return RenameFolder(names_.source, names_.target, &budget_); }
  void TakeOut() override {
    RenameBudget away;
    RenameFolder(names_.target, names_.source, &away);
  }
  bool PutBack() override {
    if (exchanged) return ExchangeFolders(names_.source, names_.target);
    RenameBudget back;
    return RenameFolder(names_.temp, names_.target, &back);
  }
  // Freed before the moves: Windows moves no folder onto a file.
  void FreeTempName() override {}
  void DropStaged() override {
    if (staged_ != nullptr) DropTree(*staged_);
  }
  bool exchanged = false;

 private:
  const SwapNames &names_;
  const TreeListing *staged_;
  RenameBudget budget_;
};

// A run's trees on their way in: the new tree as listed, and the copy
// beside the application's folder once one is staged.
struct FolderRun {
  std::string newFolder, appFolder, tempName, cantPlace;
  TreeListing tree, copy;
  bool staged = false;
  Changed changed;
  const TreeListing &Source() const { return staged ? copy : tree; }
  // With the publisher's key: its signed manifest, and what the pass that
  // made the tree durable read of each entry.
  const PublisherKey *publisher = nullptr;
  Manifest manifest;
  TreeReads reads;
  Version version;
  TreeReads *Reads() { return publisher != nullptr ? &reads : nullptr; }
};

// The run stops before anything moved: our copy and the "000" name go.
bool GiveUp(FolderRun *run) {
  if (run->staged) DropTree(run->copy);
  os::DeleteFileA(run->tempName.c_str());
  return false;
}

bool Refuse(FolderRun *run, const std::string &why) {
  WriteLog(Compose(LOG_LINE("ERROR: Cant update folder: <app folder>, <why>"),
                   LogText(run->appFolder), why),
           false);
  return GiveUp(run);
}

// A signed folder refused: its line, and nothing moved.
bool RefuseUnsignedFolder(FolderRun *run, const std::string &why) {
  RefuseUnsigned(run->newFolder, why);
  return GiveUp(run);
}

std::string EntryPath(const FolderRun &run, const std::string &relative) {
  return LogText(relative.empty() ? run.newFolder : Below(run.newFolder, relative));
}

bool RefuseChanged(FolderRun *run, const TreeListing &which) {
  return Refuse(run, LogText(Below(which.root, run->changed.relative)) + folder_lines::kChangedTail);
}

// The copy beside the application's folder; false when the run is over.
bool Stage(FolderRun *run) {
  const Durability copied =
      CopyTree(run->tree, run->appFolder, &run->copy, &run->changed, run->Reads());
  if (copied == Durability::Changed) return RefuseChanged(run, run->tree);
  if (copied != Durability::Flushed) {
    WriteLog(run->cantPlace, false);
    return GiveUp(run);
  }
  run->staged = true;
  return true;
}

// The manifest and its signature at the new tree's top, each read whole
// through the root the listing saw, the signature checked over the
// manifest's bytes as read, and the manifest taken only once it is the
// publisher's.  False when the run is over, with the refusal's line.
bool TakeSignedManifest(FolderRun *run) {
  if (!run->publisher->valid) return RefuseUnsignedFolder(run, kKeyNotValid);
  std::string text, signature;
  switch (ReadTopFile(run->tree, kManifestName, kManifestMostBytes, &text)) {
    case TopFile::Read: break;
    case TopFile::Missing: return RefuseUnsignedFolder(run, folder_lines::kManifestMissing);
    case TopFile::OthersMayWrite:
      return RefuseUnsignedFolder(run, EntryPath(*run, kManifestName) + folder_lines::kOthersMayWriteTail);
    case TopFile::Unreadable:
    case TopFile::Changed: return RefuseUnsignedFolder(run, folder_lines::kManifestUnreadable);
  }
  switch (ReadTopFile(run->tree, kManifestSignatureName, kSignatureMostBytes, &signature)) {
    case TopFile::Read: break;
    case TopFile::Missing: return RefuseUnsignedFolder(run, kSignatureMissing);
    case TopFile::OthersMayWrite:
      return RefuseUnsignedFolder(
          run, EntryPath(*run, kManifestSignatureName) + folder_lines::kOthersMayWriteTail);
    case TopFile::Unreadable:
    case TopFile::Changed: return RefuseUnsignedFolder(run, kSignatureUnreadable);
  }
  std::uint8_t digest[kFileDigestBytes] = {};
  FileHash hash;
  StartFileHash(&hash);
  AddToFileHash(&hash, text.data(), text.size());
  FinishFileHash(&hash, digest);
  // The manifest is held whole anyway: a legacy signature over it is
  // checked over its bytes.
  if (!AcceptSignedVersion(*run->publisher, run->newFolder, run->appFolder, signature, digest,
                           &text, &run->version))
    return GiveUp(run);
  ManifestProblem problem;
  if (!ParseManifest(text, &run->manifest, &problem))
    return RefuseUnsignedFolder(run, std::string(folder_lines::kManifestNotOne) +
                                         ManifestFaultText(problem.fault) + " at line " +
                                         std::to_string(problem.line));
  return true;
}

// The tree as the durable pass read it, against the signed manifest: the
// first difference, then any entry anyone but the user may change (who
// could change it once it was hashed).  False when the run is over.
bool HoldToManifest(FolderRun *run) {
  std::vector<SeenEntry> seen;
  seen.reserve(run->reads.entries.size());
  for (const EntryRead &read : run->reads.entries) seen.push_back(read.seen);
  const ManifestDifference difference = CompareManifest(run->manifest, seen, kTreeModeBits);
  if (difference.reason != ManifestMismatch::None)
    return RefuseUnsignedFolder(
        run, std::string(MismatchText(difference.reason)) + ": " + LogText(difference.path));
  if (run->reads.rootOthersMayWrite)
    return RefuseUnsignedFolder(run, EntryPath(*run, std::string()) + folder_lines::kOthersMayWriteTail);
  for (const EntryRead &read : run->reads.entries)
    if (read.othersMayWrite)
      return RefuseUnsignedFolder(run, EntryPath(*run, read.relative) + folder_lines::kOthersMayWriteTail);
  return true;
}

// Each file of the new tree made durable where it stands, or the tree
// copied (staged) where no rename can take it; then its folders, with the
// old folder's access, and copied after all when one of them is someone
// else's.  *durability tells how that went (Changed: the tree is not what
// the listing saw); false when the run has already stopped, with its lines.
bool MakeTreeDurable(FolderRun *run, Durability *durability) {
  const std::string directory = DirectoryPart(run->appFolder);
  *durability = RenameWorksInto(run->newFolder, FolderPath(directory))
                    ? FlushTreeFiles(run->tree, &run->changed, run->Reads())
                    : Durability::NeedsCopy;
  if (*durability == Durability::Changed) return true;
  if (*durability == Durability::NeedsCopy && !Stage(run)) return false;
  if (*durability == Durability::FlushFailed) return true;
  if (!GiveAccess(run->appFolder, run->Source(), &run->changed)) {
    if (!run->changed.found) return Refuse(run, folder_lines::kNoAccess);
    *durability = Durability::Changed;
    return true;
  }
  *durability = FlushTreeFolders(run->Source(), &run->changed);
  // A folder of the new tree that is someone else's: copied after all.
  if (*durability != Durability::NeedsCopy || run->staged) return true;
  if (!Stage(run)) return false;
  *durability = GiveAccess(run->appFolder, run->copy, &run->changed)
                    ? FlushTreeFolders(run->copy, &run->changed)
                : run->changed.found ? Durability::Changed
                                     : Durability::FlushFailed;
  return true;
}

// Everything slow comes before the application's folder is renamed: each
// file and folder of the new tree made durable where it stands, or the
// tree copied beside the application's folder and the copy made durable.
// Each use of the tree reaches what the listing saw, or stops the run.
bool ReadyToMove(FolderRun *run) {
  if (!ListTree(run->newFolder, &run->tree)) {
    WriteLog(run->cantPlace, false);
    return GiveUp(run);
  }
  for (const TreeEntry &entry : run->tree.entries)
    if (IsSpecialEntry(entry))
      return Refuse(run, LogText(Below(run->newFolder, entry.relative)) + folder_lines::kSpecialTail);
  if (run->publisher != nullptr && !TakeSignedManifest(run)) return false;
  Durability durability = Durability::FlushFailed;
  if (!MakeTreeDurable(run, &durability)) return false;
  if (durability == Durability::Changed) return RefuseChanged(run, run->Source());
  if (durability != Durability::Flushed) {
    ReportMoveAsideFailure(run->appFolder, run->tempName);
    return GiveUp(run);
  }
  return run->publisher == nullptr || HoldToManifest(run);
}

// What the old folder holds that the new one has not (the user's
// settings, saves, plugins) is judged now, from both trees: once the new
// version runs it may well make the same paths in its folder.
bool JudgeOldTree(FolderRun *run, FolderSwap *swap) {
  std::vector<TreeEntry> oldEntries;
  if (!ListTree(run->appFolder, &oldEntries)) {
    WriteLog(Compose(LOG_LINE("ERROR: Cant update folder: <app folder>, <why>"),
                     LogText(run->appFolder), folder_lines::kCannotRead),
             false);
    return GiveUp(run);
  }
  swap->newPaths.clear();
  for (const TreeEntry &entry : run->tree.entries) swap->newPaths.insert(NameKey(entry.relative));
  swap->lacking = FirstLacking(oldEntries, swap->newPaths);
  return true;
}

// The new tree in at the application's path, the old one at oldAt.  A copy
// went in: the original goes, as a moved folder would have, each entry
// only while it is what the listing saw.
bool SwappedIn(const FolderRun &run, const std::string &oldAt, bool durable, FolderSwap *swap) {
  if (durable && run.staged) {
    Changed ignored;
    DeleteTree(run.tree, &ignored);
  }
  swap->oldFolder = oldAt;
  swap->durable = durable;
  return true;
}

// The rest of a swap whose new tree and old one changed places in one step
// (ExchangeFolders): the application's path never free, the old tree at
// the new one's former name.  The tree must be the one listed, or the two
// change places again and the swap fails as a failed move 2 does.  Then
// the exchange on disk, and the old tree on to its "000" name, which stays
// the new one's former name when that rename fails; the two renames' lines
// once all of it is done.
bool ExchangedIn(const FolderRun &run, SwapNames names, FolderMoves *moves, FolderSwap *swap) {
  if (!StandsAt(names.target, names.placed)) {
    names.cantPlace = CantPlaceLine(names.newName, names.target);
    moves->exchanged = true;
    PutBackAfterFailedPutIn(names, names.source, moves);
    return false;
  }
  bool durable = FlushBothFolders(names.target, names.source);
  std::string oldAt = names.temp;
  RenameBudget aside;
  if (RenameFolder(names.source, names.temp, &aside))
    durable = FlushBothFolders(names.target, names.source) && durable;
  else
    oldAt = names.source;
  WriteLog(Compose(LOG_LINE("SUCCESS: Renamed: <target> to <temp>"), LogText(names.target),
                   LogText(oldAt)),
           false);
  WriteLog(Compose(LOG_LINE("SUCCESS: Renamed: <new file> to: <target>"), LogText(names.newName),
                   LogText(names.target)),
           false);
  return SwappedIn(run, oldAt, durable, swap);
}

}  // namespace

bool SwapFolder(const std::string &newFolder, const std::string &appFolder, FolderSwap *swap,
                const PublisherKey *publisher) {
  FolderRun run;
  run.newFolder = newFolder;
  run.appFolder = appFolder;
  run.publisher = publisher;
  RemoveLeftovers(appFolder, newFolder);
  // The name first, as for a file: a failure of what follows then has the
  // move aside's own line, and nothing has moved.
  if (!TakeTempName(DirectoryPart(appFolder), TempPrefix(), &run.tempName)) return false;
  run.cantPlace = CantPlaceLine(newFolder, appFolder);
  if (!ReadyToMove(&run) || !JudgeOldTree(&run, swap)) return false;
  // The last look before the application's name is freed: each entry hashed
  // where it stands is still what was hashed.  (A copy of ours no one else
  // may write holds the very bytes hashed.)
  if (run.publisher != nullptr && run.reads.stamped &&
      !StandsAsRead(run.tree, run.reads, &run.changed))
    return RefuseUnsignedFolder(&run, EntryPath(run, run.changed.relative) +
                                          folder_lines::kChangedAfterHashTail);
  swap->version = run.version;

  SwapNames names;
  names.newName = newFolder;
  names.target = appFolder;
  names.temp = run.tempName;
  names.source = run.Source().root;
  names.placed = run.Source().identity;
  names.cantPlace = run.cantPlace;
  FolderMoves moves(names, run.staged ? &run.copy : nullptr);
  // Windows moves no folder onto a file: the name is freed for the move,
  // and one taken meanwhile fails it with nothing moved.
  os::DeleteFileA(run.tempName.c_str());
  // From here a kill leaves a record that the next run heals from.
  OpenJournal(JournalMode::Folder, appFolder, names.temp, names.source, names.placed);
  if (ExchangeFolders(names.source, appFolder)) return ExchangedIn(run, names, &moves, swap);
  bool durable = false;
  if (!SwapIn(names, &moves, &durable)) return false;
  return SwappedIn(run, names.temp, durable, swap);
}

void RemoveOldFolder(const FolderSwap &swap) {
  const std::string &old = swap.oldFolder;
  if (!swap.durable) {
    // Neither deleted nor registered: a registration would delete it at the
    // next start even if the rename was lost.
    WriteLog(Compose(LOG_LINE("ERROR: Cant delete old file: <temp>"), LogText(old)), false);
    return;
  }
  auto keep = [&old](const std::string &relative) {
    WriteLog(Compose(LOG_LINE("WARNING: Kept old folder: <temp>, it holds what the new folder has not: <path below it>"),
                     LogText(old), LogText(relative)),
             false);
  };
  // Settings, saves and plugins the application or its user put into its
  // own folder are not the old version's to lose.
  if (!swap.lacking.empty()) return keep(swap.lacking);
  TreeListing tree;
  if (!ListTree(old, &tree)) {
    ReportUndeletable(old, BareFileName(old));
    os::MoveFileExA(old.c_str(), nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT);
    return;
  }
  // Whatever came into the old folder after it was judged counts the same.
  const std::string lacking = FirstLacking(tree.entries, swap.newPaths);
  if (!lacking.empty()) return keep(lacking);
  // A later run finishes what a killed one began.
  MarkForDeletion(&tree);
  Changed changed;
  const std::vector<std::string> left = DeleteTree(tree, &changed);
  if (changed.found)
    WriteLog(Compose(LOG_LINE("WARNING: Not deleted, it changed since it was listed: <path>"),
                     LogText(Below(old, changed.relative))),
             false);
  if (left.empty()) {
    WriteLog(Compose(LOG_LINE("SUCCESS: Deleted old file: <temp>"), LogText(old)), false);
    return;
  }
  ReportUndeletable(old, BareFileName(left.front()));
  // Deepest first, the old folder last: Windows removes a folder at the
  // start only once it is empty.
  bool refused = false;
  for (const std::string &path : left)
    if (!os::MoveFileExA(path.c_str(), nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT)) refused = true;
  // Marked again (its mark went with the rest): the next run's work-off, or
  // a later swap beside it, takes only a folder that says its deletion had
  // begun.
  if (refused) {
    MarkForDeletion(&tree);
    PutOffDeletion(old, PendingKind::Folder);
  }
}

bool PutOldFolderBack(const FolderSwap &swap, const std::string &appFolder) {
  return PutOldVersionBack(appFolder, swap.oldFolder, true,
                           [](const std::string &from, const std::string &to, bool) {
                             RenameBudget budget;
                             return RenameFolder(from, to, &budget);
                           },
                           nullptr);
}
