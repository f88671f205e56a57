// The campaign journal: its line format, the once-per-event append (also after a crash in the
// middle of an append), its reader and the verdict's input drawn from it; then the handlers writing
// it through a whole test while turns fail and the daemon restarts at every moment after a journal
// write, and the stop rule that reads it back (stop_on_success).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/fake_mcs_service.hpp"
#include "fakes/fake_spacetrack_service.hpp"
#include "functions/blob_manager.hpp"
#include "functions/campaign_journal.hpp"
#include "functions/redis_state.hpp"
#include "functions/state_machine.hpp"
#include "platform/atomic_file.hpp"
#include "platform/json_text.hpp"
#include "platform/timestamps.hpp"
#include "support/campaign_scenario.hpp"
#include "support/driver_fixture.hpp"
#include "support/published_elements.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using namespace std::chrono_literals;
using testing::candidate;
using ::testing::ElementsAre;
using testing::FakeMcsService;
using testing::FakeReply;
using testing::FakeSpaceTrackObject;
using ::testing::HasSubstr;
using testing::obj;
using testing::StopLoop;
using testing::TempDir;
using namespace testing::published;

std::string slurp(const std::filesystem::path& p) {
  return std::filesystem::exists(p) ? read_file(p) : std::string();
}

std::vector<std::string> kinds(const CampaignJournal& journal) {
  std::vector<std::string> out;
  for (const auto& line : journal.lines) out.push_back(line.find("kind")->as_string());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Format, append once, reader

TEST(CampaignJournal, LinesKeepTheirMemberOrderAndEachEventIsWrittenOnce) {
  TempDir dir;
  const auto path = campaign_journal_path(dir.path() / "all_objects.json");
  EXPECT_EQ(path, dir.path() / "campaign_journal.jsonl");
  const std::string test = "2026-06-09T10:13:20+00:00";
  JournalPass pass{"61894", "7001", "GS-SVALBARD", "2026-06-09T10:20:00Z",     "2026-06-09T10:30:00Z", 60,
                   9,       true,   test,          "2026-06-09T10:30:01+00:00"};
  const std::vector<json::Value> lines{
      journal_upload("61894", "2026-06-09T10:13:21+00:00", "HLX-4B", kA1, kA2, test, 0, true),
      journal_confirmation("61894", "2026-06-09T10:13:22+00:00", confirmation_outcome::CONFIRMED, test, 0),
      journal_pass(pass),
      journal_final("61894", "2026-06-09T11:00:00+00:00", true, 60, 9, 1, test),
      journal_skip("61895", "2026-06-09T11:00:05+00:00", "DEBRIS"),
  };
  for (const auto& line : lines) EXPECT_TRUE(append_journal_line(path, line));
  const std::string written = slurp(path);
  EXPECT_EQ(
      written,
      std::string(R"({"kind": "upload", "norad_id": "61894", "at": "2026-06-09T10:13:21+00:00", )"
                  R"("line0": "HLX-4B", "line1": ")") +
          kA1 + R"(", "line2": ")" + kA2 +
          R"(", "test": "2026-06-09T10:13:20+00:00", "attempt": 0, "pushed": true})"
          "\n"
          R"({"kind": "confirmation", "norad_id": "61894", "at": "2026-06-09T10:13:22+00:00", )"
          R"("outcome": "confirmed", "test": "2026-06-09T10:13:20+00:00", "attempt": 0})"
          "\n"
          R"({"kind": "pass", "norad_id": "61894", "pass_id": "7001", "ground_station_id": "GS-SVALBARD", )"
          R"("aos": "2026-06-09T10:20:00Z", "los": "2026-06-09T10:30:00Z", "tx": 60, "rx": 9, )"
          R"("joined_late": true, "test": "2026-06-09T10:13:20+00:00", "at": "2026-06-09T10:30:01+00:00"})"
          "\n"
          R"({"kind": "final", "norad_id": "61894", "at": "2026-06-09T11:00:00+00:00", "success": true, )"
          R"("tx": 60, "rx": 9, "passes": 1, "test": "2026-06-09T10:13:20+00:00"})"
          "\n"
          R"({"kind": "skip", "norad_id": "61895", "at": "2026-06-09T11:00:05+00:00", "object_type": "DEBRIS"})"
          "\n");

  // The same events written again by a turn that ran twice (later times, even other counts): nothing.
  pass.at = "2026-06-09T10:31:00+00:00";
  pass.tx = 61;
  for (const auto& again : {
           journal_upload("61894", "2026-06-09T10:14:00+00:00", "HLX-4B", kA1, kA2, test, 0, true),
           journal_confirmation("61894", "2026-06-09T10:14:00+00:00", confirmation_outcome::MISMATCH, test,
                                0),
           journal_pass(pass),
           journal_final("61894", "2026-06-09T11:01:00+00:00", true, 60, 9, 1, test),
           journal_skip("61895", "2026-06-09T11:01:00+00:00", "DEBRIS"),
       }) {
    EXPECT_FALSE(append_journal_line(path, again)) << json::dump_line(again);
  }
  EXPECT_EQ(slurp(path), written);

  // Other events: a re-upload (attempt 1), another pass, another test of the candidate, another one.
  JournalPass other_pass = pass;
  other_pass.pass_id = "7002";
  for (const auto& other : {
           journal_upload("61894", "x", "HLX-4B", kA1, kA2, test, 1, true),
           journal_confirmation("61894", "x", confirmation_outcome::CONFIRMED, test, 1),
           journal_pass(other_pass),
           journal_final("61894", "x", false, 0, 0, 1, "2026-06-10T00:00:00+00:00"),
           journal_upload("61895", "x", "HLX-4B", kB1, kB2, test, 0, true),
       }) {
    EXPECT_TRUE(append_journal_line(path, other)) << json::dump_line(other);
  }
  const CampaignJournal journal = read_campaign_journal(path);
  EXPECT_TRUE(journal.found);
  EXPECT_EQ(journal.lines.size(), 10u);
  EXPECT_EQ(journal.unreadable, 0u);
}

// A pass without an id from the MCS is told apart by its AOS.
TEST(CampaignJournal, PassWithoutIdIsKeyedByItsAos) {
  TempDir dir;
  const auto path = dir.path() / CAMPAIGN_JOURNAL_FILE;
  JournalPass pass{"1", "", "", "2026-06-09T10:20:00Z", "2026-06-09T10:30:00Z", 1, 0, false, "t", "a"};
  EXPECT_TRUE(append_journal_line(path, journal_pass(pass)));
  EXPECT_FALSE(append_journal_line(path, journal_pass(pass)));
  pass.aos = "2026-06-09T11:57:00Z";
  EXPECT_TRUE(append_journal_line(path, journal_pass(pass)));
}

// A crash in the middle of an append leaves a line without its break: readers pass it over (it is
// also what a reader sees while an append is in progress), and the next append cuts it off and
// writes its event whole.
TEST(CampaignJournal, TornLastLineIsPassedOverByReadersAndCutOffByTheNextAppend) {
  TempDir dir;
  const auto path = dir.path() / CAMPAIGN_JOURNAL_FILE;
  const json::Value skip = journal_skip("1", "a", "DEBRIS");
  const json::Value final_line = journal_final("2", "b", false, 3, 0, 1, "t");
  ASSERT_TRUE(append_journal_line(path, skip));
  const std::string whole = json::dump_line(final_line);
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << whole.substr(0, whole.size() / 2);
  }
  const CampaignJournal before = read_campaign_journal(path);
  EXPECT_THAT(kinds(before), ElementsAre("skip"));
  EXPECT_EQ(before.unreadable, 0u);

  EXPECT_TRUE(append_journal_line(path, final_line));
  EXPECT_EQ(slurp(path), json::dump_line(skip) + "\n" + whole + "\n");
}

TEST(CampaignJournal, ReaderTellsAnAbsentJournalAndCountsUnreadableLines) {
  TempDir dir;
  const auto path = dir.path() / CAMPAIGN_JOURNAL_FILE;
  const CampaignJournal none = read_campaign_journal(path);
  EXPECT_FALSE(none.found);
  EXPECT_TRUE(none.lines.empty());

  write_file_atomically(path, "not json\n[1,2]\n{\"no_kind\":1}\n\n" +
                                  json::dump_line(journal_skip("1", "a", "PAYLOAD")) + "\n");
  const CampaignJournal some = read_campaign_journal(path);
  EXPECT_TRUE(some.found);
  EXPECT_THAT(kinds(some), ElementsAre("skip"));
  EXPECT_EQ(some.unreadable, 4u);
}

TEST(CampaignJournal, JournalThatCannotBeWrittenFailsWithItsPath) {
  TempDir dir;
  const auto path = dir.path() / CAMPAIGN_JOURNAL_FILE;
  std::filesystem::create_directory(path);  // a directory where the file belongs
  try {
    append_journal_line(path, journal_skip("1", "a", "DEBRIS"));
    FAIL() << "no JournalError";
  } catch (const JournalError& e) {
    EXPECT_THAT(e.what(), HasSubstr(path.string()));
  }
}

// ---------------------------------------------------------------------------------------------
// The verdict's input

// Each candidate's latest test counts; a result withdrawn by a re-test does not; the candidate under
// test is not remaining; claimed candidates and objects without element lines are not compared.
TEST(CampaignJournal, VerdictInputTakesEachCandidatesLatestTestAgainstTheCatalogue) {
  TempDir dir;
  const auto blob_path = dir.path() / "all_objects.json";
  json::Value retested = candidate("61895", kB1, kB2);  // tested once, then cleared by a re-test
  json::Value claimed = candidate("61896", kC1, kC2);
  claimed.set("tested", "skip");
  json::Value tested = candidate("61894", kA1, kA2);
  tested.set("tested", true);
  tested.set("success", true);
  json::Value silent = candidate("61901", kH1, kH2);
  silent.set("tested", true);
  json::Value no_lines = obj({{"NORAD_CAT_ID", "61999"}});
  write_file_atomically(blob_path, json::dump_indented(json::Value(json::Array{
                                       tested, retested, claimed, silent, candidate("61903", kK1, kK2),
                                       no_lines, candidate("61909", kR1, kR2)})));
  const auto path = campaign_journal_path(blob_path);
  const auto pass = [](const std::string& id, const std::string& pass_id, long long rx,
                       const std::string& test) {
    return journal_pass(JournalPass{id, pass_id, "GS", "2024-11-17T10:00:00Z", "2024-11-17T10:10:00Z", 50, rx,
                                    false, test, "a"});
  };
  for (const json::Value& line : {
           // 61894: a first test on a mismatched orbit that answered, then a second test
           // (re-upload confirmed) with two passes.
           journal_upload("61894", "a", "HLX-4B", "old1", "old2", "t1", 0, true),
           journal_confirmation("61894", "a", confirmation_outcome::MISMATCH, "t1", 0),
           pass("61894", "1", 5, "t1"),
           journal_final("61894", "a", true, 50, 5, 1, "t1"),
           journal_upload("61894", "b", "HLX-4B", kA1, kA2, "t2", 0, true),
           journal_confirmation("61894", "b", confirmation_outcome::NO_ANSWER, "t2", 0),
           journal_upload("61894", "b", "HLX-4B", kA1, kA2, "t2", 1, true),
           journal_confirmation("61894", "b", confirmation_outcome::CONFIRMED, "t2", 1),
           pass("61894", "2", 3, "t2"),
           pass("61894", "3", 0, "t2"),
           journal_final("61894", "b", true, 100, 3, 2, "t2"),
           // 61895: finished, then the operator asked for a re-test
           journal_upload("61895", "c", "HLX-4B", kB1, kB2, "t3", 0, true),
           journal_confirmation("61895", "c", confirmation_outcome::SKIPPED, "t3", 0),
           pass("61895", "4", 2, "t3"),
           journal_final("61895", "c", true, 50, 2, 1, "t3"),
           // 61901: silent, finished
           journal_upload("61901", "d", "HLX-4B", kH1, kH2, "t4", 0, false),
           journal_confirmation("61901", "d", confirmation_outcome::NO_ANSWER, "t4", 0),
           pass("61901", "5", 0, "t4"),
           journal_final("61901", "d", false, 50, 0, 1, "t4"),
           // 61903: under test, one pass so far
           journal_upload("61903", "e", "HLX-4B", kK1, kK2, "t5", 0, true),
           journal_confirmation("61903", "e", confirmation_outcome::CONFIRMED, "t5", 0),
           pass("61903", "6", 1, "t5"),
           journal_skip("61896", "f", "DEBRIS"),
       }) {
    ASSERT_TRUE(append_journal_line(path, line));
  }
  BlobManager blob(blob_path.string());
  const VerdictInput input = verdict_input(read_campaign_journal(path), blob.load(), 42.5);
  EXPECT_EQ(input.ambiguity_km, 42.5);

  std::vector<std::string> ids;
  for (const auto& c : input.tested) ids.push_back(c.norad_id);
  ASSERT_THAT(ids, ElementsAre("61894", "61901", "61903"));
  const CandidateEvidence& a = input.tested[0];
  EXPECT_EQ(a.line1, kA1);
  EXPECT_TRUE(a.confirmed) << "the re-upload's confirmation decides";
  EXPECT_TRUE(a.finalized);
  ASSERT_EQ(a.passes.size(), 2u);
  EXPECT_EQ(a.passes[0].pass_id, "2");
  EXPECT_EQ(a.passes[0].rx, 3);
  EXPECT_EQ(a.passes[0].aos_unix, 1731837600.0);
  EXPECT_EQ(a.passes[0].los_unix, 1731838200.0);
  EXPECT_FALSE(input.tested[1].confirmed);
  EXPECT_FALSE(input.tested[2].finalized);
  EXPECT_EQ(input.tested[2].passes.size(), 1u);

  std::vector<std::string> orbits;
  for (const auto& o : input.catalogue) orbits.push_back(o.norad_id);
  EXPECT_THAT(orbits, ElementsAre("61894", "61895", "61901", "61903", "61909"));
  // 61895 (re-test asked), 61909 and 61999 remain; 61903 is under test.
  EXPECT_EQ(input.remaining, 3);

  // The report's reading of the same journal: the passes of each candidate's latest test (61894's
  // first test is not counted), the type each skipped one was claimed as, and every pass as written.
  const JournalActivity activity = journal_activity(read_campaign_journal(path));
  EXPECT_EQ(activity.passes_done,
            (std::map<std::string, long long>{{"61894", 2}, {"61895", 1}, {"61901", 1}, {"61903", 1}}));
  EXPECT_EQ(activity.claimed_as, (std::map<std::string, std::string>{{"61896", "DEBRIS"}}));
  ASSERT_EQ(activity.passes.size(), 6u);
  EXPECT_EQ(json::dump_line(journal_pass(activity.passes[1])), json::dump_line(pass("61894", "2", 3, "t2")));
}

// ---------------------------------------------------------------------------------------------
// The handlers write the journal: a whole test of one candidate, with a turn failing at each
// moment right after a journal write (the next write of the turn refused, or the catalogue gone),
// and the daemon restarted before the retry or not. Every event is in the journal exactly once.

const TimePoint kStart = testing::kCampaignStart;

using JournalDriverTest = testing::CampaignDriverTest;

struct StopMoment {
  const char* state;   // the handler whose turn fails
  const char* target;  // the key whose write is refused, or "catalogue" (moved away)
};

void PrintTo(const StopMoment& m, std::ostream* os) {
  *os << m.state << " / " << m.target;
}

class JournalStopMomentTest : public JournalDriverTest,
                              public ::testing::WithParamInterface<std::tuple<StopMoment, bool>> {
 protected:
  void TearDown() override {
    server().cli({"ACL", "SETUSER", "default", "allkeys"});
    JournalDriverTest::TearDown();
  }
  void deny_writes(const std::string& key) {
    std::vector<std::string> cmd = {"ACL", "SETUSER", "default", "resetkeys"};
    for (const char* k :
         {"automation:running", "tle_auto:state", "tle_auto:config", "tle_auto:current", "tle_auto:previous",
          "tle_auto:next", "tle_auto:log", "tle_auto:pass_evidence", "ping:active", "ping_tx", "ping_rx"}) {
      cmd.push_back(k == key ? "%R~" + key : std::string("~") + k);
    }
    server().cli(cmd);
  }
};

TEST_P(JournalStopMomentTest, EveryEventIsJournaledOnce) {
  const auto [moment, restart] = GetParam();
  add_candidates({{"61894", kA1, kA2}});
  const std::string target = moment.target;
  int failures = 0;
  for (int turn = 0; turn < 200 && state() != "completed"; ++turn) {
    const std::string current_state = state();
    const bool inject = failures == 0 && current_state == moment.state;
    const auto moved = dir_ / "moved.json";
    if (inject) {
      if (target == "catalogue") {
        std::filesystem::rename(blob_path(), moved);
      } else {
        deny_writes(target);
      }
    }
    try {
      peer()._tick(current_state);
    } catch (const StopLoop&) {
      throw;
    } catch (const std::exception&) {
      ++failures;
      if (restart) driver_ = std::make_unique<TLEAutomation>(*redis_, *blob_, *mcs_, *spacetrack_, clock_);
    }
    if (inject) {
      if (target == "catalogue") {
        std::filesystem::rename(moved, blob_path());
      } else {
        server().cli({"ACL", "SETUSER", "default", "allkeys"});
      }
    }
  }
  ASSERT_EQ(state(), "completed");
  EXPECT_EQ(failures, 1) << "the moment was reached and the turn failed there";

  const CampaignJournal j = journal();
  EXPECT_EQ(j.unreadable, 0u);
  EXPECT_THAT(kinds(j), ElementsAre("upload", "confirmation", "pass", "pass", "final"));
  ASSERT_EQ(j.lines.size(), 5u);
  const std::string test = j.lines[0].find("test")->as_string();
  long long tx = 0, rx = 0;
  for (const json::Value& line : j.lines) {
    EXPECT_EQ(line.find("norad_id")->as_string(), "61894");
    EXPECT_EQ(line.find("test")->as_string(), test);
  }
  EXPECT_EQ(j.lines[1].find("outcome")->as_string(), "confirmed");
  for (std::size_t i : {2u, 3u}) {
    const json::Value& p = j.lines[i];
    EXPECT_EQ(p.find("pass_id")->as_string(), std::to_string(i - 1));
    EXPECT_EQ(p.find("ground_station_id")->as_string(), "GS-SVALBARD");
    EXPECT_EQ(p.find("joined_late")->as_bool(), false);
    EXPECT_GT(p.find("tx")->to_int64().value_or(0), 0);
    tx += p.find("tx")->to_int64().value_or(0);
    rx += p.find("rx")->to_int64().value_or(0);
  }
  // The passes add up to the result the catalogue holds.
  const json::Value& fin = j.lines[4];
  const json::Value stored = catalogue_object("61894");
  EXPECT_EQ(fin.find("tx")->to_int64(), stored.find("tx_count")->to_int64());
  EXPECT_EQ(fin.find("rx")->to_int64(), stored.find("rx_count")->to_int64());
  EXPECT_EQ(fin.find("tx")->to_int64(), tx);
  EXPECT_EQ(fin.find("rx")->to_int64(), rx);
  EXPECT_GT(rx, 0);
  EXPECT_EQ(fin.find("passes")->to_int64(), 2);
  EXPECT_EQ(fin.find("success")->as_bool(), true);
  EXPECT_EQ(j.lines[0].find("line0")->as_string(), "HLX-4B");
  EXPECT_THAT(j.lines[0].find("line1")->as_string(), ::testing::StartsWith("1 10200U"));
}

INSTANTIATE_TEST_SUITE_P(
    AfterEveryJournalWrite, JournalStopMomentTest,
    ::testing::Combine(
        ::testing::Values(
            // upload written; the counters not reset, or the push time not stored: uploaded again
            StopMoment{"update_tle", "ping_tx"}, StopMoment{"update_tle", "tle_auto:current"},
            // outcome written, the state not changed: checked again
            StopMoment{"wait_confirm", "tle_auto:state"},
            // pass details stored, the window not, or pinging not switched on
            StopMoment{"wait_passes", "tle_auto:current"}, StopMoment{"wait_passes", "ping:active"},
            // the pass closed, its counts not stored
            StopMoment{"in_pass", "tle_auto:current"},
            // pass line written; the catalogue, the activity log or the state not
            StopMoment{"pass_done", "catalogue"}, StopMoment{"pass_done", "tle_auto:log"},
            StopMoment{"pass_done", "tle_auto:state"},
            // final line written; the previous record, the current one or the state not
            StopMoment{"finalize", "tle_auto:previous"}, StopMoment{"finalize", "tle_auto:current"},
            StopMoment{"finalize", "tle_auto:state"}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<StopMoment, bool>>& param_info) {
      const StopMoment& m = std::get<0>(param_info.param);
      std::string name =
          std::string(m.state) + "_" + m.target + (std::get<1>(param_info.param) ? "_restarted" : "");
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// A journal that cannot be written costs a warning entry per event; the campaign goes on and its
// designed records are complete.
TEST_F(JournalDriverTest, JournalThatCannotBeWrittenIsAWarningNotAStop) {
  add_candidates({{"61894", kA1, kA2}});
  std::filesystem::create_directory(journal_path());
  for (int turn = 0; turn < 200 && state() != "completed"; ++turn) peer()._tick(state());
  ASSERT_EQ(state(), "completed");
  EXPECT_EQ(catalogue_object("61894").find("success")->as_bool(), true);
  std::size_t warnings = 0;
  for (const auto& e : activity()) {
    if (e.message.rfind("Campaign journal not written: ", 0) == 0) {
      ++warnings;
      EXPECT_EQ(e.level, "warn");
      EXPECT_THAT(e.message, HasSubstr(journal_path().string()));
    }
  }
  EXPECT_EQ(warnings, 5u);  // upload, confirmation, two passes, final
}

// A pass the MCS lists after its AOS (or one the daemon reached late) is marked as joined late.
TEST_F(JournalDriverTest, PassJoinedAfterItsAosIsMarkedJoinedLate) {
  add_candidates({{"61894", kA1, kA2}});
  mcs_fake_->set_handler(FakeMcsService::PASSES, [this](const testing::RecordedRequest&) {
    const double now = Seconds(clock_.now() - kStart).count();
    json::Array passes{pass(1, now - 120, now + 480)};
    return FakeReply{200, json::dump_line(obj({{"data", obj({{"passes", json::Value(passes)}})}}))};
  });
  server().cli({"HSET", "tle_auto:config", "passes_per_tle", "1"});
  for (int turn = 0; turn < 200 && state() != "completed"; ++turn) peer()._tick(state());
  const CampaignJournal j = journal();
  ASSERT_THAT(kinds(j), ElementsAre("upload", "confirmation", "pass", "final"));
  EXPECT_EQ(j.lines[2].find("joined_late")->as_bool(), true);
}

// An ambiguity_km the daemon cannot read fails the turn that needs the verdict (retried until the
// operator mends it), as other unusable settings do; the result is recorded first.
TEST_F(JournalDriverTest, UnreadableAmbiguityKmFailsTheStopTurnNamingTheField) {
  add_candidates({{"61894", kA1, kA2}, {"61896", kC1, kC2}});
  server().cli(
      {"HSET", "tle_auto:config", "passes_per_tle", "1", "stop_on_success", "1", "ambiguity_km", "far"});
  std::string failure;
  for (int turn = 0; turn < 200 && failure.empty(); ++turn) {
    try {
      peer()._tick(state());
    } catch (const ConfigError& e) {
      failure = e.what();
    }
  }
  EXPECT_EQ(failure, "Invalid ambiguity_km in tle_auto:config: 'far' is not a number of km from 0 to 20000");
  const json::Value first = catalogue_object("61894");
  ASSERT_NE(first.find("success"), nullptr) << json::dump_line(first) << " state " << state();
  EXPECT_EQ(first.find("success")->as_bool(), true);
  server().cli({"HSET", "tle_auto:config", "ambiguity_km", "100"});
  for (int turn = 0; turn < 400 && state() != "completed"; ++turn) peer()._tick(state());
  EXPECT_THAT(messages().back(), ::testing::HasSubstr("State -> completed"));
  const json::Value near = catalogue_object("61896");
  ASSERT_NE(near.find("tested"), nullptr) << "the near candidate was tested";
  EXPECT_EQ(near.find("tested")->as_bool(), true);
}

// ---------------------------------------------------------------------------------------------
// The stop rule (stop_on_success) reads the verdict. A day after deployment, 61896's orbit is
// 39 km from 61894's during the passes (python3-sgp4), the others 247 km or more away.

struct StopCase {
  const char* name;
  const char* stop_on_success;      // "" : not set
  const char* ambiguity_km;         // "" : not set (100)
  std::vector<std::string> tested;  // in the order they were picked
  const char* last_entry_start;     // the entry that ended the campaign
};

class StopRuleTest : public JournalDriverTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopRuleTest, PickOrderAndStop) {
  const StopCase& c = GetParam();
  add_candidates({{"61894", kA1, kA2},
                  {"61895", kB1, kB2},
                  {"61901", kH1, kH2},
                  {"61896", kC1, kC2},
                  {"61909", kR1, kR2}});
  server().cli({"HSET", "tle_auto:config", "passes_per_tle", "1"});
  if (*c.stop_on_success) server().cli({"HSET", "tle_auto:config", "stop_on_success", c.stop_on_success});
  if (*c.ambiguity_km) server().cli({"HSET", "tle_auto:config", "ambiguity_km", c.ambiguity_km});
  for (int turn = 0; turn < 400 && state() != "completed"; ++turn) peer()._tick(state());
  ASSERT_EQ(state(), "completed");

  std::vector<std::string> tested;
  for (const json::Value& line : journal().lines)
    if (line.find("kind")->as_string() == "final") tested.push_back(line.find("norad_id")->as_string());
  EXPECT_EQ(tested, c.tested);
  const auto log = messages();
  std::string stop_entry;
  for (const auto& m : log)
    if (m.find("campaign stopped") != std::string::npos || m.rfind("All objects have been tested!", 0) == 0)
      stop_entry = m;
  EXPECT_THAT(stop_entry, ::testing::StartsWith(c.last_entry_start));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopRuleTest,
    ::testing::Values(StopCase{"without_stop_on_success_the_catalogue_order_stands",
                               "",
                               "",
                               {"61894", "61895", "61901", "61896", "61909"},
                               "All objects have been tested!"},
                      StopCase{"near_candidate_tested_next_then_stopped_naming_the_verdict",
                               "1",
                               "",
                               {"61894", "61896"},
                               "Verdict ambiguous: every near candidate tested, campaign stopped"},
                      StopCase{"no_near_candidate_within_the_distance_stops_identified",
                               "1",
                               "30",
                               {"61894"},
                               "NORAD 61894 answered: satellite identified, campaign stopped"},
                      StopCase{"analysis_off_stops_at_the_first_answer_as_before",
                               "1",
                               "0",
                               {"61894"},
                               "NORAD 61894 answered: satellite identified, campaign stopped"}),
    [](const ::testing::TestParamInfo<StopCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tle
