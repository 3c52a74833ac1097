#include "common/paths.h"
#include "files/swap.h"

#include "common/side_names.h"
#include "common/text.h"
#include "files/durability.h"
#include "files/identity.h"
#include "files/journal.h"
#include "files/pending.h"
#include "files/presence.h"
#include "files/signed_file.h"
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
// From in (source opened on it, kept open by the caller when given): a
// signed update's copy reads through the handle it holds, and hashes what
// it copies.
std::string CopyFrom(os::HANDLE in, const std::string &source, const std::string &targetFile,
                     FileIdentity *copyIdentity, FileHash *hash, std::string *whole);

std::string CopyToStaging(const std::string &source, const FileIdentity &identity,
                          const std::string &targetFile, FileIdentity *copyIdentity) {
  bool changed = false;
  os::HANDLE in = OpenCopySource(source, identity, &changed);
  if (in == OS_INVALID_HANDLE_VALUE) return std::string();
  const std::string staging = CopyFrom(in, source, targetFile, copyIdentity, nullptr, nullptr);
  os::CloseHandle(in);
  return staging;
}

std::string CopyFrom(os::HANDLE in, const std::string &source, const std::string &targetFile,
                     FileIdentity *copyIdentity, FileHash *hash, std::string *whole) {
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
  if (out == OS_INVALID_HANDLE_VALUE) return std::string();
  os::BY_HANDLE_FILE_INFORMATION information = {};
  const bool copied = CopyAndFlush(in, out, hash, whole) &&
                      os::GetFileInformationByHandle(out, &information) != 0;
  os::CloseHandle(out);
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

// A signed update's new file, from its signature's check to move 2.
struct SignedCheck {
  const PublisherKey *publisher = nullptr;
  Version version;
  std::string signature;  // the ".minisig" beside it, as read
  bool legacy = false;    // signed over its bytes, which are then kept whole
  // The new file, writers kept out, until move 2; and what it showed before
  // and after it was hashed.  Closed by the swap (InstallNewFile).
  os::HANDLE held = OS_INVALID_HANDLE_VALUE;
  bool writer = false;  // the hold may write, and so flush (Windows)
  FileStamp before, hashed;
  bool inPlace = false;  // the held file itself goes in, not our copy of it
};

// A refusal before anything moved: the "000" name's placeholder and our
// copy, if one was made, go again; the held file is let go.
bool Refuse(const SwapNames &names, bool staged, SignedCheck *check, const char *why) {
  if (why != nullptr) RefuseUnsigned(names.newName, why);
  if (check->held != OS_INVALID_HANDLE_VALUE) os::CloseHandle(check->held);
  check->held = OS_INVALID_HANDLE_VALUE;
  if (staged && !names.source.empty() && names.source != names.newName) DropCopy(names.source);
  os::DeleteFileA(names.temp.c_str());
  return false;
}

// The new file cannot be read or put in as it was named: its one line, and
// the swap given up before anything moved (a signed one's hold let go).
bool CantPlace(const SwapNames &names, SignedCheck *check) {
  WriteLog(names.cantPlace, false);
  if (check != nullptr) return Refuse(names, false, check, nullptr);
  os::DeleteFileA(names.temp.c_str());
  return false;
}

// The tail both ways share once the new file is durable where it stands, or
// is to be copied: names->source and ->placed say what move 2 is to put at
// the target.  Our copy beside the target is read through `in` when given
// (a signed update's hold, whose copy is hashed into hash as it is made),
// else opened as the new file's identity, and its name flushed with the
// target's folder.  False, with nothing of a copy left, when none could be
// made durable.
bool PlaceSource(const FileIdentity &identity, bool staged, os::HANDLE in, FileHash *hash,
                 std::string *whole, SwapNames *names) {
  names->source = names->newName;
  names->placed = identity;
  if (!staged) return true;
  names->source = in == OS_INVALID_HANDLE_VALUE
                      ? CopyToStaging(names->newName, identity, names->target, &names->placed)
                      : CopyFrom(in, names->newName, names->target, &names->placed, hash, whole);
  if (!names->source.empty() && !FlushFolder(FolderPath(DirectoryPart(names->target)))) {
    DropCopy(names->source);
    names->source.clear();
  }
  return !names->source.empty();
}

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
  const Durability durability = MakeDurable(names->newName, identity, FolderPath(directory));
  // Another file, or a link, stands at the new file's name now: nothing of
  // it is flushed, read or moved.
  if (durability == Durability::Changed) return CantPlace(*names, nullptr);
  if (durability == Durability::FlushFailed ||
      (durability == Durability::Flushed &&
       !FlushFolder(FolderPath(DirectoryPart(names->newName))))) {
    FailMove1(names->target, names->temp);
    return false;
  }
  *staged = durability == Durability::NeedsCopy;
  return PlaceSource(identity, *staged, OS_INVALID_HANDLE_VALUE, nullptr, nullptr, names) ||
         CantPlace(*names, nullptr);
}

// A signed update's new file held for its hash, as it was named: its
// signature read beside it first (a key that cannot check anything is said
// before anything is read), then the file opened with writers kept out, and
// refused when anyone else could change what the signature vouches for, once
// installed or (Linux) while it is hashed.
bool HoldToHash(const FileIdentity &identity, const SwapNames &names, SignedCheck *check) {
  if (!check->publisher->valid) return Refuse(names, false, check, kKeyNotValid);
  if (const char *why = ReadSignatureFile(names.newName + ".minisig", &check->signature))
    return Refuse(names, false, check, why);
  bool heldByWriter = false;
  check->held = HoldNewFile(names.newName, &check->writer, &heldByWriter);
  if (check->held == OS_INVALID_HANDLE_VALUE)
    return heldByWriter ? Refuse(names, false, check, kHeldForWriting) : CantPlace(names, check);
  os::BY_HANDLE_FILE_INFORMATION information = {};
  if (!os::GetFileInformationByHandle(check->held, &information) ||
      (information.dwFileAttributes & os::FILE_ATTRIBUTE_REPARSE_POINT) ||
      !SameFile(IdentityIn(information), identity))
    return CantPlace(names, check);  // another file, or a link, stands at the name now
  if (OwnerOfFile(check->held) == FileOwner::Other || OthersMayChange(check->held))
    return Refuse(names, false, check, kWritableByOthers);
  check->legacy = IsLegacySignature(check->signature);
  if (!StampOf(check->held, &check->before)) return CantPlace(names, check);
  if (check->legacy && check->before.size > kLegacySignedMostBytes)
    return Refuse(names, false, check, kLegacyTooLarge);
  return true;
}

// Whether the held file goes in where it stands: flushed through the hold
// first, its name with its folder.  Windows flushes only through a writer,
// so a file it cannot flush is copied, and hashed as it is.
bool FlushHeld(const SwapNames &names, SignedCheck *check) {
  if (RenameWorksInto(names.newName, FolderPath(DirectoryPart(names.target)))) {
    check->inPlace = os::FlushFileBuffers(check->held) != 0;
    // A writer's flush that fails is a failed write; a reader's may only be
    // refused (Windows), and a copy can still be made durable.
    if (!check->inPlace && check->writer) {
      ReportMoveAsideFailure(names.target, names.temp);
      return Refuse(names, false, check, nullptr);
    }
  }
  if (check->inPlace && !FlushFolder(FolderPath(DirectoryPart(names.newName)))) {
    ReportMoveAsideFailure(names.target, names.temp);
    return Refuse(names, false, check, nullptr);
  }
  return true;
}

// ReadyToMove for a signed update.  The bytes are hashed once, through the
// handle that then holds the file: flushed where it stands (the flush reads
// nothing), or copied beside the target as they are hashed, and then the
// copy, ours, is what goes in.  Windows keeps writers out with the share
// mode from the open on; Linux has no share modes, so a file that others may
// write is refused, and what the descriptor shows of the bytes' last change
// must stay the same across the hash (and up to move 1, SignedStillHashed).
bool ReadySigned(const FileIdentity &identity, SwapNames *names, bool *staged,
                 SignedCheck *check) {
  names->cantPlace = CantPlaceLine(names->newName, names->target);
  if (!HoldToHash(identity, *names, check) || !FlushHeld(*names, check)) return false;
  FileHash hash;
  StartFileHash(&hash);
  std::string whole;
  std::string *keep = check->legacy ? &whole : nullptr;
  *staged = !check->inPlace;
  // Our copy is hashed as it is made; the held file, where it stands.
  if (!PlaceSource(identity, *staged, check->held, &hash, keep, names) ||
      (!*staged && !HashThrough(check->held, &hash, keep)))
    return CantPlace(*names, check);
  if (!StampOf(check->held, &check->hashed) || !SameStamp(check->before, check->hashed))
    return Refuse(*names, *staged, check, kChangedAfterHash);
  std::uint8_t digest[kFileDigestBytes];
  FinishFileHash(&hash, digest);
  if (!AcceptSignedVersion(*check->publisher, names->newName, names->target, check->signature,
                           digest, keep, &check->version))
    return Refuse(*names, *staged, check, nullptr);
  return true;
}

// Just before the first move: the file that was hashed still stands at its
// name, unchanged since.  Our copy needs no such look: move 2 checks that
// it is what goes in.
bool SignedStillHashed(const SwapNames &names, bool staged, SignedCheck *check) {
  if (!check->inPlace) return true;
  FileStamp now;
  if (StampOf(check->held, &now) && SameStamp(now, check->hashed) &&
      StandsAt(names.newName, names.placed))
    return true;
  return Refuse(names, staged, check, kChangedAfterHash);
}

}  // namespace


bool InstallNewFile(const std::string &newFile, const std::string &targetFile,
                    std::string *keptOld, const PublisherKey *publisher, Version *version) {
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
  SignedCheck check;
  const bool signedUpdate = publisher != nullptr && publisher->asked;
  check.publisher = publisher;
  if (!TakeTempName(DirectoryPart(targetFile), TempPrefix(), &names.temp)) return false;
  if (signedUpdate ? !ReadySigned(identity, &names, &staged, &check) ||
                         !SignedStillHashed(names, staged, &check)
                   : !ReadyToMove(identity, &names, &staged))
    return false;
  if (signedUpdate && version != nullptr) *version = check.version;

  // From here a kill leaves a record that the next run heals from.
  OpenJournal(JournalMode::File, targetFile, names.temp, names.source, names.placed);
  FileMoves moves(names, staged);
  bool durable = false;
  const bool swapped = SwapIn(names, &moves, &durable);
  // Move 2 is done (or undone): the bytes hashed are in, or the old ones back.
  if (check.held != OS_INVALID_HANDLE_VALUE) os::CloseHandle(check.held);
  if (!swapped) return false;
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
