#!/usr/bin/env bash
# Runs scripts/release into a folder of the build tree and checks what it
# wrote: the two archives with their files, the checksums, and that the
# Linux updater from the archive needs nothing but glibc and runs.
#   check_release.sh SOURCE_DIR WORK_DIR
set -u
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$src/scripts/release" --out "$work/dist" --work "$work/build" >"$work/release.log" 2>&1 ||
  { cat "$work/release.log"; echo "FAIL: scripts/release failed"; exit 1; }
version=$(sed -n 's/^project(updater VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
zip=$work/dist/updater-$version-windows-x86.zip
tgz=$work/dist/updater-$version-linux-x86_64.tar.gz

(cd "$work/dist" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not match"
[ "$(wc -l <"$work/dist/SHA256SUMS")" -eq 2 ] || fail "SHA256SUMS should name two archives"

papers="CHANGELOG.md LICENSE README.md docs/integrating.md docs/log.md host/c/updater_host.h"
listing=$(python3 -m zipfile -l "$zip" | awk 'NR > 1 {print $1}')
for f in updater.exe $papers; do
  grep -qx "updater-$version-windows-x86/$f" <<<"$listing" || fail "the zip lacks $f"
done
listing=$(tar -tzf "$tgz")
for f in updater handle.exe $papers; do
  grep -qx "updater-$version-linux-x86_64/$f" <<<"$listing" || fail "the tarball lacks $f"
done

mkdir -p "$work/x"
tar -xzf "$tgz" -C "$work/x"
bin=$work/x/updater-$version-linux-x86_64
for f in updater handle.exe; do
  [ -x "$bin/$f" ] || fail "$f is not executable"
  needed=$(objdump -p "$bin/$f" | awk '/NEEDED/ {print $2}' | grep -v '^libc\.so\.6$\|^ld-linux' || true)
  [ -z "$needed" ] || fail "$f needs $needed"
done
# No arguments: the run ends at once with the invalid-parameters line.
"$bin/updater"
grep -q 'ERROR: Invalid Parameters specified. Exiting.' "$bin/updatelog.txt" ||
  fail "the archived updater did not write its log"
"$bin/handle.exe" >/dev/null 2>&1
[ $? -eq 1 ] || fail "the archived handle.exe does not answer its usage"

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "release $version checked: $(cd "$work/dist" && ls)"
