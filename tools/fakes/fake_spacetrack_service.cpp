/*
 * Imitates a catalogue query service over HTTPS with login sessions. Every POST goes to
 * handle_login, which checks form credentials and issues a random session cookie. Every GET goes
 * to handle_query, which answers either a latest-element-set query by catalogue number or a query
 * by launch designator. Answers are OMM-style JSON records that record_locked builds from each
 * configured object's TLE lines. Tests steer it under mu_ by setting credentials, objects, a
 * forced login reply, expired sessions and a count of failing queries, and read back counters,
 * issued cookies and recorded requests. A query succeeds only with a cookie from an accepted
 * login.
 */
#include "fakes/fake_spacetrack_service.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <utility>

namespace tle::testing {
namespace {

constexpr const char* QUERY_PREFIX = "/basicspacedata/query/class/gp/NORAD_CAT_ID/";
constexpr const char* QUERY_SUFFIX = "/orderby/EPOCH%20desc/limit/1/format/json";
constexpr const char* LAUNCH_PREFIX = "/basicspacedata/query/class/gp/OBJECT_ID/~~";
constexpr const char* LAUNCH_SUFFIX = "/orderby/NORAD_CAT_ID%20asc/format/json";

// The path must be strictly longer, so a match always leaves a non-empty middle between prefix and
// suffix.
bool has_prefix_and_suffix(const std::string& path, const std::string& prefix, const std::string& suffix) {
  return path.size() > prefix.size() + suffix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// NORAD IDs as numbers: shorter digit strings first.
bool norad_less(const std::string& a, const std::string& b) {
  // Orders plain digit strings as numbers: "900" sorts before "25544" because it is shorter, even
  // though '9' > '2'.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decodes a '%' only when two hex digits follow, so "%20" becomes a space while a stray "%" or
    // "%4" is kept as written.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string new_cookie_value() {
  // Shared by every handler thread, so the generator has its own lock; it is seeded once per
  // process.
  static std::mutex mu;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  static constexpr char hex[] = "0123456789abcdef";
  std::string value;
  // Thirty-two hex digits, each from the low four bits of one draw, so a cookie is never empty.
  for (int i = 0; i < 32; ++i) value += hex[random() & 0x0F];
  return value;
}

// The session cookie's value in a Cookie header; empty when absent.
std::string cookie_value(const std::string& header, const std::string& name) {
  std::size_t start = 0;
  // Pairs are split on ';' with leading spaces trimmed, and the first pair with the name wins; in
  // "a=1; s=xyz" the name "s" gives "xyz".
  while (start < header.size()) {
    auto end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(start, end - start);
    pair.erase(0, pair.find_first_not_of(' '));
    if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
    start = end + 1;
  }
  // No issued session is empty, so an absent cookie never matches one.
  return "";
}

// Columns of a TLE element line (1-based, inclusive), trimmed; empty when the line is short.
std::string column(const std::optional<std::string>& line, std::size_t from, std::size_t to) {
  // A line shorter than the last column gives an empty field, never a partial one; an all-blank
  // field also trims to empty.
  if (!line || line->size() < to) return "";
  std::string field = line->substr(from - 1, to - from + 1);
  field.erase(0, field.find_first_not_of(' '));
  field.erase(field.find_last_not_of(' ') + 1);
  return field;
}

// "24205A  " (columns 10-17 of line 1) as the service writes it: "2024-205A".
std::string designator_of(const std::optional<std::string>& line1) {
  const std::string field = column(line1, 10, 17);
  // A field under six characters is returned unchanged.
  if (field.size() < 6) return field;
  const int year = std::atoi(field.substr(0, 2).c_str());
  // Two-digit years 57 to 99 are in the 1900s and 00 to 56 in the 2000s, as TLEs define; "98067A"
  // gives "1998-067A".
  return std::to_string(year < 57 ? 2000 + year : 1900 + year) + "-" + field.substr(2, 3) + field.substr(5);
}

json::Value text_or_null(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value();
}

FakeReply json_text_reply(int status, std::string body) {
  return FakeReply{status, std::move(body), "application/json", {}};
}

}  // namespace

FakeSpaceTrackService::FakeSpaceTrackService(const TlsFiles& tls) : server_(tls) {
  // Every POST reaches the login handler whatever its path, and every GET reaches the query
  // handler.
  server_.routes().Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    handle_login(request, response);
  });
  server_.routes().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    handle_query(request, response);
  });
}

FakeSpaceTrackService::~FakeSpaceTrackService() {
  stop();
}

void FakeSpaceTrackService::start(const std::string& host, int port) {
  server_.start(host, port);
}
void FakeSpaceTrackService::stop() {
  server_.stop();
}

void FakeSpaceTrackService::set_credentials(const std::string& identity, const std::string& password) {
  std::lock_guard<std::mutex> lock(mu_);
  identity_ = identity;
  password_ = password;
}

void FakeSpaceTrackService::set_login_reply(std::optional<FakeReply> reply) {
  std::lock_guard<std::mutex> lock(mu_);
  login_reply_ = std::move(reply);
}

void FakeSpaceTrackService::set_object(const std::string& norad_id, FakeSpaceTrackObject object) {
  std::lock_guard<std::mutex> lock(mu_);
  objects_[norad_id] = std::move(object);
}

void FakeSpaceTrackService::expire_sessions() {
  std::lock_guard<std::mutex> lock(mu_);
  // Earlier cookies stay in issued_ but no longer pass the session check, so the next query gets a
  // 401.
  sessions_.clear();
}

void FakeSpaceTrackService::fail_next_queries(int count, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  // Each later query of either kind consumes one failure before the login check; a count of zero
  // or less injects none.
  fail_count_ = count;
  fail_status_ = status;
}

int FakeSpaceTrackService::login_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logins_;
}

int FakeSpaceTrackService::accepted_logins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

int FakeSpaceTrackService::query_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

std::vector<std::string> FakeSpaceTrackService::issued_cookies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return issued_;
}

std::vector<RecordedRequest> FakeSpaceTrackService::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeSpaceTrackService::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

void FakeSpaceTrackService::on_query(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  query_hook_ = std::move(hook);
}

std::string FakeSpaceTrackService::query_path(const std::string& encoded_norad_id) {
  return QUERY_PREFIX + encoded_norad_id + QUERY_SUFFIX;
}

void FakeSpaceTrackService::handle_login(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest record = record_request(request);
  FakeReply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(record);
    // A POST to another path is neither counted in logins_ nor checked.
    if (record.path != LOGIN_PATH) {
      reply = json_text_reply(404, R"({"error":"Not found"})");
    } else {
      ++logins_;
      // A forced reply still counts in login_count but never in accepted_logins, and it issues no
      // cookie.
      if (login_reply_) {
        reply = *login_reply_;
      } else {
        std::optional<std::string> identity;
        std::optional<std::string> password;
        // A field repeated in the form keeps its last value.
        for (const auto& [name, value] : parse_form(record.body)) {
          if (name == "identity") identity = value;
          if (name == "password") password = value;
        }
        if (identity == identity_ && password == password_) {
          const std::string session = new_cookie_value();
          sessions_.insert(session);
          issued_.push_back(session);
          ++accepted_;
          response.set_header("Set-Cookie",
                              std::string(COOKIE_NAME) + "=" + session + "; path=/; secure; HttpOnly");
          reply = json_text_reply(200, R"("")");
        } else {
          // A wrong login still answers 200, with the failure only in the body.
          reply = json_text_reply(200, R"({"Login":"Failed"})");
        }
      }
    }
  }
  server_.reply(response, reply);
}

void FakeSpaceTrackService::handle_query(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest record = record_request(request);
  const std::string prefix = QUERY_PREFIX;
  const std::string suffix = QUERY_SUFFIX;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under the lock and called without it, before the request is recorded or judged. The
    // hook may therefore call back into the service, for example to set objects or failures that
    // this same request then sees.
    hook = query_hook_;
  }
  if (hook) hook(record.path);
  FakeReply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(record);
    const std::string& path = record.path;
    // A query string disqualifies both forms, because the whole query lives in the path.
    const bool is_query = record.query.empty() && has_prefix_and_suffix(path, prefix, suffix);
    const bool is_launch_query =
        record.query.empty() && has_prefix_and_suffix(path, LAUNCH_PREFIX, LAUNCH_SUFFIX);
    // Computed once, so the same session check applies to both query forms.
    const bool logged_in = sessions_.count(cookie_value(record.header("Cookie"), COOKIE_NAME)) > 0;
    if (is_launch_query) {
      ++queries_;
      const std::string launch = percent_decode(
          path.substr(std::string(LAUNCH_PREFIX).size(),
                      path.size() - std::string(LAUNCH_PREFIX).size() - std::string(LAUNCH_SUFFIX).size()));
      // Injected failures come first and carry the not-logged-in text with whatever status was
      // set.
      if (fail_count_ > 0) {
        --fail_count_;
        reply = json_text_reply(fail_status_, R"({"error":"You must be logged in to complete this action"})");
      } else if (!logged_in) {
        reply = json_text_reply(401, R"({"error":"You must be logged in to complete this action"})");
      } else {
        std::vector<std::string> ids;
        for (const auto& [id, object] : objects_) {
          const json::Value entry = record_locked(id, object);
          const json::Value* designator = entry.find("OBJECT_ID");
          // Matches objects whose OBJECT_ID, as record_locked reports it, starts with the
          // requested text. An object with OBJECT_ID omitted never matches, and per-object reply
          // overrides are not used here.
          if (designator != nullptr && designator->is_string() &&
              designator->as_string().rfind(launch, 0) == 0)
            ids.push_back(id);
        }
        // objects_ is keyed by string, so the ids are re-sorted numerically before the array is
        // built.
        std::sort(ids.begin(), ids.end(), norad_less);
        json::Array records;
        for (const auto& id : ids) records.push_back(record_locked(id, objects_.at(id)));
        reply = json_text_reply(200, json::dump_line(json::Value(std::move(records))));
      }
    } else if (!is_query) {
      reply = json_text_reply(404, R"({"error":"Not found"})");
    } else {
      ++queries_;
      const std::string encoded = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
      const std::string norad_id = percent_decode(encoded);
      if (fail_count_ > 0) {
        --fail_count_;
        reply = json_text_reply(fail_status_, R"({"error":"You must be logged in to complete this action"})");
      } else if (!logged_in) {
        reply = json_text_reply(401, R"({"error":"You must be logged in to complete this action"})");
      } else if (encoded.find('/') != std::string::npos) {
        reply = json_text_reply(404, R"({"error":"Not found"})");
      } else if (const auto it = objects_.find(norad_id); it == objects_.end()) {
        // An unknown catalogue number is an empty array with 200, not an error.
        reply = json_text_reply(200, "[]");
      } else if (it->second.reply) {
        // A per-object reply replaces the generated record entirely.
        reply = *it->second.reply;
      } else {
        json::Array records;
        records.push_back(record_locked(norad_id, it->second));
        reply = json_text_reply(200, json::dump_line(json::Value(std::move(records))));
      }
    }
  }
  server_.reply(response, reply);
}

// Builds one record from the object's TLE lines, with fixed values for the members it does not
// derive; both callers hold mu_.
json::Value FakeSpaceTrackService::record_locked(const std::string& norad_id,
                                                 const FakeSpaceTrackObject& object) const {
  const auto& l1 = object.tle_line1;
  const auto& l2 = object.tle_line2;
  const std::string epoch_text = object.epoch.value_or("");
  json::Value record = json::Value::object();
  record.set("CCSDS_OMM_VERS", "2.0");
  record.set("COMMENT", "GENERATED VIA SPACE-TRACK.ORG API");
  // Cut to the first 19 characters of the epoch, or empty when there is no epoch.
  record.set("CREATION_DATE", epoch_text.substr(0, std::min<std::size_t>(19, epoch_text.size())));
  record.set("ORIGINATOR", "18 SPCS");
  record.set("OBJECT_NAME", object.object_name);
  record.set("OBJECT_ID", object.object_id ? *object.object_id : designator_of(l1));
  record.set("CENTER_NAME", "EARTH");
  record.set("REF_FRAME", "TEME");
  record.set("TIME_SYSTEM", "UTC");
  record.set("MEAN_ELEMENT_THEORY", "SGP4");
  record.set("EPOCH", text_or_null(object.epoch));
  record.set("MEAN_MOTION", column(l2, 53, 63));
  // TLE eccentricity has an implied leading decimal point, so "0001234" becomes "0.0001234"; a
  // short line gives an empty string rather than "0.".
  record.set("ECCENTRICITY", l2 && l2->size() >= 33 ? "0." + column(l2, 27, 33) : "");
  record.set("INCLINATION", column(l2, 9, 16));
  record.set("RA_OF_ASC_NODE", column(l2, 18, 25));
  record.set("ARG_OF_PERICENTER", column(l2, 35, 42));
  record.set("MEAN_ANOMALY", column(l2, 44, 51));
  record.set("EPHEMERIS_TYPE", "0");
  record.set("CLASSIFICATION_TYPE", l1 && l1->size() >= 8 ? column(l1, 8, 8) : "U");
  record.set("NORAD_CAT_ID", norad_id);
  record.set("ELEMENT_SET_NO", column(l1, 65, 68));
  record.set("REV_AT_EPOCH", column(l2, 64, 68));
  record.set("BSTAR", column(l1, 54, 61));
  record.set("MEAN_MOTION_DOT", column(l1, 34, 43));
  record.set("MEAN_MOTION_DDOT", column(l1, 45, 52));
  record.set("SEMIMAJOR_AXIS", "6878.137");
  record.set("PERIOD", "94.620");
  record.set("APOAPSIS", "505.000");
  record.set("PERIAPSIS", "495.000");
  record.set("OBJECT_TYPE", text_or_null(object.object_type));
  record.set("RCS_SIZE", "SMALL");
  record.set("COUNTRY_CODE", "TBD");
  record.set("LAUNCH_DATE", "2024-07-20");
  record.set("SITE", "AFETR");
  record.set("DECAY_DATE", json::Value());
  record.set("FILE", "4400001");
  record.set("GP_ID", "260000001");
  record.set("TLE_LINE0", text_or_null(object.tle_line0));
  record.set("TLE_LINE1", text_or_null(l1));
  record.set("TLE_LINE2", text_or_null(l2));

  // Omitted names are dropped while the remaining members keep their order; names the record lacks
  // are ignored.
  if (!object.omit_members.empty()) {
    json::Object kept;
    for (auto& member : record.as_object()) {
      if (std::find(object.omit_members.begin(), object.omit_members.end(), member.first) ==
          object.omit_members.end()) {
        kept.push_back(std::move(member));
      }
    }
    record = json::Value(std::move(kept));
  }
  return record;
}

}  // namespace tle::testing
