/* tools/host_c.cpp's commands in plain C99, to keep host/c/updater_host.h
 * usable from C. */
#include "updater_host.h"

#include <time.h>

int main(int argc, char **argv) {
  int rc;
  struct timespec linger = {0, 500000000};
  if (argc == 5 && strcmp(argv[1], "start-update") == 0) {
    rc = updater_host_start_update(argv[2], argv[3], argv[4]);
  } else if (argc == 4 && strcmp(argv[1], "start-restart") == 0) {
    rc = updater_host_start_restart(argv[2], argv[3]);
  } else if (argc == 3 && strcmp(argv[1], "outcome") == 0) {
    char line[4096];
    updater_outcome o = updater_host_read_outcome(argv[2], line, sizeof line);
    printf("%s\n%s\n", updater_host_outcome_name(o), line);
    return 0;
  } else {
    fprintf(stderr, "usage: host_as_c start-update U T N | start-restart U F | outcome LOG\n");
    return 64;
  }
  if (rc == UPDATER_HOST_OK) nanosleep(&linger, NULL);
  return rc;
}
