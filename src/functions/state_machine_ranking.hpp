// The pick order with a reference element set configured: the untested candidates ranked against
// the operator's own orbit (candidate_ranking), reported in the activity log.
#pragma once

#include <optional>

#include "functions/candidate_ranking.hpp"
#include "platform/clock.hpp"

namespace tle {

class RedisState;
class BlobManager;

// With GPS fixes stored (tle_auto:reference_fixes), the candidates ranked against them, after an
// entry "Ranked {n} candidates against the reference fixes: ..."; they take precedence over a
// reference set. Otherwise:
// empty when the configuration holds no reference set (the catalogue order stands, and nothing is
// logged), when no candidate is untested, and when the reference cannot be used (then after an
// error entry naming the fault). Otherwise the ranking of the loaded catalogue's untested test
// objects, after an entry "Ranked {n} candidates against the reference orbit: ...".
std::optional<CandidateRanking> rank_untested_candidates(RedisState& redis, BlobManager& blob, TimePoint now);

}  // namespace tle
