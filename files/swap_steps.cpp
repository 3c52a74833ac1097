#include "files/swap_steps.h"

#include <cstring>
#include <vector>

#include "common/paths.h"
#include "common/side_names.h"
#include "common/text.h"
#include "files/durability.h"
#include "files/journal.h"
#include "log/lines.h"
#include "log/log.h"
#include "platform/platform.h"

bool TakeTempName(const std::string &directory, const std::string &prefix, std::string *name) {
  std::vector<char> room(kPathRoom, '\0');  // MAX_PATH characters in UTF-8, not 260 bytes
  if (os::GetTempFileNameA(directory.c_str(), prefix.c_str(), 0, room.data()) == 0) {
    // An empty directory part is the current folder, which is where the
    // name was asked for.
    WriteLog(Compose(LOG_LINE("ERROR: Cant create a temporary file in: <folder>"),
                     directory.empty() ? std::string(".") : LogText(directory)),
             false);
    return false;
  }
  name->assign(room.data(), strnlen(room.data(), room.size()));
  return true;
}

bool FlushBothFolders(const std::string &target, const std::string &source) {
  const std::string directory = DirectoryPart(target), sourceDirectory = DirectoryPart(source);
  return FlushFolder(FolderPath(directory)) &&
         (sourceDirectory == directory || FlushFolder(FolderPath(sourceDirectory)));
}

std::string CantPlaceLine(const std::string &newName, const std::string &target) {
  return Compose(LOG_LINE("ERROR: Cant rename: <new file> to: <target>"), LogText(newName),
                 LogText(target));
}

void PutBackAfterFailedPutIn(const SwapNames &names, const std::string &oldAt, SwapMoves *moves) {
  WriteLog(names.cantPlace, false);
  if (!moves->PutBack())
    WriteLog(Compose(LOG_LINE("ERROR: Cant rename: <temp> back to: <target>"), LogText(oldAt),
                     LogText(names.target)),
             false);
  moves->DropStaged();
}

bool SwapIn(const SwapNames &names, SwapMoves *moves, bool *durable) {
  if (!moves->SetAside()) {
    ReportMoveAsideFailure(names.target, names.temp);
    moves->FreeTempName();
    moves->DropStaged();
    return false;
  }
  WriteLog(Compose(LOG_LINE("SUCCESS: Renamed: <target> to <temp>"), LogText(names.target),
                   LogText(names.temp)),
           false);
  // A rename only: a move that had to copy would do it with the target's
  // name free, and the volume check has made a copy beside the target
  // wherever a rename could not work.  It takes whatever stands at the
  // source's name by then.
  bool placed = moves->PutIn();
  if (placed && !StandsAt(names.target, names.placed)) {
    moves->TakeOut();
    placed = false;
  }
  if (!placed) {
    PutBackAfterFailedPutIn(names, names.temp, moves);
    return false;
  }
  // The new name must be on disk before the old version may go: a lost
  // rename after a kept deletion would leave nothing at the target.
  *durable = FlushBothFolders(names.target, names.source);
  WriteLog(Compose(LOG_LINE("SUCCESS: Renamed: <new file> to: <target>"), LogText(names.newName),
                   LogText(names.target)),
           false);
  return true;
}

namespace {

// One move back under way: its names, and the lines each step ends with.
struct MoveBack {
  const std::string &target, &kept;
  std::string failed;  // the new version's own "000" name
  std::string folder;  // the folder both stand in, as CreateFileA takes it
  bool isFolder;
  bool (*move)(const std::string &from, const std::string &to, bool replace);
  std::string keptAt;  // where the new version was kept, once it was

  void CantPutBack(const std::string &from) const {
    WriteLog(Compose(LOG_LINE("ERROR: Cant rename: <temp> back to: <target>"), LogText(from),
                     LogText(target)),
             false);
  }
  void SayKept(const std::string &where) {
    keptAt = where;
    WriteLog(Compose(LOG_LINE("SUCCESS: Kept the new version that did not start: <target> to <temp>"),
                     LogText(target), LogText(where)),
             false);
  }
  bool Back() const {
    WriteLog(Compose(LOG_LINE("SUCCESS: The old version is back: <temp> to: <target>"),
                     LogText(kept), LogText(target)),
             false);
    // One kept version per target: an earlier one goes now.
    if (!keptAt.empty()) NoteKeptVersion(target, keptAt, isFolder);
    return true;
  }
};

// Where the system can exchange two folders (Linux), the old tree and the
// new one change places in one step, and the target's name is never free;
// the new tree then goes on from the old one's "000" name to a "000" name
// of its own, as the two renames would have left it.
bool ExchangedBack(MoveBack *back) {
  FlushFolder(back->folder);
  const bool own = back->move(back->kept, back->failed, false);
  if (own) FlushFolder(back->folder);
  back->SayKept(own ? back->failed : back->kept);
  return back->Back();
}

// The new version has a second name, on disk before the target's name
// changes: one replacing rename then puts the old version over it, and
// the target holds one whole version or the other at every moment.  False
// when that rename is refused (the old version held, or the new one).
bool ReplacedBack(MoveBack *back) {
  FlushFolder(back->folder);
  if (!back->move(back->kept, back->target, true)) return false;
  FlushFolder(back->folder);
  back->SayKept(back->failed);
  return back->Back();
}

// Two renames: Windows folders, and a file that can be kept aside by
// neither a link nor a copy.  The target's name is free between them.
bool RenamedBack(MoveBack *back) {
  if (!back->move(back->target, back->failed, true)) {
    ReportMoveAsideFailure(back->target, back->failed);
    if (!back->isFolder) os::DeleteFileA(back->failed.c_str());
    back->CantPutBack(back->kept);
    return false;
  }
  back->SayKept(back->failed);
  // The target's name is free now; the new version's "000" name must be
  // on disk before the old version takes the target's, or a power cut
  // could find the new version at neither name.
  FlushFolder(back->folder);
  if (!back->move(back->kept, back->target, false)) {
    back->CantPutBack(back->kept);
    ReportHolders(BareFileName(back->kept));
    // A held old version: the new one goes back, so that the target is
    // not left empty.
    if (!back->move(back->failed, back->target, false))
      back->CantPutBack(back->failed);
    else
      FlushFolder(back->folder);
    return false;
  }
  // On disk before the log says so and the old version runs again.
  FlushFolder(back->folder);
  return back->Back();
}

}  // namespace

bool PutOldVersionBack(const std::string &target, const std::string &kept, bool isFolder,
                       bool (*move)(const std::string &from, const std::string &to, bool replace),
                       bool (*keepAside)(const std::string &target, const std::string &failed)) {
  const std::string directory = DirectoryPart(target);
  MoveBack back = {target, kept, std::string(), FolderPath(directory), isFolder, move,
                   std::string()};
  // "000" as the swap's own name has it: the generator's later draws are
  // not.
  if (!TakeTempName(directory, side::kTempPrefix, &back.failed)) {
    back.CantPutBack(kept);
    return false;
  }
  // From here a kill leaves a record of the move back for the next run.
  NoteJournalPutBack(back.failed, isFolder);
  if (isFolder) {
    os::DeleteFileA(back.failed.c_str());
    if (ExchangeFolders(target, kept)) return ExchangedBack(&back);
  } else if (keepAside != nullptr && keepAside(target, back.failed)) {
    if (ReplacedBack(&back)) return true;
    // The second name goes again, and the two renames meet what stands in
    // the way with their own lines, putting back what they moved.
    DropCopy(back.failed);
  }
  return RenamedBack(&back);
}
