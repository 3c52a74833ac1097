// Replaces parts of the C++ runtime in the shipped exe, where the stock ones
// weigh more than they give a program that shows nothing and always exits 0.
//
// The exe is built without exceptions (CMakeLists.txt, updater_shipped_code):
// nothing in it throws, and nothing unwinds.  Whatever the stock runtime
// would throw (memory running out, a misuse of a container or a string)
// ends the process here at once, exit code 0, with no destructor run: as a
// kill at that point would, which every step of a run is built to survive
// (the run's record stays, and the next run heals from it).  Unwinding was
// worse: it ran the run's destructors as if the run had ended, clearing
// the record of a swap that was half done.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "platform/win32/win32.h"

namespace {

[[noreturn]] void EndQuietly() { ::ExitProcess(0); }

// Null when the heap has no such block.  Built without exceptions, g++
// asks for SIZE_MAX for a new T[n] whose n is negative or too large,
// which no heap gives.
void *Block(std::size_t size) {
  // malloc(0) may answer null; a C++ allocation of nothing may not.
  return std::malloc(size != 0 ? size : 1);
}

void *Allocated(std::size_t size) {
  void *block = Block(size);
  if (block == nullptr) EndQuietly();
  return block;
}

}  // namespace

// The stock set throws std::bad_alloc, which alone links the unwinder and
// the exception runtime (about 30 KB); std::nothrow's would catch it.
void *operator new(std::size_t size) { return Allocated(size); }
void *operator new[](std::size_t size) { return Allocated(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return Block(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return Block(size); }
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }

// The stock terminate handler prints a demangled exception name to a
// console the updater does not have, then aborts, which msvcrt may report
// in a message box; it also drags the whole demangler (about 46 KB) into
// the exe.  A call of a pure virtual function prints and terminates too.
namespace __gnu_cxx {
void __verbose_terminate_handler() { EndQuietly(); }
}  // namespace __gnu_cxx
extern "C" void __cxa_pure_virtual() { EndQuietly(); }
// What new T[n] calls for a count that is negative or too large.
extern "C" void __cxa_throw_bad_array_new_length() { EndQuietly(); }

// The library's containers and strings report misuse through these.  The
// stock set lives in one archive member whose exception classes carry a
// second, copy-on-write string implementation, its random device and a
// printf of its own (about 56 KB), and each would throw.
namespace std {
[[noreturn]] void __throw_bad_alloc() { EndQuietly(); }
[[noreturn]] void __throw_bad_array_new_length() { EndQuietly(); }
[[noreturn]] void __throw_bad_cast() { EndQuietly(); }
[[noreturn]] void __throw_bad_exception() { EndQuietly(); }
[[noreturn]] void __throw_bad_function_call() { EndQuietly(); }
[[noreturn]] void __throw_bad_typeid() { EndQuietly(); }
[[noreturn]] void __throw_domain_error(const char *) { EndQuietly(); }
[[noreturn]] void __throw_invalid_argument(const char *) { EndQuietly(); }
[[noreturn]] void __throw_length_error(const char *) { EndQuietly(); }
[[noreturn]] void __throw_logic_error(const char *) { EndQuietly(); }
[[noreturn]] void __throw_out_of_range(const char *) { EndQuietly(); }
[[noreturn]] void __throw_out_of_range_fmt(const char *, ...) { EndQuietly(); }
[[noreturn]] void __throw_overflow_error(const char *) { EndQuietly(); }
[[noreturn]] void __throw_range_error(const char *) { EndQuietly(); }
[[noreturn]] void __throw_runtime_error(const char *) { EndQuietly(); }
[[noreturn]] void __throw_underflow_error(const char *) { EndQuietly(); }
}  // namespace std
