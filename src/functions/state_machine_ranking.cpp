#include "functions/state_machine_ranking.hpp"

#include <fmt/format.h>

#include "functions/blob_manager.hpp"
#include "functions/redis_state.hpp"
#include "platform/timestamps.hpp"

namespace tle {

std::optional<CandidateRanking> rank_untested_candidates(RedisState& redis, BlobManager& blob,
                                                         TimePoint now) {
  const Record config =
      redis.get_config_fields({REFERENCE_LINE1_FIELD, REFERENCE_LINE2_FIELD, REFERENCE_SPAN_FIELD});
  std::vector<json::Value*> candidates;
  std::optional<ReferenceOrbit> reference;
  try {
    std::optional<ReferenceSettings> settings;
    try {
      settings = ReferenceSettings::from_config(config);
      if (!settings) return std::nullopt;
    } catch (const ReferenceError&) {
      // Reported below, once there is a candidate to pick: with none left nothing depends on it.
    }
    // The catalogue's own rule for untested, answered from its index where it has one.
    TestObjectList& list = blob.objects();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list.status(i) == TestStatus::untested) candidates.push_back(&list[i]);
    }
    if (candidates.empty()) return std::nullopt;
    if (!settings) settings = ReferenceSettings::from_config(config);  // fails again, with its reason
    reference.emplace(*settings, unix_seconds(now));
  } catch (const ReferenceError& e) {
    redis.log(
        fmt::format("Reference orbit not usable, candidates are taken in catalogue order: {}", e.what()),
        "error");
    return std::nullopt;
  }

  CandidateRanking ranking = rank_candidates(*reference, candidates);
  json::Value data = ranking.summary();
  data.set("span_hours", reference->span_hours());
  if (ranking.ranked == 0) {  // nothing to reorder: the catalogue's own order, as without a reference
    redis.log(
        fmt::format("No candidate could be ranked against the reference orbit ({} without usable element "
                    "lines): catalogue order kept",
                    ranking.order.size()),
        "warn", data);
    return std::nullopt;
  }
  {
    const RankedCandidate& first = ranking.order.front();
    redis.log(fmt::format("Ranked {} candidates against the reference orbit: NORAD {} first (RMS {:.1f} km)",
                          ranking.ranked, first.norad_id, first.comparison->rms_km),
              "info", data);
  }
  return ranking;
}

}  // namespace tle
