// The real tle-automation executable as a process: command line, banner and status lines, the
// shutdown handling and the exit statuses, against a real redis-server.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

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
const std::string kRule(60, '=');

using testing::contains;

// An installation root of its own for each test, with a catalogue and credentials in the
// environment, so nothing of the developer's tree is read or written.
class DaemonStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_text(root_ / "config/all_objects.json",
                        R"([{"NORAD_CAT_ID": "25544", "tested": true}, {"NORAD_CAT_ID": "61894", "tested": "skip"},)"
                        R"( {"NORAD_CAT_ID": "61895"}])");
  }

  ProcessOptions options() const {
    ProcessOptions o;
    o.env["TLE_AUTOMATION_ROOT"] = root_.path().string();
    o.env["SPACETRACK_USER"] = "startup-user";
    o.env["SPACETRACK_PASS"] = "startup-pass";
    o.working_dir = root_.path().string();
    return o;
  }
  std::string log_file() const { return slurp((root_ / "logs/tle_automation.log").string()); }

  testing::TempDir root_;
};

TEST_F(DaemonStartupTest, BadCommandLineExitsTwoBeforeAnyLogFileExists) {
  const std::vector<std::vector<std::string>> bad = {
      {"--redis-port", "abc"}, {"--bogus"},          {"positional"}, {"--blob"},
      {"--blob", "--log-dir", "x"}, {"--redis-p", "1"}, {"-redis-host", "x"},
  };
  for (const auto& args : bad) {
    std::vector<std::string> full = args;
    full.push_back("--log-dir=" + (root_ / "never").string());
    // Options after a bad one are still part of the same command line.
    const auto r = testing::run_process(kExe, full, options());
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(contains(r.err, "usage:")) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(std::filesystem::exists(root_ / "never")) << args[0];
    EXPECT_FALSE(std::filesystem::exists(root_ / "logs")) << args[0];
  }
}

TEST_F(DaemonStartupTest, HelpGoesToStandardOutputWithExitZero) {
  for (const char* flag : {"-h", "--help", "--he"}) {
    const auto r = testing::run_process(kExe, {flag}, options());
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_TRUE(contains(r.out, "TLE Automation Daemon")) << r.out;
    EXPECT_TRUE(contains(r.out, "--redis-port REDIS_PORT")) << r.out;
    EXPECT_TRUE(contains(r.out, "Redis port (default: 6379)")) << r.out;
    EXPECT_TRUE(contains(r.out, "Log file directory (default: vorlix/logs/)")) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_FALSE(std::filesystem::exists(root_ / "logs"));
  }
}

TEST_F(DaemonStartupTest, FreshRedisGivesBannerStatusLinesAndAGracefulInterrupt) {
  RedisServer redis;
  Process daemon(kExe, {"--redis-host", "127.0.0.1", "--redis-port", std::to_string(redis.port()), "--mcs-url",
                        "https://127.0.0.1:9/", "--blob", "", "--log-dir", ""},
                 options());
  ASSERT_TRUE(wait_for([&] { return contains(log_file(), "TLE automation daemon started"); }, 20s)) << daemon.err();

  const std::string log = log_file();
  const std::vector<std::string> lines = {
      "[INFO   ] [tle_auto.main] " + kRule,
      "[INFO   ] [tle_auto.main]   TLE Automation Daemon",
      "[INFO   ] [tle_auto.main]   Redis:     127.0.0.1:" + std::to_string(redis.port()),
      "[INFO   ] [tle_auto.main]   MCS API:   https://127.0.0.1:9/",
      "[INFO   ] [tle_auto.main]   Blob:      default (config/all_objects.json)",
      "[INFO   ] [tle_auto.main]   Log dir:   default (vorlix/logs/)",
      "[INFO   ] [tle_auto.redis_state] Connected to 127.0.0.1:" + std::to_string(redis.port()) + " db=0",
      "[INFO   ] [tle_auto.blob] Loaded 3 objects from " +
          std::filesystem::canonical(root_ / "config/all_objects.json").string(),
      "[INFO   ] [tle_auto.main] Blob status: 3 total, 1 tested, 1 skipped, 1 remaining",
      "[INFO   ] [tle_auto.main] Config: {'passes_per_tle': 3, 'confirm_wait_mins': 40, "
      "'satellite_serial': 'HLX-4B', 'leafspace_id': '10200'}",
      "[INFO   ] [tle_auto.main] Current state: idle",
      "[INFO   ] [tle_auto.main] Automation running: False",
      "[INFO   ] [tle_auto.state_machine] Starting TLE automation daemon...",
  };
  std::size_t at = 0;
  for (const auto& line : lines) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
  // The console copy has the short format and no logger name.
  EXPECT_TRUE(contains(daemon.err(), "] [INFO] Current state: idle")) << daemon.err();
  EXPECT_FALSE(contains(daemon.err(), "tle_auto.main"));
  EXPECT_EQ(redis.hgetall("tle_auto:config").size(), 4u);

  daemon.signal(SIGINT);
  ASSERT_TRUE(daemon.wait(5s));
  EXPECT_EQ(daemon.exit_status(), 0);
  const std::string after = log_file();
  EXPECT_TRUE(contains(after, "[tle_auto.state_machine] Shutting down...")) << after;
  EXPECT_TRUE(contains(after, "[tle_auto.main] Done.")) << after;
  EXPECT_FALSE(contains(after, "Shutting down gracefully"));
  EXPECT_TRUE(contains(redis.lrange("tle_auto:log").front(), "Daemon shutting down (keyboard interrupt)"));
}

TEST_F(DaemonStartupTest, RedisGoneForGoodEndsWithDoneAndAFailureStatus) {
  RedisServer redis;
  Process daemon(kExe, {"--redis-host", "127.0.0.1", "--redis-port", std::to_string(redis.port())}, options());
  ASSERT_TRUE(wait_for([&] { return contains(log_file(), "Starting TLE automation daemon..."); }, 20s));
  redis.stop();
  ASSERT_TRUE(daemon.wait(20s)) << "the idle daemon should notice within one poll";
  EXPECT_EQ(daemon.exit_status(), 3);
  EXPECT_TRUE(contains(log_file(), "[tle_auto.main] Done."));
  EXPECT_TRUE(contains(daemon.err(), "tle-automation: error: ")) << daemon.err();
  // The reason is in the log file too, before "Done.", and once on standard error.
  const std::string err = daemon.err();
  const auto at = err.find("tle-automation: error: ");
  ASSERT_NE(at, std::string::npos);
  const std::string reason = err.substr(at + 23, err.find('\n', at) - at - 23);
  const std::string log = log_file();
  const auto logged = log.find("[tle_auto.main] The daemon stops: " + reason);
  EXPECT_NE(logged, std::string::npos) << reason << "\n" << log;
  EXPECT_LT(logged, log.find("[tle_auto.main] Done."));
  EXPECT_FALSE(contains(err, "The daemon stops")) << err;
}

// One daemon per catalogue and per Redis database. A second one on the same installation is refused
// by the lock beside the catalogue before it writes a line to the log file; one with a catalogue of
// its own is refused by the first one's connection in Redis. Both leave with status 3 and a message
// naming the other, and the first one runs on; once it has ended, a daemon starts again.
TEST_F(DaemonStartupTest, SecondDaemonIsRefusedByTheCatalogueLockAndByTheOtherConnectionInRedis) {
  RedisServer redis;
  const std::vector<std::string> args = {"--redis-host", "127.0.0.1", "--redis-port",
                                         std::to_string(redis.port())};
  Process first(kExe, args, options());
  ASSERT_TRUE(wait_for([&] { return contains(log_file(), "TLE automation daemon started"); }, 20s))
      << first.err();

  const auto same_catalogue = testing::run_process(kExe, args, options(), 20s);
  EXPECT_EQ(same_catalogue.status, 3);
  const std::string lock = (root_ / "config/all_objects.json").string() + ".daemon-lock";
  EXPECT_TRUE(contains(same_catalogue.err,
                       "tle-automation: error: another tle-automation daemon runs on this catalogue (" +
                           lock + " is locked by process " + std::to_string(first.pid()) + ")"))
      << same_catalogue.err;
  const std::string log = log_file();
  EXPECT_EQ(log.find("TLE Automation Daemon"), log.rfind("TLE Automation Daemon")) << "one banner only";

  testing::TempDir other;
  testing::write_text(other / "config/all_objects.json", R"([{"NORAD_CAT_ID": "61895"}])");
  ProcessOptions elsewhere = options();
  elsewhere.env["TLE_AUTOMATION_ROOT"] = other.path().string();
  elsewhere.working_dir = other.path().string();
  const auto same_redis = testing::run_process(kExe, args, elsewhere, 20s);
  EXPECT_EQ(same_redis.status, 3);
  EXPECT_TRUE(
      contains(same_redis.err,
               "tle-automation: error: another tle-automation daemon is connected to Redis at 127.0.0.1:" +
                   std::to_string(redis.port()) + " (connection "))
      << same_redis.err;

  EXPECT_TRUE(first.running());
  const auto entries = redis.lrange("tle_auto:log");
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) { return contains(e, "TLE automation daemon started"); }),
            1);
  first.signal(SIGINT);
  ASSERT_TRUE(first.wait(10s));
  EXPECT_EQ(first.exit_status(), 0);

  Process again(kExe, args, options());
  ASSERT_TRUE(wait_for([&] { return redis.lrange("tle_auto:log").size() > entries.size() + 1; }, 20s))
      << again.err();
  again.signal(SIGINT);
  ASSERT_TRUE(again.wait(10s));
  EXPECT_EQ(again.exit_status(), 0) << again.err();
}

// A store that fails the start-up fails it after the banner and before the catalogue is read, with
// the reason on standard error and status 3. An unreachable server takes the same way out after
// ten attempts three seconds apart (RedisStateConnect's unit tests, on the fake clock; the attempts
// of the real process are seen by InterruptDuringTheConnectionAttemptsEndsWithoutDone); a server
// that refuses the password fails at the first attempt.
TEST_F(DaemonStartupTest, StoreFailingAtStartUpEndsItBeforeTheCatalogueIsRead) {
  RedisServer redis(testing::RedisServerOptions{"the-right-one", {}});
  ProcessOptions o = options();
  o.env["REDIS_PASSWORD"] = "a-wrong-one";
  const auto r = testing::run_process(kExe,
                                      {"--redis-host", "127.0.0.1", "--redis-port",
                                       std::to_string(redis.port()), "--blob", "/nonexistent.json"},
                                      o, 30s);
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(contains(r.err, "tle-automation: error: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "WRONGPASS")) << r.err;
  const std::string log = log_file();
  // The banner came first; a refusal is not retried.
  EXPECT_TRUE(contains(log, "Redis:     127.0.0.1:" + std::to_string(redis.port())));
  EXPECT_FALSE(contains(log, "Connection attempt"));
  EXPECT_FALSE(contains(log, "Done."));
  EXPECT_TRUE(contains(log, "[tle_auto.main] The daemon stops: ")) << log;
  EXPECT_TRUE(contains(log, "WRONGPASS")) << log;
  EXPECT_FALSE(contains(r.err, "Blob file not found"));  // the catalogue comes after the store
}

TEST_F(DaemonStartupTest, InterruptDuringTheConnectionAttemptsEndsWithoutDone) {
  int port = 0;
  {
    RedisServer gone;
    port = gone.port();
  }
  for (const int sig : {SIGINT, SIGTERM}) {
    std::filesystem::remove_all(root_ / "logs");
    Process daemon(kExe, {"--redis-host", "127.0.0.1", "--redis-port", std::to_string(port)}, options());
    ASSERT_TRUE(wait_for([&] { return contains(log_file(), "Connection attempt 1/10 failed"); }, 20s));
    daemon.signal(sig);
    ASSERT_TRUE(daemon.wait(5s));
    EXPECT_TRUE(daemon.killed_by_signal()) << sig;
    EXPECT_EQ(daemon.exit_status(), 128 + sig);
    EXPECT_FALSE(contains(log_file(), "Done."));
    EXPECT_FALSE(contains(log_file(), "Shutting down"));
  }
}

// SIGTERM (`kill`, `systemctl stop` of a unit that keeps the default, container run-times) takes
// the same way out as SIGINT: the same lines, the same activity-log entry, "Done.", status 0.
TEST_F(DaemonStartupTest, SigtermStopsTheDaemonExactlyLikeSigint) {
  RedisServer redis;
  for (const int sig : {SIGINT, SIGTERM}) {
    std::filesystem::remove_all(root_ / "logs");
    redis.flushall();
    Process daemon(kExe, {"--redis-host", "127.0.0.1", "--redis-port", std::to_string(redis.port())},
                   options());
    ASSERT_TRUE(wait_for([&] { return contains(log_file(), "TLE automation daemon started"); }, 20s))
        << daemon.err();
    const auto sent = std::chrono::steady_clock::now();
    daemon.signal(sig);
    ASSERT_TRUE(daemon.wait(5s)) << sig;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << "the idle sleep should end at once";
    EXPECT_FALSE(daemon.killed_by_signal()) << sig;
    EXPECT_EQ(daemon.exit_status(), 0) << sig;
    const std::string log = log_file();
    const auto shutting = log.find("[tle_auto.state_machine] Shutting down...");
    const auto done = log.find("[tle_auto.main] Done.");
    ASSERT_NE(shutting, std::string::npos) << log;
    ASSERT_NE(done, std::string::npos) << log;
    EXPECT_LT(shutting, done);
    EXPECT_EQ(log.substr(done), "[tle_auto.main] Done.\n") << "Done. is the last line";
    // The entry names the signal: SIGTERM is no keyboard interrupt.
    EXPECT_TRUE(contains(
        redis.lrange("tle_auto:log").front(),
        sig == SIGINT ? "Daemon shutting down (keyboard interrupt)" : "Daemon shutting down (SIGTERM)"))
        << sig;
  }
}

// Started with standard error (or all three standard descriptors) closed, the daemon must not hand
// descriptor 2 to its log file: every line would be written to the file twice.
TEST_F(DaemonStartupTest, ClosedStandardDescriptorsAreNotTakenByTheLogFile) {
  RedisServer redis;
  for (const std::vector<int>& closed : {std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
    std::filesystem::remove_all(root_ / "logs");
    ProcessOptions o = options();
    o.closed_descriptors = closed;
    Process daemon(kExe, {"--redis-host", "127.0.0.1", "--redis-port", std::to_string(redis.port())}, o);
    ASSERT_TRUE(wait_for([&] { return contains(log_file(), "Starting TLE automation daemon..."); }, 20s));
    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.wait(5s));
    EXPECT_EQ(daemon.exit_status(), 0);
    const std::string log = log_file();
    std::size_t banners = 0;
    for (auto at = log.find("TLE Automation Daemon"); at != std::string::npos;
         at = log.find("TLE Automation Daemon", at + 1))
      ++banners;
    EXPECT_EQ(banners, 1u) << closed.size() << " closed:\n" << log;
    EXPECT_FALSE(contains(log, "] [INFO] ")) << "console lines in the log file:\n" << log;
    EXPECT_TRUE(contains(log, "[tle_auto.main] Done."));
  }
}

TEST_F(DaemonStartupTest, LogDirectorySeveralLevelsDeepIsCreated) {
  RedisServer redis;
  const auto deep = root_ / "a/b/c/logs";
  Process daemon(kExe, {"--redis-host=127.0.0.1", "--redis-port=" + std::to_string(redis.port()),
                        "--log-dir=" + deep.string()},
                 options());
  ASSERT_TRUE(wait_for([&] { return contains(slurp((deep / "tle_automation.log").string()), "Current state"); }, 20s));
  EXPECT_TRUE(contains(slurp((deep / "tle_automation.log").string()), "  Log dir:   " + deep.string()));
  daemon.signal(SIGINT);
  ASSERT_TRUE(daemon.wait(5s));
  EXPECT_EQ(daemon.exit_status(), 0);
}

}  // namespace
}  // namespace tle
