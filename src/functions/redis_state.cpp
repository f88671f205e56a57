#include "functions/redis_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "functions/logging_setup.hpp"
#include "platform/text_format.hpp"
#include "platform/timestamps.hpp"

namespace tle {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr const char* LOGGER = "tle_auto.redis_state";
constexpr Seconds RETRY_PAUSE{3.0};

// The stored defaults of `tle_auto:config`, in field order.
constexpr std::array<std::pair<const char*, const char*>, 4> CONFIG_DEFAULTS{{
    {"passes_per_tle", "3"},
    {"confirm_wait_mins", "40"},
    {"satellite_serial", "HLX-4B"},
    {"leafspace_id", "10200"},
}};

// _LEVEL_MAP: exact, case-sensitive; anything else is INFO.
spdlog::level::level_enum process_log_level(std::string_view level) {
  if (level == "info") return spdlog::level::info;
  if (level == "warn" || level == "warning") return spdlog::level::warn;
  if (level == "error") return spdlog::level::err;
  if (level == "debug") return spdlog::level::debug;
  return spdlog::level::info;
}

// An extra record becomes the entry's `data` when it has at least one field (null and {} do not).
bool has_data(const json::Value& extra) {
  if (extra.is_null()) return false;
  if (extra.is_object()) return !extra.as_object().empty();
  return true;
}

std::vector<std::string> hset_args(const std::string& key, const Record& fields) {
  std::vector<std::string> args{"HSET", key};
  args.reserve(2 + 2 * fields.size());
  for (const auto& [field, value] : fields) {
    args.push_back(field);
    args.push_back(value);
  }
  return args;
}

// No state stored, or the empty text: the daemon is idle.
std::string stored_state_or_idle(const RedisReplyValue& v) {
  if (v.is_nil() || v.str.empty()) return std::string(state_text(States::IDLE));
  return v.str;
}

}  // namespace

std::optional<long long> parse_stored_integer(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  const std::string s(text);
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || end != s.c_str() + s.size()) return std::nullopt;
  return value;
}

json::Value AutomationConfig::to_json() const {
  return json::Value(json::Object{
      {"passes_per_tle", json::Value(passes_per_tle)},
      {"confirm_wait_mins", json::Value(confirm_wait_mins)},
      {"satellite_serial", json::Value(satellite_serial)},
      {"leafspace_id", json::Value(leafspace_id)},
  });
}

long long AutomationConfig::mismatch_reuploads_limit() const {
  if (mismatch_reuploads.empty()) return 0;
  const auto value = parse_stored_integer(mismatch_reuploads);
  if (!value) {
    throw ConfigError(fmt::format("Invalid {} in tle_auto:config: {} is not an integer",
                                  MISMATCH_REUPLOADS_FIELD, render_map(json::Value(mismatch_reuploads))));
  }
  if (*value < 0 || *value > MAX_MISMATCH_REUPLOADS) {
    throw ConfigError(fmt::format("Invalid {} in tle_auto:config: {} is outside 0 to {}",
                                  MISMATCH_REUPLOADS_FIELD, *value, MAX_MISMATCH_REUPLOADS));
  }
  return *value;
}

double ambiguity_km_from(std::string_view stored) {
  while (!stored.empty() && is_space(stored.front())) stored.remove_prefix(1);
  while (!stored.empty() && is_space(stored.back())) stored.remove_suffix(1);
  if (stored.empty()) return DEFAULT_AMBIGUITY_KM;
  const std::string text(stored);
  // Plain decimal only ("150", "37.5"): no exponent, hex or inf/nan that strtod would also take.
  const bool plain = text.find_first_not_of("0123456789.") == std::string::npos &&
                     std::count(text.begin(), text.end(), '.') <= 1 && text != ".";
  char* end = nullptr;
  const double value = plain ? std::strtod(text.c_str(), &end) : -1;
  if (!plain || end != text.c_str() + text.size() || value > 20000.0) {
    throw ConfigError(fmt::format("Invalid {} in tle_auto:config: {} is not a number of km from 0 to 20000",
                                  AMBIGUITY_KM_FIELD, render_map(json::Value(text))));
  }
  return value;
}

RedisState::RedisState(std::string host, int port, int db, std::optional<std::string> password, Clock& clock)
    : host_(std::move(host)), port_(port), db_(db), password_(std::move(password)), clock_(clock) {}

RedisState::~RedisState() = default;

// Which failures are worth another attempt: the connection could not be made, timed out or was
// lost (RedisConnectionError, including an unknown host name), and a server that is still loading
// its data set ("LOADING" error reply), which comes right after a Redis restart. Any other error
// reply, a rejected password above all, is a configuration fault that waiting does not mend: it
// fails at once with the server's text.
void RedisState::connect() {
  RedisOptions options;
  options.host = host_;
  options.port = port_;
  options.db = db_;
  options.password = password_;
  options.client_name = client_name_;
  options.connect_timeout = connect_timeout_;
  options.reply_timeout = reply_timeout_;
  // Each attempt makes a new handle; only one that answered PING is kept, so a store whose
  // connect failed holds no handle and its next use runs all the attempts again.
  conn_.reset();
  for (int attempt = 1; attempt <= attempts_; ++attempt) {
    auto candidate = std::make_unique<RedisConnection>(options);
    try {
      candidate->open();
      candidate->command({"PING"});
      conn_ = std::move(candidate);
      logger(LOGGER)->info("Connected to {}:{} db={}", host_, port_, db_);
      return;
    } catch (const RedisConnectionError& e) {
      if (attempts_ == 1) throw;  // the reason itself says more than "after 1 attempts"
      logger(LOGGER)->warn("Connection attempt {}/{} failed: {}", attempt, attempts_, e.what());
    } catch (const RedisReplyError& e) {
      if (std::string_view(e.what()).substr(0, 7) != "LOADING" || attempts_ == 1) throw;
      logger(LOGGER)->warn("Connection attempt {}/{} failed: {}", attempt, attempts_, e.what());
    }
    candidate.reset();  // release the socket before the pause
    clock_.sleep(RETRY_PAUSE);
  }
  throw RedisConnectionError(
      fmt::format("Failed to connect to Redis at {}:{} after {} attempts", host_, port_, attempts_));
}

void RedisState::set_connection_limits(int attempts, std::chrono::milliseconds connect_timeout,
                                       std::chrono::milliseconds reply_timeout) {
  attempts_ = std::max(attempts, 1);
  connect_timeout_ = connect_timeout;
  reply_timeout_ = reply_timeout;
}

RedisConnection& RedisState::conn() {
  if (!conn_) connect();
  return *conn_;
}

void RedisState::close() {
  conn_.reset();
}

// ---- state and run flag ----

std::string RedisState::get_state() {
  return stored_state_or_idle(conn().command({"GET", keys::STATE}));
}

void RedisState::set_state(States state) {
  conn().command({"SET", keys::STATE, std::string(state_text(state))});
  log(fmt::format("State -> {}", state_text(state)), "info");
}

void RedisState::set_state_with_current(States state, const Record& fields) {
  std::vector<std::string> set_state{"SET", keys::STATE, std::string(state_text(state))};
  if (fields.empty()) {
    conn().command(set_state);
  } else {
    conn().transaction({hset_args(keys::CURRENT, fields), std::move(set_state)});
  }
  log(fmt::format("State -> {}", state_text(state)), "info");
}

bool RedisState::is_running() {
  const RedisReplyValue v = conn().command({"GET", keys::RUN_FLAG});
  return !v.is_nil() && v.str == FLAG_ON;
}

void RedisState::set_running(bool run) {
  conn().command({"SET", keys::RUN_FLAG, run ? FLAG_ON : FLAG_OFF});
}

StoredFlags RedisState::read_flags() {
  const RedisReplyValue v =
      conn().command({"MGET", keys::STATE, keys::RUN_FLAG, keys::PING_ACTIVE, keys::PING_TX, keys::PING_RX});
  const auto text = [&v](std::size_t i) -> std::optional<std::string> {
    if (i >= v.elements.size() || v.elements[i].is_nil()) return std::nullopt;
    return v.elements[i].str;
  };
  StoredFlags flags;
  flags.state = stored_state_or_idle(v.elements.empty() ? RedisReplyValue{} : v.elements[0]);
  flags.run_flag = text(1);
  flags.ping_flag = text(2);
  flags.ping_tx = text(3);
  flags.ping_rx = text(4);
  return flags;
}

// ---- records ----

// DEL then HSET as one transaction: a reader (the MCS UI) never sees the record missing between
// them, and a failure never leaves it deleted but not rewritten.
void RedisState::replace_hash(const std::string& hash_key, const Record& data) {
  if (data.empty()) {
    conn().command({"DEL", hash_key});
  } else {
    conn().transaction({{"DEL", hash_key}, hset_args(hash_key, data)});
  }
}

Record RedisState::read_hash(const std::string& hash_key) {
  const RedisReplyValue v = conn().command({"HGETALL", hash_key});
  Record r;
  for (std::size_t i = 0; i + 1 < v.elements.size(); i += 2) r.set(v.elements[i].str, v.elements[i + 1].str);
  return r;
}

void RedisState::set_current(const Record& data) {
  replace_hash(keys::CURRENT, data);
}
Record RedisState::get_current() {
  return read_hash(keys::CURRENT);
}
void RedisState::update_current(const Record& fields) {
  if (!fields.empty()) conn().command(hset_args(keys::CURRENT, fields));
}
void RedisState::set_previous(const Record& data) {
  replace_hash(keys::PREVIOUS, data);
}
Record RedisState::get_previous() {
  return read_hash(keys::PREVIOUS);
}
void RedisState::set_next(const Record& data) {
  replace_hash(keys::NEXT, data);
}
Record RedisState::get_next() {
  return read_hash(keys::NEXT);
}
void RedisState::set_pass_evidence(const Record& data) {
  replace_hash(keys::PASS_EVIDENCE, data);
}
Record RedisState::get_pass_evidence() {
  return read_hash(keys::PASS_EVIDENCE);
}
void RedisState::update_pass_evidence(const Record& fields) {
  if (!fields.empty()) conn().command(hset_args(keys::PASS_EVIDENCE, fields));
}

// ---- reference fixes ----

std::optional<std::string> RedisState::get_reference_fixes() {
  const RedisReplyValue v = conn().command({"GET", keys::REFERENCE_FIXES});
  if (v.is_nil() || v.str.empty()) return std::nullopt;
  return v.str;
}

void RedisState::set_reference_fixes(const std::string& stored) {
  conn().command({"SET", keys::REFERENCE_FIXES, stored});
}

bool RedisState::clear_reference_fixes() {
  return conn().command({"DEL", keys::REFERENCE_FIXES}).integer > 0;
}

std::vector<Record> RedisState::other_daemon_connections() {
  const std::string own_id = std::to_string(conn().command({"CLIENT", "ID"}).integer);
  const std::string list = conn().command({"CLIENT", "LIST"}).str;
  std::vector<Record> others;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    // "id=5 addr=127.0.0.1:5555 ... name=tle-automation age=12 idle=3 ..."; a value holds no blank.
    Record fields;
    std::size_t pos = start;
    while (pos < end) {
      std::size_t blank = list.find(' ', pos);
      if (blank == std::string::npos || blank > end) blank = end;
      const std::string pair = list.substr(pos, blank - pos);
      if (const auto equals = pair.find('='); equals != std::string::npos) {
        std::string value = pair.substr(equals + 1);
        if (!value.empty() && value.back() == '\r') value.pop_back();
        fields.set(pair.substr(0, equals), value);
      }
      pos = blank + 1;
    }
    start = end + 1;
    if (fields.get_or("name") == DAEMON_CLIENT_NAME && fields.get_or("id") != own_id)
      others.push_back(fields);
  }
  return others;
}

void RedisState::set_sleep(TimePoint until, std::string_view reason) {
  conn().command(hset_args(keys::SLEEP,
                           Record{{SLEEP_UNTIL, iso_timestamp(until)}, {SLEEP_REASON, std::string(reason)}}));
}
Record RedisState::get_sleep() {
  return read_hash(keys::SLEEP);
}

// ---- configuration ----

AutomationConfig RedisState::get_config() {
  const std::string config_key = keys::CONFIG;
  const Record stored = read_hash(config_key);
  const auto integer_field = [&](const char* field, long long fallback) {
    const std::string* text = stored.find(field);
    if (!text) return fallback;
    const auto value = parse_stored_integer(*text);
    if (!value) {
      throw ConfigError(fmt::format("Invalid {} in {}: {} is not an integer", field, config_key,
                                    render_map(json::Value(*text))));
    }
    return *value;
  };
  const AutomationConfig defaults;
  AutomationConfig config;
  config.passes_per_tle = integer_field("passes_per_tle", defaults.passes_per_tle);
  config.confirm_wait_mins = integer_field("confirm_wait_mins", defaults.confirm_wait_mins);
  config.satellite_serial = stored.get_or("satellite_serial", defaults.satellite_serial);
  config.leafspace_id = stored.get_or("leafspace_id", defaults.leafspace_id);
  config.mismatch_reuploads = stored.get_or(MISMATCH_REUPLOADS_FIELD);  // checked where it is used
  return config;
}

Record RedisState::get_config_fields(const std::vector<std::string>& fields) {
  Record present;
  if (fields.empty()) return present;
  std::vector<std::string> args{"HMGET", keys::CONFIG};
  args.insert(args.end(), fields.begin(), fields.end());
  const RedisReplyValue v = conn().command(args);
  for (std::size_t i = 0; i < fields.size() && i < v.elements.size(); ++i) {
    if (!v.elements[i].is_nil()) present.set(fields[i], v.elements[i].str);
  }
  return present;
}

Record RedisState::get_config_record() {
  return read_hash(keys::CONFIG);
}

void RedisState::set_config(const Record& fields) {
  if (!fields.empty()) conn().command(hset_args(keys::CONFIG, fields));
}

// Each missing field is written with HSETNX, which writes only while the field is still absent:
// a value that an operator stores between our read and our write is kept.
AutomationConfig RedisState::ensure_config_defaults() {
  const std::string config_key = keys::CONFIG;
  const Record stored = read_hash(config_key);
  for (const auto& [field, text] : CONFIG_DEFAULTS) {
    if (!stored.contains(field)) conn().command({"HSETNX", config_key, field, text});
  }
  return get_config();
}

// ---- activity log ----

std::string RedisState::format_log_entry(TimePoint t, std::string_view level, std::string_view message,
                                         const json::Value& extra) {
  json::Object entry;
  entry.emplace_back("timestamp", json::Value(unix_seconds(t)));
  entry.emplace_back("iso", json::Value(iso_seconds_z(t)));
  entry.emplace_back("level", json::Value(level));
  entry.emplace_back("message", json::Value(message));
  if (has_data(extra)) entry.emplace_back("data", extra);
  return json::dump_line(json::Value(std::move(entry)));
}

void RedisState::log(std::string_view message, std::string_view level, const json::Value& extra) {
  const std::string entry = format_log_entry(clock_.now(), level, message, extra);
  const std::string log_key = keys::LOG;
  // One transaction: the list never holds more than LOG_KEPT entries, not even for a moment.
  conn().transaction({{"LPUSH", log_key, entry}, {"LTRIM", log_key, "0", std::to_string(LOG_KEPT - 1)}});
  const auto lvl = process_log_level(level);
  if (has_data(extra)) {
    logger(LOGGER)->log(lvl, "{} | data={}", message, render_map(extra));
  } else {
    logger(LOGGER)->log(lvl, "{}", message);
  }
}

std::vector<std::string> RedisState::newest_log_entries(int count) {
  std::vector<std::string> entries;
  if (count <= 0) return entries;
  const RedisReplyValue v = conn().command({"LRANGE", keys::LOG, "0", std::to_string(count - 1)});
  entries.reserve(v.elements.size());
  for (const auto& e : v.elements) entries.push_back(e.str);
  return entries;
}

// ---- ping plug-in keys ----

void RedisState::set_ping_active(bool active) {
  conn().command({"SET", keys::PING_ACTIVE, active ? FLAG_ON : FLAG_OFF});
}

bool RedisState::is_ping_active() {
  const RedisReplyValue v = conn().command({"GET", keys::PING_ACTIVE});
  return !v.is_nil() && v.str == FLAG_ON;
}

long long RedisState::read_counter(const char* counter_key) {
  const RedisReplyValue v = conn().command({"GET", counter_key});
  if (v.is_nil() || v.str.empty()) return 0;
  const auto value = parse_stored_integer(v.str);
  if (!value) {
    throw StoredValueError(
        fmt::format("Invalid {}: {} is not an integer", counter_key, render_map(json::Value(v.str))));
  }
  return *value;
}

long long RedisState::get_ping_tx() {
  return read_counter(keys::PING_TX);
}
long long RedisState::get_ping_rx() {
  return read_counter(keys::PING_RX);
}

void RedisState::reset_ping_counters() {
  conn().command({"SET", keys::PING_TX, "0"});
  conn().command({"SET", keys::PING_RX, "0"});
}

}  // namespace tle
