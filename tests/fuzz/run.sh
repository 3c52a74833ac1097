#!/usr/bin/env bash
# Runs one fuzz target for a while from its seeds and says what it saw.
#   run.sh BINARY SEEDS WORK SECONDS [WORKERS]
# WORK is emptied first; new inputs, logs and artifacts go there, never into
# SEEDS.  With WORKERS above 1 the target runs as that many parallel jobs
# sharing WORK/corpus.  Prints one summary line; exits 1 when anything was
# found (a crash, a broken property, a leak, a time-out) or the run failed.
set -u

if [ $# -lt 4 ]; then
  echo "usage: $0 BINARY SEEDS WORK SECONDS [WORKERS]" >&2
  exit 2
fi
bin=$1 seeds=$2 work=$3 seconds=$4 workers=${5:-1}
name=$(basename "$bin")
[ -x "$bin" ] || { echo "$name: no such fuzz target: $bin" >&2; exit 2; }
[ -d "$seeds" ] || { echo "$name: no seeds at $seeds" >&2; exit 2; }

bin=$(cd "$(dirname "$bin")" && pwd)/$name
seeds=$(cd "$seeds" && pwd)
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
work=$(cd "$work" && pwd)

flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
       -artifact_prefix="$work/artifacts/")
case $name in
  # The tool's output counts only up to 4096 bytes: go past that.
  owners_fuzz) flags+=(-max_len=6000) ;;
esac

cd "$work"
if [ "$workers" -gt 1 ]; then
  "$bin" "${flags[@]}" -jobs="$workers" -workers="$workers" corpus "$seeds" >main.log 2>&1
else
  "$bin" "${flags[@]}" corpus "$seeds" >fuzz-0.log 2>&1
fi
rc=$?

runs=0 cov=0 ft=0 corp=0
for log in fuzz-*.log; do
  [ -f "$log" ] || continue
  n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  runs=$((runs + ${n:-0}))
  c=$(grep -o ' cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  [ "${c:-0}" -gt "$cov" ] && cov=$c
  f=$(grep -o ' ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  [ "${f:-0}" -gt "$ft" ] && ft=$f
done
corp=$(find corpus -type f | wc -l)
seedCount=$(find "$seeds" -type f | wc -l)

found=$(find artifacts -type f ! -name 'slow-unit-*' | sort)
if [ -n "$found" ]; then
  echo "$name: $runs runs, cov $cov, ft $ft, $seedCount seeds + $corp new inputs; FOUND:"
  for f in $found; do echo "  $work/$f"; done
  grep -h -A3 -E '\*\*\* property violated|ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error:' \
    fuzz-*.log 2>/dev/null | head -40 | sed 's/^/    /'
  exit 1
fi
if [ "$workers" -le 1 ] && [ $rc -ne 0 ]; then
  echo "$name: the run failed (exit $rc); see $work/fuzz-0.log"
  tail -20 fuzz-0.log | sed 's/^/    /'
  exit 1
fi
if [ "$runs" -eq 0 ]; then
  echo "$name: no input was run; see the logs in $work"
  exit 1
fi
echo "$name: $runs runs, cov $cov, ft $ft, $seedCount seeds + $corp new inputs; nothing found"
