#include "catalogue_edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tle::ctl {
namespace {

std::string text_member(const json::Value& record, std::string_view name) {
  const json::Value* value = record.find(name);
  if (value == nullptr || value->is_null()) return "";
  return value->is_string() ? value->as_string() : json::dump_line(*value);
}

// NORAD IDs as numbers: a shorter digit string is the smaller number.
bool norad_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

bool belongs_to_launch(const std::string& object_id, const std::string& launch) {
  if (object_id.size() <= launch.size() || object_id.compare(0, launch.size(), launch) != 0) return false;
  return std::all_of(object_id.begin() + static_cast<std::ptrdiff_t>(launch.size()), object_id.end(),
                     [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

std::optional<json::Value> catalogue_entry(const json::Value& record) {
  const json::Value* id = record.find("NORAD_CAT_ID");
  if (id == nullptr || !id->is_string() || id->as_string().empty()) return std::nullopt;
  json::Value entry = json::Value::object();
  for (const char* name :
       {"NORAD_CAT_ID", "OBJECT_NAME", "OBJECT_ID", "OBJECT_TYPE", "TLE_LINE0", "TLE_LINE1", "TLE_LINE2"})
    entry.set(name, text_member(record, name));
  return entry;
}

std::vector<json::Value> entries_to_add(const json::Array& records, const std::string& launch,
                                        bool unknown_only, const std::set<std::string>& present) {
  std::vector<json::Value> entries;
  std::set<std::string> taken = present;
  for (const json::Value& record : records) {
    std::optional<json::Value> entry = catalogue_entry(record);
    if (!entry) continue;
    if (!belongs_to_launch(text_member(*entry, "OBJECT_ID"), launch)) continue;
    if (unknown_only && text_member(*entry, "OBJECT_TYPE") != "UNKNOWN") continue;
    if (!taken.insert(text_member(*entry, "NORAD_CAT_ID")).second) continue;
    entries.push_back(std::move(*entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const json::Value& a, const json::Value& b) {
    return norad_less(text_member(a, "NORAD_CAT_ID"), text_member(b, "NORAD_CAT_ID"));
  });
  return entries;
}

std::string describe_entries(const std::vector<json::Value>& entries) {
  std::string text =
      fmt::format("  {:<8} {:<11} {:<12} {}\n", "NORAD", "OBJECT_ID", "OBJECT_TYPE", "OBJECT_NAME");
  for (const json::Value& e : entries) {
    text +=
        fmt::format("  {:<8} {:<11} {:<12} {}\n", text_member(e, "NORAD_CAT_ID"), text_member(e, "OBJECT_ID"),
                    text_member(e, "OBJECT_TYPE"), text_member(e, "OBJECT_NAME"));
  }
  return text;
}

}  // namespace tle::ctl
