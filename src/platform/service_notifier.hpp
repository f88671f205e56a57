// Messages to the service manager (systemd's notification socket, named in NOTIFY_SOCKET): ready,
// the status line, watchdog pings, stopping.
//
// Without NOTIFY_SOCKET nothing is sent and nothing changes: the entry point makes no notifier at
// all then (from_environment() returns none), so a daemon started by hand or by `Type=simple`
// behaves exactly as before.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace tle {

// One message is one datagram of "KEY=value" lines (sd_notify's form). Tests use a fake that
// records the messages.
class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  // Sends one message; a failure to send is the manager's loss, never the daemon's.
  virtual void notify(std::string_view message) = 0;
  // The interval at which watchdog pings are due (half the manager's watchdog time-out, as the
  // manager asks); empty when no watchdog is armed for this process.
  virtual std::optional<Seconds> watchdog_interval() const = 0;

  void ready(std::string_view status) { notify("READY=1\nSTATUS=" + sanitized(status)); }
  void status(std::string_view text) { notify("STATUS=" + sanitized(text)); }
  void watchdog() { notify("WATCHDOG=1"); }
  void stopping(std::string_view status) { notify("STOPPING=1\nSTATUS=" + sanitized(status)); }

  // A status text on one line: the message is line-oriented, so a line break would start a
  // key of its own.
  static std::string sanitized(std::string_view text);
};

// The real notifier: sd_notify() on the socket of NOTIFY_SOCKET (kept in the environment for the
// whole life of the process, as every message needs it).
class SystemdNotifier final : public ServiceNotifier {
 public:
  // A notifier when NOTIFY_SOCKET is set and not empty; none otherwise.
  static std::unique_ptr<SystemdNotifier> from_environment();

  void notify(std::string_view message) override;
  std::optional<Seconds> watchdog_interval() const override { return watchdog_interval_; }

 private:
  SystemdNotifier() = default;
  std::optional<Seconds> watchdog_interval_;
};

// Sends READY=1 on creation and STOPPING=1 when it goes out of scope, however the scope is left:
// the manager knows the daemon is on its way out before the shutdown steps run.
class ServiceReadyScope {
 public:
  ServiceReadyScope(ServiceNotifier* notifier, std::string_view status);
  ~ServiceReadyScope();
  ServiceReadyScope(const ServiceReadyScope&) = delete;
  ServiceReadyScope& operator=(const ServiceReadyScope&) = delete;

 private:
  ServiceNotifier* notifier_;
};

}  // namespace tle
