#!/usr/bin/env bash
# The Debian package as built: exactly the expected files and links with their owners and modes,
# the control fields (dependencies from dpkg-shlibdeps among them), the conffile, the maintainer
# scripts, and programs that run from the unpacked tree.
#   package_contents_test.sh DEB_DIR VERSION
set -u
deb=$(ls "$1"/*.deb)
version=$2
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# --- Files: every file and link, none more, none less (directories aside).
expected="/etc/tle-automation/env
/lib/systemd/system/tle-automation.service
/usr/bin/tle-ctl -> ../lib/tle-automation/bin/tle-ctl
/usr/bin/tle-sim -> ../lib/tle-automation/bin/tle-sim
/usr/lib/tle-automation/bin/tle-automation
/usr/lib/tle-automation/bin/tle-ctl
/usr/lib/tle-automation/bin/tle-sim
/usr/lib/tle-automation/config -> /var/lib/tle-automation
/usr/lib/tle-automation/logs -> /var/log/tle-automation
/usr/sbin/tle-automation -> ../lib/tle-automation/bin/tle-automation
/usr/share/bash-completion/completions/tle-ctl
/usr/share/doc/tle-automation/changelog.gz
/usr/share/doc/tle-automation/copyright
/usr/share/doc/tle-automation/examples/all_objects.json.example
/usr/share/man/man1/tle-ctl.1.gz
/usr/share/man/man1/tle-sim.1.gz
/usr/share/man/man8/tle-automation.8.gz"
listing=$(dpkg-deb -c "$deb") || { echo "FAIL: dpkg-deb -c $deb"; exit 1; }
actual=$(awk '$1 !~ /^d/ { $1=$2=$3=$4=$5=""; sub(/^ +/, ""); sub(/^\./, ""); print }' <<<"$listing" | sort)
if [[ $actual != "$(sort <<<"$expected")" ]]; then
  fail "the package's files differ from the expected list:"
  diff <(sort <<<"$expected") <(echo "$actual")
fi
# Owners and modes: everything root's; programs executable; nothing else executable or writable by
# others (the credentials file is shipped empty; postinst narrows its mode before it is filled in).
while read -r mode owner _ _ _ path _; do
  path=${path#.}
  [[ $owner == root/root ]] || fail "$path belongs to $owner"
  case $mode in
    l*) continue ;;
    d*) [[ $mode == drwxr-xr-x ]] || fail "directory $path has mode $mode" ;;
    *)
      case $path in
        /usr/lib/tle-automation/bin/*) want=-rwxr-xr-x ;;
        *) want=-rw-r--r-- ;;
      esac
      [[ $mode == "$want" ]] || fail "$path has mode $mode, expected $want"
      ;;
  esac
done <<<"$listing"

# --- Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == tle-automation ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), expected $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Section) == admin ]] || fail "Section: $(field Section)"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ -n $(field Description) ]] || fail "no Description"
depends=$(field Depends)
# dpkg-shlibdeps found the libraries the programs link; adduser for postinst.
for dep in adduser libc6 libstdc++6 libcurl4 libhiredis; do
  found=
  IFS=',' read -r -a entries <<<"$depends"
  for entry in "${entries[@]}"; do
    entry=${entry# }
    [[ $entry == "$dep"* ]] && found=1
  done
  [[ -n $found ]] || fail "Depends lacks $dep: $depends"
done
grep -q -E '\(>= [0-9]' <<<"$depends" || fail "Depends has no versioned library dependency: $depends"

# --- Conffiles and maintainer scripts.
[[ $(dpkg-deb -I "$deb" conffiles) == /etc/tle-automation/env ]] ||
  fail "conffiles: '$(dpkg-deb -I "$deb" conffiles)'"
info=$(dpkg-deb -I "$deb")
for script in postinst prerm postrm; do
  grep -q -E "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script +#!/bin/sh" <<<"$info" ||
    fail "$script missing or not executable: $info"
  dpkg-deb -I "$deb" "$script" | sh -n || fail "$script is not valid sh"
done

# --- The unpacked tree: the unit names the installed program, the programs run through the links,
# the changelog is of this version.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
unit=$tree/lib/systemd/system/tle-automation.service
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[[ $exec_start == /usr/lib/tle-automation/bin/tle-automation ]] || fail "ExecStart names '$exec_start'"
grep -q -F '@' "$unit" && fail "unit keeps an unconfigured @VARIABLE@: $(grep -F '@' "$unit")"
for program in usr/bin/tle-ctl usr/bin/tle-sim usr/sbin/tle-automation; do
  name=$(basename "$program")
  [[ -e $tree/usr/share/man/man1/$name.1.gz || -e $tree/usr/share/man/man8/$name.8.gz ]] ||
    fail "$name has no manual page"
done
[[ $("$tree/usr/bin/tle-ctl" --version) == "tle-ctl $version" ]] || fail "unpacked tle-ctl --version"
"$tree/usr/bin/tle-ctl" help status | grep -q "status --json" || fail "unpacked tle-ctl help status"
"$tree/usr/sbin/tle-automation" --help | grep -q -- "--redis-host" || fail "unpacked tle-automation --help"
# Stripped: no debug sections in the programs.
for program in "$tree"/usr/lib/tle-automation/bin/*; do
  if readelf -S "$program" | grep -q '\.debug_info'; then fail "$program is not stripped"; fi
done
changelog_version=$(zcat "$tree/usr/share/doc/tle-automation/changelog.gz" | sed -n '1s/^tle-automation (\([^)]*\)).*/\1/p')
[[ $changelog_version == "$version" ]] ||
  fail "the changelog's newest entry is $changelog_version, the package $version (packaging/debian/changelog)"

if ((failures)); then
  echo "$failures package check(s) failed"
  exit 1
fi
echo "package checks passed: $deb"
