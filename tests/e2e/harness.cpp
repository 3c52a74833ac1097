#include "harness.h"
#include "../crash/pinned.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace e2e {
namespace {

// Far above the slowest honest run (a host that must be killed: ~15 s), so
// that only a hang hits it.
const double kBoundSeconds = 90;

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string Env(const char *name, const char *fallback) {
  const char *v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string ToolName(Tool tool) {
  switch (tool) {
    case Tool::Updater: return "updater";
    case Tool::TestHost: return "testhost";
    case Tool::Recorder: return "recorder";
    case Tool::HandleDouble: return "handle_double";
    case Tool::DemoV1: return "demo_app_v1";
    case Tool::DemoV2: return "demo_app_v2";
    case Tool::Probe: return "probe";
    case Tool::OwnerTool: return "handle";
    case Tool::HeldModule: return "held_module";
    case Tool::HandleDouble64: return "handle_double";
    case Tool::HeldModule64: return "held_module";
    case Tool::UpdaterStandardUser: return UnderWine() ? "updater_standard_user" : "updater";
    case Tool::ProbationApp: case Tool::ProbationApp64: return "probation_app";
    case Tool::ProbationNoDll: case Tool::ProbationNoDll64: return "probation_nodll";
  }
  return "";
}

std::string BuiltPath(Tool tool) {
  std::string name = ToolName(tool);
  if (tool == Tool::HandleDouble64) return std::string(E2E_WIN64_DIR) + "/tools/" + name + ".exe";
  if (tool == Tool::HeldModule64) return std::string(E2E_WIN64_DIR) + "/tools/" + name + ".dll";
  if (tool == Tool::ProbationApp64 || tool == Tool::ProbationNoDll64)
    return std::string(E2E_WIN64_DIR) + "/tools/" + name + ".exe";
  if (tool == Tool::HeldModule) return std::string(E2E_WIN32_DIR) + "/tools/" + name + ".dll";
  if (tool == Tool::OwnerTool && !UnderWine()) return std::string(E2E_NATIVE_TOOLS) + "/handle.exe";
  if (UnderWine()) {
    if (tool == Tool::TestHost && HostBits() == 64)
      return std::string(E2E_WIN64_DIR) + "/tools/" + name + ".exe";
    std::string dir = E2E_WIN32_DIR;
    if (tool == Tool::UpdaterStandardUser) return dir + "/" + name + ".exe";
    return tool == Tool::Updater ? dir + "/updater.exe" : dir + "/tools/" + name + ".exe";
  }
  return tool == Tool::Updater || tool == Tool::UpdaterStandardUser
             ? std::string(E2E_NATIVE_UPDATER)
                               : std::string(E2E_NATIVE_TOOLS) + "/" + name;
}

// Starts argv in cwd under a reaper: a forked copy of this process that is
// a child subreaper, so whatever the run starts, and leaves behind when its
// own parent ends, becomes the reaper's child and is waited for.  The reaper
// writes "main <pid>" and then "<pid> <wait status>" for each process it
// reaps to statusPath, and ends once it has no child left.  stdin is
// /dev/null, stdout and stderr go to logPath, so nothing of the run holds
// the test runner's pipes.  The reaper, not the harness, is what a run sees
// of the harness: should the updater take it for its parent and end it, the
// harness lives on to report that.
pid_t SpawnReaped(const std::vector<std::string> &argv, const std::string &cwd,
                  const std::string &logPath, const std::string &statusPath) {
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t reaper = fork();
  if (reaper != 0) return reaper;

  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int in = open("/dev/null", O_RDONLY);
  int out = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  int st = open(statusPath.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || st < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  close(in);
  close(out);
  pid_t main = fork();
  if (main == 0) {
    // The run gets a session of its own, as an application started from a
    // desktop has one apart from the service manager that adopts orphans.
    setsid();
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  dprintf(st, "main %d\n", static_cast<int>(main));
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    dprintf(st, "%d %d\n", static_cast<int>(pid), status);
  }
  _exit(0);
}

// Starts a helper command directly, its output discarded.
pid_t Spawn(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::vector<pid_t> ChildrenOfSelf() {
  std::vector<pid_t> kids;
  pid_t self = getpid();
  for (auto &entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = BytesOf(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == self) kids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return kids;
}

// Reaps until no child is left; false when the deadline passes first.  The
// harness is a child subreaper too (see main), so a reaper that was killed
// hands what is left of its run to the harness.
bool ReapAll(double deadline, std::map<long, int> *statuses) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (statuses) (*statuses)[pid] = status;
      continue;
    }
    if (pid < 0 && errno == ECHILD) return true;
    if (Now() > deadline) return false;
    usleep(20 * 1000);
  }
}

// Waits for one child, reaping any other that ends meanwhile.
bool ReapOne(pid_t target, double deadline, std::map<long, int> *statuses) {
  for (;;) {
    if (statuses->count(target)) return true;
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      (*statuses)[pid] = status;
      continue;
    }
    if (pid < 0 && errno == ECHILD) return false;
    if (Now() > deadline) return false;
    usleep(20 * 1000);
  }
}

// Whether this slot's Wine server is up with its services, started outside
// every run (see WineSlot).  A run never waits for the server: it is over
// when every process it started has ended, which the reapers see.
bool wineWarm = false;

// Runs tests/e2e/wine_prefix.sh with action on this process's slot, the
// child subreaper flag dropped meanwhile: what the script leaves running
// (the server, Wine's services) must not become this process's children,
// or every later run would wait for them.  Only between runs, when this
// process has no child.
bool WineSlot(const char *action) {
  const char *prefix = std::getenv("WINEPREFIX");
  if (!prefix || !*prefix) {
    ADD_FAILURE() << "no WINEPREFIX: the tests under Wine run through "
                  << E2E_WINE_PREFIX_SCRIPT << " run";
    return false;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  pid_t script = Spawn({E2E_WINE_PREFIX_SCRIPT, action, prefix});
  std::map<long, int> st;
  bool ended = ReapOne(script, Now() + 240, &st);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  bool ok = ended && WIFEXITED(st[script]) && WEXITSTATUS(st[script]) == 0;
  EXPECT_TRUE(ok) << E2E_WINE_PREFIX_SCRIPT << " " << action << " " << prefix << " failed";
  return ok;
}

void KillEverything() {
  for (int round = 0; round < 100; ++round) {
    std::vector<pid_t> kids = ChildrenOfSelf();
    if (kids.empty()) break;
    for (pid_t k : kids) kill(k, SIGKILL);
    usleep(20 * 1000);
    ReapAll(0, nullptr);
  }
  if (UnderWine()) {
    // Whatever the run left in the server goes with it; the next run
    // starts a new one.
    pid_t k = Spawn({E2E_WINESERVER, "-k"});
    std::map<long, int> st;
    ReapOne(k, Now() + 10, &st);
    wineWarm = false;
  }
  ReapAll(Now() + 5, nullptr);
}

long ReadPid(const std::string &path) {
  std::ifstream in(path);
  long pid = 0;
  in >> pid;
  return pid;
}

struct RunResult {
  bool ended = false;
  long main = 0;
  std::map<long, int> statuses;  // wait status of every process reaped
  double seconds = 0;
};

// Runs argv in cwd and waits, within the bound, until every process that it
// started has ended; past the bound, kills them all and fails the test.
RunResult RunToTheEnd(const std::vector<std::string> &argv, const std::string &cwd) {
  RunResult r;
  if (UnderWine() && !wineWarm) wineWarm = WineSlot("warm");
  std::string statusPath = cwd + "harness/reaped.txt";
  double start = Now();
  double deadline = start + kBoundSeconds;
  std::map<long, int> own;
  pid_t reaper = SpawnReaped(argv, cwd, cwd + "harness/output.txt", statusPath);
  bool ok = ReapOne(reaper, deadline, &own);
  if (ok) ok = ReapAll(deadline, &own);
  r.seconds = Now() - start;
  if (!ok) {
    KillEverything();
    ADD_FAILURE() << argv[UnderWine() ? 1 : 0] << ": the run did not end within "
                  << kBoundSeconds << " s; everything it started was killed";
  }
  r.ended = ok;
  std::ifstream in(statusPath);
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    if (key == "main") {
      r.main = value;
    } else {
      r.statuses[std::stol(key)] = static_cast<int>(value);
    }
  }
  // Orphans of a reaper that was killed were reaped here.
  for (auto &kv : own)
    if (kv.first != reaper) r.statuses.insert(kv);
  return r;
}

// A Linux path as the programs under test spell it.
std::string NativePath(const std::string &linuxPath) {
  if (!UnderWine()) return linuxPath;
  std::string p = "Z:" + linuxPath;
  for (char &c : p)
    if (c == '/') c = '\\';
  return p;
}

// The options that make testhost (the host, in dir) write its pid and its
// child's, and under Wine its child's exit code, into dir's harness folder.
std::vector<std::string> HostFileOptions(const std::string &dir) {
  std::vector<std::string> options = {"--pidfile", NativePath(dir + "harness/host.pid"),
                                      "--childpidfile",
                                      NativePath(dir + "harness/child.pid")};
  if (UnderWine()) {
    options.push_back("--childexitfile");
    options.push_back(NativePath(dir + "harness/child.exit"));
  }
  return options;
}

// What a run of the host gives: its exit code, the pids it wrote, and the
// child's exit code (natively from its reaping, under Wine from the file
// that the host's watcher wrote).
HostRun HostResult(const RunResult &r, const std::string &dir) {
  HostRun run;
  run.ended = r.ended;
  run.seconds = r.seconds;
  auto main = r.statuses.find(r.main);
  run.hostExit = main != r.statuses.end() ? ExitCode(main->second) : -1;
  run.hostPid = ReadPid(dir + "harness/host.pid");
  run.childPid = ReadPid(dir + "harness/child.pid");
  if (UnderWine()) {
    std::ifstream in(dir + "harness/child.exit");
    long code = -1;
    if (in >> code) run.childExit = static_cast<int>(code);
  } else {
    auto child = r.statuses.find(run.childPid);
    if (child != r.statuses.end()) run.childExit = ExitCode(child->second);
  }
  EXPECT_GT(run.hostPid, 0) << "the host wrote no pid";
  return run;
}

}  // namespace

bool UnderWine() {
  static const bool wine = Env("E2E_PLATFORM", "native") == "wine";
  return wine;
}

std::string WinePrefix() { return Env("WINEPREFIX", ""); }

std::string WineArch() { return Env("WINEARCH", "win64"); }

int HostBits() {
  static const int bits = UnderWine() && Env("E2E_HOST_BITS", "32") == std::string("64") ? 64 : 32;
  return bits;
}

void StopWineServer() {
  if (!UnderWine()) return;
  WineSlot("stop");
  wineWarm = false;
}

namespace {
// The system code page that Windows gives a locale; Wine takes it from the
// Unix locale when its record of the user's locale changes.
const char *SystemCodePage(const std::string &name) {
  static const std::map<std::string, const char *> pages = {
      {"ja_JP", "932"}, {"en_US", "1252"}, {"fr_FR", "1252"}};
  auto page = pages.find(name);
  return page == pages.end() ? nullptr : page->second;
}
}  // namespace

bool E2ETest::UseWineLocale(const std::string &name, const std::string &user) {
  if (!UnderWine()) return true;
  const char *codePage = SystemCodePage(name);
  if (codePage == nullptr) {
    ADD_FAILURE() << "no code page known for " << name;
    return false;
  }
  std::vector<std::string> wanted = {name + ".UTF-8"};
  if (!user.empty()) wanted.push_back(user + ".UTF-8");
  auto madeIn = [&wanted](const std::string &folder) {
    for (const std::string &locale : wanted)
      if (!Exists(folder + "/" + locale + "/LC_CTYPE")) return false;
    return true;
  };
  // Made once per test run by the locales fixture; made here when the
  // program runs on its own.
  std::string locales = Env("E2E_LOCALES", "");
  if (locales.empty() || !madeIn(locales)) {
    locales = Folder("locale");
    for (const std::string &locale : wanted) {
      std::string command = "localedef -i " + locale.substr(0, locale.find('.')) +
                            " -f UTF-8 '" + locales + locale + "' >>'" + dir_ +
                            "harness/localedef.txt' 2>&1";
      int status = std::system(command.c_str());
      if (Exists(locales + locale + "/LC_CTYPE")) continue;
      // ctest counts a skip as a pass: where CI runs, the case must not
      // vanish without a word.
      const char *ci = std::getenv("CI");
      if (ci && *ci) {
        // Fatal, so that a SetUp that asks stops its case.
        [&] {
          FAIL() << "cannot make the " << locale << " locale (localedef status " << status
                 << "); CI is set, so this is no reason to skip";
        }();
      }
      return false;
    }
  }
  for (const char *variable : {"LOCPATH", "LANG", "LC_ALL", "LC_MESSAGES"}) {
    const char *value = std::getenv(variable);
    savedLocale_.push_back({variable, value ? value : "", value != nullptr});
  }
  setenv("LOCPATH", locales.c_str(), 1);
  setenv("LANG", (name + ".UTF-8").c_str(), 1);
  if (user.empty()) {
    setenv("LC_ALL", (name + ".UTF-8").c_str(), 1);
    unsetenv("LC_MESSAGES");
  } else {
    // Wine takes the user's locale (the formats, in their own code page)
    // from LC_MESSAGES, the system's code page from the rest.
    unsetenv("LC_ALL");
    setenv("LC_MESSAGES", (user + ".UTF-8").c_str(), 1);
  }
  // The server and its services keep the code page they started with.
  wineWarm = WineSlot("warm");
  if (!wineWarm) return false;
  // Wine rewrites its record of the system's code page only when the
  // user's locale changes, so a system locale changed under the same
  // user's locale (in this slot, by any earlier test) would keep the last
  // one's: it is set as Windows has it.
  EXPECT_EQ(RunDirect("reg", {"add", "HKLM\\System\\CurrentControlSet\\Control\\Nls\\CodePage",
                              "/v", "ACP", "/d", codePage, "/f"}),
            0);
  return true;
}

void E2ETest::SetUp() {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char &c : name)
    if (c == '/') c = '_';
  // Canonical, as the programs report their own paths.
  static const std::string root = [] {
    fs::create_directories(E2E_RUNS_DIR);
    return fs::canonical(E2E_RUNS_DIR).string();
  }();
  // One folder per row: a case runs in more than one prefix and with hosts
  // of both bitnesses, and prefixes of two kinds run side by side.
  std::string row = !UnderWine() ? "native"
                                 : std::string("wine") + (WineArch() == "win32" ? "32" : "") +
                                       (HostBits() == 64 ? "-host64" : "");
  dir_ = root + "/" + row + "/" + name + "/";
  std::error_code ec;
  fs::remove_all(dir_, ec);
  fs::create_directories(dir_ + "harness");
  if (UnderWine()) {
    ASSERT_TRUE(Exists(BuiltPath(Tool::Updater)))
        << "no Windows build at " << E2E_WIN32_DIR << " (configure with -DUPDATER_WIN32_DIR)";
    ASSERT_TRUE(Exists(WinePrefix() + "/system.reg"))
        << "no Wine prefix at " << WinePrefix() << "; the wine.prefix fixture makes it";
    if (HostBits() == 64) {
      ASSERT_TRUE(Exists(BuiltPath(Tool::TestHost)))
          << "no 64-bit host at " << BuiltPath(Tool::TestHost)
          << " (configure with -DUPDATER_WIN64_DIR, or install g++-mingw-w64-x86-64)";
    }
  }
  Install(Tool::TestHost);
}

void E2ETest::TearDown() {
  if (!savedLocale_.empty()) {
    for (const SavedVariable &s : savedLocale_) {
      if (s.set) {
        setenv(s.name.c_str(), s.value.c_str(), 1);
      } else {
        unsetenv(s.name.c_str());
      }
    }
    savedLocale_.clear();
    wineWarm = WineSlot("warm");
  }
  if (stateHomeSet_) {
    unsetenv("XDG_STATE_HOME");
    stateHomeSet_ = false;
  }
  if (HasFailure()) {
    std::string out = ReadFile(dir_ + "harness/output.txt");
    if (!out.empty()) std::printf("--- output of the programs run ---\n%s\n", out.c_str());
    std::printf("--- test folder: %s\n", dir_.c_str());
  }
}

void E2ETest::KeepStateInTestFolder() {
  if (UnderWine()) return;
  setenv("XDG_STATE_HOME", Folder("state").c_str(), 1);
  stateHomeSet_ = true;
}

std::string E2ETest::Folder(const std::string &name) {
  std::string path = dir_ + name + "/";
  fs::create_directories(path);
  return path;
}

std::string E2ETest::Install(Tool tool, const std::string &folder, const std::string &name) {
  std::string from = BuiltPath(tool);
  std::string to = (folder.empty() ? dir_ : folder);
  if (to.back() != '/') to += '/';
  if (name.empty()) {
    to += fs::path(from).filename().string();
  } else {
    bool hasExe = name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0;
    to += name + (UnderWine() && !hasExe ? ".exe" : "");
  }
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "cannot copy " << from << " to " << to << ": " << ec.message();
  chmod(to.c_str(), 0755);
  return to;
}

std::string E2ETest::Native(const std::string &linuxPath) { return NativePath(linuxPath); }

HostRun E2ETest::RunHost(const std::string &mode, const std::string &program,
                         const std::vector<std::string> &args) {
  std::vector<std::string> hostArgs = {mode, Native(program)};
  hostArgs.insert(hostArgs.end(), args.begin(), args.end());
  return Host(hostArgs);
}

HostRun E2ETest::RunHostWith(const std::vector<std::string> &env, const std::string &mode,
                             const std::string &program, const std::vector<std::string> &args) {
  std::vector<std::string> hostArgs;
  for (const std::string &entry : env) {
    hostArgs.push_back("--env");
    hostArgs.push_back(entry);
  }
  hostArgs.push_back(mode);
  hostArgs.push_back(Native(program));
  hostArgs.insert(hostArgs.end(), args.begin(), args.end());
  return Host(hostArgs);
}

HostRun E2ETest::RunHostRaw(const std::string &mode, const std::string &commandLine) {
  return Host({mode, "--raw", commandLine});
}

HostRun E2ETest::Host(const std::vector<std::string> &hostArgs) {
  std::vector<std::string> argv;
  if (UnderWine()) {
    argv = {E2E_WINE, dir_ + "testhost.exe"};
  } else {
    argv = {dir_ + "testhost"};
  }
  std::vector<std::string> options = HostFileOptions(dir_);
  if (!lingerFrom_.empty()) {
    options.push_back("--after");
    options.push_back(NativePath(lingerFrom_ + "updatelog.txt"));
    lingerFrom_.clear();
  }
  if (killAt_ > 0) {
    options.push_back("--kill-at");
    options.push_back(std::to_string(killAt_));
    options.push_back(NativePath(killFrom_ + "updatelog.txt"));
    killAt_ = 0;
  }
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), hostArgs.begin(), hostArgs.end());
  return HostResult(RunToTheEnd(argv, dir_), dir_);
}

int E2ETest::RunDirect(const std::string &program, const std::vector<std::string> &args) {
  std::vector<std::string> argv;
  if (UnderWine()) argv.push_back(E2E_WINE);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunToTheEnd(argv, dir_);
  return r.statuses.count(r.main) ? ExitCode(r.statuses[r.main]) : -1;
}

std::vector<std::string> SplitCrLf(const std::string &bytes) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "last line lacks CR LF: \"" << bytes.substr(at) << "\"";
      end = bytes.size();
    }
    std::string line = bytes.substr(at, end - at);
    if (line.find_first_of("\r\n") != std::string::npos)
      ADD_FAILURE() << "lone CR or LF inside line: \"" << line << "\"";
    lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

bool StripPrefix(const std::string &line, const std::string &tag, std::string *message) {
  // Date in a numeric short pattern, time with an optional day-period marker
  // before or after it.
  static const std::regex dateTime(
      R"(\d{1,4}([/.-])\d{1,2}\1\d{1,4} (\S+ )?\d{1,2}[:.]\d{2}[:.]\d{2}( \S+)?)");
  size_t at = line.find(tag);
  if (at == std::string::npos) return false;
  if (!std::regex_match(line.substr(0, at), dateTime)) return false;
  *message = line.substr(at + tag.size());
  return true;
}

std::vector<std::string> E2ETest::UpdateLog(const std::string &folder) {
  std::string path = (folder.empty() ? dir_ : folder) + "updatelog.txt";
  EXPECT_TRUE(Exists(path)) << path;
  std::vector<std::string> messages;
  for (const std::string &line : SplitCrLf(ReadFile(path))) {
    std::string message;
    if (!StripPrefix(line, " : ", &message)) {
      ADD_FAILURE() << "updatelog.txt line without the \"<date> <time> : \" prefix: \"" << line
                    << "\"";
      message = line;
    }
    messages.push_back(message);
  }
  return messages;
}

std::vector<std::string> E2ETest::SharedLog(const std::string &folder) {
  std::string path = (folder.empty() ? dir_ : folder) + "log.txt";
  std::vector<std::string> lines;
  for (const std::string &line : SplitCrLf(ReadFile(path))) {
    std::string message;
    lines.push_back(StripPrefix(line, "  *Update* ", &message) ? message : line);
  }
  return lines;
}

std::vector<Started> E2ETest::Runs(const std::string &recorderPath) {
  std::vector<Started> runs;
  std::istringstream in(ReadFile(recorderPath + ".runs"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
      size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    Started s;
    if (f.size() < 3) {
      ADD_FAILURE() << "bad record line: " << line;
      continue;
    }
    s.pid = std::stol(f[0]);
    s.cwd = f[1];
    size_t argc = std::stoul(f[2]);
    size_t i = 3;
    for (; i < f.size() && s.args.size() < argc; ++i) s.args.push_back(f[i]);
    if (i < f.size() && f[i].compare(0, 5, "host=") == 0) s.host = f[i++].substr(5);
    if (i < f.size() && f[i].compare(0, 8, "cmdline=") == 0) {
      s.cmdline = f[i].substr(8);
      for (++i; i < f.size(); ++i) s.cmdline += "\t" + f[i];
    }
    runs.push_back(s);
  }
  return runs;
}

std::string BytesOf(const std::string &path) {
  // Through the stream buffer in one go: a string built from
  // istreambuf_iterator takes a character at a time in code that a
  // sanitized -O0 build instruments, half a second for an updater binary.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in && in.peek() != std::ifstream::traits_type::eof()) bytes << in.rdbuf();
  return bytes.str();
}

std::string Below(const std::filesystem::path &entry, const std::string &root) {
  // Not std::filesystem::relative, which resolves every folder above each
  // entry (a readlink each): tens of thousands of calls per tree.
  const std::string path = entry.generic_string();
  const std::size_t skip = root.size() + (root.empty() || root.back() == '/' ? 0 : 1);
  return path.size() > skip ? path.substr(skip) : std::string();
}

const char kPendingHeading[] = "updater pending deletions 1\n";

std::string PendingListOf(const std::vector<std::string> &paths) {
  std::string text = kPendingHeading;
  for (const std::string &path : paths) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    const unsigned long long volume = (static_cast<unsigned long long>(major(st.st_dev)) << 20) |
                                      (minor(st.st_dev) & 0xFFFFF);
    const unsigned long long inode = st.st_ino;
    text += std::string(S_ISDIR(st.st_mode) ? "D " : "F ") + std::to_string(volume & 0xFFFFFFFFu) +
            " " + std::to_string(inode >> 32) + " " + std::to_string(inode & 0xFFFFFFFFu) + " " +
            std::to_string(path.size()) + " " + path + "\n";
  }
  return text;
}

std::string NoSlash(const std::string &folder) {
  return !folder.empty() && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
}

std::string E2ETest::ReadFile(const std::string &path) { return BytesOf(path); }

void E2ETest::WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

bool E2ETest::Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

long ClosedNormallyMs(const std::string &line, long pid) {
  std::string head = "SUCCESS: Process " + std::to_string(pid) + " closed normally in ";
  if (line.compare(0, head.size(), head) != 0) return -1;
  std::string rest = line.substr(head.size());
  size_t digits = rest.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string::npos || rest.substr(digits) != " ms.") return -1;
  return std::stol(rest.substr(0, digits));
}

size_t ExpectWaitEndedWithoutForce(const Lines &log, size_t at) {
  if (log.size() < at + 2) {
    ADD_FAILURE() << "no wait at line " << at << ": " << ::testing::PrintToString(log);
    return log.size();
  }
  std::smatch m;
  if (!std::regex_match(log[at], m, std::regex("Waiting for process ppid: (\\d+)"))) {
    ADD_FAILURE() << log[at];
    return at + 1;
  }
  long pid = std::stol(m[1]);
  long ms = ClosedNormallyMs(log[at + 1], pid);
  if (ms < 0) {
    EXPECT_EQ(log[at + 1], "SUCCESS: Process " + std::to_string(pid) + " already dead.");
  } else {
    EXPECT_EQ(ms % 200, 0) << log[at + 1];
    EXPECT_LE(ms, 15000) << log[at + 1];
  }
  return at + 2;
}

size_t ExpectHostFoundOrGone(const Lines &log, const std::string &parentLine, long hostPid) {
  static const char kUnknown[] = "ERROR: Unable to get parent process filename";
  if (log.size() < 5) {
    ADD_FAILURE() << "no hand-over: " << ::testing::PrintToString(log);
    return log.size();
  }
  if (log[1] != kUnknown) {
    EXPECT_EQ(log[1], parentLine);
  }
  if (!UnderWine() && log[3] == "Waiting for process ppid: 0") {
    // Without a parent the wait is for whoever runs or names the run's
    // file, if anyone does.
    EXPECT_EQ(log[1], kUnknown);
    return ExpectWaitEndedWithoutForce(log, 3);
  }
  EXPECT_EQ(log[3], "Waiting for process ppid: " + std::to_string(hostPid));
  return ExpectWaitEndedWithoutForce(log, 3);
}

bool CannotPin() {
  if (UnderWine() || geteuid() == 0) return false;
  if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
    ADD_FAILURE() << "CI runs as root, and a pinned file needs root";
  return true;
}

bool SetImmutable(const std::string &path, bool on) { return crash::SetPinned(path, on); }

void BecomeUser(unsigned uid) {
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(120);
}

std::string MapWineDrive(char letter, const std::string &folder) {
  const std::string drive = WinePrefix() + "/dosdevices/" + letter + ":";
  std::error_code ec;
  fs::remove(drive, ec);
  fs::create_directory_symlink(folder, drive, ec);
  return ec ? std::string() : drive;
}

std::string E2ETest::OnDrive(char letter, const std::string &root, const std::string &linuxPath) {
  if (linuxPath.compare(0, root.size(), root) != 0) return Native(linuxPath);
  std::string path = std::string(1, static_cast<char>(letter - 'a' + 'A')) + ":\\" +
                     linuxPath.substr(root.size());
  for (char &ch : path)
    if (ch == '/') ch = '\\';
  return path;
}

bool CannotSwitchUsers() {
  if (geteuid() == 0) return false;
  if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
    ADD_FAILURE() << "CI runs as root, and this test needs root to switch users";
  return true;
}

bool GiveTo(const std::string &path, unsigned uid, unsigned mode, unsigned gid) {
  if (lchown(path.c_str(), uid, gid == ~0u ? uid : gid) != 0) return false;
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || chmod(path.c_str(), mode) == 0);
}

bool AsUser(unsigned uid, const std::function<bool()> &body) {
  pid_t pid = fork();
  if (pid == 0) {
    BecomeUser(uid);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool WaitForAllChildren(double seconds) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == ECHILD) return true;
    if (pid > 0) continue;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 > seconds) return false;
    usleep(2000);
  }
}

}  // namespace e2e

// ---- owners_test.cpp, swap_test.cpp: the probe ------------------------------

namespace e2e {

const char kBanner[] = "banner 1\r\nbanner 2\r\n\r\nbanner 4\r\n\r\n";

std::string UntilEnded(const std::string &pidFile) { return "ended:" + NativePath(pidFile); }

std::string UntilExists(const std::string &path) { return "exists:" + NativePath(path); }

ProbeResult ProbeTest::RunProbe(const std::string &probePath, std::vector<std::string> args,
                                const std::vector<std::string> &env) {
  std::string out = Dir() + "harness/probe.out";
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(out + ".ms", ec);
  args.push_back(Native(out));
  ProbeResult r;
  if (env.empty()) {
    r.exit = RunDirect(probePath, args);
  } else {
    std::vector<std::string> hostArgs;
    for (const std::string &e : env) {
      hostArgs.push_back("--env");
      hostArgs.push_back(e);
    }
    hostArgs.push_back("quit");
    hostArgs.push_back(Native(probePath));
    hostArgs.insert(hostArgs.end(), args.begin(), args.end());
    r.exit = RunDirect(Dir() + (UnderWine() ? "testhost.exe" : "testhost"), hostArgs);
  }
  EXPECT_TRUE(Exists(out)) << "the probe wrote no output file";
  r.out = ReadFile(out);
  std::string ms = ReadFile(out + ".ms");
  if (!ms.empty()) r.ms = std::stol(ms);
  r.outTime = MTime(out);
  return r;
}

void ProbeTest::Script(const std::string &folder, const std::string &mode,
                       const std::string &body) {
  WriteFile(folder + "handle.script", mode + "\n" + body);
}

std::vector<std::string> ProbeTest::LogLines(const std::string &path) {
  std::vector<std::string> lines;
  if (!Exists(path)) return lines;
  for (const std::string &line : SplitCrLf(ReadFile(path))) {
    std::string message;
    lines.push_back(StripPrefix(line, " : ", &message) ? message : line);
  }
  return lines;
}

std::vector<std::string> ProbeTest::FindBelow(const std::string &name) const {
  std::vector<std::string> found;
  for (auto &entry : fs::recursive_directory_iterator(Dir()))
    if (entry.path().filename() == name) found.push_back(entry.path().string());
  return found;
}

std::vector<std::string> ProbeTest::Listing(const std::string &folder) {
  std::vector<std::string> names;
  for (auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

double ProbeTest::MTime(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

HostRun WrappedHostTest::RunWrappedHost(const std::vector<std::string> &wrapper,
                                        const std::vector<std::string> &hostArgs) {
  std::vector<std::string> argv;
  if (UnderWine()) argv.push_back(E2E_WINE);
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  argv.push_back(Native(Dir() + (UnderWine() ? "testhost.exe" : "testhost")));
  std::vector<std::string> options = HostFileOptions(Dir());
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), hostArgs.begin(), hostArgs.end());
  return HostResult(RunToTheEnd(argv, Dir()), Dir());
}

}  // namespace e2e

int main(int argc, char **argv) {
  // "--e2e-env=NAME=VALUE" sets NAME for the run, for a run by hand as
  // for a registration: E2E_HOST_BITS=64, or E2E_WINEPREFIX naming the
  // prefix of another row (the 32-bit one) to take a slot of.
  const std::string option = "--e2e-env=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t equals = arg.find('=', option.size());
    if (arg.compare(0, option.size(), option) == 0 && equals != std::string::npos) {
      std::string name = arg.substr(option.size(), equals - option.size());
      setenv(name.c_str(), arg.c_str() + equals + 1, 1);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  if (e2e::UnderWine() && e2e::WinePrefix().empty()) {
    // Run by hand: through the script, which finds a slot of the test
    // run's prefix and sets WINEPREFIX and WINEARCH for it.  Before
    // GoogleTest takes its flags out of argv, so they go along.
    const char *prefix = std::getenv("E2E_WINEPREFIX");
    std::vector<char *> args = {const_cast<char *>(E2E_WINE_PREFIX_SCRIPT),
                                const_cast<char *>("run"),
                                const_cast<char *>(prefix && *prefix ? prefix : E2E_WINEPREFIX)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror(E2E_WINE_PREFIX_SCRIPT);
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  // Orphans of a run (the updater once its host has quit, what the updater
  // starts) are re-parented here, so a run can be waited for as a whole.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("prctl(PR_SET_CHILD_SUBREAPER)");
    return 1;
  }
  int failed = RUN_ALL_TESTS();
  const ::testing::UnitTest &all = *::testing::UnitTest::GetInstance();
  // Every case skipped: ctest reports the suite skipped (SKIP_RETURN_CODE).
  if (failed == 0 && all.successful_test_count() == 0 && all.skipped_test_count() > 0)
    return 77;
  return failed;
}

