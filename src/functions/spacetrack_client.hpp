// The Space-Track client: logs in with the operator's account and looks up one object's current
// catalogue type and newest element set, staying under the service's request limits.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "functions/request_ledger.hpp"
#include "platform/clock.hpp"
#include "platform/http_session.hpp"
#include "platform/json_text.hpp"

namespace tle {

inline constexpr const char* DEFAULT_SPACETRACK_BASE_URL = "https://www.space-track.org";

// SPACETRACK_BASE_URL when set and not empty, else DEFAULT_SPACETRACK_BASE_URL; trailing "/"
// removed.
std::string spacetrack_base_url();

// SPACETRACK_USER or SPACETRACK_PASS missing or empty.
struct SpaceTrackEnvError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// SPACETRACK_BASE_URL would send the password in the clear: not https://, and not plain http://
// to a loopback address (127.0.0.0/8, ::1, localhost) either.
struct SpaceTrackUrlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// True for an https:// URL, and for an http:// URL whose host is a loopback address. The scheme is
// compared without regard to case; a URL without a scheme is refused.
bool is_safe_spacetrack_url(std::string_view url);
// "SpaceTrack login failed: ..."
struct SpaceTrackLoginError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the caller of a limited request wants to know of a wait and say about it. A run of
// requests can use up the hourly budget, and the next wait then lasts up to an hour: the caller
// makes it visible (`on_long_wait`, told the length when a wait longer than
// RequestLimiter::LONG_WAIT begins) and can call it off (`keep_waiting`, asked before the wait and
// then every RequestLimiter::WAIT_CHECK_INTERVAL; false ends the wait with LimitWaitAbandoned).
// Either may be empty. `on_warning`, when set, is told the limiter's warnings (request times in the
// future) in place of the process log, so that the caller can show them where it wants them.
struct LimitWaitWatch {
  std::function<void(Seconds)> on_long_wait;
  std::function<bool()> keep_waiting;
  std::function<void(const std::string&)> on_warning = {};
};

// A limiter wait called off by its watch; the request was not sent.
struct LimitWaitAbandoned : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Keeps requests under 30 per rolling minute and 300 per rolling hour (the service suspends
// accounts that exceed them). Waits go through the clock, so the interrupt ends them at once.
//
// The service counts a request when it arrives, which may be well after it was sent (a login on a
// new TLS connection) and is never after its reply has arrived. So a request is recorded when it is
// let go and recorded again, at the later time, when its reply has arrived (reply_arrived()): every
// window the service sees then lies within a window the limiter has counted.
//
// With a ledger (see RequestLedger) the limits count the requests of every process that shares
// it: under the ledger's lock a request is decided on what the ledger and this limiter know
// together, and recorded in both before the lock is let go (and before the request is sent).
// Request times in the future (the clock was set back) are taken as sent now, once: they are
// rewritten to the time they were found, age from then, and a warning in the process log says so.
// A ledger that cannot be read or written never stops a request: the limiter goes on with what it
// knows itself, and says so once in the process log (warning).
class RequestLimiter {
 public:
  static constexpr int PER_MINUTE = 30;
  static constexpr int PER_HOUR = 300;
  // A wait longer than this is reported to the watch; shorter ones (the minute limit in a quick
  // run of skipped candidates) only to the process log.
  static constexpr Seconds LONG_WAIT{5.0};
  // With a watch, a wait is slept in slices of at most this, and the watch asked between them.
  static constexpr Seconds WAIT_CHECK_INTERVAL{2.0};

  // `ledger` absent: the limits count this limiter's own requests only, in memory.
  explicit RequestLimiter(Clock& clock, std::optional<std::filesystem::path> ledger = std::nullopt);
  // Waits until one more request fits, then records it. The wait is logged: one INFO line with its
  // length, or, when longer than LONG_WAIT and a watch with `on_long_wait` is set, the watch's
  // report instead. Throws LimitWaitAbandoned when the watch calls the wait off.
  void acquire();
  // The reply of the request acquire() let go last has arrived, or the request failed: it counts
  // from now (the service may have counted it as late as this) instead of from its start. Throws
  // Interrupted when the interrupt arrives while it waits for the ledger's lock.
  void reply_arrived();
  // Waits, as acquire() does, until `requests` more requests fit; records none of them.
  void wait_until_free(std::size_t requests);
  // How long it would take now until `requests` more requests fit.
  Seconds wait_needed(std::size_t requests = 1) const;

  void set_watch(LimitWaitWatch watch) { watch_ = std::move(watch); }
  void clear_watch() { watch_ = {}; }

 private:
  bool keep_waiting() const { return !watch_.keep_waiting || watch_.keep_waiting(); }
  // With a ledger: under its lock, records one request at the clock's time and returns true when
  // it fits, else takes in what the ledger knows and returns false.
  bool record_shared();
  // The requests known now: this limiter's and, read without the lock, the ledger's.
  std::deque<TimePoint> known(TimePoint now) const;
  void ledger_failed(const std::system_error& failure) const;
  // Request times in the future (the clock was set back), here and in the ledger, become now.
  void settle_future();

  Clock& clock_;
  std::deque<TimePoint> sent_;          // times of the requests of the last hour
  std::optional<TimePoint> in_flight_;  // as recorded in sent_ (and the ledger) by acquire()
  LimitWaitWatch watch_;
  std::optional<RequestLedger> ledger_;
  mutable bool ledger_warned_ = false;
};

// The outcome of a check, as a JSON object: object_type, is_unknown, tle_line0..2, epoch, error
// (success form) or object_type, is_unknown, error (error form). Every text member is a text: a
// null or otherwise non-text OBJECT_TYPE is shown as its JSON ("null") and counts as claimed; a
// missing or null TLE line or EPOCH becomes "".
using CheckResult = json::Value;

class SpaceTrackClient {
 public:
  // Reads SPACETRACK_USER and SPACETRACK_PASS; throws SpaceTrackEnvError when either is missing or
  // empty, then SpaceTrackUrlError when the base URL is not safe for the password. No network
  // contact.
  // `request_ledger`: the file the request limits are shared through (see RequestLimiter);
  // absent, they count this client's requests only.
  explicit SpaceTrackClient(Clock& clock = RealClock::instance(),
                            std::optional<std::filesystem::path> request_ledger = std::nullopt);

  // Logs in; SpaceTrackLoginError for a status other than 200 and for the service's refusal
  // {"Login": "Failed"}.
  void login();
  void _ensure_auth();
  // A query answered 401 (the session expired) logs in again once and repeats the query once.
  CheckResult check_object(const std::string& norad_id);
  CheckResult refresh_tle_in_blob(const std::string& norad_id, json::Value& blob_obj);

  // Watches the limiter's waits until cleared (see LimitWaitWatch); the driver sets one for the
  // turn that checks an object.
  void set_limit_wait_watch(LimitWaitWatch watch) { limiter_.set_watch(std::move(watch)); }
  void clear_limit_wait_watch() { limiter_.clear_watch(); }

  // Waits (through the limiter and its watch, as a check would) until one check's requests fit the
  // request limits: its query, the login when no session is held, and the login and repeated query
  // a 401 would bring. Sends nothing. A caller that must not hold something else during a limiter
  // wait sits it out here first.
  void wait_for_check_budget();
  // How long wait_for_check_budget() would wait now.
  Seconds check_wait_needed() const;

  // Every object of one launch: the newest gp record of each object whose international
  // designator (OBJECT_ID) belongs to `launch` ("2024-205"), ordered by NORAD ID, as the service
  // sends them. Same login, limiter and session-expiry rule as check_object. Throws
  // std::runtime_error for a status other than 200, json::ParseError and json::TypeError for a
  // reply that is not a list of records.
  json::Array launch_objects(const std::string& launch);

  bool authenticated() const { return _authenticated; }
  std::string LOGIN_URL() const;

 private:
  // The most requests one check may send (see wait_for_check_budget).
  std::size_t check_requests() const;
  // One request through the limiter, counted from its start until its reply has arrived.
  HttpResponse limited(const std::function<HttpResponse()>& request);
  // The object query of one NORAD ID, through get_with_login.
  HttpResponse query(const std::string& norad_id);
  // A GET of `path` under the base URL through the limiter; a 401 (the session expired) logs in
  // again once and repeats it once.
  HttpResponse get_with_login(const std::string& path);

  std::optional<std::string> username_;
  std::optional<std::string> password_;
  std::string base_url_;
  HttpSession session_;
  RequestLimiter limiter_;
  bool _authenticated = false;
};

}  // namespace tle
