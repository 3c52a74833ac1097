#!/usr/bin/env bash
# Checks the form of the shipped Windows exe from its PE headers:
#   check_exe.sh OBJDUMP EXE
# a 32-bit (i386) PE32 image; GUI subsystem, so no console window opens;
# imports from Windows system DLLs only, so nothing of MinGW's runtime has
# to lie beside it; and no static import of the ToolHelp functions or of
# QueryFullProcessImageNameW (Vista on), which are looked up by name at run
# time (an exe importing them would not load where they are missing).  Prints every rule broken; exits 1 if any is.
set -uo pipefail
. "$(dirname "$0")/pe_lib.sh"

if [ $# -ne 2 ]; then
  echo "usage: $0 OBJDUMP EXE" >&2
  exit 2
fi
objdump=$1
exe=$2
command -v "$objdump" >/dev/null || { echo "FAIL: no $objdump (binutils-mingw-w64-i686)"; exit 1; }
[ -f "$exe" ] || { echo "FAIL: no exe at $exe"; exit 1; }

file_header=$("$objdump" -f "$exe" 2>&1) || { echo "FAIL: $objdump -f: $file_header"; exit 1; }
private=$("$objdump" -p "$exe" 2>&1) || { echo "FAIL: $objdump -p: $private"; exit 1; }

failed=0
fail() { echo "FAIL: $*"; failed=1; }

grep -q 'file format pei-i386$' <<<"$file_header" ||
  fail "not a 32-bit x86 PE image: $(grep -o 'file format.*' <<<"$file_header")"
grep -Eq '^Magic[[:space:]]+010b[[:space:]]+\(PE32\)' <<<"$private" ||
  fail "optional header is not PE32: $(grep '^Magic' <<<"$private")"
subsystem=$(awk '$1 == "Subsystem" { print $2 }' <<<"$private")
[ "$subsystem" = 00000002 ] ||
  fail "subsystem is '${subsystem:-none}', not 00000002 (Windows GUI): a console would open"

imports=$(pe_imports "$private")

check_dlls "$imports" "kernel32.dll user32.dll shell32.dll psapi.dll msvcrt.dll advapi32.dll
  gdi32.dll ole32.dll oleaut32.dll shlwapi.dll comctl32.dll version.dll ntdll.dll ws2_32.dll
  ucrtbase.dll api-ms-win-*.dll" ", which is not a Windows system DLL"

# The parse must have seen the functions themselves, or the next check
# proves nothing: the updater reads its command line through this one.
grep -qix 'kernel32\.dll|GetCommandLineA' <<<"$imports" ||
  fail "no import of GetCommandLineA from KERNEL32.dll seen (not the updater, or its import tables unread)"

static_toolhelp=$(grep -iE '\|(CreateToolhelp32Snapshot|Process32(First|Next)W?|QueryFullProcessImageNameW)$' <<<"$imports")
[ -z "$static_toolhelp" ] ||
  fail "static import of ToolHelp or a Vista call (must be looked up by name): $(tr '\n' ' ' <<<"$static_toolhelp")"

if [ "$failed" -eq 0 ]; then
  echo "ok: $exe is PE32 i386, GUI subsystem, imports only from: $(tr '\n' ' ' <<<"$dlls")"
fi
exit "$failed"
