#include "common/paths.h"
#include "files/swap.h"

#include <cstring>

#include "common/side_names.h"
#include "common/text.h"
#include "files/durability.h"
#include "files/identity.h"
#include "files/journal.h"
#include "files/pending.h"
#include "files/presence.h"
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
// a failed move 1, or a failed flush, which guards it.
void FailMove1(const std::string &targetFile, const std::string &tempFile) {
  ReportMoveAsideFailure(targetFile, tempFile);
  os::DeleteFileA(tempFile.c_str());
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

  std::string directory = DirectoryPart(targetFile);
  RemoveLeftovers(targetFile, newFile);

  char name[kPathRoom] = {};  // MAX_PATH characters in UTF-8, not 260 bytes
  if (os::GetTempFileNameA(directory.c_str(), TempPrefix().c_str(), 0, name) == 0) {
    // No name, nothing to move onto: leave every file where it is.  An empty
    // directory part is the current folder, which is where the name was
    // asked for.
    WriteLog(Compose(LOG_LINE("ERROR: Cant create a temporary file in: <folder>"),
                     directory.empty() ? "." : LogText(directory)),
             false);
    return false;
  }
  std::string tempFile(name, strnlen(name, sizeof name));

  // The target's name is free only between move 1 and move 2, so all that
  // is slow comes first: the new file made durable, or copied beside the
  // target and the copy made durable.  A power cut after the moves must find
  // the new file's bytes, which the host wrote without a flush.
  // Its name too: the host made the file without flushing its folder, and
  // from move 1 on a lost name would lose the new version while the old one
  // is no longer where it was.
  std::string source = newFile;
  const std::string cantPlace = Compose(LOG_LINE("ERROR: Cant rename: <new file> to: <target>"),
                                        LogText(newFile), LogText(targetFile));
  const Durability durability = MakeDurable(newFile, identity, FolderPath(directory));
  // Another file, or a link, stands at the new file's name now: nothing of
  // it is flushed, read or moved.
  if (durability == Durability::Changed) {
    WriteLog(cantPlace, false);
    os::DeleteFileA(tempFile.c_str());
    return false;
  }
  if (durability == Durability::FlushFailed ||
      (durability == Durability::Flushed && !FlushFolder(FolderPath(DirectoryPart(newFile))))) {
    FailMove1(targetFile, tempFile);
    return false;
  }
  const bool staged = durability == Durability::NeedsCopy;
  // What move 2 is to put at the target: the new file, or our copy of it.
  FileIdentity placedIdentity = identity;
  if (staged) {
    source = CopyToStaging(newFile, identity, targetFile, &placedIdentity);
    if (!source.empty() && !FlushFolder(FolderPath(directory))) {
      DropCopy(source);
      source.clear();
    }
    if (source.empty()) {
      WriteLog(cantPlace, false);
      os::DeleteFileA(tempFile.c_str());
      return false;
    }
  }

  // From here a kill leaves a record that the next run heals from.
  OpenJournal(JournalMode::File, targetFile, tempFile, source, placedIdentity);
  if (!os::MoveFileExA(targetFile.c_str(), tempFile.c_str(), os::MOVEFILE_REPLACE_EXISTING)) {
    if (staged) DropCopy(source);
    FailMove1(targetFile, tempFile);
    return false;
  }
  WriteLog(Compose(LOG_LINE("SUCCESS: Renamed: <target> to <temp>"), LogText(targetFile),
                   LogText(tempFile)),
           false);

  // A rename only: a move that had to copy would do it with the target's
  // name free, and the volume check has made a copy beside the target
  // wherever a rename could not work.
  // A rename takes whatever stands at the source's name by then: anything
  // but the file made durable (a link someone put there) goes back, and
  // the swap fails as a failed move 2 does.
  bool placed = os::MoveFileExA(source.c_str(), targetFile.c_str(), 0) != 0;
  if (placed && !StandsAt(targetFile, placedIdentity)) {
    os::MoveFileExA(targetFile.c_str(), source.c_str(), 0);
    placed = false;
  }
  if (!placed) {
    WriteLog(cantPlace, false);
    if (!os::MoveFileExA(tempFile.c_str(), targetFile.c_str(), os::MOVEFILE_REPLACE_EXISTING))
      WriteLog(Compose(LOG_LINE("ERROR: Cant rename: <temp> back to: <target>"), LogText(tempFile),
                       LogText(targetFile)),
               false);
    if (staged) DropCopy(source);
    return false;
  }
  // The new name must be on disk before the old file may go: a lost rename
  // after a kept deletion would leave nothing at the target.
  bool durable = FlushFolder(FolderPath(directory));
  const std::string newDirectory = DirectoryPart(newFile);
  if (durable && !staged && newDirectory != directory)
    durable = FlushFolder(FolderPath(newDirectory));
  WriteLog(Compose(LOG_LINE("SUCCESS: Renamed: <new file> to: <target>"), LogText(newFile),
                   LogText(targetFile)),
           false);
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
