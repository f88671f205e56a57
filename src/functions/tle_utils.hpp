// TLE element lines: the check digit of column 69 and the five-character catalogue-number field
// of columns 3 to 7 (five digits up to 99999, Alpha-5 from 100000 to 339999).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tle {

// Sum of the digits of the first 68 characters, each "-" counting 1, modulo 10.
int calculate_tle_checksum(std::string_view line);

// The first 68 characters followed by the check digit; a line shorter than 68 comes back unchanged.
std::string fix_tle_checksum(std::string_view line);

// The five-character field for a catalogue number: 0..99999 zero-padded ("00005", "25544"),
// 100000..339999 in Alpha-5 ("A0000", "Z9999"; I and O are skipped). Empty for larger or
// negative numbers.
std::optional<std::string> encode_catalog_number(long long number);

// The number a five-character field stands for: digits (zero- or blank-padded, "00005", "    5"),
// or Alpha-5 ("A0123"). Empty when the field is not one of these forms.
std::optional<long long> decode_catalog_number(std::string_view field);

}  // namespace tle
