// The campaign report as CSV for spreadsheets and scripts.
#pragma once

#include <string>

#include "campaign_report.hpp"

namespace tle::ctl {

// CSV with a header line: norad_id,name,status,success,tx_count,rx_count,reply_ratio,passes,
// skip_reason (RFC 4180 quoting), and rms_km last when the report has the RMS column. The verdict
// comes first, as comment lines ("# Verdict: ...") a CSV reader told to skip comments passes over.
std::string format_csv(const CampaignReport& report);

}  // namespace tle::ctl
