// The run parameters in `tle_auto:config` as the operator sees and changes them: the four fields,
// their defaults, and the integer rule the daemon reads them with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/record.hpp"

namespace tle::ctl {

struct ConfigFieldInfo {
  std::string name;
  std::string default_text;
  bool integer;
};

// passes_per_tle, confirm_wait_mins, satellite_serial, leafspace_id, with the daemon's defaults.
const std::vector<ConfigFieldInfo>& config_fields();
const ConfigFieldInfo* find_config_field(std::string_view name);
// reference_tle_line1, reference_tle_line2, reference_span_hours, stop_on_success,
// mismatch_reuploads, ambiguity_km: optional fields
// without defaults, accepted by `config set` (checked as the daemon reads them) and shown by
// `config get` only when stored.
const std::vector<std::string>& optional_config_fields();

// Checks FIELD VALUE pairs before anything is written; returns one message per refused pair
// ("passes_per_tle must be an integer, got 'three'"), empty when every pair may be written.
// `stored` is the configuration the pairs are written over: a reference line is read together
// with the other line as the daemon will find them (needed only when changes_reference_lines).
std::vector<std::string> check_config_changes(const std::vector<std::pair<std::string, std::string>>& changes,
                                              const Record& stored = {});
bool changes_reference_lines(const std::vector<std::pair<std::string, std::string>>& changes);

// One line of `config get`: the value the daemon uses and where it comes from.
struct ConfigView {
  std::string name;
  std::string value;    // the stored text, or the default when the field is not stored
  bool stored = false;  // false: the daemon uses the default
  std::string problem;  // why the daemon cannot use the stored value; empty when it can
};

// The four fields in order, then any other field the hash holds (marked as unused).
std::vector<ConfigView> view_config(const Record& stored);

}  // namespace tle::ctl
