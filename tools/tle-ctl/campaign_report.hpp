// The campaign's results as the catalogue file holds them: a table for the terminal, CSV, and a
// self-contained HTML page with a bar chart of the replies per candidate.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/json_text.hpp"

namespace tle::ctl {

struct ReportRow {
  std::string norad_id;
  std::string name;     // TLE_LINE0 without its "0 " prefix (OBJECT_NAME when there is no line 0)
  std::string status;   // "tested", "skipped" or "untested", counted as the daemon counts progress
  std::string success;  // "true", "false", or "" when the object has no success field
  std::string tx;       // the counts as the file holds them, "" when absent
  std::string rx;
  double replies = 0;       // rx as a number, for the chart
  bool identified = false;  // success is true: the candidate answered
  bool charted = false;     // tested, or has counts from a pass: shown in the chart
  std::string rms;          // RMS km against the reference orbit (with_rms only), "-" when not ranked
};

struct CampaignReport {
  std::string source;  // the catalogue path, for the headings
  std::vector<ReportRow> rows;
  long long tested = 0;
  long long skipped = 0;
  long long untested = 0;
  bool with_rms = false;  // a reference orbit is configured: the formats add the RMS column
  std::vector<const ReportRow*> identified() const;
};

// Adds the row of one test object (the next in file order).
void add_row(CampaignReport& report, const json::Value& obj);

// Builds the report from the catalogue's test objects, in file order (a parsed array, or the
// catalogue's own list).
template <class Objects>
CampaignReport build_report(Objects& objects, std::string source) {
  CampaignReport report;
  report.source = std::move(source);
  for (const json::Value& obj : objects) add_row(report, obj);
  return report;
}

// The table and the summary for the terminal.
std::string format_table(const CampaignReport& report);
// The summary alone: counts and the identified candidate(s).
std::string format_summary(const CampaignReport& report);
// CSV with a header line: norad_id,name,status,success,tx_count,rx_count (RFC 4180 quoting), and
// rms_km last when the report has the RMS column.
std::string format_csv(const CampaignReport& report);
// A whole HTML page: inline CSS and an inline SVG chart, no external resources.
std::string format_html(const CampaignReport& report, const std::string& generated_at);

}  // namespace tle::ctl
