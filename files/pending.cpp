#include "files/pending.h"

#include <cstdint>
#include <vector>

#include "common/side_names.h"
#include "common/text.h"
#include "files/durability.h"
#include "files/record_line.h"
#include "files/tree.h"
#include "platform/platform.h"

const char kPendingList[] = "pending-deletions";
const char kPendingLock[] = "pending-deletions.lock";
const char kPendingFresh[] = "pending-deletions.new";

namespace {

const char kHeading[] = "updater pending deletions 1";
const os::DWORD kAsItStands = os::FILE_FLAG_BACKUP_SEMANTICS | os::FILE_FLAG_OPEN_REPARSE_POINT;

bool ParseEntry(const std::string &line, PendingEntry *entry) {
  char tag = 0;
  PendingEntry read;
  if (!ParsePathLine(line, &tag, &read.identity, &read.path) || (tag != 'F' && tag != 'D'))
    return false;
  read.kind = tag == 'F' ? PendingKind::File : PendingKind::Folder;
  *entry = read;
  return true;
}

// What stands at path itself, a link never followed, and its information.
bool InformationAsItStands(const std::string &path, os::BY_HANDLE_FILE_INFORMATION *information) {
  os::HANDLE handle = os::CreateFileA(path.c_str(), 0, kShareAll, nullptr, os::OPEN_EXISTING,
                                      kAsItStands, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return false;
  const bool known = os::GetFileInformationByHandle(handle, information) != 0;
  os::CloseHandle(handle);
  return known;
}

// A name GetTempFileNameA makes with our prefix (three hex digits, "000"
// in a run, which draws once): four hex digits after it on Windows, one to
// four under Wine, which drops leading zeros; ".tmp" in either case.
bool IsPutAsideName(const std::string &bare) {
  if (bare.size() < 3 + 1 + 4 || bare.size() > 3 + 4 + 4) return false;
  const std::size_t digits = bare.size() - 4;
  for (std::size_t i = 0; i < digits; ++i)
    if (!side::IsHexDigit(bare[i])) return false;
  std::string tail = bare.substr(digits);
  for (char &c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".tmp";
}

// Whether path can be something a run of ours put aside: an absolute path
// on a local volume, named as our temporary names are, in a folder that no
// one but the user (and the administrator) may change, so that nothing
// can be put at its name between our look and our deletion.
bool MayBeOurs(const std::string &path) {
  if (path.empty() || path.find_first_of("\r\n") != std::string::npos || !OnLocalVolume(path) ||
      !IsPutAsideName(BareFileName(path)))
    return false;
  const std::string folder = ParentFolder(path);
  return folder != path && FolderIsKept(folder, true, kShareAll, nullptr);
}

// One entry worked off: true when it is done with (deleted, gone, or not
// to be touched), false when it stays for the next run.
bool WorkOff(const PendingEntry &entry) {
  if (!MayBeOurs(entry.path)) return true;
  const std::string &path = entry.path;
  if (entry.kind == PendingKind::Folder) {
    if (!StandsAt(path, entry.identity)) return true;
    // Only while it says that its deletion had begun, is the user's and no
    // run holds it; its age does not matter, the list has named it.
    RemoveLeftoverFolder(path, LeftoverFolder::Deleting, ~std::uint64_t(0));
    return !StandsAt(path, entry.identity);
  }
  os::HANDLE handle = os::CreateFileA(path.c_str(), os::GENERIC_READ, kShareAll, nullptr,
                                      os::OPEN_EXISTING, os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) {
    // Held by someone who shares no reading: it stays listed.  Anything
    // else at the name, or nothing, ends the entry.
    os::BY_HANDLE_FILE_INFORMATION information = {};
    return !InformationAsItStands(path, &information) ||
           !IsKind(information, PendingKind::File) || !SameFile(IdentityIn(information), entry.identity);
  }
  os::BY_HANDLE_FILE_INFORMATION information = {};
  bool done = true;
  if (os::GetFileInformationByHandle(handle, &information) &&
      IsKind(information, PendingKind::File) && SameFile(IdentityIn(information), entry.identity)) {
    const FileOwner owner = OwnerOfFile(handle);
    if (owner == FileOwner::Self || owner == FileOwner::Administrator) {
      // The old version may have been read-only; our handle shares
      // deletion, so the name goes while it is open.
      const os::DWORD attributes = information.dwFileAttributes;
      if (attributes & os::FILE_ATTRIBUTE_READONLY)
        os::SetFileAttributesA(path.c_str(), attributes & ~os::FILE_ATTRIBUTE_READONLY);
      done = os::DeleteFileA(path.c_str()) != 0;
      if (!done && (attributes & os::FILE_ATTRIBUTE_READONLY))
        os::SetFileAttributesA(path.c_str(), attributes);
    }
  }
  os::CloseHandle(handle);
  return done;
}

}  // namespace

bool IsKind(const os::BY_HANDLE_FILE_INFORMATION &information, PendingKind kind) {
  const os::DWORD a = information.dwFileAttributes;
  if (a & (os::FILE_ATTRIBUTE_REPARSE_POINT | os::FILE_ATTRIBUTE_DEVICE)) return false;
  return ((a & os::FILE_ATTRIBUTE_DIRECTORY) != 0) == (kind == PendingKind::Folder);
}

bool FolderIsKept(const std::string &folder, bool administratorToo, os::DWORD share,
                  os::HANDLE *held) {
  os::HANDLE handle = os::CreateFileA(folder.c_str(), os::GENERIC_READ, share, nullptr,
                                      os::OPEN_EXISTING, kAsItStands, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return false;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  const FileOwner owner = OwnerOfFile(handle);
  const bool kept = os::GetFileInformationByHandle(handle, &information) != 0 &&
                    IsKind(information, PendingKind::Folder) &&
                    (owner == FileOwner::Self ||
                     (administratorToo && owner == FileOwner::Administrator)) &&
                    !OthersMayChange(handle);
  if (kept && held != nullptr) {
    *held = handle;
  } else {
    os::CloseHandle(handle);
  }
  return kept;
}

PendingListState ReadUpTo(os::HANDLE file, std::size_t most, std::string *text) {
  char chunk[4096];
  for (;;) {
    os::DWORD got = 0;
    if (!os::ReadFile(file, chunk, sizeof chunk, &got, nullptr)) return PendingListState::Unusable;
    if (got == 0) return PendingListState::Read;
    text->append(chunk, got);
    // It may have grown since its size was asked.
    if (text->size() > most) return PendingListState::TooLarge;
  }
}

std::string PendingListText(const std::vector<PendingEntry> &entries) {
  std::string text = std::string(kHeading) + "\n";
  for (const PendingEntry &e : entries)
    text += PathLine(e.kind == PendingKind::File ? 'F' : 'D', e.identity, e.path);
  return text;
}

std::vector<PendingEntry> ParsePendingList(const std::string &text) {
  std::vector<PendingEntry> entries;
  const std::string heading = std::string(kHeading) + "\n";
  if (text.compare(0, heading.size(), heading) != 0) return entries;
  // A line counts only with its line feed: a cut one has none.
  for (std::size_t at = heading.size(), end; (end = text.find('\n', at)) != std::string::npos;
       at = end + 1) {
    PendingEntry entry;
    if (entries.size() < kPendingMostEntries && ParseEntry(text.substr(at, end - at), &entry))
      entries.push_back(entry);
  }
  return entries;
}

bool PutOffDeletion(const std::string &path, PendingKind kind) {
  std::vector<char> room(kPathRoom, '\0');
  const os::DWORD length = os::GetFullPathNameA(path.c_str(), kPathRoom, room.data(), nullptr);
  if (length == 0 || length >= kPathRoom) return false;
  PendingEntry entry;
  entry.kind = kind;
  entry.path.assign(room.data(), length);
  os::BY_HANDLE_FILE_INFORMATION information = {};
  if (!MayBeOurs(entry.path) || !InformationAsItStands(entry.path, &information) ||
      !IsKind(information, kind))
    return false;
  entry.identity = IdentityIn(information);

  PendingListAccess access;
  if (!access.Open(true, false)) return false;
  std::string text;
  const PendingListState state = access.Read(&text);
  if (state == PendingListState::Unusable) return false;
  std::vector<PendingEntry> entries;
  // A name put aside again: what stood there before is gone from it.
  for (const PendingEntry &e : ParsePendingList(text))
    if (e.path != entry.path) entries.push_back(e);
  if (entries.size() >= kPendingMostEntries) return false;
  entries.push_back(entry);
  return access.Replace(PendingListText(entries));
}

void WorkOffPendingDeletions() {
  // Nothing listed: nothing is made, not even the folder.
  PendingListAccess access;
  if (!access.Open(false, true)) return;
  std::string text;
  const PendingListState state = access.Read(&text);
  if (state == PendingListState::Missing || state == PendingListState::Unusable) return;
  // One too large to be ours is dropped unread: nothing it names is
  // touched.
  const std::vector<PendingEntry> entries = ParsePendingList(text);
  std::vector<PendingEntry> kept;
  for (const PendingEntry &entry : entries)
    if (!WorkOff(entry)) kept.push_back(entry);
  const std::string rest = PendingListText(kept);
  if (rest != text) access.Replace(rest);
}
