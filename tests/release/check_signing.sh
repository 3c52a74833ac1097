#!/usr/bin/env bash
# What signing does apart from what release.reproducible checks, in two
# parts: the refusals need no build and run beside the first release; the
# releases of its build run once it is there.
# refusals:
# - certificates, minisign keys and passwords that cannot sign (a table):
#   the release stops with a clear line, before building, and writes
#   nothing;
# - --from refuses a folder that holds no build, a build of another commit,
#   and one that lacks what it built.
# from (with the refusals' throwaway certificates and keys):
# - both releases below sign and pack the build of release.reproducible's
#   first release (--from), each from a clone of its own, and build nothing
#   (that two builds from two clones give the same exe release.reproducible
#   shows, and that a release signed or not ships the same build,
#   release.unsigned);
# - without a certificate: the release says UNSIGNED and signs nothing;
# - time-stamped by a server on loopback: the exe and its time stamp
#   verify, and with its signature removed the exe is that build, and what
#   the unsigned release shipped;
# - minisign, with a key under a password (that release too): every file's
#   signature verifies with Debian's minisign as docs/release.md says, and
#   carries the version; a changed or cut archive, another file's
#   signature and another key do not verify; the password was on no
#   command line.
#   check_signing.sh refusals SOURCE_DIR WORK_DIR ROOT
#   check_signing.sh from SOURCE_DIR WORK_DIR ROOT FIRST_BUILD KEYS_DIR
# FIRST_BUILD: release.reproducible's first release's work folder;
# KEYS_DIR: the refusals' WORK_DIR/certs.
# WORK_DIR/unsigned/dist is left for release.unsigned.
set -u
part=$1 src=$2 work=$3 rootfs=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
case $part in
refusals)
  start_release_check "$src" "$work" "$rootfs"
  # A file that is no PKCS#12 at all.
  cp "$certs/signing.pem" "$certs/pem-not-pfx.pfx"
  # A minisign key under the password (minisign reads it, twice, from its
  # input), which the time-stamped release of "from" signs with too.
  printf '%s\n%s\n' "$password" "$password" |
    minisign -G -p "$certs/locked.pub" -s "$certs/locked.key" >/dev/null 2>&1 ||
    { echo "FAIL: minisign could not make a key under a password"; exit 1; }
  ;;
from)
  first_build=$5 certs=$6
  need_root
  need_git "$src"
  need_signing_tools
  [ -d "$rootfs/build" ] || { echo "FAIL: no Debian 11 root at $rootfs (release.root)"; exit 1; }
  [ -f "$certs/locked.key" ] && [ -f "$certs/tsa.pem" ] ||
    { echo "FAIL: no throwaway certificates and keys in $certs (release.signing_refusals)"; exit 1; }
  [ -f "$first_build/built" ] || { echo "FAIL: no build of the first release in $first_build (release.first)"; exit 1; }
  rm -rf "$work"
  mkdir -p "$work"
  version=$(version_of "$src")
  ;;
*) echo "usage: $0 refusals|from SOURCE_DIR WORK_DIR ROOT [FIRST_BUILD KEYS_DIR]"; exit 2 ;;
esac
tsa_pid= unsigned_release=
trap '[ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null
      [ -z "$unsigned_release" ] || kill "$unsigned_release" 2>/dev/null' EXIT

if [ "$part" = refusals ]; then
  # ---- what cannot sign stops the release before it writes anything -------------
  # Builds that --from must not take: none at all, one of another commit, and
  # one of this commit that lacks its binaries.
  mkdir -p "$work/refused/no-build" "$work/refused/other-commit" "$work/refused/incomplete"
  printf 'commit=%040d\nsource_date_epoch=0\n' 0 >"$work/refused/other-commit/built"
  printf 'commit=%s\nsource_date_epoch=0\n' "$(git -C "$src" rev-parse HEAD)" >"$work/refused/incomplete/built"
  # name | UPDATER_SIGN_PFX | password (- for unset) | --from | UPDATER_MINISIGN_KEY (none when
  # empty) | its password (- for unset) | the line it must print
  cases="wrong password|signing.pfx|wrong||||cannot open .* with UPDATER_SIGN_PASSWORD (wrong password
no password given|signing.pfx|-||||UPDATER_SIGN_PFX is set but UPDATER_SIGN_PASSWORD is not
no such file|missing.pfx|$password||||UPDATER_SIGN_PFX names no readable file
not a PKCS#12 file|pem-not-pfx.pfx|$password||||cannot open .* (wrong password, or not a PKCS#12 file)
a TLS server certificate|tls.pfx|$password||||cannot sign code: it has no code-signing extended key usage
no extended key usage|noeku.pfx|$password||||cannot sign code: it has no code-signing extended key usage
--from a folder without a build|signing.pfx|$password|no-build|||no build of scripts/release there
--from a build of another commit|signing.pfx|$password|other-commit|||built from commit 0\{40\}, not from HEAD
--from an incomplete build|signing.pfx|$password|incomplete|||the build there lacks src/LICENSE
no such minisign key|signing.pfx|$password||missing.key|-|UPDATER_MINISIGN_KEY names no readable file
a minisign public key for the secret one|signing.pfx|$password||locked.pub|$password|UPDATER_MINISIGN_KEY is not a minisign secret key
a minisign certificate for the key|signing.pfx|$password||signing.pem|-|UPDATER_MINISIGN_KEY is not a minisign secret key
a minisign key without its password|signing.pfx|$password||locked.key|-|UPDATER_MINISIGN_KEY is under a password but UPDATER_MINISIGN_PASSWORD is not set
a minisign key with a wrong password|signing.pfx|$password||locked.key|wrong|cannot open .*locked.key with UPDATER_MINISIGN_PASSWORD (wrong password"
  clone=$work/refused/updater
  rm -rf "$clone"
  git clone -q --no-hardlinks "$src" "$clone"
  while IFS='|' read -r name pfx pass from mkey mpass line; do
    out=$work/refused/$(tr ' #' '__' <<<"$name")
    mkdir -p "$out/dist"
    args=(--out "$out/dist" --work "$out/build" --root "$rootfs")
    [ -z "$from" ] || args+=(--from "$work/refused/$from")
    env=(-u UPDATER_SIGN_PASSWORD -u UPDATER_MINISIGN_KEY -u UPDATER_MINISIGN_PASSWORD
         UPDATER_SIGN_PFX="$certs/$pfx")
    [ "$pass" = - ] || env+=(UPDATER_SIGN_PASSWORD="$pass")
    [ -z "$mkey" ] || env+=(UPDATER_MINISIGN_KEY="$certs/$mkey")
    [ -z "$mkey" ] || [ "$mpass" = - ] || env+=(UPDATER_MINISIGN_PASSWORD="$mpass")
    (cd "$clone" && env "${env[@]}" scripts/release "${args[@]}") >"$out/log" 2>&1
    rc=$?
    if [ $rc -eq 0 ]; then
      fail "$name: the release went on"
    elif ! grep -q "^release: .*$line" "$out/log"; then
      fail "$name: no line matching '$line' in: $(tail -n 3 "$out/log")"
    elif [ -n "$(ls -A "$out/dist")" ]; then
      fail "$name: wrote $(ls "$out/dist" | tr '\n' ' ')"
    elif [ -e "$out/build/win32" ]; then
      fail "$name: built before refusing"
    else
      pass "$name: $(grep '^release: ' "$out/log")"
    fi
  done <<<"$cases"
  finish
  exit 0
fi

# ---- no certificate: unsigned, and saying so -----------------------------------
# Packed while the time-stamping server below starts.
rm -rf "$work/unsigned"
mkdir -p "$work/unsigned"
git clone -q --no-hardlinks "$src" "$work/unsigned/updater" ||
  { echo "FAIL: could not clone $src"; exit 1; }
(cd "$work/unsigned/updater" && umask 077 && TZ=Asia/Kathmandu \
  scripts/release --from "$first_build" --out "$work/unsigned/dist" --work "$work/unsigned/build" \
    --root "$rootfs") >"$work/unsigned/release.log" 2>&1 &
unsigned_release=$!

# ---- time-stamped by a server on loopback ---------------------------------------
cat >"$work/tsa.cnf" <<EOF
[ tsa ]
default_tsa = tsa1
[ tsa1 ]
serial = $work/tsa.serial
crypto_device = builtin
signer_cert = $certs/tsa.pem
signer_key = $certs/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
EOF
echo 01 >"$work/tsa.serial"
python3 "$here/tsa_server.py" "$work/tsa.cnf" "$work/tsa.port" &
tsa_pid=$!
# Python and its first import take a fraction of a second idle, seconds on a
# loaded machine; a server that died says so at once.
for _ in $(seq 600); do
  [ -s "$work/tsa.port" ] && break
  kill -0 "$tsa_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/tsa.port" ] || { echo "FAIL: the time-stamping server did not start"; exit 1; }
url=http://127.0.0.1:$(cat "$work/tsa.port")
wait "$unsigned_release" ||
  { cat "$work/unsigned/release.log"; echo "FAIL: the unsigned release failed"; exit 1; }
mkdir -p "$work/stamped"
# Signed with minisign too, with the key under the password: the recorders
# see every command line of the tools that read it.
recorded=$(recorded_path "$work/recorders" "$work/command-lines")
(cd "$work/unsigned/updater" && UPDATER_SIGN_PFX="$certs/signing.pfx" UPDATER_SIGN_PASSWORD="$password" \
  UPDATER_MINISIGN_KEY="$certs/locked.key" UPDATER_MINISIGN_PASSWORD="$password" PATH="$recorded" \
  UPDATER_SIGN_TIMESTAMP_URL="$url" no_proxy=127.0.0.1 NO_PROXY=127.0.0.1 \
  scripts/release --from "$first_build" --out "$work/stamped/dist" --work "$work/stamped/build" \
    --root "$rootfs") >"$work/stamped/release.log" 2>&1 ||
  { cat "$work/stamped/release.log"; echo "FAIL: the time-stamped release failed"; exit 1; }
if grep -q '^== .*UNSIGNED: no UPDATER_SIGN_PFX' "$work/unsigned/release.log"; then
  pass "an unsigned release says so"
else
  fail "the unsigned release did not say UNSIGNED"
fi
[ ! -e "$work/unsigned/dist/SHA256SUMS.p7s" ] || fail "an unsigned release has a signature of SHA256SUMS"
grep -qx "Signed: no" "$work/unsigned/dist/updater-$version.buildinfo" ||
  fail "the unsigned release's build-info does not say so"
grep -qx "Minisign: no" "$work/unsigned/dist/updater-$version.buildinfo" ||
  fail "the unsigned release's build-info does not say it has no minisign signatures"
[ -z "$(cd "$work/unsigned/dist" && ls | grep '\.minisig$')" ] ||
  fail "an unsigned release has minisign signatures: $(cd "$work/unsigned/dist" && ls | grep '\.minisig$')"
mkdir -p "$work/x"
unzip -q -o "$work/unsigned/dist/updater-$version-windows-x86.zip" -d "$work/x/unsigned"
for name in updater.exe handle.exe updater-manifest.exe; do
  osslsigncode verify -in "$work/x/unsigned/updater-$version-windows-x86/$name" >/dev/null 2>&1 &&
    fail "the unsigned release's $name has a signature"
done
unsigned=$work/x/unsigned/updater-$version-windows-x86/updater.exe

# The time-stamped release.
unzip -q -o "$work/stamped/dist/updater-$version-windows-x86.zip" -d "$work/x/stamped"
stamped=$work/x/stamped/updater-$version-windows-x86/updater.exe
for name in updater.exe handle.exe updater-manifest.exe; do
  if verified=$(osslsigncode verify -CAfile "$certs/signing.pem" -TSA-CAfile "$certs/tsa.pem" \
                  -in "$work/x/stamped/updater-$version-windows-x86/$name" 2>&1) &&
     grep -q 'Timestamp Server Signature verification: ok' <<<"$verified"; then
    pass "the time-stamped $name and its time stamp verify"
  else
    fail "the time stamp of $name does not verify: $verified"
  fi
done
osslsigncode_unsigned "$stamped" "$work/stamped-unsigned.exe" || fail "osslsigncode remove-signature failed"
build=$first_build/stage-win32/bin/updater.exe
for r in unsigned stamped; do
  if [ -e "$work/$r/build/win32" ] || grep -q '^== .*Windows build' "$work/$r/release.log"; then
    fail "the $r release built again instead of taking the build it was given"
  elif ! grep -q "^== .*signing and packing the build in $first_build" "$work/$r/release.log"; then
    fail "the $r release did not say whose build it signed"
  fi
done
if ! cmp -s "$work/stamped-unsigned.exe" "$build"; then
  fail "the time-stamped exe with its signature removed differs from the unsigned build"
elif ! cmp -s "$work/stamped-unsigned.exe" "$unsigned"; then
  fail "the time-stamped exe with its signature removed differs from the unsigned release's"
else
  pass "the time-stamped exe, its signature removed, is the unsigned build, byte for byte"
fi
cmp -s "$stamped" "$build" && fail "the time-stamped release shipped the unsigned build"
grep -q "^Signing-Time: time stamp from $url" "$work/stamped/dist/updater-$version.buildinfo" ||
  fail "the build-info does not name the time-stamping server"

# ---- minisign ---------------------------------------------------------------------
# As docs/release.md tells users: minisign -Vm FILE -P KEY, in the folder.
dist=$work/stamped/dist
public=$(sed -n 2p "$certs/locked.pub")
minisign_id=$(sed -n 's/^untrusted comment: minisign public key //p' "$certs/locked.pub")
comment="version=$version commit=$(git -C "$work/unsigned/updater" rev-parse HEAD)"
signed_files=$(cd "$dist" && ls | grep -v -e '\.minisig$' -e '^SHA256SUMS\.p7s$')
for f in $signed_files; do
  if ! verified=$(cd "$dist" && minisign -Vm "$f" -P "$public" 2>&1); then
    fail "$f: minisign -Vm $f -P <the key> does not verify: $verified"
  elif ! grep -qx "Trusted comment: $comment" <<<"$verified"; then
    fail "$f: the trusted comment is not \"$comment\": $verified"
  fi
done
[ "$failures" -eq 0 ] &&
  pass "minisign -Vm verifies each of $(wc -w <<<"$signed_files") files, trusted comment \"$comment\""
grep -qx "Minisign: key $minisign_id, public key $public" "$dist/updater-$version.buildinfo" ||
  fail "the build-info does not name the minisign key: $(grep '^Minisign' "$dist/updater-$version.buildinfo")"
# What must not verify: each a file and the signature beside it, checked
# with a key.
zip=updater-$version-windows-x86.zip
tgz=updater-$version-linux-x86_64.tar.gz
mkdir -p "$work/bad/changed" "$work/bad/cut" "$work/bad/other-file" "$work/bad/other-key"
cp "$dist/$zip" "$dist/$zip.minisig" "$work/bad/changed/"
# The byte turned into its complement: a fixed byte would change nothing
# where the archive already held it.
byte=$(od -An -tu1 -j 1000 -N 1 "$work/bad/changed/$zip" | tr -d ' ')
printf "\\$(printf %03o $((byte ^ 255)))" | dd of="$work/bad/changed/$zip" bs=1 seek=1000 conv=notrunc status=none
cmp -s "$dist/$zip" "$work/bad/changed/$zip" && fail "the changed archive is the same"
cp "$dist/$zip.minisig" "$work/bad/cut/"
head -c -1 "$dist/$zip" >"$work/bad/cut/$zip"
cp "$dist/$tgz" "$work/bad/other-file/"
cp "$dist/$zip.minisig" "$work/bad/other-file/$tgz.minisig"
cp "$dist/$zip" "$dist/$zip.minisig" "$work/bad/other-key/"
cmp -s "$dist/$zip" "$work/bad/changed/$zip" && fail "the changed archive is not changed"
other_public=$(sed -n 2p "$certs/minisign.pub")
# name | folder | file | public key
bad="a changed archive (one byte)|changed|$zip|$public
a cut archive (its last byte)|cut|$zip|$public
another archive's signature|other-file|$tgz|$public
another key|other-key|$zip|$other_public"
while IFS='|' read -r name folder f key; do
  if (cd "$work/bad/$folder" && minisign -Vm "$f" -P "$key") >"$work/bad/$folder.log" 2>&1; then
    fail "minisign: $name verifies"
  else
    pass "minisign: $name does not verify: $(head -n1 "$work/bad/$folder.log")"
  fi
done <<<"$bad"
if grep -F -- "$password" "$work/command-lines" >/dev/null; then
  fail "a password was on a command line: $(grep -F -- "$password" "$work/command-lines" | head -n1)"
elif grep -q '^-C -W -s ' "$work/command-lines" && grep -q '^-S ' "$work/command-lines"; then
  pass "the minisign key's password was on none of $(wc -l <"$work/command-lines") command lines"
else
  fail "the recorders saw no minisign -C and -S: the check proves nothing"
fi

finish
