# What the MinGW-w64 toolchain files share; they set MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR first.
#
# Distributions name their MinGW-w64 compilers differently: Debian and
# Ubuntu ship two thread models side by side (<triple>-g++-win32 and
# -posix, the plain name an alternative pointing at either), Fedora and
# MSYS2 one compiler under the plain name.  The win32 thread model is taken
# when it is there by name: the updater has one thread, and with that model
# libstdc++ and libgcc need no libwinpthread, so -static leaves nothing to
# ship beside the exe.  Any other compiler is taken by its plain name;
# updater_check_imports() in CMakeLists.txt then proves, after each link,
# that no winpthread DLL slipped in.
set(CMAKE_SYSTEM_NAME Windows)

find_program(MINGW_CXX NAMES ${MINGW_TRIPLE}-g++-win32 ${MINGW_TRIPLE}-g++)
if(NOT MINGW_CXX)
  message(FATAL_ERROR "no MinGW-w64 C++ compiler for ${MINGW_TRIPLE} "
                      "(${MINGW_TRIPLE}-g++-win32 or ${MINGW_TRIPLE}-g++) on PATH")
endif()
if(MINGW_CXX MATCHES "-win32$")
  set(MINGW_SUFFIX -win32)
else()
  set(MINGW_SUFFIX "")
endif()
set(CMAKE_CXX_COMPILER ${MINGW_CXX})
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc${MINGW_SUFFIX})
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
# The gcc-ar wrappers understand the objects of -flto; plain ar serves
# where a distribution has no wrapper.
find_program(MINGW_AR NAMES ${MINGW_TRIPLE}-gcc-ar${MINGW_SUFFIX} ${MINGW_TRIPLE}-gcc-ar ${MINGW_TRIPLE}-ar)
find_program(MINGW_RANLIB NAMES ${MINGW_TRIPLE}-gcc-ranlib${MINGW_SUFFIX} ${MINGW_TRIPLE}-gcc-ranlib
                                ${MINGW_TRIPLE}-ranlib)
set(CMAKE_AR ${MINGW_AR} CACHE FILEPATH "")
set(CMAKE_RANLIB ${MINGW_RANLIB} CACHE FILEPATH "")

# The sysroot differs by distribution (/usr/<triple> on Debian,
# /usr/<triple>/sys-root/mingw on Fedora); the compiler knows its own.
execute_process(COMMAND ${MINGW_CXX} -print-sysroot OUTPUT_VARIABLE MINGW_SYSROOT
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE} ${MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Small exe: every function and datum in its own section, unused ones
# dropped at link time.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections")

find_program(MINGW_OBJDUMP ${MINGW_TRIPLE}-objdump)
set(CMAKE_OBJDUMP ${MINGW_OBJDUMP} CACHE FILEPATH "")
