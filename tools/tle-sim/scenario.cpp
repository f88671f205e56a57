#include "scenario.hpp"

#include "deployment.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "functions/tle_utils.hpp"
#include "platform/atomic_file.hpp"

namespace tle::sim {
namespace {

using json::Value;

// Reads the members of one JSON object, naming the place of every fault, and refuses members that
// the format does not know (a misspelt fault would otherwise be ignored without a word).
class Reader {
 public:
  Reader(const Value& value, std::string where, const std::string& source)
      : value_(value), where_(std::move(where)), source_(source) {
    if (!value_.is_object()) fail("must be an object, not " + std::string(value_.type_name()));
  }

  [[noreturn]] void fail(const std::string& what) const { throw error(source_, where_, what); }

  static ScenarioError error(const std::string& source, const std::string& where, const std::string& what) {
    return ScenarioError("scenario " + source + ": " + (where.empty() ? "" : where + ": ") + what);
  }

  const Value* get(const std::string& key) {
    known_.insert(key);
    const Value* member = value_.find(key);
    return member != nullptr && !member->is_null() ? member : nullptr;
  }

  std::string place(const std::string& key) const { return where_.empty() ? key : where_ + "." + key; }

  std::optional<std::string> text(const std::string& key) {
    const Value* member = get(key);
    if (member == nullptr) return std::nullopt;
    if (!member->is_string()) throw error(source_, place(key), "must be a text");
    return member->as_string();
  }

  std::optional<double> number(const std::string& key) {
    const Value* member = get(key);
    if (member == nullptr) return std::nullopt;
    if (!member->is_number()) throw error(source_, place(key), "must be a number");
    return member->as_double();
  }

  std::optional<long long> integer(const std::string& key, long long min, long long max) {
    const Value* member = get(key);
    if (member == nullptr) return std::nullopt;
    const auto number = member->to_int64();
    if (!number || *number < min || *number > max) {
      throw error(source_, place(key),
                  "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return number;
  }

  std::optional<bool> boolean(const std::string& key) {
    const Value* member = get(key);
    if (member == nullptr) return std::nullopt;
    if (!member->is_bool()) throw error(source_, place(key), "must be true or false");
    return member->as_bool();
  }

  // Call after reading every member.
  void refuse_unknown() const {
    for (const auto& [key, unused] : value_.as_object()) {
      if (known_.count(key) == 0) throw error(source_, place(key), "unknown member");
    }
  }

 private:
  const Value& value_;
  std::string where_;
  const std::string& source_;
  std::set<std::string> known_;
};

std::string trim(std::string text) {
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  text.erase(0, text.find_first_not_of(" \t\r\n"));
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An element line the daemon can use: 69 characters, its line number, a correct check digit and
// the candidate's catalogue number (five digits or Alpha-5) in columns 3 to 7.
void check_element_line(const std::string& line, char number, const std::string& norad_id,
                        const std::string& source, const std::string& where) {
  const std::string name = std::string("line ") + number;
  if (line.size() != 69) {
    throw Reader::error(source, where, name + " has " + std::to_string(line.size()) + " characters, not 69");
  }
  if (line[0] != number || line[1] != ' ') {
    throw Reader::error(source, where, name + " must begin with \"" + number + " \"");
  }
  const int expected = calculate_tle_checksum(line);
  if (line[68] != static_cast<char>('0' + expected)) {
    throw Reader::error(source, where,
                        name + " has check digit " + line[68] + ", expected " + std::to_string(expected));
  }
  const auto catalogue_number = decode_catalog_number(std::string_view(line).substr(2, 5));
  if (!catalogue_number || std::to_string(*catalogue_number) != norad_id) {
    const auto field = encode_catalog_number(std::stoll(norad_id));
    throw Reader::error(source, where,
                        name + " carries \"" + line.substr(2, 5) + "\" in columns 3 to 7, expected \"" +
                            (field ? *field : "?") + "\" for NORAD " + norad_id);
  }
}

Candidate read_candidate(const Value& value, const std::string& where, const std::string& source) {
  Reader reader(value, where, source);
  Candidate candidate;
  const auto norad_id = reader.text("norad_id");
  if (!norad_id || !all_digits(*norad_id) || (*norad_id)[0] == '0' || norad_id->size() > 6) {
    reader.fail("norad_id must be a NORAD ID in decimal digits, e.g. \"61897\" or \"161897\"");
  }
  candidate.norad_id = *norad_id;
  if (!encode_catalog_number(std::stoll(candidate.norad_id))) {
    reader.fail("norad_id " + candidate.norad_id + " cannot be written in element lines (above 339999)");
  }
  if (auto type = reader.text("object_type")) {
    if (type->empty()) reader.fail("object_type must not be empty");
    candidate.object_type = *type;
  }
  candidate.ours = reader.boolean("ours").value_or(false);

  const Value* tle = reader.get("tle");
  if (tle == nullptr || !tle->is_array() || tle->as_array().size() != 3 ||
      !std::all_of(tle->as_array().begin(), tle->as_array().end(),
                   [](const Value& v) { return v.is_string(); })) {
    reader.fail("tle must be an array of three texts: the name line and the two element lines");
  }
  candidate.line0 = tle->as_array()[0].as_string();
  candidate.line1 = tle->as_array()[1].as_string();
  candidate.line2 = tle->as_array()[2].as_string();
  check_element_line(candidate.line1, '1', candidate.norad_id, source, reader.place("tle"));
  check_element_line(candidate.line2, '2', candidate.norad_id, source, reader.place("tle"));
  spacetrack_epoch(candidate.line1);  // refuses an epoch field that is not a number

  std::string name = trim(candidate.line0);
  if (name.rfind("0 ", 0) == 0) name = trim(name.substr(2));
  candidate.object_name = reader.text("object_name").value_or(name);
  reader.refuse_unknown();
  return candidate;
}

testing::FakeReply json_error_reply(int status, const std::string& error) {
  Value body = Value::object();
  body.set("success", false);
  body.set("error", error);
  return testing::FakeReply{status, json::dump_line(body), "application/json", {}};
}

// An MCS fault names its endpoint; a Space-Track query fault (`with_endpoint` false) has none.
McsFault read_mcs_fault(const Value& value, const std::string& where, const std::string& source,
                        bool with_endpoint = true) {
  Reader reader(value, where, source);
  McsFault fault;
  const auto endpoint = with_endpoint ? reader.text("endpoint") : std::optional<std::string>("");
  const auto& endpoints = mcs_endpoints();
  if (!endpoint) reader.fail("endpoint is required (update, push, confirm, passes or status)");
  if (!with_endpoint) {
    // every gp query
  } else if (const auto it = endpoints.find(*endpoint); it != endpoints.end()) {
    fault.endpoint = it->second;
  } else if (std::any_of(endpoints.begin(), endpoints.end(),
                         [&](const auto& e) { return e.second == *endpoint; })) {
    fault.endpoint = *endpoint;
  } else {
    reader.fail("endpoint \"" + *endpoint + "\" is not one of update, push, confirm, passes, status");
  }
  fault.times = static_cast<int>(reader.integer("times", 1, 1000000).value_or(1));
  fault.delay = std::chrono::milliseconds(reader.integer("delay_ms", 0, 600000).value_or(0));

  const auto refuse = reader.text("refuse");
  const auto broken = reader.text("broken");
  const auto status = reader.integer("status", 100, 599);
  const auto body = reader.text("body");
  const auto content_type = reader.text("content_type");
  reader.refuse_unknown();
  const int kinds = (refuse ? 1 : 0) + (broken ? 1 : 0) + ((status || body) ? 1 : 0);
  if (kinds > 1) reader.fail("give one of refuse, broken, or status/body");
  if (content_type && !(status || body)) reader.fail("content_type goes with status/body");

  std::string what;
  if (refuse) {
    fault.reply = json_error_reply(200, *refuse);
    what = "refused: " + *refuse;
    fault.as_given.emplace_back("refuse", *refuse);
  } else if (broken) {
    fault.as_given.emplace_back("broken", *broken);
    if (*broken == "html") {
      fault.reply = testing::FakeReply{
          200,
          "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>",
          "text/html",
          {}};
    } else if (*broken == "truncated") {
      fault.reply = testing::FakeReply{200, R"({"success": true, "data": {"pas)", "application/json", {}};
    } else if (*broken == "empty") {
      fault.reply = testing::FakeReply{200, "", "application/json", {}};
    } else {
      reader.fail("broken must be html, truncated or empty");
    }
    what = "broken reply (" + *broken + ")";
  } else if (status || body) {
    const int code = static_cast<int>(status.value_or(200));
    fault.reply = body ? testing::FakeReply{code, *body, content_type.value_or("application/json"), {}}
                       : json_error_reply(code, "Simulated HTTP " + std::to_string(code));
    what = "HTTP " + std::to_string(code);
    fault.as_given.emplace_back("status", code);
  } else if (fault.delay.count() == 0) {
    reader.fail("a fault needs refuse, broken, status/body or delay_ms");
  } else {
    what = "normal reply";
  }
  if (fault.reply) fault.reply->delay = fault.delay;
  if (fault.delay.count() > 0) {
    what += ", " + std::to_string(fault.delay.count()) + " ms late";
    fault.as_given.emplace_back("delay_ms", static_cast<long long>(fault.delay.count()));
  }
  fault.description = what;
  return fault;
}

std::chrono::seconds read_seconds(Reader& reader, const std::string& key, std::chrono::seconds fallback,
                                  long long min) {
  return std::chrono::seconds(reader.integer(key, min, 86400).value_or(fallback.count()));
}

}  // namespace

const std::map<std::string, std::string>& mcs_endpoints() {
  static const std::map<std::string, std::string> endpoints = {
      {"update", "/api/tle/update"},        {"push", "/api/tle/push"},
      {"confirm", "/api/tle/confirm"},      {"passes", "/api/passes/upcoming"},
      {"status", "/api/automation/status"},
  };
  return endpoints;
}

const Candidate* Scenario::ours() const {
  for (const auto& candidate : candidates) {
    if (candidate.ours) return &candidate;
  }
  return nullptr;
}

// `deployment`: the candidates generated from one real element set (deployment.hpp).
void read_deployment(const Value& value, const std::string& source, Scenario& scenario) {
  Reader reader(value, "deployment", source);
  // The launch model's settings (honest unless `model` names another); the members below override.
  DeploymentSettings settings;
  if (const Value* model = reader.get("model")) {
    if (!model->is_string()) reader.fail("model must be the name of a launch model");
    try {
      settings = launch_model(model->as_string()).settings;
    } catch (const std::invalid_argument& e) {
      reader.fail(e.what());
    }
  }
  const Value* parent = reader.get("parent_tle");
  if (parent == nullptr || !parent->is_array() || parent->as_array().size() != 2 ||
      !parent->as_array()[0].is_string() || !parent->as_array()[1].is_string()) {
    reader.fail(
        "parent_tle must be an array of the two element lines of the set the objects are released from");
  }
  settings.parent_line1 = parent->as_array()[0].as_string();
  settings.parent_line2 = parent->as_array()[1].as_string();
  settings.objects = static_cast<int>(reader.integer("objects", 1, 500).value_or(settings.objects));
  settings.first_norad_id = reader.integer("first_norad_id", 1, 99999).value_or(settings.first_norad_id);
  if (const Value* speeds = reader.get("separation_m_s")) {
    if (!speeds->is_array() || speeds->as_array().size() != 2 || !speeds->as_array()[0].is_number() ||
        !speeds->as_array()[1].is_number()) {
      reader.fail("separation_m_s must be [min, max] in metres per second");
    }
    settings.separation_min_m_s = speeds->as_array()[0].as_double();
    settings.separation_max_m_s = speeds->as_array()[1].as_double();
  }
  settings.reference_position_error_km =
      reader.number("reference_error_km").value_or(settings.reference_position_error_km);
  settings.reference_mean_motion_error_rev_day =
      reader.number("reference_mean_motion_error").value_or(settings.reference_mean_motion_error_rev_day);
  settings.seed = static_cast<std::uint64_t>(reader.integer("seed", 0, std::numeric_limits<long long>::max())
                                                 .value_or(static_cast<long long>(settings.seed)));
  settings.ours = static_cast<int>(reader.integer("ours", -1, 499).value_or(-1));
  if (const auto days = reader.number("days_since_deployment")) {
    if (!(*days >= 0 && *days <= 365)) reader.fail("days_since_deployment must be from 0 to 365");
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    settings.epoch_unix = now - *days * 86400.0;
  }
  reader.refuse_unknown();

  Deployment d;
  try {
    d = deploy(settings);
  } catch (const std::exception& e) {
    reader.fail(e.what());
  }
  for (std::size_t k = 0; k < d.objects.size(); ++k) {
    const DeployedObject& o = d.objects[k];
    Candidate c;
    c.norad_id = o.norad_id;
    c.line0 = o.line0;
    c.line1 = o.line1;
    c.line2 = o.line2;
    c.object_name = o.line0.substr(2);
    c.ours = static_cast<int>(k) == d.ours;
    const std::string where = "deployment (object " + std::to_string(k) + ")";
    check_element_line(c.line1, '1', c.norad_id, source, where);
    check_element_line(c.line2, '2', c.norad_id, source, where);
    scenario.candidates.push_back(std::move(c));
  }
  scenario.reference_line1 = d.reference_line1;
  scenario.reference_line2 = d.reference_line2;
}

namespace {

// The Space-Track account the fake accepts (`spacetrack`).
void read_spacetrack_account(const Value& account, const std::string& source, Scenario& scenario) {
  Reader reader(account, "spacetrack", source);
  scenario.spacetrack_user = reader.text("user").value_or(scenario.spacetrack_user);
  scenario.spacetrack_password = reader.text("password").value_or(scenario.spacetrack_password);
  if (scenario.spacetrack_user.empty() || scenario.spacetrack_password.empty()) {
    reader.fail("user and password must not be empty");
  }
  reader.refuse_unknown();
}

// The ping plug-in's behaviour (`ping`).
void read_ping(const Value& ping, const std::string& source, PingSettings& settings) {
  Reader reader(ping, "ping", source);
  if (auto interval = reader.number("interval_s")) {
    if (!(*interval >= 0.05 && *interval <= 3600)) reader.fail("interval_s must be from 0.05 to 3600");
    settings.interval = std::chrono::milliseconds(std::llround(*interval * 1000));
  }
  if (auto probability = reader.number("reply_probability")) {
    if (!(*probability >= 0 && *probability <= 1)) reader.fail("reply_probability must be from 0 to 1");
    settings.reply_probability = *probability;
  }
  if (auto seed = reader.integer("seed", 0, std::numeric_limits<long long>::max())) {
    settings.seed = static_cast<std::uint64_t>(*seed);
  }
  reader.refuse_unknown();
}

// The pass schedule (`passes`).
void read_passes(const Value& passes, const std::string& source, PassSettings& settings) {
  Reader reader(passes, "passes", source);
  settings.first_aos = read_seconds(reader, "first_aos_s", settings.first_aos, 0);
  settings.interval = read_seconds(reader, "interval_s", settings.interval, 1);
  settings.duration = read_seconds(reader, "duration_s", settings.duration, 1);
  settings.count = static_cast<int>(reader.integer("count", 1, 100).value_or(settings.count));
  if (const Value* stations = reader.get("ground_stations")) {
    settings.ground_stations.clear();
    if (stations->is_array()) {
      for (const auto& station : stations->as_array()) {
        if (station.is_string() && !station.as_string().empty())
          settings.ground_stations.push_back(station.as_string());
      }
    }
    if (settings.ground_stations.empty() || settings.ground_stations.size() != stations->as_array().size()) {
      reader.fail("ground_stations must be a non-empty array of non-empty texts");
    }
  }
  if (settings.duration >= settings.interval) reader.fail("duration_s must be shorter than interval_s");
  reader.refuse_unknown();
}

// The candidates (`candidates`), or a generated deployment (`deployment`) in their place.
void read_candidates(Reader& top, const std::string& source, Scenario& scenario) {
  const Value* candidates = top.get("candidates");
  const Value* deployment = top.get("deployment");
  if (deployment != nullptr) {
    if (candidates != nullptr) top.fail("give candidates or deployment, not both");
    read_deployment(*deployment, source, scenario);
  } else if (candidates == nullptr || !candidates->is_array() || candidates->as_array().empty()) {
    top.fail("candidates must be a non-empty array");
  }
  std::set<std::string> ids;
  for (std::size_t i = 0; candidates != nullptr && i < candidates->as_array().size(); ++i) {
    const std::string where = "candidates[" + std::to_string(i) + "]";
    Candidate candidate = read_candidate(candidates->as_array()[i], where, source);
    if (!ids.insert(candidate.norad_id).second) {
      throw Reader::error(source, where, "NORAD " + candidate.norad_id + " is listed twice");
    }
    if (candidate.ours && scenario.ours() != nullptr) {
      throw Reader::error(source, where, "only one candidate can be ours");
    }
    scenario.candidates.push_back(std::move(candidate));
  }
}

// `beam`: the ground stations' places and beams, for replies decided by geometry.
void read_beam(const Value& value, const std::string& source, bool stations_in_passes, Scenario& scenario) {
  Reader reader(value, "beam", source);
  BeamSettings beam;
  if (const auto min = reader.number("min_elevation_deg")) {
    if (!(*min >= 0 && *min < 90)) reader.fail("min_elevation_deg must be from 0 to below 90");
    beam.min_elevation_deg = *min;
  }
  const Value* stations = reader.get("ground_stations");
  if (stations == nullptr || !stations->is_array() || stations->as_array().empty()) {
    reader.fail("ground_stations must be a non-empty array of stations");
  }
  if (stations_in_passes) {
    reader.fail("with beam, the ground stations are listed in beam.ground_stations, not in passes");
  }
  std::set<std::string> ids;
  for (std::size_t i = 0; i < stations->as_array().size(); ++i) {
    Reader st(stations->as_array()[i], "beam.ground_stations[" + std::to_string(i) + "]", source);
    GroundStation station;
    const auto id = st.text("id");
    if (!id || id->empty()) st.fail("id must be a non-empty text");
    if (!ids.insert(*id).second) st.fail("station " + *id + " is listed twice");
    station.id = *id;
    const auto lat = st.number("lat_deg");
    const auto lon = st.number("lon_deg");
    if (!lat || !(*lat >= -90 && *lat <= 90)) st.fail("lat_deg must be a latitude from -90 to 90");
    if (!lon || !(*lon >= -180 && *lon <= 360)) st.fail("lon_deg must be a longitude from -180 to 360");
    const double height_m = st.number("height_m").value_or(0);
    if (!(height_m >= -500 && height_m <= 9000)) st.fail("height_m must be from -500 to 9000");
    const auto half = st.number("half_angle_deg");
    if (!half || !(*half > 0 && *half <= 90)) st.fail("half_angle_deg must be above 0 and at most 90");
    station.place = {*lat, *lon, height_m / 1000.0};
    station.half_angle_deg = *half;
    st.refuse_unknown();
    beam.stations.push_back(std::move(station));
  }
  reader.refuse_unknown();
  scenario.passes.ground_stations.clear();
  for (const GroundStation& station : beam.stations) scenario.passes.ground_stations.push_back(station.id);
  scenario.beam = std::move(beam);
}

// `days_since_epoch`: every candidate's set moved by the same time (same mean elements, so the
// objects keep their places relative to each other), the latest epoch to `days` before now taken
// to the whole hour (a catalogue written a moment before the simulator starts gets the same sets).
void shift_epochs(Reader& top, const std::string& source, Scenario& scenario) {
  const auto days = top.number("days_since_epoch");
  if (!days) return;
  if (!(*days >= 0 && *days <= 30)) top.fail("days_since_epoch must be from 0 to 30");
  if (top.get("deployment") != nullptr)
    top.fail("days_since_epoch moves listed candidates; a deployment has days_since_deployment");
  if (scenario.candidates.empty()) return;
  std::vector<orbit::ElementSet> sets;
  double latest = -INFINITY;
  for (const Candidate& c : scenario.candidates) {
    try {
      sets.push_back(orbit::parse_element_set(c.line1, c.line2));
    } catch (const orbit::ElementSetError& e) {
      throw Reader::error(source, "NORAD " + c.norad_id, e.what());
    }
    latest = std::max(latest, sets.back().epoch_unix);
  }
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double shift = std::floor(now / 3600.0) * 3600.0 - *days * 86400.0 - latest;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    Candidate& c = scenario.candidates[i];
    set_epoch(sets[i], sets[i].epoch_unix + shift);
    const auto [line1, line2] = format_element_set(sets[i], trim(c.line1.substr(9, 8)));
    c.line1 = line1;
    c.line2 = line2;
  }
  scenario.epoch_shift_s = shift;
}

// The faults to inject (`faults`): Space-Track's query errors and session expiry, the MCS's.
void read_faults(const Value& faults, const std::string& source, Scenario& scenario) {
  Reader reader(faults, "faults", source);
  if (const Value* spacetrack = reader.get("spacetrack")) {
    Reader st(*spacetrack, "faults.spacetrack", source);
    if (const Value* errors = st.get("query_errors")) {
      if (!errors->is_object()) st.fail("query_errors must map NORAD IDs to HTTP statuses");
      for (const auto& [norad_id, status] : errors->as_object()) {
        const std::string place = "faults.spacetrack.query_errors." + norad_id;
        const auto code = status.to_int64();
        if (!code || *code < 300 || *code > 599)
          throw Reader::error(source, place, "must be an HTTP status from 300 to 599");
        auto it = std::find_if(scenario.candidates.begin(), scenario.candidates.end(),
                               [&](const Candidate& c) { return c.norad_id == norad_id; });
        if (it == scenario.candidates.end())
          throw Reader::error(source, place, "no candidate has this NORAD ID");
        it->query_status = static_cast<int>(*code);
      }
    }
    scenario.expire_sessions_after_queries =
        static_cast<int>(st.integer("expire_sessions_after_queries", 0, 1000000).value_or(0));
    if (const Value* queries = st.get("queries")) {
      if (!queries->is_array()) st.fail("queries must be an array of faults");
      for (std::size_t i = 0; i < queries->as_array().size(); ++i) {
        scenario.spacetrack_query_faults.push_back(read_mcs_fault(
            queries->as_array()[i], "faults.spacetrack.queries[" + std::to_string(i) + "]", source, false));
      }
    }
    st.refuse_unknown();
  }
  if (const Value* mcs = reader.get("mcs")) {
    if (!mcs->is_array()) reader.fail("mcs must be an array of faults");
    for (std::size_t i = 0; i < mcs->as_array().size(); ++i) {
      scenario.mcs_faults.push_back(
          read_mcs_fault(mcs->as_array()[i], "faults.mcs[" + std::to_string(i) + "]", source));
    }
  }
  reader.refuse_unknown();
}

}  // namespace

Scenario parse_scenario(std::string_view text, const std::string& source) {
  Value root;
  try {
    root = json::parse(text, source);
  } catch (const json::ParseError& e) {
    throw ScenarioError(std::string("scenario ") + e.what());
  }
  Reader top(root, "", source);
  Scenario scenario;
  scenario.description = top.text("description").value_or("");
  scenario.satellite_serial = top.text("satellite_serial").value_or("");
  if (const Value* account = top.get("spacetrack")) read_spacetrack_account(*account, source, scenario);
  if (const Value* ping = top.get("ping")) read_ping(*ping, source, scenario.ping);
  if (const Value* passes = top.get("passes")) read_passes(*passes, source, scenario.passes);
  read_candidates(top, source, scenario);
  shift_epochs(top, source, scenario);
  if (const Value* beam = top.get("beam")) {
    const Value* passes = root.find("passes");
    read_beam(*beam, source, passes != nullptr && passes->is_object() && passes->contains("ground_stations"),
              scenario);
  }
  if (const Value* faults = top.get("faults")) read_faults(*faults, source, scenario);
  top.refuse_unknown();
  return scenario;
}

Scenario load_scenario(const std::filesystem::path& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::exception& e) {
    throw ScenarioError(std::string("scenario: ") + e.what());
  }
  return parse_scenario(text, path.filename().string());
}

std::string catalogue_text(const Scenario& scenario) {
  json::Array objects;
  for (const auto& candidate : scenario.candidates) {
    Value object = Value::object();
    object.set("NORAD_CAT_ID", candidate.norad_id);
    object.set("TLE_LINE0", candidate.line0);
    object.set("TLE_LINE1", candidate.line1);
    object.set("TLE_LINE2", candidate.line2);
    objects.push_back(std::move(object));
  }
  return json::dump_indented(objects);
}

std::string spacetrack_epoch(std::string_view line1) {
  using namespace std::chrono;
  // Columns 19-20: two-digit year (57-99: 19xx); columns 21-32: day of the year with its fraction.
  const std::string year_text(line1.substr(18, 2));
  const std::string day_text = line1.size() >= 32 ? trim(std::string(line1.substr(20, 12))) : "";
  const auto point = day_text.find('.');
  const std::string whole = day_text.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : day_text.substr(point + 1);
  if (!all_digits(year_text) || !all_digits(whole) || (!fraction.empty() && !all_digits(fraction)) ||
      fraction.size() > 12) {
    throw ScenarioError("element line 1 has no epoch in columns 19 to 32: " + std::string(line1));
  }
  const int yy = std::stoi(year_text);
  const int day = std::stoi(whole);
  if (day < 1 || day > 366) throw ScenarioError("element line 1 has day " + whole + " in its epoch");
  // The fraction of a day in microseconds, rounded; exact for the 8 decimals element lines carry.
  long double day_fraction = 0;
  if (!fraction.empty())
    day_fraction = std::stold(fraction) / std::pow(10.0L, static_cast<long double>(fraction.size()));
  const auto us = microseconds(std::llround(day_fraction * 86400.0L * 1e6L));

  const sys_days jan1 = year_month_day(year(yy < 57 ? 2000 + yy : 1900 + yy), January, std::chrono::day(1));
  const sys_time<microseconds> t = jan1 + days(day - 1) + us;
  const sys_days date = floor<days>(t);
  const year_month_day ymd(date);
  const hh_mm_ss<microseconds> time(t - date);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
  return text;
}

}  // namespace tle::sim
