// The campaign's results as the catalogue file holds them, with what the campaign journal and the
// candidate under test add: a table for the terminal, CSV, and a self-contained HTML page with a
// bar chart of the replies per candidate and one of the pings and replies per pass.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "functions/blob_manager.hpp"
#include "functions/campaign_journal.hpp"
#include "platform/json_text.hpp"
#include "platform/record.hpp"

namespace tle::ctl {

struct ReportRow {
  std::string norad_id;
  std::string name;     // TLE_LINE0 without its "0 " prefix (OBJECT_NAME when there is no line 0)
  std::string status;   // by the catalogue's rule (TestObjectList::status): "tested", "skipped",
                        // "untested", "other" (a `tested` value none of these, or not an object:
                        // remaining, never picked), or "under test" for the candidate of
                        // `tle_auto:current` (counted as untested)
  std::string success;  // "true", "false", or "" when the object has no success field
  std::string tx;       // the counts as the file holds them, "" when absent
  std::string rx;
  double replies = 0;          // rx as a number, for the chart
  bool identified = false;     // success is true: the candidate answered
  bool charted = false;        // tested, or has counts from a pass: shown in the chart
  std::string passes;          // passes done where known ("2", or "1 of 3" under test); "" when not
  std::string skip_reason;     // for a skipped object, the type Space-Track gave, where known
  std::string catalogue_type;  // OBJECT_TYPE as the catalogue holds it ("" when absent)
  std::string rms;             // RMS km against the reference orbit (with_rms only), "-" when not ranked
};

// One closed pass as the campaign journal records it.
struct PassRecord {
  double timestamp = 0;  // its LOS, seconds since the epoch (UTC)
  std::string norad_id;
  long long tx = 0;
  long long rx = 0;
};

// What the campaign journal tells about the campaign beyond the catalogue.
struct CampaignActivity {
  std::map<std::string, std::string> claimed_as;  // NORAD -> the type Space-Track gave when it was skipped
  std::map<std::string, long long> passes_done;   // NORAD -> the passes of its latest test
  std::vector<PassRecord> passes;                 // in the journal's order (oldest first)
};

struct CampaignReport {
  std::string source;  // the catalogue path, for the headings
  std::vector<ReportRow> rows;
  long long tested = 0;
  long long skipped = 0;
  long long untested = 0;
  long long other = 0;             // remaining but never picked (TestStatus::other)
  std::vector<PassRecord> passes;  // from the activity log, oldest first
  bool with_rms = false;           // a reference orbit is configured: the formats add the RMS column
  std::string verdict;             // the verdict's paragraph, shown first in every form ("" : none)
  std::vector<const ReportRow*> identified() const;
};

// Reads the campaign journal's pass and skip lines.
CampaignActivity read_journal_activity(const CampaignJournal& journal);

// Adds to the rows what the journal and the candidate under test (`tle_auto:current`) tell: the
// candidate's status "under test" with its counts so far, passes, skip reasons, the passes.
void add_live_state(CampaignReport& report, const CampaignActivity& activity, const Record& current);

// Builds the report from the catalogue's test objects, in file order, each counted by the
// catalogue's status rule.
CampaignReport build_report(TestObjectList& objects, std::string source);

// The table and the summary for the terminal.
std::string format_table(const CampaignReport& report);
// The summary alone: counts and the identified candidate(s).
std::string format_summary(const CampaignReport& report);
// CSV with a header line: norad_id,name,status,success,tx_count,rx_count,reply_ratio,passes,
// skip_reason (RFC 4180 quoting), and rms_km last when the report has the RMS column. The verdict
// comes first, as comment lines ("# Verdict: ...") a CSV reader told to skip comments passes over.
std::string format_csv(const CampaignReport& report);
// A whole HTML page: inline CSS and two inline SVG charts (replies per candidate; pings and replies
// per pass over time), no external resources.
std::string format_html(const CampaignReport& report, const std::string& generated_at);

}  // namespace tle::ctl
