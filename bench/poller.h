// A second thread that looks at one path as fast as it can, for
// bench_moveback: how long the path stood empty while the thread ran.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct PollResult {
  long long polls;       // looks taken
  long long emptyPolls;  // looks that found nothing at the path
  double longestEmptyUs; // the longest stretch from a look that found
                         // nothing to the next look that found something
};

// Starts looking at path (which must stay valid until PollStop); 0 on success.
int PollStart(const char *path);
void PollStop(struct PollResult *result);

#ifdef __cplusplus
}
#endif
