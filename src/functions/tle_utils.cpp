#include "functions/tle_utils.hpp"

#include <array>

namespace tle {

namespace {

constexpr std::size_t kDataColumns = 68;

// Alpha-5 letters for the leading values 10 to 33; I and O are left out (they read like 1 and 0).
constexpr std::string_view kAlpha5Letters = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr long long kMaxAlpha5 = 339999;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Columns are counted in bytes. Element lines are ASCII, where a byte is a character; in a line that
// holds other UTF-8 characters each of their bytes takes a column and adds nothing to the sum.
int calculate_tle_checksum(std::string_view line) {
  const std::size_t n = line.size() < kDataColumns ? line.size() : kDataColumns;
  int sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = line[i];
    if (is_digit(c)) {
      sum += c - '0';
    } else if (c == '-') {
      sum += 1;
    }
  }
  return sum % 10;
}

std::string fix_tle_checksum(std::string_view line) {
  if (line.size() < kDataColumns) return std::string(line);
  std::string out(line.substr(0, kDataColumns));
  out += static_cast<char>('0' + calculate_tle_checksum(line));
  return out;
}

std::optional<std::string> encode_catalog_number(long long number) {
  if (number < 0 || number > kMaxAlpha5) return std::nullopt;
  std::string field(5, '0');
  long long rest = number;
  for (std::size_t i = 4; i >= 1; --i) {
    field[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  // `rest` is now the part above the last four digits: 0 to 9 as a digit, 10 to 33 as a letter.
  field[0] = rest < 10 ? static_cast<char>('0' + rest) : kAlpha5Letters[static_cast<std::size_t>(rest - 10)];
  return field;
}

std::optional<long long> decode_catalog_number(std::string_view field) {
  if (field.size() != 5) return std::nullopt;
  long long lead = 0;
  std::size_t i = 0;
  if (const auto letter = kAlpha5Letters.find(field[0]); letter != std::string_view::npos) {
    lead = 10 + static_cast<long long>(letter);
    i = 1;
  } else {
    while (i < field.size() && field[i] == ' ') ++i;  // legacy blank padding
    if (i == field.size()) return std::nullopt;
  }
  long long value = lead;
  for (; i < field.size(); ++i) {
    if (!is_digit(field[i])) return std::nullopt;
    value = value * 10 + (field[i] - '0');
  }
  return value;
}

}  // namespace tle
