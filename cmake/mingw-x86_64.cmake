# Cross build of 64-bit Windows test hosts with Debian's MinGW-w64 (package
# g++-mingw-w64-x86-64).  The updater itself is 32-bit only (mingw-i686.cmake);
# this build makes the hosts that start it as most programs on 64-bit
# Windows would, 64-bit ones, with the 32-bit updater under WoW64.  The
# -win32 thread model, as for i686 (see mingw.cmake): no libwinpthread.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
