// widehost: a host that starts the updater the way most Windows programs
// start others, through the wide API, with a command line of any
// characters.  A command line handed over from Linux would be re-quoted and
// re-coded by Wine on the way, so the one to run comes from a file:
//
//   widehost FILE [MS [LOG]]
//
// FILE holds the command line in UTF-8 (a final line break is dropped).  It
// is started with CreateProcessW, no application name, inheriting nothing,
// in widehost's own working directory; widehost writes the child's pid and
// LF to "FILE.pid" and ends MS milliseconds later (default at once),
// without waiting for it.  With LOG, which is removed before the child
// starts, MS counts from the moment LOG holds three lines (after at most a
// minute of waiting for them): given the updater's "updatelog.txt", once
// the updater has found its host and checked its arguments, however slow
// the machine (as testhost --after).
//
// Exit code: 0 once the child is started, 2 on a usage error, 3 when FILE
// cannot be read or the child cannot be started (the reason goes to stderr).
// Windows only: built with -municode.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool ReadAll(const std::wstring &path, std::string *bytes) {
  FILE *f = _wfopen(path.c_str(), L"rb");
  if (!f) return false;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes->append(buffer, got);
  std::fclose(f);
  return true;
}

std::wstring Wide(const std::string &utf8) {
  if (utf8.empty()) return std::wstring();
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                  static_cast<int>(utf8.size()), nullptr, 0);
  if (units <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      &wide[0], units);
  return wide;
}

// Whether the file holds at least `lines` line breaks; read sharing
// everything, so that the writer's own opens never fail on it.
bool HasLines(const std::wstring &path, int lines) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buffer[4096];
  DWORD got = 0;
  int count = 0;
  while (count < lines && ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0)
    for (DWORD i = 0; i < got; ++i)
      if (buffer[i] == '\n') ++count;
  CloseHandle(h);
  return count >= lines;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: widehost FILE [MS [LOG]]\n");
    return 2;
  }
  if (argc == 4) DeleteFileW(argv[3]);
  std::wstring file = argv[1];
  std::string bytes;
  if (!ReadAll(file, &bytes)) {
    std::fprintf(stderr, "widehost: cannot read the command line file\n");
    return 3;
  }
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
  std::wstring command = Wide(bytes);
  if (command.empty()) {
    std::fprintf(stderr, "widehost: the command line is empty or not UTF-8\n");
    return 3;
  }
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &child)) {
    std::fprintf(stderr, "widehost: CreateProcessW failed with error %lu\n", GetLastError());
    return 3;
  }
  FILE *pid = _wfopen((file + L".pid").c_str(), L"wb");
  if (pid) {
    std::fprintf(pid, "%lu\n", child.dwProcessId);
    std::fclose(pid);
  }
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  if (argc == 4)
    for (int waited = 0; waited < 60000 && !HasLines(argv[3], 3); waited += 10) Sleep(10);
  if (argc >= 3) Sleep(static_cast<DWORD>(_wtol(argv[2])));
  return 0;
}
