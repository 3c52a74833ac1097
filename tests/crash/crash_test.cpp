// Crash consistency of the file swap: InstallNewFile on real files, its
// process killed with SIGKILL part way.  After every run, whatever the
// moment of the kill, the target holds the whole old or the whole new file,
// or it is absent and the whole old file stands at a "000*.tmp" beside it:
// a cut-off or empty file at the target is a violation, and so is an old
// file that is neither at the target nor at such a name while the new one
// is not in place.  The new file must still be whole somewhere it belongs
// (its own path, the target, or the "000*.tmp"); bytes that are neither
// file anywhere, and any other file in the folders involved, also count.
// The one file a kill may leave besides is the staging copy beside the
// target ("~<name>.updater-staging"), which the next run removes: it may be
// cut short, but holds nothing but the new file's bytes.
//
// RandomDelay kills at random moments spread over the swap's measured
// duration; KillPoint kills right before and right after each call that
// changes the file system, counted by the killpoint shim (one run stands for
// both a kill before call n and one after call n-1, once the shim has shown
// that nothing on disk changed between them).  Both run every case of one
// table: sizes from a few bytes to a few MiB, the new file beside the
// target, in a subfolder or on another file system (/dev/shm), bare names, a
// new file that cannot be moved (so the old one is moved back), an old file
// that cannot be deleted (so it is registered for deletion at the next
// start) and a read-only new file; KillPoint also a signed update, whose
// check comes before the record of the moves, and whose record of versions
// must never name the new version while the target does not hold it.
//
// CRASH_RUNS (runs per case, default 120) and CRASH_SECONDS (time budget,
// default 25) size the random-delay test; scripts/crash-long raises both.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pinned.h"

namespace fs = std::filesystem;

namespace {

enum class Where { SameFolder, Subfolder, OtherFileSystem };
enum class Twist { None, NewHeld, OldReadOnly, NewReadOnly, ProbationKept, ProbationPutBack, Signed };

struct Case {
  const char *name;
  std::size_t oldSize, newSize;
  Where where;
  Twist twist;
  bool bareNames;  // run in the target's folder with names without a folder
};

const std::size_t KiB = 1024, MiB = 1024 * 1024;

const Case kCases[] = {
    {"tiny, same folder", 5, 7, Where::SameFolder, Twist::None, false},
    {"tiny, bare names", 6, 3, Where::SameFolder, Twist::None, true},
    {"200 KiB, subfolder", 200 * KiB, 190 * KiB + 3, Where::Subfolder, Twist::None, false},
    {"3 MiB, subfolder", 3 * MiB, 3 * MiB + MiB / 2, Where::Subfolder, Twist::None, false},
    {"tiny, other file system", 5, 7, Where::OtherFileSystem, Twist::None, false},
    {"3 MiB, other file system", 3 * MiB + 5, 3 * MiB, Where::OtherFileSystem, Twist::None, false},
    {"new file held: moved back", 64 * KiB, 64 * KiB + 1, Where::Subfolder, Twist::NewHeld, false},
    {"old file read-only: left for the next start", 64 * KiB + 7, 64 * KiB, Where::Subfolder,
     Twist::OldReadOnly, false},
    {"read-only new file, same folder", 200 * KiB, 190 * KiB + 3, Where::SameFolder,
     Twist::NewReadOnly, false},
    {"read-only new file, subfolder", 64 * KiB, 64 * KiB + 5, Where::Subfolder, Twist::NewReadOnly,
     false},
    {"probation: the new version kept", 64 * KiB, 64 * KiB + 9, Where::Subfolder,
     Twist::ProbationKept, false},
    {"probation: the old version put back", 64 * KiB + 3, 64 * KiB, Where::Subfolder,
     Twist::ProbationPutBack, false},
    {"probation: the old version put back, other file system", 5, 7, Where::OtherFileSystem,
     Twist::ProbationPutBack, false},
    // With the publisher's key: flushed where it stands and hashed through
    // the descriptor that stays open until move 2; copied beside the target
    // and hashed as it is copied.
    {"signed: hashed where it stands", 64 * KiB, 64 * KiB + 11, Where::Subfolder, Twist::Signed,
     false},
    {"signed: hashed while copied, other file system", 64 * KiB + 5, 64 * KiB,
     Where::OtherFileSystem, Twist::Signed, false},
};

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

long EnvNumber(const char *name, long fallback) {
  const char *value = std::getenv(name);
  return value && *value ? std::atol(value) : fallback;
}

// Recognisable bytes: a tag, then a stream that differs per file.  The two
// files differ in their first byte, so neither is a prefix of the other.
// The stream, count words at word: unchecked by AddressSanitizer, which
// made this loop over every word of every file of every run the costliest
// part of laying a run out.
__attribute__((no_sanitize("address"))) void FillWords(std::uint64_t *word, std::size_t count,
                                                        unsigned seed) {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL * (seed + 1);
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    word[i] = state ^ (state >> 29);
  }
}

std::string Content(const char *tag, std::size_t size, unsigned seed) {
  // Whole words through a plain pointer, straight into the string's own
  // bytes (operator new aligns them for any word).
  std::string bytes(size / 8 * 8 + 8, '\0');
  FillWords(reinterpret_cast<std::uint64_t *>(&bytes[0]), bytes.size() / 8, seed);
  bytes.resize(size);
  bytes.replace(0, std::min(size, std::strlen(tag)), tag, std::min(size, std::strlen(tag)));
  return bytes;
}

std::string ReadAll(const fs::path &path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st;
  if (fstat(fd, &st) == 0) bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  ssize_t n;
  while (done < bytes.size() && (n = read(fd, &bytes[done], bytes.size() - done)) > 0)
    done += static_cast<std::size_t>(n);
  bytes.resize(done);
  close(fd);
  return bytes;
}

void WriteAll(const fs::path &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
  close(fd);
}

bool IsTempName(const std::string &name) {
  if (name.size() < 8 || name.compare(0, 3, "000") != 0) return false;
  if (name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
  for (std::size_t i = 3; i < name.size() - 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::islower(name[i])) return false;
  return true;
}

struct Verdict {
  std::string state;             // e.g. "target=new new=absent temp=old"
  std::vector<std::string> faults;
};

bool Shell(const std::string &command) {
  const int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HaveMinisign() { return Shell("command -v minisign"); }

std::string Quoted(const fs::path &path) { return "'" + path.string() + "'"; }

// A publisher's key pair made by Debian's minisign, what it signs, and the
// record of versions a run keeps for it.
struct Publisher {
  fs::path dir;
  std::string keyLine;  // minisign's public-key line, as UPDATER_PUBLIC_KEY takes it

  explicit Publisher(const fs::path &where) : dir(where) {
    fs::create_directories(dir);
    if (!Shell("minisign -G -W -p " + Quoted(dir / "key.pub") + " -s " + Quoted(dir / "key.sec")))
      return;
    std::istringstream lines(ReadAll(dir / "key.pub"));
    std::getline(lines, keyLine);
    std::getline(lines, keyLine);
  }
  // file's signature, its trusted comment "version=<version>"; empty when
  // minisign fails.
  std::string Sign(const fs::path &file, const std::string &version) const {
    const fs::path signature = dir / "signature";
    std::error_code ignored;
    fs::remove(signature, ignored);
    if (!Shell("minisign -S -s " + Quoted(dir / "key.sec") + " -m " + Quoted(file) + " -x " +
               Quoted(signature) + " -t 'version=" + version + "'"))
      return "";
    return ReadAll(signature);
  }
  // The key itself in lower-case hex, as the record of versions names it:
  // the line's base64 holds the algorithm (2 bytes), the key's id (8), the
  // key (32).
  std::string KeyHex() const {
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned bits = 0, value = 0;
    for (char ch : keyLine) {
      const std::size_t at = digits.find(ch);
      if (at == std::string::npos) break;
      value = (value << 6) | static_cast<unsigned>(at);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<char>((value >> bits) & 0xFF));
      }
    }
    std::string hex;
    char two[3];
    for (std::size_t i = 10; i < bytes.size() && i < 42; ++i) {
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[i]));
      hex += two;
    }
    return hex;
  }
};

// The versions a signed run is given: the record says the old one is
// installed, the new one is signed.
const char kOldVersion[] = "1.0.0";
const char kNewVersion[] = "2.0.0";

// The record of the highest versions installed, in the state folder a run
// is given (files/version_record.h).
fs::path VersionRecordPath(const fs::path &root) {
  return root / "state" / "updater" / "highest-versions";
}

// As a run that installed the old version left it.
void SeedVersionRecord(const fs::path &root, const Publisher &publisher, const fs::path &target) {
  const fs::path record = VersionRecordPath(root);
  fs::create_directories(record.parent_path());
  fs::permissions(record.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  const std::string path = target.string();
  WriteAll(record, "updater highest versions 1\n" + publisher.KeyHex() + " " + kOldVersion + " " +
                       std::to_string(path.size()) + " " + path + "\nend\n");
  fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
}

// The version the record holds for target; "no record", "not whole" or
// "nothing for the target" when it holds none.
std::string RecordedVersion(const fs::path &root, const fs::path &target) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(VersionRecordPath(root), ec))) return "no record";
  std::istringstream lines(ReadAll(VersionRecordPath(root)));
  std::string line, found = "nothing for the target";
  if (!std::getline(lines, line) || line != "updater highest versions 1") return "not whole";
  while (std::getline(lines, line)) {
    if (line == "end") return lines.get() == EOF ? found : "not whole";
    std::istringstream fields(line);
    std::string key, version, path;
    std::size_t length = 0;
    if (!(fields >> key >> version >> length) || fields.get() != ' ') return "not whole";
    std::getline(fields, path);
    if (path.size() != length) return "not whole";
    if (path == target.string()) found = version;
  }
  return "not whole";
}

// Whatever the moment of a kill, the record holds the old version or the
// new one, and the new one only once it is installed.
void CheckVersionRecord(const fs::path &root, const fs::path &target, const std::string &atTarget,
                        Verdict *v) {
  const std::string version = RecordedVersion(root, target);
  if (version != kOldVersion && version != kNewVersion)
    v->faults.push_back("the record of versions holds " + version);
  else if (version == kNewVersion && atTarget != "new")
    v->faults.push_back(std::string("the record of versions says ") + kNewVersion +
                        " while the target holds " + atTarget);
}

// A signed run, judged after its kill and again after the next run: its
// record of versions as above; killed in the check, before the record of the
// moves opens, nothing moved; run to its end, the new version recorded.
void CheckSignedRun(const fs::path &root, const fs::path &target, const std::string &atTarget,
                    const std::string &atNew, bool inCheck, bool ranToEnd, const char *targetName,
                    Verdict *v) {
  CheckVersionRecord(root, target, atTarget, v);
  if (inCheck && (atTarget != "old" || atNew != "new"))
    v->faults.push_back(std::string("killed in the check, before the record of the moves: ") +
                        targetName + "=" + atTarget + " new=" + atNew);
  if (ranToEnd && RecordedVersion(root, target) != kNewVersion)
    v->faults.push_back(std::string("a signed run that ran to its end did not record ") +
                        kNewVersion);
}

// The call that opens the record of a run's moves (1 for the first), 0
// when none does.  A signed run's check comes before it.
long RecordOpens(const std::vector<std::string> &calls) {
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].find("open(O_CREAT") != std::string::npos &&
        calls[i].find("interrupted-run") != std::string::npos)
      return static_cast<long>(i) + 1;
  return 0;
}

// The folders of one test: the driver's copy (its logs land beside it), the
// target's folder and, when the machine has one, a folder on another file
// system.
struct Workspace {
  fs::path root, driver, targetDir, otherDir;

  Workspace() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/crash.XXXXXX";
    root = mkdtemp(&pattern[0]);
    driver = root / "swap_driver";
    fs::copy_file(CRASH_DRIVER, driver);
    fs::create_directories(root / "state");
    targetDir = root / "t";
    std::string shm = "/dev/shm/crash.XXXXXX";
    struct stat a, b;
    if (stat("/dev/shm", &b) == 0 && stat(root.c_str(), &a) == 0 && a.st_dev != b.st_dev &&
        mkdtemp(&shm[0]) != nullptr)
      otherDir = shm;
  }
  ~Workspace() {
    std::error_code ignored;
    for (const fs::path &dir : {root, otherDir}) {
      if (dir.empty()) continue;
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
      fs::remove_all(dir, ignored);
    }
  }
  bool Has(const Case &c) const { return c.where != Where::OtherFileSystem || !otherDir.empty(); }
  // Why the case cannot run here, or null.  A pinned file needs root, which
  // CI runs as: there its absence is a failure.
  const char *Missing(const Case &c) const {
    if (!Has(c)) return "no second file system at /dev/shm";
    if (c.twist == Twist::Signed && !HaveMinisign()) {
      if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
        ADD_FAILURE() << c.name << ": CI has minisign (Debian package minisign)";
      return "no minisign (Debian package minisign)";
    }
    if (c.twist == Twist::NewHeld && geteuid() != 0) {
      if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
        ADD_FAILURE() << c.name << ": CI runs as root, and a pinned file needs root";
      return "a pinned (immutable) file needs root";
    }
    return nullptr;
  }
};

// One prepared run of a case: the two files laid out afresh.
struct Trial {
  const Case &c;
  const Workspace &w;
  std::string oldBytes, newBytes;
  fs::path target, newPath;
  // Keeps the new file from moving, as another process's hold does on
  // Windows; Linux honours no one's lock.
  std::unique_ptr<crash::Pinned> pinned;

  Trial(const Case &c, const Workspace &w, unsigned seed) : c(c), w(w) {
    oldBytes = Content("OLD", c.oldSize, seed * 2 + 1);
    newBytes = Content("NEW", c.newSize, seed * 2 + 2);
    std::error_code ignored;
    fs::remove_all(w.targetDir, ignored);
    fs::create_directories(w.targetDir);
    // Each trial as the listing run found it: a killed run's deletion list
    // (and its half-written replacement) would change the calls counted.
    fs::remove_all(w.root / "state", ignored);
    fs::create_directories(w.root / "state");
    target = w.targetDir / "app";
    switch (c.where) {
      case Where::SameFolder: newPath = w.targetDir / "app.new"; break;
      case Where::Subfolder:
        fs::create_directories(w.targetDir / "incoming");
        newPath = w.targetDir / "incoming" / "app";
        break;
      case Where::OtherFileSystem:
        for (auto &entry : fs::directory_iterator(w.otherDir)) fs::remove_all(entry.path());
        newPath = w.otherDir / "app";
        break;
    }
    WriteAll(target, oldBytes);
    WriteAll(newPath, newBytes);
    const fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    if (c.twist == Twist::OldReadOnly) fs::permissions(target, readOnly);
    if (c.twist == Twist::NewReadOnly) fs::permissions(newPath, readOnly);
    if (c.twist == Twist::NewHeld) {
      pinned = std::make_unique<crash::Pinned>(newPath.string());
      EXPECT_TRUE(pinned->ok()) << "cannot pin " << newPath;
    }
  }

  std::string Label(const fs::path &path) const {
    if (!fs::exists(path)) return "absent";
    std::string bytes = ReadAll(path);
    if (bytes == oldBytes) return "old";
    if (bytes == newBytes) return "new";
    if (bytes.empty()) return "empty";
    if (newBytes.compare(0, bytes.size(), bytes) == 0) return "cut-new";
    if (oldBytes.compare(0, bytes.size(), bytes) == 0) return "cut-old";
    return "other";
  }
};

Verdict Inspect(const Trial &run) {
  Verdict v;
  std::vector<fs::path> temps;
  const fs::path staging = run.w.targetDir / ("~" + run.target.filename().string() + ".updater-staging");
  auto look = [&](const fs::path &dir, const std::vector<fs::path> &known) {
    if (!fs::exists(dir)) return;
    for (auto &entry : fs::directory_iterator(dir)) {
      const fs::path &p = entry.path();
      bool isKnown = false;
      for (const fs::path &k : known) isKnown = isKnown || p == k;
      if (isKnown) continue;
      if (dir == run.w.targetDir && IsTempName(p.filename().string()))
        temps.push_back(p);
      else
        v.faults.push_back("a stray file " + p.string());
    }
  };
  // The signature stays beside the new file: the host's, not the run's.
  const fs::path signature = run.newPath.string() + ".minisig";
  look(run.w.targetDir,
       {run.target, run.newPath, run.w.targetDir / "incoming", staging, signature});
  if (run.c.where == Where::Subfolder) look(run.w.targetDir / "incoming", {run.newPath, signature});
  if (run.c.where == Where::OtherFileSystem) look(run.w.otherDir, {run.newPath, signature});

  std::string atTarget = run.Label(run.target), atNew = run.Label(run.newPath);
  std::vector<std::string> atTemps;
  for (const fs::path &t : temps) atTemps.push_back(run.Label(t));
  v.state = "target=" + atTarget + " new=" + atNew + " temp=";
  if (atTemps.empty()) v.state += "none";
  for (std::size_t i = 0; i < atTemps.size(); ++i) v.state += (i ? "+" : "") + atTemps[i];
  std::string atStaging = run.Label(staging);
  if (atStaging != "absent") v.state += " staging=" + atStaging;
  if (atStaging == "other" || atStaging == "cut-old" || atStaging == "old")
    v.faults.push_back("the staging copy holds bytes that are not the new file's");

  auto anywhere = [&](const std::string &label) {
    if (atTarget == label || atNew == label) return true;
    for (const std::string &t : atTemps)
      if (t == label) return true;
    return false;
  };
  bool oldAside = false;
  for (const std::string &t : atTemps) oldAside = oldAside || t == "old";
  if (atTarget != "old" && atTarget != "new" && atTarget != "absent")
    v.faults.push_back("a cut-off, empty or unknown file at the target: " + atTarget);
  if (atTarget != "old" && atTarget != "new" && !oldAside)
    v.faults.push_back("the old file is neither at the target nor at a 000 name beside it");
  if (!anywhere("new")) v.faults.push_back("the new file is not whole anywhere");
  // Probation's move back keeps the new version aside by a second name and
  // renames the old one over it: the target is never empty then.  (The
  // install's own two renames leave it empty only while the new file still
  // stands at its own path.)
  if (run.c.twist == Twist::ProbationPutBack && atTarget == "absent" && atNew == "absent")
    v.faults.push_back("the target is empty during probation's move back");
  if (anywhere("other") || anywhere("cut-old")) v.faults.push_back("unknown bytes");
  if (atNew == "cut-new") v.faults.push_back("the new file's own copy is cut short");
  for (const std::string &t : atTemps)
    if (t == "cut-new") v.faults.push_back("a cut-off new file in the temporary file");
  return v;
}

// What a swap that ran to its end leaves.
std::string FinalState(const Case &c) {
  switch (c.twist) {
    case Twist::None: return "target=new new=absent temp=none";
    case Twist::NewHeld: return "target=old new=new temp=none";
    case Twist::OldReadOnly: return "target=new new=absent temp=old";
    case Twist::NewReadOnly: return "target=new new=absent temp=none";
    case Twist::ProbationKept: return "target=new new=absent temp=none";
    case Twist::ProbationPutBack: return "target=old new=absent temp=new";
    case Twist::Signed: return "target=new new=absent temp=none";
  }
  return "";
}
int FinalExit(const Case &c) { return c.twist == Twist::NewHeld ? 1 : 0; }

struct Started {
  pid_t pid = -1;
  int ready = -1;  // read end of the driver's CRASH_READY_FD
  int go = -1;     // write end of its CRASH_GO_FD
};

// posix_spawn rather than fork: this test runs under AddressSanitizer, whose
// shadow memory makes every fork copy page tables for many milliseconds.
// The driver of workspace w swapping newArg into targetArg, run in cwd
// when one is given.
Started StartDriverOn(const Workspace &w, std::string newArg, std::string targetArg,
                      const fs::path &cwd, const std::vector<std::string> &env) {
  int ready[2], go[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return {};
  std::vector<std::string> vars = {"CRASH_READY_FD=3", "CRASH_GO_FD=4",
                                   "XDG_STATE_HOME=" + (w.root / "state").string()};
  vars.insert(vars.end(), env.begin(), env.end());
  for (char **e = environ; *e; ++e) vars.push_back(*e);  // the first of a name counts
  std::vector<char *> envp;
  for (std::string &v : vars) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  std::string program = w.driver.string();
  char *argv[] = {&program[0], &newArg[0], &targetArg[0], nullptr};

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawn_file_actions_adddup2(&actions, go[0], 4);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(ready[1]);
  close(go[0]);
  if (error != 0) {
    close(ready[0]);
    close(go[1]);
    return {};
  }
  return {pid, ready[0], go[1]};
}

Started StartDriver(const Trial &run, std::vector<std::string> env) {
  if (run.c.twist == Twist::ProbationKept) env.push_back("CRASH_PROBATION=kept");
  if (run.c.twist == Twist::ProbationPutBack) env.push_back("CRASH_PROBATION=putback");
  if (run.c.bareNames)
    return StartDriverOn(run.w, run.newPath.filename().string(), run.target.filename().string(),
                         run.w.targetDir, env);
  return StartDriverOn(run.w, run.newPath.string(), run.target.string(), fs::path(), env);
}

// Lets a started driver go on into its swap, once it is ready for it.
bool Release(const Started &s) {
  char r;
  return read(s.ready, &r, 1) == 1 && write(s.go, "G", 1) == 1;
}

void Finish(Started &s) {
  close(s.ready);
  close(s.go);
}

// Reads what the driver tells after "R": its swap's duration, or nothing
// when it was killed first.
long ReadDuration(int fd) {
  std::string text;
  char buffer[64];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text.empty() ? -1 : std::atol(text.c_str());
}

struct Tally {
  int runs = 0, killed = 0, violations = 0;
  int points = 0;  // the kill points shown, each before or after a call
  std::map<std::string, int> states;
  std::vector<std::string> samples;  // the first few faults, for the report

  void Add(const std::string &what, const Verdict &v) {
    ++runs;
    ++states[v.state];
    if (v.faults.empty()) return;
    ++violations;
    if (samples.size() < 10) samples.push_back(what + ": " + v.faults[0] + " (" + v.state + ")");
  }
  void Print(const char *name) const {
    std::printf("  %-44s %5d runs, %4d killed in the swap, %d violations\n", name, runs, killed,
                violations);
    for (auto &s : states) std::printf("      %5d  %s\n", s.second, s.first.c_str());
    for (auto &s : samples) std::printf("      ! %s\n", s.c_str());
  }
};

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// A run that was not killed must have done the whole swap.
void JudgeFinished(const Case &c, int status, Verdict *v) {
  if (ExitCode(status) != FinalExit(c))
    v->faults.push_back("exit status " + std::to_string(status) + " from a finished swap");
  else if (v->state != FinalState(c))
    v->faults.push_back("a finished swap left " + v->state);
}

void CheckFinished(const Case &c, int status, const Verdict &v, Tally *tally, std::string what) {
  Verdict finished = v;
  JudgeFinished(c, status, &finished);
  tally->Add(what + ", ran to its end", finished);
}

// A sleep overshoots by the timer slack and the wake-up, tens of
// microseconds, which is a good part of a small swap; spinning does not.
void SpinUs(long us) {
  const double until = Now() + static_cast<double>(us) / 1e6;
  while (Now() < until) {
  }
}

TEST(RandomDelay, EveryKillLeavesBothFilesWhole) {
  signal(SIGPIPE, SIG_IGN);  // a driver may be gone before it is let go
  Workspace w;
  const long perCase = EnvNumber("CRASH_RUNS", 120);
  const double budget = static_cast<double>(EnvNumber("CRASH_SECONDS", 25));
  const double start = Now();
  std::mt19937 random(static_cast<unsigned>(EnvNumber("CRASH_SEED", 20240611)));
  std::printf("random delay: up to %ld runs per case, %.0f s budget\n", perCase, budget);

  // How long each case's swap takes, measured by the driver from just
  // before the call to its return.
  struct Plan {
    const Case *c;
    long spanUs = 0;
    Tally tally;
  };
  std::vector<Plan> plans;
  for (const Case &c : kCases) {
    // A signed run's moments are the kill points' (KillPoint), checked there
    // against the record of versions as well.
    if (c.twist == Twist::Signed) continue;
    if (const char *why = w.Missing(c)) {
      std::printf("  %-44s skipped: %s\n", c.name, why);
      continue;
    }
    Plan plan{&c, 0, {}};
    std::vector<long> took;
    for (int i = 0; i < 6; ++i) {
      Trial run(c, w, 1000 + static_cast<unsigned>(i));
      Started s = StartDriver(run, {});
      ASSERT_GT(s.pid, 0);
      ASSERT_TRUE(Release(s)) << c.name;
      long us = ReadDuration(s.ready);
      Finish(s);
      int status = 0;
      waitpid(s.pid, &status, 0);
      Verdict v = Inspect(run);
      EXPECT_EQ(ExitCode(status), FinalExit(c)) << c.name << ": a swap that ran to its end";
      EXPECT_EQ(v.state, FinalState(c)) << c.name << ": a swap that ran to its end";
      if (i > 0) took.push_back(us);  // the first warms the caches
    }
    std::sort(took.begin(), took.end());
    long median = took[took.size() / 2];
    // A little past the end too, so that the last steps are hit as often
    // as the first; the driver needs some tens of microseconds to wake.
    plan.spanUs = median + median / 4 + 100;
    std::printf("  %-44s swap takes %ld us (median); kills spread over %ld us\n", c.name, median,
                plan.spanUs);
    plans.push_back(plan);
  }

  // The budget counts from the first kill, and a few rounds run whatever
  // it says: on a busy machine the measuring above may take the whole of
  // it, and a run that killed nothing would show nothing.
  const long kFewestRounds = 3;
  const double killing = Now();
  int total = 0, violations = 0;
  for (long round = 0; round < perCase && (round < kFewestRounds || Now() - killing < budget);
       ++round) {
    for (Plan &plan : plans) {
      const Case &c = *plan.c;
      Trial run(c, w, static_cast<unsigned>(round));
      Started s = StartDriver(run, {});
      ASSERT_GT(s.pid, 0);
      long delay = std::uniform_int_distribution<long>(0, plan.spanUs)(random);
      if (Release(s)) SpinUs(delay);
      kill(s.pid, SIGKILL);
      int status = 0;
      waitpid(s.pid, &status, 0);
      Finish(s);
      Verdict v = Inspect(run);
      std::string what = "delay " + std::to_string(delay) + " us";
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        ++plan.tally.killed;
        plan.tally.Add(what, v);
      } else {
        CheckFinished(c, status, v, &plan.tally, what);
      }
    }
  }
  // The kills spread over little more than the swap, so every other run or
  // more is killed; twenty runs without one mean the kills miss the swap.
  const int kEnoughRuns = 20;
  for (const Plan &plan : plans) {
    plan.tally.Print(plan.c->name);
    total += plan.tally.runs;
    violations += plan.tally.violations;
    if (plan.tally.runs >= kEnoughRuns) {
      EXPECT_GT(plan.tally.killed, 0)
          << plan.c->name << ": no run of " << plan.tally.runs << " was killed, so none shows "
          << "what a kill leaves";
    } else {
      std::printf("  %s: only %d runs, too few to demand a kill\n", plan.c->name,
                  plan.tally.runs);
    }
  }
  std::printf("random delay: %d runs, %d violations, %.1f s\n", total, violations, Now() - start);
  EXPECT_EQ(violations, 0);
  EXPECT_GT(total, 0);
}

// What the killpoint shim traced of one run: its counted calls, each
// "000XXXX.tmp" name shown by its order of first appearance in the run
// ("000<1>.tmp"), for the number in it comes from the clock; the shim's
// kill mark; and its count at the end, -1 when it did not reach the end.
struct Traced {
  std::vector<std::string> calls;
  std::string killMark;
  long end = -1;
  // KILLPOINT_WATCH's word on the run: the call after which what stood was
  // taken and found again at the kill ("SAME"), -1 without one; and a
  // difference, if one was found.
  long same = -1;
  std::string changed;
};

std::string NumberTempNames(const std::string &line, std::vector<std::string> *seen) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = line.find("000", at)) != std::string::npos;) {
    const std::size_t tail = found + 7;
    bool temp = tail + 4 <= line.size() && line.compare(tail, 4, ".tmp") == 0;
    for (std::size_t i = found + 3; temp && i < tail; ++i)
      temp = std::isxdigit(static_cast<unsigned char>(line[i])) && !std::islower(line[i]);
    if (!temp) {
      out.append(line, at, found + 1 - at);
      at = found + 1;
      continue;
    }
    const std::string name = line.substr(found, 11);
    auto known = std::find(seen->begin(), seen->end(), name);
    if (known == seen->end()) known = seen->insert(seen->end(), name);
    out.append(line, at, found - at);
    out += "000<" + std::to_string(known - seen->begin() + 1) + ">.tmp";
    at = found + 11;
  }
  return out + line.substr(at);
}

Traced ReadTrace(const fs::path &trace) {
  Traced t;
  std::vector<std::string> names;
  std::istringstream lines(ReadAll(trace));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
      t.calls.push_back(NumberTempNames(line, &names));
    else if (line.compare(0, 5, "KILL ") == 0)
      t.killMark = line;
    else if (line.compare(0, 4, "END ") == 0)
      t.end = std::atol(line.c_str() + 4);
    else if (line.compare(0, 5, "SAME ") == 0)
      t.same = std::atol(line.c_str() + 5);
    else if (line.compare(0, 8, "CHANGED ") == 0)
      t.changed = line.substr(8);
  }
  return t;
}

// Where two runs' calls part, for the report: the first call that differs
// and a few after it.
std::string Parting(const std::vector<std::string> &listed, const std::vector<std::string> &run) {
  std::size_t i = 0;
  while (i < listed.size() && i < run.size() && listed[i] == run[i]) ++i;
  std::string text;
  for (std::size_t j = i; j < i + 4; ++j) {
    text += "\n      listed: " + (j < listed.size() ? listed[j] : std::string("(end)"));
    text += "\n      this run: " + (j < run.size() ? run[j] : std::string("(end)"));
  }
  return text;
}

// One run under the killpoint shim, aimed at call n (0: none) on the given
// side, on a trial laid out afresh from seed: its wait status, what the
// shim traced, and what the run left.
struct Aimed {
  int status = 0;
  Traced traced;
  Verdict left;
};
using AimFn = std::function<Aimed(long n, const char *side, unsigned seed)>;
// Adds the faults of a run that was not killed.
using JudgeFn = std::function<void(int status, Verdict *v)>;

bool Killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// Starts a driver, lets it swap and waits for it; what the shim traced.
Aimed AwaitUnderShim(Started s, const fs::path &trace) {
  Aimed a;
  if (s.pid <= 0) {
    ADD_FAILURE() << "the driver did not start";
    return a;
  }
  Release(s);
  ReadDuration(s.ready);
  Finish(s);
  waitpid(s.pid, &a.status, 0);
  a.traced = ReadTrace(trace);
  return a;
}

// Flushes are skipped unless CRASH_SYNC=real (to measure what they cost).
std::string SyncEnv() {
  const char *sync = std::getenv("CRASH_SYNC");
  return sync && std::string(sync) == "real" ? "KILLPOINT_SYNC=real" : "KILLPOINT_SYNC=skip";
}

// The environment of a run under the shim; its trace file starts empty.
// The shim watches every folder the run may change (the workspace's, the
// other file system's), and skips the flushes, which change nothing a kill
// leaves.
std::vector<std::string> ShimEnv(const Workspace &w, const fs::path &trace, long n,
                                 const char *side) {
  fs::remove(trace);
  std::string watch = "KILLPOINT_WATCH=" + w.root.string();
  if (!w.otherDir.empty()) watch += ":" + w.otherDir.string();
  return {"LD_PRELOAD=" + std::string(CRASH_SHIM), "KILLPOINT_N=" + std::to_string(n),
          std::string("KILLPOINT_SIDE=") + side, "KILLPOINT_TRACE=" + trace.string(), watch,
          SyncEnv()};
}

// A swap may make a call more in one run than in another (a temporary name
// that the clock made equal to one it took before is passed over: one more
// exclusive create).  So the calls that every kill is held to are those of
// two runs in a row that agree, and a run aimed at call n counts as killed
// there only when its own first n calls are those: a run that went another
// way is checked all the same, reported, and run again.
const int kTries = 6;

std::vector<std::string> ListCalls(const char *name, const AimFn &aim, const JudgeFn &judge) {
  std::vector<std::string> listed;
  for (int i = 0; i < kTries; ++i) {
    Aimed a = aim(0, "before", 7);
    judge(a.status, &a.left);
    EXPECT_TRUE(a.left.faults.empty()) << name << ": the listing run: " << a.left.faults[0];
    EXPECT_EQ(a.traced.end, static_cast<long>(a.traced.calls.size()))
        << name << ": the listing run";
    if (i > 0 && a.traced.calls == listed) return listed;
    if (i > 0)
      std::printf("%s: two listing runs differ:%s\n", name,
                  Parting(listed, a.traced.calls).c_str());
    listed = a.traced.calls;
  }
  ADD_FAILURE() << name << ": no two listing runs in a row made the same calls";
  return listed;
}

// Kills a run before, and with bothSides one after, each of the listed
// calls at points (numbers from 1), and lets one more run go past the last
// call.  Every run is judged: a killed one by what it left, a finished one
// by judge too.  Each run aimed before call n also shows (KILLPOINT_WATCH)
// that nothing on disk changed between the return of call n-1 and the kill,
// so that it leaves exactly what a kill after call n-1 leaves, and the run
// past the last call what a kill after that one leaves: where every call is
// a point, the runs before each call are the kills after each too, in half
// the runs.
void KillAtListedCalls(const char *name, const std::vector<std::string> &calls,
                       std::vector<long> points, bool bothSides, const AimFn &aim,
                       const JudgeFn &judge, Tally *tally) {
  const long listed = static_cast<long>(calls.size());
  points.push_back(listed + 1);
  std::vector<const char *> sides = {"before"};
  if (bothSides) sides.push_back("after");
  for (const char *side : sides) {
    const bool before = std::strcmp(side, "before") == 0;
    long killedAtListed = 0;
    for (long n : points) {
      bool hit = false;
      for (int attempt = 0; attempt < kTries; ++attempt) {
        Aimed a = aim(n, side, static_cast<unsigned>(n));
        const std::vector<std::string> &own = a.traced.calls;
        std::string what = std::string(side) + " call " + std::to_string(n);
        if (n <= static_cast<long>(own.size()))
          what += " (" + own[n - 1].substr(own[n - 1].find(' ') + 1) + ")";
        if (Killed(a.status)) {
          ++tally->killed;
          tally->Add(what, a.left);
          // The shim's own mark: the kill came where it was aimed, not from elsewhere.
          EXPECT_EQ(a.traced.killMark, "KILL " + std::to_string(n) + " " + side)
              << name << ": killed " << what << " without the shim's mark";
          hit = n <= listed && own.size() == static_cast<std::size_t>(n) &&
                std::equal(own.begin(), own.end(), calls.begin());
          if (hit) ++killedAtListed;
          if (hit) ++tally->points;
        } else {
          judge(a.status, &a.left);
          tally->Add(what + ", ran to its end", a.left);
          // A run that ends made fewer calls than it was aimed at, or the
          // shim missed its aim.
          EXPECT_LT(a.traced.end, n) << name << ": ran to its end though aimed " << what;
          hit = n == listed + 1 && own == calls;
        }
        if (hit && before) {
          EXPECT_EQ(a.traced.changed, "")
              << name << ": between call " << n - 1 << " and the kill " << what
              << ", something changed on disk that the shim did not count";
          EXPECT_EQ(a.traced.same, n - 1)
              << name << ": no word from the shim that the run aimed " << what
              << " left what a kill after call " << n - 1 << " leaves";
          if (!bothSides && n > 1 && a.traced.same == n - 1 && a.traced.changed.empty())
            ++tally->points;
        }
        // A run that matched the listed calls as far as it went and still
        // missed is the shim's fault, reported above; running it again
        // would show the same.
        const std::size_t common = std::min(own.size(), calls.size());
        const bool otherWay = !std::equal(own.begin(), own.begin() + common, calls.begin()) ||
                              own.size() > calls.size() ||
                              (!Killed(a.status) && own.size() < calls.size());
        if (hit || !otherWay) break;
        std::printf("%s: the run aimed %s made other calls than listed:%s\n", name, what.c_str(),
                    Parting(calls, own).c_str());
      }
      EXPECT_TRUE(hit) << name << ": no run aimed " << side << " call " << n
                       << " made the listed calls; see the output";
    }
    // A shim that stopped killing would let every run finish: each case
    // would pass without a single crash to check.
    EXPECT_EQ(killedAtListed, static_cast<long>(points.size()) - 1)
        << name << ": runs killed " << side << " a listed call, against the calls aimed at";
  }
}

void PrintCalls(const char *name, const std::vector<std::string> &calls) {
  std::printf("%s: %zu counted calls\n", name, calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls.size() <= 24 || i < 10 || i + 10 >= calls.size())
      std::printf("    %s\n", calls[i].c_str());
    else if (i == 10)
      std::printf("    ... (%zu more writes and calls)\n", calls.size() - 20);
}

// The calls a case's runs are killed at (numbers from 1): each of count
// in turn, or with sampled, that many spread evenly, the last among them.
std::vector<long> KillPoints(std::size_t calls, int sampled) {
  const long count = static_cast<long>(calls);
  const long step = sampled ? std::max<long>(1, count / sampled) : 1;
  std::vector<long> points;
  for (long n = step; n <= count; n += step) points.push_back(n);
  if (points.empty() || points.back() != count) points.push_back(count);
  return points;
}

// Whether runs are aimed after calls too.  Where every call is a point,
// the runs before them show the kills after them (KillAtListedCalls);
// CRASH_BOTH_SIDES=1 aims at both sides all the same.  A spread of points
// keeps both: a kill after a sampled call is not one before a sampled call.
bool BothSides(int sampled) { return sampled != 0 || EnvNumber("CRASH_BOTH_SIDES", 0) != 0; }

// What a kill-point test holds over all its cases: one workspace, the
// shim's trace, and the runs and violations of them all.
struct KillSuite {
  Workspace w;
  const fs::path trace = w.root / "trace";
  const Publisher publisher{w.root / "keys"};
  const double start = Now();
  int total = 0, healedRuns = 0, violations = 0;
  // Where the time goes, by part of a run: printed, never judged.
  std::map<std::string, double> spent;
  void Spent(const char *what, double *since) {
    const double now = Now();
    spent[what] += now - *since;
    *since = now;
  }

  KillSuite() { signal(SIGPIPE, SIG_IGN); }
  // One case's runs killed before and after each call at points, its
  // tally printed and counted in.
  void Kill(const char *name, const std::vector<std::string> &calls,
            const std::vector<long> &points, bool bothSides, const AimFn &aim,
            const JudgeFn &judge) {
    Tally tally;
    KillAtListedCalls(name, calls, points, bothSides, aim, judge, &tally);
    std::printf("  %s: %d kill points shown in %d runs\n", name, tally.points, tally.runs);
    tally.Print(name);
    total += tally.runs;
    violations += tally.violations;
  }
  // Not one violation in any case, and runs to show for it: a shim that
  // killed nothing, or cases all skipped, prove nothing.
  // With nextRun, runs followed by the next run too.
  void Judge(const char *what, bool nextRun) const {
    std::printf("%s: %d runs, %d of them followed by the next run, %d violations, %.1f s\n",
                what, total, healedRuns, violations, Now() - start);
    for (const auto &part : spent)
      std::printf("  %-30s %7.1f s, %6.1f ms a run\n", part.first.c_str(), part.second,
                  total ? 1000 * part.second / total : 0.0);
    EXPECT_EQ(violations, 0);
    EXPECT_GT(total, 0);
    if (nextRun) {
      EXPECT_GT(healedRuns, 0);
    }
  }
};

// ---- the kills, each followed by the next run ----
//
// The next run after a kill: the driver doing only what a run does first
// (HealInterruptedRun), without the shim.  After it, the target holds the
// whole old or the whole new file, never nothing, and no record is left:
// the record of the moves, written before move 1, tells the next run what
// to finish or undo.  The killed run's state is checked first, then the
// same run healed: one killed run serves both checks.

// The next run, with nothing counted (the shim is preloaded only to skip
// its flushes); true when it ran to its end.
bool RunNext(const Workspace &w) {
  Started s = StartDriverOn(w, "-", "-", fs::path(),
                            {"CRASH_HEAL=1", "LD_PRELOAD=" + std::string(CRASH_SHIM), SyncEnv()});
  if (s.pid <= 0) return false;
  Finish(s);
  int status = 0;
  waitpid(s.pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A record of the moves still standing after the next run is a fault.
void AddRecordsLeft(const Workspace &w, Verdict *v) {
  const fs::path state = w.root / "state" / "updater";
  if (fs::exists(state))
    for (auto &entry : fs::directory_iterator(state))
      if (entry.path().filename().string().rfind("interrupted-run", 0) == 0)
        v->faults.push_back("a record left: " + entry.path().string());
}

// What the next run left: Inspect's faults, and nothing at the target or a
// record still standing are faults too.
Verdict InspectHealed(const Trial &run) {
  Verdict v = Inspect(run);
  const std::string atTarget = run.Label(run.target);
  if (atTarget != "old" && atTarget != "new")
    v.faults.push_back("the target holds " + atTarget);
  AddRecordsLeft(run.w, &v);
  return v;
}

// The courses whose moves a record covers differently, each kill of which
// the next run heals; the swap's own variety (bare names, large files) is
// the kill's alone.
bool Heals(const Case &c) { return !c.bareNames && c.oldSize <= MiB && c.newSize <= MiB; }

// Appends what the next run left, as faults of the killed run's verdict.
void AddHealed(const Verdict &healed, Verdict *v) {
  for (const std::string &fault : healed.faults)
    v->faults.push_back("after the next run: " + fault);
}

TEST(KillPoint, EveryCallKilledBeforeAndAfterThenTheNextRunHeals) {
  KillSuite suite;
  const Workspace &w = suite.w;
  for (const Case &c : kCases) {
    if (const char *why = w.Missing(c)) {
      std::printf("%s: skipped, %s\n", c.name, why);
      continue;
    }
    const bool heals = Heals(c);
    std::map<std::string, int> healedStates;
    // A signed run: one pair of versions for all its runs, the new one
    // signed once; the record of versions says the old one is installed.
    const bool isSigned = c.twist == Twist::Signed;
    std::string signature;
    if (isSigned) {
      Trial first(c, w, 1);
      signature = suite.publisher.Sign(first.newPath, kNewVersion);
      ASSERT_FALSE(signature.empty()) << c.name << ": minisign -S";
    }
    long recordOpens = 0;  // the call that opens the record of the moves, once listed
    const AimFn aim = [&](long n, const char *side, unsigned seed) {
      double at = Now();
      Trial run(c, w, isSigned ? 1 : seed);
      std::vector<std::string> env = ShimEnv(w, suite.trace, n, side);
      if (isSigned) {
        WriteAll(run.newPath.string() + ".minisig", signature);
        SeedVersionRecord(w.root, suite.publisher, run.target);
        env.push_back("CRASH_PUBLIC_KEY=" + suite.publisher.keyLine);
      }
      suite.Spent("lay out the versions", &at);
      Aimed a = AwaitUnderShim(StartDriver(run, env), suite.trace);
      suite.Spent("the run under the shim", &at);
      a.left = Inspect(run);
      // Killed while the new version was checked, before the record of the
      // moves opens: nothing may have moved.
      const bool inCheck = isSigned && Killed(a.status) && recordOpens > 0 &&
                           n < recordOpens + (std::strcmp(side, "before") == 0 ? 1 : 0);
      auto checkSigned = [&](Verdict *v) {
        if (isSigned)
          CheckSignedRun(w.root, run.target, run.Label(run.target), run.Label(run.newPath), inCheck,
                         !Killed(a.status), "target", v);
      };
      checkSigned(&a.left);
      suite.Spent("check what it left", &at);
      if (heals) {
        if (!RunNext(w)) ADD_FAILURE() << c.name << ": the next run did not end normally";
        suite.Spent("the next run", &at);
        Verdict healed = InspectHealed(run);
        checkSigned(&healed);
        suite.Spent("check what the next run left", &at);
        // A swap that ran to its end: the next run leaves it as it was.
        if (!Killed(a.status)) JudgeFinished(c, a.status, &healed);
        ++healedStates[healed.state];
        ++suite.healedRuns;
        AddHealed(healed, &a.left);
      }
      return a;
    };
    const JudgeFn judge = [&c](int status, Verdict *v) { JudgeFinished(c, status, v); };
    // Runs that kill nothing list the calls that a swap of this case makes.
    const std::vector<std::string> calls = ListCalls(c.name, aim, judge);
    ASSERT_FALSE(calls.empty()) << c.name << ": the shim counted nothing; is it preloaded?";
    PrintCalls(c.name, calls);
    if (isSigned) {
      recordOpens = RecordOpens(calls);
      ASSERT_GT(recordOpens, 1) << c.name << ": no call opens the record of the moves";
      std::printf("  the check: the kills before calls 1 to %ld (after 1 to %ld)\n", recordOpens,
                  recordOpens - 1);
    }
    suite.Kill(c.name, calls, KillPoints(calls.size(), 0), BothSides(0), aim, judge);
    for (auto &h : healedStates)
      std::printf("      %5d  after the next run: %s\n", h.second, h.first.c_str());
  }
  suite.Judge("killpoint", true);
}

// ---- a whole folder ----
//
// InstallNewFolder killed before and after each call that changes the file
// system.  Whatever the moment, the application's folder holds exactly the
// old tree or exactly the new one (every file whole, no file more or
// less), or is absent while the whole old tree stands at a "000" name
// beside it; the new tree is whole somewhere (its own path, the staging
// copy, the application's path) until the application's path holds it.
// An old tree may be part deleted only once the new one is in place, and a
// staging copy may be cut short but holds nothing that is not the new
// tree's.

enum class FolderTwist { None, ReadOnlyInside, Deep, UsersFileKept, ProbationPutBack, Signed };

// The empty file inside an old folder whose deletion has begun, and how a
// label says so.
const char kDeletingMark[] = "~.updater-deleting";
const char kDeleting[] = " (deleting)";

struct FolderCase {
  const char *name;
  int files;
  std::size_t fileSize;
  bool otherFileSystem;
  FolderTwist twist;
  int sampled;  // 0: every call; else this many calls, evenly spread
};

const FolderCase kFolderCases[] = {
    {"a few files, same file system", 4, 3 * KiB, false, FolderTwist::None, 0},
    {"a few files, other file system", 4, 3 * KiB, true, FolderTwist::None, 0},
    {"200 KiB files, other file system", 3, 200 * KiB, true, FolderTwist::None, 0},
    {"a read-only file in the new tree", 3, 2 * KiB, false, FolderTwist::ReadOnlyInside, 0},
    {"a tree eight folders deep", 3, KiB, false, FolderTwist::Deep, 0},
    {"the user's file in the old folder: kept", 3, KiB, false, FolderTwist::UsersFileKept, 0},
    {"probation: the old folder put back", 4, 3 * KiB, false, FolderTwist::ProbationPutBack, 0},
    {"probation: the old folder put back, other file system", 3, 2 * KiB, true,
     FolderTwist::ProbationPutBack, 0},
    // With the publisher's key: the manifest and its signature read, each
    // file hashed by the flush's read where it stands, or while copied.
    {"signed: hashed where they stand", 3, 2 * KiB, false, FolderTwist::Signed, 0},
    {"signed: hashed while copied, other file system", 3, 2 * KiB, true, FolderTwist::Signed, 0},
};

// Whether folders exchange in one rename here (renameat2 with
// RENAME_EXCHANGE): where they do, the application's folder is never
// empty, in the swap or in its move back.
bool ExchangeWorks(const fs::path &dir) {
  const fs::path a = dir / "exchange.a", b = dir / "exchange.b";
  std::error_code ignored;
  fs::create_directories(a);
  fs::create_directories(b);
  const bool works =
      syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */) == 0;
  fs::remove(a, ignored);
  fs::remove(b, ignored);
  return works;
}

// relative path -> bytes, or "/" for a folder.
using Tree = std::map<std::string, std::string>;

bool ReadTree(const fs::path &root, Tree *tree) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return false;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string relative = fs::relative(it->path(), root).string();
    (*tree)[relative] = it->is_directory() ? "/" : ReadAll(it->path());
  }
  return true;
}

void PlantTree(const fs::path &root, const Tree &tree) {
  fs::create_directories(root);
  for (const auto &entry : tree) {
    if (entry.second == "/") {
      fs::create_directories(root / entry.first);
    } else {
      fs::create_directories((root / entry.first).parent_path());
      WriteAll(root / entry.first, entry.second);
    }
  }
}

// Trees of hundreds of files are laid out as hard links to one copy of
// each, made at the first trial: on ext4 a link costs a quarter of a file
// made and written, and the laying out was most of such a run.  The swap
// never writes into a file of either tree (it flushes, renames and deletes
// them), and a second name changes none of that; a file changed through
// one would show in the next trial as a tree that is neither version.
struct Pristine {
  fs::path root;  // "old" and "new" below it, on the workspace's file system
  bool made = false;
};

void LinkTree(const fs::path &from, const fs::path &root, const Tree &tree) {
  fs::create_directories(root);
  for (const auto &entry : tree) {
    if (entry.second == "/") {
      fs::create_directories(root / entry.first);
    } else {
      fs::create_directories((root / entry.first).parent_path());
      fs::create_hard_link(from / entry.first, root / entry.first);
    }
  }
}

// Whether every entry of part stands in whole with the same kind, each of
// its files a beginning of the whole's file.
bool PartOf(const Tree &part, const Tree &whole) {
  for (const auto &entry : part) {
    auto found = whole.find(entry.first);
    if (found == whole.end() || (entry.second == "/") != (found->second == "/") ||
        found->second.compare(0, entry.second.size(), entry.second) != 0)
      return false;
  }
  return true;
}

struct FolderTrial {
  const FolderCase &c;
  const Workspace &w;
  Tree oldTree, newTree;
  fs::path app, fresh;
  bool exchanges = false;  // the application's folder may never be empty

  // signedFiles: the manifest and its signature, planted in the new tree;
  // pristine: the trees on the workspace's file system linked from there
  // (the same seed every trial).
  FolderTrial(const FolderCase &c, const Workspace &w, unsigned seed,
              const Tree *signedFiles = nullptr, Pristine *pristine = nullptr)
      : c(c), w(w) {
    std::error_code ignored;
    for (const fs::path &dir : {w.targetDir, w.root / "dl"}) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
      fs::remove_all(dir, ignored);
    }
    fs::create_directories(w.targetDir);
    // Each trial as the listing run found it: a killed run's record of its
    // moves (or its deletion list) would change the calls counted.
    fs::remove_all(w.root / "state", ignored);
    fs::create_directories(w.root / "state");
    app = w.targetDir / "app";
    if (c.otherFileSystem) {
      for (auto &entry : fs::directory_iterator(w.otherDir)) fs::remove_all(entry.path());
      fresh = w.otherDir / "app";
    } else {
      fs::create_directories(w.root / "dl");
      fresh = w.root / "dl" / "app";
    }
    const std::string lib = c.twist == FolderTwist::Deep ? "a/b/c/d/e/f/g/h" : "lib";
    for (std::size_t slash = lib.find('/'); slash != std::string::npos;
         slash = lib.find('/', slash + 1))
      oldTree[lib.substr(0, slash)] = newTree[lib.substr(0, slash)] = "/";
    oldTree[lib] = newTree[lib] = "/";
    oldTree["app.bin"] = Content("OLD", c.fileSize, seed * 16 + 1);
    newTree["app.bin"] = Content("NEW", c.fileSize + 1, seed * 16 + 2);
    for (int i = 0; i < c.files; ++i) {
      const std::string name = lib + "/f" + std::to_string(i) + ".dat";
      oldTree[name] = Content("OLD", c.fileSize / 2 + static_cast<std::size_t>(i),
                              seed * 16 + 3 + static_cast<unsigned>(i));
      newTree[name] = Content("NEW", c.fileSize / 2 + static_cast<std::size_t>(i) + 7,
                              seed * 16 + 9 + static_cast<unsigned>(i));
    }
    newTree["share"] = "/";
    newTree["share/extra.dat"] = Content("NEW", 100, seed * 16 + 15);
    if (c.twist == FolderTwist::UsersFileKept) {
      oldTree["saves"] = "/";
      oldTree["saves/game.sav"] = "the user's own";
    }
    if (signedFiles != nullptr) newTree.insert(signedFiles->begin(), signedFiles->end());
    if (pristine != nullptr && !pristine->made) {
      PlantTree(pristine->root / "old", oldTree);
      PlantTree(pristine->root / "new", newTree);
      pristine->made = true;
    }
    if (pristine != nullptr) {
      LinkTree(pristine->root / "old", app, oldTree);
    } else {
      PlantTree(app, oldTree);
    }
    if (pristine != nullptr && !c.otherFileSystem) {
      LinkTree(pristine->root / "new", fresh, newTree);
    } else {
      PlantTree(fresh, newTree);
    }
    if (c.twist == FolderTwist::ReadOnlyInside)
      fs::permissions(fresh / lib / "f0.dat", fs::perms::owner_read | fs::perms::group_read |
                                                  fs::perms::others_read);
  }

  std::string Label(const fs::path &path) const {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return "absent";
    Tree tree;
    // The temporary name is a file, empty, until the old folder takes it.
    if (!ReadTree(path, &tree)) return ReadAll(path).empty() ? "empty file" : "a file";
    // An old folder whose deletion has begun says so by an empty file.
    auto mark = tree.find(kDeletingMark);
    if (mark != tree.end() && mark->second.empty()) {
      tree.erase(mark);
      return Kind(tree) + kDeleting;
    }
    return Kind(tree);
  }
  std::string Kind(const Tree &tree) const {
    if (tree == oldTree) return "old";
    if (tree == newTree) return "new";
    if (tree.empty()) return "empty";
    const bool ofNew = PartOf(tree, newTree), ofOld = PartOf(tree, oldTree);
    // Folders that both trees have, and nothing else.
    if (ofNew && ofOld) return "part-both";
    if (ofNew) return "part-new";
    if (ofOld) return "part-old";
    return "other";
  }
};

Verdict InspectFolder(const FolderTrial &run) {
  Verdict v;
  std::vector<std::string> temps;
  std::string staging = "absent";
  for (auto &entry : fs::directory_iterator(run.w.targetDir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path() == run.app) continue;
    if (name.compare(0, 3, "000") == 0) {
      temps.push_back(run.Label(entry.path()));
    } else if (name.compare(0, 20, "~app.updater-staging") == 0 && staging == "absent") {
      staging = run.Label(entry.path());
    } else {
      v.faults.push_back("a stray entry " + entry.path().string());
    }
  }
  for (const fs::path &dir : {run.fresh.parent_path()})
    for (auto &entry : fs::directory_iterator(dir))
      if (entry.path() != run.fresh) v.faults.push_back("a stray entry " + entry.path().string());
  const std::string atApp = run.Label(run.app), atNew = run.Label(run.fresh);
  v.state = "app=" + atApp + " new=" + atNew + " temp=";
  if (temps.empty()) v.state += "none";
  for (std::size_t i = 0; i < temps.size(); ++i) v.state += (i ? "+" : "") + temps[i];
  if (staging != "absent") v.state += " staging=" + staging;

  bool oldAside = false, newAnywhere = atApp == "new" || atNew == "new" || staging == "new";
  for (const std::string &label : temps) {
    // Marked for deletion only once the new tree is in place.
    const bool deleting = label.size() > std::strlen(kDeleting) &&
                          label.compare(label.size() - std::strlen(kDeleting), std::string::npos,
                                        kDeleting) == 0;
    const std::string t = deleting ? label.substr(0, label.size() - std::strlen(kDeleting)) : label;
    oldAside = oldAside || (t == "old" && !deleting);
    if (deleting && atApp != "new")
      v.faults.push_back("a 000 name is marked for deletion while the application's folder holds " +
                         atApp);
    // After a probation, the new tree kept under a "000" name.
    const bool keptNew = run.c.twist == FolderTwist::ProbationPutBack && t == "new" && !deleting;
    newAnywhere = newAnywhere || keptNew;
    if (t != "old" && t != "empty file" && !keptNew &&
        !(atApp == "new" && (t == "part-old" || t == "part-both" || t == "empty")))
      v.faults.push_back("a 000 name holds " + t + " while the application's folder holds " + atApp);
  }
  if (atApp != "old" && atApp != "new" && atApp != "absent")
    v.faults.push_back("the application's folder holds " + atApp);
  if (run.exchanges && atApp == "absent")
    v.faults.push_back("the application's folder is empty where folders exchange in one rename");
  // An exchange leaves the old tree, whole, at the name the new one had
  // (its own path or the staging copy) until it goes on to its "000" name.
  const bool oldWhereNewWas = atApp == "new" && (atNew == "old" || staging == "old");
  if (oldWhereNewWas) oldAside = true;
  if (atApp != "old" && atApp != "new" && !oldAside)
    v.faults.push_back("the old tree is neither in place nor whole at a 000 name");
  if (!newAnywhere) v.faults.push_back("the new tree is not whole anywhere");
  if (staging != "absent" && staging != "new" && staging != "part-new" && staging != "part-both" &&
      staging != "empty" && !(oldWhereNewWas && staging == "old"))
    v.faults.push_back("the staging copy holds " + staging);
  if (atNew != "absent" && atNew != "new" && !(oldWhereNewWas && atNew == "old") &&
      !(atApp == "new" && (atNew == "part-new" || atNew == "part-both" || atNew == "empty")))
    v.faults.push_back("the new folder's own path holds " + atNew);
  return v;
}

// The manifest the publisher's tool writes for the new tree of c, and its
// signature; empty when either cannot be made.
Tree SignedManifest(const FolderCase &c, const Workspace &w, const Publisher &publisher) {
  FolderTrial run(c, w, 1);
  if (!Shell(std::string(CRASH_MANIFEST_TOOL) + " " + Quoted(run.fresh))) return {};
  const fs::path manifest = run.fresh / "updater-manifest.txt";
  const std::string signature = publisher.Sign(manifest, kNewVersion);
  if (signature.empty()) return {};
  return {{"updater-manifest.txt", ReadAll(manifest)},
          {"updater-manifest.txt.minisig", signature}};
}

std::string FinalFolderState(const FolderCase &c) {
  if (c.twist == FolderTwist::ProbationPutBack) return "app=old new=absent temp=new";
  // (A signed tree keeps its manifest and signature: they are in newTree.)
  return c.twist == FolderTwist::UsersFileKept ? "app=new new=absent temp=old"
                                                : "app=new new=absent temp=none";
}

void JudgeFinishedFolder(const FolderCase &c, int status, Verdict *v) {
  if (ExitCode(status) != 0)
    v->faults.push_back("exit status " + std::to_string(status) + " from a finished swap");
  else if (v->state != FinalFolderState(c))
    v->faults.push_back("a finished swap left " + v->state);
}

// With nextRun, each kill is checked, then followed by the next run, after
// which the application's folder must hold a whole tree, never nothing.
template <std::size_t N>
void KillFoldersBeforeAndAfterCalls(const FolderCase (&cases)[N], bool nextRun = false) {
  KillSuite suite;
  const Workspace &w = suite.w;
  const bool exchanges = ExchangeWorks(w.root);
  std::printf("folders exchange in one rename here: %s\n", exchanges ? "yes" : "no");
  for (const FolderCase &c : cases) {
    if (c.otherFileSystem && w.otherDir.empty()) {
      std::printf("%s: skipped, no second file system at /dev/shm\n", c.name);
      continue;
    }
    // A signed run: one pair of trees for all its runs, the new one's
    // manifest signed once; the record of versions says the old one is
    // installed.
    const bool isSigned = c.twist == FolderTwist::Signed;
    if (isSigned && !HaveMinisign()) {
      if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
        ADD_FAILURE() << c.name << ": CI has minisign (Debian package minisign)";
      std::printf("%s: skipped, no minisign (Debian package minisign)\n", c.name);
      continue;
    }
    Tree manifest;
    if (isSigned) {
      manifest = SignedManifest(c, w, suite.publisher);
      ASSERT_FALSE(manifest.empty()) << c.name << ": the manifest tool or minisign -S failed";
    }
    long recordOpens = 0;  // the call that opens the record of the moves, once listed
    // The large trees, linked to one copy (Pristine).
    const bool linked = c.files >= 100;
    Pristine pristine{w.root / ("pristine." + std::to_string(&c - cases))};
    const AimFn aim = [&](long n, const char *side, unsigned seed) {
      double at = Now();
      FolderTrial run(c, w, isSigned || linked ? 1 : seed, isSigned ? &manifest : nullptr,
                      linked ? &pristine : nullptr);
      run.exchanges = exchanges;
      std::vector<std::string> env = ShimEnv(w, suite.trace, n, side);
      if (c.twist == FolderTwist::ProbationPutBack) env.push_back("CRASH_PROBATION=putback");
      if (isSigned) {
        SeedVersionRecord(w.root, suite.publisher, run.app);
        env.push_back("CRASH_PUBLIC_KEY=" + suite.publisher.keyLine);
      }
      suite.Spent("lay out the versions", &at);
      Aimed a = AwaitUnderShim(
          StartDriverOn(w, run.fresh.string(), run.app.string(), fs::path(), env), suite.trace);
      suite.Spent("the run under the shim", &at);
      a.left = InspectFolder(run);
      // Killed while the new tree was checked, before the record of the
      // moves opens: nothing may have moved.
      const bool inCheck = isSigned && Killed(a.status) && recordOpens > 0 &&
                           n < recordOpens + (std::strcmp(side, "before") == 0 ? 1 : 0);
      auto checkSigned = [&](Verdict *v) {
        if (isSigned)
          CheckSignedRun(w.root, run.app, run.Label(run.app), run.Label(run.fresh), inCheck,
                         !Killed(a.status), "app", v);
      };
      checkSigned(&a.left);
      suite.Spent("check what it left", &at);
      if (nextRun) {
        if (!RunNext(w)) ADD_FAILURE() << c.name << ": the next run did not end normally";
        suite.Spent("the next run", &at);
        Verdict healed = InspectFolder(run);
        checkSigned(&healed);
        const std::string atApp = run.Label(run.app);
        if (atApp != "old" && atApp != "new")
          healed.faults.push_back("the application's folder holds " + atApp);
        AddRecordsLeft(w, &healed);
        // A swap that ran to its end: the next run leaves it as it was.
        if (!Killed(a.status)) JudgeFinishedFolder(c, a.status, &healed);
        ++suite.healedRuns;
        AddHealed(healed, &a.left);
        suite.Spent("check what the next run left", &at);
      }
      return a;
    };
    const JudgeFn judge = [&c](int status, Verdict *v) { JudgeFinishedFolder(c, status, v); };
    const std::vector<std::string> calls = ListCalls(c.name, aim, judge);
    ASSERT_FALSE(calls.empty()) << c.name << ": the shim counted nothing; is it preloaded?";
    std::printf("%s: %zu counted calls\n", c.name, calls.size());
    if (isSigned) {
      recordOpens = RecordOpens(calls);
      ASSERT_GT(recordOpens, 1) << c.name << ": no call opens the record of the moves";
      std::printf("  the check: the kills before calls 1 to %ld (after 1 to %ld)\n", recordOpens,
                  recordOpens - 1);
    }
    suite.Kill(c.name, calls, KillPoints(calls.size(), c.sampled), BothSides(c.sampled), aim,
               judge);
  }
  suite.Judge("folder killpoint", nextRun);
}

TEST(FolderKillPoint, EveryCallKilledBeforeAndAfterThenTheNextRunHeals) {
  KillFoldersBeforeAndAfterCalls(kFolderCases, true);
}

// Hundreds or thousands of files: every call would be hours of runs; a
// spread of them still reaches each phase (flushes or the copy, the
// renames, the deletion).  The suite takes 500 files, which reach the same
// phases as 2,000 (scripts/crash-long's, CRASH_LARGE_FILES) at a quarter
// of the disk's flushes.
TEST(FolderKillPointLarge, SpreadCallsKilledBeforeAndAfter) {
  const long files = EnvNumber("CRASH_LARGE_FILES", 500);
  ASSERT_GT(files, 0);
  const std::string same = std::to_string(files) + " files, same file system";
  const std::string other = std::to_string(files) + " files, other file system";
  const FolderCase cases[] = {
      {same.c_str(), static_cast<int>(files), 256, false, FolderTwist::None, 6},
      {other.c_str(), static_cast<int>(files), 256, true, FolderTwist::None, 6},
  };
  KillFoldersBeforeAndAfterCalls(cases);
}

}  // namespace
