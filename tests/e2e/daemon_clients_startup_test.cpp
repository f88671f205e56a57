// Start-up of the catalogue and the service clients in the real executable: the catalogue's load
// and progress lines, missing credentials (exit 1), a missing catalogue, and the .env file.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "support/helpers.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::ProcessOptions;
using testing::RedisServer;
using testing::slurp;
using testing::wait_for;

constexpr const char* kExe = TLE_AUTOMATION_EXE;

using testing::contains;

class ClientsStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_text(catalogue(), R"([{"NORAD_CAT_ID": "61894"}, {"NORAD_CAT_ID": "61895", "tested": true}])");
  }
  std::filesystem::path catalogue() const { return root_ / "config/all_objects.json"; }
  std::string log_file() const { return slurp((root_ / "logs/tle_automation.log").string()); }

  // No credentials anywhere unless a test adds them.
  ProcessOptions options() const {
    ProcessOptions o;
    o.env["TLE_AUTOMATION_ROOT"] = root_.path().string();
    o.env["SPACETRACK_USER"] = std::nullopt;
    o.env["SPACETRACK_PASS"] = std::nullopt;
    o.working_dir = cwd_.path().string();
    return o;
  }
  std::vector<std::string> args() const {
    return {"--redis-host", "127.0.0.1", "--redis-port", std::to_string(redis_.port())};
  }

  RedisServer redis_;
  testing::TempDir root_;
  testing::TempDir cwd_;
};

TEST_F(ClientsStartupTest, MissingCredentialsGiveTwoErrorLinesAndExitOne) {
  redis_.cli({"HSET", "tle_auto:config", "passes_per_tle", "7"});
  const auto r = testing::run_process(kExe, args(), options());
  EXPECT_EQ(r.status, 1);
  const std::string log = log_file();
  const std::string loaded = "[tle_auto.blob] Loaded 2 objects from ";
  const std::string first =
      "[ERROR  ] [tle_auto.main] SpaceTrack initialization failed: SPACETRACK_USER and SPACETRACK_PASS must be set in "
      ".env\n";
  const std::string second = "[ERROR  ] [tle_auto.main] Set SPACETRACK_USER and SPACETRACK_PASS in your .env file\n";
  ASSERT_TRUE(contains(log, loaded)) << log;
  ASSERT_TRUE(contains(log, first)) << log;
  EXPECT_LT(log.find(loaded), log.find(first));
  EXPECT_EQ(log.find(first) + first.size() + std::string("2026-01-01T00:00:00 ").size(), log.find(second))
      << "the two lines follow each other";
  EXPECT_FALSE(contains(log, "Blob status"));
  EXPECT_FALSE(contains(log, "Done."));
  // The configuration is not seeded.
  EXPECT_EQ(redis_.hgetall("tle_auto:config"), (std::vector<std::pair<std::string, std::string>>{{"passes_per_tle", "7"}}));
}

TEST_F(ClientsStartupTest, EmptyUserCountsAsMissing) {
  ProcessOptions o = options();
  o.env["SPACETRACK_USER"] = "";
  o.env["SPACETRACK_PASS"] = "pw";
  EXPECT_EQ(testing::run_process(kExe, args(), o).status, 1);
}

// A base URL that would carry the Space-Track password in the clear ends the start-up with a clear
// error and a failure status, before the configuration is seeded and before any contact. Plain
// HTTP stays possible to a loopback address (a local test service).
TEST_F(ClientsStartupTest, PlainHttpBaseUrlIsRefusedUnlessItsHostIsALoopbackAddress) {
  ProcessOptions o = options();
  o.env["SPACETRACK_USER"] = "user";
  o.env["SPACETRACK_PASS"] = "pw";
  for (const char* url :
       {"http://www.space-track.org", "http://127.0.0.1@203.0.113.9:8080", "www.space-track.org"}) {
    o.env["SPACETRACK_BASE_URL"] = url;
    const auto r = testing::run_process(kExe, args(), o);
    EXPECT_EQ(r.status, 3) << url;
    EXPECT_TRUE(
        contains(r.err, std::string("tle-automation: error: SPACETRACK_BASE_URL '") + url + "' is refused"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "https://")) << r.err;
    EXPECT_FALSE(contains(r.err, "pw")) << r.err;
    EXPECT_FALSE(contains(log_file(), "Blob status")) << url;
    EXPECT_FALSE(redis_.exists("tle_auto:config")) << url;
  }
  o.env["SPACETRACK_BASE_URL"] = "http://127.0.0.1:9";
  Process daemon(kExe, args(), o);
  EXPECT_TRUE(wait_for([&] { return contains(log_file(), "Starting TLE automation daemon..."); }, 20s))
      << daemon.err();
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(5s));
  EXPECT_EQ(daemon.exit_status(), 0);
}

TEST_F(ClientsStartupTest, MissingCatalogueIsReportedBeforeTheCredentials) {
  std::filesystem::remove(catalogue());
  const auto r = testing::run_process(kExe, args(), options());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Blob file not found: " + catalogue().string())) << r.err;
  EXPECT_FALSE(contains(log_file(), "SpaceTrack initialization failed"));
}

TEST_F(ClientsStartupTest, BrokenCatalogueIsReportedWithItsPlace) {
  testing::write_text(catalogue(), "[{\"NORAD_CAT_ID\": \"61894\",]");
  const auto r = testing::run_process(kExe, args(), options());
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "all_objects.json")) << r.err;
  EXPECT_TRUE(contains(r.err, "line 1")) << r.err;
}

TEST_F(ClientsStartupTest, EnvFileUnderTheRootSuppliesCredentialsButNeverOverridesTheEnvironment) {
  testing::write_text(root_ / "config/.env", "SPACETRACK_USER=from-file\nSPACETRACK_PASS=file-secret\n");
  testing::write_text(cwd_ / "config/.env", "SPACETRACK_USER=\n");  // not read: the root's file exists

  // From the file alone: the daemon starts.
  {
    Process daemon(kExe, args(), options());
    ASSERT_TRUE(wait_for([&] { return contains(log_file(), "Blob status: 2 total, 1 tested, 0 skipped, 1 remaining"); },
                         20s))
        << daemon.err();
    daemon.signal(SIGINT);
    ASSERT_TRUE(daemon.wait(5s));
    EXPECT_EQ(daemon.exit_status(), 0);
  }
  // An empty variable already in the environment wins over the file, and counts as missing.
  ProcessOptions o = options();
  o.env["SPACETRACK_USER"] = "";
  EXPECT_EQ(testing::run_process(kExe, args(), o).status, 1);
}

TEST_F(ClientsStartupTest, EnvFileUnderTheWorkingDirectoryIsReadWhenTheRootHasNone) {
  testing::write_text(cwd_ / "config/.env", "# credentials\nSPACETRACK_USER=cwd-user\nSPACETRACK_PASS=cwd-secret\n");
  Process daemon(kExe, args(), options());
  ASSERT_TRUE(wait_for([&] { return contains(log_file(), "Automation running: False"); }, 20s)) << daemon.err();
  daemon.signal(SIGINT);
  ASSERT_TRUE(daemon.wait(5s));
  EXPECT_EQ(daemon.exit_status(), 0);
  EXPECT_FALSE(contains(log_file(), "cwd-secret"));
}

}  // namespace
}  // namespace tle
