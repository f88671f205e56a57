// A scripted RESP server, for what a real Redis will not do on demand (answer a chosen error,
// never answer, go away in the middle of a command).
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tle::testing {

// Listens on a loopback port and serves one connection at a time:
//   Script: answers each command with the next scripted reply; once the replies are used up it
//   closes the connection on the next command, unanswered;
//   Silent: reads and never answers;
//   CloseWhileReading: reads a little, sends FIN, reads some more, then closes with data unread
//   (the client, still writing, gets a broken pipe).
// Each read is taken as one command: enough for a client that waits for each reply.
class FakeRespServer {
 public:
  enum class Mode { Script, Silent, CloseWhileReading };

  explicit FakeRespServer(Mode mode, std::vector<std::string> replies = {});
  ~FakeRespServer();
  FakeRespServer(const FakeRespServer&) = delete;
  FakeRespServer& operator=(const FakeRespServer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  bool wait_readable(int fd);
  void serve();
  void handle(int fd);

  Mode mode_;
  std::vector<std::string> replies_;
  std::size_t next_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace tle::testing
