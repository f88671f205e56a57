// The campaign report for the terminal: the verdict, a table of every object, the summary.
#pragma once

#include <string>

#include "campaign_report.hpp"

namespace tle::ctl {

// The table and the summary for the terminal.
std::string format_table(const CampaignReport& report);
// The summary alone: counts and the identified candidate(s).
std::string format_summary(const CampaignReport& report);

}  // namespace tle::ctl
