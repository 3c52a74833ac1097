#!/usr/bin/env bash
# The manifest tool end to end, as a publisher and a run use it: the tool
# writes a release folder's manifest, Debian's minisign makes the keys and
# signs it, and the check (tests/unit/manifest_check.cpp, over
# files/signature and files/manifest) takes the folder as signed and
# refuses it after each change a second user or a broken download could
# make.  The tool's hashes, sizes and modes are held to b2sum's and stat's.
#   manifest_tool_test.sh [--wine] TOOL CHECK
# With --wine, TOOL and CHECK are MinGW's builds, run under Wine (in the
# prefix wine_prefix.sh run gives), on the same folders by their Z: paths.
set -u

wine=0
if [ "${1:-}" = --wine ]; then wine=1; shift; fi
[ $# -eq 2 ] || { echo "usage: $0 [--wine] TOOL CHECK" >&2; exit 2; }
tool=$1 check=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The byte at an offset of a file turned into another (its complement): a
# fixed byte written there would change nothing where the file already
# held it.
flip_byte() {  # file, offset
  local byte
  byte=$(od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' ')
  printf "\\$(printf %03o $((byte ^ 255)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

if ! command -v minisign >/dev/null; then
  if [ "${CI:-}" = true ]; then echo "no minisign (Debian package minisign)"; exit 1; fi
  echo "SKIP: no minisign (Debian package minisign)"; exit 0
fi

work=$(mktemp -d /tmp/manifest_tool_test.XXXXXX)
trap 'rm -rf "$work"' EXIT

windows_path() { local p="Z:$1"; echo "${p//\//\\}"; }
run_tool() {  # folder
  if [ $wine = 1 ]; then wine "$tool" "$(windows_path "$1")" 2>&1 | tr -d '\r'
  else "$tool" "$1" 2>&1; fi
  return "${PIPESTATUS[0]}"
}
run_check() {  # key, folder
  if [ $wine = 1 ]; then wine "$check" "$(windows_path "$1")" "$(windows_path "$2")" 2>/dev/null | tr -d '\r'
  else "$check" "$1" "$2"; fi
}

minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null 2>&1 &&
  minisign -G -W -p "$work/other.pub" -s "$work/other.sec" >/dev/null 2>&1 ||
  { echo "FAIL: minisign -G"; exit 1; }

# A release: a program, a read-only file, a folder with a library, a file
# whose name has blanks and one outside ASCII, an empty file and folder;
# natively also a link.
release=$work/release
mkdir -p "$release/lib/empty folder"
head -c 300000 /dev/urandom >"$release/app"
chmod 755 "$release/app"
printf 'settings\n' >"$release/defaults.ini"
chmod 444 "$release/defaults.ini"
head -c 5000 /dev/urandom >"$release/lib/libapp.so.1"
printf 'read me' >"$release/lib/read me.txt"
printf 'é' >"$release/lib/café.txt"
: >"$release/lib/empty"
[ $wine = 1 ] || ln -s libapp.so.1 "$release/lib/libapp.so"

said=$(run_tool "$release") || fail "the tool refused the release: $said"
manifest=$release/updater-manifest.txt
[ -f "$manifest" ] || { echo "FAIL: no manifest written: $said"; exit 1; }

# ---- the manifest holds what b2sum and stat see, entry by entry --------------
expected=$( (cd "$release" && find . -mindepth 1 ! -name updater-manifest.txt | wc -l) )
listed=$(($(wc -l <"$manifest") - 1))
[ "$listed" = "$expected" ] || fail "the manifest lists $listed entries, the folder holds $expected"
[ "$(head -n 1 "$manifest")" = "updater manifest 1" ] || fail "heading: $(head -n 1 "$manifest")"
while IFS=' ' read -r kind size mode hash path; do
  full=$release/$path
  case $kind in
    f) [ -f "$full" ] && [ ! -L "$full" ] || fail "$path: not a file"
       [ "$hash" = "$(b2sum "$full" | cut -d' ' -f1)" ] || fail "$path: hash is not b2sum's"
       [ "$size" = "$(stat -c %s "$full")" ] || fail "$path: size $size" ;;
    d) [ -d "$full" ] && [ "$hash" = - ] && [ "$size" = 0 ] || fail "$path: not a folder" ;;
    l) [ -L "$full" ] || fail "$path: not a link"
       target=$(readlink "$full")
       [ "$hash" = "$(printf '%s' "$target" | b2sum | cut -d' ' -f1)" ] || fail "$path: target's hash" ;;
    *) fail "kind $kind" ;;
  esac
  if [ $wine = 0 ]; then
    [ "$mode" = "$(stat -c %a "$full")" ] || [ "$kind" = l ] || fail "$path: mode $mode"
  else
    case $kind/$path in
      f/defaults.ini) [ "$mode" = 444 ] || fail "$path: mode $mode under Wine, not read-only" ;;
      f/*) [ "$mode" = 644 ] || fail "$path: mode $mode under Wine" ;;
      d/*) [ "$mode" = 755 ] || fail "$path: mode $mode under Wine" ;;
    esac
  fi
done < <(tail -n +2 "$manifest")
# Sorted by bytes, and the same again for the same folder.
tail -n +2 "$manifest" | cut -d' ' -f5- | LC_ALL=C sort -c 2>/dev/null || fail "not sorted by path"
cp "$manifest" "$work/first"
run_tool "$release" >/dev/null || fail "the tool's second run"
cmp -s "$manifest" "$work/first" || fail "a second run wrote another manifest"

minisign -S -s "$work/key.sec" -m "$manifest" -t 'version=2.0.0' >/dev/null 2>&1 ||
  { echo "FAIL: minisign -S"; exit 1; }
printf 'other' >"$work/other"
minisign -S -s "$work/key.sec" -m "$work/other" -t 'version=2.0.0' >/dev/null 2>&1
signature=$release/updater-manifest.txt.minisig

# ---- what befalls the folder after it was signed ------------------------------
# name | change (run in the folder's copy) | what the check says
cases=(
  "Signed|:|good version 2.0.0"
  "ByteFlipped|flip_byte lib/libapp.so.1 100|refused: an entry's bytes are not the ones signed: lib/libapp.so.1"
  "FileCut|truncate -s 4999 lib/libapp.so.1|refused: an entry's size differs: lib/libapp.so.1"
  "EmptyFileFilled|printf x >lib/empty|refused: an entry's size differs: lib/empty"
  "EntryAdded|printf x >lib/plugin.so|refused: an entry is not listed: lib/plugin.so"
  "FolderAdded|mkdir extra|refused: an entry is not listed: extra"
  "EntryRemoved|rm 'lib/read me.txt'|refused: an entry listed is missing: lib/read me.txt"
  "EmptyFolderRemoved|rmdir 'lib/empty folder'|refused: an entry listed is missing: lib/empty folder"
  "FileForAFolder|rmdir 'lib/empty folder' && printf x >'lib/empty folder'|refused: an entry is of another kind: lib/empty folder"
  "ReadOnlyMadeWritable|chmod 644 defaults.ini|refused: an entry's mode differs: defaults.ini"
  "ManifestEdited|sed -i 's/ lib\$/ lib2/' updater-manifest.txt|refused: the file is not the one signed"
  "ManifestLineAdded|echo 'f 1 644 $(printf x | b2sum | cut -d' ' -f1) x' >>updater-manifest.txt|refused: the file is not the one signed"
  "SignedByAnotherKey|minisign -S -s '$work/other.sec' -m updater-manifest.txt -t version=2.0.0 >/dev/null 2>&1|refused: signed by another key"
  "SignatureOfAnotherFile|cp '$work/other.minisig' updater-manifest.txt.minisig|refused: the file is not the one signed"
  "NoSignature|rm updater-manifest.txt.minisig|refused: no signature"
  "NoManifest|rm updater-manifest.txt|refused: no manifest"
  "NoVersionSigned|minisign -S -s '$work/key.sec' -m updater-manifest.txt -t 'release two' >/dev/null 2>&1|refused: no version"
  "ResignedHigher|minisign -S -s '$work/key.sec' -m updater-manifest.txt -t 'version=2.1.0' >/dev/null 2>&1|good version 2.1.0"
)
if [ $wine = 0 ]; then
  cases+=(
    "ProgramNotExecutable|chmod 644 app|refused: an entry's mode differs: app"
    "LinkRetargeted|ln -sfn 'read me.txt' lib/libapp.so|refused: an entry's bytes are not the ones signed: lib/libapp.so"
    "LinkForAFile|rm lib/libapp.so.1 && ln -s ../app lib/libapp.so.1|refused: an entry is of another kind: lib/libapp.so.1"
  )
fi
for row in "${cases[@]}"; do
  name=${row%%|*} rest=${row#*|}
  change=${rest%|*} expect=${rest##*|}
  folder=$work/case-$name
  cp -a "$release" "$folder"
  (cd "$folder" && eval "$change") || fail "$name: the change failed"
  got=$(run_check "$work/key.pub" "$folder")
  if [ "$got" = "$expect" ]; then echo "ok: $name"; else fail "$name: got '$got', expected '$expect'"; fi
  chmod -R u+w "$folder"
  rm -rf "$folder"
done
# A key that is no key.
printf 'untrusted comment: x\nnot a key\n' >"$work/bad.pub"
got=$(run_check "$work/bad.pub" "$release")
[ "$got" = "refused: no key" ] && echo "ok: BadKey" || fail "BadKey: got '$got'"

# ---- what the tool refuses to list ----------------------------------------------
refusals=("Fifo|mkfifo pipe" "SetUserId|chmod 4755 app" "Backslash|touch 'a\\b'" "Colon|touch 'a:b'")
if [ $wine = 0 ]; then
  for row in "${refusals[@]}"; do
    name=${row%%|*} change=${row#*|}
    folder=$work/refuse-$name
    cp -a "$release" "$folder"
    rm -f "$folder/updater-manifest.txt"
    (cd "$folder" && eval "$change")
    if said=$(run_tool "$folder"); then fail "tool $name: listed ($said)"
    elif [ -e "$folder/updater-manifest.txt" ]; then fail "tool $name: a manifest written"
    else echo "ok: tool refuses $name: $said"; fi
    chmod -R u+w "$folder"; rm -rf "$folder"
  done
fi
said=$(run_tool "$work/no such folder") && fail "the tool listed a missing folder: $said"

[ $failures = 0 ] || { echo "$failures failed"; exit 1; }
echo "all passed"
