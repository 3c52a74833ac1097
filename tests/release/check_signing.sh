#!/usr/bin/env bash
# Signing with a throwaway self-signed code-signing certificate:
# - certificates that cannot sign (a table): the release stops with a clear
#   line and writes nothing;
# - two signed releases without a time-stamping server, from two clones at
#   different times, are byte-identical; the exe verifies with
#   osslsigncode verify -CAfile, SHA256SUMS with openssl cms -verify;
# - a release time-stamped by a server on loopback: the time stamp verifies,
#   and the exe with its signature removed equals the unsigned build;
# - the password is on no command line of the tools that read it.
#   check_signing.sh SOURCE_DIR WORK_DIR ROOT
set -u
src=$1 work=$2 rootfs=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_root
need_git "$src"
[ -d "$rootfs/build" ] || { echo "FAIL: no Debian 11 root at $rootfs (release.root)"; exit 1; }
for tool in osslsigncode openssl; do
  command -v "$tool" >/dev/null && continue
  [ "${CI:-}" = true ] && { echo "FAIL: no $tool"; exit 1; }
  echo "SKIP: no $tool (Debian package $tool)"
  exit 77
done
rm -rf "$work"
mkdir -p "$work/certs"
version=$(version_of "$src")
certs=$work/certs
tsa_pid=
trap '[ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null' EXIT

# ---- throwaway certificates --------------------------------------------------
# The password holds what a shell or a command line would mangle.
password='pa$$ word;"x'\''y'
printf '%s' "$password" >"$certs/password"
cert() {  # name, extensions...
  local name=$1 args=()
  shift
  for e in "$@"; do args+=(-addext "$e"); done
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certs/$name.key" -out "$certs/$name.pem" \
    -days 3650 -subj "/CN=Throwaway $name" "${args[@]}" 2>/dev/null &&
  openssl pkcs12 -export -in "$certs/$name.pem" -inkey "$certs/$name.key" -out "$certs/$name.pfx" \
    -passout "file:$certs/password"
}
cert signing "extendedKeyUsage=critical,codeSigning" "keyUsage=critical,digitalSignature" &&
cert tls "extendedKeyUsage=serverAuth" "keyUsage=critical,digitalSignature" &&
cert noeku "keyUsage=critical,digitalSignature" &&
cert tsa "extendedKeyUsage=critical,timeStamping" "keyUsage=critical,digitalSignature" ||
  { echo "FAIL: could not make the throwaway certificates"; exit 1; }
# A file that is no PKCS#12 at all.
cp "$certs/signing.pem" "$certs/pem-not-pfx.pfx"

# ---- what cannot sign stops the release before it writes anything -------------
# name | UPDATER_SIGN_PFX | password (- for unset) | the line it must print
cases="wrong password|signing.pfx|wrong|cannot open .* with UPDATER_SIGN_PASSWORD (wrong password
no password given|signing.pfx|-|UPDATER_SIGN_PFX is set but UPDATER_SIGN_PASSWORD is not
no such file|missing.pfx|$password|UPDATER_SIGN_PFX names no readable file
not a PKCS#12 file|pem-not-pfx.pfx|$password|cannot open .* (wrong password, or not a PKCS#12 file)
a TLS server certificate|tls.pfx|$password|cannot sign code: it has no code-signing extended key usage
no extended key usage|noeku.pfx|$password|cannot sign code: it has no code-signing extended key usage"
clone=$work/refused/updater
rm -rf "$clone"
git clone -q --no-hardlinks "$src" "$clone"
while IFS='|' read -r name pfx pass line; do
  out=$work/refused/$(tr ' #' '__' <<<"$name")
  mkdir -p "$out/dist"
  if [ "$pass" = - ]; then
    (cd "$clone" && env -u UPDATER_SIGN_PASSWORD UPDATER_SIGN_PFX="$certs/$pfx" \
      scripts/release --out "$out/dist" --work "$out/build" --root "$rootfs") >"$out/log" 2>&1
  else
    (cd "$clone" && UPDATER_SIGN_PFX="$certs/$pfx" UPDATER_SIGN_PASSWORD="$pass" \
      scripts/release --out "$out/dist" --work "$out/build" --root "$rootfs") >"$out/log" 2>&1
  fi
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

# ---- two signed releases, without a time stamp ---------------------------------
# The tools that read the password run through recorders of their command
# lines.
shims=$work/shims
mkdir -p "$shims"
for tool in osslsigncode openssl; do
  real=$(command -v "$tool")
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>%q\nexec %q "$@"\n' "$work/command-lines" "$real" \
    >"$shims/$tool"
  chmod 755 "$shims/$tool"
done
sign_env=(PATH="$shims:$PATH" UPDATER_SIGN_PFX="$certs/signing.pfx" UPDATER_SIGN_PASSWORD="$password")
release_from_clone "$src" "$work/one/updater" "$work/one" "$rootfs" umask=022 TZ=UTC "${sign_env[@]}" ||
  { cat "$work/one/release.log"; echo "FAIL: the first signed release failed"; exit 1; }
release_from_clone "$src" "$work/two/somewhere/else/updater" "$work/two" "$rootfs" umask=077 \
  TZ=America/St_Johns "${sign_env[@]}" ||
  { cat "$work/two/release.log"; echo "FAIL: the second signed release failed"; exit 1; }
same_release "$work/one/dist" "$work/two/dist" "two signed releases of one commit"

dist=$work/one/dist
mkdir -p "$work/x"
unzip -q -o "$dist/updater-$version-windows-x86.zip" -d "$work/x/one"
exe=$work/x/one/updater-$version-windows-x86/updater.exe
if verified=$(osslsigncode verify -CAfile "$certs/signing.pem" -in "$exe" 2>&1); then
  pass "the signed exe verifies against the throwaway certificate"
else
  fail "osslsigncode verify: $verified"
fi
grep -q '^Message digest algorithm *: SHA256' <<<"$verified" ||
  fail "the signature's digest is not SHA-256: $verified"
# Signed at the commit's time, which is what makes the signature repeatable.
commit_time=$(git -C "$work/one/updater" log -1 --format=%ct HEAD)
when=$(date -u -d "@$commit_time" '+%b %e %H:%M:%S %Y GMT')
grep -q "Signing time: $when" <<<"$verified" ||
  fail "the signing time is not the commit's ($when): $(grep 'Signing time' <<<"$verified")"
grep -q 'Timestamp Server Signature' <<<"$verified" &&
  fail "a release without a time-stamping server has a time stamp"
# A signature by another certificate does not verify: the check can fail.
osslsigncode verify -CAfile "$certs/tls.pem" -in "$exe" >/dev/null 2>&1 &&
  fail "the exe verifies against a certificate that did not sign it"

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
grep -q '^Signed: Authenticode SHA-256 and CMS, by "CN=Throwaway signing"' \
  "$dist/updater-$version.buildinfo" || fail "the build-info does not name the signer"

if grep -F -- "$password" "$work/command-lines" >/dev/null; then
  fail "the password was on a command line: $(grep -F -- "$password" "$work/command-lines" | head -n1)"
elif grep -q '^sign ' "$work/command-lines"; then
  pass "the password was on none of $(wc -l <"$work/command-lines") command lines of osslsigncode and openssl"
else
  fail "the recorders saw no osslsigncode sign: the check proves nothing"
fi

# ---- time-stamped by a server on loopback ---------------------------------------
cat >"$certs/tsa.cnf" <<EOF
[ tsa ]
default_tsa = tsa1
[ tsa1 ]
serial = $certs/tsa.serial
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
echo 01 >"$certs/tsa.serial"
python3 "$here/tsa_server.py" "$certs/tsa.cnf" "$certs/tsa.port" &
tsa_pid=$!
for _ in $(seq 100); do [ -s "$certs/tsa.port" ] && break; sleep 0.1; done
[ -s "$certs/tsa.port" ] || { echo "FAIL: the time-stamping server did not start"; exit 1; }
url=http://127.0.0.1:$(cat "$certs/tsa.port")
release_from_clone "$src" "$work/stamped/updater" "$work/stamped" "$rootfs" \
  UPDATER_SIGN_PFX="$certs/signing.pfx" UPDATER_SIGN_PASSWORD="$password" \
  UPDATER_SIGN_TIMESTAMP_URL="$url" no_proxy=127.0.0.1 NO_PROXY=127.0.0.1 ||
  { cat "$work/stamped/release.log"; echo "FAIL: the time-stamped release failed"; exit 1; }
unzip -q -o "$work/stamped/dist/updater-$version-windows-x86.zip" -d "$work/x/stamped"
stamped=$work/x/stamped/updater-$version-windows-x86/updater.exe
if verified=$(osslsigncode verify -CAfile "$certs/signing.pem" -TSA-CAfile "$certs/tsa.pem" \
                -in "$stamped" 2>&1) &&
   grep -q 'Timestamp Server Signature verification: ok' <<<"$verified"; then
  pass "the time-stamped exe and its time stamp verify"
else
  fail "the time stamp does not verify: $verified"
fi
osslsigncode remove-signature -in "$stamped" -out "$work/stamped-unsigned.exe" >/dev/null 2>&1 ||
  fail "osslsigncode remove-signature failed"
osslsigncode remove-signature -in "$exe" -out "$work/one-unsigned.exe" >/dev/null 2>&1 ||
  fail "osslsigncode remove-signature failed"
build=$work/stamped/build/stage-win32/bin/updater.exe
if cmp -s "$work/stamped-unsigned.exe" "$build" && cmp -s "$work/one-unsigned.exe" "$build"; then
  pass "either signed exe, its signature removed, is the unsigned build, byte for byte"
else
  fail "a signed exe with its signature removed differs from the unsigned build"
fi
cmp -s "$stamped" "$build" && fail "the time-stamped release shipped the unsigned build"
grep -q "^Signing-Time: time stamp from $url" "$work/stamped/dist/updater-$version.buildinfo" ||
  fail "the build-info does not name the time-stamping server"

finish
