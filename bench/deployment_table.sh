#!/usr/bin/env bash
# Runs deployment_bench over campaign start days and reference errors and prints one table row per
# combination (markdown): how often ours is ranked first, the time ratio, and the RMS of the true
# pair and of the nearest non-match at the time of ranking.
#   bench/deployment_table.sh [BUILD_DIR] [LAUNCHES]      (defaults: build, 200)
# Environment: DAYS, REF_KM, REF_N (space-separated lists) override the grid.
set -euo pipefail
case "${1:-}" in
  -h | --help)
    sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
    exit 0
    ;;
esac
BUILD_DIR=${1:-build}
LAUNCHES=${2:-200}
BENCH="$BUILD_DIR/bench/deployment_bench"
echo "| start (days) | ref. km | ref. rev/day | first | first 3 | time ratio | true-pair RMS median / p90 / max (km) | nearest non-match RMS median / p10 (km) | all non-matches median (km) |"
echo "|---|---|---|---|---|---|---|---|---|"
for days in ${DAYS:-2 4 7 14}; do
  for km in ${REF_KM:-1 3}; do
    for n in ${REF_N:-1e-5 2e-5 5e-5}; do
      out=$("$BENCH" --launches "$LAUNCHES" --start-days "$days" --ref-km "$km" --ref-n "$n")
      first=$(sed -n 's/^ranked first: .*(\(.*\)%); in the first three: \(.*\)%$/\1/p' <<<"$out")
      top3=$(sed -n 's/^ranked first: .*in the first three: \(.*\)%$/\1/p' <<<"$out")
      ratio=$(sed -n 's/^median time to identification: .*(ratio 1\/\(.*\))$/\1/p' <<<"$out")
      pair=$(sed -n 's/^true-pair RMS .*: median \(.*\) km, 90th percentile \(.*\) km, range \(.*\)-\(.*\) km$/\1 \/ \2 \/ \4/p' <<<"$out")
      near=$(sed -n 's/^nearest non-match RMS: median \(.*\) km, 10th percentile \(.*\) km; .*$/\1 \/ \2/p' <<<"$out")
      all=$(sed -n 's/^nearest non-match RMS: .*median of all non-matches \(.*\) km$/\1/p' <<<"$out")
      echo "| $days | $km | $n | $first% | $top3% | 1/$ratio | $pair | $near | $all |"
    done
  done
done
