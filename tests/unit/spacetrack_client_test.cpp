// The Space-Track client against the fake Space-Track service over HTTPS on 127.0.0.1, with the
// request limiter on a fake clock.
#include "functions/spacetrack_client.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "fakes/fake_spacetrack_service.hpp"
#include "fakes/test_ca.hpp"
#include "functions/logging_setup.hpp"
#include "platform/atomic_file.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/request_windows.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeReply;
using testing::FakeSpaceTrackObject;
using testing::FakeSpaceTrackService;
using testing::TempDir;
using testing::TlsFiles;

// The password holds a space, "@", "&" and "=", so the login test can check form encoding: the
// space becomes "+" and the others become %40, %26 and %3D. The secrets test also searches every
// log line and error message for this value and for its encoded form.
constexpr const char* PASSWORD = "s3cr3t p@ss&w=rd";
// These three lines and the epoch in object_of_type are what the service returns for every object
// built from it. The success-form test expects them back unchanged in tle_line0, tle_line1 and
// tle_line2.
constexpr const char* LINE0 = "0 OBJECT A";
constexpr const char* LINE1 = "1 60001U 24135A   24207.25000000  .00001234  00000-0  12345-3 0  9991";
constexpr const char* LINE2 = "2 60001  97.4000 120.0000 0012345  90.0000 270.0000 15.20000000  1234";

using testing::LogCapture;
using testing::LogLine;

using testing::ScopedEnv;

// Gives a service record whose OBJECT_TYPE is the given text, or JSON null for nullopt, with the
// fixed lines and epoch. Callers then change reply, omit_members or single fields to build each
// edge case.
FakeSpaceTrackObject object_of_type(std::optional<std::string> type) {
  FakeSpaceTrackObject object;
  object.object_type = std::move(type);
  object.tle_line0 = LINE0;
  object.tle_line1 = LINE1;
  object.tle_line2 = LINE2;
  object.epoch = "2024-07-25T06:00:00.123456";
  return object;
}

// A catalogue test object as the catalogue file holds it.
json::Value blob_object() {
  // The old lines and a tested of false let a test see which members refresh_tle_in_blob rewrote.
  // Tests compare dump_line of a blob with a fresh blob_object() to prove that a failed check left
  // it untouched.
  return json::Value(json::Object{{"NORAD_CAT_ID", "60001"},
                                  {"TLE_LINE0", "0 OLD"},
                                  {"TLE_LINE1", "1 old line"},
                                  {"TLE_LINE2", "2 old line"},
                                  {"tested", false},
                                  {"success", false},
                                  {"tx_count", 0},
                                  {"rx_count", 0},
                                  {"launch", "2024-135"}});
}

// This is the exact one-line dump of a check that fails without throwing. It holds an UNKNOWN
// type, is_unknown and error both true, and no line or epoch members.
const std::string ERROR_FORM = R"({"object_type": "UNKNOWN", "is_unknown": true, "error": true})";

class SpaceTrackClientTest : public ::testing::Test {
 protected:
  // Certificates are made once for the suite. tls_ is static so that each fixture's service_
  // initializer can read it, and SetUpTestSuite fills it before any fixture is built.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    tls_ = testing::make_test_certificates(dir_->path());
  }
  // The directory holding the certificate files is deleted only after every test in the suite has
  // run.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The client reads the credentials and the base URL from the environment when it is constructed,
  // so these settings must be in place before any test makes a client. SSL_CERT_FILE names the
  // test CA that the service's certificate was made from.
  void SetUp() override {
    service_.set_credentials("operator", PASSWORD);
    service_.start();
    env_.set("SSL_CERT_FILE", tls_.ca_cert.string());
    env_.set("SPACETRACK_BASE_URL", service_.base_url());
    env_.set("SPACETRACK_USER", "operator");
    env_.set("SPACETRACK_PASS", PASSWORD);
  }
  // An interrupt requested in one test would otherwise still be set when a later test waits on a
  // limiter.
  void TearDown() override { clear_interrupt(); }

  static TempDir* dir_;
  static TlsFiles tls_;
  ScopedEnv env_;
  // This is initialised from the static tls_, which SetUpTestSuite has already filled.
  FakeSpaceTrackService service_{tls_};
  FakeClock clock_;
  // Collects the lines of the "tle_auto.spacetrack" logger for the life of the fixture. Tests call
  // clear() on it to look at one step at a time.
  LogCapture log_{"tle_auto.spacetrack"};
};

// Out-of-class storage for the suite-wide directory and certificate files.
TempDir* SpaceTrackClientTest::dir_ = nullptr;
TlsFiles SpaceTrackClientTest::tls_;

// ------------------------------------------------------------------------------------------------
// Construction

TEST_F(SpaceTrackClientTest, MissingOrEmptyCredentialsAreTheEnvironmentError) {
  // Each case sets or unsets the two variables, and ok means construction succeeds without logging
  // in. " " counts as set, so only an unset or empty value is refused, and every refusal has the
  // same message whichever variable is missing.
  const struct {
    std::optional<std::string> user, pass;
    bool ok;
  } cases[] = {
      {std::nullopt, PASSWORD, false},     {"", PASSWORD, false},
      {"operator", std::nullopt, false},   {"operator", "", false},
      {std::nullopt, std::nullopt, false}, {" ", " ", true},
      {"operator", PASSWORD, true},
  };
  for (const auto& c : cases) {
    // A ScopedEnv made inside the loop keeps each case's changes to that iteration.
    ScopedEnv env;
    c.user ? env.set("SPACETRACK_USER", *c.user) : env.unset("SPACETRACK_USER");
    c.pass ? env.set("SPACETRACK_PASS", *c.pass) : env.unset("SPACETRACK_PASS");
    if (c.ok) {
      SpaceTrackClient client(clock_);
      EXPECT_FALSE(client.authenticated());
    } else {
      try {
        SpaceTrackClient client(clock_);
        ADD_FAILURE() << "no error for user=" << c.user.value_or("(unset)");
      } catch (const SpaceTrackEnvError& e) {
        EXPECT_STREQ(e.what(), "SPACETRACK_USER and SPACETRACK_PASS must be set in .env");
      }
    }
  }
  // Construction alone, whether it succeeds or throws, sends nothing to the service and logs
  // nothing.
  EXPECT_TRUE(service_.requests().empty());  // no network contact
  EXPECT_TRUE(log_.lines().empty());
}

TEST(SpaceTrackBaseUrl, ComesFromTheEnvironmentOrDefaultsToTheService) {
  ScopedEnv env;
  env.unset("SPACETRACK_BASE_URL");
  // Unset and empty both fall back to the public service.
  EXPECT_EQ(spacetrack_base_url(), "https://www.space-track.org");
  env.set("SPACETRACK_BASE_URL", "");
  EXPECT_EQ(spacetrack_base_url(), "https://www.space-track.org");
  env.set("SPACETRACK_BASE_URL", "https://for-testing-only.space-track.org");
  EXPECT_EQ(spacetrack_base_url(), "https://for-testing-only.space-track.org");
  env.set("SPACETRACK_BASE_URL", "https://127.0.0.1:8443//");
  EXPECT_EQ(spacetrack_base_url(), "https://127.0.0.1:8443");
}

// The password goes to the base URL: it must not travel in the clear, except to this machine.
TEST(SpaceTrackBaseUrl, OnlyHttpsOrPlainHttpToALoopbackAddressIsSafeForThePassword) {
  // The scheme is matched case-insensitively, and https is accepted for any host. Plain http
  // passes only for a loopback host: 127.x.x.x, localhost in any letter case, or [::1]. The host
  // is read after any "user@" part and must match whole, so "127.0.0.1.example.org", "[::2]" and
  // an unclosed bracket fail. Any other scheme, a missing scheme and malformed URLs are all
  // refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://www.space-track.org", true},
      {"HTTPS://www.space-track.org", true},
      {"https://10.0.0.5:8443", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.200.3.4", true},
      {"HTTP://localhost:8080/base", true},
      {"http://LocalHost", true},
      {"http://[::1]:8080", true},
      {"http://user@127.0.0.1:8080", true},
      {"http://www.space-track.org", false},
      {"http://10.0.0.5", false},
      {"http://0.0.0.0", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.example.org", false},
      {"http://127.0.0.1@203.0.113.9", false},  // the host is after the "@"
      {"http://localhost.example.org", false},
      {"http://[::2]:8080", false},
      {"http://[::1", false},
      {"http://", false},
      {"www.space-track.org", false},  // no scheme: libcurl would guess plain http
      {"ftp://127.0.0.1", false},
      {"https:/www.space-track.org", false},
  };
  for (const auto& [url, safe] : cases) EXPECT_EQ(is_safe_spacetrack_url(url), safe) << url;
}

TEST(SpaceTrackBaseUrl, AnUnsafeBaseUrlFailsTheClientsConstructionWithoutContact) {
  ScopedEnv env;
  env.set("SPACETRACK_USER", "operator");
  env.set("SPACETRACK_PASS", PASSWORD);
  // The trailing slash is trimmed before the check, which is why the expected message quotes the
  // URL without it.
  env.set("SPACETRACK_BASE_URL", "http://www.space-track.org/");
  FakeClock clock;
  try {
    SpaceTrackClient client(clock);
    ADD_FAILURE() << "an http:// base URL was accepted";
  } catch (const SpaceTrackUrlError& e) {
    EXPECT_STREQ(
        e.what(),
        "SPACETRACK_BASE_URL 'http://www.space-track.org' is refused: the Space-Track password would "
        "travel in the clear. Use an https:// URL (plain http:// is accepted only to a loopback address "
        "such as 127.0.0.1)");
  }
  // Missing credentials are still told first (exit status 1 at start-up).
  env.unset("SPACETRACK_PASS");
  // With both faults present, the credentials error is thrown rather than the URL error.
  EXPECT_THROW(SpaceTrackClient{clock}, SpaceTrackEnvError);
}

// ------------------------------------------------------------------------------------------------
// Login and queries

TEST_F(SpaceTrackClientTest, FirstCheckLogsInOnceThenEveryCheckOnlyQueriesWithTheSessionCookie) {
  // Only 60001 has a record, yet the check of 99999 still sends a query, so check_object does not
  // look at what the service holds before asking.
  service_.set_object("60001", object_of_type("UNKNOWN"));
  SpaceTrackClient client(clock_);
  EXPECT_EQ(client.LOGIN_URL(), service_.base_url() + "/ajaxauth/login");
  client.check_object("60001");
  client.check_object("60001");
  client.check_object("99999");

  // One login and three queries: the cookie from the first login serves every later query until a
  // 401.
  EXPECT_EQ(service_.login_count(), 1);
  EXPECT_EQ(service_.query_count(), 3);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/ajaxauth/login");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Form encoding of the password traced: "s3cr3t p@ss&w=rd" becomes "s3cr3t+p%40ss%26w%3Drd".
  EXPECT_EQ(requests[0].body, "identity=operator&password=s3cr3t+p%40ss%26w%3Drd");
  const auto cookies = service_.issued_cookies();
  ASSERT_EQ(cookies.size(), 1u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    // The whole query lives in the path and there is no query string. "EPOCH desc" is
    // percent-encoded to EPOCH%20desc.
    EXPECT_TRUE(requests[i].query.empty());
    // The session cookie is sent back under the name chocolatechip, carrying the value the service
    // issued.
    EXPECT_EQ(requests[i].header("Cookie"), std::string("chocolatechip=") + cookies[0]);
  }
  EXPECT_EQ(requests[1].path,
            "/basicspacedata/query/class/gp/NORAD_CAT_ID/60001/orderby/EPOCH%20desc/limit/1/format/json");
  EXPECT_EQ(requests[3].path,
            "/basicspacedata/query/class/gp/NORAD_CAT_ID/99999/orderby/EPOCH%20desc/limit/1/format/json");
  // The login message is the first info line, logged before the lines of any check result.
  EXPECT_EQ(log_.texts(spdlog::level::info).front(), "Authenticated successfully with Space-Track");
  EXPECT_TRUE(client.authenticated());
}

TEST_F(SpaceTrackClientTest, NoradIdIsPercentEncodedInThePath) {
  SpaceTrackClient client(clock_);
  // The ids contain a space, "/", "?", "#" and two UTF-8 bytes. Each is percent-encoded with
  // uppercase hex, so none can split the path or begin a query or fragment. "00042" keeps its
  // leading zeros. Requests: one login plus four queries gives five.
  for (const std::string id : {"00042", "12 34", "1/2?x#y", "caf\xC3\xA9"}) {
    service_.set_object(id, object_of_type("UNKNOWN"));
    EXPECT_EQ(client.check_object(id).find("error")->as_bool(), false) << id;
  }
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1].path, FakeSpaceTrackService::query_path("00042"));
  EXPECT_EQ(requests[2].path, FakeSpaceTrackService::query_path("12%2034"));
  EXPECT_EQ(requests[3].path, FakeSpaceTrackService::query_path("1%2F2%3Fx%23y"));
  EXPECT_EQ(requests[4].path, FakeSpaceTrackService::query_path("caf%C3%A9"));
}

// Any status other than 200 refuses the login, even 201 or 204. In the nullopt case the service
// rejects a wrong password in its own way, and the message then reads "Login Failed".
// rfind(message, 0) == 0 checks that the message is a prefix.
TEST_F(SpaceTrackClientTest, LoginRefusalsAreLoginFailuresAndTheNextCheckTriesAgain) {
  const struct {
    std::optional<FakeReply> reply;  // nullopt: the service's own answer to a wrong password
    std::string message;
  } cases[] = {
      {FakeReply{500, "oops", "text/plain", {}}, "SpaceTrack login failed: HTTP 500"},
      {FakeReply{201, "\"\"", "application/json", {}}, "SpaceTrack login failed: HTTP 201"},
      {FakeReply{204, "", "application/json", {}}, "SpaceTrack login failed: HTTP 204"},
      {std::nullopt, "SpaceTrack login failed: Login Failed"},
  };
  for (const auto& c : cases) {
    FakeSpaceTrackService service(tls_);
    service.start();
    service.set_object("60001", object_of_type("UNKNOWN"));
    if (c.reply) {
      // set_login_reply makes the service answer every login with this reply whatever the
      // credentials.
      service.set_login_reply(c.reply);
    } else {
      service.set_credentials("operator", "another password");
    }
    ScopedEnv env;
    env.set("SPACETRACK_BASE_URL", service.base_url());
    SpaceTrackClient client(clock_);
    json::Value blob = blob_object();
    // login_count equals attempt each time: a refused login leaves the client unauthenticated, and
    // the next call logs in again instead of remembering the failure. No query is ever sent
    // without a session.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      try {
        client.refresh_tle_in_blob("60001", blob);
        ADD_FAILURE() << "login accepted: " << c.message;
      } catch (const SpaceTrackLoginError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      }
      EXPECT_EQ(service.login_count(), attempt);
    }
    EXPECT_EQ(service.query_count(), 0);
    EXPECT_FALSE(client.authenticated());
    // A login error escapes before the blob is touched.
    EXPECT_EQ(json::dump_line(blob), json::dump_line(blob_object()));
  }
  EXPECT_TRUE(log_.texts(spdlog::level::info).empty());  // never "Authenticated successfully"
}

TEST_F(SpaceTrackClientTest, LoginReplyWithStatus200AuthenticatesWhateverElseItSays) {
  // Only the status decides the outcome: a 200 authenticates whether its body is empty, HTML, JSON
  // or a list.
  for (const std::string body : {"\"\"", "", "<html>welcome</html>", R"({"Login":"OK"})", "[]"}) {
    service_.set_login_reply(FakeReply{200, body, "application/json", {}});
    SpaceTrackClient client(clock_);
    client.login();
    EXPECT_TRUE(client.authenticated()) << body;
  }
}

// Counts traced. The first check is login 1 and query 1. After the sessions expire, query 2 gets a
// 401, login 2 follows and query 3 succeeds. Two forced 401s then give query 4, login 3 and query
// 5 before the error form. A 500 is query 6 with no login.
TEST_F(SpaceTrackClientTest, A401LogsInAgainOnceAndRepeatsTheQueryOnce) {
  service_.set_object("60001", object_of_type("UNKNOWN"));
  SpaceTrackClient client(clock_);
  client.check_object("60001");
  ASSERT_EQ(service_.login_count(), 1);

  // The session expired while the daemon waited for passes.
  service_.expire_sessions();
  const CheckResult renewed = client.check_object("60001");
  EXPECT_FALSE(renewed.find("error")->as_bool());
  EXPECT_EQ(service_.login_count(), 2);
  EXPECT_EQ(service_.query_count(), 3);
  const auto cookies = service_.issued_cookies();
  ASSERT_EQ(cookies.size(), 2u);
  // The repeated query carries the second cookie, not the expired one.
  EXPECT_EQ(service_.requests().back().header("Cookie"), std::string("chocolatechip=") + cookies[1]);

  // A second 401 in a row gives the error form; nothing more is tried.
  service_.fail_next_queries(2, 401);
  log_.clear();
  json::Value blob = blob_object();
  // A second 401 in a row is not thrown but turned into the error form, with one error line and
  // the blob left as it was.
  EXPECT_EQ(json::dump_line(client.refresh_tle_in_blob("60001", blob)), ERROR_FORM);
  EXPECT_EQ(service_.login_count(), 3);
  EXPECT_EQ(service_.query_count(), 5);
  EXPECT_EQ(log_.texts(spdlog::level::err),
            std::vector<std::string>{"Query failed for NORAD 60001: HTTP 401"});
  EXPECT_EQ(json::dump_line(blob), json::dump_line(blob_object()));

  // Other failure statuses do not bring about a login.
  service_.fail_next_queries(1, 500);
  // Only a 401 brings about a new login; a 500 gives the error form at once.
  EXPECT_EQ(json::dump_line(client.check_object("60001")), ERROR_FORM);
  EXPECT_EQ(service_.login_count(), 3);
  EXPECT_EQ(service_.query_count(), 6);
}

// ------------------------------------------------------------------------------------------------
// Results and the test object

TEST_F(SpaceTrackClientTest, SuccessFormAndItsEffectOnTheTestObject) {
  // without removes a member from the JSON record the service sends, and nulls sends JSON null for
  // TLE_LINE0 and EPOCH.
  auto without = [](FakeSpaceTrackObject object, const char* member) {
    object.omit_members.push_back(member);
    return object;
  };
  auto nulls = [](FakeSpaceTrackObject object) {
    object.tle_line0 = std::nullopt;
    object.epoch = std::nullopt;
    return object;
  };
  const std::string lines = std::string(R"("tle_line0": ")") + LINE0 + R"(", "tle_line1": ")" + LINE1 +
                            R"(", "tle_line2": ")" + LINE2 + R"(")";
  const std::string epoch = R"("epoch": "2024-07-25T06:00:00.123456")";
  // is_unknown is true only for the exact text "UNKNOWN", so "Unknown" and "UNKNOWN " count as
  // claimed. A null type prints as "null", a missing OBJECT_TYPE counts as "UNKNOWN", and missing
  // or null lines and epoch become "". An unknown object has its three blob lines replaced; a
  // claimed one keeps its lines and gets tested set to "skip".
  const struct {
    FakeSpaceTrackObject object;
    std::string result;
    std::string log_status;
    bool copies_lines;  // else: tested becomes "skip"
  } cases[] = {
      {object_of_type("UNKNOWN"),
       R"({"object_type": "UNKNOWN", "is_unknown": true, )" + lines + ", " + epoch + R"(, "error": false})",
       "still UNKNOWN", true},
      {object_of_type("PAYLOAD"),
       R"({"object_type": "PAYLOAD", "is_unknown": false, )" + lines + ", " + epoch + R"(, "error": false})",
       "now PAYLOAD (CLAIMED)", false},
      {object_of_type("Unknown"),
       R"({"object_type": "Unknown", "is_unknown": false, )" + lines + ", " + epoch + R"(, "error": false})",
       "now Unknown (CLAIMED)", false},
      {object_of_type("UNKNOWN "),
       R"({"object_type": "UNKNOWN ", "is_unknown": false, )" + lines + ", " + epoch + R"(, "error": false})",
       "now UNKNOWN  (CLAIMED)", false},
      {object_of_type(std::nullopt),
       R"({"object_type": "null", "is_unknown": false, )" + lines + ", " + epoch + R"(, "error": false})",
       "now null (CLAIMED)", false},
      {without(object_of_type("PAYLOAD"), "OBJECT_TYPE"),
       R"({"object_type": "UNKNOWN", "is_unknown": true, )" + lines + ", " + epoch + R"(, "error": false})",
       "still UNKNOWN", true},
      {without(object_of_type("UNKNOWN"), "TLE_LINE1"),
       std::string(R"({"object_type": "UNKNOWN", "is_unknown": true, "tle_line0": ")") + LINE0 +
           R"(", "tle_line1": "", "tle_line2": ")" + LINE2 + R"(", )" + epoch + R"(, "error": false})",
       "still UNKNOWN", true},
      {nulls(object_of_type("UNKNOWN")),
       std::string(R"({"object_type": "UNKNOWN", "is_unknown": true, "tle_line0": "", "tle_line1": ")") +
           LINE1 + R"(", "tle_line2": ")" + LINE2 + R"(", "epoch": "", "error": false})",
       "still UNKNOWN", true},
  };
  SpaceTrackClient client(clock_);
  for (const auto& c : cases) {
    service_.set_object("60001", c.object);
    log_.clear();
    json::Value blob = blob_object();
    const CheckResult result = client.refresh_tle_in_blob("60001", blob);
    // The result's members come out in a fixed order: object_type, is_unknown, the three lines,
    // epoch, then error.
    EXPECT_EQ(json::dump_line(result), c.result);

    json::Value expected_blob = blob_object();
    if (c.copies_lines) {
      expected_blob.set("TLE_LINE0", *result.find("tle_line0"));
      expected_blob.set("TLE_LINE1", *result.find("tle_line1"));
      expected_blob.set("TLE_LINE2", *result.find("tle_line2"));
    } else {
      expected_blob.set("tested", "skip");
    }
    EXPECT_EQ(json::dump_line(blob), json::dump_line(expected_blob));
    // The last info line has the form "NORAD <id>: still UNKNOWN (epoch: <epoch>)" or "now <type>
    // (CLAIMED)". With an empty epoch the parentheses hold nothing after "epoch: ".
    EXPECT_EQ(log_.texts(spdlog::level::info).back(),
              "NORAD 60001: " + c.log_status + " (epoch: " + result.find("epoch")->as_string() + ")");
  }
}

TEST_F(SpaceTrackClientTest, EmptyAnswersAndFailureStatusesGiveTheErrorFormAndLeaveTheObjectAlone) {
  // Status 200 with [], null, {} or "" is "no data" and logs a warning. Any other status, 204
  // included, logs "Query failed" as an error. Both give the error form, leave the blob unchanged
  // and log exactly one line at that level.
  const struct {
    FakeReply reply;
    spdlog::level::level_enum level;
    std::string line;
  } cases[] = {
      {FakeReply{200, "[]", "application/json", {}}, spdlog::level::warn, "No data returned for NORAD 60001"},
      {FakeReply{200, "null", "application/json", {}}, spdlog::level::warn,
       "No data returned for NORAD 60001"},
      {FakeReply{200, "{}", "application/json", {}}, spdlog::level::warn, "No data returned for NORAD 60001"},
      {FakeReply{200, "\"\"", "application/json", {}}, spdlog::level::warn,
       "No data returned for NORAD 60001"},
      {FakeReply{500, "[]", "application/json", {}}, spdlog::level::err,
       "Query failed for NORAD 60001: HTTP 500"},
      {FakeReply{204, "", "application/json", {}}, spdlog::level::err,
       "Query failed for NORAD 60001: HTTP 204"},
      {FakeReply{404, "<html/>", "text/html", {}}, spdlog::level::err,
       "Query failed for NORAD 60001: HTTP 404"},
  };
  SpaceTrackClient client(clock_);
  for (const auto& c : cases) {
    FakeSpaceTrackObject object = object_of_type("PAYLOAD");
    // reply overrides what the service sends for this id, so the record's own fields are not sent.
    object.reply = c.reply;
    service_.set_object("60001", object);
    log_.clear();
    json::Value blob = blob_object();
    EXPECT_EQ(json::dump_line(client.refresh_tle_in_blob("60001", blob)), ERROR_FORM) << c.reply.body;
    EXPECT_EQ(json::dump_line(blob), json::dump_line(blob_object()));
    EXPECT_EQ(log_.texts(c.level), std::vector<std::string>{c.line});
  }
}

TEST_F(SpaceTrackClientTest, RepliesThatAreNotAListOfRecordsMakeTheCheckFail) {
  SpaceTrackClient client(clock_);
  // Status 200 bodies that are not a list of records throw rather than give the error form. These
  // are HTML, a list of numbers, a list of lists, a single object and a bare number. A non-empty
  // object throws, whereas {} above counts as no data.
  for (const std::string body :
       {"<html>maintenance</html>", "[1]", "[[]]", R"({"OBJECT_TYPE": "UNKNOWN"})", "7"}) {
    FakeSpaceTrackObject object = object_of_type("UNKNOWN");
    object.reply = FakeReply{200, body, "application/json", {}};
    service_.set_object("60001", object);
    json::Value blob = blob_object();
    EXPECT_THROW(client.refresh_tle_in_blob("60001", blob), std::exception) << body;
    EXPECT_EQ(json::dump_line(blob), json::dump_line(blob_object()));
  }
}

TEST_F(SpaceTrackClientTest, TransportFailuresEscape) {
  SpaceTrackClient client(clock_);
  // With the service stopped the connection fails.
  service_.stop();
  json::Value blob = blob_object();
  // HttpTransportError escapes the call instead of becoming the error form, and the blob is left
  // unchanged.
  EXPECT_THROW(client.refresh_tle_in_blob("60001", blob), HttpTransportError);
  EXPECT_EQ(json::dump_line(blob), json::dump_line(blob_object()));
}

// ------------------------------------------------------------------------------------------------
// Request limits

TEST(RequestLimiterTest, HoldsThirtyPerRollingMinuteAndThreeHundredPerRollingHour) {
  LogCapture log("tle_auto.spacetrack");
  {
    // A burst: the 31st request waits until the first has left the minute.
    FakeClock clock;
    // In the burst, 30 acquires at t=0 fit. The 31st sleeps 60 s, until the first 30 have left the
    // minute. Those 30 are then 60 s old, so 29 more fit after the wait, and the 61st waits
    // another 60 s.
    RequestLimiter limiter(clock);
    for (int i = 0; i < 30; ++i) limiter.acquire();
    EXPECT_TRUE(clock.sleeps().empty());
    limiter.acquire();
    EXPECT_EQ(clock.sleeps(), std::vector<double>{60.0});
    for (int i = 0; i < 29; ++i) limiter.acquire();  // the minute starting at the wait's end
    EXPECT_EQ(clock.sleeps(), std::vector<double>{60.0});
    limiter.acquire();
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{60.0, 60.0}));
  }
  {
    // Spread out: one request a second; the 31st waits for the first to be 60 s old.
    FakeClock clock;
    RequestLimiter limiter(clock);
    // Requests are sent at 0 to 29 s and the clock ends at 30 s. The first left the minute at 60
    // s, so the wait is 60 - 30 = 30 s.
    for (int i = 0; i < 30; ++i) {
      limiter.acquire();
      clock.advance(1s);
    }
    EXPECT_NEAR(limiter.wait_needed().count(), 30.0, 1e-6);
    limiter.acquire();
    ASSERT_EQ(clock.sleeps().size(), 1u);
    EXPECT_NEAR(clock.sleeps()[0], 30.0, 1e-6);
  }
  {
    // Exactly 30 a minute never waits for the minute, but the 301st request waits for the hour.
    FakeClock clock;
    RequestLimiter limiter(clock);
    // Requests every 2 s, at 0, 2, … 598 s, put exactly 30 in each minute. At 600 s the hour holds
    // 300, and the first leaves it at 3600 s, so the wait is 3000 s.
    for (int i = 0; i < 300; ++i) {
      limiter.acquire();
      clock.advance(2s);
    }
    EXPECT_TRUE(clock.sleeps().empty());
    limiter.acquire();  // at 600 s; the first request left the hour at 3600 s
    ASSERT_EQ(clock.sleeps().size(), 1u);
    EXPECT_NEAR(clock.sleeps()[0], 3000.0, 1e-6);
    // After the wait the clock is at 3600 s and the 301st request is recorded. The request from 2
    // s leaves the hour at 3602 s, so one more needs 2 s.
    EXPECT_NEAR(limiter.wait_needed().count(), 2.0, 1e-6);  // the second request leaves at 3602 s
  }
  const auto infos = log.texts(spdlog::level::info);
  // Each wait logs one info line, with the seconds shown to one decimal.
  EXPECT_EQ(infos, (std::vector<std::string>{"Space-Track request limit reached, waiting 60.0 s",
                                             "Space-Track request limit reached, waiting 60.0 s",
                                             "Space-Track request limit reached, waiting 30.0 s",
                                             "Space-Track request limit reached, waiting 3000.0 s"}));
}

// Waiting for room for several requests (a check with its login) without sending any: the wait
// lasts until that many fit, and nothing is recorded, so the requests then go out without a wait.
TEST(RequestLimiterTest, RoomForSeveralRequestsIsWaitedForWithoutRecordingAny) {
  FakeClock clock;
  RequestLimiter limiter(clock);
  // Requests are sent at 0 to 28 s and the clock ends at 29 s.
  for (int i = 0; i < 29; ++i) {
    limiter.acquire();
    clock.advance(1s);
  }
  EXPECT_EQ(limiter.wait_needed(1).count(), 0.0);
  // One more fits among 29. Two need the request from 0 s to leave the minute at 60 s, a wait of
  // 31 s. Three also need the one from 1 s to leave at 61 s, a wait of 32 s.
  EXPECT_NEAR(limiter.wait_needed(2).count(), 31.0, 1e-6);  // the first of the 29 is 29 s old
  EXPECT_NEAR(limiter.wait_needed(3).count(), 32.0, 1e-6);
  // wait_until_free sleeps the 31 s but records nothing, so the two acquires that follow both fit
  // at 60 s: 28 remain plus 2 makes 30.
  limiter.wait_until_free(2);
  EXPECT_EQ(clock.sleeps().size(), 1u);
  EXPECT_NEAR(clock.sleeps()[0], 31.0, 1e-6);
  limiter.acquire();
  limiter.acquire();
  EXPECT_EQ(clock.sleeps().size(), 1u);            // both fitted
  EXPECT_GT(limiter.wait_needed(1).count(), 0.0);  // and were recorded: the minute is full again
}

TEST(RequestLimiterTest, AClockSetBackNeverMakesAWaitLongerThanTheWindow) {
  FakeClock clock;
  RequestLimiter limiter(clock);
  for (int i = 0; i < 30; ++i) limiter.acquire();
  // Moving the clock back 24 h leaves the 30 requests in the future.
  clock.set_now(clock.now() - std::chrono::hours(24));
  // The wait is capped at the 60 s window length rather than growing by the 24 h.
  EXPECT_LE(limiter.wait_needed().count(), 60.0);
}

// The interrupt (SIGINT, SIGTERM) ends a limiter wait at once: a plain one, and a watched one not
// only at the end of a slice.
TEST(RequestLimiterTest, TheInterruptEndsAWaitAtOnceWatchedOrNot) {
  // StillClock keeps now() fixed but sleeps in real time through interruptible_sleep, so the 31st
  // acquire would wait without end. The other thread calls request_interrupt after 300 ms. Took
  // between 250 ms and 1 s shows the wait ended at once, and for the watched case not at the end
  // of a slice.
  for (const bool watched : {false, true}) {
    // Time stands still, but sleeping is real and interruptible.
    class StillClock : public FakeClock {
     public:
      void sleep(Seconds duration) override { interruptible_sleep(duration); }
    } clock;
    RequestLimiter limiter(clock);
    for (int i = 0; i < 30; ++i) limiter.acquire();
    // The watch announces nothing and always asks to keep waiting, so only the interrupt can end
    // the wait.
    if (watched) limiter.set_watch(LimitWaitWatch{[](Seconds) {}, [] { return true; }});
    std::thread interrupter([] {
      std::this_thread::sleep_for(300ms);
      request_interrupt();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(limiter.acquire(), Interrupted) << "watched " << watched;
    const auto took = std::chrono::steady_clock::now() - start;
    interrupter.join();
    // The flag is reset only after the thread has joined, so the next iteration starts with no
    // interrupt set.
    clear_interrupt();
    EXPECT_GE(took, 250ms) << "watched " << watched;
    EXPECT_LT(took, 1s) << "watched " << watched;
  }
}

TEST(RequestLimiterTest, AWatchedWaitIsAnnouncedSlicedAndCalledOffByTheWatch) {
  LogCapture log("tle_auto.spacetrack");
  FakeClock clock;
  RequestLimiter limiter(clock);
  for (int i = 0; i < 300; ++i) {
    limiter.acquire();
    clock.advance(2s);
  }
  std::vector<double> announced;
  int asked = 0;
  bool keep = true;
  // The first callback is given the wait if it is announced. The second is asked whether to keep
  // waiting, and false abandons the wait.
  limiter.set_watch(LimitWaitWatch{[&](Seconds wait) { announced.push_back(wait.count()); },
                                   [&] {
                                     ++asked;
                                     return keep;
                                   }});
  // on_sleep runs as each slice is slept on the clock. At index 4, the fifth slice, the watch is
  // withdrawn.
  clock.on_sleep([&](std::size_t index, double) {
    if (index == 4) keep = false;  // withdrawn during the fifth slice
  });
  // The 3000 s wait is slept in 2 s slices, with the watch asked before each slice. Asks 1 to 5
  // say keep, the sixth says no, so acquire throws LimitWaitAbandoned after 10 s with six asks and
  // five sleeps.
  EXPECT_THROW(limiter.acquire(), LimitWaitAbandoned);
  EXPECT_EQ(announced, std::vector<double>{3000.0});
  EXPECT_EQ(clock.sleeps(), std::vector<double>(5, 2.0));
  EXPECT_EQ(asked, 6);
  // The abandoned request was not recorded, so 3000 - 10 = 2990 s remain.
  EXPECT_NEAR(limiter.wait_needed().count(), 2990.0, 1e-6);  // nothing was recorded
  EXPECT_TRUE(log.texts(spdlog::level::info).size() == 1 &&
              log.texts(spdlog::level::info)[0] ==
                  "Space-Track request wait called off, 2990 s before its end");

  // Resuming announces the 2990 s that remain and sleeps them as 1495 slices of 2 s.
  keep = true;
  clock.clear_sleeps();
  clock.on_sleep({});
  limiter.acquire();
  EXPECT_EQ(announced, (std::vector<double>{3000.0, 2990.0}));
  const auto sleeps = clock.sleeps();
  EXPECT_EQ(sleeps.size(), 1495u);
  EXPECT_NEAR(std::accumulate(sleeps.begin(), sleeps.end(), 0.0), 2990.0, 1e-6);
  EXPECT_DOUBLE_EQ(*std::max_element(sleeps.begin(), sleeps.end()), 2.0);
}

// Waits up to RequestLimiter::LONG_WAIT are not announced (only the process-log line), but the
// watch is still asked.
TEST(RequestLimiterTest, AShortWatchedWaitIsOnlyInTheProcessLog) {
  LogCapture log("tle_auto.spacetrack");
  FakeClock clock;
  RequestLimiter limiter(clock);
  // With 29 gaps of 1.9 s the 30 requests span 55.1 s, and the clock stays at 55.1 s after the
  // last one.
  for (int i = 0; i < 30; ++i) {
    limiter.acquire();
    clock.advance(std::chrono::milliseconds(i < 29 ? 1900 : 0));
  }
  // The 30 requests span 55.1 s: the next one waits 4.9 s.
  int announced = 0;
  int asked = 0;
  limiter.set_watch(LimitWaitWatch{[&](Seconds) { ++announced; }, [&] { return ++asked > 0; }});
  // The 4.9 s wait is sliced into 2, 2 and 0.9 s, with one ask before each slice. It is short, so
  // it is never announced, though the limit line is still logged.
  limiter.acquire();
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(asked, 3);
  ASSERT_EQ(clock.sleeps().size(), 3u);
  EXPECT_NEAR(clock.sleeps()[2], 0.9, 1e-6);
  EXPECT_EQ(log.texts(spdlog::level::info),
            std::vector<std::string>{"Space-Track request limit reached, waiting 4.9 s"});
}

TEST_F(SpaceTrackClientTest, TheClientCountsItsLoginAndQueriesAgainstTheLimits) {
  service_.set_object("60001", object_of_type("PAYLOAD"));
  SpaceTrackClient client(clock_);
  // The login and the first 29 queries make 30 requests at t=0, so the 30th query waits 60 s and
  // the last 5 fit after it.
  for (int i = 0; i < 35; ++i) client.check_object("60001");
  // The login and 29 queries fill the first minute; the 30th query waits for the next one.
  EXPECT_EQ(clock_.sleeps(), std::vector<double>{60.0});
  EXPECT_EQ(service_.login_count(), 1);
  EXPECT_EQ(service_.query_count(), 35);
  const auto infos = log_.texts(spdlog::level::info);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Space-Track request limit reached, waiting 60.0 s"), 1);

  // A renewed login after a 401 counts too.
  FakeClock clock;
  // A client on its own clock and without a ledger counts only its own requests. The one login and
  // 14 queries make 15 requests.
  SpaceTrackClient fresh(clock);
  for (int i = 0; i < 14; ++i) fresh.check_object("60001");  // 15 requests
  // Each of the next five checks sends a query that gets a 401, a login and a second query that
  // gets a 401, using up all ten failures. That makes 15 more requests, 30 in all, with no wait.
  service_.fail_next_queries(10, 401);
  for (int i = 0; i < 5; ++i) fresh.check_object("60001");  // 15 more: 401, login, 401 each
  EXPECT_TRUE(clock.sleeps().empty());
  // The 31st request within the minute waits the full 60 s.
  fresh.check_object("60001");  // request 31
  EXPECT_EQ(clock.sleeps(), std::vector<double>{60.0});
}

using testing::busiest;

// The service counts requests as they arrive. The login, the first request on a new connection,
// takes 20 s to arrive (a slow TLS accept); the queries after it arrive at once. On the service's
// clock (the fake clock, stamped as each request arrives) no minute holds more than 30 requests and
// no hour more than 300, with the limits kept in memory or through a ledger. (The ledger's writes
// are synced to disk, so its run stays within the minute's limit, and in its hour as well.)
TEST_F(SpaceTrackClientTest, NoMinuteOrHourOfArrivalsAtTheServiceHoldsMoreThanTheLimits) {
  // Without a ledger, 330 checks give 331 arrivals, and no hour may hold more than 300. With a
  // ledger, 32 checks give 33 arrivals that all fall within one hour.
  struct Case {
    bool with_ledger;
    int checks;
    std::size_t most_in_an_hour;
  };
  for (const Case c : {Case{false, 330, 300}, Case{true, 32, 33}}) {
    const bool with_ledger = c.with_ledger;
    FakeClock clock;
    FakeSpaceTrackService service(tls_);
    service.set_credentials("operator", PASSWORD);
    service.set_object("60001", object_of_type("PAYLOAD"));
    std::mutex mu;
    std::vector<TimePoint> arrivals;
    // The handler runs on the server's threads, so it stamps under the mutex. Returning Unhandled
    // lets normal routing answer the request.
    service.server().routes().set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu);
      // Only the first arrival, the login, is delayed 20 s. The check therefore covers arrival
      // times on the service's clock, not the times the client sent its requests.
      if (arrivals.empty()) clock.advance(20s);  // on its way
      arrivals.push_back(clock.now());
      return httplib::Server::HandlerResponse::Unhandled;
    });
    service.start();
    env_.set("SPACETRACK_BASE_URL", service.base_url());
    TempDir root;
    // nullopt keeps the limits in memory only; a path makes the client keep its requests in that
    // ledger file.
    SpaceTrackClient client(clock, with_ledger ? std::optional(root / ".spacetrack_requests") : std::nullopt);
    for (int i = 0; i < c.checks; ++i) client.check_object("60001");
    // The server stops before arrivals is read, so no handler appends to it during the checks
    // below.
    service.stop();

    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(c.checks) + 1);
    // The busiest 60 s window holds exactly 30 arrivals: full, but not over.
    EXPECT_EQ(busiest(arrivals, 60s), 30u) << "ledger " << with_ledger;
    EXPECT_EQ(busiest(arrivals, 3600s), c.most_in_an_hour) << "ledger " << with_ledger;
  }
}

// A client started again on the same request ledger (the daemon restarted) counts the requests
// of the one before it: its login and first query wait for the minute to pass.
TEST_F(SpaceTrackClientTest, AClientOnTheSameRequestLedgerCountsItsPredecessorsRequests) {
  // Both clients share clock_, which never moves on its own, so all of the predecessor's requests
  // carry the same time.
  service_.set_object("60001", object_of_type("PAYLOAD"));
  TempDir root;
  const auto ledger = root / "config" / ".spacetrack_requests";
  {
    // The login and 29 queries fill the minute, and are written to the ledger when sent.
    SpaceTrackClient before(clock_, ledger);
    for (int i = 0; i < 29; ++i) before.check_object("60001");  // the login and 29 queries
  }
  SpaceTrackClient after(clock_, ledger);
  // The next check needs a login and a query. The minute is already full from the ledger, so it
  // must wait the whole 60 s.
  EXPECT_DOUBLE_EQ(after.check_wait_needed().count(), 60.0);
  after.check_object("60001");
  EXPECT_EQ(clock_.sleeps(), std::vector<double>{60.0});
  // The new client has no session from the old one, so it logs in again.
  EXPECT_EQ(service_.login_count(), 2);
  EXPECT_EQ(service_.query_count(), 30);
  // 30 records from the first client and 2 from the second, each the length of the sample line.
  EXPECT_EQ(read_file(ledger).size(), 32u * std::string("1750000000.000\n").size());
}

// ------------------------------------------------------------------------------------------------
// Secrets

TEST_F(SpaceTrackClientTest, NoSecretAppearsInALogLineOrAnErrorMessage) {
  std::vector<std::string> messages;
  // Runs an action and keeps the message of any exception it throws, so the checks below can be
  // searched for secrets.
  auto attempt = [&messages](auto&& action) {
    try {
      action();
    } catch (const std::exception& e) {
      messages.emplace_back(e.what());
    }
  };
  service_.set_object("60001", object_of_type("UNKNOWN"));
  SpaceTrackClient client(clock_);
  attempt([&] { client.check_object("60001"); });
  // Forces the 401, login and repeated query path, which logs in a second time and issues a second
  // cookie.
  service_.expire_sessions();
  attempt([&] { client.check_object("60001"); });
  // Two 401s in a row give the error form without throwing, so this adds no message.
  service_.fail_next_queries(2, 401);
  attempt([&] { client.check_object("60001"); });
  FakeSpaceTrackObject broken = object_of_type("UNKNOWN");
  // A body that is not JSON throws; this is the first of the four messages.
  broken.reply = FakeReply{200, "not json", "text/plain", {}};
  service_.set_object("60002", broken);
  attempt([&] { client.check_object("60002"); });
  {
    // Built while the environment still holds PASSWORD. The service then expects "changed", so the
    // login is refused (message 2), and the 500 login reply that follows gives message 3.
    SpaceTrackClient refused(clock_);
    service_.set_credentials("operator", "changed");
    attempt([&] { refused.check_object("60001"); });
    service_.set_login_reply(FakeReply{500, "error", "text/plain", {}});
    attempt([&] { refused.check_object("60001"); });
  }
  service_.stop();
  {
    // Its check against the stopped service fails in transport, giving message 4.
    SpaceTrackClient unreachable(clock_);
    attempt([&] { unreachable.check_object("60001"); });
  }
  EXPECT_EQ(messages.size(), 4u);

  // "s3cr3t" also catches a partial leak of the password. Every cookie the service issued counts
  // as a secret too.
  std::vector<std::string> secrets = {PASSWORD, "s3cr3t", "s3cr3t+p%40ss%26w%3Drd"};
  for (const auto& cookie : service_.issued_cookies()) secrets.push_back(cookie);
  // Three fixed strings plus at least the two cookies issued before and after the expiry.
  ASSERT_GE(secrets.size(), 5u);
  std::vector<std::string> written = messages;
  // Every captured log line is searched as well as every error message, and the next assertion
  // makes sure the log is not empty.
  for (const auto& line : log_.lines()) written.push_back(line.text);
  ASSERT_FALSE(log_.lines().empty());
  for (const auto& text : written) {
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tle
