#!/usr/bin/env python3
"""The Redis access rule of the README's deployment section, applied as written to Redis's default
user (the daemon and tle-ctl log in with the password alone): the real daemon works a small campaign
against tle-sim to its end, and the console's commands run, with not one command refused. The
simulator's ping plug-in, which is not ours, logs in as a user of its own.

  redis_acl_test.py --bin BUILD_DIR [--readme README.md] [--drop COMMAND]

--drop removes one command from the README's rule first: the run must then fail (a check that the
test sees a missing command). Exit status 0 when every check passed.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "chaos"))
from chaos_campaign import Redis, RedisError, free_port, utc_env  # noqa: E402

PASSWORD = "pw-acl-5c1e"       # the default user's, as the deployment would set it
ADMIN_PASSWORD = "pw-admin-77"  # the test's own user, to read the ACL log
PLUGIN_PASSWORD = "pw-plug-31"  # the simulator's ping plug-in

# Launch 2024-205, objects D (ours, NORAD 161897 written in Alpha-5), A (claimed) and B (silent).
CANDIDATES = [
    {"norad_id": "161897", "ours": True, "tle": [
        "0 2024-205D", "1 G1897U 24205D   24321.49839365  .00014149  00000+0  77004-3 0  9996",
        "2 G1897  97.4740  33.5849 0014043 263.4165  96.5468 15.14471168   779"]},
    {"norad_id": "61894", "object_type": "PAYLOAD", "tle": [
        "0 2024-205A", "1 61894U 24205A   24321.43243822  .00020396  00000+0  11077-2 0  9998",
        "2 61894  97.4762  33.5210 0013621 263.1688  96.7994 15.14469749   796"]},
    {"norad_id": "61895", "tle": [
        "0 2024-205B", "1 61895U 24205B   24321.43309540  .00016192  00000+0  88598-3 0  9991",
        "2 61895  97.4744  33.5191 0013686 259.8520 100.1168 15.14253193   767"]},
]


def readme_rule(readme):
    """The ACL SETUSER line of the README's deployment section."""
    text = open(readme, encoding="utf-8").read()
    section = text[text.index("\n## Deployment"):]
    lines = [line.strip() for line in section.splitlines() if line.strip().startswith("ACL SETUSER default ")]
    if len(lines) != 1:
        raise SystemExit("redis_acl_test: expected one 'ACL SETUSER default' line in the deployment section, found %d"
                         % len(lines))
    return lines[0]


class Failures:
    def __init__(self):
        self.items = []

    def check(self, ok, what):
        print("%s %s" % ("ok  " if ok else "FAIL", what), flush=True)
        if not ok:
            self.items.append(what)
        return ok


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True)
    p.add_argument("--readme", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                    "README.md"))
    p.add_argument("--drop", help="remove this command (+name) from the rule first; the run must then fail")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    a = p.parse_args()
    bin_dir = os.path.abspath(a.bin)

    rule = readme_rule(a.readme)
    words = rule.split()[3:]  # after ACL SETUSER default
    if a.drop:
        dropped = [w for w in words if w.lower() == "+" + a.drop.lower()]
        if not dropped:
            raise SystemExit("redis_acl_test: the rule has no +%s" % a.drop)
        words = [w for w in words if w not in dropped]
    words = [(">" + PASSWORD) if w.startswith(">") else w for w in words]

    work = tempfile.mkdtemp(prefix="tle-acl-")
    procs = []
    failures = Failures()
    try:
        port = free_port()
        redis_log = open(os.path.join(work, "redis.log"), "wb")
        conf = ("port %d\nbind 127.0.0.1\nsave \"\"\nappendonly no\ndir %s\n"
                "user admin on >%s ~* &* +@all\nuser ping-plugin on >%s ~* &* +@all\n"
                % (port, work, ADMIN_PASSWORD, PLUGIN_PASSWORD))
        redis = subprocess.Popen(["redis-server", "-"], stdin=subprocess.PIPE, stdout=redis_log, stderr=redis_log)
        procs.append(redis)
        redis.stdin.write(conf.encode())
        redis.stdin.close()

        class AdminRedis(Redis):  # the test's own user: AUTH with a user name
            def _connect(self):
                self.close()
                import socket
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout)
                self._send(["AUTH", "admin", ADMIN_PASSWORD])
                self._read()

        admin = AdminRedis(port, None)
        deadline = time.time() + 10
        while True:
            try:
                admin.cmd("PING")
                break
            except (RedisError, OSError):
                if time.time() > deadline:
                    raise SystemExit("redis_acl_test: redis-server did not start")
                time.sleep(0.05)
        admin.cmd("ACL", "SETUSER", "default", *words)
        print("rule: ACL SETUSER default %s" % " ".join(w if not w.startswith(">") else ">***" for w in words))

        # The launch, its catalogue and the simulator.
        scenario = {"satellite_serial": "HLX-4B", "spacetrack": {"user": "acl-test", "password": "st-acl-9"},
                    "ping": {"interval_s": 0.1, "reply_probability": 1.0, "seed": 5},
                    "passes": {"first_aos_s": 1, "interval_s": 3, "duration_s": 2, "count": 3},
                    "candidates": CANDIDATES}
        scenario_path = os.path.join(work, "scenario.json")
        with open(scenario_path, "w") as f:
            json.dump(scenario, f)
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "config"))
        os.makedirs(os.path.join(root, "logs"))
        catalogue = os.path.join(root, "config", "all_objects.json")
        subprocess.run([os.path.join(bin_dir, "tle-sim"), "--scenario", scenario_path, "--write-catalogue", catalogue],
                       check=True, stdout=subprocess.DEVNULL)
        sim_env = utc_env()
        sim_env["REDIS_PASSWORD"] = PLUGIN_PASSWORD
        sim_log = open(os.path.join(work, "sim.log"), "wb")
        sim = subprocess.Popen([os.path.join(bin_dir, "tle-sim"), "--scenario", scenario_path, "--state-dir",
                                os.path.join(work, "sim"), "--redis-port", str(port), "--redis-user", "ping-plugin"],
                               env=sim_env, stdout=sim_log, stderr=subprocess.STDOUT)
        procs.append(sim)
        env_file = os.path.join(work, "sim", "sim.env")
        deadline = time.time() + 20
        while not os.path.exists(env_file):
            if time.time() > deadline or sim.poll() is not None:
                raise SystemExit("redis_acl_test: tle-sim did not start; see %s" % os.path.join(work, "sim.log"))
            time.sleep(0.05)
        env = utc_env()
        with open(env_file) as f:
            for line in f:
                if "=" in line:
                    k, v = line.rstrip("\n").split("=", 1)
                    env[k] = v.strip("'\"")
        env["TLE_AUTOMATION_ROOT"] = root
        env["REDIS_PASSWORD"] = PASSWORD

        def console(*args):
            p = subprocess.run([os.path.join(bin_dir, "tle-ctl"), "--redis-host", "127.0.0.1", "--redis-port",
                                str(port)] + list(args), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=30)
            with open(os.path.join(work, "console.log"), "a") as f:
                f.write("$ tle-ctl %s (status %d)\n%s%s" % (" ".join(args), p.returncode, p.stdout, p.stderr))
            return p

        # The operator's set-up, through the console, then the daemon.
        for args in (["config", "set", "confirm_wait_mins", "0", "passes_per_tle", "1"], ["start"]):
            c = console(*args)
            failures.check(c.returncode == 0, "tle-ctl %s: status %d %s" % (" ".join(args), c.returncode,
                                                                            c.stderr.strip()))
        daemon_out = open(os.path.join(work, "daemon.console.log"), "wb")
        daemon = subprocess.Popen([os.path.join(bin_dir, "tle-automation"), "--redis-host", "127.0.0.1",
                                   "--redis-port", str(port), "--mcs-url", env["TLE_SIM_MCS_URL"]], env=env,
                                  stdout=daemon_out, stderr=subprocess.STDOUT)
        procs.append(daemon)
        deadline = time.time() + 45
        state = None
        status_seen = ""
        done = False
        while time.time() < deadline and daemon.poll() is None and not done:
            state = admin.cmd("GET", "tle_auto:state")
            if state == "in_pass" and not status_seen:
                status_seen = console("status").stdout  # while the daemon is connected and at work
            # With no candidate left the daemon clears the run flag itself.
            done = admin.cmd("GET", "automation:running") == "0"
            time.sleep(0.1)
        failures.check(done, "the daemon worked the campaign to its end and cleared the run flag (state %r, daemon %s)"
                       % (state, "running" if daemon.poll() is None else "ended with %s" % daemon.poll()))
        failures.check("daemon connected" in status_seen,
                       "tle-ctl status during a pass names the daemon connected: %r" % status_seen[:200])
        objects = {o["NORAD_CAT_ID"]: o for o in json.load(open(catalogue))}
        failures.check(objects["161897"].get("success") is True and objects["61895"].get("tested") is True
                       and objects["61894"].get("tested") == "skip",
                       "catalogue: ours success, the silent one tested, the claimed one skipped: %s"
                       % {k: (o.get("tested"), o.get("success")) for k, o in objects.items()})

        # The console's main commands, the daemon still connected.
        for args, expect in ((["status"], "daemon connected"), (["config", "get"], "passes_per_tle"),
                             (["log", "-n", "5"], ""), (["report"], "161897"), (["retest", "61895"], "cleared"),
                             (["stop"], "")):
            c = console(*args)
            failures.check(c.returncode == 0 and expect in c.stdout,
                           "tle-ctl %s: status %d, %r expected in %r %s" % (" ".join(args), c.returncode, expect,
                                                                         c.stdout[:160], c.stderr.strip()[:300]))
        daemon.send_signal(signal.SIGINT)
        try:
            status = daemon.wait(20)
        except subprocess.TimeoutExpired:
            daemon.kill()
            status = daemon.wait()
        failures.check(status == 0, "the daemon stopped cleanly on SIGINT (status %s)" % status)

        # Not one command refused to the daemon or the console.
        log = admin.cmd("ACL", "LOG") or []
        refused = []
        for entry in log:
            fields = dict(zip(entry[::2], entry[1::2]))
            refused.append("%s %s (%s, user %s)" % (fields.get("reason"), fields.get("object"),
                                                    fields.get("context"), fields.get("username")))
        failures.check(not refused, "Redis refused no command: %s" % ("; ".join(refused) or "none"))
        admin.close()
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if failures.items or a.keep:
            print("work directory kept: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if a.drop:
        # The rule without that command must not pass.
        print("with +%s dropped: %s" % (a.drop, "the run failed, as it must" if failures.items else
                                        "the run PASSED: the test does not see this command missing"))
        sys.exit(0 if failures.items else 1)
    sys.exit(1 if failures.items else 0)


if __name__ == "__main__":
    main()
