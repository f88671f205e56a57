// The campaign's answer and how sure it is. The evidence (each tested candidate's orbit as it was
// uploaded, its confirmation and its passes) and the catalogue's element sets go in; the verdict
// comes out: "identified", "ambiguous", "unconfirmed", "none" or "in_progress", with each candidate
// that answered, its reply counts and the other candidates whose orbits passed near the tested one
// while it answered (near twins: our satellite may have sat in the beam of an antenna pointed along
// a neighbour's orbit). No I/O: the console, the report and the daemon's stop rule call the same
// function on the same evidence.
#pragma once

#include <string>
#include <vector>

namespace tle {

// One pass of a test: the counters of the ping plug-in at its end.
struct PassEvidence {
  std::string pass_id;
  std::string ground_station_id;
  double aos_unix = 0;  // acquisition of signal, seconds since 1970 (0: unknown)
  double los_unix = 0;  // loss of signal
  long long tx = 0;
  long long rx = 0;
  bool joined_late = false;  // the test joined the pass after its AOS
};

// One tested candidate.
struct CandidateEvidence {
  std::string norad_id;
  std::string line1, line2;  // the orbit tested, as uploaded (the operator's ID in columns 3-7)
  bool confirmed = false;    // confirmation "confirmed", or "skipped" by design
  std::vector<PassEvidence> passes;
  bool finalized = false;
};

// A candidate's element set from the catalogue.
struct CatalogueOrbit {
  std::string norad_id;
  std::string line1, line2;
};

struct VerdictInput {
  std::vector<CandidateEvidence> tested;
  std::vector<CatalogueOrbit> catalogue;
  long long remaining = 0;      // candidates not yet tested
  double ambiguity_km = 100.0;  // 0: no near-twin analysis
};

// Another candidate whose orbit came within `ambiguity_km` of the tested one during an answering
// pass; `min_km` is the smallest distance over those passes. `tested`, `tx` and `rx` are the
// neighbour's own test so far (for the text; the JSON carries the answered candidates' counts).
struct NearCandidate {
  std::string norad_id;
  double min_km = 0;
  bool tested = false;
  long long tx = 0, rx = 0;
};

// Another candidate whose orbit could not be compared (the model refused its element set or a time
// of the pass, or the lines do not read): it is not counted as near, and it is named.
struct UncheckedCandidate {
  std::string norad_id;
  std::string reason;
};

// An element set used far from its epoch during an answering pass (more than
// kFarFromEpochDays): the model's error then reaches tens of km or more, and the distances that rest
// on it are unreliable. Named, not refused: the comparison is still made.
struct FarFromEpoch {
  std::string norad_id;
  double days = 0;  // the largest distance in time from the epoch, in days
};
inline constexpr double kFarFromEpochDays = 30.0;

struct AnsweredCandidate {
  std::string norad_id;
  long long tx = 0, rx = 0;
  int passes = 0, passes_answered = 0;
  bool confirmed = false;
  std::vector<NearCandidate> near;  // nearest first
  // Set when the tested orbit itself could not be propagated over its answering passes: no
  // near-twin analysis for this candidate (and so it cannot be "identified").
  std::string not_checked;
  std::vector<UncheckedCandidate> unchecked;
  std::vector<FarFromEpoch> far_from_epoch;  // the tested orbit's own first when it is one
};

struct Verdict {
  std::string verdict;   // "identified" | "ambiguous" | "unconfirmed" | "none" | "in_progress"
  std::string norad_id;  // identified only
  std::vector<AnsweredCandidate> answered;
  long long remaining = 0;
  double ambiguity_km = 0;
};

Verdict compute_verdict(const VerdictInput& input);

// One JSON object (one line): verdict, norad_id (identified only), answered[{norad_id, tx, rx,
// passes, passes_answered, confirmed, near[{norad_id, min_km}]}], remaining, ambiguity_km.
std::string verdict_json(const Verdict& verdict);

// One paragraph for operators.
std::string verdict_text(const Verdict& verdict);

}  // namespace tle
