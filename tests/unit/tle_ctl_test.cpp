// The operator console against a real redis-server and real catalogue files: the run flag, the
// checked configuration writes, the status page, the activity log (also followed) and the
// campaign report in its three forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "campaign_report.hpp"
#include "config_fields.hpp"
#include "ctl_commands.hpp"
#include "functions/redis_state.hpp"
#include "support/fake_clock.hpp"
#include "support/poll.hpp"
#include "support/redis_server.hpp"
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
    ::setenv("TZ", "UTC", 1);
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
  const CtlRun r = run({"config", "set", "passes_per_tle", " 4 ", "confirm_wait_mins", "-5",
                        "satellite_serial", "HLX-9Z", "leafspace_id", "20400"});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  const auto stored = server().hgetall("tle_auto:config");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(stored, (Fields{{"passes_per_tle", " 4 "},
                            {"confirm_wait_mins", "-5"},
                            {"satellite_serial", "HLX-9Z"},
                            {"leafspace_id", "20400"}}));
  AutomationConfig expected{4, -5, "HLX-9Z", "20400"};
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
    EXPECT_EQ(ctl::check_config_changes({{"passes_per_tle", text}}).empty(), daemon_reads);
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
  store.set_state("in_pass");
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
           "Ping counters:  tx 57, rx 9\n",
           "Current object (tle_auto:current):\n  norad_id           61897\n  tle_line0          0 "
           "2024-205D\n"
           "  passes_done        1\n  tx_count           12\n",
           "Previous object (tle_auto:previous):\n  norad_id           61895\n  success            false\n",
           "Next object (tle_auto:next):\n  norad_id           612345\n",
           "  passes_per_tle     3  (default, not stored)\n",
           "  confirm_wait_mins  soon  <- not an integer",
           "6 total, 2 tested, 1 skipped, 3 remaining\n",
           "2025-06-15 15:06:40 INFO  State -> in_pass\n",
           "2025-06-15 15:06:40 INFO  Pass 2 started  {'aos': '2025-06-15T15:07:10Z'}\n",
           "2025-06-15 15:06:40 WARN  Confirm failed: MCS unreachable\n",
       }) {
    EXPECT_THAT(r.out, HasSubstr(expected));
  }
  // Oldest activity first, as a log reads.
  EXPECT_LT(r.out.find("State -> in_pass"), r.out.find("Confirm failed"));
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
            "2025-06-15 15:07:41 INFO  Picked next object: NORAD 61894  {'norad_id': '61894', 'passes': 3}\n"
            "2025-06-15 15:07:42 ERROR line one\\nline two\n");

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
            "2025-06-15 15:06:40 INFO  before\n"
            "2025-06-15 15:06:40 INFO  A\n"
            "2025-06-15 15:06:40 INFO  B\n"
            "2025-06-15 15:06:40 INFO  C\n");
  EXPECT_EQ(poll_clock.sleeps(), (std::vector<double>{1, 1, 1, 1, 1}));
}

// ---- campaign report ----

TEST_F(CtlTest, ReportTableShowsEveryObjectAndNamesTheIdentifiedCandidate) {
  const std::string blob = write_catalogue();
  const CtlRun r = run({"--blob", blob, "report"});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_EQ(r.out, "Catalogue: " + blob +
                       "\n\n"
                       "NORAD   Name            Status    Success  TX  RX\n"
                       "------  --------------  --------  -------  --  --\n"
                       "61894   2024-205A       tested    yes      40   7\n"
                       "61895   2024-205B       tested    no       30   0\n"
                       "61896   2024-205C       skipped   -         -   -\n"
                       "61897   OBJ <A&B>, \"D\"  untested  -        12   0\n"
                       "612345  2024-205E       untested  -         -   -\n"
                       "61899                   untested  -         -   -\n"
                       "\n"
                       "6 objects: 2 tested, 1 skipped, 3 untested.\n"
                       "Identified candidate: NORAD 61894 2024-205A (7 replies to 40 pings)\n");
  // The report only reads the catalogue.
  EXPECT_EQ(testing::slurp(blob), kCatalogue);
}

TEST_F(CtlTest, ReportWritesCsvAndASelfContainedHtmlPage) {
  const std::string blob = write_catalogue();
  const auto csv = (dir_ / "out" / "report.csv").string();
  const auto html = (dir_ / "out" / "report.html").string();
  const CtlRun r = run({"--blob", blob, "report", "--csv", csv, "--html", html});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_THAT(r.out, HasSubstr("CSV written to " + csv));
  EXPECT_THAT(r.out, HasSubstr("HTML written to " + html));

  EXPECT_EQ(testing::slurp(csv),
            "norad_id,name,status,success,tx_count,rx_count\r\n"
            "61894,2024-205A,tested,true,40,7\r\n"
            "61895,2024-205B,tested,false,30,0\r\n"
            "61896,2024-205C,skipped,,,\r\n"
            "61897,\"OBJ <A&B>, \"\"D\"\"\",untested,,12,0\r\n"
            "612345,2024-205E,untested,,,\r\n"
            "61899,,untested,,,\r\n");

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

TEST_F(CtlTest, ReportSummaryWhenNothingOrSeveralAnswered) {
  const auto report_of = [](const std::string& text) {
    return ctl::format_summary(ctl::build_report(json::parse(text).as_array(), "x.json"));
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

TEST_F(CtlTest, ReportOfAMissingCatalogueFailsNamingIt) {
  const auto missing = (dir_ / "nowhere.json").string();
  const CtlRun r = run({"--blob", missing, "report"});
  EXPECT_EQ(r.status, ctl::EXIT_FAILED);
  EXPECT_THAT(r.err, HasSubstr("Blob file not found: " + missing));
}

// ---- command line and failures ----

TEST_F(CtlTest, WrongUsageShowsTheUsageOnStandardErrorWithStatusTwo) {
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
  };
  for (const auto& args : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(ctl::run_ctl(args, out, err), ctl::EXIT_USAGE) << ::testing::PrintToString(args);
    EXPECT_THAT(err.str(), HasSubstr("usage: tle-ctl")) << ::testing::PrintToString(args);
    EXPECT_EQ(out.str(), "");
  }
  std::ostringstream out, err;
  EXPECT_EQ(ctl::run_ctl({"--help"}, out, err), ctl::EXIT_OK);
  EXPECT_THAT(out.str(), HasSubstr("usage: tle-ctl"));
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

}  // namespace
}  // namespace tle
