#include "functions/state_machine_ranking.hpp"

#include <fmt/format.h>

#include "functions/blob_manager.hpp"
#include "functions/redis_state.hpp"
#include "functions/reference_fixes.hpp"
#include "platform/timestamps.hpp"

namespace tle {

namespace {

// With no candidate ranked there is nothing to reorder: the catalogue's own order stands, as
// without a reference, and the operator is told so.
bool nothing_ranked(RedisState& redis, const CandidateRanking& ranking, std::string_view reference,
                    const json::Value& data) {
  if (ranking.ranked != 0) return false;
  redis.log(fmt::format("No candidate could be ranked against the {} ({} without usable element lines): "
                        "catalogue order kept",
                        reference, ranking.order.size()),
            "warn", data);
  return true;
}

// The catalogue's untested test objects (its own rule, answered from its index where it has one).
std::vector<json::Value*> untested_candidates(BlobManager& blob) {
  std::vector<json::Value*> candidates;
  TestObjectList& list = blob.objects();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list.status(i) == TestStatus::untested) candidates.push_back(&list[i]);
  }
  return candidates;
}

// The ranking against the operator's GPS fixes, which take precedence over a reference element
// set. Empty when none are stored, when no candidate is untested, and when the stored fixes cannot
// be read (after an error entry: the element set, if any, is then the reference).
std::optional<CandidateRanking> rank_against_fixes(RedisState& redis, BlobManager& blob, bool& used) {
  used = false;
  const std::optional<std::string> stored = redis.get_reference_fixes();
  if (!stored) return std::nullopt;
  const std::vector<json::Value*> candidates = untested_candidates(blob);
  if (candidates.empty()) return std::nullopt;
  std::optional<ReferenceFixes> fixes;
  try {
    fixes.emplace(fixes_from_stored(*stored));
  } catch (const ReferenceError& e) {
    redis.log(fmt::format("Reference fixes not usable: {}", e.what()), "error");
    return std::nullopt;
  }
  used = true;
  CandidateRanking ranking = rank_candidates(*fixes, candidates);
  json::Value data = ranking.summary();
  data.set("fixes", fixes->samples());
  if (nothing_ranked(redis, ranking, "reference fixes", data)) return std::nullopt;
  const RankedCandidate& first = ranking.order.front();
  redis.log(fmt::format("Ranked {} candidates against the reference fixes: NORAD {} first (RMS {:.1f} km)",
                        ranking.ranked, first.norad_id, first.comparison->rms_km),
            "info", data);
  return ranking;
}

}  // namespace

std::optional<CandidateRanking> rank_untested_candidates(RedisState& redis, BlobManager& blob,
                                                         TimePoint now) {
  bool fixes_used = false;
  if (std::optional<CandidateRanking> by_fixes = rank_against_fixes(redis, blob, fixes_used)) return by_fixes;
  if (fixes_used) return std::nullopt;  // the fixes ranked nothing: catalogue order, as said

  const Record config = redis.get_config_fields(
      {REFERENCE_LINE1_FIELD, REFERENCE_LINE2_FIELD, REFERENCE_SPAN_FIELD, REFERENCE_DISTANCE_FIELD});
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
    candidates = untested_candidates(blob);
    if (candidates.empty()) return std::nullopt;
    if (!settings) settings = ReferenceSettings::from_config(config);  // fails again, with its reason
    reference.emplace(*settings, unix_seconds(now));
  } catch (const ReferenceError& e) {
    redis.log(
        fmt::format("Reference orbit not usable, candidates are taken in catalogue order: {}", e.what()),
        "error");
    return std::nullopt;
  }

  CandidateRanking ranking = rank_candidates(*reference, candidates, reference->rank_by());
  json::Value data = ranking.summary();
  data.set("span_hours", reference->span_hours());
  if (reference->rank_by() != RankBy::rms) data.set("ranked_by", rank_by_name(reference->rank_by()));
  if (nothing_ranked(redis, ranking, "reference orbit", data)) return std::nullopt;
  {
    const RankedCandidate& first = ranking.order.front();
    std::string message =
        fmt::format("Ranked {} candidates against the reference orbit: NORAD {} first (RMS {:.1f} km)",
                    ranking.ranked, first.norad_id, first.comparison->rms_km);
    if (ranking.nothing_matches(NOTHING_MATCHES_RMS_KM)) {
      // Still the likeliest order, but the operator should know that none of them looks like ours.
      data.set("nothing_matches_over_km", NOTHING_MATCHES_RMS_KM);
      redis.log(message + fmt::format(
                              ", but no candidate is as close as true matches are (under {:.0f} km): our "
                              "object may not be in the catalogue yet; run tle-ctl catalogue --launch again",
                              NOTHING_MATCHES_RMS_KM),
                "warn", data);
    } else {
      redis.log(message, "info", data);
    }
  }
  return ranking;
}

}  // namespace tle
