// The real daemon under faults: Redis restarted under it, SIGKILL in the middle of catalogue saves,
// services answering garbage, HTML, error statuses, 10 MB bodies or stalling mid-body, the
// catalogue edited by hand between turns, and operators writing garbage into the keys it reads.
// Every test ends by checking that the catalogue file and the Redis records hold nothing lost or
// corrupted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_mcs_service.hpp"
#include "fakes/fake_spacetrack_service.hpp"
#include "functions/tle_utils.hpp"
#include "platform/json_text.hpp"
#include "platform/redis_connection.hpp"
#include "platform/timestamps.hpp"
#include "support/activity_log.hpp"
#include "support/helpers.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeMcsService;
using testing::FakeReply;
using testing::FakeSpaceTrackObject;
using testing::FakeSpaceTrackService;
using testing::Process;
using testing::ProcessOptions;
using testing::RedisServer;
using testing::RedisServerOptions;
using testing::slurp;
using testing::wait_for;

constexpr const char* kExe = TLE_AUTOMATION_EXE;

using testing::contains;

// ---------------------------------------------------------------------------------------------
// Objects of one launch, with the newest element lines Space-Track holds for them.

struct Candidate {
  std::string id;
  std::string name;
  std::string line1;
  std::string line2;
};

const std::vector<Candidate>& launch_objects() {
  static const std::vector<Candidate> objects = {
      {"61894", "2024-205A", "1 61894U 24205A   24321.43243822  .00020396  00000+0  11077-2 0  9998",
       "2 61894  97.4762  33.5210 0013621 263.1688  96.7994 15.14469749   796"},
      {"61895", "2024-205B", "1 61895U 24205B   24321.43309540  .00016192  00000+0  88598-3 0  9991",
       "2 61895  97.4744  33.5191 0013686 259.8520 100.1168 15.14253193   767"},
      {"161896", "2024-205C", "1 G1896U 24205C   24321.49856040  .00020347  00000+0  11055-2 0  9994",
       "2 G1896  97.4750  33.5850 0013419 262.8998  97.0708 15.14457854   773"},
      {"161897", "2024-205D", "1 G1897U 24205D   24321.49839365  .00014149  00000+0  77004-3 0  9996",
       "2 G1897  97.4740  33.5849 0014043 263.4165  96.5468 15.14471168   779"},
      {"61898", "2024-205E", "1 61898U 24205E   24321.49830135  .00020383  00000+0  11050-2 0  9994",
       "2 61898  97.4747  33.5852 0013705 263.7380  96.2291 15.14532090   776"},
  };
  return objects;
}

const Candidate& object(std::size_t i) {
  return launch_objects().at(i);
}

// The same element set three days older: what the catalogue held before Space-Track was asked.
std::string older(const std::string& line1) {
  std::string line = line1;
  line.replace(18, 5, "24318");
  return fix_tle_checksum(line);
}

// A test object as the catalogue holds it before the campaign: Space-Track's fields, older element
// lines, and fields of the operator's own that the daemon must carry along untouched.
json::Value catalogue_entry(const Candidate& c) {
  return json::Value(json::Object{
      {"NORAD_CAT_ID", c.id},
      {"OBJECT_NAME", c.name},
      {"TLE_LINE0", "0 " + c.name},
      {"TLE_LINE1", older(c.line1)},
      {"TLE_LINE2", c.line2},
      {"RCS_SIZE", nullptr},
      {"PERIOD", 94.62},
      {"APOGEE", 512},
      {"LAUNCH",
       json::Value(json::Object{{"site", "AFETR"}, {"pieces", json::Value(json::Array{1, 2.5, "C"})}})},
      {"remark", "d\xC3\xA9j\xC3\xA0 vu \xE2\x9C\x93 \"quoted\"\n"},
      {"GP_ID", json::Integer{"123456789012345678901234567890"}},
  });
}

// The Space-Track name line of an object, unlike the catalogue's.
std::string spacetrack_line0(const Candidate& c) {
  return "0 OBJECT " + c.name.substr(c.name.size() - 1);
}

// The entry after a test with one pass and no reply: the lines Space-Track gave (or the stored ones
// when its answer was an error), the counts written after the pass, then the result.
json::Value tested(json::Value entry, const Candidate& c, bool refreshed) {
  if (refreshed) {
    entry.set("TLE_LINE0", spacetrack_line0(c));
    entry.set("TLE_LINE1", c.line1);
    entry.set("TLE_LINE2", c.line2);
  }
  entry.set("tx_count", 0);
  entry.set("rx_count", 0);
  entry.set("tested", true);
  entry.set("success", false);
  return entry;
}

json::Value skipped(json::Value entry) {
  entry.set("tested", "skip");
  return entry;
}

// The catalogue as its file holds it. Fails the test (and returns an empty array) when the file is
// not a JSON array.
json::Array read_catalogue(const fs::path& file) {
  json::Value root;
  try {
    root = json::parse(slurp(file.string()), file.string());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the catalogue does not parse: " << e.what();
    return {};
  }
  if (!root.is_array()) {
    ADD_FAILURE() << "the catalogue is not an array";
    return {};
  }
  return root.as_array();
}

void expect_catalogue(const fs::path& file, const json::Array& expected) {
  const json::Array actual = read_catalogue(file);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(json::dump_line(actual[i]), json::dump_line(expected[i])) << "test object " << i;
  }
}

std::string big_html_page() {
  std::string page = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>\n";
  const std::string row = "<p>The upstream server did not answer in time. Please try again later.</p>\n";
  while (page.size() < 10 * 1024 * 1024) page += row;
  return page + "</body></html>\n";
}

const char* const kHtmlError =
    "<html><head><title>503 Service Unavailable</title></head><body><h1>Service Unavailable</h1>"
    "<p>The server is temporarily unable to service your request.</p></body></html>";

// ---------------------------------------------------------------------------------------------
// Answers picked requests of a fake service before its own routes, each programmed answer once
// and in order. A stalled answer sends its status line, headers and half of its body, then
// nothing more until the test ends.
//
// The hook runs before the server reads a request's body, so it answers only requests without one
// (GET), or stalls, whose connection is never used again; other replies go through the fake's own
// queue.

class ScriptedAnswers {
 public:
  explicit ScriptedAnswers(testing::HttpsServer& server) {
    server.routes().set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          return answer(request, response);
        });
  }
  ~ScriptedAnswers() { release(); }
  ScriptedAnswers(const ScriptedAnswers&) = delete;
  ScriptedAnswers& operator=(const ScriptedAnswers&) = delete;

  // The next request whose path contains `path_part` gets `reply`.
  void add(const std::string& path_part, FakeReply reply, bool stall = false) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(Answer{path_part, std::move(reply), stall});
  }
  // Transfers that have sent half a body and hang.
  int stalled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stalled_;
  }
  // Programmed answers not used yet.
  std::size_t left() const {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_.size();
  }
  // Ends the stalled transfers (the connections are dropped).
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    wake_.notify_all();
  }

 private:
  struct Answer {
    std::string path_part;
    FakeReply reply;
    bool stall;
  };

  httplib::Server::HandlerResponse answer(const httplib::Request& request, httplib::Response& response) {
    Answer chosen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = answers_.begin();
      while (it != answers_.end() && !contains(request.path, it->path_part)) ++it;
      if (it == answers_.end()) return httplib::Server::HandlerResponse::Unhandled;
      chosen = std::move(*it);
      answers_.erase(it);
    }
    response.status = chosen.reply.status;
    if (!chosen.stall) {
      response.set_content(chosen.reply.body, chosen.reply.content_type.c_str());
      return httplib::Server::HandlerResponse::Handled;
    }
    auto body = std::make_shared<std::string>(chosen.reply.body);
    response.set_content_provider(body->size(), chosen.reply.content_type.c_str(),
                                  [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset == 0) {
                                      sink.write(body->data(), body->size() / 2);
                                      std::lock_guard<std::mutex> lock(mu_);
                                      ++stalled_;
                                      return true;
                                    }
                                    std::unique_lock<std::mutex> lock(mu_);
                                    wake_.wait(lock, [this] { return released_; });
                                    return false;  // drops the connection
                                  });
    return httplib::Server::HandlerResponse::Handled;
  }

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Answer> answers_;
  int stalled_ = 0;
  bool released_ = false;
};

// ---------------------------------------------------------------------------------------------
// The fixture: an installation root of its own, a real redis-server, the MCS and Space-Track fakes
// over HTTPS, and the daemon as a process. The MCS offers one pass that ends within a second, so a
// candidate runs through without waiting (one pass per TLE, no confirmation wait).

class DaemonFaultTest : public ::testing::Test {
 protected:
  DaemonFaultTest()
      : tls_(testing::make_test_certificates(tls_dir_.path())),
        mcs_(tls_),
        spacetrack_(tls_),
        mcs_answers_(mcs_.server()),
        spacetrack_answers_(spacetrack_.server()) {
    mcs_.set_handler(FakeMcsService::PASSES, [](const testing::RecordedRequest&) {
      const auto now = std::chrono::system_clock::now();
      json::Value pass(json::Object{{"id", 1},
                                    {"aos", iso_seconds_z(now - 60s)},
                                    {"los", iso_seconds_z(now + 1s)},
                                    {"ground_station_id", "LS-SVALBARD-1"}});
      return FakeReply{
          200, json::dump_line(json::Value(json::Object{{"passes", json::Value(json::Array{pass})}}))};
    });
  }

  void start_services(RedisServerOptions redis_options = {}) {
    redis_ = std::make_unique<RedisServer>(std::move(redis_options));
    mcs_.start();
    spacetrack_.start();
  }

  RedisServer& redis() { return *redis_; }
  fs::path catalogue_file() const { return root_ / "config/all_objects.json"; }
  std::string process_log() const { return slurp((root_ / "logs/tle_automation.log").string()); }

  void write_catalogue(const json::Array& objects) {
    testing::write_text(catalogue_file(), json::dump_indented(objects));
  }

  // Space-Track lists the object with its newest lines and this type.
  void offer(const Candidate& c, const std::string& object_type = "UNKNOWN") {
    FakeSpaceTrackObject o;
    o.object_type = object_type;
    o.object_name = c.name;
    o.tle_line0 = spacetrack_line0(c);
    o.tle_line1 = c.line1;
    o.tle_line2 = c.line2;
    spacetrack_.set_object(c.id, o);
  }

  // One pass per TLE, no confirmation wait, run flag set.
  void arm() {
    redis().cli({"HSET", "tle_auto:config", "passes_per_tle", "1", "confirm_wait_mins", "0"});
    redis().set("automation:running", "1");
  }

  Process& launch(const std::string& mcs_url = "") {
    daemon_.reset();
    ProcessOptions o;
    o.env["TLE_HTTP_REQUEST_TIMEOUT"] = request_timeout_;
    o.env["TLE_AUTOMATION_ROOT"] = root_.path().string();
    o.env["SPACETRACK_USER"] = "user";
    o.env["SPACETRACK_PASS"] = "secret";
    o.env["REDIS_PASSWORD"] = std::nullopt;
    o.env["SSL_CERT_FILE"] = tls_.ca_cert.string();
    o.env["SPACETRACK_BASE_URL"] = spacetrack_.base_url();
    o.working_dir = root_.path().string();
    daemon_ = std::make_unique<Process>(
        kExe,
        std::vector<std::string>{"--redis-host", "127.0.0.1", "--redis-port", std::to_string(redis().port()),
                                 "--mcs-url", mcs_url.empty() ? mcs_.base_url() : mcs_url},
        o);
    return *daemon_;
  }
  Process& daemon() { return *daemon_; }

  // Polls until `condition` holds; gives up at once when the daemon has ended.
  bool await(const std::function<bool()>& condition, std::chrono::seconds timeout) {
    bool ended = false;
    const bool met = wait_for(
        [&] {
          if (condition()) return true;
          ended = !daemon_->running();
          return ended;
        },
        timeout, 50ms);
    return met && !ended;
  }

  // The activity log's entries, oldest first; none while the key is not a list.
  std::vector<testing::ActivityEntry> activity() {
    try {
      return testing::read_activity(redis());
    } catch (const json::ParseError&) {
      throw;  // a broken entry is a finding, not an absent log
    } catch (const std::exception&) {
      return {};
    }
  }
  int count_logged(const std::string& part, const std::string& level = "") {
    int n = 0;
    for (const auto& e : activity()) {
      if (contains(e.message, part) && (level.empty() || e.level == level)) ++n;
    }
    return n;
  }
  bool logged(const std::string& part, const std::string& level = "") {
    return count_logged(part, level) > 0;
  }
  bool campaign_done() { return redis().get("automation:running") == "0"; }

  // Waits for the `n`-th failed turn and returns its activity-log message.
  std::string await_failure(int n, std::chrono::seconds timeout = 40s) {
    std::string message;
    const bool seen = await([&] { return count_logged("Error in state machine: ", "error") >= n; }, timeout);
    EXPECT_TRUE(seen) << "failed turn " << n << " not reported\n" << process_log() << daemon().err();
    for (const auto& e : activity()) {
      if (contains(e.message, "Error in state machine: ")) message = e.message;  // the newest one
    }
    return message;
  }

  // The records a finished campaign leaves: flags down, no candidate in progress, the last one
  // finished with its result, and an activity log of well-formed entries.
  void expect_finished_records(const Candidate& last, bool last_refreshed) {
    EXPECT_EQ(redis().get("automation:running"), "0");
    EXPECT_EQ(redis().get("tle_auto:state"), "idle");
    EXPECT_EQ(redis().get("ping:active"), "0");
    EXPECT_TRUE(redis().hgetall("tle_auto:current").empty());
    std::map<std::string, std::string> previous;
    for (const auto& [k, v] : redis().hgetall("tle_auto:previous")) previous[k] = v;
    EXPECT_EQ(previous["norad_id"], last.id);
    EXPECT_EQ(previous["tle_line1"], last_refreshed ? last.line1 : older(last.line1));
    EXPECT_EQ(previous["passes_done"], "1");
    EXPECT_EQ(previous["tx_count"], "0");
    EXPECT_EQ(previous["rx_count"], "0");
    EXPECT_EQ(previous["success"], "false");
    EXPECT_FALSE(previous["completed_at"].empty());
    for (const auto& entry : redis().lrange("tle_auto:log")) {
      json::Value e;
      ASSERT_NO_THROW(e = json::parse(entry, "activity-log entry")) << entry;
      for (const char* member : {"timestamp", "iso", "level", "message"})
        EXPECT_TRUE(e.contains(member)) << entry;
    }
  }

  // SIGINT ends the daemon (still running after everything) with status 0.
  void expect_graceful_stop() {
    ASSERT_TRUE(daemon().running()) << process_log() << daemon().err();
    daemon().signal(SIGINT);
    ASSERT_TRUE(daemon().wait(10s));
    EXPECT_EQ(daemon().exit_status(), 0) << daemon().err();
    EXPECT_TRUE(contains(process_log(), "[tle_auto.main] Done."));
  }

  testing::TempDir tls_dir_;
  testing::TlsFiles tls_;
  testing::TempDir root_;
  std::unique_ptr<RedisServer> redis_;
  FakeMcsService mcs_;
  FakeSpaceTrackService spacetrack_;
  // Declared after the fakes: released before they stop, so no server thread stays blocked.
  ScriptedAnswers mcs_answers_;
  ScriptedAnswers spacetrack_answers_;
  std::unique_ptr<Process> daemon_;
  // TLE_HTTP_REQUEST_TIMEOUT of the daemon; none: the default time-out.
  std::optional<std::string> request_timeout_;
};

std::string query_of(const Candidate& c) {
  return "/NORAD_CAT_ID/" + c.id + "/";
}

// ---------------------------------------------------------------------------------------------
// Redis restarted while the daemon sleeps: the next command reconnects and the daemon goes on. With
// its data kept (append-only file) the campaign resumes where it was; with the data lost the
// daemon idles until the operator sets the run flag again, and the catalogue keeps every result.

class DaemonRedisRestartTest : public DaemonFaultTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DaemonRedisRestartTest, RedisRestartedDuringThePauseAfterAFailedTurnIsReconnected) {
  const bool data_kept = GetParam();
  RedisServerOptions options;
  if (data_kept) options.extra_args = {"--appendonly", "yes", "--appendfsync", "always"};
  start_services(options);
  write_catalogue({catalogue_entry(object(0)), catalogue_entry(object(1))});
  offer(object(0));
  offer(object(1));
  // The first query for the second candidate gets a proxy's page: that turn fails and pauses 10 s.
  spacetrack_answers_.add(query_of(object(1)), FakeReply{200, kHtmlError, "text/html"});
  arm();
  launch();

  await_failure(1);
  expect_catalogue(catalogue_file(),
                   {tested(catalogue_entry(object(0)), object(0), true), catalogue_entry(object(1))});
  redis().stop();
  redis().start();
  if (data_kept) {
    EXPECT_EQ(redis().get("tle_auto:state"), "pick_next");
  } else {
    EXPECT_FALSE(redis().exists("tle_auto:state"));
    arm();  // the operator starts the campaign again
  }

  ASSERT_TRUE(await([&] { return campaign_done(); }, 60s)) << process_log() << daemon().err();
  EXPECT_TRUE(logged("Finalizing NORAD " + object(1).id));
  EXPECT_TRUE(logged("Automation started by operator"));
  EXPECT_EQ(count_logged("Error in state machine: "), data_kept ? 1 : 0);
  expect_catalogue(catalogue_file(), {tested(catalogue_entry(object(0)), object(0), true),
                                      tested(catalogue_entry(object(1)), object(1), true)});
  expect_finished_records(object(1), true);
  expect_graceful_stop();
}

std::string data_name(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "DataKept" : "DataLost";
}
INSTANTIATE_TEST_SUITE_P(DataKeptOrLost, DaemonRedisRestartTest, ::testing::Bool(), data_name);

// ---------------------------------------------------------------------------------------------
// SIGKILL at random moments of a campaign over a large catalogue whose candidates have all been
// claimed: each skip saves the whole catalogue twice. After every kill the file parses and holds
// every object; a daemon started again goes on, and the last one finishes the campaign.

TEST_F(DaemonFaultTest, KilledAgainAndAgainDuringCatalogueSavesTheFileAlwaysHoldsEveryObject) {
  start_services();
  constexpr int kFiller = 20000;
  constexpr int kClaimed = 24;
  json::Array original;
  std::vector<std::size_t> claimed_at;
  for (int i = 0; i < kFiller; ++i) {
    if (i % (kFiller / kClaimed) == 7 && static_cast<int>(claimed_at.size()) < kClaimed) {
      Candidate c = object(claimed_at.size() % launch_objects().size());
      c.id = std::to_string(70000 + claimed_at.size());
      c.name = "2024-205" + std::to_string(claimed_at.size());
      claimed_at.push_back(original.size());
      original.push_back(catalogue_entry(c));
      offer(c, claimed_at.size() % 2 == 0 ? "PAYLOAD" : "DEBRIS");
    }
    json::Value filler = catalogue_entry(object(static_cast<std::size_t>(i) % launch_objects().size()));
    filler.set("NORAD_CAT_ID", std::to_string(20000 + i));
    filler.set("tested", true);
    filler.set("success", i % 7 == 0);
    filler.set("tx_count", 100 + i % 50);
    filler.set("rx_count", i % 7 == 0 ? 1 + i % 5 : 0);
    original.push_back(std::move(filler));
  }
  ASSERT_EQ(claimed_at.size(), static_cast<std::size_t>(kClaimed));
  write_catalogue(original);
  arm();

  // Each claimed object is either as it was or marked "skip"; every other object is unchanged.
  const auto check_whole = [&]() -> int {
    const json::Array now = read_catalogue(catalogue_file());
    if (now.size() != original.size()) {
      ADD_FAILURE() << "the catalogue holds " << now.size() << " objects, not " << original.size();
      return -1;
    }
    int skips = 0;
    std::size_t next_claimed = 0;
    for (std::size_t i = 0; i < original.size(); ++i) {
      if (next_claimed < claimed_at.size() && claimed_at[next_claimed] == i) {
        ++next_claimed;
        if (now[i] == skipped(original[i])) {
          ++skips;
          continue;
        }
      }
      if (!(now[i] == original[i])) {
        ADD_FAILURE() << "test object " << i << " changed: " << json::dump_line(now[i]);
        return -1;
      }
    }
    return skips;
  };
  const auto temp_files = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(catalogue_file().parent_path())) {
      const std::string name = entry.path().filename().string();
      if (contains(name, ".all_objects.json.tmp-")) names.insert(name);
    }
    return names;
  };

  // The kills' moments are drawn from a fixed seed (TLE_TEST_SEED draws others); where they land
  // still depends on the machine's timing.
  const unsigned seed = testing::test_seed(1);
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int kills_mid_save = 0;
  int skips_before = 0;
  for (int round = 0; round < 6 && !campaign_done(); ++round) {
    const std::set<std::string> leftovers = temp_files();
    const auto new_temp_file = [&] {
      for (const auto& name : temp_files())
        if (leftovers.count(name) == 0) return true;
      return false;
    };
    launch();
    if (round % 2 == 0) {
      // Right after a save has begun.
      const bool saving = wait_for([&] { return new_temp_file() || !daemon().running(); }, 60s, 1ms);
      ASSERT_TRUE(saving && daemon().running()) << process_log() << daemon().err();
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
    } else {
      // At any moment: start-up, a look-up, a load or a save.
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 1200));
    }
    daemon().signal(SIGKILL);
    ASSERT_TRUE(daemon().wait(5s));
    // A save cut short leaves its temporary file behind.
    if (new_temp_file()) ++kills_mid_save;
    const int skips = check_whole();
    ASSERT_GE(skips, skips_before) << "round " << round;
    skips_before = skips;
  }
  std::cout << "kills that cut a save short: " << kills_mid_save
            << ", objects skipped before the last start: " << skips_before << " of " << kClaimed << std::endl;
  EXPECT_GE(kills_mid_save, 2) << "too few kills landed in a save";

  launch();
  ASSERT_TRUE(await([&] { return campaign_done(); }, 120s)) << process_log() << daemon().err();
  EXPECT_EQ(check_whole(), kClaimed);
  EXPECT_EQ(redis().get("tle_auto:state"), "idle");
  EXPECT_TRUE(redis().hgetall("tle_auto:current").empty());
  EXPECT_TRUE(logged("All objects have been tested. Automation complete!"));
  expect_graceful_stop();
}

// ---------------------------------------------------------------------------------------------
// Space-Track answering garbage: a cut-off answer, a 10 MB HTML page and an error object with
// status 200 fail the turn, which is tried again; an error status or an empty list let the object
// be tested with the lines the catalogue holds. No answer of that kind marks an object claimed or
// replaces its lines; a real claimed answer still does.

TEST_F(DaemonFaultTest, SpaceTrackGarbageNeverDecidesClaimedOrUnknown) {
  start_services();
  json::Array catalogue;
  for (const auto& c : launch_objects()) catalogue.push_back(catalogue_entry(c));
  write_catalogue(catalogue);
  for (std::size_t i = 0; i < 4; ++i) offer(object(i));
  offer(object(4), "PAYLOAD");
  // Object 0: an answer cut off in the middle that would have claimed it, then a 10 MB HTML page.
  spacetrack_answers_.add(
      query_of(object(0)),
      FakeReply{200, R"([{"OBJECT_TYPE": "PAYLOAD", "TLE_LINE1": "1 6189)", "application/json"});
  spacetrack_answers_.add(query_of(object(0)), FakeReply{200, big_html_page(), "text/html"});
  // Object 1: the service is down behind its proxy.
  spacetrack_answers_.add(query_of(object(1)), FakeReply{500, kHtmlError, "text/html"});
  // Object 2: nothing listed.
  spacetrack_answers_.add(query_of(object(2)), FakeReply{200, "[]", "application/json"});
  // Object 3: an error object with status 200.
  spacetrack_answers_.add(query_of(object(3)),
                          FakeReply{200, R"({"error": "query rate limit exceeded"})", "application/json"});
  arm();
  launch();

  ASSERT_TRUE(await([&] { return campaign_done(); }, 90s)) << process_log() << daemon().err();
  EXPECT_EQ(spacetrack_answers_.left(), 0u);
  EXPECT_EQ(count_logged("Error in state machine: ", "error"), 3);
  EXPECT_TRUE(logged("NORAD " + object(4).id + " is no longer UNKNOWN (PAYLOAD), skipping"));
  EXPECT_EQ(count_logged("is no longer UNKNOWN"), 1);
  expect_catalogue(catalogue_file(), {
                                         tested(catalogue_entry(object(0)), object(0), true),
                                         tested(catalogue_entry(object(1)), object(1), false),
                                         tested(catalogue_entry(object(2)), object(2), false),
                                         tested(catalogue_entry(object(3)), object(3), true),
                                         skipped(catalogue_entry(object(4))),
                                     });
  // The objects without an answer went to the MCS with the lines the catalogue held.
  const auto updates = mcs_.requests_to(FakeMcsService::UPDATE);
  ASSERT_EQ(updates.size(), 4u);
  const std::vector<std::string> epochs = {"24321.", "24318.", "24318.", "24321."};
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const json::Value body = json::parse(updates[i].body, "update request");
    EXPECT_EQ(body.find("norad_id")->as_string(), object(i).id);
    EXPECT_TRUE(contains(body.find("tle")->as_string(), epochs[i])) << body.find("tle")->as_string();
  }
  expect_finished_records(object(3), true);
  expect_graceful_stop();
}

// ---------------------------------------------------------------------------------------------
// The MCS stalling mid-body (the request time-out fires once), answering JSON of the wrong shape,
// a 10 MB body that is not JSON, HTML and error statuses: each turn fails or goes on as designed
// and the campaign finishes once the MCS behaves. The "no passes" answer of a failed pass list is
// a five-minute wait, which an interrupt and a restart cut short: the daemon resumes where it was.

TEST_F(DaemonFaultTest, McsGarbageStallsAndErrorsThenTheCampaignFinishes) {
  start_services();
  request_timeout_ = "3";  // the operator's setting; the default 60 s is the unit tests' business
  write_catalogue({catalogue_entry(object(0)), catalogue_entry(object(1))});
  offer(object(0));
  offer(object(1));
  const std::string accepted = R"({"success": true, "message": "Manual TLE updated"})";
  mcs_answers_.add(FakeMcsService::UPDATE, FakeReply{200, accepted, "application/json"}, /*stall=*/true);
  mcs_.queue_reply(FakeMcsService::UPDATE, FakeReply{200, "[true]", "application/json"});
  std::string big_garbage(10 * 1024 * 1024, '\x7f');
  big_garbage.replace(0, 12, "{\"success\": ");
  mcs_.queue_reply(FakeMcsService::PUSH, FakeReply{200, big_garbage, "application/json"});
  mcs_.queue_reply(FakeMcsService::PUSH, FakeReply{500, kHtmlError, "text/html"});
  mcs_.queue_reply(FakeMcsService::CONFIRM, FakeReply{200, kHtmlError, "text/html"});
  mcs_.queue_reply(FakeMcsService::PASSES, FakeReply{200, R"({"passes": "soon"})", "application/json"});
  mcs_.queue_reply(FakeMcsService::PASSES, FakeReply{503, kHtmlError, "text/html"});
  arm();
  launch();

  const auto started = std::chrono::steady_clock::now();
  const std::string timed_out = await_failure(1, 40s);  // the request time-out, set to 3 s here
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(contains(timed_out, "timed out")) << timed_out;
  EXPECT_EQ(mcs_answers_.stalled(), 1);
  EXPECT_TRUE(contains(await_failure(2), "not an object"));
  const std::string wrong_shape = await_failure(3);
  EXPECT_TRUE(contains(wrong_shape, "passes")) << wrong_shape;

  ASSERT_TRUE(await([&] { return logged("No upcoming passes found. Retrying in 5 minutes..."); }, 30s))
      << process_log();
  EXPECT_TRUE(logged("Failed to push TLE to LeafSpace: Invalid JSON response", "warn"));
  EXPECT_TRUE(logged("Could not confirm TLE (no response from LeafSpace), proceeding anyway", "warn"));
  EXPECT_EQ(redis().get("tle_auto:state"), "wait_passes");
  EXPECT_EQ(read_catalogue(catalogue_file()).at(0).find("tested"), nullptr);
  daemon().signal(SIGINT);
  ASSERT_TRUE(daemon().wait(5s));
  EXPECT_EQ(daemon().exit_status(), 0);
  launch();

  ASSERT_TRUE(await([&] { return campaign_done(); }, 60s)) << process_log() << daemon().err();
  EXPECT_TRUE(logged("Failed to push TLE to LeafSpace: HTTP 500", "warn"));
  EXPECT_EQ(count_logged("Error in state machine: "), 3);
  EXPECT_EQ(mcs_.requests_to(FakeMcsService::UPDATE).size(), 3u);  // besides the stalled one
  EXPECT_EQ(mcs_.requests_to(FakeMcsService::PUSH).size(), 2u);
  expect_catalogue(catalogue_file(), {tested(catalogue_entry(object(0)), object(0), true),
                                      tested(catalogue_entry(object(1)), object(1), true)});
  expect_finished_records(object(1), true);
  expect_graceful_stop();
}

// ---------------------------------------------------------------------------------------------
// The catalogue edited by hand while the daemon waits: an object added, a field of the candidate in
// progress changed, the result of an earlier test removed, and for a while a half-saved file. The
// daemon never writes over the broken file, takes every edit over, and loses none of its results.

TEST_F(DaemonFaultTest, CatalogueEditedByHandBetweenTurnsIsTakenOver) {
  start_services();
  json::Value earlier = catalogue_entry(object(0));
  earlier.set("tested", true);
  earlier.set("success", true);
  earlier.set("tx_count", 40);
  earlier.set("rx_count", 3);
  write_catalogue({earlier, catalogue_entry(object(1)), catalogue_entry(object(2))});
  for (std::size_t i = 0; i < 4; ++i) offer(object(i));
  mcs_.queue_reply(FakeMcsService::UPDATE, FakeReply{500, kHtmlError, "text/html"});
  arm();
  launch();

  // The first upload is refused: the daemon pauses 30 s with object 1 picked.
  ASSERT_TRUE(await([&] { return logged("Failed to update TLE in MCS: HTTP 500", "error"); }, 30s))
      << process_log();
  json::Array edited = read_catalogue(catalogue_file());
  ASSERT_EQ(edited.size(), 3u);
  json::Object without_result;
  for (const auto& member : edited[0].as_object()) {
    if (member.first != "tested" && member.first != "success" && member.first != "tx_count" &&
        member.first != "rx_count") {
      without_result.push_back(member);
    }
  }
  edited[0] = json::Value(without_result);
  edited[1].set("OBJECT_NAME", "2024-205B (renamed by hand)");
  edited[1].set("operator_note", "check the antenna first");
  edited[2].set("RCS_SIZE", "SMALL");
  edited.push_back(catalogue_entry(object(3)));
  const std::string edited_text = json::dump_indented(edited);
  // The editor has written half of the file.
  const std::string broken = edited_text.substr(0, edited_text.size() / 2);
  testing::write_text(catalogue_file(), broken);

  const std::string failure = await_failure(1);
  EXPECT_TRUE(contains(failure, "all_objects.json")) << failure;
  EXPECT_EQ(slurp(catalogue_file().string()), broken) << "the daemon wrote over the broken file";
  EXPECT_EQ(redis().get("tle_auto:state"), "pass_done");
  testing::write_text(catalogue_file(), edited_text);

  ASSERT_TRUE(await([&] { return campaign_done(); }, 60s)) << process_log() << daemon().err();
  EXPECT_EQ(count_logged("Error in state machine: "), 1);
  EXPECT_EQ(count_logged("Finalizing NORAD " + object(1).id), 1);
  expect_catalogue(catalogue_file(), {
                                         tested(edited[0], object(0), true),
                                         tested(edited[1], object(1), true),
                                         tested(edited[2], object(2), true),
                                         tested(edited[3], object(3), true),
                                     });
  // Picked in file order after the edit: object 1 went on, then the object whose result was
  // removed, then the others.
  std::vector<std::string> order;
  for (const auto& e : activity()) {
    const std::string& m = e.message;
    if (contains(m, "Finalizing NORAD ")) order.push_back(m.substr(17, m.find(':') - 17));
  }
  EXPECT_EQ(order, (std::vector<std::string>{object(1).id, object(0).id, object(2).id, object(3).id}));
  expect_finished_records(object(3), true);
  expect_graceful_stop();
}

// ---------------------------------------------------------------------------------------------
// Operators writing garbage into the keys the daemon reads. Each one fails the turns that read it,
// reported in the activity log, until it is mended; then the daemon goes on. The one fault that
// ends the daemon is an activity log it cannot write.

TEST_F(DaemonFaultTest, GarbageInTheStateRunFlagAndConfigurationIsReportedUntilMended) {
  start_services();
  write_catalogue({catalogue_entry(object(0)), catalogue_entry(object(1))});
  offer(object(0));
  offer(object(1));
  arm();
  redis().set("automation:running", "yes");  // not "1": a stop
  redis().set("tle_auto:state", "pick_next");
  // Keys the daemon only writes: replaced whatever they hold.
  redis().cli({"RPUSH", "tle_auto:previous", "norad_id", "1"});
  redis().set("tle_auto:next", "garbage");
  redis().cli({"HSET", "ping:active", "on", "1"});
  launch();
  ASSERT_TRUE(await([&] { return logged("Automation stopped by operator"); }, 30s)) << process_log();
  EXPECT_EQ(redis().get("ping:active"), "0");

  // The state key as a list.
  redis().cli({"DEL", "tle_auto:state"});
  redis().cli({"RPUSH", "tle_auto:state", "idle"});
  EXPECT_TRUE(contains(await_failure(1), "WRONGTYPE"));
  // Mended to a text without a handler, and the run flag turned into a hash.
  redis().cli({"DEL", "tle_auto:state", "automation:running"});
  redis().set("tle_auto:state", "wait for it \xFF");  // not UTF-8 either
  redis().cli({"HSET", "automation:running", "on", "1"});
  EXPECT_TRUE(contains(await_failure(2), "WRONGTYPE"));
  // Run flag mended, the configuration turned into a text.
  redis().cli({"DEL", "automation:running", "tle_auto:config"});
  redis().set("tle_auto:config", "passes_per_tle=1");
  redis().set("automation:running", "1");
  EXPECT_TRUE(contains(await_failure(3), "WRONGTYPE"));
  EXPECT_TRUE(logged("Unknown state 'wait for it \xEF\xBF\xBD', resetting to IDLE", "warn"));
  redis().cli({"DEL", "tle_auto:config"});
  redis().cli({"HSET", "tle_auto:config", "passes_per_tle", "three", "confirm_wait_mins", "0",
               "satellite_serial", "HLX-4B", "leafspace_id", "10200"});
  EXPECT_TRUE(contains(await_failure(4), "passes_per_tle"));
  redis().cli({"HSET", "tle_auto:config", "passes_per_tle", "1", "leafspace_id", "LS-10200"});
  EXPECT_TRUE(contains(await_failure(5), "LS-10200"));
  redis().cli({"HSET", "tle_auto:config", "leafspace_id", "10200"});

  ASSERT_TRUE(await([&] { return campaign_done(); }, 60s)) << process_log() << daemon().err();
  EXPECT_EQ(count_logged("Error in state machine: "), 5);
  EXPECT_TRUE(logged("Automation started by operator"));
  expect_catalogue(catalogue_file(), {tested(catalogue_entry(object(0)), object(0), true),
                                      tested(catalogue_entry(object(1)), object(1), true)});
  expect_finished_records(object(1), true);
  expect_graceful_stop();
}

TEST_F(DaemonFaultTest, GarbageInTheCandidateRecordAndCountersIsReportedAndAnUnwritableLogEndsTheDaemon) {
  start_services();
  write_catalogue({catalogue_entry(object(0)), catalogue_entry(object(1))});
  offer(object(0));
  offer(object(1));
  arm();
  // As a daemon leaves a candidate whose TLE it has uploaded, but with the record as a list.
  redis().set("tle_auto:state", "wait_confirm");
  redis().cli({"RPUSH", "tle_auto:current", "norad_id", object(0).id});
  redis().set("ping_tx", "lots");
  redis().set("ping_rx", "0");
  launch();

  EXPECT_TRUE(contains(await_failure(1), "WRONGTYPE"));
  redis().cli({"DEL", "tle_auto:current"});
  redis().cli({"HSET",           "tle_auto:current",
               "norad_id",       object(0).id,
               "tle_line0",      spacetrack_line0(object(0)),
               "tle_line1",      object(0).line1,
               "tle_line2",      object(0).line2,
               "passes_target",  "1",
               "passes_done",    "one",
               "tx_count",       "0",
               "rx_count",       "0",
               "started_at",     iso_timestamp(std::chrono::system_clock::now()),
               "push_timestamp", "yesterday"});
  EXPECT_TRUE(contains(await_failure(2), "yesterday"));
  redis().cli(
      {"HSET", "tle_auto:current", "push_timestamp", iso_timestamp(std::chrono::system_clock::now())});
  EXPECT_TRUE(contains(await_failure(3), "passes_done"));
  redis().cli({"HSET", "tle_auto:current", "passes_done", "0"});
  EXPECT_TRUE(contains(await_failure(4), "lots"));
  redis().set("ping_tx", "0");

  // The activity log as a string: the failure cannot be reported, and the daemon ends.
  redis().set("tle_auto:log", "garbage");
  ASSERT_TRUE(daemon().wait(30s)) << process_log();
  EXPECT_EQ(daemon().exit_status(), 3);
  EXPECT_TRUE(contains(daemon().err(), "WRONGTYPE")) << daemon().err();
  EXPECT_TRUE(contains(process_log(), "[tle_auto.main] Done."));
  EXPECT_EQ(redis().get("tle_auto:log"), "garbage");
  EXPECT_EQ(redis().get("tle_auto:state"), "wait_passes");
  expect_catalogue(catalogue_file(), {catalogue_entry(object(0)), catalogue_entry(object(1))});

  // Mended; a daemon started again resumes the candidate.
  redis().cli({"DEL", "tle_auto:log"});
  launch();
  ASSERT_TRUE(await([&] { return campaign_done(); }, 60s)) << process_log() << daemon().err();
  EXPECT_EQ(count_logged("Error in state machine: "), 0);  // the old entries went with the list
  EXPECT_TRUE(logged("Finalizing NORAD " + object(0).id));
  // Object 0 was picked by hand, so its catalogue lines are the stored ones; its result is recorded.
  json::Value first = catalogue_entry(object(0));
  first = tested(first, object(0), false);
  expect_catalogue(catalogue_file(), {first, tested(catalogue_entry(object(1)), object(1), true)});
  expect_finished_records(object(1), true);
  expect_graceful_stop();
}

// ---------------------------------------------------------------------------------------------
// Stopped in the middle of a pass (SIGKILL, or SIGINT) and started again at once: the restarted
// daemon carries the pass on from the window in the record until LOS, and counts each ping once.
// A 3-s pass every 5 s from the test's start; the MCS lists the next three whose LOS is ahead. The
// test plays the ping plug-in: while ping:active is "1", a ping every 50 ms, every one answered.

class PingPlugin {
 public:
  explicit PingPlugin(int redis_port) : thread_([this, redis_port] { run(redis_port); }) {}
  ~PingPlugin() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(int redis_port) {
    RedisOptions options;
    options.port = redis_port;
    RedisConnection redis(options);
    while (!stop_) {
      try {
        if (redis.command({"GET", "ping:active"}).str == "1") {
          redis.command({"INCR", "ping_tx"});
          redis.command({"INCR", "ping_rx"});
        }
      } catch (const RedisError&) {
        // the server is not up yet or gone: no ping this interval
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DaemonStoppedInAPassTest : public DaemonFaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonStoppedInAPassTest, RestartedDaemonCarriesThePassOnAndCountsEachPingOnce) {
  const int stop_signal = GetParam();
  const auto t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  mcs_.set_handler(FakeMcsService::PASSES, [t0](const testing::RecordedRequest&) {
    const auto now = std::chrono::system_clock::now();
    json::Array passes;
    for (int k = 0; passes.size() < 3; ++k) {
      const auto aos = t0 + 2s + k * 5s;
      if (aos + 3s <= now) continue;
      passes.push_back(json::Value(json::Object{{"id", k + 1},
                                                {"aos", iso_seconds_z(aos)},
                                                {"los", iso_seconds_z(aos + 3s)},
                                                {"ground_station_id", "LS-SVALBARD-1"}}));
    }
    return FakeReply{200, json::dump_line(json::Value(json::Object{{"passes", json::Value(passes)}}))};
  });
  start_services();
  const Candidate& ours = object(3);
  write_catalogue({catalogue_entry(ours)});
  offer(ours);
  arm();
  redis().cli({"HSET", "tle_auto:config", "passes_per_tle", "2"});
  PingPlugin plugin(redis().port());
  launch();

  // In the second pass, until it is 2.5 s before its LOS.
  const auto current = [&](const std::string& name) {
    for (const auto& [k, v] : redis().hgetall("tle_auto:current"))
      if (k == name) return v;
    return std::string();
  };
  ASSERT_TRUE(
      await([&] { return current("passes_done") == "1" && redis().get("tle_auto:state") == "in_pass"; }, 30s))
      << process_log();
  const std::string los_text = current("pass_los");
  const TimePoint los = require_instant(parse_time(los_text, true), "LOS");
  std::this_thread::sleep_until(los - 2500ms);
  ASSERT_GT(los - std::chrono::system_clock::now(), 1s) << "the test came too late into the pass";
  daemon().signal(stop_signal);
  ASSERT_TRUE(daemon().wait(10s));
  const long long tx_at_stop = std::stoll(redis().get("ping_tx").value_or("0"));
  const long long pass_tx_baseline = std::stoll(current("pass_tx_baseline"));
  EXPECT_GT(tx_at_stop, pass_tx_baseline) << "pinged in the second pass before the stop";
  if (stop_signal == SIGINT) {
    EXPECT_EQ(daemon().exit_status(), 0);
    EXPECT_EQ(redis().get("ping:active"), "0") << "switched off before the daemon ended";
    EXPECT_TRUE(contains(process_log(), "[tle_auto.main] Done."));
  } else {
    EXPECT_TRUE(daemon().killed_by_signal());
    EXPECT_EQ(redis().get("ping:active"), "1");
  }
  EXPECT_EQ(redis().get("tle_auto:state"), "in_pass");
  const std::size_t entries_before_restart = activity().size();
  launch();

  ASSERT_TRUE(await([&] { return campaign_done(); }, 30s)) << process_log() << daemon().err();
  const long long tx = std::stoll(redis().get("ping_tx").value_or("0"));
  const long long rx = std::stoll(redis().get("ping_rx").value_or("0"));
  std::map<std::string, std::string> previous;
  for (const auto& [k, v] : redis().hgetall("tle_auto:previous")) previous[k] = v;
  std::cout << "stopped by signal " << stop_signal << ": recorded TX " << previous["tx_count"] << " / RX "
            << previous["rx_count"] << ", counters TX " << tx << " / RX " << rx << " (TX " << tx_at_stop
            << " at the stop, " << pass_tx_baseline << " at the start of the second pass)\n";
  EXPECT_EQ(previous["passes_done"], "2");
  EXPECT_EQ(previous["success"], "true");
  EXPECT_LE(std::stoll(previous["tx_count"]), tx);
  EXPECT_LE(std::stoll(previous["rx_count"]), rx);
  EXPECT_GT(tx, tx_at_stop) << "pinging went on after the restart";

  // After the restart: pinging on again when the stop had switched it off, progress reports, and the
  // pass closed at its LOS, not before.
  const std::vector<testing::ActivityEntry> log = activity();
  std::vector<std::string> after;
  double closed_at = 0;
  for (std::size_t i = entries_before_restart; i < log.size(); ++i) {
    const std::string& message = log[i].message;
    after.push_back(message);
    if (message.rfind("Pass complete! ", 0) == 0) closed_at = log[i].entry.find("timestamp")->as_double();
  }
  const auto has = [&](const std::string& prefix) {
    return std::any_of(after.begin(), after.end(),
                       [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(has("Ping sending ENABLED for pass"), stop_signal == SIGINT);
  EXPECT_TRUE(has("IN_PASS: TX="));
  EXPECT_FALSE(has("Pass starting!")) << "the pass in progress is carried on, not started again";
  EXPECT_GE(closed_at, unix_seconds(los));
  const json::Array catalogue = read_catalogue(catalogue_file());
  ASSERT_EQ(catalogue.size(), 1u);
  EXPECT_EQ(json::dump_line(*catalogue[0].find("tx_count")), previous["tx_count"]);
  EXPECT_EQ(json::dump_line(*catalogue[0].find("success")), "true");
  expect_graceful_stop();
}

std::string signal_name(const ::testing::TestParamInfo<int>& param) {
  return param.param == SIGKILL ? "Killed" : "Interrupted";
}
INSTANTIATE_TEST_SUITE_P(KilledOrInterrupted, DaemonStoppedInAPassTest, ::testing::Values(SIGKILL, SIGINT),
                         signal_name);

// ---------------------------------------------------------------------------------------------
// The ping counters deleted in the middle of a pass (the plug-in's keys lost): the pass keeps what
// it counted before and adds what was counted after, the totals are what the plug-in counted, and
// the candidate that answered is a success. Two passes of 2 s, each starting when the daemon asks;
// the test plays the plug-in ping by ping: 8 answered pings in the first pass; in the second, once
// the daemon has read the counters (8 and 8), both keys deleted and 3 unanswered pings.

TEST_F(DaemonFaultTest, PingCountersDeletedDuringAPassLeaveTheTotalsAsThePluginCounted) {
  auto pass_id = std::make_shared<std::atomic<int>>(0);  // the handler may outlive a failed test body
  mcs_.set_handler(FakeMcsService::PASSES, [pass_id](const testing::RecordedRequest&) {
    const auto now = std::chrono::system_clock::now();
    json::Value pass(json::Object{{"id", ++*pass_id},
                                  {"aos", iso_seconds_z(now - 1s)},
                                  {"los", iso_seconds_z(now + 2s)},
                                  {"ground_station_id", "LS-SVALBARD-1"}});
    return FakeReply{200,
                     json::dump_line(json::Value(json::Object{{"passes", json::Value(json::Array{pass})}}))};
  });
  start_services();
  const Candidate& ours = object(3);
  write_catalogue({catalogue_entry(ours)});
  offer(ours);
  arm();
  redis().cli({"HSET", "tle_auto:config", "passes_per_tle", "2"});
  launch();

  // One ping of the plug-in, sent only while pinging is on.
  const auto ping = [&](bool answered) {
    ASSERT_EQ(redis().get("ping:active"), "1") << "the pass ended before the test's pings";
    redis().cli({"INCR", "ping_tx"});
    if (answered) redis().cli({"INCR", "ping_rx"});
  };
  // Index of the first activity entry at or after `from` that starts with `prefix`, or -1.
  const auto entry_index = [&](const std::string& prefix, long from = 0) {
    const auto log = activity();
    for (auto i = static_cast<std::size_t>(from); i < log.size(); ++i)
      if (log[i].message.rfind(prefix, 0) == 0) return static_cast<long>(i);
    return -1L;
  };

  ASSERT_TRUE(await([&] { return entry_index("IN_PASS: TX=0, RX=0") >= 0; }, 20s)) << process_log();
  for (int i = 0; i < 8; ++i) ping(true);
  long second_report = -1;
  ASSERT_TRUE(await(
      [&] {
        const long closed = entry_index("NORAD " + ours.id + ": Pass 1/2 complete");
        second_report = closed < 0 ? -1 : entry_index("IN_PASS: ", closed);
        return second_report >= 0;
      },
      10s))
      << process_log();
  EXPECT_EQ(activity()[static_cast<std::size_t>(second_report)].message.rfind("IN_PASS: TX=0, RX=0", 0), 0u);
  redis().cli({"DEL", "ping_tx", "ping_rx"});
  for (int i = 0; i < 3; ++i) ping(false);

  ASSERT_TRUE(await([&] { return campaign_done(); }, 20s)) << process_log() << daemon().err();
  std::map<std::string, std::string> previous;
  for (const auto& [k, v] : redis().hgetall("tle_auto:previous")) previous[k] = v;
  EXPECT_EQ(previous["passes_done"], "2");
  EXPECT_EQ(previous["tx_count"], "11");
  EXPECT_EQ(previous["rx_count"], "8");
  EXPECT_EQ(previous["success"], "true");
  const json::Array catalogue = read_catalogue(catalogue_file());
  ASSERT_EQ(catalogue.size(), 1u);
  EXPECT_EQ(json::dump_line(*catalogue[0].find("tx_count")), "11");
  EXPECT_EQ(json::dump_line(*catalogue[0].find("rx_count")), "8");
  EXPECT_EQ(json::dump_line(*catalogue[0].find("success")), "true");

  EXPECT_EQ(count_logged("Pass complete! This pass: TX=8, RX=8"), 1);
  EXPECT_EQ(count_logged("Pass complete! This pass: TX=3, RX=0"), 1);
  EXPECT_EQ(count_logged("Ping counters went back during the pass (TX 8 -> 3, RX 8 -> 0)", "warn"), 1);
  for (const auto& e : activity()) EXPECT_FALSE(contains(e.message, "=-")) << e.message;
  expect_graceful_stop();
}

// ---------------------------------------------------------------------------------------------
// An interrupt while a request hangs: the transfer is abandoned at once and the daemon leaves
// through its loop ("Shutting down...", then "Done.") with status 0. The stored state stays.

enum class Stall { kNeverAnswers, kMidBody };

class DaemonInterruptTest : public DaemonFaultTest, public ::testing::WithParamInterface<Stall> {};

TEST_P(DaemonInterruptTest, InterruptDuringAStalledRequestEndsWithinASecond) {
  start_services();
  write_catalogue({catalogue_entry(object(0))});
  offer(object(0));
  arm();

  // A listener that never accepts: the connection is made by the kernel and the TLS handshake waits.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{listener};

  if (GetParam() == Stall::kNeverAnswers) {
    launch("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    ASSERT_TRUE(await([&] { return logged("Updating HLX-4B with TLE for NORAD " + object(0).id); }, 30s));
    // The request is on its way once its connection waits in the listener's queue (the listener
    // reads as ready then, though nothing accepts it).
    pollfd queued{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&queued, 1, 30000), 1) << "the daemon never connected";
  } else {
    mcs_answers_.add(FakeMcsService::UPDATE, FakeReply{200, R"({"success": true, "message": "ok"})"}, true);
    launch();
    ASSERT_TRUE(await([&] { return mcs_answers_.stalled() == 1; }, 30s)) << process_log();
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(daemon().running());

  const auto sent = std::chrono::steady_clock::now();
  daemon().signal(SIGINT);
  ASSERT_TRUE(daemon().wait(10s));
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(daemon().exit_status(), 0);

  const std::string log = process_log();
  const auto shutting = log.find("[tle_auto.state_machine] Shutting down...");
  ASSERT_NE(shutting, std::string::npos) << log;
  EXPECT_NE(log.find("[tle_auto.main] Done.", shutting), std::string::npos) << log;
  EXPECT_FALSE(contains(log, "Shutting down gracefully..."));
  EXPECT_FALSE(contains(log, "Error in state machine"));
  const auto entries = activity();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, "Daemon shutting down (keyboard interrupt)");

  // Nothing after the pick: the state and the candidate stay for the next start.
  EXPECT_EQ(redis().get("tle_auto:state"), "update_tle");
  EXPECT_EQ(redis().get("automation:running"), "1");
  std::map<std::string, std::string> current;
  for (const auto& [k, v] : redis().hgetall("tle_auto:current")) current[k] = v;
  EXPECT_EQ(current["norad_id"], object(0).id);
  EXPECT_EQ(current["tle_line1"], object(0).line1);
  EXPECT_EQ(current.count("push_timestamp"), 0u);
  json::Value refreshed = catalogue_entry(object(0));
  refreshed.set("TLE_LINE0", spacetrack_line0(object(0)));
  refreshed.set("TLE_LINE1", object(0).line1);
  expect_catalogue(catalogue_file(), {refreshed});
}

std::string stall_name(const ::testing::TestParamInfo<Stall>& param) {
  return param.param == Stall::kNeverAnswers ? "NeverAnswers" : "MidBody";
}
INSTANTIATE_TEST_SUITE_P(Stalls, DaemonInterruptTest,
                         ::testing::Values(Stall::kNeverAnswers, Stall::kMidBody), stall_name);

}  // namespace
}  // namespace tle
