// Pick of the next candidate and upload of its TLE to the MCS.
#include <fmt/format.h>

#include <cmath>
#include <functional>

#include "functions/blob_manager.hpp"
#include "functions/campaign_journal.hpp"
#include "functions/element_rewrite.hpp"
#include "functions/mcs_api_client.hpp"
#include "functions/redis_state.hpp"
#include "functions/spacetrack_client.hpp"
#include "functions/state_machine.hpp"
#include "functions/state_machine_ranking.hpp"
#include "functions/state_machine_support.hpp"
#include "functions/state_machine_verdict.hpp"
#include "platform/text_format.hpp"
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
// and an operator who withdraws the run flag meanwhile ends it within a few seconds. With
// `refuse_waits`, no wait is made at all: one that would be needed is called off at once (the
// caller holds the catalogue lock and must not wait under it).
class LimitWaitWatchScope {
 public:
  LimitWaitWatchScope(SpaceTrackClient& spacetrack, RedisState& redis, bool refuse_waits = false)
      : spacetrack_(spacetrack) {
    std::function<bool()> keep_waiting = [&redis] { return redis.is_running(); };
    if (refuse_waits) keep_waiting = [] { return false; };
    spacetrack_.set_limit_wait_watch(LimitWaitWatch{
        [&redis](Seconds wait) {
          const auto whole = static_cast<long long>(std::ceil(wait.count()));
          redis.log(fmt::format("Space-Track request limit reached, waiting {} s", whole), "warn");
        },
        std::move(keep_waiting),
        // Into the activity log, which copies it to the process log.
        [&redis](const std::string& warning) { redis.log(warning, "warn"); },
    });
  }
  ~LimitWaitWatchScope() { spacetrack_.clear_limit_wait_watch(); }
  LimitWaitWatchScope(const LimitWaitWatchScope&) = delete;
  LimitWaitWatchScope& operator=(const LimitWaitWatchScope&) = delete;

 private:
  SpaceTrackClient& spacetrack_;
};

// The catalogue object of a ranked candidate; null for none.
json::Value* ranked_object(const RankedCandidate* candidate) {
  return candidate != nullptr ? candidate->object : nullptr;
}

// The candidate after a near candidate picked first: the next near one, else the first of the
// order (ranked or catalogue) that is not the one picked.
json::Value* next_after_near(BlobManager& blob, const std::optional<CandidateRanking>& ranking,
                             const std::vector<NearPick>& near, const std::string& picked) {
  if (near.size() > 1) return blob.get_object(near[1].norad_id);
  if (ranking) return ranked_object(ranking->next_after(picked));
  json::Value* first = blob.get_next_untested();
  if (first != nullptr && norad_id_of(*first) == picked) return blob.peek_next_after(picked);
  return first;
}

}  // namespace

void TLEAutomation::_state_pick_next() {
  // Held from the load to the last save (across the Space-Track query), so that a console write
  // in between is neither lost nor wipes this one.
  FileLock catalogue_lock = sm::lock_catalogue(blob, redis, clock_);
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
  // With stop_on_success and an answer not yet sure, the untested near candidates of the answer
  // come first, nearest first, before the rest of the order.
  std::vector<NearPick> near;
  if (stop_on_success(redis)) {
    if (const std::optional<Verdict> verdict = campaign_verdict_if_answered(redis, blob)) {
      near = untested_near_candidates(*verdict, blob);
      if (!near.empty()) {
        obj = blob.get_object(near.front().norad_id);
        redis.log(fmt::format("Near candidate NORAD {} tested next: {} km from NORAD {} while that answered "
                              "(verdict {})",
                              near.front().norad_id, fixed(near.front().min_km, 1), near.front().near_of,
                              verdict->verdict),
                  "info",
                  json::Value(json::Object{{"norad_id", near.front().norad_id},
                                           {"min_km", near.front().min_km},
                                           {"near_of", near.front().near_of}}));
      }
    }
  }
  const std::string norad_id = norad_id_of(*obj);
  checked_config(redis);  // nothing is picked or asked while the pass target is unusable
  redis.log(fmt::format("Picked next object: NORAD {}", norad_id));

  CheckResult check;
  // The budget looked at above covers the check's every request, a 401's new login and repeated
  // query included. Should another process on the account have taken some meanwhile, the wait is
  // not made under the lock: the check is called off, and the next turn waits unlocked.
  try {
    const LimitWaitWatchScope watch(spacetrack, redis, true);
    check = spacetrack.refresh_tle_in_blob(norad_id, *obj);
  } catch (const LimitWaitAbandoned&) {
    catalogue_lock.release();
    sm::log()->info(
        "Space-Track check of NORAD {} called off: it would wait for the request limits with the catalogue "
        "locked; the next turn waits unlocked",
        norad_id);
    return;
  }
  blob.save();

  if (const json::Value* is_unknown = check.find("is_unknown");
      is_unknown != nullptr && !is_unknown->truthy()) {
    const json::Value* type = check.find("object_type");
    redis.log(fmt::format("NORAD {} is no longer UNKNOWN ({}), skipping", norad_id,
                          type ? sm::display(*type) : "None"));
    blob.mark_skip(norad_id);
    write_journal(redis, blob,
                  journal_skip(norad_id, iso_timestamp(clock_.now()), type ? sm::display(*type) : "None"));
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

  if (const json::Value* next = !near.empty() ? next_after_near(blob, ranking, near, norad_id)
                                : ranking     ? ranked_object(ranking->next_after(norad_id))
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
  const json::Value* push_error = mcs_failure(push);
  if (push_error != nullptr) {
    redis.log(fmt::format("Failed to push TLE to LeafSpace: {}", sm::display(*push_error)), "warn");
  }
  write_journal(redis, blob,
                journal_upload(norad_id, iso_timestamp(clock_.now()), serial, line1, line2,
                               current.get_or("started_at"), sm::count_field(current, "reuploads", 0),
                               push_error == nullptr));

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
