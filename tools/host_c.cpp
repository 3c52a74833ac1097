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
//                                              folder, a line each (paths
//                                              with backslash, LF and CR
//                                              as two characters each)
//   host_c failed-before UPDATER NEW [VERSION] print yes or no
// Exit code 0, 1 refused, 2 not started, 3 no log possible or busy (the
// result's text on stderr), 64 usage.
// With HOST_WAIT_FOR_LOG set to a log's path, a start lingers until that log
// holds two lines (the updater has looked for its parent), 30 s at most, so
// that the updater finds the host alive however slow the machine is.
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

void Linger() {
  const char *log = std::getenv("HOST_WAIT_FOR_LOG");
  if (!log || !*log) return SleepMs(500);
  for (int waited = 0; waited < 30000 && LinesIn(log) < 2; waited += 100) SleepMs(100);
}

// A started updater gets the host's half second of shutting down; a start
// that did not happen says why.
int Finish(int rc) {
  if (rc == UPDATER_HOST_OK) Linger();
  else std::fprintf(stderr, "%s\n", updater_host_result_text(rc));
  return rc == UPDATER_HOST_BUSY ? UPDATER_HOST_NOT_WRITABLE : rc;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> a = Arguments(argc, argv);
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
    int rc = updater_host_start_update_version(a[2].c_str(), a[3].c_str(), a[4].c_str(),
                                               a.size() == 6 ? a[5].c_str() : NULL);
    return Finish(rc);
  }
  if (a.size() == 5 && a[1] == "start-folder-update")
    return Finish(updater_host_start_folder_update(a[2].c_str(), a[3].c_str(), a[4].c_str()));
  if (a.size() == 6 && a[1] == "start-folder-update")
    return Finish(updater_host_start_folder_update_version(a[2].c_str(), a[3].c_str(), a[4].c_str(),
                                                           a[5].c_str()));
  if (a.size() == 4 && a[1] == "start-restart") {
    return Finish(updater_host_start_restart(a[2].c_str(), a[3].c_str()));
  }
  if ((a.size() == 3 || a.size() == 4) && a[1] == "outcome") {
    updater_run run;
    updater_host_read_run(a[2].c_str(), a.size() == 4 ? std::atoi(a[3].c_str()) : 0, &run);
    std::string time = run.log_time ? std::to_string(static_cast<long long>(run.log_time)) : "none";
    std::printf("%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n", updater_host_outcome_name(run.outcome), run.line,
                Shown(run.new_file).c_str(), Shown(run.target).c_str(), run.forced ? "yes" : "no",
                run.closed ? "yes" : "no", time.c_str(), Shown(run.kept_folder).c_str());
    return 0;
  }
  if ((a.size() == 4 || a.size() == 5) && a[1] == "failed-before") {
    int failed = updater_host_failed_before(a[2].c_str(), a[3].c_str(), a.size() == 5 ? a[4].c_str() : NULL);
    std::printf("%s\n", failed ? "yes" : "no");
    return 0;
  }
  std::fprintf(stderr,
               "usage: host_c start-update UPDATER TARGET NEW [VERSION] | start-restart UPDATER FILE"
               " | start-folder-update UPDATER APP NEW [VERSION] | outcome LOG [CODE_PAGE]"
               " | failed-before UPDATER NEW [VERSION]\n");
  return 64;
}
