// A real redis-server for tests: started on a free loopback port with no persistence and a
// temporary directory, stopped (and killed if need be) when the object goes.
//
// One server serves a whole test binary through `RedisTest` (the server starts with the first test
// that uses it and every test begins with an empty database); tests that stop or restart a server
// make their own `RedisServer` so they never disturb the shared one.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/redis_connection.hpp"
#include "support/temp_dir.hpp"

namespace tle::testing {

struct RedisServerOptions {
  std::optional<std::string> password;  // --requirepass
  std::vector<std::string> extra_args;  // more redis-server options, e.g. {"--maxclients", "2"}
};

class RedisServer {
 public:
  static constexpr const char* EXECUTABLE = "/usr/bin/redis-server";

  // Starts the server at once; throws std::runtime_error when it does not answer PING in time.
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::optional<std::string>& password() const { return options_.password; }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }  // for tests that stop the server with SIGSTOP

  // SIGTERM, a wait of up to 5 s, then SIGKILL. The port stays reserved for `start`.
  void stop();
  // Starts again on the same port (after `stop`), with an empty database.
  void start();

  // The test's own client (separate from the code under test): one command, the decoded reply.
  // Error replies throw RedisReplyError.
  RedisReplyValue cli(const std::vector<std::string>& args);
  std::optional<std::string> get(const std::string& key);
  void set(const std::string& key, const std::string& value);
  std::vector<std::pair<std::string, std::string>> hgetall(const std::string& key);
  std::vector<std::string> lrange(const std::string& key, long long start = 0, long long stop = -1);
  bool exists(const std::string& key);
  void flushall();
  // Every key of the test client's database with its serialized value (DUMP): two snapshots are
  // equal exactly when no key was written, added or removed in between.
  std::map<std::string, std::string> snapshot();

  // Calls per command since the last `reset_stats` ("hset" -> 2), from INFO commandstats. The
  // helper's own commands (CONFIG, INFO, ...) count too; tests look only at the ones they send.
  std::map<std::string, long long> command_calls();
  void reset_stats();

 private:
  void spawn();  // fork + exec, no wait
  bool wait_ready(int timeout_ms);
  std::string log_tail() const;

  RedisServerOptions options_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
  TempDir dir_;
  std::unique_ptr<RedisConnection> client_;
};

// A printable form of a reply for failure messages: "nil", "(integer) 3", "\"text\"", "[a, b]".
std::string describe(const RedisReplyValue& reply);

// Base of test fixtures that talk to the binary-wide server. SetUp empties the database.
class RedisTest : public ::testing::Test {
 public:
  static RedisServer& server();

 protected:
  void SetUp() override;
};

}  // namespace tle::testing
