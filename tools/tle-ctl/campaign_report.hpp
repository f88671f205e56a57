// The campaign's results as the catalogue file holds them, with what the campaign journal and the
// candidate under test add: the rows every form of the report shows (report_table for the
// terminal, report_csv, report_html with the charts of report_charts).
#pragma once

#include <cstddef>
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

struct CampaignReport {
  std::string source;  // the catalogue path, for the headings
  std::vector<ReportRow> rows;
  long long tested = 0;
  long long skipped = 0;
  long long untested = 0;
  long long other = 0;             // remaining but never picked (TestStatus::other)
  std::vector<PassRecord> passes;  // from the campaign journal, in its order
  bool with_rms = false;           // a reference orbit is configured: the formats add the RMS column
  std::string verdict;             // the verdict's paragraph, shown first in every form ("" : none)
  std::vector<const ReportRow*> identified() const;
};

// Adds to the rows what the journal and the candidate under test (`tle_auto:current`) tell: the
// candidate's status "under test" with its counts so far, passes, skip reasons, the passes.
void add_live_state(CampaignReport& report, const JournalActivity& activity, const Record& current);

// Builds the report from the catalogue's test objects, in file order, each counted by the
// catalogue's status rule.
CampaignReport build_report(TestObjectList& objects, std::string source);

// Wording every form of the report shares.
// "NORAD 61894 2024-205A (7 replies to 40 pings)", made printable.
std::string describe(const ReportRow& row);
// "1 object", "2 objects".
std::string plural(std::size_t n, const char* word);
// "6 objects: 2 tested, 1 skipped, 2 untested." and the others only where there are any.
std::string counts_line(const CampaignReport& report);
// "yes", "no", "-" (no success field) or the stored value made printable.
std::string shown_success(const ReportRow& row);
// Replies per ping as a percentage, "17.5%"; "" without a usable count of pings.
std::string reply_ratio(const ReportRow& row);

}  // namespace tle::ctl
