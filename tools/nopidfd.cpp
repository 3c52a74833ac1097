// nopidfd: runs a program as on a kernel without pidfds (before 5.3):
// pidfd_open, pidfd_send_signal and pidfd_getfd fail with ENOSYS, for the
// program and all it starts.  Linux only (a seccomp filter).
//
//   nopidfd PROGRAM [ARGS...]
//
// Exit code: the program's (it is exec'd), or 127 when the filter cannot be
// set or the program cannot be run.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif

#if defined(__x86_64__)
#define OWN_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define OWN_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__i386__)
#define OWN_AUDIT_ARCH AUDIT_ARCH_I386
#endif

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nopidfd PROGRAM [ARGS...]\n");
    return 127;
  }
#ifdef OWN_AUDIT_ARCH
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OWN_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_getfd, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("nopidfd: seccomp");
    return 127;
  }
#else
  std::fprintf(stderr, "nopidfd: no filter for this architecture\n");
  return 127;
#endif
  execv(argv[1], argv + 1);
  std::fprintf(stderr, "nopidfd: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
