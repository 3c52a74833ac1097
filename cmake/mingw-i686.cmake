# Cross build of the 32-bit Windows exe with MinGW-w64 for i686 (Debian:
# g++-mingw-w64-i686; Fedora: mingw32-gcc-c++).  Which compiler is taken,
# and why: mingw-toolchain.cmake.
set(MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake)
