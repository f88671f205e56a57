#include "ground_segment.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "console.hpp"

namespace tle::sim {
namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

constexpr const char* QUERY_PREFIX = "/basicspacedata/query/class/gp/";
constexpr std::size_t SHOWN = 70;  // characters of a text shown in a line

// When the Space-Track request being handled on this thread arrived: a request answered late is
// printed when its answer leaves, so its line names the arrival too (rate checks need it).
thread_local std::chrono::system_clock::time_point spacetrack_arrival;
// Its number among the gp queries (0 for other requests), as the query faults count them.
thread_local int spacetrack_query_number = 0;
// The same for the MCS request being handled on this thread: its arrival, and its number among the
// requests to its endpoint.
thread_local std::chrono::system_clock::time_point mcs_arrival;
thread_local int mcs_request_number = 0;

// A text member of an event; null when empty.
json::Value text_or_null(const std::string& text) {
  return text.empty() ? json::Value() : json::Value(text);
}

std::string shorten(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (text.size() > SHOWN) text = text.substr(0, SHOWN) + "...";
  return text;
}

std::optional<json::Value> parse_json(const std::string& body) {
  try {
    return json::parse(body, "body");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string member_text(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr || member->is_null()) return "";
  return member->is_string() ? member->as_string() : json::dump_line(*member);
}

bool accepted(const httplib::Response& response, const std::optional<json::Value>& body) {
  if (response.status != 200 || !body || !body->is_object()) return false;
  const json::Value* success = body->find("success");
  return success != nullptr && success->truthy();
}

// What the MCS answered, in a few words.
std::string mcs_reply_summary(const std::string& path, const httplib::Response& response,
                              const std::optional<json::Value>& body) {
  std::string text = "-> " + std::to_string(response.status);
  if (!body) {
    text += response.body.empty() ? " empty body"
                                  : " non-JSON body (" + std::to_string(response.body.size()) + " bytes)";
    return text;
  }
  if (!body->is_object()) return text + " JSON " + body->type_name();
  if (const json::Value* success = body->find("success")) text += success->truthy() ? " success" : " refused";
  if (body->contains("message")) {
    text += ": " + shorten(member_text(*body, "message"));
  } else if (body->contains("error")) {
    text += ": " + shorten(member_text(*body, "error"));
  }
  const json::Value* passes = body->find("passes");
  if (const json::Value* data = body->find("data"); data != nullptr) passes = data->find("passes");
  if (passes != nullptr && passes->is_array()) {
    text += ", " + std::to_string(passes->as_array().size()) + " passes";
    if (!passes->as_array().empty()) {
      const json::Value& next = passes->as_array().front();
      text += ", next AOS " + member_text(next, "aos") + " LOS " + member_text(next, "los") + " at " +
              member_text(next, "ground_station_id");
    }
  }
  if (const json::Value* tle = body->find("tle"); tle != nullptr) {
    text += ", LeafSpace line 1: " + shorten(member_text(*tle, "line1"));
  } else if (response.status == 200 && path == testing::FakeMcsService::CONFIRM) {
    text += ", LeafSpace holds no TLE";
  }
  return text;
}

}  // namespace

GroundSegment::GroundSegment(const Scenario& scenario, const testing::TlsFiles& tls,
                             LeafSpaceTracker& leafspace, TimePoint start, SimEvents& events)
    : scenario_(scenario),
      leafspace_(leafspace),
      events_(events),
      passes_(scenario.passes, start),
      mcs_(tls),
      spacetrack_(tls) {
  setup_mcs();
  setup_spacetrack();
}

GroundSegment::~GroundSegment() {
  stop();
}

void GroundSegment::start(int mcs_port, int spacetrack_port) {
  mcs_.start("127.0.0.1", mcs_port);
  spacetrack_.start("127.0.0.1", spacetrack_port);
}

void GroundSegment::stop() {
  mcs_.stop();
  spacetrack_.stop();
}

void GroundSegment::setup_mcs() {
  mcs_.set_handler(testing::FakeMcsService::PASSES, [this](const testing::RecordedRequest& request) {
    std::string serial;
    for (const auto& [name, value] : testing::parse_form(request.query)) {
      if (name == "satellite_serial") serial = value;
    }
    json::Value reply = json::Value::object();
    if (serial.empty()) {
      reply.set("success", false);
      reply.set("error", "satellite_serial is required");
      return testing::FakeReply{400, json::dump_line(reply), "application/json", {}};
    }
    json::Value data = json::Value::object();
    data.set("passes", passes_.upcoming(std::chrono::system_clock::now(), serial));
    reply.set("success", true);
    reply.set("data", std::move(data));
    return testing::FakeReply{200, json::dump_line(reply), "application/json", {}};
  });
  auto& server = mcs_.server().routes();
  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    inject_mcs_fault(request);
    return HandlerResponse::Unhandled;
  });
  server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
    print_mcs(request, response);
  });
}

void GroundSegment::inject_mcs_fault(const httplib::Request& request) {
  mcs_arrival = std::chrono::system_clock::now();
  const McsFault* due = nullptr;
  int number = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    number = ++mcs_requests_[request.path];
    int covered = 0;
    for (const auto& fault : scenario_.mcs_faults) {
      if (fault.endpoint != request.path) continue;
      covered += fault.times;
      if (number <= covered) {
        due = &fault;
        break;
      }
    }
  }
  mcs_request_number = number;
  if (due == nullptr) return;
  print_line("MCS", "fault for " + request.method + " " + request.path + " #" + std::to_string(number) +
                        ": " + due->description);
  events_.write("fault", mcs_arrival,
                {{"service", "mcs"}, {"path", request.path}, {"request", number}, {"fault", due->as_given}});
  if (due->reply) {
    // Taken by the fake MCS for this very request: the daemon sends one request at a time.
    mcs_.queue_reply(request.path, *due->reply);
  } else {
    mcs_.server().delay(due->delay);
  }
}

void GroundSegment::print_mcs(const httplib::Request& request, const httplib::Response& response) {
  const auto body = parse_json(response.body);
  std::string line = request.method + " " + request.target;
  std::string serial;
  std::string norad_id;
  std::string tle;
  if (request.method == "POST") {
    if (const auto sent = parse_json(request.body); sent && sent->is_object()) {
      serial = member_text(*sent, "satellite_serial");
      norad_id = member_text(*sent, "norad_id");
      tle = member_text(*sent, "tle");
      line += " serial=" + serial;
      if (sent->contains("norad_id")) line += " norad_id=" + norad_id;
    } else {
      line += " (body is not a JSON object)";
    }
  }
  print_line("MCS", line + " " + mcs_reply_summary(request.path, response, body));

  std::optional<std::string> held;
  if (request.method == "POST" && accepted(response, body)) {
    if (request.path == testing::FakeMcsService::UPDATE) {
      leafspace_.update_accepted(serial, norad_id, tle);
    } else if (request.path == testing::FakeMcsService::PUSH) {
      held = leafspace_.push_accepted(serial);
    }
  }
  const json::Value* success = body && body->is_object() ? body->find("success") : nullptr;
  json::Object event{{"method", request.method},
                     {"path", request.path},
                     {"request", mcs_request_number},
                     {"arrived", unix_seconds(mcs_arrival)},
                     {"status", response.status},
                     {"success", success != nullptr ? json::Value(success->truthy()) : json::Value()}};
  if (request.method == "POST") {
    event.emplace_back("satellite_serial", text_or_null(serial));
    event.emplace_back("norad_id", text_or_null(norad_id));
  }
  if (held) event.emplace_back("leafspace_holds", *held);
  events_.write("mcs", std::chrono::system_clock::now(), event);
  mcs_request_number = 0;  // a request refused before routing is numbered 0, not as the last one

  if (held) {
    const Candidate* ours = scenario_.ours();
    const bool is_ours = ours != nullptr && ours->norad_id == *held;
    print_line("MCS", "LeafSpace now holds the TLE of NORAD " + (held->empty() ? "?" : *held) +
                          (scenario_.beam ? " (the beam decides who answers)"
                           : is_ours      ? " (ours: pings will be answered)"
                                          : " (not ours)"));
  }
}

void GroundSegment::setup_spacetrack() {
  spacetrack_.set_credentials(scenario_.spacetrack_user, scenario_.spacetrack_password);
  for (const auto& candidate : scenario_.candidates) {
    testing::FakeSpaceTrackObject object;
    object.object_type = candidate.object_type;
    object.object_name = candidate.object_name;
    object.tle_line0 = "0 " + candidate.object_name;
    object.tle_line1 = candidate.line1;
    object.tle_line2 = candidate.line2;
    object.epoch = spacetrack_epoch(candidate.line1);
    if (candidate.query_status) {
      object.reply =
          testing::FakeReply{*candidate.query_status,
                             R"({"error":"Simulated HTTP )" + std::to_string(*candidate.query_status) + "\"}",
                             "application/json",
                             {}};
    }
    spacetrack_.set_object(candidate.norad_id, std::move(object));
  }
  auto& server = spacetrack_.server().routes();
  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    spacetrack_arrival = std::chrono::system_clock::now();
    const bool query = request.method == "GET" && request.path.rfind(QUERY_PREFIX, 0) == 0;
    spacetrack_query_number = 0;
    if (query) {
      std::lock_guard<std::mutex> lock(mu_);
      spacetrack_query_number = ++spacetrack_queries_;
    }
    if (query && !scenario_.spacetrack_query_faults.empty()) {
      const McsFault* due = nullptr;
      const int number = spacetrack_query_number;
      {
        std::lock_guard<std::mutex> lock(mu_);
        int covered = 0;
        for (const auto& fault : scenario_.spacetrack_query_faults) {
          covered += fault.times;
          if (number <= covered) {
            due = &fault;
            break;
          }
        }
      }
      if (due != nullptr) {
        print_line("ST", "fault for query #" + std::to_string(number) + ": " + due->description);
        events_.write("fault", spacetrack_arrival,
                      {{"service", "spacetrack"},
                       {"path", request.path},
                       {"request", number},
                       {"fault", due->as_given}});
        if (due->reply) {
          spacetrack_.server().reply(response, *due->reply);
          return HandlerResponse::Handled;
        }
        spacetrack_.server().delay(due->delay);
      }
    }
    if (query && scenario_.expire_sessions_after_queries > 0 &&
        spacetrack_query_number == scenario_.expire_sessions_after_queries + 1) {
      spacetrack_.expire_sessions();
      print_line("ST", "fault: session expiry after " +
                           std::to_string(scenario_.expire_sessions_after_queries) +
                           " queries; every session issued so far is refused from now on");
      events_.write("fault", spacetrack_arrival,
                    {{"service", "spacetrack"},
                     {"path", request.path},
                     {"request", spacetrack_query_number},
                     {"fault", json::Object{{"expire_sessions_after_queries",
                                             scenario_.expire_sessions_after_queries}}}});
    }
    return HandlerResponse::Unhandled;
  });
  server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
    print_spacetrack(request, response);
  });
}

void GroundSegment::print_spacetrack(const httplib::Request& request, const httplib::Response& response) {
  // Never the password (login body) nor the session cookie.
  const bool login = request.method == "POST" && request.path == testing::FakeSpaceTrackService::LOGIN_PATH;
  const bool launch = request.path.find("/class/gp/OBJECT_ID/") != std::string::npos;
  json::Object event{{"method", request.method},
                     {"request", login                                      ? "login"
                                 : launch                                   ? "launch"
                                 : request.path.rfind(QUERY_PREFIX, 0) == 0 ? "query"
                                                                            : "other"},
                     {"arrived", unix_seconds(spacetrack_arrival)},
                     {"status", response.status}};
  if (spacetrack_query_number > 0) event.emplace_back("query", spacetrack_query_number);
  events_.write("spacetrack", std::chrono::system_clock::now(), event);
  spacetrack_query_number = 0;
  std::string line = request.method + " " + request.target;
  std::string status = " -> " + std::to_string(response.status);
  if (std::chrono::system_clock::now() - spacetrack_arrival >= std::chrono::seconds(1)) {
    status = " (arrived " + time_of_day(spacetrack_arrival) + ")" + status;
  }
  if (request.method == "POST" && request.path == testing::FakeSpaceTrackService::LOGIN_PATH) {
    std::string identity;
    for (const auto& [name, value] : testing::parse_form(request.body)) {
      if (name == "identity") identity = value;
    }
    line += " identity=" + shorten(identity) + status;
    line += response.has_header("Set-Cookie") ? " session issued" : " login refused";
    print_line("ST", line);
    return;
  }
  line += status;
  const auto body = parse_json(response.body);
  if (response.status == 401) {
    line += " not logged in (no session, or it expired)";
  } else if (response.status == 200 && body && body->is_array()) {
    if (request.path.find("/class/gp/OBJECT_ID/") != std::string::npos) {
      // The console's launch query (tle-ctl catalogue --launch).
      line += " launch: " + std::to_string(body->as_array().size()) + " objects";
    } else if (body->as_array().empty()) {
      line += " no record";
    } else {
      const json::Value& record = body->as_array().front();
      line += " NORAD " + member_text(record, "NORAD_CAT_ID") + " " + member_text(record, "OBJECT_TYPE") +
              ", epoch " + member_text(record, "EPOCH");
    }
  } else if (!response.body.empty()) {
    line += " " + shorten(response.body);
  }
  print_line("ST", line);
}

}  // namespace tle::sim
