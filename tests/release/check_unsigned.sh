#!/usr/bin/env bash
# The unsigned release (release.signing's, from another clone, at another
# time, under another umask and time zone) against a signed one
# (release.reproducible's): signing may change the Windows exes, the zip
# that holds them, the build-info's signing lines and the sums, and add the
# signatures (SHA256SUMS.p7s, minisign's), and nothing else.  Every other
# file is the same byte for byte; the zip holds
# the same entries in the same order with the same dates and modes; and
# each signed exe with its signature removed is the unsigned one.
#   check_unsigned.sh SOURCE_DIR UNSIGNED_DIST SIGNED_DIST WORK_DIR
set -u
src=$1 unsigned=$2 signed=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
if [ ! -f "$unsigned/SHA256SUMS" ] || [ ! -f "$signed/SHA256SUMS" ]; then
  [ "$(id -u)" -eq 0 ] || [ "${CI:-}" = true ] || { echo "SKIP: no releases to compare (needs root)"; exit 77; }
  echo "FAIL: no releases in $unsigned and $signed (release.signing, release.reproducible)"
  exit 1
fi
need_signing_tools
version=$(version_of "$src")
rm -rf "$work"
mkdir -p "$work"
zip=updater-$version-windows-x86.zip
info=updater-$version.buildinfo

[ "$(cd "$signed" && ls | grep -vx -e SHA256SUMS.p7s -e '.*\.minisig')" = "$(cd "$unsigned" && ls)" ] ||
  fail "different files: $(cd "$unsigned" && ls | tr '\n' ' ')/ $(cd "$signed" && ls | tr '\n' ' ')"
for f in $(cd "$unsigned" && ls); do
  case $f in
    "$zip" | "$info" | SHA256SUMS) continue ;;
  esac
  cmp -s "$unsigned/$f" "$signed/$f" && pass "$f: the same" || fail "$f differs"
done
# The zips: their listings (names, order, sizes but the exes', dates,
# modes), then every entry's bytes.
listing() { unzip -Zl "$1" | sed '1,2d;$d' | awk '$NF !~ /\/(updater|handle|updater-manifest)\.exe$/'; }
[ "$(listing "$unsigned/$zip")" = "$(listing "$signed/$zip")" ] ||
  fail "the zips list their entries differently: $(diff <(listing "$unsigned/$zip") <(listing "$signed/$zip") | head)"
[ "$(unzip -Z1 "$unsigned/$zip")" = "$(unzip -Z1 "$signed/$zip")" ] || fail "the zips' entries differ in order"
unzip -q "$unsigned/$zip" -d "$work/unsigned"
unzip -q "$signed/$zip" -d "$work/signed"
exes=(updater.exe handle.exe updater-manifest.exe)
diff -r -q "${exes[@]/#/-x}" "$work/unsigned" "$work/signed" >/dev/null ||
  fail "the zips' entries differ: $(diff -r -q "${exes[@]/#/-x}" "$work/unsigned" "$work/signed" | head -n 3)"
for name in "${exes[@]}"; do
  exe=updater-$version-windows-x86/$name
  osslsigncode_unsigned "$work/signed/$exe" "$work/taken-off-$name" || fail "osslsigncode remove-signature failed"
  cmp -s "$work/taken-off-$name" "$work/unsigned/$exe" &&
    pass "the signed $name with its signature removed is the unsigned one" ||
    fail "the signed $name with its signature removed differs from the unsigned one"
  cmp -s "$work/signed/$exe" "$work/unsigned/$exe" && fail "the signed release's $name is unsigned"
done
changed=$(diff "$unsigned/$info" "$signed/$info" | grep '^[<>]' | sed 's/^[<>] //' | cut -d: -f1 | sort -u | tr '\n' ' ')
[ "$changed" = "Minisign Signed Signing-Time " ] || fail "the build-infos differ in: $changed"

finish
