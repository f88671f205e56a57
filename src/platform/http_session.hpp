// One HTTP session over libcurl: kept connections, in-memory cookies, default headers, JSON and
// form bodies, query parameters, TLS verified against the platform trust store (or the bundle named
// by SSL_CERT_FILE / CURL_CA_BUNDLE, or the directory SSL_CERT_DIR, as the curl tool reads them),
// fixed time-outs, and an abort within a few tens of milliseconds when the interrupt arrives.
//
// Redirects are not followed: a 3xx reply is returned as it is, and its status is the one that
// counts. The session writes no log lines; request bodies and cookies hold secrets.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tle {

inline constexpr std::chrono::seconds HTTP_CONNECT_TIMEOUT{10};
inline constexpr std::chrono::seconds HTTP_REQUEST_TIMEOUT{60};
// The operator's whole-request time-out, for links slower than the default allows.
inline constexpr const char* HTTP_REQUEST_TIMEOUT_VARIABLE = "TLE_HTTP_REQUEST_TIMEOUT";
inline constexpr std::chrono::seconds HTTP_REQUEST_TIMEOUT_MAX{3600};
// A kept connection is not used again after this long without a request (servers commonly close
// idle connections after 5 s and more), nor once it is this old.
inline constexpr std::chrono::seconds HTTP_KEPT_CONNECTION_MAX_IDLE{4};
inline constexpr std::chrono::seconds HTTP_KEPT_CONNECTION_MAX_LIFE{300};
// A reply body is held in memory whole; a larger one is refused (a broken or hostile server must
// not exhaust the daemon's memory). Our largest replies are a few kilobytes.
inline constexpr std::size_t HTTP_MAX_BODY_BYTES = 64u << 20;  // 64 MiB

// Connection refused, name not resolved, TLS failure, time-out: the request got no reply.
struct HttpTransportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string body;     // the bytes as received
  HttpHeaders headers;  // names as received, of the final reply only
};

// The whole-request time-out that every session starts with: TLE_HTTP_REQUEST_TIMEOUT in whole
// seconds (1 to 3600) where it is set and not empty, HTTP_REQUEST_TIMEOUT otherwise. Throws
// std::invalid_argument naming a value of any other form.
std::chrono::seconds http_request_timeout_setting();

class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Headers sent with every request. A request's own Content-Type replaces a default one.
  void set_default_header(std::string name, std::string value);

  // Connection and whole-request time-outs; HTTP_CONNECT_TIMEOUT and http_request_timeout_setting()
  // unless changed. Zero means no limit.
  void set_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds request);

  // The largest reply body accepted, HTTP_MAX_BODY_BYTES unless changed; zero means no limit. A
  // transfer that announces or delivers more is abandoned with HttpTransportError.
  void set_max_body_size(std::size_t bytes);

  // Each throws HttpTransportError when no reply arrives, and Interrupted when the interrupt
  // arrives before or during the transfer. A request that fails on a kept connection before any
  // byte of its reply arrived (the server had closed it) is sent once more on a new connection.
  HttpResponse get(const std::string& url, const QueryParams& query = {});
  HttpResponse post_json(const std::string& url, const std::string& json_body);
  HttpResponse post_form(const std::string& url, const QueryParams& fields);

  // application/x-www-form-urlencoded encoding of name=value pairs.
  static std::string form_encode(const QueryParams& fields);
  // Percent-encodes everything but unreserved characters (A-Z a-z 0-9 - . _ ~).
  static std::string percent_encode(const std::string& text);

 private:
  HttpResponse perform(const std::string& method, const std::string& url, const std::string* body,
                       const char* content_type);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tle
