#include "functions/mcs_api_client.hpp"

#include <string_view>

#include "functions/logging_setup.hpp"
#include "platform/text_format.hpp"
#include "platform/utf8.hpp"

namespace tle {
namespace {

constexpr std::size_t LOGGED_BODY_CHARACTERS = 500;

json::Value failure_record(const std::string& error, std::string body) {
  json::Value record = json::Value::object();
  record.set("success", false);
  record.set("error", error);
  record.set("body", std::move(body));
  return record;
}

// The outcome text of an update or push: `message`, else `error`, else "unknown". A value that is
// not a text is shown as every log text shows values (None, True, {'code': 7}).
std::string outcome_text(const json::Value& result) {
  const json::Value* outcome = result.find("message");
  if (outcome == nullptr) outcome = result.find("error");
  if (outcome == nullptr) return "unknown";
  return outcome->is_string() ? outcome->as_string() : render_map(*outcome);
}

void require_object(const json::Value& result, const char* context) {
  if (!result.is_object()) {
    throw json::TypeError(std::string(context) + ": the reply is a JSON " + result.type_name() +
                          ", not an object");
  }
}

// A `passes` value: an array is the pass list, a null or empty value means no passes.
json::Array pass_list(const json::Value& passes, const char* where) {
  if (passes.is_array()) return passes.as_array();
  if (!passes.truthy()) return {};
  throw json::TypeError(std::string("get_upcoming_passes: ") + where + " is a JSON " + passes.type_name() +
                        ", not an array");
}

}  // namespace

MCSApiClient::MCSApiClient(const std::string& base_url) : base_url_(base_url) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  session_.set_default_header("Content-Type", "application/json");
  session_.set_default_header("Accept", "application/json");
}

std::string MCSApiClient::_url(const std::string& path) const {
  return base_url_ + path;
}

json::Value MCSApiClient::_handle_response(const HttpResponse& response, const std::string& context) {
  std::string text = utf8::to_valid(response.body);
  if (response.status != 200) {
    auto log = logger("tle_auto.mcs_api");
    log->error("{} failed: HTTP {}", context, response.status);
    log->error("Response body: {}", utf8::prefix(text, LOGGED_BODY_CHARACTERS));
    return failure_record("HTTP " + std::to_string(response.status), std::move(text));
  }
  try {
    return json::parse(response.body, context + " reply");
  } catch (const json::ParseError&) {
    return failure_record("Invalid JSON response", std::move(text));
  }
}

json::Value MCSApiClient::update_tle(const std::string& satellite_serial, const std::string& tle,
                                     const std::string& norad_id, const std::string& display_name) {
  json::Value body = json::Value::object();
  body.set("satellite_serial", satellite_serial);
  body.set("tle", tle);
  if (!norad_id.empty()) body.set("norad_id", norad_id);
  if (!display_name.empty()) body.set("display_name", display_name);
  json::Value result =
      _handle_response(session_.post_json(_url("/api/tle/update"), json::dump_line(body)), "update_tle");
  require_object(result, "update_tle");
  logger("tle_auto.mcs_api")->info("TLE update for {}: {}", satellite_serial, outcome_text(result));
  return result;
}

json::Value MCSApiClient::push_tle(const std::string& satellite_serial) {
  json::Value body = json::Value::object();
  body.set("satellite_serial", satellite_serial);
  json::Value result =
      _handle_response(session_.post_json(_url("/api/tle/push"), json::dump_line(body)), "push_tle");
  require_object(result, "push_tle");
  logger("tle_auto.mcs_api")->info("TLE push for {}: {}", satellite_serial, outcome_text(result));
  return result;
}

json::Value MCSApiClient::confirm_tle(const std::string& satellite_serial) {
  return _handle_response(session_.get(_url("/api/tle/confirm"), {{"satellite_serial", satellite_serial}}),
                          "confirm_tle");
}

json::Array MCSApiClient::get_upcoming_passes(const std::string& satellite_serial) {
  const json::Value result =
      _handle_response(session_.get(_url("/api/passes/upcoming"), {{"satellite_serial", satellite_serial}}),
                       "get_upcoming_passes");
  if (const json::Value* data = result.find("data")) {
    if (!data->is_object()) {
      throw json::TypeError(std::string("get_upcoming_passes: data is a JSON ") + data->type_name() +
                            ", not an object");
    }
    const json::Value* passes = data->find("passes");
    return passes != nullptr ? pass_list(*passes, "data.passes") : json::Array{};
  }
  if (const json::Value* passes = result.find("passes")) return pass_list(*passes, "passes");
  return {};
}

json::Value MCSApiClient::get_automation_status() {
  return _handle_response(session_.get(_url("/api/automation/status")), "get_automation_status");
}

}  // namespace tle
