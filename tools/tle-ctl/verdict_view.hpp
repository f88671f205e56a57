// The campaign's verdict as the console shows it: drawn from the campaign journal beside the
// catalogue and the catalogue itself, with the configured `ambiguity_km`, by the same function the
// daemon's stop rule calls.
#pragma once

#include <optional>
#include <string>

#include "functions/blob_manager.hpp"
#include "functions/campaign_journal.hpp"
#include "functions/verdict.hpp"
#include "platform/record.hpp"

namespace tle::ctl {

struct ConsoleVerdict {
  std::optional<Verdict> verdict;  // empty: none could be drawn (`problem` says why)
  std::string problem;
  std::string journal_path;
  CampaignJournal journal;
  // The catalogue holds tested objects but there is no journal: a campaign run before the daemon
  // kept one (or with its journal removed).
  bool older_campaign = false;
};

// `config` holds `ambiguity_km` as stored (absent: the default); `catalogue` is loaded. A stored
// value the daemon could not read gives no verdict, with the reason.
ConsoleVerdict read_verdict(BlobManager& blob, TestObjectList& catalogue, const Record& config);

// One line for `status`: "identified: NORAD 61894", "ambiguous: 61894 (near 61896 at 39.2 km)" ...
std::string verdict_status_line(const ConsoleVerdict& v);

// The paragraph for `verdict` and the head of `report`; says why when there is none.
std::string verdict_paragraph(const ConsoleVerdict& v);

}  // namespace tle::ctl
