#include "app/run_lock.h"

#include "common/paths.h"
#include "platform/platform.h"

namespace {

// 2^64 has 20 digits.
const int kStampDigits = 20;
const std::uint64_t kTicksPerMs = 10000;
// Linux tells a process's start to the 10 ms tick below it.  (A file
// system stamps a write from the clock as of the timer's last tick, never
// later than the write.)
const std::uint64_t kStartTick = 10 * kTicksPerMs;

// A file system that keeps coarse times shows it in the time itself: FAT
// keeps two seconds, ext3's small inodes and HFS+ one, exFAT hundredths,
// each rounded either way.  A finer time is a multiple of these once in
// ten thousand times, and then only widens the margin.
std::uint64_t Grain(std::uint64_t written) {
  for (std::uint64_t grain : {2000 * kTicksPerMs, 1000 * kTicksPerMs, 10 * kTicksPerMs})
    if (written % grain == 0) return grain;
  return 0;
}

}  // namespace

bool WrittenDuringLife(std::uint64_t written, std::uint64_t started, std::uint64_t now) {
  // Too close to tell falls to "before": a run started the moment another
  // ended (a script's next run, a host's next update) must go on, and one
  // whose first run did all its work within a tick of its start is rare.
  // A time ahead of the clock is a clock put back since: it tells nothing,
  // and taken as "during" it would keep every run out until the clock
  // caught up.
  const std::uint64_t margin = Grain(written) + kStartTick;
  return written > started + margin && written <= now + margin;
}

std::string StampText(std::uint64_t moment) {
  char digits[kStampDigits + 1];
  for (int i = kStampDigits - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + moment % 10);
    moment /= 10;
  }
  digits[kStampDigits] = '\0';
  return digits;
}

bool LockRun(RunLock *lock) {
  const std::string folder = ExeDirectory();
  if (!LockRunAt(folder + kRunLockName, lock)) return false;
  if (*lock == kNoRunLock) return true;
  // Started while another run worked, a run can reach the lock after that
  // run has ended (a slow start): the work is done, and doing it again
  // would find the new version gone and start the app once more.
  if (StampedSinceStart(*lock)) return false;
  StampRun(*lock);
  return true;
}
