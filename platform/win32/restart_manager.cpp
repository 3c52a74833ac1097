/*
 * Asks the Restart Manager which processes use a set of files. Bind loads rstrtmgr.dll once, from
 * the system folder, and looks up four session functions. Holders opens a session, registers the
 * names in batches, and fetches the process list, enlarging its buffer when told it is short. Once
 * a session has started, it is always ended.
 */
#include "platform/win32/restart_manager.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <restartmanager.h>

#include "platform/win32/lookup.h"

#include <algorithm>

namespace {

typedef DWORD(WINAPI *StartProc)(DWORD *, DWORD, WCHAR *);
typedef DWORD(WINAPI *EndProc)(DWORD);
typedef DWORD(WINAPI *RegisterProc)(DWORD, UINT, LPCWSTR *, UINT, RM_UNIQUE_PROCESS *, UINT,
                                    LPCWSTR *);
typedef DWORD(WINAPI *GetListProc)(DWORD, UINT *, UINT *, RM_PROCESS_INFO *, DWORD *);

// lookedUp marks that binding was tried; each pointer stays null when its function, or the DLL
// itself, was not found.
struct Bound {
  bool lookedUp = false;
  StartProc start = nullptr;
  EndProc end = nullptr;
  RegisterProc registerResources = nullptr;
  GetListProc getList = nullptr;
};

using win32::Lookup;

// From the system's own folder by its full path: a DLL of that name beside
// the program must not be what is loaded.  Bound at first use, so that a
// Windows without it still runs the program.
const Bound &Bind() {
  static Bound rm;
  if (rm.lookedUp) return rm;
  rm.lookedUp = true;
  const wchar_t name[] = L"\\rstrtmgr.dll";
  // The room is MAX_PATH plus the name with its NUL (14 wide characters). For a system folder of
  // length 19, the name is copied into slots 19 to 32, with the NUL last.
  wchar_t path[MAX_PATH + sizeof name / sizeof name[0]] = {};
  // The result is the length without NUL when the path fits, or the size needed when it does not;
  // anything at or past MAX_PATH is refused.
  UINT length = GetSystemDirectoryW(path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return rm;
  for (std::size_t i = 0; i < sizeof name / sizeof name[0]; ++i) path[length + i] = name[i];
  // A null module from a failed load makes Lookup give null, so all four pointers stay null.
  HMODULE module = LoadLibraryW(path);
  rm.start = Lookup<StartProc>(module, "RmStartSession");
  rm.end = Lookup<EndProc>(module, "RmEndSession");
  rm.registerResources = Lookup<RegisterProc>(module, "RmRegisterResources");
  rm.getList = Lookup<GetListProc>(module, "RmGetList");
  return rm;
}

}  // namespace

namespace restart_manager {

bool Holders(const std::vector<const wchar_t *> &files, std::vector<unsigned long> *pids) {
  const Bound &rm = Bind();
  // Refused before a session exists, so no session is left open.
  if (!rm.start || !rm.end || !rm.registerResources || !rm.getList) return false;
  pids->clear();
  std::vector<LPCWSTR> names(files.begin(), files.end());
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (rm.start(&session, 0, key) != ERROR_SUCCESS) return false;
  bool known = false;
  // A session takes the files in batches as well as at once.
  const std::size_t kBatch = 1000;
  bool registered = true;
  // Stops at the first batch refused. For 2500 files, this gives batches of 1000, 1000 and 500.
  for (std::size_t at = 0; at < names.size() && registered; at += kBatch) {
    UINT count = static_cast<UINT>(std::min(kBatch, names.size() - at));
    registered = rm.registerResources(session, count, names.data() + at, 0, nullptr, 0, nullptr) ==
                 ERROR_SUCCESS;
  }
  if (registered) {
    // Starts with room for 16. Each ERROR_MORE_DATA answer resizes to needed plus 16, for
    // processes that start between calls. After four rounds without a full answer, known stays
    // false.
    std::vector<RM_PROCESS_INFO> found(16);
    for (int round = 0; round < 4 && !known; ++round) {
      UINT needed = 0, count = static_cast<UINT>(found.size());
      DWORD reasons = 0;
      DWORD result = rm.getList(session, &needed, &count, found.data(), &reasons);
      if (result == ERROR_MORE_DATA) {
        found.resize(needed + 16);
        continue;
      }
      if (result != ERROR_SUCCESS) break;
      // count now holds the number of entries written, not the room offered.
      for (UINT i = 0; i < count; ++i) pids->push_back(found[i].Process.dwProcessId);
      known = true;
    }
  }
  rm.end(session);
  return known;
}

}  // namespace restart_manager
