#include "app/run_lock.h"

#include "common/paths.h"
#include "platform/platform.h"

namespace {

const std::uint64_t kTicksPerMs = 10000;
// A file system stamps a write from the clock as of the system timer's last
// tick (Linux: up to 10 ms back; Windows: 15.6 ms), and Linux tells a
// process's start to the 10 ms tick below it.
const std::uint64_t kClockTick = 16 * kTicksPerMs;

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
  // Too close to tell falls to "during": a run that started within a tick
  // of another's end might as well have found it holding the lock.  A time
  // ahead of the clock is a clock put back since: it tells nothing, and
  // taken as "during" it would keep every run out until the clock caught
  // up.
  const std::uint64_t margin = Grain(written) + kClockTick;
  return written + margin > started && written <= now + margin;
}

bool LockRun(RunLock *lock) {
  const std::string folder = ExeDirectory();
  if (!LockRunAt(folder + kRunLockName, lock)) return false;
  // Started while another run worked, a run can reach the lock after that
  // run has ended (a slow start): the work is done, and doing it again
  // would find the new version gone and start the app once more.
  return !WrittenSinceStart(folder + kUpdateLogName);
}
