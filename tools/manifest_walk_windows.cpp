// The manifest tool's walk on Windows: the wide calls, so that any name
// the folder holds is listed, written in the manifest as UTF-8 (what the
// updater's 8-bit calls see, under its UTF-8 code page).  A Windows release
// holds no link or junction (the updater cannot copy one), so the walk
// refuses any reparse point rather than list or follow it.  The mode is
// what Windows keeps of one: a file 0444 with the read-only attribute, else
// 0644; a folder 0755.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "files/manifest.h"
#include "files/signature.h"
#include "tools/manifest_walk.h"

namespace {

// Length -1 makes the count include the terminating null, which resize then removes; a failed
// conversion gives an empty string, which WalkFolder refuses as no folder.
std::wstring Wide(const std::string &text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], size);
  wide.resize(static_cast<std::size_t>(size) - 1);
  return wide;
}

// The name in UTF-8; false for a name that is no Unicode text (a lone
// surrogate), which no UTF-8 path can name.
bool Narrow(const std::wstring &wide, std::string *text) {
  // WC_ERR_INVALID_CHARS makes a lone surrogate fail instead of becoming U+FFFD, which would
  // otherwise let two different names turn into the same text.
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.c_str(), -1, nullptr, 0,
                                       nullptr, nullptr);
  if (size <= 0) return false;
  text->assign(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.c_str(), -1, &(*text)[0], size, nullptr,
                      nullptr);
  text->resize(static_cast<std::size_t>(size) - 1);
  return true;
}

std::string Why(const std::string &path, const std::string &what) {
  return (path.empty() ? std::string(".") : path) + ": " + what;
}

// Reads GetLastError when called, so it must come straight after the failing call.
std::string ErrorText() { return "error " + std::to_string(GetLastError()); }

bool HashFile(const std::wstring &path, SeenEntry *entry) {
  // FILE_SHARE_READ shuts out any writer while the file is hashed; FILE_FLAG_OPEN_REPARSE_POINT
  // opens an entry that became a link after the listing as itself, not its target.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FileHash hash;
  StartFileHash(&hash);
  std::vector<char> chunk(1 << 16);
  std::uint64_t size = 0;
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    AddToFileHash(&hash, chunk.data(), got);
    size += got;
  }
  // Closed on both the error path and the normal one; the digest and size are still set when the
  // read fails, but the false result makes Walk drop the entry.
  CloseHandle(file);
  FinishFileHash(&hash, entry->digest);
  entry->size = size;
  return ok;
}

bool Walk(const std::wstring &folder, const std::string &below, std::vector<SeenEntry> *entries,
          std::string *error) {
  WIN32_FIND_DATAW found;
  // The pattern "\*" lists every name in the folder, including "." and "..", which are dropped
  // below.
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    *error = Why(below, "cannot be listed: " + ErrorText());
    return false;
  }
  // The whole listing is collected first, so the search handle is closed before any recursion
  // opens another.
  std::vector<WIN32_FIND_DATAW> listed;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") listed.push_back(found);
  } while (FindNextFileW(search, &found));
  // FindNextFileW ends by failing; only ERROR_NO_MORE_FILES means the listing is complete.
  const DWORD ended = GetLastError();
  FindClose(search);
  if (ended != ERROR_NO_MORE_FILES) {
    *error = Why(below, "cannot be listed: error " + std::to_string(ended));
    return false;
  }
  // Names are sorted by their UTF-8 bytes, not their UTF-16 units, which gives the same byte order
  // as the Linux walk.
  std::vector<std::pair<std::string, WIN32_FIND_DATAW>> named;
  for (const WIN32_FIND_DATAW &f : listed) {
    std::string name;
    if (!Narrow(f.cFileName, &name)) {
      *error = Why(below, "holds a name that is not Unicode text");
      return false;
    }
    named.emplace_back(name, f);
  }
  std::sort(named.begin(), named.end(),
            [](const std::pair<std::string, WIN32_FIND_DATAW> &a,
               const std::pair<std::string, WIN32_FIND_DATAW> &b) { return a.first < b.first; });
  for (const auto &n : named) {
    const std::string &name = n.first;
    const DWORD attributes = n.second.dwFileAttributes;
    if (below.empty() && (name == kManifestName || name == kManifestSignatureName)) continue;
    SeenEntry entry;
    entry.path = below.empty() ? name : below + "/" + name;
    if (!ManifestPathIsValid(entry.path)) {
      *error = Why(entry.path, "a name a manifest cannot carry (a control character)");
      return false;
    }
    // The attributes come from the listing, not from a fresh look; a reparse point is refused
    // rather than listed or followed.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      *error = Why(entry.path, "a link or junction: a Windows release holds none");
      return false;
    }
    if (attributes & FILE_ATTRIBUTE_DEVICE) {
      *error = Why(entry.path, "a device: no release holds one");
      return false;
    }
    // The path is built from the wide name as listed, so no name depends on the UTF-8 text
    // converting back.
    const std::wstring path = folder + L"\\" + n.second.cFileName;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      entry.kind = EntryKind::Folder;
      // Folders always record 0755, since Windows keeps no mode for them.
      entry.mode = 0755;
      entries->push_back(entry);
      if (!Walk(path, entry.path, entries, error)) return false;
      continue;
    }
    entry.kind = EntryKind::File;
    // Only the read-only attribute reaches the mode, so every file records either 0444 or 0644.
    entry.mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
    if (!HashFile(path, &entry)) {
      *error = Why(entry.path, "cannot be read: " + ErrorText());
      return false;
    }
    entries->push_back(entry);
  }
  return true;
}

// The folder as given, without the separators at its end (a drive's root
// keeps its own).
std::wstring Root(const std::string &root) {
  // Trailing separators are stripped unless one directly follows a colon: "D:\release\\" becomes
  // "D:\release".
  std::wstring wide = Wide(root);
  while (wide.size() > 1 && (wide.back() == L'\\' || wide.back() == L'/') &&
         wide[wide.size() - 2] != L':')
    wide.pop_back();
  if (!wide.empty() && (wide.back() == L'\\' || wide.back() == L'/')) wide.pop_back();
  return wide;
}

}  // namespace

bool WalkFolder(const std::string &root, std::vector<SeenEntry> *entries, std::string *error) {
  const std::wstring folder = Root(root);
  // The root must exist and be a folder; an empty result from Wide fails here as well.
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (folder.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = root + ": not a folder";
    return false;
  }
  return Walk(folder, std::string(), entries, error);
}

bool WriteManifest(const std::string &root, const std::string &text, std::string *error) {
  const std::wstring path = Root(root) + L"\\" + Wide(kManifestName);
  // Share mode 0 keeps every other open out while the manifest is written; CREATE_ALWAYS replaces
  // a manifest already there.
  HANDLE out = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  // A single WriteFile must write every byte, and the buffers are flushed before success is
  // reported.
  const bool ok = out != INVALID_HANDLE_VALUE &&
                  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && FlushFileBuffers(out);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!ok) *error = root + "\\" + kManifestName + ": cannot be written: " + ErrorText();
  return ok;
}
