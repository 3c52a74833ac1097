# What the MinGW-w64 cross builds share (cmake/mingw-i686.cmake for the
# shipped exe, cmake/mingw-x86_64.cmake for the 64-bit test hosts): Debian's
# compilers of the -win32 thread model for MINGW_TRIPLE, set by the caller.
#
# The -win32 thread model is chosen over -posix: the programs have one
# thread, and with the win32 model libstdc++ and libgcc depend on no
# libwinpthread, so -static leaves nothing to ship beside them and pulls no
# pthread emulation in.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MINGW_TRIPLE}-gcc-ar-win32 CACHE FILEPATH "")
set(CMAKE_RANLIB ${MINGW_TRIPLE}-gcc-ranlib-win32 CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
