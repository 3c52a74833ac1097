// The contract's world on real files: a fresh folder under the temporary
// folder, on Linux and under Wine alike.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "check.h"
#include "common/paths.h"
#include "platform/platform.h"
#include "world.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <vector>

namespace fs = std::filesystem;

namespace contract {
namespace {
fs::path scratch, other;
#ifndef _WIN32
// The processes that hold locks for LockAsAnother, each told to end by the
// close of its pipe.
struct Locker {
  pid_t pid;
  int done;
};
std::vector<Locker> lockers;
#endif

std::string Quote(const std::string &text) { return "\"" + text + "\""; }

#ifdef _WIN32
// The Unix name of a path, from Wine's own export; empty when not had.
std::string UnixPath(const std::string &path) {
  typedef char *(CDECL * ToUnix)(LPCWSTR);
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  typedef void (*AnyProc)();  // the one cast between function types allowed
  ToUnix toUnix = kernel ? reinterpret_cast<ToUnix>(reinterpret_cast<AnyProc>(
                               GetProcAddress(kernel, "wine_get_unix_file_name")))
                         : nullptr;
  std::vector<wchar_t> wide(path.size() + 1);
  if (toUnix == nullptr ||
      MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), static_cast<int>(wide.size())) == 0)
    return "";
  char *unix = toUnix(wide.data());
  if (unix == nullptr) return "";
  std::string result = unix;
  HeapFree(GetProcessHeap(), 0, unix);
  return result;
}

// The immutable attribute set (+i) or cleared (-i) on path by the Unix
// script that the launcher names (stand_in.sh): Wine starts a Unix program
// as it is, but gives no handle to wait on, so the script makes a marker
// beside the file when it is done.  True once the marker is there.
bool StandIn(const std::string &flag, const std::string &path) {
  const char *script = std::getenv("CONTRACT_STAND_IN");
  std::string marker = path + ".stand-in";
  std::string unixPath = UnixPath(path), unixMarker = UnixPath(marker);
  if (script == nullptr || *script == '\0' || unixPath.empty() || unixMarker.empty()) return false;
  std::string line = Quote(script) + " " + flag + " " + Quote(unixPath) + " " + Quote(unixMarker);
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  bool done = false;
  for (int i = 0; i < 300 && !done; ++i) {
    done = GetFileAttributesA(marker.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!done) Sleep(100);
  }
  DeleteFileA(marker.c_str());
  return done;
}

std::vector<std::string> immutable;  // cleared again by Cleanup
#endif

// What each variable set through SetVariable held before the promise
// (null: unset), put back by Cleanup: promises share a process.
std::map<std::string, std::unique_ptr<std::string>> setAside;

void PutVariable(const char *name, const std::string *value) {
#ifdef _WIN32
  // The C runtime's copy, which getenv reads, follows only its own calls;
  // they set the process's too, where "NAME=" removes the variable: a value
  // of nothing is set in the process's own after it.
  _putenv((std::string(name) + "=" + (value ? *value : std::string())).c_str());
  SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
#else
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
#endif
}

}  // namespace

std::string Scratch() {
  fs::path base = fs::temp_directory_path();
  // Many contract processes start at once, and a name that another one
  // makes, or removes again, meanwhile is passed over, never an error.
  unsigned n = std::random_device()();
  for (int tries = 0;; ++tries, ++n) {
    fs::path candidate = base / ("contract-" + std::to_string(n));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      scratch = candidate;
      break;
    }
    if (tries == 10000) throw std::runtime_error("no scratch folder could be made in " + base.string());
  }
#ifndef _WIN32
  // Deletions put off to the next start are listed under the state folder:
  // the scratch one, not the user's.
  setenv("XDG_STATE_HOME", (scratch / "state").c_str(), 1);
#endif
  return scratch.string() + static_cast<char>(fs::path::preferred_separator);
}

void Cleanup() {
#ifndef _WIN32
  for (const Locker &l : lockers) {
    close(l.done);
    if (l.pid > 0) waitpid(l.pid, nullptr, 0);
  }
  lockers.clear();
#endif
  for (const auto &variable : setAside) PutVariable(variable.first.c_str(), variable.second.get());
  setAside.clear();
  if (scratch.empty()) return;
#ifdef _WIN32
  for (const std::string &path : immutable) StandIn("-i", path);
  immutable.clear();
#endif
  std::error_code ignored;
  // Write bits back first, or Windows would not remove a read-only file.
  for (const auto &entry : fs::recursive_directory_iterator(scratch, ignored))
    fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ignored);
  fs::remove_all(scratch, ignored);
  scratch.clear();
  if (!other.empty()) fs::remove_all(other, ignored);
  other.clear();
}

std::string OtherVolume() {
#ifdef _WIN32
  return std::string();
#else
  struct stat here, shm;
  char pattern[] = "/dev/shm/contract-other.XXXXXX";
  if (stat(scratch.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || mkdtemp(pattern) == nullptr)
    return std::string();
  other = pattern;
  return other.string() + "/";
#endif
}

void PutFile(const std::string &path, const std::string &content) {
  std::ofstream(path, std::ios::binary) << content;
}
void PutFolder(const std::string &path) { fs::create_directory(path); }
void MakeReadOnly(const std::string &path) {
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}
void MakeUnwritable(const std::string &path) {
  MakeReadOnly(path);
#ifdef _WIN32
  if (!WineAsRoot()) return;
  if (StandIn("+i", path)) {
    immutable.push_back(path);
    return;
  }
  std::string why = "Wine run as root writes a file without write bits, and its stand-in, "
                    "chattr +i, could not be set on " + path;
  const char *ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") throw std::runtime_error(why);
  throw Skipped{why};
#endif
}
bool DateFile(const std::string &path, long long seconds) {
  std::error_code error;
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(seconds),
                      error);
  return !error;
}
bool Present(const std::string &path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}
std::string Read(const std::string &path) {
  if (!Present(path)) return "<missing>";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

// A copy of this program at `path`, which runs as a child (see main.cpp).
void CopySelf(const std::string &path) {
  if (Present(path)) return;
  fs::copy_file(ModuleFileName(), path);
}

}  // namespace

std::unique_ptr<std::string> SetVariable(const char *name, const std::string *value) {
  std::unique_ptr<std::string> before;
  if (const char *old = std::getenv(name)) before.reset(new std::string(old));
  if (setAside.count(name) == 0)
    setAside[name].reset(before ? new std::string(*before) : nullptr);
  PutVariable(name, value);
  return before;
}

std::string ChildProgram() { return (scratch / "child.exe").string(); }

std::string ChildCommand(const std::string &what) {
  CopySelf(ChildProgram());
  return Quote(ChildProgram()) + " --child " + what;
}

std::string Interpreter() {
  const char *comSpec = std::getenv("ComSpec");
  if (comSpec != nullptr && *comSpec != '\0') return comSpec;
  return "C:\\windows\\system32\\cmd.exe";
}

std::string ShellProgram(const std::string &marker) {
  fs::create_directory(scratch / "shell app");
  std::string program = (scratch / "shell app" / "app.exe").string();
  CopySelf(program);
  // Inherited by whatever the shell starts from here on, until it has run.
  SetVariable("CONTRACT_SHELL_MARKER", &marker);
  return program;
}

// Started by the shell, the program runs on its own time: under Wine on a
// loaded machine a start can take seconds.
bool ShellProgramRan(const std::string &, const std::string &marker) {
  bool ran = false;
  for (int i = 0; i < 400 && !ran; ++i) {  // forty seconds at most
    ran = Present(marker) && Read(marker) == "ran";
    if (!ran) os::Sleep(100);
  }
  SetVariable("CONTRACT_SHELL_MARKER", nullptr);
  return ran;
}

bool ShellProgramRanIn(const std::string &program, const std::string &folder,
                       const std::string &marker) {
  return ShellProgramRan(program, (fs::path(folder) / marker).string());
}

std::vector<std::string> ShellProgramArguments(const std::string &, const std::string &marker) {
  std::vector<std::string> arguments;
  std::string text;
  for (int i = 0; i < 400; ++i) {  // forty seconds at most
    text = Present(marker) ? Read(marker) : std::string();
    if (text.rfind("ran", 0) == 0) break;
    os::Sleep(100);
  }
  SetVariable("CONTRACT_SHELL_MARKER", nullptr);
  if (text.rfind("ran", 0) != 0) return arguments;
  for (std::size_t at = text.find('\n'); at != std::string::npos;) {
    const std::size_t next = text.find('\n', at + 1);
    arguments.push_back(text.substr(at + 1, next == std::string::npos ? std::string::npos
                                                                      : next - at - 1));
    at = next;
  }
  return arguments;
}

bool PutLink(const std::string &link, const std::string &target) {
#ifdef _WIN32
  // Wine makes no link for a Windows program unless it implements the call;
  // a call that says yes and makes nothing counts as no.
  typedef BOOLEAN(WINAPI * MakeLink)(LPCSTR, LPCSTR, DWORD);
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  typedef void (*AnyProc)();  // the one cast between function types allowed
  MakeLink make = kernel ? reinterpret_cast<MakeLink>(reinterpret_cast<AnyProc>(
                               GetProcAddress(kernel, "CreateSymbolicLinkA")))
                         : nullptr;
  if (make == nullptr || !make(link.c_str(), target.c_str(), 0)) return false;
  std::error_code ignored;
  return fs::is_symlink(fs::symlink_status(link, ignored));
#else
  return symlink(target.c_str(), link.c_str()) == 0;
#endif
}

#ifdef _WIN32
bool PutHardLink(const std::string &, const std::string &) { return false; }
bool PutFifo(const std::string &) { return false; }
bool GiveAway(const std::string &) { return false; }
bool LockAsAnother(const std::string &) { return false; }
#else
// A child holds the locks and waits for its end of a pipe to close; it is
// told to go by Cleanup, which closes this side.
bool LockAsAnother(const std::string &path) {
  int ready[2], done[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(done[1]);
    // Another locker's end would keep that one waiting for ever.
    for (const Locker &l : lockers) close(l.done);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
              fcntl(fd, F_OFD_SETLK, &whole) == 0;
    char answer = ok ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    char ignored;
    while (read(done[0], &ignored, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char answer = 'n';
  bool ok = pid > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
  close(ready[0]);
  lockers.push_back({pid, done[1]});
  return ok;
}
bool PutHardLink(const std::string &link, const std::string &target) {
  return ::link(target.c_str(), link.c_str()) == 0;
}
bool PutFifo(const std::string &path) { return mkfifo(path.c_str(), 0666) == 0; }
// nobody's uid, which no test runs as.
bool GiveAway(const std::string &path) {
  return geteuid() == 0 && lchown(path.c_str(), 65534, 65534) == 0;
}
#endif

bool HoldInAnotherProcess(const std::string &, unsigned long *) { return false; }
bool CurrentFolderOfAnotherProcess(const std::string &) { return false; }
#ifdef _WIN32
bool AsStandardUser() { return false; }
#else
bool AsStandardUser() { return true; }
#endif

#ifdef _WIN32
bool IsLinux() { return false; }
bool IsWine() { return true; }
// The launcher hands the Unix user's id in (see CMakeLists.txt).
bool WineAsRoot() {
  const char *uid = std::getenv("CONTRACT_UNIX_UID");
  return uid != nullptr && std::string(uid) == "0";
}
#else
bool IsLinux() { return true; }
bool IsWine() { return false; }
bool WineAsRoot() { return false; }
#endif

}  // namespace contract
