#!/bin/bash
# The daemon's footprint, measured on the real executable against redis-server and tle-sim:
#
#   bench/footprint.sh [build dir] [idle seconds]
#
#   1. idle, small catalogue: resident memory after start-up, and CPU time over `idle seconds`
#      (default 180) of idling (run flag not set: three Redis reads and a 5 s sleep per turn),
#      extrapolated to one hour;
#   2. a 60,000-object catalogue: resident memory idle with it loaded, then while the daemon works
#      through it for HANDLE_SECONDS (default 90; candidates claimed and tested, each turn loading and
#      saving the whole catalogue), sampled every 0.1 s, and the peak (VmHWM);
#   3. SIGINT during an HTTP request that the MCS never answers: time from the signal to the exit,
#      REPEAT times (default 5).
#
# Builds tle-automation and tle-sim in the build directory (default: build-footprint, the project's
# default build type, as installed). Idle CPU time is the scheduler's on-CPU time of the daemon's
# thread (/proc/PID/task/*/schedstat, nanoseconds; the idle daemon has no other thread); CPU time
# while handling the catalogue is user + system time from /proc/PID/stat (clock ticks). Needs
# redis-server, redis-cli and python3 (for the catalogue and a free port).
set -euo pipefail
case "${1:-}" in
  -h | --help)
    sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
    exit 0
    ;;
esac

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$src/build-footprint"}
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac  # the daemon runs in another directory
idle_seconds=${2:-180}
handle_seconds=${HANDLE_SECONDS:-90}
repeat=${REPEAT:-5}
objects=60000

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" >/dev/null
fi
cmake --build "$build" --target tle-automation tle-sim -j2 >/dev/null
for tool in redis-server redis-cli python3; do
  command -v "$tool" >/dev/null || { echo "footprint: $tool is needed" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tle-footprint-XXXXXX)
pids=()
# Processes started here and still running (only these are ever signalled).
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP_WORK:-}" ] && echo "footprint: work directory kept: $work" >&2 || rm -rf "$work"
}
# Stops a process started here with SIGINT and waits for it; its exit status goes to $stopped_status.
stop_pid() {
  local rest=()
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || rest+=("$pid"); done
  pids=("${rest[@]}")
  kill -INT "$1"
  stopped_status=0
  wait "$1" || stopped_status=$?
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
now_ns() { date +%s%N; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{sum += $1} END {printf "%d\n", sum}'; }
# user + system time from /proc/PID/stat, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
mb() { awk -v kb="$1" 'BEGIN {printf "%.1f MB", kb / 1024}'; }
# Waits up to $2 seconds for the text $1 in the daemon's log file.
await_log() {
  local deadline=$(($(date +%s) + $2))
  until grep -qF -- "$1" "$work/logs/tle_automation.log" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$deadline" ]; then echo "footprint: no \"$1\" in the log" >&2; exit 1; fi
    sleep 0.05
  done
}

# Redis.
redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --daemonize no \
  --dir "$work" --logfile "$work/redis.log" &
pids+=($!)
rcli() { redis-cli -h 127.0.0.1 -p "$redis_port" "$@" >/dev/null; }
until redis-cli -h 127.0.0.1 -p "$redis_port" ping >/dev/null 2>&1; do sleep 0.05; done

# The simulated ground segment with a scenario; sets SSL_CERT_FILE, SPACETRACK_* and TLE_SIM_MCS_URL.
sim_pid=
start_sim() {
  rm -rf "$work/sim"
  "$build/tle-sim" --scenario "$1" --state-dir "$work/sim" --redis-port "$redis_port" >"$work/sim.out" 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  until [ -f "$work/sim/sim.env" ]; do sleep 0.05; done
  set -a
  . "$work/sim/sim.env"
  set +a
}
stop_sim() { stop_pid "$sim_pid"; }

daemon_pid=
start_daemon() {
  rm -rf "$work/logs"
  (cd "$work" && exec env TLE_AUTOMATION_ROOT="$work/root" "$build/tle-automation" \
    --redis-host 127.0.0.1 --redis-port "$redis_port" --mcs-url "$TLE_SIM_MCS_URL" \
    --blob "$1" --log-dir "$work/logs" 2>"$work/daemon.err") &
  daemon_pid=$!
  pids+=("$daemon_pid")
  await_log "Starting TLE automation daemon..." 120
}
stop_daemon() { stop_pid "$daemon_pid"; }
reset_redis() {
  rcli flushall
  rcli hset tle_auto:config passes_per_tle 1 confirm_wait_mins 0
}

demo="$src/tools/tle-sim/scenarios/demo.json"
mkdir -p "$work/root/config"
echo "tle-automation: $build/tle-automation ($(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt"))"
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# 1. Idle with the demo catalogue (7 objects).
start_sim "$demo"
"$build/tle-sim" --scenario "$demo" --write-catalogue "$work/small.json" >/dev/null
reset_redis
start_daemon "$work/small.json"
sleep 5
idle_rss=$(rss_kb "$daemon_pid")
[ "$(ls "/proc/$daemon_pid/task" | wc -l)" -eq 1 ] || echo "footprint: the idle daemon runs more than one thread" >&2
cpu_before=$(cpu_ns "$daemon_pid")
t_before=$(now_ns)
sleep "$idle_seconds"
cpu_after=$(cpu_ns "$daemon_pid")
t_after=$(now_ns)
stop_daemon
awk -v cpu=$((cpu_after - cpu_before)) -v wall=$((t_after - t_before)) -v rss="$idle_rss" 'BEGIN {
  printf "idle (7-object catalogue): resident %.1f MB\n", rss / 1024
  printf "idle CPU time: %.1f ms in %.0f s, %.3f s per hour (%.4f%% of one CPU)\n",
         cpu / 1e6, wall / 1e9, cpu / 1e9 * 3600e9 / wall, 100 * cpu / wall
}'

# 2. The 60,000-object catalogue: the demo candidates in the middle of tested objects shaped like
# Space-Track's catalogue records.
python3 - "$work/small.json" "$src/tests/data/realdata/tle_lines.txt" "$objects" "$work/big.json" <<'EOF'
import json, sys
candidates = json.load(open(sys.argv[1]))
lines = [l.rstrip("\r\n") for l in open(sys.argv[2])]
pairs = [(a, b) for a, b in zip(lines, lines[1:]) if a.startswith("1 ") and b.startswith("2 ") and a[2:7] == b[2:7]]
filler = []
for i in range(int(sys.argv[3]) - len(candidates)):
    l1, l2 = pairs[i % len(pairs)]
    name = "OBJECT %d" % i
    filler.append({
        "NORAD_CAT_ID": str(70000 + i), "OBJECT_NAME": name, "OBJECT_ID": "2024-%03d%s" % (100 + i % 200, chr(65 + i % 26)),
        "OBJECT_TYPE": "UNKNOWN", "COUNTRY": "TBD", "LAUNCH": "2024-11-16", "SITE": "AFETR", "RCSVALUE": None,
        "DECAY": None, "PERIOD": 95.0 + (i % 700) / 101.0, "APOGEE": 500 + i % 300,
        "TLE_LINE0": "0 " + name, "TLE_LINE1": l1, "TLE_LINE2": l2,
        "tested": "skip" if i % 15 == 0 else True, "success": i % 10 == 0,
        "tx_count": 120 + i % 50, "rx_count": 3 + i % 7 if i % 10 == 0 else 0,
    })
half = len(filler) // 2
json.dump(filler[:half] + candidates + filler[half:], open(sys.argv[4], "w"), indent=2)
EOF
echo
echo "catalogue: $objects objects, $(du -m "$work/big.json" | cut -f1) MB"
reset_redis
start_daemon "$work/big.json"
sleep 5
loaded_rss=$(rss_kb "$daemon_pid")
echo "idle with the catalogue loaded: resident $(mb "$loaded_rss") (peak so far $(mb "$(hwm_kb "$daemon_pid")"))"
ticks_before=$(cpu_ticks "$daemon_pid")
rcli set automation:running 1
max_rss=0
samples=0
sum_rss=0
end=$(($(date +%s) + handle_seconds))
while [ "$(date +%s)" -lt "$end" ]; do
  rss=$(rss_kb "$daemon_pid")
  samples=$((samples + 1))
  sum_rss=$((sum_rss + rss))
  [ "$rss" -gt "$max_rss" ] && max_rss=$rss
  sleep 0.1
done
ticks_after=$(cpu_ticks "$daemon_pid")
hwm=$(hwm_kb "$daemon_pid")
saves=$(grep -c "Saved $objects objects" "$work/logs/tle_automation.log" || true)
loads=$(grep -c "Loaded $objects objects" "$work/logs/tle_automation.log" || true)
finished=$(grep -c "marked tested" "$work/logs/tle_automation.log" || true)
skips=$(grep -c "marked as skip" "$work/logs/tle_automation.log" || true)
echo "handling it for ${handle_seconds} s ($loads loads, $saves saves, $skips skipped, $finished tested):"
echo "  resident: mean $(mb $((sum_rss / samples))), highest sample $(mb "$max_rss"), peak (VmHWM) $(mb "$hwm")"
awk -v cpu=$((ticks_after - ticks_before)) -v hz="$(getconf CLK_TCK)" -v n=$((loads + saves - 1)) 'BEGIN {
  printf "  CPU time: %.2f s for %d catalogue loads and saves\n", cpu / hz, n }'
stop_daemon
stop_sim

# 3. SIGINT while the MCS holds the upload unanswered.
python3 - "$demo" "$work/stall.json" <<'EOF'
import json, sys
scenario = json.load(open(sys.argv[1]))
scenario["faults"] = {"mcs": [{"endpoint": "update", "times": 1000, "delay_ms": 600000}]}
json.dump(scenario, open(sys.argv[2], "w"), indent=2)
EOF
start_sim "$work/stall.json"
reset_redis
rcli set automation:running 1
echo
times=()
for i in $(seq "$repeat"); do
  start_daemon "$work/small.json"
  await_log "Updating HLX-4B with TLE for NORAD" 60
  sleep 1
  t0=$(now_ns)
  stop_daemon
  t1=$(now_ns)
  status=$stopped_status
  grep -qF "Done." "$work/logs/tle_automation.log" || { echo "footprint: no \"Done.\" after SIGINT" >&2; exit 1; }
  times+=("$(awk -v ns=$((t1 - t0)) 'BEGIN {printf "%.1f", ns / 1e6}')")
  echo "SIGINT during the stalled upload, run $i: exit status $status after ${times[-1]} ms"
done
printf '%s\n' "${times[@]}" | sort -n | awk '{v[NR] = $1} END {
  printf "SIGINT to exit: min %.1f ms, median %.1f ms, max %.1f ms (target: under 200 ms)\n", v[1], v[int((NR + 1) / 2)], v[NR] }'
stop_sim
