// The real daemon as a systemd service sees it: the messages on the notification socket (a unix
// datagram socket of the test's, named in NOTIFY_SOCKET), and the notification hook run by the real
// daemon, against a real redis-server.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json_text.hpp"
#include "support/helpers.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using namespace std::chrono_literals;
using testing::contains;
using testing::Process;
using testing::ProcessOptions;
using testing::RedisServer;
using testing::slurp;
using testing::wait_for;

constexpr const char* kExe = TLE_AUTOMATION_EXE;

// The service manager's end of the notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind the notification socket " + path_.string());
    }
  }
  ~NotifySocket() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  const std::filesystem::path& path() const { return path_; }

  // The next message, or empty after `timeout`. Each message is kept with the time it came.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    received.emplace_back(std::string(buf, static_cast<std::size_t>(n)), std::chrono::steady_clock::now());
    return received.back().first;
  }
  // Reads until a message holding `part` has come; false after `timeout`.
  bool wait_for_message(const std::string& part, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& [text, at] : received) {
      if (contains(text, part)) return true;
    }
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const auto message = next(std::max(left, 1ms));
      if (message && contains(*message, part)) return true;
    }
    return false;
  }

  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> received;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

class DaemonServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_text(root_ / "config/all_objects.json", R"([{"NORAD_CAT_ID": "61895"}])");
  }
  ProcessOptions options() const {
    ProcessOptions o;
    o.env["TLE_AUTOMATION_ROOT"] = root_.path().string();
    o.env["SPACETRACK_USER"] = "service-user";
    o.env["SPACETRACK_PASS"] = "service-pass";
    o.env["NOTIFY_SOCKET"] = std::nullopt;
    o.env["WATCHDOG_USEC"] = std::nullopt;
    o.env["WATCHDOG_PID"] = std::nullopt;
    o.working_dir = root_.path().string();
    return o;
  }
  std::vector<std::string> redis_args(const RedisServer& redis) const {
    return {"--redis-host", "127.0.0.1", "--redis-port", std::to_string(redis.port())};
  }
  std::string log_file() const { return slurp((root_ / "logs/tle_automation.log").string()); }

  testing::TempDir root_;
};

// READY once the driver runs, the state as status, watchdog pings at the interval the manager
// asks for also while the daemon sleeps (idle: 5 s sleeps), STOPPING on the way out.
TEST_F(DaemonServiceTest, ReadyStatusWatchdogDuringSleepsAndStopping) {
  RedisServer redis;
  NotifySocket manager(root_ / "notify.sock");
  ProcessOptions o = options();
  o.env["NOTIFY_SOCKET"] = manager.path().string();
  o.env["WATCHDOG_USEC"] = "1000000";  // killed after 1 s without a ping: one due every 500 ms
  Process daemon(kExe, redis_args(redis), o);

  ASSERT_TRUE(manager.wait_for_message("READY=1", 20s)) << daemon.err();
  ASSERT_TRUE(manager.wait_for_message("STATUS=idle", 5s));
  // Over more than two idle sleeps of 5 s each.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) manager.next(100ms);
  std::vector<std::chrono::steady_clock::time_point> pings;
  for (const auto& [text, at] : manager.received) {
    if (text == "WATCHDOG=1") pings.push_back(at);
  }
  ASSERT_GE(pings.size(), 5u);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_LT(pings[i] - pings[i - 1], 1s) << "a gap the manager's watchdog would have taken for a hang";
  }
  EXPECT_TRUE(manager.received.front().first.starts_with("READY=1\nSTATUS="))
      << manager.received.front().first;

  daemon.signal(SIGTERM);
  ASSERT_TRUE(manager.wait_for_message("STOPPING=1", 5s));
  ASSERT_TRUE(daemon.wait(10s));
  EXPECT_EQ(daemon.exit_status(), 0);
  EXPECT_TRUE(contains(log_file(), "[tle_auto.main] Done."));
}

// The hook named on the command line hears the daemon leave its loop on a failure, with the reason
// it writes on standard error; the daemon waits for the hook's run before it exits.
TEST_F(DaemonServiceTest, HookHearsTheDaemonLeaveOnAFailure) {
  RedisServer redis;
  const auto hook = root_ / "hook";
  std::ofstream(hook) << "#!/bin/sh\ncat > \"" << (root_ / "event.json").string() << "\"\n";
  ::chmod(hook.c_str(), 0755);
  std::vector<std::string> args = redis_args(redis);
  args.insert(args.end(), {"--notify-command", hook.string()});
  Process daemon(kExe, args, options());
  ASSERT_TRUE(wait_for([&] { return contains(log_file(), "Starting TLE automation daemon..."); }, 20s))
      << daemon.err();
  redis.stop();
  ASSERT_TRUE(daemon.wait(20s));
  EXPECT_EQ(daemon.exit_status(), 3);

  const std::string err = daemon.err();
  const auto at = err.find("tle-automation: error: ");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string reason = err.substr(at + 23, err.find('\n', at) - at - 23);
  const std::string text = slurp((root_ / "event.json").string());
  ASSERT_FALSE(text.empty()) << "the hook's run was not waited for";
  const json::Value event = json::parse(text);
  EXPECT_EQ(event.find("event")->as_string(), "daemon_failed");
  EXPECT_EQ(event.find("reason")->as_string(), reason);
  EXPECT_FALSE(event.find("at")->as_string().empty());
}

// A hook that cannot run is refused before anything else happens: status 2, a message naming the
// path and the reason, no log directory.
TEST_F(DaemonServiceTest, HookThatCannotRunIsRefusedAtStartUp) {
  std::ofstream(root_ / "plain") << "#!/bin/sh\n";
  ::chmod((root_ / "plain").c_str(), 0644);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"relative/hook", "not an absolute path"},
      {(root_ / "missing").string(), "No such file or directory"},
      {(root_ / "plain").string(), "not executable"},
      {root_.path().string(), "not a regular file"},
  };
  for (const auto& [path, reason] : cases) {
    const auto r =
        testing::run_process(kExe, {"--redis-port", "9", "--notify-command", path}, options(), 20s);
    EXPECT_EQ(r.status, 2) << path << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "tle-automation: error: --notify-command " + path + ": ")) << r.err;
    EXPECT_TRUE(contains(r.err, reason)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(root_ / "logs")) << path;
  }
}

}  // namespace
}  // namespace tle
