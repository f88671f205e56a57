// Start-up, shutdown and exit statuses of the daemon.
//
// Exit statuses: 0 after help and after an interrupt once the driver runs; 1 when the Space-Track
// credentials are missing; 2 for a bad command line; 3 for any other start-up failure and for a
// failure that ends the driver loop. The interrupt is SIGINT or SIGTERM, handled alike. An
// interrupt before the driver runs is not handled: both signals keep their default action until
// then, so the process ends as killed by the signal (128 + 2 or 128 + 15 in a shell).
//
// Under systemd (NOTIFY_SOCKET set, `Type=notify`): READY=1 once the driver runs, STATUS= with the
// state at each change, WATCHDOG=1 at every turn and between the slices of every sleep when the
// unit arms a watchdog, STOPPING=1 when the driver ends. Without NOTIFY_SOCKET and without
// --notify-command the daemon runs on the plain real clock with no listener: as it always did.
#include "startup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "functions/blob_manager.hpp"
#include "functions/logging_setup.hpp"
#include "functions/mcs_api_client.hpp"
#include "functions/notify_hook.hpp"
#include "functions/redis_state.hpp"
#include "functions/site_defaults.hpp"
#include "functions/spacetrack_client.hpp"
#include "functions/state_machine.hpp"
#include "platform/clock.hpp"
#include "platform/dotenv.hpp"
#include "platform/file_lock.hpp"
#include "platform/service_notifier.hpp"
#include "platform/sliced_clock.hpp"
#include "platform/text_format.hpp"

namespace tle {
namespace {

constexpr int kExitCredentials = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 3;
// The daemon's lock file: the catalogue's path with this added.
constexpr const char* DAEMON_LOCK_SUFFIX = ".daemon-lock";
const std::string kRule(60, '=');

bool present(const std::optional<std::string>& v) {
  return v.has_value() && !v->empty();
}

int fail(const std::exception& e) {
  std::fprintf(stderr, "tle-automation: error: %s\n", e.what());
  std::fflush(stderr);
  return kExitFailure;
}

// Once the process log is open, the failure that ends the process goes into the log file too:
// standard error may be lost (a terminal closed, a journal rotated), the file is where operators
// look first.
int fail_logged(spdlog::logger& log, const std::exception& e) {
  log_to_file_only(log, spdlog::level::err, std::string("The daemon stops: ") + e.what());
  return fail(e);
}

// A process started with a standard descriptor closed (`2>&-`, some supervisors) hands that number
// to the next file it opens: the log file would become standard error, and every console line would
// land in it a second time. /dev/null takes the place of each closed one before anything is opened.
void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || null_fd == fd) continue;  // the lowest free number: normally `fd` itself
    ::dup2(null_fd, fd);
    ::close(null_fd);
  }
}

void write_banner(spdlog::logger& log, const Options& opts) {
  log.info("{}", kRule);
  log.info("  TLE Automation Daemon");
  log.info("{}", kRule);
  log.info("  Redis:     {}:{}", opts.redis_host, opts.redis_port);
  log.info("  MCS API:   {}", opts.mcs_url);
  log.info("  Blob:      {}",
           present(opts.blob) ? *opts.blob : std::string("default (config/all_objects.json)"));
  log.info("  Log dir:   {}", present(opts.log_dir) ? *opts.log_dir : std::string("default (vorlix/logs/)"));
  log.info("{}", kRule);
}

// The store, the catalogue and the service clients of steps 5 and 6, in that order.
struct Services {
  std::unique_ptr<RedisState> redis;
  std::unique_ptr<BlobManager> blob;
  std::unique_ptr<MCSApiClient> mcs;
  std::unique_ptr<SpaceTrackClient> spacetrack;
};

// One daemon per catalogue and per Redis database: a second one would drive the same state, test
// candidates twice and write into the same activity log. It is refused by a lock beside the
// catalogue, taken before the log file is opened (another daemon on this host), and by another
// connection named DAEMON_CLIENT_NAME in Redis (another daemon anywhere). A server that refuses
// CLIENT LIST to this user leaves the lock as the only check.
InstanceLock lock_catalogue(const Options& opts) {
  const BlobManager blob(present(opts.blob) ? opts.blob : std::nullopt);
  const std::filesystem::path catalogue = blob.blob_path();
  std::error_code ec;
  if (!std::filesystem::exists(catalogue, ec)) return {};  // the catalogue's load reports it
  try {
    return InstanceLock(catalogue.string() + DAEMON_LOCK_SUFFIX);
  } catch (const InstanceLockHeld& e) {
    throw std::runtime_error(fmt::format(
        "another tle-automation daemon runs on this catalogue ({}); stop it first: two daemons would "
        "test the same candidates and write one activity log",
        e.what()));
  }
}

void refuse_second_daemon(RedisState& redis) {
  std::vector<Record> others;
  try {
    others = redis.other_daemon_connections();
  } catch (const RedisReplyError& e) {
    logger("tle_auto.main")->warn("Cannot look for another daemon in Redis's client list: {}", e.what());
    return;
  }
  if (!others.empty()) {
    throw std::runtime_error(fmt::format(
        "another tle-automation daemon is connected to Redis at {}:{} (connection {} from {}, idle {} s); "
        "stop it first: two daemons would drive the same state and write one activity log",
        redis.host(), redis.port(), others.front().get_or("id"), others.front().get_or("addr"),
        others.front().get_or("idle")));
  }
}

// 5-6. Throws SpaceTrackEnvError when the credentials are missing, anything else on other failures.
Services open_services(const Options& opts, Clock& clock) {
  Services s;
  // 5. State store.
  s.redis = std::make_unique<RedisState>(opts.redis_host, opts.redis_port, 0, opts.redis_password, clock);
  s.redis->set_client_name(DAEMON_CLIENT_NAME);
  s.redis->connect();

  // 6. Catalogue and service clients.
  s.blob = std::make_unique<BlobManager>(present(opts.blob) ? opts.blob : std::nullopt);
  s.blob->load();
  refuse_second_daemon(*s.redis);
  s.mcs = std::make_unique<MCSApiClient>(opts.mcs_url);
  s.spacetrack = std::make_unique<SpaceTrackClient>(clock, spacetrack_request_ledger_path());
  return s;
}

// 7-11. Configuration and status.
void log_status(spdlog::logger& log, RedisState& redis, BlobManager& blob) {
  const AutomationConfig config = redis.ensure_config_defaults();
  const BlobProgress progress = blob.get_progress();
  log.info("Blob status: {} total, {} tested, {} skipped, {} remaining", progress.total, progress.tested,
           progress.skipped, progress.remaining);
  log.info("Config: {}", render_map(config.to_json()));
  log.info("Current state: {}", redis.get_state());
  log.info("Automation running: {}", py_bool(redis.is_running()));
}

// 12-13. The driver, under the shutdown handling (from here on the interrupt is ours to handle);
// 14. its exit status.
// The service manager and the notification hook: both absent unless the environment or the
// command line asks for them.
struct Listeners {
  ServiceNotifier* notifier = nullptr;
  NotifyHook* hook = nullptr;
  bool any() const { return notifier != nullptr || hook != nullptr; }
};

int run_driver(spdlog::logger& log, Services& s, Clock& clock, Listeners listeners) {
  TLEAutomation automation(*s.redis, *s.blob, *s.mcs, *s.spacetrack, clock);
  DaemonEvents events(*s.redis, *s.blob, clock, listeners.notifier, listeners.hook);
  if (listeners.any()) {
    events.take_verdict_baseline();
    automation.set_events(events);
  }
  install_signal_handlers();
  int status = 0;
  std::exception_ptr failure;
  {
    const ServiceReadyScope service(listeners.notifier, "running");
    try {
      automation.run_forever();
    } catch (const Interrupted&) {
      log.info("Shutting down gracefully...");
    } catch (const std::exception& e) {
      failure = std::current_exception();
      log_to_file_only(log, spdlog::level::err, std::string("The daemon stops: ") + e.what());
      events.loop_failed(e.what());
    }
  }
  s.redis->close();
  log.info("Done.");
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      status = fail(e);
    }
  }
  return status;
}

}  // namespace

int run_main(int argc, char** argv) {
  open_closed_standard_descriptors();
  ignore_sigpipe();

  // 1. Credentials into the environment, before anything else reads it.
  try {
    load_default_dotenv();
  } catch (const std::exception& e) {
    return fail(e);
  }

  // 2. Command line.
  Options opts;
  try {
    opts = parse_args(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const ArgsExit& exit) {
    return exit.status;
  }

  // The Redis password may also come from the environment or .env (REDIS_PASSWORD), so that it
  // need not stand on the command line, where every local user can read it.
  opts.redis_password = redis_password_or_environment(opts.redis_password);

  // The hook is checked before anything else is touched, as a bad command line is.
  if (opts.notify_command) {
    try {
      check_notify_command(*opts.notify_command);
    } catch (const NotifyCommandError& e) {
      std::fprintf(stderr, "tle-automation: error: %s\n", e.what());
      return kExitUsage;
    }
  }

  // One daemon per catalogue: held until the process ends.
  InstanceLock instance_lock;
  try {
    instance_lock = lock_catalogue(opts);
  } catch (const std::exception& e) {
    return fail(e);
  }

  std::shared_ptr<spdlog::logger> log;
  try {
    // 3. Process log.
    setup_logging(present(opts.log_dir) ? opts.log_dir : std::nullopt);
    log = logger("tle_auto.main");
  } catch (const std::exception& e) {
    return fail(e);
  }

  // 4. Banner.
  write_banner(*log, opts);

  // The service manager (NOTIFY_SOCKET) and the hook. With either, every sleep is cut into slices
  // between which the watchdog is fed and the hook's runs are reaped; the clock is the real one.
  const std::unique_ptr<SystemdNotifier> notifier = SystemdNotifier::from_environment();
  std::unique_ptr<NotifyHook> hook;
  if (opts.notify_command) hook = std::make_unique<NotifyHook>(NotifyHookOptions{*opts.notify_command});
  const Listeners listeners{notifier.get(), hook.get()};
  ServiceChore chore(listeners.notifier, listeners.hook);
  SlicedClock sliced_clock(RealClock::instance(), [&chore] { return chore(); });
  Clock& clock = listeners.any() ? static_cast<Clock&>(sliced_clock) : RealClock::instance();

  Services services;
  try {
    services = open_services(opts, clock);
    log_status(*log, *services.redis, *services.blob);
  } catch (const SpaceTrackEnvError& e) {
    log->error("SpaceTrack initialization failed: {}", e.what());
    log->error("Set SPACETRACK_USER and SPACETRACK_PASS in your .env file");
    return kExitCredentials;
  } catch (const std::exception& e) {
    return fail_logged(*log, e);
  }

  // 12-14. The hook's runs still going are waited for (each at most its time-out) when `hook` goes.
  return run_driver(*log, services, clock, listeners);
}

}  // namespace tle
