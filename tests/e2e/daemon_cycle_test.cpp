// A whole campaign of the real tle-automation executable: a real redis-server, tle-sim serving the
// MCS and Space-Track over HTTPS and playing the ping plug-in, and tle-ctl writing the configuration
// and the run flag as an operator would. Four candidates of launch 2024-205 (published element
// sets): one claimed, one whose Space-Track query fails, one silent, and the operator's satellite,
// which carries a six-digit catalogue number. Afterwards the catalogue file, the Redis records,
// the activity log and the process log must tell what happened.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "functions/tle_utils.hpp"
#include "platform/json_text.hpp"
#include "support/activity_log.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ContainerEq;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;
using testing::ProcessOptions;
using testing::RedisServer;
using testing::read_env_file;
using testing::slurp;
using testing::TempDir;
using testing::wait_for;
using testing::write_text;

constexpr const char* ST_PASSWORD = "pw-e2e-0f3c9a";

struct ElementSet {
  std::string name, line1, line2;
};

// The published element sets of launch 2024-205, keyed by NORAD ID.
std::map<std::string, ElementSet> launch_2024_205() {
  std::ifstream in(std::string(TLE_REALDATA_DIR) + "/launch_objects_sample_2024-205.tle");
  std::map<std::string, ElementSet> sets;
  std::string name, l1, l2;
  while (std::getline(in, name) && std::getline(in, l1) && std::getline(in, l2)) {
    name.erase(name.find_last_not_of(" \r") + 1);
    sets[l1.substr(2, 5)] = {name, l1.substr(0, 69), l2.substr(0, 69)};
  }
  return sets;
}

// A published element set given another catalogue number (Alpha-5 above 99999), check digits
// recomputed.
ElementSet relabel(const ElementSet& set, long long number) {
  const std::string field = *encode_catalog_number(number);
  auto rewrite = [&](const std::string& line) {
    return fix_tle_checksum(line.substr(0, 2) + field + line.substr(7));
  };
  return {set.name, rewrite(set.line1), rewrite(set.line2)};
}

json::Value candidate(const std::string& norad_id, const ElementSet& set, const std::string& type = "UNKNOWN",
                      bool ours = false) {
  json::Value c = json::Value::object();
  c.set("norad_id", norad_id);
  c.set("object_type", type);
  if (ours) c.set("ours", true);
  c.set("tle", json::Array{json::Value("0 " + set.name), json::Value(set.line1), json::Value(set.line2)});
  return c;
}


// Messages that must appear in this order (each a prefix of its entry's message), with any other
// entries between them. Returns the first one missing, or nothing.
std::optional<std::string> missing_in_order(const std::vector<testing::ActivityEntry>& log,
                                            const std::vector<std::string>& expected) {
  std::size_t at = 0;
  for (const auto& want : expected) {
    while (at < log.size() && log[at].message.rfind(want, 0) != 0) ++at;
    if (at == log.size()) return want;
    ++at;
  }
  return std::nullopt;
}

// A member of a test object in its JSON text form ("true", "\"skip\"", "0"), "(absent)" when missing.
std::string member(const json::Value& object, const char* key) {
  const json::Value* value = object.find(key);
  return value == nullptr ? "(absent)" : json::dump_line(*value);
}

const json::Value& object_of(const json::Value& catalogue, const std::string& norad_id) {
  for (const auto& object : catalogue.as_array()) {
    if (object.find("NORAD_CAT_ID")->as_string() == norad_id) return object;
  }
  throw std::runtime_error("catalogue has no NORAD " + norad_id);
}

#if defined(TLE_SIM_EXE) && defined(TLE_CTL_EXE)

class DaemonCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto sets = launch_2024_205();
    claimed_ = sets.at("61894");
    failing_query_ = sets.at("61895");
    silent_ = sets.at("61896");
    ours_ = relabel(sets.at("61897"), 161897);

    json::Value faults = json::Value::object();
    json::Value spacetrack = json::Value::object();
    json::Value errors = json::Value::object();
    errors.set("61895", 500);
    spacetrack.set("query_errors", std::move(errors));
    faults.set("spacetrack", std::move(spacetrack));

    json::Value scenario = json::Value::object();
    scenario.set("satellite_serial", "HLX-4B");
    json::Value account = json::Value::object();
    account.set("user", "e2e-operator");
    account.set("password", ST_PASSWORD);
    scenario.set("spacetrack", std::move(account));
    json::Value ping = json::Value::object();
    ping.set("interval_s", 0.5);
    ping.set("reply_probability", 0.75);
    scenario.set("ping", std::move(ping));
    json::Value passes = json::Value::object();
    passes.set("first_aos_s", 3);
    passes.set("interval_s", 20);
    passes.set("duration_s", 10);
    scenario.set("passes", std::move(passes));
    scenario.set("candidates",
                 json::Array{candidate("61894", claimed_, "PAYLOAD"), candidate("61895", failing_query_),
                             candidate("61896", silent_), candidate("161897", ours_, "UNKNOWN", true)});
    scenario.set("faults", std::move(faults));
    write_text(scenario_path(), json::dump_indented(scenario));
  }

  fs::path scenario_path() const { return dir_ / "scenario.json"; }
  fs::path root() const { return dir_ / "root"; }
  fs::path catalogue_path() const { return root() / "config" / "all_objects.json"; }
  std::vector<std::string> redis_args() const {
    return {"--redis-host", "127.0.0.1", "--redis-port", std::to_string(redis_.port())};
  }

  // Runs tle-ctl as an operator would; returns its standard output.
  std::string ctl(std::vector<std::string> args) {
    std::vector<std::string> all = redis_args();
    all.push_back("--blob");
    all.push_back(catalogue_path().string());
    all.insert(all.end(), args.begin(), args.end());
    const auto result = testing::run_process(TLE_CTL_EXE, all, {}, 30s);
    EXPECT_EQ(result.status, 0) << "tle-ctl " << args.front() << ": " << result.err;
    return result.out;
  }

  TempDir dir_;
  RedisServer redis_;
  ElementSet claimed_, failing_query_, silent_, ours_;
};

TEST_F(DaemonCycle, CampaignRunsToCompletedAndIdentifiesTheAnsweringCandidate) {
  const auto started = std::chrono::steady_clock::now();

  // The catalogue the daemon works through, written from the scenario.
  const auto written = testing::run_process(
      TLE_SIM_EXE, {"--scenario", scenario_path().string(), "--write-catalogue", catalogue_path().string()});
  ASSERT_EQ(written.status, 0) << written.err;
  const json::Value catalogue_before = json::parse(slurp(catalogue_path().string()), "catalogue");
  ASSERT_EQ(catalogue_before.as_array().size(), 4u);
  ASSERT_EQ(object_of(catalogue_before, "161897").find("TLE_LINE1")->as_string(), ours_.line1);

  std::vector<std::string> sim_args = {"--scenario", scenario_path().string(), "--state-dir",
                                       (dir_ / "sim").string()};
  for (const auto& a : redis_args()) sim_args.push_back(a);
  Process sim(TLE_SIM_EXE, sim_args);
  const fs::path env_path = dir_ / "sim" / "sim.env";
  ASSERT_TRUE(wait_for([&] { return fs::exists(env_path) || !sim.running(); }, 30s)) << sim.err();
  ASSERT_TRUE(fs::exists(env_path)) << "tle-sim did not start: " << sim.out() << sim.err();
  const auto env = read_env_file(env_path.string());
  for (const char* name :
       {"SSL_CERT_FILE", "SPACETRACK_BASE_URL", "SPACETRACK_USER", "SPACETRACK_PASS", "TLE_SIM_MCS_URL"}) {
    ASSERT_EQ(env.count(name), 1u) << name << " missing from sim.env";
  }
  EXPECT_EQ(env.at("SPACETRACK_PASS"), ST_PASSWORD);
  EXPECT_TRUE(fs::exists(env.at("SSL_CERT_FILE")));
  EXPECT_EQ(fs::status(env_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The operator's short configuration, written before the daemon runs, as in the demo.
  ctl({"config", "set", "confirm_wait_mins", "0", "passes_per_tle", "1"});

  ProcessOptions daemon_env;
  daemon_env.env = {{"TLE_AUTOMATION_ROOT", root().string()},
                    {"SSL_CERT_FILE", env.at("SSL_CERT_FILE")},
                    {"CURL_CA_BUNDLE", std::nullopt},
                    {"SSL_CERT_DIR", std::nullopt},
                    {"SPACETRACK_BASE_URL", env.at("SPACETRACK_BASE_URL")},
                    {"SPACETRACK_USER", env.at("SPACETRACK_USER")},
                    {"SPACETRACK_PASS", env.at("SPACETRACK_PASS")},
                    {"REDIS_PASSWORD", std::nullopt}};
  daemon_env.working_dir = dir_.path().string();
  std::vector<std::string> daemon_args = redis_args();
  daemon_args.push_back("--mcs-url");
  daemon_args.push_back(env.at("TLE_SIM_MCS_URL"));
  Process daemon(TLE_AUTOMATION_EXE, daemon_args, daemon_env);
  ASSERT_TRUE(wait_for([&] { return !daemon.running() || redis_.lrange("tle_auto:log").size() > 0; }, 30s));
  ASSERT_TRUE(daemon.running()) << "the daemon ended at start-up: " << daemon.err();

  ctl({"start"});

  const bool completed = wait_for(
      [&] {
        if (!daemon.running() || !sim.running()) return true;
        return redis_.get("automation:running") == "0" && redis_.get("tle_auto:state") == "idle";
      },
      170s -
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started),
      200ms);
  ASSERT_TRUE(daemon.running()) << "the daemon ended: " << daemon.err();
  ASSERT_TRUE(sim.running()) << "tle-sim ended: " << sim.err();
  ASSERT_TRUE(completed) << "no completion in time; state " << redis_.get("tle_auto:state").value_or("(none)")
                         << "\nactivity:\n"
                         << [&] {
                              std::string all;
                              for (const auto& e : testing::read_activity(redis_))
                                all += e.level + " " + e.message + "\n";
                              return all;
                            }();

  // A graceful stop: SIGINT ends the daemon with status 0 and "Done."; SIGTERM ends the simulator.
  daemon.signal(SIGINT);
  ASSERT_TRUE(daemon.wait(20s));
  EXPECT_EQ(daemon.exit_status(), 0);
  sim.signal(SIGTERM);
  ASSERT_TRUE(sim.wait(20s));
  EXPECT_EQ(sim.exit_status(), 0);
  EXPECT_FALSE(fs::exists(env_path)) << "sim.env is removed when the simulator stops";

  // The catalogue file: results per candidate.
  const json::Value catalogue = json::parse(slurp(catalogue_path().string()), "catalogue");
  const json::Value& claimed = object_of(catalogue, "61894");
  EXPECT_EQ(member(claimed, "tested"), "\"skip\"");
  EXPECT_FALSE(claimed.contains("success"));
  EXPECT_FALSE(claimed.contains("tx_count"));
  for (const char* norad_id : {"61895", "61896"}) {
    SCOPED_TRACE(norad_id);
    const json::Value& object = object_of(catalogue, norad_id);
    EXPECT_EQ(member(object, "tested"), "true");
    EXPECT_EQ(member(object, "success"), "false");
    ASSERT_TRUE(object.contains("tx_count"));
    EXPECT_GT(*object.find("tx_count")->to_int64(), 0) << "pings were sent during its pass";
    EXPECT_EQ(member(object, "rx_count"), "0");
  }
  const json::Value& ours = object_of(catalogue, "161897");
  EXPECT_EQ(member(ours, "tested"), "true");
  EXPECT_EQ(member(ours, "success"), "true");
  const long long tx = ours.find("tx_count")->to_int64().value_or(-1);
  const long long rx = ours.find("rx_count")->to_int64().value_or(-1);
  EXPECT_GT(rx, 0);
  EXPECT_LE(rx, tx);
  EXPECT_EQ(ours.find("TLE_LINE1")->as_string(), ours_.line1) << "the Alpha-5 line as Space-Track gave it";

  // The Redis records and flags.
  EXPECT_EQ(redis_.get("automation:running"), "0");
  EXPECT_EQ(redis_.get("ping:active"), "0");
  EXPECT_EQ(redis_.get("tle_auto:state"), "idle");
  EXPECT_FALSE(redis_.exists("tle_auto:current"));
  const auto previous = redis_.hgetall("tle_auto:previous");
  std::vector<std::string> fields;
  std::map<std::string, std::string> record;
  for (const auto& [field, value] : previous) {
    fields.push_back(field);
    record[field] = value;
  }
  std::sort(fields.begin(), fields.end());
  EXPECT_THAT(fields,
              ContainerEq(std::vector<std::string>{"completed_at", "norad_id", "passes_done", "rx_count",
                                                   "success", "tle_line1", "tle_line2", "tx_count"}));
  EXPECT_EQ(record["norad_id"], "161897");
  EXPECT_EQ(record["tle_line1"], ours_.line1) << "line 1 as picked, not as uploaded";
  EXPECT_EQ(record["tle_line2"], ours_.line2);
  EXPECT_EQ(record["passes_done"], "1");
  EXPECT_EQ(record["tx_count"], std::to_string(tx));
  EXPECT_EQ(record["rx_count"], std::to_string(rx));
  EXPECT_EQ(record["success"], "true");
  EXPECT_TRUE(std::regex_match(record["completed_at"],
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << record["completed_at"];

  // The activity log: the campaign's key entries in order, and no failure.
  const auto log = testing::read_activity(redis_);
  const auto missing = missing_in_order(
      log, {"TLE automation daemon started",
            "Automation started by operator",
            "Picked next object: NORAD 61894",
            "NORAD 61894 is no longer UNKNOWN (PAYLOAD), skipping",
            "Picked next object: NORAD 61895",
            "Updating HLX-4B with TLE for NORAD 61895 (LeafSpace ID: 10200)",
            "TLE confirmed on LeafSpace for NORAD 61895",
            "Finalizing NORAD 61895: success=False, passes=1",
            "Picked next object: NORAD 61896",
            "Finalizing NORAD 61896: success=False, passes=1",
            "Picked next object: NORAD 161897",
            "Updating HLX-4B with TLE for NORAD 161897 (LeafSpace ID: 10200)",
            "Ping counters reset",
            "TLE confirmed on LeafSpace for NORAD 161897",
            "Pass starting! Baseline TX=0, RX=0",
            "Ping sending ENABLED for pass",
            "Pass complete! This pass: TX=" + std::to_string(tx) + ", RX=" + std::to_string(rx),
            "Ping sending DISABLED (pass complete)",
            "NORAD 161897: Pass 1/1 complete. Running totals: TX=" + std::to_string(tx) +
                ", RX=" + std::to_string(rx),
            "Finalizing NORAD 161897: success=True, passes=1, TX=" + std::to_string(tx) +
                ", RX=" + std::to_string(rx),
            "Progress: 3/4 tested, 1 skipped, 0 remaining",
            "All objects have been tested! Automation complete.",
            "All objects have been tested. Automation complete!",
            "State -> idle",
            "Daemon shutting down (keyboard interrupt)"});
  EXPECT_EQ(missing, std::nullopt) << "activity entry missing or out of order: " << missing.value_or("");
  for (const auto& e : log) {
    EXPECT_NE(e.level, "error") << e.message;
    EXPECT_THAT(e.message, Not(HasSubstr("mismatch"))) << "the uploaded line counts as confirmed";
  }

  // The process log file under the scratch root.
  const std::string process_log = slurp((root() / "logs" / "tle_automation.log").string());
  EXPECT_THAT(process_log,
              AllOf(HasSubstr("Authenticated successfully with Space-Track"),
                    HasSubstr("Query failed for NORAD 61895: HTTP 500"),
                    HasSubstr("NORAD 61894: now PAYLOAD (CLAIMED)"), HasSubstr("NORAD 161897: still UNKNOWN"),
                    HasSubstr("Shutting down..."), Not(HasSubstr(ST_PASSWORD))));
  EXPECT_TRUE(process_log.size() >= 6 && process_log.compare(process_log.size() - 6, 6, "Done.\n") == 0)
      << "the last line is \"Done.\"";

  // What the simulator saw: the object whose query failed was still tested (with the lines the
  // catalogue held), the operator's satellite answered, and no secret was printed.
  const std::string sim_out = sim.out();
  EXPECT_THAT(sim_out,
              AllOf(HasSubstr("POST /api/tle/update serial=HLX-4B norad_id=61895 -> 200 success"),
                    HasSubstr("LeafSpace now holds the TLE of NORAD 161897 (ours"), HasSubstr("PING reply"),
                    Not(HasSubstr(ST_PASSWORD)), Not(HasSubstr("chocolatechip"))));

  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_LT(elapsed, 180s);
}

#else

TEST(DaemonCycle, NeedsTheSimulatorAndTheConsole) {
  GTEST_SKIP() << "tle-sim or tle-ctl is not built (TLE_BUILD_TOOLS=OFF or cpp-httplib missing)";
}

#endif

}  // namespace
}  // namespace tle
