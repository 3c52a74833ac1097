// What the LD_PRELOAD shims (killpoint.cpp, fsrecord.cpp, the end-to-end
// aside_pause, the folder bench's clock) share: the real function behind the
// one they stand in for, the optional mode argument of the open family, and
// the arguments of syscall(2).
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

namespace {

template <typename F>
F Real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Declares mode: the third argument when the flags say one was passed
// (O_CREAT, O_TMPFILE), else 0; reading it otherwise reads garbage.
#define MODE_ARG(flags)                                        \
  mode_t mode = 0;                                             \
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) { \
    va_list args;                                              \
    va_start(args, flags);                                     \
    mode = static_cast<mode_t>(va_arg(args, int));             \
    va_end(args);                                              \
  }

// Declares long a[6]: what a caller passed to syscall(number, ...) after the
// number.  The kernel takes six at most, and a stand-in for syscall cannot
// know how many were passed, so it reads and passes on all six.
#define SYSCALL_ARGS(number)               \
  long a[6];                               \
  {                                        \
    va_list args;                          \
    va_start(args, number);                \
    for (long &arg : a) arg = va_arg(args, long); \
    va_end(args);                          \
  }
