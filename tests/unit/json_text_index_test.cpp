#include "platform/json_text_index.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/json_text.hpp"
#include "support/json_index_oracle.hpp"

namespace json = tle::json;
using tle::testing::index_disagreement;
using tle::testing::kCatalogueKeys;

namespace {

// A one-element catalogue around the text of an object at the element's indentation.
std::string catalogue_of(const std::string& element) {
  return "[\n  " + element + "\n]";
}

// An object that is `depth` levels deep (itself and the arrays inside it).
std::string nested(std::size_t depth) {
  std::string inner = "1";
  for (std::size_t i = 1; i < depth; ++i) inner = "[" + inner + "]";
  return R"({"deep": )" + inner + "}";
}

// The same in the writer's layout as an element of the catalogue.
std::string nested_element(std::size_t depth) {
  std::string out;
  json::dump_indented(json::parse(nested(depth)), out, 2);
  return out;
}

// ------------------------------------------------------------------------------------------------
// The writer's own text is indexed

TEST(JsonTextIndex, WritersTextOfTrickyValuesIsIndexed) {
  const std::string objects[] = {
      R"({"NORAD_CAT_ID": "25544", "tested": true, "success": false, "tx_count": 12})",
      R"({"s": "caf\u00e9 \ud83d\udef0 \"q\" \\ / \n\r\t\b\f \u0001 \u001f \u007f \u0080 \uffff"})",
      R"({"n": [1e16, 1e15, 1e-05, 0.0001, -0.0, 1e2, 1.5e300, 5e-324, 0.1, 123456.789, -2.5e-10]})",
      R"({"i": [0, -0, 7, -12, 123456789012345678901234567890, -98765432109876543210987654321]})",
      R"({"e": [], "o": {}, "a": [[], [{}], {"x": []}], "z": null, "t": true, "f": false})",
      R"({"": "", "NORAD_CAT_ID": 25544, "tested": {"nested": "skip"}})",
      R"({"k0": 0, "k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k9": 9,)"
      R"( "k10": 0, "k11": 1, "k12": 2, "k13": 3, "k14": 4, "k15": 5, "k16": 6, "k17": 7, "k18": 8,)"
      R"( "k19": 9, "k20": 0, "k21": 1, "k22": 2, "k23": 3, "k24": 4, "k25": 5, "k26": 6, "tested": 7})",
      R"({})",
      nested(999),  // with the catalogue's array: the reader's limit of 1000 levels
  };
  for (const auto& text : objects) {
    const json::Value value = json::parse(text);
    const std::string catalogue = json::dump_indented(json::Array{value, value});
    const auto index = json::index_object_array(catalogue, kCatalogueKeys);
    ASSERT_TRUE(index.has_value()) << catalogue.substr(0, 400);
    ASSERT_EQ(index->size(), 2u);
    EXPECT_EQ(index_disagreement(catalogue), "") << text.substr(0, 200);
    // The second object starts where the writer put it.
    std::string first;
    json::dump_indented(value, first, 2);
    EXPECT_EQ((*index)[1].begin, 4 + first.size() + 4);
  }
}

TEST(JsonTextIndex, MembersAreFoundAtTheTopLevelOnly) {
  const std::string catalogue = json::dump_indented(json::parse(
      R"([{"x": {"NORAD_CAT_ID": "1", "tested": true}, "tested": "skip", "NORAD_CAT_ID": "25544"},)"
      R"( {"OBJECT_NAME": "no members"}])"));
  const auto index = json::index_object_array(catalogue, kCatalogueKeys);
  ASSERT_TRUE(index.has_value());
  const auto text_of = [&](const json::IndexedObject& obj, std::size_t k) {
    return catalogue.substr(obj.begin + obj.members[k].offset, obj.members[k].size);
  };
  EXPECT_EQ(text_of((*index)[0], 0), "\"25544\"");
  EXPECT_EQ(text_of((*index)[0], 1), "\"skip\"");
  EXPECT_FALSE((*index)[1].members[0].present());
  EXPECT_FALSE((*index)[1].members[1].present());
}

// ------------------------------------------------------------------------------------------------
// Anything else is not

TEST(JsonTextIndex, OnlyTheWritersFormOfAnObjectIsIndexed) {
  struct Case {
    const char* name;
    std::string element;
    bool indexed;
  };
  const Case cases[] = {
      {"plain", "{\n    \"a\": 1\n  }", true},
      {"number 1.50", "{\n    \"a\": 1.50\n  }", false},
      {"number 1e16", "{\n    \"a\": 1e16\n  }", false},
      {"number 1E+16", "{\n    \"a\": 1E+16\n  }", false},
      {"number 1e-5", "{\n    \"a\": 1e-5\n  }", false},
      {"number 0.00001", "{\n    \"a\": 0.00001\n  }", false},
      {"number 1.0e2", "{\n    \"a\": 1.0e2\n  }", false},
      {"number 100.0", "{\n    \"a\": 100.0\n  }", true},
      {"number -0.0", "{\n    \"a\": -0.0\n  }", true},
      {"number 1e+16", "{\n    \"a\": 1e+16\n  }", true},
      {"number 1e400", "{\n    \"a\": 1e400\n  }", false},
      {"number 01", "{\n    \"a\": 01\n  }", false},
      {"number -", "{\n    \"a\": -\n  }", false},
      {"number 1.", "{\n    \"a\": 1.\n  }", false},
      {"number .5", "{\n    \"a\": .5\n  }", false},
      {"number +1", "{\n    \"a\": +1\n  }", false},
      {"NaN", "{\n    \"a\": NaN\n  }", false},
      {"literal tru", "{\n    \"a\": tru\n  }", false},
      {"literal True", "{\n    \"a\": True\n  }", false},
      {"escaped slash", "{\n    \"a\": \"\\/\"\n  }", false},
      {"escaped letter", "{\n    \"a\": \"\\u0041\"\n  }", false},
      {"upper-case hex", "{\n    \"a\": \"\\u00E9\"\n  }", false},
      {"lower-case hex", "{\n    \"a\": \"\\u00e9\"\n  }", true},
      {"raw UTF-8", "{\n    \"a\": \"caf\xc3\xa9\"\n  }", false},
      {"invalid UTF-8", "{\n    \"a\": \"\xff\"\n  }", false},
      {"line feed as \\u", "{\n    \"a\": \"\\u000a\"\n  }", false},
      {"DEL raw", "{\n    \"a\": \"\x7f\"\n  }", false},
      {"DEL escaped", "{\n    \"a\": \"\\u007f\"\n  }", true},
      {"raw tab", "{\n    \"a\": \"\t\"\n  }", false},
      {"lone high surrogate", "{\n    \"a\": \"\\ud83d\"\n  }", false},
      {"lone low surrogate", "{\n    \"a\": \"\\udef0\"\n  }", false},
      {"reversed pair", "{\n    \"a\": \"\\udef0\\ud83d\"\n  }", false},
      {"pair", "{\n    \"a\": \"\\ud83d\\udef0\"\n  }", true},
      {"unknown escape", "{\n    \"a\": \"\\x41\"\n  }", false},
      {"short \\u", "{\n    \"a\": \"\\u12\"\n  }", false},
      {"unterminated string", "{\n    \"a\": \"abc\n  }", false},
      {"repeated key", "{\n    \"a\": 1,\n    \"a\": 2\n  }", false},
      {"repeated nested key", "{\n    \"o\": {\n      \"b\": 1,\n      \"b\": 1\n    }\n  }", false},
      {"same key in two objects", "{\n    \"o\": {\n      \"b\": 1\n    },\n    \"b\": 1\n  }", true},
      {"three-space indent", "{\n   \"a\": 1\n  }", false},
      {"five-space indent", "{\n     \"a\": 1\n  }", false},
      {"closing brace indent", "{\n    \"a\": 1\n   }", false},
      {"tab indent", "{\n\t\"a\": 1\n  }", false},
      {"CRLF", "{\r\n    \"a\": 1\r\n  }", false},
      {"space before comma", "{\n    \"a\": 1 ,\n    \"b\": 2\n  }", false},
      {"trailing space", "{\n    \"a\": 1 \n  }", false},
      {"no space after colon", "{\n    \"a\":1\n  }", false},
      {"space before colon", "{\n    \"a\" : 1\n  }", false},
      {"trailing comma", "{\n    \"a\": 1,\n  }", false},
      {"empty object with space", "{ }", false},
      {"empty object on two lines", "{\n  }", false},
      {"empty array with line", "{\n    \"a\": [\n    ]\n  }", false},
      {"one-line array", "{\n    \"a\": [1, 2]\n  }", false},
      {"one-line object", "{\"a\": 1}", false},
      {"deepest", nested_element(999), true},
      {"too deep", nested_element(1000), false},
  };
  // Each element alone, where the text ends a few bytes after it, and between long strings, where
  // the scan reads many bytes at a time past the fault, with the fault at another offset.
  const std::string pad = "{\n    \"pad\": \"" + std::string(37, 'p') + "\"\n  }";
  for (const auto& c : cases) {
    for (const std::string& text :
         {catalogue_of(c.element), "[\n  " + pad + ",\n  " + c.element + ",\n  " + pad + "\n]"}) {
      EXPECT_EQ(json::index_object_array(text, kCatalogueKeys).has_value(), c.indexed) << c.name;
      EXPECT_EQ(index_disagreement(text), "") << c.name;
    }
  }
}

TEST(JsonTextIndex, TheListAroundTheObjectsMayBeWrittenAnyWay) {
  const std::string a = "{\n    \"NORAD_CAT_ID\": \"1\"\n  }";
  const std::string b = "{\n    \"NORAD_CAT_ID\": \"2\",\n    \"tested\": true\n  }";
  struct Case {
    std::string text;
    std::size_t objects;  // 0 with `indexed` false: not indexed
    bool indexed;
  };
  const Case cases[] = {
      {"[\n  " + a + ",\n  " + b + "\n]", 2, true},
      {"[\n  " + a + ",\n  " + b + "\n]\n", 2, true},  // an editor's final line break
      {" \t\r\n[" + a + "," + b + "]  ", 2, true},
      {"[" + a + "\r\n,\r\n" + b + "]", 2, true},
      {"[]", 0, true},
      {" [ \n ] ", 0, true},
      {"", 0, false},
      {"{}", 0, false},
      {"[1]", 0, false},
      {"[" + a + ", 2]", 0, false},
      {"[" + a + "," + "]", 0, false},
      {"[" + a + " " + b + "]", 0, false},
      {"[" + a, 0, false},
      {"[" + a + "] x", 0, false},
      {"[" + a + "]]", 0, false},
      {"[\"\\u00e9\"]", 0, false},
      {"\xef\xbb\xbf[]", 0, false},  // a byte-order mark: the parser decides
  };
  for (const auto& c : cases) {
    const auto index = json::index_object_array(c.text, kCatalogueKeys);
    EXPECT_EQ(index.has_value(), c.indexed) << c.text;
    if (index) {
      EXPECT_EQ(index->size(), c.objects) << c.text;
    }
    EXPECT_EQ(index_disagreement(c.text), "") << c.text;
  }
}

// ------------------------------------------------------------------------------------------------
// Random catalogues, then every kind of small edit

class RandomValues {
 public:
  explicit RandomValues(unsigned seed) : rng_(seed) {}

  json::Value object(int depth) {
    json::Value obj = json::Value::object();
    const int members = pick(0, 6);
    for (int i = 0; i < members; ++i) obj.set(key(), value(depth + 1));
    return obj;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string key() {
    static const char* const kKeys[] = {"NORAD_CAT_ID", "tested", "TLE_LINE1", "a", "", "k\u00e9y", "x/y"};
    return kKeys[pick(0, 6)];
  }

  std::string text() {
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          " ",
                                          "\"",
                                          "\\",
                                          "/",
                                          "\n",
                                          "\t",
                                          "\x01",
                                          "\x7f",
                                          "\xc3\xa9",
                                          "\xf0\x9f\x9b\xb0",
                                          "1 25544U 98067A",
                                          "skip",
                                          "true"};
    std::string s;
    const int n = pick(0, 5);
    for (int i = 0; i < n; ++i) s += kPieces[pick(0, 14)];
    return s;
  }

  json::Value value(int depth) {
    static const double kDoubles[] = {0.0,   -0.0,    1e16,   1e15, 1e-05, 0.0001,
                                      100.0, 1.5e300, 5e-324, 0.1,  -2.5};
    switch (pick(0, depth > 3 ? 6 : 8)) {
      case 0:
        return json::Value();
      case 1:
        return json::Value(pick(0, 1) == 1);
      case 2:
        return json::Value(static_cast<long long>(pick(-1000, 1000)));
      case 3:
        return json::Value(json::Integer{pick(0, 1) ? "-0" : "123456789012345678901234567890"});
      case 4:
        return json::Value(kDoubles[pick(0, 10)] * (pick(0, 1) ? 1.0 : 3.0));
      case 5:
      case 6:
        return json::Value(text());
      case 7: {
        json::Array a;
        const int n = pick(0, 3);
        for (int i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return json::Value(std::move(a));
      }
      default:
        return object(depth);
    }
  }

  std::mt19937 rng_;
};

TEST(JsonTextIndex, AgreesWithTheParserOnRandomCataloguesAndTheirEdits) {
  static const char kBytes[] = {' ', '\n', '\r', '\t', '"', '\\', '/',    '0',    '1',    '9',   'e',
                                'E', '.',  '-',  '+',  ',', ':',  '{',    '}',    '[',    ']',   'u',
                                'a', 'd',  'F',  'n',  't', 'f',  '\x7f', '\x80', '\xc3', '\x00'};
  std::mt19937 rng(20261217);
  std::size_t indexed_edits = 0;
  for (unsigned doc = 0; doc < 40; ++doc) {
    RandomValues values(doc);
    json::Array list;
    for (int i = 0; i < 4; ++i) list.push_back(values.object(0));
    const std::string text = json::dump_indented(list);
    ASSERT_TRUE(json::index_object_array(text, kCatalogueKeys).has_value()) << text;
    ASSERT_EQ(index_disagreement(text), "") << text;
    for (int edit = 0; edit < 150; ++edit) {
      std::string changed = text;
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, changed.size() - 1)(rng);
      const char byte = kBytes[std::uniform_int_distribution<std::size_t>(0, sizeof kBytes - 1)(rng)];
      switch (edit % 3) {
        case 0:
          changed[at] = byte;
          break;
        case 1:
          changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), byte);
          break;
        default:
          changed.erase(at, 1);
      }
      const std::string disagreement = index_disagreement(changed);
      ASSERT_EQ(disagreement, "") << "edit at " << at << " of\n" << changed;
      if (json::index_object_array(changed, kCatalogueKeys)) ++indexed_edits;
    }
  }
  // Some edits keep the writer's form (a digit for a digit, a letter in a text): both kinds were seen.
  EXPECT_GT(indexed_edits, 100u);
  EXPECT_LT(indexed_edits, 40u * 150u);
}

}  // namespace
