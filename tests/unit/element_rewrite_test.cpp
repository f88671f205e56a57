// Element lines rewritten for the LeafSpace ID, on published element sets with five-digit and
// Alpha-5 catalogue numbers.
#include "functions/element_rewrite.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "functions/tle_utils.hpp"
#include "support/published_elements.hpp"

namespace tle {
namespace {

// ISS (ZARYA) and 2024-205A, as published.
constexpr const char* kIssLine1 = testing::published::kIss1;
constexpr const char* kIssLine2 = testing::published::kIss2;
constexpr const char* kNewLine1 = testing::published::kA1;
constexpr const char* kNewLine2 = testing::published::kA2;

// The published 2024-205A lines relabelled with a six-digit number (its Alpha-5 field), check digit
// repaired: what a catalogue of a launch after July 2026 holds.
std::string relabel(const std::string& line, const std::string& field) {
  std::string out = line;
  out.replace(2, 5, field);
  return fix_tle_checksum(out);
}

std::vector<std::string> published_lines() {
  std::ifstream in(std::string(TLE_REALDATA_DIR) + "/tle_lines.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.size() >= 69) lines.push_back(line);
  return lines;
}

TEST(LeafSpaceFieldTest, EncodesTheConfiguredIdAsTheFiveCharacterField) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10200", "10200"},
      {"200", "00200"},
      {"0", "00000"},
      {"99999", "99999"},
      {"100000", "A0000"},
      {"123456", "C3456"},
      {"339999", "Z9999"},
      {"010200", "10200"},
      // Five characters that already are a field go in as they stand, Alpha-5 included.
      {"A0000", "A0000"},
      {"Z9999", "Z9999"},
      {"H0042", "H0042"},
      {"J1234", "J1234"},
      {"00200", "00200"},
  };
  for (const auto& [id, field] : cases) EXPECT_EQ(leafspace_field(id), field) << id;
}

TEST(LeafSpaceFieldTest, RefusesIdsThatCannotBeWrittenInFiveCharacters) {
  for (const char* id : {"340000", "1000000", "10200a", "-200", " 200", "", "1e5", "99999999999999999999999",
                         // not Alpha-5: I and O are not used, lower case, wrong length, blanks, two letters
                         "I0000", "O1234", "a0000", "A000", "A00000", "A 000", "AA000", " 1234", "A000 "}) {
    EXPECT_THROW(leafspace_field(id), LeafSpaceIdError) << id;
  }
}

TEST(ElementRewriteTest, FiveDigitNumberIsReplacedInColumnsThreeToSevenWithANewCheckDigit) {
  const std::string line1 = rewrite_element_line(kIssLine1, "25544", "10200");
  const std::string line2 = rewrite_element_line(kIssLine2, "25544", "10200");
  EXPECT_EQ(line1, "1 10200U 98067A   20348.69171878  .00000888  00000-0  24124-4 0  9998");
  EXPECT_EQ(line2, "2 10200  51.6444 180.2777 0001779 128.5985 350.1361 15.49181153259848");
  EXPECT_EQ(line1.size(), 69u);
  EXPECT_EQ(calculate_tle_checksum(line1), line1[68] - '0');
}

TEST(ElementRewriteTest, ThreeDigitLeafSpaceIdFillsTheFieldWithLeadingZeros) {
  const std::string line = rewrite_element_line(kNewLine1, "61894", leafspace_field("200"));
  EXPECT_EQ(line.substr(0, 8), "1 00200U");
  EXPECT_EQ(line.substr(8, 60), std::string(kNewLine1).substr(8, 60));
  EXPECT_EQ(calculate_tle_checksum(line), line[68] - '0');
}

TEST(ElementRewriteTest, AlphaFiveNumberOfASixDigitCandidateIsReplaced) {
  const std::string field = *encode_catalog_number(161894);
  ASSERT_EQ(field, "G1894");
  const std::string picked1 = relabel(kNewLine1, field);
  const std::string picked2 = relabel(kNewLine2, field);
  for (const auto& [ls_id, expected_field] : std::vector<std::pair<std::string, std::string>>{
           {"10200", "10200"}, {"200", "00200"}, {"123456", "C3456"}}) {
    const std::string out1 = rewrite_element_line(picked1, "161894", leafspace_field(ls_id));
    const std::string out2 = rewrite_element_line(picked2, "161894", leafspace_field(ls_id));
    EXPECT_EQ(out1.substr(2, 5), expected_field);
    EXPECT_EQ(out2.substr(2, 5), expected_field);
    EXPECT_EQ(out1.substr(7, 61), picked1.substr(7, 61));
    EXPECT_EQ(out2.substr(7, 61), picked2.substr(7, 61));
    EXPECT_EQ(calculate_tle_checksum(out1), out1[68] - '0');
    EXPECT_EQ(calculate_tle_checksum(out2), out2[68] - '0');
  }
}

TEST(ElementRewriteTest, LineThatDoesNotCarryTheCandidateKeepsItsDataCharacters) {
  // The ISS line holds "25544" only in its catalogue field; another candidate's number that
  // appears elsewhere in the line (here "00000", part of the drag term; "20348", the epoch) must
  // not be touched.
  EXPECT_EQ(rewrite_element_line(kIssLine1, "00000", "10200"), kIssLine1);
  EXPECT_EQ(rewrite_element_line(kIssLine1, "20348", "10200"), kIssLine1);
  EXPECT_EQ(rewrite_element_line(kIssLine1, "61894", "10200"), kIssLine1);
  EXPECT_EQ(rewrite_element_line(kIssLine1, "", "10200"), kIssLine1);
  EXPECT_EQ(rewrite_element_line("1 2554", "25544", "10200"), "1 2554");
}

TEST(ElementRewriteTest, ShortNoradIdMatchesItsPaddedField) {
  const std::string blank_padded = "1  3793U 68091BA  20006.31565030 -.00000189 +00000-0 -92516-4 0  9994";
  EXPECT_EQ(rewrite_element_line(blank_padded, "3793", "10200").substr(0, 8), "1 10200U");
  EXPECT_EQ(rewrite_element_line(blank_padded, "03793", "10200").substr(0, 8), "1 10200U");
}

TEST(ElementRewriteTest, EveryPublishedLineIsRewrittenInItsFieldOnly) {
  const auto lines = published_lines();
  ASSERT_GT(lines.size(), 700u);
  for (const std::string& line : lines) {
    const std::string norad_id = line.substr(2, 5);
    const std::string out = rewrite_element_line(line, norad_id, "A0042");
    ASSERT_EQ(out.size(), 69u) << line;
    EXPECT_EQ(out.substr(0, 2), line.substr(0, 2)) << line;
    EXPECT_EQ(out.substr(2, 5), "A0042") << line;
    EXPECT_EQ(out.substr(7, 61), line.substr(7, 61)) << line;
    EXPECT_EQ(calculate_tle_checksum(out), out[68] - '0') << line;
  }
}

}  // namespace
}  // namespace tle
