// The MCS API client against the fake MCS service over HTTPS on 127.0.0.1.
#include "functions/mcs_api_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "fakes/fake_mcs_service.hpp"
#include "fakes/test_ca.hpp"
#include "functions/logging_setup.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using testing::FakeMcsService;
using testing::FakeReply;
using testing::RecordedRequest;
using testing::TempDir;
using testing::TlsFiles;

using testing::LogCapture;
using testing::LogLine;

using testing::ScopedEnv;

// Parses text with json::parse, passing "test" as the second argument. Bodies are parsed and
// re-dumped so that spacing differences do not matter when comparing.
json::Value parse(const std::string& text) {
  return json::parse(text, "test");
}

// Builds a fake reply with the given status and body, a JSON content type and an empty fourth
// member.
FakeReply reply(int status, std::string body) {
  return FakeReply{status, std::move(body), "application/json", {}};
}

// The certificates and their directory are made once per suite, and each test gets a fresh fake
// service. Members are built in declaration order, so SSL_CERT_FILE names the test CA before the
// service is built and before any client in the test body connects.
class MCSApiClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so the directory lives from SetUpTestSuite until TearDownTestSuite rather
    // than for a single test.
    dir_ = new TempDir;
    tls_ = testing::make_test_certificates(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { service_.start(); }

  static TempDir* dir_;
  static TlsFiles tls_;
  ScopedEnv ca_{"SSL_CERT_FILE", tls_.ca_cert.string()};
  FakeMcsService service_{tls_};
  // Collects the records of the "tle_auto.mcs_api" logger so tests can read the client's log lines
  // by level.
  LogCapture log_{"tle_auto.mcs_api"};
};

TempDir* MCSApiClientTest::dir_ = nullptr;
TlsFiles MCSApiClientTest::tls_;

TEST_F(MCSApiClientTest, TrailingSlashesOfTheBaseUrlAreAllRemoved) {
  FakeMcsService prefixed(tls_, "/mcs");
  prefixed.start();
  const struct {
    FakeMcsService* service;
    std::string suffix;
  } cases[] = {{&service_, ""}, {&service_, "/"}, {&service_, "///"}, {&prefixed, ""}, {&prefixed, "//"}};
  for (const auto& c : cases) {
    // The shared service_ serves several cases, so its requests are cleared to count only this
    // client's two calls.
    c.service->clear_requests();
    MCSApiClient client(c.service->base_url() + c.suffix);
    EXPECT_EQ(client.base_url(), c.service->base_url());
    EXPECT_EQ(client._url("/api/tle/push"), c.service->base_url() + "/api/tle/push");
    client.get_automation_status();
    client.push_tle("SAT-1");
    const auto requests = c.service->requests();
    ASSERT_EQ(requests.size(), 2u) << c.suffix;
    // A base URL with a path keeps it, and the endpoint follows it.
    const std::string prefix = c.service == &prefixed ? "/mcs" : "";
    EXPECT_EQ(requests[0].path, prefix + "/api/automation/status");
    EXPECT_EQ(requests[1].path, prefix + "/api/tle/push");
  }
}

// Every status but 200 is a failure; a 200 body that is not JSON is a failure without log lines.
TEST_F(MCSApiClientTest, RepliesBecomeTheJsonValueOrAFailureRecord) {
  // The 20-digit integer is beyond the signed 64-bit range. Equality with the input shows it
  // passes through digit for digit.
  const std::string json_object = R"({"success": true, "status": "idle", "n": 12345678901234567890})";
  const struct {
    int status;
    std::string body;
    std::string expected;  // one-line JSON of the result
    bool logs_errors;
  } cases[] = {
      {200, json_object, json_object, false},
      {200, "[1, 2]", "[1, 2]", false},
      {200, "\"text\"", "\"text\"", false},
      {200, "", R"({"success": false, "error": "Invalid JSON response", "body": ""})", false},
      {200, "<html>busy</html>",
       R"({"success": false, "error": "Invalid JSON response", "body": "<html>busy</html>"})", false},
      {201, R"({"success": true})",
       R"({"success": false, "error": "HTTP 201", "body": "{\"success\": true}"})", true},
      {201, "", R"({"success": false, "error": "HTTP 201", "body": ""})", true},
      {204, "", R"({"success": false, "error": "HTTP 204", "body": ""})", true},
      {500, "Internal Server Error",
       R"({"success": false, "error": "HTTP 500", "body": "Internal Server Error"})", true},
      {500, R"({"success": false, "error": "boom"})",
       R"({"success": false, "error": "HTTP 500", "body": "{\"success\": false, \"error\": \"boom\"}"})",
       true},
      {404, "caf\xC3\xA9", R"({"success": false, "error": "HTTP 404", "body": "caf\u00e9"})", true},
  };
  // Any JSON in a 200 reply, including an array or a string, comes back unchanged. An unparsable
  // 200 body gives "Invalid JSON response" with the raw body and logs nothing. Any other status
  // gives "HTTP <status>" with the raw body and logs two error lines.
  MCSApiClient client(service_.base_url());
  for (const auto& c : cases) {
    service_.set_reply(FakeMcsService::STATUS, reply(c.status, c.body));
    log_.clear();
    const json::Value result = client.get_automation_status();
    EXPECT_EQ(json::dump_line(result), c.expected) << c.status << " " << c.body;
    if (c.logs_errors) {
      EXPECT_EQ(log_.texts(spdlog::level::err),
                (std::vector<std::string>{"get_automation_status failed: HTTP " + std::to_string(c.status),
                                          "Response body: " + c.body}));
    } else {
      EXPECT_TRUE(log_.lines().empty()) << c.status << " " << c.body;
    }
  }
}

TEST_F(MCSApiClientTest, LoggedBodyIsCutAt500CharactersButTheRecordKeepsItAll) {
  std::string body;
  for (int i = 0; i < 2000; ++i)
    body += (i % 2 == 0) ? "\xE2\x82\xAC" : "x";  // 2,000 characters, 4,000 bytes
  std::string first500;
  // The first 500 characters are 250 three-byte sequences and 250 'x', 1,000 bytes in all. The cut
  // therefore counts characters and never splits a multi-byte sequence.
  for (int i = 0; i < 500; ++i) first500 += (i % 2 == 0) ? "\xE2\x82\xAC" : "x";
  service_.set_reply(FakeMcsService::CONFIRM, reply(500, body));
  MCSApiClient client(service_.base_url());
  const json::Value result = client.confirm_tle("SAT-1");
  // The failure record keeps the full 4,000-byte body; only the logged line is cut.
  EXPECT_EQ(result.find("body")->as_string(), body);
  EXPECT_EQ(log_.texts(spdlog::level::err),
            (std::vector<std::string>{"confirm_tle failed: HTTP 500", "Response body: " + first500}));
}

TEST_F(MCSApiClientTest, UpdateSendsItsJsonBodyWithOptionalMembersOnlyWhenGiven) {
  const std::string tle =
      "0 SAT-1\n1 99999U 24001A   24205.50000000  .00000000  00000-0  00000-0 0  9990\n2 ...";
  const struct {
    std::string norad_id, display_name;
    json::Value expected;
  } cases[] = {
      {"60001", "SAT-1 (60001)",
       json::Value(json::Object{{"satellite_serial", "SAT-1"},
                                {"tle", tle},
                                {"norad_id", "60001"},
                                {"display_name", "SAT-1 (60001)"}})},
      {"", "", json::Value(json::Object{{"satellite_serial", "SAT-1"}, {"tle", tle}})},
      {"60001", "",
       json::Value(json::Object{{"satellite_serial", "SAT-1"}, {"tle", tle}, {"norad_id", "60001"}})},
      {"", "Sat \xC3\xA9",
       json::Value(
           json::Object{{"satellite_serial", "SAT-1"}, {"tle", tle}, {"display_name", "Sat \xC3\xA9"}})},
  };
  MCSApiClient client(service_.base_url());
  for (const auto& c : cases) {
    service_.clear_requests();
    // An empty norad_id or display_name leaves that member out entirely. Otherwise the members
    // follow satellite_serial and tle in the order shown.
    client.update_tle("SAT-1", tle, c.norad_id, c.display_name);
    const auto requests = service_.requests_to(FakeMcsService::UPDATE);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    // Same members in the same order.
    EXPECT_EQ(json::dump_line(parse(requests[0].body)), json::dump_line(c.expected));
  }
  // The fake keeps the TLE sent by the most recent update for the serial.
  EXPECT_EQ(service_.manual_tle("SAT-1"), tle);
}

TEST_F(MCSApiClientTest, PushAndConfirmSendTheSerialAsBodyAndAsEncodedQuery) {
  MCSApiClient client(service_.base_url());
  // The serial holds a space, '&', '/' and a non-ASCII sequence to exercise query encoding. The
  // space becomes '+', and the other characters become percent-escaped bytes.
  const std::string serial = "SAT 1&2/\xC3\xA9";
  // The update comes first so that the fake has a TLE for this serial to push and to report on
  // confirm.
  client.update_tle(serial, "0 A\n1 B\n2 C");
  client.push_tle(serial);
  const json::Value confirmed = client.confirm_tle(serial);
  client.get_upcoming_passes(serial);

  const auto push = service_.requests_to(FakeMcsService::PUSH);
  ASSERT_EQ(push.size(), 1u);
  EXPECT_EQ(json::dump_line(parse(push[0].body)),
            json::dump_line(json::Value(json::Object{{"satellite_serial", serial}})));
  for (const char* endpoint : {FakeMcsService::CONFIRM, FakeMcsService::PASSES}) {
    const auto got = service_.requests_to(endpoint);
    ASSERT_EQ(got.size(), 1u) << endpoint;
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].query, "satellite_serial=SAT+1%262%2F%C3%A9");
    EXPECT_TRUE(got[0].body.empty());
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");  // GET too
    EXPECT_EQ(got[0].header("Accept"), "application/json");
  }
  // The confirm reply comes back unchanged, with what LeafSpace holds after the push.
  ASSERT_NE(confirmed.find("tle"), nullptr);
  EXPECT_EQ(confirmed.find("tle")->find("line1")->as_string(), "1 B");
}

TEST_F(MCSApiClientTest, UpdateAndPushLogTheirOutcome) {
  const struct {
    FakeReply reply;
    std::string outcome;
  } cases[] = {
      {reply(200, R"({"success": true, "message": "TLE stored"})"), "TLE stored"},
      {reply(200, R"({"success": false, "error": "unknown satellite"})"), "unknown satellite"},
      // `message` wins, whatever its value; values that are not texts read as in every other log text.
      {reply(200, R"({"error": "e", "message": null})"), "None"},
      {reply(200, R"({"message": {"code": 7, "ok": false, "why": ["busy", null]}})"),
       "{'code': 7, 'ok': False, 'why': ['busy', None]}"},
      {reply(200, R"({"success": false, "error": true})"), "True"},
      {reply(200, R"({"message": 2.5})"), "2.5"},
      {reply(200, R"({"success": true})"), "unknown"},
      {reply(500, "down"), "HTTP 500"},
      {reply(200, "not json"), "Invalid JSON response"},
  };
  // The outcome is message if present, whatever its value, else error, else "unknown". Non-text
  // values are rendered like Python literals (None, True, False, single-quoted keys and texts).
  // Failure records contribute their error text.
  MCSApiClient client(service_.base_url());
  for (const auto& c : cases) {
    service_.set_reply(FakeMcsService::UPDATE, c.reply);
    service_.set_reply(FakeMcsService::PUSH, c.reply);
    log_.clear();
    client.update_tle("SAT-9", "0 A\n1 B\n2 C", "123", "SAT-9 (123)");
    client.push_tle("SAT-9");
    EXPECT_EQ(
        log_.texts(spdlog::level::info),
        (std::vector<std::string>{"TLE update for SAT-9: " + c.outcome, "TLE push for SAT-9: " + c.outcome}));
  }
}

TEST_F(MCSApiClientTest, UpdateAndPushFailOnAJsonReplyThatIsNotAnObject) {
  MCSApiClient client(service_.base_url());
  // Update and push need an object reply and throw on anything else, while confirm returns
  // whatever JSON it received.
  for (const std::string body : {"[]", "[{\"success\": true}]", "\"ok\"", "3", "true", "null"}) {
    service_.set_reply(FakeMcsService::UPDATE, reply(200, body));
    service_.set_reply(FakeMcsService::PUSH, reply(200, body));
    service_.set_reply(FakeMcsService::CONFIRM, reply(200, body));
    EXPECT_THROW(client.update_tle("SAT-1", "x"), std::exception) << body;
    EXPECT_THROW(client.push_tle("SAT-1"), std::exception) << body;
    EXPECT_EQ(json::dump_line(client.confirm_tle("SAT-1")), json::dump_line(parse(body)));  // passed on
  }
}

// A "data" member, if present, must be an object and replaces the top-level "passes". Inside it,
// "passes" may be missing, null, an empty object (each giving []) or an array; any other value
// throws. A non-object body, an unparsable body or a non-200 status gives []. Pass entries come
// back as given.
TEST_F(MCSApiClientTest, UpcomingPassesFollowTheEnvelopeRules) {
  const std::string p1 =
      R"({"id": 1, "aos": "2025-03-01T12:00:00Z", "los": "2025-03-01T12:10:00Z", "ground_station_id": "GS1"})";
  const std::string p2 =
      R"({"id": 2, "aos": "2025-03-01T14:00:00Z", "los": "2025-03-01T14:09:00Z", "ground_station_id": 7})";
  const struct {
    FakeReply reply;
    std::optional<std::string> expected;  // one-line JSON of the list; nullopt: the call fails
  } cases[] = {
      {reply(200, R"({"success": true, "data": {"passes": [)" + p1 + ", " + p2 + "]}}"),
       "[" + p1 + ", " + p2 + "]"},
      {reply(200, R"({"passes": [)" + p1 + "]}"), "[" + p1 + "]"},
      {reply(200, R"({"data": {}, "passes": [)" + p1 + "]}"), "[]"},  // data wins
      {reply(200, R"({"data": {"passes": [)" + p2 + R"(]}, "passes": [)" + p1 + "]}"), "[" + p2 + "]"},
      {reply(200, R"({"data": {"passes": null}})"), "[]"},
      {reply(200, R"({"passes": null})"), "[]"},
      {reply(200, R"({"passes": []})"), "[]"},
      {reply(200, R"({"passes": {}})"), "[]"},
      {reply(200, "[" + p1 + "]"), "[]"},  // a bare array is no envelope
      {reply(200, R"({"success": true})"), "[]"},
      {reply(200, "no json"), "[]"},
      {reply(503, R"({"data": {"passes": [)" + p1 + "]}}"), "[]"},
      {reply(200, R"({"data": [1]})"), std::nullopt},
      {reply(200, R"({"data": null, "passes": [1]})"), std::nullopt},
      {reply(200, R"({"data": "x"})"), std::nullopt},
      {reply(200, R"({"passes": "soon"})"), std::nullopt},
      {reply(200, R"({"data": {"passes": 5}})"), std::nullopt},
      {reply(200, R"({"passes": {"id": 1}})"), std::nullopt},
  };
  MCSApiClient client(service_.base_url());
  for (const auto& c : cases) {
    service_.set_reply(FakeMcsService::PASSES, c.reply);
    if (c.expected) {
      EXPECT_EQ(json::dump_line(json::Value(client.get_upcoming_passes("SAT-1"))), *c.expected)
          << c.reply.body;
    } else {
      EXPECT_THROW(client.get_upcoming_passes("SAT-1"), std::exception) << c.reply.body;
    }
  }
}

TEST_F(MCSApiClientTest, TransportFailuresEscapeAndLogNothing) {
  // Binding to port 0 on loopback gets a free port from the kernel. Closing the socket then leaves
  // a port where connecting is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nothing listens there now
  MCSApiClient refused("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  // Connection failures are thrown as HttpTransportError rather than returned as a failure record.
  EXPECT_THROW(refused.update_tle("SAT-1", "x"), HttpTransportError);
  EXPECT_THROW(refused.get_upcoming_passes("SAT-1"), HttpTransportError);

  // A server whose certificate this process does not trust.
  ScopedEnv other_ca("SSL_CERT_FILE",
                     testing::make_test_certificates(dir_->path() / "other").ca_cert.string());
  // This client is created while SSL_CERT_FILE names a different CA, so the handshake with the
  // fake service fails. The fake records no request, and neither failure is logged.
  MCSApiClient untrusted(service_.base_url());
  EXPECT_THROW(untrusted.confirm_tle("SAT-1"), HttpTransportError);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace tle
