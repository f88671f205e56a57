// A scenario of the ground-segment simulator: the candidate objects of a launch (which are claimed,
// which one is the operator's satellite), the ping plug-in's behaviour, the pass schedule, the
// Space-Track account and the faults to inject. Read from a JSON file; the format is described in
// README.md next to this file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/beam.hpp"
#include "fakes/https_server.hpp"
#include "fakes/ping_plugin.hpp"
#include "platform/json_text.hpp"

namespace tle::sim {

// A scenario file that cannot be read or breaks the format; the message names the file and the
// place ("scenario demo.json: candidates[2].tle: line 1 has check digit 7, expected 8").
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Candidate {
  std::string norad_id;                 // decimal digits, e.g. "161897"
  std::string object_type = "UNKNOWN";  // what Space-Track lists; anything else is claimed
  std::string object_name;              // OBJECT_NAME: line 0 without its "0 " prefix
  std::string line0, line1, line2;      // line 0 as given ("0 2024-205D"), the element lines
  bool ours = false;                    // the operator's satellite: it answers pings
  std::optional<int> query_status;      // Space-Track answers its query with this HTTP status
};

struct PassSettings {
  std::chrono::seconds first_aos{5};  // AOS of the first pass after the simulator's start
  std::chrono::seconds interval{25};  // from one AOS to the next
  std::chrono::seconds duration{12};  // from AOS to LOS; shorter than the interval
  int count = 3;                      // passes listed per answer
  std::vector<std::string> ground_stations = {"LS-SVALBARD-1", "LS-MATERA-2", "LS-AWARUA-1"};
};

// One fault of the MCS: the next `times` requests to `endpoint` (after those taken by the faults
// listed before it for the same endpoint) get `reply` instead of the normal answer, or, without a
// reply, the normal answer `delay` late.
struct McsFault {
  std::string endpoint;  // path, e.g. "/api/tle/update"
  int times = 1;
  std::optional<testing::FakeReply> reply;  // its own delay included
  std::chrono::milliseconds delay{0};       // the late normal answer
  std::string description;                  // printed when the fault is applied
  // The fault as data, for the event file: "refuse", "broken" or "status" as the scenario gave
  // them, and "delay_ms" when it is late.
  json::Object as_given;
};

// Replies decided by geometry (the `beam` member): the stations' places and beams. The pass
// schedule takes its ground stations from here.
struct BeamSettings {
  std::vector<GroundStation> stations;
  double min_elevation_deg = 10;  // a real pass counts from this elevation up
};

struct Scenario {
  std::string description;
  std::string satellite_serial;  // the satellite whose pushes count; empty: any satellite
  std::string spacetrack_user = "sim-operator";
  std::string spacetrack_password = "sim-password";
  PingSettings ping;
  PassSettings passes;
  std::vector<Candidate> candidates;
  int expire_sessions_after_queries = 0;  // 0: sessions never expire
  std::vector<McsFault> mcs_faults;
  // A generated deployment (the `deployment` member): the operator's reference element set for its
  // satellite, element lines 1 and 2; empty otherwise.
  std::string reference_line1, reference_line2;
  // Faults of the gp queries, in turn (no endpoint): each takes the next `times` queries.
  std::vector<McsFault> spacetrack_query_faults;
  // Replies by geometry; none: by the settings' probability, to our satellite's TLE only.
  std::optional<BeamSettings> beam;
  // `days_since_epoch`: the candidates' sets were moved in time so that the latest epoch lies this
  // many days before the load (taken to the whole hour); 0 when they stand as written.
  double epoch_shift_s = 0;

  // The candidate that answers pings; none when no candidate does.
  const Candidate* ours() const;
};

// Reads and checks a scenario file. Throws ScenarioError.
Scenario load_scenario(const std::filesystem::path& path);
// The same for a text; `source` names it in messages.
Scenario parse_scenario(std::string_view text, const std::string& source);

// The catalogue file that the daemon works through: one test object per candidate, in scenario
// order, with NORAD_CAT_ID and the three TLE lines, in the catalogue's indented form.
std::string catalogue_text(const Scenario& scenario);

// The EPOCH of a Space-Track record for an element line 1: "2024-11-16T10:22:42.662208" (UTC,
// six-digit fraction, no zone). Throws ScenarioError when the epoch field is not a number.
std::string spacetrack_epoch(std::string_view line1);

// MCS endpoint paths by their short names in scenarios ("update" -> "/api/tle/update").
const std::map<std::string, std::string>& mcs_endpoints();

}  // namespace tle::sim
