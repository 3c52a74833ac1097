#!/usr/bin/env bash
# Makes the UTF-8 locales that the tests under Wine switch to (Wine takes
# its code page from the Unix locale), once for a whole test run instead of
# once per case: localedef takes seconds of a core for each.
#   make_locales.sh DIR NAME...      e.g. make_locales.sh build/locales ja_JP fr_FR
# A locale already in DIR that glibc loads is kept.  One that cannot be
# made (package "locales" gives localedef its sources) is reported and left
# out; the cases that need it then try once more, and skip, or fail where
# CI is set: every other test under Wine, which waits for this one, runs.
set -u
dir=$1
shift
mkdir -p "$dir" || exit 1

loads() {  # NAME: glibc loads DIR/NAME.UTF-8 and finds UTF-8 in it
  [ "$(LOCPATH=$dir LC_ALL=$1.UTF-8 locale charmap 2>/dev/null)" = UTF-8 ] &&
    [ -z "$(LOCPATH=$dir LC_ALL=$1.UTF-8 locale charmap 2>&1 >/dev/null)" ]
}

pids=()
names=()
for name in "$@"; do
  loads "$name" && { echo "kept $dir/$name.UTF-8"; continue; }
  rm -rf "$dir/$name.UTF-8"
  localedef -i "$name" -f UTF-8 "$dir/$name.UTF-8" >"$dir/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}"
  status=$?
  name=${names[$i]}
  if loads "$name"; then
    echo "made $dir/$name.UTF-8"
  else
    echo "cannot make $name.UTF-8 (localedef status $status):"
    cat "$dir/$name.log"
  fi
done
exit 0
