#include "files/swap.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/string_list.h"
#include "common/text.h"
#include "files/owners.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

// The process-wide pseudo-random generator: a linear congruential one whose
// seed starts at 0 and is never set from anything.
std::uint32_t RandomSeed = 0;

std::uint32_t RandomBelow(std::uint32_t range) {
  RandomSeed = RandomSeed * 134775813u + 1u;
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(range) * RandomSeed) >> 32);
}

std::string TempPrefix() {
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%03X", static_cast<unsigned>(RandomBelow(4095)));
  return prefix;
}

const os::DWORD kShareAll = os::FILE_SHARE_READ | os::FILE_SHARE_WRITE | os::FILE_SHARE_DELETE;

// A folder as CreateFileA takes it: "." for the current one, and behind a
// bare drive, for "C:" alone would name the drive's current folder only by
// luck of the parser.
std::string FolderPath(const std::string &directory) {
  if (directory.empty() || directory.back() == ':') return directory + ".";
  return directory;
}

// Makes what was written to path durable.  Windows flushes only through a
// handle that may write: a path that cannot be opened so is left as it is.
// False only when a flush was made and failed.
bool FlushIfWritable(const std::string &path, bool folder) {
  os::HANDLE handle = os::CreateFileA(
      path.c_str(), os::GENERIC_WRITE, kShareAll, nullptr, os::OPEN_EXISTING,
      folder ? os::FILE_FLAG_BACKUP_SEMANTICS : os::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return true;
  bool flushed = os::FlushFileBuffers(handle) != 0;
  os::CloseHandle(handle);
  return flushed;
}

// Whether file and folder are known to lie on different volumes, where the
// move would have to copy.  Unknown counts as the same: the move then may
// still copy, with write-through asked.
bool OnOtherVolume(const std::string &file, const std::string &folder) {
  FileIdentity a, b;
  return IdentityOf(file, &a) && IdentityOf(folder, &b) && a.volume != b.volume;
}

// Copies source to staging, a name this call makes, and flushes the copy.
// On any failure the copy is removed and nothing else has changed.
bool CopyToStaging(const std::string &source, const std::string &staging) {
  // No one may write the source while it is copied, or the copy could be
  // torn.
  os::HANDLE in = os::CreateFileA(source.c_str(), os::GENERIC_READ, os::FILE_SHARE_READ, nullptr,
                                  os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == OS_INVALID_HANDLE_VALUE) return false;
  // CREATE_NEW never takes over a name someone else put there, nor follows
  // a link; the source as template gives the copy its attributes.
  os::HANDLE out = os::CreateFileA(staging.c_str(), os::GENERIC_WRITE, 0, nullptr, os::CREATE_NEW,
                                   os::FILE_ATTRIBUTE_NORMAL, in);
  if (out == OS_INVALID_HANDLE_VALUE) {
    os::CloseHandle(in);
    return false;
  }
  bool copied = true;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    os::DWORD got = 0, put = 0;
    if (!os::ReadFile(in, buffer.data(), static_cast<os::DWORD>(buffer.size()), &got, nullptr)) {
      copied = false;
      break;
    }
    if (got == 0) break;
    if (!os::WriteFile(out, buffer.data(), got, &put, nullptr) || put != got) {
      copied = false;
      break;
    }
  }
  copied = copied && os::FlushFileBuffers(out) != 0;
  os::CloseHandle(out);
  os::CloseHandle(in);
  if (!copied) os::DeleteFileA(staging.c_str());
  return copied;
}

// The lines and the clean-up of a swap that stops before anything moved:
// a failed move 1, or a failed flush, which guards it.
void FailMove1(const std::string &targetFile, const std::string &tempFile) {
  WriteLog("ERROR: Cant rename file: " + LogText(targetFile) + " to " + LogText(tempFile), false);
  StringList owners;
  if (ListFileOwners(BareFileName(targetFile), &owners)) {
    WriteLog("ERROR: Processes owning the target file:", false);
    WriteLog(GetText(owners), false);
  }
  os::DeleteFileA(tempFile.c_str());
}

}  // namespace

bool IdentityOf(const std::string &path, FileIdentity *identity) {
  os::HANDLE handle = os::CreateFileA(path.c_str(), 0, kShareAll, nullptr, os::OPEN_EXISTING,
                                      os::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return false;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  bool known = os::GetFileInformationByHandle(handle, &information) != 0;
  os::CloseHandle(handle);
  if (!known) return false;
  identity->volume = information.dwVolumeSerialNumber;
  identity->indexHigh = information.nFileIndexHigh;
  identity->indexLow = information.nFileIndexLow;
  return true;
}

bool SameFile(const FileIdentity &a, const FileIdentity &b) {
  return a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow;
}

// A leading "~" keeps it from ever looking like the "000" name of an old
// file, whatever the target is called.
std::string StagingName(const std::string &targetFile) {
  return DirectoryPart(targetFile) + "~" + BareFileName(targetFile) + ".updater-staging";
}

bool InstallNewFile(const std::string &newFile, const std::string &targetFile) {
  if (!FileIsPresent(newFile)) {
    WriteLog(" ERROR: " + LogText(newFile) + " does not exist.", false);
    return false;
  }

  std::string directory = DirectoryPart(targetFile);
  // A copy left by a run that was stopped part way.  One that a live run is
  // still writing is held open without delete sharing, so it stays.
  const std::string staging = StagingName(targetFile);
  if (staging != newFile) os::DeleteFileA(staging.c_str());

  char name[kPathRoom] = {};  // MAX_PATH characters in UTF-8, not 260 bytes
  if (os::GetTempFileNameA(directory.c_str(), TempPrefix().c_str(), 0, name) == 0) {
    // No name, nothing to move onto: leave every file where it is.  An empty
    // directory part is the current folder, which is where the name was
    // asked for.
    WriteLog("ERROR: Cant create a temporary file in: " +
                 (directory.empty() ? "." : LogText(directory)),
             false);
    return false;
  }
  std::string tempFile(name, strnlen(name, sizeof name));

  // The target's name is free only between move 1 and move 2, so all that
  // is slow comes first: the new file made durable, or, from another volume,
  // copied beside the target and the copy made durable.  A power cut after
  // the moves must find the new file's bytes, which the host wrote without
  // a flush.
  std::string source = newFile;
  const bool staged = OnOtherVolume(newFile, FolderPath(directory));
  if (staged) {
    if (!CopyToStaging(newFile, staging)) {
      WriteLog("ERROR: Cant rename: " + LogText(newFile) + " to: " + LogText(targetFile), false);
      os::DeleteFileA(tempFile.c_str());
      return false;
    }
    source = staging;
  } else if (!FlushIfWritable(newFile, false)) {
    FailMove1(targetFile, tempFile);
    return false;
  }

  if (!os::MoveFileExA(targetFile.c_str(), tempFile.c_str(), os::MOVEFILE_REPLACE_EXISTING)) {
    if (staged) os::DeleteFileA(staging.c_str());
    FailMove1(targetFile, tempFile);
    return false;
  }
  WriteLog("SUCCESS: Renamed: " + LogText(targetFile) + " to " + LogText(tempFile), false);

  // Never drop the copy that MoveFileA allows: a volume can hide behind a
  // folder (a mount point) where no check sees it.
  if (!os::MoveFileExA(source.c_str(), targetFile.c_str(),
                       os::MOVEFILE_COPY_ALLOWED | os::MOVEFILE_WRITE_THROUGH)) {
    WriteLog("ERROR: Cant rename: " + LogText(newFile) + " to: " + LogText(targetFile), false);
    if (!os::MoveFileExA(tempFile.c_str(), targetFile.c_str(), os::MOVEFILE_REPLACE_EXISTING))
      WriteLog("ERROR: Cant rename: " + LogText(tempFile) + " back to: " + LogText(targetFile),
               false);
    if (staged) os::DeleteFileA(staging.c_str());
    return false;
  }
  // The new name must be on disk before the old file may go: a lost rename
  // after a kept deletion would leave nothing at the target.
  bool durable = FlushIfWritable(FolderPath(directory), true);
  const std::string newDirectory = DirectoryPart(newFile);
  if (durable && !staged && newDirectory != directory)
    durable = FlushIfWritable(FolderPath(newDirectory), true);
  WriteLog("SUCCESS: Renamed: " + LogText(newFile) + " to: " + LogText(targetFile), false);
  if (!durable) {
    // Neither deleted nor registered: a registration would delete it at the
    // next start even if the rename was lost.
    WriteLog("ERROR: Cant delete old file: " + LogText(tempFile), false);
    return true;
  }
  if (staged) os::DeleteFileA(newFile.c_str());

  if (os::DeleteFileA(tempFile.c_str())) {
    WriteLog("SUCCESS: Deleted old file: " + LogText(tempFile), false);
    return true;
  }
  WriteLog("ERROR: Cant delete old file: " + LogText(tempFile), false);
  StringList owners;
  ListFileOwners(BareFileName(tempFile), &owners);
  WriteLog("ERROR: Processes owning this file:", false);
  WriteLog(GetText(owners), false);
  WriteLog("DEBUG: Registering the file " + LogText(tempFile) +
               " to be deleted when the system reboots",
           false);
  os::MoveFileExA(tempFile.c_str(), nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT);
  return true;
}
