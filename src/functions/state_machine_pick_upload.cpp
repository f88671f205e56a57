// Pick of the next candidate and upload of its TLE to the MCS.
#include <fmt/format.h>

#include <cmath>

#include "functions/blob_manager.hpp"
#include "functions/element_rewrite.hpp"
#include "functions/mcs_api_client.hpp"
#include "functions/redis_state.hpp"
#include "functions/spacetrack_client.hpp"
#include "functions/state_machine.hpp"
#include "functions/state_machine_ranking.hpp"
#include "functions/state_machine_support.hpp"
#include "platform/timestamps.hpp"

namespace tle {
namespace {

// The NORAD ID of a test object; a test object without one cannot be tested or pointed at, and
// the turn fails until the catalogue is mended.
std::string norad_id_of(const json::Value& obj) {
  const json::Value* id = obj.find("NORAD_CAT_ID");
  if (id == nullptr || !id->is_string()) {
    throw std::runtime_error("Test object without a NORAD_CAT_ID text in the catalogue: " +
                             json::dump_line(obj).substr(0, 200));
  }
  return id->as_string();
}

// An MCS result counts as failed when `success` is empty and an `error` member is present.
const json::Value* mcs_failure(const json::Value& result) {
  if (!result.is_object()) return nullptr;
  const json::Value* success = result.find("success");
  if (success != nullptr && success->truthy()) return nullptr;
  return result.find("error");
}

// The configuration for a pick. A pass target below 1 would finalize every candidate after no pass
// at all and record it as silent: the turn fails instead (and is retried) until the operator
// corrects the value.
AutomationConfig checked_config(RedisState& redis) {
  AutomationConfig config = redis.get_config();
  if (config.passes_per_tle < 1) {
    throw ConfigError(
        fmt::format("Invalid passes_per_tle in tle_auto:config: {} is below 1", config.passes_per_tle));
  }
  return config;
}

// For the length of the Space-Track check: a long limiter wait is announced in the activity log,
// and an operator who withdraws the run flag meanwhile ends it within a few seconds.
class LimitWaitWatchScope {
 public:
  LimitWaitWatchScope(SpaceTrackClient& spacetrack, RedisState& redis) : spacetrack_(spacetrack) {
    spacetrack_.set_limit_wait_watch(LimitWaitWatch{
        [&redis](Seconds wait) {
          const auto whole = static_cast<long long>(std::ceil(wait.count()));
          redis.log(fmt::format("Space-Track request limit reached, waiting {} s", whole), "warn");
        },
        [&redis] { return redis.is_running(); },
    });
  }
  ~LimitWaitWatchScope() { spacetrack_.clear_limit_wait_watch(); }
  LimitWaitWatchScope(const LimitWaitWatchScope&) = delete;
  LimitWaitWatchScope& operator=(const LimitWaitWatchScope&) = delete;

 private:
  SpaceTrackClient& spacetrack_;
};

}  // namespace

void TLEAutomation::_state_pick_next() {
  // Held from the load to the last save (across the Space-Track query), so that a console write
  // in between is neither lost nor wipes this one.
  DirectoryLock catalogue_lock = blob.lock(clock_);
  blob.load();
  if (blob.get_next_untested() != nullptr && spacetrack.check_wait_needed().count() > 0) {
    // The check would first wait for the request limits, after a run of claimed candidates most
    // of an hour: that wait is sat out with the catalogue unlocked, so that the console can write
    // meanwhile, and the next turn picks afresh from the file as it then stands.
    catalogue_lock.release();
    try {
      const LimitWaitWatchScope watch(spacetrack, redis);
      spacetrack.wait_for_check_budget();
    } catch (const LimitWaitAbandoned&) {
      // The run flag was withdrawn during the wait: the turn ends here, the next one stops.
      sm::log()->info("Space-Track request limit wait called off: the run flag was withdrawn");
    }
    return;
  }
  // With a reference orbit configured, the likeliest candidate first; else the catalogue's order.
  const std::optional<CandidateRanking> ranking = rank_untested_candidates(redis, blob, clock_.now());
  json::Value* obj = ranking ? ranking->order.front().object : blob.get_next_untested();
  if (obj == nullptr) {
    redis.log("All objects have been tested! Automation complete.");
    redis.set_state(States::COMPLETED);
    return;
  }
  const std::string norad_id = norad_id_of(*obj);
  checked_config(redis);  // nothing is picked or asked while the pass target is unusable
  redis.log(fmt::format("Picked next object: NORAD {}", norad_id));

  CheckResult check;
  try {
    const LimitWaitWatchScope watch(spacetrack, redis);
    check = spacetrack.refresh_tle_in_blob(norad_id, *obj);
  } catch (const LimitWaitAbandoned&) {
    // The run flag was withdrawn during the wait: the turn ends here, the next one stops.
    sm::log()->info("Space-Track check of NORAD {} called off: the run flag was withdrawn", norad_id);
    return;
  }
  blob.save();

  if (const json::Value* is_unknown = check.find("is_unknown");
      is_unknown != nullptr && !is_unknown->truthy()) {
    const json::Value* type = check.find("object_type");
    redis.log(fmt::format("NORAD {} is no longer UNKNOWN ({}), skipping", norad_id,
                          type ? sm::display(*type) : "None"));
    blob.mark_skip(norad_id);
    return;
  }
  catalogue_lock.release();

  const AutomationConfig config = checked_config(redis);  // read again: the check may have waited long
  redis.set_current(Record{
      {"norad_id", norad_id},
      {"tle_line0", sm::text_of(obj->find("TLE_LINE0"))},
      {"tle_line1", sm::text_of(obj->find("TLE_LINE1"))},
      {"tle_line2", sm::text_of(obj->find("TLE_LINE2"))},
      {"passes_target", config.passes_per_tle},
      {"passes_done", 0},
      {"tx_count", 0},
      {"rx_count", 0},
      {"started_at", iso_timestamp(clock_.now())},
  });

  if (const json::Value* next = ranking ? (ranking->order.size() > 1 ? ranking->order[1].object : nullptr)
                                        : blob.peek_next_after(norad_id)) {
    redis.set_next(Record{{"norad_id", norad_id_of(*next)}});
  } else {
    redis.set_next(Record{});
  }
  redis.set_state(States::UPDATE_TLE);
}

void TLEAutomation::_state_update_tle() {
  const Record current = redis.get_current();
  const std::string norad_id = current.get_or("norad_id");
  const AutomationConfig config = redis.get_config();
  if (norad_id.empty()) {
    redis.log("No current object set, going back to PICK_NEXT", "error");
    redis.set_state(States::PICK_NEXT);
    return;
  }
  const sm::TestedSatellite tested = sm::tested_satellite(redis, current, config);
  const std::string& serial = tested.serial;
  const std::string& leafspace_id = tested.leafspace_id;
  std::string line1 = current.get_or("tle_line1");
  std::string line2 = current.get_or("tle_line2");
  if (!leafspace_id.empty()) {
    const std::string field = leafspace_field(leafspace_id);  // refuses IDs that do not fit
    line1 = rewrite_element_line(line1, norad_id, field);
    line2 = rewrite_element_line(line2, norad_id, field);
  }
  const std::string tle_text = serial + "\n" + line1 + "\n" + line2;

  redis.log(
      fmt::format("Updating {} with TLE for NORAD {} (LeafSpace ID: {})", serial, norad_id, leafspace_id));
  const json::Value result =
      mcs.update_tle(serial, tle_text, norad_id, fmt::format("{} ({})", serial, norad_id));
  if (const json::Value* error = mcs_failure(result)) {
    redis.log(fmt::format("Failed to update TLE in MCS: {}", sm::display(*error)), "error");
    clock_.sleep(Seconds(30));
    return;
  }

  const json::Value push = mcs.push_tle(serial);
  if (const json::Value* error = mcs_failure(push)) {
    redis.log(fmt::format("Failed to push TLE to LeafSpace: {}", sm::display(*error)), "warn");
  }

  redis.reset_ping_counters();
  redis.log("Ping counters reset");
  // The satellite the candidate was uploaded as: it is tested as that one to its end (a re-upload
  // included), a later change of the configuration waits for the next candidate.
  redis.update_current(Record{{"push_timestamp", iso_timestamp(clock_.now())},
                              {TESTED_SERIAL, serial},
                              {TESTED_LEAFSPACE_ID, leafspace_id}});
  redis.log(fmt::format("TLE update complete for NORAD {}. Waiting for LeafSpace confirmation...", norad_id));
  redis.set_state(States::WAIT_CONFIRM);
}

}  // namespace tle
