// host_c: a host application reduced to what tests/host/drive.sh asks of
// every helper, here through host/c/updater_host.h:
//   host_c start-update UPDATER TARGET NEW [VERSION]  start, linger 0.5 s as
//   host_c start-folder-update UPDATER APP NEW [VERSION]  (the same)
//   host_c start-restart UPDATER FILE          an app shutting down does,
//                                              and exit with the result
//   host_c outcome LOG [CODE_PAGE]             print the outcome's name, the
//                                              deciding line, new file,
//                                              target, forced, closed, the
//                                              log's time and the kept
//                                              folder, the kept version
//                                              and why it was refused, a
//                                              line each (paths
//                                              with backslash, LF and CR
//                                              as two characters each)
//   host_c outcome-all SAMPLES OUT             every log of SAMPLES/index
//                                              (tests/host/host_samples.cpp)
//                                              read in its row's code page:
//                                              to OUT, a row each, its name
//                                              and the fields above a byte
//                                              1F apart
//   host_c failed-before UPDATER NEW [VERSION] print yes or no
//   host_c start-update-probation UPDATER TARGET NEW VERSION SECONDS
//                                              start-update with a probation
//   host_c confirm UPDATER                     the new version's word
// Exit code 0, 1 refused, 2 not started, 3 no log possible or busy (the
// result's text on stderr), 64 usage.
// With HOST_WAIT_FOR_LOG set to a log's path, a start lingers until that log
// holds two lines (the updater has looked for its parent), 30 s at most, so
// that the updater finds the host alive however slow the machine is; with
// HOST_LINGER_MS set instead, that many milliseconds (0: it quits at once).
// With HOST_TWICE_MS set, a start is made twice, that many milliseconds
// apart, as two calls back to back.
// With HOST_PUBLIC_KEY set, every update start passes it as the publisher's
// key (updater_host_options.public_key).
// With HOST_RECORD set to a file's path, every start of the host (also one
// the updater makes, which inherits the variable) appends a line to it:
// "start|<version>|<arguments...>", the version being the first line of a
// file "version" beside the host's program ("-" when there is none); a
// start call appends "call|<result>" for each call.
// A host that the updater started again (its environment holds
// HOST_RESTARTED, which every host sets for what it starts) only records
// that start: started again as it was started, it would otherwise make the
// same call again, and a refused run would start it once more, for ever.
// Windows: with HOST_C_JOB=breakaway or HOST_C_JOB=locked in the
// environment, the host first puts itself into a job that kills its
// processes when it closes (at the host's exit), one that lets children
// break away or one that does not.  With HOST_C_USERPROFILE set, the host
// sets USERPROFILE to it for the updater to inherit (Wine puts its own in
// every Windows program's environment, whatever the caller's says).

#include "../host/c/updater_host.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

// The arguments as UTF-8: on Windows from the wide command line, so that
// the helper's UTF-8 entry points are the ones exercised.
std::vector<std::string> Arguments(int argc, char **argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t **w = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; w && i < n; i++) {
    int size = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, NULL, 0, NULL, NULL);
    std::string s(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, w[i], -1, &s[0], size, NULL, NULL);
    out.push_back(s);
  }
  LocalFree(w);
#else
  for (int i = 0; i < argc; i++) out.push_back(argv[i]);
#endif
  return out;
}

#ifdef _WIN32
// Kept open until the process ends: closing it ends what is left inside.
bool EnterJob(bool breakaway) {
  HANDLE job = CreateJobObjectW(NULL, NULL);
  if (!job) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (breakaway) info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) &&
         AssignProcessToJobObject(job, GetCurrentProcess());
}
#endif

// A path on one line: backslash, LF and CR as two characters each.
std::string Shown(const char *path) {
  std::string out;
  for (; *path; ++path) {
    if (*path == '\\') out += "\\\\";
    else if (*path == '\n') out += "\\n";
    else if (*path == '\r') out += "\\r";
    else out += *path;
  }
  return out;
}

void SleepMs(unsigned ms) {
#ifdef _WIN32
  Sleep(ms);
#else
  usleep(ms * 1000);
#endif
}

int LinesIn(const char *path) {
  std::FILE *f = std::fopen(path, "rb");
  if (!f) return 0;
  int lines = 0;
  for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
  std::fclose(f);
  return lines;
}

// The path of this program.
std::string SelfPath() {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(NULL, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, self, static_cast<int>(n), NULL, 0, NULL, NULL);
  std::string out(size > 0 ? size : 0, '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, self, static_cast<int>(n), &out[0], size, NULL, NULL);
  return out;
#else
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
#endif
}

void Record(const std::string &line) {
  const char *record = std::getenv("HOST_RECORD");
  if (!record || !*record) return;
  std::FILE *f = std::fopen(record, "ab");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

void RecordStart(const std::vector<std::string> &a) {
  const std::string self = SelfPath();
  std::string version = "-";
  std::FILE *f = std::fopen((self.substr(0, self.find_last_of("\\/") + 1) + "version").c_str(), "rb");
  if (f) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, f)) version = std::string(line, std::strcspn(line, "\r\n"));
    std::fclose(f);
  }
  std::string text = "start|" + version;
  for (std::size_t i = 1; i < a.size(); ++i) text += "|" + a[i];
  Record(text);
}

// The start call, made twice HOST_TWICE_MS apart when that is set; the first
// result counts, each is recorded.
template <class Start>
int StartCall(Start start) {
  const char *twice = std::getenv("HOST_TWICE_MS");
  int rc = start();
  Record("call|" + std::to_string(rc));
  if (twice && *twice) {
    SleepMs(static_cast<unsigned>(std::atoi(twice)));
    Record("call|" + std::to_string(start()));
  }
  return rc;
}

void Linger() {
  const char *log = std::getenv("HOST_WAIT_FOR_LOG");
  const char *linger = std::getenv("HOST_LINGER_MS");
  if ((!log || !*log) && linger && *linger) return SleepMs(static_cast<unsigned>(std::atoi(linger)));
  if (!log || !*log) return SleepMs(500);
  for (int waited = 0; waited < 30000 && LinesIn(log) < 2; waited += 100) SleepMs(100);
}

// An update's options: the version (may be NULL), the key of HOST_PUBLIC_KEY
// and the probation.
updater_host_options Options(const char *version, int probation) {
  updater_host_options o;
  std::memset(&o, 0, sizeof o);
  o.version = version;
  const char *key = std::getenv("HOST_PUBLIC_KEY");
  o.public_key = key && *key ? key : NULL;
  o.probation = probation;
  return o;
}

// A started updater gets the host's half second of shutting down; a start
// that did not happen says why.
int Finish(int rc) {
  if (rc == UPDATER_HOST_OK) Linger();
  else std::fprintf(stderr, "%s\n", updater_host_result_text(rc));
  return rc == UPDATER_HOST_BUSY ? UPDATER_HOST_NOT_WRITABLE : rc;
}

// The outcome's fields as "outcome" prints them, each ended by `end`.
std::string Fields(const char *log, int code_page, char end) {
  updater_run run;
  updater_host_read_run(log, code_page, &run);
  std::string time = run.log_time ? std::to_string(static_cast<long long>(run.log_time)) : "none";
  std::string fields[] = {updater_host_outcome_name(run.outcome), run.line, Shown(run.new_file),
                          Shown(run.target), run.forced ? "yes" : "no", run.closed ? "yes" : "no",
                          time, Shown(run.kept_folder), Shown(run.kept_version), run.why};
  std::string text;
  for (const std::string &f : fields) text += f + end;
  return text;
}

// Every sample log in one start: under Wine each start costs a fifth of a
// second or more, and the table has fifty.
int OutcomeAll(const std::string &dir, const char *out_path) {
  std::FILE *index = std::fopen((dir + "/index").c_str(), "rb");
  std::FILE *out = std::fopen(out_path, "wb");
  if (!index || !out) {
    if (index) std::fclose(index);
    if (out) std::fclose(out);
    std::fprintf(stderr, "host_c: cannot open %s/index or %s\n", dir.c_str(), out_path);
    return 2;
  }
  std::string rows;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, index)) > 0;) rows.append(chunk, n);
  for (std::size_t at = 0, end; at < rows.size(); at = end + 1) {
    end = rows.find('\n', at);
    if (end == std::string::npos) end = rows.size();
    const std::string line = rows.substr(at, end - at);
    const std::size_t name_end = line.find('\x1f');
    const std::size_t cp_at = name_end == std::string::npos ? name_end : line.find('\x1f', name_end + 1);
    if (cp_at == std::string::npos) continue;
    const std::string name = line.substr(0, name_end);
    std::string text = name + '\x1f' +
                       Fields((dir + "/" + name).c_str(), std::atoi(line.c_str() + cp_at + 1), '\x1f');
    text.back() = '\n';
    std::fputs(text.c_str(), out);
  }
  std::fclose(index);
  return std::fclose(out) == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> a = Arguments(argc, argv);
  RecordStart(a);
  if (std::getenv("HOST_RESTARTED")) return 0;
#ifdef _WIN32
  SetEnvironmentVariableW(L"HOST_RESTARTED", L"1");
#else
  setenv("HOST_RESTARTED", "1", 1);
#endif
#ifdef _WIN32
  const char *job = std::getenv("HOST_C_JOB");
  if (job && !EnterJob(std::strcmp(job, "breakaway") == 0)) {
    std::fprintf(stderr, "host_c: cannot enter a job\n");
    return 3;
  }
  wchar_t home[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"HOST_C_USERPROFILE", home, MAX_PATH);
  if (n > 0 && n < MAX_PATH) SetEnvironmentVariableW(L"USERPROFILE", home);
#endif
  if ((a.size() == 5 || a.size() == 6) && a[1] == "start-update") {
    return Finish(StartCall([&a] {
      const updater_host_options o = Options(a.size() == 6 ? a[5].c_str() : NULL, 0);
      return o.public_key ? updater_host_start_update_with(a[2].c_str(), a[3].c_str(), a[4].c_str(), &o)
                          : updater_host_start_update_version(a[2].c_str(), a[3].c_str(),
                                                              a[4].c_str(), o.version);
    }));
  }
  if (a.size() == 7 && a[1] == "start-update-probation")
    return Finish(StartCall([&a] {
      const updater_host_options o = Options(a[5].c_str(), std::atoi(a[6].c_str()));
      return o.public_key ? updater_host_start_update_with(a[2].c_str(), a[3].c_str(), a[4].c_str(), &o)
                          : updater_host_start_update_probation(a[2].c_str(), a[3].c_str(), a[4].c_str(),
                                                                o.version, o.probation);
    }));
  if (a.size() == 3 && a[1] == "confirm") return updater_host_confirm_update(a[2].c_str()) == 0 ? 0 : 2;
  if (a.size() == 5 && a[1] == "start-folder-update")
    return Finish(StartCall([&a] {
      const updater_host_options o = Options(NULL, 0);
      return o.public_key ? updater_host_start_folder_update_with(a[2].c_str(), a[3].c_str(), a[4].c_str(), &o)
                          : updater_host_start_folder_update(a[2].c_str(), a[3].c_str(), a[4].c_str());
    }));
  if (a.size() == 6 && a[1] == "start-folder-update")
    return Finish(StartCall([&a] {
      const updater_host_options o = Options(a[5].c_str(), 0);
      return o.public_key ? updater_host_start_folder_update_with(a[2].c_str(), a[3].c_str(), a[4].c_str(), &o)
                          : updater_host_start_folder_update_version(a[2].c_str(), a[3].c_str(),
                                                                     a[4].c_str(), o.version);
    }));
  if (a.size() == 4 && a[1] == "start-restart") {
    return Finish(updater_host_start_restart(a[2].c_str(), a[3].c_str()));
  }
  if ((a.size() == 3 || a.size() == 4) && a[1] == "outcome") {
    std::fputs(Fields(a[2].c_str(), a.size() == 4 ? std::atoi(a[3].c_str()) : 0, '\n').c_str(), stdout);
    return 0;
  }
  if (a.size() == 4 && a[1] == "outcome-all") return OutcomeAll(a[2], a[3].c_str());
  if ((a.size() == 4 || a.size() == 5) && a[1] == "failed-before") {
    int failed = updater_host_failed_before(a[2].c_str(), a[3].c_str(), a.size() == 5 ? a[4].c_str() : NULL);
    std::printf("%s\n", failed ? "yes" : "no");
    return 0;
  }
  std::fprintf(stderr,
               "usage: host_c start-update UPDATER TARGET NEW [VERSION] | start-restart UPDATER FILE"
               " | start-folder-update UPDATER APP NEW [VERSION] | outcome LOG [CODE_PAGE]"
               " | failed-before UPDATER NEW [VERSION]"
               " | start-update-probation UPDATER TARGET NEW VERSION SECONDS | confirm UPDATER"
               " | outcome-all SAMPLES OUT\n");
  return 64;
}
