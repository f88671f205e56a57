// The campaign report as one self-contained HTML page.
#pragma once

#include <string>

#include "campaign_report.hpp"

namespace tle::ctl {

// A whole HTML page: inline CSS and two inline SVG charts (replies per candidate; pings and replies
// per pass over time), no external resources.
std::string format_html(const CampaignReport& report, const std::string& generated_at);

}  // namespace tle::ctl
