#include "fakes/https_server.hpp"

#include <cctype>
#include <stdexcept>

namespace tle::testing {
namespace {

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
  for (const auto& entry : headers) {
    if (iequals(entry.first, name)) return true;
  }
  return false;
}

RecordedRequest record_request(const httplib::Request& request) {
  RecordedRequest record;
  record.method = request.method;
  const auto question = request.target.find('?');
  record.path = request.target.substr(0, question);
  if (question != std::string::npos) record.query = request.target.substr(question + 1);
  for (const auto& [name, value] : request.headers) record.headers.emplace_back(name, value);
  record.body = request.body;
  return record;
}

HttpsServer::HttpsServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())) {
  if (!server_->is_valid()) {
    throw std::runtime_error("HTTPS server: cannot use " + cert_file.string() + " and " + key_file.string());
  }
  server_->set_tcp_nodelay(true);
  // An idle kept connection holds a worker until this passes; keep stopping quick.
  server_->set_keep_alive_timeout(1);
}

HttpsServer::~HttpsServer() {
  stop();
}

void HttpsServer::start(const std::string& host, int port) {
  if (thread_.joinable()) throw std::runtime_error("HTTPS server already started");
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }
  host_ = host;
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) throw std::runtime_error("HTTPS server: cannot bind " + host);
  } else {
    if (!server_->bind_to_port(host, port)) {
      throw std::runtime_error("HTTPS server: cannot bind " + host + ":" + std::to_string(port));
    }
    port_ = port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket is bound and listening already; wait until the accept loop runs.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void HttpsServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpsServer::base_url() const {
  return "https://" + host_ + ":" + std::to_string(port_);
}

void HttpsServer::delay(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mu_);
  wake_.wait_for(lock, duration, [this] { return stopping_; });
}

void HttpsServer::reply(httplib::Response& response, const FakeReply& programmed) {
  if (programmed.delay.count() > 0) delay(programmed.delay);
  response.status = programmed.status;
  response.set_content(programmed.body, programmed.content_type.c_str());
}

std::string form_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    auto end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(start, end - start);
    if (!pair.empty()) {
      const auto equals = pair.find('=');
      if (equals == std::string::npos) {
        fields.emplace_back(form_decode(pair), "");
      } else {
        fields.emplace_back(form_decode(pair.substr(0, equals)), form_decode(pair.substr(equals + 1)));
      }
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace tle::testing
