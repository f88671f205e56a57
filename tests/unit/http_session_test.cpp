// The HTTP session against real HTTPS servers on 127.0.0.1 with a CA made for the test.
#include "platform/http_session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "fakes/https_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/clock.hpp"
#include "support/helpers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::HttpsServer;
using testing::RecordedRequest;
using testing::TempDir;
using testing::TlsFiles;

using testing::ScopedEnv;

// A TCP listener on 127.0.0.1 that never accepts: connections complete in the kernel's backlog and
// then nothing is ever said, so a TLS handshake stalls.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot open a listening socket");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using testing::closed_port;

// OpenSSL's hashed-directory form of a CA certificate: a copy named <subject hash>.0.
void write_hashed_ca_dir(const std::filesystem::path& ca_cert, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::FILE* in = std::fopen(ca_cert.c_str(), "r");
  ASSERT_NE(in, nullptr);
  X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  ASSERT_NE(cert, nullptr);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  std::filesystem::copy_file(ca_cert, dir / name);
}

struct Seen {
  RecordedRequest request;
  int remote_port = 0;
};

class HttpSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    tls_ = testing::make_test_certificates(dir_->path() / "trusted");
    testing::TestCaOptions other;
    other.ca_name = "some other CA";
    untrusted_ = testing::make_test_certificates(dir_->path() / "untrusted", other);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    env_.set("SSL_CERT_FILE", tls_.ca_cert.string());
    env_.unset("CURL_CA_BUNDLE");
    env_.unset("SSL_CERT_DIR");
    server_ = start_server(tls_);
  }

  void TearDown() override { clear_interrupt(); }

  std::unique_ptr<HttpsServer> start_server(const TlsFiles& tls) {
    auto server = std::make_unique<HttpsServer>(tls);
    HttpsServer* raw = server.get();
    auto handler = [this, raw](const httplib::Request& req, httplib::Response& res) {
      Seen seen{testing::record_request(req), req.remote_port};
      FakeReply reply{200, "ok", "text/plain", {}};
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(seen);
        if (auto it = replies_.find(seen.request.path); it != replies_.end()) reply = it->second;
      }
      if (seen.request.path == "/set-cookie") res.set_header("Set-Cookie", "session=abc123; Path=/");
      if (seen.request.path == "/redirect") res.set_header("Location", "/elsewhere");
      res.set_header("X-Served-By", "fake");
      raw->reply(res, reply);
    };
    server->routes().Get(".*", handler);
    server->routes().Post(".*", handler);
    server->start();
    return server;
  }

  void program(const std::string& path, FakeReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[path] = std::move(reply);
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::string url(const std::string& path) const { return server_->base_url() + path; }

  static TempDir* dir_;
  static TlsFiles tls_;
  static TlsFiles untrusted_;
  ScopedEnv env_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, FakeReply> replies_;
  std::unique_ptr<HttpsServer> server_;
};

TempDir* HttpSessionTest::dir_ = nullptr;
TlsFiles HttpSessionTest::tls_;
TlsFiles HttpSessionTest::untrusted_;

// ------------------------------------------------------------------------------------------------
// Encodings

TEST(HttpEncoding, FormEncodingFollowsWwwFormUrlencoded) {
  const struct {
    QueryParams fields;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{{"satellite_serial", "SAT-001"}}, "satellite_serial=SAT-001"},
      {{{"identity", "a user@example.org"}, {"password", "p&ss=w+rd/%"}},
       "identity=a+user%40example.org&password=p%26ss%3Dw%2Brd%2F%25"},
      {{{"k", "caf\xC3\xA9 ~._-"}}, "k=caf%C3%A9+~._-"},
      {{{"", ""}}, "="},
      {{{"line", "a\nb"}}, "line=a%0Ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpSession::form_encode(c.fields), c.expected);
}

TEST(HttpEncoding, PercentEncodingKeepsOnlyUnreservedCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"25544", "25544"},
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"1 2", "1%202"},
      {"../x?y#z", "..%2Fx%3Fy%23z"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HttpSession::percent_encode(in), out) << in;
}

// ------------------------------------------------------------------------------------------------
// Requests as the server receives them

TEST_F(HttpSessionTest, GetSendsQueryDefaultHeadersAndReturnsTheReply) {
  program("/api/x", FakeReply{200, "{\"a\": \"caf\xC3\xA9\"}", "application/json", {}});
  HttpSession session;
  session.set_default_header("Accept", "application/json");
  session.set_default_header("Content-Type", "application/json");
  const HttpResponse reply = session.get(url("/api/x"), {{"satellite_serial", "SAT 1/2"}, {"b", "&"}});

  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"a\": \"caf\xC3\xA9\"}");
  bool saw_header = false;
  for (const auto& [name, value] : reply.headers) saw_header |= (name == "X-Served-By" && value == "fake");
  EXPECT_TRUE(saw_header);

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& got = requests[0].request;
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.path, "/api/x");
  EXPECT_EQ(got.query, "satellite_serial=SAT+1%2F2&b=%26");
  EXPECT_EQ(got.header("Accept"), "application/json");
  EXPECT_EQ(got.header("Content-Type"), "application/json");  // even without a body
  EXPECT_TRUE(got.body.empty());
}

TEST_F(HttpSessionTest, PostBodiesArriveByteForByteWithTheirContentType) {
  HttpSession session;
  session.set_default_header("Content-Type", "application/json");
  session.set_default_header("Accept", "application/json");
  const std::string json_body = "{\"tle\": \"0 SAT\\n1 ...\", \"name\": \"caf\xC3\xA9\"}";
  std::string large_body = "{\"pad\": \"" + std::string(5000, 'x') + "\"}";
  session.post_json(url("/json"), json_body);
  session.post_json(url("/large"), large_body);
  session.post_form(url("/form"), {{"identity", "u@x"}, {"password", "a b&c"}});

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].request.method, "POST");
  EXPECT_EQ(requests[0].request.body, json_body);
  EXPECT_EQ(requests[0].request.header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].request.body, large_body);
  EXPECT_EQ(requests[2].request.body, "identity=u%40x&password=a+b%26c");
  // The request's own Content-Type replaces the default one instead of doubling it.
  EXPECT_EQ(requests[2].request.header("Content-Type"), "application/x-www-form-urlencoded");
  int content_types = 0;
  for (const auto& [name, value] : requests[2].request.headers) content_types += (name == "Content-Type");
  EXPECT_EQ(content_types, 1);
  EXPECT_EQ(requests[2].request.header("Accept"), "application/json");
}

TEST_F(HttpSessionTest, StatusesAndBodiesOfEveryKindAreReturnedNotThrown) {
  const std::vector<FakeReply> replies = {
      {200, "", "text/plain", {}},
      {201, "{\"created\": true}", "application/json", {}},
      {204, "", "text/plain", {}},
      {404, "<html>nope</html>", "text/html", {}},
      {500, std::string("bin\0ary\xFF", 8), "application/octet-stream", {}},
  };
  HttpSession session;
  for (const auto& reply : replies) {
    program("/status", reply);
    const HttpResponse got = session.get(url("/status"));
    EXPECT_EQ(got.status, reply.status);
    EXPECT_EQ(got.body, reply.body);
  }
}

TEST_F(HttpSessionTest, CookiesSetByTheServerAreSentBackAndConnectionsAreKept) {
  HttpSession session;
  session.get(url("/set-cookie"));
  session.get(url("/after"));
  session.post_json(url("/after"), "{}");

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].request.has_header("Cookie"));
  EXPECT_EQ(requests[1].request.header("Cookie"), "session=abc123");
  EXPECT_EQ(requests[2].request.header("Cookie"), "session=abc123");
  // One connection for all three requests.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  EXPECT_EQ(requests[1].remote_port, requests[2].remote_port);

  // Cookies belong to the session: a second session starts without them.
  HttpSession other;
  other.get(url("/fresh"));
  EXPECT_FALSE(seen().back().request.has_header("Cookie"));
}

TEST_F(HttpSessionTest, RedirectsAreReturnedNotFollowed) {
  program("/redirect", FakeReply{302, "moved", "text/plain", {}});
  HttpSession session;
  const HttpResponse got = session.get(url("/redirect"));
  EXPECT_EQ(got.status, 302);
  ASSERT_EQ(seen().size(), 1u);
}

// ------------------------------------------------------------------------------------------------
// Transport failures

TEST_F(HttpSessionTest, UntrustedOrMismatchedCertificatesAreTransportFailures) {
  auto untrusted_server = start_server(untrusted_);
  const std::string localhost_url = "https://localhost:" + std::to_string(server_->port()) + "/x";

  HttpSession session;
  try {
    session.get(untrusted_server->base_url() + "/x");
    FAIL() << "a certificate from an unknown CA was accepted";
  } catch (const HttpTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  try {
    session.get(localhost_url);  // the certificate names 127.0.0.1 only
    FAIL() << "a certificate for another name was accepted";
  } catch (const HttpTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("subject name"), std::string::npos) << e.what();
  }
  // No request got through to either handler, and the session still works with a good server.
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(session.get(url("/ok")).status, 200);
}

TEST_F(HttpSessionTest, CaBundleComesFromSslCertFileThenCurlCaBundleAndDirectoryFromSslCertDir) {
  const auto hashed = dir_->path() / ("hashed-" + std::to_string(server_->port()));
  write_hashed_ca_dir(tls_.ca_cert, hashed);
  const std::string good = tls_.ca_cert.string();
  const std::string bad = untrusted_.ca_cert.string();
  const struct {
    std::optional<std::string> cert_file, ca_bundle, cert_dir;
    bool trusted;
  } cases[] = {
      {good, std::nullopt, std::nullopt, true},
      {std::nullopt, good, std::nullopt, true},
      {good, bad, std::nullopt, true},              // SSL_CERT_FILE wins
      {bad, good, std::nullopt, false},             // SSL_CERT_FILE wins
      {std::string(""), good, std::nullopt, true},  // an empty variable counts as unset
      {bad, std::nullopt, hashed.string(), true},
      {std::nullopt, std::nullopt, std::nullopt, false},  // the system store knows no test CA
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    c.cert_file ? env.set("SSL_CERT_FILE", *c.cert_file) : env.unset("SSL_CERT_FILE");
    c.ca_bundle ? env.set("CURL_CA_BUNDLE", *c.ca_bundle) : env.unset("CURL_CA_BUNDLE");
    c.cert_dir ? env.set("SSL_CERT_DIR", *c.cert_dir) : env.unset("SSL_CERT_DIR");
    HttpSession session;
    bool ok = true;
    try {
      session.get(url("/ca"));
    } catch (const HttpTransportError&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.trusted) << "SSL_CERT_FILE=" << c.cert_file.value_or("-")
                             << " CURL_CA_BUNDLE=" << c.ca_bundle.value_or("-")
                             << " SSL_CERT_DIR=" << c.cert_dir.value_or("-");
  }
}

TEST_F(HttpSessionTest, RefusedConnectionIsATransportFailureNamingTheUrl) {
  HttpSession session;
  const std::string target = "https://127.0.0.1:" + std::to_string(closed_port()) + "/api";
  try {
    session.get(target);
    FAIL() << "no error for a refused connection";
  } catch (const HttpTransportError& e) {
    EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
  }
}

// The operator's request time-out: whole seconds within range, the default where unset; any other
// value is refused by name, never taken for something else.
TEST(HttpRequestTimeoutSetting, WholeSecondsInRangeOrTheDefault) {
  ScopedEnv env;
  env.unset("TLE_HTTP_REQUEST_TIMEOUT");
  EXPECT_EQ(http_request_timeout_setting(), HTTP_REQUEST_TIMEOUT);
  const std::vector<std::pair<std::string, long long>> good = {
      {"", 60}, {"1", 1}, {"5", 5}, {"0090", 90}, {"3600", 3600}};
  for (const auto& [text, seconds] : good) {
    env.set("TLE_HTTP_REQUEST_TIMEOUT", text);
    EXPECT_EQ(http_request_timeout_setting(), std::chrono::seconds(seconds)) << text;
  }
  for (const char* bad : {"0", "3601", "-5", "+5", "5s", " 5", "1.5", "abc", "99999"}) {
    env.set("TLE_HTTP_REQUEST_TIMEOUT", bad);
    try {
      http_request_timeout_setting();
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("TLE_HTTP_REQUEST_TIMEOUT must be a whole number of seconds "
                            "from 1 to 3600, not \"") +
                    bad + "\"");
    }
  }
}

// A session takes the setting over: the stalled request ends after it, not after the default.
TEST_F(HttpSessionTest, RequestTimeOutSettingAppliesToEverySession) {
  program("/slow", FakeReply{200, "late", "text/plain", 5s});
  ScopedEnv env;
  env.set("TLE_HTTP_REQUEST_TIMEOUT", "1");
  HttpSession session;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(session.get(url("/slow")), HttpTransportError);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

TEST_F(HttpSessionTest, RequestTimeOutIsATransportFailure) {
  program("/slow", FakeReply{200, "late", "text/plain", 5s});
  HttpSession session;
  session.set_timeouts(1000ms, 300ms);
  const auto start = std::chrono::steady_clock::now();
  try {
    session.get(url("/slow"));
    FAIL() << "no time-out";
  } catch (const HttpTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
}

// ------------------------------------------------------------------------------------------------
// Reply size

// Serves /announced/<n> (n bytes with Content-Length) and /chunked/<n> (n bytes in chunks, length
// not announced), produced as they are sent.
class BodyServer {
 public:
  explicit BodyServer(const TlsFiles& tls) : server_(tls) {
    server_.routes().Get(R"(/announced/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t n = std::stoull(req.matches[1]);
      res.set_content_provider(n, "text/plain",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::string block(std::min<std::size_t>(length, 65536),
                                                         static_cast<char>('a' + offset % 26));
                                 return sink.write(block.data(), block.size());
                               });
    });
    server_.routes().Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t n = std::stoull(req.matches[1]);
      res.set_chunked_content_provider("text/plain", [n](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= n) {
          sink.done();
          return true;
        }
        const std::string block(std::min<std::size_t>(n - offset, 65536), 'c');
        return sink.write(block.data(), block.size());
      });
    });
    server_.start();
  }
  std::string url(const std::string& kind, std::size_t bytes) const {
    return server_.base_url() + "/" + kind + "/" + std::to_string(bytes);
  }

 private:
  HttpsServer server_;
};

TEST_F(HttpSessionTest, ReplyBodyPastTheLimitIsATransportFailureAndTheSessionGoesOn) {
  BodyServer bodies(tls_);
  constexpr std::size_t kLimit = 1u << 20;
  HttpSession session;
  session.set_max_body_size(kLimit);
  for (const char* kind : {"announced", "chunked"}) {
    EXPECT_EQ(session.get(bodies.url(kind, kLimit)).body.size(), kLimit) << kind;
    const std::string target = bodies.url(kind, kLimit + 1);
    try {
      session.get(target);
      ADD_FAILURE() << kind << ": a body past the limit was accepted";
    } catch (const HttpTransportError& e) {
      EXPECT_EQ(std::string(e.what()),
                "GET " + target + " failed: the reply body is larger than the limit of 1048576 bytes");
    }
    EXPECT_EQ(session.get(url("/after")).body, "ok") << kind;
  }
  session.set_max_body_size(0);  // no limit
  EXPECT_EQ(session.get(bodies.url("chunked", 3 * kLimit)).body.size(), 3 * kLimit);
}

TEST_F(HttpSessionTest, ByDefaultARepliesBodyMayReach64MiBAndNoMore) {
  BodyServer bodies(tls_);
  HttpSession session;
  const std::size_t limit = 64u << 20;
  EXPECT_THROW(session.get(bodies.url("announced", limit + 1)), HttpTransportError);
  EXPECT_EQ(session.get(bodies.url("announced", limit)).body.size(), limit);
}

// ------------------------------------------------------------------------------------------------
// Kept connections that the server closed

// The look-alike closes a connection after 1 s without a request (its keep-alive time-out). A
// request sent on such a connection after a longer pause fails before any byte of the reply; the
// session sends it once more on a new connection. Six pauses: libcurl's own silent re-send gives up
// after five on one handle, which is how the failure first showed after some hours of running.
TEST_F(HttpSessionTest, RequestsAfterTheServerClosedTheIdleConnectionGoThroughAndArriveOnce) {
  HttpSession session;
  ASSERT_EQ(session.get(url("/warm-up")).status, 200);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(1200ms);
    const std::string path = "/after-idle-" + std::to_string(i);
    const HttpResponse reply = (i % 2 == 0)
                                   ? session.get(url(path))
                                   : session.post_json(url(path), "{\"n\": " + std::to_string(i) + "}");
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, "ok") << path;
  }
  std::map<std::string, int> arrivals;
  for (const Seen& s : seen()) ++arrivals[s.request.method + " " + s.request.path];
  EXPECT_EQ(arrivals.size(), 7u);
  for (const auto& [request, count] : arrivals) EXPECT_EQ(count, 1) << request;
}

// A request that got part of its reply, that timed out, or that failed on a connection opened for
// it is never sent again: the server may have carried it out.
TEST_F(HttpSessionTest, FailuresAfterTheReplyBeganOrOnANewConnectionAreNotSentAgain) {
  std::mutex mu;
  std::map<std::string, int> arrivals;
  HttpsServer server(tls_);
  auto count = [&](const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    ++arrivals[req.method + " " + req.path];
  };
  auto partial = [&](const httplib::Request& req, httplib::Response& res) {
    count(req);
    // Announces 1000 bytes, sends 100 and drops the connection.
    res.set_content_provider(1000, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      const std::string block(100, 'p');
      sink.write(block.data(), block.size());
      return false;
    });
  };
  auto slow = [&](const httplib::Request& req, httplib::Response& res) {
    count(req);
    server.reply(res, FakeReply{200, "late", "text/plain", 2s});
  };
  auto fine = [&](const httplib::Request& req, httplib::Response& res) {
    count(req);
    res.set_content("ok", "text/plain");
  };
  server.routes().Get("/partial", partial);
  server.routes().Post("/partial", partial);
  server.routes().Get("/slow", slow);
  server.routes().Post("/slow", slow);
  server.routes().Get("/fine", fine);
  server.start();

  for (const char* method : {"GET", "POST"}) {
    for (const char* path : {"/partial", "/slow"}) {
      HttpSession session;
      session.set_timeouts(1000ms, 300ms);
      ASSERT_EQ(session.get(server.base_url() + "/fine").status, 200);  // the connection is kept
      const std::string target = server.base_url() + path;
      if (std::string(method) == "GET") {
        EXPECT_THROW(session.get(target), HttpTransportError) << method << " " << path;
      } else {
        EXPECT_THROW(session.post_json(target, "{}"), HttpTransportError) << method << " " << path;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string request : {"GET /partial", "POST /partial", "GET /slow", "POST /slow"}) {
      EXPECT_EQ(arrivals[request], 1) << request;
    }
  }

  // A server that accepts and drops every connection at once: one connection per request.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::thread dropper([&] {
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        const int conn = ::accept(fd, nullptr, nullptr);
        if (conn >= 0) {
          ++accepted;
          ::close(conn);
        }
      }
    }
  });
  HttpSession session;
  const std::string dropping = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  EXPECT_THROW(session.post_json(dropping, "{}"), HttpTransportError);
  EXPECT_EQ(accepted.load(), 1);
  done = true;
  dropper.join();
  ::close(fd);
}

// ------------------------------------------------------------------------------------------------
// Interrupt

TEST_F(HttpSessionTest, InterruptAbortsAStalledTransferQuickly) {
  program("/slow", FakeReply{200, "late", "text/plain", 10s});
  SilentListener silent;
  const std::string stalled_reply = url("/slow");
  const std::string stalled_handshake = silent.url();
  for (const std::string& target : {stalled_reply, stalled_handshake}) {
    clear_interrupt();
    HttpSession session;
    std::chrono::steady_clock::time_point raised;
    std::thread interrupter([&raised] {
      std::this_thread::sleep_for(300ms);
      raised = std::chrono::steady_clock::now();
      request_interrupt();
    });
    bool interrupted = false;
    try {
      session.get(target);
    } catch (const Interrupted&) {
      interrupted = true;
    }
    const auto ended = std::chrono::steady_clock::now();
    interrupter.join();
    EXPECT_TRUE(interrupted) << target;
    EXPECT_LT(ended - raised, 200ms) << target;
  }
  clear_interrupt();
}

TEST_F(HttpSessionTest, NoRequestIsSentOnceTheInterruptIsRaised) {
  HttpSession session;
  request_interrupt();
  EXPECT_THROW(session.get(url("/never")), Interrupted);
  EXPECT_THROW(session.post_form(url("/never"), {{"a", "b"}}), Interrupted);
  clear_interrupt();
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(session.get(url("/after")).status, 200);
}

}  // namespace
}  // namespace tle
