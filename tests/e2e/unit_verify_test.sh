#!/usr/bin/env bash
# The systemd unit as an installation holds it, checked by `systemd-analyze verify`: the unit is
# installed with the programs into a scratch root (the unit names that root), so the check sees
# the real ExecStart binary and the unit's every key. Any remark of systemd-analyze fails the test:
# it reports unknown keys and bad values as warnings with exit status 0.
#   unit_verify_test.sh CMAKE_COMMAND BUILD_DIR
# Exit status 77 (skipped) when systemd-analyze is not installed.
set -uo pipefail
cmake_command=$1
build_dir=$2

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not installed: skipped"
  exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
if ! "$cmake_command" --install "$build_dir" --prefix "$root" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  echo "FAIL: the installation into $root failed"
  exit 1
fi
unit=$root/share/tle-automation/tle-automation.service

fail=0
check() {  # check DESCRIPTION COMMAND...: the command must succeed
  if ! "${@:2}"; then
    echo "FAIL: $1"
    fail=1
  fi
}

# The checker itself finds what it should: a misspelt key and a bad value in a copy.
sed -e 's/^NotifyAccess=main$/NotifyAcess=main/' -e 's/^WatchdogSec=.*/WatchdogSec=soon/' "$unit" \
  >"$scratch/broken.service"
broken=$(cd "$scratch" && systemd-analyze verify ./broken.service 2>&1)
check "systemd-analyze did not report a misspelt key" grep -q "NotifyAcess" <<<"$broken"
check "systemd-analyze did not report a bad value" grep -q "soon" <<<"$broken"

echo "systemd-analyze verify $unit"
output=$(cd "$scratch" && systemd-analyze verify "$unit" 2>&1)
status=$?
echo "${output:-(no remarks)}"
check "systemd-analyze verify exited with status $status" test "$status" -eq 0
check "systemd-analyze verify made remarks" test -z "$output"

# What the service relies on, as installed.
for line in "Type=notify" "NotifyAccess=main" "ExecStart=$root/bin/tle-automation "; do
  check "the unit has no line starting with '$line'" grep -q "^$line" "$unit"
done
check "the unit arms no watchdog" grep -Eq '^WatchdogSec=[1-9]' "$unit"
check "the installed daemon does not run" "$root/bin/tle-automation" --version

exit $fail
