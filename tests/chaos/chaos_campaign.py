#!/usr/bin/env python3
"""A chaos campaign: the real tle-automation against tle-sim and a private redis-server on loopback,
under a seeded random schedule of faults, judged by invariants that must hold whatever happened.

  chaos_campaign.py --bin BUILD_DIR --short              fixed seeds, about 2 minutes (CTest)
  chaos_campaign.py --bin BUILD_DIR --seeds 100 --minutes 60
                                                         soak: seeds 1.. until N seeds or M minutes
  chaos_campaign.py --bin BUILD_DIR --seed 7             one seed, its full campaign

Each seed builds a launch of >= 50 candidates (most claimed, one answering, the rest silent), a
catalogue with fields the daemon does not own, a scenario with Space-Track and MCS faults at random
request numbers, and a schedule of faults at random moments: the daemon killed (SIGKILL), stopped
(SIGINT, SIGTERM) and restarted; redis-server restarted with and without its data, and paused
(unreachable); the run flag withdrawn and set again; a configuration change; console writes racing
the daemon (`tle-ctl catalogue --launch` merging objects Space-Track lists but the catalogue lacks,
`tle-ctl retest` of an object already tested), with a short lock time-out. The seed fixes the
launch and the schedule; the moments the faults hit depend on real time, so a failure names both
the seed and the schedule as it was applied.

Python 3 with the standard library only: the driver spends its time waiting on processes and
sampling two keys, and a Redis client of 40 lines (RESP over a socket) is all it needs.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone

SATELLITE_SERIAL = "HLX-4B"
# Fields the daemon writes into a test object; every other field must stay byte for byte.
OWNED_FIELDS = {"tested", "success", "tx_count", "rx_count", "TLE_LINE0", "TLE_LINE1", "TLE_LINE2"}
HTTP_TIMEOUT_S = 60  # the daemon's whole-request time-out
MISMATCH_REUPLOADS = 3  # the operator's mismatch_reuploads
LOS_GRACE_S = 0.5    # a ping this close after a LOS may belong to the pass that ended or the next
# The simulator stamps a request's arrival once it has read it: a few milliseconds after the daemon's
# limiter took the time. Requests closer than this to the window's edge are not counted as inside it.
RATE_SLACK_S = 0.1

# Console writes racing the daemon: `tle-ctl catalogue --launch` merging the launch's objects that
# Space-Track lists but the catalogue leaves out, and `tle-ctl retest` of an object already tested.
CONSOLE_WRITE_FAULTS = ["console_merge", "console_retest"]
LAUNCH = "2024-205"
# The fields `tle-ctl catalogue` writes into a new object, in its order.
MERGED_FIELDS = ["NORAD_CAT_ID", "OBJECT_NAME", "OBJECT_ID", "OBJECT_TYPE", "TLE_LINE0", "TLE_LINE1", "TLE_LINE2"]
CONSOLE_LOCK_TIMEOUTS_S = [0, 1, 2, 5]  # --lock-timeout of the console's writes
CONSOLE_HTTP_TIMEOUT_S = 10             # TLE_HTTP_REQUEST_TIMEOUT of the console
# How long the campaign waits for one console command: its lock time-out, a login and a query with
# their time-outs, one minute of the Space-Track request limit (the console waits, announced, when
# the daemon filled the minute, or when a clock stepped back left request times in the future, which
# then count as sent at once), and a margin. A command still running then is killed and reported.
SPACETRACK_MINUTE_S = 60
CONSOLE_PATIENCE_S = max(CONSOLE_LOCK_TIMEOUTS_S) + 3 * CONSOLE_HTTP_TIMEOUT_S + SPACETRACK_MINUTE_S + 10

DAEMON_FAULTS = ["daemon_kill", "daemon_int", "daemon_term"]
REDIS_FAULTS = ["redis_restart_keep", "redis_restart_wipe", "redis_pause"]
OPERATOR_FAULTS = ["run_flag_toggle", "config_change"]
# The ping plug-in's counters lost in the middle of a pass (as a Redis restored from an older snapshot
# or restarted without its data would lose them), and the machine's clock stepped back by minutes.
COUNTER_FAULTS = ["ping_counters_deleted"]
CLOCK_FAULTS = ["clock_step_back"]
SCHEDULED_FAULTS = DAEMON_FAULTS + REDIS_FAULTS + OPERATOR_FAULTS + CONSOLE_WRITE_FAULTS + COUNTER_FAULTS + \
    CLOCK_FAULTS
# Faults after which the plug-in's counters start again from nothing.
COUNTER_RESET_FAULTS = ["ping_counters_deleted", "redis_restart_wipe"]
# Daemon log lines written right after the daemon read the ping counters.
COUNTER_READING_RE = re.compile(r"Pass starting! Baseline|IN_PASS: TX=|Pass complete! This pass:")

# Set by SIGINT/SIGTERM: the seed in progress is cut short, everything it started is stopped.
INTERRUPTED = threading.Event()


class Interrupted(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# A minimal Redis client (RESP over TCP), enough for GET/SET/HSET/PING/SHUTDOWN/LRANGE.

class RedisError(Exception):
    pass


class Redis:
    def __init__(self, port, password, timeout=2.0):
        self.port, self.password, self.timeout = port, password, timeout
        self.sock = None
        self.buf = b""

    def close(self):
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
        self.sock = None
        self.buf = b""

    def _connect(self):
        self.close()
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout)
        if self.password:
            self._send(["AUTH", self.password])
            self._read()

    def _send(self, args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        self.sock.sendall(out)

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RedisError("connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _read(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise RedisError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise RedisError("connection closed")
                self.buf += chunk
            data, self.buf = self.buf[:n], self.buf[n + 2:]
            return data.decode("utf-8", "replace")
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._read() for _ in range(n)]
        raise RedisError("bad reply %r" % line)

    def cmd(self, *args):
        # A connection left over from a restarted server fails once: one more try on a new one.
        for attempt in (0, 1):
            reused = self.sock is not None
            try:
                if self.sock is None:
                    self._connect()
                self._send(list(args))
                return self._read()
            except (OSError, RedisError) as e:
                self.close()
                if attempt == 1 or not reused or isinstance(e, RedisError) and not str(e).startswith("connection"):
                    raise RedisError(str(e))


# ---------------------------------------------------------------------------------------------
# The launch: candidates, catalogue and scenario.

def check_digit(line68):
    return str(sum(int(c) if c.isdigit() else (1 if c == "-" else 0) for c in line68) % 10)


def element_lines(norad, i):
    n = "%05d" % norad
    l1 = "1 %sU 24205B   24321.%08d  .00016192  00000+0  88598-3 0  999" % (n, 43309540 + i * 1111)
    l2 = "2 %s  97.4744  33.5191 0013686 259.8520 %8.4f 15.14253193   76" % (n, 100.1168 + i * 0.37 % 200)
    assert len(l1) == 68 and len(l2) == 68, (l1, l2)
    return l1 + check_digit(l1), l2 + check_digit(l2)


def build_launch(rng, short, n_candidates):
    """Candidates in catalogue order: (norad_id, kind) with kind 'ours', 'silent' or a claimed type."""
    n_unknown = rng.randint(6, 9)
    kinds = ["silent"] * (n_unknown - 1) + ["ours"]
    kinds += [rng.choice(["PAYLOAD", "DEBRIS", "ROCKET BODY"]) for _ in range(n_candidates - n_unknown)]
    rng.shuffle(kinds)
    if short:
        # The short run ends before the whole list is worked through: the answering candidate and
        # silent ones come early, so that their results are judged.
        kinds.remove("ours")
        kinds.remove("silent")
        kinds[0:0] = [rng.choice(["PAYLOAD", "DEBRIS"]), "ours", "silent"]
    base = rng.randint(70000, 89000)
    return [(str(base + i), kind) for i, kind in enumerate(kinds)]


def catalogue_objects(rng, launch):
    objects = []
    for i, (norad, kind) in enumerate(launch):
        l1, l2 = element_lines(int(norad), i)
        obj = {"NORAD_CAT_ID": norad, "INTLDES": "2024-205", "NOTE": "caf\u00e9 \u2603 #%d \"q\"\\" % i}
        obj.update({"TLE_LINE0": "0 CHAOS-%d" % i, "TLE_LINE1": l1, "TLE_LINE2": l2})
        obj["MASS_KG"] = [100.0, 1e-7, 12345678901234567890, 0.1, None][i % 5]
        obj["TAGS"] = ["rideshare", {"slot": i, "ratio": 1.5}]
        objects.append(obj)
    # Objects finished by an earlier campaign: never picked again, never changed.
    extra = int(launch[-1][0]) + 1
    l1, l2 = element_lines(extra, len(launch))
    objects.append({"NORAD_CAT_ID": str(extra), "TLE_LINE0": "0 OLD-1", "TLE_LINE1": l1, "TLE_LINE2": l2,
                    "tested": True, "success": False, "tx_count": 17, "rx_count": 0, "NOTE": "earlier"})
    l1, l2 = element_lines(extra + 1, len(launch) + 1)
    objects.append({"NORAD_CAT_ID": str(extra + 1), "TLE_LINE0": "0 OLD-2", "TLE_LINE1": l1, "TLE_LINE2": l2,
                    "tested": "skip", "NOTE": "earlier skip"})
    return objects


def late_objects(rng, launch):
    """1-3 objects of the launch that Space-Track lists but the starting catalogue leaves out (claimed
    or silent), as (norad_id, kind, scenario candidate, the object `tle-ctl catalogue` adds)."""
    late = []
    first = int(launch[-1][0]) + 3  # after the two objects finished by an earlier campaign
    for k in range(rng.randint(1, 3)):
        norad = first + k
        kind = rng.choice(["silent", "PAYLOAD", "DEBRIS"])
        l1, l2 = element_lines(norad, len(launch) + 2 + k)
        name = "CHAOS-LATE-%d" % k
        candidate = {"norad_id": str(norad), "tle": ["0 " + name, l1, l2]}
        if kind != "silent":
            candidate["object_type"] = kind
        entry = dict(zip(MERGED_FIELDS, [str(norad), name, LAUNCH + "B", "UNKNOWN" if kind == "silent" else kind,
                                         "0 " + name, l1, l2]))
        late.append((str(norad), kind, candidate, entry))
    return late


def sim_faults(rng, short):
    """Space-Track query faults and MCS faults at random request numbers (spacers let requests pass)."""
    def spacer(n):
        return {"delay_ms": 1, "times": n}

    st = []
    for _ in range(rng.randint(2, 4) if not short else 2):
        st.append(spacer(rng.randint(2, 12)))
        kind = rng.choice(["401", "500", "garbage", "truncated", "late", "stall"] if not short
                          else ["401", "500", "garbage", "late"])
        if kind in ("401", "500"):
            st.append({"status": int(kind)})
        elif kind == "garbage":
            st.append({"broken": "html"})
        elif kind == "truncated":
            st.append({"broken": "truncated"})
        elif kind == "late":
            st.append({"delay_ms": rng.randint(500, 3000)})
        else:
            st.append({"delay_ms": (HTTP_TIMEOUT_S + 2) * 1000})
    mcs = []
    endpoints = ["push", "confirm", "passes"] + ([] if short else ["update"])
    for endpoint in endpoints:
        if rng.random() < 0.6:
            mcs.append(dict(spacer(rng.randint(1, 6)), endpoint=endpoint))
            kind = rng.choice(["refuse", "html", "empty", "500", "401", "late"] + ([] if short else ["stall"]))
            fault = {"endpoint": endpoint}
            if kind == "refuse":
                fault["refuse"] = "Satellite %s is being commanded" % SATELLITE_SERIAL
            elif kind in ("html", "empty"):
                fault["broken"] = kind
            elif kind in ("500", "401"):
                fault["status"] = int(kind)
            elif kind == "late":
                fault["delay_ms"] = rng.randint(500, 3000)
            else:
                fault["delay_ms"] = (HTTP_TIMEOUT_S + 2) * 1000
            mcs.append(fault)
    return {"spacetrack": {"queries": st}, "mcs": mcs}


def build_scenario(rng, launch, objects, st_password, short):
    candidates = []
    for (norad, kind), obj in zip(launch, objects):
        c = {"norad_id": norad, "tle": [obj["TLE_LINE0"], obj["TLE_LINE1"], obj["TLE_LINE2"]]}
        if kind == "ours":
            c["ours"] = True
        elif kind != "silent":
            c["object_type"] = kind
        candidates.append(c)
    return {
        "description": "chaos campaign",
        "satellite_serial": SATELLITE_SERIAL,
        "spacetrack": {"user": "chaos-operator", "password": st_password},
        "ping": {"interval_s": 0.25, "reply_probability": 0.8, "seed": rng.randint(1, 10**9)},
        "passes": {"first_aos_s": 3, "interval_s": 5, "duration_s": 4, "count": 3},
        "candidates": candidates,
        "faults": sim_faults(rng, short),
    }


def build_schedule(rng, span_s, short):
    """(offset_s, kind, params) in time order."""
    schedule = []
    t = rng.uniform(4, 8)
    kinds = list(SCHEDULED_FAULTS)
    first = list(kinds)  # every kind once, in random order, then any
    rng.shuffle(first)
    while t < span_s:
        kind = first.pop() if first else rng.choice(kinds)
        params = {}
        if kind in DAEMON_FAULTS:
            params["down_s"] = round(rng.uniform(0.2, 4.0), 2)
        elif kind in ("redis_restart_keep", "redis_restart_wipe"):
            params["down_s"] = round(rng.uniform(0.2, 3.0), 2)
        elif kind == "redis_pause":
            params["down_s"] = round(rng.uniform(1.0, 7.0), 2)
        elif kind == "run_flag_toggle":
            params["off_s"] = round(rng.uniform(0.5, 8.0), 2)
        elif kind == "config_change":
            params["passes_per_tle"] = rng.choice([2, 3])
        elif kind in CONSOLE_WRITE_FAULTS:
            params["lock_timeout_s"] = rng.choice(CONSOLE_LOCK_TIMEOUTS_S)
        elif kind == "ping_counters_deleted":
            params["into_pass_s"] = round(rng.uniform(0.3, 3.0), 2)
        elif kind == "clock_step_back":
            # Minutes the clock was ahead before it was stepped back (under the hour the simulator's
            # certificate allows), and how long the daemon ran on that clock.
            params["ahead_min"] = rng.randint(2, 8)
            params["ahead_s"] = round(rng.uniform(4, 8) if short else rng.uniform(10, 30), 1)
        schedule.append((round(t, 2), kind, params))
        t += rng.uniform(2, 5) if short else rng.uniform(6, 20)
    return schedule


# ---------------------------------------------------------------------------------------------
# Processes.

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def libfaketime():
    """The libfaketime preload library (Debian package faketime), or None."""
    import glob
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1") + glob.glob("/usr/lib/faketime/libfaketime.so.1"))
    return found[0] if found else None


def faked_env(env, offset_s):
    """`env` for a process whose wall clock runs `offset_s` ahead (libfaketime). The monotonic clock
    stays real, as it does when a machine's clock is stepped: the programs' sleeps and time-outs,
    and libfaketime's trap with condition-variable waits on a faked monotonic clock, are untouched."""
    if not offset_s:
        return env
    env = dict(env)
    env["LD_PRELOAD"] = libfaketime()
    env["FAKETIME"] = "%+ds" % offset_s
    env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
    # A sanitized build refuses to start when a preloaded library comes before its runtime; the
    # order does not matter for the clock calls libfaketime takes over.
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env


def utc_env():
    env = dict(os.environ)
    env["TZ"] = "UTC"
    return env


class RedisServer:
    def __init__(self, workdir, password):
        self.dir = os.path.join(workdir, "redis")
        os.makedirs(self.dir, exist_ok=True)
        self.password = password
        self.port = free_port()
        self.proc = None
        self.log = open(os.path.join(workdir, "redis.log"), "ab")

    def start(self):
        args = ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--dir", self.dir, "--dbfilename", "dump.rdb",
                "--requirepass", self.password, "--daemonize", "no", "--loglevel", "warning"]
        # The password goes through a config on standard input, never the command line.
        conf = "\n".join("%s %s" % (args[i].lstrip("-"), '""' if args[i + 1] == "" else args[i + 1])
                         for i in range(1, len(args), 2)) + "\n"
        self.proc = subprocess.Popen(["redis-server", "-"], stdin=subprocess.PIPE, stdout=self.log,
                                     stderr=self.log)
        self.proc.stdin.write(conf.encode())
        self.proc.stdin.close()
        r = Redis(self.port, self.password, timeout=0.5)
        for _ in range(100):
            try:
                if r.cmd("PING") == "PONG":
                    r.close()
                    return
            except RedisError:
                time.sleep(0.05)
        raise RuntimeError("redis-server did not start on port %d" % self.port)

    def stop(self, keep_data):
        if self.proc is None:
            return
        r = Redis(self.port, self.password, timeout=2)
        try:
            r.cmd("SHUTDOWN", "SAVE" if keep_data else "NOSAVE")
        except RedisError:
            pass
        r.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        if not keep_data:
            try:
                os.remove(os.path.join(self.dir, "dump.rdb"))
            except FileNotFoundError:
                pass

    def pause(self, seconds):
        self.proc.send_signal(signal.SIGSTOP)
        time.sleep(seconds)
        self.proc.send_signal(signal.SIGCONT)


class Daemon:
    """tle-automation as systemd would run it: restarted after it ends by itself."""

    def __init__(self, exe, root, redis_port, mcs_url, env, console_path, events, fault_times):
        self.exe, self.root, self.redis_port, self.mcs_url = exe, root, redis_port, mcs_url
        self.env = env
        self.console = open(console_path, "ab")
        self.proc = None
        self.lock = threading.Lock()
        self.held_down = False
        self.events = events
        self.fault_times = fault_times
        self.alive_spans = []  # [start, end or None, clock offset s] wall times
        self.clock_offset_s = 0  # > 0: started under libfaketime, its clock that far ahead
        self.last_stop_clean = True
        self.self_exits = 0
        self.closed = False  # torn down: never started again

    def start(self):
        with self.lock:
            self._start_locked()

    def _start_locked(self):
        self.proc = subprocess.Popen([self.exe, "--redis-host", "127.0.0.1", "--redis-port", str(self.redis_port),
                                      "--mcs-url", self.mcs_url], env=faked_env(self.env, self.clock_offset_s),
                                     stdout=self.console, stderr=self.console)
        self.alive_spans.append([time.time(), None, self.clock_offset_s])

    def _ended_locked(self, status):
        self.alive_spans[-1][1] = time.time()
        self.proc = None
        self.last_stop_clean = status == 0

    def alive(self):
        with self.lock:
            return self.proc is not None and self.proc.poll() is None

    def supervise(self, restart_delay=1.0):
        """Called by the monitor: restarts a daemon that ended by itself (Redis gone for good)."""
        with self.lock:
            if self.proc is None or self.held_down or self.closed:
                return
            status = self.proc.poll()
            if status is None:
                return
            self._ended_locked(status)
            self.self_exits += 1
            self.events.append((time.time(), "daemon ended by itself (status %d)" % status))
            self.fault_times.append(time.time())
            self.held_down = True
        time.sleep(restart_delay)
        with self.lock:
            self.held_down = False
            if self.proc is None and not self.closed:
                self._start_locked()

    def stop(self, sig, wait_s=40):
        """Sends `sig` and waits for the end; returns the exit status (negative: the signal)."""
        with self.lock:
            self.held_down = True
            proc = self.proc
        if proc is None:
            return None
        try:
            proc.send_signal(sig)
        except ProcessLookupError:
            pass
        try:
            status = proc.wait(wait_s)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = proc.wait()
            self.events.append((time.time(), "daemon did not stop within %ds after signal %d" % (wait_s, sig)))
        with self.lock:
            if self.proc is proc:
                self._ended_locked(status)
        return status

    def release(self):
        with self.lock:
            self.held_down = False
            if self.proc is None and not self.closed:
                self._start_locked()


# ---------------------------------------------------------------------------------------------
# One seed.

class Campaign:
    def __init__(self, args, seed, workdir, short):
        self.args, self.seed, self.workdir, self.short = args, seed, workdir, short
        self.rng = random.Random(seed)
        self.rng_console = random.Random("console-%d" % seed)  # which object a retest takes
        self.failures = []  # (invariant, detail)
        self.checks = {}    # invariant -> times checked
        self.check_lock = threading.Lock()  # checks and failures, written from two threads
        self.injected = {}  # fault kind -> count
        self.applied = []   # (offset_s, kind, params, note) as applied
        self.events = []
        self.fault_times = []  # wall times of faults applied and of the daemon ending by itself
        self.counter_resets = []  # wall times the ping counters were lost (deleted, Redis wiped)
        # The deletions of the counters alone, the store intact: (wall, tx, rx as read just before).
        self.counter_deletions = []
        self.unseen_resets_excused = 0  # pings excused from the lower bound by such a deletion
        self.console_clock_offset_s = 0  # the console's clock, as the daemon's (clock_step_back)
        self.stop_monitor = threading.Event()
        # Candidates tested without LeafSpace confirmed to hold their orbit, after every re-upload
        # ("proceeding anyway"): a wrong result there is counted, not a failure.
        self.unconfirmed_excused = []  # (norad, "answering" / "silent")
        # Console writes: the objects a merge added (in the catalogue's order, as it wrote them),
        # the merge in progress (its objects may or may not be there yet), the accepted retests
        # (norad_id, wall time the command started) and everything the console printed.
        self.expect_lock = threading.Lock()
        self.merged = []
        self.merge_running = False
        self.retests = []
        self.console_text = ""

    # -- bookkeeping
    def check(self, name, ok, detail=""):
        # Called by the monitor thread and by the thread that applies the faults.
        with self.check_lock:
            self.checks[name] = self.checks.get(name, 0) + 1
            if not ok and all(f != (name, detail) for f in self.failures):
                self.failures.append((name, detail))
        return ok

    def count(self, kind, n=1):
        if kind.endswith("_None"):
            return  # a spacer: requests let through
        self.injected[kind] = self.injected.get(kind, 0) + n

    # -- set-up
    def setup(self):
        a = self.args
        self.st_password = "st-%016x" % self.rng.getrandbits(64)
        self.redis_password = "rp-%016x" % self.rng.getrandbits(64)
        n = a.candidates
        self.launch = build_launch(self.rng, self.short, n)
        self.objects = catalogue_objects(self.rng, self.launch)
        self.kind_of = dict(self.launch)
        self.ours = next(norad for norad, kind in self.launch if kind == "ours")
        scenario = build_scenario(self.rng, self.launch, self.objects, self.st_password, self.short)
        self.span_s = a.short_seconds - 15 if self.short else a.seed_minutes * 60 * 0.6
        self.schedule = build_schedule(self.rng, self.span_s, self.short)
        if a.calm:  # the control: the same launch without any fault
            scenario["faults"] = {}
            self.schedule = []
        # Objects catalogued after the campaign started: only a console merge brings them in.
        self.late = late_objects(random.Random("late-%d" % self.seed), self.launch)
        scenario["candidates"] += [candidate for _, _, candidate, _ in self.late]
        self.kind_of.update({norad: kind for norad, kind, _, _ in self.late})
        self.scenario = scenario

        self.root = os.path.join(self.workdir, "root")
        os.makedirs(os.path.join(self.root, "config"))
        os.makedirs(os.path.join(self.root, "logs"))
        self.catalogue_path = os.path.join(self.root, "config", "all_objects.json")
        self.initial_text = json.dumps(self.objects, indent=2)
        with open(self.catalogue_path, "w") as f:
            f.write(self.initial_text)
        with open(os.path.join(self.workdir, "scenario.json"), "w") as f:
            json.dump(scenario, f, indent=2)

        self.redis = RedisServer(self.workdir, self.redis_password)
        self.redis.start()
        self.r = Redis(self.redis.port, self.redis_password)
        self.operator_setup()

        env = utc_env()
        env["REDIS_PASSWORD"] = self.redis_password
        self.sim_dir = os.path.join(self.workdir, "sim")
        self.sim_log_path = os.path.join(self.workdir, "sim.log")
        self.sim_log = open(self.sim_log_path, "wb")
        # What the judge reads of the simulator: its events as data (the log is for people).
        self.sim_events_path = os.path.join(self.workdir, "sim_events.jsonl")
        self.sim = subprocess.Popen([os.path.join(a.bin, "tle-sim"), "--scenario",
                                     os.path.join(self.workdir, "scenario.json"), "--state-dir", self.sim_dir,
                                     "--redis-host", "127.0.0.1", "--redis-port", str(self.redis.port),
                                     "--events", self.sim_events_path],
                                    env=env, stdout=self.sim_log, stderr=subprocess.STDOUT)
        sim_env = os.path.join(self.sim_dir, "sim.env")
        for _ in range(300):
            if os.path.exists(sim_env) or self.sim.poll() is not None:
                break
            time.sleep(0.1)
        if not os.path.exists(sim_env):
            raise RuntimeError("tle-sim did not start; see %s" % self.sim_log_path)
        denv = utc_env()
        with open(sim_env) as f:
            for line in f:
                if "=" in line:
                    k, v = line.rstrip("\n").split("=", 1)
                    denv[k] = v.strip("'\"")
        denv["TLE_AUTOMATION_ROOT"] = self.root
        denv["REDIS_PASSWORD"] = self.redis_password
        self.daemon = Daemon(os.path.join(a.bin, "tle-automation"), self.root, self.redis.port,
                             denv["TLE_SIM_MCS_URL"], denv, os.path.join(self.workdir, "daemon.console.log"),
                             self.events, self.fault_times)
        self.daemon.start()
        self.t0 = time.time()
        self.passes_per_tle = 2
        self.console_env = dict(denv)
        self.console_env["TLE_HTTP_REQUEST_TIMEOUT"] = str(CONSOLE_HTTP_TIMEOUT_S)

    def operator_setup(self):
        """What an operator writes: the short configuration and the run flag (again after a wipe)."""
        for _ in range(50):
            try:
                self.r.cmd("HSET", "tle_auto:config", "confirm_wait_mins", "0", "passes_per_tle",
                           str(getattr(self, "passes_per_tle", 2)), "mismatch_reuploads", str(MISMATCH_REUPLOADS))
                self.r.cmd("SET", "automation:running", "1")
                return
            except RedisError:
                time.sleep(0.1)
        raise RuntimeError("cannot write the operator's keys")

    # -- monitor: supervision, ping flag, catalogue samples
    def monitor(self):
        r = Redis(self.redis.port, self.redis_password, timeout=0.5)
        last_catalogue = 0.0
        while not self.stop_monitor.is_set():
            self.daemon.supervise()
            alive = self.daemon.alive()
            if not alive:
                try:
                    ping = r.cmd("GET", "ping:active")
                except RedisError:
                    ping = None
                if ping == "1" and not self.daemon.alive() and self.daemon.last_stop_clean and \
                        self.daemon.proc is None:
                    self.check("ping_off_without_daemon", False,
                               "ping:active is \"1\" at %s after a clean stop (status 0), no daemon runs"
                               % self.stamp(time.time()))
                elif ping is not None:
                    self.check("ping_off_without_daemon", True)
            if time.time() - last_catalogue > 1.0:
                last_catalogue = time.time()
                self.check_catalogue(final=False)
            time.sleep(0.25)
        r.close()

    def stamp(self, wall):
        return "t+%.1fs" % (wall - self.t0)

    # -- faults
    def apply(self, offset, kind, params):
        note = ""
        began = time.time()
        if kind in DAEMON_FAULTS:
            sig = {"daemon_kill": signal.SIGKILL, "daemon_int": signal.SIGINT, "daemon_term": signal.SIGTERM}[kind]
            status = self.daemon.stop(sig)
            note = "exit status %s" % status
            time.sleep(params["down_s"])
            self.daemon.release()
        elif kind in ("redis_restart_keep", "redis_restart_wipe"):
            if kind == "redis_restart_wipe":
                self.counter_resets.append(time.time())
            self.redis.stop(keep_data=kind == "redis_restart_keep")
            time.sleep(params["down_s"])
            self.redis.start()
            if kind == "redis_restart_wipe":
                self.operator_setup()
                note = "operator wrote the configuration and the run flag again"
        elif kind == "redis_pause":
            self.redis.pause(params["down_s"])
        elif kind == "run_flag_toggle":
            self.r.cmd("SET", "automation:running", "0")
            time.sleep(params["off_s"])
            self.r.cmd("SET", "automation:running", "1")
        elif kind == "config_change":
            self.passes_per_tle = params["passes_per_tle"]
            self.r.cmd("HSET", "tle_auto:config", "passes_per_tle", str(self.passes_per_tle))
        elif kind == "ping_counters_deleted":
            note = self.delete_counters(params["into_pass_s"])
        elif kind == "clock_step_back":
            note = self.clock_step_back(params["ahead_min"] * 60, params["ahead_s"])
        else:
            note = self.apply_console_write(kind, params)
        self.count(kind)
        self.fault_times.append(began)
        self.applied.append((round(began - self.t0, 1), kind, params, note))

    def delete_counters(self, into_pass_s):
        """Deletes ping_tx and ping_rx `into_pass_s` after a pass began (pinging on, state in_pass);
        without a pass within 8 s, wherever the daemon is."""
        deadline = time.time() + 8
        in_pass = False
        while time.time() < deadline and not in_pass:
            try:
                in_pass = self.r.cmd("GET", "tle_auto:state") == "in_pass" and self.r.cmd("GET", "ping:active") == "1"
            except RedisError:
                pass
            if not in_pass:
                time.sleep(0.1)
        if in_pass:
            time.sleep(into_pass_s)
        before = [self.r.cmd("GET", "ping_tx"), self.r.cmd("GET", "ping_rx")]
        self.r.cmd("DEL", "ping_tx", "ping_rx")
        self.counter_resets.append(time.time())
        self.counter_deletions.append((self.counter_resets[-1], int(before[0] or 0), int(before[1] or 0)))
        return "%s, counters were tx=%s rx=%s" % ("in a pass" if in_pass else "no pass within 8 s", *before)

    def shift_ledger(self, seconds):
        """Moves the Space-Track request record `seconds` later, under its lock: the record a machine
        whose clock ran that far ahead all along would hold."""
        import fcntl
        path = os.path.join(self.root, "config", ".spacetrack_requests")
        fd = os.open(path + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            try:
                lines = open(path).read().split()
            except FileNotFoundError:
                return 0
            shifted = "".join("%.3f\n" % (float(t) + seconds) for t in lines if re.fullmatch(r"\d+(\.\d+)?", t))
            tmp = path + ".chaos"
            with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                f.write(shifted)
            os.replace(tmp, path)
            return len(lines)
        finally:
            os.close(fd)

    def clock_step_back(self, ahead_s, hold_s):
        """The machine's clock ran `ahead_s` ahead and is stepped back to the true time: the daemon is
        stopped (SIGTERM), the request record moved to the clock that wrote it, the daemon started
        under libfaketime (and the console's commands too), run `hold_s`, then stopped and started on
        the true clock. Whether the daemon ran on the faked clock is checked in its activity log."""
        self.daemon.stop(signal.SIGTERM)
        moved = self.shift_ledger(ahead_s)
        self.daemon.clock_offset_s = ahead_s
        self.console_clock_offset_s = ahead_s
        try:
            head = (self.r.cmd("LRANGE", "tle_auto:log", "0", "0") or [None])[0]
        except RedisError:
            head = None
        started = time.time()
        self.daemon.release()
        seen = None
        while time.time() < started + max(hold_s, 10) and seen is None:
            try:
                # The first entry written after the start: the entries before the head are new.
                entries = self.r.cmd("LRANGE", "tle_auto:log", "0", "9") or []
                new = entries[:entries.index(head)] if head in entries else entries
                if new:
                    stamp = json.loads(new[-1]).get("timestamp")
                    seen = stamp - time.time() if isinstance(stamp, (int, float)) else None
            except (RedisError, ValueError):
                pass
            if seen is None:
                time.sleep(0.2)
        self.check("clock_step_applied", clock_ahead_seen(seen, ahead_s),
                   "the daemon started under libfaketime %+d s logged %s" %
                   (ahead_s, "nothing" if seen is None else "times %+.0f s from the true time" % seen))
        time.sleep(max(0.0, started + hold_s - time.time()))
        self.daemon.stop(signal.SIGTERM)
        self.daemon.clock_offset_s = 0
        self.console_clock_offset_s = 0
        self.fault_times.append(time.time())
        self.daemon.release()
        return "record of %d requests moved %+d s; daemon clock seen %s" % (
            moved, ahead_s, "never" if seen is None else "%+.0f s" % seen)

    def console(self, *args):
        """Runs tle-ctl against the daemon's root, Redis and simulator; (status or None, stdout, stderr)."""
        cmd = [os.path.join(self.args.bin, "tle-ctl"), "--redis-host", "127.0.0.1", "--redis-port",
               str(self.redis.port)] + list(args)
        try:
            p = subprocess.run(cmd, env=faked_env(self.console_env, self.console_clock_offset_s), stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=CONSOLE_PATIENCE_S)
            status, out, err = p.returncode, p.stdout, p.stderr
        except subprocess.TimeoutExpired as e:
            status, out, err = None, e.stdout or b"", e.stderr or b""
        out, err = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
        text = "%s $ tle-ctl %s (status %s)\n%s%s" % (self.stamp(time.time()), " ".join(args), status, out, err)
        self.console_text += text
        with open(os.path.join(self.workdir, "console.log"), "a", encoding="utf-8") as f:
            f.write(text)
        self.check("console_write_bounded", status is not None,
                   "tle-ctl %s still ran after %d s: %s" % (" ".join(args), CONSOLE_PATIENCE_S, out + err))
        return status, out, err

    def read_objects(self):
        try:
            objects = json.loads(open(self.catalogue_path, encoding="utf-8").read())
            return {o.get("NORAD_CAT_ID"): o for o in objects if isinstance(o, dict)}
        except (OSError, ValueError, AttributeError, TypeError):
            return {}

    def apply_console_write(self, kind, params):
        lock_timeout = str(params["lock_timeout_s"])
        if kind == "console_merge":
            with self.expect_lock:
                self.merge_running = True
                merged_ids = {o["NORAD_CAT_ID"] for o in self.merged}
            missing = [entry for norad, _, _, entry in self.late if norad not in merged_ids]
            status, out, err = self.console("catalogue", "--launch", LAUNCH, "--yes", "--lock-timeout", lock_timeout)
            m = re.search(r"^(?:Extended|Created) .* with \d+ objects of launch %s: (.*)$" % LAUNCH, out, re.M)
            added = m.group(1).split(", ") if m and status == 0 else []
            present = self.read_objects()
            if status == 0:
                outcome = "added" if added else "nothing_new"
                self.check("merge_as_listed", added == [e["NORAD_CAT_ID"] for e in missing],
                           "tle-ctl catalogue added %s, the launch's objects missing from the catalogue were %s"
                           % (added, [e["NORAD_CAT_ID"] for e in missing]))
            else:
                outcome = "lock_timeout" if "stayed locked" in err else "failed"
                # Nothing written: none of the missing objects came in.
                self.check("refused_write_unchanged", all(e["NORAD_CAT_ID"] not in present for e in missing),
                           "tle-ctl catalogue ended with status %s (%s) but added %s" %
                           (status, err.strip(), [e["NORAD_CAT_ID"] for e in missing if e["NORAD_CAT_ID"] in present]))
                added = [e["NORAD_CAT_ID"] for e in missing if e["NORAD_CAT_ID"] in present]
            with self.expect_lock:
                self.merged += [e for e in missing if e["NORAD_CAT_ID"] in added]
                self.merge_running = False
            self.count("console_merge:%s" % outcome)
            return "%s %s" % (outcome, ",".join(added))
        # console_retest: one of the objects tested so far (the earlier campaign's stay untouched).
        judged = [norad for norad, _ in self.launch] + [o["NORAD_CAT_ID"] for o in self.merged]
        before = self.read_objects()
        tested = [n for n in judged if before.get(n, {}).get("tested") is True]
        if not tested:
            self.count("console_retest:noop")
            return "noop: nothing tested yet"
        norad = self.rng_console.choice(tested)
        began = time.time()
        status, out, err = self.console("retest", norad, "--yes", "--lock-timeout", lock_timeout)
        after = self.read_objects().get(norad, {})
        if status == 0 and "cleared" in out:
            outcome = "cleared"
            self.retests.append((norad, began))
            self.check("retest_effective", after.get("tested") is not True,
                       "tle-ctl retest %s said it cleared the result, the catalogue still has tested=%r"
                       % (norad, after.get("tested")))
        else:
            outcome = ("under_test" if "under test now" in err else "lock_timeout" if "stayed locked" in err
                       else "failed")
            results = ("tested", "success", "tx_count", "rx_count")
            self.check("refused_write_unchanged",
                       [before[norad].get(f) for f in results] == [after.get(f) for f in results],
                       "tle-ctl retest %s ended with status %s (%s) but the result changed: %s -> %s"
                       % (norad, status, err.strip(), {f: before[norad].get(f) for f in results},
                          {f: after.get(f) for f in results}))
        self.count("console_retest:%s" % outcome)
        return "NORAD %s %s" % (norad, outcome)

    def complete(self):
        try:
            objects = json.loads(open(self.catalogue_path).read())
        except (OSError, ValueError):
            return False
        return all(o.get("tested") in (True, "skip") for o in objects)

    def run(self):
        self.setup()
        mon = threading.Thread(target=self.monitor, daemon=True)
        mon.start()
        limit = self.args.short_seconds if self.short else self.args.seed_minutes * 60
        pending = list(self.schedule)
        try:
            while time.time() - self.t0 < limit:
                if INTERRUPTED.is_set():
                    raise Interrupted()
                if pending and time.time() - self.t0 >= pending[0][0]:
                    offset, kind, params = pending.pop(0)
                    try:
                        self.apply(offset, kind, params)
                    except (RedisError, OSError) as e:
                        self.events.append((time.time(), "fault %s not applied: %s" % (kind, e)))
                if not self.short and self.complete() and self.daemon.alive():
                    time.sleep(2)  # the completion turn: pinging off, run flag "0"
                    break
                time.sleep(0.2)
            self.finish()
        finally:
            self.stop_monitor.set()
            mon.join()
            self.teardown()
        self.judge()

    def finish(self):
        # Whatever the faults left behind: Redis up, then a clean stop of the daemon.
        self.stop_monitor.set()
        if self.redis.proc is None:
            self.redis.start()
        if not self.daemon.alive():
            self.daemon.release()
            time.sleep(2)
        self.final_status = self.daemon.stop(signal.SIGINT)
        self.events.append((time.time(), "final SIGINT: exit status %s" % self.final_status))
        try:
            ping = self.r.cmd("GET", "ping:active")
            self.check("ping_off_without_daemon", ping != "1" or self.final_status != 0,
                       "ping:active is \"1\" after the final clean stop")
            self.activity = self.r.cmd("LRANGE", "tle_auto:log", "0", "-1") or []
        except RedisError as e:
            self.activity = []
            self.events.append((time.time(), "final Redis read failed: %s" % e))

    def teardown(self):
        self.daemon.closed = True
        if self.daemon.alive():
            self.daemon.stop(signal.SIGINT, wait_s=20)
        if self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
            try:
                self.sim.wait(15)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()
        self.sim_log.close()
        self.r.close()
        self.redis.stop(keep_data=False)

    # -- invariants
    def check_catalogue(self, final):
        try:
            text = open(self.catalogue_path, encoding="utf-8").read()
        except OSError as e:
            self.check("catalogue_whole", False, "cannot read the catalogue: %s" % e)
            return None
        try:
            objects = json.loads(text)
        except ValueError as e:
            self.check("catalogue_whole", False, "not valid JSON at %s: %s" % (self.stamp(time.time()), e))
            return None
        ok = isinstance(objects, list) and all(isinstance(o, dict) for o in objects)
        if not self.check("catalogue_whole", ok, "not an array of objects"):
            return None
        self.check("catalogue_whole", json.dumps(objects, indent=2) == text,
                   "not in the daemon's own layout (indent 2, ASCII escapes) at %s" % self.stamp(time.time()))
        ids = [o.get("NORAD_CAT_ID") for o in objects]
        with self.expect_lock:
            # A merge adds the objects of the launch not yet there at the end, sorted by NORAD ID.
            expected_objects = self.objects + self.merged
            merging = self.merge_running
        expected = [o["NORAD_CAT_ID"] for o in expected_objects]
        pending = sorted((n for n, _, _, _ in self.late if n not in expected), key=int) if merging else []
        if pending and ids == expected + pending:
            expected_objects = expected_objects + [e for n in pending for m, _, _, e in self.late if m == n]
            expected = ids
        self.check("objects_kept", ids == expected,
                   "objects lost, duplicated or reordered: %d objects, missing %s, duplicated %s, unexpected %s"
                   % (len(ids), sorted(set(expected) - set(ids)), sorted({i for i in ids if ids.count(i) > 1}),
                      sorted(set(ids) - set(expected))))
        for before, after in zip(expected_objects, objects):
            foreign_before = [(k, json.dumps(v)) for k, v in before.items() if k not in OWNED_FIELDS]
            foreign_after = [(k, json.dumps(v)) for k, v in after.items() if k not in OWNED_FIELDS]
            if not self.check("foreign_fields_unchanged", foreign_before == foreign_after,
                              "NORAD %s: fields the daemon does not own changed: %s -> %s"
                              % (before["NORAD_CAT_ID"], foreign_before, foreign_after)):
                break
        for before, after in zip(self.objects[len(self.launch):], objects[len(self.launch):len(self.objects)]):
            self.check("objects_kept", before == after,
                       "NORAD %s, finished by an earlier campaign, was changed: %s" % (before["NORAD_CAT_ID"], after))
        return objects

    def read_sim_events(self):
        """The simulator's events (pings, MCS updates, Space-Track requests, faults), each fault
        counted in the summary by its kind."""
        seen = sim_events(read_json_lines(self.sim_events_path))
        for key in seen["fault_kinds"]:
            self.count(key)
        return seen

    def daemon_log(self):
        text = ""
        logs = os.path.join(self.root, "logs")
        for name in sorted(os.listdir(logs), reverse=True):  # .5 ... .1, then the current file
            if name.startswith("tle_automation.log"):
                with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def alive_at(self, wall):
        return any(s <= wall and (e is None or wall <= e) for s, e, _ in self.daemon.alive_spans)

    def check_journal(self, by_id):
        """The campaign journal beside the catalogue: every event once across all the kills and
        restarts, each finished test's passes adding up to its final line, and the last final of a
        tested object matching the catalogue's result."""
        path = os.path.join(os.path.dirname(self.catalogue_path), "campaign_journal.jsonl")
        if not os.path.exists(path):
            self.check("journal_once", False, "no campaign journal at %s" % path)
            return []
        lines, unreadable = read_json_lines(path, with_unreadable=True)
        for raw in unreadable:
            self.check("journal_once", False, "unreadable journal line: %r" % raw[:200])
        seen = set()
        for line in lines:
            kind, norad = line.get("kind"), line.get("norad_id")
            if kind in ("upload", "confirmation"):
                key = (kind, norad, line.get("test"), line.get("attempt"))
            elif kind == "pass":
                key = (kind, norad, line.get("pass_id") or line.get("aos"))
            elif kind == "final":
                key = (kind, norad, line.get("test"))
            else:
                key = (kind, norad)
            self.check("journal_once", key not in seen, "journal event written twice: %r" % (key,))
            seen.add(key)
        last_final = {}
        for line in lines:
            if line.get("kind") != "final":
                continue
            last_final[line["norad_id"]] = line
            passes = [p for p in lines if p.get("kind") == "pass" and p.get("norad_id") == line["norad_id"]
                      and p.get("test") == line.get("test")]
            self.check("journal_passes_add_up",
                       len(passes) == line.get("passes") and sum(p["tx"] for p in passes) == line.get("tx")
                       and sum(p["rx"] for p in passes) == line.get("rx"),
                       "NORAD %s test %s: final %r, pass lines %r" % (line["norad_id"], line.get("test"), line,
                                                                     passes))
        # The objects of this campaign (the ones the starting catalogue holds as finished were
        # tested before the journal began).
        ours = {n for n, _ in self.launch} | {o["NORAD_CAT_ID"] for o in self.merged}
        for norad, o in by_id.items():
            if norad in ours and o.get("tested") is True:
                f = last_final.get(norad)
                self.check("journal_final_matches",
                           f is not None and f.get("tx") == o.get("tx_count") and f.get("rx") == o.get("rx_count"),
                           "NORAD %s: catalogue TX=%s RX=%s, last final line %r"
                           % (norad, o.get("tx_count"), o.get("rx_count"), f))
        return lines

    def judge(self):
        objects = self.check_catalogue(final=True) or []
        sim = self.read_sim_events()
        pings, holds, st_requests = sim["pings"], sim["holds"], sim["spacetrack_arrivals"]
        self.ping_stops = sim["ping_stops"]
        log = self.daemon_log()
        # The daemon's log is read only where no data holds the fact: the moments it read the ping
        # counters (a pass's baseline and progress readings are in no journal line) and its picks
        # (the journal has no line for a pick that ended before an upload, nor a second skip line).
        readings = counter_readings(log)
        by_id = {o.get("NORAD_CAT_ID"): o for o in objects}
        journal = self.check_journal(by_id)
        tests = last_tests(journal)

        # Tested exactly once, skipped, or untested; a finished object is never picked again, unless
        # an accepted retest (started before the pick, the log's stamps are whole seconds) let it.
        judged = self.launch + [(o["NORAD_CAT_ID"], self.kind_of[o["NORAD_CAT_ID"]]) for o in self.merged]
        finished = set()
        for o in self.objects[len(self.launch):]:
            finished.add(o["NORAD_CAT_ID"])
        retests = sorted(self.retests, key=lambda r: r[1])
        stamp = 0.0
        for line in log.splitlines():
            sm = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d) ", line)
            if sm:  # the daemon runs with TZ=UTC
                stamp = datetime.strptime(sm.group(1), "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc).timestamp()
            m = re.search(r"Picked next object: NORAD (\S+)", line)
            if m and m.group(1) in finished:
                allowed = next((r for r in retests if r[0] == m.group(1) and r[1] <= stamp + 1), None)
                if allowed:
                    retests.remove(allowed)
                    finished.discard(m.group(1))
                self.check("tested_once", allowed is not None,
                           "NORAD %s picked again after it was marked tested or skipped, no retest between: %s"
                           % (m.group(1), line))
            elif m:
                self.check("tested_once", True)
            m = re.search(r"NORAD (\S+) marked (tested|as skip)", line)
            if m:
                finished.add(m.group(1))
        # A retest the daemon did not take up must still show in the catalogue.
        for norad, began in retests:
            self.check("retest_effective", by_id.get(norad, {}).get("tested") not in (True, "skip"),
                       "NORAD %s: retest at %s accepted, never picked again, the catalogue has tested=%r"
                       % (norad, self.stamp(began), by_id.get(norad, {}).get("tested")))
        for norad, kind in judged:
            o = by_id.get(norad, {})
            state = o.get("tested")
            self.check("tested_once", state in (None, False, True, "skip"),
                       "NORAD %s: tested is %r" % (norad, state))
            if state == "skip":
                self.check("skip_only_claimed", kind not in ("ours", "silent"),
                           "NORAD %s (still UNKNOWN at Space-Track) was skipped" % norad)

        # Counts against what the ping plug-in counted, passes against the passes pinged.
        for norad, kind in judged:
            o = by_id.get(norad, {})
            if o.get("tested") is not True:
                continue
            last_test = tests.get(norad, {})
            uploads = [w for w, n in holds if n == norad]
            start = uploads[-1] if uploads else float("inf")
            # The pings that the counters counted for this candidate: from its last upload to the
            # next candidate's, whatever LeafSpace held (a failed push leaves the last TLE there).
            following = [w for w, n in holds if w > start and n != norad]
            end = following[0] if following else float("inf")
            pinged = [p for p in pings if start <= p[0] < end]
            mine = [(w, rep, sure) for w, _, rep, sure, _ in pinged]
            bounds = count_bounds(mine, self.ping_stops, self.counter_resets, readings, self.counter_deletions)
            self.unseen_resets_excused += bounds["unseen_reset"]
            self.check("counts_within_pings", o.get("tx_count", 0) <= bounds["tx_max"] and
                       o.get("rx_count", 0) <= bounds["rx_max"],
                       "NORAD %s: recorded TX=%s RX=%s, the ping plug-in counted TX=%d RX=%d for it"
                       % (norad, o.get("tx_count"), o.get("rx_count"), bounds["tx_max"], bounds["rx_max"]))
            self.check("counts_not_below_pings", o.get("tx_count", 0) >= bounds["tx_min"] and
                       o.get("rx_count", 0) >= bounds["rx_min"],
                       "NORAD %s: recorded TX=%s RX=%s, the ping plug-in surely counted TX=%d RX=%d for it "
                       "(%d pings excused: %s)" % (norad, o.get("tx_count"), o.get("rx_count"), bounds["tx_min"],
                                                    bounds["rx_min"], bounds["tx_max"] - bounds["tx_min"],
                                                    bounds["excused"]))
            # The pass windows pinged: the simulator names the pass whose window holds each ping.
            windows_any, windows_alive = set(), set()
            for w, _, _, _, window in pinged:
                if window is None:
                    continue
                windows_any.add(window)
                if self.alive_at(w):
                    windows_alive.add(window)
            final = last_test.get("final")
            passes = final.get("passes") if final else None
            self.check("no_test_without_pass", bool(mine) and passes is not None and passes >= 1,
                       "NORAD %s marked tested with %s passes, %d pings" % (norad, passes, len(mine)))
            if passes is not None:
                # Without a fault during its test, passes_done is the number of pass windows pinged.
                # Each fault may shift one pass by a window: a crash leaves pinging on into the next
                # window, a late restart may start a pass too close to its LOS for a ping.
                slack = sum(1 for w in self.fault_times + sim["fault_times"] if start <= w <= end)
                # A pass the daemon joined once it had begun (as designed, any pass whose LOS is still
                # ahead) may end before the plug-in's next ping: counted, but no window of pings.
                joined_late = late_empty_passes(last_test)
                self.check("passes_match",
                           len(windows_alive) - slack <= passes <= len(windows_any) + slack + joined_late,
                           "NORAD %s: passes_done=%d, pinged in %d pass windows (%d while a daemon ran), "
                           "%d faults during its test, %d passes joined late without a ping"
                           % (norad, passes, len(windows_any), len(windows_alive), slack, joined_late))
            # LeafSpace still held another orbit, or did not say which, after every re-upload (the
            # last confirmation of its last test, at the last re-upload, not "confirmed"): the passes
            # may have been predicted from the previous candidate's orbit. A wrong result is then
            # counted, not a failure.
            unconfirmed = unconfirmed_test(last_test, MISMATCH_REUPLOADS)
            wrong = (o.get("success") is not True) if kind == "ours" else (o.get("success") is True)
            if unconfirmed and wrong:
                self.unconfirmed_excused.append((norad, "answering" if kind == "ours" else "silent"))
            elif kind == "ours":
                self.check("answering_success", o.get("success") is True,
                           "NORAD %s, the answering candidate, ended with success=%r (RX=%s)"
                           % (norad, o.get("success"), o.get("rx_count")))
            else:
                self.check("silent_no_success", o.get("success") is not True,
                           "NORAD %s, a silent candidate, ended with success=%r" % (norad, o.get("success")))
        if not self.short and self.complete():
            self.check("answering_success", by_id.get(self.ours, {}).get("tested") is True,
                       "campaign complete but the answering candidate NORAD %s is not tested" % self.ours)

        # Space-Track: at most 30 requests in any 60 s, 300 in any hour.
        worst60 = worst3600 = 0
        j = k = 0
        for i, t in enumerate(st_requests):
            while st_requests[j] <= t - (60 - RATE_SLACK_S):
                j += 1
            while st_requests[k] <= t - (3600 - RATE_SLACK_S):
                k += 1
            worst60, worst3600 = max(worst60, i - j + 1), max(worst3600, i - k + 1)
        self.check("spacetrack_rate", worst60 <= 30 and worst3600 <= 300,
                   "Space-Track saw %d requests in 60 s, %d in an hour" % (worst60, worst3600))
        self.st_requests = len(st_requests)
        self.st_busiest_minute = worst60

        # No secret in any output.
        outputs = {"sim.log": open(self.sim_log_path, encoding="utf-8", errors="replace").read(),
                   "simulator events": open(self.sim_events_path, encoding="utf-8", errors="replace").read(),
                   "daemon log": log,
                   "daemon console": open(os.path.join(self.workdir, "daemon.console.log"),
                                          encoding="utf-8", errors="replace").read(),
                   "activity log": "\n".join(self.activity), "console": self.console_text,
                   "catalogue": open(self.catalogue_path, encoding="utf-8").read(),
                   "redis.log": open(os.path.join(self.workdir, "redis.log"), errors="replace").read()}
        for name, text in outputs.items():
            for secret, what in ((self.st_password, "Space-Track password"), (self.redis_password, "Redis password")):
                self.check("no_secrets", secret not in text, "the %s appears in the %s" % (what, name))
        self.tested = sum(1 for o in objects if o.get("tested") is True)
        self.skipped = sum(1 for o in objects if o.get("tested") == "skip")


def counter_readings(log):
    """Times (whole seconds, the log's precision, UTC) of the daemon's log lines that follow a reading
    of the ping counters."""
    times = []
    for line in log.splitlines():
        if COUNTER_READING_RE.search(line):
            m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)", line)
            if m:
                times.append(datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc)
                             .timestamp())
    return sorted(times)


def unseen_resets(mine, deletions, resets, readings):
    """The pings excused by deletions of the counters that no reading could show. A deletion of
    `ping_tx ping_rx` with the store intact (`deletions`: wall, tx and rx just before it) leaves the
    daemon nothing to see but the values it reads: when the first reading after the deletion is not
    below the last one before it, the counter looks as if it had only risen, and the pass loses up to
    what the counter held at the deletion. Per counter, that reading is taken as surely not below
    when the pings surely counted between the deletion and the start of its log line's second are at
    least the counter at the deletion less the pings surely after the last reading before it (from
    the second after its log line's). A reading stamped in the deletion's second is taken as before it
    (the campaign deletes only once the pass's first reading is done). Excused then: the pings of
    this counter counted since the previous reset (or the test's start) up to the deletion, at most
    the counter's value at the deletion. Returns the indexes in `mine` excused for TX and for RX."""
    excused = {"tx": set(), "rx": set()}
    for reset, tx_at, rx_at in deletions:
        before = [r for r in readings if r <= reset]
        after = [r for r in readings if r > reset]
        if not before or not after:
            continue
        last, first_after = before[-1], after[0]
        previous = max((r for r in resets if r < reset), default=float("-inf"))
        for counter, at_reset in (("tx", tx_at), ("rx", rx_at)):
            def counted(w, replied, sure):
                return sure and (counter == "tx" or replied)
            after_reading = sum(1 for w, rep, sure in mine if counted(w, rep, sure) and last + 1 <= w <= reset)
            since_reset = sum(1 for w, rep, sure in mine if counted(w, rep, sure) and reset < w < first_after)
            if since_reset < at_reset - after_reading:
                continue  # the reading after the deletion came out lower: the daemon could see it
            lost = [i for i, (w, rep, sure) in enumerate(mine) if counted(w, rep, sure) and previous < w <= reset]
            excused[counter] |= set(lost[max(0, len(lost) - at_reset):] if at_reset > 0 else [])
    return excused["tx"], excused["rx"]


def count_bounds(mine, stops, resets, readings, deletions=()):
    """What a candidate's recorded TX/RX may be, from the pings of its test `mine` [(wall, replied,
    sure)]. At most every ping sent (an unsure one as answered: Redis may have counted it). At least
    every ping Redis surely counted, except:
    - the last ping before each time the plug-in found pinging switched off (`stops`): the daemon
      reads the counters at LOS and switches pinging off after that, so a ping counted in between
      belongs to no pass; the plug-in sees the switch at its next ping, so only that last one can be
      such a ping (with Redis paused at LOS it came 3.7 s after the LOS, seed 2);
    - after a counter reset (`resets`: the counters deleted, Redis wiped), the pings between the
      daemon's last reading of the counters before it (`readings`, whole seconds: from the start of
      that second) and the reset: the daemon credits the last value it saw, and cannot know of pings
      it never read;
    - after a deletion of the counters alone that no reading could show (`deletions`, see
      unseen_resets): up to what the counter held at the deletion, counted in "unseen_reset"."""
    excused = {"unsure": 0, "before_stop": 0, "before_reset": 0, "unseen_reset": 0}
    unseen_tx, unseen_rx = unseen_resets(mine, deletions, resets, readings)
    last_before_stop = set()
    for stop in stops:
        before = [i for i, (w, _, _) in enumerate(mine) if w <= stop]
        if before:
            last_before_stop.add(before[-1])
    lost = set()
    for reset in resets:
        last = max((r for r in readings if r <= reset), default=float("-inf"))
        lost |= {i for i, (w, _, _) in enumerate(mine) if last <= w <= reset}
    tx_min = rx_min = 0
    for i, (w, replied, sure) in enumerate(mine):
        if not sure:
            excused["unsure"] += 1
        elif i in last_before_stop:
            excused["before_stop"] += 1
        elif i in lost:
            excused["before_reset"] += 1
        elif i in unseen_tx or i in unseen_rx:
            excused["unseen_reset"] += 1
            tx_min += 0 if i in unseen_tx else 1
            rx_min += 1 if replied and i not in unseen_rx else 0
        else:
            tx_min += 1
            rx_min += 1 if replied else 0
    return {"tx_max": len(mine), "rx_max": sum(1 for _, replied, _ in mine if replied), "tx_min": tx_min,
            "rx_min": rx_min, "unseen_reset": excused["unseen_reset"],
            "excused": ", ".join("%d %s" % (n, k) for k, n in excused.items() if n) or "none"}


def clock_ahead_seen(seen_s, ahead_s):
    """Whether a daemon started `ahead_s` ahead logged times that far ahead (`seen_s`: its first
    entry's time minus the true time, None for no entry); 30 s allowed for the entry's delay."""
    return seen_s is not None and abs(seen_s - ahead_s) <= 30


def read_json_lines(path, with_unreadable=False):
    """The objects of a JSON-lines file (the simulator's events, the daemon's campaign journal). A
    torn last line (no line break yet) is not a line yet; other lines that do not read as JSON are
    left out, or returned apart with `with_unreadable`."""
    lines, unreadable = [], []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    for raw in text.split("\n")[:-1]:
        try:
            lines.append(json.loads(raw))
        except ValueError:
            unreadable.append(raw)
    return (lines, unreadable) if with_unreadable else lines


def fault_kind(given):
    """The summary's name of a scenario fault as the simulator applied it (its event's `fault`): an
    HTTP status ("HTTP500"), "garbage", "refused", "late", "stall_past_timeout" (late past the
    daemon's time-out), or None for a spacer (a normal answer 1 ms late: requests let through)."""
    if "status" in given:
        return "HTTP%d" % given["status"]
    if "broken" in given:
        return "garbage"
    if "refuse" in given:
        return "refused"
    if "expire_sessions_after_queries" in given:
        return "session_expiry"
    delay = given.get("delay_ms", 0)
    if delay <= 1:
        return None
    return "stall_past_timeout" if delay > HTTP_TIMEOUT_S * 1000 else "late"


def sim_events(events):
    """What the judge takes from the simulator's events:
    - pings: (wall, norad_id held or None, replied, sure, window) in order. An "unsure" ping (Redis
      went away with an INCR unanswered, it may have counted it) counts as answered for the upper
      bound and not at all for the lower one (sure False). `window`: the pass whose window holds the
      ping (from the previous LOS to its own), None for a ping within LOS_GRACE_S after a LOS
      (pinging is switched off a moment after LOS, and the next pass may start at once, so such a
      ping tells neither pass);
    - ping_stops: walls at which the plug-in found pinging switched off;
    - holds: (wall, norad_id) of each update the MCS accepted: the test of a candidate starts with its
      upload (the ping counters are reset right after), whether or not the push that follows
      succeeds. An update the MCS held past the daemon's time-out lands long after the daemon gave up
      on it (and maybe after it tested this candidate to the end): nobody's test starts there;
    - spacetrack_arrivals: the arrival of every Space-Track request, sorted;
    - fault_times: walls of the faults applied (spacers left out), and fault_kinds: their summary
      names ("mcs_confirm_refused", "spacetrack_HTTP500"; a spacer's ends in "_None")."""
    out = {"pings": [], "ping_stops": [], "holds": [], "spacetrack_arrivals": [], "fault_times": [],
           "fault_kinds": []}
    stalled = set()  # (path, request number) of MCS requests held past the daemon's time-out
    for e in events:
        kind = e.get("kind")
        if kind == "fault":
            what = fault_kind(e.get("fault") or {})
            if what is not None:
                out["fault_times"].append(e["at"])
            if e.get("service") == "mcs":
                out["fault_kinds"].append("mcs_%s_%s" % (e.get("path", "").rsplit("/", 1)[-1], what))
                if what == "stall_past_timeout":
                    stalled.add((e.get("path"), e.get("request")))
            else:
                out["fault_kinds"].append("spacetrack_%s" % what)
        elif kind == "ping":
            since = e.get("since_los_s")
            window = None if since is not None and since < LOS_GRACE_S else e.get("pass_id")
            outcome = e.get("outcome")
            out["pings"].append((e["at"], e.get("norad_id"), outcome != "no_reply", outcome != "unsure", window))
        elif kind == "pinging" and e.get("active") is False:
            out["ping_stops"].append(e["at"])
        elif kind == "mcs":
            if e.get("method") == "POST" and e.get("path") == "/api/tle/update" and e.get("status") == 200 and \
                    e.get("success") is True and (e.get("path"), e.get("request")) not in stalled:
                out["holds"].append((e["at"], e.get("norad_id")))
        elif kind == "spacetrack":
            out["spacetrack_arrivals"].append(e["arrived"])
    out["spacetrack_arrivals"].sort()
    return out


def last_tests(journal):
    """Each candidate's last finished test in the campaign journal: {norad_id: {"final": its final
    line, "passes": its pass lines, "confirmations": its confirmation lines}}, joined on the test's
    start (`test`)."""
    finals = {}
    for line in journal:
        if line.get("kind") == "final":
            finals[line.get("norad_id")] = line
    tests = {norad: {"final": f, "passes": [], "confirmations": []} for norad, f in finals.items()}
    for line in journal:
        t = tests.get(line.get("norad_id"))
        if t is None or line.get("test") != t["final"].get("test"):
            continue
        if line.get("kind") == "pass":
            t["passes"].append(line)
        elif line.get("kind") == "confirmation":
            t["confirmations"].append(line)
    return tests


def late_empty_passes(test):
    """Passes of a test (from last_tests) that the daemon joined after their AOS and that closed
    without a ping."""
    return sum(1 for p in test.get("passes", []) if p.get("joined_late") and p.get("tx") == 0)


def unconfirmed_test(test, reuploads):
    """Whether a test went on without LeafSpace confirmed to hold its orbit after every re-upload:
    its last confirmation, made after the last re-upload allowed, found another line 1 there
    ("mismatch") or no answer ("no_answer"). One checked again after a kill keeps its first outcome in
    the journal; only at the last re-upload does a mismatch mean the daemon went on with it."""
    confirmations = test.get("confirmations", [])
    if not confirmations:
        return False
    last = max(confirmations, key=lambda c: c.get("attempt", 0))
    return last.get("attempt", 0) >= reuploads and last.get("outcome") in ("mismatch", "no_answer")


# ---------------------------------------------------------------------------------------------

def describe(c):
    lines = ["seed %d: %d candidates, answering NORAD %s, work dir %s" % (c.seed, len(c.launch), c.ours, c.workdir),
             "  scenario faults: %s" % json.dumps(c.scenario["faults"]),
             "  schedule (planned): %s" % "; ".join("%.1fs %s %s" % (t, k, p) for t, k, p in c.schedule),
             "  applied: %s" % "; ".join("%.1fs %s %s %s" % a for a in c.applied)]
    lines += ["  event %s: %s" % (c.stamp(t), e) for t, e in c.events]
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True, help="directory holding tle-automation, tle-sim and tle-ctl")
    p.add_argument("--short", action="store_true",
                   help="fixed seeds (or those of --seed), each --short-seconds cut short, about 2 minutes")
    p.add_argument("--seeds", type=int, default=0, help="soak: run seeds 1..N (stops earlier at --minutes)")
    p.add_argument("--first-seed", type=int, default=1)
    p.add_argument("--seed", type=int, action="append", help="run this seed (repeatable)")
    p.add_argument("--minutes", type=float, default=0, help="soak: stop starting seeds after this long")
    p.add_argument("--seed-minutes", type=float, default=6, help="time cap of one seed's campaign")
    p.add_argument("--short-seconds", type=float, default=55)
    p.add_argument("--candidates", type=int, default=50)
    p.add_argument("--calm", action="store_true", help="no faults at all: the control run")
    p.add_argument("--known", action="append", default=[],
                   help="an invariant whose failures are a reported, still open fault: printed as KNOWN, "
                        "not failing the run (repeatable)")
    p.add_argument("--work", help="keep the work directories here (default: a temporary one, removed)")
    a = p.parse_args()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: INTERRUPTED.set())
    a.bin = os.path.abspath(a.bin)
    for exe in ("tle-automation", "tle-sim", "tle-ctl"):
        if not os.access(os.path.join(a.bin, exe), os.X_OK):
            sys.exit("chaos: %s/%s is missing" % (a.bin, exe))
    if shutil.which("redis-server") is None:
        sys.exit("chaos: redis-server is missing")
    if a.candidates < 50:
        sys.exit("chaos: at least 50 candidates")

    if a.short and not a.seed:
        seeds = [101, 202]
    elif a.seed:
        seeds = a.seed
    else:
        seeds = list(range(a.first_seed, a.first_seed + (a.seeds or 10**6)))
    work = a.work or tempfile.mkdtemp(prefix="tle-chaos-")
    os.makedirs(work, exist_ok=True)
    started = time.time()
    total_checks, total_faults, results, known_counts = {}, {}, [], {}
    unconfirmed_seeds = []  # seeds with a candidate tested on an unconfirmed orbit and judged wrongly
    failed = False
    for seed in seeds:
        if a.minutes and time.time() - started > a.minutes * 60:
            break
        wd = os.path.join(work, "seed-%d" % seed)
        shutil.rmtree(wd, ignore_errors=True)
        os.makedirs(wd)
        c = Campaign(a, seed, wd, a.short)
        t = time.time()
        try:
            c.run()
        except Interrupted:
            print("seed %-5d interrupted; its processes are stopped, its work directory kept: %s" % (seed, wd))
            failed = True
            break
        for k, v in c.checks.items():
            total_checks[k] = total_checks.get(k, 0) + v
        for k, v in c.injected.items():
            total_faults[k] = total_faults.get(k, 0) + v
        total_faults["daemon_ended_by_itself"] = total_faults.get("daemon_ended_by_itself", 0) + c.daemon.self_exits
        known = [f for f in c.failures if f[0] in a.known]
        c.failures = [f for f in c.failures if f[0] not in a.known]
        for name, detail in known:
            print("KNOWN [seed %d] %s: %s" % (seed, name, detail))
        for name in {name for name, _ in known}:
            known_counts[name] = known_counts.get(name, 0) + 1
        if c.unconfirmed_excused:
            unconfirmed_seeds.append(seed)
        for norad, role in c.unconfirmed_excused:
            print("NOTE [seed %d] %s NORAD %s ended with a wrong result: LeafSpace was not confirmed to hold its "
                  "TLE after every re-upload (\"proceeding anyway\")" % (seed, role, norad))
        status = "ok" if not c.failures else "FAILED"
        print("seed %-5d %-6s %5.0fs  tested %2d skipped %2d  Space-Track requests %3d (busiest 60 s %2d)"
              "  faults %3d  checks %5d  pings excused by unseen counter resets %d"
              % (seed, status, time.time() - t, c.tested, c.skipped, c.st_requests, c.st_busiest_minute,
                 sum(c.injected.values()), sum(c.checks.values()), c.unseen_resets_excused), flush=True)
        if c.failures:
            failed = True
            shown = {}
            for name, detail in c.failures:
                shown[name] = shown.get(name, 0) + 1
                if shown[name] <= 3:
                    print("FAIL [seed %d] %s: %s" % (seed, name, detail))
            for name, n in shown.items():
                if n > 3:
                    print("FAIL [seed %d] %s: %d more failures of this invariant" % (seed, name, n - 3))
            print(describe(c), flush=True)
        results.append((seed, c.failures))

    print()
    print("summary: %d seeds run in %.1f min, %d failed" % (len(results), (time.time() - started) / 60,
                                                           sum(1 for _, f in results if f)))
    print("%-34s %8s" % ("fault injected", "count"))
    for k in sorted(total_faults):
        if k.endswith("_None"):
            continue
        print("%-34s %8d" % (k, total_faults[k]))
    print("%-34s %8s %10s %10s" % ("invariant", "checks", "failed in", "known in"))
    fails = {}
    for _, fl in results:
        for name in {name for name, _ in fl}:
            fails[name] = fails.get(name, 0) + 1  # seeds that failed it
    for k in sorted(set(total_checks) | set(fails)):
        print("%-34s %8d %10d %10d" % (k, total_checks.get(k, 0), fails.get(k, 0), known_counts.get(k, 0)))
    print("wrong result on an unconfirmed orbit (re-uploads used up, counted not failed): %d seeds %s"
          % (len(unconfirmed_seeds), unconfirmed_seeds or ""))
    if not a.work and not failed:
        shutil.rmtree(work, ignore_errors=True)
    elif failed:
        print("work directories kept in %s" % work)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
