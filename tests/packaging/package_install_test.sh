#!/usr/bin/env bash
# Installs, reinstalls, removes and purges the Debian package with dpkg in a throwaway copy of this
# machine's root file system (an overlay whose changes vanish with the test's mount namespace;
# the machine itself is not changed) and checks what each step leaves: the service user, its
# directories, the credentials' permissions, an operator's edit of the conffile kept, the daemon
# finding its credentials and log directory through the package's links, and a purge that removes
# it all. Needs root and overlay mounts; exits 77 (skipped) without them.
#   package_install_test.sh DEB_DIR
set -u
deb=$(ls "$1"/*.deb)
if [[ $(id -u) -ne 0 ]] || ! unshare -m true 2>/dev/null; then
  echo "SKIPPED: needs root and a mount namespace (unshare -m) to install into an overlay of the root file system"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/layers" "$work/root"
cp "$deb" "$work/tle-automation.deb"

# Runs in the chroot.
cat >"$work/check.sh" <<'CHECK'
#!/bin/bash
set -u
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
installed() {
  getent passwd tle-automation >/dev/null || fail "$1: no user tle-automation"
  [[ $(getent passwd tle-automation | cut -d: -f6,7) == /var/lib/tle-automation:/usr/sbin/nologin ]] ||
    fail "$1: user: $(getent passwd tle-automation)"
  for dir in /var/lib/tle-automation /var/log/tle-automation; do
    [[ $(stat -c '%U:%G %a' "$dir" 2>&1) == "tle-automation:tle-automation 750" ]] ||
      fail "$1: $dir: $(stat -c '%U:%G %a' "$dir" 2>&1)"
  done
  [[ $(stat -c '%U:%G %a' /etc/tle-automation/env 2>&1) == "root:tle-automation 640" ]] ||
    fail "$1: env: $(stat -c '%U:%G %a' /etc/tle-automation/env 2>&1)"
  [[ $(readlink /var/lib/tle-automation/.env) == /etc/tle-automation/env ]] || fail "$1: .env link"
  [[ $(tle-ctl --version) == "tle-ctl "* ]] || fail "$1: tle-ctl not on PATH"
}

# The manual-page index is not what is tested here, and rebuilding it takes most of the time.
rm -f /var/lib/man-db/auto-update
dpkg -i /tmp/tle-automation.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; }
installed "install"
# The unit as installed, with the package's paths (its program must exist for systemd to accept it).
if command -v systemd-analyze >/dev/null; then
  verify=$(systemd-analyze verify /lib/systemd/system/tle-automation.service 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [[ -z $verify ]] || fail "systemd-analyze verify says: $verify"
fi

# The daemon as the unit runs it: as the service user, through /usr/sbin, its Redis password and
# Space-Track account from the conffile through <root>/config/.env, its log in
# /var/log/tle-automation. The Redis server wants a password that only the conffile holds; with it
# the daemon gets past Redis and stops at the missing Space-Track account (exit 1).
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --bind 127.0.0.1 --port "$port" --requirepass pkg-test-pw --save '' --appendonly no \
  --daemonize yes --pidfile /tmp/redis.pid --dir /tmp --logfile /tmp/redis.log
trap '[[ -f /tmp/redis.pid ]] && kill "$(cat /tmp/redis.pid)"' EXIT
for _ in $(seq 100); do
  redis-cli -p "$port" -a pkg-test-pw --no-auth-warning ping 2>/dev/null | grep -q PONG && break
  sleep 0.05
done
echo 'REDIS_PASSWORD=pkg-test-pw' >>/etc/tle-automation/env
install -o tle-automation -g tle-automation -m 0640 /usr/share/doc/tle-automation/examples/all_objects.json.example \
  /var/lib/tle-automation/all_objects.json
runuser -u tle-automation -- /usr/sbin/tle-automation --redis-host 127.0.0.1 --redis-port "$port" >/tmp/daemon.log 2>&1
status=$?
[[ $status -eq 1 ]] || fail "daemon without a Space-Track account exited $status: $(cat /tmp/daemon.log)"
[[ -s /var/log/tle-automation/tle_automation.log ]] || fail "no log in /var/log/tle-automation: $(ls -la /var/log/tle-automation)"
[[ $(stat -c %U /var/log/tle-automation/tle_automation.log) == tle-automation ]] || fail "log not the service user's"

# The operator's edit of the conffile survives a reinstall (an upgrade).
sed -i 's/^SPACETRACK_USER=$/SPACETRACK_USER=ops@example.org/' /etc/tle-automation/env
dpkg -i /tmp/tle-automation.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i again"; }
grep -q '^SPACETRACK_USER=ops@example.org$' /etc/tle-automation/env || fail "upgrade: the operator's env replaced"
grep -q '^REDIS_PASSWORD=pkg-test-pw$' /etc/tle-automation/env || fail "upgrade: the operator's env replaced"
installed "upgrade"
[[ -f /var/lib/tle-automation/all_objects.json ]] || fail "upgrade: catalogue lost"

# Remove: the programs go; configuration, state and the user stay.
dpkg -r tle-automation >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r"; }
[[ ! -e /usr/bin/tle-ctl && ! -e /usr/lib/tle-automation ]] || fail "remove: programs left"
[[ -f /etc/tle-automation/env && -f /var/lib/tle-automation/all_objects.json ]] || fail "remove: config or state gone"
getent passwd tle-automation >/dev/null || fail "remove: user gone"

# Purge: everything of it goes.
dpkg -P tle-automation >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -P"; }
for path in /etc/tle-automation /var/lib/tle-automation /var/log/tle-automation; do
  [[ ! -e $path ]] || fail "purge: $path left: $(ls -la "$path")"
done
getent passwd tle-automation >/dev/null && fail "purge: user left"
getent group tle-automation >/dev/null && fail "purge: group left"
dpkg-statoverride --list /etc/tle-automation/env >/dev/null && fail "purge: statoverride left"
dpkg -s tle-automation >/dev/null 2>&1 && fail "purge: dpkg still knows the package"
exit $((failures > 0))
CHECK
chmod +x "$work/check.sh"

unshare -m --propagation private bash -c '
  set -e
  w=$1
  # The changes go to a tmpfs of their own: an upper layer on the lower one'"'"'s file system makes
  # renames fail (ESTALE).
  mount -t tmpfs tmpfs "$w/layers" || exit 77
  mkdir "$w/layers/upper" "$w/layers/work"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$w/layers/upper,workdir=$w/layers/work" "$w/root" || exit 77
  mount --rbind /dev "$w/root/dev"
  mount -t proc proc "$w/root/proc"
  mkdir -p "$w/root/tmp"
  mount -t tmpfs tmpfs "$w/root/tmp"
  cp "$w/tle-automation.deb" "$w/check.sh" "$w/root/tmp/"
  chroot "$w/root" /tmp/check.sh
' _ "$work"
status=$?
if [[ $status -eq 77 ]]; then
  echo "SKIPPED: no overlay mount of the root file system here"
  exit 77
fi
[[ $status -eq 0 ]] && echo "install, upgrade, remove and purge checks passed" || echo "install test failed"
exit $status
