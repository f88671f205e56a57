#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "activity_view.hpp"
#include "config_fields.hpp"
#include "console_store.hpp"
#include "console_text.hpp"
#include "ctl_commands.hpp"
#include "ctl_internal.hpp"
#include "functions/blob_manager.hpp"
#include "functions/redis_state.hpp"
#include "functions/state_machine.hpp"
#include "platform/record.hpp"
#include "platform/redis_connection.hpp"
#include "platform/timestamps.hpp"
#include "verdict_view.hpp"

namespace tle::ctl {
namespace {

// The fields of a record in `order` first, then any other field the hash holds, as stored.
void print_record(std::ostream& out, const char* title, const char* key, const Record& record,
                  std::initializer_list<const char*> order = {}) {
  if (record.empty()) {
    out << title << " (" << key << "): none\n";
    return;
  }
  out << title << " (" << key << "):\n";
  const auto line = [&](const std::string& field, const std::string& value) {
    out << fmt::format("  {:<18} {}\n", printable(field), shown_value(value));
  };
  for (const char* field : order) {
    if (const std::string* value = record.find(field)) line(field, *value);
  }
  for (const auto& [field, value] : record) {
    if (std::find_if(order.begin(), order.end(), [&](const char* f) { return field == f; }) == order.end())
      line(field, value);
  }
}

// Whether a campaign is under way: the run flag is on or a candidate is under test.
bool campaign_runs(const std::optional<std::string>& run_flag, const Record& current) {
  return (run_flag && *run_flag == "1") || !current.empty();
}

void print_config(std::ostream& out, const Record& stored) {
  const std::vector<ConfigView> lines = view_config(stored);
  std::size_t width = 18;  // the values in one column, however long the longest name
  for (const ConfigView& line : lines) width = std::max(width, printable(line.name).size());
  for (const ConfigView& line : lines) {
    std::string text = fmt::format("  {:<{}} {}", printable(line.name), width, shown_value(line.value));
    if (!line.stored) text += "  (default, not stored)";
    if (!line.problem.empty()) text += "  <- " + line.problem;
    out << text << "\n";
  }
}

// When a withdrawn run flag takes effect: the daemon reads it once per turn, so a stop waits for the
// sleep in progress. Empty while no stop is pending (the flag is on, or the daemon is idle).
std::string stop_pending(RedisState& store, const std::string& state, const std::optional<std::string>& run) {
  if ((run && *run == "1") || state == States::IDLE) return "";
  const Record sleep = store.get_sleep();
  const TimePoint now = RealClock::instance().now();
  try {
    const TimePoint until =
        require_instant(parse_time(sleep.get_or(RedisState::SLEEP_UNTIL), /*z_means_utc=*/true), "until");
    if (until > now) {
      // To the whole second, rounded up: the stop never comes before the time shown.
      const std::time_t t = std::chrono::system_clock::to_time_t(until + std::chrono::microseconds(999999));
      const std::time_t today = std::chrono::system_clock::to_time_t(now);
      std::tm at{};
      std::tm now_tm{};
      gmtime_r(&t, &at);
      gmtime_r(&today, &now_tm);
      char buf[32];
      const char* format =
          (at.tm_yday == now_tm.tm_yday && at.tm_year == now_tm.tm_year) ? "%H:%M:%SZ" : "%Y-%m-%d %H:%M:%SZ";
      const std::string when(buf, std::strftime(buf, sizeof buf, format, &at));
      return fmt::format("stop pending: takes effect at {} ({})", when,
                         printable(sleep.get_or(RedisState::SLEEP_REASON)));
    }
  } catch (const TimeFormatError&) {
    // No sleep recorded (a daemon of an older build), or an unreadable one: said below.
  }
  return "stop pending: takes effect when the daemon's current turn ends";
}

// A stored count as a JSON integer; null when absent or not an integer.
json::Value count_value(const std::optional<std::string>& text) {
  if (!text) return json::Value();
  if (const auto n = parse_stored_integer(*text)) return json::Value(*n);
  return json::Value();
}
json::Value count_value(const Record& record, std::string_view field) {
  const std::string* text = record.find(field);
  return count_value(text ? std::optional<std::string>(*text) : std::nullopt);
}
json::Value text_value(const Record& record, std::string_view field) {
  const std::string* text = record.find(field);
  return text ? json::Value(*text) : json::Value();
}

// `status --json`: one object for programs (monitoring, scripts); the exit status says whether a
// daemon is connected.
int cmd_status_json(const CtlOptions& opts, std::ostream& out) {
  auto store = open_store(opts);
  RedisState& s = *store;
  const std::string state = s.get_state();
  const auto run = get_text(s, RUN_FLAG);
  const auto ping = get_text(s, PING_FLAG);
  const Record current = s.get_current();
  const Record previous = s.get_previous();
  const Record next = s.get_next();
  std::optional<std::vector<DaemonConnection>> daemons;
  try {
    daemons = daemon_connections(s);
  } catch (const RedisReplyError&) {
    // CLIENT LIST refused to this user: unknown (null)
  }
  json::Value status = json::Value::object();
  status.set("redis", fmt::format("{}:{}", opts.redis_host, opts.redis_port));
  status.set("daemon_connected", daemons ? json::Value(!daemons->empty()) : json::Value());
  status.set("daemon_connection_idle_s",
             daemons && !daemons->empty()
                 ? count_value(std::optional<std::string>(daemons->front().idle_seconds))
                 : json::Value());
  status.set("daemon_connections", daemons ? json::Value(daemons->size()) : json::Value());
  status.set("state", state);
  status.set("running", run && *run == "1");
  status.set("ping_active", ping && *ping == "1");
  status.set("ping_tx", count_value(get_text(s, "ping_tx")));
  status.set("ping_rx", count_value(get_text(s, "ping_rx")));
  if (current.contains("norad_id")) {
    json::Value candidate = json::Value::object();
    candidate.set("norad_id", text_value(current, "norad_id"));
    candidate.set("passes_done", count_value(current, "passes_done"));
    candidate.set("passes_target", count_value(current, "passes_target"));
    candidate.set("tx_count", count_value(current, "tx_count"));
    candidate.set("rx_count", count_value(current, "rx_count"));
    candidate.set("started_at", text_value(current, "started_at"));
    candidate.set("push_timestamp", text_value(current, "push_timestamp"));
    candidate.set("satellite_serial", text_value(current, TLEAutomation::TESTED_SERIAL));
    candidate.set("leafspace_id", text_value(current, TLEAutomation::TESTED_LEAFSPACE_ID));
    const std::string* aos = current.find(TLEAutomation::PASS_AOS);
    const bool in_pass = aos != nullptr && !aos->empty();
    candidate.set("pass_in_progress",
                  in_pass ? json::Value(json::Object{{"aos", *aos},
                                                     {"los", text_value(current, TLEAutomation::PASS_LOS)}})
                          : json::Value());
    status.set("candidate", std::move(candidate));
  } else {
    status.set("candidate", json::Value());
  }
  status.set("next_norad_id", text_value(next, "norad_id"));
  if (previous.contains("norad_id")) {
    status.set("previous", json::Value(json::Object{{"norad_id", text_value(previous, "norad_id")},
                                                    {"success", text_value(previous, "success")},
                                                    {"completed_at", text_value(previous, "completed_at")}}));
  } else {
    status.set("previous", json::Value());
  }
  const std::string pending = (daemons && daemons->empty()) ? "" : stop_pending(s, state, run);
  status.set("stop_pending", pending.empty() ? json::Value() : json::Value(pending));
  BlobManager blob(opts.blob);
  try {
    blob.load();
    const BlobProgress p = blob.get_progress();
    status.set("catalogue", json::Value(json::Object{{"path", blob.blob_path().string()},
                                                     {"total", p.total},
                                                     {"tested", p.tested},
                                                     {"skipped", p.skipped},
                                                     {"remaining", p.remaining}}));
  } catch (const std::exception& e) {
    status.set("catalogue",
               json::Value(json::Object{{"path", blob.blob_path().string()}, {"error", e.what()}}));
  }
  out << json::dump_line(status) << "\n";
  return (daemons && daemons->empty()) ? EXIT_NO_DAEMON : EXIT_OK;
}

}  // namespace

int cmd_status(const CtlOptions& opts, std::ostream& out) {
  if (opts.json) return cmd_status_json(opts, out);
  auto store = open_store(opts);
  RedisState& s = *store;
  out << fmt::format("Redis {}:{}\n\n", opts.redis_host, opts.redis_port);

  // Read everything first, so that the page shows one moment.
  const std::string state = s.get_state();
  const auto run = get_text(s, RUN_FLAG);
  const auto ping = get_text(s, PING_FLAG);
  const auto tx = get_text(s, "ping_tx");
  const auto rx = get_text(s, "ping_rx");
  const Record current = s.get_current();
  const Record previous = s.get_previous();
  const Record next = s.get_next();
  std::optional<std::vector<DaemonConnection>> daemons;
  std::string daemon_problem;
  try {
    daemons = daemon_connections(s);
  } catch (const RedisReplyError& e) {
    daemon_problem = e.what();  // CLIENT LIST refused to this user
  }

  std::string daemon_line;
  if (!daemons) {
    daemon_line = "unknown (CLIENT LIST refused: " + printable(daemon_problem) + ")";
  } else if (daemons->empty()) {
    daemon_line = "no daemon connected";
  } else {
    daemon_line = fmt::format("daemon connected (its Redis connection last used {} s ago)",
                              printable(daemons->front().idle_seconds));
    if (daemons->size() > 1) {
      daemon_line += fmt::format(" ({} connections named {}: is more than one daemon running?)",
                                 daemons->size(), DAEMON_CLIENT_NAME);
    }
  }
  out << fmt::format("{:<16}{}\n", "Daemon:", daemon_line);
  out << fmt::format("{:<16}{}\n", "State:", printable(state));
  out << fmt::format("{:<16}{}\n", "Run flag:",
                     !run          ? "not set (stopped)"
                     : *run == "1" ? "1 (running)"
                                   : fmt::format("'{}' (stopped: only 1 means run)", printable(*run)));
  if (const std::string pending = stop_pending(s, state, run);
      !pending.empty() && !(daemons && daemons->empty())) {
    out << fmt::format("{:<16}{}\n", "", pending);
  }
  out << fmt::format(
      "{:<16}{}\n", "Ping flag:",
      !ping ? "not set (off)" : fmt::format("{} ({})", printable(*ping), *ping == "1" ? "on" : "off"));
  out << fmt::format("{:<16}tx {}, rx {} (since the last upload)\n",
                     "Ping counters:", tx ? printable(*tx) : "not set", rx ? printable(*rx) : "not set");
  if (daemons && daemons->empty()) {
    if (state == "in_pass") {
      out << "Warning: the state is in_pass but no daemon is connected: nobody closes the pass or "
             "switches pinging off until the daemon runs again.\n";
    }
    if (ping && *ping == "1") {
      out << "Warning: the ping flag is on but no daemon is connected: the ping plug-in keeps pinging "
             "until the daemon runs again or the flag is cleared (SET ping:active 0).\n";
    }
  }

  if (const std::string* id = current.find("norad_id")) {
    // A candidate whose test stands still is not "under test": say why it stands.
    const char* paused = (daemons && daemons->empty()) ? " (paused: no daemon connected)"
                         : (state == States::IDLE)     ? " (paused: the daemon is stopped)"
                                                       : "";
    out << fmt::format(
        "\n{:<16}NORAD {}, pass {} of {} done, replies so far {} of {} pings "
        "(closed passes){}\n",
        *paused != '\0' ? "Test paused:" : "Under test:", printable(*id),
        printable(current.get_or("passes_done", "?")), printable(current.get_or("passes_target", "?")),
        printable(current.get_or("rx_count", "?")), printable(current.get_or("tx_count", "?")), paused);
  }
  out << "\n";
  print_record(out, "Current object", "tle_auto:current", current,
               {"norad_id", "tle_line0", "tle_line1", "tle_line2", "passes_target", "passes_done", "tx_count",
                "rx_count", "started_at", "push_timestamp"});
  print_record(out, "Previous object", "tle_auto:previous", previous,
               {"norad_id", "tle_line1", "tle_line2", "passes_done", "tx_count", "rx_count", "success",
                "completed_at"});
  if (campaign_runs(run, current)) print_record(out, "Next object", "tle_auto:next", next, {"norad_id"});

  out << "\nConfiguration (tle_auto:config):\n";
  print_config(out, read_hash(s, prefixed("config")));

  BlobManager blob(opts.blob);
  out << "\nCatalogue " << printable(blob.blob_path().string()) << ":\n";
  try {
    blob.load();
    const BlobProgress p = blob.get_progress();
    out << fmt::format("  {} total, {} tested, {} skipped, {} remaining\n", p.total, p.tested, p.skipped,
                       p.remaining);
    const ConsoleVerdict verdict = read_verdict(blob, blob.objects(), read_hash(s, prefixed("config")));
    out << "  verdict: " << printable(verdict_status_line(verdict)) << "\n";
  } catch (const std::exception& e) {
    out << "  cannot be read: " << printable(e.what()) << "\n";
  }

  out << fmt::format("\nActivity (newest {}, oldest first, UTC):\n", opts.entries);
  const auto entries = newest_entries(s, opts.entries);
  if (entries.empty()) out << "  none\n";
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) out << "  " << format_entry(*it) << "\n";
  return EXIT_OK;
}

int cmd_run_flag(const CtlOptions& opts, std::ostream& out, bool run) {
  auto store = open_store(opts);
  store->conn().command({"SET", RUN_FLAG, run ? "1" : "0"});
  if (run) {
    out << "Run flag set (automation:running = 1): the daemon starts testing at its next turn.\n";
  } else {
    out << "Run flag cleared (automation:running = 0): the daemon stops when its current sleep ends.\n";
    bool no_daemon = false;
    try {
      no_daemon = daemon_connections(*store).empty();
    } catch (const RedisReplyError&) {
      // CLIENT LIST refused to this user: whether a daemon runs is unknown
    }
    const std::string pending = no_daemon ? "" : stop_pending(*store, store->get_state(), std::string("0"));
    if (!pending.empty()) out << pending << "\n";
  }
  return EXIT_OK;
}

int cmd_config_get(const CtlOptions& opts, std::ostream& out) {
  auto store = open_store(opts);
  print_config(out, read_hash(*store, prefixed("config")));
  return EXIT_OK;
}

int cmd_config_set(const CtlOptions& opts, std::ostream& out, std::ostream& err) {
  // Every pair is checked before anything is written: one bad value writes nothing at all. A
  // reference line is checked with the other line as stored (the store is needed only then).
  std::unique_ptr<RedisState> store;
  Record stored;
  if (changes_reference_lines(opts.config_fields)) {
    store = open_store(opts);
    stored = read_hash(*store, prefixed("config"));
  }
  const std::vector<std::string> refusals = check_config_changes(opts.config_fields, stored);
  if (!refusals.empty()) {
    for (const auto& why : refusals) err << "tle-ctl: config set refused: " << printable(why) << "\n";
    err << "tle-ctl: nothing was written\n";
    return EXIT_FAILED;
  }
  Record fields;
  for (const auto& [name, value] : opts.config_fields) fields.set(name, value);
  if (!store) store = open_store(opts);
  store->set_config(fields);
  for (const auto& [name, value] : fields) out << fmt::format("Set {} = {}\n", name, shown_value(value));
  return EXIT_OK;
}

int cmd_log(const CtlOptions& opts, std::ostream& out, Clock& clock) {
  auto store = open_store(opts);
  if (!opts.follow) {
    print_recent(*store, opts.entries, out);
    return EXIT_OK;
  }
  try {
    follow(*store, opts.entries, out, clock);
  } catch (const Interrupted&) {
    return EXIT_OK;
  }
}

}  // namespace tle::ctl
