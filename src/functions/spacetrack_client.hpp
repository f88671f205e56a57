// The Space-Track client: logs in with the operator's account and looks up one object's current
// catalogue type and newest element set, staying under the service's request limits.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>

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
// "SpaceTrack login failed: ..."
struct SpaceTrackLoginError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Keeps requests under 30 per rolling minute and 300 per rolling hour (the service suspends
// accounts that exceed them). Waits go through the clock, so the interrupt ends them at once.
class RequestLimiter {
 public:
  static constexpr int PER_MINUTE = 30;
  static constexpr int PER_HOUR = 300;
  explicit RequestLimiter(Clock& clock);
  // Waits (logging one INFO line with the length) until one more request fits, then records it.
  void acquire();
  // How long acquire() would wait now.
  Seconds wait_needed() const;

 private:
  Clock& clock_;
  std::deque<TimePoint> sent_;  // times of the requests of the last hour
};

// The outcome of a check, as a JSON object: object_type, is_unknown, tle_line0..2, epoch, error
// (success form) or object_type, is_unknown, error (error form). Every text member is a text: a
// null or otherwise non-text OBJECT_TYPE is shown as its JSON ("null") and counts as claimed; a
// missing or null TLE line or EPOCH becomes "".
using CheckResult = json::Value;

class SpaceTrackClient {
 public:
  // Reads SPACETRACK_USER and SPACETRACK_PASS; throws SpaceTrackEnvError when either is missing or
  // empty. No network contact.
  explicit SpaceTrackClient(Clock& clock = RealClock::instance());

  // Logs in; SpaceTrackLoginError for a status other than 200 and for the service's refusal
  // {"Login": "Failed"}.
  void login();
  void _ensure_auth();
  // A query answered 401 (the session expired) logs in again once and repeats the query once.
  CheckResult check_object(const std::string& norad_id);
  CheckResult refresh_tle_in_blob(const std::string& norad_id, json::Value& blob_obj);

  // Every object of one launch: the newest gp record of each object whose international
  // designator (OBJECT_ID) belongs to `launch` ("2024-205"), ordered by NORAD ID, as the service
  // sends them. Same login, limiter and session-expiry rule as check_object. Throws
  // std::runtime_error for a status other than 200, json::ParseError and json::TypeError for a
  // reply that is not a list of records.
  json::Array launch_objects(const std::string& launch);

  bool authenticated() const { return _authenticated; }
  std::string LOGIN_URL() const;

 private:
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
