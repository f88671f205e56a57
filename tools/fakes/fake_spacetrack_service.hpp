// A fake of the Space-Track service on loopback HTTPS: the login form, which sets a session cookie,
// and the gp query for the newest record of one object. Records are shaped like the real service's:
// every value a text, EPOCH without a zone, DECAY_DATE null. Logins with wrong credentials get the
// service's {"Login":"Failed"}; queries without a valid session cookie get 401.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/https_server.hpp"
#include "platform/json_text.hpp"

namespace tle::testing {

struct FakeSpaceTrackObject {
  std::optional<std::string> object_type = "UNKNOWN";  // nullopt: null in the record
  std::string object_name = "OBJECT A";
  std::optional<std::string> tle_line0;  // nullopt: null in the record
  std::optional<std::string> tle_line1;
  std::optional<std::string> tle_line2;
  std::optional<std::string> epoch = "2024-07-25T06:00:00.000000";
  // The international designator ("2024-205A"); absent: taken from columns 10-17 of line 1
  // ("24205A" becomes "2024-205A").
  std::optional<std::string> object_id;
  std::vector<std::string> omit_members;  // members left out of the record, e.g. "OBJECT_TYPE"
  std::optional<FakeReply> reply;         // replaces the whole answer for this object
};

class FakeSpaceTrackService {
 public:
  static constexpr const char* LOGIN_PATH = "/ajaxauth/login";
  static constexpr const char* COOKIE_NAME = "chocolatechip";

  explicit FakeSpaceTrackService(const TlsFiles& tls);
  ~FakeSpaceTrackService();

  void start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  std::string base_url() const { return server_.base_url(); }
  int port() const { return server_.port(); }
  // The underlying server, for additions that see every request (the simulator's fault injection
  // and request printing): register pre-routing handlers and loggers before start().
  HttpsServer& server() { return server_; }

  // The account that logs in; "user" / "secret" unless changed.
  void set_credentials(const std::string& identity, const std::string& password);
  // Answers every login with this reply instead (e.g. status 500, or 200 without a cookie).
  void set_login_reply(std::optional<FakeReply> reply);

  // Known objects answer the object query by NORAD ID and the launch query by OBJECT_ID
  // ("/class/gp/OBJECT_ID/~~2024-205/orderby/NORAD_CAT_ID%20asc/format/json": every object whose
  // designator starts with the launch, ordered by NORAD ID as a number).
  void set_object(const std::string& norad_id, FakeSpaceTrackObject object);

  // Every session issued so far stops being accepted (the service's idle expiry).
  void expire_sessions();
  // The next `count` queries are answered with `status` whatever their cookie.
  void fail_next_queries(int count, int status = 401);
  // Called with the request path (outside the service's lock) before each query, object or
  // launch, is answered: a test may hold the answer back there to see what happens meanwhile.
  void on_query(std::function<void(const std::string& path)> hook);

  int login_count() const;                          // login requests, accepted or not
  int accepted_logins() const;                      // logins that issued a session
  int query_count() const;                          // gp queries, answered or not
  std::vector<std::string> issued_cookies() const;  // session cookie values, oldest first
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  // The query path for one NORAD ID as the service expects it (ID percent-encoded).
  static std::string query_path(const std::string& encoded_norad_id);

 private:
  void handle_login(const httplib::Request& request, httplib::Response& response);
  void handle_query(const httplib::Request& request, httplib::Response& response);
  json::Value record_locked(const std::string& norad_id, const FakeSpaceTrackObject& object) const;

  HttpsServer server_;
  mutable std::mutex mu_;
  std::string identity_ = "user";
  std::string password_ = "secret";
  std::optional<FakeReply> login_reply_;
  std::map<std::string, FakeSpaceTrackObject> objects_;
  std::set<std::string> sessions_;
  std::vector<std::string> issued_;
  int fail_count_ = 0;
  int fail_status_ = 401;
  std::function<void(const std::string&)> query_hook_;
  int logins_ = 0;
  int accepted_ = 0;
  int queries_ = 0;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tle::testing
