// The daemon run end to end with known credentials and a Redis password: no output of it (log
// file, console, activity log, Redis records, catalogue) may hold the passwords or the Space-Track
// session cookie.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fakes/fake_mcs_service.hpp"
#include "fakes/fake_spacetrack_service.hpp"
#include "platform/json_text.hpp"
#include "platform/timestamps.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using namespace std::chrono_literals;
using testing::FakeMcsService;
using testing::FakeReply;
using testing::FakeSpaceTrackObject;
using testing::FakeSpaceTrackService;
using testing::Process;
using testing::ProcessOptions;
using testing::RedisServer;
using testing::slurp;
using testing::wait_for;

constexpr const char* kSpaceTrackPassword = "St-Pa55word!with spaces&amp=1";
constexpr const char* kRedisPassword = "R3dis-secret-9f8e7d";

TEST(DaemonSecretsTest, NoOutputHoldsAPasswordOrTheSessionCookie) {
  testing::TempDir root;
  testing::TempDir tls_dir;
  const auto tls = testing::make_test_certificates(tls_dir.path());
  FakeMcsService mcs(tls);
  mcs.start();
  FakeSpaceTrackService spacetrack(tls);
  spacetrack.set_credentials("secrets-user", kSpaceTrackPassword);
  FakeSpaceTrackObject object;
  object.tle_line1 = "1 61894U 24205A   24321.43243822  .00020396  00000+0  11077-2 0  9998";
  object.tle_line2 = "2 61894  97.4762  33.5210 0013621 263.1688  96.7994 15.14469749   796";
  spacetrack.set_object("61894", object);
  spacetrack.start();
  // A pass that ends within a second: the daemon starts it at once and closes it at its LOS.
  mcs.set_handler(FakeMcsService::PASSES, [](const testing::RecordedRequest&) {
    const auto now = std::chrono::system_clock::now();
    json::Value pass(
        json::Object{{"id", 1}, {"aos", iso_seconds_z(now - 60s)}, {"los", iso_seconds_z(now + 1s)}});
    return FakeReply{200, json::dump_line(json::Value(json::Object{{"passes", json::Value(json::Array{pass})}}))};
  });

  RedisServer redis(testing::RedisServerOptions{kRedisPassword, {}});
  testing::write_text(root / "config/all_objects.json", R"([{"NORAD_CAT_ID": "61894"}])");
  testing::write_text(root / "config/.env", std::string("SPACETRACK_USER=secrets-user\nSPACETRACK_PASS=") +
                                                kSpaceTrackPassword + "\nREDIS_PASSWORD=" + kRedisPassword + "\n");
  redis.cli({"HSET", "tle_auto:config", "confirm_wait_mins", "0", "passes_per_tle", "1"});
  redis.set("automation:running", "1");

  ProcessOptions options;
  options.env["TLE_AUTOMATION_ROOT"] = root.path().string();
  options.env["SPACETRACK_USER"] = std::nullopt;
  options.env["SPACETRACK_PASS"] = std::nullopt;
  options.env["REDIS_PASSWORD"] = std::nullopt;
  options.env["SSL_CERT_FILE"] = tls.ca_cert.string();
  options.env["SPACETRACK_BASE_URL"] = spacetrack.base_url();
  Process daemon(TLE_AUTOMATION_EXE,
                 {"--redis-host", "127.0.0.1", "--redis-port", std::to_string(redis.port()), "--mcs-url", mcs.base_url()},
                 options);
  ASSERT_TRUE(wait_for([&] { return redis.get("automation:running") == "0"; }, 60s)) << daemon.err();
  daemon.signal(SIGINT);
  ASSERT_TRUE(daemon.wait(10s));
  EXPECT_EQ(daemon.exit_status(), 0);
  ASSERT_EQ(spacetrack.accepted_logins(), 1);
  ASSERT_FALSE(spacetrack.issued_cookies().empty());

  std::string outputs = daemon.out() + daemon.err();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "logs")) outputs += slurp(entry.path());
  outputs += slurp((root / "config/all_objects.json").string());
  for (const auto& line : redis.lrange("tle_auto:log")) outputs += line + "\n";
  for (const char* key : {"tle_auto:current", "tle_auto:previous", "tle_auto:next", "tle_auto:config"})
    for (const auto& [k, v] : redis.hgetall(key)) outputs += k + "=" + v + "\n";
  for (const char* key : {"tle_auto:state", "automation:running", "ping:active", "ping_tx", "ping_rx"})
    outputs += redis.get(key).value_or("") + "\n";

  ASSERT_NE(outputs.find("Authenticated successfully with Space-Track"), std::string::npos) << outputs;
  ASSERT_NE(outputs.find("Finalizing NORAD 61894"), std::string::npos) << outputs;
  EXPECT_EQ(outputs.find(kSpaceTrackPassword), std::string::npos);
  EXPECT_EQ(outputs.find("St-Pa55word"), std::string::npos);
  EXPECT_EQ(outputs.find(kRedisPassword), std::string::npos);
  for (const auto& cookie : spacetrack.issued_cookies()) EXPECT_EQ(outputs.find(cookie), std::string::npos) << cookie;
  mcs.stop();
  spacetrack.stop();
}

}  // namespace
}  // namespace tle
