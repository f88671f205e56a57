#include "functions/state_machine_verdict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "functions/blob_manager.hpp"
#include "functions/campaign_journal.hpp"
#include "functions/redis_state.hpp"

namespace tle {

bool stop_on_success(RedisState& redis) {
  return redis.get_config_fields({STOP_ON_SUCCESS_FIELD}).get_or(STOP_ON_SUCCESS_FIELD) == "1";
}

void write_journal(RedisState& redis, const BlobManager& blob, const json::Value& line) {
  try {
    append_journal_line(campaign_journal_path(blob.blob_path()), line);
  } catch (const JournalError& e) {
    // The evidence is lost for this event, the campaign goes on: the designed record (catalogue,
    // store, activity log) is complete without it.
    redis.log(fmt::format("Campaign journal not written: {}", e.what()), "warn");
  }
}

namespace {

// The journal when one of its passes has a reply; empty otherwise, and when it cannot be read.
std::optional<CampaignJournal> journal_with_answer(RedisState& redis, const BlobManager& blob) {
  CampaignJournal journal;
  try {
    journal = read_campaign_journal(campaign_journal_path(blob.blob_path()));
  } catch (const JournalError& e) {
    redis.log(fmt::format("Campaign journal not readable, no verdict: {}", e.what()), "warn");
    return std::nullopt;
  }
  const bool answered = std::any_of(journal.lines.begin(), journal.lines.end(), [](const json::Value& line) {
    const json::Value* rx = line.find("rx");
    return line.find("kind")->as_string() == "pass" && rx != nullptr && rx->to_int64().value_or(0) > 0;
  });
  if (!answered) return std::nullopt;
  return journal;
}

}  // namespace

bool journal_has_answer(RedisState& redis, const BlobManager& blob) {
  return journal_with_answer(redis, blob).has_value();
}

std::optional<Verdict> campaign_verdict_if_answered(RedisState& redis, BlobManager& blob) {
  const std::optional<CampaignJournal> journal = journal_with_answer(redis, blob);
  if (!journal) return std::nullopt;
  // Read only when there is something to decide: an unusable value fails the turns that need it.
  const double ambiguity_km =
      ambiguity_km_from(redis.get_config_fields({AMBIGUITY_KM_FIELD}).get_or(AMBIGUITY_KM_FIELD));
  return compute_verdict(verdict_input(*journal, blob.objects(), ambiguity_km));
}

std::vector<NearPick> untested_near_candidates(const Verdict& verdict, BlobManager& blob) {
  std::vector<NearPick> picks;
  if (verdict.verdict == "identified") return picks;
  TestObjectList& list = blob.objects();
  std::set<std::string> untested;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list.status(i) != TestStatus::untested || !list[i].is_object()) continue;
    const json::Value* id = list[i].find("NORAD_CAT_ID");
    if (id != nullptr && id->is_string()) untested.insert(id->as_string());
  }
  for (const AnsweredCandidate& answered : verdict.answered) {
    for (const NearCandidate& near : answered.near) {
      if (!untested.contains(near.norad_id)) continue;
      const auto it = std::find_if(picks.begin(), picks.end(),
                                   [&](const NearPick& p) { return p.norad_id == near.norad_id; });
      if (it == picks.end()) {
        picks.push_back(NearPick{near.norad_id, near.min_km, answered.norad_id});
      } else if (near.min_km < it->min_km) {
        *it = NearPick{near.norad_id, near.min_km, answered.norad_id};
      }
    }
  }
  std::stable_sort(picks.begin(), picks.end(),
                   [](const NearPick& a, const NearPick& b) { return a.min_km < b.min_km; });
  return picks;
}

}  // namespace tle
