// The charts of the HTML report as inline SVG: the replies per candidate, and the pings and
// replies per pass over time.
#pragma once

#include <string>
#include <string_view>

#include "campaign_report.hpp"

namespace tle::ctl {

// The text made safe inside HTML and SVG (both markup and attribute values).
std::string markup_escape(std::string_view text);

// A horizontal bar per charted candidate, scaled to the largest number of replies.
std::string svg_candidate_chart(const CampaignReport& report);

// The pings and replies of each pass from the campaign journal, side by side, in time order.
std::string svg_pass_chart(const CampaignReport& report);

}  // namespace tle::ctl
