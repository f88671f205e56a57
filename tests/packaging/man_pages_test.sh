#!/usr/bin/env bash
# The manual pages generated from the help texts: groff reads them without a warning, and nothing
# of the help is lost on the way (every option of `PROG --help` is in PROG's page, every command of
# tle-ctl has its subsection with what `tle-ctl help COMMAND` says).
#   man_pages_test.sh MAN_DIR BIN_DIR
set -u
man_dir=$1
bin_dir=$2
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The page as text: hyphenation off so that words stay whole, runs of blanks (from adjusting the
# lines) as one.
render() {
  groff -man -Tutf8 -rHY=0 -P-cbou "$1" 2>/dev/null | sed 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g' | tr -s ' '
}

for page in "$man_dir"/man8/tle-automation.8 "$man_dir"/man1/tle-ctl.1 "$man_dir"/man1/tle-sim.1; do
  name=$(basename "$page")
  name=${name%.*}
  if [[ ! -s $page ]]; then
    fail "$page missing"
    continue
  fi
  [[ -s $page.gz ]] && zcmp -s "$page.gz" "$page" || fail "$page.gz is not $page compressed"
  warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
  [[ -z $warnings ]] || fail "groff warns about $name: $warnings"
  text=$(render "$page")
  for heading in NAME SYNOPSIS DESCRIPTION OPTIONS; do
    grep -q "^$heading\$" <<<"$text" || fail "$name has no $heading section"
  done
  grep -q "^ $name - " <<<"$text" || fail "$name's NAME line is not '$name - ...'"
  # Every option the help text names.
  for option in $("$bin_dir/$name" --help | grep -o -E '(^|[ [,|])--?[a-z][a-z-]*' | sed 's/^[ [,|]//' | sort -u); do
    grep -q -e "$option" <<<"$text" || fail "$name's page leaves out $option"
  done
done

# tle-ctl: a subsection per command, holding the command's own help.
ctl_text=$(render "$man_dir/man1/tle-ctl.1")
for command in $("$bin_dir/tle-ctl" --help | sed -n '/^Commands:/,/^$/p' | grep -o -E '^  [a-z]+' | sort -u); do
  grep -q "^ $command\$" <<<"$ctl_text" || fail "tle-ctl(1) has no subsection for $command"
  # The first words of the command's description in `help COMMAND` appear in the page.
  # (descriptions begin at column 37; a long term has its line to itself)
  first=$("$bin_dir/tle-ctl" help "$command" | grep '^  ' |
    awk 'substr($0, 36, 1) == " " && substr($0, 37, 1) != " " { print $0; exit }' | cut -c37- | awk '{print $1, $2, $3}')
  [[ -n $first ]] || fail "tle-ctl help $command shows no description"
  [[ -n $first ]] && ! grep -q -F "$first" <<<"$ctl_text" && fail "tle-ctl(1) leaves out '$first' of $command"
done

if ((failures)); then
  echo "$failures manual page check(s) failed"
  exit 1
fi
echo "manual page checks passed"
