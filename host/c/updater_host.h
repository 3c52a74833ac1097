/* updater_host.h: start the updater from a host application, and read what
 * its last run did.  One header for C and C++, no other dependency.
 *
 *   updater_host_start_update(updater, target, new_file)   then quit
 *   updater_host_start_restart(updater, file)              then quit
 *   updater_host_read_outcome(log_path, line, size)        at the next start
 *
 * Paths are UTF-8 (converted to UTF-16 on Windows; the _w functions take
 * UTF-16).  A relative path is made absolute against the current directory,
 * since the updater resolves nothing itself.  The start functions refuse a
 * path that cannot reach the updater intact: empty, holding a double quote
 * (the updater's command line has no escape for it), 260 bytes or longer
 * (the updater's file calls fail on such paths), or naming the updater
 * itself.  They return at once; the host must then end within 15 seconds,
 * or it is ended by force.
 *
 * Windows: CreateProcessW, no handle inherited, outside the host's job when
 * the job allows breakaway (a job that kills its processes when it closes
 * would otherwise take the updater along with the host).
 * Linux: fork and execve with an argument list, in a new session (a hang-up
 * of the host's terminal does not reach the updater), standard streams on
 * /dev/null, no descriptor inherited, and UPDATER_HOST="<pid>:<start>" in
 * its environment, which names this process to the updater so that it can
 * tell its real parent from whichever process adopts it.
 *
 * Define UPDATER_HOST_NO_START to use only the log reader. */

#ifndef UPDATER_HOST_H
#define UPDATER_HOST_H

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  UPDATER_HOST_OK = 0,
  UPDATER_HOST_REFUSED = 1, /* a path cannot be passed; nothing was started */
  UPDATER_HOST_FAILED = 2   /* the updater could not be started */
};

/* What the last run did, as "updatelog.txt" tells it.  The names are those
 * of docs/log.md. */
typedef enum {
  UPDATER_NO_LOG,          /* "no log": no run yet, or its folder is not writable */
  UPDATER_RUNNING,         /* "still running": no closing line yet */
  UPDATER_UPDATED,         /* "updated": the new file stands at the target */
  UPDATER_ROLLED_BACK,     /* "rolled back": the old file stands at the target */
  UPDATER_NEEDS_ATTENTION, /* "needs attention": nothing at the target, the
                              old file under the temporary name in the line */
  UPDATER_NOT_RUN,         /* "not run": bad arguments or a parent that would
                              not end; no file was touched */
  UPDATER_RESTARTED,       /* "restarted" */
  UPDATER_RESTART_FAILED   /* "restart failed": the line holds the reason */
} updater_outcome;

static inline const char *updater_host_outcome_name(updater_outcome o) {
  switch (o) {
    case UPDATER_NO_LOG: return "no log";
    case UPDATER_RUNNING: return "still running";
    case UPDATER_UPDATED: return "updated";
    case UPDATER_ROLLED_BACK: return "rolled back";
    case UPDATER_NEEDS_ATTENTION: return "needs attention";
    case UPDATER_NOT_RUN: return "not run";
    case UPDATER_RESTARTED: return "restarted";
    case UPDATER_RESTART_FAILED: return "restart failed";
  }
  return "?";
}

/* ---- reading the log ---------------------------------------------------- */

static inline int updater_host_starts_(const char *s, size_t n, const char *prefix) {
  size_t k = strlen(prefix);
  return n >= k && memcmp(s, prefix, k) == 0;
}

static inline int updater_host_is_(const char *s, size_t n, const char *text) {
  return n == strlen(text) && memcmp(s, text, n) == 0;
}

static inline int updater_host_ends_(const char *s, size_t n, const char *suffix) {
  size_t k = strlen(suffix);
  return n >= k && memcmp(s + n - k, suffix, k) == 0;
}

static inline int updater_host_holds_(const char *s, size_t n, const char *part) {
  size_t k = strlen(part), i;
  for (i = 0; i + k <= n; i++)
    if (memcmp(s + i, part, k) == 0) return 1;
  return 0;
}

/* Decides from the whole text of a log.  Lines end in CR LF; each starts
 * with the date, the time and " : " (the first " : " ends that prefix;
 * lines of an owner report carry none).  line_at and line_len give the line
 * that decided. */
static inline updater_outcome updater_host_classify_(const char *text, size_t size,
                                                      size_t *line_at, size_t *line_len) {
  enum { NONE, UPDATE, RESTART } mode = NONE;
  int renamed = 0, failed = 0;
  size_t pos = 0, swap_error = (size_t)-1, swap_error_len = 0;
  size_t renamed_at = 0, renamed_len = 0, last_at = 0, last_len = 0;
  *line_at = 0;
  *line_len = 0;
  while (pos < size) {
    size_t start = pos, end = pos, cut, i;
    const char *m;
    size_t n;
    while (end < size && text[end] != '\r' && text[end] != '\n') end++;
    pos = end;
    if (pos < size && text[pos] == '\r') pos++;
    if (pos < size && text[pos] == '\n') pos++;
    if (end == start) continue;
    last_at = start;
    last_len = end - start;
    cut = (size_t)-1;
    for (i = start; i + 3 <= end; i++)
      if (text[i] == ' ' && text[i + 1] == ':' && text[i + 2] == ' ') {
        cut = i + 3;
        break;
      }
    if (cut == (size_t)-1) continue; /* an owner report's line */
    m = text + cut;
    n = end - cut;
#define UPDATER_HOST_DECIDE_(o) do { *line_at = start; *line_len = end - start; return (o); } while (0)
    if (updater_host_is_(m, n, "ERROR: Invalid Parameters specified. Exiting."))
      UPDATER_HOST_DECIDE_(UPDATER_NOT_RUN);
    if (updater_host_starts_(m, n, "ERROR: Process ") &&
        updater_host_ends_(m, n, " refuses to die after 10 seconds. Exiting !"))
      UPDATER_HOST_DECIDE_(UPDATER_NOT_RUN);
    if (updater_host_is_(m, n, "ERROR: Update Failed.")) UPDATER_HOST_DECIDE_(UPDATER_NOT_RUN);
    if (mode == NONE) {
      if (updater_host_starts_(m, n, " Updating: ")) mode = UPDATE;
      if (updater_host_starts_(m, n, " Restarting: ")) mode = RESTART;
      continue;
    }
    if (mode == RESTART) {
      if (updater_host_is_(m, n, "SUCCESS: Update Complete.")) UPDATER_HOST_DECIDE_(UPDATER_RESTARTED);
      if (updater_host_starts_(m, n, "ERROR: ")) UPDATER_HOST_DECIDE_(UPDATER_RESTART_FAILED);
      continue;
    }
    /* Update mode: the second rename puts the new file in place; a failed
     * move back strands the old one. */
    if (updater_host_starts_(m, n, "ERROR: Cant rename: ") && updater_host_holds_(m, n, " back to: "))
      UPDATER_HOST_DECIDE_(UPDATER_NEEDS_ATTENTION);
    if (updater_host_starts_(m, n, "SUCCESS: Renamed: ") && ++renamed == 2) {
      renamed_at = start;
      renamed_len = end - start;
    }
    if (swap_error == (size_t)-1 && renamed < 2 &&
        (updater_host_starts_(m, n, "ERROR: ") || updater_host_starts_(m, n, " ERROR: "))) {
      swap_error = start;
      swap_error_len = end - start;
    }
    if (updater_host_is_(m, n, " Update failed - attempting restart of original app.")) failed = 1;
    if (updater_host_is_(m, n, "SUCCESS: Update complete.")) {
      if (failed) {
        if (swap_error != (size_t)-1) {
          *line_at = swap_error;
          *line_len = swap_error_len;
          return UPDATER_ROLLED_BACK;
        }
        UPDATER_HOST_DECIDE_(UPDATER_ROLLED_BACK);
      }
      if (renamed >= 2) {
        *line_at = renamed_at;
        *line_len = renamed_len;
        return UPDATER_UPDATED;
      }
    }
#undef UPDATER_HOST_DECIDE_
  }
  *line_at = last_at;
  *line_len = last_len;
  return UPDATER_RUNNING;
}

#ifdef _WIN32
/* UTF-8 to a fresh UTF-16 string (free it); NULL on failure. */
static inline wchar_t *updater_host_wide_(const char *s) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, NULL, 0);
  wchar_t *w;
  if (n <= 0) return NULL;
  w = (wchar_t *)malloc((size_t)n * sizeof *w);
  if (w && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, w, n) != n) {
    free(w);
    w = NULL;
  }
  return w;
}
#endif

/* Reads the log at log_path ("updatelog.txt" beside the updater).  The line
 * that decided is copied into line (cut to line_size - 1 bytes, NUL ended)
 * when line is not NULL; for "still running" it is the last line so far. */
static inline updater_outcome updater_host_read_outcome(const char *log_path, char *line,
                                                        size_t line_size) {
  FILE *f;
  char *text = NULL;
  size_t size = 0, cap = 0, got, at, len;
  updater_outcome o;
#ifdef _WIN32
  wchar_t *w = updater_host_wide_(log_path);
  /* Shared for reading: the updater may be writing it. */
  f = w ? _wfopen(w, L"rb") : NULL;
  free(w);
#else
  f = fopen(log_path, "rb");
#endif
  if (line && line_size) line[0] = '\0';
  if (!f) return UPDATER_NO_LOG;
  for (;;) {
    if (size == cap) {
      char *more = (char *)realloc(text, cap ? cap * 2 : 8192);
      if (!more) break;
      text = more;
      cap = cap ? cap * 2 : 8192;
    }
    got = fread(text + size, 1, cap - size, f);
    if (got == 0) break;
    size += got;
  }
  fclose(f);
  o = updater_host_classify_(text ? text : "", size, &at, &len);
  if (line && line_size) {
    if (len > line_size - 1) len = line_size - 1;
    memcpy(line, text + at, len);
    line[len] = '\0';
  }
  free(text);
  return o;
}

#ifndef UPDATER_HOST_NO_START

/* ---- starting the updater ----------------------------------------------- */

#ifdef _WIN32

static inline wchar_t *updater_host_full_w_(const wchar_t *path) {
  DWORD n;
  wchar_t *full;
  if (!path || !*path || wcschr(path, L'"')) return NULL;
  n = GetFullPathNameW(path, 0, NULL, NULL);
  if (n == 0) return NULL;
  full = (wchar_t *)malloc(n * sizeof *full);
  if (full && GetFullPathNameW(path, n, full, NULL) + 1 != n) {
    free(full);
    full = NULL;
  }
  /* The updater's 8-bit file calls take at most 259 characters. */
  if (full && wcslen(full) >= MAX_PATH) {
    free(full);
    full = NULL;
  }
  return full;
}

/* updater, then one or two arguments; second may be NULL. */
static inline int updater_host_start_w_(const wchar_t *updater, const wchar_t *first,
                                        const wchar_t *second) {
  wchar_t *exe = updater_host_full_w_(updater), *a = NULL, *b = NULL, *line = NULL;
  int rc = UPDATER_HOST_REFUSED;
  size_t size;
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  BOOL ok;
  if (!exe) goto done;
  if (wcscmp(first, L"RESTART") == 0) a = _wcsdup(first);
  else a = updater_host_full_w_(first);
  if (!a) goto done;
  if (second && !(b = updater_host_full_w_(second))) goto done;
  /* Never ask the updater to replace or restart itself. */
  if (_wcsicmp(exe, b ? b : a) == 0 || _wcsicmp(exe, a) == 0) goto done;
  rc = UPDATER_HOST_FAILED;
  /* Every argument quoted: blanks are then carried, and nothing else needs
   * an escape (the updater knows none). */
  size = wcslen(exe) + wcslen(a) + (b ? wcslen(b) : 0) + 12;
  line = (wchar_t *)malloc(size * sizeof *line);
  if (!line) goto done;
  if (b) _snwprintf(line, size, L"\"%ls\" \"%ls\" \"%ls\"", exe, a, b);
  else _snwprintf(line, size, L"\"%ls\" \"%ls\"", exe, a);
  line[size - 1] = L'\0';
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  memset(&pi, 0, sizeof pi);
  ok = CreateProcessW(exe, line, NULL, NULL, FALSE, CREATE_BREAKAWAY_FROM_JOB, NULL, NULL, &si, &pi);
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED) /* a job without breakaway */
    ok = CreateProcessW(exe, line, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi);
  if (ok) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    rc = UPDATER_HOST_OK;
  }
done:
  free(exe);
  free(a);
  free(b);
  free(line);
  return rc;
}

static inline int updater_host_start_update_w(const wchar_t *updater, const wchar_t *target,
                                              const wchar_t *new_file) {
  if (!target || !new_file || wcscmp(target, L"RESTART") == 0) return UPDATER_HOST_REFUSED;
  return updater_host_start_w_(updater, target, new_file);
}

static inline int updater_host_start_restart_w(const wchar_t *updater, const wchar_t *file) {
  /* A bare RESTART starts the host's executable, which for an interpreter
   * is the interpreter alone: always name the file. */
  if (!file) return UPDATER_HOST_REFUSED;
  return updater_host_start_w_(updater, L"RESTART", file);
}

static inline int updater_host_start_u8_(const char *updater, const char *first,
                                         const char *second, int restart) {
  wchar_t *u = updater ? updater_host_wide_(updater) : NULL;
  wchar_t *a = first ? updater_host_wide_(first) : NULL;
  wchar_t *b = second ? updater_host_wide_(second) : NULL;
  int rc = UPDATER_HOST_REFUSED;
  if (u && a && (restart || b))
    rc = restart ? updater_host_start_restart_w(u, a) : updater_host_start_update_w(u, a, b);
  free(u);
  free(a);
  free(b);
  return rc;
}

static inline int updater_host_start_update(const char *updater, const char *target,
                                            const char *new_file) {
  return updater_host_start_u8_(updater, target, new_file, 0);
}

static inline int updater_host_start_restart(const char *updater, const char *file) {
  return updater_host_start_u8_(updater, file, NULL, 1);
}

/* Windows needs no execute bit. */
static inline int updater_host_make_executable(const char *path) {
  (void)path;
  return 0;
}

#else /* Linux */

/* A fresh absolute copy of path (free it), or NULL when it cannot be passed. */
static inline char *updater_host_full_(const char *path) {
  char *full;
  size_t n;
  if (!path || !*path || strchr(path, '"')) return NULL;
  if (path[0] == '/') {
    full = strdup(path);
  } else {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return NULL;
    n = strlen(cwd) + strlen(path) + 2;
    full = (char *)malloc(n);
    if (full) snprintf(full, n, "%s/%s", cwd, path);
  }
  /* The updater's file calls take at most 259 characters, as on Windows. */
  if (full && strlen(full) >= 260) {
    free(full);
    full = NULL;
  }
  return full;
}

static inline int updater_host_same_file_(const char *a, const char *b) {
  struct stat sa, sb;
  if (strcmp(a, b) == 0) return 1;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

/* "<pid>:<start>": this process's id and its start time in clock ticks
 * after boot, field 22 of /proc/self/stat.  Field 2, the command name, may
 * hold blanks and ')', so the count starts after the last ')'. */
static inline int updater_host_self_mark_(char *out, size_t size) {
  char stat_text[1024], *p, *field;
  size_t n;
  int i;
  FILE *f = fopen("/proc/self/stat", "r");
  if (!f) return 0;
  n = fread(stat_text, 1, sizeof stat_text - 1, f);
  fclose(f);
  stat_text[n] = '\0';
  p = strrchr(stat_text, ')');
  if (!p) return 0;
  /* After ')' comes field 3; field 22 is the 20th from there. */
  field = p + 1;
  for (i = 3; i <= 22; i++) {
    while (*field == ' ') field++;
    if (!*field) return 0;
    if (i == 22) break;
    while (*field && *field != ' ') field++;
  }
  n = strcspn(field, " \n");
  if (n == 0) return 0;
  return snprintf(out, size, "%ld:%.*s", (long)getpid(), (int)n, field) < (int)size;
}

static inline int updater_host_start_(const char *updater, const char *first, const char *second) {
  char *exe = updater_host_full_(updater), *a = NULL, *b = NULL;
  char mark[64], var[80], **envp = NULL;
  char *argv[4];
  int rc = UPDATER_HOST_REFUSED, fds[2], err = 0;
  size_t count = 0, i, j;
  long max_fd;
  struct rlimit lim;
  struct sigaction dfl;
  sigset_t none;
  pid_t pid;
  if (!exe) goto done;
  if (strcmp(first, "RESTART") == 0) a = strdup(first);
  else a = updater_host_full_(first);
  if (!a) goto done;
  if (second && !(b = updater_host_full_(second))) goto done;
  /* Never ask the updater to replace or restart itself. */
  if (updater_host_same_file_(exe, a) || (b && updater_host_same_file_(exe, b))) goto done;
  rc = UPDATER_HOST_FAILED;

  /* Everything the child needs is made before the fork: a host may have
   * threads, and the child may then call only async-signal-safe functions. */
  while (environ && environ[count]) count++;
  envp = (char **)malloc((count + 2) * sizeof *envp);
  if (!envp) goto done;
  for (i = 0, j = 0; i < count; i++)
    if (strncmp(environ[i], "UPDATER_HOST=", 13) != 0) envp[j++] = environ[i];
  if (updater_host_self_mark_(mark, sizeof mark)) {
    snprintf(var, sizeof var, "UPDATER_HOST=%s", mark);
    envp[j++] = var;
  }
  envp[j] = NULL;
  argv[0] = exe;
  argv[1] = a;
  argv[2] = b;
  argv[3] = NULL;
  max_fd = (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 65536)
               ? (long)lim.rlim_cur
               : 65536;
  if (pipe(fds) != 0) goto done;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);

  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigemptyset(&none);

  pid = fork();
  if (pid == 0) {
    /* The host may ignore or block these; the updater starts clean. */
    static const int reset[] = {SIGHUP, SIGPIPE, SIGINT, SIGTERM, SIGCHLD};
    int fd, e;
    size_t k;
    setsid();
    for (k = 0; k < sizeof reset / sizeof reset[0]; k++) sigaction(reset[k], &dfl, NULL);
    sigprocmask(SIG_SETMASK, &none, NULL);
    fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
    }
    for (fd = 3; fd < max_fd; fd++)
      if (fd != fds[1]) close(fd);
    execve(exe, argv, envp);
    e = errno;
    if (write(fds[1], &e, sizeof e) < 0) { /* nothing more to say */ }
    _exit(127);
  }
  close(fds[1]);
  if (pid > 0) {
    ssize_t got;
    do got = read(fds[0], &err, sizeof err);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
      /* exec failed: the child has ended; reap it. */
      waitpid(pid, NULL, 0);
      errno = err;
    } else {
      rc = UPDATER_HOST_OK;
    }
  }
  close(fds[0]);
done:
  free(exe);
  free(a);
  free(b);
  free(envp);
  return rc;
}

static inline int updater_host_start_update(const char *updater, const char *target,
                                            const char *new_file) {
  if (!target || !new_file || strcmp(target, "RESTART") == 0) return UPDATER_HOST_REFUSED;
  return updater_host_start_(updater, target, new_file);
}

static inline int updater_host_start_restart(const char *updater, const char *file) {
  /* A bare RESTART starts the host's executable, which for an interpreter
   * is the interpreter alone: always name the file. */
  if (!file) return UPDATER_HOST_REFUSED;
  return updater_host_start_(updater, "RESTART", file);
}

/* A downloaded file has no execute bit, and the updater starts the target
 * only when it has one: set it where the file can be read.  0 on success. */
static inline int updater_host_make_executable(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return chmod(path, (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2));
}

#endif /* _WIN32 */
#endif /* UPDATER_HOST_NO_START */

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_HOST_H */
