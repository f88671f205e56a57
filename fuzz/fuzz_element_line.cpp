// The element-line rewrite and the TLE helpers under it. The input is up to three lines: an element
// line, a NORAD ID and a LeafSpace ID.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "functions/element_rewrite.hpp"
#include "functions/tle_utils.hpp"
#include "fuzz_check.hpp"

using tle::fuzz::require;

namespace {

constexpr std::size_t kDataColumns = 68;
constexpr long long kMaxCatalogNumber = 339999;

// The next line of `rest` without its line feed; `rest` moves past it.
std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value of a decimal text, empty beyond the catalogue numbers.
std::optional<long long> catalog_value(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  long long v = 0;
  for (const char c : digits) {
    v = v * 10 + (c - '0');
    if (v > kMaxCatalogNumber) return std::nullopt;
  }
  return v;
}

void check_number(long long n) {
  const auto field = tle::encode_catalog_number(n);
  require(field.has_value() == (n >= 0 && n <= kMaxCatalogNumber), "numbers 0 to 339999 have a field",
          std::to_string(n));
  if (!field) return;
  require(field->size() == 5, "a catalogue-number field has five characters", *field);
  const auto back = tle::decode_catalog_number(*field);
  require(back && *back == n, "decode(encode(n)) == n", std::to_string(n) + " -> " + *field);
}

void check_field(std::string_view field) {
  const auto value = tle::decode_catalog_number(field);
  if (!value) return;
  require(field.size() == 5, "only five characters decode", field);
  require(*value >= 0 && *value <= kMaxCatalogNumber, "a decoded field is a catalogue number", field);
  const auto again = tle::encode_catalog_number(*value);
  require(again && tle::decode_catalog_number(*again) == value, "a decoded number encodes to the same number",
          field);
}

void check_checksum(std::string_view line) {
  const int sum = tle::calculate_tle_checksum(line);
  require(sum >= 0 && sum <= 9, "a check digit is 0 to 9", line);
  const std::string fixed = tle::fix_tle_checksum(line);
  if (line.size() < kDataColumns) {
    require(fixed == line, "a line shorter than 68 characters is left alone", line);
    return;
  }
  require(fixed.size() == kDataColumns + 1, "a repaired line has 69 characters", fixed);
  require(fixed.compare(0, kDataColumns, line.substr(0, kDataColumns)) == 0, "repair keeps the data columns",
          fixed);
  require(fixed[kDataColumns] == static_cast<char>('0' + sum), "column 69 holds the check digit", fixed);
  require(tle::calculate_tle_checksum(fixed) == sum, "the check digit covers the data columns only", fixed);
  require(tle::fix_tle_checksum(fixed) == fixed, "repairing a repaired line changes nothing", fixed);
}

void check_rewrite(std::string_view line, std::string_view norad_id, std::string_view leafspace_id) {
  std::string field;
  try {
    field = tle::leafspace_field(leafspace_id);
  } catch (const tle::LeafSpaceIdError&) {
    require(!catalog_value(leafspace_id), "every decimal ID up to 339999 has a field", leafspace_id);
    field = "00200";  // the rewrite itself is still worth running
  }
  if (const auto id = catalog_value(leafspace_id)) {
    require(tle::decode_catalog_number(field) == id, "the LeafSpace field stands for the ID", leafspace_id,
            field);
  }

  const std::string replaced = tle::replace_catalog_number(line, norad_id, field);
  require(replaced.size() == line.size(), "the replacement keeps the length", replaced);
  if (replaced != line) {
    const auto held = tle::decode_catalog_number(line.substr(2, 5));
    require(held && held == catalog_value(norad_id), "only the candidate's own number is replaced", line,
            norad_id);
    require(replaced.compare(0, 2, line.substr(0, 2)) == 0 && replaced.substr(2, 5) == field &&
                replaced.compare(7, std::string::npos, line.substr(7)) == 0,
            "only columns 3 to 7 change", line, replaced);
  }

  const std::string rewritten = tle::rewrite_element_line(line, norad_id, field);
  require(rewritten == tle::fix_tle_checksum(replaced), "the rewrite is the replacement with its check digit",
          rewritten);
  if (line.size() == kDataColumns + 1) {
    require(rewritten.size() == line.size(), "a 69-character line keeps its length", rewritten);
    require(rewritten[kDataColumns] == static_cast<char>('0' + tle::calculate_tle_checksum(rewritten)),
            "a rewritten line carries a valid check digit", rewritten);
  }
  require(tle::rewrite_element_line(rewritten, norad_id, field) == rewritten,
          "rewriting a rewritten line changes nothing", rewritten);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = tle::fuzz::as_text(data, size);
  const std::string_view line = next_line(rest);
  const std::string_view norad_id = next_line(rest);
  const std::string_view leafspace_id = next_line(rest);

  check_checksum(line);
  if (line.size() >= 7) check_field(line.substr(2, 5));
  check_field(norad_id);
  check_rewrite(line, norad_id, leafspace_id);

  long long n = 0;
  std::memcpy(&n, data, size < sizeof n ? size : sizeof n);
  check_number(n);
  check_number(n % (kMaxCatalogNumber + 2));
  if (const auto id = catalog_value(norad_id)) check_number(*id);
  return 0;
}
