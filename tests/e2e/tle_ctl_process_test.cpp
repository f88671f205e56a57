// The real tle-ctl as an operator runs it: the Redis password from the installation's config/.env,
// and a Redis server that has stopped answering.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/helpers.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using namespace std::chrono_literals;
using testing::ProcessOptions;
using testing::RedisServer;
using testing::run_process;
using testing::TempDir;

using testing::contains;

class CtlProcessTest : public ::testing::Test {
 protected:
  ProcessOptions options() const {
    ProcessOptions o;
    o.env["TLE_AUTOMATION_ROOT"] = root_.path().string();
    o.env["REDIS_PASSWORD"] = std::nullopt;
    o.working_dir = root_.path().string();
    return o;
  }
  std::vector<std::string> with_redis(const RedisServer& redis, std::vector<std::string> args) const {
    args.insert(args.begin(), {"--redis-host", "127.0.0.1", "--redis-port", std::to_string(redis.port())});
    return args;
  }
  TempDir root_;
};

// The deployment guide puts REDIS_PASSWORD into config/.env; the daemon reads it there, and so
// does the console. A password in the environment or on the command line wins, as for the daemon.
TEST_F(CtlProcessTest, RedisPasswordComesFromTheInstallationsDotEnvAsForTheDaemon) {
  RedisServer redis(testing::RedisServerOptions{"from-the-env-file", {}});
  testing::write_text(root_ / "config/.env", "SPACETRACK_USER=u\nREDIS_PASSWORD=from-the-env-file\n");
  const auto status = run_process(TLE_CTL_EXE, with_redis(redis, {"status"}), options(), 20s);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(contains(status.out, "State:")) << status.out;
  EXPECT_FALSE(contains(status.err, "NOAUTH")) << status.err;

  const auto stop = run_process(TLE_CTL_EXE, with_redis(redis, {"stop"}), options(), 20s);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(redis.get("automation:running"), "0");

  ProcessOptions wrong = options();
  wrong.env["REDIS_PASSWORD"] = "set-in-the-environment";
  const auto refused = run_process(TLE_CTL_EXE, with_redis(redis, {"status"}), wrong, 20s);
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(contains(refused.err, "WRONGPASS")) << refused.err;
}

// A server stopped with SIGSTOP accepts connections and never answers: the console says what it is
// waiting for and gives up after a few seconds instead of sitting silent.
TEST_F(CtlProcessTest, HungRedisIsNamedAndGivenUpOnWithinSeconds) {
  RedisServer redis;
  ASSERT_EQ(::kill(redis.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{redis.pid()};
  // Both at once: each waits its few seconds.
  const auto started = std::chrono::steady_clock::now();
  testing::Process status(TLE_CTL_EXE, with_redis(redis, {"status"}), options());
  testing::Process stop(TLE_CTL_EXE, with_redis(redis, {"stop"}), options());
  for (testing::Process* p : {&status, &stop}) {
    ASSERT_TRUE(p->wait(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
    EXPECT_NE(p->exit_status(), 0);
    EXPECT_TRUE(
        contains(p->err(), "waiting for Redis at 127.0.0.1:" + std::to_string(redis.port()) + " to answer"))
        << p->err();
    EXPECT_TRUE(contains(p->err(), "no reply within 3000 ms (is the server stopped or overloaded?)"))
        << p->err();
  }
}

// Each program says its version on standard output and ends with status 0; the daemon's help stays
// as it is.
TEST(ProgramVersions, EveryProgramSaysItsVersion) {
  std::vector<std::pair<std::string, std::string>> programs = {{"tle-automation", TLE_AUTOMATION_EXE},
                                                               {"tle-ctl", TLE_CTL_EXE}};
#ifdef TLE_SIM_EXE
  programs.emplace_back("tle-sim", TLE_SIM_EXE);
#endif
  for (const auto& [name, exe] : programs) {
    const auto r = run_process(exe, {"--version"}, {}, 20s);
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(name + " [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << name << ": " << r.out;
    EXPECT_EQ(r.err, "") << name;
  }
  EXPECT_FALSE(contains(run_process(TLE_AUTOMATION_EXE, {"--help"}, {}, 20s).out, "--version"));
}

}  // namespace
}  // namespace tle
