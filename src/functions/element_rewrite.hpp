// Element lines rewritten for the operator's satellite: the LeafSpace ID in place of the
// candidate's catalogue number (columns 3 to 7), check digit recomputed.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tle {

// A LeafSpace ID that cannot be written in the five-character field.
struct LeafSpaceIdError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The five-character field for a configured LeafSpace ID: a five-character field as it stands
// (five digits, or Alpha-5: a letter other than I and O, then four digits, "A0000"); other
// decimal digits up to 99999 zero-padded ("200" -> "00200"), 100000 to 339999 in Alpha-5
// ("123456" -> "C3456"). Throws LeafSpaceIdError for anything else.
std::string leafspace_field(std::string_view leafspace_id);

// The line with its catalogue-number field replaced by `field` when the field holds the number of
// `norad_id` (five digits, zero- or blank-padded, or Alpha-5); otherwise the line unchanged. The
// check digit is not touched here.
std::string replace_catalog_number(std::string_view line, std::string_view norad_id, std::string_view field);

// What the daemon uploads: the catalogue number replaced, then the check digit recomputed.
std::string rewrite_element_line(std::string_view line, std::string_view norad_id, std::string_view field);

}  // namespace tle
