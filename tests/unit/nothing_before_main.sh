#!/usr/bin/env bash
# Nothing of the updater runs before main(): no object of the product holds
# a static constructor, that is a section the C runtime runs before main
# (ELF .init_array and .ctors, PE .ctors, with or without a priority).  The
# sanitizers' own module constructors (.init_array.1, in the test build
# only) are theirs, not the product's.
#   nothing_before_main.sh OBJDUMP FILE...   (archives or objects)
# Prints each object that holds one; exits 1 if any does.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 OBJDUMP FILE..." >&2
  exit 2
fi
objdump=$1
shift
command -v "$objdump" >/dev/null || { echo "FAIL: no $objdump"; exit 1; }

failed=0
objects=0
for file in "$@"; do
  [ -f "$file" ] || { echo "FAIL: no $file"; failed=1; continue; }
  headers=$("$objdump" -h "$file" 2>&1) || { echo "FAIL: $objdump -h $file: $headers"; failed=1; continue; }
  found=$(awk '
    /:[ \t]+file format / { object = $1; sub(/:$/, "", object); ++objects }
    $2 ~ /^\.(init_array|ctors)(\.[0-9]+)?$/ && $2 != ".init_array.1" && $3 !~ /^0+$/ {
      print object ": " $2
    }
    END { print "objects " objects + 0 }' <<<"$headers")
  objects=$((objects + $(sed -n 's/^objects //p' <<<"$found")))
  runs=$(grep -v '^objects ' <<<"$found")
  if [ -n "$runs" ]; then
    echo "FAIL: runs before main(): $runs"
    failed=1
  fi
done
# The objects must have been read, or the check proves nothing.
[ "$objects" -gt 0 ] || { echo "FAIL: no object read"; failed=1; }
[ "$failed" -eq 0 ] && echo "ok: $objects objects, none with a static constructor"
exit "$failed"
