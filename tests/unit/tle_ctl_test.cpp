// The operator console against a real redis-server and real catalogue files: the run flag, the
// checked configuration writes, the status page, the activity log (also followed) and the
// campaign report in its three forms.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "campaign_report.hpp"
#include "config_fields.hpp"
#include "ctl_commands.hpp"
#include "fakes/fake_spacetrack_service.hpp"
#include "fakes/test_ca.hpp"
#include "functions/blob_manager.hpp"
#include "functions/campaign_journal.hpp"
#include "functions/candidate_ranking.hpp"
#include "functions/mcs_api_client.hpp"
#include "functions/redis_state.hpp"
#include "functions/request_ledger.hpp"
#include "functions/spacetrack_client.hpp"
#include "functions/state_machine.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "report_table.hpp"
#include "support/driver_fixture.hpp"
#include "support/driver_peer.hpp"
#include "support/fake_clock.hpp"
#include "support/poll.hpp"
#include "support/published_elements.hpp"
#include "support/redis_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using json::Object;
using testing::FakeClock;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RedisTest;
using testing::TempDir;
using namespace std::chrono_literals;
using namespace testing::published;

struct CtlRun {
  int status;
  std::string out;
  std::string err;
};

// 2025-06-15T15:06:40Z
const TimePoint kT0 = TimePoint(std::chrono::seconds(1750000000));

// A catalogue with every kind of test object: the candidate that answered, one tested in vain, one
// claimed by its owner, one in the middle of its passes, and two never tried.
const char* kCatalogue = R"([
  {
    "NORAD_CAT_ID": "61894",
    "TLE_LINE0": "0 2024-205A",
    "TLE_LINE1": "1 61894U 24205A   24321.43243822  .00020396  00000+0  11077-2 0  9998",
    "TLE_LINE2": "2 61894  97.4762  33.5210 0013621 263.1688  96.7994 15.14469749   796",
    "tested": true,
    "success": true,
    "tx_count": 40,
    "rx_count": 7
  },
  {
    "NORAD_CAT_ID": "61895",
    "TLE_LINE0": "0 2024-205B",
    "tx_count": 30,
    "rx_count": 0,
    "tested": true,
    "success": false
  },
  {
    "NORAD_CAT_ID": "61896",
    "TLE_LINE0": "0 2024-205C",
    "tested": "skip"
  },
  {
    "NORAD_CAT_ID": "61897",
    "TLE_LINE0": "0 OBJ <A&B>, \"D\"",
    "tx_count": 12,
    "rx_count": 0
  },
  {
    "NORAD_CAT_ID": "612345",
    "OBJECT_NAME": "2024-205E",
    "tested": false
  },
  {
    "NORAD_CAT_ID": "61899"
  }
])";

class CtlTest : public RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    // Five hours west of UTC: every time shown must still be UTC.
    ::setenv("TZ", "EST5", 1);
    ::tzset();
  }

  std::vector<std::string> with_redis(std::vector<std::string> args) const {
    std::vector<std::string> full{"--redis-host", "127.0.0.1", "--redis-port",
                                  std::to_string(server().port())};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }

  CtlRun run(const std::vector<std::string>& args, Clock& clock = RealClock::instance()) {
    std::ostringstream out, err;
    const int status = ctl::run_ctl(with_redis(args), out, err, clock);
    return {status, out.str(), err.str()};
  }

  // The daemon's own store, writing entries as the daemon does, at the fake clock's time.
  RedisState daemon_store() { return RedisState("127.0.0.1", server().port(), 0, std::nullopt, clock_); }

  std::string write_catalogue(const std::string& text = kCatalogue) {
    const auto path = dir_ / "config" / "all_objects.json";
    testing::write_text(path, text);
    return path.string();
  }

  FakeClock clock_{kT0};
  TempDir dir_;
};

// ---- configuration ----

TEST_F(CtlTest, ConfigSetRefusesABadPairAndWritesNothingAtAll) {
  server().cli({"HSET", "tle_auto:config", "passes_per_tle", "5", "satellite_serial", "SAT-1"});
  const auto before = server().hgetall("tle_auto:config");
  struct Case {
    std::vector<std::string> pairs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"passes_per_tle", "three"}, "passes_per_tle must be an integer, got 'three'"},
      {{"confirm_wait_mins", "2.5"}, "confirm_wait_mins must be an integer, got '2.5'"},
      {{"passes_per_tle", "4.0"}, "passes_per_tle must be an integer, got '4.0'"},
      {{"passes_per_tle", ""}, "passes_per_tle must be an integer, got ''"},
      {{"confirm_wait_mins", "99999999999999999999"}, "confirm_wait_mins must be an integer"},
      // A good pair before a bad one is not written either.
      {{"satellite_serial", "NEW-1", "leafspace_id", "1", "passes_per_tle", "three"}, "got 'three'"},
      {{"colour", "blue"}, "unknown field 'colour'"},
      {{"PASSES_PER_TLE", "3"}, "unknown field 'PASSES_PER_TLE'"},
      // A typo: the nearest field is suggested, and the list names every field, the optional ones too.
      {{"stop_on_sucess", "1"},
       "unknown field 'stop_on_sucess' (did you mean stop_on_success? the fields are "
       "passes_per_tle, confirm_wait_mins, satellite_serial, leafspace_id, "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"config", "set"};
    args.insert(args.end(), c.pairs.begin(), c.pairs.end());
    server().reset_stats();
    const CtlRun r = run(args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.status, ctl::EXIT_FAILED);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, HasSubstr("nothing was written"));
    EXPECT_EQ(server().command_calls().count("hset"), 0u);
    EXPECT_EQ(server().hgetall("tle_auto:config"), before);
  }
}

TEST_F(CtlTest, ConfigSetWritesCheckedValuesThatTheDaemonThenReads) {
  const CtlRun r = run({"config", "set", "passes_per_tle", " 4 ", "confirm_wait_mins", "0",
                        "satellite_serial", "HLX-9Z", "leafspace_id", "20400"});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  const auto stored = server().hgetall("tle_auto:config");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(stored, (Fields{{"passes_per_tle", " 4 "},
                            {"confirm_wait_mins", "0"},
                            {"satellite_serial", "HLX-9Z"},
                            {"leafspace_id", "20400"}}));
  AutomationConfig expected{4, 0, "HLX-9Z", "20400", ""};
  EXPECT_EQ(daemon_store().get_config(), expected);

  // A later set changes only the fields it names.
  ASSERT_EQ(run({"config", "set", "passes_per_tle", "2"}).status, ctl::EXIT_OK);
  expected.passes_per_tle = 2;
  EXPECT_EQ(daemon_store().get_config(), expected);

  const CtlRun get = run({"config", "get"});
  EXPECT_EQ(get.status, ctl::EXIT_OK);
  EXPECT_THAT(get.out, HasSubstr("passes_per_tle     2\n"));
  EXPECT_THAT(get.out, HasSubstr("satellite_serial   HLX-9Z\n"));
}

// The console's check and the daemon's reader must agree on every text: a value the console lets
// through and the daemon cannot read would stop the daemon's turns.
TEST_F(CtlTest, ConfigIntegerCheckAgreesWithTheDaemonsReader) {
  const std::vector<std::string> texts = {"3",
                                          "0",
                                          "-1",
                                          "+7",
                                          " 12 ",
                                          "\t12\n",
                                          "",
                                          " ",
                                          "+",
                                          "-",
                                          "--1",
                                          "+-1",
                                          "1_000",
                                          "0x10",
                                          "4.0",
                                          "1e3",
                                          "３",
                                          "12a",
                                          "9223372036854775807",
                                          "-9223372036854775808",
                                          "9223372036854775808",
                                          "1 2"};
  for (const auto& text : texts) {
    SCOPED_TRACE("'" + text + "'");
    server().flushall();
    server().cli({"HSET", "tle_auto:config", "passes_per_tle", text});
    bool daemon_reads = true;
    try {
      daemon_store().get_config();
    } catch (const ConfigError&) {
      daemon_reads = false;
    }
    // (Whether a readable value is then in range is a check of its own, below.)
    const auto refusals = ctl::check_config_changes({{"confirm_wait_mins", text}});
    const bool refused_as_text =
        !refusals.empty() && refusals[0].find("must be an integer") != std::string::npos;
    EXPECT_EQ(refused_as_text, !daemon_reads);
  }
}

// Values the daemon can read but that could only do harm are refused; the boundaries pass.
TEST_F(CtlTest, ConfigSetRefusesValuesOutsideTheirRange) {
  struct Case {
    std::string field, value, refusal;  // refusal empty: accepted
  };
  const std::vector<Case> cases = {
      {"passes_per_tle", "0", "passes_per_tle must be at least 1, got '0'"},
      {"passes_per_tle", "-2", "passes_per_tle must be at least 1"},
      {"passes_per_tle", "1", ""},
      {"confirm_wait_mins", "-1", "confirm_wait_mins must be at least 0, got '-1'"},
      {"confirm_wait_mins", "0", ""},
      {"satellite_serial", "", "satellite_serial must not be empty"},
      {"satellite_serial", "  ", "satellite_serial must not be empty"},
      {"satellite_serial", "HLX-4B", ""},
      {"leafspace_id", "", "leafspace_id refused"},
      {"leafspace_id", "abc", "leafspace_id refused"},
      {"leafspace_id", "340000", "leafspace_id refused"},
      {"leafspace_id", "-5", "leafspace_id refused"},
      {"leafspace_id", "10200", ""},
      {"leafspace_id", "339999", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " '" + c.value + "'");
    server().flushall();
    const CtlRun r = run({"config", "set", c.field, c.value});
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, ctl::EXIT_OK) << r.err;
      EXPECT_EQ(server().hgetall("tle_auto:config"),
                (std::vector<std::pair<std::string, std::string>>{{c.field, c.value}}));
    } else {
      EXPECT_EQ(r.status, ctl::EXIT_FAILED);
      EXPECT_THAT(r.err, HasSubstr(c.refusal));
      EXPECT_FALSE(server().exists("tle_auto:config"));
    }
  }
}

// `mismatch_reuploads` (optional, 0 to 10): the console lets through exactly what the daemon's
// confirmation turn can use, and writes it.
TEST_F(CtlTest, MismatchReuploadsIsAcceptedExactlyWhereTheDaemonCanUseIt) {
  struct Case {
    std::string value;
    long long limit;  // -1: refused
  };
  const std::vector<Case> cases = {{"0", 0},
                                   {"3", 3},
                                   {"10", 10},
                                   {" 2 ", 2},
                                   {"", 0},
                                   {"11", -1},
                                   {"-1", -1},
                                   {"2.5", -1},
                                   {"three", -1},
                                   {"1e1", -1},
                                   {"99999999999999999999", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    server().flushall();
    const CtlRun r = run({"config", "set", "mismatch_reuploads", c.value});
    server().cli({"HSET", "tle_auto:config", "mismatch_reuploads", c.value});
    const AutomationConfig config = daemon_store().get_config();  // other fields unaffected
    if (c.limit < 0) {
      EXPECT_EQ(r.status, ctl::EXIT_FAILED);
      EXPECT_THAT(r.err,
                  HasSubstr("mismatch_reuploads must be an integer from 0 to 10, got '" + c.value + "'"));
      EXPECT_THROW(config.mismatch_reuploads_limit(), ConfigError);
      EXPECT_THAT(run({"config", "get"}).out,
                  HasSubstr("mismatch_reuploads must be an integer from 0 to 10"));
    } else {
      EXPECT_EQ(r.status, ctl::EXIT_OK) << r.err;
      EXPECT_EQ(config.mismatch_reuploads_limit(), c.limit);
      EXPECT_THAT(run({"config", "get"}).out, HasSubstr("mismatch_reuploads"));
    }
  }
}

// The reference orbit: `config set` reads the two lines as the daemon will find them (the other line
// as stored when only one is set) with the ranking's own reader.
TEST_F(CtlTest, ReferenceLinesAreCheckedAsTheDaemonReadsThePair) {
  using namespace testing::published;
  const std::string k1(kK1), k2(kK2), a2(kA2), geo1(kGeo1), geo2(kGeo2);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> stored;
    std::vector<std::string> set;  // FIELD VALUE ...
    std::string refusal;           // empty: accepted
  };
  const std::vector<Case> cases = {
      {"lines of two objects in one command",
       {},
       {"reference_tle_line1", k1, "reference_tle_line2", a2},
       "Element lines of different objects"},
      {"line 1 against another object's stored line 2",
       {{"reference_tle_line2", a2}},
       {"reference_tle_line1", k1},
       "Element lines of different objects"},
      {"deep-space pair", {}, {"reference_tle_line1", geo1, "reference_tle_line2", geo2}, "Deep-space"},
      {"one object", {}, {"reference_tle_line1", k1, "reference_tle_line2", k2}, ""},
      {"leading blank, with the stored line 2",
       {{"reference_tle_line2", k2}},
       {"reference_tle_line1", " " + k1},
       ""},
      {"leading blank, line 2 still to come", {}, {"reference_tle_line2", " " + k2}, ""},
      {"line 1 cleared beside a stored line 2",
       {{"reference_tle_line2", a2}},
       {"reference_tle_line1", ""},
       ""},
      {"span beside a mismatched stored pair",
       {{"reference_tle_line1", k1}, {"reference_tle_line2", a2}},
       {"reference_span_hours", "12"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server().flushall();
    for (const auto& [field, value] : c.stored) server().cli({"HSET", "tle_auto:config", field, value});
    std::vector<std::string> args{"config", "set"};
    args.insert(args.end(), c.set.begin(), c.set.end());
    const CtlRun r = run(args);
    Record expected;
    for (const auto& [field, value] : c.stored) expected.set(field, value);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, ctl::EXIT_OK) << r.err;
      for (std::size_t i = 0; i + 1 < c.set.size(); i += 2) expected.set(c.set[i], c.set[i + 1]);
    } else {
      EXPECT_EQ(r.status, ctl::EXIT_FAILED);
      EXPECT_THAT(r.err, HasSubstr(c.refusal));
      EXPECT_THAT(r.err, HasSubstr("nothing was written"));
    }
    // Exactly what was accepted is stored; a pair accepted whole is one the daemon reads.
    Record held;
    for (const auto& [field, value] : server().hgetall("tle_auto:config")) held.set(field, value);
    EXPECT_EQ(held.size(), expected.size());
    for (const auto& [field, value] : expected) EXPECT_EQ(held.get_or(field), value) << field;
    const bool sets_a_line = std::find_if(c.set.begin(), c.set.end(), [](const std::string& a) {
                               return a.rfind("reference_tle_line", 0) == 0;
                             }) != c.set.end();
    if (c.refusal.empty() && sets_a_line && !held.get_or("reference_tle_line1").empty() &&
        !held.get_or("reference_tle_line2").empty()) {
      const auto settings = ReferenceSettings::from_config(held);
      ASSERT_TRUE(settings.has_value());
      EXPECT_NO_THROW(read_reference_model(*settings));
    }
  }
}

// ---- run flag ----

TEST_F(CtlTest, StartAndStopWriteTheRunFlag) {
  const CtlRun start = run({"start"});
  EXPECT_EQ(start.status, ctl::EXIT_OK);
  EXPECT_EQ(server().get("automation:running"), "1");
  EXPECT_TRUE(daemon_store().is_running());

  const CtlRun stop = run({"stop"});
  EXPECT_EQ(stop.status, ctl::EXIT_OK);
  EXPECT_EQ(server().get("automation:running"), "0");
  EXPECT_FALSE(daemon_store().is_running());
}

// ---- status ----

TEST_F(CtlTest, StatusShowsStateFlagsRecordsConfigurationProgressAndActivity) {
  RedisState store = daemon_store();
  store.set_client_name(DAEMON_CLIENT_NAME);
  store.set_state(States::IN_PASS);
  store.set_current(
      {{"norad_id", "61897"}, {"tle_line0", "0 2024-205D"}, {"passes_done", 1}, {"tx_count", 12}});
  store.set_previous({{"norad_id", "61895"}, {"success", "false"}, {"rx_count", 0}});
  store.set_next({{"norad_id", "612345"}});
  store.log("Pass 2 started", "info", Object{{"aos", "2025-06-15T15:07:10Z"}});
  store.log("Confirm failed: MCS unreachable", "warn");
  server().set("automation:running", "1");
  server().set("ping:active", "1");
  server().set("ping_tx", "57");
  server().set("ping_rx", "9");
  server().cli({"HSET", "tle_auto:config", "confirm_wait_mins", "soon"});
  const std::string blob = write_catalogue();

  const CtlRun r = run({"--blob", blob, "status"});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  for (const std::string expected : {
           "State:          in_pass\n",
           "Run flag:       1 (running)\n",
           "Ping flag:      1 (on)\n",
           "Ping counters:  tx 57, rx 9 (since the last upload)\n",
           "Under test:     NORAD 61897, pass 1 of ? done, replies so far ? of 12 pings (closed passes)\n",
           "Current object (tle_auto:current):\n  norad_id           61897\n  tle_line0          0 "
           "2024-205D\n"
           "  passes_done        1\n  tx_count           12\n",
           // Known fields in their fixed order, whatever order the hash holds them in.
           "Previous object (tle_auto:previous):\n  norad_id           61895\n  rx_count           0\n"
           "  success            false\n",
           "Next object (tle_auto:next):\n  norad_id           612345\n",
           "  passes_per_tle     3  (default, not stored)\n",
           "  confirm_wait_mins  soon  <- not an integer",
           "6 total, 2 tested, 1 skipped, 3 remaining\n",
           "2025-06-15 15:06:40Z INFO  State -> in_pass\n",
           "2025-06-15 15:06:40Z INFO  Pass 2 started  {'aos': '2025-06-15T15:07:10Z'}\n",
           "2025-06-15 15:06:40Z WARN  Confirm failed: MCS unreachable\n",
       }) {
    EXPECT_THAT(r.out, HasSubstr(expected));
  }
  // Oldest activity first, as a log reads.
  EXPECT_LT(r.out.find("State -> in_pass"), r.out.find("Confirm failed"));

  // The daemon gone, the candidate's test stands still: said so. A longer field name moves the
  // values of every field into one column.
  store.close();
  server().cli({"HSET", "tle_auto:config", "reference_span_hours", "24"});
  const CtlRun paused = run({"--blob", blob, "status"});
  EXPECT_THAT(paused.out,
              HasSubstr("Test paused:    NORAD 61897, pass 1 of ? done, replies so far ? of 12 pings "
                        "(closed passes) (paused: no daemon connected)\n"));
  EXPECT_THAT(paused.out, Not(HasSubstr("Under test:")));
  EXPECT_THAT(paused.out, HasSubstr("  passes_per_tle       3  (default, not stored)\n"));
  EXPECT_THAT(paused.out, HasSubstr("  reference_span_hours 24\n"));
}

TEST_F(CtlTest, StatusOfAFreshDatabaseAndAMissingCatalogue) {
  const CtlRun r = run({"--blob", (dir_ / "none.json").string(), "status"});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_THAT(r.out, HasSubstr("State:          idle\n"));
  EXPECT_THAT(r.out, HasSubstr("Run flag:       not set (stopped)\n"));
  EXPECT_THAT(r.out, HasSubstr("Current object (tle_auto:current): none\n"));
  EXPECT_THAT(r.out, HasSubstr("cannot be read: Blob file not found: " + (dir_ / "none.json").string()));
  // Reading never writes: no configuration defaults, no run flag.
  EXPECT_FALSE(server().exists("tle_auto:config"));
  EXPECT_FALSE(server().exists("automation:running"));
}

TEST_F(CtlTest, RunFlagValuesOtherThanOneReadAsStopped) {
  server().set("automation:running", "true");
  const CtlRun r = run({"status"});
  EXPECT_THAT(r.out, HasSubstr("Run flag:       'true' (stopped: only 1 means run)\n"));
}

// ---- activity log ----

TEST_F(CtlTest, LogShowsTheNewestEntriesOldestFirstInReadableForm) {
  RedisState store = daemon_store();
  store.log("first");
  clock_.advance(Seconds(61.5));
  store.log("Picked next object: NORAD 61894", "info", Object{{"norad_id", "61894"}, {"passes", 3}});
  clock_.advance(Seconds(1));
  store.log("line one\nline two", "error");

  const CtlRun r = run({"log", "-n", "2"});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_EQ(r.out,
            "2025-06-15 15:07:41Z INFO  Picked next object: NORAD 61894  {'norad_id': '61894', 'passes': 3}\n"
            "2025-06-15 15:07:42Z ERROR line one\\nline two\n");

  // A text pushed by hand is shown, not skipped.
  server().cli({"LPUSH", "tle_auto:log", "hello"});
  EXPECT_THAT(run({"log", "-n", "1"}).out, HasSubstr("(not an activity entry) hello"));
}

TEST_F(CtlTest, LogFollowPrintsEachNewEntryOnceUntilInterrupted) {
  RedisState store = daemon_store();
  store.log("before");
  FakeClock poll_clock{kT0};
  poll_clock.on_sleep([&](std::size_t index, double) {
    if (index == 0) {
      store.log("A");
      store.log("B");
    }
    if (index == 2) store.log("C");
    if (index == 4) throw Interrupted();
  });
  const CtlRun r = run({"log", "-n", "1", "--follow"}, poll_clock);
  EXPECT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_EQ(r.out,
            "2025-06-15 15:06:40Z INFO  before\n"
            "2025-06-15 15:06:40Z INFO  A\n"
            "2025-06-15 15:06:40Z INFO  B\n"
            "2025-06-15 15:06:40Z INFO  C\n");
  EXPECT_EQ(poll_clock.sleeps(), (std::vector<double>{1, 1, 1, 1, 1}));
}

// ---- campaign report ----

TEST_F(CtlTest, ReportTableShowsEveryObjectAndNamesTheIdentifiedCandidate) {
  const std::string blob = write_catalogue();
  const CtlRun r = run({"--blob", blob, "report"});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  const std::string journal = (dir_ / "config" / "campaign_journal.jsonl").string();
  EXPECT_EQ(r.out,
            "Catalogue: " + blob +
                "\n\n"
                "No verdict: no campaign journal (" +
                journal +
                "): the catalogue holds results of a campaign run before the daemon kept one.\n\n"
                "NORAD   Name            Status    Success  TX  RX  Ratio  Passes  Note\n"
                "------  --------------  --------  -------  --  --  -----  ------  ----\n"
                "61894   2024-205A       tested    yes      40   7  17.5%       -\n"
                "61895   2024-205B       tested    no       30   0   0.0%       -\n"
                "61896   2024-205C       skipped   -         -   -      -       -\n"
                "61897   OBJ <A&B>, \"D\"  untested  -        12   0   0.0%       -\n"
                "612345  2024-205E       untested  -         -   -      -       -\n"
                "61899                   untested  -         -   -      -       -\n"
                "\n"
                "6 objects: 2 tested, 1 skipped, 3 untested.\n"
                "Identified candidate: NORAD 61894 2024-205A (7 replies to 40 pings)\n"
                "(No campaign journal at " +
                journal +
                ": passes and skip reasons are not shown; a campaign run before the daemon kept one has "
                "none.)\n");
  // The report only reads the catalogue.
  EXPECT_EQ(testing::slurp(blob), kCatalogue);
}

TEST_F(CtlTest, ReportWritesCsvAndASelfContainedHtmlPage) {
  const std::string blob = write_catalogue();
  const auto csv = (dir_ / "out" / "report.csv").string();
  const auto html = (dir_ / "out" / "report.html").string();
  // A directory that does not exist is refused, not created: neither file is written.
  const CtlRun missing =
      run({"--blob", blob, "report", "--csv", (dir_ / "report.csv").string(), "--html", html});
  EXPECT_EQ(missing.status, ctl::EXIT_FAILED);
  EXPECT_THAT(missing.err, HasSubstr("the directory " + (dir_ / "out").string() + " for " + html +
                                     " does not exist; nothing was written"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "report.csv"));
  std::filesystem::create_directory(dir_ / "out");
  const CtlRun r = run({"--blob", blob, "report", "--csv", csv, "--html", html});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_THAT(r.out, HasSubstr("CSV written to " + csv));
  EXPECT_THAT(r.out, HasSubstr("HTML written to " + html));

  EXPECT_EQ(testing::slurp(csv),
            "# Verdict: No verdict: no campaign journal (" +
                (dir_ / "config" / "campaign_journal.jsonl").string() +
                "): the catalogue holds results of a campaign run before the daemon kept one.\r\n"
                "norad_id,name,status,success,tx_count,rx_count,reply_ratio,passes,skip_reason\r\n"
                "61894,2024-205A,tested,true,40,7,0.1750,,\r\n"
                "61895,2024-205B,tested,false,30,0,0.0000,,\r\n"
                "61896,2024-205C,skipped,,,,,,\r\n"
                "61897,\"OBJ <A&B>, \"\"D\"\"\",untested,,12,0,0.0000,,\r\n"
                "612345,2024-205E,untested,,,,,,\r\n"
                "61899,,untested,,,,,,\r\n");

  const std::string page = testing::slurp(html);
  EXPECT_THAT(page, HasSubstr("<!DOCTYPE html>"));
  EXPECT_THAT(page, HasSubstr("<style>"));
  // The chart: one bar per candidate that has been through a pass, the identified one marked and
  // scaled to the full width.
  EXPECT_THAT(page, HasSubstr("<svg"));
  std::size_t bars = 0;
  for (auto at = page.find("<rect"); at != std::string::npos; at = page.find("<rect", at + 1)) ++bars;
  EXPECT_EQ(bars, 3u);
  EXPECT_THAT(page, HasSubstr("<g class=\"bar identified\"><text x=\"222\" y=\"26\" text-anchor=\"end\">"
                              "61894 2024-205A</text><rect x=\"230\" y=\"12\" width=\"460.0\""));
  EXPECT_THAT(page, HasSubstr("<li class=\"identified\">NORAD 61894 2024-205A (7 replies to 40 pings)</li>"));
  // Names are escaped, nothing is loaded from elsewhere.
  EXPECT_THAT(page, HasSubstr("OBJ &lt;A&amp;B&gt;, &quot;D&quot;"));
  EXPECT_THAT(page, Not(HasSubstr("<A&B>")));
  for (const char* external : {"<script", "<link", " src=", " href=", "url(", "@import"}) {
    EXPECT_THAT(page, Not(HasSubstr(external))) << external;
  }
}

// What the catalogue cannot tell comes from the campaign journal (the passes per candidate, the
// type that made the daemon skip an object, each pass's pings and replies) and from Redis (the
// candidate under test with its counts so far). The activity log's prose is not read: entries that
// once told the same no longer count.
TEST_F(CtlTest, ReportAddsTheCandidateUnderTestPassesSkipReasonsAndAChartOfThePasses) {
  const std::string blob = write_catalogue();
  const auto journal = campaign_journal_path(blob);
  RedisState store = daemon_store();
  store.log("NORAD 61896 is no longer UNKNOWN (PAYLOAD), skipping");
  store.log("NORAD 61895: Pass 5/5 complete. Running totals: TX=1, RX=1");
  ASSERT_TRUE(append_journal_line(journal, journal_skip("61896", "2025-06-15T15:00:00+00:00", "DEBRIS")));
  int minutes = 6;
  const auto pass = [&](const std::string& norad, const std::string& test, int tx, int rx) {
    minutes += 10;
    const std::string los = fmt::format("2025-06-15T15:{:02}:40Z", minutes);
    ASSERT_TRUE(append_journal_line(
        journal, journal_pass(JournalPass{norad, std::to_string(minutes), "GS", los, los, tx, rx, false, test,
                                          "2025-06-15T16:00:00+00:00"})));
  };
  ASSERT_TRUE(append_journal_line(journal, journal_upload("61894", "a", "HLX-4B", "", "", "t1", 0, true)));
  pass("61894", "t1", 20, 3);
  pass("61894", "t1", 20, 4);
  ASSERT_TRUE(append_journal_line(journal, journal_upload("61895", "a", "HLX-4B", "", "", "t2", 0, true)));
  pass("61895", "t2", 30, 0);
  store.set_current(
      {{"norad_id", "61897"}, {"passes_target", 3}, {"passes_done", 1}, {"tx_count", 12}, {"rx_count", 0}});

  const auto html = (dir_ / "report.html").string();
  const CtlRun r = run({"--blob", blob, "report", "--html", html});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  for (const std::string row : {
           "61894   2024-205A       tested      yes      40   7  17.5%       2\n",
           "61895   2024-205B       tested      no       30   0   0.0%       1\n",
           "61896   2024-205C       skipped     -         -   -      -       -  claimed: DEBRIS\n",
           "61897   OBJ <A&B>, \"D\"  under test  -        12   0   0.0%  1 of 3\n",
           "Under test: NORAD 61897, 1 of 3 passes, 0 replies to 12 pings so far.\n",
       }) {
    EXPECT_THAT(r.out, HasSubstr(row));
  }

  const std::string page = testing::slurp(html);
  // Every pass in time order (UTC), whose it was, and a visible sliver where nobody answered.
  std::size_t passes = 0;
  for (auto at = page.find("<g class=\"pass\">"); at != std::string::npos;
       at = page.find("<g class=\"pass\">", at + 1))
    ++passes;
  EXPECT_EQ(passes, 3u);
  EXPECT_THAT(page, ::testing::ContainsRegex("<rect class=\"replies zero\"[^>]* height=\"2.0\""));
  // Date and time each on a line of their own, so neighbouring labels never run into each other.
  ASSERT_NE(page.find(">06-15</text><text x=\"77\" y=\"219\" text-anchor=\"middle\">15:16<"),
            std::string::npos);
  EXPECT_LT(page.find(">15:16<"), page.find(">15:26<"));
  EXPECT_LT(page.find(">15:26<"), page.find(">15:36<"));
  EXPECT_NE(page.find(">15:36<"), std::string::npos);
  EXPECT_THAT(page, HasSubstr("<title>30 pings</title>"));
  // The candidates' chart: the zero-reply candidate's bar stays visible, the one under test says so.
  EXPECT_THAT(page, ::testing::ContainsRegex("<g class=\"bar zero\"><text[^>]*>61895 2024-205B</text>"
                                             "<rect [^>]*width=\"3.0\""));
  EXPECT_THAT(page, HasSubstr(">0 of 12 so far<"));
  EXPECT_THAT(page, HasSubstr("<tr class=\"under-test\"><td>61897</td>"));
}

// ---- verdict ----

// A day after deployment 61896's orbit passes 39 km from 61894's while 61894 answers (python3-sgp4
// gives 38.8 km at 10 s steps), 61901's 247 km: with the default 100 km the answer is ambiguous,
// with 30 km it is identified. Every form shows the same verdict, drawn from the journal.
TEST_F(CtlTest, VerdictFromTheJournalInEveryForm) {
  const std::string blob =
      write_catalogue(std::string(R"([
  {"NORAD_CAT_ID": "61894", "TLE_LINE1": ")") +
                      kA1 + R"(", "TLE_LINE2": ")" + kA2 +
                      R"(", "tested": true, "success": true, "tx_count": 60, "rx_count": 5},
  {"NORAD_CAT_ID": "61896", "TLE_LINE1": ")" +
                      kC1 + R"(", "TLE_LINE2": ")" + kC2 + R"("},
  {"NORAD_CAT_ID": "61901", "TLE_LINE1": ")" +
                      kH1 + R"(", "TLE_LINE2": ")" + kH2 + R"("}
])");
  const auto journal = campaign_journal_path(blob);
  for (const json::Value& line : {
           journal_upload("61894", "2024-11-17T09:00:00+00:00", "HLX-4B", kA1, kA2, "t1", 0, true),
           journal_confirmation("61894", "2024-11-17T09:00:01+00:00", confirmation_outcome::CONFIRMED, "t1",
                                0),
           journal_pass(JournalPass{"61894", "7001", "GS", "2024-11-17T10:22:42Z", "2024-11-17T10:32:42Z", 60,
                                    5, false, "t1", "2024-11-17T10:32:43+00:00"}),
           journal_final("61894", "2024-11-17T10:32:44+00:00", true, 60, 5, 1, "t1"),
       }) {
    ASSERT_TRUE(append_journal_line(journal, line));
  }

  const CtlRun as_json = run({"--blob", blob, "verdict", "--json"});
  ASSERT_EQ(as_json.status, ctl::EXIT_OK) << as_json.err;
  const json::Value v = json::parse(as_json.out, "verdict");
  EXPECT_EQ(v.find("verdict")->as_string(), "ambiguous");
  EXPECT_EQ(v.find("norad_id"), nullptr);
  EXPECT_EQ(v.find("remaining")->to_int64(), 2);
  EXPECT_EQ(v.find("ambiguity_km")->as_double(), 100.0);
  const json::Value& answered = v.find("answered")->as_array().at(0);
  EXPECT_EQ(answered.find("norad_id")->as_string(), "61894");
  EXPECT_EQ(answered.find("rx")->to_int64(), 5);
  EXPECT_EQ(answered.find("confirmed")->as_bool(), true);
  const json::Array& near = answered.find("near")->as_array();
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].find("norad_id")->as_string(), "61896");
  EXPECT_NEAR(near[0].find("min_km")->as_double(), 38.8, 1.0);
  EXPECT_EQ(as_json.out.find('\n'), as_json.out.size() - 1) << "one JSON object on one line";

  const CtlRun text = run({"--blob", blob, "verdict"});
  ASSERT_EQ(text.status, ctl::EXIT_OK) << text.err;
  EXPECT_THAT(text.out, ::testing::StartsWith("Ambiguous: one candidate answered, 61894"));
  EXPECT_THAT(text.out, HasSubstr("61896 at 38."));
  EXPECT_THAT(run({"--blob", blob, "status"}).out,
              ::testing::ContainsRegex("  verdict: ambiguous: 61894 \\(near 61896 at 38\\.[0-9] km\\)\n"));
  // status --json carries the same verdict object.
  const json::Value status = json::parse(run({"--blob", blob, "status", "--json"}).out, "status");
  ASSERT_TRUE(status.find("verdict") != nullptr && status.find("verdict")->is_object())
      << json::dump_line(status);
  EXPECT_EQ(json::dump_line(*status.find("verdict")), json::dump_line(v));

  ASSERT_EQ(run({"config", "set", "ambiguity_km", "30"}).status, ctl::EXIT_OK);
  const CtlRun identified = run({"--blob", blob, "verdict"});
  EXPECT_THAT(identified.out, ::testing::StartsWith("Identified: 61894 is our satellite."));
  EXPECT_THAT(run({"--blob", blob, "status"}).out, HasSubstr("  verdict: identified: NORAD 61894\n"));
  const auto csv = (dir_ / "r.csv").string();
  const auto html = (dir_ / "r.html").string();
  const CtlRun report = run({"--blob", blob, "report", "--csv", csv, "--html", html});
  ASSERT_EQ(report.status, ctl::EXIT_OK) << report.err;
  EXPECT_THAT(report.out, ::testing::StartsWith("Catalogue: " + blob + "\n\n" + identified.out + "\n"));
  EXPECT_THAT(testing::slurp(csv),
              ::testing::StartsWith("# Verdict: " + identified.out.substr(0, identified.out.size() - 1) +
                                    "\r\nnorad_id,"));
  EXPECT_THAT(testing::slurp(html), HasSubstr("<p class=\"verdict\">Identified: 61894 is our satellite."));

  // 0 turns the near-twin analysis off; values the daemon cannot read are refused.
  ASSERT_EQ(run({"config", "set", "ambiguity_km", "0"}).status, ctl::EXIT_OK);
  EXPECT_THAT(run({"--blob", blob, "verdict"}).out, HasSubstr("near-twin analysis is off"));
  for (const char* bad : {"-1", "ten", "1e3", "nan", "20001"}) {
    const CtlRun refused = run({"config", "set", "ambiguity_km", bad});
    EXPECT_EQ(refused.status, ctl::EXIT_FAILED) << bad;
    EXPECT_THAT(refused.err, HasSubstr("ambiguity_km must be a number of km from 0 to 20000")) << bad;
  }
  // A value stored by hand that the daemon cannot read: no verdict, and why.
  server().cli({"HSET", "tle_auto:config", "ambiguity_km", "far"});
  const CtlRun unusable = run({"--blob", blob, "verdict"});
  EXPECT_EQ(unusable.status, ctl::EXIT_FAILED);
  EXPECT_THAT(unusable.err, HasSubstr("No verdict: Invalid ambiguity_km in tle_auto:config"));
}

TEST_F(CtlTest, VerdictOfAnOlderCampaignWithoutJournalSaysSo) {
  const std::string blob = write_catalogue();
  const CtlRun r = run({"--blob", blob, "verdict", "--json"});
  EXPECT_EQ(r.status, ctl::EXIT_FAILED);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("No verdict: no campaign journal"));
  // A campaign that has not tested anything yet has none either, and is simply in progress.
  const std::string fresh = write_catalogue(R"([{"NORAD_CAT_ID": "1"}])");
  const CtlRun in_progress = run({"--blob", fresh, "verdict", "--json"});
  EXPECT_EQ(in_progress.status, ctl::EXIT_OK) << in_progress.err;
  EXPECT_EQ(in_progress.out,
            "{\"verdict\": \"in_progress\", \"answered\": [], \"remaining\": 1, \"ambiguity_km\": 100.0}\n");
}

TEST_F(CtlTest, ReportSummaryWhenNothingOrSeveralAnswered) {
  const auto report_of = [this](const std::string& text) {
    BlobManager blob(write_catalogue(text));
    return ctl::format_summary(ctl::build_report(blob.load(), "x.json"));
  };
  EXPECT_EQ(report_of(R"([{"NORAD_CAT_ID": "1"}])"),
            "1 object: 0 tested, 0 skipped, 1 untested.\n"
            "No candidate identified yet: no candidate has been tested.\n");
  EXPECT_EQ(
      report_of(
          R"([{"NORAD_CAT_ID": "1", "tested": "true", "success": false, "tx_count": 5, "rx_count": 0}])"),
      "1 object: 1 tested, 0 skipped, 0 untested.\n"
      "No candidate identified: 1 candidate tested, none answered.\n");
  EXPECT_EQ(
      report_of(R"([{"NORAD_CAT_ID": "1", "tested": true, "success": true, "tx_count": 5, "rx_count": 1},
                          {"NORAD_CAT_ID": "2", "tested": true, "success": true, "tx_count": 6, "rx_count": 2}])"),
      "2 objects: 2 tested, 0 skipped, 0 untested.\n"
      "Identified candidates (2), more than one answered:\n"
      "  NORAD 1 (1 replies to 5 pings)\n"
      "  NORAD 2 (2 replies to 6 pings)\n");
}

// The report counts each object as the daemon does: a `tested` value that is none of the known
// ones is remaining but never picked, neither untested nor tested.
// The report used to call these "untested", so its counts disagreed with the daemon's progress.
TEST_F(CtlTest, ReportCountsEveryObjectByTheCataloguesRule) {
  const std::string blob = write_catalogue(R"([
  {"NORAD_CAT_ID": "1", "tested": "maybe"},
  {"NORAD_CAT_ID": "2", "tested": 1},
  {"NORAD_CAT_ID": "3", "tested": "false"},
  {"NORAD_CAT_ID": "4", "tested": "true", "success": false, "tx_count": 5, "rx_count": 0},
  {"NORAD_CAT_ID": "5", "tested": "skip"}
])");
  BlobManager manager(blob);
  const BlobProgress progress = manager.get_progress();
  const ctl::CampaignReport report = ctl::build_report(manager.load(), blob);
  EXPECT_EQ(report.tested, progress.tested);
  EXPECT_EQ(report.skipped, progress.skipped);
  EXPECT_EQ(report.untested + report.other, progress.remaining);
  std::vector<std::string> statuses;
  for (const auto& row : report.rows) statuses.push_back(row.status);
  EXPECT_THAT(statuses, ::testing::ElementsAre("other", "other", "untested", "tested", "skipped"));
  EXPECT_THAT(ctl::format_summary(report),
              HasSubstr("5 objects: 1 tested, 1 skipped, 1 untested, 2 other (remaining, never picked).\n"));

  // The daemon's pick agrees: the first untested object is the one with "false", not the others.
  EXPECT_EQ(manager.get_next_untested()->find("NORAD_CAT_ID")->as_string(), "3");

  // Shown as such in every form.
  const auto csv = (dir_ / "report.csv").string();
  const CtlRun r = run({"--blob", blob, "report", "--csv", csv});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\n1 +other "));
  EXPECT_THAT(testing::slurp(csv), HasSubstr("\r\n1,,other,"));
}

TEST_F(CtlTest, ReportOfAMissingCatalogueFailsNamingIt) {
  const auto missing = (dir_ / "nowhere.json").string();
  const CtlRun r = run({"--blob", missing, "report"});
  EXPECT_EQ(r.status, ctl::EXIT_FAILED);
  EXPECT_THAT(r.err, HasSubstr("Blob file not found: " + missing));
}

// ---- command line and failures ----

TEST_F(CtlTest, WrongUsageIsOneLineWithAHintOnStandardErrorAndStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"config"},
      {"config", "drop"},
      {"config", "set"},
      {"config", "set", "passes_per_tle"},
      {"start", "now"},
      {"--redis-port", "x", "status"},
      {"status", "--bogus"},
      {"start", "--csv", "f.csv"},
      {"status", "--follow"},
      {"log", "-n", "many"},
      {"report", "--html"},
      {"catalogue"},
      {"catalogue", "--launch", "24-205"},
      {"catalogue", "--launch", "2024-205A"},
      {"status", "--yes"},
      {"report", "--launch", "2024-205"},
      {"retest"},
      {"status", "--lock-timeout", "5"},
      {"retest", "61894", "--lock-timeout", "soon"},
  };
  for (const auto& args : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(ctl::run_ctl(args, out, err), ctl::EXIT_USAGE) << ::testing::PrintToString(args);
    EXPECT_THAT(err.str(), ::testing::StartsWith("tle-ctl: error: ")) << ::testing::PrintToString(args);
    EXPECT_THAT(err.str(), ::testing::EndsWith(" (see tle-ctl --help)\n")) << ::testing::PrintToString(args);
    const std::string text = err.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(out.str(), "");
  }
  std::ostringstream out, err;
  EXPECT_EQ(ctl::run_ctl({"--help"}, out, err), ctl::EXIT_OK);
  EXPECT_THAT(out.str(), HasSubstr("usage: tle-ctl"));
  std::ostringstream version, version_err;
  EXPECT_EQ(ctl::run_ctl({"--version"}, version, version_err), ctl::EXIT_OK);
  EXPECT_THAT(version.str(), ::testing::MatchesRegex("tle-ctl [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

// COMMAND --help shows that command's part of the help, not the whole of it.
TEST_F(CtlTest, HelpAfterACommandShowsThatCommandsHelp) {
  const auto help = [](std::vector<std::string> args) {
    std::ostringstream out, err;
    EXPECT_EQ(ctl::run_ctl(args, out, err), ctl::EXIT_OK) << err.str();
    return out.str();
  };
  const std::string all = help({"--help"});
  EXPECT_EQ(all, ctl::usage_text());
  const std::string status = help({"status", "--help"});
  EXPECT_THAT(status, ::testing::StartsWith("usage: tle-ctl [OPTIONS] status ...\n\n  status [-n N]  "));
  EXPECT_THAT(status, HasSubstr("the verdict and the last N activity"));
  EXPECT_THAT(status, Not(HasSubstr("  start ")));
  EXPECT_THAT(status, Not(HasSubstr("Commands:")));
  EXPECT_EQ(help({"-h", "status"}), status);
  const std::string config = help({"config", "set", "--help"});
  EXPECT_THAT(config, HasSubstr("  config get "));
  EXPECT_THAT(config, HasSubstr("  config set FIELD VALUE"));
  EXPECT_THAT(config, HasSubstr("nothing is written if any pair is refused"));
  EXPECT_THAT(config, Not(HasSubstr("  log ")));
  EXPECT_THAT(help({"retest", "--help"}), HasSubstr("asks before clearing an answer unless --yes"));
  EXPECT_EQ(help({"frobnicate", "--help"}), all);
}

TEST_F(CtlTest, TheRedisPasswordIsNeverPrinted) {
  const std::string secret = "pw-s3cr3t-Xq";
  const std::vector<std::vector<std::string>> cases = {
      {"--redis-password", secret, "status"},  // the server has no password: AUTH fails
      {"--redis-password=" + secret, "config", "get"},
      {"--redis-pasword", secret, "status"},  // mistyped option
      {"--redis-pasword=" + secret, "status"},
      {"--redis-password", secret, "--redis-port", "1", "stop"},  // nothing listens there
  };
  for (const auto& args : cases) {
    const CtlRun r = run(args);
    EXPECT_NE(r.status, ctl::EXIT_OK);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret))) << r.err;
  }
}

TEST_F(CtlTest, UnreachableRedisFailsAtOnceInsteadOfRetrying) {
  const auto started = std::chrono::steady_clock::now();
  const CtlRun r = run({"--redis-port", "1", "start"});
  EXPECT_EQ(r.status, ctl::EXIT_FAILED);
  EXPECT_THAT(r.err, HasSubstr("cannot use Redis at 127.0.0.1:1"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// ---- the daemon's connection ----

TEST_F(CtlTest, StatusSaysWhetherTheDaemonIsConnectedAndWarnsWhenAPassIsLeftOpen) {
  server().set("tle_auto:state", "in_pass");
  server().set("ping:active", "1");
  const ::testing::Matcher<const std::string&> no_daemon = HasSubstr("Daemon:         no daemon connected\n");
  const auto warnings =
      ::testing::AllOf(HasSubstr("Warning: the state is in_pass but no daemon is connected"),
                       HasSubstr("Warning: the ping flag is on but no daemon is connected"));

  // A client of another name (the MCS UI, redis-cli) is not the daemon.
  server().cli({"CLIENT", "SETNAME", "mcs-ui"});
  CtlRun r = run({"status"});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_THAT(r.out, no_daemon);
  EXPECT_THAT(r.out, warnings);

  // The daemon's store names every connection it makes.
  RedisState daemon("127.0.0.1", server().port(), 0, std::nullopt, clock_);
  daemon.set_client_name(DAEMON_CLIENT_NAME);
  daemon.connect();
  r = run({"status"});
  EXPECT_THAT(r.out,
              ::testing::ContainsRegex(
                  "Daemon:         daemon connected \\(its Redis connection last used [0-9]+ s ago\\)\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Warning:")));

  // The server drops the daemon's connection (a restart, CLIENT KILL): nobody is connected until
  // the daemon's next command, whose new connection carries the name again.
  server().cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  r = run({"status"});
  EXPECT_THAT(r.out, no_daemon);
  EXPECT_THAT(r.out, warnings);
  EXPECT_EQ(daemon.get_state(), "in_pass");
  EXPECT_THAT(run({"status"}).out, HasSubstr("daemon connected"));

  // With nothing left open there is nothing to warn about.
  daemon.close();
  server().set("tle_auto:state", "idle");
  server().set("ping:active", "0");
  r = run({"status"});
  EXPECT_THAT(r.out, no_daemon);
  EXPECT_THAT(r.out, Not(HasSubstr("Warning:")));
}

// A stop takes effect when the daemon's sleep in progress ends: stop and status say when, from the
// sleep's end that the daemon recorded; nothing is pending once the daemon is idle, and a stop with
// no daemon connected promises no time.
TEST_F(CtlTest, StopAndStatusSayWhenAPendingStopTakesEffect) {
  server().set("tle_auto:state", "wait_passes");
  server().set("automation:running", "1");
  RedisState daemon("127.0.0.1", server().port(), 0, std::nullopt, RealClock::instance());
  daemon.set_client_name(DAEMON_CLIENT_NAME);
  daemon.connect();
  const auto now = std::chrono::system_clock::now();
  const auto until = std::chrono::floor<std::chrono::seconds>(now) + 2h + 15min + 500ms;
  daemon.set_sleep(until, "end of the sleep before the next pass");
  const std::time_t shown = std::chrono::system_clock::to_time_t(until + 1s);  // rounded up
  const std::time_t today = std::chrono::system_clock::to_time_t(now);
  std::tm at{};
  std::tm now_tm{};
  gmtime_r(&shown, &at);
  gmtime_r(&today, &now_tm);
  char buf[32];
  const std::string when(
      buf,
      std::strftime(buf, sizeof buf, at.tm_yday == now_tm.tm_yday ? "%H:%M:%SZ" : "%Y-%m-%d %H:%M:%SZ", &at));
  const std::string pending =
      "stop pending: takes effect at " + when + " (end of the sleep before the next pass)";

  CtlRun r = run({"status"});
  EXPECT_THAT(r.out, Not(HasSubstr("stop pending")));  // the run flag is still on
  r = run({"stop"});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_EQ(r.out,
            "Run flag cleared (automation:running = 0): the daemon stops when its current sleep ends.\n" +
                pending + "\n");
  r = run({"status"});
  EXPECT_THAT(
      r.out, HasSubstr("Run flag:       '0' (stopped: only 1 means run)\n                " + pending + "\n"));

  // The recorded sleep has ended (the daemon is in a turn): the stop comes at the turn's end.
  daemon.set_sleep(std::chrono::system_clock::now() - 1s, "end of a minute of the confirmation wait");
  r = run({"status"});
  EXPECT_THAT(r.out,
              HasSubstr("                stop pending: takes effect when the daemon's current turn ends\n"));

  // The daemon went idle: nothing is pending.
  server().set("tle_auto:state", "idle");
  EXPECT_THAT(run({"stop"}).out, Not(HasSubstr("stop pending")));
  EXPECT_THAT(run({"status"}).out, Not(HasSubstr("stop pending")));

  // No daemon connected: no time is promised.
  server().set("tle_auto:state", "wait_passes");
  daemon.close();
  EXPECT_THAT(run({"stop"}).out, Not(HasSubstr("stop pending")));
  EXPECT_THAT(run({"status"}).out, Not(HasSubstr("stop pending")));
}

// status --json: the facts of status as one JSON object, and an exit status that says whether a
// daemon is connected.
TEST_F(CtlTest, StatusJsonIsOneObjectAndItsExitStatusSaysWhetherADaemonIsConnected) {
  const std::string blob = write_catalogue();
  CtlRun r = run({"--blob", blob, "status", "--json"});
  EXPECT_EQ(r.status, ctl::EXIT_NO_DAEMON) << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  json::Value v = json::parse(r.out, "status");
  EXPECT_EQ(v.find("daemon_connected")->as_bool(), false);
  EXPECT_EQ(v.find("state")->as_string(), "idle");
  EXPECT_EQ(v.find("running")->as_bool(), false);
  EXPECT_TRUE(v.find("candidate")->is_null());
  EXPECT_TRUE(v.find("stop_pending")->is_null());
  EXPECT_EQ(v.find("catalogue")->find("remaining")->to_int64(), 3);
  EXPECT_TRUE(v.find("next_pass")->is_null());
  EXPECT_TRUE(v.find("verdict")->is_null());  // tested objects but no journal: an older campaign

  RedisState daemon("127.0.0.1", server().port(), 0, std::nullopt, RealClock::instance());
  daemon.set_client_name(DAEMON_CLIENT_NAME);
  daemon.set_state(States::IN_PASS);
  daemon.set_current({{"norad_id", "61897"},
                      {"passes_done", 1},
                      {"passes_target", 3},
                      {"tx_count", 12},
                      {"rx_count", 2},
                      {"satellite_serial", "HLX-4B"},
                      {"leafspace_id", "10200"},
                      {TLEAutomation::PASS_AOS, "2025-06-15T15:07:10Z"},
                      {TLEAutomation::PASS_LOS, "2025-06-15T15:15:10Z"}});
  daemon.set_next({{"norad_id", "612345"}});
  daemon.set_sleep(std::chrono::system_clock::now() + 20s, "end of a report of the pass in progress");
  server().set("automation:running", "1");
  server().set("ping:active", "1");
  server().set("ping_tx", "57");
  r = run({"--blob", blob, "status", "--json"});
  EXPECT_EQ(r.status, ctl::EXIT_OK) << r.err;
  v = json::parse(r.out, "status");
  EXPECT_EQ(v.find("daemon_connected")->as_bool(), true);
  EXPECT_EQ(v.find("state")->as_string(), "in_pass");
  EXPECT_EQ(v.find("running")->as_bool(), true);
  EXPECT_EQ(v.find("ping_active")->as_bool(), true);
  EXPECT_EQ(v.find("ping_tx")->to_int64(), 57);
  EXPECT_TRUE(v.find("ping_rx")->is_null());
  const json::Value* candidate = v.find("candidate");
  ASSERT_TRUE(candidate != nullptr && candidate->is_object()) << r.out;
  EXPECT_EQ(candidate->find("norad_id")->as_string(), "61897");
  EXPECT_EQ(candidate->find("passes_done")->to_int64(), 1);
  EXPECT_EQ(candidate->find("rx_count")->to_int64(), 2);
  EXPECT_EQ(candidate->find("satellite_serial")->as_string(), "HLX-4B");
  EXPECT_EQ(candidate->find("pass_in_progress")->find("los")->as_string(), "2025-06-15T15:15:10Z");
  EXPECT_EQ(v.find("next_norad_id")->as_string(), "612345");
  EXPECT_TRUE(v.find("stop_pending")->is_null());  // the run flag is not withdrawn
  server().set("automation:running", "0");
  v = json::parse(run({"--blob", blob, "status", "--json"}).out, "status");
  EXPECT_THAT(
      v.find("stop_pending")->as_string(),
      ::testing::MatchesRegex("stop pending: takes effect at [0-9:]+Z \\(end of a report of the pass in "
                              "progress\\)"));
  EXPECT_EQ(run({"start", "--json"}).status, ctl::EXIT_USAGE);
}

// While the daemon confirms an upload, status says when the wait ends, as the daemon reckons it
// (confirm_wait_mins after the push; a negative value is no wait). While it waits for a pass, it
// shows the pass chosen for the test under way with its station and a countdown; a pass of an
// earlier test, one already flown, or one no connected daemon waits for is not shown.
TEST_F(CtlTest, StatusShowsTheEndOfTheConfirmationWaitAndThePassTheDaemonWaitsFor) {
  RedisState daemon = daemon_store();
  daemon.set_client_name(DAEMON_CLIENT_NAME);
  daemon.connect();
  const std::string started = "2025-06-15T14:00:00+00:00";
  daemon.set_current({{"norad_id", "61897"},
                      {"passes_target", 3},
                      {"passes_done", 1},
                      {"started_at", started},
                      {"push_timestamp", "2025-06-15T15:00:00.250000+00:00"}});
  daemon.set_config({{"confirm_wait_mins", "40"}});
  daemon.set_state(States::WAIT_CONFIRM);
  const auto status_at = [&](TimePoint now) {
    clock_.set_now(now);
    const CtlRun r = run({"status"}, clock_);
    EXPECT_EQ(r.status, ctl::EXIT_OK) << r.err;
    return r.out;
  };
  const auto json_at = [&](TimePoint now) {
    clock_.set_now(now);
    return json::parse(run({"status", "--json"}, clock_).out, "status");
  };

  // kT0 is 15:06:40Z: the wait ends at 15:40:00.25Z, shown rounded up.
  EXPECT_THAT(status_at(kT0),
              HasSubstr("\nConfirmation:   wait ends at 15:40:01Z (in 33 min), then LeafSpace is asked\n"));
  EXPECT_EQ(json_at(kT0).find("candidate")->find("confirmation_wait_ends")->as_string(),
            "2025-06-15T15:40:00.250000+00:00");
  EXPECT_THAT(status_at(TimePoint(kT0 + 33min + 10s)), HasSubstr("wait ends at 15:40:01Z (in 10 s)"));
  daemon.set_config({{"confirm_wait_mins", "-5"}});
  EXPECT_THAT(status_at(kT0), HasSubstr("wait ends at 15:00:01Z (now)"));
  daemon.set_config({{"confirm_wait_mins", "90"}});
  EXPECT_THAT(status_at(kT0), HasSubstr("wait ends at 16:30:01Z (in 1 h 23 min)"));
  EXPECT_THAT(status_at(kT0), Not(HasSubstr("Next pass:")));

  // The daemon has chosen its pass: AOS 1 h 12 min 30 s ahead.
  daemon.set_state(States::WAIT_PASSES);
  daemon.set_next_pass(
      NextPass{"61897", started, "7001", "GS-SVALBARD", "2025-06-15T16:19:10Z", "2025-06-15T16:29:10Z"});
  const std::string line =
      "\nNext pass:      AOS 16:19:10Z, LOS 16:29:10Z, station GS-SVALBARD (in 1 h 12 min)\n";
  std::string page = status_at(kT0);
  EXPECT_THAT(page, HasSubstr(line));
  EXPECT_THAT(page, Not(HasSubstr("Confirmation:")));
  const json::Value v = json_at(kT0);
  ASSERT_TRUE(v.find("next_pass")->is_object()) << json::dump_line(v);
  EXPECT_EQ(
      json::dump_line(*v.find("next_pass")),
      R"({"aos": "2025-06-15T16:19:10Z", "los": "2025-06-15T16:29:10Z", "ground_station_id": "GS-SVALBARD", )"
      R"("pass_id": "7001"})");
  EXPECT_TRUE(v.find("candidate")->find("confirmation_wait_ends")->is_null());
  EXPECT_THAT(status_at(TimePoint(kT0 + 1h + 12min + 20s)), HasSubstr("station GS-SVALBARD (in 10 s)\n"));
  EXPECT_THAT(status_at(TimePoint(kT0 + 1h + 13min)),
              HasSubstr("station GS-SVALBARD (under way: the daemon joins it)\n"));
  // A pass on another day (UTC) shows its date.
  daemon.set_next_pass(
      NextPass{"61897", started, "7002", "GS-1", "2025-06-16T00:10:00Z", "2025-06-16T00:20:00+00:00"});
  EXPECT_THAT(status_at(kT0), HasSubstr("\nNext pass:      AOS 2025-06-16 00:10:00Z, LOS 2025-06-16 "
                                        "00:20:00Z, station GS-1 (in 9 h 3 min)\n"));

  // None of these is the pass the daemon waits for.
  struct Case {
    const char* what;
    NextPass pass;
    States state;
    TimePoint now;
  };
  const NextPass ours{
      "61897", started, "7001", "GS-SVALBARD", "2025-06-15T16:19:10Z", "2025-06-15T16:29:10Z"};
  NextPass earlier_test = ours;
  earlier_test.test = "2025-06-14T09:00:00+00:00";
  NextPass other_candidate = ours;
  other_candidate.norad_id = "61895";
  NextPass unreadable_los = ours;
  unreadable_los.los = "soon";
  for (const Case& c : std::vector<Case>{
           {"a pass of an earlier test of the candidate", earlier_test, States::WAIT_PASSES, kT0},
           {"a pass of another candidate", other_candidate, States::WAIT_PASSES, kT0},
           {"a pass already flown", ours, States::WAIT_PASSES, TimePoint(kT0 + 1h + 23min)},
           {"a pass under way: the daemon is in it", ours, States::IN_PASS, TimePoint(kT0 + 1h + 13min)},
           {"a pass with a LOS that cannot be read", unreadable_los, States::WAIT_PASSES, kT0},
       }) {
    daemon.set_state(c.state);
    daemon.set_next_pass(c.pass);
    EXPECT_THAT(status_at(c.now), Not(HasSubstr("Next pass:"))) << c.what;
    EXPECT_TRUE(json_at(c.now).find("next_pass")->is_null()) << c.what;
  }
  daemon.set_state(States::WAIT_PASSES);
  daemon.set_next_pass(ours);
  EXPECT_THAT(status_at(kT0), HasSubstr(line));
  daemon.close();  // no daemon connected: nobody waits for it
  EXPECT_THAT(status_at(kT0), Not(HasSubstr("Next pass:")));
}

TEST_F(CtlTest, StatusShowsTheNextObjectOnlyWhileACampaignRuns) {
  RedisState store = daemon_store();
  store.set_next({{"norad_id", "612345"}});
  store.set_previous(
      {{"completed_at", "2025-06-15T15:00:00+00:00"}, {"success", "true"}, {"norad_id", "61894"}});
  CtlRun r = run({"status"});
  EXPECT_THAT(r.out, Not(HasSubstr("Next object")));
  // Known fields in a fixed order, whatever order the hash holds them in.
  EXPECT_THAT(r.out,
              HasSubstr("Previous object (tle_auto:previous):\n  norad_id           61894\n"
                        "  success            true\n  completed_at       2025-06-15T15:00:00+00:00\n"));
  server().set("automation:running", "1");
  r = run({"status"});
  EXPECT_THAT(r.out, HasSubstr("Next object (tle_auto:next):\n  norad_id           612345\n"));
}

// ---- catalogue writes: launch catalogue, re-test, the writers' lock ----

constexpr const char* kLaunch = "2024-205";

testing::FakeSpaceTrackObject launch_object(const std::string& designator, const std::string& type,
                                            const std::string& name, const std::string& tag) {
  testing::FakeSpaceTrackObject object;
  object.object_type = type;
  object.object_name = name;
  object.object_id = designator;
  object.tle_line0 = "0 " + name;
  object.tle_line1 = "1 " + tag + " line one";
  object.tle_line2 = "2 " + tag + " line two";
  return object;
}

json::Array read_array(const std::string& path) {
  return json::parse(read_file(path), path).as_array();
}

std::vector<std::string> ids_of(const json::Array& catalogue) {
  std::vector<std::string> ids;
  for (const auto& obj : catalogue) ids.push_back(obj.find("NORAD_CAT_ID")->as_string());
  return ids;
}

class CtlCatalogueTest : public CtlTest {
 protected:
  static void SetUpTestSuite() {
    tls_dir_ = new TempDir;
    tls_ = testing::make_test_certificates(tls_dir_->path());
  }
  static void TearDownTestSuite() {
    delete tls_dir_;
    tls_dir_ = nullptr;
  }

  void SetUp() override {
    CtlTest::SetUp();
    service_.start();
    env_.set("SSL_CERT_FILE", tls_.ca_cert.string());
    env_.set("SPACETRACK_BASE_URL", service_.base_url());
    env_.set("SPACETRACK_USER", "user");
    env_.set("SPACETRACK_PASS", "secret");
    // No config/.env of a real installation is read.
    env_.set("TLE_AUTOMATION_ROOT", (dir_ / "root").string());
    // Launch 2024-205 as Space-Track lists it on the first day, and an object of the next launch.
    service_.set_object("61895", launch_object("2024-205B", "PAYLOAD", "HELIX-4A", "B"));
    service_.set_object("612345", launch_object("2024-205E", "UNKNOWN", "OBJECT E", "E"));
    service_.set_object("61894", launch_object("2024-205A", "UNKNOWN", "OBJECT A", "A"));
    testing::FakeSpaceTrackObject from_line = launch_object("", "UNKNOWN", "OBJECT D", "D");
    from_line.object_id.reset();  // taken from line 1, as the service derives it
    from_line.tle_line1 = "1 61899U 24205D   24321.43243822  .00020396  00000+0  11077-2 0  9998";
    service_.set_object("61899", from_line);
    service_.set_object("61950", launch_object("2024-206A", "UNKNOWN", "OTHER LAUNCH", "X"));
    blob_ = (dir_ / "config" / "all_objects.json").string();
  }

  CtlRun run_catalogue(std::vector<std::string> extra, const std::string& answer = "",
                       Clock& clock = RealClock::instance()) {
    std::vector<std::string> args{"--blob", blob_, "catalogue", "--launch", kLaunch};
    args.insert(args.end(), extra.begin(), extra.end());
    std::istringstream in(answer);
    std::ostringstream out, err;
    const int status = ctl::run_ctl(with_redis(args), out, err, clock, in);
    return {status, out.str(), err.str()};
  }

  static TempDir* tls_dir_;
  static testing::TlsFiles tls_;
  testing::ScopedEnv env_;
  testing::FakeSpaceTrackService service_{tls_};
  std::string blob_;
};

TempDir* CtlCatalogueTest::tls_dir_ = nullptr;
testing::TlsFiles CtlCatalogueTest::tls_;

TEST_F(CtlCatalogueTest, LaunchCatalogueIsBuiltSortedByNoradIdWithTheListedFields) {
  const CtlRun r = run_catalogue({"--yes"});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Created " + blob_ +
                               " with 4 objects of launch 2024-205: 61894, 61895, 61899, 612345"));

  const json::Array catalogue = read_array(blob_);
  EXPECT_EQ(ids_of(catalogue), (std::vector<std::string>{"61894", "61895", "61899", "612345"}));
  EXPECT_EQ(json::dump_line(catalogue[0]),
            R"({"NORAD_CAT_ID": "61894", "OBJECT_NAME": "OBJECT A", "OBJECT_ID": "2024-205A", )"
            R"("OBJECT_TYPE": "UNKNOWN", "TLE_LINE0": "0 OBJECT A", "TLE_LINE1": "1 A line one", )"
            R"("TLE_LINE2": "2 A line two"})");
  EXPECT_EQ(catalogue[2].find("OBJECT_ID")->as_string(), "2024-205D");
  // Written in the daemon's own layout, and the daemon takes it from there.
  EXPECT_EQ(read_file(blob_), json::dump_indented(json::Value(catalogue)));
  BlobManager blob(blob_);
  ASSERT_NE(blob.get_next_untested(), nullptr);
  EXPECT_EQ(blob.get_next_untested()->find("NORAD_CAT_ID")->as_string(), "61894");
  EXPECT_EQ(blob.get_progress(), (BlobProgress{4, 0, 0, 4}));
}

// The console counts the requests the daemon sent lately (the installation's request ledger), and
// records its own there for the daemon.
TEST_F(CtlCatalogueTest, TheConsoleSharesTheDaemonsSpaceTrackRequestLimits) {
  const auto ledger = dir_ / "root" / "config" / ".spacetrack_requests";
  std::vector<TimePoint> daemons(29, clock_.now());
  write_file_atomically(ledger, RequestLedger::format(daemons));
  ASSERT_EQ(run_catalogue({"--yes"}, "", clock_).status, ctl::EXIT_OK);
  // Its login is the 30th request of the minute; its query waits for the minute to pass (in
  // slices, as every announced wait).
  const auto sleeps = clock_.sleeps();
  EXPECT_DOUBLE_EQ(std::accumulate(sleeps.begin(), sleeps.end(), 0.0), 60.0);
  EXPECT_EQ(RequestLedger(ledger).read().size(), 31u);
}

// The console has no process log: a wait for the request limits and a request ledger it cannot
// use are told on standard error, so that a wait of most of an hour is never silence.
TEST_F(CtlCatalogueTest, TheConsoleTellsOfALimiterWaitAndAnUnusableLedgerOnStandardError) {
  const auto ledger = dir_ / "root" / "config" / ".spacetrack_requests";
  {
    // The daemon used up the hour: 300 requests, one every 2 s, the last 2 s ago.
    std::vector<TimePoint> daemons;
    for (int i = 300; i > 0; --i) daemons.push_back(clock_.now() - std::chrono::seconds(2 * i));
    write_file_atomically(ledger, RequestLedger::format(daemons));
    const CtlRun r = run_catalogue({"--yes"}, "", clock_);
    ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
    EXPECT_EQ(
        r.err.rfind("tle-ctl: Space-Track request limit reached, waiting 3000 s (Ctrl+C gives up)\n", 0), 0u)
        << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  }
  {
    std::filesystem::remove(ledger);
    std::filesystem::create_directories(ledger);  // a directory where the file belongs
    std::filesystem::remove(blob_);
    const CtlRun r = run_catalogue({"--yes"}, "", clock_);
    ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
    EXPECT_EQ(r.err.rfind(
                  "tle-ctl: warning: Space-Track request ledger " + ledger.string() + " cannot be used (", 0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("the request limits count this process's own requests only\n"), std::string::npos)
        << r.err;
  }
}

TEST_F(CtlCatalogueTest, RunAgainItAddsObjectsCataloguedLaterAtTheEndAndLeavesTheOthersAlone) {
  ASSERT_EQ(run_catalogue({"--unknown-only", "--yes"}).status, ctl::EXIT_OK);
  EXPECT_EQ(ids_of(read_array(blob_)), (std::vector<std::string>{"61894", "61899", "612345"}));

  // The daemon's results and an operator's note.
  BlobManager blob(blob_);
  blob.load();
  blob.mark_tested("61894", false, 40, 0);
  blob.mark_skip("61899");
  blob.update_object("612345", Object{{"note", "tumbling"}});
  const json::Array before = read_array(blob_);

  // Days later: one more object catalogued, and a newer element set for one already listed.
  service_.set_object("61901", launch_object("2024-205G", "UNKNOWN", "OBJECT G", "G"));
  service_.set_object("61894", launch_object("2024-205A", "UNKNOWN", "OBJECT A", "A-newer"));
  const CtlRun r = run_catalogue({"--unknown-only", "--yes"});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Extended " + blob_ + " with 1 objects of launch 2024-205: 61901"));

  const json::Array after = read_array(blob_);
  ASSERT_EQ(after.size(), 4u);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
  EXPECT_EQ(after[3].find("NORAD_CAT_ID")->as_string(), "61901");

  // Nothing new: nothing written.
  const std::string text = read_file(blob_);
  const CtlRun again = run_catalogue({"--unknown-only", "--yes"});
  EXPECT_EQ(again.status, ctl::EXIT_OK);
  EXPECT_THAT(again.out, HasSubstr("Nothing to add"));
  EXPECT_EQ(read_file(blob_), text);
}

TEST_F(CtlCatalogueTest, ItShowsWhatItWillAddAndWritesOnlyWhenTheOperatorAgrees) {
  struct Case {
    std::string answer;
    bool written;
  };
  for (const Case& c : {Case{"n\n", false}, Case{"", false}, Case{"whatever\n", false}, Case{"y\n", true}}) {
    SCOPED_TRACE("answer '" + c.answer + "'");
    const CtlRun r = run_catalogue({}, c.answer);
    EXPECT_THAT(r.out, HasSubstr("  612345   2024-205E   UNKNOWN      OBJECT E\n"));
    EXPECT_THAT(r.out, HasSubstr("  61895    2024-205B   PAYLOAD      HELIX-4A\n"));
    EXPECT_THAT(r.out, HasSubstr("Add these 4 objects? [y/N]"));
    EXPECT_EQ(std::filesystem::exists(blob_), c.written);
    if (!c.written) {
      EXPECT_EQ(r.status, ctl::EXIT_FAILED);
      EXPECT_THAT(r.err, HasSubstr("nothing was written"));
    } else {
      EXPECT_EQ(r.status, ctl::EXIT_OK) << r.err;
    }
  }
}

TEST_F(CtlCatalogueTest, SpaceTrackFailuresWriteNothingAndSayWhy) {
  service_.set_credentials("user", "other");
  CtlRun r = run_catalogue({"--yes"});
  EXPECT_EQ(r.status, ctl::EXIT_FAILED);
  EXPECT_THAT(r.err, HasSubstr("SpaceTrack login failed"));
  service_.set_credentials("user", "secret");
  service_.fail_next_queries(1, 500);
  r = run_catalogue({"--yes"});
  EXPECT_EQ(r.status, ctl::EXIT_FAILED);
  EXPECT_THAT(r.err, HasSubstr("Space-Track query for launch 2024-205 failed: HTTP 500"));
  env_.unset("SPACETRACK_PASS");
  r = run_catalogue({"--yes"});
  EXPECT_EQ(r.status, ctl::EXIT_FAILED);
  EXPECT_THAT(r.err, HasSubstr("SPACETRACK_USER and SPACETRACK_PASS must be set"));
  EXPECT_FALSE(std::filesystem::exists(blob_));

  // A session the service no longer accepts (401) is renewed once, as in the daemon.
  env_.set("SPACETRACK_PASS", "secret");
  const int logins = service_.login_count();
  service_.fail_next_queries(1, 401);
  r = run_catalogue({"--yes"});
  EXPECT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_EQ(service_.login_count(), logins + 2);
  EXPECT_EQ(read_array(blob_).size(), 4u);

  // A launch Space-Track lists no object for (a mistyped designator) is a failure, not "nothing to
  // add", and writes nothing.
  std::filesystem::remove(blob_);
  std::ostringstream out, err;
  std::istringstream in;
  EXPECT_EQ(ctl::run_ctl(with_redis({"--blob", blob_, "catalogue", "--launch", "2024-999", "--yes"}), out,
                         err, RealClock::instance(), in),
            ctl::EXIT_FAILED);
  EXPECT_THAT(err.str(), HasSubstr("Space-Track lists no object for launch 2024-999: nothing was written"));
  EXPECT_THAT(out.str(), Not(HasSubstr("Nothing to add")));
  EXPECT_FALSE(std::filesystem::exists(blob_));
}

// The daemon holds the lock from its load, across the Space-Track query, to its save. A console
// merge in that span waits; once the daemon has saved, the merge loads the daemon's result and adds
// to it. (Without the lock the daemon's save would drop the merged objects.)
TEST_F(CtlCatalogueTest, AConsoleMergeRacingTheDaemonsPickLosesNothingOnEitherSide) {
  testing::write_text(blob_, R"([
  {
    "NORAD_CAT_ID": "61894",
    "TLE_LINE1": "1 old",
    "TLE_LINE2": "2 old",
    "tested": true,
    "success": false,
    "tx_count": 40,
    "rx_count": 0
  },
  {
    "NORAD_CAT_ID": "61899",
    "TLE_LINE1": "1 old",
    "TLE_LINE2": "2 old"
  }
])");
  std::promise<void> daemon_asking;
  std::promise<void> answer;
  std::shared_future<void> answer_given = answer.get_future().share();
  service_.on_query([&](const std::string& path) {
    if (path.find("/NORAD_CAT_ID/61899/") != std::string::npos) {
      daemon_asking.set_value();
      answer_given.wait();
    }
  });

  RedisState store = daemon_store();
  BlobManager blob(blob_);
  MCSApiClient mcs("https://127.0.0.1:1");  // not asked during a pick
  SpaceTrackClient spacetrack(clock_);
  TLEAutomation automation(store, blob, mcs, spacetrack, clock_);
  auto pick = std::async(std::launch::async, [&] { TLEAutomationTestPeer(automation)._state_pick_next(); });
  bool answered = false;
  // A failed assertion below must not leave the daemon's thread waiting for ever.
  const std::unique_ptr<void, std::function<void(void*)>> release_on_exit(&answered, [&](void*) {
    if (!answered) answer.set_value();
  });
  ASSERT_EQ(daemon_asking.get_future().wait_for(20s), std::future_status::ready);

  auto merge = std::async(std::launch::async, [&] { return run_catalogue({"--yes"}); });
  // The console has its answer from Space-Track (the daemon's query is still held back, uncounted)
  // and now waits for the lock.
  ASSERT_TRUE(testing::wait_for([&] { return service_.query_count() == 1; }));
  EXPECT_EQ(merge.wait_for(1000ms), std::future_status::timeout);
  EXPECT_EQ(ids_of(read_array(blob_)), (std::vector<std::string>{"61894", "61899"}));

  answered = true;
  answer.set_value();
  pick.get();
  const CtlRun r = merge.get();
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;

  const json::Array catalogue = read_array(blob_);
  EXPECT_EQ(ids_of(catalogue), (std::vector<std::string>{"61894", "61899", "61895", "612345"}));
  // The daemon's side: the newest element set it fetched for its candidate, and the result before.
  EXPECT_EQ(catalogue[1].find("TLE_LINE1")->as_string(),
            "1 61899U 24205D   24321.43243822  .00020396  00000+0  11077-2 0  9998");
  EXPECT_EQ(json::dump_line(*catalogue[0].find("tx_count")), "40");
  EXPECT_EQ(store.get_current().get_or("norad_id"), "61899");
  EXPECT_EQ(store.get_state(), "update_tle");
}

TEST_F(CtlTest, TheDaemonWaitsForAConsoleWriteToEndBeforeItRecordsAPass) {
  const std::string path = write_catalogue();
  RedisState store = daemon_store();
  store.set_current({{"norad_id", "61897"},
                     {"passes_target", 3},
                     {"passes_done", 0},
                     {"tx_count", 20},
                     {"rx_count", 2},
                     {"closed_pass_pending", "1"}});
  store.conn().command({"SET", "automation:running", "1"});  // the daemon's wait ends without it
  BlobManager blob(path);
  MCSApiClient mcs("https://127.0.0.1:1");
  testing::ScopedEnv env;
  env.set("SPACETRACK_USER", "user");
  env.set("SPACETRACK_PASS", "secret");
  SpaceTrackClient spacetrack(clock_);
  TLEAutomation automation(store, blob, mcs, spacetrack, clock_);

  // The console's lock, let go after the daemon has looked three times.
  FileLock console_lock = BlobManager(path).lock(RealClock::instance());
  clock_.on_sleep([&](std::size_t index, double) {
    EXPECT_EQ(json::dump_line(*read_array(path)[3].find("tx_count")), "12");  // not written yet
    if (index == 2) console_lock.release();
  });
  TLEAutomationTestPeer(automation)._state_pass_done();
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{0.05, 0.05, 0.05}));
  EXPECT_EQ(json::dump_line(*read_array(path)[3].find("tx_count")), "20");
}

TEST_F(CtlTest, ACatalogueWriteGivesUpWhenTheLockStaysTakenAndWritesNothing) {
  const std::string path = write_catalogue();
  const std::string text = read_file(path);
  const FileLock daemon_lock = BlobManager(path).lock(RealClock::instance());
  const CtlRun r = run({"--blob", path, "retest", "61894", "--yes", "--lock-timeout", "2"}, clock_);
  EXPECT_EQ(r.status, ctl::EXIT_FAILED);
  EXPECT_THAT(r.err,
              HasSubstr("is being changed by the daemon (or another tle-ctl) and stayed locked for 2 s; "
                        "nothing was written"));
  EXPECT_GE(clock_.now() - kT0, 2s);
  EXPECT_EQ(read_file(path), text);
}

// Clearing an answer, the campaign's finding, is asked about first, as catalogue asks before it
// writes; --yes skips the question. A result without an answer is cleared without a question.
TEST_F(CtlTest, RetestAsksBeforeClearingAnAnswer) {
  const std::string path = write_catalogue(
      R"([{"NORAD_CAT_ID": "61894", "tested": true, "success": true, "tx_count": 30, "rx_count": 7},)"
      R"( {"NORAD_CAT_ID": "61895", "tested": true, "success": false, "tx_count": 30, "rx_count": 0}])");
  const std::string before = read_file(path);
  const auto retest = [&](std::vector<std::string> args, const std::string& answer) {
    std::ostringstream out, err;
    std::istringstream in(answer);
    args.insert(args.begin(), {"--blob", path, "retest"});
    const int status = ctl::run_ctl(with_redis(args), out, err, RealClock::instance(), in);
    return CtlRun{status, out.str(), err.str()};
  };
  for (const char* answer : {"n\n", "", "yes please\n"}) {
    const CtlRun no = retest({"61895", "61894"}, answer);
    EXPECT_EQ(no.status, ctl::EXIT_FAILED) << answer;
    EXPECT_THAT(no.out, HasSubstr("NORAD 61894 answered: clear that result? [y/N]"));
    EXPECT_THAT(no.err, HasSubstr("nothing was written (answer y, or give --yes)"));
    EXPECT_EQ(read_file(path), before);
  }
  const CtlRun silent = retest({"61895"}, "");
  EXPECT_EQ(silent.status, ctl::EXIT_OK) << silent.err;
  EXPECT_THAT(silent.out, Not(HasSubstr("[y/N]")));
  const CtlRun agreed = retest({"61894"}, "y\n");
  EXPECT_EQ(agreed.status, ctl::EXIT_OK) << agreed.err;
  EXPECT_THAT(agreed.out, HasSubstr("NORAD 61894: cleared tested=true, success=true"));

  write_catalogue(before);
  const CtlRun forced = retest({"61894", "--yes"}, "");
  EXPECT_EQ(forced.status, ctl::EXIT_OK) << forced.err;
  EXPECT_THAT(forced.out, Not(HasSubstr("[y/N]")));
  EXPECT_THAT(forced.out, HasSubstr("NORAD 61894: cleared tested=true, success=true"));
}

TEST_F(CtlTest, RetestClearsTheResultFieldsSoTheDaemonPicksTheObjectAgain) {
  const std::string path = write_catalogue();
  const CtlRun r = run({"--blob", path, "retest", "61895", "61896", "61899"});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_THAT(r.out, HasSubstr("NORAD 61895: cleared tested=true, success=false, tx_count=30, rx_count=0\n"));
  EXPECT_THAT(r.out, HasSubstr("NORAD 61896: cleared tested=\"skip\"\n"));
  EXPECT_THAT(r.out, HasSubstr("NORAD 61899: nothing to clear (not tested yet)\n"));

  const json::Array catalogue = read_array(path);
  EXPECT_EQ(json::dump_line(catalogue[1]), R"({"NORAD_CAT_ID": "61895", "TLE_LINE0": "0 2024-205B"})");
  EXPECT_EQ(json::dump_line(catalogue[2]), R"({"NORAD_CAT_ID": "61896", "TLE_LINE0": "0 2024-205C"})");
  EXPECT_EQ(json::dump_line(*catalogue[0].find("rx_count")), "7");  // not named: untouched
  BlobManager blob(path);
  EXPECT_EQ(blob.get_next_untested()->find("NORAD_CAT_ID")->as_string(), "61895");

  // The candidate in the middle of its test is refused while the daemon tests it; once the daemon
  // is stopped (idle), clearing it is a re-test like any other.
  RedisState store = daemon_store();
  store.set_current({{"norad_id", "61897"}, {"tx_count", 12}});
  server().set("tle_auto:state", "wait_passes");
  const std::string before = read_file(path);
  const CtlRun busy = run({"--blob", path, "retest", "61894", "61897"});
  EXPECT_EQ(busy.status, ctl::EXIT_FAILED);
  EXPECT_THAT(busy.err, HasSubstr("NORAD 61897 is under test now (state wait_passes)"));
  EXPECT_EQ(read_file(path), before);
  server().set("tle_auto:state", "idle");
  EXPECT_EQ(run({"--blob", path, "retest", "61897"}).status, ctl::EXIT_OK);

  // One unknown ID: nothing is cleared at all.
  const std::string text = read_file(path);
  const CtlRun bad = run({"--blob", path, "retest", "61894", "99999"});
  EXPECT_EQ(bad.status, ctl::EXIT_FAILED);
  EXPECT_THAT(bad.err, HasSubstr("NORAD 99999 is not in " + path + "; nothing was written"));
  EXPECT_EQ(read_file(path), text);
}

// The pass status shows is the one the daemon chose: the driver records it when it has chosen it
// (the first listed pass whose LOS is ahead), before it sleeps until shortly before its AOS.
class CtlDaemonTest : public testing::DriverTest {
 protected:
  CtlDaemonTest() : DriverTest(kT0) {}
};

TEST_F(CtlDaemonTest, StatusShowsThePassTheDaemonChose) {
  redis_->set_client_name(DAEMON_CLIENT_NAME);  // before its first connection
  server().set("automation:running", "1");
  server().set("tle_auto:state", "wait_passes");
  redis_->set_current({{"norad_id", "61897"},
                       {"passes_target", 3},
                       {"passes_done", 1},
                       {"started_at", "2025-06-15T14:00:00+00:00"},
                       {"satellite_serial", "HLX-4B"},
                       {"leafspace_id", "10200"}});
  const auto at = [](std::chrono::seconds from_start) { return iso_seconds_z(kT0 + from_start); };
  mcs_fake_->set_passes(
      "HLX-4B",
      {testing::obj(
           {{"id", 7000}, {"aos", at(-900s)}, {"los", at(-300s)}, {"ground_station_id", "GS-INUVIK"}}),
       testing::obj(
           {{"id", 7001}, {"aos", at(4350s)}, {"los", at(4950s)}, {"ground_station_id", "GS-SVALBARD"}})});
  struct StopLoop {};
  clock_.on_sleep([](std::size_t, double) { throw StopLoop{}; });  // the sleep before the pass
  EXPECT_THROW(driver_->run_forever(), StopLoop);
  ASSERT_EQ(clock_.sleeps(), (std::vector<double>{4320})) << "the daemon sleeps until 30 s before AOS";

  // Asked an hour before the AOS (the daemon is asleep, its connection open).
  clock_.set_now(kT0 + 12min + 30s);
  std::ostringstream out, err;
  ASSERT_EQ(ctl::run_ctl({"--redis-host", "127.0.0.1", "--redis-port", std::to_string(server().port()),
                          "--blob", blob_path().string(), "status"},
                         out, err, clock_),
            ctl::EXIT_OK)
      << err.str();
  EXPECT_THAT(out.str(),
              HasSubstr("\nNext pass:      AOS 16:19:10Z, LOS 16:29:10Z, station GS-SVALBARD (in 1 h "
                        "0 min)\n"));
}

// ---- the console's writes through the catalogue module ----

// The console's two writes of the catalogue: a re-test and a launch merged in.
struct ConsoleWrite {
  const char* name;
  std::function<CtlRun(Clock&)> run;
};

class CtlCatalogueWriteTest : public CtlCatalogueTest {
 protected:
  std::vector<ConsoleWrite> writes() {
    return {{"retest",
             [this](Clock& c) {
               return run({"--blob", blob_, "retest", "61894", "--yes"}, c);
             }},
            {"catalogue", [this](Clock& c) { return run_catalogue({"--yes"}, "", c); }}};
  }
  // One tested object of the launch: the re-test clears it, the merge adds the launch's others.
  void write_small_catalogue() {
    testing::write_text(blob_, R"([{"NORAD_CAT_ID": "61894", "tested": true, "success": true}])");
  }
};

// A catalogue that is not a list of test objects is refused by the console with the daemon's own
// message, and nothing is written.
TEST_F(CtlCatalogueWriteTest, TheConsoleRefusesACatalogueThatIsNotAListOfTestObjectsAsTheDaemonDoes) {
  for (const std::string text : {R"({"NORAD_CAT_ID": "61894", "tested": true})",
                                 R"([{"NORAD_CAT_ID": "61894", "tested": true, "success": true}, 5])",
                                 R"([{"NORAD_CAT_ID": "61894", "tested": true}, ["61895"]])"}) {
    testing::write_text(blob_, text);
    std::string daemon_message;
    try {
      BlobManager(blob_).load();
      ADD_FAILURE() << "the daemon's catalogue took " << text;
    } catch (const BlobFormatError& e) {
      daemon_message = e.what();
    }
    for (const ConsoleWrite& write : writes()) {
      const CtlRun r = write.run(clock_);
      EXPECT_EQ(r.status, ctl::EXIT_FAILED) << write.name << ": " << text;
      EXPECT_THAT(r.err, HasSubstr("tle-ctl: error: " + daemon_message + "\n")) << write.name;
      EXPECT_EQ(read_file(blob_), text) << write.name;
    }
  }
}

// A write waits, looking every 50 ms, while another writer (the daemon) holds the writers' lock,
// and changes the file only once it has the lock.
TEST_F(CtlCatalogueWriteTest, AConsoleWriteWaitsForTheWritersLockHeldElsewhere) {
  for (const ConsoleWrite& write : writes()) {
    write_small_catalogue();
    const std::string before = read_file(blob_);
    FileLock daemon_lock = BlobManager(blob_).lock(RealClock::instance());
    FakeClock clock(kT0);
    clock.on_sleep([&](std::size_t index, double) {
      EXPECT_EQ(read_file(blob_), before) << write.name << ": written while the lock was held";
      if (index == 2) daemon_lock.release();
    });
    const CtlRun r = write.run(clock);
    ASSERT_EQ(r.status, ctl::EXIT_OK) << write.name << ": " << r.err;
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.05, 0.05, 0.05})) << write.name;
    EXPECT_NE(read_file(blob_), before) << write.name;
  }
}

// A write replaces the file by a new one (a reader holding the old file keeps reading it whole), in
// the daemon's layout, and leaves no temporary file behind.
TEST_F(CtlCatalogueWriteTest, AConsoleWriteReplacesTheFileWholeInTheDaemonsLayout) {
  const auto old_link = dir_ / "old_catalogue.json";
  for (const ConsoleWrite& write : writes()) {
    write_small_catalogue();
    const std::string before = read_file(blob_);
    std::filesystem::remove(old_link);
    std::filesystem::create_hard_link(blob_, old_link);
    const CtlRun r = write.run(clock_);
    ASSERT_EQ(r.status, ctl::EXIT_OK) << write.name << ": " << r.err;
    EXPECT_EQ(read_file(old_link), before) << write.name << ": the old file was written over";
    const std::string after = read_file(blob_);
    EXPECT_EQ(after, json::dump_indented(json::parse(after))) << write.name;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "config"))
      files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"all_objects.json"}) << write.name;
  }
}

}  // namespace
}  // namespace tle
