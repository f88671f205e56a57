// The driver loop on a fake clock against a real redis-server: polling, operator start and stop,
// unknown states, failing turns and the interrupt.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "functions/blob_manager.hpp"
#include "functions/mcs_api_client.hpp"
#include "functions/redis_state.hpp"
#include "functions/spacetrack_client.hpp"
#include "functions/state_machine.hpp"
#include "platform/json_text.hpp"
#include "support/activity_log.hpp"
#include "support/driver_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using testing::FakeClock;
using testing::RedisServer;
using testing::StopLoop;

using testing::activity_messages;
using testing::read_activity;

bool has_message(RedisServer& server, const std::string& message) {
  for (const auto& m : activity_messages(server))
    if (m == message) return true;
  return false;
}

// The handlers' fixture (HTTPS look-alikes that these tests never reach), with the loop ended at a
// chosen sleep.
class DriverLoopTest : public testing::DriverTest {
 protected:
  DriverLoopTest() : testing::DriverTest(TimePoint(std::chrono::seconds(1750000000))) {}

  // Ends the loop at the sleep with index `n` (0-based).
  void stop_at_sleep(std::size_t n) {
    clock_.on_sleep([n](std::size_t index, double) {
      if (index >= n) throw StopLoop{};
    });
  }

  void write_catalogue_text(const std::string& text) { testing::write_text(blob_path(), text); }
};

// An idle daemon only watches: whatever the operator, the MCS and the ping plug-in keep in Redis
// stays as it was, and nothing but the start entry is logged. The keys the daemon could write are
// absent or hold values it never writes, so that any write shows.
TEST_F(DriverLoopTest, IdlePollsEveryFiveSecondsAndLeavesEveryKeyAlone) {
  server().set("ping_tx", "40");
  server().set("ping_rx", "5");
  server().cli({"HSET", "tle_auto:config", "passes_per_tle", "3", "satellite_serial", "HLX-4B"});
  server().cli({"HSET", "tle_auto:current", "norad_id", "25544", "passes_done", "1"});
  server().cli({"HSET", "tle_auto:previous", "norad_id", "25543", "success", "true"});
  server().cli({"HSET", "tle_auto:next", "norad_id", "25545"});
  const auto before = server().snapshot();
  stop_at_sleep(3);
  EXPECT_THROW(driver_->run_forever(), StopLoop);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{5, 5, 5, 5}));
  auto after = server().snapshot();
  after.erase("tle_auto:log");
  EXPECT_EQ(after, before);
  EXPECT_EQ(activity_messages(server()), (std::vector<std::string>{"TLE automation daemon started"}));
}

// The run flag is read again at every turn: a start written while the daemon sleeps is taken when
// that sleep ends, not later and not from a value read before.
TEST_F(DriverLoopTest, ARunFlagSetDuringAnIdleSleepStartsTheRunAtTheNextTurn) {
  write_catalogue_text("[]");
  clock_.on_sleep([this](std::size_t index, double) {
    if (index == 2) server().set("automation:running", "1");
    if (index >= 3) throw StopLoop{};
  });
  EXPECT_THROW(driver_->run_forever(), StopLoop);
  // Three idle polls, then pick_next and completed in the turns after the third.
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{5, 5, 5, 10}));
  const auto log = activity_messages(server());
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "Automation started by operator");
  EXPECT_EQ(server().get("tle_auto:state"), "idle");
  EXPECT_EQ(server().get("automation:running"), "0");
}

// The state too is read again at every turn: one an operator writes during an idle sleep meets the
// stop check (no run flag) in the turn after that sleep.
TEST_F(DriverLoopTest, AStateWrittenDuringAnIdleSleepIsTakenAtTheNextTurn) {
  clock_.on_sleep([this](std::size_t index, double) {
    if (index == 1) server().set("tle_auto:state", "wait_passes");
    if (index >= 2) throw StopLoop{};
  });
  EXPECT_THROW(driver_->run_forever(), StopLoop);
  EXPECT_EQ(activity_messages(server()),
            (std::vector<std::string>{"TLE automation daemon started", "Automation stopped by operator",
                                      "State -> idle"}));
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{5, 5, 5}));
  EXPECT_EQ(server().get("ping:active"), "0");
}

TEST_F(DriverLoopTest, OperatorStartRunsToCompletedAndClearsTheRunFlag) {
  write_catalogue_text(
      R"([{"NORAD_CAT_ID": "25544", "tested": true}, {"NORAD_CAT_ID": "25545", "tested": "skip"}])");
  server().set("automation:running", "1");
  stop_at_sleep(1);  // the completed handler's 10 s, then the idle handler's 5 s
  EXPECT_THROW(driver_->run_forever(), StopLoop);

  EXPECT_EQ(activity_messages(server()), (std::vector<std::string>{
                                             "TLE automation daemon started",
                                             "Automation started by operator",
                                             "State -> pick_next",
                                             "All objects have been tested! Automation complete.",
                                             "State -> completed",
                                             "All objects have been tested. Automation complete!",
                                             "State -> idle",
                                         }));
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{10, 5}));
  EXPECT_EQ(server().get("automation:running"), "0");
  EXPECT_EQ(server().get("ping:active"), "0");
  EXPECT_EQ(server().get("tle_auto:state"), "idle");
}

TEST_F(DriverLoopTest, StartingAgainWithNothingLeftGoesThroughCompletedOnceMore) {
  write_catalogue_text("[]");
  server().set("automation:running", "1");
  clock_.on_sleep([this](std::size_t index, double) {
    if (index == 1) server().set("automation:running", "1");  // the operator starts again while idle
    if (index >= 3) throw StopLoop{};
  });
  EXPECT_THROW(driver_->run_forever(), StopLoop);
  int completions = 0;
  for (const auto& m : activity_messages(server()))
    if (m == "All objects have been tested. Automation complete!") ++completions;
  EXPECT_EQ(completions, 2);
  EXPECT_EQ(server().get("automation:running"), "0");
}

TEST_F(DriverLoopTest, WithdrawnRunFlagStopsANonIdleState) {
  server().set("tle_auto:state", "wait_passes");
  server().set("ping:active", "1");
  stop_at_sleep(0);
  EXPECT_THROW(driver_->run_forever(), StopLoop);
  EXPECT_EQ(activity_messages(server()),
            (std::vector<std::string>{"TLE automation daemon started", "Automation stopped by operator",
                                      "State -> idle"}));
  EXPECT_EQ(server().get("ping:active"), "0");
  EXPECT_EQ(server().get("tle_auto:state"), "idle");
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{5}));  // the idle handler ran in the same turn
}

TEST_F(DriverLoopTest, WithdrawnRunFlagWhileIdleWritesNothing) {
  server().set("tle_auto:state", "idle");
  server().set("automation:running", "0");
  stop_at_sleep(0);
  EXPECT_THROW(driver_->run_forever(), StopLoop);
  EXPECT_FALSE(server().exists("ping:active"));
  EXPECT_EQ(activity_messages(server()), (std::vector<std::string>{"TLE automation daemon started"}));
}

TEST_F(DriverLoopTest, OnlyTheExactTextOneSetsTheRunFlag) {
  for (const char* flag : {"true", "1 ", "01", "yes"}) {
    server().flushall();
    server().set("automation:running", flag);
    stop_at_sleep(0);
    EXPECT_THROW(driver_->run_forever(), StopLoop) << flag;
    EXPECT_EQ(server().get("tle_auto:state"), std::nullopt) << flag;
    EXPECT_FALSE(has_message(server(), "Automation started by operator")) << flag;
  }
}

TEST_F(DriverLoopTest, UnknownStateIsResetToIdleAtWarnWithoutPause) {
  for (const char* state : {"error", "IDLE", " idle", "pick next"}) {
    server().flushall();
    clock_.clear_sleeps();
    // The run flag is set, so the stop check leaves the state alone and the dispatch meets it.
    server().set("automation:running", "1");
    server().set("tle_auto:state", state);
    clock_.on_sleep([](std::size_t, double) { throw StopLoop{}; });
    write_catalogue_text("[]");
    EXPECT_THROW(driver_->run_forever(), StopLoop);
    const auto log = read_activity(server());
    ASSERT_GE(log.size(), 3u) << state;
    EXPECT_EQ(log[1].message, std::string("Unknown state '") + state + "', resetting to IDLE");
    EXPECT_EQ(log[1].level, "warn");
    EXPECT_EQ(log[2].message, "State -> idle");
    // No pause after the reset: the next turn's idle handler starts the run at once.
    EXPECT_EQ(log[3].message, "Automation started by operator") << state;
  }
}

TEST_F(DriverLoopTest, FailingHandlerIsReportedEveryTenSecondsUntilTheOperatorStops) {
  // pick_next with no catalogue file fails on every turn.
  server().set("automation:running", "1");
  server().set("tle_auto:state", "pick_next");
  clock_.on_sleep([this](std::size_t index, double) {
    if (index == 2) server().set("automation:running", "0");
    if (index >= 4) throw StopLoop{};
  });
  EXPECT_THROW(driver_->run_forever(), StopLoop);

  const auto log = read_activity(server());
  int errors = 0;
  for (const auto& e : log) {
    if (e.message.rfind("Error in state machine: Blob file not found: ", 0) == 0) {
      EXPECT_EQ(e.level, "error");
      ++errors;
    }
  }
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{10, 10, 10, 5, 5}));
  EXPECT_EQ(log.back().message, "State -> idle");
  EXPECT_EQ(server().get("tle_auto:state"), "idle");
}

TEST_F(DriverLoopTest, BadConfigurationFailsOnlyTheTurnsThatReadItAndTheDaemonCarriesOn) {
  write_catalogue_text(R"([{"NORAD_CAT_ID": "25544", "tested": true}])");
  server().set("automation:running", "1");
  server().set("tle_auto:state", "update_tle");
  server().cli({"HSET", "tle_auto:config", "passes_per_tle", "three"});
  clock_.on_sleep([this](std::size_t index, double) {
    if (index == 1)
      server().cli({"HSET", "tle_auto:config", "passes_per_tle", "2"});  // the operator mends it
    if (index >= 3) throw StopLoop{};
  });
  EXPECT_THROW(driver_->run_forever(), StopLoop);

  const auto log = read_activity(server());
  int errors = 0;
  for (const auto& e : log)
    if (e.level == "error" && e.message.rfind("Error in state machine: ", 0) == 0) {
      EXPECT_NE(e.message.find("three"), std::string::npos) << e.message;
      ++errors;
    }
  EXPECT_EQ(errors, 2);
  EXPECT_TRUE(has_message(server(), "No current object set, going back to PICK_NEXT"));
  EXPECT_TRUE(has_message(server(), "All objects have been tested. Automation complete!"));
  EXPECT_EQ(server().get("automation:running"), "0");
}

TEST_F(DriverLoopTest, InterruptInsideATurnEndsTheLoopNormally) {
  clock_.on_sleep([](std::size_t, double) { throw Interrupted(); });
  EXPECT_NO_THROW(driver_->run_forever());
  EXPECT_EQ(activity_messages(server()).back(), "Daemon shutting down (keyboard interrupt)");
}

TEST_F(DriverLoopTest, InterruptDuringThePauseAfterAFailureLeavesTheLoop) {
  server().set("automation:running", "1");
  server().set("tle_auto:state", "pick_next");  // no catalogue: the turn fails
  clock_.on_sleep([](std::size_t, double seconds) {
    if (seconds == 10) throw Interrupted();
  });
  EXPECT_THROW(driver_->run_forever(), Interrupted);
  EXPECT_FALSE(has_message(server(), "Daemon shutting down (keyboard interrupt)"));
}

TEST(DriverRedisLossTest, UnreachableRedisEndsTheLoopWithTheFailure) {
  setenv("SPACETRACK_USER", "u", 1);
  setenv("SPACETRACK_PASS", "p", 1);
  RedisServer private_server;
  FakeClock clock;
  testing::TempDir dir;
  RedisState redis("127.0.0.1", private_server.port(), 0, std::nullopt, clock);
  BlobManager blob((dir / "all_objects.json").string());
  MCSApiClient mcs("https://127.0.0.1:9");
  SpaceTrackClient spacetrack(clock);
  TLEAutomation driver(redis, blob, mcs, spacetrack, clock);
  clock.on_sleep([&](std::size_t index, double) {
    if (index == 1) private_server.stop();
    if (index >= 5) throw StopLoop{};
  });
  EXPECT_THROW(driver.run_forever(), RedisError);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{5, 5}));
}

}  // namespace
}  // namespace tle
