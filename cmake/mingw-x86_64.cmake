# Cross build for 64-bit Windows with MinGW-w64 for x86_64 (Debian:
# g++-mingw-w64-x86-64; Fedora: mingw64-gcc-c++), for the test hosts that
# start the 32-bit updater from a 64-bit process.  Which compiler is taken,
# and why: mingw-toolchain.cmake.
set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake)
