// The catalogue entries tle-ctl makes of a launch's Space-Track records, and what it shows of them.
// The catalogue itself is read, changed and saved by its own module (functions/blob_manager).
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

// One line per entry for the operator: NORAD ID, designator, type and name.
std::string describe_entries(const std::vector<json::Value>& entries);

}  // namespace tle::ctl
