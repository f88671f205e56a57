// The campaign journal: the evidence of the campaign as data, one JSON object per line in
// `campaign_journal.jsonl` beside the catalogue. The daemon appends a line at each upload, each
// confirmation outcome, each closed pass, each finalization and each skipped (claimed) candidate,
// and fsyncs it; every line is written once, also when a turn runs again after a kill (an append
// first looks for a line of the same event). The console's report, its verdict and the daemon's
// stop rule all read it through `read_campaign_journal` and `verdict_input`.
//
// Lines (members in this order; later versions may add members at the end, never rename):
//   {"kind":"upload","norad_id":..,"at":..,"line0":..,"line1":..,"line2":..,"test":..,"attempt":..,
//    "pushed":..}
//   {"kind":"confirmation","norad_id":..,"at":..,"outcome":"confirmed"|"mismatch"|"no_answer"|"skipped",
//    "test":..,"attempt":..}
//   {"kind":"pass","norad_id":..,"pass_id":..,"ground_station_id":..,"aos":..,"los":..,"tx":..,"rx":..,
//    "joined_late":..,"test":..,"at":..}
//   {"kind":"final","norad_id":..,"at":..,"success":..,"tx":..,"rx":..,"passes":..,"test":..}
//   {"kind":"skip","norad_id":..,"at":..,"object_type":..}
// `test` is the test's start time (`started_at` of the candidate's record): it tells two tests of
// one candidate apart. `attempt` counts the uploads of one test (0 first, then each re-upload).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "functions/verdict.hpp"
#include "platform/json_text.hpp"

namespace tle {

class TestObjectList;

inline constexpr const char* CAMPAIGN_JOURNAL_FILE = "campaign_journal.jsonl";

// `campaign_journal.jsonl` in the directory of the catalogue file.
std::filesystem::path campaign_journal_path(const std::filesystem::path& catalogue);

// The journal could not be read or written (the message names the file and the cause).
struct JournalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Confirmation outcomes as the journal writes them.
namespace confirmation_outcome {
inline constexpr const char* CONFIRMED = "confirmed";
inline constexpr const char* MISMATCH = "mismatch";
inline constexpr const char* NO_ANSWER = "no_answer";
inline constexpr const char* SKIPPED = "skipped";
}  // namespace confirmation_outcome

// The lines, members in journal order.
json::Value journal_upload(const std::string& norad_id, const std::string& at, const std::string& line0,
                           const std::string& line1, const std::string& line2, const std::string& test,
                           long long attempt, bool pushed);
json::Value journal_confirmation(const std::string& norad_id, const std::string& at,
                                 const std::string& outcome, const std::string& test, long long attempt);
struct JournalPass {
  std::string norad_id, pass_id, ground_station_id, aos, los;  // AOS, LOS as the MCS sent them
  long long tx = 0, rx = 0;
  bool joined_late = false;
  std::string test, at;
};
json::Value journal_pass(const JournalPass& pass);
json::Value journal_final(const std::string& norad_id, const std::string& at, bool success, long long tx,
                          long long rx, long long passes, const std::string& test);
json::Value journal_skip(const std::string& norad_id, const std::string& at, const std::string& object_type);

// Appends `line` (one of the above) with a line break and fsyncs the file, unless the journal
// already holds a line of the same event: an upload or confirmation of the same candidate, test
// and attempt, a pass of the same candidate and pass id (AOS where the MCS gave no id), a final of
// the same candidate and test, a skip of the same candidate. Returns whether it appended. A torn
// last line (a crash during an append) is cut off first. Creates the file (mode 0644: it holds no
// secret, and the console reads it) and fsyncs the directory after creating it. Throws
// JournalError.
bool append_journal_line(const std::filesystem::path& journal, const json::Value& line);

struct CampaignJournal {
  bool found = false;              // the file exists (an older campaign has none)
  std::vector<json::Value> lines;  // the readable lines, in file order
  std::size_t unreadable = 0;      // lines that are not JSON objects with a kind (passed over)
};

// Reads the journal; an absent file gives `found` false. A last line without its line break is
// an append in progress and is left out. Throws JournalError when the file exists but cannot be
// read.
CampaignJournal read_campaign_journal(const std::filesystem::path& journal);

// What the journal tells the campaign report beyond the verdict's evidence.
struct JournalActivity {
  std::map<std::string, std::string> claimed_as;  // NORAD -> the type Space-Track gave when it was skipped
  std::map<std::string, long long> passes_done;   // NORAD -> the passes counted in its latest test
  std::vector<JournalPass> passes;                // every counted pass, as written, in journal order
};

// The skip and pass lines read back (each line of its latest kind and candidate, as written).
JournalActivity journal_activity(const CampaignJournal& journal);

// The verdict's evidence: each candidate's latest test in the journal (its upload's lines, whether
// its orbit was confirmed, its passes), set against the catalogue. A candidate whose latest test
// ended but which the catalogue holds as untested again (re-test requested) brings no evidence and
// counts as remaining; a test without a final line is the one under test. Candidates the catalogue
// holds as skipped (claimed by their owners) are left out of the orbits compared, as are objects
// without element lines. `remaining` counts the untested candidates not under test.
VerdictInput verdict_input(const CampaignJournal& journal, TestObjectList& catalogue, double ambiguity_km);

}  // namespace tle
