// The campaign journal as the state machine writes it, and the stop rule it reads from it: with
// `stop_on_success`, an answer ends the campaign once the verdict is "identified"; before that the
// untested near candidates of the answers are tested first, and once none is left the campaign
// ends on whatever the verdict then is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "functions/verdict.hpp"
#include "platform/json_text.hpp"

namespace tle {

class RedisState;
class BlobManager;

// Opt-in (`stop_on_success` "1" in the configuration).
bool stop_on_success(RedisState& redis);

// Appends a line to the campaign journal beside the catalogue; a journal that cannot be written
// costs a warning entry ("Campaign journal not written: ..."), never the turn.
void write_journal(RedisState& redis, const BlobManager& blob, const json::Value& line);

// The verdict on the journal and the catalogue as loaded in `blob` (ambiguity_km from the
// configuration: a value the daemon cannot read fails the turn, ConfigError); empty while no pass
// in the journal has a reply (nothing to decide, and the catalogue is then not read whole).
std::optional<Verdict> campaign_verdict_if_answered(RedisState& redis, BlobManager& blob);
// Whether a pass in the journal has a reply (reads the journal only).
bool journal_has_answer(RedisState& redis, const BlobManager& blob);

// A near candidate of an answer that the catalogue still holds untested.
struct NearPick {
  std::string norad_id;
  double min_km = 0;
  std::string near_of;  // the candidate that answered
};

// The untested near candidates of the verdict's answers, nearest first, each once; empty when the
// verdict is "identified" or nothing answered.
std::vector<NearPick> untested_near_candidates(const Verdict& verdict, BlobManager& blob);

}  // namespace tle
