/* Every call of host/c/updater_host.h, for strict.sh to build as strict ISO
 * C and C++ (pedantic, warnings as errors), natively and with MinGW.  Run,
 * it prints a refusal's text and the outcome of a log that is not there;
 * it starts nothing.
 *   SYSTEM_HEADER_FIRST: a system header before this one
 *   GNU_DEFAULTS: what glibc shows a default (GNU) build must stay shown */
#ifdef SYSTEM_HEADER_FIRST
#include <stdio.h>
#endif
#include "updater_host.h"
#ifdef GNU_DEFAULTS
#include <sys/mman.h>
#endif

int main(int argc, char **argv) {
  static updater_run run;
  char line[80];
  int rc = updater_host_start_folder_update_version("", "app", "new", "1.0");
  (void)argv;
  printf("%s\n", updater_host_result_text(rc));
  printf("%s\n", updater_host_outcome_name(updater_host_read_run("no such folder/updatelog.txt", 0, &run)));
  printf("%s\n", updater_host_outcome_name(updater_host_read_outcome("no such folder/updatelog.txt", line,
                                                                     sizeof line)));
  printf("%d %d\n", updater_host_failed_before("no such folder/updater", "no such folder/new", NULL),
         updater_host_update_failed(run.outcome));
#ifdef GNU_DEFAULTS
  printf("%d %d\n", usleep(0), MAP_ANONYMOUS != 0);
#endif
  if (argc > 99) { /* compiled, never run */
    rc += updater_host_start_update("u", "t", "n");
    rc += updater_host_start_update_version("u", "t", "n", "1.0");
    rc += updater_host_start_restart("u", "f");
    rc += updater_host_start_folder_update("u", "a", "n");
    rc += updater_host_make_executable("f");
#ifdef _WIN32
    rc += updater_host_start_update_w(L"u", L"t", L"n");
    rc += updater_host_start_update_version_w(L"u", L"t", L"n", "1.0");
    rc += updater_host_start_restart_w(L"u", L"f");
    rc += updater_host_start_folder_update_w(L"u", L"a", L"n");
    rc += updater_host_start_folder_update_version_w(L"u", L"a", L"n", "1.0");
#endif
  }
  return rc == UPDATER_HOST_REFUSED ? 0 : 1;
}
