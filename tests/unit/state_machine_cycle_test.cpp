// The test cycle's handlers on a fake clock against a real redis-server and the HTTPS fakes of the
// MCS and Space-Track: pick and upload, confirmation and pass wait, counting and finalization,
// retried turns, and the whole default cycle through the driver loop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fakes/fake_mcs_service.hpp"
#include "fakes/fake_spacetrack_service.hpp"
#include "functions/blob_manager.hpp"
#include "functions/element_rewrite.hpp"
#include "functions/mcs_api_client.hpp"
#include "functions/redis_state.hpp"
#include "functions/spacetrack_client.hpp"
#include "functions/state_machine.hpp"
#include "functions/tle_utils.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/json_text.hpp"
#include "platform/timestamps.hpp"
#include "support/activity_log.hpp"
#include "support/driver_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"
#include "support/published_elements.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeMcsService;
using testing::FakeReply;
using testing::FakeSpaceTrackObject;
using testing::FakeSpaceTrackService;
using testing::RedisTest;
using testing::StopLoop;

using namespace testing::published;

const TimePoint kStart = TimePoint(std::chrono::seconds(1781000000));  // 2026-06-09T10:13:20Z

using Entry = testing::ActivityEntry;

using testing::candidate;
using testing::obj;

class CycleTest : public testing::DriverTest {
 protected:
  CycleTest() : DriverTest(kStart) {}

  // A current-object record as the pick writes it, for a candidate picked at kStart.
  void set_current(const std::string& id, const std::string& line1, const std::string& line2,
                   const std::vector<std::pair<std::string, std::string>>& more = {}) {
    std::vector<std::string> cmd = {"HSET",          "tle_auto:current",
                                    "norad_id",      id,
                                    "tle_line0",     "0 2024-205",
                                    "tle_line1",     line1,
                                    "tle_line2",     line2,
                                    "passes_target", "3",
                                    "passes_done",   "0",
                                    "tx_count",      "0",
                                    "rx_count",      "0",
                                    "started_at",    iso_timestamp(kStart)};
    for (const auto& [k, v] : more) {
      cmd.push_back(k);
      cmd.push_back(v);
    }
    server().cli(cmd);
  }

  // The MCS lists the next three of a pass every 97 minutes lasting 8 minutes, counted from kStart.
  void serve_passes_every_97_minutes() {
    mcs_fake_->set_handler(FakeMcsService::PASSES, [this](const testing::RecordedRequest&) {
      const double now = Seconds(clock_.now() - kStart).count();
      json::Array passes;
      for (int k = 1; passes.size() < 3; ++k) {
        const double aos = 97 * 60.0 * k;
        if (aos + 8 * 60 > now) passes.push_back(pass(aos - now, aos + 8 * 60 - now, k));
      }
      return FakeReply{200, json::dump_line(obj({{"data", obj({{"passes", json::Value(passes)}})}}))};
    });
  }

  json::Value pass(double aos_in_s, double los_in_s, json::Value id = 7001,
                   json::Value station = "GS-SVALBARD") {
    const auto at = [&](double s) {
      return iso_seconds_z(clock_.now() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(Seconds(s)));
    };
    return obj({{"id", std::move(id)},
                {"aos", at(aos_in_s)},
                {"los", at(los_in_s)},
                {"ground_station_id", std::move(station)}});
  }
};

// ---------------------------------------------------------------------------------------------
// pick_next

TEST_F(CycleTest, PickWithNothingUntestedCompletesWithoutAskingSpaceTrack) {
  write_catalogue({obj({{"NORAD_CAT_ID", "1"}, {"tested", true}}),
                   obj({{"NORAD_CAT_ID", "2"}, {"tested", "skip"}}),
                   obj({{"NORAD_CAT_ID", "3"}, {"tested", nullptr}})});
  peer()._state_pick_next();
  EXPECT_EQ(messages(), (std::vector<std::string>{"All objects have been tested! Automation complete.",
                                                  "State -> completed"}));
  EXPECT_EQ(st_fake_->login_count() + st_fake_->query_count(), 0);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(CycleTest, PickOfAStillUnknownObjectFillsTheRecordsWithTheNewestTle) {
  write_catalogue({obj({{"NORAD_CAT_ID", "61893"}, {"tested", true}}),
                   candidate("61894", "old line 1", "old line 2"),
                   obj({{"NORAD_CAT_ID", "61899"}, {"tested", "skip"}}), candidate("61895", kB1, kB2)});
  FakeSpaceTrackObject fresh;
  fresh.tle_line0 = "0 2024-205A";
  fresh.tle_line1 = kA1;
  fresh.tle_line2 = kA2;
  st_fake_->set_object("61894", fresh);
  server().cli({"HSET", "tle_auto:current", "push_timestamp", "2020-01-01T00:00:00+00:00", "norad_id", "1",
                "reuploads", "2"});
  server().cli({"HSET", "tle_auto:config", "passes_per_tle", "5"});

  peer()._state_pick_next();

  EXPECT_EQ(messages(), (std::vector<std::string>{"Picked next object: NORAD 61894", "State -> update_tle"}));
  EXPECT_EQ(hash("tle_auto:current"),
            (std::vector<std::pair<std::string, std::string>>{{"norad_id", "61894"},
                                                              {"passes_done", "0"},
                                                              {"passes_target", "5"},
                                                              {"rx_count", "0"},
                                                              {"started_at", "2026-06-09T10:13:20+00:00"},
                                                              {"tle_line0", "0 2024-205A"},
                                                              {"tle_line1", kA1},
                                                              {"tle_line2", kA2},
                                                              {"tx_count", "0"}}));
  EXPECT_EQ(hash("tle_auto:next"), (std::vector<std::pair<std::string, std::string>>{{"norad_id", "61895"}}));
  const json::Value stored = catalogue_object("61894");
  EXPECT_EQ(stored.find("TLE_LINE1")->as_string(), kA1);
  EXPECT_EQ(stored.find("TLE_LINE0")->as_string(), "0 2024-205A");
  EXPECT_FALSE(stored.contains("tested"));
  EXPECT_EQ(st_fake_->accepted_logins(), 1);
  EXPECT_EQ(st_fake_->query_count(), 1);
}

TEST_F(CycleTest, PickOfTheLastCandidateDeletesTheNextRecord) {
  write_catalogue({candidate("61894", kA1, kA2)});
  st_fake_->set_object("61894", FakeSpaceTrackObject{});
  server().cli({"HSET", "tle_auto:next", "norad_id", "99999"});
  peer()._state_pick_next();
  EXPECT_FALSE(server().exists("tle_auto:next"));
  EXPECT_EQ(state(), "update_tle");
}

TEST_F(CycleTest, ClaimedObjectIsSkippedAndTheRecordsAreLeftAlone) {
  write_catalogue({candidate("61894", kA1, kA2), candidate("61895", kB1, kB2)});
  FakeSpaceTrackObject claimed;
  claimed.object_type = "PAYLOAD";
  claimed.tle_line1 = "changed";
  st_fake_->set_object("61894", claimed);
  server().set("tle_auto:state", "pick_next");
  server().cli({"HSET", "tle_auto:current", "norad_id", "11111"});

  peer()._state_pick_next();

  EXPECT_EQ(messages(), (std::vector<std::string>{"Picked next object: NORAD 61894",
                                                  "NORAD 61894 is no longer UNKNOWN (PAYLOAD), skipping"}));
  const json::Value stored = catalogue_object("61894");
  EXPECT_EQ(stored.find("tested")->as_string(), "skip");
  EXPECT_EQ(stored.find("TLE_LINE1")->as_string(), kA1);  // a claimed object keeps its lines
  EXPECT_EQ(state(), "pick_next");
  EXPECT_EQ(hash("tle_auto:current"),
            (std::vector<std::pair<std::string, std::string>>{{"norad_id", "11111"}}));
  EXPECT_FALSE(server().exists("tle_auto:next"));
  EXPECT_TRUE(clock_.sleeps().empty());

  // The next turn takes the following object.
  st_fake_->set_object("61895", FakeSpaceTrackObject{});
  peer()._state_pick_next();
  EXPECT_EQ(field("tle_auto:current", "norad_id"), "61895");
}

TEST_F(CycleTest, QueryErrorTestsTheStoredLinesAndStillRewritesTheCatalogue) {
  // A hand-written compact catalogue: the save after the check rewrites it in the daemon's layout.
  testing::write_text(blob_path(), R"([{"NORAD_CAT_ID":"61894","TLE_LINE1":")" + std::string(kA1) +
                                       R"(","TLE_LINE2":")" + kA2 + R"("}])");
  FakeSpaceTrackObject broken;
  broken.reply = FakeReply{500, "{\"error\": \"internal\"}"};
  st_fake_->set_object("61894", broken);

  peer()._state_pick_next();

  EXPECT_EQ(state(), "update_tle");
  EXPECT_EQ(field("tle_auto:current", "tle_line1"), kA1);
  EXPECT_EQ(field("tle_auto:current", "tle_line0"), "");
  EXPECT_EQ(testing::slurp(blob_path().string()).substr(0, 4), "[\n  ");
}

TEST_F(CycleTest, SpaceTrackLoginFailureEndsTheTurnBeforeTheSave) {
  const std::string compact = R"([{"NORAD_CAT_ID":"61894"}])";
  testing::write_text(blob_path(), compact);
  st_fake_->set_credentials("someone", "else");
  EXPECT_THROW(peer()._state_pick_next(), SpaceTrackLoginError);
  EXPECT_EQ(messages(), (std::vector<std::string>{"Picked next object: NORAD 61894"}));
  EXPECT_EQ(testing::slurp(blob_path().string()), compact);
  EXPECT_FALSE(server().exists("tle_auto:state"));
}

// A quick run of claimed candidates has used up the minute's 30 requests: the next pick waits for
// the limiter before it picks, and says so in the activity log. The operator withdraws the run flag
// during the wait: the wait ends at the next look at the flag, the turn ends without an error, and
// the next turn's stop check takes the daemon to idle. Nothing was asked or written for the
// candidate.
TEST_F(CycleTest, LimiterWaitIsAnnouncedAndEndsSoonAfterTheRunFlagIsWithdrawn) {
  write_catalogue({candidate("61894", kA1, kA2)});
  const std::string before = testing::slurp(blob_path().string());
  st_fake_->set_object("61894", FakeSpaceTrackObject{});
  for (int i = 0; i < 29; ++i) spacetrack_->check_object("61894");  // with the login: 30 requests
  const int queries = st_fake_->query_count();
  server().set("tle_auto:state", "pick_next");
  server().set("automation:running", "1");
  clock_.on_sleep([this](std::size_t index, double) {
    if (index == 0) server().set("automation:running", "0");  // during the limiter wait
    if (state() == "idle") throw StopLoop{};
  });

  EXPECT_THROW(driver_->run_forever(), StopLoop);

  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{2, 5}));  // one slice of the wait, then idle
  const auto log = activity();
  ASSERT_GE(log.size(), 3u);
  const std::vector<Entry> tail(log.end() - 3, log.end());
  EXPECT_EQ(tail[0].message, "Space-Track request limit reached, waiting 60 s");
  EXPECT_EQ(tail[0].level, "warn");
  EXPECT_EQ(tail[1].message, "Automation stopped by operator");
  EXPECT_EQ(tail[2].message, "State -> idle");
  for (const auto& e : log) EXPECT_NE(e.level, "error") << e.message;
  EXPECT_EQ(st_fake_->query_count(), queries);
  EXPECT_EQ(testing::slurp(blob_path().string()), before);
  EXPECT_FALSE(server().exists("tle_auto:current"));
}

// With the flag kept, the same wait is slept in short slices to its end, with the catalogue
// unlocked all along (a console write must not wait most of an hour for it); the next turn then
// picks from the file as it stands.
TEST_F(CycleTest, LimiterWaitWithTheRunFlagKeptIsSleptInSlicesToItsEndWithTheCatalogueUnlocked) {
  write_catalogue({candidate("61894", kA1, kA2)});
  st_fake_->set_object("61894", FakeSpaceTrackObject{});
  for (int i = 0; i < 29; ++i) spacetrack_->check_object("61894");
  clock_.advance(15s);  // the 30 requests are 15 s old: 45 s to wait
  server().set("tle_auto:state", "pick_next");
  server().set("automation:running", "1");
  int locked_during_wait = 0;
  clock_.on_sleep([&](std::size_t, double) {
    FakeClock other_clock;
    try {
      BlobManager(blob_path().string()).lock(other_clock, Seconds(0));
    } catch (const LockTimeout&) {
      ++locked_during_wait;
    }
  });

  peer()._state_pick_next();  // the wait only
  const auto sleeps = clock_.sleeps();
  EXPECT_EQ(sleeps.size(), 23u);
  EXPECT_DOUBLE_EQ(std::accumulate(sleeps.begin(), sleeps.end(), 0.0), 45.0);
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](double s) { return s > 0 && s <= 2.0; }));
  EXPECT_EQ(locked_during_wait, 0);
  EXPECT_EQ(state(), "pick_next");

  peer()._state_pick_next();  // the pick, without a wait
  EXPECT_EQ(clock_.sleeps().size(), 23u);
  EXPECT_EQ(messages(), (std::vector<std::string>{"Space-Track request limit reached, waiting 45 s",
                                                  "Picked next object: NORAD 61894", "State -> update_tle"}));
  EXPECT_EQ(state(), "update_tle");
}

// Another program holds the catalogue writers' lock (a console edit that hangs). The pick waits for
// it reading the run flag, as during a limiter wait: once the wait passes 10 s the activity log says
// so, once; when the operator withdraws the flag the wait ends, nothing is asked of Space-Track or
// written, and the next turn goes to idle.
TEST_F(CycleTest, CatalogueLockWaitIsToldAfterTenSecondsAndEndsWhenTheRunFlagIsWithdrawn) {
  write_catalogue({candidate("61894", kA1, kA2)});
  const std::string before = testing::slurp(blob_path().string());
  st_fake_->set_object("61894", FakeSpaceTrackObject{});
  FakeClock other_clock;
  const FileLock foreign = BlobManager(blob_path().string()).lock(other_clock);
  server().set("tle_auto:state", "pick_next");
  server().set("automation:running", "1");
  std::optional<Seconds> told_at;
  clock_.on_sleep([&](std::size_t, double) {
    const Seconds waited = clock_.now() - kStart;
    if (!told_at && log_size() > 1) told_at = waited;  // after "TLE automation daemon started"
    if (waited >= 15s) server().set("automation:running", "0");
    if (state() == "idle" || waited > 120s) throw StopLoop{};
  });

  EXPECT_THROW(driver_->run_forever(), StopLoop);

  EXPECT_EQ(state(), "idle");
  ASSERT_TRUE(told_at.has_value());
  EXPECT_GT(told_at->count(), 10.0);
  EXPECT_LE(told_at->count(), 11.1);
  const auto log = activity();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].message, "TLE automation daemon started");
  EXPECT_EQ(log[1].message, "Catalogue locked by another program, waiting");
  EXPECT_EQ(log[1].level, "warn");
  EXPECT_EQ(log[2].message, "Automation stopped by operator");
  EXPECT_EQ(log[3].message, "State -> idle");
  EXPECT_EQ(st_fake_->login_count() + st_fake_->query_count(), 0);
  EXPECT_EQ(testing::slurp(blob_path().string()), before);
  EXPECT_FALSE(server().exists("tle_auto:current"));
}

// The clock was set back a day while the request ledger held the minute's 30 requests. The pick
// takes them as sent now, once: the activity log says so, the pick waits out one minute, not again
// and again, and then picks.
TEST_F(CycleTest, RequestTimesInTheFutureAreToldInTheActivityLogAndWaitedOutOnce) {
  write_catalogue({candidate("61894", kA1, kA2)});
  st_fake_->set_object("61894", FakeSpaceTrackObject{});
  const auto ledger = dir_ / ".spacetrack_requests";
  write_file_atomically(ledger, RequestLedger::format(std::vector<TimePoint>(30, clock_.now() + 24h)));
  SpaceTrackClient client(clock_, ledger);
  TLEAutomation daemon(*redis_, *blob_, *mcs_, client, clock_);
  server().set("tle_auto:state", "pick_next");
  server().set("automation:running", "1");
  clock_.on_sleep([](std::size_t index, double) {
    if (index >= 100) throw StopLoop{};  // waiting on and on
  });

  for (int turn = 0; turn < 3 && state() == "pick_next"; ++turn)
    TLEAutomationTestPeer(daemon)._state_pick_next();

  EXPECT_EQ(state(), "update_tle");
  const auto sleeps = clock_.sleeps();
  EXPECT_DOUBLE_EQ(std::accumulate(sleeps.begin(), sleeps.end(), 0.0), 60.0);
  const auto log = activity();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].message,
            "30 Space-Track request times lie in the future (the clock was set back): counted as sent now, "
            "2026-06-09T10:13:20+00:00, and aging from then");
  EXPECT_EQ(log[0].level, "warn");
  EXPECT_EQ(log[1].message, "Space-Track request limit reached, waiting 60 s");
  EXPECT_EQ(log[2].message, "Picked next object: NORAD 61894");
  EXPECT_EQ(log[3].message, "State -> update_tle");
}

// A 401 inside the pick's check brings a new login and a repeated query. No request-limit wait is
// made with the catalogue locked, whoever filled the minute: this daemon (29 requests: the query
// fits, the login after the 401 would not, so the turn waits for the check's whole budget before
// it locks), or another process on the same account that fills it while the query is out (the
// check is called off and the lock let go). Later turns wait unlocked, then pick.
TEST_F(CycleTest, NoRequestLimitWaitIsMadeWithTheCatalogueLocked) {
  for (const bool other_process : {false, true}) {
    write_catalogue({candidate("61894", kA1, kA2)});
    st_fake_->set_object("61894", FakeSpaceTrackObject{});
    server().cli({"DEL", "tle_auto:log", "tle_auto:current"});
    server().set("tle_auto:state", "pick_next");
    server().set("automation:running", "1");
    const auto ledger = dir_ / ".spacetrack_requests";
    SpaceTrackClient client(clock_, other_process ? std::optional(ledger) : std::nullopt);
    TLEAutomation daemon(*redis_, *blob_, *mcs_, client, clock_);
    bool filled = false;
    if (other_process) {
      client.check_object("61894");  // the login and one query
      st_fake_->on_query([&](const std::string&) {
        if (filled) return;
        filled = true;
        RequestLimiter console(clock_, ledger);
        while (console.wait_needed().count() == 0) console.acquire();
      });
    } else {
      for (int i = 0; i < 28; ++i) client.check_object("61894");  // 29 requests
    }
    st_fake_->fail_next_queries(1, 401);
    testing::LogCapture process_log("tle_auto.state_machine");
    int locked_during_wait = 0;
    clock_.clear_sleeps();
    clock_.on_sleep([&](std::size_t, double) {
      FakeClock other_clock;
      try {
        BlobManager(blob_path().string()).lock(other_clock, Seconds(0));
      } catch (const LockTimeout&) {
        ++locked_during_wait;
      }
    });

    for (int turn = 0; turn < 4 && state() == "pick_next"; ++turn)
      TLEAutomationTestPeer(daemon)._state_pick_next();

    st_fake_->on_query({});
    EXPECT_EQ(state(), "update_tle") << other_process;
    EXPECT_EQ(filled, other_process);
    EXPECT_FALSE(clock_.sleeps().empty()) << other_process;  // the limits were waited for
    EXPECT_EQ(locked_during_wait, 0) << other_process;
    const auto infos = process_log.texts(spdlog::level::info);
    EXPECT_EQ(std::count(infos.begin(), infos.end(),
                         "Space-Track check of NORAD 61894 called off: it would wait for the request limits "
                         "with the catalogue locked; the next turn waits unlocked"),
              other_process ? 1 : 0);
    for (const auto& e : activity()) EXPECT_NE(e.level, "error") << e.message;
    clock_.advance(1h);
  }
}

// A pass target below 1 would finalize every candidate after no pass at all. The turn that reads
// it fails, naming the field and the value, before anything is picked or asked, and is retried;
// once corrected, the pick goes on. A negative confirmation wait counts as none.
TEST_F(CycleTest, PassTargetBelowOneFailsThePickTurnUntilCorrected) {
  write_catalogue({candidate("61894", kA1, kA2)});
  const std::string before = testing::slurp(blob_path().string());
  st_fake_->set_object("61894", FakeSpaceTrackObject{});
  server().set("tle_auto:state", "pick_next");
  server().set("automation:running", "1");
  for (const char* value : {"0", "-2"}) {
    server().cli({"DEL", "tle_auto:log"});
    server().cli({"HSET", "tle_auto:config", "passes_per_tle", value});
    clock_.clear_sleeps();
    clock_.on_sleep([](std::size_t, double) { throw StopLoop{}; });
    EXPECT_THROW(driver_->run_forever(), StopLoop);
    const auto log = activity();
    ASSERT_EQ(log.size(), 2u) << value;
    EXPECT_EQ(log[1].message,
              std::string("Error in state machine: Invalid passes_per_tle in tle_auto:config: ") + value +
                  " is below 1");
    EXPECT_EQ(log[1].level, "error");
    EXPECT_EQ(clock_.sleeps(), (std::vector<double>{10}));
  }
  EXPECT_EQ(st_fake_->login_count() + st_fake_->query_count(), 0);
  EXPECT_EQ(testing::slurp(blob_path().string()), before);
  EXPECT_FALSE(server().exists("tle_auto:current"));
  EXPECT_EQ(state(), "pick_next");

  server().cli({"HSET", "tle_auto:config", "passes_per_tle", "1", "confirm_wait_mins", "-5"});
  peer()._state_pick_next();
  EXPECT_EQ(field("tle_auto:current", "passes_target"), "1");
  peer()._state_update_tle();
  server().cli({"DEL", "tle_auto:log"});
  clock_.clear_sleeps();
  peer()._state_wait_confirm();
  EXPECT_EQ(messages().at(0), "Confirmation wait complete (0 min). Checking LeafSpace...");
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(state(), "wait_passes");
}

TEST_F(CycleTest, UntestedObjectWithoutNoradIdFailsTheTurnEveryTime) {
  write_catalogue({obj({{"OBJECT_NAME", "no id"}})});
  EXPECT_THROW(peer()._state_pick_next(), std::runtime_error);
  EXPECT_THROW(peer()._state_pick_next(), std::runtime_error);
  EXPECT_EQ(st_fake_->query_count(), 0);
}

// ---------------------------------------------------------------------------------------------
// update_tle

TEST_F(CycleTest, UploadSendsTheRewrittenTleThenPushesResetsCountersAndStampsThePush) {
  set_current("25544", kIss1, kIss2);
  server().set("ping_tx", "41");
  server().set("ping_rx", "9");
  clock_.advance(5s);

  peer()._state_update_tle();

  const auto updates = mcs_fake_->requests_to(FakeMcsService::UPDATE);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].body,
            "{\"satellite_serial\": \"HLX-4B\", \"tle\": \"HLX-4B\\n"
            "1 10200U 98067A   20348.69171878  .00000888  00000-0  24124-4 0  9998\\n"
            "2 10200  51.6444 180.2777 0001779 128.5985 350.1361 15.49181153259848\", "
            "\"norad_id\": \"25544\", \"display_name\": \"HLX-4B (25544)\"}");
  ASSERT_EQ(mcs_fake_->requests_to(FakeMcsService::PUSH).size(), 1u);
  EXPECT_EQ(mcs_fake_->requests_to(FakeMcsService::PUSH)[0].body, "{\"satellite_serial\": \"HLX-4B\"}");
  EXPECT_EQ(server().get("ping_tx"), "0");
  EXPECT_EQ(server().get("ping_rx"), "0");
  EXPECT_EQ(field("tle_auto:current", "push_timestamp"), "2026-06-09T10:13:25+00:00");
  EXPECT_EQ(field("tle_auto:current", "tle_line1"), kIss1);  // the record keeps the picked lines
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Updating HLX-4B with TLE for NORAD 25544 (LeafSpace ID: 10200)",
                            "Ping counters reset",
                            "TLE update complete for NORAD 25544. Waiting for LeafSpace confirmation...",
                            "State -> wait_confirm",
                        }));
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(CycleTest, UploadWritesShortAndSixDigitIdsInTheFiveCharacterField) {
  struct Case {
    std::string norad_id, leafspace_id, line1, expected_field;
  };
  const std::string g1 = fix_tle_checksum(std::string(kA1).replace(2, 5, "G1894"));
  const std::vector<Case> cases = {
      {"61894", "200", kA1, "00200"},
      {"161894", "10200", g1, "10200"},
      {"161894", "123456", g1, "C3456"},
  };
  for (const auto& c : cases) {
    server().flushall();
    mcs_fake_->clear_requests();
    set_current(c.norad_id, c.line1, kA2);
    server().cli({"HSET", "tle_auto:config", "leafspace_id", c.leafspace_id});
    peer()._state_update_tle();
    const auto updates = mcs_fake_->requests_to(FakeMcsService::UPDATE);
    ASSERT_EQ(updates.size(), 1u);
    const std::string tle = json::parse(updates[0].body).find("tle")->as_string();
    const std::string line1 = tle.substr(tle.find('\n') + 1, 69);
    EXPECT_EQ(line1.substr(2, 5), c.expected_field) << c.leafspace_id;
    EXPECT_EQ(calculate_tle_checksum(line1), line1[68] - '0');
    EXPECT_EQ(state(), "wait_confirm");
  }
}

// An Alpha-5 LeafSpace ID ("A0000") is already a five-character field: a whole upload turn through
// the driver sends it in columns 3-7 with repaired check digits, and the confirmation that follows
// recognises LeafSpace's copy of the uploaded line.
TEST_F(CycleTest, AlphaFiveLeafSpaceIdGoesIntoTheUploadedLinesAsItStands) {
  set_current("61894", kA1, kA2);
  server().cli({"HSET", "tle_auto:config", "leafspace_id", "A0000", "confirm_wait_mins", "0"});
  server().set("tle_auto:state", "update_tle");
  server().set("automation:running", "1");
  const std::string uploaded1 = "1 A0000U 24205A   24321.43243822  .00020396  00000+0  11077-2 0  9990";
  const std::string uploaded2 = "2 A0000  97.4762  33.5210 0013621 263.1688  96.7994 15.14469749   798";
  mcs_fake_->queue_reply(FakeMcsService::CONFIRM,
                         FakeReply{200, json::dump_line(obj({{"tle", obj({{"line1", uploaded1}})}}))});
  clock_.on_sleep([](std::size_t, double) { throw StopLoop{}; });  // the pass wait's first sleep

  EXPECT_THROW(driver_->run_forever(), StopLoop);

  const auto updates = mcs_fake_->requests_to(FakeMcsService::UPDATE);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].body, "{\"satellite_serial\": \"HLX-4B\", \"tle\": \"HLX-4B\\n" + uploaded1 + "\\n" +
                                 uploaded2 +
                                 "\", \"norad_id\": \"61894\", \"display_name\": \"HLX-4B (61894)\"}");
  EXPECT_EQ(calculate_tle_checksum(uploaded1), 0);
  EXPECT_EQ(calculate_tle_checksum(uploaded2), 8);
  const auto log = messages();
  EXPECT_NE(
      std::find(log.begin(), log.end(), "Updating HLX-4B with TLE for NORAD 61894 (LeafSpace ID: A0000)"),
      log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "TLE confirmed on LeafSpace for NORAD 61894"), log.end());
  for (const auto& e : activity()) EXPECT_NE(e.level, "error") << e.message;
  EXPECT_EQ(state(), "wait_passes");
}

TEST_F(CycleTest, EmptyLeafSpaceIdSendsTheStoredLinesUnchanged) {
  const std::string bad_digit = std::string(kIss1).substr(0, 68) + "0";
  set_current("25544", bad_digit, kIss2);
  server().cli({"HSET", "tle_auto:config", "leafspace_id", ""});
  peer()._state_update_tle();
  const std::string tle =
      json::parse(mcs_fake_->requests_to(FakeMcsService::UPDATE)[0].body).find("tle")->as_string();
  EXPECT_EQ(tle, "HLX-4B\n" + bad_digit + "\n" + kIss2);
}

TEST_F(CycleTest, LeafSpaceIdThatDoesNotFitFailsTheTurnBeforeAnyUpload) {
  set_current("25544", kIss1, kIss2);
  for (const char* id : {"340000", "LS-7"}) {
    server().cli({"HSET", "tle_auto:config", "leafspace_id", id});
    try {
      peer()._state_update_tle();
      ADD_FAILURE() << "no failure for " << id;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(id), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(mcs_fake_->requests().empty());
  EXPECT_FALSE(server().exists("tle_auto:state"));
}

TEST_F(CycleTest, RefusedUpdateIsRetriedAfterThirtySecondsWithoutPush) {
  set_current("25544", kIss1, kIss2);
  server().set("ping_tx", "5");
  server().set("tle_auto:state", "update_tle");
  mcs_fake_->queue_reply(FakeMcsService::UPDATE,
                         FakeReply{200, R"({"success": false, "error": "satellite locked"})"});
  peer()._state_update_tle();
  const auto log = activity();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].message, "Failed to update TLE in MCS: satellite locked");
  EXPECT_EQ(log[1].level, "error");
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{30}));
  EXPECT_TRUE(mcs_fake_->requests_to(FakeMcsService::PUSH).empty());
  EXPECT_EQ(server().get("ping_tx"), "5");
  EXPECT_EQ(field("tle_auto:current", "push_timestamp"), "<absent>");
  EXPECT_EQ(state(), "update_tle");

  // An HTTP failure of the MCS is refused the same way.
  mcs_fake_->queue_reply(FakeMcsService::UPDATE, FakeReply{503, "busy"});
  peer()._state_update_tle();
  EXPECT_EQ(messages(log_size() - 1), (std::vector<std::string>{"Failed to update TLE in MCS: HTTP 503"}));
}

TEST_F(CycleTest, UpdateAnswerWithoutErrorMemberCountsAsAccepted) {
  set_current("25544", kIss1, kIss2);
  mcs_fake_->queue_reply(FakeMcsService::UPDATE, FakeReply{200, R"({"success": false})"});
  peer()._state_update_tle();
  EXPECT_EQ(state(), "wait_confirm");
  EXPECT_EQ(mcs_fake_->requests_to(FakeMcsService::PUSH).size(), 1u);
}

TEST_F(CycleTest, RefusedPushIsOnlyAWarning) {
  set_current("25544", kIss1, kIss2);
  server().set("ping_tx", "5");
  mcs_fake_->queue_reply(FakeMcsService::PUSH,
                         FakeReply{200, R"({"success": false, "error": "LeafSpace offline"})"});
  peer()._state_update_tle();
  bool warned = false;
  for (const auto& e : activity())
    if (e.message == "Failed to push TLE to LeafSpace: LeafSpace offline") warned = e.level == "warn";
  EXPECT_TRUE(warned);
  EXPECT_EQ(server().get("ping_tx"), "0");
  EXPECT_EQ(state(), "wait_confirm");
}

TEST_F(CycleTest, UploadWithoutCurrentObjectGoesBackToPick) {
  peer()._state_update_tle();
  const auto log = activity();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].message, "No current object set, going back to PICK_NEXT");
  EXPECT_EQ(log[0].level, "error");
  EXPECT_EQ(state(), "pick_next");
  EXPECT_TRUE(mcs_fake_->requests().empty());
}

// ---------------------------------------------------------------------------------------------
// wait_confirm

TEST_F(CycleTest, ConfirmWithoutPushTimestampMovesOnWithAWarning) {
  set_current("25544", kIss1, kIss2);
  peer()._state_wait_confirm();
  const auto log = activity();
  EXPECT_EQ(log[0].message, "No push timestamp, skipping confirm wait");
  EXPECT_EQ(log[0].level, "warn");
  EXPECT_EQ(state(), "wait_passes");
  EXPECT_TRUE(mcs_fake_->requests().empty());
}

TEST_F(CycleTest, ConfirmWaitReportsEveryFiveWholeMinutesAndSleepsAMinute) {
  set_current("25544", kIss1, kIss2, {{"push_timestamp", iso_timestamp(kStart)}});
  clock_.set_now(kStart + std::chrono::milliseconds(264000));  // 4.4 min: 35.6 remaining
  peer()._state_wait_confirm();
  EXPECT_EQ(messages(), (std::vector<std::string>{"Waiting for TLE confirmation... 36 min remaining"}));
  clock_.set_now(kStart + std::chrono::milliseconds(210000));  // 3.5 min: 36.5 remaining, no message
  peer()._state_wait_confirm();
  EXPECT_EQ(log_size(), 1u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{60, 60}));
  EXPECT_FALSE(server().exists("tle_auto:state"));
  EXPECT_TRUE(mcs_fake_->requests().empty());
}

TEST_F(CycleTest, ConfirmationOutcomesAllMoveToWaitPasses) {
  struct Case {
    const char* name;
    std::optional<std::string> leafspace_line1;  // nullopt: MCS answers 500
    const char* message;
    const char* level;
  };
  const std::string uploaded = "1 10200U 98067A   20348.69171878  .00000888  00000-0  24124-4 0  9998";
  const std::string differs_after_60 = std::string(kIss1).substr(0, 60) + "XXXXXXXXX";
  const std::string other = kA1;
  const std::vector<Case> cases = {
      {"uploaded line", uploaded, "TLE confirmed on LeafSpace for NORAD 25544", "info"},
      {"picked line", std::string(kIss1), "TLE confirmed on LeafSpace for NORAD 25544", "info"},
      {"differs after column 60", differs_after_60, "TLE confirmed on LeafSpace for NORAD 25544", "info"},
      {"another object", other, "TLE mismatch on LeafSpace for NORAD 25544 -- proceeding anyway", "warn"},
      {"no answer", std::nullopt, "Could not confirm TLE (no response from LeafSpace), proceeding anyway",
       "warn"},
  };
  for (const auto& c : cases) {
    server().flushall();
    mcs_fake_->clear_requests();
    set_current("25544", kIss1, kIss2, {{"push_timestamp", iso_timestamp(kStart)}});
    server().cli({"HSET", "tle_auto:config", "confirm_wait_mins", "0"});
    if (c.leafspace_line1) {
      mcs_fake_->queue_reply(
          FakeMcsService::CONFIRM,
          FakeReply{200, json::dump_line(obj({{"tle", obj({{"line1", *c.leafspace_line1}})}}))});
    } else {
      mcs_fake_->queue_reply(FakeMcsService::CONFIRM, FakeReply{500, "oops"});
    }
    peer()._state_wait_confirm();
    const auto log = activity();
    ASSERT_EQ(log.size(), 3u) << c.name;
    EXPECT_EQ(log[0].message, "Confirmation wait complete (0 min). Checking LeafSpace...");
    EXPECT_EQ(log[1].message, c.message) << c.name;
    EXPECT_EQ(log[1].level, c.level) << c.name;
    EXPECT_EQ(state(), "wait_passes");
    EXPECT_EQ(mcs_fake_->requests_to(FakeMcsService::CONFIRM).size(), 1u);
    EXPECT_EQ(mcs_fake_->requests_to(FakeMcsService::CONFIRM)[0].query, "satellite_serial=HLX-4B");
  }
}

TEST_F(CycleTest, UnreadablePushTimestampFailsEveryConfirmTurn) {
  // Not a time at all, and a time without its offset (which the UTC clock cannot be compared with).
  set_current("25544", kIss1, kIss2, {{"push_timestamp", "yesterday"}});
  EXPECT_THROW(peer()._state_wait_confirm(), TimeFormatError);
  set_current("25544", kIss1, kIss2, {{"push_timestamp", "2026-06-09T10:13:20"}});
  EXPECT_THROW(peer()._state_wait_confirm(), NaiveTimeError);
}

// ---------------------------------------------------------------------------------------------
// wait_confirm: the opt-in re-upload when LeafSpace holds another line 1 (`mismatch_reuploads`)

// LeafSpace holds candidate 61894's TLE, pushed before; the candidate under test is 25544, picked at
// kStart and due for upload, with a one-minute confirmation wait.
class ReuploadTest : public CycleTest {
 protected:
  void SetUp() override {
    CycleTest::SetUp();
    clock_.clear_sleeps();
    mcs_->update_tle("HLX-4B", std::string("HLX-4B\n") + kA1 + "\n" + kA2, "61894", "HLX-4B (61894)");
    mcs_->push_tle("HLX-4B");
    mcs_fake_->clear_requests();
    set_current("25544", kIss1, kIss2);
    server().set("tle_auto:state", "update_tle");
    server().cli({"HSET", "tle_auto:config", "confirm_wait_mins", "1"});
  }

  // Runs update_tle and wait_confirm turns, as the driver would, until the state leaves them.
  void run_until_passes(TLEAutomation& driver) {
    for (int turn = 0; turn < 40; ++turn) {
      const std::string s = state();
      if (s == "update_tle") {
        TLEAutomationTestPeer(driver)._state_update_tle();
      } else if (s == "wait_confirm") {
        TLEAutomationTestPeer(driver)._state_wait_confirm();
      } else {
        return;
      }
    }
    FAIL() << "still in " << state() << " after 40 turns";
  }

  std::size_t count(const std::string& endpoint) { return mcs_fake_->requests_to(endpoint).size(); }
};

constexpr const char* kPushRefused = R"({"success": false, "error": "LeafSpace offline"})";

std::vector<std::string> upload_turn(bool push_refused) {
  std::vector<std::string> lines{"Updating HLX-4B with TLE for NORAD 25544 (LeafSpace ID: 10200)"};
  if (push_refused) lines.push_back("Failed to push TLE to LeafSpace: LeafSpace offline");
  for (const char* line :
       {"Ping counters reset", "TLE update complete for NORAD 25544. Waiting for LeafSpace confirmation...",
        "State -> wait_confirm", "Confirmation wait complete (1 min). Checking LeafSpace..."})
    lines.emplace_back(line);
  return lines;
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(ReuploadTest, MismatchOrNoAnswerUploadsAgainUpToTheSettingThenProceedsAsDesigned) {
  const std::string mismatch = "TLE mismatch on LeafSpace for NORAD 25544 -- proceeding anyway";
  const std::string no_answer = "Could not confirm TLE (no response from LeafSpace), proceeding anyway";
  const std::vector<std::string> designed = concat({upload_turn(true), {mismatch, "State -> wait_passes"}});
  struct Case {
    const char* name;
    std::optional<std::string> setting;  // nullopt: field absent
    int refused_pushes;                  // the first N pushes fail; -1: every push
    int unanswered_confirms;             // the first N confirmations fail (500); -1: every one
    std::vector<std::string> messages;
    std::size_t uploads;  // updates and pushes each
    const char* reuploads;
  };
  const std::vector<Case> cases = {
      {"setting absent", std::nullopt, 1, 0, designed, 1, "<absent>"},
      {"setting empty", "", 1, 0, designed, 1, "<absent>"},
      {"setting 0", "0", 1, 0, designed, 1, "<absent>"},
      {"setting absent, no answer", std::nullopt, 1, -1,
       concat({upload_turn(true), {no_answer, "State -> wait_passes"}}), 1, "<absent>"},
      {"2, one refused push", "2", 1, 0,
       concat(
           {upload_turn(true),
            {"TLE mismatch on LeafSpace for NORAD 25544 -- uploading again (1 of 2)", "State -> update_tle"},
            upload_turn(false),
            {"TLE confirmed on LeafSpace for NORAD 25544", "State -> wait_passes"}}),
       2, "1"},
      {"2, every push refused", "2", -1, 0,
       concat(
           {upload_turn(true),
            {"TLE mismatch on LeafSpace for NORAD 25544 -- uploading again (1 of 2)", "State -> update_tle"},
            upload_turn(true),
            {"TLE mismatch on LeafSpace for NORAD 25544 -- uploading again (2 of 2)", "State -> update_tle"},
            upload_turn(true),
            {mismatch, "State -> wait_passes"}}),
       3, "2"},
      // The push failed and the confirmation went unanswered: LeafSpace may hold the previous
      // candidate's orbit, whose satellite (perhaps ours) would answer for this one.
      {"2, refused push and one unanswered confirmation", "2", 1, 1,
       concat({upload_turn(true),
               {"Could not confirm TLE (no response from LeafSpace) -- uploading again (1 of 2)",
                "State -> update_tle"},
               upload_turn(false),
               {"TLE confirmed on LeafSpace for NORAD 25544", "State -> wait_passes"}}),
       2, "1"},
      {"2, no answer ever", "2", 1, -1,
       concat({upload_turn(true),
               {"Could not confirm TLE (no response from LeafSpace) -- uploading again (1 of 2)",
                "State -> update_tle"},
               upload_turn(false),
               {"Could not confirm TLE (no response from LeafSpace) -- uploading again (2 of 2)",
                "State -> update_tle"},
               upload_turn(false),
               {no_answer, "State -> wait_passes"}}),
       3, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.setting) server().cli({"HSET", "tle_auto:config", "mismatch_reuploads", *c.setting});
    // The first `n` replies of `endpoint` fail with `reply`; -1: every one.
    const auto fail_first = [&](const char* endpoint, int n, const FakeReply& reply) {
      if (n < 0) mcs_fake_->set_reply(endpoint, reply);
      for (int i = 0; i < n; ++i) mcs_fake_->queue_reply(endpoint, reply);
    };
    fail_first(FakeMcsService::PUSH, c.refused_pushes, FakeReply{200, kPushRefused});
    fail_first(FakeMcsService::CONFIRM, c.unanswered_confirms, FakeReply{500, "oops"});

    run_until_passes(*driver_);

    EXPECT_EQ(messages(), c.messages);
    EXPECT_EQ(state(), "wait_passes");
    EXPECT_EQ(count(FakeMcsService::UPDATE), c.uploads);
    EXPECT_EQ(count(FakeMcsService::PUSH), c.uploads);
    EXPECT_EQ(count(FakeMcsService::CONFIRM), c.uploads);
    // Every upload is followed by a whole confirmation wait: one minute each.
    EXPECT_EQ(clock_.sleeps(), std::vector<double>(c.uploads, 60));
    EXPECT_EQ(field("tle_auto:current", "reuploads"), c.reuploads);
    // Each upload sends the candidate's own lines, and the record keeps the picked ones.
    for (const auto& update : mcs_fake_->requests_to(FakeMcsService::UPDATE))
      EXPECT_NE(update.body.find("\"norad_id\": \"25544\""), std::string::npos);
    EXPECT_EQ(field("tle_auto:current", "tle_line1"), kIss1);
    for (const auto& e : activity())
      if (e.message.rfind("TLE mismatch", 0) == 0 || e.message.rfind("Could not confirm", 0) == 0) {
        EXPECT_EQ(e.level, "warn") << e.message;
      }
  }
}

TEST_F(ReuploadTest, SettingThatIsNotAnIntegerFromZeroToTenFailsTheConfirmTurn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"three", "Invalid mismatch_reuploads in tle_auto:config: 'three' is not an integer"},
      {"2.5", "Invalid mismatch_reuploads in tle_auto:config: '2.5' is not an integer"},
      {"11", "Invalid mismatch_reuploads in tle_auto:config: 11 is outside 0 to 10"},
      {"-1", "Invalid mismatch_reuploads in tle_auto:config: -1 is outside 0 to 10"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(value);
    TearDown();
    SetUp();
    server().cli({"HSET", "tle_auto:config", "mismatch_reuploads", value});
    // The upload does not use the setting and goes on; the confirmation turn fails before any call.
    peer()._state_update_tle();
    ASSERT_EQ(state(), "wait_confirm");
    clock_.advance(60s);
    mcs_fake_->clear_requests();
    try {
      peer()._state_wait_confirm();
      ADD_FAILURE() << "no ConfigError";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(state(), "wait_confirm");
    EXPECT_TRUE(mcs_fake_->requests().empty());
  }
}

// The count and the state change are one transaction, so a daemon restarted at any point of the
// re-upload either checks again (nothing written yet) or uploads (both written): the re-uploads
// done always equal the count, and the count survives the upload turn.
TEST_F(ReuploadTest, RestartedDaemonNeitherSkipsNorDoublesAReupload) {
  server().cli({"HSET", "tle_auto:config", "mismatch_reuploads", "1"});
  mcs_fake_->set_reply(FakeMcsService::PUSH, FakeReply{200, kPushRefused});
  peer()._state_update_tle();
  clock_.advance(60s);
  const auto fresh_driver = [&] {
    driver_.reset();
    redis_ = std::make_unique<RedisState>("127.0.0.1", server().port(), 0, std::nullopt, clock_);
    mcs_ = std::make_unique<MCSApiClient>(mcs_fake_->base_url());
    driver_ = std::make_unique<TLEAutomation>(*redis_, *blob_, *mcs_, *spacetrack_, clock_);
  };

  // Killed after the warning, before the transaction: the records are as before the turn, and the
  // daemon that follows checks again and announces the same re-upload.
  peer()._state_wait_confirm();
  ASSERT_EQ(state(), "update_tle");
  server().set("tle_auto:state", "wait_confirm");
  server().cli({"HDEL", "tle_auto:current", "reuploads"});
  const std::size_t before_restart = log_size();
  fresh_driver();
  peer()._state_wait_confirm();
  EXPECT_EQ(messages(before_restart),
            (std::vector<std::string>{"Confirmation wait complete (1 min). Checking LeafSpace...",
                                      "TLE mismatch on LeafSpace for NORAD 25544 -- uploading again (1 of 1)",
                                      "State -> update_tle"}));
  EXPECT_EQ(field("tle_auto:current", "reuploads"), "1");

  // Killed after the transaction, before the upload turn: the next daemon uploads once, and its
  // confirmation counts that upload as the one allowed.
  fresh_driver();
  run_until_passes(*driver_);
  EXPECT_EQ(count(FakeMcsService::UPDATE), 2u);
  EXPECT_EQ(count(FakeMcsService::PUSH), 2u);
  EXPECT_EQ(field("tle_auto:current", "reuploads"), "1");
  EXPECT_NE(field("tle_auto:current", "push_timestamp"), "<absent>");
  const auto log = messages();
  EXPECT_EQ(log.back(), "State -> wait_passes");
  EXPECT_EQ(log.at(log.size() - 2), "TLE mismatch on LeafSpace for NORAD 25544 -- proceeding anyway");
}

// Either of the two writes refused by the server (an ACL that denies the command, as a crash
// between them would): neither is applied, and the next turn announces the same re-upload.
TEST_F(ReuploadTest, ReuploadCountAndStateChangeAreWrittenTogetherOrNotAtAll) {
  struct Restore {
    ~Restore() { RedisTest::server().cli({"ACL", "SETUSER", "default", "+@all"}); }
  } restore;
  for (const char* denied : {"-hset", "-set"}) {
    SCOPED_TRACE(denied);
    TearDown();
    SetUp();
    server().cli({"HSET", "tle_auto:config", "mismatch_reuploads", "2"});
    mcs_fake_->set_reply(FakeMcsService::PUSH, FakeReply{200, kPushRefused});
    peer()._state_update_tle();
    clock_.advance(60s);

    server().cli({"ACL", "SETUSER", "default", denied});
    EXPECT_THROW(peer()._state_wait_confirm(), RedisReplyError);
    server().cli({"ACL", "SETUSER", "default", "+@all"});
    EXPECT_EQ(state(), "wait_confirm");
    EXPECT_EQ(field("tle_auto:current", "reuploads"), "<absent>");

    const std::size_t before = log_size();
    peer()._state_wait_confirm();
    EXPECT_EQ(messages(before).at(1),
              "TLE mismatch on LeafSpace for NORAD 25544 -- uploading again (1 of 2)");
    EXPECT_EQ(state(), "update_tle");
    EXPECT_EQ(field("tle_auto:current", "reuploads"), "1");
  }
}

// ---------------------------------------------------------------------------------------------
// wait_passes

TEST_F(CycleTest, EnoughPassesGoStraightToFinalize) {
  set_current("25544", kIss1, kIss2, {{"passes_done", "3"}});
  peer()._state_wait_passes();
  EXPECT_EQ(messages(), (std::vector<std::string>{"State -> finalize"}));
  EXPECT_TRUE(mcs_fake_->requests().empty());
}

TEST_F(CycleTest, EmptyPassListRetriesInFiveMinutes) {
  server().cli({"HSET", "tle_auto:current", "norad_id", "25544"});  // no counts: 0 of 3
  peer()._state_wait_passes();
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Fetching upcoming passes for HLX-4B (NORAD 25544)... [0/3 done]",
                                      "No upcoming passes found. Retrying in 5 minutes..."}));
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{300}));
  EXPECT_FALSE(server().exists("tle_auto:state"));
}

TEST_F(CycleTest, DistantPassIsSleptTowardsUntilThirtySecondsBeforeAos) {
  set_current("25544", kIss1, kIss2);
  mcs_fake_->set_passes("HLX-4B", {pass(600, 1200), pass(6000, 6600)});
  peer()._state_wait_passes();
  const auto log = activity();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].message,
            "Next pass: AOS=2026-06-09T10:23:20Z, LOS=2026-06-09T10:33:20Z (10.0 min from now)");
  EXPECT_EQ(json::dump_line(log[1].data), R"({"pass_id": 7001, "station": "GS-SVALBARD"})");
  EXPECT_EQ(log[2].message, "Sleeping 9.5 min until pre-pass...");
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{570}));
  EXPECT_FALSE(server().exists("tle_auto:state"));
}

TEST_F(CycleTest, PassStartsAtSixtySecondsOrLessWithBaselinesAndPingingOn) {
  set_current("25544", kIss1, kIss2);
  mcs_fake_->set_passes("HLX-4B", {pass(61, 661)});
  peer()._state_wait_passes();
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{31}));

  clock_.clear_sleeps();
  server().set("ping_tx", "12");
  server().set("ping_rx", "3");
  mcs_fake_->set_passes("HLX-4B", {pass(60, 660)});
  const std::size_t before = log_size();
  peer()._state_wait_passes();
  EXPECT_EQ(messages(before + 2),
            (std::vector<std::string>{"Pass starting! Baseline TX=12, RX=3", "Ping sending ENABLED for pass",
                                      "State -> in_pass"}));
  EXPECT_EQ(server().get("ping:active"), "1");
  EXPECT_EQ(peer().pass_window().tx_baseline, 12);
  EXPECT_EQ(peer().pass_window().rx_baseline, 3);
  EXPECT_TRUE(clock_.sleeps().empty());
  // The window is in the record, the times as the MCS sent them.
  EXPECT_EQ(field("tle_auto:current", "pass_aos"), "2026-06-09T10:14:51Z");
  EXPECT_EQ(field("tle_auto:current", "pass_los"), "2026-06-09T10:24:51Z");
  EXPECT_EQ(field("tle_auto:current", "pass_tx_baseline"), "12");
  EXPECT_EQ(field("tle_auto:current", "pass_rx_baseline"), "3");
}

TEST_F(CycleTest, PassWindowIsStoredBeforePingingIsSwitchedOn) {
  set_current("25544", kIss1, kIss2);
  mcs_fake_->set_passes("HLX-4B", {pass(30, 630)});
  server().cli({"ACL", "SETUSER", "default", "resetkeys", "%R~tle_auto:current", "~tle_auto:log",
                "~tle_auto:state", "~tle_auto:config", "~tle_auto:pass_evidence", "~ping*"});
  EXPECT_THROW(peer()._state_wait_passes(), RedisError);
  server().cli({"ACL", "SETUSER", "default", "allkeys"});
  EXPECT_FALSE(server().exists("ping:active"));
  EXPECT_FALSE(server().exists("tle_auto:state"));
}

// Which listed pass starts: the first whose LOS is still ahead (a pass at its LOS has ended).
struct PassListCase {
  const char* name;
  std::vector<std::pair<double, double>> passes;  // (AOS, LOS) in seconds from now; ids 1, 2, ...
  int started;                                    // id of the pass taken; 0: the empty-list path
  std::vector<double> sleeps;
};

TEST_F(CycleTest, FirstPassWhoseLosIsAheadIsTakenAndEndedPassesAreSkipped) {
  const std::vector<PassListCase> cases = {
      {"ended, in progress", {{-600, -300}, {-60, 300}}, 2, {}},
      {"ended, future", {{-600, -300}, {600, 1200}}, 2, {570}},
      {"ended only", {{-900, -600}, {-600, -300}}, 0, {300}},
      {"in progress", {{-60, 300}}, 1, {}},
      {"ended at this instant, future", {{-300, 0}, {45, 645}}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().flushall();
    clock_.clear_sleeps();
    set_current("25544", kIss1, kIss2);
    json::Array listed;
    for (std::size_t i = 0; i < c.passes.size(); ++i)
      listed.push_back(pass(c.passes[i].first, c.passes[i].second, static_cast<int>(i + 1)));
    mcs_fake_->set_passes("HLX-4B", listed);
    peer()._state_wait_passes();

    const auto log = activity();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(clock_.sleeps(), c.sleeps);
    if (c.started == 0) {
      EXPECT_EQ(log.size(), 2u);
      EXPECT_EQ(log[1].message, "No upcoming passes found. Retrying in 5 minutes...");
      EXPECT_FALSE(server().exists("tle_auto:state"));
      EXPECT_FALSE(server().exists("ping:active"));
      continue;
    }
    const json::Value& taken = listed[static_cast<std::size_t>(c.started - 1)];
    EXPECT_EQ(log[1].message.rfind("Next pass: AOS=" + taken.find("aos")->as_string() +
                                       ", LOS=" + taken.find("los")->as_string() + " (",
                                   0),
              0u)
        << log[1].message;
    const json::Value* pass_id = log[1].data.find("pass_id");
    ASSERT_NE(pass_id, nullptr) << "no pass_id in the data of: " << log[1].message;
    EXPECT_EQ(*pass_id, json::Value(c.started));
    const bool starts_now = c.passes[static_cast<std::size_t>(c.started - 1)].first <= 60;
    EXPECT_EQ(state(), starts_now ? "in_pass" : "");
    EXPECT_EQ(field("tle_auto:current", "pass_los"),
              starts_now ? taken.find("los")->as_string() : std::string("<absent>"));
  }
}

TEST_F(CycleTest, PassTimesInEveryAcceptedFormStartThePass) {
  for (const char* aos : {"2026-06-09T10:13:00Z", "2026-06-09T10:13:00+00:00", "2026-06-09 10:13:00+00:00",
                          "2026-06-09T10:13:00.250Z", "2026-06-09T12:13:00+02:00", "2026-06-09T10:13Z"}) {
    server().flushall();
    set_current("25544", kIss1, kIss2);
    mcs_fake_->set_passes("HLX-4B", {obj({{"id", 1}, {"aos", aos}, {"los", "2026-06-09T10:23:00Z"}})});
    peer()._state_wait_passes();
    EXPECT_EQ(state(), "in_pass") << aos;
  }
}

TEST_F(CycleTest, MalformedPassTimeIsReportedAndRetriedAfterAMinute) {
  const std::vector<json::Value> bad_passes = {
      obj({{"aos", "2026-06-09T10:13:00.25Z"}, {"los", "2026-06-09T10:23:00Z"}}),
      obj({{"aos", "2026-06-09T10:13:00+0000"}, {"los", "2026-06-09T10:23:00Z"}}),
      obj({{"aos", "2026-06-09T10:13:00Z"}, {"los", "20260609T102300Z"}}),
      obj({{"aos", nullptr}, {"los", "2026-06-09T10:23:00Z"}}),
      obj({{"los", "2026-06-09T10:23:00Z"}}),
      json::Value("not a pass"),
  };
  for (const auto& p : bad_passes) {
    server().flushall();
    clock_.clear_sleeps();
    set_current("25544", kIss1, kIss2);
    mcs_fake_->set_passes("HLX-4B", {p});
    peer()._state_wait_passes();
    const auto log = activity();
    ASSERT_EQ(log.size(), 2u) << json::dump_line(p);
    EXPECT_EQ(log[1].message.rfind("Invalid pass time format: ", 0), 0u) << log[1].message;
    EXPECT_EQ(log[1].level, "error");
    EXPECT_EQ(clock_.sleeps(), (std::vector<double>{60}));
  }
}

TEST_F(CycleTest, AosWithoutOffsetFailsTheTurn) {
  set_current("25544", kIss1, kIss2);
  mcs_fake_->set_passes("HLX-4B", {obj({{"aos", "2026-06-09T10:13:00"}, {"los", "2026-06-09T10:23:00Z"}})});
  EXPECT_THROW(peer()._state_wait_passes(), NaiveTimeError);
  EXPECT_FALSE(server().exists("ping:active"));
}

TEST_F(CycleTest, PassRecordWithoutIdOrStationCarriesNulls) {
  set_current("25544", kIss1, kIss2);
  mcs_fake_->set_passes("HLX-4B", {obj({{"aos", "2026-06-09T12:00:00Z"}, {"los", "2026-06-09T12:10:00Z"}})});
  peer()._state_wait_passes();
  EXPECT_EQ(json::dump_line(activity()[1].data), R"({"pass_id": null, "station": null})");
}

// ---------------------------------------------------------------------------------------------
// in_pass, pass_done, finalize

void start_window(TLEAutomation& d, TimePoint los, long long tx, long long rx) {
  TLEAutomationTestPeer::PassWindow& window = TLEAutomationTestPeer(d).pass_window();
  window.los = ParsedTime{los, true};
  window.tx_baseline = tx;
  window.rx_baseline = rx;
}

TEST_F(CycleTest, InPassReportsTheCountsOfThePassEveryThirtySecondsAndSleepsNoLongerThanToLos) {
  start_window(*driver_, kStart + std::chrono::milliseconds(95400), 12, 3);
  server().set("ping_tx", "40");
  server().set("ping_rx", "5");
  peer()._state_in_pass();
  EXPECT_EQ(messages(), (std::vector<std::string>{"IN_PASS: TX=28, RX=2, 95s remaining"}));
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{30}));
  EXPECT_FALSE(server().exists("tle_auto:state"));

  // 65.4 s, then 35.4 s, then 5.4 s before LOS: the last sleep ends at LOS, and that turn closes.
  for (int turn = 0; turn < 4; ++turn) peer()._state_in_pass();
  const std::vector<double> sleeps = clock_.sleeps();
  ASSERT_EQ(sleeps.size(), 4u);
  EXPECT_DOUBLE_EQ(sleeps[3], 5.4);
  EXPECT_EQ(clock_.now(), kStart + std::chrono::milliseconds(95400));
  EXPECT_EQ(messages().back(), "State -> pass_done");
  EXPECT_EQ(messages()[3], "IN_PASS: TX=28, RX=2, 5s remaining");
}

TEST_F(CycleTest, PassIsClosedAtLosWithItsCountsAddedToTheTotals) {
  set_current("25544", kIss1, kIss2, {{"tx_count", "100"}, {"rx_count", "1"}});
  start_window(*driver_, kStart, 12, 3);  // a turn at exactly LOS closes the pass
  server().set("ping_tx", "60");
  server().set("ping_rx", "7");
  server().set("ping:active", "1");
  peer()._state_in_pass();
  const auto log = activity();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].message, "Pass complete! This pass: TX=48, RX=4");
  EXPECT_EQ(json::dump_line(log[0].data), R"({"pass_tx": 48, "pass_rx": 4})");
  EXPECT_EQ(log[1].message, "Ping sending DISABLED (pass complete)");
  EXPECT_EQ(log[2].message, "State -> pass_done");
  EXPECT_EQ(server().get("ping:active"), "0");
  EXPECT_EQ(field("tle_auto:current", "closed_pass_pending"), "1");
  EXPECT_EQ(field("tle_auto:current", "tx_count"), "148");
  EXPECT_EQ(field("tle_auto:current", "rx_count"), "5");
  EXPECT_TRUE(clock_.sleeps().empty());
}

// A daemon restarted in `in_pass` (no window in memory) takes the pass over from the record: the
// candidate's first pass is in the totals (100 and 10), its second began at counters 130 and 14.
struct TakeOverCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> record;  // besides the totals of the first pass
  const char* ping_active;                                  // as the earlier daemon left it
  std::vector<std::string> first_turn;                      // activity entries of the first turn
  std::vector<double> sleeps;                               // of the turns until the pass is closed
  const char* tx_total;                                     // after the close, with counters 190 / 20
  const char* rx_total;
};

TEST_F(CycleTest, RestartedDaemonCarriesThePassOnFromTheStoredWindow) {
  const std::string aos = "2026-06-09T10:11:20Z";  // two minutes before kStart
  const std::vector<TakeOverCase> cases = {
      {"killed, pinging still on",
       {{"pass_aos", aos},
        {"pass_los", "2026-06-09T10:14:05Z"},
        {"pass_tx_baseline", "130"},
        {"pass_rx_baseline", "14"}},
       "1",
       {"IN_PASS: TX=30, RX=3, 45s remaining"},
       {30, 15},
       "160",
       "16"},
      {"interrupted, pinging switched off",
       {{"pass_aos", aos},
        {"pass_los", "2026-06-09T10:14:05Z"},
        {"pass_tx_baseline", "130"},
        {"pass_rx_baseline", "14"}},
       "0",
       {"Ping sending ENABLED for pass", "IN_PASS: TX=30, RX=3, 45s remaining"},
       {30, 15},
       "160",
       "16"},
      {"restarted after LOS",
       {{"pass_aos", aos},
        {"pass_los", "2026-06-09T10:13:15Z"},
        {"pass_tx_baseline", "130"},
        {"pass_rx_baseline", "14"}},
       "1",
       {"Pass complete! This pass: TX=30, RX=3", "Ping sending DISABLED (pass complete)",
        "State -> pass_done"},
       {},
       "130",
       "13"},
      {"older daemon, no window stored",
       {},
       "1",
       {"Pass complete! This pass: TX=60, RX=7", "Ping sending DISABLED (pass complete)",
        "State -> pass_done"},
       {},
       "160",
       "17"},
      {"killed after the counts were added",
       {{"tx_count", "130"},
        {"rx_count", "13"},
        {"closed_pass_pending", "1"},
        {"pass_aos", ""},
        {"pass_los", ""},
        {"pass_tx_baseline", ""},
        {"pass_rx_baseline", ""}},
       "1",
       {"State -> pass_done"},
       {},
       "130",
       "13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().flushall();
    clock_.set_now(kStart);
    clock_.clear_sleeps();
    std::vector<std::pair<std::string, std::string>> record = {
        {"passes_done", "1"}, {"tx_count", "100"}, {"rx_count", "10"}, {"closed_pass_pending", "0"}};
    record.insert(record.end(), c.record.begin(), c.record.end());
    set_current("25544", kIss1, kIss2, record);
    server().set("tle_auto:state", "in_pass");
    server().set("ping:active", c.ping_active);
    server().set("ping_tx", "160");
    server().set("ping_rx", "17");
    TLEAutomation restarted(*redis_, *blob_, *mcs_, *spacetrack_, clock_);

    TLEAutomationTestPeer(restarted)._state_in_pass();
    EXPECT_EQ(messages(), c.first_turn);
    if (state() == "in_pass") {
      EXPECT_EQ(server().get("ping:active"), "1");
      server().set("ping_tx", "190");
      server().set("ping_rx", "20");
      for (int turn = 0; turn < 5 && state() == "in_pass"; ++turn)
        TLEAutomationTestPeer(restarted)._state_in_pass();
    }
    EXPECT_EQ(state(), "pass_done");
    EXPECT_EQ(clock_.sleeps(), c.sleeps);
    EXPECT_EQ(server().get("ping:active"), "0");
    EXPECT_EQ(field("tle_auto:current", "tx_count"), c.tx_total);
    EXPECT_EQ(field("tle_auto:current", "rx_count"), c.rx_total);
    EXPECT_EQ(field("tle_auto:current", "closed_pass_pending"), "1");
    for (const char* window : {"pass_aos", "pass_los", "pass_tx_baseline", "pass_rx_baseline"})
      EXPECT_EQ(field("tle_auto:current", window), "") << window;
  }
}

// The interrupt during a pass switches pinging off before the daemon ends, whether it comes in the
// handler's sleep or in the pause after a failed turn; in another state the ping flag stays as is.
TEST_F(CycleTest, InterruptDuringAPassSwitchesPingingOff) {
  struct Case {
    const char* name;
    const char* state;
    const char* los;  // stored LOS; one without offset fails every in_pass turn
    bool loop_returns;
    const char* ping_active_after;
  };
  const std::vector<Case> cases = {
      {"in the pass's sleep", "in_pass", "2026-06-09T10:18:20Z", true, "0"},
      {"in the pause after a failed pass turn", "in_pass", "2026-06-09T10:18:20", false, "0"},
      {"in the confirmation wait", "wait_confirm", "2026-06-09T10:18:20Z", true, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().flushall();
    clock_.set_now(kStart);
    set_current("25544", kIss1, kIss2,
                {{"push_timestamp", iso_timestamp(kStart)},
                 {"pass_aos", "2026-06-09T10:13:00Z"},
                 {"pass_los", c.los},
                 {"pass_tx_baseline", "0"},
                 {"pass_rx_baseline", "0"}});
    server().set("tle_auto:state", c.state);
    server().set("automation:running", "1");
    server().set("ping:active", "1");
    TLEAutomation daemon(*redis_, *blob_, *mcs_, *spacetrack_, clock_);
    clock_.on_sleep([](std::size_t, double) { throw Interrupted(); });
    if (c.loop_returns) {
      EXPECT_NO_THROW(daemon.run_forever());
      EXPECT_EQ(messages().back(), "Daemon shutting down (keyboard interrupt)");
    } else {
      EXPECT_THROW(daemon.run_forever(), Interrupted);
      EXPECT_EQ(activity().back().level, "error");
    }
    clock_.on_sleep(nullptr);
    EXPECT_EQ(server().get("ping:active"), c.ping_active_after);
    EXPECT_EQ(state(), c.state);
  }
}

// Counters seen lower than before were reset (keys lost, Redis restored from a snapshot): the pass
// keeps what it counted before and adds what was counted after, and is never negative. Four turns
// of one pass: three progress reports, then the close at LOS; the totals held 10 and 2 before.
struct ResetCase {
  const char* name;
  long long tx_baseline, rx_baseline;
  std::vector<std::pair<long long, long long>> readings;  // counters at each of the four turns
  std::vector<std::string> counts;                        // "TX=.., RX=.." reported at each turn
  std::size_t warnings;
};

TEST_F(CycleTest, CountersSeenGoingBackAreAResetAndThePassKeepsWhatWasCountedOnBothSides) {
  const std::vector<ResetCase> cases = {
      {"no reset",
       12,
       3,
       {{20, 3}, {28, 4}, {28, 4}, {40, 5}},
       {"TX=8, RX=0", "TX=16, RX=1", "TX=16, RX=1", "TX=28, RX=2"},
       0},
      {"first pass, counters deleted",
       0,
       0,
       {{14, 3}, {2, 0}, {9, 2}, {12, 2}},
       {"TX=14, RX=3", "TX=16, RX=3", "TX=23, RX=5", "TX=26, RX=5"},
       1},
      {"later pass, deleted: back below the baseline",
       50,
       5,
       {{60, 6}, {4, 0}, {8, 1}, {10, 1}},
       {"TX=10, RX=1", "TX=14, RX=1", "TX=18, RX=2", "TX=20, RX=2"},
       1},
      {"reset seen only at the close",
       50,
       5,
       {{58, 6}, {64, 7}, {70, 8}, {4, 0}},
       {"TX=8, RX=1", "TX=14, RX=2", "TX=20, RX=3", "TX=24, RX=3"},
       1},
      {"below the baseline at the first reading",
       50,
       5,
       {{4, 0}, {6, 0}, {6, 1}, {7, 1}},
       {"TX=4, RX=0", "TX=6, RX=0", "TX=6, RX=1", "TX=7, RX=1"},
       1},
      {"snapshot of this pass: back above the baseline",
       50,
       5,
       {{60, 6}, {70, 8}, {64, 7}, {66, 7}},
       {"TX=10, RX=1", "TX=20, RX=3", "TX=34, RX=5", "TX=36, RX=5"},
       1},
      {"reset twice",
       0,
       0,
       {{10, 2}, {3, 0}, {1, 0}, {5, 1}},
       {"TX=10, RX=2", "TX=13, RX=2", "TX=14, RX=2", "TX=18, RX=3"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().flushall();
    clock_.set_now(kStart);
    clock_.clear_sleeps();
    set_current("25544", kIss1, kIss2, {{"tx_count", "10"}, {"rx_count", "2"}});
    TLEAutomation daemon(*redis_, *blob_, *mcs_, *spacetrack_, clock_);
    start_window(daemon, kStart + 75s, c.tx_baseline, c.rx_baseline);
    server().set("ping:active", "1");
    for (const auto& [tx, rx] : c.readings) {
      ASSERT_NE(state(), "pass_done");
      server().set("ping_tx", std::to_string(tx));
      server().set("ping_rx", std::to_string(rx));
      TLEAutomationTestPeer(daemon)._state_in_pass();
    }
    EXPECT_EQ(clock_.sleeps(), (std::vector<double>{30, 30, 15}));
    EXPECT_EQ(state(), "pass_done");
    std::vector<std::string> counts;
    std::size_t warnings = 0;
    for (const auto& e : activity()) {
      if (e.message.rfind("IN_PASS: ", 0) == 0)  // "IN_PASS: TX=.., RX=.., ..s remaining"
        counts.push_back(e.message.substr(9, e.message.find(", ", e.message.find(", RX=") + 2) - 9));
      if (e.message.rfind("Pass complete! This pass: ", 0) == 0) counts.push_back(e.message.substr(26));
      if (e.level == "warn") {
        ++warnings;
        EXPECT_EQ(e.message.rfind("Ping counters went back during the pass (TX ", 0), 0u) << e.message;
      }
    }
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(warnings, c.warnings);
    // The pass's counts, as closed, are added to the totals.
    const std::string& closed = c.counts.back();
    const long long tx_total = std::stoll(closed.substr(3));
    const long long rx_total = std::stoll(closed.substr(closed.find("RX=") + 3));
    EXPECT_EQ(field("tle_auto:current", "tx_count"), std::to_string(10 + tx_total));
    EXPECT_EQ(field("tle_auto:current", "rx_count"), std::to_string(2 + rx_total));
  }
}

// Redis lost its data during a pass (restarted without it): the record went, window and totals,
// and the counters with it. The counters may climb back past the last value seen before the next
// reading, which no value can tell; the vanished window does. Four turns of one pass whose window
// (baselines 50 and 5) is in the record; `wiped` before the turns marked so.
struct StoreLostCase {
  const char* name;
  std::vector<std::tuple<bool, long long, long long>> turns;  // wiped before it, counters read
  std::vector<std::string> counts;                            // "TX=.., RX=.." reported at each turn
  std::size_t warnings;
  const char* tx_total;  // in the record after the close
  const char* rx_total;
};

TEST_F(CycleTest, AStoredWindowThatVanishedIsACounterResetWhateverTheCountersRead) {
  const std::vector<StoreLostCase> cases = {
      {"window kept",
       {{false, 60, 6}, {false, 62, 7}, {false, 64, 7}, {false, 66, 8}},
       {"TX=10, RX=1", "TX=12, RX=2", "TX=14, RX=2", "TX=16, RX=3"},
       0,
       "26",
       "5"},
      {"wiped, counters back above the last value seen",
       {{false, 60, 6}, {true, 62, 7}, {false, 64, 7}, {false, 66, 8}},
       {"TX=10, RX=1", "TX=72, RX=8", "TX=74, RX=8", "TX=76, RX=9"},
       1,
       "76",
       "9"},
      {"wiped, counters below the last value seen",
       {{false, 60, 6}, {true, 3, 1}, {false, 5, 1}, {false, 8, 2}},
       {"TX=10, RX=1", "TX=13, RX=2", "TX=15, RX=2", "TX=18, RX=3"},
       1,
       "18",
       "3"},
      {"wiped before the close",
       {{false, 60, 6}, {false, 64, 7}, {false, 70, 8}, {true, 72, 9}},
       {"TX=10, RX=1", "TX=14, RX=2", "TX=20, RX=3", "TX=92, RX=12"},
       1,
       "92",
       "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().flushall();
    clock_.set_now(kStart);
    clock_.clear_sleeps();
    set_current("25544", kIss1, kIss2,
                {{"tx_count", "10"},
                 {"rx_count", "2"},
                 {"pass_aos", "2026-06-09T10:12:50Z"},
                 {"pass_los", "2026-06-09T10:14:35Z"},
                 {"pass_tx_baseline", "50"},
                 {"pass_rx_baseline", "5"}});
    TLEAutomation daemon(*redis_, *blob_, *mcs_, *spacetrack_, clock_);
    start_window(daemon, kStart + 75s, 50, 5);
    server().set("ping:active", "1");
    auto entries = activity();  // the activity log goes with the wipe: kept from before it
    entries.clear();
    for (const auto& [wiped, tx, rx] : c.turns) {
      ASSERT_NE(state(), "pass_done");
      if (wiped) {
        const auto before = activity();
        entries.insert(entries.end(), before.begin(), before.end());
        server().flushall();
      }
      server().set("ping_tx", std::to_string(tx));
      server().set("ping_rx", std::to_string(rx));
      TLEAutomationTestPeer(daemon)._state_in_pass();
    }
    EXPECT_EQ(clock_.sleeps(), (std::vector<double>{30, 30, 15}));
    const auto after = activity();
    entries.insert(entries.end(), after.begin(), after.end());
    std::vector<std::string> counts;
    std::size_t warnings = 0;
    for (const auto& e : entries) {
      if (e.message.rfind("IN_PASS: ", 0) == 0)
        counts.push_back(e.message.substr(9, e.message.find(", ", e.message.find(", RX=") + 2) - 9));
      if (e.message.rfind("Pass complete! This pass: ", 0) == 0) counts.push_back(e.message.substr(26));
      if (e.level == "warn") {
        ++warnings;
        EXPECT_EQ(e.message.rfind("Ping counters went back during the pass (TX ", 0), 0u) << e.message;
      }
    }
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(state(), "pass_done");
    EXPECT_EQ(field("tle_auto:current", "tx_count"), c.tx_total);
    EXPECT_EQ(field("tle_auto:current", "rx_count"), c.rx_total);
  }
}

// Each turn of a pass takes the stored window over a different one held in memory (the record is
// the one of record: Redis restored from a snapshot, or another process carried the pass on).
TEST_F(CycleTest, APassWindowInMemoryGivesWayToADifferentStoredOne) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored;
    std::string report;  // the first turn's progress entry
  };
  const std::vector<Case> cases = {
      {"same window",
       {{"pass_los", "2026-06-09T10:14:05Z"}, {"pass_tx_baseline", "12"}, {"pass_rx_baseline", "3"}},
       "IN_PASS: TX=28, RX=2, 45s remaining"},
      {"other baselines",
       {{"pass_los", "2026-06-09T10:14:05Z"}, {"pass_tx_baseline", "30"}, {"pass_rx_baseline", "4"}},
       "IN_PASS: TX=10, RX=1, 45s remaining"},
      {"other LOS",
       {{"pass_los", "2026-06-09T10:15:05Z"}, {"pass_tx_baseline", "12"}, {"pass_rx_baseline", "3"}},
       "IN_PASS: TX=28, RX=2, 105s remaining"},
      {"no window stored", {}, "IN_PASS: TX=28, RX=2, 45s remaining"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().flushall();
    clock_.set_now(kStart);
    set_current("25544", kIss1, kIss2, c.stored);
    server().set("ping:active", "1");
    server().set("ping_tx", "40");
    server().set("ping_rx", "5");
    TLEAutomation daemon(*redis_, *blob_, *mcs_, *spacetrack_, clock_);
    start_window(daemon, kStart + 45s, 12, 3);
    TLEAutomationTestPeer(daemon)._state_in_pass();
    EXPECT_EQ(messages(), std::vector<std::string>{c.report});
  }
}

TEST_F(CycleTest, PassDoneCountsThePassAndWritesTheRunningTotals) {
  write_catalogue({candidate("25544", kIss1, kIss2), candidate("61894", kA1, kA2)});
  set_current("25544", kIss1, kIss2, {{"tx_count", "48"}, {"rx_count", "4"}});
  peer()._state_pass_done();
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"NORAD 25544: Pass 1/3 complete. Running totals: TX=48, RX=4",
                                      "State -> wait_passes"}));
  EXPECT_EQ(field("tle_auto:current", "passes_done"), "1");
  const json::Value stored = catalogue_object("25544");
  EXPECT_EQ(
      json::dump_line(stored),
      R"({"NORAD_CAT_ID": "25544", "OBJECT_NAME": "2024-205", "TLE_LINE0": "0 2024-205", "TLE_LINE1": ")" +
          std::string(kIss1) + R"(", "TLE_LINE2": ")" + kIss2 + R"(", "tx_count": 48, "rx_count": 4})");

  server().cli({"HSET", "tle_auto:current", "passes_done", "2", "closed_pass_pending", "1"});
  peer()._state_pass_done();
  EXPECT_EQ(field("tle_auto:current", "passes_done"), "3");
  EXPECT_EQ(state(), "finalize");
}

TEST_F(CycleTest, FinalizeRecordsTheResultAndMovesTheCandidateToPrevious) {
  for (const bool answered : {false, true}) {
    server().flushall();
    write_catalogue({candidate("25544", kIss1, kIss2), obj({{"NORAD_CAT_ID", "61893"}, {"tested", "skip"}}),
                     candidate("61894", kA1, kA2)});
    set_current("25544", kIss1, kIss2,
                {{"passes_done", "3"}, {"tx_count", "90"}, {"rx_count", answered ? "1" : "0"}});
    server().cli({"HSET", "tle_auto:next", "norad_id", "61894"});
    peer()._state_finalize();

    const std::string shown = answered ? "True" : "False";
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Finalizing NORAD 25544: success=" + shown +
                                  ", passes=3, TX=90, RX=" + (answered ? "1" : "0"),
                              "Progress: 1/3 tested, 1 skipped, 1 remaining",
                              "State -> pick_next",
                          }));
    const json::Value stored = catalogue_object("25544");
    EXPECT_EQ(stored.find("tested")->as_bool(), true);
    EXPECT_EQ(stored.find("success")->as_bool(), answered);
    EXPECT_EQ(*stored.find("tx_count"), json::Value(90));
    EXPECT_EQ(hash("tle_auto:previous"), (std::vector<std::pair<std::string, std::string>>{
                                             {"completed_at", "2026-06-09T10:13:20+00:00"},
                                             {"norad_id", "25544"},
                                             {"passes_done", "3"},
                                             {"rx_count", answered ? "1" : "0"},
                                             {"success", answered ? "true" : "false"},
                                             {"tle_line1", kIss1},
                                             {"tle_line2", kIss2},
                                             {"tx_count", "90"},
                                         }));
    EXPECT_FALSE(server().exists("tle_auto:current"));
    EXPECT_EQ(field("tle_auto:next", "norad_id"), "61894");
  }
}

TEST_F(CycleTest, FinalizeWhenTheCandidateLeftTheCatalogueChangesNothing) {
  write_catalogue({candidate("61894", kA1, kA2)});
  set_current("25544", kIss1, kIss2, {{"passes_done", "3"}});
  EXPECT_THROW(peer()._state_finalize(), ObjectNotFound);
  EXPECT_TRUE(server().exists("tle_auto:current"));
  EXPECT_FALSE(server().exists("tle_auto:previous"));
}

TEST_F(CycleTest, ZeroPassTargetFinalizesWithoutAnyPass) {
  write_catalogue({candidate("25544", kIss1, kIss2)});
  set_current("25544", kIss1, kIss2, {{"passes_target", "0"}});
  peer()._state_wait_passes();
  peer()._state_finalize();
  EXPECT_EQ(field("tle_auto:previous", "passes_done"), "0");
  EXPECT_EQ(field("tle_auto:previous", "success"), "false");
  EXPECT_TRUE(mcs_fake_->requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Retried turns: a turn that fails half-way and runs again counts each pass once, adds its counts
// once and finalizes once, also when the daemon is restarted before the retry (no window in
// memory). Faults: a key the daemon may not write (Redis ACL: the write fails with an error reply
// after the earlier commands of the turn took effect), or the catalogue removed.

struct Fault {
  const char* handler;  // the state whose first turn fails
  const char* target;   // a Redis key made read-only, or "catalogue"
};

void PrintTo(const Fault& fault, std::ostream* os) {
  *os << fault.handler << " / " << fault.target;
}

class RetriedTurnTest : public CycleTest, public ::testing::WithParamInterface<std::tuple<Fault, bool>> {
 protected:
  void TearDown() override {
    allow_everything();
    CycleTest::TearDown();
  }
  void deny_writes(const std::string& key) {
    std::vector<std::string> cmd = {"ACL", "SETUSER", "default", "resetkeys"};
    for (const char* k :
         {"automation:running", "tle_auto:state", "tle_auto:config", "tle_auto:current", "tle_auto:previous",
          "tle_auto:next", "tle_auto:log", "tle_auto:pass_evidence", "ping:active", "ping_tx", "ping_rx"}) {
      cmd.push_back(k == key ? "%R~" + key : std::string("~") + k);
    }
    server().cli(cmd);
  }
  void allow_everything() { server().cli({"ACL", "SETUSER", "default", "allkeys"}); }
};

TEST_P(RetriedTurnTest, PassIsCountedOnceAndTheCandidateFinalizedOnce) {
  const auto [fault, restart_before_retry] = GetParam();
  write_catalogue({candidate("25544", kIss1, kIss2), candidate("61894", kA1, kA2)});
  // The third pass ended a second ago; its start left the window in the record and in memory.
  set_current("25544", kIss1, kIss2,
              {{"passes_done", "2"},
               {"tx_count", "10"},
               {"rx_count", "1"},
               {"closed_pass_pending", "0"},
               {"pass_aos", "2026-06-09T10:03:19Z"},
               {"pass_los", "2026-06-09T10:13:19Z"},
               {"pass_tx_baseline", "100"},
               {"pass_rx_baseline", "20"}});
  server().set("tle_auto:state", "in_pass");
  server().set("ping:active", "1");
  server().set("ping_tx", "160");
  server().set("ping_rx", "27");
  start_window(*driver_, kStart - 1s, 100, 20);

  int failures = 0;
  for (int turn = 0; turn < 10 && state() != "pick_next"; ++turn) {
    const std::string current_state = state();
    const bool inject = failures == 0 && current_state == fault.handler;
    const auto moved = dir_ / "moved.json";
    if (inject) {
      if (std::string(fault.target) == "catalogue") {
        std::filesystem::rename(blob_path(), moved);
      } else {
        deny_writes(fault.target);
      }
    }
    try {
      peer()._tick(current_state);
    } catch (const std::exception&) {
      ++failures;
    }
    if (inject) {
      if (std::string(fault.target) == "catalogue") {
        std::filesystem::rename(moved, blob_path());
      } else {
        allow_everything();
      }
      if (restart_before_retry)
        driver_ = std::make_unique<TLEAutomation>(*redis_, *blob_, *mcs_, *spacetrack_, clock_);
    }
    if (state() == "pass_done") {
      EXPECT_EQ(field("tle_auto:current", "pass_los"), "") << "a counted pass leaves no window behind";
    }
  }

  EXPECT_EQ(failures, 1) << fault.handler << " / " << fault.target
                         << (restart_before_retry ? " / restarted" : "");
  EXPECT_EQ(state(), "pick_next");
  const json::Value stored = catalogue_object("25544");
  EXPECT_EQ(json::dump_line(stored).substr(json::dump_line(stored).find("\"tx_count\"")),
            R"("tx_count": 70, "rx_count": 8, "tested": true, "success": true})");
  EXPECT_EQ(field("tle_auto:previous", "passes_done"), "3");
  EXPECT_EQ(field("tle_auto:previous", "tx_count"), "70");
  EXPECT_EQ(field("tle_auto:previous", "rx_count"), "8");
  EXPECT_FALSE(server().exists("tle_auto:current"));
  EXPECT_EQ(server().get("ping:active"), "0");
  int finalizing = 0;
  for (const auto& m : messages())
    if (m.rfind("Finalizing NORAD 25544", 0) == 0) ++finalizing;
  EXPECT_LE(finalizing, 2);  // a retry of finalize itself logs the line again, nothing more
}

INSTANTIATE_TEST_SUITE_P(
    EveryFailurePoint, RetriedTurnTest,
    ::testing::Combine(
        ::testing::Values(Fault{"in_pass", "tle_auto:log"}, Fault{"in_pass", "ping:active"},
                          Fault{"in_pass", "tle_auto:current"}, Fault{"in_pass", "tle_auto:state"},
                          Fault{"pass_done", "tle_auto:current"}, Fault{"pass_done", "catalogue"},
                          Fault{"pass_done", "tle_auto:log"}, Fault{"pass_done", "tle_auto:state"},
                          Fault{"finalize", "tle_auto:log"}, Fault{"finalize", "catalogue"},
                          Fault{"finalize", "tle_auto:previous"}, Fault{"finalize", "tle_auto:current"},
                          Fault{"finalize", "tle_auto:state"}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Fault, bool>>& param_info) {
      const Fault& fault = std::get<0>(param_info.param);
      std::string name = std::string(fault.handler) + "_" + fault.target +
                         (std::get<1>(param_info.param) ? "_restarted" : "");
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// ---------------------------------------------------------------------------------------------
// The whole default cycle through the driver loop: 40 minutes of confirmation wait and three
// passes per candidate, one claimed candidate, one that answers.

TEST_F(CycleTest, DefaultCycleRunsThroughTheDriverInWellUnderASecond) {
  write_catalogue(
      {candidate("61894", kA1, kA2), candidate("61895", kB1, kB2), candidate("25544", kIss1, kIss2)});
  st_fake_->set_object("61894", FakeSpaceTrackObject{});
  FakeSpaceTrackObject claimed;
  claimed.object_type = "DEBRIS";
  st_fake_->set_object("61895", claimed);
  st_fake_->set_object("25544", FakeSpaceTrackObject{});

  serve_passes_every_97_minutes();

  // The ping plug-in: while pinging is on, one ping per 10 s slept; the satellite answers when the
  // TLE last uploaded is 25544's.
  clock_.on_sleep([this](std::size_t, double seconds) {
    ping_plugin_sleeps(seconds, "25544");
    if (server().get("automation:running") == "0") throw StopLoop{};
  });
  server().set("automation:running", "1");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(driver_->run_forever(), StopLoop);
  const double elapsed = Seconds(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(elapsed, 1.0);

  const json::Array catalogue = read_catalogue();
  EXPECT_EQ(catalogue[0].find("tested")->as_bool(), true);
  EXPECT_EQ(catalogue[0].find("success")->as_bool(), false);
  EXPECT_GT(catalogue[0].find("tx_count")->to_int64().value_or(0), 0);
  EXPECT_EQ(catalogue[1].find("tested")->as_string(), "skip");
  EXPECT_EQ(catalogue[2].find("success")->as_bool(), true);
  EXPECT_GT(catalogue[2].find("rx_count")->to_int64().value_or(0), 0);
  EXPECT_EQ(field("tle_auto:previous", "norad_id"), "25544");
  EXPECT_EQ(field("tle_auto:previous", "passes_done"), "3");
  EXPECT_EQ(field("tle_auto:previous", "success"), "true");
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(server().get("ping:active"), "0");
  EXPECT_EQ(st_fake_->accepted_logins(), 1);
  // Two candidates tested, each with 40 one-minute confirmation sleeps and three passes.
  int confirm_sleeps = 0;
  for (double s : clock_.sleeps())
    if (s == 60) ++confirm_sleeps;
  EXPECT_GE(confirm_sleeps, 80);
  EXPECT_EQ(mcs_fake_->requests_to(FakeMcsService::CONFIRM).size(), 2u);
}

// Before each sleep longer than the idle poll the daemon records the sleep's end and what ends
// then, so that the console can say when a stop takes effect.
TEST_F(CycleTest, SleepsLongerThanTheIdlePollRecordTheirEnd) {
  write_catalogue({candidate("61894", kA1, kA2)});
  FakeSpaceTrackObject unknown;
  unknown.tle_line1 = kA1;
  unknown.tle_line2 = kA2;
  st_fake_->set_object("61894", unknown);
  server().cli({"HSET", "tle_auto:config", "confirm_wait_mins", "1", "passes_per_tle", "1"});
  mcs_fake_->set_handler(FakeMcsService::PASSES, [this](const testing::RecordedRequest&) {
    const double now = Seconds(clock_.now() - kStart).count();
    const double aos = 97 * 60.0;
    return FakeReply{
        200, json::dump_line(obj(
                 {{"data", obj({{"passes", json::Value(json::Array{pass(aos - now, aos + 60 - now)})}})}}))};
  });
  struct Seen {
    double seconds;
    std::string until, reason;
  };
  std::vector<Seen> seen;
  clock_.on_sleep([&](std::size_t, double seconds) {
    seen.push_back({seconds, field("tle_auto:sleep", "until"), field("tle_auto:sleep", "reason")});
    // Expected end: the time before the sleep plus its length, which is the fake clock's time now.
    if (seconds > 5.5) {
      EXPECT_EQ(seen.back().until, iso_timestamp(clock_.now())) << seen.back().reason;
    }
    if (seen.size() == 1) server().set("automation:running", "1");  // after one idle poll
    if (server().exists("tle_auto:previous")) throw StopLoop{};
  });
  EXPECT_THROW(driver_->run_forever(), StopLoop);

  std::vector<std::pair<double, std::string>> reasons;
  for (const Seen& s : seen) reasons.emplace_back(s.seconds, s.reason);
  const double pre_pass = 97 * 60.0 - 5 - 60 - 30;  // from the end of the confirmation wait to AOS - 30 s
  EXPECT_EQ(reasons, (std::vector<std::pair<double, std::string>>{
                         {5, "<absent>"},  // the idle poll is not recorded
                         {60, "end of a minute of the confirmation wait"},
                         {pre_pass, "end of the sleep before the next pass"},
                         {30, "end of a report of the pass in progress"},
                         {30, "end of a report of the pass in progress"},
                         {30, "end of a report of the pass in progress"},
                         {10, "end of the daemon's current sleep"}}));  // completed
}

// A configuration change during a test: the candidate is uploaded, confirmed and its passes fetched
// as the satellite it was picked with; the change is announced once and taken at the next pick.
TEST_F(CycleTest, SatelliteChangedDuringATestIsTakenAtTheNextPick) {
  write_catalogue({candidate("61894", kA1, kA2), candidate("25544", kIss1, kIss2)});
  for (const auto& [id, line1, line2] : {std::tuple{"61894", kA1, kA2}, std::tuple{"25544", kIss1, kIss2}}) {
    FakeSpaceTrackObject unknown;
    unknown.tle_line1 = line1;
    unknown.tle_line2 = line2;
    st_fake_->set_object(id, unknown);
  }
  server().cli({"HSET", "tle_auto:config", "confirm_wait_mins", "2", "passes_per_tle", "1",
                "satellite_serial", "HLX-4B", "leafspace_id", "10200"});
  mcs_fake_->set_handler(FakeMcsService::PASSES, [this](const testing::RecordedRequest&) {
    const double now = Seconds(clock_.now() - kStart).count();
    json::Array passes;
    for (int k = 1; passes.empty(); ++k) {
      const double aos = 97 * 60.0 * k;
      if (aos + 8 * 60 > now) passes.push_back(pass(aos - now, aos + 8 * 60 - now, k));
    }
    return FakeReply{200, json::dump_line(obj({{"data", obj({{"passes", json::Value(passes)}})}}))};
  });
  clock_.on_sleep([this](std::size_t index, double) {
    if (index == 0) {  // the first confirmation wait of 61894
      server().cli({"HSET", "tle_auto:config", "satellite_serial", "HLX-4C", "leafspace_id", "10201"});
    }
    if (server().get("automation:running") == "0") throw StopLoop{};
  });
  server().set("automation:running", "1");
  EXPECT_THROW(driver_->run_forever(), StopLoop);

  // The satellite each request named, and the LeafSpace ID in each uploaded line 1.
  const auto serial_of = [](const testing::RecordedRequest& r) {
    if (r.method == "POST") return json::parse(r.body, "body").find("satellite_serial")->as_string();
    for (const auto& [name, value] : testing::parse_form(r.query))
      if (name == "satellite_serial") return value;
    return std::string("<none>");
  };
  std::vector<std::string> seen;
  for (const auto& r : mcs_fake_->requests()) {
    std::string what = r.path + " " + serial_of(r);
    if (r.path == FakeMcsService::UPDATE) {
      const std::string tle = json::parse(r.body, "body").find("tle")->as_string();
      what += " " + tle.substr(tle.find('\n') + 3, 5);
    }
    seen.push_back(what);
  }
  const std::vector<std::string> expected = {"/api/tle/update HLX-4B 10200", "/api/tle/push HLX-4B",
                                             "/api/tle/confirm HLX-4B",      "/api/passes/upcoming HLX-4B",
                                             "/api/passes/upcoming HLX-4B",  "/api/tle/update HLX-4C 10201",
                                             "/api/tle/push HLX-4C",         "/api/tle/confirm HLX-4C",
                                             "/api/passes/upcoming HLX-4C",  "/api/passes/upcoming HLX-4C"};
  EXPECT_EQ(seen, expected);

  const auto entries = activity();
  int warnings = 0;
  for (const Entry& e : entries) {
    EXPECT_NE(e.level, "error") << e.message;
    if (e.message.rfind("Configuration changed during the test of NORAD 61894", 0) == 0) {
      ++warnings;
      EXPECT_EQ(e.level, "warn");
      EXPECT_EQ(
          e.message,
          "Configuration changed during the test of NORAD 61894 (satellite_serial HLX-4C, leafspace_id "
          "10201): the test goes on with HLX-4B (LeafSpace ID: 10200), the change is taken at the next pick");
    }
  }
  EXPECT_EQ(warnings, 1);
  const auto has = [&](const std::string& message) {
    return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.message == message; });
  };
  EXPECT_TRUE(has("TLE confirmed on LeafSpace for NORAD 61894"));
  EXPECT_TRUE(has("TLE confirmed on LeafSpace for NORAD 25544"));
}

// Until an upload went through nothing was sent as any satellite: a corrected LeafSpace ID is taken
// at once. From then on the uploaded one holds, a re-upload included.
TEST_F(CycleTest, SatelliteIsFixedByTheFirstUploadThatWentThrough) {
  set_current("61894", kA1, kA2);
  server().cli({"HSET", "tle_auto:config", "leafspace_id", "LS-10200"});
  EXPECT_THROW(peer()._state_update_tle(), LeafSpaceIdError);
  server().cli({"HSET", "tle_auto:config", "leafspace_id", "10201"});
  peer()._state_update_tle();
  EXPECT_EQ(field("tle_auto:current", "leafspace_id"), "10201");
  EXPECT_EQ(field("tle_auto:current", "satellite_serial"), "HLX-4B");

  server().cli({"HSET", "tle_auto:config", "leafspace_id", "10202"});
  peer()._state_update_tle();  // a re-upload
  const auto updates = mcs_fake_->requests_to(FakeMcsService::UPDATE);
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& update : updates) {
    const std::string tle = json::parse(update.body, "body").find("tle")->as_string();
    EXPECT_EQ(tle.substr(tle.find('\n') + 3, 5), "10201");
  }
  EXPECT_EQ(field("tle_auto:current", "leafspace_id"), "10201");
  const auto warned = messages();
  EXPECT_EQ(std::count_if(warned.begin(), warned.end(),
                          [](const std::string& m) {
                            return m.rfind("Configuration changed during the test", 0) == 0;
                          }),
            1);
}

// A record written by a daemon that kept no satellite in it is tested with the configuration's.
TEST_F(CycleTest, RecordWithoutItsSatelliteUsesTheConfiguration) {
  set_current("61894", kA1, kA2, {{"push_timestamp", iso_timestamp(kStart)}});
  server().cli({"HSET", "tle_auto:config", "confirm_wait_mins", "0", "satellite_serial", "HLX-4C"});
  peer()._state_wait_confirm();
  ASSERT_EQ(mcs_fake_->requests_to(FakeMcsService::CONFIRM).size(), 1u);
  EXPECT_EQ(mcs_fake_->requests_to(FakeMcsService::CONFIRM)[0].query, "satellite_serial=HLX-4C");
  for (const std::string& m : messages()) EXPECT_EQ(m.find("Configuration changed"), std::string::npos) << m;
}

// Look-alikes that close a kept connection as soon as it is idle (about 10 ms without a request),
// as real servers do after their idle time-out, over a campaign whose long sleeps last 30 ms of
// real time: each request after a sleep meets a connection the server has closed. Nine pass waits
// on one MCS session: libcurl's own re-sends of such requests give out after five.
class IdleCloseCampaignTest : public CycleTest {
 protected:
  void before_fakes_start() override {
    mcs_fake_->server().routes().set_keep_alive_timeout(0);
    st_fake_->server().routes().set_keep_alive_timeout(0);
  }
};

TEST_F(IdleCloseCampaignTest, RequestsAfterSleepsOnConnectionsTheServerClosedLogNoError) {
  write_catalogue(
      {candidate("61894", kA1, kA2), candidate("61895", kB1, kB2), candidate("25544", kIss1, kIss2)});
  for (const char* id : {"61894", "61895", "25544"}) st_fake_->set_object(id, FakeSpaceTrackObject{});
  server().cli({"HSET", "tle_auto:config", "confirm_wait_mins", "0"});
  serve_passes_every_97_minutes();
  int long_sleeps = 0;
  clock_.on_sleep([&](std::size_t, double seconds) {
    if (seconds > 60) {
      ++long_sleeps;
      std::this_thread::sleep_for(30ms);
    }
    if (server().get("automation:running") == "0") throw StopLoop{};
  });
  server().set("automation:running", "1");
  EXPECT_THROW(driver_->run_forever(), StopLoop);

  EXPECT_GE(long_sleeps, 9);
  for (const Entry& e : activity()) EXPECT_NE(e.level, "error") << e.message;
  for (const auto& o : read_catalogue()) EXPECT_EQ(o.find("tested")->as_bool(), true);
  // Every request arrived once: 3 updates, 3 pushes, 3 confirmations.
  EXPECT_EQ(mcs_fake_->requests_to(FakeMcsService::UPDATE).size(), 3u);
  EXPECT_EQ(mcs_fake_->requests_to(FakeMcsService::PUSH).size(), 3u);
  EXPECT_EQ(mcs_fake_->requests_to(FakeMcsService::CONFIRM).size(), 3u);
  EXPECT_EQ(state(), "idle");
}

}  // namespace
}  // namespace tle
