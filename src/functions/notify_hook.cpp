#include "functions/notify_hook.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "functions/blob_manager.hpp"
#include "functions/logging_setup.hpp"
#include "functions/redis_state.hpp"
#include "functions/state_machine_verdict.hpp"
#include "platform/service_notifier.hpp"
#include "platform/timestamps.hpp"

extern char** environ;

namespace tle {
namespace {

const std::shared_ptr<spdlog::logger>& hook_log() {
  static const std::shared_ptr<spdlog::logger> log = logger("tle_auto.notify");
  return log;
}

// The variables a hook may see: enough to run a program and reach a web service, nothing that
// holds a secret (the daemon's environment carries the Space-Track account and maybe the Redis
// password, loaded from .env).
bool passed_to_hook(std::string_view entry) {
  const auto eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = entry.substr(0, eq);
  static constexpr std::string_view kNames[] = {"PATH",        "HOME",        "LANG",     "TZ",
                                                "http_proxy",  "https_proxy", "no_proxy", "HTTP_PROXY",
                                                "HTTPS_PROXY", "NO_PROXY"};
  if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
  return name.starts_with("LC_");
}

std::vector<std::string> hook_environment() {
  std::vector<std::string> env;
  bool has_path = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!passed_to_hook(*e)) continue;
    env.emplace_back(*e);
    has_path = has_path || env.back().starts_with("PATH=");
  }
  if (!has_path) env.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
  return env;
}

// The event as a file of its own for the hook's standard input: the hook reads it at its pace,
// to its end, and the daemon never blocks on a pipe a hook does not read.
int event_file(const std::string& text) {
  const int fd = ::memfd_create("tle-notify-event", MFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "writing the event");
    }
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string event_name(const json::Value& event) {
  const json::Value* name = event.find("event");
  return name != nullptr && name->is_string() ? name->as_string() : std::string("event");
}

}  // namespace

void check_notify_command(const std::filesystem::path& command) {
  const auto refuse = [&](std::string_view why) {
    throw NotifyCommandError(fmt::format("--notify-command {}: {}", command.string(), why));
  };
  if (command.empty()) refuse("empty path");
  if (!command.is_absolute())
    refuse("not an absolute path (the hook runs without a shell and without PATH lookup)");
  struct stat st {};
  if (::stat(command.c_str(), &st) != 0) refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) refuse("not a regular file");
  if (::access(command.c_str(), X_OK) != 0)
    refuse(fmt::format("not executable by this user ({})", std::strerror(errno)));
}

NotifyHook::NotifyHook(NotifyHookOptions options) : options_(std::move(options)) {}

NotifyHook::~NotifyHook() {
  drain();
}

bool NotifyHook::send(const json::Value& event) {
  tend();
  const std::string name = event_name(event);
  if (runs_.size() >= options_.max_running) {
    hook_log()->warn("Notification hook {}: {} runs still going, event {} dropped", options_.command.string(),
                     runs_.size(), name);
    return false;
  }
  int input = -1;
  try {
    input = event_file(json::dump_line(event) + "\n");
  } catch (const std::system_error& e) {
    hook_log()->warn("Notification hook {}: event {} not sent: {}", options_.command.string(), name,
                     e.what());
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // No descriptor of the daemon's beyond standard error (the lock file, Redis, HTTP sessions).
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Its own process group, so a time-out kills what it started too, and a Ctrl+C at the daemon's
  // terminal is not its business. Signals as a fresh program has them: the daemon ignores SIGPIPE.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string path = options_.command.string();
  std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
  std::vector<std::string> env = hook_environment();
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(input);
  if (rc != 0) {
    hook_log()->warn("Notification hook {} could not be started for event {}: {}", path, name,
                     std::strerror(rc));
    return false;
  }
  runs_.push_back(Run{pid, std::chrono::steady_clock::now() + options_.timeout, name, false});
  hook_log()->debug("Notification hook {} started for event {} (pid {})", path, name, pid);
  return true;
}

void NotifyHook::finished(const Run& run, int wait_status) {
  const std::string path = options_.command.string();
  if (run.killed) {
    hook_log()->warn("Notification hook {} did not finish event {} within {} ms: killed", path, run.event,
                     options_.timeout.count());
  } else if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0) {
    hook_log()->warn("Notification hook {} failed on event {}: exit status {}", path, run.event,
                     WEXITSTATUS(wait_status));
  } else if (WIFSIGNALED(wait_status)) {
    hook_log()->warn("Notification hook {} failed on event {}: ended by signal {}", path, run.event,
                     WTERMSIG(wait_status));
  } else {
    hook_log()->debug("Notification hook {} done with event {}", path, run.event);
  }
}

void NotifyHook::tend() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = runs_.begin(); it != runs_.end();) {
    int status = 0;
    pid_t r = ::waitpid(it->pid, &status, WNOHANG);
    if (r == 0 && now >= it->deadline && !it->killed) {
      ::kill(-it->pid, SIGKILL);  // the group: whatever the hook started goes with it
      ::kill(it->pid, SIGKILL);   // in case it left its group
      it->killed = true;
      r = ::waitpid(it->pid, &status, 0);  // a killed process ends at once
    }
    if (r == 0 || (r < 0 && errno == EINTR)) {
      ++it;
      continue;
    }
    if (r > 0) finished(*it, status);
    it = runs_.erase(it);  // reaped, or not our child any more (ECHILD)
  }
}

std::optional<Seconds> NotifyHook::next_deadline() const {
  if (runs_.empty()) return std::nullopt;
  auto first = runs_.front().deadline;
  for (const Run& run : runs_) first = std::min(first, run.deadline);
  return std::max(Seconds(0), std::chrono::duration_cast<Seconds>(first - std::chrono::steady_clock::now()));
}

void NotifyHook::drain() {
  while (true) {
    tend();
    if (runs_.empty()) return;
    const Seconds wait = std::min(next_deadline().value_or(Seconds(0)), Seconds(0.02));
    std::this_thread::sleep_for(std::max(wait, Seconds(0.001)));
  }
}

json::Value answered_event(const std::string& at, const JournalPass& pass, const Record& current) {
  const auto count = [&](std::string_view field) -> json::Value {
    const std::string* text = current.find(field);
    if (text == nullptr || text->empty()) return nullptr;
    if (const auto value = parse_stored_integer(*text)) return *value;
    return *text;
  };
  return json::Value(json::Object{
      {"event", "candidate_answered"},
      {"at", at},
      {"norad_id", pass.norad_id},
      {"pass", json::Value(json::Object{{"id", pass.pass_id},
                                        {"ground_station_id", pass.ground_station_id},
                                        {"aos", pass.aos},
                                        {"los", pass.los},
                                        {"tx", pass.tx},
                                        {"rx", pass.rx}})},
      {"totals", json::Value(json::Object{{"tx", count("tx_count")},
                                          {"rx", count("rx_count")},
                                          {"passes_done", count("passes_done")},
                                          {"passes_target", count("passes_target")}})},
  });
}

json::Value verdict_event(const std::string& at, const std::optional<std::string>& old_verdict,
                          const std::optional<std::string>& new_verdict,
                          const std::optional<std::string>& verdict_json) {
  const auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value();
  };
  return json::Value(json::Object{
      {"event", "verdict_changed"},
      {"at", at},
      {"old", text_or_null(old_verdict)},
      {"new", text_or_null(new_verdict)},
      {"verdict", verdict_json ? json::parse(*verdict_json, "verdict") : json::Value()},
  });
}

json::Value failure_event(const std::string& at, const std::string& reason) {
  return json::Value(json::Object{{"event", "daemon_failed"}, {"at", at}, {"reason", reason}});
}

DaemonEvents::DaemonEvents(RedisState& redis, BlobManager& blob, Clock& clock, ServiceNotifier* notifier,
                           NotifyHook* hook)
    : redis_(redis), blob_(blob), clock_(clock), notifier_(notifier), hook_(hook) {}

std::optional<Seconds> ServiceChore::operator()() {
  std::optional<Seconds> next;
  if (notifier_ != nullptr) {
    if (const std::optional<Seconds> interval = notifier_->watchdog_interval()) {
      notifier_->watchdog();
      next = *interval;
    }
  }
  if (hook_ != nullptr) {
    hook_->tend();
    if (const std::optional<Seconds> deadline = hook_->next_deadline()) {
      // Just past the time-out, so the run is found late rather than a slice early.
      const Seconds due = *deadline + Seconds(0.005);
      next = next ? std::min(*next, due) : due;
    }
  }
  return next;
}

void DaemonEvents::turn_started(const std::string& state) {
  if (notifier_ != nullptr) {
    if (notifier_->watchdog_interval()) notifier_->watchdog();
    if (state != status_state_) {
      status_state_ = state;
      std::string status = state;
      if (state != "idle") {
        // The candidate's NORAD ID where one is under test; a store that cannot answer leaves the
        // state alone in the status (the turn's own commands report the store's failure).
        try {
          const std::string norad_id = redis_.get_current().get_or("norad_id");
          if (!norad_id.empty()) status += ": NORAD " + norad_id;
        } catch (const Interrupted&) {
          throw;
        } catch (const std::exception&) {
          status_state_.clear();  // tried again at the next turn
        }
      }
      notifier_->status(status);
    }
  }
  if (hook_ != nullptr) hook_->tend();
}

void DaemonEvents::pass_counted(const JournalPass& pass, const Record& current) {
  if (hook_ == nullptr) return;
  // A counting turn that failed later on runs again and counts the same pass: told once.
  const std::string answer = pass.norad_id + "|" + pass.test + "|" + pass.pass_id + "|" + pass.aos;
  if (pass.rx > 0 && answer != last_answer_) {
    hook_->send(answered_event(iso_timestamp(clock_.now()), pass, current));
    last_answer_ = answer;
  }
  check_verdict();
}

void DaemonEvents::result_recorded(const std::string& /*norad_id*/, bool /*success*/) {
  if (hook_ != nullptr) check_verdict();
}

void DaemonEvents::loop_failed(const std::string& reason) {
  if (hook_ != nullptr) hook_->send(failure_event(iso_timestamp(clock_.now()), reason));
}

std::optional<DaemonEvents::VerdictKey> DaemonEvents::read_verdict() {
  std::optional<Verdict> verdict;
  {
    // Bounded: the catalogue's other writers hold it for a save; a verdict not read now is read
    // at the next pass or result.
    const FileLock lock = blob_.lock(clock_, Seconds(10));
    blob_.load();
    verdict = campaign_verdict_if_answered(redis_, blob_);
  }
  if (!verdict) return std::nullopt;
  VerdictKey key{verdict->verdict, verdict_json(*verdict), verdict->verdict + " " + verdict->norad_id};
  for (const AnsweredCandidate& answered : verdict->answered) key.key += " " + answered.norad_id;
  return key;
}

void DaemonEvents::take_verdict_baseline() {
  if (hook_ == nullptr) return;
  try {
    verdict_ = read_verdict();
    verdict_known_ = true;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    hook_log()->warn("Notification hook: the campaign's verdict could not be read at start-up: {}", e.what());
  }
}

void DaemonEvents::check_verdict() {
  std::optional<VerdictKey> now;
  try {
    now = read_verdict();
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    hook_log()->warn("Notification hook: verdict not checked: {}", e.what());
    return;
  }
  // Without a verdict read at start-up, any verdict now is news (none is not).
  const bool changed = verdict_known_ ? now.has_value() != verdict_.has_value() ||
                                            (now && verdict_ && now->key != verdict_->key)
                                      : now.has_value();
  if (changed) {
    const auto name = [](const std::optional<VerdictKey>& v) {
      return v ? std::optional<std::string>(v->verdict) : std::nullopt;
    };
    hook_->send(verdict_event(iso_timestamp(clock_.now()), verdict_known_ ? name(verdict_) : std::nullopt,
                              name(now), now ? std::optional<std::string>(now->json) : std::nullopt));
  }
  verdict_ = std::move(now);
  verdict_known_ = true;
}

}  // namespace tle
