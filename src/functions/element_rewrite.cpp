#include "functions/element_rewrite.hpp"

#include <algorithm>
#include <cctype>

#include "functions/tle_utils.hpp"

namespace tle {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a decimal text of any length, or -1 when it is larger than any catalogue number.
long long small_value(std::string_view digits) {
  long long v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > 999999999) return -1;
  }
  return v;
}

}  // namespace

std::string leafspace_field(std::string_view leafspace_id) {
  // A five-character ID that is already a field of its own (five digits, or Alpha-5 "A0000") is
  // written as it is; decode_catalog_number accepts exactly these forms once blanks are ruled out.
  if (leafspace_id.size() == 5 && leafspace_id.front() != ' ' && decode_catalog_number(leafspace_id)) {
    return std::string(leafspace_id);
  }
  if (all_digits(leafspace_id)) {
    const long long value = small_value(leafspace_id);
    if (value >= 0) {
      if (auto field = encode_catalog_number(value)) return *field;
    }
  }
  throw LeafSpaceIdError("LeafSpace ID '" + std::string(leafspace_id) +
                         "' cannot be written in the five-character catalogue-number field "
                         "(accepted: decimal digits up to 339999, or an Alpha-5 field such as A0000)");
}

std::string replace_catalog_number(std::string_view line, std::string_view norad_id, std::string_view field) {
  std::string out(line);
  if (line.size() < 7 || !all_digits(norad_id)) return out;
  const long long wanted = small_value(norad_id);
  const auto held = decode_catalog_number(line.substr(2, 5));
  if (wanted < 0 || !held || *held != wanted) return out;
  out.replace(2, 5, field);
  return out;
}

std::string rewrite_element_line(std::string_view line, std::string_view norad_id, std::string_view field) {
  return fix_tle_checksum(replace_catalog_number(line, norad_id, field));
}

}  // namespace tle
