#!/usr/bin/env python3
"""The campaign's reading of the simulator's log, on excerpts of real runs where it once went wrong:
a ping Redis counted but never confirmed, and an MCS update that landed long after the daemon gave up
on it. And the judges of the newer invariants, each on a fixture that breaks it: the lower bound of a
candidate's counts, and the check that a daemon started under libfaketime ran on the faked clock."""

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
        self.assertEqual(pings, [(at("12:12:53.138"), "83184", True, True), (at("12:12:53.388"), "83184", True, False),
                                 (at("12:12:54.888"), "83184", True, False), (at("12:12:55.138"), "83184", False, True)])


def ping_lines(first, count, tx0, norad="75860", every=0.25, replied=lambda i: True):
    """Simulator log lines of `count` pings from `first` (seconds of the day), the counter from tx0+1."""
    lines, rx = [], 0
    for i in range(count):
        t = first + i * every
        rx += 1 if replied(i) else 0
        stamp = "%02d:%02d:%06.3f" % (t // 3600, t % 3600 // 60, t % 60)
        lines.append("%s PING %s tx=%d rx=%d (NORAD %s)" % (stamp, "reply   " if replied(i) else "no reply",
                                                          tx0 + i + 1, rx, norad))
    return "\n".join(lines) + "\n"


def seconds(clock):
    h, m, sec = clock.split(":")
    return int(h) * 3600 + int(m) * 60 + float(sec)


STOP = "PING ping:active is no longer \"1\": pinging stopped"


def mine_of(text):
    """The pings and the plug-in's stops of a simulator log excerpt, as the judge takes them."""
    stub = types.SimpleNamespace(sim_log_path=None, day_start=0.0, count=lambda kind, n=1: None)
    with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
        f.write(text)
    try:
        stub.sim_log_path = f.name
        pings, _, _, _, _ = chaos_campaign.Campaign.parse_sim_log(stub)
    finally:
        os.unlink(f.name)
    return [(w, replied, sure) for w, _, replied, sure in pings], stub.ping_stops


class CountBounds(unittest.TestCase):
    """Seed 101 of the short campaign: NORAD 75860 (ours) with passes ending at 18:26:25 and :30, its
    counters deleted at 18:26:25.40, early in its second pass. The daemon read the counters at each
    pass's start and LOS (log lines stamped 18:26:20, :25 and :30)."""

    READINGS = [seconds("18:26:20"), seconds("18:26:25"), seconds("18:26:30")]
    RESET = seconds("18:26:25.40")

    def mine(self):
        # 16 pings of the first pass, pinging switched off at its LOS; a ping of the second pass
        # (tx=17) before the reset; 18 pings counted again from 1 up to the second LOS.
        text = ping_lines(seconds("18:26:20.274"), 16, 0, replied=lambda i: i % 3 != 2)
        text += "18:26:25.025 " + STOP + "\n"
        text += ping_lines(seconds("18:26:25.275"), 1, 16)
        text += ping_lines(seconds("18:26:25.524"), 18, 0, replied=lambda i: i % 2 == 0)
        text += "18:26:30.025 " + STOP + "\n"
        return mine_of(text)

    def bounds(self, resets):
        mine, stops = self.mine()
        return chaos_campaign.count_bounds(mine, stops, resets, self.READINGS)

    def test_the_counts_lost_with_the_reset_fail_the_lower_bound(self):
        b = self.bounds([self.RESET])
        # Surely counted: 16 + 1 + 18, less the last ping before each switch-off (it may have come
        # after the daemon's reading at LOS) and the ping between the reading at 18:26:25 and the reset.
        self.assertEqual((b["tx_min"], b["rx_min"], b["tx_max"], b["rx_max"]), (32, 19, 35, 21))
        self.assertEqual(b["excused"], "2 before_stop, 1 before_reset")
        # Today's daemon: the second pass credited as the counter at LOS (18) minus the baseline (16).
        recorded_tx, recorded_rx = 16 + 2, 11 + 1
        self.assertLess(recorded_tx, b["tx_min"])
        self.assertLess(recorded_rx, b["rx_min"])
        # A daemon that takes a reading below the last one as a reset sees none here when no reading
        # falls between the reset and a counter back above the baseline: seed 101 again, with that
        # rule, recorded 16 + 3.
        self.assertLess(16 + 3, b["tx_min"])
        # Credited with what it saw before the reset (nothing after the baseline) plus what came after.
        self.assertTrue(b["tx_min"] <= 16 + 18 <= b["tx_max"] and b["rx_min"] <= 11 + 9 <= b["rx_max"])

    def test_pings_between_the_last_reading_and_the_reset_are_excused(self):
        # The same counters deleted later, at 18:26:27.0: the 7 pings from 25.275 on were counted,
        # but no reading saw them (the last was stamped 18:26:25).
        b = self.bounds([seconds("18:26:27.0")])
        self.assertEqual((b["tx_min"], b["excused"]), (26, "2 before_stop, 7 before_reset"))
        # Without a reset only the last ping before each switch-off is excused.
        b = self.bounds([])
        self.assertEqual((b["tx_min"], b["excused"]), (33, "2 before_stop"))

    def test_a_deletion_no_reading_could_show_is_excused_up_to_the_counter_at_the_deletion(self):
        # The deletion as the campaign makes it, the counters read just before it: tx 17, rx 12.
        mine, stops = self.mine()
        deletion = [(self.RESET, 17, 12)]
        b = chaos_campaign.count_bounds(mine, stops, [self.RESET], self.READINGS, deletion)
        # TX read 18 at LOS, not below the 16 read last: nothing the daemon read could show the
        # reset; of the 17 pings the counter held, 2 are excused already (1 before the first LOS's
        # switch-off, 1 between the last reading and the deletion), 15 more now. RX read 9 at LOS,
        # below its 11: that reset was there to see, and the RX bound stays.
        self.assertEqual((b["tx_min"], b["rx_min"], b["unseen_reset"]), (17, 19, 15))
        self.assertEqual(b["excused"], "2 before_stop, 1 before_reset, 15 unseen_reset")
        # The daemon with the went-back rule: TX 16 + (18 - 16), RX 11 + 9 (its RX reset seen).
        self.assertTrue(b["tx_min"] <= 16 + 2 and b["rx_min"] <= 11 + 9)
        # An RX reset it saw and still undercounted (the RX of the second pass lost) fails.
        self.assertLess(11 + 1, b["rx_min"])
        # No more excused than the counter held at the deletion, however many pings came before.
        b = chaos_campaign.count_bounds(mine, stops, [self.RESET], self.READINGS, [(self.RESET, 5, 12)])
        self.assertEqual((b["tx_min"], b["unseen_reset"]), (29, 3))

    def test_a_deletion_a_reading_showed_is_not_excused(self):
        # The same pings, with a progress reading stamped 18:26:27 between the deletion and the LOS:
        # it read 6, below the 16 before. The daemon could see the reset; crediting the second pass
        # with the counter at LOS less the baseline (2) fails the bound, as without the deletion.
        mine, stops = self.mine()
        readings = sorted(self.READINGS + [seconds("18:26:27")])
        b = chaos_campaign.count_bounds(mine, stops, [self.RESET], readings, [(self.RESET, 17, 12)])
        self.assertEqual((b["tx_min"], b["rx_min"], b["unseen_reset"]), (32, 19, 0))
        self.assertLess(16 + 2, b["tx_min"])
        # A deletion that no reading ever followed (the test ended first) excuses nothing either.
        b = chaos_campaign.count_bounds(mine, stops, [self.RESET], self.READINGS[:2], [(self.RESET, 17, 12)])
        self.assertEqual(b["unseen_reset"], 0)

    def test_a_pass_never_credited_fails_without_any_fault(self):
        self.assertLess(16, self.bounds([])["tx_min"])  # only the first pass's pings recorded

    def test_a_ping_between_the_reading_at_los_and_the_switch_off_is_excused(self):
        # Seed 2 of a soak: Redis paused from 18:47:06.6 to 10.7 over the LOS at 07. The daemon's
        # reading at LOS (16), the plug-in's INCR (17) and the switch-off ran in that order when it
        # came back: ping 17 belongs to no pass, 3.7 s after the LOS. Recorded: 16 + 5 = 21.
        text = ping_lines(seconds("18:47:02.809"), 16, 0, replied=lambda i: False)
        text += "18:47:08.815 ERR  ping plug-in: Redis at 127.0.0.1:36757: no reply within 2000 ms\n"
        text += ping_lines(seconds("18:47:10.747"), 1, 16, replied=lambda i: False)
        text += "18:47:10.747 " + STOP + "\n"
        text += ping_lines(seconds("18:47:10.997"), 5, 17, replied=lambda i: False)
        text += "18:47:12.248 " + STOP + "\n"
        mine, stops = mine_of(text)
        b = chaos_campaign.count_bounds(mine, stops, [], [])
        self.assertEqual((b["tx_min"], b["tx_max"]), (20, 22))
        self.assertTrue(b["tx_min"] <= 21 <= b["tx_max"])
        # Blind to the switch-off, the bound would fail the daemon for a ping no pass can hold.
        self.assertGreater(chaos_campaign.count_bounds(mine, [], [], [])["tx_min"], 21)

    def test_unsure_pings_count_above_only(self):
        mine, stops = mine_of("18:26:21.000 PING reply    tx=1 rx=1 (NORAD 75860)\n"
                              "18:26:21.250 PING unsure   tx=2 rx=? (NORAD 75860)\n")
        b = chaos_campaign.count_bounds(mine, stops, [], [])
        self.assertEqual((b["tx_min"], b["tx_max"], b["excused"]), (1, 2, "1 unsure"))

    def test_readings_are_the_daemon_log_lines_after_a_counter_read(self):
        log = ("2026-12-17T18:26:20 [INFO   ] [tle_auto.redis_state] Pass starting! Baseline TX=0, RX=0\n"
               "2026-12-17T18:26:22 [INFO   ] [tle_auto.redis_state] IN_PASS: TX=8, RX=7, 2s remaining\n"
               "2026-12-17T18:26:23 [INFO   ] [tle_auto.redis_state] State -> in_pass\n"
               "2026-12-17T18:26:25 [INFO   ] [tle_auto.redis_state] Pass complete! This pass: TX=16, RX=10\n")
        day = chaos_campaign.datetime(2026, 12, 17, tzinfo=chaos_campaign.timezone.utc).timestamp()
        self.assertEqual(chaos_campaign.counter_readings(log),
                         [day + seconds("18:26:20"), day + seconds("18:26:22"), day + seconds("18:26:25")])


class ClockStep(unittest.TestCase):
    def test_a_daemon_not_on_the_faked_clock_fails_the_check(self):
        self.assertFalse(chaos_campaign.clock_ahead_seen(None, 420))   # it logged nothing
        self.assertFalse(chaos_campaign.clock_ahead_seen(-0.2, 420))   # the preload did not take
        self.assertFalse(chaos_campaign.clock_ahead_seen(120.0, 420))  # another offset
        self.assertTrue(chaos_campaign.clock_ahead_seen(419.6, 420))

    def test_the_faked_environment(self):
        env = chaos_campaign.faked_env({"A": "1"}, 300)
        self.assertEqual((env["FAKETIME"], env["FAKETIME_DONT_FAKE_MONOTONIC"], env["A"]), ("+300s", "1", "1"))
        self.assertTrue(env["LD_PRELOAD"] and os.path.exists(env["LD_PRELOAD"]), env["LD_PRELOAD"])
        self.assertEqual(chaos_campaign.faked_env({"A": "1"}, 0), {"A": "1"})


if __name__ == "__main__":
    unittest.main()
