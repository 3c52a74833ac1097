// Replaces parts of the C++ runtime in the shipped exe, where the stock ones
// weigh more than they give a program that shows nothing and catches every
// exception in main with catch (...).
#include <new>

#include "platform/win32/win32.h"

// The stock terminate handler prints a demangled exception name to a
// console the updater does not have, then aborts, which msvcrt may report
// in a message box; it also drags the whole demangler (about 46 KB) into
// the exe.  This runs only when the runtime itself gives up: end quietly
// with the exit code the updater always has.
namespace __gnu_cxx {
void __verbose_terminate_handler() { ::ExitProcess(0); }
}  // namespace __gnu_cxx

// The library's containers and strings report misuse through these.  The
// stock set lives in one archive member whose exception classes carry a
// second, copy-on-write string implementation, its random device and a
// printf of its own (about 56 KB).  Every catch of the updater takes any
// exception alike and none reads a message, so one small type serves for
// all; each is defined here so that the stock member is never pulled in.
namespace std {
[[noreturn]] void __throw_bad_alloc() { throw bad_alloc(); }
[[noreturn]] void __throw_bad_array_new_length() { throw bad_alloc(); }
[[noreturn]] void __throw_bad_cast() { throw bad_alloc(); }
[[noreturn]] void __throw_bad_exception() { throw bad_alloc(); }
[[noreturn]] void __throw_bad_function_call() { throw bad_alloc(); }
[[noreturn]] void __throw_bad_typeid() { throw bad_alloc(); }
[[noreturn]] void __throw_domain_error(const char *) { throw bad_alloc(); }
[[noreturn]] void __throw_invalid_argument(const char *) { throw bad_alloc(); }
[[noreturn]] void __throw_length_error(const char *) { throw bad_alloc(); }
[[noreturn]] void __throw_logic_error(const char *) { throw bad_alloc(); }
[[noreturn]] void __throw_out_of_range(const char *) { throw bad_alloc(); }
[[noreturn]] void __throw_out_of_range_fmt(const char *, ...) { throw bad_alloc(); }
[[noreturn]] void __throw_overflow_error(const char *) { throw bad_alloc(); }
[[noreturn]] void __throw_range_error(const char *) { throw bad_alloc(); }
[[noreturn]] void __throw_runtime_error(const char *) { throw bad_alloc(); }
[[noreturn]] void __throw_underflow_error(const char *) { throw bad_alloc(); }
}  // namespace std
