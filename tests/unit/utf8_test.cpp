// The one UTF-8 decoder and its recovery rule, and the callers' two ways of showing a bad unit:
// U+FFFD (reply bodies, the JSON writer) or its bytes one by one (log renderings).
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/json_text.hpp"
#include "platform/text_format.hpp"

namespace tle {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// Each row: bytes, then the units the decoder splits them into (length, valid) in order.
struct Row {
  std::string bytes;
  std::vector<std::pair<std::size_t, bool>> units;
  const char* why;
};

TEST(Utf8, DecoderSplitsIntoCharactersAndMaximalBadUnits) {
  const Row rows[] = {
      {"a", {{1, true}}, "ASCII"},
      {"\xC3\xA9", {{2, true}}, "two bytes"},
      {"\xE2\x82\xAC", {{3, true}}, "three bytes"},
      {"\xF0\x9F\x9B\xB0", {{4, true}}, "four bytes"},
      {"\xF4\x8F\xBF\xBF", {{4, true}}, "U+10FFFF"},
      {"\xE2\x82"
       "A",
       {{2, false}, {1, true}},
       "truncated sequence: one unit, then the next character"},
      {"\xE2\x82", {{2, false}}, "truncated at the end"},
      {"\xED\xA0\x80", {{1, false}, {1, false}, {1, false}}, "encoded surrogate"},
      {"\xC0\xAF", {{1, false}, {1, false}}, "overlong two-byte form"},
      {"\xE0\x80\xAF", {{1, false}, {1, false}, {1, false}}, "overlong three-byte form"},
      {"\xF4\x90\x80\x80", {{1, false}, {1, false}, {1, false}, {1, false}}, "beyond U+10FFFF"},
      {"\xF5", {{1, false}}, "byte that never starts a character"},
      {"\xBF", {{1, false}}, "lone continuation byte"},
      {"\xF0\x9F\x9B"
       "\xC3\xA9",
       {{3, false}, {2, true}},
       "three of four bytes, then a whole character"},
  };
  for (const Row& row : rows) {
    std::vector<std::pair<std::size_t, bool>> units;
    for (std::size_t i = 0; i < row.bytes.size();) {
      const utf8::Decoded d = utf8::decode(row.bytes, i);
      units.emplace_back(d.length, d.valid);
      if (!d.valid) {
        EXPECT_EQ(d.code_point, 0xFFFDu) << row.why;
      }
      i += d.length;
    }
    EXPECT_EQ(units, row.units) << row.why;
  }
  EXPECT_EQ(utf8::decode("\xF0\x9F\x9B\xB0", 0).code_point, 0x1F6F0u);
  EXPECT_EQ(utf8::decode("\xC3\xA9", 0).code_point, 0xE9u);
}

TEST(Utf8, CallersShowABadUnitTheirWay) {
  // Reply bodies: one U+FFFD per bad unit, everything valid (NUL included) kept.
  const std::pair<std::string, std::string> valid_cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9B\xB0", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9B\xB0"},
      {"a\xFF"
       "b",
       "a" + kFFFD + "b"},
      {"cut \xE2\x82", "cut " + kFFFD},
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"\xC0\xAF", kFFFD + kFFFD},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& [in, out] : valid_cases) EXPECT_EQ(utf8::to_valid(in), out);

  // The JSON writer: the same units, each one \ufffd.
  EXPECT_EQ(json::dump_line(json::Value("x\xE2\x82y\xC3\xA9")), R"("x\ufffdy\u00e9")");
  // The log rendering: each byte of a bad unit as \xhh, valid text as it is.
  EXPECT_EQ(render_map(json::Value("x\xE2\x82y\xC3\xA9")), "'x\\xe2\\x82y\xC3\xA9'");
}

TEST(Utf8, PrefixCountsCharactersNotBytes) {
  const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";  // three characters, nine bytes
  EXPECT_EQ(utf8::prefix(euros, 2), "\xE2\x82\xAC\xE2\x82\xAC");
  EXPECT_EQ(utf8::prefix(euros, 3), euros);
  EXPECT_EQ(utf8::prefix(euros, 500), euros);
  EXPECT_EQ(utf8::prefix("abc", 0), "");
  EXPECT_EQ(utf8::prefix("a\xF0\x9F\x9B\xB0z", 2), "a\xF0\x9F\x9B\xB0");
}

}  // namespace
}  // namespace tle
