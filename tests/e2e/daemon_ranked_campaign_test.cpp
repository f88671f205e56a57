// A campaign of the real tle-automation executable over a simulated rideshare: tle-sim releases a
// dozen objects from one real element set (ours the tenth in the catalogue) and writes the
// operator's reference orbit; the operator sets it with tle-ctl, together with stop_on_success. The
// daemon must test our satellite first and stop once it answered, leaving the others untested.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json_text.hpp"
#include "support/activity_log.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Process;
using testing::ProcessOptions;
using testing::read_env_file;
using testing::RedisServer;
using testing::slurp;
using testing::TempDir;
using testing::wait_for;
using testing::write_text;

#if defined(TLE_SIM_EXE) && defined(TLE_CTL_EXE)

TEST(DaemonRankedCampaign, OurSatelliteIsTestedFirstAndTheCampaignStopsOnceItAnswered) {
  TempDir dir;
  RedisServer redis;
  const std::vector<std::string> redis_args{"--redis-host", "127.0.0.1", "--redis-port",
                                            std::to_string(redis.port())};
  write_text(dir / "scenario.json", R"({
  "satellite_serial": "HLX-4B",
  "ping": {"interval_s": 0.5, "reply_probability": 0.9, "seed": 3},
  "passes": {"first_aos_s": 2, "interval_s": 12, "duration_s": 8},
  "deployment": {
    "parent_tle": ["1 61894U 24205A   24321.43243822  .00020396  00000+0  11077-2 0  9998",
                   "2 61894  97.4762  33.5210 0013621 263.1688  96.7994 15.14469749   796"],
    "objects": 12, "ours": 9, "seed": 21, "reference_error_km": 1.0, "days_since_deployment": 2
  }
})");
  const fs::path catalogue = dir / "root" / "config" / "all_objects.json";
  const auto written = testing::run_process(
      TLE_SIM_EXE, {"--scenario", (dir / "scenario.json").string(), "--write-catalogue", catalogue.string()});
  ASSERT_EQ(written.status, 0) << written.err;

  std::vector<std::string> sim_args{"--scenario", (dir / "scenario.json").string(), "--state-dir",
                                    (dir / "sim").string()};
  sim_args.insert(sim_args.end(), redis_args.begin(), redis_args.end());
  Process sim(TLE_SIM_EXE, sim_args);
  const fs::path env_path = dir / "sim" / "sim.env";
  ASSERT_TRUE(wait_for([&] { return fs::exists(env_path) || !sim.running(); }, 30s)) << sim.err();
  ASSERT_TRUE(fs::exists(env_path)) << sim.out() << sim.err();
  const auto env = read_env_file(env_path.string());

  // The operator's reference set, as the simulator wrote it: our satellite is NORAD 70010.
  std::istringstream reference(slurp((dir / "sim" / "reference.tle").string()));
  std::string line1, line2;
  std::getline(reference, line1);
  std::getline(reference, line2);
  ASSERT_EQ(line1.substr(2, 5), "70010");

  const auto ctl = [&](std::vector<std::string> args) {
    std::vector<std::string> all = redis_args;
    all.push_back("--blob");
    all.push_back(catalogue.string());
    all.insert(all.end(), args.begin(), args.end());
    const auto result = testing::run_process(TLE_CTL_EXE, all, {}, 30s);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  };
  // The near-twin check off (ambiguity_km 0): a week after deployment five neighbours fly within
  // 100 km, and testing them (the stop rule's order, pinned by the unit tests) would take a minute
  // more here; this test pins the ranked order and the stop on the first answer.
  ctl({"config", "set", "confirm_wait_mins", "0", "passes_per_tle", "1", "reference_tle_line1", line1,
       "reference_tle_line2", line2, "stop_on_success", "1", "ambiguity_km", "0"});
  EXPECT_NE(ctl({"rank"}).find("   1  70010  OBJECT K "), std::string::npos);

  ProcessOptions daemon_env;
  daemon_env.env = {{"TLE_AUTOMATION_ROOT", (dir / "root").string()},
                    {"SSL_CERT_FILE", env.at("SSL_CERT_FILE")},
                    {"CURL_CA_BUNDLE", std::nullopt},
                    {"SSL_CERT_DIR", std::nullopt},
                    {"SPACETRACK_BASE_URL", env.at("SPACETRACK_BASE_URL")},
                    {"SPACETRACK_USER", env.at("SPACETRACK_USER")},
                    {"SPACETRACK_PASS", env.at("SPACETRACK_PASS")},
                    {"REDIS_PASSWORD", std::nullopt}};
  daemon_env.working_dir = dir.path().string();
  std::vector<std::string> daemon_args = redis_args;
  daemon_args.push_back("--mcs-url");
  daemon_args.push_back(env.at("TLE_SIM_MCS_URL"));
  Process daemon(TLE_AUTOMATION_EXE, daemon_args, daemon_env);
  ASSERT_TRUE(wait_for([&] { return !daemon.running() || !redis.lrange("tle_auto:log").empty(); }, 30s));
  ctl({"start"});

  const bool completed = wait_for(
      [&] {
        if (!daemon.running() || !sim.running()) return true;
        return redis.get("automation:running") == "0" && redis.get("tle_auto:state") == "idle";
      },
      120s, 200ms);
  const std::vector<std::string> messages = testing::activity_messages(redis);
  std::string all;
  for (const auto& m : messages) all += m + "\n";
  ASSERT_TRUE(completed && daemon.running()) << daemon.err() << all;
  daemon.signal(SIGINT);
  EXPECT_TRUE(daemon.wait(20s));
  sim.signal(SIGTERM);
  EXPECT_TRUE(sim.wait(20s));

  // One pick only, ours, after the ranking entry; then the stop.
  const auto count = [&](const std::string& prefix) {
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("Ranked 12 candidates against the reference orbit: NORAD 70010 first (RMS "), 1) << all;
  EXPECT_EQ(count("Picked next object: NORAD "), 1) << all;
  EXPECT_EQ(count("Picked next object: NORAD 70010"), 1) << all;
  EXPECT_EQ(count("NORAD 70010 answered: satellite identified, campaign stopped (stop_on_success)"), 1)
      << all;
  EXPECT_EQ(redis.get("automation:running"), "0");

  const json::Value result = json::parse(slurp(catalogue.string()));
  int tested = 0;
  for (const auto& object : result.as_array()) {
    const json::Value* t = object.find("tested");
    if (t == nullptr) continue;
    ++tested;
    EXPECT_EQ(object.find("NORAD_CAT_ID")->as_string(), "70010");
    EXPECT_TRUE(object.find("success")->as_bool());
  }
  EXPECT_EQ(tested, 1);
}

#else

TEST(DaemonRankedCampaign, NeedsTheSimulatorAndTheConsole) {
  GTEST_SKIP() << "tle-sim or tle-ctl is not built";
}

#endif

}  // namespace
}  // namespace tle
