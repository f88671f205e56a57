#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/poll.hpp"

namespace tle::testing {
namespace {

using namespace std::chrono_literals;

// A port that was free a moment ago: bind port 0 on loopback, read the port, close. Another
// process may take it before redis-server binds it; the caller retries with a new port then.
int pick_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)) {
  for (int attempt = 1;; ++attempt) {
    port_ = pick_free_port();
    spawn();
    if (wait_ready(10'000)) return;
    const std::string log = log_tail();
    stop();
    const bool port_taken = log.find("Address already in use") != std::string::npos;
    if (!port_taken || attempt == 5) {
      throw std::runtime_error("redis-server did not start on port " + std::to_string(port_) + ":\n" + log);
    }
  }
}

RedisServer::~RedisServer() {
  stop();
}

void RedisServer::spawn() {
  std::vector<std::string> args{
      EXECUTABLE, "--port", std::to_string(port_), "--bind",    host_,
      "--save",   "",       "--appendonly",        "no",        "--daemonize",
      "no",       "--dir",  dir_.path().string(),  "--logfile", (dir_ / "redis.log").string()};
  if (options_.password) {
    args.push_back("--requirepass");
    args.push_back(*options_.password);
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork() failed");
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The server dies with the test process, so a crashed
    // test leaves no server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execv(EXECUTABLE, argv.data());
    ::_exit(127);
  }
  pid_ = pid;
}

bool RedisServer::wait_ready(int timeout_ms) {
  RedisOptions opts;
  opts.host = host_;
  opts.port = port_;
  opts.password = options_.password;
  opts.connect_timeout = 500ms;
  opts.reply_timeout = 2000ms;
  bool died = false;
  const bool answered = wait_for(
      [&] {
        if (exited(pid_)) return died = true;
        try {
          RedisConnection probe(opts);
          probe.open();
          return probe.command({"PING"}).str == "PONG";
        } catch (const RedisError&) {
          return false;
        }
      },
      std::chrono::milliseconds(timeout_ms), 20ms);
  if (died) {
    pid_ = -1;  // already reaped
    return false;
  }
  return answered;
}

void RedisServer::stop() {
  client_.reset();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const bool gone = wait_for([&] { return exited(pid_); }, 5000ms, 10ms);
  if (!gone) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

void RedisServer::start() {
  if (pid_ > 0) return;
  // The old server's socket may linger for a moment after a restart: try again for a while.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (true) {
    spawn();
    if (wait_ready(10'000)) return;
    const std::string log = log_tail();
    stop();
    if (log.find("Address already in use") == std::string::npos ||
        std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("redis-server did not restart on port " + std::to_string(port_) + ":\n" + log);
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::string RedisServer::log_tail() const {
  const std::string log = slurp((dir_ / "redis.log").string());
  return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
}

RedisReplyValue RedisServer::cli(const std::vector<std::string>& args) {
  if (!client_) {
    RedisOptions opts;
    opts.host = host_;
    opts.port = port_;
    opts.password = options_.password;
    client_ = std::make_unique<RedisConnection>(opts);
  }
  return client_->command(args);
}

std::optional<std::string> RedisServer::get(const std::string& key) {
  RedisReplyValue v = cli({"GET", key});
  if (v.is_nil()) return std::nullopt;
  return std::move(v.str);
}

void RedisServer::set(const std::string& key, const std::string& value) {
  cli({"SET", key, value});
}

std::vector<std::pair<std::string, std::string>> RedisServer::hgetall(const std::string& key) {
  const RedisReplyValue v = cli({"HGETALL", key});
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i + 1 < v.elements.size(); i += 2)
    out.emplace_back(v.elements[i].str, v.elements[i + 1].str);
  return out;
}

std::vector<std::string> RedisServer::lrange(const std::string& key, long long start, long long stop) {
  const RedisReplyValue v = cli({"LRANGE", key, std::to_string(start), std::to_string(stop)});
  std::vector<std::string> out;
  for (const auto& e : v.elements) out.push_back(e.str);
  return out;
}

bool RedisServer::exists(const std::string& key) {
  return cli({"EXISTS", key}).integer == 1;
}

void RedisServer::flushall() {
  cli({"FLUSHALL"});
}

std::map<std::string, std::string> RedisServer::snapshot() {
  std::map<std::string, std::string> keys;
  for (const auto& key : cli({"KEYS", "*"}).elements) keys[key.str] = cli({"DUMP", key.str}).str;
  return keys;
}

std::map<std::string, long long> RedisServer::command_calls() {
  const std::string info = cli({"INFO", "commandstats"}).str;
  std::map<std::string, long long> calls;
  std::istringstream lines(info);
  std::string line;
  const std::string prefix = "cmdstat_";
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    const auto colon = line.find(':');
    const auto at = line.find("calls=");
    if (colon == std::string::npos || at == std::string::npos) continue;
    calls[line.substr(prefix.size(), colon - prefix.size())] = std::stoll(line.substr(at + 6));
  }
  return calls;
}

void RedisServer::reset_stats() {
  cli({"CONFIG", "RESETSTAT"});
}

std::string describe(const RedisReplyValue& reply) {
  using Kind = RedisReplyValue::Kind;
  switch (reply.kind) {
    case Kind::Nil:
      return "nil";
    case Kind::Integer:
      return "(integer) " + std::to_string(reply.integer);
    case Kind::Status:
      return reply.str;
    case Kind::String:
      return "\"" + reply.str + "\"";
    case Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < reply.elements.size(); ++i) {
        if (i) out += ", ";
        out += describe(reply.elements[i]);
      }
      return out + "]";
    }
  }
  return "?";
}

RedisServer& RedisTest::server() {
  // Started by the first test that needs it, stopped when the test binary exits.
  static RedisServer shared;
  return shared;
}

void RedisTest::SetUp() {
  server().flushall();
}

}  // namespace tle::testing
