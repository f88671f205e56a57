// Changes tle-ctl makes to the catalogue file: the objects of a launch merged in, and result
// fields cleared for a re-test. Every write is a load-modify-save under the catalogue's writers'
// lock, which the daemon takes around its own.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json_text.hpp"

namespace tle::ctl {

// The catalogue entry for one gp record: NORAD_CAT_ID, OBJECT_NAME, OBJECT_ID, OBJECT_TYPE,
// TLE_LINE0, TLE_LINE1, TLE_LINE2, each a text (a missing or null member is ""). Empty when the
// record has no NORAD_CAT_ID text.
std::optional<json::Value> catalogue_entry(const json::Value& record);

// The entries to add for a launch: records whose OBJECT_ID is the launch followed by piece letters
// ("2024-205A" for "2024-205"), only those still UNKNOWN when `unknown_only`, leaving out the NORAD
// IDs in `present`, ordered by NORAD ID as a number.
std::vector<json::Value> entries_to_add(const json::Array& records, const std::string& launch,
                                        bool unknown_only, const std::set<std::string>& present);

// The NORAD_CAT_ID texts of a catalogue's test objects.
std::set<std::string> norad_ids_of(const json::Array& catalogue);

// One line per entry for the operator: NORAD ID, designator, type and name.
std::string describe_entries(const std::vector<json::Value>& entries);

// What a re-test clears from one test object: the fields `tested`, `success`, `tx_count` and
// `rx_count` it held, as "field=value" texts in that order (empty: nothing to clear).
std::vector<std::string> clear_results(json::Value& object);

}  // namespace tle::ctl
