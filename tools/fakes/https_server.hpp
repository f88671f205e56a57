// An HTTPS server on the loopback interface, run in a background thread: the base of the fake MCS
// and Space-Track services (tests, the simulator).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "fakes/test_ca.hpp"

namespace tle::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;   // as sent: percent-escapes kept, no query
  std::string query;  // as sent, without the "?"; empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name compared without regard to case); empty when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

RecordedRequest record_request(const httplib::Request& request);

// A programmed reply.
struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering (cut short when the server stops)
};

class HttpsServer {
 public:
  HttpsServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);
  explicit HttpsServer(const TlsFiles& tls) : HttpsServer(tls.server_cert, tls.server_key) {}
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Register handlers here before start().
  httplib::Server& routes() { return *server_; }

  // Listens on `host`:`port` (0: a free port) in a background thread; returns once it accepts
  // connections. Throws std::runtime_error when the address cannot be bound.
  void start(const std::string& host = "127.0.0.1", int port = 0);
  // Stops listening, ends pending delays and joins the thread. Safe to call more than once.
  void stop();

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // "https://<host>:<port>".
  std::string base_url() const;

  // Waits `duration`, or less when the server is stopping; for handlers that answer late.
  void delay(std::chrono::milliseconds duration);
  // Sends a programmed reply (after its delay).
  void reply(httplib::Response& response, const FakeReply& reply);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

// Decodes application/x-www-form-urlencoded text ("+" is a space, %XX a byte).
std::string form_decode(const std::string& text);
// name=value pairs of a form body or query string, decoded, in their order.
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& text);

}  // namespace tle::testing
