// The state store against a real redis-server: keys, records, configuration, activity log, ping
// keys, and what happens when the server is away, restarts or rejects us.
#include "functions/redis_state.hpp"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "functions/logging_setup.hpp"
#include "platform/text_format.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_resp_server.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"
#include "support/redis_server.hpp"

namespace tle {
namespace {

using json::Array;
using json::Object;
using json::Value;
using ::testing::ElementsAre;
using testing::FakeClock;
using testing::FakeRespServer;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Pair;
using testing::RedisServer;
using testing::RedisServerOptions;
using namespace std::chrono_literals;
using namespace std::string_literals;

using Fields = std::vector<std::pair<std::string, std::string>>;

// 2025-06-15T15:06:40Z
const TimePoint kStart = TimePoint(std::chrono::seconds(1750000000));

class StoreTest : public testing::RedisTest {
 protected:
  StoreTest() : clock(kStart), store("127.0.0.1", server().port(), 0, std::nullopt, clock) {}
  void SetUp() override {
    RedisTest::SetUp();
    store.connect();
    capture.clear();
  }

  RedisServer& redis() { return server(); }
  long long calls(const std::string& command) {
    const auto all = redis().command_calls();
    const auto it = all.find(command);
    return it == all.end() ? 0 : it->second;
  }

  LogCapture capture{"tle_auto.redis_state"};
  FakeClock clock;
  RedisState store;
};

// ---- state, run flag, key layout ----

TEST_F(StoreTest, GetStateIsIdleWithoutAStoredName) {
  EXPECT_EQ(store.get_state(), "idle");
  redis().set("tle_auto:state", "");
  EXPECT_EQ(store.get_state(), "idle");
  // Names the driver does not know are returned as they are.
  redis().set("tle_auto:state", "Wait_Passes ");
  EXPECT_EQ(store.get_state(), "Wait_Passes ");
}

TEST_F(StoreTest, SetStateStoresTheNameAndLogsTheChange) {
  store.set_state(States::PICK_NEXT);
  EXPECT_EQ(redis().get("tle_auto:state"), "pick_next");
  EXPECT_EQ(store.get_state(), "pick_next");
  EXPECT_EQ(
      redis().lrange("tle_auto:log"),
      std::vector<std::string>{
          R"({"timestamp": 1750000000.0, "iso": "2025-06-15T15:06:40Z", "level": "info", "message": "State -> pick_next"})"});
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "State -> pick_next");
  EXPECT_EQ(lines.back().level, spdlog::level::info);
}

TEST_F(StoreTest, RunFlagIsSetOnlyByTheTextOne) {
  EXPECT_FALSE(store.is_running()) << "no key";
  const std::pair<const char*, bool> cases[] = {{"1", true},   {"0", false},  {"true", false},
                                                {"01", false}, {" 1", false}, {"1 ", false},
                                                {"", false},   {"yes", false}};
  for (const auto& [text, expected] : cases) {
    redis().set("automation:running", text);
    EXPECT_EQ(store.is_running(), expected) << "'" << text << "'";
  }
}

// The stored texts are written out here, not taken from the store's table: a renamed text would
// strand every stored state and every operator's tool.
TEST(StateNames, EachStateHasItsStoredTextAndNoOtherTextNamesOne) {
  const std::pair<States, const char*> names[] = {{States::IDLE, "idle"},
                                                  {States::PICK_NEXT, "pick_next"},
                                                  {States::UPDATE_TLE, "update_tle"},
                                                  {States::WAIT_CONFIRM, "wait_confirm"},
                                                  {States::WAIT_PASSES, "wait_passes"},
                                                  {States::IN_PASS, "in_pass"},
                                                  {States::PASS_DONE, "pass_done"},
                                                  {States::FINALIZE, "finalize"},
                                                  {States::COMPLETED, "completed"}};
  for (const auto& [state, text] : names) {
    EXPECT_EQ(state_text(state), text);
    EXPECT_EQ(state_named(text), state) << text;
    EXPECT_TRUE(std::string(text) == state) << text;
  }
  // "error" has no handler: a stored "error" is as unknown as a misspelt name.
  for (const char* unknown : {"error", "IDLE", " idle", "idle ", "", "pick-next", "Completed"}) {
    EXPECT_EQ(state_named(unknown), std::nullopt) << "'" << unknown << "'";
    EXPECT_FALSE(std::string(unknown) == States::IDLE) << "'" << unknown << "'";
  }
}

TEST_F(StoreTest, RunFlagIsWrittenAsOneOrZero) {
  store.set_running(true);
  EXPECT_EQ(redis().get("automation:running"), "1");
  EXPECT_TRUE(store.is_running());
  store.set_running(false);
  EXPECT_EQ(redis().get("automation:running"), "0");
  EXPECT_FALSE(store.is_running());
}

// The console shows what an operator wrote ("true" is not "1"), so the flags come back as stored.
TEST_F(StoreTest, FlagsAreReadAsStored) {
  StoredFlags none = store.read_flags();
  EXPECT_EQ(none.state, "idle");
  EXPECT_EQ(none.run_flag, std::nullopt);
  EXPECT_EQ(none.ping_flag, std::nullopt);
  EXPECT_EQ(none.ping_tx, std::nullopt);
  EXPECT_EQ(none.ping_rx, std::nullopt);
  EXPECT_FALSE(none.running());
  EXPECT_FALSE(none.pinging());

  redis().set("tle_auto:state", "Wait_Passes ");
  redis().set("automation:running", "true");
  redis().set("ping:active", "1");
  redis().set("ping_tx", "12");
  redis().set("ping_rx", "x");
  const StoredFlags stored = store.read_flags();
  EXPECT_EQ(stored.state, "Wait_Passes ");
  EXPECT_EQ(stored.run_flag, "true");
  EXPECT_FALSE(stored.running()) << "only the text 1 sets the run flag";
  EXPECT_EQ(stored.ping_flag, "1");
  EXPECT_TRUE(stored.pinging());
  EXPECT_EQ(stored.ping_tx, "12");
  EXPECT_EQ(stored.ping_rx, "x");

  redis().set("tle_auto:state", "");
  redis().set("automation:running", "1");
  EXPECT_EQ(store.read_flags().state, "idle");
  EXPECT_TRUE(store.read_flags().running());
}

TEST_F(StoreTest, ConfigRecordIsTheHashAsStoredWithoutDefaults) {
  EXPECT_TRUE(store.get_config_record().empty());
  redis().cli({"HSET", "tle_auto:config", "passes_per_tle", "three", "satellite_serial", "", "custom", "v"});
  EXPECT_EQ(store.get_config_record(),
            (Record{{"passes_per_tle", "three"}, {"satellite_serial", ""}, {"custom", "v"}}));
  EXPECT_EQ(redis().cli({"HLEN", "tle_auto:config"}).integer, 3) << "nothing was seeded";
}

TEST_F(StoreTest, NewestLogEntriesComeNewestFirst) {
  EXPECT_TRUE(store.newest_log_entries(5).empty());
  for (int i = 0; i < 3; ++i) store.log("entry " + std::to_string(i));
  const auto two = store.newest_log_entries(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_THAT(two[0], HasSubstr("\"message\": \"entry 2\""));
  EXPECT_THAT(two[1], HasSubstr("\"message\": \"entry 1\""));
  EXPECT_EQ(store.newest_log_entries(10), redis().lrange("tle_auto:log"));
  EXPECT_TRUE(store.newest_log_entries(0).empty());
  EXPECT_TRUE(store.newest_log_entries(-1).empty());
}

// The console's store carries no name, so it sees every daemon; a daemon's own store sees only the
// others (one daemon at a time).
TEST_F(StoreTest, DaemonConnectionsAreTheOtherConnectionsNamedAsTheDaemon) {
  const auto named = [&](std::optional<std::string> name) {
    RedisOptions options;
    options.port = redis().port();
    options.client_name = std::move(name);
    auto c = std::make_unique<RedisConnection>(options);
    c->open();
    c->command({"PING"});
    return c;
  };
  const auto first = named(DAEMON_CLIENT_NAME);
  const auto second = named(DAEMON_CLIENT_NAME);
  const auto other = named("tle-automation-2");
  const auto unnamed = named(std::nullopt);
  const auto ids = [](const std::vector<Record>& connections) {
    std::vector<std::string> out;
    for (const Record& r : connections) out.push_back(r.get_or("id"));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto id_of = [](RedisConnection& c) { return std::to_string(c.command({"CLIENT", "ID"}).integer); };
  std::vector<std::string> daemons{id_of(*first), id_of(*second)};
  std::sort(daemons.begin(), daemons.end());

  const std::vector<Record> seen = store.other_daemon_connections();
  EXPECT_EQ(ids(seen), daemons);
  for (const Record& r : seen) {
    EXPECT_EQ(r.get_or("name"), "tle-automation");
    EXPECT_TRUE(parse_stored_integer(r.get_or("idle"))) << "idle=" << r.get_or("idle");
  }

  RedisState daemon("127.0.0.1", redis().port(), 0, std::nullopt, clock);
  daemon.set_client_name(DAEMON_CLIENT_NAME);
  const std::string own = std::to_string(daemon.conn().command({"CLIENT", "ID"}).integer);
  const std::vector<std::string> others = ids(daemon.other_daemon_connections());
  EXPECT_EQ(others, daemons) << "its own connection " << own << " is left out";
  EXPECT_EQ(ids(store.other_daemon_connections()).size(), 3u);
}

TEST_F(StoreTest, EveryKeyHasItsNameAndTypeInDatabaseZero) {
  store.set_state(States::IDLE);
  store.set_current({{"norad_id", "1"}});
  store.set_previous({{"norad_id", "2"}});
  store.set_next({{"norad_id", "3"}});
  store.ensure_config_defaults();
  store.set_ping_active(false);
  store.reset_ping_counters();

  std::vector<std::string> keys;
  for (const auto& k : redis().cli({"KEYS", "*"}).elements) keys.push_back(k.str);
  std::sort(keys.begin(), keys.end());
  EXPECT_THAT(keys, ElementsAre("ping:active", "ping_rx", "ping_tx", "tle_auto:config", "tle_auto:current",
                                "tle_auto:log", "tle_auto:next", "tle_auto:previous", "tle_auto:state"));
  const std::pair<const char*, const char*> types[] = {
      {"ping:active", "string"},   {"ping_rx", "string"},         {"ping_tx", "string"},
      {"tle_auto:config", "hash"}, {"tle_auto:current", "hash"},  {"tle_auto:log", "list"},
      {"tle_auto:next", "hash"},   {"tle_auto:previous", "hash"}, {"tle_auto:state", "string"}};
  for (const auto& [key, type] : types) EXPECT_EQ(redis().cli({"TYPE", key}).str, type) << key;
}

// ---- records ----

struct RecordKey {
  const char* key;
  void (RedisState::*set)(const Record&);
  Record (RedisState::*get)();
};

const RecordKey kRecordKeys[] = {
    {"tle_auto:current", &RedisState::set_current, &RedisState::get_current},
    {"tle_auto:previous", &RedisState::set_previous, &RedisState::get_previous},
    {"tle_auto:next", &RedisState::set_next, &RedisState::get_next},
};

TEST_F(StoreTest, SetReplacesTheWholeRecordAndGetReadsItBack) {
  for (const auto& rk : kRecordKeys) {
    SCOPED_TRACE(rk.key);
    (store.*rk.set)({{"norad_id", "25544"}, {"tle_line1", "1 25544U"}, {"passes_done", 2}, {"old", "x"}});
    (store.*rk.set)({{"norad_id", "43013"}, {"tle_line0", ""}, {"passes_done", 2}, {"tx_count", -1LL}});
    // The old fields are gone, integers were stored as decimal text, the order is kept.
    EXPECT_EQ(redis().hgetall(rk.key),
              (Fields{{"norad_id", "43013"}, {"tle_line0", ""}, {"passes_done", "2"}, {"tx_count", "-1"}}));
    const Record read = (store.*rk.get)();
    EXPECT_EQ(read,
              (Record{{"norad_id", "43013"}, {"tle_line0", ""}, {"passes_done", "2"}, {"tx_count", "-1"}}));
  }
}

TEST_F(StoreTest, SetWithAnEmptyRecordOnlyDeletes) {
  for (const auto& rk : kRecordKeys) {
    SCOPED_TRACE(rk.key);
    (store.*rk.set)({{"norad_id", "25544"}});
    redis().reset_stats();
    (store.*rk.set)({});
    EXPECT_FALSE(redis().exists(rk.key));
    EXPECT_EQ(calls("del"), 1);
    EXPECT_EQ(calls("hset"), 0);
    EXPECT_TRUE((store.*rk.get)().empty());
  }
}

TEST_F(StoreTest, SetSendsOneDeleteAndOneHsetInOneTransaction) {
  redis().reset_stats();
  store.set_current({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  EXPECT_EQ(calls("del"), 1);
  EXPECT_EQ(calls("hset"), 1);
  EXPECT_EQ(calls("multi"), 1);
  EXPECT_EQ(calls("exec"), 1);
}

// A second client that reads all the time while the store writes: it must never see a record
// between its DEL and its HSET, nor the activity log between its LPUSH and its LTRIM.
TEST_F(StoreTest, AReaderNeverSeesARecordMissingOrTheLogOverfull) {
  for (int i = 0; i < 500; ++i) store.log("old " + std::to_string(i));
  store.set_current({{"norad_id", "0"}});
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> missing{0};
  std::atomic<int> overfull{0};
  std::thread reader([&] {
    RedisOptions options;
    options.port = redis().port();
    RedisConnection c(options);
    while (!done) {
      if (c.command({"EXISTS", "tle_auto:current"}).integer != 1) ++missing;
      if (c.command({"LLEN", "tle_auto:log"}).integer > 500) ++overfull;
      ++reads;
    }
  });
  // At least 1500 writes, and on until the reader has read often enough to have seen a gap (a busy
  // machine may hardly run it at first); bounded, should the reader never run.
  int last = 0;
  for (int i = 1; i <= 1500 || (reads.load() <= 100 && i <= 200000); ++i) {
    store.set_current({{"norad_id", std::to_string(i)}});
    store.log("new " + std::to_string(i));
    last = i;
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 100);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(overfull.load(), 0);
  EXPECT_EQ(redis().hgetall("tle_auto:current"), (Fields{{"norad_id", std::to_string(last)}}));
}

// The server refuses the second command of a pair (here: the user may no longer run it): nothing
// of the pair takes effect, and the connection is usable at once.
TEST_F(StoreTest, ARefusedWriteLeavesTheRecordAndTheLogAsTheyWere) {
  store.set_current({{"norad_id", "25544"}, {"passes_done", "2"}});
  store.log("before");
  struct Allow {
    ~Allow() { testing::RedisTest::server().cli({"ACL", "SETUSER", "default", "+@all"}); }
  } allow_again;
  redis().cli({"ACL", "SETUSER", "default", "-hset", "-ltrim"});

  EXPECT_THROW(store.set_current({{"norad_id", "61894"}}), RedisReplyError);
  EXPECT_EQ(redis().hgetall("tle_auto:current"), (Fields{{"norad_id", "25544"}, {"passes_done", "2"}}));
  try {
    store.log("refused");
    ADD_FAILURE() << "no failure";
  } catch (const RedisReplyError& e) {
    EXPECT_THAT(e.what(), HasSubstr("ltrim")) << "the refused command's own reason";
  }
  EXPECT_EQ(redis().lrange("tle_auto:log").size(), 1u);
  EXPECT_EQ(store.conn().command({"GET", "tle_auto:state"}).kind, RedisReplyValue::Kind::Nil);
  EXPECT_EQ(store.get_current().get_or("norad_id"), "25544");
}

TEST_F(StoreTest, UpdateCurrentWritesOnlyTheGivenFields) {
  store.update_current({{"push_timestamp", "2025-03-01T12:00:05.250000+00:00"}});
  EXPECT_EQ(redis().hgetall("tle_auto:current"),
            (Fields{{"push_timestamp", "2025-03-01T12:00:05.250000+00:00"}}));

  store.set_current({{"norad_id", "25544"}, {"passes_done", 0}, {"tx_count", 0}});
  store.update_current({{"passes_done", 1}, {"tx_count", 57}});
  EXPECT_EQ(store.get_current(), (Record{{"norad_id", "25544"}, {"passes_done", "1"}, {"tx_count", "57"}}));

  redis().reset_stats();
  store.update_current({});
  EXPECT_EQ(calls("hset"), 0);
  EXPECT_EQ(redis().hgetall("tle_auto:current").size(), 3u);
}

TEST_F(StoreTest, RecordsKeepTextsByteForByte) {
  const std::string odd = "caf\xc3\xa9 \"q\" \\ \r\n\t\0end"s;
  store.set_current({{"tle_line0", odd}, {"empty", ""}});
  EXPECT_EQ(store.get_current().get_or("tle_line0"), odd);
  EXPECT_EQ(redis().hgetall("tle_auto:current")[0].second, odd);
}

// ---- configuration ----

TEST_F(StoreTest, GetConfigWithoutAHashGivesTheDefaultsAndWritesNothing) {
  EXPECT_EQ(store.get_config(), (AutomationConfig{3, 40, "HLX-4B", "10200", ""}));
  EXPECT_FALSE(redis().exists("tle_auto:config"));
}

TEST_F(StoreTest, EnsureConfigDefaultsSeedsAnEmptyHash) {
  redis().reset_stats();
  EXPECT_EQ(store.ensure_config_defaults(), (AutomationConfig{3, 40, "HLX-4B", "10200", ""}));
  EXPECT_EQ(redis().hgetall("tle_auto:config"), (Fields{{"passes_per_tle", "3"},
                                                        {"confirm_wait_mins", "40"},
                                                        {"satellite_serial", "HLX-4B"},
                                                        {"leafspace_id", "10200"}}));
  EXPECT_EQ(calls("hsetnx"), 4) << "one single-field write per missing field";
  EXPECT_EQ(calls("hset"), 0);
}

TEST_F(StoreTest, EnsureConfigDefaultsNeverOverwritesAStoredField) {
  redis().cli({"HSET", "tle_auto:config", "passes_per_tle", "5", "satellite_serial", ""});
  redis().reset_stats();
  EXPECT_EQ(store.ensure_config_defaults(), (AutomationConfig{5, 40, "", "10200", ""}));
  EXPECT_EQ(calls("hsetnx"), 2);
  EXPECT_EQ(redis().hgetall("tle_auto:config"), (Fields{{"passes_per_tle", "5"},
                                                        {"satellite_serial", ""},
                                                        {"confirm_wait_mins", "40"},
                                                        {"leafspace_id", "10200"}}));
}

TEST_F(StoreTest, EnsureConfigDefaultsFailsOnABadCountButKeepsItAndSeedsTheRest) {
  redis().cli({"HSET", "tle_auto:config", "passes_per_tle", "three"});
  EXPECT_THROW(store.ensure_config_defaults(), ConfigError);
  EXPECT_EQ(redis().hgetall("tle_auto:config"), (Fields{{"passes_per_tle", "three"},
                                                        {"confirm_wait_mins", "40"},
                                                        {"satellite_serial", "HLX-4B"},
                                                        {"leafspace_id", "10200"}}));
  // Mended by the operator: the next read works.
  redis().cli({"HSET", "tle_auto:config", "passes_per_tle", "2"});
  EXPECT_EQ(store.get_config().passes_per_tle, 2);
}

TEST_F(StoreTest, ConfigCountsAcceptSignAndSurroundingBlanksOnly) {
  const std::pair<const char*, long long> good[] = {
      {"4", 4},   {"  4 ", 4}, {"\t7\n", 7},
      {"+4", 4},  {"-2", -2},  {"0", 0},
      {"007", 7}, {" -0 ", 0}, {"9223372036854775807", 9223372036854775807LL}};
  const char* bad[] = {"4.0",
                       "",
                       "   ",
                       "three",
                       "2.5",
                       "4 4",
                       "+",
                       "-",
                       "0x10",
                       "1_000",
                       "+-1",
                       "\xd9\xa4",
                       "99999999999999999999"};
  for (const char* field : {"passes_per_tle", "confirm_wait_mins"}) {
    SCOPED_TRACE(field);
    for (const auto& [text, value] : good) {
      redis().cli({"HSET", "tle_auto:config", field, text});
      const AutomationConfig c = store.get_config();
      EXPECT_EQ(std::string(field) == "passes_per_tle" ? c.passes_per_tle : c.confirm_wait_mins, value)
          << "'" << text << "'";
    }
    for (const char* text : bad) {
      redis().cli({"HSET", "tle_auto:config", field, text});
      try {
        store.get_config();
        ADD_FAILURE() << "accepted '" << text << "'";
      } catch (const ConfigError& e) {
        EXPECT_THAT(e.what(), HasSubstr(field));
        EXPECT_THAT(e.what(), HasSubstr(render_map(Value(text))));
      }
    }
    redis().cli({"HDEL", "tle_auto:config", field});
  }
}

TEST_F(StoreTest, ConfigErrorNamesTheFieldAndValue) {
  redis().cli({"HSET", "tle_auto:config", "confirm_wait_mins", "4.0"});
  try {
    store.get_config();
    FAIL() << "no failure";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "Invalid confirm_wait_mins in tle_auto:config: '4.0' is not an integer");
  }
}

TEST_F(StoreTest, ConfigTextsAreTakenAsStoredEvenWhenEmpty) {
  redis().cli({"HSET", "tle_auto:config", "satellite_serial", "", "leafspace_id", " 10201 "});
  const AutomationConfig c = store.get_config();
  EXPECT_EQ(c.satellite_serial, "");
  EXPECT_EQ(c.leafspace_id, " 10201 ");
}

TEST_F(StoreTest, SetConfigWritesTheGivenFieldsOnly) {
  store.ensure_config_defaults();
  store.set_config({{"passes_per_tle", 1}, {"leafspace_id", "99"}});
  EXPECT_EQ(store.get_config(), (AutomationConfig{1, 40, "HLX-4B", "99", ""}));
  redis().reset_stats();
  store.set_config({});
  EXPECT_EQ(calls("hset"), 0);
}

TEST_F(StoreTest, ConfigRendersAsTheStatusLineShowsIt) {
  EXPECT_EQ(
      "Config: " + render_map(store.ensure_config_defaults().to_json()),
      "Config: {'passes_per_tle': 3, 'confirm_wait_mins': 40, 'satellite_serial': 'HLX-4B', 'leafspace_id': "
      "'10200'}");
}

// ---- activity log ----

TimePoint at_micros(long long micros) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(micros)));
}

TEST(LogEntryText, IsOneLineWithExactKeysSeparatorsAndNumbers) {
  struct Case {
    const char* name;
    TimePoint t;
    const char* level;
    const char* message;
    Value extra;
    const char* expected;
  };
  const Case cases[] = {
      {"whole second", at_micros(1750000000'000000), "info", "hello", Value(),
       R"({"timestamp": 1750000000.0, "iso": "2025-06-15T15:06:40Z", "level": "info", "message": "hello"})"},
      {"quarter second", at_micros(1750000000'250000), "warn", "w", Value(),
       R"({"timestamp": 1750000000.25, "iso": "2025-06-15T15:06:40Z", "level": "warn", "message": "w"})"},
      {"microseconds, iso rounds down", at_micros(1749140735'999999), "error", "e", Value(),
       R"({"timestamp": 1749140735.999999, "iso": "2025-06-05T16:25:35Z", "level": "error", "message": "e"})"},
      {"empty extra: no data", at_micros(1750000000'000000), "info", "m", Value::object(),
       R"({"timestamp": 1750000000.0, "iso": "2025-06-15T15:06:40Z", "level": "info", "message": "m"})"},
      {"e acute", at_micros(1750000000'000000), "info", "Caf\xc3\xa9 opened", Value(),
       R"({"timestamp": 1750000000.0, "iso": "2025-06-15T15:06:40Z", "level": "info", "message": "Caf\u00e9 opened"})"},
      {"emoji as surrogate pair", at_micros(1750000000'000000), "info", "sat \xf0\x9f\x9b\xb0", Value(),
       R"({"timestamp": 1750000000.0, "iso": "2025-06-15T15:06:40Z", "level": "info", "message": "sat \ud83d\udef0"})"},
      {"escapes, slash kept", at_micros(1750000000'000000), "info", "a\"b\\c/d\ne\tf\x01", Value(),
       R"({"timestamp": 1750000000.0, "iso": "2025-06-15T15:06:40Z", "level": "info", "message": "a\"b\\c/d\ne\tf\u0001"})"},
      {"data of every kind", at_micros(1750000000'500000), "info", "Picked",
       Value(Object{{"norad_id", Value("43013")},
                    {"passes", Value(3)},
                    {"ratio", Value(0.5)},
                    {"ok", Value(true)},
                    {"bad", Value(false)},
                    {"none", Value()},
                    {"nested", Value(Object{{"list", Value(Array{Value(1), Value("x"), Value()})},
                                            {"e", Value::object()}})}}),
       R"({"timestamp": 1750000000.5, "iso": "2025-06-15T15:06:40Z", "level": "info", "message": "Picked", )"
       R"("data": {"norad_id": "43013", "passes": 3, "ratio": 0.5, "ok": true, "bad": false, "none": null, )"
       R"("nested": {"list": [1, "x", null], "e": {}}}})"},
      {"data holding only an absent value", at_micros(1750000000'000000), "info", "m",
       Value(Object{{"a", Value()}}),
       R"({"timestamp": 1750000000.0, "iso": "2025-06-15T15:06:40Z", "level": "info", "message": "m", "data": {"a": null}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedisState::format_log_entry(c.t, c.level, c.message, c.extra), c.expected) << c.name;
  }
}

TEST_F(StoreTest, LogPushesTheEntryNewestFirstAndCopiesItToTheProcessLog) {
  store.log("first");
  clock.advance(Seconds(1.5));
  store.log("second", "warn",
            Value(Object{{"norad_id", Value("25544")}, {"ok", Value(true)}, {"n", Value()}}));
  EXPECT_EQ(
      redis().lrange("tle_auto:log"),
      (std::vector<std::string>{
          R"({"timestamp": 1750000001.5, "iso": "2025-06-15T15:06:41Z", "level": "warn", "message": "second", "data": {"norad_id": "25544", "ok": true, "n": null}})",
          R"({"timestamp": 1750000000.0, "iso": "2025-06-15T15:06:40Z", "level": "info", "message": "first"})"}));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "first");
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[1].text, "second | data={'norad_id': '25544', 'ok': True, 'n': None}");
  EXPECT_EQ(lines[1].level, spdlog::level::warn);
}

TEST_F(StoreTest, LogWithAnEmptyExtraHasNoDataAnywhere) {
  store.log("quiet", "info", Value::object());
  EXPECT_EQ(redis().lrange("tle_auto:log")[0].find("data"), std::string::npos);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].text, "quiet");
}

TEST_F(StoreTest, LogMessageIsNeverAFormatString) {
  store.log("100% {} {0} %s", "info", Value(Object{{"k", Value("{}")}}));
  EXPECT_EQ(capture.lines().at(0).text, "100% {} {0} %s | data={'k': '{}'}");
}

TEST_F(StoreTest, LogLevelTextMapsToTheProcessLogLevel) {
  const std::pair<const char*, spdlog::level::level_enum> cases[] = {
      {"info", spdlog::level::info},  {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn},
      {"error", spdlog::level::err},  {"debug", spdlog::level::debug}, {"WARN", spdlog::level::info},
      {"Error", spdlog::level::info}, {"notice", spdlog::level::info}, {"", spdlog::level::info}};
  for (const auto& [level, expected] : cases) {
    store.log("m", level);
    const auto lines = capture.lines();
    EXPECT_EQ(lines.back().level, expected) << "'" << level << "'";
    // The entry keeps the caller's text whatever it maps to.
    EXPECT_THAT(redis().lrange("tle_auto:log", 0, 0)[0],
                HasSubstr(std::string("\"level\": \"") + level + "\""));
  }
}

TEST_F(StoreTest, LogKeepsTheNewest500Entries) {
  for (int i = 0; i < 501; ++i) store.log("entry " + std::to_string(i));
  EXPECT_EQ(redis().cli({"LLEN", "tle_auto:log"}).integer, 500);
  EXPECT_THAT(redis().lrange("tle_auto:log", 0, 0)[0], HasSubstr("\"message\": \"entry 500\""));
  EXPECT_THAT(redis().lrange("tle_auto:log", -1, -1)[0], HasSubstr("\"message\": \"entry 1\""));
  for (const auto& e : redis().lrange("tle_auto:log"))
    EXPECT_THAT(e, ::testing::Not(HasSubstr("\"entry 0\"")));
}

TEST_F(StoreTest, LogTrimsAListThatAnotherWriterOverfilled) {
  for (int i = 0; i < 600; ++i) redis().cli({"RPUSH", "tle_auto:log", "old"});
  store.log("new");
  EXPECT_EQ(redis().cli({"LLEN", "tle_auto:log"}).integer, 500);
}

TEST_F(StoreTest, LogOnAKeyOfTheWrongTypeFailsWithoutAProcessLogLine) {
  redis().set("tle_auto:log", "not a list");
  EXPECT_THROW(store.log("lost"), RedisReplyError);
  EXPECT_TRUE(capture.lines().empty());
}

// ---- ping plug-in keys ----

TEST_F(StoreTest, PingFlagIsOneOrZero) {
  EXPECT_FALSE(store.is_ping_active());
  store.set_ping_active(true);
  EXPECT_EQ(redis().get("ping:active"), "1");
  EXPECT_TRUE(store.is_ping_active());
  store.set_ping_active(false);
  EXPECT_EQ(redis().get("ping:active"), "0");
  EXPECT_FALSE(store.is_ping_active());
  redis().set("ping:active", "true");
  EXPECT_FALSE(store.is_ping_active());
}

TEST_F(StoreTest, PingCountersReadAsIntegers) {
  EXPECT_EQ(store.get_ping_tx(), 0);
  EXPECT_EQ(store.get_ping_rx(), 0);
  redis().set("ping_tx", "");
  EXPECT_EQ(store.get_ping_tx(), 0);
  redis().set("ping_tx", "1234");
  redis().set("ping_rx", "17");
  EXPECT_EQ(store.get_ping_tx(), 1234);
  EXPECT_EQ(store.get_ping_rx(), 17);
  for (const char* bad : {"abc", "1.5", "12abc"}) {
    redis().set("ping_rx", bad);
    EXPECT_THROW(store.get_ping_rx(), StoredValueError) << bad;
  }
}

TEST_F(StoreTest, ResetPingCountersWritesZeroToBoth) {
  redis().set("ping_tx", "99");
  redis().set("ping_rx", "7");
  redis().set("ping:active", "1");
  redis().set("automation:running", "1");
  const auto before = redis().snapshot();
  store.reset_ping_counters();
  EXPECT_EQ(redis().get("ping_tx"), "0");
  EXPECT_EQ(redis().get("ping_rx"), "0");
  // Nothing else is written: pinging goes on (a reset comes before the pass).
  auto after = redis().snapshot();
  after["ping_tx"] = before.at("ping_tx");
  after["ping_rx"] = before.at("ping_rx");
  EXPECT_EQ(after, before);
}

// ---- connecting ----

TEST_F(StoreTest, ConnectsLazilyAtTheFirstCommand) {
  const auto clients = [&] { return redis().cli({"CLIENT", "LIST"}).str; };
  const auto count = [](const std::string& list) { return std::count(list.begin(), list.end(), '\n'); };
  const auto before = count(clients());
  RedisState lazy("127.0.0.1", redis().port(), 0, std::nullopt, clock);
  EXPECT_EQ(count(clients()), before) << "the constructor made a connection";
  EXPECT_EQ(lazy.get_state(), "idle");
  EXPECT_EQ(count(clients()), before + 1);
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "Connected to 127.0.0.1:" + std::to_string(redis().port()) + " db=0");
  EXPECT_EQ(lines.back().level, spdlog::level::info);
  lazy.close();
  EXPECT_TRUE(testing::wait_for([&] { return count(clients()) == before; }));
  lazy.close();  // closing twice is harmless
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(RedisStateConnect, GivesUpAfterTenAttemptsWithThreeSecondPauses) {
  LogCapture capture{"tle_auto.redis_state"};
  RedisServer server;
  const int port = server.port();
  server.stop();
  FakeClock clock(kStart);
  RedisState store("127.0.0.1", port, 0, std::nullopt, clock);
  try {
    store.connect();
    FAIL() << "connected to a stopped server";
  } catch (const RedisConnectionError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to connect to Redis at 127.0.0.1:" + std::to_string(port) + " after 10 attempts");
  }
  EXPECT_EQ(clock.sleeps(), std::vector<double>(10, 3.0));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(lines[i].level, spdlog::level::warn);
    EXPECT_THAT(lines[i].text,
                ::testing::StartsWith("Connection attempt " + std::to_string(i + 1) + "/10 failed: "));
    EXPECT_THAT(lines[i].text, HasSubstr("Connection refused"));
  }
  // The first use through conn() runs the same attempts.
  clock.clear_sleeps();
  EXPECT_THROW(store.get_state(), RedisConnectionError);
  EXPECT_EQ(clock.sleeps().size(), 10u);
}

TEST(RedisStateConnect, SucceedsWhenTheServerComesUpDuringTheAttempts) {
  LogCapture capture{"tle_auto.redis_state"};
  RedisServer server;
  server.stop();
  FakeClock clock(kStart);
  clock.on_sleep([&](std::size_t index, double) {
    if (index == 2) server.start();
  });
  RedisState store("127.0.0.1", server.port(), 0, std::nullopt, clock);
  store.connect();
  EXPECT_EQ(clock.sleeps(), std::vector<double>(3, 3.0));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[2].text, ::testing::StartsWith("Connection attempt 3/10 failed: "));
  EXPECT_EQ(lines[3].text, "Connected to 127.0.0.1:" + std::to_string(server.port()) + " db=0");
  store.set_state(States::IDLE);
  EXPECT_EQ(server.get("tle_auto:state"), "idle");
}

TEST(RedisStateConnect, TheSecondCommandWorksAfterARestartBetweenCommands) {
  RedisServer server;
  FakeClock clock(kStart);
  RedisState store("127.0.0.1", server.port(), 0, std::nullopt, clock);
  store.set_state(States::IN_PASS);
  server.stop();
  server.start();  // a fresh, empty database on the same port
  EXPECT_EQ(store.get_state(), "idle");
  store.set_state(States::WAIT_PASSES);
  EXPECT_EQ(server.get("tle_auto:state"), "wait_passes");
  EXPECT_TRUE(clock.sleeps().empty()) << "no reconnect attempts with pauses were needed";
}

TEST(RedisStateConnect, ACommandWhileTheServerIsDownFailsAtOnceAndTheNextOneReconnects) {
  RedisServer server;
  FakeClock clock(kStart);
  RedisState store("127.0.0.1", server.port(), 0, std::nullopt, clock);
  store.connect();
  server.stop();
  EXPECT_THROW(store.get_state(), RedisConnectionError);
  EXPECT_THROW(store.is_running(), RedisConnectionError);
  EXPECT_TRUE(clock.sleeps().empty()) << "the store must not retry by itself";
  server.start();
  EXPECT_FALSE(store.is_running());
}

TEST(RedisStateConnect, AuthIsSentAgainAfterTheConnectionWasReplaced) {
  RedisServer server(RedisServerOptions{"s3cret pass", {}});
  FakeClock clock(kStart);
  RedisState store("127.0.0.1", server.port(), 0, std::string("s3cret pass"), clock);
  store.set_state(States::PICK_NEXT);
  // Dropped by the server while the daemon slept.
  const long long id = store.conn().command({"CLIENT", "ID"}).integer;
  server.cli({"CLIENT", "KILL", "ID", std::to_string(id)});
  EXPECT_EQ(store.get_state(), "pick_next");
  // And across a restart.
  server.stop();
  server.start();
  store.set_state(States::UPDATE_TLE);
  EXPECT_EQ(server.get("tle_auto:state"), "update_tle");
}

// The daemon's store names each connection it makes, so an operator's console can find it in
// CLIENT LIST; a server that refuses the name still serves the store.
TEST(RedisStateConnect, EveryNewConnectionCarriesTheClientName) {
  RedisServer server(RedisServerOptions{"pw", {}});
  FakeClock clock(kStart);
  RedisState store("127.0.0.1", server.port(), 0, std::string("pw"), clock);
  store.set_client_name(DAEMON_CLIENT_NAME);
  const auto name = [&] { return store.conn().command({"CLIENT", "GETNAME"}).str; };
  store.set_state(States::PICK_NEXT);
  EXPECT_EQ(name(), "tle-automation");
  const long long id = store.conn().command({"CLIENT", "ID"}).integer;
  server.cli({"CLIENT", "KILL", "ID", std::to_string(id)});
  EXPECT_EQ(store.get_state(), "pick_next");
  EXPECT_EQ(name(), "tle-automation");
  server.stop();
  server.start();
  EXPECT_EQ(name(), "tle-automation");

  // An ACL user without CLIENT SETNAME: the connection stays unnamed and works.
  server.cli({"ACL", "SETUSER", "default", "-client|setname"});
  server.cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  store.set_state(States::UPDATE_TLE);
  EXPECT_EQ(server.get("tle_auto:state"), "update_tle");
  EXPECT_EQ(name(), "");
  EXPECT_TRUE(clock.sleeps().empty());

  // Unnamed unless asked: the unit tests' stores, and any other user of the store.
  RedisState plain("127.0.0.1", server.port(), 0, std::string("pw"), clock);
  EXPECT_EQ(plain.conn().command({"CLIENT", "GETNAME"}).kind, RedisReplyValue::Kind::Nil);
}

TEST(RedisStateConnect, ARejectedPasswordFailsAtOnce) {
  RedisServer server(RedisServerOptions{"right", {}});
  LogCapture capture{"tle_auto.redis_state"};
  FakeClock clock(kStart);
  RedisState wrong("127.0.0.1", server.port(), 0, std::string("wrong"), clock);
  EXPECT_THROW(wrong.connect(), RedisReplyError);
  RedisState none("127.0.0.1", server.port(), 0, std::nullopt, clock);
  try {
    none.connect();
    FAIL() << "connected without the password";
  } catch (const RedisReplyError& e) {
    EXPECT_THAT(e.what(), HasSubstr("NOAUTH"));
  }
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(capture.lines().empty());
}

TEST(RedisStateConnect, UsesTheGivenDatabaseAgainAfterAReconnect) {
  RedisServer server;
  FakeClock clock(kStart);
  RedisState store("127.0.0.1", server.port(), 3, std::nullopt, clock);
  store.set_state(States::FINALIZE);
  const long long id = store.conn().command({"CLIENT", "ID"}).integer;
  server.cli({"CLIENT", "KILL", "ID", std::to_string(id)});
  store.set_ping_active(true);
  EXPECT_FALSE(server.exists("tle_auto:state")) << "database 0 was written";
  server.cli({"SELECT", "3"});
  EXPECT_EQ(server.get("tle_auto:state"), "finalize");
  EXPECT_EQ(server.get("ping:active"), "1");
}

TEST(RedisStateConnect, RetriesWhileTheServerIsStillLoading) {
  LogCapture capture{"tle_auto.redis_state"};
  FakeRespServer fake(FakeRespServer::Mode::Script,
                      {"-LOADING Redis is loading the dataset in memory\r\n",
                       "-LOADING Redis is loading the dataset in memory\r\n", "+PONG\r\n"});
  FakeClock clock(kStart);
  RedisState store("127.0.0.1", fake.port(), 0, std::nullopt, clock);
  store.connect();
  EXPECT_EQ(clock.sleeps(), std::vector<double>(2, 3.0));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Connection attempt 1/10 failed: LOADING Redis is loading the dataset in memory");
  EXPECT_EQ(lines[1].level, spdlog::level::warn);
  EXPECT_THAT(lines[2].text, ::testing::StartsWith("Connected to "));
  EXPECT_EQ(fake.connections(), 3);
}

TEST(RedisConnectionTest, AStalledServerTimesOutAndTheNextCommandReconnects) {
  FakeRespServer fake(FakeRespServer::Mode::Silent);
  RedisOptions options;
  options.port = fake.port();
  options.reply_timeout = 200ms;
  RedisConnection c(options);
  const auto start = std::chrono::steady_clock::now();
  try {
    c.command({"PING"});
    FAIL() << "a reply came from a silent server";
  } catch (const RedisConnectionError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no reply within 200 ms"));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(c.is_open());
}

TEST_F(StoreTest, ErrorRepliesKeepTheConnectionOpen) {
  RedisConnection& c = store.conn();
  redis().set("text", "x");
  EXPECT_THROW(c.command({"HGETALL", "text"}), RedisReplyError);
  EXPECT_THROW(c.command({"NO_SUCH_COMMAND"}), RedisReplyError);
  EXPECT_TRUE(c.is_open());
  EXPECT_EQ(c.command({"PING"}).str, "PONG");
}

TEST_F(StoreTest, CommandArgumentsAreBinarySafe) {
  const std::string value = "a\0b\r\n*3\r\n$\xc3\xa9\xff"s;
  store.conn().command({"SET", std::string("k\0ey", 4), value});
  const RedisReplyValue v = redis().cli({"GET", std::string("k\0ey", 4)});
  EXPECT_EQ(v.kind, RedisReplyValue::Kind::String);
  EXPECT_EQ(v.str, value);
}

// Writes a large command to a server that closes the connection under it. With SIGPIPE at its
// default action this kills the process; the daemon ignores it and sees a failed command instead.
void write_into_a_closing_connection(bool ignore_pipe) {
  if (ignore_pipe) {
    install_signal_handlers();
  } else {
    ::signal(SIGPIPE, SIG_DFL);
  }
  FakeRespServer fake(FakeRespServer::Mode::CloseWhileReading);
  RedisOptions options;
  options.port = fake.port();
  options.reply_timeout = 5000ms;
  RedisConnection c(options);
  try {
    c.command({"SET", "k", std::string(16u << 20, 'x')});
  } catch (const RedisConnectionError&) {
    std::_Exit(0);
  }
  std::_Exit(3);
}

TEST(RedisConnectionDeathTest, ABrokenPipeFailsTheCommandInsteadOfKillingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fixture really produces SIGPIPE...
  EXPECT_EXIT(write_into_a_closing_connection(false), ::testing::KilledBySignal(SIGPIPE), "");
  // ...and once the daemon's signal set-up ran, the command fails instead.
  EXPECT_EXIT(write_into_a_closing_connection(true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tle
