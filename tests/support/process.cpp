#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/poll.hpp"

namespace tle::testing {

Process::Process(const std::string& exe, const std::vector<std::string>& args, const ProcessOptions& options) {
  const std::string out_path = (dir_ / "stdout").string();
  const std::string err_path = (dir_ / "stderr").string();
  std::vector<std::string> argv_store;
  argv_store.push_back(exe);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const int fd : {out, err, in})
      if (fd > 2) ::close(fd);
    for (const int fd : options.closed_descriptors) ::close(fd);
    // The test runner may ignore SIGINT or block signals; the child starts with defaults.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& [name, value] : options.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(126);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::signal(int sig) {
  if (pid_ > 0 && !done_) ::kill(pid_, sig);
}

bool Process::running() {
  if (done_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    done_ = true;
    signaled_ = WIFSIGNALED(st);
    status_ = signaled_ ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
    return false;
  }
  return true;
}

bool Process::wait(std::chrono::milliseconds timeout) {
  return wait_for([this] { return !running(); }, timeout, std::chrono::milliseconds(10));
}

std::string Process::out() const { return slurp((dir_ / "stdout").string()); }
std::string Process::err() const { return slurp((dir_ / "stderr").string()); }

RunResult run_process(const std::string& exe, const std::vector<std::string>& args, const ProcessOptions& options,
                      std::chrono::milliseconds timeout) {
  Process p(exe, args, options);
  if (!p.wait(timeout)) {
    p.signal(SIGKILL);
    p.wait(std::chrono::seconds(5));
  }
  return {p.exit_status(), p.out(), p.err()};
}

}  // namespace tle::testing
