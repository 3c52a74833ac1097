#!/usr/bin/env bash
# Checks what the shipped exe carries besides its code:
#   check_resources.sh PE_RESOURCES EXE VERSION
# its size at most 224 KiB (a budget against creeping weight: the record
# of a run's moves and its heal took the exe from 226 to 244 KiB; compiling
# its code for size (CMakeLists.txt, updater_shipped_code) brought it back
# to 220 KiB, and the publisher's signature check (libsodium's Ed25519 and
# BLAKE2b, the file's and the folder's checks) took it to 328 KiB; built
# without exceptions it is 218.5 KiB); the manifest, read from the
# RT_MANIFEST resource
# with id 1 (what Windows reads at process start), asking for no elevation
# (asInvoker, no uiAccess), UTF-8 as the process code page and naming the
# Windows versions from 7 to 10; and the version resource, whose numbers
# are VERSION (the project's) and whose description avoids the words that
# Windows' installer detection looks for.  Prints every rule broken; exits
# 1 if any is.
set -uo pipefail
. "$(dirname "$0")/pe_lib.sh"

if [ $# -ne 3 ]; then
  echo "usage: $0 PE_RESOURCES EXE VERSION" >&2
  exit 2
fi
reader=$1
exe=$2
version=$3
[ -x "$reader" ] || { echo "FAIL: no resource reader at $reader"; exit 1; }
[ -f "$exe" ] || { echo "FAIL: no exe at $exe"; exit 1; }

failed=0
fail() { echo "FAIL: $*"; failed=1; }

size=$(stat -c %s "$exe")
[ "$size" -le 229376 ] || fail "$size bytes, over 224 KiB"

read_manifest "$reader" "$exe"
has() { grep -Eq "$1" <<<"$elements"; }
has '^<requestedExecutionLevel[^>]*[[:space:]]level="asInvoker"' ||
  fail "manifest: no requestedExecutionLevel level=\"asInvoker\""
has '^<requestedExecutionLevel[^>]*[[:space:]]uiAccess="false"' ||
  fail "manifest: no requestedExecutionLevel uiAccess=\"false\""
has '^<activeCodePage[^>]*xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings"[^>]*>UTF-8$' ||
  fail "manifest: no activeCodePage UTF-8 in the 2019 WindowsSettings namespace"
for os in "7 35138b9a-5d96-4fbd-8e2d-a2440225f93a" "8 4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38" \
          "8.1 1f676c76-80e1-4239-95bb-83d0f6d0da78" "10 8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"; do
  grep -Eiq "^<supportedOS[^>]*Id=\"\\{${os#* }\\}\"" <<<"$elements" ||
    fail "manifest: no supportedOS entry for Windows ${os%% *}"
done

read_version "$reader" "$exe"
field() { sed -n "s/^$1=//p" <<<"$info"; }
IFS=. read -r major minor patch tweak <<<"$version"
fixed="${major:-0}.${minor:-0}.${patch:-0}.${tweak:-0}"
[ "$(field fixed.FileVersion)" = "$fixed" ] ||
  fail "fixed file version '$(field fixed.FileVersion)', not $fixed"
[ "$(field fixed.ProductVersion)" = "$fixed" ] ||
  fail "fixed product version '$(field fixed.ProductVersion)', not $fixed"
[ "$(field FileVersion)" = "$version" ] || fail "FileVersion '$(field FileVersion)', not $version"
[ "$(field ProductVersion)" = "$version" ] ||
  fail "ProductVersion '$(field ProductVersion)', not $version"
[ -n "$(field ProductName)" ] || fail "no ProductName"
[ "$(field OriginalFilename)" = "updater.exe" ] ||
  fail "OriginalFilename '$(field OriginalFilename)', not updater.exe"
description=$(field FileDescription)
[ -n "$description" ] || fail "no FileDescription"
if grep -Eiq 'update|setup|install' <<<"$description"; then
  fail "FileDescription names what installer detection looks for: $description"
fi

if [ "$failed" -eq 0 ]; then
  echo "ok: $exe ($size bytes) asks for asInvoker, UTF-8, Windows 7 to 10; version $version"
fi
exit "$failed"
