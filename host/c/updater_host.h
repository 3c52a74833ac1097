/* updater_host.h: start the updater from a host application, and read what
 * its last run did.  One header for C and C++, no other dependency.
 *
 *   updater_host_start_update(updater, target, new_file)      then quit
 *   updater_host_start_update_version(updater, target, new_file, version)
 *   updater_host_start_restart(updater, file)                  then quit
 *   updater_host_start_folder_update_version(updater, app_folder, new_folder, version)
 *   updater_host_start_folder_update(updater, app_folder, new_folder)  then quit
 *   updater_host_read_run(log_path, code_page, &run)          at the next start
 *   updater_host_failed_before(updater, new_file, version)    before trying again
 *   updater_host_start_update_probation(updater, target, new_file, version, seconds)
 *   updater_host_start_folder_update_probation(updater, app_folder, new_folder, version, seconds)
 *   updater_host_confirm_update(updater)     by a new version that started well
 *
 * Paths and texts are UTF-8 (converted to UTF-16 on Windows; the _w start
 * functions take UTF-16).  A relative path is made absolute against the
 * current directory, since the updater resolves nothing itself.  The start
 * functions refuse a path that cannot reach the updater intact: empty,
 * holding a double quote (the updater's command line has no escape for it),
 * 260 bytes or longer (the updater's file calls fail on such paths), or
 * naming the updater itself.  Before starting they move the previous run's
 * log aside to "updatelog.previous.txt", so that what is read afterwards is
 * this run's log or none ("no log"), never an older one; when that cannot
 * be done, or an earlier run is at work (it holds "updatelog.lock") or may
 * still be (its log is unfinished and fresh), they start nothing
 * (updater_host_result_text() says why, in words an application can show;
 * for a refusal, the path and what is wrong with it).  The updater itself
 * lets one run at a time do anything (a second run ends at once, touching
 * nothing, with one line in "updatelog.busy.txt"); this check only saves
 * starting it in vain.  They return at once; the host must then end within
 * 15 seconds, or it is ended by force.
 *
 * What the reader returns: the outcome, and the deciding line, the paths of
 * the run and its facts in an updater_run, all text as UTF-8 converted from
 * the log's code page.  On Windows that is the system's ANSI code page as
 * the updater finds it (the registry's ACP, then the system locale's
 * default; not the process's code page), on Linux the bytes stay as written
 * (the paths' own bytes, in the locale's encoding), unless a code page is
 * passed.  A text is cut to its room at a character's edge and ends at the
 * first NUL the log holds.
 *
 * A folder update puts the whole new folder in the app folder's place.
 * Before it starts anything, the call refuses (UPDATER_HOST_REFUSED) what
 * the updater would refuse and the host can see: either argument not a
 * folder or a link, one folder inside the other, the updater inside the
 * app folder, this program outside the app folder or without a
 * counterpart at the same path in the new folder.  "Inside" is judged by
 * identity (Linux: device and inode of each folder above) or by the full
 * spelling (Windows); the updater checks again by identity.  The call names
 * this program to the updater as the host's start (UPDATER_HOST_START in its
 * environment), so that the updater knows what to start again even when
 * this process has ended before the updater looked; it is started again
 * without arguments.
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
 * Define UPDATER_HOST_NO_START to use only the log reader.
 *
 * Builds as C99, C11, C17 and C++11 or later, strict (-std=c99 -pedantic)
 * or not.  On Linux it needs POSIX.1-2008 (sigaction, O_CLOEXEC,
 * readlink), which a strict ISO build (-std=c99/c11/c17, CMake's
 * C_EXTENSIONS OFF) hides unless asked for.  So in a strict build with no
 * feature-test macro of the user's (_POSIX_C_SOURCE, _XOPEN_SOURCE,
 * _GNU_SOURCE, _DEFAULT_SOURCE, _BSD_SOURCE, _SVID_SOURCE, _POSIX_SOURCE)
 * it defines _POSIX_C_SOURCE as 200809L before its includes, and leaves it
 * defined: the C library must see one setting throughout.  A default (GNU)
 * build shows all of it already and gets nothing: a definition there would
 * hide what glibc shows by default (usleep, MAP_ANONYMOUS, ...).  A macro
 * the user defined stands, even a lower level (then the #error below).
 * glibc fixes what it shows at the first system header, so in a strict
 * build include this header before any other, or define
 * _POSIX_C_SOURCE=200809L (or _XOPEN_SOURCE=700, _GNU_SOURCE) for the
 * whole file; otherwise it stops with an #error that says so.  On Windows
 * it needs kernel32 and advapi32, which MinGW links by default and MSVC
 * takes from the #pragma below. */

#ifndef UPDATER_HOST_H
#define UPDATER_HOST_H

#if !defined(_WIN32) && defined(__STRICT_ANSI__) && !defined(_POSIX_C_SOURCE) &&            \
    !defined(_XOPEN_SOURCE) && !defined(_GNU_SOURCE) && !defined(_DEFAULT_SOURCE) &&          \
    !defined(_BSD_SOURCE) && !defined(_SVID_SOURCE) && !defined(_POSIX_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef _WIN32
#include <windows.h>
#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#endif
#else
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
/* What a strict build lacks without POSIX.1-2008 (O_CLOEXEC) or any POSIX
 * (SIG_SETMASK); an #error says more than a score of undeclared names. */
#if !defined(O_CLOEXEC) || !defined(SIG_SETMASK)
#error "updater_host.h needs POSIX.1-2008: include it before any system header, or define _POSIX_C_SOURCE=200809L for the whole file"
#endif
extern char **environ;
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  UPDATER_HOST_OK = 0,
  UPDATER_HOST_REFUSED = 1,      /* a path cannot be passed; nothing was started */
  UPDATER_HOST_FAILED = 2,       /* the updater could not be started */
  UPDATER_HOST_NOT_WRITABLE = 3, /* no log could be written; nothing was started */
  UPDATER_HOST_BUSY = 4          /* an earlier run may still be at work; nothing was started */
};

#if defined(__cplusplus) && __cplusplus >= 201103L
#define UPDATER_HOST_THREAD_LOCAL_ thread_local
#elif defined(_MSC_VER)
#define UPDATER_HOST_THREAD_LOCAL_ __declspec(thread)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define UPDATER_HOST_THREAD_LOCAL_ _Thread_local
#elif defined(__GNUC__)
#define UPDATER_HOST_THREAD_LOCAL_ __thread
#else
#define UPDATER_HOST_THREAD_LOCAL_
#endif

/* Why the last start in this thread was refused, as UTF-8; empty when it
 * was not.  Everything here is static, so each source file has its own. */
static inline char *updater_host_reason_(void) {
  static UPDATER_HOST_THREAD_LOCAL_ char reason[2048];
  return reason;
}

/* A start function's result in words an application can show.  For
 * UPDATER_HOST_REFUSED: what was refused and why, as the last start in this
 * thread (called from this source file) found it; the text stays until the
 * next start. */
static inline const char *updater_host_result_text(int rc) {
  switch (rc) {
    case UPDATER_HOST_OK: return "the updater was started";
    case UPDATER_HOST_REFUSED:
      return updater_host_reason_()[0] ? updater_host_reason_()
                                       : "a path cannot be passed to the updater: nothing was started";
    case UPDATER_HOST_FAILED: return "the updater could not be started";
    case UPDATER_HOST_NOT_WRITABLE:
      return "the updater's folder is not writable: no log could be written; install where the "
             "user can write, or start the updater elevated";
    case UPDATER_HOST_BUSY:
      return "an earlier run of the updater is at work (it holds updatelog.lock), or may still be "
             "(its log has no closing line and was written less than a minute ago, or is held "
             "open): try again once it has ended";
  }
  return "?";
}

/* Up to 900 bytes of a UTF-8 text, cut at a character's edge. */
static inline int updater_host_shown_(const char *s) {
  size_t n = strlen(s);
  if (n > 900) {
    n = 900;
    while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) n--;
  }
  return (int)n;
}

/* Refuses a start: the reason is why, then the paths (UTF-8, either may be
 * NULL), after ": " unless why ends in a blank. */
static inline int updater_host_refuse_(const char *why, const char *path, const char *other) {
  size_t n = strlen(why);
  snprintf(updater_host_reason_(), 2048, "%s%s%.*s%s%.*s; nothing was started", why,
           path && n > 0 && why[n - 1] != ' ' ? ": " : "",
           path ? updater_host_shown_(path) : 0, path ? path : "", other ? ", " : "",
           other ? updater_host_shown_(other) : 0, other ? other : "");
  return UPDATER_HOST_REFUSED;
}

#ifdef _WIN32
/* UTF-16 to a fresh UTF-8 string (free it); NULL on failure. */
static inline char *updater_host_utf8_(const wchar_t *w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
  char *s = n > 0 ? (char *)malloc((size_t)n) : NULL;
  if (s && WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, NULL, NULL) != n) {
    free(s);
    s = NULL;
  }
  return s;
}

static inline int updater_host_refuse_w_(const char *why, const wchar_t *path, const wchar_t *other) {
  char *p = path ? updater_host_utf8_(path) : NULL, *o = other ? updater_host_utf8_(other) : NULL;
  updater_host_refuse_(why, path ? (p ? p : "?") : NULL, other ? (o ? o : "?") : NULL);
  free(p);
  free(o);
  return UPDATER_HOST_REFUSED;
}
#endif

/* What the last run did, as "updatelog.txt" tells it.  The names are those
 * of docs/log.md. */
typedef enum {
  UPDATER_NO_LOG,          /* "no log": no run since the log was moved aside */
  UPDATER_RUNNING,         /* "still running": no closing line yet */
  UPDATER_UPDATED,         /* "updated": the new file stands at the target */
  UPDATER_ROLLED_BACK,     /* "rolled back": the old file stands at the target */
  UPDATER_NEEDS_ATTENTION, /* "needs attention": nothing at the target, the
                              old file under the temporary name in the line */
  UPDATER_NOT_RUN,         /* "not run": bad arguments or a parent that would
                              not end; no file was touched */
  UPDATER_RESTARTED,       /* "restarted" */
  UPDATER_RESTART_FAILED,  /* "restart failed": the line holds the reason */
  UPDATER_UNREADABLE,      /* "unreadable": a log is there but cannot be read */
  UPDATER_NOT_STARTED,     /* "rolled back: the new version did not start":
                              the old version stands at the target again;
                              updater_run.how tells how the new one failed */
  UPDATER_NOT_SIGNED,      /* "refused: not signed by the publisher": given
                              the publisher's key, the new version is not what
                              it signed; nothing moved, the old version was
                              started again; updater_run.why tells why */
  UPDATER_DOWNGRADE        /* "refused: downgrade": signed, but older than the
                              version installed (updater_run.why: "version
                              <version> below <highest>"), or the record of
                              versions cannot be read; nothing moved */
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
    case UPDATER_UNREADABLE: return "unreadable";
    case UPDATER_NOT_STARTED: return "rolled back: the new version did not start";
    case UPDATER_NOT_SIGNED: return "refused: not signed by the publisher";
    case UPDATER_DOWNGRADE: return "refused: downgrade";
  }
  return "?";
}

/* The outcomes of an update that did not happen: the reader records its
 * version, and updater_host_failed_before() then says not to try it again. */
static inline int updater_host_update_failed(updater_outcome o) {
  return o == UPDATER_ROLLED_BACK || o == UPDATER_NEEDS_ATTENTION || o == UPDATER_NOT_RUN ||
         o == UPDATER_NOT_STARTED || o == UPDATER_NOT_SIGNED || o == UPDATER_DOWNGRADE;
}

typedef struct updater_run {
  updater_outcome outcome;
  char line[2048];     /* the line that decided it; for "still running" the
                          last line so far; empty for no log, unreadable */
  char new_file[1024]; /* the paths the run named (empty when the log has */
  char target[1024];   /* none; a restart names only its file, as target) */
  char kept_folder[1024]; /* the old folder that a folder update kept, with
                          what the new folder has not (the user's data):
                          move what the application needs from there;
                          empty when none was kept */
  int forced;          /* the host was ended by force ("Terminating parent process: ") */
  int closed;          /* the run wrote its closing line */
  int decoded;         /* 0: the code page could not be used; the texts are
                          the log's bytes as they stand */
  time_t log_time;     /* the log's last-write time; 0 when there is none */
  char how[256];       /* UPDATER_NOT_STARTED: how the new version failed
                          ("exit code 0xC0000135 (STATUS_DLL_NOT_FOUND)",
                          "signal 11 (SIGSEGV)", a launch error's text) */
  char kept_version[1024]; /* UPDATER_NOT_STARTED: the new version that did
                          not start, kept under its "000" name for its
                          developers until the target's next successful
                          update or the next version kept in its place */
  char why[1024];      /* UPDATER_NOT_SIGNED: why the check refused it ("the
                          file is not the one signed", "signed by another key
                          <key id>", ...); UPDATER_DOWNGRADE: "version <version>
                          below <highest>", or empty when the record of
                          versions could not be read */
} updater_run;

/* ---- files, on either platform ------------------------------------------ */

#ifdef _WIN32
typedef wchar_t updater_host_char_;
#define UPDATER_HOST_T_(s) L##s
#define updater_host_len_ wcslen
#else
typedef char updater_host_char_;
#define UPDATER_HOST_T_(s) s
#define updater_host_len_ strlen
#endif

#define UPDATER_HOST_LOG_ UPDATER_HOST_T_("updatelog.txt")
#define UPDATER_HOST_PREVIOUS_ UPDATER_HOST_T_("updatelog.previous.txt")
#define UPDATER_HOST_ATTEMPT_ UPDATER_HOST_T_("updatelog.attempt.txt")
#define UPDATER_HOST_FAILED_RECORD_ UPDATER_HOST_T_("updatelog.failed.txt")
#define UPDATER_HOST_LOCK_ UPDATER_HOST_T_("updatelog.lock")
/* Refusals that say nothing of the version, but of the run's own setting
 * (the host's program, the key it was given, the user's record of
 * versions): a later try may work. */
#define UPDATER_HOST_NOT_THE_VERSIONS_ ", the host's program is not known"
#define UPDATER_HOST_KEY_NOT_VALID_ ", UPDATER_PUBLIC_KEY is not a minisign public key"

/* A fresh path (free it): the folder of `file` (up to its last separator)
 * followed by name. */
static inline updater_host_char_ *updater_host_beside_(const updater_host_char_ *file,
                                                      const updater_host_char_ *name) {
  size_t cut = 0, i, n = updater_host_len_(name);
  updater_host_char_ *out;
  for (i = 0; file[i]; i++)
#ifdef _WIN32
    if (file[i] == L'\\' || file[i] == L'/') cut = i + 1;
#else
    if (file[i] == '/') cut = i + 1;
#endif
  out = (updater_host_char_ *)malloc((cut + n + 1) * sizeof *out);
  if (!out) return NULL;
  memcpy(out, file, cut * sizeof *out);
  memcpy(out + cut, name, (n + 1) * sizeof *out);
  return out;
}

static inline FILE *updater_host_fopen_(const updater_host_char_ *path, const char *mode) {
#ifdef _WIN32
  wchar_t wmode[4];
  size_t i;
  for (i = 0; i < 3 && mode[i]; i++) wmode[i] = (wchar_t)mode[i];
  wmode[i] = L'\0';
  return _wfopen(path, wmode);
#else
  return fopen(path, mode);
#endif
}

static inline int updater_host_remove_(const updater_host_char_ *path) {
#ifdef _WIN32
  return DeleteFileW(path) ? 0 : -1;
#else
  return unlink(path);
#endif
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

/* A path of the caller's as this platform's string (free it). */
static inline updater_host_char_ *updater_host_native_(const char *utf8) {
  return updater_host_wide_(utf8);
}
#else
/* strdup, which ISO C lacks. */
static inline char *updater_host_dup_(const char *s) {
  size_t n = strlen(s) + 1;
  char *d = (char *)malloc(n);
  if (d) memcpy(d, s, n);
  return d;
}

static inline updater_host_char_ *updater_host_native_(const char *utf8) { return updater_host_dup_(utf8); }
#endif

/* Reads a whole file.  0: read (text, size and mtime set; free text),
 * 1: there is none, 2: it is there but cannot be read. */
static inline int updater_host_slurp_(const updater_host_char_ *path, char **text, size_t *size,
                                      time_t *mtime) {
  size_t cap = 0;
  int bad = 0;
  *text = NULL;
  *size = 0;
#ifdef _WIN32
  {
    /* Shared for writing and deleting: the updater may be at work on it. */
    WIN32_FILE_ATTRIBUTE_DATA data;
    HANDLE h;
    ULONGLONG ticks;
    DWORD n, err;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
      err = GetLastError();
      return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 1 : 2;
    }
    ticks = ((ULONGLONG)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
    *mtime = (time_t)((ticks - 116444736000000000ULL) / 10000000ULL);
    h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? 1 : 2;
    for (;;) {
      if (*size == cap) {
        char *more = (char *)realloc(*text, cap ? cap * 2 : 8192);
        if (!more) { bad = 1; break; }
        *text = more;
        cap = cap ? cap * 2 : 8192;
      }
      if (!ReadFile(h, *text + *size, (DWORD)(cap - *size), &n, NULL)) { bad = 1; break; }
      if (n == 0) break;
      *size += n;
    }
    CloseHandle(h);
  }
#else
  {
    struct stat st;
    FILE *f;
    size_t got;
    if (stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 1 : 2;
    *mtime = st.st_mtime;
    f = fopen(path, "rb");
    if (!f) return errno == ENOENT ? 1 : 2;
    for (;;) {
      if (*size == cap) {
        char *more = (char *)realloc(*text, cap ? cap * 2 : 8192);
        if (!more) { bad = 1; break; }
        *text = more;
        cap = cap ? cap * 2 : 8192;
      }
      got = fread(*text + *size, 1, cap - *size, f);
      if (got == 0) break;
      *size += got;
    }
    /* A folder opens, and fails at the read. */
    if (ferror(f)) bad = 1;
    fclose(f);
  }
#endif
  if (bad) {
    free(*text);
    *text = NULL;
    *size = 0;
    return 2;
  }
  return 0;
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

typedef struct {
  updater_outcome outcome;
  size_t line_at, line_len, new_at, new_len, target_at, target_len, kept_at, kept_len;
  size_t how_at, how_len, kept_version_at, kept_version_len, why_at, why_len;
  int forced, closed;
} updater_host_facts_;

#define UPDATER_HOST_NOT_STARTED_ "ERROR: The new version did not start: "
#define UPDATER_HOST_KEPT_FAILED_ "SUCCESS: Kept the new version that did not start: "
/* The publisher's check's refusals: each is the swap's first error line. */
#define UPDATER_HOST_UNSIGNED_ "ERROR: Not signed by the publisher: "
#define UPDATER_HOST_OLDER_ "ERROR: Older than the version installed: "
#define UPDATER_HOST_NO_RECORD_ "ERROR: The versions installed before cannot be read: "

#define UPDATER_HOST_KEPT_ "WARNING: Kept old folder: "
#define UPDATER_HOST_KEPT_TAIL_ ", it holds what the new folder has not: "

/* The kept folder of "WARNING: Kept old folder: <temp>, it holds ...", the
 * line's rest (r, rn) being what follows its head: the old folder's name of
 * the first rename (t, tn; tn 0: none) when the line names it, else the
 * text up to the first tail. */
static inline void updater_host_kept_(const char *text, size_t r, size_t rn, size_t t, size_t tn,
                                      updater_host_facts_ *f) {
  static const char tail[] = UPDATER_HOST_KEPT_TAIL_;
  size_t k = sizeof tail - 1, i;
  f->kept_at = r;
  f->kept_len = 0;
  if (tn > 0 && rn >= tn + k && memcmp(text + r, text + t, tn) == 0 &&
      memcmp(text + r + tn, tail, k) == 0) {
    f->kept_len = tn;
    return;
  }
  for (i = 0; i + k <= rn; i++)
    if (memcmp(text + r + i, tail, k) == 0) {
      f->kept_len = i;
      return;
    }
}

static inline int updater_host_hex_(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
       : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

/* A path as the log writes one that holds a line break (between double
 * quotes, with \\ \" \n \r inside, and \t \xHH from older logs) back to
 * its bytes, in place; any other text stays.  \x00 ends the text, as a NUL
 * does. */
static inline void updater_host_unquote_(char *s) {
  char *out = s;
  const char *p = s + 1;
  if (s[0] != '"') return;
  while (*p && *p != '"') {
    if (*p == '\\' && p[1]) {
      char e = p[1];
      p += 2;
      if (e == 'x' && updater_host_hex_(p[0]) >= 0 && updater_host_hex_(p[1]) >= 0) {
        *out++ = (char)(updater_host_hex_(p[0]) * 16 + updater_host_hex_(p[1]));
        p += 2;
      } else {
        *out++ = (char)(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
      }
    } else {
      *out++ = *p++;
    }
  }
  *out = '\0';
}

/* New file and target from " Updating: <new>, <target>" (at, n).  A path
 * may hold ", ", so the split is the one that the Parameters line (p, pn)
 * confirms: it ends in " Param(1) = <target> Param(2) = <new>". */
static inline void updater_host_paths_(const char *text, size_t at, size_t n, size_t p, size_t pn,
                                       updater_host_facts_ *f) {
  size_t i, first = (size_t)-1;
  static const char one[] = " Param(1) = ", two[] = " Param(2) = ";
  for (i = 0; i + 2 <= n; i++) {
    size_t nl = i, tl = n - i - 2, need;
    if (text[at + i] != ',' || text[at + i + 1] != ' ') continue;
    if (first == (size_t)-1) first = i;
    need = (sizeof one - 1) + tl + (sizeof two - 1) + nl;
    if (pn >= need) {
      const char *e = text + p + pn - need;
      if (memcmp(e, one, sizeof one - 1) == 0 && memcmp(e + sizeof one - 1, text + at + i + 2, tl) == 0 &&
          memcmp(e + sizeof one - 1 + tl, two, sizeof two - 1) == 0 &&
          memcmp(e + sizeof one - 1 + tl + sizeof two - 1, text + at, nl) == 0) {
        first = i;
        break;
      }
    }
  }
  f->new_at = at;
  f->new_len = first == (size_t)-1 ? n : first;
  f->target_at = first == (size_t)-1 ? at + n : at + first + 2;
  f->target_len = first == (size_t)-1 ? 0 : n - first - 2;
}

/* Decides from the whole text of a log.  A line ends at CR LF, CR or LF;
 * each starts with the date, the time and " : " (the first " : " ends that
 * prefix).  An owner report, after its heading, runs to the first empty
 * line and is not judged: its lines are another program's words. */
static inline void updater_host_classify_(const char *text, size_t size, updater_host_facts_ *f) {
  enum { NONE, UPDATE, RESTART } mode = NONE;
  int renamed = 0, failed = 0, decided = 0, report = 0;
  size_t pos = 0, reason_at = 0, reason_len = 0, renamed_at = 0, renamed_len = 0;
  size_t last_at = 0, last_len = 0, params_at = 0, params_len = 0, temp_at = 0, temp_len = 0;
  int has_reason = 0, not_started = 0;
  updater_outcome refusal = UPDATER_ROLLED_BACK;
  size_t not_started_at = 0, not_started_len = 0;
  memset(f, 0, sizeof *f);
  f->outcome = UPDATER_RUNNING;
#define UPDATER_HOST_DECIDE_(o, at, len) \
  do { if (!decided) { decided = 1; f->outcome = (o); f->line_at = (at); f->line_len = (len); } } while (0)
  while (pos < size) {
    size_t start = pos, end = pos, cut, i, n;
    const char *m;
    while (end < size && text[end] != '\r' && text[end] != '\n') end++;
    pos = end;
    if (pos < size) pos += text[pos] == '\r' && pos + 1 < size && text[pos + 1] == '\n' ? 2 : 1;
    if (end > start) {
      last_at = start;
      last_len = end - start;
    }
    cut = (size_t)-1;
    for (i = start; i + 3 <= end; i++)
      if (text[i] == ' ' && text[i + 1] == ':' && text[i + 2] == ' ') {
        cut = i + 3;
        break;
      }
    if (report == 1) {
      report = cut != (size_t)-1 && cut < end ? 2 : 0;
      continue;
    }
    if (report == 2) {
      if (end == start) report = 0;
      continue;
    }
    if (cut == (size_t)-1) continue;
    m = text + cut;
    n = end - cut;
    if (updater_host_starts_(m, n, "Terminating parent process: ")) f->forced = 1;
    if (updater_host_is_(m, n, "ERROR: Processes owning the target file:") ||
        updater_host_is_(m, n, "ERROR: Processes owning this file:")) {
      report = 1;
      continue;
    }
    if (mode == NONE) {
      if (updater_host_is_(m, n, "ERROR: Invalid Parameters specified. Exiting.") ||
          updater_host_is_(m, n, "ERROR: Update Failed.")) {
        f->closed = 1;
        UPDATER_HOST_DECIDE_(UPDATER_NOT_RUN, start, end - start);
      } else if (updater_host_starts_(m, n, "ERROR: Process ") &&
                 updater_host_ends_(m, n, " refuses to die after 10 seconds. Exiting !")) {
        UPDATER_HOST_DECIDE_(UPDATER_NOT_RUN, start, end - start);
      } else if (updater_host_starts_(m, n, "Parameters: ")) {
        params_at = cut;
        params_len = n;
      } else if (updater_host_starts_(m, n, " Updating: ")) {
        mode = UPDATE;
        updater_host_paths_(text, cut + 11, n - 11, params_at, params_len, f);
      } else if (updater_host_starts_(m, n, " Restarting: ")) {
        mode = RESTART;
        f->target_at = cut + 13;
        f->target_len = n - 13;
      }
      continue;
    }
    if (mode == RESTART) {
      if (updater_host_is_(m, n, "SUCCESS: Update Complete.")) {
        f->closed = 1;
        UPDATER_HOST_DECIDE_(UPDATER_RESTARTED, start, end - start);
      } else if (updater_host_starts_(m, n, "ERROR: ")) {
        f->closed = 1;
        UPDATER_HOST_DECIDE_(UPDATER_RESTART_FAILED, start, end - start);
      }
      continue;
    }
    /* Update mode: the second rename puts the new file in place; a failed
     * move back strands the old one. */
    if (updater_host_starts_(m, n, "ERROR: Cant rename: ") && updater_host_holds_(m, n, " back to: "))
      UPDATER_HOST_DECIDE_(UPDATER_NEEDS_ATTENTION, start, end - start);
    if (updater_host_starts_(m, n, "SUCCESS: Renamed: ")) {
      size_t head = 18 + f->target_len + 4;
      if (++renamed == 1 && f->target_len > 0 && n > head &&
          memcmp(m + 18, text + f->target_at, f->target_len) == 0 &&
          memcmp(m + 18 + f->target_len, " to ", 4) == 0) {
        temp_at = cut + head;
        temp_len = n - head;
      }
      if (renamed == 2) {
        renamed_at = start;
        renamed_len = end - start;
      }
    }
    if (updater_host_starts_(m, n, UPDATER_HOST_KEPT_))
      updater_host_kept_(text, cut + sizeof UPDATER_HOST_KEPT_ - 1, n - (sizeof UPDATER_HOST_KEPT_ - 1),
                         temp_at, temp_len, f);
    if (updater_host_starts_(m, n, UPDATER_HOST_KEPT_FAILED_)) {
      /* "<target> to <temp>": the target the run named, else the last " to "
         (a "000" name holds none). */
      const size_t head = sizeof UPDATER_HOST_KEPT_FAILED_ - 1;
      const char *rest = m + head;
      const size_t rn = n - head, tn = f->target_len;
      size_t k;
      if (tn > 0 && rn >= tn + 4 && memcmp(rest, text + f->target_at, tn) == 0 &&
          memcmp(rest + tn, " to ", 4) == 0) {
        k = tn + 4;
      } else {
        k = rn;
        while (k >= 4 && memcmp(rest + k - 4, " to ", 4) != 0) k--;
        if (k < 4) k = 0;
      }
      f->kept_version_at = cut + head + k;
      f->kept_version_len = rn - k;
    }
    if (!has_reason && renamed < 2 &&
        (updater_host_starts_(m, n, "ERROR: ") || updater_host_starts_(m, n, " ERROR: "))) {
      has_reason = 1;
      reason_at = start;
      reason_len = end - start;
      /* "<head><new file>, <why>": the new file the run named, else up to
         the first ", " (a path seldom holds one; a reason may). */
      if (updater_host_starts_(m, n, UPDATER_HOST_UNSIGNED_) || updater_host_starts_(m, n, UPDATER_HOST_OLDER_)) {
        size_t head = updater_host_starts_(m, n, UPDATER_HOST_OLDER_) ? sizeof UPDATER_HOST_OLDER_ - 1
                                                                       : sizeof UPDATER_HOST_UNSIGNED_ - 1;
        size_t k = head, nn = f->new_len;
        refusal = head == sizeof UPDATER_HOST_OLDER_ - 1 ? UPDATER_DOWNGRADE : UPDATER_NOT_SIGNED;
        if (nn > 0 && n >= head + nn + 2 && memcmp(m + head, text + f->new_at, nn) == 0 &&
            m[head + nn] == ',' && m[head + nn + 1] == ' ') {
          k = head + nn + 2;
        } else {
          while (k + 2 <= n && !(m[k] == ',' && m[k + 1] == ' ')) k++;
          k = k + 2 <= n ? k + 2 : n;
        }
        f->why_at = cut + k;
        f->why_len = n - k;
      } else if (updater_host_starts_(m, n, UPDATER_HOST_NO_RECORD_)) {
        refusal = UPDATER_DOWNGRADE;
      }
    }
    if (!not_started && updater_host_starts_(m, n, UPDATER_HOST_NOT_STARTED_)) {
      /* The last ", " ends the path: no text of how it failed holds one. */
      size_t k = n;
      while (k >= 2 && !(m[k - 2] == ',' && m[k - 1] == ' ')) k--;
      not_started = 1;
      not_started_at = start;
      not_started_len = end - start;
      f->how_at = cut + (k >= 2 ? k : n);
      f->how_len = k >= 2 ? n - k : 0;
    }
    if (updater_host_is_(m, n, " Update failed - attempting restart of original app.")) failed = 1;
    if (updater_host_is_(m, n, "SUCCESS: Update complete.")) {
      f->closed = 1;
      if (failed && not_started)
        UPDATER_HOST_DECIDE_(UPDATER_NOT_STARTED, not_started_at, not_started_len);
      else if (failed)
        UPDATER_HOST_DECIDE_(has_reason ? refusal : UPDATER_ROLLED_BACK, has_reason ? reason_at : start,
                             has_reason ? reason_len : end - start);
      else if (renamed >= 2)
        UPDATER_HOST_DECIDE_(UPDATER_UPDATED, renamed_at, renamed_len);
    }
  }
#undef UPDATER_HOST_DECIDE_
  if (!decided) {
    f->line_at = last_at;
    f->line_len = last_len;
  }
}

/* Copies n bytes into out (size room) as they stand, cut at a UTF-8
 * character's edge and NUL-ended. */
static inline void updater_host_copy_(const char *bytes, size_t n, char *out, size_t size) {
  if (size == 0) return;
  if (n > size - 1) {
    n = size - 1;
    while (n > 0 && ((unsigned char)bytes[n] & 0xC0) == 0x80) n--;
  }
  memcpy(out, bytes, n);
  out[n] = '\0';
}

#ifdef _WIN32
/* The system's ANSI code page as the updater finds it: the registry's ACP,
 * which also knows a system switched to UTF-8 as a whole, then the system
 * locale's default.  Not GetACP(): that is the process's, UTF-8 in a host
 * with a UTF-8 manifest.  0 when neither says. */
static inline unsigned updater_host_system_code_page_(void) {
  HKEY key;
  wchar_t digits[16];
  DWORD type, bytes = sizeof digits - sizeof digits[0];
  unsigned cp = 0;
  memset(digits, 0, sizeof digits);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0,
                    KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    if (RegQueryValueExW(key, L"ACP", NULL, &type, (LPBYTE)digits, &bytes) == ERROR_SUCCESS &&
        type == REG_SZ)
      cp = (unsigned)wcstoul(digits, NULL, 10);
    RegCloseKey(key);
  }
  if (cp == 0 && GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, digits, 16) > 0)
    cp = (unsigned)wcstoul(digits, NULL, 10);
  return cp;
}
#endif

/* The log's bytes as UTF-8 in out.  code_page 0: the log's own (Windows:
 * the system's ANSI code page; Linux: the bytes as they stand).  Returns 0
 * when the code page cannot be used; the bytes are then copied as they
 * stand. */
static inline int updater_host_decode_(const char *bytes, size_t n, unsigned code_page, char *out,
                                       size_t size) {
  if (size == 0) return 1;
  out[0] = '\0';
  if (n == 0) return 1;
#ifdef _WIN32
  {
    int units, got = 0;
    wchar_t *wide;
    if (code_page == 0) code_page = updater_host_system_code_page_();
    if (code_page == 0 || n > 0x7FFFFFF) goto raw;
    units = MultiByteToWideChar(code_page, 0, bytes, (int)n, NULL, 0);
    if (units <= 0) goto raw;
    wide = (wchar_t *)malloc((size_t)units * sizeof *wide);
    if (!wide) goto raw;
    MultiByteToWideChar(code_page, 0, bytes, (int)n, wide, units);
    /* Whole characters only: units are cut back until the UTF-8 fits. */
    while (units > 0 && (got = WideCharToMultiByte(CP_UTF8, 0, wide, units, out, (int)size - 1,
                                                   NULL, NULL)) == 0)
      units -= units > 1 && (wide[units - 1] & 0xFC00) == 0xDC00 ? 2 : 1;
    free(wide);
    out[units > 0 ? got : 0] = '\0';
    return 1;
  }
#else
  {
    char name[16];
    iconv_t cd;
    char *in = (char *)bytes, *to = out;
    size_t left = n, room = size - 1;
    if (code_page == 0) goto raw;
    if (code_page == 65001) snprintf(name, sizeof name, "UTF-8");
    else snprintf(name, sizeof name, "CP%u", code_page);
    cd = iconv_open("UTF-8", name);
    if (cd == (iconv_t)-1) goto raw;
    while (left > 0) {
      if (iconv(cd, &in, &left, &to, &room) != (size_t)-1) break;
      if (errno == E2BIG) break;
      /* A byte that is no character of the code page: U+FFFD. */
      if (room < 3) break;
      memcpy(to, "\xEF\xBF\xBD", 3);
      to += 3;
      room -= 3;
      in++;
      left--;
    }
    iconv_close(cd);
    *to = '\0';
    return 1;
  }
#endif
raw:
  updater_host_copy_(bytes, n, out, size);
  return 0;
}

/* "<prefix><path>" in key, the path as UTF-8. */
static inline void updater_host_path_key_(const char *prefix, const updater_host_char_ *path, char *key,
                                          size_t size) {
#ifdef _WIN32
  char *utf8 = updater_host_utf8_(path);
  snprintf(key, size, "%s%s", prefix, utf8 ? utf8 : "?");
  free(utf8);
#else
  snprintf(key, size, "%s%s", prefix, path);
#endif
}

/* The key under which a failed update is recorded: the version the
 * application gives (its blanks folded), or the new file's size and FNV-1a
 * hash; "missing:<path>" for a file that cannot be read; "folder:<path>"
 * for a new folder, whose files are many (as the other helpers key it). */
static inline void updater_host_identity_(const updater_host_char_ *new_file, const char *version,
                                          char *key, size_t size) {
  unsigned long long h = 0xcbf29ce484222325ULL, bytes = 0;
  unsigned char block[65536];
  size_t got, i, k = 0;
  FILE *f;
  static const char hex[] = "0123456789abcdef";
#ifdef _WIN32
  DWORD attributes;
#else
  struct stat st;
#endif
  if (version) {
    int blank = 1;
    for (i = 0; version[i] && k + 1 < size; i++) {
      int space = version[i] == ' ' || version[i] == '\t' || version[i] == '\r' || version[i] == '\n';
      if (space) {
        blank = 1;
        continue;
      }
      if (blank && k > 0 && k + 2 < size) key[k++] = ' ';
      blank = 0;
      key[k++] = version[i];
    }
    key[k] = '\0';
    return;
  }
#ifdef _WIN32
  attributes = GetFileAttributesW(new_file);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
#else
  if (stat(new_file, &st) == 0 && S_ISDIR(st.st_mode)) {
#endif
    updater_host_path_key_("folder:", new_file, key, size);
    return;
  }
  f = updater_host_fopen_(new_file, "rb");
  if (!f) {
    updater_host_path_key_("missing:", new_file, key, size);
    return;
  }
  while ((got = fread(block, 1, sizeof block, f)) > 0) {
    for (i = 0; i < got; i++) h = (h ^ block[i]) * 0x100000001b3ULL;
    bytes += got;
  }
  fclose(f);
  k = (size_t)snprintf(key, size, "fnv1a64:");
  for (i = 0; i < 16 && k + 1 < size; i++) key[k++] = hex[(h >> (60 - 4 * i)) & 0xF];
  if (k + 1 < size) key[k++] = ':';
  {
    char digits[24];
    int d = 0;
    do digits[d++] = (char)('0' + bytes % 10); while ((bytes /= 10) > 0);
    while (d > 0 && k + 1 < size) key[k++] = digits[--d];
  }
  key[k] = '\0';
}

static inline int updater_host_has_key_(const updater_host_char_ *record, const char *key) {
  char line[2100];
  size_t n = strlen(key);
  int found = 0;
  FILE *f = updater_host_fopen_(record, "rb");
  if (!f) return 0;
  while (!found && fgets(line, sizeof line, f))
    found = strncmp(line, key, n) == 0 && (line[n] == '\t' || line[n] == '\n' || line[n] == '\0');
  fclose(f);
  return found;
}

/* Records the version of an update that failed, once the log tells so. */
static inline void updater_host_settle_(const updater_host_char_ *log, updater_outcome o,
                                        const char *line, size_t line_len) {
  updater_host_char_ *attempt, *record;
  char key[2048];
  FILE *f;
  int failed = updater_host_update_failed(o) &&
               !updater_host_ends_(line, line_len, UPDATER_HOST_NOT_THE_VERSIONS_) &&
               !updater_host_ends_(line, line_len, UPDATER_HOST_KEY_NOT_VALID_) &&
               !updater_host_holds_(line, line_len, UPDATER_HOST_NO_RECORD_);
  if (!updater_host_update_failed(o) && o != UPDATER_UPDATED) return;
  attempt = updater_host_beside_(log, UPDATER_HOST_ATTEMPT_);
  record = updater_host_beside_(log, UPDATER_HOST_FAILED_RECORD_);
  if (attempt && record && (f = updater_host_fopen_(attempt, "rb")) != NULL) {
    int got = fgets(key, sizeof key, f) != NULL;
    fclose(f);
    key[strcspn(key, "\r\n")] = '\0';
    if (failed && got && key[0] && !updater_host_has_key_(record, key) &&
        (f = updater_host_fopen_(record, "ab")) != NULL) {
      fprintf(f, "%s\t%s\n", key, updater_host_outcome_name(o));
      fclose(f);
    }
    updater_host_remove_(attempt);
  }
  free(attempt);
  free(record);
}

static inline updater_outcome updater_host_read_native_(const updater_host_char_ *log,
                                                        unsigned code_page, updater_run *run) {
  char *text;
  size_t size;
  updater_host_facts_ f;
  int got;
  memset(run, 0, sizeof *run);
  run->decoded = 1;
  got = updater_host_slurp_(log, &text, &size, &run->log_time);
  if (got != 0) {
    run->outcome = got == 1 ? UPDATER_NO_LOG : UPDATER_UNREADABLE;
    if (got == 1) run->log_time = 0;
    return run->outcome;
  }
  updater_host_classify_(text ? text : "", size, &f);
  run->outcome = f.outcome;
  run->forced = f.forced;
  run->closed = f.closed;
  if (text) {
    run->decoded = updater_host_decode_(text + f.line_at, f.line_len, code_page, run->line, sizeof run->line);
    updater_host_decode_(text + f.new_at, f.new_len, code_page, run->new_file, sizeof run->new_file);
    updater_host_decode_(text + f.target_at, f.target_len, code_page, run->target, sizeof run->target);
    updater_host_decode_(text + f.kept_at, f.kept_len, code_page, run->kept_folder,
                         sizeof run->kept_folder);
    updater_host_unquote_(run->new_file);
    updater_host_unquote_(run->target);
    updater_host_unquote_(run->kept_folder);
    if (run->outcome == UPDATER_NOT_STARTED) {
      updater_host_decode_(text + f.how_at, f.how_len, code_page, run->how, sizeof run->how);
      updater_host_decode_(text + f.kept_version_at, f.kept_version_len, code_page,
                           run->kept_version, sizeof run->kept_version);
      updater_host_unquote_(run->kept_version);
    }
    if (run->outcome == UPDATER_NOT_SIGNED || run->outcome == UPDATER_DOWNGRADE)
      updater_host_decode_(text + f.why_at, f.why_len, code_page, run->why, sizeof run->why);
  }
  updater_host_settle_(log, run->outcome, text ? text + f.line_at : "", text ? f.line_len : 0);
  free(text);
  return run->outcome;
}

/* What the run whose log is log_path ("updatelog.txt" beside the updater)
 * did, in *run (see updater_run).  code_page decodes the texts (e.g. 1252,
 * 932, 65001); 0 takes the log's own.  Reading also records a failed
 * update for updater_host_failed_before(). */
static inline updater_outcome updater_host_read_run(const char *log_path, unsigned code_page,
                                                    updater_run *run) {
  updater_host_char_ *log = updater_host_native_(log_path);
  updater_outcome o;
  if (!log) {
    memset(run, 0, sizeof *run);
    return run->outcome = UPDATER_NO_LOG;
  }
  o = updater_host_read_native_(log, code_page, run);
  free(log);
  return o;
}

/* The outcome alone, and its deciding line (UTF-8, as in updater_run) in
 * line when line is not NULL, cut to line_size - 1 bytes. */
static inline updater_outcome updater_host_read_outcome(const char *log_path, char *line,
                                                        size_t line_size) {
  updater_run *run = (updater_run *)malloc(sizeof *run);
  updater_outcome o;
  if (line && line_size) line[0] = '\0';
  if (!run) return UPDATER_NO_LOG;
  o = updater_host_read_run(log_path, 0, run);
  if (line && line_size) updater_host_copy_(run->line, strlen(run->line), line, line_size);
  free(run);
  return o;
}

/* A fresh absolute path (free it), or NULL. */
static inline updater_host_char_ *updater_host_absolute_(const char *path) {
#ifdef _WIN32
  wchar_t *w = updater_host_wide_(path), *full = NULL;
  DWORD n = w ? GetFullPathNameW(w, 0, NULL, NULL) : 0;
  if (n) full = (wchar_t *)malloc(n * sizeof *full);
  if (full && GetFullPathNameW(w, n, full, NULL) + 1 != n) {
    free(full);
    full = NULL;
  }
  free(w);
  return full;
#else
  char cwd[4096], *full;
  size_t n;
  if (path[0] == '/') return updater_host_dup_(path);
  if (!getcwd(cwd, sizeof cwd)) return NULL;
  n = strlen(cwd) + strlen(path) + 2;
  full = (char *)malloc(n);
  if (full) snprintf(full, n, "%s/%s", cwd, path);
  return full;
#endif
}

/* 1 when an update to this version (or, with version NULL, to a file with
 * new_file's bytes) was tried through this helper and did not happen: do
 * not try it again.  Delete "updatelog.failed.txt" beside the updater to
 * forget every such version. */
static inline int updater_host_failed_before(const char *updater, const char *new_file,
                                             const char *version) {
  updater_host_char_ *exe = updater ? updater_host_absolute_(updater) : NULL;
  updater_host_char_ *file = new_file ? updater_host_absolute_(new_file) : NULL;
  updater_host_char_ *log = exe ? updater_host_beside_(exe, UPDATER_HOST_LOG_) : NULL;
  updater_host_char_ *record = exe ? updater_host_beside_(exe, UPDATER_HOST_FAILED_RECORD_) : NULL;
  updater_run *run = (updater_run *)malloc(sizeof *run);
  char key[2048];
  int found = 0;
  if (exe && file && log && record && run) {
    updater_host_read_native_(log, 0, run);
    updater_host_identity_(file, version, key, sizeof key);
    found = updater_host_has_key_(record, key);
  }
  free(exe);
  free(file);
  free(log);
  free(record);
  free(run);
  return found;
}

/* ---- before a start: the previous log, and the attempt ------------------ */

enum { UPDATER_HOST_LOCK_NONE_, UPDATER_HOST_LOCK_FREE_, UPDATER_HOST_LOCK_HELD_ };

/* HELD while a run of the updater holds its lock (the file open sharing
 * nothing on Windows, under an exclusive flock on Linux), FREE when the
 * lock is there and no run holds it, NONE when there is none (an updater
 * that takes none) or it cannot be asked.  Only asked: this process never
 * holds it. */
static inline int updater_host_lock_state_(const updater_host_char_ *exe) {
  updater_host_char_ *lock = updater_host_beside_(exe, UPDATER_HOST_LOCK_);
  int state = UPDATER_HOST_LOCK_NONE_;
  if (!lock) return state;
#ifdef _WIN32
  {
    HANDLE h = CreateFileW(lock, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      state = UPDATER_HOST_LOCK_FREE_;
    } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
      state = UPDATER_HOST_LOCK_HELD_;
    }
  }
#else
  {
    int fd = open(lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      if (flock(fd, LOCK_SH | LOCK_NB) == 0) state = UPDATER_HOST_LOCK_FREE_;
      else if (errno == EWOULDBLOCK || errno == EAGAIN) state = UPDATER_HOST_LOCK_HELD_;
      close(fd);
    }
  }
#endif
  free(lock);
  return state;
}

/* Moves the previous log aside, so that reading finds this run's log or
 * none (*moved: there was one to move).  UPDATER_HOST_OK, or why nothing
 * may start. */
static inline int updater_host_clear_log_(const updater_host_char_ *exe, int *moved) {
  updater_host_char_ *log = updater_host_beside_(exe, UPDATER_HOST_LOG_);
  updater_host_char_ *previous = updater_host_beside_(exe, UPDATER_HOST_PREVIOUS_);
  /* Windows deletes the probe even after a kill; elsewhere a stale one
   * must not stand in the way, so its name is this process's. */
#ifdef _WIN32
  updater_host_char_ *probe = updater_host_beside_(exe, L"updatelog.probe");
#else
  char probe_name[40];
  updater_host_char_ *probe;
  snprintf(probe_name, sizeof probe_name, "updatelog.probe.%ld", (long)getpid());
  probe = updater_host_beside_(exe, probe_name);
#endif
  char *text = NULL;
  size_t size = 0;
  time_t mtime = 0;
  int rc = UPDATER_HOST_NOT_WRITABLE, got, lock;
  *moved = 0;
  if (!log || !previous || !probe) goto done;
  /* No updater, nothing to make room for: the start fails as it should. */
#ifdef _WIN32
  if (GetFileAttributesW(exe) == INVALID_FILE_ATTRIBUTES) {
#else
  if (access(exe, F_OK) != 0) {
#endif
    rc = UPDATER_HOST_OK;
    goto done;
  }
  lock = updater_host_lock_state_(exe);
  if (lock == UPDATER_HOST_LOCK_HELD_) {
    rc = UPDATER_HOST_BUSY;
    goto done;
  }
  got = updater_host_slurp_(log, &text, &size, &mtime);
  if (got != 1) {
    updater_host_facts_ f;
    double age = difftime(time(NULL), mtime);
    /* Unreadable: nothing tells that a run is alive. */
    f.closed = 1;
    if (got == 0) updater_host_classify_(text ? text : "", size, &f);
    /* A run writes a line at least every 20 s or so.  Where the lock is
     * there and free, an unfinished log is a killed run's. */
    if (!f.closed && lock != UPDATER_HOST_LOCK_FREE_ && age < 60 && age > -60) {
      rc = UPDATER_HOST_BUSY;
      goto done;
    }
#ifdef _WIN32
    if (MoveFileExW(log, previous, MOVEFILE_REPLACE_EXISTING)) *moved = 1;
    else if (GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_LOCK_VIOLATION)
      rc = UPDATER_HOST_BUSY; /* held open, as a running updater holds it */
    else if (GetLastError() == ERROR_FILE_NOT_FOUND)
      rc = UPDATER_HOST_OK; /* moved meanwhile, by another start */
#else
    if (rename(log, previous) == 0) *moved = 1;
    else if (errno == ENOENT) rc = UPDATER_HOST_OK; /* moved meanwhile, by another start */
#endif
    if (*moved) rc = UPDATER_HOST_OK;
    /* A run that began meanwhile may have had its log moved: back it goes. */
    if (*moved && updater_host_lock_state_(exe) == UPDATER_HOST_LOCK_HELD_) {
#ifdef _WIN32
      MoveFileExW(previous, log, 0);
#else
      if (access(log, F_OK) != 0) rename(previous, log);
#endif
      *moved = 0;
      rc = UPDATER_HOST_BUSY;
    }
    goto done;
  }
  /* No log to move: show that one can be made. */
#ifdef _WIN32
  {
    HANDLE h = CreateFileW(probe, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, NULL);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      rc = UPDATER_HOST_OK;
    }
  }
#else
  {
    int fd = open(probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      unlink(probe);
      rc = UPDATER_HOST_OK;
    }
  }
#endif
done:
  free(text);
  free(log);
  free(previous);
  free(probe);
  return rc;
}

/* The attempt's key beside the log, for the reader to record if the update
 * fails; a restart leaves none. */
static inline int updater_host_note_attempt_(const updater_host_char_ *exe,
                                             const updater_host_char_ *new_file, const char *version) {
  updater_host_char_ *attempt = updater_host_beside_(exe, UPDATER_HOST_ATTEMPT_);
  char key[2048];
  int ok = 0;
  FILE *f;
  if (!attempt) return 0;
  if (!new_file) {
    updater_host_remove_(attempt);
    ok = 1;
  } else {
    updater_host_identity_(new_file, version, key, sizeof key);
    f = updater_host_fopen_(attempt, "wb");
    if (f) {
      ok = fprintf(f, "%s\n", key) > 0;
      ok = fclose(f) == 0 && ok;
    }
  }
  free(attempt);
  return ok;
}

/* After a start that did not happen: everything as it was. */
static inline void updater_host_undo_start_(const updater_host_char_ *exe, int moved) {
  updater_host_char_ *attempt = updater_host_beside_(exe, UPDATER_HOST_ATTEMPT_);
  updater_host_char_ *log = updater_host_beside_(exe, UPDATER_HOST_LOG_);
  updater_host_char_ *previous = updater_host_beside_(exe, UPDATER_HOST_PREVIOUS_);
  if (attempt) updater_host_remove_(attempt);
  /* No replacing: a log that a run made meanwhile stays. */
#ifdef _WIN32
  if (moved && log && previous) MoveFileExW(previous, log, 0);
#else
  if (moved && log && previous && access(log, F_OK) != 0) rename(previous, log);
#endif
  free(attempt);
  free(log);
  free(previous);
}

#ifndef UPDATER_HOST_NO_START

/* ---- starting the updater ----------------------------------------------- */

/* Why a path cannot be passed. */
#define UPDATER_HOST_NO_PATH_ "no path was given"
#define UPDATER_HOST_EMPTY_ "an empty path cannot be passed to the updater"
#define UPDATER_HOST_QUOTE_ "a path with a double quote cannot be passed to the updater"
#define UPDATER_HOST_NOT_ABSOLUTE_ "a path that cannot be made absolute"
#define UPDATER_HOST_TOO_LONG_ "a path of 260 characters or longer cannot be passed to the updater"
#define UPDATER_HOST_ITSELF_ "the updater cannot replace or restart itself"
#define UPDATER_HOST_RESTART_TARGET_ "a target named RESTART selects restart mode"
#define UPDATER_HOST_RESTART_BARE_ "a restart needs the file to start again"
/* Why a folder update cannot be. */
#define UPDATER_HOST_NOT_FOLDERS_ "not a folder, or a link"
#define UPDATER_HOST_NESTED_ "one folder lies inside the other"
#define UPDATER_HOST_UPDATER_INSIDE_ "the updater lies inside the app folder"
#define UPDATER_HOST_NO_SELF_ "this application's own file cannot be found"
#define UPDATER_HOST_SELF_OUTSIDE_ "this application's file is not inside the app folder"
#define UPDATER_HOST_NO_COUNTERPART_ "the new folder has no "
#define UPDATER_HOST_BAD_KEY_                                                                  \
  "the publisher's key is not minisign's public key line (the line of 56 characters, "      \
  "beginning RW, under the untrusted comment of its .pub file)"

/* Whether key is minisign's public key line: base64 of 42 bytes, "Ed", the
 * key id and the key, so 56 characters without padding, the first three
 * spelling "Ed".  Anything else (a blank, a line break, the whole .pub
 * file) would have the updater refuse every version it is given. */
static inline int updater_host_key_ok_(const char *key) {
  size_t i;
  for (i = 0; key[i]; i++) {
    char c = key[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/'))
      return 0;
  }
  return i == 56 && key[0] == 'R' && key[1] == 'W' && key[2] >= 'Q' && key[2] <= 'T';
}
#define UPDATER_HOST_KEY_VAR_ "UPDATER_PUBLIC_KEY="

#ifdef _WIN32

/* A fresh full copy of path (free it), or NULL, the reason set, when it
 * cannot be passed. */
static inline wchar_t *updater_host_full_w_(const wchar_t *path) {
  DWORD n;
  wchar_t *full;
  if (!path) {
    updater_host_refuse_(UPDATER_HOST_NO_PATH_, NULL, NULL);
    return NULL;
  }
  if (!*path) {
    updater_host_refuse_(UPDATER_HOST_EMPTY_, NULL, NULL);
    return NULL;
  }
  if (wcschr(path, L'"')) {
    updater_host_refuse_w_(UPDATER_HOST_QUOTE_, path, NULL);
    return NULL;
  }
  n = GetFullPathNameW(path, 0, NULL, NULL);
  full = n ? (wchar_t *)malloc(n * sizeof *full) : NULL;
  if (!full || GetFullPathNameW(path, n, full, NULL) + 1 != n) {
    free(full);
    updater_host_refuse_w_(UPDATER_HOST_NOT_ABSOLUTE_, path, NULL);
    return NULL;
  }
  /* The updater's 8-bit file calls take at most 259 characters. */
  if (wcslen(full) >= MAX_PATH) {
    updater_host_refuse_w_(UPDATER_HOST_TOO_LONG_, full, NULL);
    free(full);
    full = NULL;
  }
  return full;
}

/* This process's environment block with UPDATER_HOST_START set to
 * host_start and UPDATER_PUBLIC_KEY to key, each where it is not NULL
 * (free it); NULL when it cannot be made.  The key (checked: ASCII) goes
 * into this block alone, never into this process's own environment. */
static inline wchar_t *updater_host_environment_w_(const wchar_t *host_start, const char *key) {
  static const wchar_t start_name[] = L"UPDATER_HOST_START=", key_name[] = L"UPDATER_PUBLIC_KEY=";
  const size_t start_len = sizeof start_name / sizeof start_name[0] - 1;
  const size_t key_len = sizeof key_name / sizeof key_name[0] - 1;
  wchar_t *env = GetEnvironmentStringsW(), *p, *out, *to;
  size_t n = 0, len, i;
  if (!env) return NULL;
  for (p = env; *p; p += wcslen(p) + 1) n += wcslen(p) + 1;
  n += start_len + (host_start ? wcslen(host_start) : 0) + key_len + (key ? strlen(key) : 0) + 3;
  out = (wchar_t *)malloc(n * sizeof *out);
  if (out) {
    to = out;
    for (p = env; *p; p += len + 1) {
      len = wcslen(p);
      if (host_start && _wcsnicmp(p, start_name, start_len) == 0) continue;
      if (key && _wcsnicmp(p, key_name, key_len) == 0) continue;
      memcpy(to, p, (len + 1) * sizeof *to);
      to += len + 1;
    }
    if (host_start) {
      memcpy(to, start_name, start_len * sizeof *to);
      to += start_len;
      memcpy(to, host_start, (wcslen(host_start) + 1) * sizeof *to);
      to += wcslen(host_start) + 1;
    }
    if (key) {
      memcpy(to, key_name, key_len * sizeof *to);
      to += key_len;
      for (i = 0; key[i]; i++) *to++ = (wchar_t)(unsigned char)key[i];
      *to++ = L'\0';
    }
    *to = L'\0';
  }
  FreeEnvironmentStringsW(env);
  return out;
}

/* updater, then one or two arguments; second may be NULL.  version names
 * an update's new file for the record of failed versions; host_start, when
 * not NULL, the host's start for a folder update (UPDATER_HOST_START); key,
 * when not NULL, the publisher's key (UPDATER_PUBLIC_KEY). */
static inline int updater_host_start_w_(const wchar_t *updater, const wchar_t *first,
                                        const wchar_t *second, const char *version,
                                        const wchar_t *host_start, const char *key) {
  wchar_t *exe = updater_host_full_w_(updater), *a = NULL, *b = NULL, *line = NULL, *env = NULL;
  DWORD flags = 0;
  int rc = UPDATER_HOST_REFUSED, moved = 0, begun = 0;
  size_t size;
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  BOOL ok;
  updater_host_reason_()[0] = '\0';
  if (!exe) goto done;
  if (key && !updater_host_key_ok_(key)) {
    updater_host_refuse_(UPDATER_HOST_BAD_KEY_, NULL, NULL);
    goto done;
  }
  if (wcscmp(first, L"RESTART") == 0) a = _wcsdup(first);
  else a = updater_host_full_w_(first);
  if (!a) goto done;
  if (second && !(b = updater_host_full_w_(second))) goto done;
  /* Never ask the updater to replace or restart itself. */
  if (_wcsicmp(exe, b ? b : a) == 0 || _wcsicmp(exe, a) == 0) {
    updater_host_refuse_w_(UPDATER_HOST_ITSELF_, exe, NULL);
    goto done;
  }
  rc = updater_host_clear_log_(exe, &moved);
  if (rc != UPDATER_HOST_OK) goto done;
  /* From here a start that does not happen leaves everything as it was. */
  begun = 1;
  rc = UPDATER_HOST_NOT_WRITABLE;
  if (!updater_host_note_attempt_(exe, wcscmp(a, L"RESTART") == 0 ? NULL : b, version)) goto done;
  rc = UPDATER_HOST_FAILED;
  /* Every argument quoted: blanks are then carried, and nothing else needs
   * an escape (the updater knows none). */
  size = wcslen(exe) + wcslen(a) + (b ? wcslen(b) : 0) + 12;
  line = (wchar_t *)malloc(size * sizeof *line);
  if (!line) goto done;
  if (b) _snwprintf(line, size, L"\"%ls\" \"%ls\" \"%ls\"", exe, a, b);
  else _snwprintf(line, size, L"\"%ls\" \"%ls\"", exe, a);
  line[size - 1] = L'\0';
  if (host_start || key) {
    env = updater_host_environment_w_(host_start, key);
    if (!env) goto done;
    flags = CREATE_UNICODE_ENVIRONMENT;
  }
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  memset(&pi, 0, sizeof pi);
  ok = CreateProcessW(exe, line, NULL, NULL, FALSE, CREATE_BREAKAWAY_FROM_JOB | flags, env, NULL, &si,
                      &pi);
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED) /* a job without breakaway */
    ok = CreateProcessW(exe, line, NULL, NULL, FALSE, flags, env, NULL, &si, &pi);
  if (ok) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    rc = UPDATER_HOST_OK;
  }
done:
  if (begun && rc != UPDATER_HOST_OK) updater_host_undo_start_(exe, moved);
  free(exe);
  free(a);
  free(b);
  free(line);
  free(env);
  return rc;
}

/* version (UTF-8, may be NULL) names the new file for
 * updater_host_failed_before(); without it the file's bytes identify it. */
static inline int updater_host_update_k_w_(const wchar_t *updater, const wchar_t *target,
                                           const wchar_t *new_file, const char *version,
                                           const char *key) {
  if (!target || !new_file) return updater_host_refuse_(UPDATER_HOST_NO_PATH_, NULL, NULL);
  if (wcscmp(target, L"RESTART") == 0) return updater_host_refuse_(UPDATER_HOST_RESTART_TARGET_, NULL, NULL);
  return updater_host_start_w_(updater, target, new_file, version, NULL, key);
}

static inline int updater_host_start_update_version_w(const wchar_t *updater, const wchar_t *target,
                                                      const wchar_t *new_file, const char *version) {
  return updater_host_update_k_w_(updater, target, new_file, version, NULL);
}

static inline int updater_host_start_update_w(const wchar_t *updater, const wchar_t *target,
                                              const wchar_t *new_file) {
  return updater_host_start_update_version_w(updater, target, new_file, NULL);
}

static inline int updater_host_start_restart_w(const wchar_t *updater, const wchar_t *file) {
  /* A bare RESTART starts the host's executable, which for an interpreter
   * is the interpreter alone: always name the file. */
  if (!file) return updater_host_refuse_(UPDATER_HOST_RESTART_BARE_, NULL, NULL);
  return updater_host_start_w_(updater, L"RESTART", file, NULL, NULL, NULL);
}

/* Whether inner is outer or lies in it, by full paths, case ignored. */
static inline int updater_host_lies_in_w_(const wchar_t *inner, const wchar_t *outer) {
  size_t n = wcslen(outer);
  while (n > 0 && (outer[n - 1] == L'\\' || outer[n - 1] == L'/')) n--;
  return _wcsnicmp(inner, outer, n) == 0 &&
         (inner[n] == L'\0' || inner[n] == L'\\' || inner[n] == L'/');
}

static inline int updater_host_is_folder_w_(const wchar_t *path) {
  DWORD a = GetFileAttributesW(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) &&
         !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

/* version (UTF-8, may be NULL) names the new folder for
 * updater_host_failed_before(); without it the folder's path does. */
static inline int updater_host_folder_update_k_w_(const wchar_t *updater, const wchar_t *app_folder,
                                                  const wchar_t *new_folder, const char *version,
                                                  const char *key) {
  wchar_t *u = NULL, *a = NULL, *b = NULL;
  wchar_t self[MAX_PATH], counterpart[2 * MAX_PATH], start[MAX_PATH + 2];
  DWORD n = GetModuleFileNameW(NULL, self, MAX_PATH);
  size_t cut;
  int rc = UPDATER_HOST_REFUSED;
  updater_host_reason_()[0] = '\0';
  if (!(u = updater_host_full_w_(updater)) || !(a = updater_host_full_w_(app_folder)) ||
      !(b = updater_host_full_w_(new_folder)))
    goto done;
  if (!updater_host_is_folder_w_(a) || !updater_host_is_folder_w_(b)) {
    updater_host_refuse_w_(UPDATER_HOST_NOT_FOLDERS_, a, b);
    goto done;
  }
  if (updater_host_lies_in_w_(a, b) || updater_host_lies_in_w_(b, a)) {
    updater_host_refuse_w_(UPDATER_HOST_NESTED_, a, b);
    goto done;
  }
  if (updater_host_lies_in_w_(u, a)) {
    updater_host_refuse_w_(UPDATER_HOST_UPDATER_INSIDE_, u, NULL);
    goto done;
  }
  if (n == 0 || n >= MAX_PATH) {
    updater_host_refuse_(UPDATER_HOST_NO_SELF_, NULL, NULL);
    goto done;
  }
  if (!updater_host_lies_in_w_(self, a)) {
    updater_host_refuse_w_(UPDATER_HOST_SELF_OUTSIDE_, self, NULL);
    goto done;
  }
  cut = wcslen(a);
  while (cut > 0 && (a[cut - 1] == L'\\' || a[cut - 1] == L'/')) cut--;
  _snwprintf(counterpart, 2 * MAX_PATH, L"%ls%ls", b, self + cut);
  counterpart[2 * MAX_PATH - 1] = L'\0';
  if (GetFileAttributesW(counterpart) == INVALID_FILE_ATTRIBUTES) {
    updater_host_refuse_w_(UPDATER_HOST_NO_COUNTERPART_, self + cut + (self[cut] ? 1 : 0), NULL);
    goto done;
  }
  /* This program, started again without arguments, is the host's start. */
  _snwprintf(start, MAX_PATH + 2, L"\"%ls\"", self);
  start[MAX_PATH + 1] = L'\0';
  rc = updater_host_start_w_(u, a, b, version, start, key);
done:
  free(u);
  free(a);
  free(b);
  return rc;
}

static inline int updater_host_start_folder_update_version_w(const wchar_t *updater,
                                                             const wchar_t *app_folder,
                                                             const wchar_t *new_folder,
                                                             const char *version) {
  return updater_host_folder_update_k_w_(updater, app_folder, new_folder, version, NULL);
}

static inline int updater_host_start_folder_update_w(const wchar_t *updater,
                                                     const wchar_t *app_folder,
                                                     const wchar_t *new_folder) {
  return updater_host_start_folder_update_version_w(updater, app_folder, new_folder, NULL);
}

/* A UTF-8 argument as UTF-16 (free it); NULL, the reason set, when there
 * is none or it is no UTF-8. */
static inline wchar_t *updater_host_wide_arg_(const char *s) {
  wchar_t *w;
  if (!s) {
    updater_host_refuse_(UPDATER_HOST_NO_PATH_, NULL, NULL);
    return NULL;
  }
  w = updater_host_wide_(s);
  if (!w) updater_host_refuse_("a path that is not UTF-8 cannot be passed to the updater", NULL, NULL);
  return w;
}

enum { UPDATER_HOST_UPDATE_, UPDATER_HOST_RESTART_, UPDATER_HOST_FOLDER_ };

/* The UTF-8 calls: the arguments as UTF-16, then the _w call of kind. */
static inline int updater_host_start_u8_(int kind, const char *updater, const char *first,
                                         const char *second, const char *version, const char *key) {
  wchar_t *u = NULL, *a = NULL, *b = NULL;
  int rc = UPDATER_HOST_REFUSED;
  if (kind == UPDATER_HOST_RESTART_ && !first) return updater_host_refuse_(UPDATER_HOST_RESTART_BARE_, NULL, NULL);
  if ((u = updater_host_wide_arg_(updater)) && (a = updater_host_wide_arg_(first)) &&
      (kind == UPDATER_HOST_RESTART_ || (b = updater_host_wide_arg_(second)))) {
    if (kind == UPDATER_HOST_RESTART_) rc = updater_host_start_restart_w(u, a);
    else if (kind == UPDATER_HOST_UPDATE_) rc = updater_host_update_k_w_(u, a, b, version, key);
    else rc = updater_host_folder_update_k_w_(u, a, b, version, key);
  }
  free(u);
  free(a);
  free(b);
  return rc;
}

static inline int updater_host_update_k_(const char *updater, const char *target,
                                         const char *new_file, const char *version, const char *key) {
  return updater_host_start_u8_(UPDATER_HOST_UPDATE_, updater, target, new_file, version, key);
}

static inline int updater_host_start_update_version(const char *updater, const char *target,
                                                    const char *new_file, const char *version) {
  return updater_host_update_k_(updater, target, new_file, version, NULL);
}

static inline int updater_host_start_update(const char *updater, const char *target,
                                            const char *new_file) {
  return updater_host_start_update_version(updater, target, new_file, NULL);
}

static inline int updater_host_start_restart(const char *updater, const char *file) {
  return updater_host_start_u8_(UPDATER_HOST_RESTART_, updater, file, NULL, NULL, NULL);
}

static inline int updater_host_folder_update_k_(const char *updater, const char *app_folder,
                                                const char *new_folder, const char *version,
                                                const char *key) {
  return updater_host_start_u8_(UPDATER_HOST_FOLDER_, updater, app_folder, new_folder, version, key);
}

static inline int updater_host_start_folder_update_version(const char *updater, const char *app_folder,
                                                           const char *new_folder, const char *version) {
  return updater_host_folder_update_k_(updater, app_folder, new_folder, version, NULL);
}

static inline int updater_host_start_folder_update(const char *updater, const char *app_folder,
                                                   const char *new_folder) {
  return updater_host_start_folder_update_version(updater, app_folder, new_folder, NULL);
}

/* Windows needs no execute bit. */
static inline int updater_host_make_executable(const char *path) {
  (void)path;
  return 0;
}

#else /* Linux */

/* A fresh absolute copy of path (free it), or NULL, the reason set, when
 * it cannot be passed. */
static inline char *updater_host_full_(const char *path) {
  char *full = NULL;
  size_t n;
  if (!path) {
    updater_host_refuse_(UPDATER_HOST_NO_PATH_, NULL, NULL);
    return NULL;
  }
  if (!*path) {
    updater_host_refuse_(UPDATER_HOST_EMPTY_, NULL, NULL);
    return NULL;
  }
  if (strchr(path, '"')) {
    updater_host_refuse_(UPDATER_HOST_QUOTE_, path, NULL);
    return NULL;
  }
  if (path[0] == '/') {
    full = updater_host_dup_(path);
  } else {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) {
      n = strlen(cwd) + strlen(path) + 2;
      full = (char *)malloc(n);
      if (full) snprintf(full, n, "%s/%s", cwd, path);
    }
  }
  if (!full) {
    updater_host_refuse_(UPDATER_HOST_NOT_ABSOLUTE_, path, NULL);
    return NULL;
  }
  /* The updater's file calls take at most 259 characters, as on Windows. */
  if (strlen(full) >= 260) {
    updater_host_refuse_(UPDATER_HOST_TOO_LONG_, full, NULL);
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

/* host_start, when not NULL, is the host's start for a folder update
 * (UPDATER_HOST_START); key the publisher's key (UPDATER_PUBLIC_KEY), set
 * in the updater's environment alone, never in this process's. */
static inline int updater_host_start_(const char *updater, const char *first, const char *second,
                                      const char *version, const char *host_start, const char *key) {
  char *exe = NULL, *a = NULL, *b = NULL, *start_var = NULL, *key_var = NULL;
  char mark[64], var[80], **envp = NULL;
  char *argv[4];
  int rc = UPDATER_HOST_REFUSED, fds[2], err = 0, moved = 0, begun = 0;
  size_t count = 0, i, j;
  long max_fd;
  struct rlimit lim;
  struct sigaction dfl;
  sigset_t none;
  pid_t pid;
  updater_host_reason_()[0] = '\0';
  if (!(exe = updater_host_full_(updater))) goto done;
  if (key && !updater_host_key_ok_(key)) {
    updater_host_refuse_(UPDATER_HOST_BAD_KEY_, NULL, NULL);
    goto done;
  }
  if (strcmp(first, "RESTART") == 0) a = updater_host_dup_(first);
  else a = updater_host_full_(first);
  if (!a) goto done;
  if (second && !(b = updater_host_full_(second))) goto done;
  /* Never ask the updater to replace or restart itself. */
  if (updater_host_same_file_(exe, a) || (b && updater_host_same_file_(exe, b))) {
    updater_host_refuse_(UPDATER_HOST_ITSELF_, exe, NULL);
    goto done;
  }
  rc = updater_host_clear_log_(exe, &moved);
  if (rc != UPDATER_HOST_OK) goto done;
  /* From here a start that does not happen leaves everything as it was. */
  begun = 1;
  rc = UPDATER_HOST_NOT_WRITABLE;
  if (!updater_host_note_attempt_(exe, strcmp(a, "RESTART") == 0 ? NULL : b, version)) goto done;
  rc = UPDATER_HOST_FAILED;

  /* Everything the child needs is made before the fork: a host may have
   * threads, and the child may then call only async-signal-safe functions. */
  while (environ && environ[count]) count++;
  envp = (char **)malloc((count + 4) * sizeof *envp);
  if (!envp) goto done;
  for (i = 0, j = 0; i < count; i++)
    if (strncmp(environ[i], "UPDATER_HOST=", 13) != 0 &&
        strncmp(environ[i], "UPDATER_HOST_START=", 19) != 0 &&
        !(key && strncmp(environ[i], UPDATER_HOST_KEY_VAR_, sizeof UPDATER_HOST_KEY_VAR_ - 1) == 0))
      envp[j++] = environ[i];
  if (key) {
    key_var = (char *)malloc(sizeof UPDATER_HOST_KEY_VAR_ + strlen(key));
    if (!key_var) goto done;
    snprintf(key_var, sizeof UPDATER_HOST_KEY_VAR_ + strlen(key), "%s%s", UPDATER_HOST_KEY_VAR_, key);
    envp[j++] = key_var;
  }
  if (host_start) {
    start_var = (char *)malloc(strlen(host_start) + 20);
    if (!start_var) goto done;
    snprintf(start_var, strlen(host_start) + 20, "UPDATER_HOST_START=%s", host_start);
    envp[j++] = start_var;
  }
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
  if (begun && rc != UPDATER_HOST_OK) updater_host_undo_start_(exe, moved);
  free(exe);
  free(a);
  free(b);
  free(envp);
  free(start_var);
  free(key_var);
  return rc;
}

static inline int updater_host_update_k_(const char *updater, const char *target,
                                         const char *new_file, const char *version, const char *key) {
  if (!target || !new_file) return updater_host_refuse_(UPDATER_HOST_NO_PATH_, NULL, NULL);
  if (strcmp(target, "RESTART") == 0) return updater_host_refuse_(UPDATER_HOST_RESTART_TARGET_, NULL, NULL);
  return updater_host_start_(updater, target, new_file, version, NULL, key);
}

/* version (may be NULL) names the new file for updater_host_failed_before();
 * without it the file's bytes identify it. */
static inline int updater_host_start_update_version(const char *updater, const char *target,
                                                    const char *new_file, const char *version) {
  return updater_host_update_k_(updater, target, new_file, version, NULL);
}

static inline int updater_host_start_update(const char *updater, const char *target,
                                            const char *new_file) {
  return updater_host_start_update_version(updater, target, new_file, NULL);
}

static inline int updater_host_start_restart(const char *updater, const char *file) {
  /* A bare RESTART starts the host's executable, which for an interpreter
   * is the interpreter alone: always name the file. */
  if (!file) return updater_host_refuse_(UPDATER_HOST_RESTART_BARE_, NULL, NULL);
  return updater_host_start_(updater, "RESTART", file, NULL, NULL, NULL);
}

/* Whether inner is outer or lies in it, by identity: inner and each folder
 * above it (its path cut at each '/') compared with outer by device and
 * inode.  *rest gets where inner's part below outer begins. */
static inline int updater_host_lies_in_(const char *inner, const char *outer, size_t *rest) {
  struct stat o, st;
  char *p = updater_host_dup_(inner);
  size_t n = p ? strlen(p) : 0;
  int found = 0;
  if (!p || stat(outer, &o) != 0) {
    free(p);
    return 0;
  }
  for (;;) {
    if (stat(p, &st) == 0 && st.st_dev == o.st_dev && st.st_ino == o.st_ino) {
      found = 1;
      if (rest) *rest = n;
      break;
    }
    /* Up one folder: the last name and the slashes around it go; the root
     * keeps its own. */
    while (n > 1 && p[n - 1] == '/') n--;
    while (n > 0 && p[n - 1] != '/') n--;
    while (n > 1 && p[n - 1] == '/') n--;
    if (n == 0 || p[n] == '\0') break;
    p[n] = '\0';
  }
  free(p);
  return found;
}

static inline int updater_host_is_folder_(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* version (may be NULL) names the new folder for
 * updater_host_failed_before(); without it the folder's path does. */
static inline int updater_host_folder_update_k_(const char *updater, const char *app_folder,
                                                const char *new_folder, const char *version,
                                                const char *key) {
  char *u = NULL, *a = NULL, *b = NULL, *counterpart = NULL, *start = NULL, self[4096];
  int rc = UPDATER_HOST_REFUSED;
  size_t rest = 0, n;
  ssize_t got;
  updater_host_reason_()[0] = '\0';
  if (!(u = updater_host_full_(updater)) || !(a = updater_host_full_(app_folder)) ||
      !(b = updater_host_full_(new_folder)))
    goto done;
  if (!updater_host_is_folder_(a) || !updater_host_is_folder_(b)) {
    updater_host_refuse_(UPDATER_HOST_NOT_FOLDERS_, a, b);
    goto done;
  }
  if (updater_host_lies_in_(a, b, NULL) || updater_host_lies_in_(b, a, NULL)) {
    updater_host_refuse_(UPDATER_HOST_NESTED_, a, b);
    goto done;
  }
  if (updater_host_lies_in_(u, a, NULL)) {
    updater_host_refuse_(UPDATER_HOST_UPDATER_INSIDE_, u, NULL);
    goto done;
  }
  got = readlink("/proc/self/exe", self, sizeof self - 1);
  if (got <= 0) {
    updater_host_refuse_(UPDATER_HOST_NO_SELF_, NULL, NULL);
    goto done;
  }
  self[got] = '\0';
  if (!updater_host_lies_in_(self, a, &rest)) {
    updater_host_refuse_(UPDATER_HOST_SELF_OUTSIDE_, self, NULL);
    goto done;
  }
  /* This program's counterpart in the new folder. */
  n = strlen(b) + strlen(self + rest) + 1;
  counterpart = (char *)malloc(n);
  if (!counterpart) goto done;
  snprintf(counterpart, n, "%s%s", b, self + rest);
  if (access(counterpart, F_OK) != 0) {
    updater_host_refuse_(UPDATER_HOST_NO_COUNTERPART_, self + rest + (self[rest] == '/'), NULL);
    goto done;
  }
  /* This program, started again without arguments, is the host's start. */
  n = strlen(self) + 3;
  start = (char *)malloc(n);
  if (!start) goto done;
  snprintf(start, n, "\"%s\"", self);
  rc = updater_host_start_(u, a, b, version, start, key);
done:
  free(u);
  free(a);
  free(b);
  free(counterpart);
  free(start);
  return rc;
}

static inline int updater_host_start_folder_update_version(const char *updater, const char *app_folder,
                                                           const char *new_folder, const char *version) {
  return updater_host_folder_update_k_(updater, app_folder, new_folder, version, NULL);
}

static inline int updater_host_start_folder_update(const char *updater, const char *app_folder,
                                                   const char *new_folder) {
  return updater_host_start_folder_update_version(updater, app_folder, new_folder, NULL);
}

/* A downloaded file has no execute bit, and the updater starts the target
 * only when it has one: set it where the file can be read.  0 on success. */
static inline int updater_host_make_executable(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return chmod(path, (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2));
}

#endif /* _WIN32 */

/* The update calls with a probation: the old version is kept for up to
 * seconds (5 to 120; the updater holds other values to those bounds or,
 * for 0 and less, asks for none) while the new one shows that it starts:
 * it ends with 0 (a launcher), still runs at the end, or calls
 * updater_host_confirm_update().  One that cannot start or ends with an
 * error is moved aside and the old version is put back and started again
 * (UPDATER_NOT_STARTED).  The value reaches the updater through this
 * process's environment (UPDATER_PROBATION), set for the moment of the
 * start only: do not start programs from other threads meanwhile. */
static inline int updater_host_with_probation_(int seconds, int folder, const char *updater,
                                               const char *first, const char *second,
                                               const char *version, const char *key) {
  static const char name[] = "UPDATER_PROBATION";
  char value[16], *saved = NULL;
  int rc;
#ifdef _WIN32
  DWORD had = GetEnvironmentVariableA(name, NULL, 0);
  if (had > 0 && (saved = (char *)malloc(had)) != NULL &&
      GetEnvironmentVariableA(name, saved, had) >= had) {
    free(saved);
    saved = NULL;
  }
  snprintf(value, sizeof value, "%d", seconds);
  SetEnvironmentVariableA(name, value);
#else
  const char *was = getenv(name);
  if (was) saved = updater_host_dup_(was);
  snprintf(value, sizeof value, "%d", seconds);
  setenv(name, value, 1);
#endif
  rc = folder ? updater_host_folder_update_k_(updater, first, second, version, key)
              : updater_host_update_k_(updater, first, second, version, key);
#ifdef _WIN32
  SetEnvironmentVariableA(name, saved);
#else
  if (saved) setenv(name, saved, 1);
  else unsetenv(name);
#endif
  free(saved);
  return rc;
}

static inline int updater_host_start_update_probation(const char *updater, const char *target,
                                                      const char *new_file, const char *version,
                                                      int seconds) {
  return updater_host_with_probation_(seconds, 0, updater, target, new_file, version, NULL);
}

static inline int updater_host_start_folder_update_probation(const char *updater,
                                                             const char *app_folder,
                                                             const char *new_folder,
                                                             const char *version, int seconds) {
  return updater_host_with_probation_(seconds, 1, updater, app_folder, new_folder, version, NULL);
}

/* An update's options, all of them; a zeroed struct (or NULL) asks for
 * none, as updater_host_start_update() does. */
typedef struct updater_host_options {
  const char *version;    /* names the new version for updater_host_failed_before()
                             (UTF-8); NULL: its bytes (a folder: its path) */
  const char *public_key; /* the publisher's key, minisign's public key line
                             ("RW..."): the updater then installs only what
                             it signed, never older than what it installed
                             (UPDATER_PUBLIC_KEY in the updater's environment
                             alone); NULL: no check */
  int probation;          /* seconds, as for updater_host_start_update_probation;
                             0: none */
} updater_host_options;

static inline int updater_host_with_(int folder, const char *updater, const char *first,
                                     const char *second, const updater_host_options *options) {
  const char *version = options ? options->version : NULL, *key = options ? options->public_key : NULL;
  if (options && options->probation != 0)
    return updater_host_with_probation_(options->probation, folder, updater, first, second, version, key);
  return folder ? updater_host_folder_update_k_(updater, first, second, version, key)
                : updater_host_update_k_(updater, first, second, version, key);
}

static inline int updater_host_start_update_with(const char *updater, const char *target,
                                                 const char *new_file,
                                                 const updater_host_options *options) {
  return updater_host_with_(0, updater, target, new_file, options);
}

static inline int updater_host_start_folder_update_with(const char *updater, const char *app_folder,
                                                        const char *new_folder,
                                                        const updater_host_options *options) {
  return updater_host_with_(1, updater, app_folder, new_folder, options);
}

/* Called by a new version once it has started well: an updater that
 * watches it on probation keeps it at once and deletes the old version.
 * Harmless when no update is watched.  0 once said. */
static inline int updater_host_confirm_update(const char *updater) {
  updater_host_char_ *exe = updater_host_native_(updater), *word;
  FILE *f = NULL;
  if (!exe) return -1;
  word = updater_host_beside_(exe, UPDATER_HOST_T_("updatelog.confirmed.txt"));
  if (word) f = updater_host_fopen_(word, "ab");
  if (f) fclose(f);
  free(word);
  free(exe);
  return f ? 0 : -1;
}
#endif /* UPDATER_HOST_NO_START */

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_HOST_H */
