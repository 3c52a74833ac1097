#!/usr/bin/env bash
# host/c/updater_host.h as its users build it: tests/host/strict.c compiled
# and linked as strict ISO C99, C11, C17 and as C++11 and C++17, with
# -pedantic and warnings as errors, and nothing added by hand (no
# feature-test macro): natively with the build's compilers (and GCC or
# Clang beside them), and with both MinGW-w64 compilers.  Native programs
# run, and must say why their start was refused.  Then what the header does
# with feature-test macros: a system header included first in a strict
# build stops at its #error, which says what to do; a macro the user gives
# stands; a default (GNU) build keeps all that glibc shows it.
#   strict.sh HEADER_DIR STRICT_C WORK_DIR NATIVE_CC NATIVE_CXX
set -u
include=$1 program=$2 work=$3 cc=$4 cxx=$5
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

flags=(-pedantic -Wall -Wextra -Werror -I"$include")
refusal="an empty path cannot be passed to the updater; nothing was started"

# Builds strict.c; runs the result when the compiler is native.
build() {  # name, native|cross, compiler, flags...
  local name=$1 where=$2 compiler=$3 out=$work/$1
  shift 3
  if ! "$compiler" "$@" "${flags[@]}" "$program" -o "$out" >"$out.log" 2>&1; then
    fail "$name: does not build: $(head -c 600 "$out.log")"
    return
  fi
  if [ "$where" = cross ]; then
    pass "$name: builds"
  elif [ "$("$out" | head -n2 | tr '\n' '|')" = "$refusal|no log|" ]; then
    pass "$name: builds, and says why it was refused"
  else
    fail "$name: built, but printed: $("$out" 2>&1 | head -n4 | tr '\n' '|')"
  fi
}

# The build's compilers, and the other of GCC and Clang where there is one.
natives_c=("$cc") natives_cxx=("$cxx")
case $("$cc" --version 2>/dev/null) in
  *clang*) other_c=gcc other_cxx=g++ ;;
  *) other_c=clang other_cxx=clang++ ;;
esac
command -v "$other_c" >/dev/null && natives_c+=("$other_c")
command -v "$other_cxx" >/dev/null && natives_cxx+=("$other_cxx")
for c in "${natives_c[@]}"; do
  for std in c99 c11 c17; do build "$(basename "$c")-$std" native "$c" -std=$std; done
done
for c in "${natives_cxx[@]}"; do
  for std in c++11 c++17; do build "$(basename "$c")-$std" native "$c" -x c++ -std=$std; done
done

for triple in i686-w64-mingw32 x86_64-w64-mingw32; do
  if ! command -v "$triple-gcc" >/dev/null || ! command -v "$triple-g++" >/dev/null; then
    if [ "${CI:-}" = true ]; then fail "no $triple-gcc and $triple-g++"
    else echo "skipped: no $triple-gcc and $triple-g++ (Debian: gcc-mingw-w64, g++-mingw-w64)"; fi
    continue
  fi
  for std in c99 c11 c17; do build "$triple-gcc-$std" cross "$triple-gcc" -std=$std; done
  for std in c++11 c++17; do build "$triple-g++-$std" cross "$triple-g++" -x c++ -std=$std; done
done

# ---- feature-test macros (Linux) ----------------------------------------------
# After a system header glibc has fixed what it shows: the header cannot
# ask for POSIX any more, and says so first.
out=$work/late
if "$cc" -std=c11 -DSYSTEM_HEADER_FIRST "${flags[@]}" "$program" -o "$out" >"$out.log" 2>&1; then
  fail "a system header first, strict: built, though glibc then shows no POSIX"
elif grep -m1 'error' "$out.log" |
     grep -q "needs POSIX.1-2008: include it before any system header, or define _POSIX_C_SOURCE=200809L"; then
  pass "a system header first, strict: the first error is the #error that says what to do"
else
  fail "a system header first, strict: the first error is not the header's own: $(head -c 600 "$out.log")"
fi
build "a system header first, _POSIX_C_SOURCE given" native "$cc" -std=c11 -DSYSTEM_HEADER_FIRST \
  -D_POSIX_C_SOURCE=200809L
build "_XOPEN_SOURCE=700 given, strict" native "$cc" -std=c99 -D_XOPEN_SOURCE=700
build "_GNU_SOURCE given, strict" native "$cc" -std=c17 -D_GNU_SOURCE
# A definition of the header's own would hide usleep and MAP_ANONYMOUS here.
build "a default (GNU) build keeps glibc's defaults" native "$cc" -std=gnu11 -DGNU_DEFAULTS

if [ $failures -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
