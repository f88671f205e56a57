// A fixture for tests of the daemon's handlers: the driver on a fake clock against the binary-wide
// redis-server and the HTTPS fakes of the MCS and Space-Track, with the catalogue in a temporary
// directory, and readers of what the handlers left behind.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_mcs_service.hpp"
#include "fakes/fake_spacetrack_service.hpp"
#include "functions/blob_manager.hpp"
#include "functions/mcs_api_client.hpp"
#include "functions/redis_state.hpp"
#include "functions/spacetrack_client.hpp"
#include "functions/state_machine.hpp"
#include "platform/json_text.hpp"
#include "support/activity_log.hpp"
#include "support/driver_peer.hpp"
#include "support/fake_clock.hpp"
#include "support/poll.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace tle::testing {

inline json::Value obj(json::Object members) {
  return json::Value(std::move(members));
}

// A test object of launch 2024-205 as a catalogue holds it before its test.
inline json::Value candidate(const std::string& id, const std::string& line1, const std::string& line2) {
  return obj({{"NORAD_CAT_ID", id},
              {"OBJECT_NAME", "2024-205"},
              {"TLE_LINE0", "0 2024-205"},
              {"TLE_LINE1", line1},
              {"TLE_LINE2", line2}});
}

class DriverTest : public RedisTest {
 protected:
  // The clock starts at `start`.
  explicit DriverTest(TimePoint start) : start_(start) {}

  static void SetUpTestSuite() {
    tls_dir_ = new TempDir();
    tls_ = new TlsFiles(make_test_certificates(tls_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete tls_dir_;
  }

  void SetUp() override {
    RedisTest::SetUp();
    mcs_fake_ = std::make_unique<FakeMcsService>(*tls_);
    st_fake_ = std::make_unique<FakeSpaceTrackService>(*tls_);
    before_fakes_start();
    mcs_fake_->start();
    st_fake_->start();
    setenv("SSL_CERT_FILE", tls_->ca_cert.c_str(), 1);
    setenv("SPACETRACK_BASE_URL", st_fake_->base_url().c_str(), 1);
    setenv("SPACETRACK_USER", "user", 1);
    setenv("SPACETRACK_PASS", "secret", 1);
    clock_.set_now(start_);
    redis_ = std::make_unique<RedisState>("127.0.0.1", server().port(), 0, std::nullopt, clock_);
    blob_ = std::make_unique<BlobManager>(blob_path().string());
    mcs_ = std::make_unique<MCSApiClient>(mcs_fake_->base_url());
    spacetrack_ = std::make_unique<SpaceTrackClient>(clock_);
    driver_ = std::make_unique<TLEAutomation>(*redis_, *blob_, *mcs_, *spacetrack_, clock_);
  }

  void TearDown() override {
    // Clients first, so the fakes have no kept connection to wait for when they stop.
    driver_.reset();
    spacetrack_.reset();
    mcs_.reset();
    mcs_fake_->stop();
    st_fake_->stop();
  }

  // The driver's single turns and handlers, and its pass window.
  TLEAutomationTestPeer peer() { return TLEAutomationTestPeer(*driver_); }

  // For settings of the look-alikes' servers that must be made before they listen.
  virtual void before_fakes_start() {}

  std::filesystem::path blob_path() const { return dir_ / "all_objects.json"; }
  void write_catalogue(const json::Array& objects) {
    write_text(blob_path(), json::dump_indented(json::Value(objects)));
  }
  json::Array read_catalogue() const {
    return json::parse(slurp(blob_path().string()), "catalogue").as_array();
  }
  json::Value catalogue_object(const std::string& id) const {
    for (const auto& o : read_catalogue())
      if (o.find("NORAD_CAT_ID")->as_string() == id) return o;
    return {};
  }

  // The ping plug-in over `seconds` slept: while pinging is on, one ping per 10 s; `answering`
  // answers every second one while its TLE is the one last uploaded.
  void ping_plugin_sleeps(double seconds, const std::string& answering) {
    if (server().get("ping:active") != "1") return;
    const auto ticks = static_cast<long long>(seconds / 10);
    server().cli({"INCRBY", "ping_tx", std::to_string(ticks)});
    const auto updates = mcs_fake_->requests_to(FakeMcsService::UPDATE);
    if (!updates.empty() && updates.back().body.find("(" + answering + ")") != std::string::npos)
      server().cli({"INCRBY", "ping_rx", std::to_string(ticks / 2)});
  }

  // The activity log, oldest first; `since` skips entries already seen.
  std::vector<ActivityEntry> activity(std::size_t since = 0) { return read_activity(server(), since); }
  std::vector<std::string> messages(std::size_t since = 0) { return activity_messages(server(), since); }
  std::size_t log_size() { return server().lrange("tle_auto:log").size(); }

  std::string state() { return server().get("tle_auto:state").value_or(""); }
  // A hash's fields sorted by name (Redis keeps no field order once values are long).
  std::vector<std::pair<std::string, std::string>> hash(const std::string& key) {
    auto fields = server().hgetall(key);
    std::sort(fields.begin(), fields.end());
    return fields;
  }
  std::string field(const std::string& key, const std::string& name) {
    for (const auto& [k, v] : hash(key))
      if (k == name) return v;
    return "<absent>";
  }

  inline static TempDir* tls_dir_ = nullptr;
  inline static TlsFiles* tls_ = nullptr;
  const TimePoint start_;
  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<FakeMcsService> mcs_fake_;
  std::unique_ptr<FakeSpaceTrackService> st_fake_;
  std::unique_ptr<RedisState> redis_;
  std::unique_ptr<BlobManager> blob_;
  std::unique_ptr<MCSApiClient> mcs_;
  std::unique_ptr<SpaceTrackClient> spacetrack_;
  std::unique_ptr<TLEAutomation> driver_;
};

}  // namespace tle::testing
