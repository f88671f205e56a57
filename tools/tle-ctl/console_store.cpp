#include "console_store.hpp"

#include <fmt/format.h>

#include <iostream>

#include "functions/state_machine.hpp"
#include "platform/redis_connection.hpp"

namespace tle::ctl {
namespace {

// The console's patience with Redis (open_store).
constexpr std::chrono::milliseconds CONSOLE_REDIS_NOTE{1000};
constexpr std::chrono::milliseconds CONSOLE_REDIS_TIMEOUT{3000};

}  // namespace

std::string prefixed(const char* suffix) {
  return std::string(RedisState::PREFIX) + ":" + suffix;
}

// The store, after one quick connection attempt (open and PING): the daemon's store would try for
// 30 seconds and more before giving up, which is right for a daemon and wrong for a console. A
// server that has not answered after CONSOLE_REDIS_NOTE is named on standard error with what the
// console waits for; one that has not answered after CONSOLE_REDIS_TIMEOUT (a stopped or hung
// server) ends the command. Every later command has the same time-outs.
std::unique_ptr<RedisState> open_store(const CtlOptions& opts) {
  RedisOptions probe_options;
  probe_options.host = opts.redis_host;
  probe_options.port = opts.redis_port;
  probe_options.password = opts.redis_password;
  const auto probe = [&probe_options](std::chrono::milliseconds timeout) {
    probe_options.connect_timeout = timeout;
    probe_options.reply_timeout = timeout;
    RedisConnection connection(probe_options);
    connection.open();
    connection.command({"PING"});
  };
  try {
    try {
      probe(CONSOLE_REDIS_NOTE);
    } catch (const RedisConnectionError& e) {
      // Refused or unknown: said at once. Silent: said, then waited for a little longer.
      const std::string_view what = e.what();
      if (what.find("no reply within") == std::string_view::npos &&
          what.find("timed out") == std::string_view::npos)
        throw;
      std::cerr << fmt::format("tle-ctl: waiting for Redis at {}:{} to answer (up to {} s)...\n",
                               opts.redis_host, opts.redis_port, CONSOLE_REDIS_TIMEOUT.count() / 1000)
                << std::flush;
      probe(CONSOLE_REDIS_TIMEOUT);
    }
  } catch (const RedisError& e) {
    throw RedisError(fmt::format("cannot use Redis at {}:{}: {}{}", opts.redis_host, opts.redis_port,
                                 e.what(),
                                 std::string_view(e.what()).find("no reply within") != std::string_view::npos
                                     ? " (is the server stopped or overloaded?)"
                                     : ""));
  }
  auto store = std::make_unique<RedisState>(opts.redis_host, opts.redis_port, 0, opts.redis_password);
  store->set_connection_limits(1, CONSOLE_REDIS_TIMEOUT, CONSOLE_REDIS_TIMEOUT);
  store->connect();
  return store;
}

std::optional<std::string> get_text(RedisState& store, const std::string& key) {
  const RedisReplyValue reply = store.conn().command({"GET", key});
  if (reply.is_nil()) return std::nullopt;
  return reply.str;
}

Record read_hash(RedisState& store, const std::string& key) {
  const RedisReplyValue reply = store.conn().command({"HGETALL", key});
  Record record;
  for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2)
    record.set(reply.elements[i].str, reply.elements[i + 1].str);
  return record;
}

std::vector<DaemonConnection> daemon_connections(RedisState& store) {
  const RedisReplyValue reply = store.conn().command({"CLIENT", "LIST"});
  std::vector<DaemonConnection> found;
  std::size_t start = 0;
  const std::string& text = reply.str;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // "id=5 addr=... name=tle-automation age=12 idle=3 flags=N ..."; a name holds no blanks.
    std::string name;
    std::string idle;
    std::size_t pos = 0;
    while (pos < line.size()) {
      std::size_t blank = line.find(' ', pos);
      if (blank == std::string::npos) blank = line.size();
      const std::string pair = line.substr(pos, blank - pos);
      pos = blank + 1;
      if (pair.rfind("name=", 0) == 0) name = pair.substr(5);
      if (pair.rfind("idle=", 0) == 0) idle = pair.substr(5);
    }
    if (name == DAEMON_CLIENT_NAME) found.push_back({idle});
  }
  return found;
}

}  // namespace tle::ctl
