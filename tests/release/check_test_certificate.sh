#!/usr/bin/env bash
# The commands docs/release.md gives for a throwaway certificate, run as
# they stand in a folder of their own on a copy of the build's updater.exe:
# they must make a certificate the release would take (a code-signing
# extended key usage, digital signature among its key usages), sign the
# exe and verify the signature.
#   check_test_certificate.sh SOURCE_DIR UPDATER_EXE WORK_DIR
set -u
src=$1 exe=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_signing_tools
[ -f "$exe" ] || { echo "FAIL: no $exe"; exit 1; }
rm -rf "$work"
mkdir -p "$work"
cp "$exe" "$work/updater.exe"
# The sh block under the section's heading.
sed -n '/^### A certificate to try it with$/,/^## /p' "$src/docs/release.md" |
  sed -n '/^```sh$/,/^```$/{/^```/d;p}' >"$work/commands.sh"
[ -s "$work/commands.sh" ] || { echo "FAIL: docs/release.md has no sh block under 'A certificate to try it with'"; exit 1; }
if (cd "$work" && bash -e commands.sh) >"$work/run.log" 2>&1; then
  pass "the documented commands ran: $(grep -c . "$work/commands.sh") lines"
else
  cat "$work/run.log"
  fail "the documented commands failed"
fi
extensions=$(openssl x509 -in "$work/test.pem" -noout -ext extendedKeyUsage,keyUsage 2>/dev/null)
grep -q 'Code Signing' <<<"$extensions" && grep -q 'Digital Signature' <<<"$extensions" &&
  pass "the certificate can sign code, as the release asks" ||
  fail "the certificate lacks code signing or digital signature: $extensions"
osslsigncode verify -CAfile "$work/test.pem" -in "$work/signed.exe" >/dev/null 2>&1 &&
  pass "the signed exe verifies against the certificate" || fail "the signed exe does not verify"
osslsigncode verify -in "$work/updater.exe" >/dev/null 2>&1 &&
  fail "the unsigned copy verifies: the check proves nothing"
finish
