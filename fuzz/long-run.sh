#!/usr/bin/env bash
# Runs every harness of a fuzz build for a fixed time, one after another, at the
# lowest priority, and appends executions and findings per harness to a report.
# A crash does not end a harness's turn: the run starts again for the time left.
#   usage: fuzz/long-run.sh <build-dir> <minutes-each> <report-file> [harness...]
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$1
MINUTES=$2
REPORT=$3
shift 3
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for h in "$BUILD"/fuzz/*_fuzz; do names+=("$(basename "$h" _fuzz)"); done
fi

state=$BUILD/fuzz-long
mkdir -p "$state"
echo "# long fuzz runs, $MINUTES min each, started $(date -u +%FT%TZ)" >>"$REPORT"
for name in "${names[@]}"; do
  corpus=$state/corpus-$name
  mkdir -p "$corpus" "$state/artifacts-$name"
  began=$(date +%s)
  budget=$((MINUTES * 60))
  runs=0
  segments=0
  while :; do
    left=$((budget - ($(date +%s) - began)))
    [ "$left" -gt 5 ] || break
    # The binary may be relinked meanwhile; wait for it to be there again.
    for _ in $(seq 30); do [ -x "$BUILD/fuzz/${name}_fuzz" ] && break; sleep 2; done
    log=$state/$name-$segments.log
    seg_start=$(date +%s)
    nice -n 19 "$BUILD/fuzz/${name}_fuzz" -max_total_time="$left" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$state/artifacts-$name/" "$corpus" "$ROOT/fuzz/corpus/$name" \
      >"$log" 2>&1
    rc=$?
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    [ -n "$n" ] || n=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
    [ -n "$n" ] || n=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
    runs=$((runs + ${n:-0}))
    segments=$((segments + 1))
    [ "$rc" -eq 0 ] && break
    grep -m1 -E '^SUMMARY:|property broken' "$log" | sed "s|^|  $name finding: |" >>"$REPORT"
    # Crashing at once again and again (e.g. on a seed) would only spin.
    if [ $(($(date +%s) - seg_start)) -lt 10 ] && [ "$segments" -ge 3 ]; then
      echo "  $name: stopped early, crashes within seconds of every start" >>"$REPORT"
      break
    fi
  done
  took=$(($(date +%s) - began))
  findings=$(find "$state/artifacts-$name" -type f | wc -l)
  echo "$name: $runs executions in $took s, $findings findings (inputs: $state/artifacts-$name), corpus $(ls "$corpus" | wc -l) files" >>"$REPORT"
done
echo "# done $(date -u +%FT%TZ)" >>"$REPORT"
