#include "platform/service_notifier.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tle {

std::string ServiceNotifier::sanitized(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

std::unique_ptr<SystemdNotifier> SystemdNotifier::from_environment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return nullptr;
  std::unique_ptr<SystemdNotifier> notifier(new SystemdNotifier());
  // WATCHDOG_USEC (and WATCHDOG_PID, when set, naming this process): the manager's time-out.
  // The environment is left as it is, so that a restart of the same process image finds it again.
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    notifier->watchdog_interval_ = Seconds(static_cast<double>(usec) / 2e6);
  }
  return notifier;
}

void SystemdNotifier::notify(std::string_view message) {
  const std::string text(message);
  // The result is not checked: a manager that went away cannot be helped by the daemon.
  [[maybe_unused]] const int rc = sd_notify(0, text.c_str());
}

ServiceReadyScope::ServiceReadyScope(ServiceNotifier* notifier, std::string_view status)
    : notifier_(notifier) {
  if (notifier_ != nullptr) notifier_->ready(status);
}

ServiceReadyScope::~ServiceReadyScope() {
  if (notifier_ != nullptr) notifier_->stopping("stopping");
}

}  // namespace tle
