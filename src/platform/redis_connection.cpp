#include "platform/redis_connection.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tle {
namespace {

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms.count() % 1000) * 1000);
  return tv;
}

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

std::string reply_text(const redisReply& r) {
  return r.str != nullptr ? std::string(r.str, r.len) : std::string();
}

RedisReplyValue decode(const redisReply& r) {
  RedisReplyValue v;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      v.kind = RedisReplyValue::Kind::String;
      v.str = reply_text(r);
      break;
    case REDIS_REPLY_STATUS:
      v.kind = RedisReplyValue::Kind::Status;
      v.str = reply_text(r);
      break;
    case REDIS_REPLY_INTEGER:
      v.kind = RedisReplyValue::Kind::Integer;
      v.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      v.kind = RedisReplyValue::Kind::Array;
      v.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) v.elements.push_back(decode(*r.element[i]));
      break;
    default:  // REDIS_REPLY_NIL; error replies are handled before decoding
      v.kind = RedisReplyValue::Kind::Nil;
      break;
  }
  return v;
}

// An error reply anywhere in the reply (only arrays of EXEC results nest them) becomes an exception.
const redisReply* find_error(const redisReply& r) {
  if (r.type == REDIS_REPLY_ERROR) return &r;
  if (r.type == REDIS_REPLY_ARRAY) {
    for (std::size_t i = 0; i < r.elements; ++i)
      if (const redisReply* e = find_error(*r.element[i])) return e;
  }
  return nullptr;
}

// A command's arguments as hiredis takes them (binary-safe: explicit lengths).
struct Argv {
  explicit Argv(const std::vector<std::string>& args) {
    data.reserve(args.size());
    lengths.reserve(args.size());
    for (const auto& a : args) {
      data.push_back(a.data());
      lengths.push_back(a.size());
    }
  }
  std::vector<const char*> data;
  std::vector<std::size_t> lengths;
};

}  // namespace

void RedisConnection::ContextDeleter::operator()(redisContext* c) const {
  redisFree(c);
}

RedisConnection::RedisConnection(RedisOptions options) : options_(std::move(options)) {}

RedisConnection::~RedisConnection() = default;

bool RedisConnection::is_open() const {
  return ctx_ != nullptr;
}

void RedisConnection::close() {
  ctx_.reset();
}

void RedisConnection::open() {
  ctx_.reset();
  std::unique_ptr<redisContext, ContextDeleter> ctx(
      options_.connect_timeout.count() > 0 ? redisConnectWithTimeout(options_.host.c_str(), options_.port,
                                                                     to_timeval(options_.connect_timeout))
                                           : redisConnect(options_.host.c_str(), options_.port));
  if (!ctx) {
    throw RedisConnectionError(
        fmt::format("Error connecting to {}:{}: out of memory", options_.host, options_.port));
  }
  if (ctx->err != 0) {
    throw RedisConnectionError(
        fmt::format("Error connecting to {}:{}: {}", options_.host, options_.port, ctx->errstr));
  }
  // The connect time-out does not bound replies; without this a stalled server hangs the daemon.
  if (options_.reply_timeout.count() > 0 &&
      redisSetTimeout(ctx.get(), to_timeval(options_.reply_timeout)) != REDIS_OK) {
    throw RedisConnectionError(fmt::format("Error connecting to {}:{}: cannot set the reply time-out: {}",
                                           options_.host, options_.port, ctx->errstr));
  }
  ctx_ = std::move(ctx);
  // AUTH, SELECT and the name belong to the connection: every new connection sends them again. A failure
  // leaves the connection closed, so that no command runs unauthenticated or in database 0.
  try {
    if (options_.password) {
      run(options_.username ? std::vector<std::string>{"AUTH", *options_.username, *options_.password}
                            : std::vector<std::string>{"AUTH", *options_.password});
    }
    if (options_.db != 0) run({"SELECT", std::to_string(options_.db)});
    // The name lets an operator's console see in CLIENT LIST whether the daemon is connected. It
    // serves only that: a server or an ACL user that refuses the command leaves the connection
    // unnamed rather than unusable.
    if (options_.client_name) {
      try {
        run({"CLIENT", "SETNAME", *options_.client_name});
      } catch (const RedisReplyError&) {
      }
    }
  } catch (...) {
    ctx_.reset();
    throw;
  }
}

bool RedisConnection::peer_closed() const {
  // Outside MULTI/MONITOR/SUBSCRIBE the server never speaks unasked: anything readable on an idle
  // connection is the end of the stream (the server restarted, timed the client out or killed it).
  pollfd pfd{ctx_->fd, POLLIN, 0};
  const int n = ::poll(&pfd, 1, 0);
  return n > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void RedisConnection::ensure_open() {
  if (ctx_ && peer_closed()) ctx_.reset();
  if (!ctx_) open();
}

RedisReplyValue RedisConnection::command(const std::vector<std::string>& args) {
  ensure_open();
  return run(args);
}

void RedisConnection::fail_io() {
  // The context is dead after any I/O or protocol error: drop it so the next command reconnects.
  std::string what = ctx_->errstr;
  const int err = ctx_->err;
  ctx_.reset();
  if (err == REDIS_ERR_IO && what == std::strerror(EAGAIN)) {
    what = fmt::format("no reply within {} ms", options_.reply_timeout.count());
  }
  throw RedisConnectionError(
      fmt::format("Connection to {}:{} failed: {}", options_.host, options_.port, what));
}

RedisReplyValue RedisConnection::run(const std::vector<std::string>& args) {
  Argv argv(args);
  ReplyPtr reply(static_cast<redisReply*>(
      redisCommandArgv(ctx_.get(), static_cast<int>(args.size()), argv.data.data(), argv.lengths.data())));
  if (!reply) fail_io();
  if (const redisReply* e = find_error(*reply)) throw RedisReplyError(reply_text(*e));
  return decode(*reply);
}

RedisReplyValue RedisConnection::transaction(const std::vector<std::vector<std::string>>& commands) {
  ensure_open();
  std::vector<std::vector<std::string>> all;
  all.reserve(commands.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), commands.begin(), commands.end());
  all.push_back({"EXEC"});
  for (const auto& args : all) {
    Argv argv(args);
    if (redisAppendCommandArgv(ctx_.get(), static_cast<int>(args.size()), argv.data.data(),
                               argv.lengths.data()) != REDIS_OK) {
      fail_io();
    }
  }
  // Every reply is read, also after a refusal, so that the connection leaves the transaction and
  // the next command's reply is its own. The first refusal is the one worth reporting: EXEC then
  // only says that the transaction was discarded.
  std::optional<std::string> refused;
  ReplyPtr exec_reply;
  for (std::size_t i = 0; i < all.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(ctx_.get(), &raw) != REDIS_OK || raw == nullptr) fail_io();
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (i + 1 == all.size()) {
      exec_reply = std::move(reply);
    } else if (reply->type == REDIS_REPLY_ERROR && !refused) {
      refused = reply_text(*reply);
    }
  }
  if (refused) throw RedisReplyError(*refused);
  if (const redisReply* e = find_error(*exec_reply)) throw RedisReplyError(reply_text(*e));
  return decode(*exec_reply);
}

}  // namespace tle
