#include "functions/blob_manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "functions/logging_setup.hpp"
#include "platform/atomic_file.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace json = tle::json;
using tle::BlobManager;
using tle::BlobProgress;

namespace {

// Each behaviour is checked on catalogues in two layouts: as the test writes them (one line, with
// the forms a hand-edited file may hold), which the catalogue parses whole, and in the layout that
// the daemon saves, which it keeps as text and indexes.
enum class Layout { as_written, as_saved };

class BlobManagerTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    tle::reset_logging_for_tests();
    tle::setup_logging((dir_ / "logs").string(), spdlog::level::debug, spdlog::level::off);
  }
  void TearDown() override { tle::reset_logging_for_tests(); }

  std::string path() const { return (dir_ / "config/all_objects.json").string(); }
  // Texts that do not parse are written as they are in both layouts.
  void write_catalogue(const std::string& text) {
    written_ = text;
    if (GetParam() == Layout::as_saved) {
      try {
        written_ = json::dump_indented(json::parse(text));
      } catch (const json::ParseError&) {
      }
    }
    tle::testing::write_text(path(), written_);
  }
  std::string file_text() const { return tle::read_file(path()); }
  std::string log_text() const { return tle::testing::slurp((dir_ / "logs/tle_automation.log").string()); }
  std::size_t log_count(const std::string& needle) const {
    const std::string log = log_text();
    std::size_t n = 0;
    for (auto p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }

  tle::testing::TempDir dir_;
  std::string written_;  // the catalogue's text as last written by the test
};

std::string norad_of(const json::Value* obj) {
  if (obj == nullptr) return "none";
  return obj->find("NORAD_CAT_ID")->as_string();
}

// ------------------------------------------------------------------------------------------------
// Choosing the next candidate and counting progress

TEST_P(BlobManagerTest, TestedValueDecidesUntestedAndProgress) {
  struct Case {
    const char* tested;  // member text, or nullptr for an absent member
    bool untested;
    BlobProgress progress;
  };
  const Case cases[] = {
      {nullptr, true, {1, 0, 0, 1}}, {"false", true, {1, 0, 0, 1}},     {"\"false\"", true, {1, 0, 0, 1}},
      {"true", false, {1, 1, 0, 0}}, {"\"true\"", false, {1, 1, 0, 0}}, {"\"skip\"", false, {1, 0, 1, 0}},
      {"null", false, {1, 0, 0, 1}}, {"0", false, {1, 0, 0, 1}},        {"1", false, {1, 0, 0, 1}},
      {"\"\"", false, {1, 0, 0, 1}}, {"\"TRUE\"", false, {1, 0, 0, 1}}, {"\"Skip\"", false, {1, 0, 0, 1}},
      {"[]", false, {1, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    std::string obj = R"({"NORAD_CAT_ID": "1")";
    if (c.tested != nullptr) obj += std::string(R"(, "tested": )") + c.tested;
    write_catalogue("[" + obj + "}]");
    BlobManager blob(path());
    const std::string label = c.tested ? c.tested : "absent";
    EXPECT_EQ(blob.get_next_untested() != nullptr, c.untested) << label;
    EXPECT_EQ(blob.peek_next_after("0") != nullptr, false) << label;
    EXPECT_EQ(blob.get_progress(), c.progress) << label;
  }
}

TEST_P(BlobManagerTest, NextUntestedIsTheFirstInFileOrder) {
  write_catalogue(R"([{"NORAD_CAT_ID": "1", "tested": true}, {"NORAD_CAT_ID": "2", "tested": "skip"},)"
                  R"( {"NORAD_CAT_ID": "3"}, {"NORAD_CAT_ID": "4", "tested": false}])");
  BlobManager blob(path());
  EXPECT_EQ(norad_of(blob.get_next_untested()), "3");
  EXPECT_EQ(blob.get_progress(), (BlobProgress{4, 1, 1, 2}));
}

TEST_P(BlobManagerTest, NullTestedLeavesNothingToPickButCountsAsRemaining) {
  write_catalogue(R"([{"NORAD_CAT_ID": "1", "tested": true}, {"NORAD_CAT_ID": "2", "tested": null},)"
                  R"( {"NORAD_CAT_ID": "3", "tested": null}])");
  BlobManager blob(path());
  EXPECT_EQ(blob.get_next_untested(), nullptr);
  EXPECT_EQ(blob.get_progress(), (BlobProgress{3, 1, 0, 2}));
}

TEST_P(BlobManagerTest, PeekNextAfterPassesOverEveryCopyOfTheCurrentId) {
  write_catalogue(R"([{"NORAD_CAT_ID": "100", "OBJECT_NAME": "A1"}, {"NORAD_CAT_ID": "200", "tested": true},)"
                  R"( {"NORAD_CAT_ID": "100", "OBJECT_NAME": "A2"}, {"NORAD_CAT_ID": "300"}])");
  BlobManager blob(path());
  EXPECT_EQ(norad_of(blob.peek_next_after("100")), "300");
  const json::Value* after_b = blob.peek_next_after("200");
  ASSERT_NE(after_b, nullptr);
  EXPECT_EQ(after_b->find("OBJECT_NAME")->as_string(), "A2");
  EXPECT_EQ(blob.peek_next_after("300"), nullptr);  // nothing follows; earlier objects never count
  EXPECT_EQ(blob.peek_next_after("999"), nullptr);
}

TEST_P(BlobManagerTest, IdsAreComparedAsExactText) {
  write_catalogue(R"([{"NORAD_CAT_ID": 25544}, {"NORAD_CAT_ID": "025544"}, {"OBJECT_NAME": "no id"},)"
                  R"( {"NORAD_CAT_ID": "25544", "OBJECT_NAME": "ISS"}])");
  BlobManager blob(path());
  const json::Value* obj = blob.get_object("25544");
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->find("OBJECT_NAME")->as_string(), "ISS");
  EXPECT_EQ(norad_of(blob.get_object("025544")), "025544");
  EXPECT_EQ(blob.get_object("25544.0"), nullptr);
  // The object without a text id is untested and so is what the pick gets; no look-up finds it.
  EXPECT_TRUE(blob.get_next_untested()->find("NORAD_CAT_ID")->is_integer());
}

// ------------------------------------------------------------------------------------------------
// Writing results back

TEST_P(BlobManagerTest, UpdateChangesFieldsInPlaceAndAppendsNewOnes) {
  write_catalogue(R"([{"NORAD_CAT_ID": "1", "TLE_LINE1": "x", "custom": {"k": [1.50, "\/"]}},)"
                  R"( {"NORAD_CAT_ID": "1", "OBJECT_NAME": "second copy"}])");
  BlobManager blob(path());
  blob.update_object("1", json::Object{{"tx_count", 5}, {"rx_count", 0}});
  EXPECT_EQ(file_text(),
            "[\n"
            "  {\n"
            "    \"NORAD_CAT_ID\": \"1\",\n"
            "    \"TLE_LINE1\": \"x\",\n"
            "    \"custom\": {\n"
            "      \"k\": [\n"
            "        1.5,\n"
            "        \"/\"\n"
            "      ]\n"
            "    },\n"
            "    \"tx_count\": 5,\n"
            "    \"rx_count\": 0\n"
            "  },\n"
            "  {\n"
            "    \"NORAD_CAT_ID\": \"1\",\n"
            "    \"OBJECT_NAME\": \"second copy\"\n"
            "  }\n"
            "]");
  blob.update_object("1", json::Object{{"rx_count", 2}, {"tx_count", 9}, {"TLE_LINE1", "y"}});
  const json::Value saved = json::parse(file_text());
  EXPECT_EQ(
      json::dump_line(saved),
      R"([{"NORAD_CAT_ID": "1", "TLE_LINE1": "y", "custom": {"k": [1.5, "/"]}, "tx_count": 9, "rx_count": 2}, )"
      R"({"NORAD_CAT_ID": "1", "OBJECT_NAME": "second copy"}])");
  EXPECT_EQ(log_count("Saved 2 objects to " + path()), 2u);
}

TEST_P(BlobManagerTest, MarkTestedKeepsCountsInPlaceAndAppendsTestedThenSuccess) {
  write_catalogue(R"([{"NORAD_CAT_ID": "25544", "tx_count": 1, "rx_count": 0, "TLE_LINE2": "l2"}])");
  BlobManager blob(path());
  blob.mark_tested("25544", true, 12, 3);
  EXPECT_EQ(json::dump_line(json::parse(file_text())),
            R"([{"NORAD_CAT_ID": "25544", "tx_count": 12, "rx_count": 3, "TLE_LINE2": "l2", "tested": true, )"
            R"("success": true}])");
  EXPECT_EQ(log_count("NORAD 25544 marked tested (success=True, tx=12, rx=3)"), 1u);
  blob.mark_tested("25544", false, 0, 0);
  EXPECT_EQ(log_count("NORAD 25544 marked tested (success=False, tx=0, rx=0)"), 1u);
  EXPECT_EQ(blob.get_progress(), (BlobProgress{1, 1, 0, 0}));
}

TEST_P(BlobManagerTest, MarkSkipWritesSkipAndLogsIt) {
  write_catalogue(R"([{"NORAD_CAT_ID": "7", "tested": false}, {"NORAD_CAT_ID": "8"}])");
  BlobManager blob(path());
  blob.mark_skip("7");
  EXPECT_EQ(json::dump_line(json::parse(file_text())),
            R"([{"NORAD_CAT_ID": "7", "tested": "skip"}, {"NORAD_CAT_ID": "8"}])");
  EXPECT_EQ(log_count("NORAD 7 marked as skip (claimed)"), 1u);
  EXPECT_EQ(norad_of(blob.get_next_untested()), "8");
}

TEST_P(BlobManagerTest, UnknownIdChangesAndSavesNothing) {
  write_catalogue(R"([{"NORAD_CAT_ID": "1"}])");
  BlobManager blob(path());
  for (int op = 0; op < 3; ++op) {
    try {
      if (op == 0) blob.update_object("99999", json::Object{{"tested", true}});
      if (op == 1) blob.mark_skip("99999");
      if (op == 2) blob.mark_tested("99999", true, 1, 1);
      FAIL() << "no failure for operation " << op;
    } catch (const tle::ObjectNotFound& e) {
      EXPECT_STREQ(e.what(), "Object not found: NORAD 99999");
    }
  }
  EXPECT_EQ(file_text(), written_);  // never rewritten
  EXPECT_EQ(log_count("Saved"), 0u);
  EXPECT_EQ(log_count("marked"), 0u);
}

TEST_P(BlobManagerTest, ChangesToHandedOutObjectsAreSaved) {
  write_catalogue(R"([{"NORAD_CAT_ID": "1"}, {"NORAD_CAT_ID": "2"}])");
  BlobManager blob(path());
  json::Value* obj = blob.get_next_untested();
  ASSERT_NE(obj, nullptr);
  obj->set("TLE_LINE1", "1 00001U");
  blob.save();
  EXPECT_EQ(json::dump_line(json::parse(file_text())),
            R"([{"NORAD_CAT_ID": "1", "TLE_LINE1": "1 00001U"}, {"NORAD_CAT_ID": "2"}])");
}

TEST_P(BlobManagerTest, SavedFileIsStableAndAsciiOnly) {
  write_catalogue(
      "[{\"NORAD_CAT_ID\": \"5\", \"OBJECT_NAME\": \"Sat\xc3\xa9lite \xf0\x9f\x9b\xb0\", \"n\": 1e2,"
      " \"big\": 123456789012345678901234567890, \"neg\": -0, \"e\": [], \"o\": {}}]");
  BlobManager blob(path());
  blob.load();
  blob.save();
  const std::string first = file_text();
  EXPECT_NE(first.find(R"("OBJECT_NAME": "Sat\u00e9lite \ud83d\udef0")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("n": 100.0)"), std::string::npos);
  EXPECT_NE(first.find(R"("big": 123456789012345678901234567890)"), std::string::npos);
  EXPECT_NE(first.find(R"("neg": -0)"), std::string::npos);
  for (unsigned char ch : first) ASSERT_LT(ch, 0x80);
  EXPECT_NE(first.back(), '\n');

  BlobManager again(path());
  again.load();
  again.save();
  EXPECT_EQ(file_text(), first);
}

TEST_P(BlobManagerTest, SaveKeepsTheFilesPermissions) {
  write_catalogue(R"([{"NORAD_CAT_ID": "1"}])");
  ASSERT_EQ(::chmod(path().c_str(), 0640), 0);
  BlobManager blob(path());
  blob.mark_skip("1");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// ------------------------------------------------------------------------------------------------
// Loading

TEST_F(BlobManagerTest, MissingFileFailsEveryAccess) {
  BlobManager blob(path());
  const std::string expected = "Blob file not found: " + path();
  for (int op = 0; op < 3; ++op) {
    try {
      if (op == 0) blob.load();
      if (op == 1) blob.get_next_untested();
      if (op == 2) blob.get_progress();
      FAIL() << "no failure for operation " << op;
    } catch (const tle::BlobNotFound& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST_P(BlobManagerTest, LoadLogsTheCountAndReplacesTheList) {
  write_catalogue(R"([{"NORAD_CAT_ID": "1"}, {"NORAD_CAT_ID": "2"}, {"NORAD_CAT_ID": "3"}])");
  BlobManager blob(path());
  EXPECT_EQ(blob.load().size(), 3u);
  EXPECT_EQ(log_count("Loaded 3 objects from " + path()), 1u);
  // An operator's edit between turns is taken over by the next load.
  write_catalogue(R"([{"NORAD_CAT_ID": "9"}])");
  EXPECT_EQ(norad_of(blob.get_next_untested()), "1");  // not reloaded while the list is not empty
  blob.load();
  EXPECT_EQ(norad_of(blob.get_next_untested()), "9");
}

TEST_P(BlobManagerTest, BrokenFilesFailTheLoadAndKeepTheList) {
  write_catalogue(R"([{"NORAD_CAT_ID": "1"}])");
  BlobManager blob(path());
  blob.load();
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"[{\"NORAD_CAT_ID\": \"1\"},\n {\"NORAD_CAT_ID\": 2,}]", path() + ": line 2, column 21: "},
      {"[{\"tested\": NaN}]", path() + ": line 1, column 13: "},
      {R"({"NORAD_CAT_ID": "1"})",
       path() + ": the catalogue must be a JSON array of test objects, found an object"},
      {R"([{"NORAD_CAT_ID": "1"}, "25544"])",
       path() + ": the element at index 1 of the catalogue is a string, not a test object"},
      {"", path() + ": line 1, column 1: "},
  };
  for (const auto& c : cases) {
    write_catalogue(c.text);
    try {
      blob.load();
      FAIL() << "loaded: " << c.text;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
    }
    ASSERT_EQ(blob.objects().size(), 1u);
    EXPECT_EQ(norad_of(&blob.objects()[0]), "1");
  }
  EXPECT_EQ(log_count("Loaded"), 1u);
}

TEST_P(BlobManagerTest, EmptyArrayIsReadAgainAtEveryAccess) {
  write_catalogue("[]");
  BlobManager blob(path());
  EXPECT_EQ(blob.get_next_untested(), nullptr);
  EXPECT_EQ(blob.get_progress(), (BlobProgress{0, 0, 0, 0}));
  EXPECT_EQ(blob.peek_next_after("1"), nullptr);
  EXPECT_EQ(log_count("Loaded 0 objects from " + path()), 3u);
  blob.save();
  EXPECT_EQ(file_text(), "[]");
}

TEST_P(BlobManagerTest, SaveFailureKeepsTheChangeInMemory) {
  write_catalogue(R"([{"NORAD_CAT_ID": "1"}])");
  BlobManager blob(path());
  blob.load();
  // The catalogue's directory is replaced by a plain file: the save cannot write.
  std::filesystem::remove_all(dir_ / "config");
  tle::testing::write_text(dir_ / "config", "not a directory");
  EXPECT_THROW(blob.mark_skip("1"), std::system_error);
  EXPECT_EQ(blob.objects()[0].find("tested")->as_string(), "skip");
  EXPECT_EQ(log_count("marked as skip"), 0u);
}

// ------------------------------------------------------------------------------------------------
// The console's changes: a launch merged in, results cleared

// A catalogue that does not exist yet is an empty one to merge into; the merge appends in the given
// order after what the file holds, untouched, and the save writes the daemon's layout.
TEST_P(BlobManagerTest, MergedObjectsAreAppendedAfterTheFilesObjects) {
  BlobManager blob(path());
  EXPECT_THROW(blob.load(), tle::BlobNotFound);
  EXPECT_EQ(blob.load(BlobManager::IfMissing::empty).size(), 0u);
  EXPECT_TRUE(blob.norad_ids().empty());
  EXPECT_THROW(blob.append({json::parse(R"({"NORAD_CAT_ID": "1"})"), json::parse("[]")}),
               tle::BlobFormatError);
  EXPECT_EQ(blob.load(BlobManager::IfMissing::empty).size(), 0u);  // the refused merge added nothing
  std::filesystem::create_directories(dir_ / "config");
  blob.append({json::parse(R"({"NORAD_CAT_ID": "2", "OBJECT_NAME": "B"})")});
  blob.save();
  EXPECT_EQ(file_text(), "[\n  {\n    \"NORAD_CAT_ID\": \"2\",\n    \"OBJECT_NAME\": \"B\"\n  }\n]");

  write_catalogue(R"([{"NORAD_CAT_ID": "1", "tested": true, "note": "caf\u00e9"}, {"NORAD_CAT_ID": 7}, )"
                  R"({"NORAD_CAT_ID": "2"}])");
  const json::Value before = json::parse(file_text());
  blob.load(BlobManager::IfMissing::empty);
  EXPECT_EQ(blob.norad_ids(), (std::set<std::string>{"1", "2"}));  // 7 is no NORAD ID text
  blob.append({json::parse(R"({"NORAD_CAT_ID": "4"})"), json::parse(R"({"NORAD_CAT_ID": "3"})")});
  EXPECT_EQ(blob.norad_ids(), (std::set<std::string>{"1", "2", "3", "4"}));
  blob.save();
  const json::Value after = json::parse(file_text());
  ASSERT_EQ(after.as_array().size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after.as_array()[i], before.as_array()[i]) << i;
  EXPECT_EQ(norad_of(&after.as_array()[3]), "4");
  EXPECT_EQ(norad_of(&after.as_array()[4]), "3");
  EXPECT_EQ(file_text(), json::dump_indented(after));
}

// A re-test clears the result fields of the first object with the id, wherever they stand, and
// reports what they held; the object is untested again.
TEST_P(BlobManagerTest, ClearedResultsMakeTheObjectUntestedAgain) {
  write_catalogue(R"([{"NORAD_CAT_ID": "1", "rx_count": 7, "TLE_LINE1": "x", "tested": true, )"
                  R"("success": true, "tx_count": 30, "note": "kept"},)"
                  R"( {"NORAD_CAT_ID": "2", "tested": "skip"}, {"NORAD_CAT_ID": "1", "tested": true}])");
  BlobManager blob(path());
  blob.load();
  EXPECT_EQ(blob.clear_results("1"),
            (std::vector<std::string>{"tested=true", "success=true", "tx_count=30", "rx_count=7"}));
  EXPECT_EQ(blob.clear_results("2"), std::vector<std::string>{"tested=\"skip\""});
  EXPECT_EQ(blob.clear_results("2"), std::vector<std::string>{});
  try {
    blob.clear_results("9");
    FAIL() << "cleared an unknown id";
  } catch (const tle::ObjectNotFound& e) {
    EXPECT_STREQ(e.what(), "Object not found: NORAD 9");
  }
  blob.save();
  EXPECT_EQ(json::dump_line(json::parse(file_text())),
            R"([{"NORAD_CAT_ID": "1", "TLE_LINE1": "x", "note": "kept"}, {"NORAD_CAT_ID": "2"}, )"
            R"({"NORAD_CAT_ID": "1", "tested": true}])");
  blob.load();
  EXPECT_EQ(norad_of(blob.get_next_untested()), "1");
  EXPECT_EQ(blob.get_progress(), (BlobProgress{3, 1, 0, 2}));
}

// ------------------------------------------------------------------------------------------------
// Path and helpers

TEST_F(BlobManagerTest, DefaultPathIsUnderTheInstallationRoot) {
  const std::string root = (dir_ / "root").string();
  std::filesystem::create_directories(root);
  ::setenv("TLE_AUTOMATION_ROOT", root.c_str(), 1);
  const auto expected = std::filesystem::canonical(root) / "config/all_objects.json";
  EXPECT_EQ(tle::DEFAULT_BLOB_PATH(), expected);
  EXPECT_EQ(BlobManager().blob_path(), expected);
  EXPECT_EQ(BlobManager(std::string()).blob_path(), expected);
  EXPECT_EQ(BlobManager(std::string("relative/x.json")).blob_path(),
            std::filesystem::path("relative/x.json"));
  try {
    BlobManager(std::string()).load();
    FAIL();
  } catch (const tle::BlobNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Blob file not found: " + expected.string());
  }
  ::unsetenv("TLE_AUTOMATION_ROOT");
}

INSTANTIATE_TEST_SUITE_P(Layouts, BlobManagerTest, ::testing::Values(Layout::as_written, Layout::as_saved),
                         [](const ::testing::TestParamInfo<Layout>& param_info) {
                           return param_info.param == Layout::as_written ? std::string("AsWritten")
                                                                         : std::string("AsSaved");
                         });

TEST(BlobManagerStatic, BuildTleStringJoinsTheThreeLines) {
  EXPECT_EQ(BlobManager::build_tle_string(
                json::parse(R"({"TLE_LINE0": "ISS", "TLE_LINE1": "1 a", "TLE_LINE2": "2 b"})")),
            "ISS\n1 a\n2 b");
  EXPECT_EQ(BlobManager::build_tle_string(json::parse(R"({"TLE_LINE1": "1 a"})")), "\n1 a\n");
  EXPECT_THROW(BlobManager::build_tle_string(json::parse(R"({"TLE_LINE1": 5})")), json::TypeError);
}

}  // namespace
