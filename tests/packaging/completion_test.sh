#!/usr/bin/env bash
# The bash completion of tle-ctl, sourced into a plain bash and driven as bash drives it
# (COMP_WORDS, COMP_CWORD): commands, options, config fields and file names complete, and every
# command it offers is one the built console knows.
#   completion_test.sh COMPLETION_SCRIPT TLE_CTL
set -u
script=$1
ctl=$2
failures=0

# shellcheck source=/dev/null
source "$script" || { echo "FAIL: cannot source $script"; exit 1; }
[[ $(complete -p tle-ctl 2>/dev/null) == "complete -F _tle_ctl tle-ctl" ]] ||
  { echo "FAIL: no completion registered for tle-ctl"; exit 1; }

# completions "tle-ctl word word cur": what TAB offers for the last word (may be empty), sorted.
completions() {
  local line=$1
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _tle_ctl
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
  local line=$1 want=$2 got
  got=$(completions "$line")
  if [[ $got != "$want" ]]; then
    echo "FAIL: '$line<TAB>' offers '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/fixes.csv" "$work/fixes-old.csv" "$work/report.html"
mkdir "$work/reports"

expect "tle-ctl sta" "start status"
expect "tle-ctl " "catalogue config help log rank reference report retest start status stop verdict"
expect "tle-ctl --redis-port 6380 st" "start status stop"
expect "tle-ctl --redis-host" "--redis-host"
expect "tle-ctl --ver" "--version"
expect "tle-ctl config " "get set"
expect "tle-ctl config set pass" "passes_per_tle"
expect "tle-ctl config set passes_per_tle " ""
expect "tle-ctl config set passes_per_tle 3 stop_" "stop_on_success"
expect "tle-ctl config set confirm_wait_mins 0 reference_tle_line" "reference_tle_line1 reference_tle_line2"
expect "tle-ctl config get " ""
expect "tle-ctl log -" "--blob --follow --help --redis-host --redis-password --redis-port --version -f -h -n"
expect "tle-ctl report --c" "--csv"
expect "tle-ctl catalogue --l" "--launch --lock-timeout"
expect "tle-ctl retest 61894 --" "--blob --help --lock-timeout --redis-host --redis-password --redis-port --version --yes"
expect "tle-ctl help ver" "verdict"
expect "tle-ctl help status " ""
expect "tle-ctl reference --fixes $work/fix" "$work/fixes-old.csv $work/fixes.csv"
expect "tle-ctl report --html $work/re" "$work/report.html $work/reports"
expect "tle-ctl --blob $work/rep" "$work/report.html $work/reports"
# "--reference=FILE": bash splits the word at "=" (COMP_WORDBREAKS) before the function sees it.
expect "tle-ctl rank --reference = $work/fixes." "$work/fixes.csv"
expect "tle-ctl status -n " ""
expect "tle-ctl frobnicate " ""

# Every command offered is one the console accepts (help COMMAND exits 0 for a command only).
for command in $(completions "tle-ctl "); do
  if ! "$ctl" help "$command" >/dev/null 2>&1; then
    echo "FAIL: completion offers '$command', which tle-ctl does not know"
    failures=$((failures + 1))
  fi
done

if ((failures)); then
  echo "$failures completion check(s) failed"
  exit 1
fi
echo "completion checks passed"
