// `tle-ctl rank` and the RMS column of `tle-ctl report`: the catalogue's objects against the
// operator's reference orbit or GPS fixes, as the daemon ranks its candidates.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "campaign_report.hpp"
#include "functions/candidate_ranking.hpp"
#include "functions/reference_fixes.hpp"
#include "platform/record.hpp"

namespace tle::ctl {

// The reference element set of a file: its two element lines, with or without a name line before
// them (blank lines and CR ignored). The span comes from `config` (reference_span_hours), else the
// default. Throws ReferenceError for a file that holds no such pair.
ReferenceSettings reference_from_file(const std::string& path, const Record& config);

// The heading lines of `rank` for each kind of reference: which one it is and what it spans.
std::string element_set_heading(const ReferenceOrbit& reference, const std::string& source);
std::string fixes_heading(const ReferenceFixes& fixes, const std::string& source);

// Every object of the catalogue (whatever its status) ranked against the reference: rank, NORAD
// ID, name, RMS km, closest approach km, catalogue status; after `heading`, and with a closing
// line that counts the objects left unranked by reason.
std::string format_rank_table(const CampaignReport& report, std::vector<json::Value*> objects,
                              const Reference& reference, const std::string& heading);

// Fills the rows' `rms` with the RMS against the reference ("-" for objects that cannot be ranked)
// and sets the report's `with_rms`.
void add_rms_column(CampaignReport& report, std::vector<json::Value*> objects, const Reference& reference);

}  // namespace tle::ctl
