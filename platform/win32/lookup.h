// A function looked up by name at first use, not bound at load, so that a
// system without it still starts the program: the updater's backend's, and
// the Windows handle.exe's (tools/handle_windows.cpp).  Needs <windows.h>
// first, with the includer's own settings.
#pragma once

namespace win32 {

// Through the one function type that GCC lets stand for any other; null
// for a null module.
template <class Proc>
Proc Lookup(::HMODULE module, const char *name) {
  typedef void (*AnyProc)();
  return module == nullptr
             ? nullptr
             : reinterpret_cast<Proc>(reinterpret_cast<AnyProc>(::GetProcAddress(module, name)));
}

}  // namespace win32
