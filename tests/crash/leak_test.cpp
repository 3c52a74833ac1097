// Leaks of descriptors and processes on the posix backend.
//
// Descriptors: each operation of the logic and the backend runs in this
// process, on real files and real processes, once per path it can take
// (successes and every failure that real files provoke), and the entries of
// /proc/self/fd and the count of the backend's live handles after it must be
// exactly those before it; no new zombie child may be left either.
//
// Processes: the real updater runs a whole update, started by testhost,
// with an old file that another process holds, so that the owner report
// runs "handle.exe".  This process is a child subreaper, so whatever the
// run leaves behind is adopted here and seen: afterwards nothing of the run
// may live or wait to be reaped but the tool, when the capture's bound left
// it running, and what the updater launched (the recorder, which ends by
// itself).
//
// The logs and "handle.exe" belong beside the executable, so main first
// copies this program into a fresh folder and runs the copy from there.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/modes.h"
#include "common/paths.h"
#include "common/string_list.h"
#include "files/owners.h"
#include "files/swap.h"
#include "log/date_time.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "process/parent.h"
#include "pinned.h"

namespace fs = std::filesystem;

namespace {

// A held file is pinned (immutable), which needs root; CI runs as root.
bool CanPin(const char *name) {
  if (geteuid() == 0) return true;
  if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
    ADD_FAILURE() << name << ": CI runs as root, and a pinned file needs root";
  std::printf("  %s: skipped, a pinned (immutable) file needs root\n", name);
  return false;
}

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ReadAll(const fs::path &path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return bytes;
}

void WriteAll(const fs::path &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// The open descriptors, each with the identity of what it points at (its
// path can change under it: a file inherited from the test runner may be
// renamed meanwhile) and, for the messages, that path.
struct Fd {
  std::string identity, path;
  bool operator==(const Fd &other) const { return identity == other.identity; }
};

std::map<int, Fd> OpenFds() {
  std::map<int, Fd> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = dirfd(dir);
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[4096];
    ssize_t n = readlinkat(own, entry->d_name, target, sizeof target - 1);
    struct stat st;
    std::string identity = fstat(fd, &st) == 0
                               ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                               : "?";
    fds[fd] = {identity, n < 0 ? "?" : std::string(target, static_cast<std::size_t>(n))};
  }
  closedir(dir);
  return fds;
}

std::string Describe(const std::map<int, Fd> &fds) {
  std::string text;
  for (auto &f : fds) text += std::to_string(f.first) + " -> " + f.second.path + "\n";
  return text;
}

struct ProcInfo {
  pid_t pid = 0, ppid = 0;
  char state = '?';
  std::string comm;
};

bool ReadProc(pid_t pid, ProcInfo *info) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  std::size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
    return false;
  info->pid = pid;
  info->comm = stat.substr(open + 1, close - open - 1);
  info->state = stat[close + 2];
  info->ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
  return true;
}

std::vector<ProcInfo> AllProcesses() {
  std::vector<ProcInfo> all;
  DIR *dir = opendir("/proc");
  if (dir == nullptr) return all;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    ProcInfo info;
    if (ReadProc(static_cast<pid_t>(std::atol(entry->d_name)), &info)) all.push_back(info);
  }
  closedir(dir);
  return all;
}

std::set<pid_t> ZombieChildren() {
  std::set<pid_t> zombies;
  for (const ProcInfo &p : AllProcesses())
    if (p.ppid == getpid() && p.state == 'Z') zombies.insert(p.pid);
  return zombies;
}

std::string Cmdline(pid_t pid) {
  std::string raw = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  for (char &c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

extern "C" char **environ;

// posix_spawn: this process runs under AddressSanitizer, whose shadow
// memory makes a fork slow.  stdout goes to outFd when given, else nowhere.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &cwd = "", int outFd = -1,
            bool newSession = false) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (newSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process that is not our child, as the updater's parent is not its
// child: a shell starts it in the background, says its pid and ends.
pid_t StartStranger(const std::string &seconds) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t shell = Spawn({"/bin/sh", "-c", "sleep " + seconds + " </dev/null >/dev/null 2>&1 & echo $!"},
                      "", fds[1]);
  close(fds[1]);
  std::string text;
  char buffer[64];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  WaitExit(shell);
  return static_cast<pid_t>(std::atol(text.c_str()));
}

bool Alive(pid_t pid) {
  ProcInfo info;
  return ReadProc(pid, &info) && info.state != 'Z';
}

std::string exeDir;  // ExeDirectory(): the copy's own folder

class Descriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    work = fs::path(exeDir) / ("work-" + std::string(::testing::UnitTest::GetInstance()
                                                           ->current_test_info()
                                                           ->name()));
    fs::remove_all(work);
    fs::create_directories(work);
    setenv("XDG_STATE_HOME", (work / "state").c_str(), 1);
    ToolAbsent();
    fs::remove(fs::path(exeDir) / "log.txt");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(work, ignored);
    ToolAbsent();
    std::printf("  %d operations checked\n", checked);
  }

  void ToolPresent() { fs::copy_file(LEAK_HANDLE, fs::path(exeDir) / "handle.exe", fs::copy_options::overwrite_existing); }
  void ToolAbsent() { fs::remove(fs::path(exeDir) / "handle.exe"); }

  // Runs op; the descriptors, the backend's handles and the zombie
  // children afterwards must be the ones before it.  A search or a snapshot
  // holds no descriptor: only the handle count shows one left open.
  void NoLeak(const std::string &what, const std::function<void()> &op) {
    std::map<int, Fd> before = OpenFds();
    std::size_t handlesBefore = posix::OpenObjectCount();
    std::set<pid_t> zombiesBefore = ZombieChildren();
    op();
    std::map<int, Fd> after = OpenFds();
    EXPECT_TRUE(before == after) << what << ": descriptors differ\nbefore:\n"
                                 << Describe(before) << "after:\n" << Describe(after);
    EXPECT_EQ(handlesBefore, posix::OpenObjectCount()) << what << ": handles left open";
    EXPECT_EQ(zombiesBefore, ZombieChildren()) << what << ": a new zombie child";
    ++checked;
  }

  fs::path work;
  int checked = 0;
};

TEST_F(Descriptors, WriteLog) {
  const fs::path own = fs::path(exeDir) / "updatelog.txt", shared = fs::path(exeDir) / "log.txt";
  // A lock of another process's keeps no line out; a link planted at the
  // log's name is refused, so that path opens nothing.
  enum Twist { Plain, OwnLocked, OwnIsLink, SharedReadOnly };
  struct Case {
    const char *name;
    bool sharedPresent, ownPresent, fresh;
    Twist twist;
  } cases[] = {
      {"fresh, no log.txt", false, true, true, Plain},
      {"append, no log.txt", false, true, false, Plain},
      {"append, updatelog.txt missing", false, false, false, Plain},
      {"fresh, with log.txt", true, true, true, Plain},
      {"append, with log.txt", true, true, false, Plain},
      {"updatelog.txt locked by another", true, true, false, OwnLocked},
      {"updatelog.txt a link, appended", true, false, false, OwnIsLink},
      {"updatelog.txt a link, fresh", true, false, true, OwnIsLink},
      {"log.txt read-only", true, true, false, SharedReadOnly},
  };
  for (const Case &c : cases) {
    fs::remove(own);
    fs::remove(shared);
    if (c.ownPresent) WriteAll(own, "before\r\n");
    if (c.sharedPresent) WriteAll(shared, "host line\r\n");
    if (c.twist == SharedReadOnly) fs::permissions(shared, fs::perms::owner_read);
    const fs::path pointedAt = fs::path(exeDir) / "private.txt";
    if (c.twist == OwnIsLink) {
      WriteAll(pointedAt, "private\r\n");
      fs::create_symlink(pointedAt, own);
    }
    int lock = -1;
    if (c.twist == OwnLocked) {
      lock = open(own.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(flock(lock, LOCK_EX), 0);
    }
    NoLeak(std::string("WriteLog, ") + c.name, [&] { WriteLog("leak check", c.fresh); });
    if (lock >= 0) close(lock);
    bool ownHasLine = ReadAll(own).find("leak check") != std::string::npos;
    EXPECT_EQ(ownHasLine, c.twist != OwnIsLink) << c.name;
    if (c.twist == OwnIsLink) {
      EXPECT_EQ(ReadAll(pointedAt), "private\r\n") << c.name;
      fs::remove(pointedAt);
    }
    if (c.sharedPresent)
      EXPECT_EQ(ReadAll(shared).find("leak check") != std::string::npos, c.twist != SharedReadOnly) << c.name;
    else
      EXPECT_FALSE(fs::exists(shared)) << c.name;
  }
  fs::remove(own);
  fs::remove(shared);
}

// The logic leaves alone a process younger than itself (a parent is always
// older), so the operations run in a process forked after the strangers
// started; its failures are printed there and reported here by its status.
TEST_F(Descriptors, ParentControl) {
  pid_t lingering = StartStranger("30");
  pid_t brief = StartStranger("0.3");
  pid_t dead = Spawn({"/bin/true"});
  WaitExit(dead);
  ASSERT_GT(lingering, 0);
  ASSERT_GT(brief, 0);
  ASSERT_TRUE(Alive(lingering));

  std::fflush(nullptr);
  pid_t younger = fork();
  ASSERT_GE(younger, 0);
  if (younger == 0) {
    NoLeak("GetParentProcessId", [] {
      ParentIdCache = -1;
      std::int32_t parent = GetParentProcessId();
      EXPECT_TRUE(parent == 0 || parent == getppid()) << parent;
    });
    NoLeak("GetProcessFileName, live", [&] { EXPECT_NE(GetProcessFileName(lingering), ""); });
    NoLeak("GetProcessFileName, dead", [&] { EXPECT_EQ(GetProcessFileName(dead), ""); });
    NoLeak("WaitForProcessExit, live past the time-out",
           [&] { EXPECT_FALSE(WaitForProcessExit(lingering, 200)); });
    // A bound far past the stranger's 0.3 s, which a loaded machine may
    // stretch: the wait returns when it ends, not at the bound.
    NoLeak("WaitForProcessExit, live, ends within it",
           [&] { EXPECT_TRUE(WaitForProcessExit(brief, 60000)); });
    NoLeak("WaitForProcessExit, dead", [&] { EXPECT_TRUE(WaitForProcessExit(dead, 1000)); });
    NoLeak("TerminateProcessById, live", [&] { TerminateProcessById(lingering); });
    double until = Now() + 5;
    while (Alive(lingering) && Now() < until) SleepMs(10);
    EXPECT_FALSE(Alive(lingering)) << "TerminateProcessById left it running";
    NoLeak("TerminateProcessById, dead", [&] { TerminateProcessById(dead); });
    std::printf("  %d operations checked in the forked process\n", checked);
    std::fflush(nullptr);
    _exit(HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (waitpid(younger, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the operations failed in the forked process (its messages are above); status "
      << status;
  if (Alive(lingering)) kill(lingering, SIGKILL);
}

TEST_F(Descriptors, InstallNewFile) {
  const fs::path dir = work / "app", target = dir / "app.bin", incoming = work / "incoming",
                 fresh = incoming / "app.bin";
  std::string shm;
  {
    struct stat a, b;
    std::string pattern = "/dev/shm/leak.XXXXXX";
    if (stat("/dev/shm", &b) == 0 && stat(work.c_str(), &a) == 0 && a.st_dev != b.st_dev &&
        mkdtemp(&pattern[0]) != nullptr)
      shm = pattern;
  }
  enum Twist { Plain, OtherFs, NewMissing, NewIsFolder, TargetFolderMissing, TargetMissing,
               TargetHeld, NewHeld, OldReadOnly, SameFile };
  struct Case {
    const char *name;
    Twist twist;
    bool tool;
    bool result;
  } cases[] = {
      {"success", Plain, false, true},
      {"success across file systems", OtherFs, false, true},
      {"new file missing", NewMissing, false, false},
      {"new file is a folder", NewIsFolder, false, false},
      {"target's folder missing: no temporary file", TargetFolderMissing, false, false},
      {"target missing, no tool", TargetMissing, false, false},
      {"target missing, tool runs", TargetMissing, true, false},
      {"target held, tool runs", TargetHeld, true, false},
      {"new file held: moved back", NewHeld, false, false},
      {"old file read-only, no tool", OldReadOnly, false, true},
      {"old file read-only, tool runs", OldReadOnly, true, true},
      {"new file and target the same", SameFile, false, false},
  };
  for (const Case &c : cases) {
    if (c.twist == OtherFs && shm.empty()) {
      std::printf("  %s: skipped, no second file system at /dev/shm\n", c.name);
      continue;
    }
    fs::remove_all(dir);
    fs::remove_all(incoming);
    fs::create_directories(dir);
    fs::create_directories(incoming);
    WriteAll(target, "old");
    fs::path newPath = c.twist == OtherFs ? fs::path(shm) / "app.bin" : fresh;
    std::string targetArg = target.string();
    if (c.twist == NewIsFolder)
      fs::create_directories(newPath);
    else if (c.twist != NewMissing)
      WriteAll(newPath, "new");
    if (c.twist == TargetFolderMissing) targetArg = (work / "nowhere" / "app.bin").string();
    if (c.twist == TargetMissing) fs::remove(target);
    if (c.twist == OldReadOnly) fs::permissions(target, fs::perms::owner_read);
    if (c.twist == SameFile) newPath = target;
    // Held: open here and pinned, for Linux honours no one's lock.
    int hold = -1;
    std::unique_ptr<crash::Pinned> pinned;
    if (c.twist == TargetHeld || c.twist == NewHeld) {
      const fs::path held = c.twist == TargetHeld ? target : newPath;
      if (!CanPin(c.name)) continue;
      hold = open(held.c_str(), O_RDONLY | O_CLOEXEC);
      pinned = std::make_unique<crash::Pinned>(held.string());
      ASSERT_TRUE(pinned->ok()) << "cannot pin " << held;
    }
    if (c.tool) ToolPresent(); else ToolAbsent();
    NoLeak(std::string("InstallNewFile, ") + c.name,
           [&] { EXPECT_EQ(InstallNewFile(newPath.string(), targetArg), c.result) << c.name; });
    if (hold >= 0) close(hold);
    pinned.reset();
    if (c.result) {
      EXPECT_EQ(ReadAll(target), "new") << c.name;
    }
  }
  ToolAbsent();
  if (!shm.empty()) fs::remove_all(shm);
}

// The temporary name is "<dir>000" and four upper-case hex digits, and the
// file is the owner's to replace and delete whatever the umask: under one
// that takes the owner's write bit the swap still goes through.  A number
// the caller picks is refused outright, with nothing opened or made.
TEST_F(Descriptors, TempFileName) {
  const fs::path dir = work / "app", target = dir / "app.bin", fresh = work / "app.bin.new";
  const std::string prefix = dir.string() + "/000";
  fs::create_directories(dir);
  char name[300];
  std::memset(name, '?', sizeof name);
  NoLeak("GetTempFileNameA, a number of the caller's",
         [&] { EXPECT_EQ(os::GetTempFileNameA(dir.c_str(), "000", 0x2A, name), 0u); });
  EXPECT_EQ(name[0], '?') << "a refused call leaves the buffer alone";
  EXPECT_TRUE(fs::is_empty(dir)) << "a refused call makes no file";

  for (mode_t mask : {mode_t(022), mode_t(0277)}) {
    char trace[32];
    std::snprintf(trace, sizeof trace, "umask %04o", static_cast<unsigned>(mask));
    SCOPED_TRACE(trace);
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteAll(target, "old");
    WriteAll(fresh, "new");
    mode_t saved = umask(mask);
    unsigned number = 0;
    NoLeak("GetTempFileNameA", [&] { number = os::GetTempFileNameA(dir.c_str(), "000", 0, name); });
    bool swapped = false;
    NoLeak("InstallNewFile", [&] { swapped = InstallNewFile(fresh.string(), target.string()); });
    umask(saved);
    ASSERT_NE(number, 0u);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", number);
    EXPECT_EQ(std::string(name), prefix + hex + ".tmp");
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0) << name;
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << "the umask keeps the rest";
    EXPECT_TRUE(swapped);
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_FALSE(fs::exists(fresh));
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(dir)) left.push_back(entry.path().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {target.string(), name};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected)
        << "only the target and the name made above stay";
  }
}

TEST_F(Descriptors, ListFileOwners) {
  const fs::path held = work / "held-by-leak-test.bin";
  WriteAll(held, "x");
  int hold = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(hold, 0);

  ToolPresent();
  NoLeak("ListFileOwners, tool present, file held", [&] {
    StringList owners;
    EXPECT_TRUE(ListFileOwners(held.filename().string(), &owners));
    EXPECT_GT(Count(owners), 0);
  });
  NoLeak("ListFileOwners, tool present, file not held", [&] {
    StringList owners;
    EXPECT_FALSE(ListFileOwners("nobody-holds-this.bin", &owners));
  });
  ToolAbsent();
  NoLeak("ListFileOwners, tool absent", [&] {
    StringList owners;
    EXPECT_FALSE(ListFileOwners(held.filename().string(), &owners));
  });
  close(hold);
}

// A child that outlives the capture's bound is left running; the test also
// tells what becomes of it once it ends.  Such a child sleeps two minutes,
// far past the bound however slow the machine, and is ended here.
TEST_F(Descriptors, RunTool) {
  // Writes its first block, then goes on far past the waits.
  const fs::path lingering = work / "lingering.sh";
  std::ofstream(lingering) << "echo early\nexec sleep 121\n";
  struct Case {
    const char *name;
    const char *comSpec;  // null: unset, as Linux has it
    std::string program, argument;
    const char *output;
    const char *leftRunning;  // a child that the bound leaves behind
  } cases[] = {
      {"child writes", nullptr, "/bin/echo", "leak", "leak\n", nullptr},
      {"child silent, ends", nullptr, "/bin/true", "x", "", nullptr},
      {"program missing", nullptr, "/nonexistent/program", "x", "", nullptr},
      {"ComSpec empty", "", "/bin/echo", "leak", "", nullptr},
      {"ComSpec names nothing on PATH", "no-such-interpreter", "/bin/echo", "leak", "", nullptr},
      {"child silent, outlives the bound", nullptr, "/bin/sleep", "120", "", "sleep 120"},
      {"child writes, then outlives the waits", nullptr, "/bin/sh", lingering.string(), "early\n",
       "sleep 121"},
  };
  for (const Case &c : cases) {
    if (c.comSpec)
      setenv("ComSpec", c.comSpec, 1);
    else
      unsetenv("ComSpec");
    double start = Now();
    NoLeak(std::string("RunTool, ") + c.name,
           [&] { EXPECT_EQ(RunTool(c.program, c.argument), c.output) << c.name; });
    std::printf("  RunTool, %s: %.1f s\n", c.name, Now() - start);
    if (!c.leftRunning) continue;
    // The child is still ours: what becomes of it when it ends?
    pid_t child = 0;
    for (const ProcInfo &p : AllProcesses())
      if (p.ppid == getpid() && Cmdline(p.pid).find(c.leftRunning) != std::string::npos) child = p.pid;
    EXPECT_NE(child, 0) << c.name << ": the child was expected to run on";
    if (child == 0) continue;
    kill(child, SIGKILL);
    double until = Now() + 5;
    while (Alive(child) && Now() < until) SleepMs(20);
    ProcInfo info;
    bool zombie = ReadProc(child, &info) && info.state == 'Z';
    std::printf("  RunTool, %s: the child left running is %s once it ends\n", c.name,
                zombie ? "a zombie of ours (nobody reaps it while this process lives)" : "reaped");
    if (zombie) WaitExit(child);
  }
  unsetenv("ComSpec");
}

// An interpreter that does not exist holds every tool back, whether ComSpec
// names it by a bare name or by a path.
TEST_F(Descriptors, RunToolInterpreterMissing) {
  for (const char *comSpec : {"no-such-interpreter", "/nonexistent/cmd.exe"}) {
    setenv("ComSpec", comSpec, 1);
    NoLeak(std::string("RunTool, ComSpec ") + comSpec,
           [&] { EXPECT_EQ(RunTool("/bin/echo", "leak"), "") << "ComSpec=" << comSpec; });
  }
  unsetenv("ComSpec");
}

// Every result code of the shell's "open" that real files can provoke, as
// root too.  A row may point PATH at a folder of its own for the lookup of
// xdg-open; result < 0 means "above 32" (success).
TEST_F(Descriptors, OpenWithShell) {
  const fs::path program = work / "launched", text = work / "notes.txt",
                 notProgram = work / "not-a-program", script = work / "script",
                 interpreter = work / "interpreter", loop = work / "loop-a",
                 noHandler = work / "no-handler", handler = work / "handler",
                 handled = work / "xdg-open.arg";
  fs::copy_file(fs::path(LEAK_TOOLS) / "recorder", program);
  WriteAll(text, "not a program");
  WriteAll(notProgram, "plain text, no #! line\n");
  fs::permissions(notProgram, fs::perms::owner_all);
  // An interpreter without any execute bit: execve refuses it even to root.
  WriteAll(interpreter, "#!/bin/sh\n");
  fs::permissions(interpreter, fs::perms::owner_read | fs::perms::owner_write);
  WriteAll(script, "#!" + interpreter.string() + "\n");
  fs::permissions(script, fs::perms::owner_all);
  fs::create_symlink(work / "loop-b", loop);
  fs::create_symlink(loop, work / "loop-b");
  fs::create_directories(noHandler);
  fs::create_directories(handler);
  // PATH holds only this folder while the stub runs: a builtin writes.
  WriteAll(handler / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + handled.string() + "'\n");
  fs::permissions(handler / "xdg-open", fs::perms::owner_all);

  struct Case {
    const char *name;
    const char *verb;  // null: through OpenWithShell ("open")
    std::string file;
    fs::path path;     // empty: PATH as it is
    int result;        // -1: above 32
    fs::path witness;  // a file that shows the start really happened
    std::string witnessText;  // its content, when it matters
  } cases[] = {
      {"a program", nullptr, program.string(), "", -1, program.string() + ".runs", ""},
      {"missing file", nullptr, (work / "missing").string(), "", 2, "", ""},
      {"missing folder", nullptr, (work / "nowhere" / "x").string(), "", 3, "", ""},
      {"a loop of symbolic links", nullptr, loop.string(), "", 3, "", ""},
      {"a name too long for the file system", nullptr, (work / std::string(300, 'x')).string(),
       "", 3, "", ""},
      {"executable, but not a program", nullptr, notProgram.string(), "", 11, "", ""},
      {"its interpreter may not be executed", nullptr, script.string(), "", 5, "", ""},
      {"a verb other than open", "print", text.string(), handler, 31, "", ""},
      {"a document, no xdg-open on PATH", nullptr, text.string(), noHandler, 31, "", ""},
      {"a document, xdg-open on PATH", nullptr, text.string(), handler, -1, handled,
       text.string()},
  };
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.path.empty()) setenv("PATH", c.path.c_str(), 1);
    int got = 0;
    NoLeak(std::string("OpenWithShell, ") + c.name, [&] {
      got = c.verb ? static_cast<int>(reinterpret_cast<std::intptr_t>(os::ShellExecuteA(
                         nullptr, c.verb, c.file.c_str(), nullptr, nullptr, os::SW_SHOWNORMAL)))
                   : OpenWithShell(c.file);
    });
    setenv("PATH", savedPath.c_str(), 1);
    if (c.result < 0)
      EXPECT_GT(got, 32);
    else
      EXPECT_EQ(got, c.result);
    if (c.witness.empty()) continue;
    // Started detached: it runs on its own time.
    double until = Now() + 10;
    while ((!fs::exists(c.witness) ||
            (!c.witnessText.empty() && ReadAll(c.witness) != c.witnessText)) &&
           Now() < until)
      SleepMs(10);
    EXPECT_TRUE(fs::exists(c.witness)) << "nothing was started";
    if (!c.witnessText.empty()) {
      EXPECT_EQ(ReadAll(c.witness), c.witnessText);
    }
  }
}

// ---- processes ------------------------------------------------------------

struct Reaped {
  pid_t pid;
  std::string comm;
  int status;
};

// Reaps one child that has ended, if any, noting what it was first.
bool ReapNoting(std::vector<Reaped> *reaped) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return false;
  ProcInfo p;
  std::string comm = ReadProc(info.si_pid, &p) ? p.comm : "?";
  int status = 0;
  waitpid(info.si_pid, &status, 0);
  reaped->push_back({info.si_pid, comm, status});
  return true;
}

class Processes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Orphans of a run come here instead of to init, so they can be seen.
    // The run itself gets a session of its own, so the updater never takes
    // this adopter for its parent.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
};

TEST_F(Processes, NothingOfTheRunOutlivesIt) {
  enum Tool { RealTool, AnswersThenLingers, SilentAndLingers };
  struct Case {
    const char *name;
    Tool tool;
    bool oldReadOnly;  // else the target is held, so it cannot be moved aside
  } cases[] = {
      {"held target, handle.exe answers", RealTool, false},
      {"old file cannot be deleted, handle.exe answers", RealTool, true},
      {"held target, tool answers and runs on past the waits", AnswersThenLingers, false},
      {"held target, tool silent past the bound", SilentAndLingers, false},
  };
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const double start = Now();
    const fs::path dir = fs::path(exeDir) / ("run" + std::to_string(++index));
    fs::remove_all(dir);
    fs::create_directories(dir / "new");
    const fs::path tools = LEAK_TOOLS;
    fs::copy_file(LEAK_UPDATER, dir / "updater");
    fs::copy_file(tools / "testhost", dir / "testhost");
    fs::copy_file(tools / "recorder", dir / "app");
    fs::copy_file(tools / "recorder", dir / "new" / "app");
    if (c.tool == RealTool) {
      fs::copy_file(LEAK_HANDLE, dir / "handle.exe");
    } else {
      fs::copy_file(tools / "handle_double", dir / "handle.exe");
      std::string banner = "banner 1\r\nbanner 2\r\nbanner 3\r\nbanner 4\r\nbanner 5\r\n";
      // A minute: still running when the run has ended, however slow the
      // machine; ended below once seen.
      WriteAll(dir / "handle.script", c.tool == AnswersThenLingers
                                          ? "early-then-sleep 60000\n" + banner + "holder pid: 1 app\r\n"
                                          : std::string("silent 60000\n"));
    }
    int hold = -1;
    std::unique_ptr<crash::Pinned> pinned;
    if (c.oldReadOnly) {
      fs::permissions(dir / "app", fs::perms::owner_read | fs::perms::owner_exec);
      setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    } else {
      // Open here, for the tool to find, and pinned, for Linux honours no
      // one's lock.
      if (!CanPin(c.name)) continue;
      hold = open((dir / "app").c_str(), O_RDONLY | O_CLOEXEC);
      pinned = std::make_unique<crash::Pinned>((dir / "app").string());
      ASSERT_TRUE(pinned->ok()) << "cannot pin " << dir / "app";
    }

    pid_t host = Spawn({(dir / "testhost").string(), "--childpidfile", (dir / "updater.pid").string(),
                        "quit", (dir / "updater").string(), (dir / "app").string(),
                        (dir / "new" / "app").string()},
                       dir.string(), -1, true);
    ASSERT_GT(host, 0);

    // Watch until the updater has ended and been reaped here.  Meanwhile a
    // zombie whose parent is the updater must not linger: the updater reaps
    // what it waits for.
    pid_t updater = 0;
    std::vector<Reaped> reaped;
    std::map<pid_t, double> zombieSince;
    std::set<std::string> faults;
    bool updaterDone = false;
    const double bound = Now() + 90;  // the slowest honest run takes ~11 s
    while (Now() < bound) {
      if (updater == 0) updater = static_cast<pid_t>(std::atol(ReadAll(dir / "updater.pid").c_str()));
      if (updater != 0 && !updaterDone) {
        for (const ProcInfo &p : AllProcesses()) {
          if (p.ppid != updater || p.state != 'Z') continue;
          double &since = zombieSince.emplace(p.pid, Now()).first->second;
          if (Now() - since > 1.0)
            faults.insert("zombie " + std::to_string(p.pid) + " (" + p.comm + ") of the updater for over 1 s");
        }
      }
      if (ReapNoting(&reaped)) {
        if (reaped.back().pid == updater) updaterDone = true;
        continue;
      }
      if (updaterDone && fs::exists(dir / "app.runs")) break;
      SleepMs(2);
    }
    ASSERT_TRUE(updaterDone) << "the updater did not end within the bound";
    // Let what the updater launched finish: the app has written its record,
    // and ends as soon as a loaded machine lets it (it is reaped here, by way
    // of the subreaper).  Then give anything late a moment to show itself.
    pid_t app = 0;
    auto appReaped = [&] {
      for (const Reaped &r : reaped)
        if (r.pid == app) return true;
      return false;
    };
    while (Now() < bound) {
      // Its record's first field is its pid; the file may be there a moment
      // before its line is.
      if (app <= 0) app = static_cast<pid_t>(std::atol(ReadAll(dir / "app.runs").c_str()));
      if (app > 0 && appReaped()) break;
      if (!ReapNoting(&reaped)) SleepMs(2);
    }
    for (double settle = Now() + 0.5; Now() < settle;)
      if (!ReapNoting(&reaped)) SleepMs(2);
    // Two ways to find what is left: the descendants of this process (every
    // orphan of the run is adopted here, so whatever the run started and
    // left has a parent chain that leads here), and any process whose
    // command line or executable names the run's folder.
    std::vector<ProcInfo> all = AllProcesses();
    std::map<pid_t, pid_t> parentOf;
    for (const ProcInfo &p : all) parentOf[p.pid] = p.ppid;
    auto descendant = [&](pid_t pid) {
      for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        pid = parentOf.count(pid) ? parentOf[pid] : 0;
        if (pid == getpid()) return true;
      }
      return false;
    };
    std::vector<ProcInfo> left;
    const std::string folder = dir.string() + "/";
    for (const ProcInfo &p : all) {
      std::string exe;
      char link[4096];
      ssize_t n = readlink(("/proc/" + std::to_string(p.pid) + "/exe").c_str(), link, sizeof link - 1);
      if (n > 0) exe.assign(link, static_cast<std::size_t>(n));
      if (p.pid != getpid() && (descendant(p.pid) || Cmdline(p.pid).find(folder) != std::string::npos ||
                                exe.compare(0, folder.size(), folder) == 0))
        left.push_back(p);
    }

    // Expected: testhost, the updater and the app it launched were reaped
    // here (the app by way of the subreaper); the tool only when its bound
    // left it running, and then it must still be running.
    std::multiset<std::string> comms;
    for (const Reaped &r : reaped) comms.insert(r.comm);
    std::string record;
    for (const Reaped &r : reaped)
      record += " " + std::to_string(r.pid) + ":" + r.comm + ":" + std::to_string(r.status);
    EXPECT_EQ(comms.count("testhost"), 1u) << record;
    EXPECT_EQ(comms.count("updater"), 1u) << record;
    EXPECT_EQ(comms.count("app"), 1u) << record;
    EXPECT_EQ(comms.size(), 3u) << "reaped here:" << record;
    for (const Reaped &r : reaped)
      if (r.pid == updater) {
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "updater status " << r.status;
      }
    std::string leftText;
    for (const ProcInfo &p : left)
      leftText += " " + std::to_string(p.pid) + ":" + p.comm + ":" + p.state + " [" + Cmdline(p.pid) + "]";
    if (c.tool == RealTool) {
      EXPECT_TRUE(left.empty()) << "left over:" << leftText;
    } else {
      ASSERT_EQ(left.size(), 1u) << "left over:" << leftText;
      EXPECT_EQ(left[0].comm, "handle.exe");
      EXPECT_NE(left[0].state, 'Z');
      EXPECT_EQ(left[0].ppid, getpid()) << "the tool should have been adopted here";
      kill(left[0].pid, SIGKILL);
      WaitExit(left[0].pid);
    }
    for (const std::string &f : faults) ADD_FAILURE() << f;

    // The run did what it is for: the owner report, and the app started.
    std::string log = ReadAll(dir / "updatelog.txt");
    EXPECT_NE(log.find(c.oldReadOnly ? "ERROR: Processes owning this file:" : "ERROR: Cant rename file: "),
              std::string::npos)
        << log;
    if (c.tool == RealTool && !c.oldReadOnly) {
      EXPECT_NE(log.find("ERROR: Processes owning the target file:"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("SUCCESS: Update complete."), std::string::npos) << log;
    std::printf("  %s: reaped here%s; left over%s; %.1f s\n", c.name, record.c_str(),
                leftText.empty() ? " nothing" : leftText.c_str(), Now() - start);
    if (hold >= 0) close(hold);
    pinned.reset();
    unsetenv("XDG_STATE_HOME");
    fs::permissions(dir / "app", fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // The logs and "handle.exe" go beside the executable: run from a copy in
  // a fresh folder, which the copy removes when it is done.
  const char *relocated = std::getenv("LEAK_RELOCATED");
  if (relocated == nullptr) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/leak.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return 2;
    fs::path copy = fs::path(pattern) / "leak_tests";
    fs::copy_file("/proc/self/exe", copy);
    setenv("LEAK_RELOCATED", pattern.c_str(), 1);
    execv(copy.c_str(), argv);
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  LoadLogFormats();
  exeDir = ExeDirectory();
  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  fs::remove_all(relocated, ignored);
  return result;
}
