#include "common/paths.h"
#include "files/swap.h"

#include "common/side_names.h"
#include "common/text.h"
#include "files/durability.h"
#include "files/identity.h"
#include "files/journal.h"
#include "files/pending.h"
#include "files/presence.h"
#include "files/swap_steps.h"
#include "log/lines.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

// Copies source (the file with that identity, never what a link swapped in
// at its name names) to a staging name beside targetFile that this call
// makes exclusively (CREATE_NEW neither takes over what stands at a name
// nor follows a link there: a taken name is passed over for a fallback),
// and flushes the copy.  The name of the copy, or empty when none could be
// made; then nothing of it remains.
std::string CopyToStaging(const std::string &source, const FileIdentity &identity,
                          const std::string &targetFile, FileIdentity *copyIdentity) {
  bool changed = false;
  os::HANDLE in = OpenCopySource(source, identity, &changed);
  if (in == OS_INVALID_HANDLE_VALUE) return std::string();
  const std::string directory = DirectoryPart(targetFile), bare = BareFileName(targetFile);
  std::uint32_t salt = os::GetCurrentProcessId() ^ (os::GetTickCount() << 12);
  std::string staging;
  os::HANDLE out = OS_INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < side::kStagingNames && out == OS_INVALID_HANDLE_VALUE;
       ++attempt) {
    staging = side::StagingAttempt(directory, bare, attempt, &salt);
    // The source as template gives the copy its attributes.
    if (staging != source)
      out = os::CreateFileA(staging.c_str(), os::GENERIC_WRITE, 0, nullptr, os::CREATE_NEW,
                            os::FILE_ATTRIBUTE_NORMAL, in);
  }
  if (out == OS_INVALID_HANDLE_VALUE) {
    os::CloseHandle(in);
    return std::string();
  }
  os::BY_HANDLE_FILE_INFORMATION information = {};
  const bool copied =
      CopyAndFlush(in, out) && os::GetFileInformationByHandle(out, &information) != 0;
  os::CloseHandle(out);
  os::CloseHandle(in);
  *copyIdentity = IdentityIn(information);
  if (copied) return staging;
  DropCopy(staging);
  return std::string();
}

// The lines and the clean-up of a swap that stops before anything moved:
// a failed flush, which guards move 1.
void FailMove1(const std::string &targetFile, const std::string &tempFile) {
  ReportMoveAsideFailure(targetFile, tempFile);
  os::DeleteFileA(tempFile.c_str());
}

// A file's renames: each replaces only the "000" name's placeholder.
class FileMoves final : public SwapMoves {
 public:
  FileMoves(const SwapNames &names, bool staged) : names_(names), staged_(staged) {}
  bool SetAside() override {
    return os::MoveFileExA(names_.target.c_str(), names_.temp.c_str(),
                           os::MOVEFILE_REPLACE_EXISTING) != 0;
  }
  bool PutIn() override {
    return os::MoveFileExA(names_.source.c_str(), names_.target.c_str(), 0) != 0;
  }
  void TakeOut() override { os::MoveFileExA(names_.target.c_str(), names_.source.c_str(), 0); }
  bool PutBack() override {
    return os::MoveFileExA(names_.temp.c_str(), names_.target.c_str(),
                           os::MOVEFILE_REPLACE_EXISTING) != 0;
  }
  void FreeTempName() override { os::DeleteFileA(names_.temp.c_str()); }
  void DropStaged() override {
    if (staged_) DropCopy(names_.source);
  }

 private:
  const SwapNames &names_;
  const bool staged_;
};

// The target's name is free only between move 1 and move 2, so all that
// is slow comes first: the new file made durable, or copied beside the
// target and the copy made durable.  A power cut after the moves must find
// the new file's bytes, which the host wrote without a flush.
// Its name too: the host made the file without flushing its folder, and
// from move 1 on a lost name would lose the new version while the old one
// is no longer where it was.  False, with the lines and the "000" name
// given up, when the run stops here; else names->source and ->placed say
// what move 2 is to put at the target (the new file, or our copy of it).
bool ReadyToMove(const FileIdentity &identity, SwapNames *names, bool *staged) {
  const std::string directory = DirectoryPart(names->target);
  names->cantPlace = CantPlaceLine(names->newName, names->target);
  const std::string &cantPlace = names->cantPlace;
  const Durability durability = MakeDurable(names->newName, identity, FolderPath(directory));
  // Another file, or a link, stands at the new file's name now: nothing of
  // it is flushed, read or moved.
  if (durability == Durability::Changed) {
    WriteLog(cantPlace, false);
    os::DeleteFileA(names->temp.c_str());
    return false;
  }
  if (durability == Durability::FlushFailed ||
      (durability == Durability::Flushed &&
       !FlushFolder(FolderPath(DirectoryPart(names->newName))))) {
    FailMove1(names->target, names->temp);
    return false;
  }
  *staged = durability == Durability::NeedsCopy;
  names->source = names->newName;
  names->placed = identity;
  if (!*staged) return true;
  names->source = CopyToStaging(names->newName, identity, names->target, &names->placed);
  if (!names->source.empty() && !FlushFolder(FolderPath(directory))) {
    DropCopy(names->source);
    names->source.clear();
  }
  if (!names->source.empty()) return true;
  WriteLog(cantPlace, false);
  os::DeleteFileA(names->temp.c_str());
  return false;
}

}  // namespace


bool InstallNewFile(const std::string &newFile, const std::string &targetFile,
                    std::string *keptOld) {
  // Only a plain file goes in, and as the one line for a new file that is
  // not there: a link would be installed as the link, pointing wherever its
  // maker likes; a FIFO would go in empty, a device be copied without end.
  FileIdentity identity;
  if (!FileIsPresent(newFile) || !IsPlainFile(newFile, &identity)) {
    WriteLog(Compose(LOG_LINE(" ERROR: <new file> does not exist."), LogText(newFile)), false);
    return false;
  }
  RemoveLeftovers(targetFile, newFile);

  // No name, nothing to move onto: leave every file where it is.
  SwapNames names;
  names.newName = newFile;
  names.target = targetFile;
  bool staged = false;
  if (!TakeTempName(DirectoryPart(targetFile), TempPrefix(), &names.temp) ||
      !ReadyToMove(identity, &names, &staged))
    return false;

  // From here a kill leaves a record that the next run heals from.
  OpenJournal(JournalMode::File, targetFile, names.temp, names.source, names.placed);
  FileMoves moves(names, staged);
  bool durable = false;
  if (!SwapIn(names, &moves, &durable)) return false;
  const std::string &tempFile = names.temp;
  if (!durable) {
    // Neither deleted nor registered: a registration would delete it at the
    // next start even if the rename was lost.
    WriteLog(Compose(LOG_LINE("ERROR: Cant delete old file: <temp>"), LogText(tempFile)), false);
    return true;
  }
  if (staged) DeleteIfSame(newFile, identity);
  if (keptOld != nullptr) {
    *keptOld = tempFile;
    return true;
  }
  RemoveOldFile(tempFile);
  return true;
}

void RemoveOldFile(const std::string &tempFile) {
  if (os::DeleteFileA(tempFile.c_str())) {
    WriteLog(Compose(LOG_LINE("SUCCESS: Deleted old file: <temp>"), LogText(tempFile)), false);
    return;
  }
  ReportUndeletable(tempFile, BareFileName(tempFile));
  // Refused to all but administrators (and on Linux): then our own list,
  // which the next run works off.
  if (!os::MoveFileExA(tempFile.c_str(), nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT))
    PutOffDeletion(tempFile, PendingKind::File);
}

namespace {

// The new version that did not start, kept under failed by a second name
// while it stays at the target: a hard link, or where the file system has
// none (FAT) a copy, flushed.  A read-only file is left to the two renames,
// for no rename replaces it; so is anything but a plain file.  False, with
// nothing at failed, when neither can be made.
bool KeepNewVersionAside(const std::string &target, const std::string &failed) {
  FileIdentity identity;
  const os::DWORD attributes = os::GetFileAttributesA(target.c_str());
  if (attributes == os::INVALID_FILE_ATTRIBUTES || (attributes & os::FILE_ATTRIBUTE_READONLY) ||
      !IsPlainFile(target, &identity))
    return false;
  // The empty file that made the name is in the way of a link and a copy
  // alike.
  os::DeleteFileA(failed.c_str());
  if (os::CreateHardLinkA(failed.c_str(), target.c_str(), nullptr)) {
    if (StandsAt(failed, identity)) return true;
    // Another file stood at the target by the time it was linked: that
    // name is no keeping of the new version.
    os::DeleteFileA(failed.c_str());
    return false;
  }
  bool changed = false;
  os::HANDLE in = OpenCopySource(target, identity, &changed);
  if (in == OS_INVALID_HANDLE_VALUE) return false;
  os::HANDLE out = os::CreateFileA(failed.c_str(), os::GENERIC_WRITE, 0, nullptr, os::CREATE_NEW,
                                   os::FILE_ATTRIBUTE_NORMAL, in);
  bool copied = false;
  if (out != OS_INVALID_HANDLE_VALUE) {
    copied = CopyAndFlush(in, out);
    os::CloseHandle(out);
    if (!copied) DropCopy(failed);
  }
  os::CloseHandle(in);
  return copied;
}

}  // namespace

bool PutOldFileBack(const std::string &targetFile, const std::string &kept) {
  return PutOldVersionBack(
      targetFile, kept, false,
      [](const std::string &from, const std::string &to, bool replace) {
        return os::MoveFileExA(from.c_str(), to.c_str(),
                               replace ? os::MOVEFILE_REPLACE_EXISTING : 0) != 0;
      },
      KeepNewVersionAside);
}
