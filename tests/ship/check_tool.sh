#!/usr/bin/env bash
# Checks the form of the shipped Windows "handle.exe" (tools/handle_windows.cpp):
#   check_tool.sh OBJDUMP PE_RESOURCES EXE VERSION
# a 32-bit (i386) PE32 image; console subsystem (a console tool, which the
# updater starts with no window); imports from kernel32.dll and msvcrt.dll
# alone: no user32 (no window can come from it), no DLL of MinGW's runtime,
# and the calls that not every Windows has (Vista's and 7's, ntdll's, the
# Restart Manager) looked up by name, not imported; under 256 KiB; a
# manifest asking for no elevation (asInvoker, no uiAccess) and, unlike
# the updater's, no UTF-8 code page, for the tool writes in the system's
# code page as the updater's log does; and a version resource with
# VERSION, the name "handle.exe" and a description without the words that
# installer detection looks for.  Prints every rule broken; exits 1 if
# any is.
set -uo pipefail
. "$(dirname "$0")/pe_lib.sh"

if [ $# -ne 4 ]; then
  echo "usage: $0 OBJDUMP PE_RESOURCES EXE VERSION" >&2
  exit 2
fi
objdump=$1 reader=$2 exe=$3 version=$4
command -v "$objdump" >/dev/null || { echo "FAIL: no $objdump (binutils-mingw-w64-i686)"; exit 1; }
[ -x "$reader" ] || { echo "FAIL: no resource reader at $reader"; exit 1; }
[ -f "$exe" ] || { echo "FAIL: no exe at $exe"; exit 1; }

failed=0
fail() { echo "FAIL: $*"; failed=1; }

file_header=$("$objdump" -f "$exe" 2>&1) || { echo "FAIL: $objdump -f: $file_header"; exit 1; }
private=$("$objdump" -p "$exe" 2>&1) || { echo "FAIL: $objdump -p: $private"; exit 1; }
grep -q 'file format pei-i386$' <<<"$file_header" ||
  fail "not a 32-bit x86 PE image: $(grep -o 'file format.*' <<<"$file_header")"
subsystem=$(awk '$1 == "Subsystem" { print $2 }' <<<"$private")
[ "$subsystem" = 00000003 ] || fail "subsystem is '${subsystem:-none}', not 00000003 (console)"

imports=$(pe_imports "$private")
check_dlls "$imports" "kernel32.dll msvcrt.dll" " (only kernel32.dll and msvcrt.dll)"
grep -qix 'kernel32\.dll|DuplicateHandle' <<<"$imports" ||
  fail "no import of DuplicateHandle from KERNEL32.dll seen (not the tool, or its import tables unread)"
bound=$(grep -iE '\|(QueryFullProcessImageNameW|GetFinalPathNameByHandleW|CompareStringOrdinal|K32[A-Za-z]+|Nt[A-Za-z]+|Rm[A-Za-z]+)$' <<<"$imports")
[ -z "$bound" ] || fail "static import of a call that must be looked up by name: $(tr '\n' ' ' <<<"$bound")"

size=$(stat -c %s "$exe")
[ "$size" -lt 262144 ] || fail "$size bytes, not under 256 KiB"

read_manifest "$reader" "$exe"
grep -Eq '^<requestedExecutionLevel[^>]*[[:space:]]level="asInvoker"' <<<"$elements" ||
  fail "manifest: no requestedExecutionLevel level=\"asInvoker\""
grep -Eq '^<requestedExecutionLevel[^>]*[[:space:]]uiAccess="false"' <<<"$elements" ||
  fail "manifest: no requestedExecutionLevel uiAccess=\"false\""
grep -Eq '^<activeCodePage' <<<"$elements" &&
  fail "manifest: an activeCodePage: the tool must write in the system's code page"

read_version "$reader" "$exe"
field() { sed -n "s/^$1=//p" <<<"$info"; }
[ "$(field FileVersion)" = "$version" ] || fail "FileVersion '$(field FileVersion)', not $version"
[ "$(field OriginalFilename)" = "handle.exe" ] ||
  fail "OriginalFilename '$(field OriginalFilename)', not handle.exe"
grep -Eiq 'update|setup|install' <<<"$(field FileDescription)" &&
  fail "FileDescription names what installer detection looks for: $(field FileDescription)"

if [ "$failed" -eq 0 ]; then
  echo "ok: $exe ($size bytes) is PE32 i386, console, imports only from: $(tr '\n' ' ' <<<"$dlls"), asInvoker, the system's code page, version $version"
fi
exit "$failed"
