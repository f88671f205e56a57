// tle-sim as a process: the ping plug-in it plays against a real redis-server, the Space-Track
// look-alike and the MCS with their injected faults, the pass schedule, the scenario checks, and
// the demo scenario. Requests are made over HTTPS with the CA the simulator creates.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "functions/tle_utils.hpp"
#include "platform/json_text.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;
using testing::read_env_file;
using testing::RedisServer;
using testing::slurp;
using testing::TempDir;
using testing::wait_for;
using testing::write_text;

#ifdef TLE_SIM_EXE

constexpr const char* PASSWORD = "pw-sim-7d21e4";

// Launch 2024-205, objects D (relabelled 161897, Alpha-5 "G1897"), A and B, as published.
constexpr const char* OURS_L1 = "1 G1897U 24205D   24321.49839365  .00014149  00000+0  77004-3 0  9996";
constexpr const char* OURS_L2 = "2 G1897  97.4740  33.5849 0014043 263.4165  96.5468 15.14471168   779";
constexpr const char* A_L1 = "1 61894U 24205A   24321.43243822  .00020396  00000+0  11077-2 0  9998";
constexpr const char* A_L2 = "2 61894  97.4762  33.5210 0013621 263.1688  96.7994 15.14469749   796";
constexpr const char* B_L1 = "1 61895U 24205B   24321.43309540  .00016192  00000+0  88598-3 0  9991";
constexpr const char* B_L2 = "2 61895  97.4744  33.5191 0013686 259.8520 100.1168 15.14253193   767";

std::string candidates_json() {
  return std::string(R"([
    {"norad_id": "161897", "ours": true, "tle": ["0 2024-205D", ")") +
         OURS_L1 + R"(", ")" + OURS_L2 + R"("]},
    {"norad_id": "61894", "object_type": "PAYLOAD", "tle": ["0 2024-205A", ")" +
         A_L1 + R"(", ")" + A_L2 + R"("]},
    {"norad_id": "61895", "tle": ["0 2024-205B", ")" +
         B_L1 + R"(", ")" + B_L2 + R"("]}
  ])";
}

// A scenario with the three candidates above; `extra` adds members ("faults": ..., "passes": ...).
std::string scenario_text(const std::string& extra) {
  return std::string(R"({
  "satellite_serial": "HLX-4B",
  "spacetrack": {"user": "sim-test", "password": ")") +
         PASSWORD + R"("},
  "ping": {"interval_s": 0.1, "reply_probability": 1.0, "seed": 7},
  "candidates": )" +
         candidates_json() + (extra.empty() ? "" : ",\n  " + extra) + "\n}\n";
}

// A member in its JSON text form; "(absent)" when the value is not an object or lacks it.
std::string member(const json::Value& object, const char* key) {
  const json::Value* value = object.find(key);
  return value == nullptr ? "(absent)" : json::dump_line(*value);
}

int port_of(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// A running simulator and HTTPS clients that trust its CA.
class SimTest : public ::testing::Test {
 protected:
  void start(const std::string& scenario) {
    write_text(dir_ / "scenario.json", scenario);
    sim_ = std::make_unique<Process>(
        TLE_SIM_EXE, std::vector<std::string>{"--scenario", (dir_ / "scenario.json").string(), "--state-dir",
                                              (dir_ / "state").string(), "--redis-host", "127.0.0.1",
                                              "--redis-port", std::to_string(redis_.port()), "--events",
                                              (dir_ / "events.jsonl").string()});
    const fs::path env_path = dir_ / "state" / "sim.env";
    ASSERT_TRUE(wait_for([&] { return fs::exists(env_path) || !sim_->running(); }, 30s));
    ASSERT_TRUE(fs::exists(env_path)) << sim_->out() << sim_->err();
    env_ = read_env_file(env_path.string());
    started_ = std::chrono::system_clock::now();
  }

  std::unique_ptr<httplib::SSLClient> client(const std::string& url_variable) {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port_of(env_.at(url_variable)));
    c->set_ca_cert_path(env_.at("SSL_CERT_FILE").c_str());
    c->enable_server_certificate_verification(true);
    return c;
  }

  // A client of the Space-Track look-alike with the session cookie of a login; null when the login
  // gave no cookie.
  std::unique_ptr<httplib::SSLClient> logged_in_spacetrack() {
    auto st = client("SPACETRACK_BASE_URL");
    auto session = st->Post("/ajaxauth/login", std::string("identity=sim-test&password=") + PASSWORD,
                            "application/x-www-form-urlencoded");
    if (!session || !session->has_header("Set-Cookie")) return nullptr;
    const std::string cookie = session->get_header_value("Set-Cookie");
    st->set_default_headers({{"Cookie", cookie.substr(0, cookie.find(';'))}});
    return st;
  }

  // POSTs a JSON body to the MCS; returns the status and the parsed reply (null when not JSON).
  std::pair<int, json::Value> mcs_post(const std::string& path, const std::string& body) {
    auto result = client("TLE_SIM_MCS_URL")->Post(path.c_str(), body, "application/json");
    if (!result) return {0, json::Value()};
    try {
      return {result->status, json::parse(result->body, "reply")};
    } catch (const std::exception&) {
      return {result->status, json::Value()};
    }
  }

  void update_and_push(const std::string& norad_id, bool push = true) {
    mcs_post(
        "/api/tle/update",
        R"({"satellite_serial": "HLX-4B", "tle": "HLX-4B\nline1\nline2", "norad_id": ")" + norad_id + "\"}");
    if (push) mcs_post("/api/tle/push", R"({"satellite_serial": "HLX-4B"})");
  }

  long long counter(const std::string& key) {
    const auto value = redis_.get(key);
    return value ? std::stoll(*value) : 0;
  }

  // True when `key` grows by at least `by` within the timeout.
  bool grows(const std::string& key, long long by = 3) {
    const long long from = counter(key);
    return wait_for([&] { return counter(key) >= from + by; }, 5s);
  }

  // The GETs Redis has answered: with pinging off, each of the plug-in's ticks reads ping:active
  // once and sends nothing else.
  long long gets() {
    const auto calls = redis_.command_calls();
    const auto it = calls.find("get");
    return it == calls.end() ? 0 : it->second;
  }

  // With pinging off: true when `key` does not change over three of the plug-in's ticks. A tick in
  // progress when it is called (it may have read "1" just before) ends before the first GET after
  // the call, so the count is taken from there.
  bool unchanged_over_ticks(const std::string& key) {
    const long long before = gets();
    if (!wait_for([&] { return gets() > before; }, 5s)) return false;
    const long long from = counter(key);
    const long long ticks = gets();  // the GET of `counter` included
    if (!wait_for([&] { return gets() >= ticks + 3; }, 5s)) return false;
    return counter(key) == from;
  }

  // With pinging on: true when no reply comes over three pings (the scenarios reply with
  // probability 1 to our TLE). The ping in progress when it is called is let finish first: the one
  // after it began once it had ended.
  bool no_reply_over_pings() {
    const long long tx = counter("ping_tx");
    if (!wait_for([&] { return counter("ping_tx") >= tx + 2; }, 5s)) return false;
    const long long from = counter("ping_rx");
    const long long pinged = counter("ping_tx");
    if (!wait_for([&] { return counter("ping_tx") >= pinged + 3; }, 5s)) return false;
    return counter("ping_rx") == from;
  }

  // The simulator's event lines so far (a line being written, without its line break yet, is not
  // one).
  std::vector<json::Value> events() {
    std::vector<json::Value> lines;
    const std::string text = slurp((dir_ / "events.jsonl").string());
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(json::parse(text.substr(start, end - start), "event line"));
    }
    return lines;
  }

  TempDir dir_;
  RedisServer redis_;
  std::unique_ptr<Process> sim_;
  std::map<std::string, std::string> env_;
  std::chrono::system_clock::time_point started_;
};

TEST_F(SimTest, PingsOnlyWhilePingActiveAndRepliesOnlyWhileLeafSpaceHoldsOurPushedUpdate) {
  // The first update is answered late (and accepted), the second refused.
  start(scenario_text(R"("faults": {"mcs": [{"endpoint": "update", "delay_ms": 200},
                                          {"endpoint": "update", "refuse": "Satellite busy"}]})"));

  EXPECT_TRUE(unchanged_over_ticks("ping_tx")) << "ping:active absent: no pings";
  redis_.set("ping:active", "0");
  EXPECT_TRUE(unchanged_over_ticks("ping_tx")) << "ping:active \"0\": no pings";
  redis_.set("ping:active", "true");
  EXPECT_TRUE(unchanged_over_ticks("ping_tx")) << "only \"1\" switches pinging on";

  redis_.set("ping:active", "1");
  EXPECT_TRUE(grows("ping_tx"));
  EXPECT_TRUE(no_reply_over_pings()) << "nothing pushed yet: silence";

  update_and_push("61895");
  EXPECT_TRUE(grows("ping_tx"));
  EXPECT_TRUE(no_reply_over_pings()) << "another candidate's TLE on LeafSpace: silence";

  // Refused: the push that follows hands LeafSpace the stored TLE of 61895 again.
  update_and_push("161897");
  EXPECT_TRUE(no_reply_over_pings()) << "a refused update does not count";

  update_and_push("161897");
  EXPECT_TRUE(grows("ping_rx")) << "our TLE on LeafSpace: replies (probability 1)";

  update_and_push("61895");
  EXPECT_TRUE(grows("ping_tx"));
  EXPECT_TRUE(no_reply_over_pings()) << "another candidate's TLE pushed: silence";

  update_and_push("161897", /*push=*/false);
  EXPECT_TRUE(no_reply_over_pings()) << "stored but not pushed: LeafSpace still holds the other TLE";
  mcs_post("/api/tle/push", R"({"satellite_serial": "HLX-4B"})");
  EXPECT_TRUE(grows("ping_rx"));

  redis_.set("ping:active", "0");
  EXPECT_TRUE(unchanged_over_ticks("ping_tx"));
  EXPECT_TRUE(unchanged_over_ticks("ping_rx"));
  EXPECT_LE(counter("ping_rx"), counter("ping_tx"));

  // The counters are only ever raised: a reset by the daemon is counted on from 0.
  redis_.set("ping_tx", "0");
  redis_.set("ping_rx", "0");
  redis_.set("ping:active", "1");
  EXPECT_TRUE(grows("ping_rx"));
  EXPECT_LT(counter("ping_tx"), 100);

  sim_->signal(SIGINT);
  ASSERT_TRUE(sim_->wait(10s));
  EXPECT_EQ(sim_->exit_status(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "state" / "sim.env"));
  const std::string out = sim_->out();
  EXPECT_THAT(out, AllOf(HasSubstr("fault for POST /api/tle/update #1: normal reply, 200 ms late"),
                         HasSubstr("fault for POST /api/tle/update #2: refused: Satellite busy"),
                         HasSubstr("LeafSpace now holds the TLE of NORAD 161897 (ours"),
                         HasSubstr("LeafSpace now holds the TLE of NORAD 61895 (not ours)"),
                         HasSubstr("PING reply"), HasSubstr("PING no reply"), HasSubstr("pinging stopped")));
}

// The event file: every request with its number (as the faults count them), every fault applied
// as the scenario gave it, and every ping with the counters as it left them and the pass whose
// window holds it, the same pass the MCS lists. Nothing secret.
TEST_F(SimTest, EventsTellRequestsFaultsAndPingsAsData) {
  start(scenario_text(R"("passes": {"first_aos_s": 1, "interval_s": 2, "duration_s": 1, "count": 3},
  "faults": {"mcs": [{"endpoint": "update", "delay_ms": 200}, {"endpoint": "update", "refuse": "Satellite busy"}],
             "spacetrack": {"queries": [{"status": 500}]}})"));
  update_and_push("61895");
  update_and_push("161897", /*push=*/false);
  auto st = logged_in_spacetrack();
  ASSERT_TRUE(st) << "the look-alike refused the login";
  auto failing =
      st->Get("/basicspacedata/query/class/gp/NORAD_CAT_ID/161897/orderby/EPOCH%20desc/limit/1/format/json");
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->status, 500);

  // The passes the MCS lists now, then pings across at least one of their LOS.
  auto listed = client("TLE_SIM_MCS_URL")->Get("/api/passes/upcoming?satellite_serial=HLX-4B");
  ASSERT_TRUE(listed && listed->status == 200);
  std::vector<std::pair<std::string, double>> los;                  // pass id, LOS in Unix seconds
  const json::Value listing = json::parse(listed->body, "passes");  // kept alive across the loop
  for (const auto& pass : listing.find("data")->find("passes")->as_array()) {
    std::tm parts{};
    std::istringstream(pass.find("los")->as_string()) >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    los.emplace_back(pass.find("id")->as_string(), static_cast<double>(::timegm(&parts)));
  }
  ASSERT_EQ(los.size(), 3u);
  redis_.set("ping:active", "1");
  const auto windows_pinged = [&] {
    std::set<std::string> ids;
    for (const auto& line : events()) {
      if (member(line, "kind") == "\"ping\"") ids.insert(member(line, "pass_id"));
    }
    return ids.size();
  };
  ASSERT_TRUE(wait_for([&] { return windows_pinged() >= 2; }, 10s));
  redis_.set("ping:active", "0");
  ASSERT_TRUE(unchanged_over_ticks("ping_tx"));
  const long long pinged = counter("ping_tx");
  sim_->signal(SIGINT);
  ASSERT_TRUE(sim_->wait(10s));

  const std::vector<json::Value> lines = events();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(member(lines.front(), "kind"), "\"ready\"");
  EXPECT_EQ(member(lines.front(), "ours"), "\"161897\"");
  const auto of_kind = [&](const char* kind) {
    std::vector<json::Value> found;
    for (const auto& line : lines) {
      if (member(line, "kind") == std::string("\"") + kind + "\"") found.push_back(line);
    }
    return found;
  };
  const auto faults = of_kind("fault");
  ASSERT_EQ(faults.size(), 3u);
  const auto fault_text = [&](const json::Value& f) {
    return member(f, "service") + " " + member(f, "path") + " " + member(f, "request") + " " +
           member(f, "fault");
  };
  EXPECT_EQ(fault_text(faults[0]), R"("mcs" "/api/tle/update" 1 {"delay_ms": 200})");
  EXPECT_EQ(fault_text(faults[1]), R"("mcs" "/api/tle/update" 2 {"refuse": "Satellite busy"})");
  EXPECT_EQ(
      fault_text(faults[2]),
      R"("spacetrack" "/basicspacedata/query/class/gp/NORAD_CAT_ID/161897/orderby/EPOCH desc/limit/1/format/json" 1 {"status": 500})");

  std::vector<json::Value> updates, pushes;
  for (const auto& line : of_kind("mcs")) {
    if (member(line, "path") == "\"/api/tle/update\"") updates.push_back(line);
    if (member(line, "path") == "\"/api/tle/push\"") pushes.push_back(line);
  }
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(member(updates[0], "request") + member(updates[0], "status") + member(updates[0], "success") +
                member(updates[0], "norad_id"),
            R"(1200true"61895")");
  EXPECT_GE(updates[0].find("at")->as_double() - updates[0].find("arrived")->as_double(), 0.19)
      << "200 ms late";
  EXPECT_EQ(member(updates[1], "request") + member(updates[1], "success") + member(updates[1], "norad_id"),
            R"(2false"161897")");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(member(pushes[0], "leafspace_holds"), "\"61895\"");

  const auto requests = of_kind("spacetrack");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(member(requests[0], "request") + member(requests[0], "status"), R"("login"200)");
  EXPECT_EQ(member(requests[1], "request") + member(requests[1], "query") + member(requests[1], "status"),
            R"("query"1500)");

  // Each ping once, in order, with the counters as Redis answered; in the window of the pass the
  // MCS listed whose LOS comes first after it, the seconds since the LOS before it told.
  const auto pings = of_kind("ping");
  ASSERT_EQ(static_cast<long long>(pings.size()), pinged);
  std::set<std::string> windows;
  for (std::size_t i = 0; i < pings.size(); ++i) {
    const json::Value& p = pings[i];
    SCOPED_TRACE(json::dump_line(p));
    EXPECT_EQ(member(p, "norad_id") + member(p, "outcome") + member(p, "rx"), R"("61895""no_reply"0)");
    EXPECT_EQ(p.find("tx")->to_int64(), static_cast<long long>(i + 1));
    const double at = p.find("at")->as_double();
    const auto window =
        std::find_if(los.begin(), los.end(), [&](const auto& pass) { return pass.second > at; });
    if (window == los.end()) continue;  // after the listed passes
    EXPECT_EQ(member(p, "pass_id"), "\"" + window->first + "\"");
    windows.insert(window->first);
    if (window != los.begin()) {
      EXPECT_NEAR(p.find("since_los_s")->as_double(), at - (window - 1)->second, 0.002);
    }
  }
  EXPECT_GE(windows.size(), 2u) << "the pings crossed a LOS";
  const auto switches = of_kind("pinging");
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(member(switches[0], "active") + member(switches[1], "active"), "truefalse");
  EXPECT_LE(switches[0].find("at")->as_double(), pings.front().find("at")->as_double());
  EXPECT_GE(switches[1].find("at")->as_double(), pings.back().find("at")->as_double());
  EXPECT_THAT(slurp((dir_ / "events.jsonl").string()), Not(HasSubstr(PASSWORD)));
}

TEST_F(SimTest, SpaceTrackAnswersRecordsShapedLikeTheRealServiceWithItsFaults) {
  start(scenario_text(
      R"("faults": {"spacetrack": {"query_errors": {"61895": 503}, "expire_sessions_after_queries": 3}})"));
  EXPECT_EQ(env_.at("SPACETRACK_USER"), "sim-test");
  EXPECT_EQ(env_.at("SPACETRACK_PASS"), PASSWORD);
  EXPECT_EQ(fs::status(dir_ / "state" / "sim.env").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto st = client("SPACETRACK_BASE_URL");
  const auto query = [&](const std::string& norad_id) {
    return st->Get(("/basicspacedata/query/class/gp/NORAD_CAT_ID/" + norad_id +
                    "/orderby/EPOCH%20desc/limit/1/format/json")
                       .c_str());
  };
  const auto login = [&](const std::string& password) {
    return st->Post("/ajaxauth/login", "identity=sim-test&password=" + password,
                    "application/x-www-form-urlencoded");
  };

  auto refused = login("wrong");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_header("Set-Cookie"));
  auto not_logged_in = query("161897");
  ASSERT_TRUE(not_logged_in);
  EXPECT_EQ(not_logged_in->status, 401);

  auto accepted = login(PASSWORD);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(accepted->has_header("Set-Cookie"));
  const std::string cookie = accepted->get_header_value("Set-Cookie");
  st->set_default_headers({{"Cookie", cookie.substr(0, cookie.find(';'))}});

  // Query 2: every value a text but DECAY_DATE, EPOCH without a zone, from element line 1.
  auto ours = query("161897");
  ASSERT_TRUE(ours);
  ASSERT_EQ(ours->status, 200);
  const json::Value records = json::parse(ours->body, "gp reply");
  ASSERT_TRUE(records.is_array());
  ASSERT_EQ(records.as_array().size(), 1u);
  const json::Value& record = records.as_array()[0];
  for (const auto& [name, value] : record.as_object()) {
    if (name == "DECAY_DATE") {
      EXPECT_TRUE(value.is_null());
    } else {
      EXPECT_TRUE(value.is_string()) << name << " is " << value.type_name();
    }
  }
  EXPECT_EQ(record.find("NORAD_CAT_ID")->as_string(), "161897");
  EXPECT_EQ(record.find("OBJECT_TYPE")->as_string(), "UNKNOWN");
  EXPECT_EQ(record.find("TLE_LINE0")->as_string(), "0 2024-205D");
  EXPECT_EQ(record.find("TLE_LINE1")->as_string(), OURS_L1);
  EXPECT_EQ(record.find("TLE_LINE2")->as_string(), OURS_L2);
  // Day 321.49839365 of 2024: 16 November, 0.49839365 * 86400 s = 11:57:41.211360.
  EXPECT_EQ(record.find("EPOCH")->as_string(), "2024-11-16T11:57:41.211360");

  // Query 3: the injected error status.
  auto failing = query("61895");
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->status, 503);

  // Query 4 (the unauthenticated one counts too): the session has expired; a new login gives a
  // session that works again.
  auto expired = query("61894");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 401);
  auto again = login(PASSWORD);
  ASSERT_TRUE(again && again->has_header("Set-Cookie"));
  const std::string renewed = again->get_header_value("Set-Cookie");
  st->set_default_headers({{"Cookie", renewed.substr(0, renewed.find(';'))}});
  auto claimed = query("61894");
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->status, 200);
  EXPECT_EQ(json::parse(claimed->body, "gp reply").as_array()[0].find("OBJECT_TYPE")->as_string(), "PAYLOAD");

  sim_->signal(SIGTERM);
  ASSERT_TRUE(sim_->wait(10s));
  EXPECT_EQ(sim_->exit_status(), 0);
  const std::string out = sim_->out();
  const std::string cookie_value =
      cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  EXPECT_THAT(out, AllOf(HasSubstr("POST /ajaxauth/login identity=sim-test -> 200 login refused"),
                         HasSubstr("-> 200 session issued"), HasSubstr("-> 401 not logged in"),
                         HasSubstr("fault: session expiry after 3 queries"), Not(HasSubstr(PASSWORD)),
                         Not(HasSubstr(cookie_value)), Not(HasSubstr("wrong"))));
}

// Query faults take the gp queries in turn, a spacer letting queries through; an answer sent late
// names when its request arrived, so that a request rate can be judged from the lines.
TEST_F(SimTest, SpaceTrackQueryFaultsTakeTheirTurns) {
  start(scenario_text(R"("faults": {"spacetrack": {"queries": [{"delay_ms": 1, "times": 2}, {"status": 500},
      {"broken": "html"}, {"delay_ms": 1200}]}})"));
  auto st = logged_in_spacetrack();
  ASSERT_TRUE(st) << "the look-alike refused the login";
  const auto query = [&] {
    const auto sent = std::chrono::steady_clock::now();
    auto reply = st->Get(
        "/basicspacedata/query/class/gp/NORAD_CAT_ID/161897/orderby/EPOCH%20desc/limit/1/format/json");
    return std::make_tuple(reply ? reply->status : 0, reply ? reply->body : std::string(),
                           std::chrono::steady_clock::now() - sent);
  };
  struct Expected {
    int status;
    bool record;  // the normal gp record
    bool late;
  };
  const std::vector<Expected> expected = {{200, true, false},  {200, true, false}, {500, false, false},
                                          {200, false, false}, {200, true, true},  {200, true, false}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("query " + std::to_string(i + 1));
    const auto [status, body, took] = query();
    EXPECT_EQ(status, expected[i].status);
    EXPECT_EQ(body.find("\"NORAD_CAT_ID\": \"161897\"") != std::string::npos, expected[i].record) << body;
    EXPECT_EQ(took >= 1200ms, expected[i].late);
  }
  sim_->signal(SIGTERM);
  ASSERT_TRUE(sim_->wait(10s));
  EXPECT_THAT(sim_->out(), AllOf(HasSubstr("fault for query #3: HTTP 500"),
                                 HasSubstr("fault for query #4: broken reply (html)"),
                                 HasSubstr("fault for query #5: normal reply, 1200 ms late"),
                                 ContainsRegex(R"(\(arrived [0-9:.]+\) -> 200 NORAD 161897)"),
                                 Not(HasSubstr("fault for query #6"))));
}

TEST_F(SimTest, McsPassesFollowTheWallClockAndFaultsTakeTheirTurns) {
  start(scenario_text(R"("passes": {"first_aos_s": 4, "interval_s": 20, "duration_s": 8, "count": 3,
              "ground_stations": ["GS-1", "GS-2"]},
  "faults": {"mcs": [
    {"endpoint": "passes", "times": 1, "status": 503, "body": "<html>Service Unavailable</html>", "content_type": "text/html"},
    {"endpoint": "confirm", "times": 2, "broken": "truncated"},
    {"endpoint": "push", "delay_ms": 700},
    {"endpoint": "push", "refuse": "LeafSpace link down"}
  ]})"));
  auto mcs = client("TLE_SIM_MCS_URL");

  auto unavailable = mcs->Get("/api/passes/upcoming?satellite_serial=HLX-4B");
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->status, 503);
  EXPECT_EQ(unavailable->body, "<html>Service Unavailable</html>");

  auto listed = mcs->Get("/api/passes/upcoming?satellite_serial=HLX-4B");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200);
  const json::Value reply = json::parse(listed->body, "passes");
  const json::Array& passes = reply.find("data")->find("passes")->as_array();
  ASSERT_EQ(passes.size(), 3u);
  const std::regex utc_z(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  std::vector<std::chrono::system_clock::time_point> aos;
  for (const auto& pass : passes) {
    const std::string a = pass.find("aos")->as_string();
    const std::string l = pass.find("los")->as_string();
    ASSERT_TRUE(std::regex_match(a, utc_z)) << a;
    ASSERT_TRUE(std::regex_match(l, utc_z)) << l;
    std::tm parts{};
    std::istringstream(a) >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    aos.push_back(std::chrono::system_clock::from_time_t(::timegm(&parts)));
    std::tm los_parts{};
    std::istringstream(l) >> std::get_time(&los_parts, "%Y-%m-%dT%H:%M:%S");
    EXPECT_EQ(::timegm(&los_parts) - ::timegm(&parts), 8) << "duration";
  }
  EXPECT_EQ(passes[0].find("ground_station_id")->as_string(), "GS-1");
  EXPECT_EQ(passes[1].find("ground_station_id")->as_string(), "GS-2");
  EXPECT_EQ(passes[2].find("ground_station_id")->as_string(), "GS-1");
  EXPECT_EQ(aos[1] - aos[0], 20s);
  EXPECT_EQ(aos[2] - aos[1], 20s);
  // The first AOS lies 4 s after the simulator's start (taken to the whole second).
  EXPECT_GT(aos[0], started_ - 2s);
  EXPECT_LT(aos[0], started_ + 5s);

  for (int i = 0; i < 2; ++i) {
    auto broken = mcs->Get("/api/tle/confirm?satellite_serial=HLX-4B");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 200);
    EXPECT_THROW(json::parse(broken->body, "confirm"), json::ParseError);
  }

  update_and_push("161897", /*push=*/false);
  const auto before = std::chrono::steady_clock::now();
  const auto [late_status, late] = mcs_post("/api/tle/push", R"({"satellite_serial": "HLX-4B"})");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 650ms) << "the normal reply, late";
  EXPECT_EQ(late_status, 200);
  EXPECT_EQ(member(late, "success"), "true");
  const auto [refused_status, refused] = mcs_post("/api/tle/push", R"({"satellite_serial": "HLX-4B"})");
  EXPECT_EQ(refused_status, 200);
  EXPECT_EQ(member(refused, "success"), "false");
  EXPECT_EQ(member(refused, "error"), "\"LeafSpace link down\"");

  // Faults used up: the normal answers.
  auto confirmed = mcs->Get("/api/tle/confirm?satellite_serial=HLX-4B");
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(json::parse(confirmed->body, "confirm").find("tle")->find("line1")->as_string(), "line1");
}

// Scenarios the simulator refuses, with the message that says why (exit status 2).
TEST(SimScenario, RefusesBrokenScenariosNamingTheFault) {
  const std::string bad_check_digit = std::string(OURS_L1).substr(0, 68) + "0";
  const std::string five_digit_field = std::string(OURS_L1).replace(2, 5, "61897");
  struct Case {
    const char* name;
    std::string scenario;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"check digit",
       R"({"candidates": [{"norad_id": "161897", "tle": ["0 X", ")" + bad_check_digit + R"(", ")" + OURS_L2 +
           R"("]}]})",
       "candidates[0].tle: line 1 has check digit 0, expected 6"},
      {"catalogue field",
       R"({"candidates": [{"norad_id": "161897", "tle": ["0 X", ")" + fix_tle_checksum(five_digit_field) +
           R"(", ")" + OURS_L2 + R"("]}]})",
       "line 1 carries \"61897\" in columns 3 to 7, expected \"G1897\" for NORAD 161897"},
      {"unknown member",
       R"({"candidates": )" + candidates_json() +
           R"(, "faults": {"mcs": [{"endpoint": "push", "dely_ms": 5}]}})",
       "faults.mcs[0].dely_ms: unknown member"},
      {"two ours",
       R"({"candidates": [{"norad_id": "61894", "ours": true, "tle": ["0 A", ")" + std::string(A_L1) +
           R"(", ")" + A_L2 + R"("]}, {"norad_id": "61895", "ours": true, "tle": ["0 B", ")" + B_L1 +
           R"(", ")" + B_L2 + R"("]}]})",
       "candidates[1]: only one candidate can be ours"},
      {"pass longer than interval",
       R"({"passes": {"interval_s": 10, "duration_s": 10}, "candidates": )" + candidates_json() + "}",
       "passes: duration_s must be shorter than interval_s"},
      {"unknown endpoint",
       R"({"candidates": )" + candidates_json() +
           R"(, "faults": {"mcs": [{"endpoint": "reboot", "status": 500}]}})",
       "faults.mcs[0]: endpoint \"reboot\" is not one of"},
      {"query error for no candidate",
       R"({"candidates": )" + candidates_json() +
           R"(, "faults": {"spacetrack": {"query_errors": {"99999": 500}}}})",
       "faults.spacetrack.query_errors.99999: no candidate has this NORAD ID"},
      {"query fault with an endpoint",
       R"({"candidates": )" + candidates_json() +
           R"(, "faults": {"spacetrack": {"queries": [{"endpoint": "push", "status": 500}]}}})",
       "faults.spacetrack.queries[0].endpoint: unknown member"},
      {"not JSON", "{\"candidates\": [", "scenario scenario.json: line 1"},
      {"beam stations listed twice",
       R"({"passes": {"ground_stations": ["A"]}, "beam": {"ground_stations": [{"id": "A", "lat_deg": 1,
           "lon_deg": 2, "half_angle_deg": 1}]}, "candidates": )" +
           candidates_json() + "}",
       "beam: with beam, the ground stations are listed in beam.ground_stations, not in passes"},
      {"beam without a half-angle",
       R"({"beam": {"ground_stations": [{"id": "A", "lat_deg": 1, "lon_deg": 2}]}, "candidates": )" +
           candidates_json() + "}",
       "beam.ground_stations[0]: half_angle_deg must be above 0 and at most 90"},
      {"beam station off the earth",
       R"({"beam": {"ground_stations": [{"id": "A", "lat_deg": 91, "lon_deg": 2, "half_angle_deg": 1}]},
           "candidates": )" +
           candidates_json() + "}",
       "beam.ground_stations[0]: lat_deg must be a latitude from -90 to 90"},
      {"epochs moved too far", R"({"days_since_epoch": 45, "candidates": )" + candidates_json() + "}",
       "days_since_epoch must be from 0 to 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "scenario.json", c.scenario);
    const auto result = testing::run_process(TLE_SIM_EXE, {"--scenario", (dir / "scenario.json").string(),
                                                           "--write-catalogue", (dir / "out.json").string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(dir / "out.json"));
  }
}

// Replies by geometry: passes of 1 s every 2 s, each replaying a real pass of the held orbit over
// its station; our satellite's own orbit held: the antenna points at it; its twin's (~10 km away,
// under a 1.6-degree beam): still answered; a far object's (hundreds of km): silence.
TEST_F(SimTest, BeamRepliesFollowTheGeometryOfTheHeldOrbit) {
  const fs::path scenario = fs::path(TLE_SOURCE_DIR) / "tools/tle-sim/scenarios/near_twin.json";
  json::Value text = json::parse(slurp(scenario.string()), "near_twin.json");
  json::Value ping = json::Value::object();
  ping.set("interval_s", 0.05);
  ping.set("reply_probability", 1.0);
  ping.set("seed", 11);
  text.set("ping", ping);
  json::Value passes = json::Value::object();
  passes.set("first_aos_s", 0);
  passes.set("interval_s", 2);
  passes.set("duration_s", 1);
  text.set("passes", passes);
  text.as_object().erase(std::remove_if(text.as_object().begin(), text.as_object().end(),
                                        [](const json::Member& m) { return m.first == "faults"; }),
                         text.as_object().end());
  write_text(dir_ / "beam.json", json::dump_indented(text));
  const auto written = testing::run_process(TLE_SIM_EXE, {"--scenario", (dir_ / "beam.json").string(),
                                                          "--write-catalogue", (dir_ / "cat.json").string()});
  ASSERT_EQ(written.status, 0) << written.err;
  // The sets as the simulator serves them: moved to a day before now.
  std::map<std::string, std::pair<std::string, std::string>> lines;
  const json::Value catalogue = json::parse(slurp((dir_ / "cat.json").string()), "cat");
  for (const auto& o : catalogue.as_array()) {
    lines[o.find("NORAD_CAT_ID")->as_string()] = {o.find("TLE_LINE1")->as_string(),
                                                  o.find("TLE_LINE2")->as_string()};
  }
  ASSERT_EQ(lines.count("61899"), 1u);
  EXPECT_THAT(lines["61899"].first, Not(HasSubstr(" 24321.")));  // no longer the 2024 epoch

  start(slurp((dir_ / "beam.json").string()));
  const auto upload = [&](const std::string& norad_id) {
    const auto& [l1, l2] = lines[norad_id];
    json::Value body = json::Value::object();
    body.set("satellite_serial", "HLX-4B");
    body.set("tle", "HLX-4B\n" + l1 + "\n" + l2);
    body.set("norad_id", norad_id);
    ASSERT_EQ(mcs_post("/api/tle/update", json::dump_line(body)).first, 200);
    ASSERT_EQ(mcs_post("/api/tle/push", R"({"satellite_serial": "HLX-4B"})").first, 200);
  };
  redis_.set("ping:active", "1");
  upload("61899");
  EXPECT_TRUE(grows("ping_rx")) << "our own orbit in the beam";
  upload("61895");
  // A ping in progress may still count: the one after it began once it had ended.
  const long long pinged = counter("ping_tx");
  ASSERT_TRUE(wait_for([&] { return counter("ping_tx") >= pinged + 2; }, 5s));
  const long long rx = counter("ping_rx");
  const long long tx = counter("ping_tx");
  EXPECT_TRUE(wait_for([&] { return counter("ping_tx") >= tx + 50; }, 10s)) << "pings over two passes";
  EXPECT_EQ(counter("ping_rx"), rx) << "the antenna follows a far orbit: silence";
  upload("61901");
  EXPECT_TRUE(grows("ping_rx")) << "the near twin's orbit keeps ours in the beam";

  sim_->signal(SIGINT);
  ASSERT_TRUE(sim_->wait(10s));
  const std::string out = sim_->out();
  EXPECT_THAT(
      out,
      AllOf(
          HasSubstr("replies by geometry"), HasSubstr("(the beam decides who answers)"),
          HasSubstr("between passes"),
          ContainsRegex(
              R"(reply +tx=[0-9]+ rx=[0-9]+ \(NORAD 61899; SIM-[0-9]+ LS-[A-Z]+-[0-9]: ours 0\.00 deg off the axis)"),
          ContainsRegex(
              R"(NORAD 61895; SIM-[0-9]+ LS-[A-Z]+-[0-9]: ours [1-9][0-9.]* deg off the axis .*reply chance 0\.00)"),
          ContainsRegex(
              R"(reply +tx=[0-9]+ rx=[0-9]+ \(NORAD 61901; SIM-[0-9]+ LS-[A-Z]+-[0-9]: ours 0\.[0-9]+ deg off)")));
}

// The demo's scenario: six or more real element sets, one claimed, one ours, six-digit numbers in
// Alpha-5; its catalogue holds lines the daemon can rewrite.
TEST(SimScenario, DemoScenarioGivesACatalogueOfValidLaunchObjects) {
  TempDir dir;
  const fs::path scenario = fs::path(TLE_SOURCE_DIR) / "tools/tle-sim/scenarios/demo.json";
  const auto result = testing::run_process(TLE_SIM_EXE, {"--scenario", scenario.string(), "--write-catalogue",
                                                         (dir / "all_objects.json").string()});
  ASSERT_EQ(result.status, 0) << result.err;

  const json::Value demo = json::parse(slurp(scenario.string()), "demo.json");
  int ours = 0;
  int claimed = 0;
  for (const auto& c : demo.find("candidates")->as_array()) {
    if (c.find("ours") != nullptr && c.find("ours")->as_bool()) ++ours;
    if (c.find("object_type") != nullptr && c.find("object_type")->as_string() != "UNKNOWN") ++claimed;
  }
  EXPECT_EQ(ours, 1);
  EXPECT_GE(claimed, 1);

  const json::Value catalogue = json::parse(slurp((dir / "all_objects.json").string()), "catalogue");
  ASSERT_GE(catalogue.as_array().size(), 6u);
  int six_digit = 0;
  for (const auto& object : catalogue.as_array()) {
    const std::string norad_id = object.find("NORAD_CAT_ID")->as_string();
    SCOPED_TRACE(norad_id);
    if (norad_id.size() == 6) ++six_digit;
    for (const char* field : {"TLE_LINE1", "TLE_LINE2"}) {
      const std::string line = object.find(field)->as_string();
      ASSERT_EQ(line.size(), 69u);
      EXPECT_EQ(line[68] - '0', calculate_tle_checksum(line));
      EXPECT_EQ(decode_catalog_number(std::string_view(line).substr(2, 5)), std::stoll(norad_id));
    }
  }
  EXPECT_GE(six_digit, 1);
}

#else

TEST(SimTest, NeedsTheSimulator) {
  GTEST_SKIP() << "tle-sim is not built (TLE_BUILD_TOOLS=OFF or cpp-httplib missing)";
}

#endif

}  // namespace
}  // namespace tle
