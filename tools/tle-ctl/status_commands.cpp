#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "activity_view.hpp"
#include "config_fields.hpp"
#include "console_store.hpp"
#include "console_text.hpp"
#include "ctl_commands.hpp"
#include "ctl_internal.hpp"
#include "functions/blob_manager.hpp"
#include "functions/current_record_fields.hpp"
#include "functions/redis_keys.hpp"
#include "functions/redis_state.hpp"
#include "functions/verdict.hpp"
#include "platform/record.hpp"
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

// What status shows, read before anything is printed, so that the page shows one moment.
struct StatusReading {
  StoredFlags flags;
  Record current;
  Record previous;
  Record next;
  Record config;  // as stored
  std::optional<NextPass> next_pass;
  std::optional<std::vector<Record>> daemons;  // absent: CLIENT LIST refused to this user
  std::string daemon_problem;
  bool no_daemon() const { return daemons && daemons->empty(); }
};

StatusReading read_status(RedisState& s) {
  StatusReading r;
  r.flags = s.read_flags();
  r.current = s.get_current();
  r.previous = s.get_previous();
  r.next = s.get_next();
  r.config = s.get_config_record();
  r.next_pass = s.get_next_pass();
  try {
    r.daemons = s.other_daemon_connections();
  } catch (const RedisReplyError& e) {
    r.daemon_problem = e.what();
  }
  return r;
}

// Whether a campaign is under way: the run flag is on or a candidate is under test.
bool campaign_runs(const StatusReading& r) {
  return r.flags.running() || !r.current.empty();
}

std::optional<TimePoint> instant(const std::string& text, bool z_means_utc) {
  try {
    return require_instant(parse_time(text, z_means_utc), "time");
  } catch (const TimeFormatError&) {
  } catch (const NaiveTimeError&) {
  }
  return std::nullopt;
}

// The pass the daemon waits for: only while it waits for one (wait_passes), only the one chosen for
// the test under way, and only until its LOS. A daemon that is not connected waits for nothing.
std::optional<NextPass> upcoming_pass(const StatusReading& r, TimePoint now) {
  if (!r.next_pass || r.no_daemon() || r.flags.state != States::WAIT_PASSES) return std::nullopt;
  const NextPass& pass = *r.next_pass;
  if (pass.norad_id != r.current.get_or("norad_id") || pass.test != r.current.get_or("started_at"))
    return std::nullopt;
  const auto los = instant(pass.los, /*z_means_utc=*/true);
  if (!los || *los <= now) return std::nullopt;
  return pass;
}

// When the confirmation wait of the candidate under test ends, as the daemon reckons it:
// `confirm_wait_mins` (as the daemon reads it, a negative value is no wait) after the push. Only
// while the daemon confirms (wait_confirm).
std::optional<TimePoint> confirmation_wait_end(RedisState& s, const StatusReading& r) {
  if (r.no_daemon() || r.flags.state != States::WAIT_CONFIRM) return std::nullopt;
  const auto pushed = instant(r.current.get_or("push_timestamp"), /*z_means_utc=*/false);
  if (!pushed) return std::nullopt;
  try {
    const long long minutes = s.get_config().confirm_wait_effective_mins();
    return *pushed + std::chrono::minutes(minutes);
  } catch (const ConfigError&) {
    return std::nullopt;  // the configuration section says what is wrong with the value
  }
}

// "AOS 16:10:00Z, LOS 16:18:00Z, station GS-1 (in 1 h 12 min)"; a time that cannot be read is
// shown as sent.
std::string pass_line(const NextPass& pass, TimePoint now) {
  const auto shown = [&](const std::string& text) {
    const auto t = instant(text, /*z_means_utc=*/true);
    return t ? time_of_day(*t, now) : printable(text);
  };
  std::string line = fmt::format("AOS {}, LOS {}", shown(pass.aos), shown(pass.los));
  if (!pass.ground_station_id.empty()) line += ", station " + printable(pass.ground_station_id);
  if (const auto aos = instant(pass.aos, /*z_means_utc=*/true)) {
    line += *aos > now ? " (" + countdown(*aos, now) + ")" : " (under way: the daemon joins it)";
  }
  return line;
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
std::string stop_pending(RedisState& store, const StoredFlags& flags, TimePoint now) {
  if (flags.running() || flags.state == States::IDLE) return "";
  const Record sleep = store.get_sleep();
  if (const auto until = instant(sleep.get_or(RedisState::SLEEP_UNTIL), /*z_means_utc=*/true);
      until && *until > now) {
    return fmt::format("stop pending: takes effect at {} ({})", time_of_day(*until, now),
                       printable(sleep.get_or(RedisState::SLEEP_REASON)));
  }
  // No sleep recorded (a daemon of an older build), an unreadable one, or one that has ended.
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
int cmd_status_json(const CtlOptions& opts, std::ostream& out, Clock& clock) {
  auto store = open_store(opts);
  RedisState& s = *store;
  const StatusReading r = read_status(s);
  const TimePoint now = clock.now();
  json::Value status = json::Value::object();
  status.set("redis", fmt::format("{}:{}", opts.redis_host, opts.redis_port));
  status.set("daemon_connected", r.daemons ? json::Value(!r.daemons->empty()) : json::Value());
  status.set("daemon_connection_idle_s",
             r.daemons && !r.daemons->empty() ? count_value(r.daemons->front(), "idle") : json::Value());
  status.set("daemon_connections", r.daemons ? json::Value(r.daemons->size()) : json::Value());
  status.set("state", r.flags.state);
  status.set("running", r.flags.running());
  status.set("ping_active", r.flags.pinging());
  status.set("ping_tx", count_value(r.flags.ping_tx));
  status.set("ping_rx", count_value(r.flags.ping_rx));
  if (r.current.contains("norad_id")) {
    json::Value candidate = json::Value::object();
    candidate.set("norad_id", text_value(r.current, "norad_id"));
    candidate.set("passes_done", count_value(r.current, "passes_done"));
    candidate.set("passes_target", count_value(r.current, "passes_target"));
    candidate.set("tx_count", count_value(r.current, "tx_count"));
    candidate.set("rx_count", count_value(r.current, "rx_count"));
    candidate.set("started_at", text_value(r.current, "started_at"));
    candidate.set("push_timestamp", text_value(r.current, "push_timestamp"));
    candidate.set("satellite_serial", text_value(r.current, current_fields::TESTED_SERIAL));
    candidate.set("leafspace_id", text_value(r.current, current_fields::TESTED_LEAFSPACE_ID));
    const std::string* aos = r.current.find(current_fields::PASS_AOS);
    const bool in_pass = aos != nullptr && !aos->empty();
    candidate.set("pass_in_progress",
                  in_pass ? json::Value(json::Object{
                                {"aos", *aos}, {"los", text_value(r.current, current_fields::PASS_LOS)}})
                          : json::Value());
    const auto wait_end = confirmation_wait_end(s, r);
    candidate.set("confirmation_wait_ends", wait_end ? json::Value(iso_timestamp(*wait_end)) : json::Value());
    status.set("candidate", std::move(candidate));
  } else {
    status.set("candidate", json::Value());
  }
  if (const auto pass = upcoming_pass(r, now)) {
    status.set("next_pass", json::Value(json::Object{{"aos", pass->aos},
                                                     {"los", pass->los},
                                                     {"ground_station_id", pass->ground_station_id},
                                                     {"pass_id", pass->pass_id}}));
  } else {
    status.set("next_pass", json::Value());
  }
  status.set("next_norad_id", text_value(r.next, "norad_id"));
  if (r.previous.contains("norad_id")) {
    status.set("previous",
               json::Value(json::Object{{"norad_id", text_value(r.previous, "norad_id")},
                                        {"success", text_value(r.previous, "success")},
                                        {"completed_at", text_value(r.previous, "completed_at")}}));
  } else {
    status.set("previous", json::Value());
  }
  const std::string pending = r.no_daemon() ? "" : stop_pending(s, r.flags, now);
  status.set("stop_pending", pending.empty() ? json::Value() : json::Value(pending));
  BlobManager blob(opts.blob);
  json::Value verdict;
  try {
    blob.load();
    const BlobProgress p = blob.get_progress();
    status.set("catalogue", json::Value(json::Object{{"path", blob.blob_path().string()},
                                                     {"total", p.total},
                                                     {"tested", p.tested},
                                                     {"skipped", p.skipped},
                                                     {"remaining", p.remaining}}));
    const ConsoleVerdict v = read_verdict(blob, blob.objects(), r.config);
    if (v.verdict) verdict = json::parse(verdict_json(*v.verdict), "verdict");
  } catch (const std::exception& e) {
    status.set("catalogue",
               json::Value(json::Object{{"path", blob.blob_path().string()}, {"error", e.what()}}));
  }
  status.set("verdict", std::move(verdict));
  out << json::dump_line(status) << "\n";
  return r.no_daemon() ? EXIT_NO_DAEMON : EXIT_OK;
}

}  // namespace

int cmd_status(const CtlOptions& opts, std::ostream& out, Clock& clock) {
  if (opts.json) return cmd_status_json(opts, out, clock);
  auto store = open_store(opts);
  RedisState& s = *store;
  out << fmt::format("Redis {}:{}\n\n", opts.redis_host, opts.redis_port);

  const StatusReading r = read_status(s);
  const TimePoint now = clock.now();
  const StoredFlags& flags = r.flags;
  std::string daemon_line;
  if (!r.daemons) {
    daemon_line = "unknown (CLIENT LIST refused: " + printable(r.daemon_problem) + ")";
  } else if (r.daemons->empty()) {
    daemon_line = "no daemon connected";
  } else {
    daemon_line = fmt::format("daemon connected (its Redis connection last used {} s ago)",
                              printable(r.daemons->front().get_or("idle")));
    if (r.daemons->size() > 1) {
      daemon_line += fmt::format(" ({} connections named {}: is more than one daemon running?)",
                                 r.daemons->size(), DAEMON_CLIENT_NAME);
    }
  }
  out << fmt::format("{:<16}{}\n", "Daemon:", daemon_line);
  out << fmt::format("{:<16}{}\n", "State:", printable(flags.state));
  out << fmt::format("{:<16}{}\n", "Run flag:",
                     !flags.run_flag   ? "not set (stopped)"
                     : flags.running() ? fmt::format("{} (running)", FLAG_ON)
                                       : fmt::format("'{}' (stopped: only {} means run)",
                                                     printable(*flags.run_flag), FLAG_ON));
  if (const std::string pending = stop_pending(s, flags, now); !pending.empty() && !r.no_daemon()) {
    out << fmt::format("{:<16}{}\n", "", pending);
  }
  out << fmt::format(
      "{:<16}{}\n", "Ping flag:",
      !flags.ping_flag ? "not set (off)"
                       : fmt::format("{} ({})", printable(*flags.ping_flag), flags.pinging() ? "on" : "off"));
  out << fmt::format("{:<16}tx {}, rx {} (since the last upload)\n",
                     "Ping counters:", flags.ping_tx ? printable(*flags.ping_tx) : "not set",
                     flags.ping_rx ? printable(*flags.ping_rx) : "not set");
  if (r.no_daemon()) {
    if (flags.state == States::IN_PASS) {
      out << fmt::format(
          "Warning: the state is {} but no daemon is connected: nobody closes the pass or "
          "switches pinging off until the daemon runs again.\n",
          state_text(States::IN_PASS));
    }
    if (flags.pinging()) {
      out << fmt::format(
          "Warning: the ping flag is on but no daemon is connected: the ping plug-in keeps pinging "
          "until the daemon runs again or the flag is cleared (SET {} {}).\n",
          keys::PING_ACTIVE, FLAG_OFF);
    }
  }

  if (const std::string* id = r.current.find("norad_id")) {
    // A candidate whose test stands still is not "under test": say why it stands.
    const char* paused = r.no_daemon()                   ? " (paused: no daemon connected)"
                         : (flags.state == States::IDLE) ? " (paused: the daemon is stopped)"
                                                         : "";
    out << fmt::format(
        "\n{:<16}NORAD {}, pass {} of {} done, replies so far {} of {} pings "
        "(closed passes){}\n",
        *paused != '\0' ? "Test paused:" : "Under test:", printable(*id),
        printable(r.current.get_or("passes_done", "?")), printable(r.current.get_or("passes_target", "?")),
        printable(r.current.get_or("rx_count", "?")), printable(r.current.get_or("tx_count", "?")), paused);
    if (const auto wait_end = confirmation_wait_end(s, r)) {
      out << fmt::format("{:<16}{} ({}), then LeafSpace is asked\n",
                         "Confirmation:", "wait ends at " + time_of_day(*wait_end, now),
                         countdown(*wait_end, now));
    }
    if (const auto pass = upcoming_pass(r, now)) {
      out << fmt::format("{:<16}{}\n", "Next pass:", pass_line(*pass, now));
    }
  }
  out << "\n";
  print_record(out, "Current object", keys::CURRENT, r.current,
               {"norad_id", "tle_line0", "tle_line1", "tle_line2", "passes_target", "passes_done", "tx_count",
                "rx_count", "started_at", "push_timestamp"});
  print_record(out, "Previous object", keys::PREVIOUS, r.previous,
               {"norad_id", "tle_line1", "tle_line2", "passes_done", "tx_count", "rx_count", "success",
                "completed_at"});
  if (campaign_runs(r)) print_record(out, "Next object", keys::NEXT, r.next, {"norad_id"});

  out << "\nConfiguration (" << keys::CONFIG << "):\n";
  print_config(out, r.config);

  BlobManager blob(opts.blob);
  out << "\nCatalogue " << printable(blob.blob_path().string()) << ":\n";
  try {
    blob.load();
    const BlobProgress p = blob.get_progress();
    out << fmt::format("  {} total, {} tested, {} skipped, {} remaining\n", p.total, p.tested, p.skipped,
                       p.remaining);
    const ConsoleVerdict verdict = read_verdict(blob, blob.objects(), r.config);
    out << "  verdict: " << printable(verdict_status_line(verdict)) << "\n";
  } catch (const std::exception& e) {
    out << "  cannot be read: " << printable(e.what()) << "\n";
  }

  out << fmt::format("\nActivity (newest {}, oldest first, UTC):\n", opts.entries);
  const auto entries = s.newest_log_entries(opts.entries);
  if (entries.empty()) out << "  none\n";
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) out << "  " << format_entry(*it) << "\n";
  return EXIT_OK;
}

int cmd_run_flag(const CtlOptions& opts, std::ostream& out, Clock& clock, bool run) {
  auto store = open_store(opts);
  store->set_running(run);
  if (run) {
    out << fmt::format("Run flag set ({} = {}): the daemon starts testing at its next turn.\n",
                       keys::RUN_FLAG, FLAG_ON);
  } else {
    out << fmt::format("Run flag cleared ({} = {}): the daemon stops when its current sleep ends.\n",
                       keys::RUN_FLAG, FLAG_OFF);
    bool no_daemon = false;
    try {
      no_daemon = store->other_daemon_connections().empty();
    } catch (const RedisReplyError&) {
      // CLIENT LIST refused to this user: whether a daemon runs is unknown
    }
    const std::string pending = no_daemon ? "" : stop_pending(*store, store->read_flags(), clock.now());
    if (!pending.empty()) out << pending << "\n";
  }
  return EXIT_OK;
}

int cmd_config_get(const CtlOptions& opts, std::ostream& out) {
  auto store = open_store(opts);
  print_config(out, store->get_config_record());
  return EXIT_OK;
}

int cmd_config_set(const CtlOptions& opts, std::ostream& out, std::ostream& err) {
  // Every pair is checked before anything is written: one bad value writes nothing at all. A
  // reference line is checked with the other line as stored (the store is needed only then).
  std::unique_ptr<RedisState> store;
  Record stored;
  if (changes_reference_lines(opts.config_fields)) {
    store = open_store(opts);
    stored = store->get_config_record();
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
