// The operators' notification hook (`--notify-command PATH`) and the daemon's outward events.
//
// NotifyHook runs the executable PATH, without a shell and with no argument, with one event as a
// JSON object (one line) on its standard input, in a process group of its own, and never waits for
// it: the run is reaped later, at the next turn, the next event, or between the slices of a
// sleep, and killed (the whole group) when it outlives its time-out. A run that fails, is killed or
// cannot start costs a warning in the process log; an event that finds too many runs going is
// dropped with a warning. The hook gets a clean environment (PATH, HOME, LANG, LC_*, TZ and the
// proxy settings of the daemon's), never the daemon's credentials, and no descriptor but its
// standard input, /dev/null as standard output and the daemon's standard error.
//
// DaemonEvents is what the driver and the entry point call (driver_events.hpp): the service
// manager's status line and watchdog pings at every turn, and the hook's events:
//   {"event": "candidate_answered", "at", "norad_id", "pass": {"id", "ground_station_id", "aos",
//    "los", "tx", "rx"}, "totals": {"tx", "rx", "passes_done", "passes_target"}}
//   {"event": "verdict_changed", "at", "old": verdict or null, "new": verdict or null,
//    "verdict": the verdict's JSON object or null}
//   {"event": "daemon_failed", "at", "reason"}
// "at" is the daemon's time (ISO 8601, UTC). A verdict is "identified", "ambiguous",
// "unconfirmed", "none" or "in_progress"; null while no pass has a reply.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "functions/driver_events.hpp"
#include "platform/clock.hpp"
#include "platform/json_text.hpp"

namespace tle {

class RedisState;
class BlobManager;
class ServiceNotifier;

// A --notify-command that cannot serve: the message names the path and the reason.
struct NotifyCommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Checked once at start-up: an absolute path of a regular file that this process may execute.
// Throws NotifyCommandError otherwise.
void check_notify_command(const std::filesystem::path& command);

struct NotifyHookOptions {
  std::filesystem::path command;  // absolute path of the executable
  // A run still going after this long is killed with its process group.
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  // Runs going at once; an event beyond them is dropped (a warning says so).
  std::size_t max_running = 4;
};

class NotifyHook {
 public:
  explicit NotifyHook(NotifyHookOptions options);
  // Waits for the runs still going, each at most until its time-out (drain()).
  ~NotifyHook();
  NotifyHook(const NotifyHook&) = delete;
  NotifyHook& operator=(const NotifyHook&) = delete;

  // Starts a run with `event` on its standard input and returns at once. False when the event was
  // dropped (too many runs going) or the run could not start; both are logged.
  bool send(const json::Value& event);
  // Reaps the runs that ended (logging those that failed) and kills those past their time-out.
  void tend();
  // Time left until the earliest time-out of a run going; empty when none goes.
  std::optional<Seconds> next_deadline() const;
  // Waits in real time until no run goes, killing each at its time-out. Not cut short by the
  // interrupt: it runs on the way out, and each run's wait is bounded.
  void drain();
  std::size_t running() const { return runs_.size(); }
  const NotifyHookOptions& options() const { return options_; }

 private:
  struct Run {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string event;  // its name, for the log
    bool killed = false;
  };
  void finished(const Run& run, int wait_status);

  NotifyHookOptions options_;
  std::vector<Run> runs_;
};

// The driver's events as the service manager and the hook see them. Either may be absent.
class DaemonEvents final : public DriverEvents {
 public:
  DaemonEvents(RedisState& redis, BlobManager& blob, Clock& clock, ServiceNotifier* notifier,
               NotifyHook* hook);

  // Watchdog ping, the status line when the state changed ("wait_passes: NORAD 70013"), the
  // hook's runs tended.
  void turn_started(const std::string& state) override;
  // With a hook: "candidate_answered" when the pass had a reply, then the verdict checked.
  void pass_counted(const JournalPass& pass, const Record& current) override;
  // With a hook: the verdict checked.
  void result_recorded(const std::string& norad_id, bool success) override;
  // With a hook: "daemon_failed"; the entry point calls it when a failure leaves the driver loop.
  void loop_failed(const std::string& reason);

  // With a hook: the verdict the journal holds now, from which a change is told (read once at
  // start-up, so a restarted daemon does not announce the verdict it left as new).
  void take_verdict_baseline();

 private:
  // The verdict as told to the hook: its name, the identified NORAD ID and the answered ones.
  struct VerdictKey {
    std::string verdict;
    std::string json;  // the verdict's JSON text
    std::string key;
  };
  std::optional<VerdictKey> read_verdict();
  void check_verdict();

  RedisState& redis_;
  BlobManager& blob_;
  Clock& clock_;
  ServiceNotifier* notifier_;
  NotifyHook* hook_;
  std::string status_state_;
  std::string last_answer_;  // the pass last told as answered (candidate, test, pass id, AOS)
  bool verdict_known_ = false;
  std::optional<VerdictKey> verdict_;
};

// The chore between the slices of a sleep (SlicedClock): the watchdog ping and the hook's runs
// tended. Returns the longest next slice: the ping interval, or less when a run's time-out comes
// first.
class ServiceChore {
 public:
  ServiceChore(ServiceNotifier* notifier, NotifyHook* hook) : notifier_(notifier), hook_(hook) {}
  std::optional<Seconds> operator()();

 private:
  ServiceNotifier* notifier_;
  NotifyHook* hook_;
};

// The events' JSON objects (see the top of this file).
json::Value answered_event(const std::string& at, const JournalPass& pass, const Record& current);
json::Value verdict_event(const std::string& at, const std::optional<std::string>& old_verdict,
                          const std::optional<std::string>& new_verdict,
                          const std::optional<std::string>& verdict_json);
json::Value failure_event(const std::string& at, const std::string& reason);

}  // namespace tle
