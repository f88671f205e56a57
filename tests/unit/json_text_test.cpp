#include "platform/json_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace json = tle::json;

namespace {

// A text handed to the reader in pieces of at most `piece` bytes, as a file is read.
json::TextSource pieces_of(const std::string& text, std::size_t piece) {
  auto pos = std::make_shared<std::size_t>(0);
  return [&text, piece, pos](char* buffer, std::size_t size) {
    const std::size_t n = std::min({piece, size, text.size() - *pos});
    std::memcpy(buffer, text.data() + *pos, n);
    *pos += n;
    return n;
  };
}

constexpr std::size_t kPieceSizes[] = {1, 2, 3, 5, 64 * 1024};

// ------------------------------------------------------------------------------------------------
// Round trips: text in, exact one-line text out.

struct RoundTrip {
  const char* name;
  std::string input;
  std::string expected;
};

class JsonRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(JsonRoundTrip, ParsedValueIsWrittenInTheExactTextForm) {
  const auto& c = GetParam();
  const json::Value v = json::parse(c.input);
  EXPECT_EQ(json::dump_line(v), c.expected);
  // Writing is a fixed point: what was written reads back to the same text.
  EXPECT_EQ(json::dump_line(json::parse(c.expected)), c.expected);
  // Read in pieces, as the catalogue file is, the text gives the same value.
  for (std::size_t piece : kPieceSizes) {
    EXPECT_EQ(json::dump_line(json::parse(pieces_of(c.input, piece), "file")), c.expected)
        << "pieces of " << piece;
  }
}

const RoundTrip kRoundTrips[] = {
    {"non_ascii_letter", "\"caf\xc3\xa9 M\xc3\xbcnchen\"", R"("caf\u00e9 M\u00fcnchen")"},
    {"emoji_as_surrogate_pair", "\"\xf0\x9f\x9b\xb0\xef\xb8\x8f sat\"", R"("\ud83d\udef0\ufe0f sat")"},
    {"escaped_upper_case_surrogates", R"("\uD83D\uDE00")", R"("\ud83d\ude00")"},
    {"highest_code_points", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\"", R"("\uffff\udbff\udfff")"},
    {"short_escapes", R"("\b\f\n\r\t\"\\")", R"("\b\f\n\r\t\"\\")"},
    {"other_control_characters_and_del", R"("\u0000\u0001\u001f\u007f~")", R"("\u0000\u0001\u001f\u007f~")"},
    {"escaped_slash_becomes_plain", R"("a\/b/c")", R"("a/b/c")"},
    {"escaped_printable_letter_becomes_plain", R"("\u0041")", R"("A")"},
    {"float_1e16_exponent_form", "1e16", "1e+16"},
    {"float_1e15_fixed_form", "1e15", "1000000000000000.0"},
    {"float_1e_05_exponent_form", "0.00001", "1e-05"},
    {"float_0_0001_fixed_form", "1E-4", "0.0001"},
    {"negative_zero_float", "-0.0", "-0.0"},
    {"integral_float_from_exponent", "1e2", "100.0"},
    {"integral_float_from_point", "100.0", "100.0"},
    {"trailing_zeros_dropped", "1.50", "1.5"},
    {"large_exponent", "1.5e300", "1.5e+300"},
    {"smallest_subnormal", "5e-324", "5e-324"},
    {"underflow_to_zero", "1e-400", "0.0"},
    {"shortest_digits_1e23", "1e23", "1e+23"},
    {"timestamp_with_fraction", "1749140735.171682", "1749140735.171682"},
    {"one_tenth", "0.1", "0.1"},
    {"negative_exponent_form", "-1.25e-7", "-1.25e-07"},
    {"integer", "100", "100"},
    {"negative_zero_integer", "-0", "-0"},
    {"negative_zero_integer_in_array", "[-0,0,-0]", "[-0, 0, -0]"},
    {"int64_min", "-9223372036854775808", "-9223372036854775808"},
    {"uint64_max", "18446744073709551615", "18446744073709551615"},
    {"beyond_64_bits", "123456789012345678901234567890", "123456789012345678901234567890"},
    {"beyond_64_bits_negative", "-9223372036854775809", "-9223372036854775809"},
    {"literals", "[true,false,null]", "[true, false, null]"},
    {"empty_containers", "[ [ ] , { } ]", "[[], {}]"},
    {"nested_and_ordered", R"({"z":1,"a":{"y":[1,{"b":{}}],"x":[]},"m":"t"})",
     R"({"z": 1, "a": {"y": [1, {"b": {}}], "x": []}, "m": "t"})"},
    {"duplicate_key_last_value_first_position", R"({"a":1,"b":2,"a":{"x":[3]}})",
     R"({"a": {"x": [3]}, "b": 2})"},
    {"white_space_around", " \t\r\n{\"a\" :\n 1 }\n", R"({"a": 1})"},
};

INSTANTIATE_TEST_SUITE_P(Table, JsonRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(JsonText, IntegerAndFloatTokensKeepTheirKind) {
  EXPECT_TRUE(json::parse("100").is_integer());
  EXPECT_TRUE(json::parse("-0").is_integer());
  EXPECT_TRUE(json::parse("123456789012345678901234567890").is_integer());
  EXPECT_TRUE(json::parse("100.0").is_float());
  EXPECT_TRUE(json::parse("1e2").is_float());
  EXPECT_EQ(json::parse("123456789012345678901234567890").as_integer().digits,
            "123456789012345678901234567890");
  EXPECT_EQ(json::parse("-0").as_integer().digits, "-0");
}

TEST(JsonText, DuplicateKeysInALargeObjectKeepTheFirstPosition) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  text += "\"k5\": \"again\", \"k39\": \"last\", \"new\": true}";
  const json::Value v = json::parse(text);
  const auto& members = v.as_object();
  ASSERT_EQ(members.size(), 41u);
  EXPECT_EQ(members[5].first, "k5");
  EXPECT_EQ(members[5].second, json::Value("again"));
  EXPECT_EQ(members[39].second, json::Value("last"));
  EXPECT_EQ(members[40].first, "new");
}

TEST(JsonText, DoublesAreWrittenInTheShortestRoundTripForm) {
  std::mt19937_64 rng(20250605);
  for (int i = 0; i < 200000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = json::format_double(d);
    const json::Value back = json::parse(text);
    ASSERT_TRUE(back.is_float()) << text;  // never written like an integer
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back.as_double()), std::bit_cast<std::uint64_t>(d)) << text;
  }
  EXPECT_THROW(json::format_double(std::numeric_limits<double>::quiet_NaN()), std::domain_error);
  EXPECT_THROW(json::format_double(-std::numeric_limits<double>::infinity()), std::domain_error);
}

TEST(JsonText, IndentedFormMatchesTheCatalogueLayout) {
  const json::Value v = json::parse(
      R"j([{"NORAD_CAT_ID":"25544","TLE_LINE0":"ISS (ZARYA)","tested":true,"tx_count":3,"rate":1e2,)j"
      R"j("tags":["a",{}],"empty":[],"nested":{"k":null}},{}])j");
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"NORAD_CAT_ID\": \"25544\",\n"
      "    \"TLE_LINE0\": \"ISS (ZARYA)\",\n"
      "    \"tested\": true,\n"
      "    \"tx_count\": 3,\n"
      "    \"rate\": 100.0,\n"
      "    \"tags\": [\n"
      "      \"a\",\n"
      "      {}\n"
      "    ],\n"
      "    \"empty\": [],\n"
      "    \"nested\": {\n"
      "      \"k\": null\n"
      "    }\n"
      "  },\n"
      "  {}\n"
      "]";
  EXPECT_EQ(json::dump_indented(v), expected);
  EXPECT_EQ(json::dump_indented(v.as_array()), expected);
  EXPECT_EQ(json::dump_indented(json::parse(expected)), expected);
  EXPECT_EQ(json::dump_indented(json::Value::array()), "[]");
  EXPECT_EQ(json::dump_indented(json::Value::object()), "{}");
  EXPECT_EQ(json::dump_indented(json::Value("x")), "\"x\"");
}

TEST(JsonText, IndentedFormInPiecesIsTheSameText) {
  json::Array objects;
  for (int i = 0; i < 3000; ++i) {
    objects.emplace_back(json::Object{{"NORAD_CAT_ID", std::to_string(i)},
                                      {"tle", std::string(69, 'x')},
                                      {"n", i * 0.25},
                                      {"l", json::Array{i, json::Object{}}}});
  }
  std::vector<std::string> pieces;
  json::dump_indented(objects, [&](std::string_view piece) { pieces.emplace_back(piece); });
  std::string joined;
  std::size_t largest = 0;
  for (const auto& p : pieces) {
    joined += p;
    largest = std::max(largest, p.size());
  }
  EXPECT_EQ(joined, json::dump_indented(objects));
  EXPECT_GT(pieces.size(), 3u);
  EXPECT_LT(largest, 80u * 1024u);
  std::vector<std::string> empty_pieces;
  json::dump_indented(json::Array{}, [&](std::string_view piece) { empty_pieces.emplace_back(piece); });
  EXPECT_EQ(empty_pieces, std::vector<std::string>{"[]"});
}

TEST(JsonText, ActivityLogEntryTimestampKeepsItsPoint) {
  json::Value entry = json::Value::object();
  entry.set("timestamp", 1749140735.0);
  entry.set("iso", "2025-06-05T16:25:35+00:00");
  entry.set("level", "info");
  entry.set("message", "Picked next object: NORAD 25544");
  json::Value data = json::Value::object();
  data.set("norad_id", "25544");
  data.set("tx", 12);
  data.set("ok", false);
  entry.set("data", data);
  EXPECT_EQ(
      json::dump_line(entry),
      R"({"timestamp": 1749140735.0, "iso": "2025-06-05T16:25:35+00:00", "level": "info", )"
      R"("message": "Picked next object: NORAD 25544", "data": {"norad_id": "25544", "tx": 12, "ok": false}})");
  entry.set("timestamp", 1749140735.171682);
  EXPECT_EQ(json::dump_line(entry).substr(0, 33), R"({"timestamp": 1749140735.171682, )");
}

TEST(JsonText, IllFormedUtf8FromOutsideIsWrittenAsReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd")"},                          // cut short at the end
      {"\xe2\x82(", R"("\ufffd(")"},                          // cut short by an ASCII byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // an overlong slash
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_string_literal(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

// ------------------------------------------------------------------------------------------------
// What the reader refuses

struct BadText {
  const char* name;
  std::string text;
  std::size_t line;
  std::size_t column;
  const char* reason_part;
};

class JsonRejects : public ::testing::TestWithParam<BadText> {};

TEST_P(JsonRejects, WithAMessageNamingSourceLineAndColumn) {
  const auto& c = GetParam();
  // The whole text at once (0), and read in pieces of a few bytes, as a file is.
  for (const std::size_t piece : {0, 1, 2, 3, 7}) {
    SCOPED_TRACE(piece == 0 ? std::string("whole text") : "pieces of " + std::to_string(piece));
    try {
      if (piece == 0) {
        json::parse(c.text, "/data/all_objects.json");
      } else {
        json::parse(pieces_of(c.text, piece), "/data/all_objects.json");
      }
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const json::ParseError& e) {
      const std::string msg = e.what();
      const std::string prefix = "/data/all_objects.json: line " + std::to_string(c.line) + ", column " +
                                 std::to_string(c.column) + ": ";
      EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
      EXPECT_NE(msg.find(c.reason_part), std::string::npos) << msg;
      EXPECT_EQ(e.line, c.line);
      EXPECT_EQ(e.column, c.column);
      for (unsigned char ch : msg) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "raw byte in message: " << msg;
    }
  }
}

const BadText kBadTexts[] = {
    {"nan", "NaN", 1, 1, "invalid literal"},
    {"infinity", "[1, Infinity]", 1, 5, "invalid literal"},
    {"negative_infinity", "[-Infinity]", 1, 3, "invalid number"},
    {"lone_high_surrogate", R"(["\ud800"])", 1, 9, "surrogate"},
    {"lone_low_surrogate", R"(["\udc00x"])", 1, 8, "surrogate"},
    {"number_out_of_range", "[1e400]", 1, 6, "number overflow"},
    {"integer_beyond_double_range", "[" + std::string(400, '9') + "]", 1, 401, "number overflow"},
    {"invalid_utf8", "[\"ok\", \"\xff\"]", 1, 9, "UTF-8"},
    {"encoded_surrogate", "\"\xed\xa0\x80\"", 1, 3, "UTF-8"},
    {"unescaped_control_character", "\"a\tb\"", 1, 3, "control character"},
    {"error_on_third_line", "[\n  {\"a\": 1},\n  {\"b\": tru}\n]", 3, 12, "invalid literal"},
    {"trailing_comma", "[1,]", 1, 4, "unexpected ']'"},
    {"text_after_value", "[1] x", 1, 5, "expected end of input"},
    {"unterminated", "{\"a\": [1, 2", 1, 12, "unexpected end of input"},
    {"empty_text", "", 1, 1, "unexpected end of input"},
    {"too_deep", std::string(1001, '[') + std::string(1001, ']'), 1, 1001, "nesting deeper than 1000"},
};

INSTANTIATE_TEST_SUITE_P(Table, JsonRejects, ::testing::ValuesIn(kBadTexts),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(JsonText, NestingUpToTheLimitIsRead) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(json::dump_line(json::parse(deep)), deep);
  // Far deeper input is refused without exhausting the stack.
  EXPECT_THROW(json::parse(std::string(200000, '[')), json::ParseError);
}

// ------------------------------------------------------------------------------------------------
// The value type

TEST(JsonValue, SetReplacesInPlaceAndAppendsNewMembers) {
  json::Value v = json::parse(R"({"a": 1, "b": 2})");
  v.set("a", "one");
  v.set("c", true);
  v.set("b", json::Value());
  EXPECT_EQ(json::dump_line(v), R"({"a": "one", "b": null, "c": true})");
  ASSERT_NE(v.find("c"), nullptr);
  EXPECT_TRUE(v.find("c")->as_bool());
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_FALSE(v.contains("missing"));
  json::Value list = json::Value::array();
  EXPECT_EQ(list.find("a"), nullptr);
  EXPECT_THROW(list.set("a", 1), json::TypeError);
}

TEST(JsonValue, TruthFollowsTheEmptyValues) {
  const std::pair<const char*, bool> cases[] = {
      {"null", false},
      {"false", false},
      {"0", false},
      {"-0", false},
      {"0.0", false},
      {"-0.0", false},
      {"\"\"", false},
      {"[]", false},
      {"{}", false},
      {"true", true},
      {"1", true},
      {"-1", true},
      {"0.5", true},
      {"\"0\"", true},
      {"\"false\"", true},
      {"[0]", true},
      {"{\"a\":null}", true},
      {"100000000000000000000000", true},
  };
  for (const auto& [text, truth] : cases) EXPECT_EQ(json::parse(text).truthy(), truth) << text;
}

TEST(JsonValue, TypedAccess) {
  EXPECT_EQ(json::parse("42").to_int64(), 42);
  EXPECT_EQ(json::parse("-9223372036854775808").to_int64(), std::numeric_limits<long long>::min());
  EXPECT_EQ(json::parse("9223372036854775808").to_int64(), std::nullopt);
  EXPECT_EQ(json::parse("42.0").to_int64(), std::nullopt);
  EXPECT_EQ(json::parse("\"42\"").to_int64(), std::nullopt);
  EXPECT_DOUBLE_EQ(json::parse("42").as_double(), 42.0);
  EXPECT_DOUBLE_EQ(json::parse("123456789012345678901234567890").as_double(), 1.2345678901234568e29);
  try {
    (void)json::parse("\"x\"").as_bool();
    FAIL();
  } catch (const json::TypeError& e) {
    EXPECT_STREQ(e.what(), "JSON value is string, not a boolean");
  }
  EXPECT_THROW((void)json::parse("1.5").as_integer(), json::TypeError);
  EXPECT_THROW((void)json::parse("{}").as_array(), json::TypeError);
  EXPECT_EQ(json::parse("[1, {\"a\": \"b\"}]"), json::Value(json::Array{1, json::Object{{"a", "b"}}}));
  EXPECT_NE(json::parse("1"), json::parse("1.0"));
}

// ------------------------------------------------------------------------------------------------
// Against the reference implementation of this text form: Python's json module.

bool have_python() {
  static const bool present = std::system("python3 -c 'import json' >/dev/null 2>&1") == 0;
  return present;
}

std::string run_python(const std::string& script, const std::filesystem::path& input) {
  const std::string cmd = "python3 -c '" + script + "' '" + input.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(JsonAgainstPython, DoubleTextsMatchPythonRepr) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  tle::testing::TempDir dir;
  std::mt19937_64 rng(7);
  std::vector<double> values;
  // Random bit patterns cover every magnitude; decimal-looking values cover the layout boundaries.
  for (int i = 0; i < 30000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) values.push_back(d);
  }
  std::uniform_int_distribution<int> exp10(-30, 30);
  std::uniform_int_distribution<int> mant(1, 99999);
  for (int i = 0; i < 30000; ++i) {
    values.push_back(std::stod(std::to_string(mant(rng)) + "e" + std::to_string(exp10(rng))));
  }
  std::string hex;
  for (double d : values) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a\n", d);
    hex += buf;
  }
  tle::testing::write_text(dir / "doubles.txt", hex);
  const auto lines = split_lines(run_python(
      "import sys\nfor l in open(sys.argv[1]): print(repr(float.fromhex(l)))", dir / "doubles.txt"));
  ASSERT_EQ(lines.size(), values.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (json::format_double(values[i]) != lines[i] && ++mismatches <= 10) {
      ADD_FAILURE() << "ours " << json::format_double(values[i]) << ", Python " << lines[i];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(JsonAgainstPython, StringLiteralsMatchPythonDumps) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  tle::testing::TempDir dir;
  std::mt19937 rng(11);
  // Valid texts of every length class of UTF-8 plus stray bytes; Python reads them with
  // replacement, which is what the writer must match for ill-formed input.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "~",
                                           " ",
                                           "\"",
                                           "\\",
                                           "/",
                                           "\n",
                                           "\r",
                                           "\t",
                                           "\b",
                                           "\f",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\x1f",
                                           "\x7f",
                                           "\xc3\xa9",
                                           "\xdf\xbf",
                                           "\xe0\xa0\x80",
                                           "\xef\xbf\xbd",
                                           "\xef\xbf\xbf",
                                           "\xf0\x9f\x98\x80",
                                           "\xf4\x8f\xbf\xbf",
                                           "\xff",
                                           "\xc0",
                                           "\x80",
                                           "\xed\xa0",
                                           "\xe2\x82",
                                           "\xf0\x9f"};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  std::vector<std::string> texts;
  std::string hex_lines;
  for (int i = 0; i < 5000; ++i) {
    std::string t;
    for (int k = length(rng); k > 0; --k) t += pieces[pick(rng)];
    texts.push_back(t);
    for (unsigned char ch : t) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", ch);
      hex_lines += buf;
    }
    hex_lines += '\n';
  }
  tle::testing::write_text(dir / "texts.txt", hex_lines);
  const auto lines =
      split_lines(run_python("import sys, json\nfor l in open(sys.argv[1]): "
                             "print(json.dumps(bytes.fromhex(l.strip()).decode(\"utf-8\", \"replace\")))",
                             dir / "texts.txt"));
  ASSERT_EQ(lines.size(), texts.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string ours;
    json::append_string_literal(texts[i], ours);
    if (ours != lines[i] && ++mismatches <= 10) ADD_FAILURE() << "ours " << ours << ", Python " << lines[i];
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(JsonAgainstPython, IndentedDocumentMatchesPythonDumpByteForByte) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  tle::testing::TempDir dir;
  const std::string doc =
      R"([{"NORAD_CAT_ID": "25544", "name": "caf\u00e9 \ud83d\ude00", "n": [1e16, 1e15, 1e-05, 0.0001, -0.0, 1e2,)"
      R"( 1.5e300, 5e-324, 123456789012345678901234567890, 0.1, 1749140735.0], "e": {}, "l": [],)"
      R"( "d": {"a": {"b": [[], [{}], "\/\u0001\t"]}}, "t": true, "f": false, "z": null}, [], {}])";
  tle::testing::write_text(dir / "doc.json", doc);
  const std::string python =
      run_python("import sys, json\nsys.stdout.write(json.dumps(json.load(open(sys.argv[1])), indent=2))",
                 dir / "doc.json");
  ASSERT_FALSE(python.empty());
  EXPECT_EQ(json::dump_indented(json::parse(doc)), python);
}

}  // namespace
