#!/usr/bin/env bash
# Keeps the room the shipped exe has to grow in:
#   check_room.sh MAP
# MAP is the GNU ld link map of updater.exe.  No member of a printf family
# implementation (MinGW's __mingw_pformat and the *printf members that call
# it, gdtoa's number conversions) is linked in, and no file of the
# updater's own or of the C++ runtime asks for a printf-family function: one
# snprintf brought in 27 KB, a tenth of the exe.  The C runtime's own start
# (merr.o, pseudo-reloc.o) calls msvcrt.dll's fprintf and vfprintf, which
# are imports, a few bytes each: those two referrers are allowed.  Nor is
# any of the exception runtime (the unwinder, libstdc++'s throw, catch and
# personality, its throwing operator new and error reports): the exe is
# built without exceptions, and its own runtime (platform/win32/runtime.cpp)
# ends the process where the stock one would throw; one stock operator new
# brings back 30 KB and a throw that nothing in the exe can catch.  Prints
# every rule broken; exits 1 if any is.
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 MAP" >&2
  exit 2
fi
map=$1
[ -f "$map" ] || { echo "FAIL: no link map at $map"; exit 1; }
grep -q '^Archive member included' "$map" || { echo "FAIL: $map is not a GNU ld link map"; exit 1; }

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# "Archive member included to satisfy reference by file (symbol)": a
# member's path at the start of a line, then the referrer and the symbol
# on the next, indented.
members=$(sed -n '/^Archive member included/,/^Discarded input sections/p' "$map")
# Every member and every reference is read, or the checks prove nothing.
grep -q 'libmingw32\.a(' <<<"$members" || fail "no member of MinGW's runtime in $map: the list was not read"

pulled=$(grep -E '^[^[:space:]]*/lib[^/]*\.a\([^)]*(printf|pformat|dtoa)[^)]*\)' <<<"$members" | sed 's|.*/||')
[ -z "$pulled" ] || fail "printf's family is linked in: $(tr '\n' ' ' <<<"$pulled")"

asked=$(grep -E '^[[:space:]]+[^[:space:]].*\([^)]*printf[^)]*\)$' <<<"$members" |
        grep -vE 'libmingw32\.a\([^)]*-(merr|pseudo-reloc)\.o\) \((fprintf|vfprintf)\)$' |
        sed -E 's|^[[:space:]]+||; s|[^ ]*/||')
[ -z "$asked" ] || fail "a printf-family function is asked for by: $(tr '\n' ' ' <<<"$asked")"

thrown=$(grep -E '^[^[:space:]]*/lib(gcc_eh|gcc|stdc\+\+|supc\+\+)\.a\((unwind[^)]*|eh_[^)]*|functexcept|functional|new_op[^)]*|cow-stdexcept|stdexcept|snprintf_lite)\.o\)' <<<"$members" | sed 's|.*/||')
[ -z "$thrown" ] || fail "the exception runtime is linked in: $(tr '\n' ' ' <<<"$thrown")"

if [ "$failed" -eq 0 ]; then
  echo "ok: no printf family in $(basename "$map" .map).exe (the C runtime's start imports msvcrt's fprintf, vfprintf), no exception runtime"
fi
exit "$failed"
