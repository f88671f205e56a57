/*
 * Serves a fake REST API over HTTPS. Every method on every path reaches handle, which records the
 * request under mu_ and strips the prefix to get an endpoint. It then answers from the first
 * source that has something: a queued one-shot reply, a handler, a fixed reply, or model_reply.
 * model_reply keeps per-serial state: update stores manual TLEs, push copies them into a second
 * map, confirm reads that map back, and passes come from set_passes. A test therefore drives it in
 * the same order a client would: update, push, then confirm.
 */
#include "fakes/fake_mcs_service.hpp"

#include <utility>

namespace tle::testing {
namespace {

FakeReply json_reply(int status, const json::Value& body) {
  return FakeReply{status, json::dump_line(body), "application/json", {}};
}

json::Value outcome(bool success, const char* key, const std::string& text) {
  json::Value body = json::Value::object();
  body.set("success", success);
  body.set(key, text);
  return body;
}

// The satellite serial of a request: the query parameter for GET, the JSON member for POST.
std::optional<std::string> serial_of(const RecordedRequest& request, const json::Value* body) {
  if (body != nullptr) {
    const json::Value* serial = body->find("satellite_serial");
    if (serial != nullptr && serial->is_string()) return serial->as_string();
    return std::nullopt;
  }
  for (const auto& [name, value] : parse_form(request.query)) {
    if (name == "satellite_serial") return value;
  }
  return std::nullopt;
}

}  // namespace

FakeMcsService::FakeMcsService(const TlsFiles& tls, std::string prefix)
    : prefix_(std::move(prefix)), server_(tls) {
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  // Catch-all routes for the four methods, so that choosing a reply by endpoint happens in handle,
  // where the prefix and the reply sources are known.
  server_.routes().Get(".*", handler);
  server_.routes().Post(".*", handler);
  server_.routes().Put(".*", handler);
  server_.routes().Delete(".*", handler);
}

FakeMcsService::~FakeMcsService() {
  // The routes capture this, so the server stops before the members it calls into are destroyed.
  stop();
}

void FakeMcsService::start(const std::string& host, int port) {
  server_.start(host, port);
}
void FakeMcsService::stop() {
  server_.stop();
}
std::string FakeMcsService::base_url() const {
  return server_.base_url() + prefix_;
}

void FakeMcsService::queue_reply(const std::string& endpoint, FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_[endpoint].push_back(std::move(reply));
}

void FakeMcsService::set_reply(const std::string& endpoint, FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  fixed_[endpoint] = std::move(reply);
}

void FakeMcsService::set_handler(const std::string& endpoint, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[endpoint] = std::move(handler);
}

void FakeMcsService::set_passes(const std::string& satellite_serial, json::Array passes) {
  std::lock_guard<std::mutex> lock(mu_);
  passes_[satellite_serial] = std::move(passes);
}

std::optional<std::string> FakeMcsService::manual_tle(const std::string& satellite_serial) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = manual_.find(satellite_serial);
  return it == manual_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::vector<RecordedRequest> FakeMcsService::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeMcsService::requests_to(const std::string& endpoint) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedRequest> found;
  for (const auto& request : requests_) {
    // Compares the full path, so a request outside the prefix never matches.
    if (request.path == prefix_ + endpoint) found.push_back(request);
  }
  return found;
}

void FakeMcsService::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

void FakeMcsService::handle(const httplib::Request& request, httplib::Response& response) {
  const RecordedRequest record = record_request(request);
  FakeReply reply;
  {
    std::unique_lock<std::mutex> lock(mu_);
    requests_.push_back(record);
    std::string endpoint = record.path;
    if (!prefix_.empty()) {
      // A path outside the prefix maps to an empty endpoint that no built-in route matches, so it
      // ends in the model's 404 unless a test programmed the empty endpoint.
      endpoint = endpoint.compare(0, prefix_.size(), prefix_) == 0 ? endpoint.substr(prefix_.size()) : "";
    }
    // An endpoint whose queue has run empty stays in the map but falls through to the next source.
    if (auto queued = queued_.find(endpoint); queued != queued_.end() && !queued->second.empty()) {
      reply = std::move(queued->second.front());
      queued->second.pop_front();
    } else if (auto handler = handlers_.find(endpoint); handler != handlers_.end()) {
      // Copied before unlocking so a concurrent set_handler cannot replace the function while it
      // runs.
      const Handler call = handler->second;
      lock.unlock();  // a handler may call back into the service
      reply = call(record);
    } else if (auto fixed = fixed_.find(endpoint); fixed != fixed_.end()) {
      reply = fixed->second;
    } else {
      reply = model_reply(endpoint, record);
    }
  }
  // The reply is written only after mu_ has been released.
  server_.reply(response, reply);
}

// Called with mu_ held.
FakeReply FakeMcsService::model_reply(const std::string& endpoint, const RecordedRequest& request) {
  const bool is_post = request.method == "POST";
  std::optional<json::Value> body;
  if (is_post) {
    try {
      // Any parse exception becomes a 400 before the serial is looked up.
      body = json::parse(request.body, "request body");
    } catch (const std::exception&) {
      return json_reply(400, outcome(false, "error", "Request body is not JSON"));
    }
  }
  const auto serial = serial_of(request, body ? &*body : nullptr);

  // body is set here, because a POST either parsed it or already returned.
  if (endpoint == UPDATE && is_post) {
    const json::Value* tle = body->find("tle");
    if (!serial || tle == nullptr || !tle->is_string()) {
      return json_reply(400, outcome(false, "error", "satellite_serial and tle are required"));
    }
    manual_[*serial] = tle->as_string();
    return json_reply(200, outcome(true, "message", "Manual TLE updated for " + *serial));
  }
  if (endpoint == PUSH && is_post) {
    if (!serial) return json_reply(400, outcome(false, "error", "satellite_serial is required"));
    const auto manual = manual_.find(*serial);
    // A serial without a manual TLE answers 200 with success false; only a missing serial is a
    // 400.
    if (manual == manual_.end())
      return json_reply(200, outcome(false, "error", "No manual TLE for " + *serial));
    // Push copies the current manual TLE, so a later update does not change what confirm reports
    // until the next push.
    leafspace_[*serial] = manual->second;
    return json_reply(200, outcome(true, "message", "TLE pushed to LeafSpace for " + *serial));
  }
  if (endpoint == CONFIRM && request.method == "GET") {
    if (!serial) return json_reply(400, outcome(false, "error", "satellite_serial is required"));
    json::Value reply = json::Value::object();
    reply.set("success", true);
    reply.set("satellite_serial", *serial);
    const auto held = leafspace_.find(*serial);
    if (held != leafspace_.end()) {
      std::vector<std::string> lines;
      std::size_t start = 0;
      // Splits on '\n' and keeps empty pieces; "A\nB\nC" gives the pieces A, B and C.
      while (start <= held->second.size()) {
        const auto end = held->second.find('\n', start);
        lines.push_back(
            held->second.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      json::Value tle = json::Value::object();
      // Only the last three pieces count: two pieces give line1 and line2 with no line0, and one
      // piece gives an empty tle object.
      if (lines.size() >= 3) tle.set("line0", lines[lines.size() - 3]);
      if (lines.size() >= 2) {
        tle.set("line1", lines[lines.size() - 2]);
        tle.set("line2", lines[lines.size() - 1]);
      }
      reply.set("tle", std::move(tle));
    }
    return json_reply(200, reply);
  }
  if (endpoint == PASSES && request.method == "GET") {
    if (!serial) return json_reply(400, outcome(false, "error", "satellite_serial is required"));
    json::Value data = json::Value::object();
    const auto passes = passes_.find(*serial);
    // A serial with no configured passes still succeeds, with an empty array.
    data.set("passes", passes != passes_.end() ? json::Value(passes->second) : json::Value::array());
    json::Value reply = json::Value::object();
    reply.set("success", true);
    reply.set("data", std::move(data));
    return json_reply(200, reply);
  }
  if (endpoint == STATUS && request.method == "GET") {
    json::Value reply = json::Value::object();
    reply.set("success", true);
    reply.set("status", "ok");
    return json_reply(200, reply);
  }
  // Any other method or path, including a known endpoint with the wrong method, is a 404 naming
  // what was asked.
  return json_reply(404, outcome(false, "error", "Not found: " + request.method + " " + request.path));
}

}  // namespace tle::testing
