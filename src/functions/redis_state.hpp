// The state store: every key the daemon reads or writes in the Redis database it shares with the
// MCS and the ping plug-in, the records of the current, previous and next candidate, the run
// parameters with their defaults, the activity log, and the ping plug-in's keys.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "functions/redis_keys.hpp"
#include "functions/site_defaults.hpp"
#include "platform/clock.hpp"
#include "platform/json_text.hpp"
#include "platform/record.hpp"
#include "platform/redis_connection.hpp"

namespace tle {

struct AutomationConfig {
  long long passes_per_tle = 3;
  long long confirm_wait_mins = 40;
  std::string satellite_serial = "HLX-4B";
  std::string leafspace_id = "10200";
  // Opt-in, never seeded: `mismatch_reuploads` as stored, empty when absent. Not part of to_json.
  std::string mismatch_reuploads;
  bool operator==(const AutomationConfig&) const = default;
  // {"passes_per_tle": 3, ...} in field order, for the "Config: %s" line.
  json::Value to_json() const;
  // How often a candidate's TLE is uploaded again when LeafSpace holds another line 1: 0 when the
  // field is absent or empty; ConfigError when it is not an integer from 0 to
  // MAX_MISMATCH_REUPLOADS.
  long long mismatch_reuploads_limit() const;
};

inline constexpr const char* MISMATCH_REUPLOADS_FIELD = "mismatch_reuploads";
// Opt-in, never seeded: "1" ends the campaign once a candidate answered.
inline constexpr const char* STOP_ON_SUCCESS_FIELD = "stop_on_success";
inline constexpr long long MAX_MISMATCH_REUPLOADS = 10;
// Optional, never seeded: the distance in km below which another candidate's orbit counts as near
// the orbit of a candidate that answered (the verdict's near twins); 0 turns that analysis off.
inline constexpr const char* AMBIGUITY_KM_FIELD = "ambiguity_km";
inline constexpr double DEFAULT_AMBIGUITY_KM = 100.0;

// A stored value that should be an integer in decimal text and is not (a ping counter).
struct StoredValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The store's rule for integers held as text (configuration counts, ping counters): decimal digits
// with an optional sign and optional surrounding white space; empty for anything else (the empty
// text, "4.0", "three", values beyond 64 bits).
std::optional<long long> parse_stored_integer(std::string_view text);

// A stored configuration field that is not an integer in decimal text, or whose value the daemon
// cannot use (a pass target below 1).
struct ConfigError : StoredValueError {
  using StoredValueError::StoredValueError;
};

// `ambiguity_km` as stored (empty: absent): DEFAULT_AMBIGUITY_KM when absent or empty, else a
// finite decimal number from 0 to 20000 (ConfigError otherwise, naming the field).
double ambiguity_km_from(std::string_view stored);

// The control keys as one reading (one MGET, so they show one moment), each as stored; empty when
// the key is absent. For the console, which shows what an operator wrote, not only what it means.
struct StoredFlags {
  std::string state;  // "idle" when absent or empty, as get_state
  std::optional<std::string> run_flag;
  std::optional<std::string> ping_flag;
  std::optional<std::string> ping_tx;
  std::optional<std::string> ping_rx;
  bool running() const { return run_flag == FLAG_ON; }
  bool pinging() const { return ping_flag == FLAG_ON; }
};

class RedisState {
 public:
  static constexpr const char* PREFIX = keys::PREFIX;
  static constexpr int max_retries = 10;

  RedisState(std::string host = mcs_host(), int port = 6379, int db = 0,
             std::optional<std::string> password = std::nullopt, Clock& clock = RealClock::instance());
  ~RedisState();

  // Up to 10 attempts (open + PING), each failure logged at WARNING and followed by a 3-second
  // pause; then RedisConnectionError "Failed to connect to Redis at {host}:{port} after 10 attempts".
  // Retried: connection refused, unreachable, timed out or lost, and a server still loading its
  // data ("LOADING"). Any other error reply (a rejected password) fails at once. A failed connect
  // leaves the store without a handle.
  void connect();
  // The connection, connecting first when none is held.
  RedisConnection& conn();
  void close();

  // The stored state text unchanged ("idle" when absent or empty), known to the driver or not:
  // state_named() tells which state it names.
  std::string get_state();
  // SET of the state's text, then the "State -> {state}" entry.
  void set_state(States state);
  // HSET of `fields` into the current-object record and the new state in one transaction (no
  // restart can leave one without the other), then the "State -> {state}" entry.
  void set_state_with_current(States state, const Record& fields);
  bool is_running();
  // Writes the run flag: FLAG_ON or FLAG_OFF, one SET.
  void set_running(bool run);
  // The state and the run, ping and counter keys as stored, read together.
  StoredFlags read_flags();

  void set_current(const Record& data);
  Record get_current();
  void update_current(const Record& fields);
  void set_previous(const Record& data);
  Record get_previous();
  void set_next(const Record& data);
  Record get_next();
  // The campaign journal's details of the pass in progress (`tle_auto:pass_evidence`): its id,
  // station, window and the totals before it, written when the pass starts, so that the journal's
  // line of the pass can be written once it is counted, also by a restarted daemon. State of its
  // own beside the designed records, which it leaves as they are.
  void set_pass_evidence(const Record& data);
  Record get_pass_evidence();
  void update_pass_evidence(const Record& fields);

  // The daemon's sleep in progress (or its last one), kept beside the designed keys for the
  // console, which tells from it when a stop takes effect: `tle_auto:sleep` with SLEEP_UNTIL (an
  // ISO 8601 UTC time) and SLEEP_REASON (what ends then, e.g. "end of the sleep before the next
  // pass"). One HSET; the record of a sleep that has ended is not removed.
  static constexpr const char* SLEEP_UNTIL = "until";
  static constexpr const char* SLEEP_REASON = "reason";
  void set_sleep(TimePoint until, std::string_view reason);
  Record get_sleep();

  AutomationConfig get_config();
  // Optional fields of `tle_auto:config` outside AutomationConfig (no defaults, never seeded): the
  // ones present, as stored, read with one HMGET.
  Record get_config_fields(const std::vector<std::string>& fields);
  void set_config(const Record& fields);
  AutomationConfig ensure_config_defaults();
  // `tle_auto:config` as stored, every field (one HGETALL); nothing checked, no defaults.
  Record get_config_record();

  // The operator's GPS fixes of its satellite, the ranking's reference when present (opt-in, never
  // seeded): `tle_auto:reference_fixes`, a string in the form reference_fixes.hpp writes. Empty
  // when absent or empty.
  std::optional<std::string> get_reference_fixes();
  void set_reference_fixes(const std::string& stored);
  // True when there were fixes to remove.
  bool clear_reference_fixes();

  // Appends an activity-log entry (newest first, 500 kept) and copies the message to the process
  // log. `extra` is a JSON object; an empty or null one adds no `data`.
  void log(std::string_view message, std::string_view level = "info", const json::Value& extra = {});
  // The newest `count` entries of the activity log as stored (JSON texts), newest first; at most
  // LOG_KEPT are kept.
  std::vector<std::string> newest_log_entries(int count);

  // Ping plug-in keys.
  void set_ping_active(bool active);
  bool is_ping_active();
  long long get_ping_tx();
  long long get_ping_rx();
  void reset_ping_counters();

  // The server's other connections named DAEMON_CLIENT_NAME (this store's own left out), each as
  // its CLIENT LIST fields ("id", "addr", "idle", ...): a console's store, which carries no name,
  // sees every daemon connected. RedisReplyError when the server refuses CLIENT LIST or CLIENT ID
  // to this user.
  std::vector<Record> other_daemon_connections();

  // The name every connection made from now on gives itself (CLIENT SETNAME with its AUTH).
  void set_client_name(std::string name) { client_name_ = std::move(name); }

  // How connections made from now on are made: `attempts` for connect() (max_retries unless
  // changed), and the connection's time-outs (REDIS_CONNECT_TIMEOUT, REDIS_REPLY_TIMEOUT unless
  // changed). A console wants an answer within seconds, not the daemon's patience.
  void set_connection_limits(int attempts, std::chrono::milliseconds connect_timeout,
                             std::chrono::milliseconds reply_timeout);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  int db() const { return db_; }

  // The exact JSON text of an activity-log entry (exposed for tests and tools).
  static std::string format_log_entry(TimePoint t, std::string_view level, std::string_view message,
                                      const json::Value& extra);

 private:
  void replace_hash(const std::string& key, const Record& data);
  Record read_hash(const std::string& key);
  long long read_counter(const char* key);

  std::string host_;
  int port_;
  int db_;
  std::optional<std::string> password_;
  std::optional<std::string> client_name_;
  int attempts_ = max_retries;
  std::chrono::milliseconds connect_timeout_ = REDIS_CONNECT_TIMEOUT;
  std::chrono::milliseconds reply_timeout_ = REDIS_REPLY_TIMEOUT;
  Clock& clock_;
  std::unique_ptr<RedisConnection> conn_;
};

}  // namespace tle
