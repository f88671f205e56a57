#include "verdict_view.hpp"

#include <fmt/format.h>

#include "functions/redis_state.hpp"

namespace tle::ctl {

ConsoleVerdict read_verdict(BlobManager& blob, TestObjectList& catalogue, const Record& config) {
  ConsoleVerdict v;
  const auto path = campaign_journal_path(blob.blob_path());
  v.journal_path = path.string();
  double ambiguity_km = DEFAULT_AMBIGUITY_KM;
  try {
    ambiguity_km = ambiguity_km_from(config.get_or(AMBIGUITY_KM_FIELD));
    v.journal = read_campaign_journal(path);
  } catch (const std::exception& e) {
    v.problem = e.what();
    return v;
  }
  if (!v.journal.found) {
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
      if (catalogue.status(i) == TestStatus::tested) {
        v.older_campaign = true;
        v.problem = "no campaign journal (" + v.journal_path +
                    "): the catalogue holds results of a campaign run before the daemon kept one";
        return v;
      }
    }
  }
  v.verdict = compute_verdict(verdict_input(v.journal, catalogue, ambiguity_km));
  return v;
}

std::string verdict_status_line(const ConsoleVerdict& v) {
  if (!v.verdict) return "not available: " + v.problem;
  const Verdict& d = *v.verdict;
  if (d.verdict == "identified") return "identified: NORAD " + d.norad_id;
  if (d.verdict == "in_progress") return fmt::format("in_progress: no answer yet, {} untested", d.remaining);
  if (d.verdict == "none") return "none: every candidate tested, none answered";
  std::string line = d.verdict + ":";
  for (std::size_t i = 0; i < d.answered.size(); ++i) {
    const AnsweredCandidate& a = d.answered[i];
    line += (i == 0 ? " " : ", ") + a.norad_id;
    if (!a.near.empty()) {
      line += " (near";
      for (std::size_t k = 0; k < a.near.size(); ++k)
        line += fmt::format("{} {} at {:.1f} km", k == 0 ? "" : ",", a.near[k].norad_id, a.near[k].min_km);
      line += ")";
    }
  }
  return line;
}

std::string verdict_paragraph(const ConsoleVerdict& v) {
  if (!v.verdict) return "No verdict: " + v.problem + ".";
  return verdict_text(*v.verdict);
}

}  // namespace tle::ctl
