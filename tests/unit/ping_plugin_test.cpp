// The simulator's ping plug-in is the campaign's witness of what the counters counted: a ping it
// sent must be in its output, printed and as an event, even when Redis went away before confirming
// it.
#include "fakes/ping_plugin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/fake_resp_server.hpp"

namespace tle {
namespace {

using ::testing::ElementsAreArray;
using testing::FakeRespServer;
using ::testing::HasSubstr;

constexpr const char* kActive = "$1\r\n1\r\n";  // GET ping:active -> "1"

struct Case {
  const char* name;
  bool ours_held;                    // LeafSpace holds our satellite's TLE: every ping answered
  std::vector<std::string> replies;  // then the connection closes on the next command
  std::vector<std::string> pings;    // the "PING" lines after the one that starts pinging
  std::string event;                 // the ping's event: outcome, tx, rx ("-": not learned); "" none
  bool error;
};

std::string text_of(const sim::PingEvent& e) {
  if (e.kind != sim::PingEvent::Kind::ping)
    return e.kind == sim::PingEvent::Kind::started ? "started" : "stopped";
  const char* outcome = e.outcome == sim::PingEvent::Outcome::reply      ? "reply"
                        : e.outcome == sim::PingEvent::Outcome::no_reply ? "no_reply"
                                                                         : "unsure";
  return std::string(outcome) + " " + (e.tx ? std::to_string(*e.tx) : "-") + " " +
         (e.rx ? std::to_string(*e.rx) : "-") + " held " + e.held.value_or("none");
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class PingPluginTest : public ::testing::TestWithParam<Case> {};

TEST_P(PingPluginTest, EveryPingSentIsPrintedWhateverRedisAnswers) {
  const Case& c = GetParam();
  FakeRespServer redis(FakeRespServer::Mode::Script, c.replies);
  sim::LeafSpaceTracker leafspace("");
  leafspace.update_accepted("HLX-4B", "83184");
  leafspace.push_accepted("HLX-4B");
  RedisOptions where;
  where.port = redis.port();
  sim::PingSettings settings;
  settings.reply_probability = 1.0;
  settings.seed = 1;
  std::vector<std::string> lines, errors, events;
  sim::PingOutput output{[&](std::string_view source, std::string_view text) {
                           EXPECT_EQ(source, "PING");
                           lines.emplace_back(text);
                         },
                         [&](std::string_view text) { errors.emplace_back(text); },
                         [&](const sim::PingEvent& event) { events.push_back(text_of(event)); }};
  sim::PingPlugin plugin(where, settings, leafspace, c.ours_held ? "83184" : "70000", output);
  plugin.tick();

  std::vector<std::string> expected;
  if (!c.replies.empty()) {
    expected.push_back(
        std::string("ping:active is \"1\": pinging the satellite, LeafSpace holds NORAD 83184 ") +
        (c.ours_held ? "(ours: it answers)" : "(not ours: silence)"));
  }
  expected.insert(expected.end(), c.pings.begin(), c.pings.end());
  EXPECT_THAT(lines, ElementsAreArray(expected));
  std::vector<std::string> expected_events;
  if (!c.replies.empty()) expected_events.push_back("started");
  if (!c.event.empty()) expected_events.push_back(c.event + " held 83184");
  EXPECT_THAT(events, ElementsAreArray(expected_events));
  if (c.error) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("(retrying every interval)"));
  } else {
    EXPECT_TRUE(errors.empty()) << errors[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PingPluginTest,
    ::testing::Values(
        Case{"answered",
             true,
             {kActive, ":34\r\n", ":26\r\n"},
             {"reply    tx=34 rx=26 (NORAD 83184)"},
             "reply 34 26",
             false},
        Case{"silent",
             false,
             {kActive, ":34\r\n", "$2\r\n25\r\n"},
             {"no reply tx=34 rx=25 (NORAD 83184)"},
             "no_reply 34 25",
             false},
        // Redis may have counted the INCR it never answered: the ping is printed as unsure.
        Case{"incr_tx_cut_off", true, {kActive}, {"unsure   tx=? rx=? (NORAD 83184)"}, "unsure - -", true},
        Case{"incr_rx_cut_off",
             true,
             {kActive, ":34\r\n"},
             {"unsure   tx=34 rx=? (NORAD 83184)"},
             "unsure 34 -",
             true},
        // A silent ping whose INCR was answered is known but for the count it was reading.
        Case{"silent_rx_read_cut_off",
             false,
             {kActive, ":34\r\n"},
             {"no reply tx=34 rx=? (NORAD 83184)"},
             "no_reply 34 -",
             true},
        Case{"silent_incr_tx_cut_off",
             false,
             {kActive},
             {"unsure   tx=? rx=? (NORAD 83184)"},
             "unsure - -",
             true},
        // Nothing sent that counts: no ping.
        Case{"flag_read_cut_off", true, {}, {}, "", true}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tle
