/* tools/host_c.cpp's commands in plain C99, to keep host/c/updater_host.h
 * usable from C. */
#include "updater_host.h"

#include <time.h>

/* A path on one line: backslash, LF and CR as two characters each. */
static void shown(const char *path) {
  for (; *path; path++) {
    /* Escaping the backslash too keeps a path that holds a real line break apart from one that
       holds a backslash followed by n. */
    if (*path == '\\') fputs("\\\\", stdout);
    else if (*path == '\n') fputs("\\n", stdout);
    else if (*path == '\r') fputs("\\r", stdout);
    else putchar(*path);
  }
  /* Each path ends with one LF, so even an empty path takes a line of its own. */
  putchar('\n');
}

/* An update's options, the key from HOST_PUBLIC_KEY. */
static updater_host_options options(const char *version, int probation) {
  updater_host_options o;
  const char *key = getenv("HOST_PUBLIC_KEY");
  /* Zeroing first leaves every option not set below at zero or NULL. */
  memset(&o, 0, sizeof o);
  o.version = version;
  /* An unset and an empty HOST_PUBLIC_KEY both give NULL. */
  o.public_key = key && *key ? key : NULL;
  o.probation = probation;
  return o;
}

static int finish(int rc) {
  /* Half a second (0 s and 500000000 ns), slept only after success. */
  struct timespec linger = {0, 500000000};
  if (rc == UPDATER_HOST_OK) nanosleep(&linger, NULL);
  else fprintf(stderr, "%s\n", updater_host_result_text(rc));
  /* BUSY exits as NOT_WRITABLE; every other code, success included, is the exit status unchanged. */
  return rc == UPDATER_HOST_BUSY ? UPDATER_HOST_NOT_WRITABLE : rc;
}

int main(int argc, char **argv) {
  /* argv[2], argv[3] and argv[4] go to the call in order; a sixth argument is the version, else
     the version is NULL. */
  if ((argc == 5 || argc == 6) && strcmp(argv[1], "start-update") == 0) {
    updater_host_options o = options(argc == 6 ? argv[5] : NULL, 0);
    return finish(updater_host_start_update_with(argv[2], argv[3], argv[4], &o));
  } else if (argc == 7 && strcmp(argv[1], "start-update-probation") == 0) {
    updater_host_options o = options(argv[5], atoi(argv[6]));
    return finish(updater_host_start_update_with(argv[2], argv[3], argv[4], &o));
  } else if (argc == 3 && strcmp(argv[1], "confirm") == 0) {
    /* Confirm bypasses finish: exit 0 on a zero result, 2 on any other, with no message. */
    return updater_host_confirm_update(argv[2]) == 0 ? 0 : 2;
  } else if ((argc == 5 || argc == 6) && strcmp(argv[1], "start-folder-update") == 0) {
    updater_host_options o = options(argc == 6 ? argv[5] : NULL, 0);
    return finish(updater_host_start_folder_update_with(argv[2], argv[3], argv[4], &o));
  } else if (argc == 4 && strcmp(argv[1], "start-restart") == 0) {
    return finish(updater_host_start_restart(argv[2], argv[3]));
  } else if ((argc == 3 || argc == 4) && strcmp(argv[1], "outcome") == 0) {
    /* Static storage gives the record zero-initialised fields. */
    static updater_run run;
    /* Without a fourth argument the code page passed is 0. */
    updater_host_read_run(argv[2], argc == 4 ? (unsigned)atoi(argv[3]) : 0, &run);
    printf("%s\n%s\n", updater_host_outcome_name(run.outcome), run.line);
    shown(run.new_file);
    shown(run.target);
    printf("%s\n%s\n", run.forced ? "yes" : "no", run.closed ? "yes" : "no");
    /* A zero log_time prints "none" in place of a number. */
    if (run.log_time) printf("%lld\n", (long long)run.log_time);
    else printf("none\n");
    shown(run.kept_folder);
    shown(run.kept_version);
    printf("%s\n", run.why);
    return 0;
  } else if ((argc == 4 || argc == 5) && strcmp(argv[1], "failed-before") == 0) {
    printf("%s\n", updater_host_failed_before(argv[2], argv[3], argc == 5 ? argv[4] : NULL) ? "yes" : "no");
    return 0;
  }
  fprintf(stderr, "usage: host_as_c start-update U T N [V] | start-folder-update U A N [V] | start-restart U F | outcome LOG [CP]"
                  " | failed-before U N [V]\n");
  /* 64 for an unknown command or a wrong argument count. */
  return 64;
}
