#include "support/fake_resp_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace tle::testing {

FakeRespServer::FakeRespServer(Mode mode, std::vector<std::string> replies)
    : mode_(mode), replies_(std::move(replies)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("fake RESP server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeRespServer::~FakeRespServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

// Waits up to 50 ms at a time for `fd` to become readable; false when the server is stopping.
bool FakeRespServer::wait_readable(int fd) {
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

void FakeRespServer::serve() {
  while (wait_readable(listen_fd_)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    handle(fd);
    ::close(fd);
  }
}

void FakeRespServer::handle(int fd) {
  char buf[65536];
  if (mode_ == Mode::CloseWhileReading) {
    if (!wait_readable(fd) || ::read(fd, buf, sizeof buf) <= 0) return;
    ::shutdown(fd, SHUT_WR);
    for (int i = 0; i < 4 && wait_readable(fd); ++i) {
      if (::read(fd, buf, sizeof buf) <= 0) return;
    }
    return;  // closed by the caller with unread data: the client gets a reset
  }
  while (wait_readable(fd)) {
    if (::read(fd, buf, sizeof buf) <= 0) return;
    if (mode_ == Mode::Silent) continue;
    if (next_ >= replies_.size()) return;
    const std::string& reply = replies_[next_++];
    if (::write(fd, reply.data(), reply.size()) < 0) return;
  }
}

}  // namespace tle::testing
