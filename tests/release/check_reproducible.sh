#!/usr/bin/env bash
# Two releases of the same commit, signed with a throwaway code-signing
# certificate and no time-stamping server and with a throwaway minisign
# key, each from its own clone in
# folders of different depth, the second started a minute into the first
# (or once the first has ended, should it end sooner), under different
# umasks, time zones and locales, must be byte-identical, signatures
# included: a time of day that leaked into their bytes differs between
# them by the minute at least.
# Then what the first one wrote is checked: the signatures of the Windows
# exes (osslsigncode verify -CAfile), of the sums (openssl cms -verify) and
# minisign's of every file (minisign -V),
# that the password was on no command line, the files in each archive with
# their modes and dates, the sums, the build-info, the Windows exes' dates
# and imports, and the Linux binaries,
# which may need no glibc newer than 2.31 and which must really run (an
# update, a manifest) in the Debian 11 root they were built in.
#   check_reproducible.sh first SOURCE_DIR WORK_DIR ROOT   the first release, and
#                                    the second started beside it
#   check_reproducible.sh second SOURCE_DIR WORK_DIR ROOT  waits for the second,
#                                    then the checks
#   check_reproducible.sh stop SOURCE_DIR WORK_DIR ROOT    ends a second release
#                                    that no check waits for
# Two steps, so that what needs only the first release (the package
# checks, the signing check's releases of its build) need not wait for the
# second, and the second need not wait for the first to end: "first" ends
# with the first release, its second still building, in a session of its
# own, outside the test (WORK_DIR/second.pid its process group,
# WORK_DIR/second.exit its exit code once it has ended); "second" waits for
# it, and "stop" (the fixture's cleanup, after every check that reads the
# first release) ends it where no "second" ran.
# WORK_DIR/first/dist and WORK_DIR/first/build are left for them.
#   check_reproducible.sh second-release SOURCE_DIR WORK_DIR ROOT   (what "first" starts)
set -u
step=$1 src=$2 work=$3 rootfs=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
if [ "$step" = second-release ]; then
  echo "$$" >"$work/second.pid.new" && mv "$work/second.pid.new" "$work/second.pid"
fi
case $step in
first)
  start_release_check "$src" "$work" "$rootfs"
  ;;
second | second-release)
  need_root
  need_git "$src"
  need_signing_tools
  version=$(version_of "$src")
  certs=$work/certs
  [ -f "$certs/signing.pfx" ] || { echo "FAIL: no certificates in $work/certs (release.first)"; exit 1; }
  ;;
stop)
  pgid=$(cat "$work/second.pid" 2>/dev/null) || { echo "no second release was started"; exit 0; }
  if [ ! -f "$work/second.exit" ] && kill -0 -- "-$pgid" 2>/dev/null; then
    kill -- "-$pgid" 2>/dev/null
    while kill -0 -- "-$pgid" 2>/dev/null; do sleep 1; done
    echo "ended the second release, which no check waited for"
  fi
  exit 0
  ;;
*) echo "usage: $0 first|second|stop SOURCE_DIR WORK_DIR ROOT"; exit 2 ;;
esac

# The recorders are written once, by "first": written again while the first
# release runs one, it could meet a half-written script.
if [ "$step" = first ] || [ ! -x "$work/recorders/openssl" ]; then
  recorded=$(recorded_path "$work/recorders" "$work/command-lines")
else
  recorded=$work/recorders:$PATH
fi
sign_env=(PATH="$recorded" UPDATER_SIGN_PFX="$certs/signing.pfx" UPDATER_SIGN_PASSWORD="$password"
          UPDATER_MINISIGN_KEY="$certs/minisign.key")
# Each has its own clone, work folder and mount namespace.
second_release() {
  release_from_clone "$src" "$work/second/a/much/deeper/place/updater" "$work/second" "$rootfs" \
    umask=077 TZ=Pacific/Chatham LC_ALL=C.UTF-8 LANG=de_DE.UTF-8 "${sign_env[@]}"
}
case $step in
first)
  release_from_clone "$src" "$work/first/updater" "$work/first" "$rootfs" umask=022 TZ=UTC \
    "${sign_env[@]}" &
  first=$!
  until_ended_or_a_minute "$first"
  # setsid: a session and process group of its own, which "stop" can end
  # whole; no descriptor of the test's, so that ctest does not wait for it.
  # A job of a script is no process group leader, so setsid makes this very
  # process the leader of the new group, which names itself first thing.
  setsid "$0" second-release "$src" "$work" "$rootfs" </dev/null >"$work/second.out" 2>&1 &
  second=$!
  while [ ! -f "$work/second.pid" ] && kill -0 "$second" 2>/dev/null; do sleep 0.1; done
  [ -f "$work/second.pid" ] || { cat "$work/second.out"; echo "FAIL: the second release did not start"; exit 1; }
  if ! wait "$first"; then
    kill -- "-$(cat "$work/second.pid")" 2>/dev/null
    cat "$work/first/release.log"
    echo "FAIL: the first release failed"
    exit 1
  fi
  echo "the first release: $(sed -n 's/^== \[ *\([0-9]*\) s\] written to.*/\1 s/p' "$work/first/release.log")"
  exit 0
  ;;
second-release)
  second_release
  echo "$?" >"$work/second.exit.new" && mv "$work/second.exit.new" "$work/second.exit"
  exit 0
  ;;
esac
[ -s "$work/first/dist/SHA256SUMS" ] || { echo "FAIL: no first release in $work/first (release.first)"; exit 1; }
if pgid=$(cat "$work/second.pid" 2>/dev/null); then
  # Started by release.first: wait for its end (the test's timeout bounds it).
  while [ ! -f "$work/second.exit" ] && kill -0 -- "-$pgid" 2>/dev/null; do sleep 1; done
  second_rc=$(cat "$work/second.exit" 2>/dev/null) || second_rc="ended without an exit code"
else
  second_release
  second_rc=$?
fi
[ "$second_rc" = 0 ] ||
  { cat "$work/second/release.log"; echo "FAIL: the second release failed ($second_rc)"; exit 1; }
dist=$work/first/dist
same_release "$dist" "$work/second/dist" "two signed releases of one commit"
sed -n 's/^== \[ *\([0-9]*\) s\] written to.*/release took \1 s/p' "$work/first/release.log" \
  "$work/second/release.log"
commit_time=$(git -C "$work/first/updater" log -1 --format=%ct HEAD)

# ---- the signatures ---------------------------------------------------------
mkdir -p "$work/x"
unzip -q "$dist/updater-$version-windows-x86.zip" -d "$work/x"
# Signed at the commit's time, which is what makes the signature repeatable.
when=$(date -u -d "@$commit_time" '+%b %e %H:%M:%S %Y GMT')
for name in updater.exe handle.exe updater-manifest.exe; do
  exe=$work/x/updater-$version-windows-x86/$name
  if verified=$(osslsigncode verify -CAfile "$certs/signing.pem" -in "$exe" 2>&1); then
    pass "$name verifies with osslsigncode verify -CAfile <the throwaway certificate>"
  else
    fail "osslsigncode verify $name: $verified"
  fi
  grep -q '^Message digest algorithm *: SHA256' <<<"$verified" ||
    fail "$name: the signature's digest is not SHA-256: $verified"
  grep -q "Signing time: $when" <<<"$verified" ||
    fail "$name: the signing time is not the commit's ($when): $(grep 'Signing time' <<<"$verified")"
  grep -q 'Timestamp Server Signature' <<<"$verified" &&
    fail "$name: a release without a time-stamping server has a time stamp"
  # A certificate that did not sign it does not verify it: the check can fail.
  osslsigncode verify -CAfile "$certs/tls.pem" -in "$exe" >/dev/null 2>&1 &&
    fail "$name verifies against a certificate that did not sign it"
done

cms_verify() {  # sums file, signature
  openssl cms -verify -binary -inform DER -in "$2" -content "$1" -CAfile "$certs/signing.pem" \
    -purpose any -out /dev/null 2>/dev/null
}
if cms_verify "$dist/SHA256SUMS" "$dist/SHA256SUMS.p7s"; then
  pass "SHA256SUMS.p7s verifies with openssl cms -verify"
else
  fail "SHA256SUMS.p7s does not verify"
fi
sed 's/^./0/' "$dist/SHA256SUMS" >"$work/tampered"
cms_verify "$work/tampered" "$dist/SHA256SUMS.p7s" && fail "a changed SHA256SUMS verifies"
grep -q "SHA256SUMS.p7s" "$dist/SHA256SUMS" && fail "SHA256SUMS sums its own signature"
# Every file but the CMS signature has its minisign signature, by the key
# given; the signatures' own checks are release.signing's.
minisigned=0
for f in $(cd "$dist" && ls | grep -v -e '\.minisig$' -e '^SHA256SUMS\.p7s$'); do
  if minisign -V -q -p "$certs/minisign.pub" -m "$dist/$f" >/dev/null 2>&1; then
    minisigned=$((minisigned + 1))
  else
    fail "$f.minisig does not verify with minisign -V -p <the throwaway key>"
  fi
done
[ "$minisigned" -gt 0 ] && pass "$minisigned files' minisign signatures verify"

if grep -F -- "$password" "$work/command-lines" >/dev/null; then
  fail "the password was on a command line: $(grep -F -- "$password" "$work/command-lines" | head -n1)"
elif grep -q '^sign ' "$work/command-lines"; then
  pass "the password was on none of $(wc -l <"$work/command-lines") command lines of osslsigncode and openssl"
else
  fail "the recorders saw no osslsigncode sign: the check proves nothing"
fi

# ---- the sums name every file, and match ----------------------------------
expected="SHA256SUMS updater-$version-linux-x86_64.tar.gz updater-$version-windows-x86.zip
updater-$version.buildinfo updater-host-$version.tgz updater-host-c-$version.tar.gz
updater_host-$version-py3-none-any.whl"
expected="$expected $(printf '%s.minisig ' $expected)SHA256SUMS.p7s"
[ "$(cd "$dist" && ls | sort)" = "$(tr ' ' '\n' <<<"$expected" | sort)" ] ||
  fail "dist holds $(cd "$dist" && ls | tr '\n' ' '), not $expected"
# docs/release.md's table of what a release holds names exactly these.
# Its "<file>.minisig" row stands for one beside each file but the CMS
# signature.
documented=$(sed -n '/^| File | What |$/,/^$/ s/^| `\([^`]*\)` |.*/\1/p' "$src/docs/release.md" |
             sed "s/<version>/$version/")
if grep -qx '<file>.minisig' <<<"$documented"; then
  documented=$(grep -vx '<file>.minisig' <<<"$documented" |
               awk '{print} $0 != "SHA256SUMS.p7s" {print $0 ".minisig"}')
fi
documented=$(sort <<<"$documented")
[ "$documented" = "$(cd "$dist" && ls | sort)" ] ||
  fail "docs/release.md lists $(tr '\n' ' ' <<<"$documented")but a release holds $(cd "$dist" && ls | tr '\n' ' ')"
(cd "$dist" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not match"
[ "$(awk '{print $2}' "$dist/SHA256SUMS" | sort | tr '\n' ' ')" = \
  "$(cd "$dist" && ls | grep -vx -e SHA256SUMS -e SHA256SUMS.p7s -e '.*\.minisig' | sort | tr '\n' ' ')" ] ||
  fail "SHA256SUMS does not name exactly the other files: $(awk '{print $2}' "$dist/SHA256SUMS" | tr '\n' ' ')"

# ---- the archives: files, modes, dates ------------------------------------
papers="CHANGELOG.md LICENSE README.md docs/integrating.md docs/log.md docs/manifest.md host/c/updater_host.h
host/node/package.json host/python/pyproject.toml"
zip=$dist/updater-$version-windows-x86.zip
tgz=$dist/updater-$version-linux-x86_64.tar.gz
listing=$(unzip -Z1 "$zip")
for f in updater.exe handle.exe updater-manifest.exe $papers; do
  grep -qx "updater-$version-windows-x86/$f" <<<"$listing" || fail "the zip lacks $f"
done
[ "$listing" = "$(LC_ALL=C sort <<<"$listing")" ] || fail "the zip's entries are not sorted"
# Every entry dated from the commit (a zip keeps local time, to 2 s: UTC here).
dates=$(unzip -Z -T "$zip" | awk 'NF > 7 && $1 ~ /^[-d]/ {print $7}' | sort -u)
want=$(TZ=UTC date -d "@$((commit_time - commit_time % 2))" +%Y%m%d.%H%M%S)
[ "$dates" = "$want" ] || fail "zip entries dated $(tr '\n' ' ' <<<"$dates"), not $want (the commit's time, UTC)"
modes=$(unzip -Z "$zip" | awk '$1 ~ /^[-d]/ {print $1}' | sort | uniq -c | tr -s ' ')
grep -qv -e '-rw-r--r--' -e '-rwxr-xr-x' -e 'drwxr-xr-x' <<<"$modes" &&
  fail "zip modes other than 644/755: $modes"
listing=$(tar -tzf "$tgz")
for f in updater handle.exe updater-manifest $papers; do
  grep -qx "updater-$version-linux-x86_64/$f" <<<"$listing" || fail "the tarball lacks $f"
done
owners=$(tar -tvzf "$tgz" | awk '{print $2}' | sort -u)
[ "$owners" = 0/0 ] || fail "tarball entries owned by $owners, not 0/0"
tdates=$(tar -tvzf "$tgz" --full-time --utc | awk '{print $4 "T" $5}' | sort -u)
[ "$tdates" = "$(date -u -d "@$commit_time" +%Y-%m-%dT%H:%M:%S)" ] ||
  fail "tarball entries dated $tdates, not the commit's time"
for f in updater handle.exe updater-manifest; do
  tar -tvzf "$tgz" "updater-$version-linux-x86_64/$f" | grep -q '^-rwxr-xr-x' ||
    fail "$f is not 755 in the tarball"
done
# gzip -n: no name, and no time of its own (bytes 4-7).
[ "$(od -An -tu4 -j4 -N4 "$tgz" | tr -d ' ')" = 0 ] || fail "the tarball's gzip header holds a time"
[ "$failures" -eq 0 ] && pass "archives: files, sorted entries, owners, modes and dates"
rm -rf "$work/contents"
mkdir -p "$work/contents/zip" "$work/contents/tgz"
if unzip -q "$zip" -d "$work/contents/zip" && tar -xzf "$tgz" -C "$work/contents/tgz" &&
   names_only_what_it_holds "$work/contents/zip/updater-$version-windows-x86" &&
   names_only_what_it_holds "$work/contents/tgz/updater-$version-linux-x86_64"; then
  pass "archives: every path and link they name is in them, or said to be in the source tree"
else
  fail "archives: they name what they lack (above)"
fi

# ---- the build-info --------------------------------------------------------
info=$dist/updater-$version.buildinfo
head_commit=$(git -C "$work/first/updater" rev-parse HEAD)
grep -qx "Commit: $head_commit" "$info" || fail "build-info does not name commit $head_commit"
grep -qx "Source-Date-Epoch: $commit_time" "$info" || fail "build-info does not give the commit's time"
grep -qx 'Signed: Authenticode SHA-256 and CMS, by "CN=Throwaway signing"' "$info" ||
  fail "build-info does not name the signer"
minisign_id=$(sed -n 's/^untrusted comment: minisign public key //p' "$certs/minisign.pub")
grep -qx "Minisign: key $minisign_id, public key $(sed -n 2p "$certs/minisign.pub")" "$info" ||
  fail "build-info does not name the minisign key $minisign_id: $(grep '^Minisign' "$info")"
for p in g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 mingw-w64-i686-dev cmake python3-build \
         python3-setuptools nodejs; do
  grep -q "^ $p " "$info" || fail "build-info lists no version of $p (this machine)"
done
for p in libc6 g++-10 libstdc++-10-dev binutils cmake; do
  sed -n '/^Linux-Build-Root-Packages:/,$p' "$info" | grep -q "^ $p " ||
    fail "build-info lists no version of $p in the Debian 11 root"
done
sed -n '/^Linux-Build-Root-Packages:/,$p' "$info" | grep -q '^ libc6 2\.31-' ||
  fail "build-info gives the root's libc6 other than 2.31"

# ---- the Windows exes ------------------------------------------------------
objdump=$(command -v i686-w64-mingw32-objdump || echo objdump)
for name in updater.exe handle.exe updater-manifest.exe; do
  exe=$work/x/updater-$version-windows-x86/$name
  stamp=$("$objdump" -p "$exe" | awk '$1 == "Time/Date" { $1 = ""; print }')
  [ "$(date -u -d "$stamp" +%s)" = "$commit_time" ] || fail "$name is dated$stamp, not at the commit"
  "$objdump" -p "$exe" | grep -i 'DLL Name' | grep -i -e winpthread -e libgcc -e 'libstdc' &&
    fail "$name imports a DLL of MinGW's runtime"
done

# ---- the Linux binaries: glibc 2.31, and a real run in the Debian 11 root ---
tar -xzf "$tgz" -C "$work/x"
bin=$work/x/updater-$version-linux-x86_64
newest=$(objdump -T "$bin/updater" "$bin/handle.exe" "$bin/updater-manifest" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' |
         sort -uV | tail -n1)
echo "the archived Linux binaries need glibc $newest"
[ "$(printf '%s\n2.31\n' "$newest" | sort -V | tail -n1)" = 2.31 ] ||
  fail "the Linux binaries need glibc $newest, newer than 2.31"
for f in updater handle.exe updater-manifest; do
  needed=$(objdump -p "$bin/$f" | awk '/NEEDED/ {print $2}' |
           grep -v -x -e 'libc\.so\.6' -e 'libpthread\.so\.0' -e 'ld-linux-x86-64\.so\.2')
  [ -z "$needed" ] || fail "$f needs $needed"
done
# An update as a script host would start it: the application is a shell
# script whose new version says so when the updater starts it.  And the
# manifest tool's manifest of a small folder, as a publisher makes it.
run=$work/run
mkdir -p "$run/app/new" "$run/folder/lib"
printf 'one\n' >"$run/folder/app"
printf 'two\n' >"$run/folder/lib/data"
chmod 755 "$run/folder/app" "$run/folder/lib"
chmod 644 "$run/folder/lib/data"
cp -a "$bin" "$run/updater"
printf '#!/bin/sh\necho old >>/build/app/started\n' >"$run/app/app"
printf '#!/bin/sh\necho new >>/build/app/started\n' >"$run/app/new/app"
chmod 755 "$run/app/app" "$run/app/new/app"
"$src/scripts/in-root" "$rootfs" "$run" /bin/sh -c '
  /build/updater/updater /build/app/app /build/app/new/app
  # The updater starts the application detached: wait for it (30 s at most).
  i=0
  while [ ! -s /build/app/started ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  /build/updater/handle.exe >/dev/null 2>&1
  echo "handle.exe exit $?" >/build/handle.rc
  /build/updater/updater-manifest /build/folder >/build/manifest.out 2>&1
  echo "updater-manifest exit $?" >>/build/manifest.out
' || fail "the run in the Debian 11 root failed"
grep -q 'SUCCESS: Update complete\.' "$run/updater/updatelog.txt" ||
  fail "the archived updater did not update in the Debian 11 root: $(cat "$run/updater/updatelog.txt" 2>&1)"
[ "$(cat "$run/app/started" 2>&1)" = new ] ||
  fail "the new application was not started once: $(cat "$run/app/started" 2>&1)"
grep -q 'echo new' "$run/app/app" || fail "the application is not the new version"
[ "$(cat "$run/handle.rc")" = "handle.exe exit 1" ] ||
  fail "the archived handle.exe did not answer its usage in the root: $(cat "$run/handle.rc")"
# Every file's BLAKE2b-512 (b2sum's default), sorted by path, as the
# format says (docs/manifest.md).
want_manifest="updater manifest 1
f 4 755 $(b2sum "$run/folder/app" | cut -c1-128) app
d 0 755 - lib
f 4 644 $(b2sum "$run/folder/lib/data" | cut -c1-128) lib/data"
[ "$(cat "$run/folder/updater-manifest.txt" 2>&1)" = "$want_manifest" ] ||
  fail "the archived updater-manifest wrote, in the root: $(cat "$run/folder/updater-manifest.txt" "$run/manifest.out" 2>&1)"
[ "$failures" -eq 0 ] &&
  pass "the Linux binaries need glibc $newest, update and write a manifest in the Debian 11 root"

finish
