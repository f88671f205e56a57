// A whole campaign for the driver on the fake clock: a pass every 97 minutes lasting 10 minutes
// (counted from the start), two passes per candidate, no confirmation wait, the run flag on, and a
// ping plug-in that pings once per 10 s slept while pinging is on, our satellite (`ours_`)
// answering every second ping while its TLE is the one last uploaded.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/fake_mcs_service.hpp"
#include "fakes/fake_spacetrack_service.hpp"
#include "functions/campaign_journal.hpp"
#include "platform/timestamps.hpp"
#include "support/driver_fixture.hpp"

namespace tle::testing {

// 2024-11-17T10:22:42Z, a day after the epochs of the 2024-205 element sets.
inline const TimePoint kCampaignStart = TimePoint(std::chrono::seconds(1731838962));

class CampaignDriverTest : public DriverTest {
 protected:
  CampaignDriverTest() : DriverTest(kCampaignStart) {}

  void SetUp() override {
    DriverTest::SetUp();
    server().cli({"HSET", "tle_auto:config", "confirm_wait_mins", "0", "passes_per_tle", "2"});
    server().set("automation:running", "1");
    server().set("tle_auto:state", "pick_next");
    mcs_fake_->set_handler(FakeMcsService::PASSES, [this](const RecordedRequest&) {
      const double now = Seconds(clock_.now() - kCampaignStart).count();
      json::Array passes;
      for (int k = 1; passes.size() < 3; ++k) {
        const double aos = 97 * 60.0 * k;
        if (aos + 600 > now) passes.push_back(pass(k, aos, aos + 600));
      }
      return FakeReply{200, json::dump_line(obj({{"data", obj({{"passes", json::Value(passes)}})}}))};
    });
    clock_.on_sleep([this](std::size_t, double seconds) { ping_plugin_sleeps(seconds, ours_); });
  }

  // A pass as the MCS lists it, its AOS and LOS in seconds from the start.
  json::Value pass(int id, double aos_s, double los_s) {
    const auto at = [&](double s) {
      return iso_seconds_z(kCampaignStart +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(Seconds(s)));
    };
    return obj({{"id", id}, {"aos", at(aos_s)}, {"los", at(los_s)}, {"ground_station_id", "GS-SVALBARD"}});
  }

  // The catalogue of these candidates (NORAD ID, line 1, line 2), each listed by Space-Track.
  void add_candidates(const std::vector<std::tuple<std::string, const char*, const char*>>& list) {
    json::Array catalogue;
    for (const auto& [id, l1, l2] : list) {
      catalogue.push_back(candidate(id, l1, l2));
      FakeSpaceTrackObject o;
      o.tle_line1 = l1;
      o.tle_line2 = l2;
      st_fake_->set_object(id, o);
    }
    write_catalogue(catalogue);
  }

  std::filesystem::path journal_path() const { return dir_ / "campaign_journal.jsonl"; }
  CampaignJournal journal() const { return read_campaign_journal(journal_path()); }

  std::string ours_ = "61894";
};

}  // namespace tle::testing
