#include "functions/tle_utils.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using tle::calculate_tle_checksum;
using tle::decode_catalog_number;
using tle::encode_catalog_number;
using tle::fix_tle_checksum;

std::vector<std::string> read_lines(const std::string& name) {
  std::ifstream in(std::string(TLE_REALDATA_DIR) + "/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

int digit_at_69(const std::string& line) {
  return line.at(68) - '0';
}

// ------------------------------------------------------------------------------------------------
// Check digit against published element sets

TEST(TleChecksum, EveryPublishedLineVerifies) {
  for (const char* file : {"tle_lines.txt", "tle_lines_from_docs_and_issues.txt"}) {
    const auto lines = read_lines(file);
    ASSERT_GT(lines.size(), 50u) << file;
    for (const auto& line : lines) {
      ASSERT_EQ(line.size(), 69u) << line;
      EXPECT_EQ(calculate_tle_checksum(line), digit_at_69(line)) << file << ": " << line;
      EXPECT_EQ(fix_tle_checksum(line), line) << file << ": " << line;
    }
  }
}

TEST(TleChecksum, LinesWithABadCheckDigitFailAndAreRepairedInColumn69Only) {
  const auto lines = read_lines("tle_lines_bad_checksum.txt");
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) {
    EXPECT_NE(calculate_tle_checksum(line), digit_at_69(line)) << line;
    const std::string fixed = fix_tle_checksum(line);
    EXPECT_EQ(fixed.substr(0, 68), line.substr(0, 68));
    EXPECT_EQ(digit_at_69(fixed), calculate_tle_checksum(line));
    EXPECT_NE(fixed, line);
  }
}

TEST(TleChecksum, ReplacedCatalogueNumberGetsTheRightDigit) {
  // The upload rewrite puts another number into columns 3 to 7 of a published line; the repaired
  // line must verify by the same rule as published lines do.
  for (const auto& line : read_lines("tle_lines.txt")) {
    std::string edited = line;
    edited.replace(2, 5, "A0123");
    const std::string fixed = fix_tle_checksum(edited);
    const int expected = (calculate_tle_checksum(line) - (line[2] - '0') - (line[3] - '0') - (line[4] - '0') -
                          (line[5] - '0') - (line[6] - '0') + 0 + 1 + 2 + 3 + 100) %
                         10;
    ASSERT_EQ(digit_at_69(fixed), expected) << line;
  }
}

// ------------------------------------------------------------------------------------------------
// The rule, character by character

const std::string kExample68 = "1 99999U 25999A   25001.50000000  .00001234  00000-0  12345-4 0   99";

TEST(TleChecksum, WorkedExample) {
  ASSERT_EQ(kExample68.size(), 68u);
  EXPECT_EQ(calculate_tle_checksum(kExample68), 2);
  for (const std::string& tail : {std::string(), std::string("7"), std::string("2 "), std::string("2\r")}) {
    EXPECT_EQ(fix_tle_checksum(kExample68 + tail), kExample68 + "2") << '[' << tail << ']';
  }
}

TEST(TleChecksum, CharacterValues) {
  struct Case {
    std::string line;
    int sum;
  };
  const Case cases[] = {
      {"", 0},
      {"0123456789", 45 % 10},
      {"-", 1},
      {"--+--", 4},
      {"+++", 0},
      {"U ABCxyz.", 0},
      {"-.00001234 -12345-4", (1 + 10 + 1 + 15 + 1 + 4) % 10},
      // Column 69 and beyond never count.
      {std::string(68, ' ') + "9", 0},
      {std::string(67, ' ') + "79999", 7},
      {std::string(68, '-') + "-", 68 % 10},
  };
  for (const auto& c : cases) EXPECT_EQ(calculate_tle_checksum(c.line), c.sum) << '[' << c.line << ']';
}

TEST(TleChecksum, FixOnlyTouchesLinesOf68CharactersOrMore) {
  const std::string line69 = kExample68 + "2";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {kExample68.substr(0, 67), kExample68.substr(0, 67)},  // nothing appended
      {kExample68, line69},
      {line69, line69},
      {kExample68 + " ", line69},
      {kExample68 + "X", line69},
      {kExample68 + "2  extra columns 1440.0", line69},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fix_tle_checksum(c.in), c.out) << '[' << c.in << ']';
    EXPECT_EQ(fix_tle_checksum(fix_tle_checksum(c.in)), fix_tle_checksum(c.in));
  }
}

TEST(TleChecksum, NonAsciiTextIsMeasuredInBytes) {
  // "é" takes two columns; the digit 5 then stands in column 69 and does not count.
  const std::string line = "\xc3\xa9" + std::string(66, ' ') + "5";
  EXPECT_EQ(calculate_tle_checksum(line), 0);
  EXPECT_EQ(fix_tle_checksum(line), line.substr(0, 68) + "0");
  EXPECT_EQ(fix_tle_checksum("\xc3\xa9" + std::string(65, ' ')), "\xc3\xa9" + std::string(65, ' '));
}

// ------------------------------------------------------------------------------------------------
// Catalogue-number field, five digits and Alpha-5

TEST(CatalogNumber, EncodeAndDecodeKnownValues) {
  struct Case {
    long long number;
    const char* field;
  };
  const Case cases[] = {
      {0, "00000"},      {5, "00005"},      {25544, "25544"},  {99999, "99999"},  {100000, "A0000"},
      {100123, "A0123"}, {109999, "A9999"}, {110000, "B0000"}, {179999, "H9999"}, {180000, "J0000"},
      {189999, "J9999"}, {229999, "N9999"}, {230000, "P0000"}, {330000, "Z0000"}, {339999, "Z9999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_catalog_number(c.number), c.field) << c.number;
    EXPECT_EQ(decode_catalog_number(c.field), c.number) << c.field;
  }
}

TEST(CatalogNumber, OutOfRangeNumbersAreRefused) {
  EXPECT_EQ(encode_catalog_number(-1), std::nullopt);
  EXPECT_EQ(encode_catalog_number(340000), std::nullopt);
  EXPECT_EQ(encode_catalog_number(1000000), std::nullopt);
}

TEST(CatalogNumber, DecodeAcceptsLegacyPaddingAndRefusesOtherForms) {
  EXPECT_EQ(decode_catalog_number("    5"), 5);
  EXPECT_EQ(decode_catalog_number(" 3793"), 3793);
  EXPECT_EQ(decode_catalog_number("03793"), 3793);
  EXPECT_EQ(decode_catalog_number("  005"), 5);
  for (const char* bad : {"", "1234", "123456", "     ", "I0000", "O0000", "a0123", "A 123", "A012B", "12 34",
                          "-1234", "+1234", "1234 ", "AA123", "\t1234"}) {
    EXPECT_EQ(decode_catalog_number(bad), std::nullopt) << '[' << bad << ']';
  }
}

TEST(CatalogNumber, WholeRangeRoundTripsInOrder) {
  std::string previous;
  for (long long n = 0; n <= 339999; ++n) {
    const auto field = encode_catalog_number(n);
    ASSERT_TRUE(field.has_value()) << n;
    ASSERT_EQ(field->size(), 5u) << n;
    ASSERT_EQ(decode_catalog_number(*field), n) << *field;
    // The letters are in alphabetical order, so fields sort like their numbers.
    ASSERT_LT(previous, *field) << n;
    previous = *field;
  }
}

TEST(CatalogNumber, PublishedElementLinesDecode) {
  for (const char* file : {"tle_lines.txt", "tle_lines_from_docs_and_issues.txt"}) {
    for (const auto& line : read_lines(file)) {
      const std::string field = line.substr(2, 5);
      const auto number = decode_catalog_number(field);
      ASSERT_TRUE(number.has_value()) << line;
      std::string padded = field;
      for (auto& ch : padded) {
        if (ch == ' ') ch = '0';
      }
      EXPECT_EQ(encode_catalog_number(*number), padded) << line;
    }
  }
}

}  // namespace
