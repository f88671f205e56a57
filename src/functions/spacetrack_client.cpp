#include "functions/spacetrack_client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>

#include "functions/logging_setup.hpp"
#include "platform/timestamps.hpp"

namespace tle {
namespace {

constexpr const char* LOGGER = "tle_auto.spacetrack";
constexpr std::chrono::seconds MINUTE{60};
constexpr std::chrono::seconds HOUR{3600};

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A member of a gp record as text: a missing or null member is the empty text, a value that is not
// a text is shown as JSON.
std::string member_text(const json::Value& record, std::string_view name) {
  const json::Value* value = record.find(name);
  if (value == nullptr || value->is_null()) return "";
  return value->is_string() ? value->as_string() : json::dump_line(*value);
}

CheckResult error_form() {
  json::Value result = json::Value::object();
  result.set("object_type", "UNKNOWN");
  result.set("is_unknown", true);
  result.set("error", true);
  return result;
}

// True when a 200 login reply is the service's refusal {"Login": "Failed"}.
bool is_refused_login(const std::string& body) {
  try {
    const json::Value reply = json::parse(body, "Space-Track login reply");
    const json::Value* login = reply.find("Login");
    return login != nullptr && login->is_string() && login->as_string() == "Failed";
  } catch (const json::ParseError&) {
    return false;
  }
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The host of an authority ("user@host:port", "[::1]:8443"): a bracketed IPv6 literal without its
// brackets, else the text between any user part and the port.
std::string url_host(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string() : std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool is_loopback_host(const std::string& host) {
  if (lower_ascii(host) == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool is_safe_spacetrack_url(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string scheme = lower_ascii(url.substr(0, separator));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const std::string_view rest = url.substr(separator + 3);
  return is_loopback_host(url_host(rest.substr(0, rest.find_first_of("/?#"))));
}

std::string spacetrack_base_url() {
  const char* value = std::getenv("SPACETRACK_BASE_URL");
  std::string url = (value != nullptr && *value != '\0') ? value : DEFAULT_SPACETRACK_BASE_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// ---------------------------------------------------------------------------------------------
// RequestLimiter

RequestLimiter::RequestLimiter(Clock& clock, std::optional<std::filesystem::path> ledger) : clock_(clock) {
  if (ledger) ledger_.emplace(std::move(*ledger));
}

namespace {

// How long until `requests` more fit, with `sent` recorded (ascending). With n requests recorded,
// k more fit the window when the request `limit - k + 1` places back was sent at least a window
// ago. A clock set back never makes the wait longer than the window.
Seconds wait_with(const std::deque<TimePoint>& sent, TimePoint now, std::size_t requests) {
  auto wait_for = [&](std::size_t limit, std::chrono::seconds window) -> Seconds {
    const std::size_t more = std::clamp<std::size_t>(requests, 1, limit);
    if (sent.size() + more <= limit) return Seconds(0);
    const TimePoint oldest = sent[sent.size() + more - 1 - limit];
    const Seconds left = std::chrono::duration_cast<Seconds>(oldest + window - now);
    return std::clamp(left, Seconds(0), Seconds(window));
  };
  return std::max(wait_for(RequestLimiter::PER_MINUTE, MINUTE), wait_for(RequestLimiter::PER_HOUR, HOUR));
}

// The times of the last hour, ascending, at the ledger's precision (rounded up to the
// millisecond), those after `now` counted as now. Every time a limiter with a ledger holds is in
// this form, so that its own requests read back from the ledger compare equal to what it keeps.
template <typename Times>
std::deque<TimePoint> last_hour(const Times& times, TimePoint now) {
  const TimePoint latest = RequestLedger::round_up(now);
  std::deque<TimePoint> kept;
  for (const TimePoint t : times) {
    const TimePoint at_precision = RequestLedger::round_up(t);
    if (at_precision > now - HOUR) kept.push_back(std::min(at_precision, latest));
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Two records of requests (ascending) as one: a time found in both is one request, or as many as
// the record that holds it more often says. Each limiter's own requests are in the ledger too, at
// the same (millisecond) times, so they are not counted twice; requests that only one side knows
// (another process's; this one's while the ledger could not be written) are all kept. The newest
// PER_HOUR are enough to decide.
std::deque<TimePoint> merged(const std::deque<TimePoint>& a, const std::deque<TimePoint>& b) {
  std::deque<TimePoint> out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      out.push_back(a[i++]);
    } else if (i == a.size() || b[j] < a[i]) {
      out.push_back(b[j++]);
    } else {
      out.push_back(a[i++]);
      ++j;
    }
  }
  while (out.size() > static_cast<std::size_t>(RequestLimiter::PER_HOUR)) out.pop_front();
  return out;
}

}  // namespace

void RequestLimiter::ledger_failed(const std::system_error& failure) const {
  if (ledger_warned_) return;
  ledger_warned_ = true;
  logger(LOGGER)->warn(
      "Space-Track request ledger {} cannot be used ({}); the request limits count this process's "
      "own requests only",
      ledger_->path().string(), failure.what());
}

std::deque<TimePoint> RequestLimiter::known(TimePoint now) const {
  std::deque<TimePoint> mine = last_hour(sent_, now);
  try {
    return merged(mine, last_hour(ledger_->read(), now));
  } catch (const std::system_error& e) {
    ledger_failed(e);
    return mine;
  }
}

Seconds RequestLimiter::wait_needed(std::size_t requests) const {
  const TimePoint now = clock_.now();
  if (!ledger_) return wait_with(sent_, now, requests);
  return wait_with(known(now), now, requests);
}

bool RequestLimiter::record_shared() {
  std::optional<FileLock> lock;
  TimePoint now = clock_.now();
  std::deque<TimePoint> all = last_hour(sent_, now);
  try {
    lock.emplace(ledger_->lock());
    now = clock_.now();
    all = merged(last_hour(sent_, now), last_hour(ledger_->read(), now));
  } catch (const std::system_error& e) {
    // Without the ledger's content the ledger is not written either: it would lose what others
    // recorded.
    ledger_failed(e);
    lock.reset();
  }
  if (wait_with(all, now, 1).count() > 0) {
    sent_ = std::move(all);  // what the ledger knew, for the wait
    return false;
  }
  // At the ledger's precision, so that this request read back from the ledger is the same one.
  in_flight_ = RequestLedger::round_up(now);
  all.push_back(*in_flight_);
  while (all.size() > static_cast<std::size_t>(PER_HOUR)) all.pop_front();
  sent_ = all;
  if (lock) {
    try {
      ledger_->write(std::vector<TimePoint>(all.begin(), all.end()));
    } catch (const std::system_error& e) {
      ledger_failed(e);
    }
  }
  return true;
}

void RequestLimiter::acquire() {
  if (ledger_) {
    // Another process may take the room between the wait and the lock: then wait again.
    do {
      wait_until_free(1);
    } while (!record_shared());
    return;
  }
  wait_until_free(1);
  in_flight_ = clock_.now();
  sent_.push_back(*in_flight_);
  while (sent_.size() > static_cast<std::size_t>(PER_HOUR)) sent_.pop_front();
}

namespace {

// `times` (ascending) with one request moved from `from` to `to`; added at `to` when none is at
// `from` (the ledger was deleted meanwhile, say): the request was sent all the same.
template <typename Times>
void move_request(Times& times, TimePoint from, TimePoint to) {
  if (const auto it = std::find(times.begin(), times.end(), from); it != times.end()) times.erase(it);
  times.insert(std::upper_bound(times.begin(), times.end(), to), to);
}

}  // namespace

void RequestLimiter::reply_arrived() {
  if (!in_flight_) return;
  const TimePoint started = *in_flight_;
  in_flight_.reset();
  if (!ledger_) {
    move_request(sent_, started, std::max(started, clock_.now()));
    return;
  }
  std::optional<FileLock> lock;
  try {
    lock.emplace(ledger_->lock());
    const TimePoint now = clock_.now();
    const TimePoint arrived = std::max(started, RequestLedger::round_up(now));
    std::deque<TimePoint> all = merged(last_hour(sent_, now), last_hour(ledger_->read(), now));
    move_request(all, started, arrived);
    while (all.size() > static_cast<std::size_t>(PER_HOUR)) all.pop_front();
    sent_ = all;
    ledger_->write(std::vector<TimePoint>(all.begin(), all.end()));
  } catch (const std::system_error& e) {
    // Without the ledger the request is moved in memory only; the ledger keeps its start, which
    // still counts it for the other processes, a little early.
    ledger_failed(e);
    move_request(sent_, started, std::max(started, RequestLedger::round_up(clock_.now())));
  }
}

void RequestLimiter::settle_future() {
  const TimePoint now = clock_.now();
  const TimePoint latest = ledger_ ? RequestLedger::round_up(now) : now;
  std::size_t moved = 0;
  // Every time later than `latest` becomes `latest`, so the record stays ascending.
  for (TimePoint& t : sent_) {
    if (t > latest) {
      t = latest;
      ++moved;
    }
  }
  if (ledger_) {
    try {
      const std::vector<TimePoint> seen = ledger_->read();
      const auto in_future = [&](TimePoint t) { return RequestLedger::round_up(t) > latest; };
      if (std::any_of(seen.begin(), seen.end(), in_future)) {
        const FileLock lock = ledger_->lock();
        std::vector<TimePoint> times = ledger_->read();
        std::size_t moved_here = 0;
        for (TimePoint& t : times) {
          if (in_future(t)) {
            t = latest;
            ++moved_here;
          }
        }
        std::sort(times.begin(), times.end());
        ledger_->write(times);
        moved = std::max(moved, moved_here);
      }
    } catch (const std::system_error& e) {
      ledger_failed(e);
    }
  }
  if (moved > 0) {
    const std::string warning = fmt::format(
        "{} Space-Track request time{} in the future (the clock was set back): counted as sent now, {}, "
        "and aging from then",
        moved, moved == 1 ? " lies" : "s lie", iso_timestamp(latest));
    if (watch_.on_warning) {
      watch_.on_warning(warning);
    } else {
      logger(LOGGER)->warn("{}", warning);
    }
  }
}

void RequestLimiter::wait_until_free(std::size_t requests) {
  const bool watched = static_cast<bool>(watch_.on_long_wait) || static_cast<bool>(watch_.keep_waiting);
  const auto call_off = [](Seconds left) {
    logger(LOGGER)->info("Space-Track request wait called off, {:.0f} s before its end", left.count());
    throw LimitWaitAbandoned("Space-Track request limit wait called off");
  };
  // Settled before every look: times in the future would otherwise count as now at each one, and
  // the wait would never end.
  settle_future();
  for (Seconds wait = wait_needed(requests); wait.count() > 0;
       settle_future(), wait = wait_needed(requests)) {
    // Asked before the wait is announced: a caller that cannot wait now is not said to be waiting.
    if (!keep_waiting()) call_off(wait);
    if (wait > LONG_WAIT && watch_.on_long_wait) {
      watch_.on_long_wait(wait);
    } else {
      logger(LOGGER)->info("Space-Track request limit reached, waiting {:.1f} s", wait.count());
    }
    if (!watched) {
      clock_.sleep(wait);
      continue;
    }
    // Sliced, so that a caller who no longer wants the request is heard within a few seconds.
    for (Seconds left = wait;;) {
      clock_.sleep(std::min(left, WAIT_CHECK_INTERVAL));
      settle_future();
      left = wait_needed(requests);
      if (left.count() <= 0) break;
      if (!keep_waiting()) call_off(left);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// SpaceTrackClient

SpaceTrackClient::SpaceTrackClient(Clock& clock, std::optional<std::filesystem::path> request_ledger)
    : username_(env_text("SPACETRACK_USER")),
      password_(env_text("SPACETRACK_PASS")),
      base_url_(spacetrack_base_url()),
      limiter_(clock, std::move(request_ledger)) {
  if (!username_ || username_->empty() || !password_ || password_->empty()) {
    throw SpaceTrackEnvError("SPACETRACK_USER and SPACETRACK_PASS must be set in .env");
  }
  if (!is_safe_spacetrack_url(base_url_)) {
    throw SpaceTrackUrlError(
        "SPACETRACK_BASE_URL '" + base_url_ +
        "' is refused: the Space-Track password would travel in the clear. Use an https:// "
        "URL (plain http:// is accepted only to a loopback address such as 127.0.0.1)");
  }
}

std::string SpaceTrackClient::LOGIN_URL() const {
  return base_url_ + "/ajaxauth/login";
}

HttpResponse SpaceTrackClient::limited(const std::function<HttpResponse()>& request) {
  limiter_.acquire();
  HttpResponse response;
  try {
    response = request();
  } catch (...) {
    // The request may have reached the service all the same.
    try {
      limiter_.reply_arrived();
    } catch (...) {
      // The interrupt during the ledger's lock: the request's failure is the news.
    }
    throw;
  }
  limiter_.reply_arrived();
  return response;
}

void SpaceTrackClient::login() {
  const HttpResponse response = limited([&] {
    return session_.post_form(LOGIN_URL(), {{"identity", *username_}, {"password", *password_}});
  });
  if (response.status != 200) {
    throw SpaceTrackLoginError("SpaceTrack login failed: HTTP " + std::to_string(response.status));
  }
  // The service refuses a wrong user name or password with status 200 and {"Login": "Failed"}.
  if (is_refused_login(response.body)) {
    throw SpaceTrackLoginError("SpaceTrack login failed: Login Failed (user name or password refused)");
  }
  _authenticated = true;
  logger(LOGGER)->info("Authenticated successfully with Space-Track");
}

void SpaceTrackClient::_ensure_auth() {
  if (!_authenticated) login();
}

std::size_t SpaceTrackClient::check_requests() const {
  // The query, the login when no session is held, and the login and repeated query that a 401
  // would bring.
  return (_authenticated ? 1 : 2) + 2;
}

void SpaceTrackClient::wait_for_check_budget() {
  limiter_.wait_until_free(check_requests());
}

Seconds SpaceTrackClient::check_wait_needed() const {
  return limiter_.wait_needed(check_requests());
}

HttpResponse SpaceTrackClient::query(const std::string& norad_id) {
  return get_with_login("/basicspacedata/query/class/gp/NORAD_CAT_ID/" +
                        HttpSession::percent_encode(norad_id) + "/orderby/EPOCH%20desc/limit/1/format/json");
}

CheckResult SpaceTrackClient::check_object(const std::string& norad_id) {
  const HttpResponse response = query(norad_id);
  auto log = logger(LOGGER);
  if (response.status != 200) {
    log->error("Query failed for NORAD {}: HTTP {}", norad_id, response.status);
    return error_form();
  }

  const json::Value reply = json::parse(response.body, "Space-Track reply for NORAD " + norad_id);
  if (!reply.truthy()) {
    log->warn("No data returned for NORAD {}", norad_id);
    return error_form();
  }
  if (!reply.is_array() || !reply.as_array().front().is_object()) {
    throw json::TypeError("Space-Track reply for NORAD " + norad_id + " is not a list of records (" +
                          (reply.is_array()
                               ? std::string("first element: ") + reply.as_array().front().type_name()
                               : std::string(reply.type_name())) +
                          ")");
  }
  const json::Value& record = reply.as_array().front();

  // A missing OBJECT_TYPE counts as still UNKNOWN; a null or other non-text type is shown as JSON
  // ("null") and counts as claimed.
  const json::Value* type_value = record.find("OBJECT_TYPE");
  std::string object_type = "UNKNOWN";
  if (type_value != nullptr) {
    object_type = type_value->is_string() ? type_value->as_string() : json::dump_line(*type_value);
  }
  const bool is_unknown = type_value == nullptr || (type_value->is_string() && object_type == "UNKNOWN");

  CheckResult result = json::Value::object();
  result.set("object_type", object_type);
  result.set("is_unknown", is_unknown);
  result.set("tle_line0", member_text(record, "TLE_LINE0"));
  result.set("tle_line1", member_text(record, "TLE_LINE1"));
  result.set("tle_line2", member_text(record, "TLE_LINE2"));
  result.set("epoch", member_text(record, "EPOCH"));
  result.set("error", false);

  const std::string status = is_unknown ? std::string("still UNKNOWN") : "now " + object_type + " (CLAIMED)";
  log->info("NORAD {}: {} (epoch: {})", norad_id, status, result.find("epoch")->as_string());
  return result;
}

HttpResponse SpaceTrackClient::get_with_login(const std::string& path) {
  _ensure_auth();
  const auto get = [&] { return session_.get(base_url_ + path); };
  HttpResponse response = limited(get);
  if (response.status == 401) {
    // The session expired (the service drops it after some idle hours): log in once more and ask again.
    logger(LOGGER)->info("Space-Track session no longer accepted (HTTP 401), logging in again");
    // Until that login succeeds no session is held: a check that ends before it (a refused login,
    // a limiter wait called off) leaves the next one to log in first, and to count that login.
    _authenticated = false;
    login();
    response = limited(get);
  }
  return response;
}

json::Array SpaceTrackClient::launch_objects(const std::string& launch) {
  // "~~" is the service's "contains" operator; a launch's designator only ever stands at the start
  // of an OBJECT_ID ("2024-205A"), and the caller checks that once more.
  const HttpResponse response =
      get_with_login("/basicspacedata/query/class/gp/OBJECT_ID/~~" + HttpSession::percent_encode(launch) +
                     "/orderby/NORAD_CAT_ID%20asc/format/json");
  if (response.status != 200) {
    throw std::runtime_error("Space-Track query for launch " + launch + " failed: HTTP " +
                             std::to_string(response.status));
  }
  json::Value reply = json::parse(response.body, "Space-Track reply for launch " + launch);
  if (!reply.is_array()) {
    throw json::TypeError("Space-Track reply for launch " + launch + " is not a list of records (" +
                          reply.type_name() + ")");
  }
  for (const json::Value& record : reply.as_array()) {
    if (!record.is_object()) {
      throw json::TypeError("Space-Track reply for launch " + launch + " holds a " + record.type_name() +
                            " where a record belongs");
    }
  }
  logger(LOGGER)->info("Launch {}: {} objects", launch, reply.as_array().size());
  return std::move(reply.as_array());
}

CheckResult SpaceTrackClient::refresh_tle_in_blob(const std::string& norad_id, json::Value& blob_obj) {
  CheckResult result = check_object(norad_id);
  if (result.find("error")->as_bool()) return result;
  if (!result.find("is_unknown")->as_bool()) {
    blob_obj.set("tested", "skip");
    return result;
  }
  blob_obj.set("TLE_LINE0", *result.find("tle_line0"));
  blob_obj.set("TLE_LINE1", *result.find("tle_line1"));
  blob_obj.set("TLE_LINE2", *result.find("tle_line2"));
  return result;
}

}  // namespace tle
