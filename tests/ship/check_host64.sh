#!/usr/bin/env bash
# Checks the 64-bit test host that the rows with a 64-bit host run:
#   check_host64.sh OBJDUMP EXE
# a PE32+ x86-64 image importing nothing of MinGW's runtime (no
# libwinpthread, which the -posix thread model would bring), so that it
# runs from any folder under Wine as a 64-bit program.
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 OBJDUMP EXE" >&2; exit 2; }
objdump=$1 exe=$2
command -v "$objdump" >/dev/null || { echo "FAIL: no $objdump (binutils-mingw-w64-x86-64)"; exit 1; }
[ -f "$exe" ] || { echo "FAIL: no exe at $exe"; exit 1; }
header=$("$objdump" -f "$exe" 2>&1) || { echo "FAIL: $objdump -f: $header"; exit 1; }
private=$("$objdump" -p "$exe" 2>&1) || { echo "FAIL: $objdump -p: $private"; exit 1; }
failed=0
grep -q 'file format pei-x86-64$' <<<"$header" ||
  { echo "FAIL: not a 64-bit x86 PE image: $(grep -o 'file format.*' <<<"$header")"; failed=1; }
dlls=$(awk '/DLL Name:/ { print $NF }' <<<"$private" | sort -uf)
[ -n "$dlls" ] || { echo "FAIL: no import table found"; failed=1; }
while IFS= read -r dll; do
  case ${dll,,} in
    "" | kernel32.dll | msvcrt.dll | user32.dll | shell32.dll | advapi32.dll) ;;
    *) echo "FAIL: imports from $dll"; failed=1 ;;
  esac
done <<<"$dlls"
[ $failed -eq 0 ] && echo "ok: $exe is PE32+ x86-64, imports only from: $(tr '\n' ' ' <<<"$dlls")"
exit $failed
