#include "config_fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "functions/candidate_ranking.hpp"
#include "functions/element_rewrite.hpp"
#include "functions/redis_state.hpp"
#include "functions/tle_utils.hpp"

namespace tle::ctl {
namespace {

// Every field an operator may set: the daemon's run parameters, then the optional ones.
std::vector<std::string> settable_names() {
  std::vector<std::string> names;
  for (const auto& f : config_fields()) names.push_back(f.name);
  for (const auto& name : optional_config_fields()) names.push_back(name);
  return names;
}

std::string known_names() {
  std::string names;
  for (const auto& name : settable_names()) names += (names.empty() ? "" : ", ") + name;
  return names;
}

// Edits (insertions, deletions, substitutions) between two texts.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "did you mean X? " for the nearest field within a few edits (a typo); empty otherwise.
std::string nearest_field_hint(std::string_view name) {
  std::string best;
  std::size_t best_distance = 4;  // more edits than this is another word, not a typo
  for (const auto& candidate : settable_names()) {
    const std::size_t d = edit_distance(name, candidate);
    if (d < best_distance) {
      best_distance = d;
      best = candidate;
    }
  }
  return best.empty() ? "" : "did you mean " + best + "? ";
}

// Why a value the daemon could read would still only do harm; empty when it is fine.
std::string out_of_range(const std::string& name, const std::string& value) {
  if (name == "passes_per_tle" && *parse_stored_integer(value) < 1) {
    return fmt::format(
        "passes_per_tle must be at least 1, got '{}' (a candidate would be finished "
        "without a single pass)",
        value);
  }
  if (name == "confirm_wait_mins" && *parse_stored_integer(value) < 0) {
    return fmt::format("confirm_wait_mins must be at least 0, got '{}'", value);
  }
  if (name == "satellite_serial" && value.find_first_not_of(" \t") == std::string::npos) {
    return "satellite_serial must not be empty (it names the satellite in the MCS and is line 0 of "
           "every uploaded TLE)";
  }
  if (name == "leafspace_id") {
    // The daemon's own rule for the catalogue-number field of the uploaded element lines.
    try {
      leafspace_field(value);
    } catch (const LeafSpaceIdError& e) {
      return fmt::format("leafspace_id refused: {}", e.what());
    }
  }
  return "";
}

}  // namespace

const std::vector<ConfigFieldInfo>& config_fields() {
  static const std::vector<ConfigFieldInfo> fields = [] {
    const AutomationConfig defaults;
    return std::vector<ConfigFieldInfo>{
        {"passes_per_tle", std::to_string(defaults.passes_per_tle), true},
        {"confirm_wait_mins", std::to_string(defaults.confirm_wait_mins), true},
        {"satellite_serial", defaults.satellite_serial, false},
        {"leafspace_id", defaults.leafspace_id, false},
    };
  }();
  return fields;
}

// Fields that extend the run parameters: no default, never seeded, off while absent or empty.
const std::vector<std::string>& optional_config_fields() {
  static const std::vector<std::string> fields{
      REFERENCE_LINE1_FIELD,    REFERENCE_LINE2_FIELD,    REFERENCE_SPAN_FIELD, STOP_ON_SUCCESS_FIELD,
      MISMATCH_REUPLOADS_FIELD, REFERENCE_DISTANCE_FIELD, AMBIGUITY_KM_FIELD};
  return fields;
}

namespace {

std::string trimmed_line(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool is_optional_field(std::string_view name) {
  const auto& f = optional_config_fields();
  return std::find(f.begin(), f.end(), name) != f.end();
}

// Why the daemon could not use a value of an optional field; empty when it can (or it is empty).
std::string optional_field_problem(const std::string& name, const std::string& value) {
  if (value.empty()) return "";
  if (name == STOP_ON_SUCCESS_FIELD)
    return value == "0" || value == "1" ? "" : "stop_on_success must be 0 or 1";
  if (name == MISMATCH_REUPLOADS_FIELD) {
    // The daemon's own reading decides; the console words the refusal for the operator.
    AutomationConfig probe;
    probe.mismatch_reuploads = value;
    try {
      probe.mismatch_reuploads_limit();
      return "";
    } catch (const ConfigError&) {
      return fmt::format("{} must be an integer from 0 to {}, got '{}'", name, MAX_MISMATCH_REUPLOADS, value);
    }
  }
  if (name == AMBIGUITY_KM_FIELD) {
    // The daemon's own reading decides.
    try {
      ambiguity_km_from(value);
      return "";
    } catch (const ConfigError&) {
      return fmt::format(
          "{} must be a number of km from 0 to 20000 (0 turns the near-twin check off), got '{}'", name,
          value);
    }
  }
  if (name == REFERENCE_SPAN_FIELD || name == REFERENCE_DISTANCE_FIELD) {
    try {  // the daemon's own reading
      ReferenceSettings::from_config(
          Record{{REFERENCE_LINE1_FIELD, "x"}, {REFERENCE_LINE2_FIELD, "x"}, {name, value}});
    } catch (const ReferenceError& e) {
      return e.what();
    }
    return "";
  }
  // The daemon reads a reference line without the blanks around it.
  const std::string line = trimmed_line(value);
  const char number = name == REFERENCE_LINE1_FIELD ? '1' : '2';
  if (line.size() != 69 || line[0] != number || line[1] != ' ') {
    return fmt::format("{} must be element line {}, 69 characters", name, number);
  }
  if (line[68] - '0' != calculate_tle_checksum(line)) return fmt::format("{} has a wrong check digit", name);
  return "";
}

// The reference as the daemon will read it once the changes are written over `stored`: when both
// lines are then set, they are read by the ranking's own reader (one object, an orbit the model
// takes). Empty when fine, or when the changes touch no reference line.
std::string reference_pair_problem(const std::vector<std::pair<std::string, std::string>>& changes,
                                   const Record& stored) {
  bool touched = false;
  Record merged;
  for (const char* field : {REFERENCE_LINE1_FIELD, REFERENCE_LINE2_FIELD, REFERENCE_SPAN_FIELD}) {
    if (const std::string* v = stored.find(field)) merged.set(field, *v);
  }
  for (const auto& [name, value] : changes) {
    if (name == REFERENCE_LINE1_FIELD || name == REFERENCE_LINE2_FIELD) touched = true;
    if (name == REFERENCE_LINE1_FIELD || name == REFERENCE_LINE2_FIELD || name == REFERENCE_SPAN_FIELD)
      merged.set(name, value);
  }
  if (!touched) return "";
  if (trimmed_line(merged.get_or(REFERENCE_LINE1_FIELD)).empty() ||
      trimmed_line(merged.get_or(REFERENCE_LINE2_FIELD)).empty())
    return "";  // the other line is still to come
  try {
    if (const auto settings = ReferenceSettings::from_config(merged)) read_reference_model(*settings);
  } catch (const ReferenceError& e) {
    return fmt::format("{} and {} do not make a reference orbit the daemon can use: {}",
                       REFERENCE_LINE1_FIELD, REFERENCE_LINE2_FIELD, e.what());
  }
  return "";
}

}  // namespace

const ConfigFieldInfo* find_config_field(std::string_view name) {
  for (const auto& f : config_fields())
    if (f.name == name) return &f;
  return nullptr;
}

bool changes_reference_lines(const std::vector<std::pair<std::string, std::string>>& changes) {
  return std::any_of(changes.begin(), changes.end(), [](const auto& change) {
    return change.first == REFERENCE_LINE1_FIELD || change.first == REFERENCE_LINE2_FIELD;
  });
}

std::vector<std::string> check_config_changes(const std::vector<std::pair<std::string, std::string>>& changes,
                                              const Record& stored) {
  std::vector<std::string> refusals;
  for (const auto& [name, value] : changes) {
    const ConfigFieldInfo* field = find_config_field(name);
    if (is_optional_field(name)) {
      if (std::string why = optional_field_problem(name, value); !why.empty())
        refusals.push_back(std::move(why));
    } else if (field == nullptr) {
      refusals.push_back(fmt::format("unknown field '{}' ({}the fields are {})", name,
                                     nearest_field_hint(name), known_names()));
    } else if (field->integer && !parse_stored_integer(value)) {
      refusals.push_back(fmt::format("{} must be an integer, got '{}'", name, value));
    } else if (std::string why = out_of_range(name, value); !why.empty()) {
      refusals.push_back(why);
    }
  }
  if (refusals.empty()) {
    if (std::string why = reference_pair_problem(changes, stored); !why.empty())
      refusals.push_back(std::move(why));
  }
  return refusals;
}

std::vector<ConfigView> view_config(const Record& stored) {
  std::vector<ConfigView> view;
  for (const auto& field : config_fields()) {
    ConfigView line{field.name, field.default_text, false, ""};
    if (const std::string* text = stored.find(field.name)) {
      line.value = *text;
      line.stored = true;
      if (field.integer && !parse_stored_integer(*text)) {
        line.problem = "not an integer: the daemon cannot read its configuration until this is corrected";
      }
    }
    view.push_back(std::move(line));
  }
  for (const auto& [name, value] : stored) {
    if (is_optional_field(name)) {
      view.push_back({name, value, true, optional_field_problem(name, value)});
    } else if (find_config_field(name) == nullptr) {
      view.push_back({name, value, true, "not a field the daemon uses"});
    }
  }
  return view;
}

}  // namespace tle::ctl
