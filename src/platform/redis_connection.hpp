// One hiredis connection, owned by RAII, with time-outs and replacement after a loss.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;
struct redisReply;

namespace tle {

struct RedisError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The connection could not be made, was refused or lost, or timed out.
struct RedisConnectionError : RedisError {
  using RedisError::RedisError;
};
// The server answered with an error reply (wrong password, wrong type, ...).
struct RedisReplyError : RedisError {
  using RedisError::RedisError;
};

// Opening a connection gives up after this long.
inline constexpr std::chrono::milliseconds REDIS_CONNECT_TIMEOUT{5000};
// A command whose reply has not come after this long fails as a lost connection (a stalled server
// must not hang the daemon; the slowest command we send is an LTRIM of a 500-entry list).
inline constexpr std::chrono::milliseconds REDIS_REPLY_TIMEOUT{10000};

struct RedisOptions {
  std::string host = "127.0.0.1";
  int port = 6379;
  int db = 0;
  std::optional<std::string> password;                                // absent: no AUTH
  std::optional<std::string> username;                                // with a password: AUTH user pass
  std::optional<std::string> client_name;                             // absent: no CLIENT SETNAME
  std::chrono::milliseconds connect_timeout = REDIS_CONNECT_TIMEOUT;  // zero: the system's own limit
  std::chrono::milliseconds reply_timeout = REDIS_REPLY_TIMEOUT;      // zero: wait for ever
};

// A decoded reply: nil, an integer, a text (status, string) or an array of replies.
struct RedisReplyValue {
  enum class Kind { Nil, Integer, String, Status, Array } kind = Kind::Nil;
  long long integer = 0;
  std::string str;
  std::vector<RedisReplyValue> elements;
  bool is_nil() const { return kind == Kind::Nil; }
};

class RedisConnection {
 public:
  explicit RedisConnection(RedisOptions options);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Opens the network connection, sends AUTH (when a password is set), SELECT (when db is not 0)
  // and CLIENT SETNAME (when a client name is set), and sets the reply time-out. Throws RedisConnectionError
  // or RedisReplyError.
  void open();
  bool is_open() const;
  void close();

  // Sends one command (binary-safe arguments) and returns its reply. A connection that was lost
  // (or never opened) is opened again first. Error replies throw RedisReplyError; I/O failures
  // throw RedisConnectionError and leave the connection closed, to be replaced at the next command.
  RedisReplyValue command(const std::vector<std::string>& args);

  // Sends MULTI, the commands and EXEC in one write and reads all their replies: the server runs
  // the commands one after the other with no other client's command between them, or, when it
  // refuses one of them while queueing (a key the ACL forbids, a wrong argument count), none of
  // them. Returns EXEC's array of replies. Failures are reported as by command(); a refusal while
  // queueing throws that command's RedisReplyError.
  RedisReplyValue transaction(const std::vector<std::vector<std::string>>& commands);

  const RedisOptions& options() const { return options_; }

 private:
  struct ContextDeleter {
    void operator()(redisContext* c) const;
  };
  // Sends one command on the open context.
  RedisReplyValue run(const std::vector<std::string>& args);
  // The connection open and usable: replaced when the server closed it, opened when none is held.
  void ensure_open();
  // Drops the failed context and throws the RedisConnectionError for it.
  [[noreturn]] void fail_io();
  // True when the server has closed the idle connection (or sent something unasked).
  bool peer_closed() const;
  RedisOptions options_;
  std::unique_ptr<redisContext, ContextDeleter> ctx_;
};

}  // namespace tle
