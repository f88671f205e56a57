#!/usr/bin/env python3
"""The campaign's reading of the simulator's events and the daemon's campaign journal, on fixtures
from real runs where the reading once went wrong (a ping Redis counted but never confirmed, an MCS
update that landed long after the daemon gave up on it), and the judges of the newer invariants,
each on a fixture that breaks it: the lower bound of a candidate's counts, the pass windows, a test
that went on unconfirmed, and the check that a daemon started under libfaketime ran on the faked
clock."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chaos_campaign  # noqa: E402


def seconds(clock):
    h, m, sec = clock.split(":")
    return int(h) * 3600 + int(m) * 60 + float(sec)


def read(events):
    """The judge's reading of event lines (dicts), through a file as the simulator writes it."""
    with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as f:
        f.write("".join(json.dumps(e) + "\n" for e in events))
        f.write('{"kind": "ping", "at": 1')  # torn: the simulator was writing it when stopped
    try:
        return chaos_campaign.sim_events(chaos_campaign.read_json_lines(f.name))
    finally:
        os.unlink(f.name)


def update(clock, norad, request, status=200, success=True):
    return {"kind": "mcs", "at": seconds(clock), "method": "POST", "path": "/api/tle/update", "request": request,
            "arrived": seconds(clock), "status": status, "success": success, "satellite_serial": "HLX-4B",
            "norad_id": norad}


def fault(clock, path, request, given, service="mcs"):
    return {"kind": "fault", "at": seconds(clock), "service": service, "path": path, "request": request,
            "fault": given}


def ping(clock, outcome, norad="75860", tx=None, rx=None, pass_id="SIM-1", since_los_s=2.0):
    return {"kind": "ping", "at": seconds(clock) if isinstance(clock, str) else clock, "norad_id": norad,
            "outcome": outcome, "tx": tx, "rx": rx, "reply_chance": 0.8, "pass_id": pass_id,
            "ground_station_id": "LS-SVALBARD-1", "since_los_s": since_los_s}


def stop(clock):
    return {"kind": "pinging", "at": seconds(clock), "active": False, "norad_id": "75860"}


class SimEventReading(unittest.TestCase):
    def test_an_update_held_past_the_time_out_starts_no_test(self):
        # The daemon was stopped while the MCS held its update (request 6) 62 s; restarted, it
        # uploaded again and tested NORAD 81429 to the end. The held update landed afterwards.
        seen = read([
            fault("14:38:26.026", "/api/tle/update", 6, {"delay_ms": 62000}),
            update("14:38:38.112", "81429", 7),
            fault("14:38:50.004", "/api/tle/update", 8, {"delay_ms": 1866}),
            update("14:38:51.871", "81431", 8),
            update("14:39:28.027", "81429", 6),
            update("14:39:31.085", "81439", 9),
            update("14:39:32.000", "81440", 10, success=False),
            update("14:39:33.000", "81441", 11, status=500, success=None)])
        self.assertEqual(seen["holds"], [(seconds("14:38:38.112"), "81429"), (seconds("14:38:51.871"), "81431"),
                                         (seconds("14:39:31.085"), "81439")])
        # Both faults are faults of the test they fall in, each counted by its kind.
        self.assertEqual(seen["fault_times"], [seconds("14:38:26.026"), seconds("14:38:50.004")])
        self.assertEqual(seen["fault_kinds"], ["mcs_update_stall_past_timeout", "mcs_update_late"])

    def test_every_ping_sent_counts_answered_unless_known_silent(self):
        seen = read([
            ping("12:12:53.138", "reply", "83184", 33, 25),
            ping("12:12:53.388", "unsure", "83184", 34, None),
            ping("12:12:54.888", "unsure", "83184"),
            ping("12:12:55.138", "no_reply", "83184", 36, None),
            stop("12:12:55.388"),
            # Before LeafSpace holds any TLE: still a ping the counters counted.
            ping("12:12:56.000", "no_reply", None, 37, 25)])
        self.assertEqual([p[:4] for p in seen["pings"]],
                         [(seconds("12:12:53.138"), "83184", True, True),
                          (seconds("12:12:53.388"), "83184", True, False),
                          (seconds("12:12:54.888"), "83184", True, False),
                          (seconds("12:12:55.138"), "83184", False, True),
                          (seconds("12:12:56.000"), None, False, True)])
        self.assertEqual(seen["ping_stops"], [seconds("12:12:55.388")])

    def test_a_ping_just_after_a_los_belongs_to_no_pass_window(self):
        seen = read([ping("10:00:01.000", "reply", pass_id="SIM-1", since_los_s=None),
                     ping("10:00:05.100", "reply", pass_id="SIM-2", since_los_s=0.1),
                     ping("10:00:05.500", "reply", pass_id="SIM-2", since_los_s=0.5),
                     ping("10:00:09.900", "reply", pass_id="SIM-2", since_los_s=4.9)])
        self.assertEqual([p[4] for p in seen["pings"]], ["SIM-1", None, "SIM-2", "SIM-2"])

    def test_fault_kinds_as_the_summary_names_them(self):
        kinds = [chaos_campaign.fault_kind(given) for given in (
            {"status": 500}, {"status": 401, "delay_ms": 1500}, {"broken": "html"}, {"refuse": "busy"},
            {"delay_ms": 1}, {"delay_ms": 2500}, {"delay_ms": 62000})]
        self.assertEqual(kinds, ["HTTP500", "HTTP401", "garbage", "refused", None, "late", "stall_past_timeout"])
        # A spacer (requests let through) is no fault of any test.
        seen = read([fault("10:00:00.000", "/basicspacedata/query/class/gp/NORAD_CAT_ID/75860", 3, {"delay_ms": 1},
                           service="spacetrack")])
        self.assertEqual((seen["fault_times"], seen["fault_kinds"]), ([], ["spacetrack_None"]))

    def test_space_track_requests_are_taken_at_their_arrival(self):
        seen = read([{"kind": "spacetrack", "at": 105.0, "method": "GET", "request": "query", "arrived": 100.0,
                      "status": 200, "query": 2},
                     {"kind": "spacetrack", "at": 101.0, "method": "POST", "request": "login", "arrived": 100.9,
                      "status": 200}])
        self.assertEqual(seen["spacetrack_arrivals"], [100.0, 100.9])


def journal_line(kind, norad, test, **members):
    return dict({"kind": kind, "norad_id": norad, "test": test}, **members)


class JournalReading(unittest.TestCase):
    FIRST, SECOND = "2026-12-17T18:20:00.000000", "2026-12-17T18:30:00.000000"

    def journal(self, last_outcomes):
        """NORAD 75860 tested twice (a retest between): the first test confirmed; the second with a
        confirmation per attempt, outcomes `last_outcomes`, and two passes, one joined late and empty."""
        lines = [journal_line("upload", "75860", self.FIRST, attempt=0),
                 journal_line("confirmation", "75860", self.FIRST, attempt=0, outcome="confirmed"),
                 journal_line("pass", "75860", self.FIRST, pass_id="SIM-1", tx=0, rx=0, joined_late=True),
                 journal_line("final", "75860", self.FIRST, passes=1, tx=0, rx=0)]
        for attempt, outcome in enumerate(last_outcomes):
            lines.append(journal_line("upload", "75860", self.SECOND, attempt=attempt))
            lines.append(journal_line("confirmation", "75860", self.SECOND, attempt=attempt, outcome=outcome))
        lines += [journal_line("pass", "75860", self.SECOND, pass_id="SIM-9", tx=0, rx=0, joined_late=True),
                  journal_line("pass", "75860", self.SECOND, pass_id="SIM-10", tx=15, rx=0, joined_late=False),
                  journal_line("pass", "75860", self.SECOND, pass_id="SIM-11", tx=3, rx=0, joined_late=True),
                  journal_line("final", "75860", self.SECOND, passes=3, tx=18, rx=0)]
        return lines

    def test_the_last_test_is_joined_on_its_start(self):
        test = chaos_campaign.last_tests(self.journal(["confirmed"]))["75860"]
        self.assertEqual(test["final"]["test"], self.SECOND)
        self.assertEqual([p["pass_id"] for p in test["passes"]], ["SIM-9", "SIM-10", "SIM-11"])
        # One pass of this test joined late without a ping; the first test's is not this test's.
        self.assertEqual(chaos_campaign.late_empty_passes(test), 1)

    def test_a_test_goes_on_unconfirmed_only_after_the_last_re_upload(self):
        cases = [(["confirmed"], False),
                 (["mismatch", "confirmed"], False),
                 (["mismatch", "mismatch", "no_answer", "mismatch"], True),
                 (["no_answer", "mismatch", "mismatch", "no_answer"], True),
                 (["mismatch", "mismatch", "mismatch", "confirmed"], False),
                 # A check repeated after a kill keeps its first outcome: a mismatch before the last
                 # re-upload, then found confirmed, is no test that went on unconfirmed.
                 (["mismatch"], False),
                 (["skipped"], False)]
        for outcomes, expected in cases:
            test = chaos_campaign.last_tests(self.journal(outcomes))["75860"]
            self.assertEqual(chaos_campaign.unconfirmed_test(test, 3), expected, outcomes)


def ping_lines(first, count, tx0, norad="75860", every=0.25, replied=lambda i: True):
    """Simulator events of `count` pings from `first` (seconds of the day), the counter from tx0+1."""
    events, rx = [], 0
    for i in range(count):
        rx += 1 if replied(i) else 0
        events.append(ping(first + i * every, "reply" if replied(i) else "no_reply", norad, tx0 + i + 1, rx))
    return events


def mine_of(events):
    """The pings and the plug-in's stops of simulator events, as the judge takes them."""
    seen = read(events)
    return [(w, replied, sure) for w, _, replied, sure, _ in seen["pings"]], seen["ping_stops"]


class CountBounds(unittest.TestCase):
    """Seed 101 of the short campaign: NORAD 75860 (ours) with passes ending at 18:26:25 and :30, its
    counters deleted at 18:26:25.40, early in its second pass. The daemon read the counters at each
    pass's start and LOS (log lines stamped 18:26:20, :25 and :30)."""

    READINGS = [seconds("18:26:20"), seconds("18:26:25"), seconds("18:26:30")]
    RESET = seconds("18:26:25.40")

    def mine(self):
        # 16 pings of the first pass, pinging switched off at its LOS; a ping of the second pass
        # (tx=17) before the reset; 18 pings counted again from 1 up to the second LOS.
        events = ping_lines(seconds("18:26:20.274"), 16, 0, replied=lambda i: i % 3 != 2)
        events.append(stop("18:26:25.025"))
        events += ping_lines(seconds("18:26:25.275"), 1, 16)
        events += ping_lines(seconds("18:26:25.524"), 18, 0, replied=lambda i: i % 2 == 0)
        events.append(stop("18:26:30.025"))
        return mine_of(events)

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
        events = ping_lines(seconds("18:47:02.809"), 16, 0, replied=lambda i: False)
        events += ping_lines(seconds("18:47:10.747"), 1, 16, replied=lambda i: False)
        events.append(stop("18:47:10.747"))
        events += ping_lines(seconds("18:47:10.997"), 5, 17, replied=lambda i: False)
        events.append(stop("18:47:12.248"))
        mine, stops = mine_of(events)
        b = chaos_campaign.count_bounds(mine, stops, [], [])
        self.assertEqual((b["tx_min"], b["tx_max"]), (20, 22))
        self.assertTrue(b["tx_min"] <= 21 <= b["tx_max"])
        # Blind to the switch-off, the bound would fail the daemon for a ping no pass can hold.
        self.assertGreater(chaos_campaign.count_bounds(mine, [], [], [])["tx_min"], 21)

    def test_unsure_pings_count_above_only(self):
        mine, stops = mine_of([ping("18:26:21.000", "reply", tx=1, rx=1), ping("18:26:21.250", "unsure", tx=2)])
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
