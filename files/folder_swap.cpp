#include "files/folder_swap.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/side_names.h"
#include "common/text.h"
#include "files/durability.h"
#include "files/folder_lines.h"
#include "files/identity.h"
#include "files/journal.h"
#include "files/pending.h"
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

// The rest of a swap whose new tree and old one changed places in one step
// (ExchangeFolders): the application's path never free, the old tree at
// the new one's former name.  The tree must be the one listed, or the two
// change places again and the swap fails as a failed move 2 does.  Then
// the exchange on disk, and the old tree on to its "000" name, which stays
// the new one's former name when that rename fails; the two renames' lines
// once all of it is done.
bool ExchangedIn(const std::string &newFolder, const std::string &appFolder,
                 const std::string &tempName, const TreeListing &source, bool staged,
                 const TreeListing &tree, const TreeListing &copy, FolderSwap *swap) {
  const std::string directory = DirectoryPart(appFolder);
  if (!StandsAt(appFolder, source.identity)) {
    WriteLog(Compose(LOG_LINE("ERROR: Cant rename: <new file> to: <target>"), LogText(newFolder),
                     LogText(appFolder)),
             false);
    if (!ExchangeFolders(source.root, appFolder))
      WriteLog(Compose(LOG_LINE("ERROR: Cant rename: <temp> back to: <target>"),
                       LogText(source.root), LogText(appFolder)),
               false);
    if (staged) DropTree(copy);
    return false;
  }
  const std::string sourceDirectory = DirectoryPart(source.root);
  const auto flushBoth = [&]() {
    return FlushFolder(FolderPath(directory)) &&
           (sourceDirectory == directory || FlushFolder(FolderPath(sourceDirectory)));
  };
  bool durable = flushBoth();
  std::string oldAt = tempName;
  RenameBudget aside;
  if (RenameFolder(source.root, tempName, &aside))
    durable = flushBoth() && durable;
  else
    oldAt = source.root;
  WriteLog(Compose(LOG_LINE("SUCCESS: Renamed: <target> to <temp>"), LogText(appFolder),
                   LogText(oldAt)),
           false);
  WriteLog(Compose(LOG_LINE("SUCCESS: Renamed: <new file> to: <target>"), LogText(newFolder),
                   LogText(appFolder)),
           false);
  if (durable && staged) {
    Changed ignored;
    DeleteTree(tree, &ignored);
  }
  swap->oldFolder = oldAt;
  swap->durable = durable;
  return true;
}

}  // namespace

bool SwapFolder(const std::string &newFolder, const std::string &appFolder, FolderSwap *swap) {
  const std::string directory = DirectoryPart(appFolder);
  RemoveLeftovers(appFolder, newFolder);

  // The name first, as for a file: a failure of what follows then has the
  // move aside's own line, and nothing has moved.
  std::vector<char> name(kPathRoom, '\0');
  if (os::GetTempFileNameA(directory.c_str(), TempPrefix().c_str(), 0, name.data()) == 0) {
    WriteLog(Compose(LOG_LINE("ERROR: Cant create a temporary file in: <folder>"),
                     directory.empty() ? std::string(".") : LogText(directory)),
             false);
    return false;
  }
  const std::string tempName(name.data(), strnlen(name.data(), name.size()));
  TreeListing tree, copy;
  bool staged = false;
  auto giveUp = [&]() {
    if (staged) DropTree(copy);
    os::DeleteFileA(tempName.c_str());
    return false;
  };
  auto refuse = [&](const std::string &why) {
    WriteLog(Compose(LOG_LINE("ERROR: Cant update folder: <app folder>, <why>"), LogText(appFolder),
                     why),
             false);
    return giveUp();
  };
  Changed changed;
  auto refuseChanged = [&](const TreeListing &which) {
    return refuse(LogText(Below(which.root, changed.relative)) + folder_lines::kChangedTail);
  };
  const std::string cantPlace = Compose(LOG_LINE("ERROR: Cant rename: <new file> to: <target>"),
                                        LogText(newFolder), LogText(appFolder));

  // Everything slow comes before the application's folder is renamed: each
  // file and folder of the new tree made durable where it stands, or the
  // tree copied beside the application's folder and the copy made durable.
  // Each use of the tree reaches what the listing saw, or stops the run.
  if (!ListTree(newFolder, &tree)) {
    WriteLog(cantPlace, false);
    return giveUp();
  }
  for (const TreeEntry &entry : tree.entries)
    if (IsSpecialEntry(entry))
      return refuse(LogText(Below(newFolder, entry.relative)) + folder_lines::kSpecialTail);
  Durability durability = RenameWorksInto(newFolder, FolderPath(directory))
                              ? FlushTreeFiles(tree, &changed)
                              : Durability::NeedsCopy;
  if (durability == Durability::Changed) return refuseChanged(tree);
  // The copy beside the application's folder; false when the run is over.
  const TreeListing *source = &tree;
  auto stage = [&]() {
    const Durability copied = CopyTree(tree, appFolder, &copy, &changed);
    if (copied == Durability::Changed) return refuseChanged(tree);
    if (copied != Durability::Flushed) {
      WriteLog(cantPlace, false);
      return giveUp();
    }
    staged = true;
    source = &copy;
    return true;
  };
  if (durability == Durability::NeedsCopy && !stage()) return false;
  if (durability != Durability::FlushFailed) {
    if (!GiveAccess(appFolder, *source, &changed))
      return changed.found ? refuseChanged(*source) : refuse(folder_lines::kNoAccess);
    durability = FlushTreeFolders(*source, &changed);
    // A folder of the new tree that is someone else's: copied after all.
    if (durability == Durability::NeedsCopy && !staged) {
      if (!stage()) return false;
      durability = GiveAccess(appFolder, copy, &changed) ? FlushTreeFolders(copy, &changed)
                   : changed.found                        ? Durability::Changed
                                                          : Durability::FlushFailed;
    }
  }
  if (durability == Durability::Changed) return refuseChanged(*source);
  if (durability != Durability::Flushed) {
    ReportMoveAsideFailure(appFolder, tempName);
    return giveUp();
  }

  // What the old folder holds that the new one has not (the user's
  // settings, saves, plugins) is judged now, from both trees: once the new
  // version runs it may well make the same paths in its folder.
  std::vector<TreeEntry> oldEntries;
  if (!ListTree(appFolder, &oldEntries)) {
    WriteLog(Compose(LOG_LINE("ERROR: Cant update folder: <app folder>, <why>"), LogText(appFolder),
                     folder_lines::kCannotRead),
             false);
    return giveUp();
  }
  swap->newPaths.clear();
  for (const TreeEntry &entry : tree.entries) swap->newPaths.insert(NameKey(entry.relative));
  swap->lacking = FirstLacking(oldEntries, swap->newPaths);

  // Windows moves no folder onto a file: the name is freed for the move,
  // and one taken meanwhile fails it with nothing moved.
  os::DeleteFileA(tempName.c_str());
  // From here a kill leaves a record that the next run heals from.
  OpenJournal(JournalMode::Folder, appFolder, tempName, source->root, source->identity);
  if (ExchangeFolders(source->root, appFolder))
    return ExchangedIn(newFolder, appFolder, tempName, *source, staged, tree, copy, swap);
  RenameBudget budget;
  if (!RenameFolder(appFolder, tempName, &budget)) {
    ReportMoveAsideFailure(appFolder, tempName);
    if (staged) DropTree(copy);
    return false;
  }
  WriteLog(Compose(LOG_LINE("SUCCESS: Renamed: <target> to <temp>"), LogText(appFolder),
                   LogText(tempName)),
           false);

  // A rename takes whatever stands at the source's name by then: anything
  // but the tree listed (a link someone put there) goes back, and the swap
  // fails as a failed move 2 does.
  bool placed = RenameFolder(source->root, appFolder, &budget);
  if (placed && !StandsAt(appFolder, source->identity)) {
    RenameBudget away;
    RenameFolder(appFolder, source->root, &away);
    placed = false;
  }
  if (!placed) {
    WriteLog(cantPlace, false);
    RenameBudget back;
    if (!RenameFolder(tempName, appFolder, &back))
      WriteLog(Compose(LOG_LINE("ERROR: Cant rename: <temp> back to: <target>"), LogText(tempName),
                       LogText(appFolder)),
               false);
    if (staged) DropTree(copy);
    return false;
  }
  // Both names on disk before the old folder may go: a lost rename after a
  // kept deletion would leave nothing at the application's path.
  bool durable = FlushFolder(FolderPath(directory));
  const std::string newDirectory = DirectoryPart(newFolder);
  if (durable && !staged && newDirectory != directory)
    durable = FlushFolder(FolderPath(newDirectory));
  WriteLog(Compose(LOG_LINE("SUCCESS: Renamed: <new file> to: <target>"), LogText(newFolder),
                   LogText(appFolder)),
           false);
  // A copy went in: the original goes, as a moved folder would have, each
  // entry only while it is what the listing saw.
  if (durable && staged) {
    Changed ignored;
    DeleteTree(tree, &ignored);
  }
  swap->oldFolder = tempName;
  swap->durable = durable;
  return true;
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
