// A fake of the MCS REST API on loopback HTTPS: records every request and answers either with
// programmed replies or with a small built-in model of the MCS (manual TLE per satellite, the TLE
// LeafSpace holds after a push, upcoming passes per satellite).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/https_server.hpp"
#include "platform/json_text.hpp"

namespace tle::testing {

class FakeMcsService {
 public:
  static constexpr const char* UPDATE = "/api/tle/update";
  static constexpr const char* PUSH = "/api/tle/push";
  static constexpr const char* CONFIRM = "/api/tle/confirm";
  static constexpr const char* PASSES = "/api/passes/upcoming";
  static constexpr const char* STATUS = "/api/automation/status";

  // Computes a reply from the request; for behaviour beyond the built-in model.
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // `prefix` is a path in front of every endpoint ("/mcs" serves "/mcs/api/tle/update").
  explicit FakeMcsService(const TlsFiles& tls, std::string prefix = "");
  ~FakeMcsService();

  void start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  // "https://127.0.0.1:<port>" followed by the prefix.
  std::string base_url() const;
  int port() const { return server_.port(); }
  // The underlying server, for additions that see every request (the simulator's fault injection
  // and request printing): register pre-routing handlers and loggers before start().
  HttpsServer& server() { return server_; }

  // An endpoint (its path without the prefix, e.g. UPDATE) answers with its first queued reply,
  // else its handler, else its set reply, else the built-in model.
  void queue_reply(const std::string& endpoint, FakeReply reply);
  void set_reply(const std::string& endpoint, FakeReply reply);
  void set_handler(const std::string& endpoint, Handler handler);

  // Built-in model.
  void set_passes(const std::string& satellite_serial, json::Array passes);
  std::optional<std::string> manual_tle(const std::string& satellite_serial) const;

  std::vector<RecordedRequest> requests() const;
  // Requests to one endpoint (path without the prefix).
  std::vector<RecordedRequest> requests_to(const std::string& endpoint) const;
  void clear_requests();

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  FakeReply model_reply(const std::string& endpoint, const RecordedRequest& request);

  std::string prefix_;
  HttpsServer server_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::deque<FakeReply>> queued_;
  std::map<std::string, FakeReply> fixed_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::string> manual_;
  std::map<std::string, std::string> leafspace_;
  std::map<std::string, json::Array> passes_;
};

}  // namespace tle::testing
