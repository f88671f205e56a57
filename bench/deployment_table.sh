#!/usr/bin/env bash
# Runs deployment_bench for every launch model and prints one table row per model and reference
# (markdown): how often ours is ranked first and in the first three, its median place, the time
# ratio against catalogue order, and the RMS of the true pair and of the nearest non-match; the
# element set ranked by plain RMS, by the distance shaped like the reference's error and by the
# drift distance; for GPS fixes also the drift distance against fixes and the bound (the fixes' likelihood
# under the launch model's own catalogue error).
#   bench/deployment_table.sh [BUILD_DIR] [LAUNCHES] [-- BENCH OPTIONS...]   (defaults: build, 200)
# Environment: MODELS (space-separated) overrides the list of models; options after "--" go to
# every run (for example --seed 2 or --start-days 7).
set -euo pipefail
case "${1:-}" in
  -h | --help)
    sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
    exit 0
    ;;
esac
BUILD_DIR=${1:-build}
LAUNCHES=${2:-200}
shift $(( $# < 2 ? $# : 2 ))
[ "${1:-}" = "--" ] && shift
BENCH="$BUILD_DIR/bench/deployment_bench"
echo "| model | reference | first | first 3 | median place (catalogue order) | median days to identification (catalogue order) | time ratio | true-pair RMS median / p90 / max (km) | nearest non-match RMS median / p10 (km) |"
echo "|---|---|---|---|---|---|---|---|---|"
for model in ${MODELS:-honest honest-drag0 original}; do
  out=$("$BENCH" --launches "$LAUNCHES" --model "$model" "$@")
  first=$(sed -n 's/^ranked first: .*(\(.*\)%); in the first three: .*%$/\1/p' <<<"$out")
  top3=$(sed -n 's/^ranked first: .*in the first three: \(.*\)%$/\1/p' <<<"$out")
  places=$(sed -n 's/^median rank of our satellite: catalogue order \(.*\), ranked order \(.*\)$/\2 (\1)/p' <<<"$out")
  days=$(sed -n 's/^median time to identification: catalogue order \(.*\) days, ranked order \(.*\) days (ratio 1\/\(.*\))$/\2 (\1)/p' <<<"$out")
  ratio=$(sed -n 's/^median time to identification: .*(ratio 1\/\(.*\))$/\1/p' <<<"$out")
  pair=$(sed -n 's/^true-pair RMS .*: median \(.*\) km, 90th percentile \(.*\) km, range \(.*\)-\(.*\) km$/\1 \/ \2 \/ \4/p' <<<"$out")
  near=$(sed -n 's/^nearest non-match RMS: median \(.*\) km, 10th percentile \(.*\) km; .*$/\1 \/ \2/p' <<<"$out")
  echo "| $model | element set | $first% | $top3% | $places | $days | 1/$ratio | $pair | $near |"
  shaped=$(sed -n 's/^shaped distance: ranked first: .*(\(.*\)%); in the first three: \(.*\)%; median rank \(.*\); median time \(.*\) days (ratio 1\/\(.*\))$/\1|\2|\3|\4|\5/p' <<<"$out")
  IFS='|' read -r sfirst stop3 splace sdays sratio <<<"$shaped"
  echo "| $model | element set, shaped distance | $sfirst% | $stop3% | $splace | $sdays | 1/$sratio | | |"
  drift=$(sed -n 's/^drift distance: ranked first: .*(\(.*\)%); in the first three: \(.*\)%; median rank \(.*\); median time \(.*\) days (ratio 1\/\(.*\))$/\1|\2|\3|\4|\5/p' <<<"$out")
  IFS='|' read -r dfirst dtop3 dplace ddays dratio <<<"$drift"
  echo "| $model | element set, drift distance | $dfirst% | $dtop3% | $dplace | $ddays | 1/$dratio | | |"
  gps=$(sed -n 's/^GPS fixes: ranked first: .*(\(.*\)%); in the first three: \(.*\)%; median rank \(.*\); median time \(.*\) days (ratio 1\/\(.*\))$/\1|\2|\3|\4|\5/p' <<<"$out")
  IFS='|' read -r gfirst gtop3 gplace gdays gratio <<<"$gps"
  gpair=$(sed -n 's/^GPS fixes: true-pair RMS median \(.*\) km, max \(.*\) km; nearest non-match median \(.*\) km, min \(.*\) km$/\1 \/ - \/ \2|\3 \/ min \4/p' <<<"$out")
  echo "| $model | GPS fixes | $gfirst% | $gtop3% | $gplace | $gdays | 1/$gratio | ${gpair%%|*} | ${gpair##*|} |"
  gdrift=$(sed -n 's/^GPS fixes, drift distance: ranked first: .*(\(.*\)%); in the first three: \(.*\)%; median rank \(.*\); median time \(.*\) days (ratio 1\/\(.*\))$/\1|\2|\3|\4|\5/p' <<<"$out")
  IFS='|' read -r hfirst htop3 hplace hdays hratio <<<"$gdrift"
  echo "| $model | GPS fixes, drift distance | $hfirst% | $htop3% | $hplace | $hdays | 1/$hratio | | |"
  gbound=$(sed -n 's/^GPS fixes, bound: ranked first: .*(\(.*\)%); in the first three: \(.*\)%; median rank \(.*\); median time \(.*\) days (ratio 1\/\(.*\))$/\1|\2|\3|\4|\5/p' <<<"$out")
  IFS='|' read -r bfirst btop3 bplace bdays bratio <<<"$gbound"
  echo "| $model | GPS fixes, bound (the catalogue's error model known) | $bfirst% | $btop3% | $bplace | $bdays | 1/$bratio | | |"
done
