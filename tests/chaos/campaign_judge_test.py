#!/usr/bin/env python3
"""The campaign's reading of the simulator's log, on excerpts of real runs where it once went wrong:
a ping Redis counted but never confirmed, and an MCS update that landed long after the daemon gave up
on it."""

import os
import sys
import tempfile
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chaos_campaign  # noqa: E402


def at(clock):
    return chaos_campaign.wall_of(clock, 0.0)


def read(sim_log):
    with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
        f.write(sim_log)
    try:
        stub = types.SimpleNamespace(sim_log_path=f.name, day_start=0.0, count=lambda kind, n=1: None)
        return chaos_campaign.Campaign.parse_sim_log(stub)
    finally:
        os.unlink(f.name)


class SimLogReading(unittest.TestCase):
    def test_an_update_held_past_the_time_out_starts_no_test(self):
        # The daemon was stopped while the MCS held its update 62 s; restarted, it uploaded again and
        # tested NORAD 81429 to the end. The held update landed afterwards.
        _, holds, _, _, _ = read(
            "14:38:26.026 MCS  fault for POST /api/tle/update #6: normal reply, 62000 ms late\n"
            "14:38:38.112 MCS  POST /api/tle/update serial=HLX-4B norad_id=81429 -> 200 success: Manual TLE updated\n"
            "14:38:50.004 MCS  fault for POST /api/tle/update #8: normal reply, 1866 ms late\n"
            "14:38:51.871 MCS  POST /api/tle/update serial=HLX-4B norad_id=81431 -> 200 success: Manual TLE updated\n"
            "14:39:28.027 MCS  POST /api/tle/update serial=HLX-4B norad_id=81429 -> 200 success: Manual TLE updated\n"
            "14:39:31.085 MCS  POST /api/tle/update serial=HLX-4B norad_id=81439 -> 200 success: Manual TLE updated\n")
        self.assertEqual(holds, [(at("14:38:38.112"), "81429"), (at("14:38:51.871"), "81431"),
                                 (at("14:39:31.085"), "81439")])

    def test_every_ping_sent_counts_answered_unless_known_silent(self):
        pings, _, _, _, _ = read(
            "12:12:53.138 PING reply    tx=33 rx=25 (NORAD 83184)\n"
            "12:12:53.388 PING unsure   tx=34 rx=? (NORAD 83184)\n"
            "12:12:53.398 ERR  ping plug-in: Redis at 127.0.0.1:49461: Server closed the connection\n"
            "12:12:54.888 PING unsure   tx=? rx=? (NORAD 83184)\n"
            "12:12:55.138 PING no reply tx=36 rx=? (NORAD 83184)\n"
            "12:12:55.388 PING ping:active is no longer \"1\": pinging stopped\n")
        self.assertEqual(pings, [(at("12:12:53.138"), "83184", True), (at("12:12:53.388"), "83184", True),
                                 (at("12:12:54.888"), "83184", True), (at("12:12:55.138"), "83184", False)])


if __name__ == "__main__":
    unittest.main()
