#include "platform/http_session.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/build_config.hpp"
#include "platform/clock.hpp"

namespace tle {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpTransportError("libcurl could not be initialised");
    }
  });
}

// An environment variable that is set and not empty.
const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin &&
         (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n')) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_escaped(unsigned char c, std::string& out) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0x0F];
}

enum class Space { kEscaped, kPlus };

// Unreserved characters stay, everything else becomes %XX; in form encoding the space becomes "+".
std::string escape(const std::string& text, Space space) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else if (c == ' ' && space == Space::kPlus) {
      out += '+';
    } else {
      append_escaped(c, out);
    }
  }
  return out;
}

}  // namespace

// How often a transfer in progress looks at the interrupt flag. The signal handler cannot wake
// libcurl's poll, and libcurl's progress callback runs only about once a second while a transfer
// waits, so the transfer is driven here in short polls.
constexpr int INTERRUPT_POLL_MS = 20;

struct HttpSession::Impl {
  // The multi handle owns the connection cache; the easy handle is added to it for each transfer
  // and keeps the cookies and options. Declared first so that it goes last.
  MultiHandle multi;
  CurlHandle curl;
  HttpHeaders default_headers;
  std::chrono::milliseconds connect_timeout = HTTP_CONNECT_TIMEOUT;
  std::chrono::milliseconds request_timeout = HTTP_REQUEST_TIMEOUT;
  std::size_t max_body = HTTP_MAX_BODY_BYTES;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Filled by the callbacks during one transfer.
  HttpResponse* response = nullptr;
  bool body_too_large = false;
  bool reply_started = false;  // a byte of the reply (status line, header or body) arrived

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t n = size * count;
    self->reply_started = true;
    if (self->max_body != 0 && n > self->max_body - std::min(self->max_body, self->response->body.size())) {
      self->body_too_large = true;
      return 0;  // anything but n makes libcurl abandon the transfer
    }
    self->response->body.append(data, n);
    return n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::string_view line(data, size * count);
    self->reply_started = true;
    if (line.substr(0, 5) == "HTTP/") {
      // A new reply begins (an interim 1xx reply came before): keep only the final reply's headers.
      self->response->headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      self->response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * count;
  }

  static int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return interrupt_requested() ? 1 : 0;
  }

  // Runs the prepared transfer to its end; CURLE_ABORTED_BY_CALLBACK when the interrupt came.
  CURLcode run_transfer() {
    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, curl.get()) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl.get()) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (interrupt_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (curl_multi_poll(m, nullptr, 0, INTERRUPT_POLL_MS, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    curl_multi_remove_handle(m, curl.get());  // a finished connection stays in the multi's cache
    return result;
  }
};

namespace {

// Whether a failed transfer may be sent once more on a new connection: it ran on a kept connection
// (libcurl opened none for it), no byte of the reply had arrived, and the failure is one of a
// connection the server had already closed (a send or receive error, nothing received). A
// time-out is not: the server may be working on the request. libcurl re-sends such a request on
// its own, but counts those re-sends over the life of the handle and gives up for good after five
// ("Connection died, tried 5 times before giving up"): after hours of running, every request after
// an idle pause would fail.
//
// This holds for a POST too. A server that closed the connection while idle never read the
// request; one that read it and then died before its first reply byte may have carried it out.
// The requests this session carries for the daemon are safe to repeat in that rare case: a
// login, a TLE set (the same TLE set twice) and a push of the TLE the MCS holds (pushed twice).
bool resend_on_new_connection(CURLcode rc, bool reply_started, long connects_made) {
  if (reply_started || connects_made != 0) return false;
  return rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
}

}  // namespace

std::chrono::seconds http_request_timeout_setting() {
  const char* value = env_value(HTTP_REQUEST_TIMEOUT_VARIABLE);
  if (value == nullptr) return HTTP_REQUEST_TIMEOUT;
  const std::string_view text(value);
  long long seconds = 0;
  const bool digits =
      text.size() <= 4 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    for (char c : text) seconds = seconds * 10 + (c - '0');
  }
  if (!digits || seconds < 1 || seconds > HTTP_REQUEST_TIMEOUT_MAX.count()) {
    throw std::invalid_argument(
        std::string(HTTP_REQUEST_TIMEOUT_VARIABLE) + " must be a whole number of seconds from 1 to " +
        std::to_string(HTTP_REQUEST_TIMEOUT_MAX.count()) + ", not \"" + std::string(text) + "\"");
  }
  return std::chrono::seconds(seconds);
}

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
  impl_->request_timeout = http_request_timeout_setting();
  global_init_once();
  impl_->multi.reset(curl_multi_init());
  impl_->curl.reset(curl_easy_init());
  if (!impl_->multi || !impl_->curl) throw HttpTransportError("libcurl could not create a transfer handle");
  CURL* c = impl_->curl.get();

  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine, nothing read from disk
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tle-automation/" TLE_VERSION);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->error_buffer);
  // A kept connection is used again only while younger than the usual idle time-outs of servers,
  // so that a request after a pause rarely meets a connection the server has closed meanwhile.
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(HTTP_KEPT_CONNECTION_MAX_IDLE.count()));
  curl_easy_setopt(c, CURLOPT_MAXLIFETIME_CONN, static_cast<long>(HTTP_KEPT_CONNECTION_MAX_LIFE.count()));

  // libcurl leaves these variables to its command-line tool; operators with a private CA expect
  // them to work here too.
  if (const char* file = env_value("SSL_CERT_FILE")) {
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  } else if (const char* bundle = env_value("CURL_CA_BUNDLE")) {
    curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
  }
  if (const char* dir = env_value("SSL_CERT_DIR")) {
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  }

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, impl_.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, impl_.get());
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, impl_.get());
}

HttpSession::~HttpSession() = default;

void HttpSession::set_default_header(std::string name, std::string value) {
  for (auto& [existing, old_value] : impl_->default_headers) {
    if (iequals(existing, name)) {
      old_value = std::move(value);
      return;
    }
  }
  impl_->default_headers.emplace_back(std::move(name), std::move(value));
}

void HttpSession::set_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds request) {
  impl_->connect_timeout = connect;
  impl_->request_timeout = request;
}

void HttpSession::set_max_body_size(std::size_t bytes) {
  impl_->max_body = bytes;
}

HttpResponse HttpSession::get(const std::string& url, const QueryParams& query) {
  if (query.empty()) return perform("GET", url, nullptr, nullptr);
  const char separator = url.find('?') == std::string::npos ? '?' : '&';
  return perform("GET", url + separator + form_encode(query), nullptr, nullptr);
}

HttpResponse HttpSession::post_json(const std::string& url, const std::string& json_body) {
  return perform("POST", url, &json_body, "application/json");
}

HttpResponse HttpSession::post_form(const std::string& url, const QueryParams& fields) {
  const std::string body = form_encode(fields);
  return perform("POST", url, &body, "application/x-www-form-urlencoded");
}

std::string HttpSession::form_encode(const QueryParams& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += escape(name, Space::kPlus);
    out += '=';
    out += escape(value, Space::kPlus);
  }
  return out;
}

std::string HttpSession::percent_encode(const std::string& text) {
  return escape(text, Space::kEscaped);
}

HttpResponse HttpSession::perform(const std::string& method, const std::string& url, const std::string* body,
                                  const char* content_type) {
  throw_if_interrupted();
  CURL* c = impl_->curl.get();

  // Header list: the defaults, with the request's own Content-Type in place of a default one, and
  // an empty Expect so that a larger body is sent at once instead of after a 100-continue wait.
  HeaderList headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) throw HttpTransportError("out of memory building the request headers");
    if (!headers) headers.reset(grown);  // later appends return the same head
  };
  for (const auto& [name, value] : impl_->default_headers) {
    if (content_type != nullptr && iequals(name, "Content-Type")) continue;
    add_header(name + ": " + value);
  }
  if (content_type != nullptr) add_header(std::string("Content-Type: ") + content_type);
  add_header("Expect:");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->request_timeout.count()));
  // A reply that announces a larger body is refused before any of it is read; one that does not
  // announce its length is stopped by the body callback.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(impl_->max_body));
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  HttpResponse response;
  impl_->response = &response;
  CURLcode rc = CURLE_OK;
  for (int attempt = 1;; ++attempt) {
    impl_->error_buffer[0] = '\0';
    impl_->body_too_large = false;
    impl_->reply_started = false;
    rc = impl_->run_transfer();
    long connects_made = 0;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects_made);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 0L);
    if (attempt > 1 || rc == CURLE_OK || interrupt_requested() ||
        !resend_on_new_connection(rc, impl_->reply_started, connects_made)) {
      break;
    }
    response = HttpResponse{};
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  }
  impl_->response = nullptr;
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

  if (rc == CURLE_ABORTED_BY_CALLBACK && interrupt_requested()) throw Interrupted();
  if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && impl_->body_too_large)) {
    throw HttpTransportError(method + " " + url + " failed: the reply body is larger than the limit of " +
                             std::to_string(impl_->max_body) + " bytes");
  }
  if (rc != CURLE_OK) {
    const std::string detail =
        impl_->error_buffer[0] != '\0' ? std::string(impl_->error_buffer) : curl_easy_strerror(rc);
    throw HttpTransportError(method + " " + url + " failed: " + detail);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace tle
