#include "ctl_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

#include "activity_view.hpp"
#include "campaign_report.hpp"
#include "catalogue_edit.hpp"
#include "config_fields.hpp"
#include "functions/blob_manager.hpp"
#include "functions/logging_setup.hpp"
#include "functions/redis_state.hpp"
#include "functions/reference_fixes.hpp"
#include "functions/site_defaults.hpp"
#include "functions/spacetrack_client.hpp"
#include "functions/state_machine.hpp"
#include "platform/atomic_file.hpp"
#include "platform/build_config.hpp"
#include "platform/dotenv.hpp"
#include "platform/file_lock.hpp"
#include "platform/record.hpp"
#include "platform/redis_connection.hpp"
#include "platform/timestamps.hpp"
#include "rank_view.hpp"
#include "verdict_view.hpp"

namespace tle::ctl {
namespace {

// The console's patience with Redis (open_store).
constexpr std::chrono::milliseconds CONSOLE_REDIS_NOTE{1000};
constexpr std::chrono::milliseconds CONSOLE_REDIS_TIMEOUT{3000};

constexpr const char* RUN_FLAG = "automation:running";
constexpr const char* PING_FLAG = "ping:active";

std::string prefixed(const char* suffix) {
  return std::string(RedisState::PREFIX) + ":" + suffix;
}

// Control characters would break a line of the output (or drive the terminal).
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return out;
}

// The store, after one quick connection attempt (open and PING): the daemon's store would try for
// 30 seconds and more before giving up, which is right for a daemon and wrong for a console. A
// server that has not answered after CONSOLE_REDIS_NOTE is named on standard error with what the
// console waits for; one that has not answered after CONSOLE_REDIS_TIMEOUT (a stopped or hung
// server) ends the command. Every later command has the same time-outs.
std::unique_ptr<RedisState> open_store(const CtlOptions& opts) {
  RedisOptions probe_options;
  probe_options.host = opts.redis_host;
  probe_options.port = opts.redis_port;
  probe_options.password = opts.redis_password;
  const auto probe = [&probe_options](std::chrono::milliseconds timeout) {
    probe_options.connect_timeout = timeout;
    probe_options.reply_timeout = timeout;
    RedisConnection connection(probe_options);
    connection.open();
    connection.command({"PING"});
  };
  try {
    try {
      probe(CONSOLE_REDIS_NOTE);
    } catch (const RedisConnectionError& e) {
      // Refused or unknown: said at once. Silent: said, then waited for a little longer.
      const std::string_view what = e.what();
      if (what.find("no reply within") == std::string_view::npos &&
          what.find("timed out") == std::string_view::npos)
        throw;
      std::cerr << fmt::format("tle-ctl: waiting for Redis at {}:{} to answer (up to {} s)...\n",
                               opts.redis_host, opts.redis_port, CONSOLE_REDIS_TIMEOUT.count() / 1000)
                << std::flush;
      probe(CONSOLE_REDIS_TIMEOUT);
    }
  } catch (const RedisError& e) {
    throw RedisError(fmt::format("cannot use Redis at {}:{}: {}{}", opts.redis_host, opts.redis_port,
                                 e.what(),
                                 std::string_view(e.what()).find("no reply within") != std::string_view::npos
                                     ? " (is the server stopped or overloaded?)"
                                     : ""));
  }
  auto store = std::make_unique<RedisState>(opts.redis_host, opts.redis_port, 0, opts.redis_password);
  store->set_connection_limits(1, CONSOLE_REDIS_TIMEOUT, CONSOLE_REDIS_TIMEOUT);
  store->connect();
  return store;
}

std::optional<std::string> get_text(RedisState& store, const std::string& key) {
  const RedisReplyValue reply = store.conn().command({"GET", key});
  if (reply.is_nil()) return std::nullopt;
  return reply.str;
}

Record read_hash(RedisState& store, const std::string& key) {
  const RedisReplyValue reply = store.conn().command({"HGETALL", key});
  Record record;
  for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2)
    record.set(reply.elements[i].str, reply.elements[i + 1].str);
  return record;
}

std::string utc_now(Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm));
}

// Each line made printable, the line breaks kept.
std::string printable_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += printable(text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

// A value whose blanks at either end would be invisible is shown in quotes.
std::string shown_value(std::string_view value) {
  const bool quote = value.empty() || value.front() == ' ' || value.back() == ' ' || value.front() == '\t' ||
                     value.back() == '\t';
  return quote ? "'" + printable(value) + "'" : printable(value);
}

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

// A connection named DAEMON_CLIENT_NAME in CLIENT LIST, with the seconds since its last command.
struct DaemonConnection {
  std::string idle_seconds;
};

std::vector<DaemonConnection> daemon_connections(RedisState& store) {
  const RedisReplyValue reply = store.conn().command({"CLIENT", "LIST"});
  std::vector<DaemonConnection> found;
  std::size_t start = 0;
  const std::string& text = reply.str;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // "id=5 addr=... name=tle-automation age=12 idle=3 flags=N ..."; a name holds no blanks.
    std::string name;
    std::string idle;
    std::size_t pos = 0;
    while (pos < line.size()) {
      std::size_t blank = line.find(' ', pos);
      if (blank == std::string::npos) blank = line.size();
      const std::string pair = line.substr(pos, blank - pos);
      pos = blank + 1;
      if (pair.rfind("name=", 0) == 0) name = pair.substr(5);
      if (pair.rfind("idle=", 0) == 0) idle = pair.substr(5);
    }
    if (name == DAEMON_CLIENT_NAME) found.push_back({idle});
  }
  return found;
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

// Pointers to the catalogue's objects, in file order.
std::vector<json::Value*> object_pointers(TestObjectList& list) {
  std::vector<json::Value*> objects;
  for (json::Value& obj : list) objects.push_back(&obj);
  return objects;
}

int cmd_report(const CtlOptions& opts, std::ostream& out, Clock& clock) {
  // A mistyped directory is refused, not created (by whoever runs the console, often root).
  for (const auto& file : {opts.csv_path, opts.html_path}) {
    if (!file) continue;
    const std::filesystem::path dir = std::filesystem::path(*file).parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
      throw std::runtime_error(
          fmt::format("the directory {} for {} does not exist; nothing was written", dir.string(), *file));
    }
  }
  BlobManager blob(opts.blob);
  CampaignReport report = build_report(blob.load(), blob.blob_path().string());
  // The campaign journal and the candidate under test add to the catalogue's results; without
  // Redis there is no candidate under test (and the verdict takes the default ambiguity_km). The
  // RMS column only when a reference orbit is configured.
  std::string redis_note;
  std::string rms_note;
  Record config;
  std::optional<std::string> stored_fixes;
  Record current;
  Record verdict_config;
  try {
    auto store = open_store(opts);
    current = store->get_current();
    config = store->get_config_fields({REFERENCE_LINE1_FIELD, REFERENCE_LINE2_FIELD, REFERENCE_SPAN_FIELD});
    stored_fixes = store->get_reference_fixes();
    verdict_config = store->get_config_fields({AMBIGUITY_KM_FIELD});
  } catch (const RedisError& e) {
    redis_note = printable(e.what());
  }
  const ConsoleVerdict verdict = read_verdict(blob, blob.objects(), verdict_config);
  add_live_state(report, read_journal_activity(verdict.journal), current);
  report.verdict = verdict_paragraph(verdict);
  if (stored_fixes) {  // the daemon's reference: GPS fixes before an element set
    try {
      add_rms_column(report, object_pointers(blob.objects()),
                     ReferenceFixes(fixes_from_stored(*stored_fixes)));
    } catch (const ReferenceError& e) {
      rms_note = std::string("No RMS column: the loaded GPS fixes are not usable: ") + e.what() + "\n";
    }
  } else if (!config.empty()) {
    try {
      if (const auto settings = ReferenceSettings::from_config(config)) {
        add_rms_column(report, object_pointers(blob.objects()),
                       ReferenceOrbit(*settings, unix_seconds(clock.now())));
      }
    } catch (const ReferenceError& e) {
      rms_note =
          std::string("No RMS column: the configured reference orbit is not usable: ") + e.what() + "\n";
    }
  }
  out << format_table(report) << printable(rms_note);
  if (!verdict.journal.found) {
    out << "(No campaign journal at " << printable(verdict.journal_path)
        << ": passes and skip reasons are not shown; a campaign run before the daemon kept one has none.)\n";
  }
  if (!redis_note.empty())
    out << "(Redis not reachable: " << redis_note << "; no candidate under test shown.)\n";
  if (opts.csv_path) {
    write_file_atomically(*opts.csv_path, format_csv(report));
    out << "CSV written to " << printable(*opts.csv_path) << "\n";
  }
  if (opts.html_path) {
    write_file_atomically(*opts.html_path, format_html(report, utc_now(clock)));
    out << "HTML written to " << printable(*opts.html_path) << "\n";
  }
  return EXIT_OK;
}

// The catalogue as a parsed array; an empty one when no file exists yet.
json::Array read_catalogue(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return {};
  json::Value value = json::parse(read_file(path), path.string());
  if (!value.is_array()) {
    throw std::runtime_error(path.string() + " does not hold a list of test objects (" + value.type_name() +
                             ")");
  }
  return std::move(value.as_array());
}

// The writers' lock of the catalogue, or a failure that tells the operator what to do.
DirectoryLock lock_catalogue(const BlobManager& blob, const CtlOptions& opts, Clock& clock) {
  std::filesystem::create_directories(
      blob.blob_path().parent_path().empty() ? "." : blob.blob_path().parent_path());
  try {
    return blob.lock(clock, Seconds(opts.lock_timeout_seconds));
  } catch (const LockTimeout&) {
    throw std::runtime_error(fmt::format(
        "the catalogue {} is being changed by the daemon (or another tle-ctl) and stayed locked for {} s; "
        "nothing was written. Try again in a minute, or wait longer with --lock-timeout SECONDS",
        blob.blob_path().string(), opts.lock_timeout_seconds));
  }
}

bool confirmed(std::ostream& out, std::istream& in, const std::string& question) {
  out << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(in, answer)) {
    out << "\n";
    return false;
  }
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

int cmd_catalogue(const CtlOptions& opts, std::ostream& out, std::ostream& err, Clock& clock,
                  std::istream& in) {
  BlobManager blob(opts.blob);
  const std::filesystem::path& path = blob.blob_path();
  // As for the daemon: the credentials from the environment or config/.env, the base URL and the
  // trust store from the environment.
  load_default_dotenv();
  // The console has no process log: the warnings of the modules it drives (a request ledger that
  // cannot be used, request times in the future) and the limiter's waits go to standard error, so
  // that a wait of most of an hour is not silence.
  const ScopedLogCopy warnings(err, "tle-ctl: warning: ");
  SpaceTrackClient spacetrack(clock, spacetrack_request_ledger_path());
  spacetrack.set_limit_wait_watch(LimitWaitWatch{
      [&err](Seconds wait) {
        err << fmt::format("tle-ctl: Space-Track request limit reached, waiting {:.0f} s (Ctrl+C gives up)\n",
                           std::ceil(wait.count()))
            << std::flush;
      },
      {}});
  const json::Array records = spacetrack.launch_objects(opts.launch);
  out << fmt::format("Space-Track lists {} objects for launch {}.\n", records.size(), opts.launch);
  if (records.empty()) {
    err << fmt::format(
        "tle-ctl: Space-Track lists no object for launch {}: nothing was written (is the launch "
        "designator right?)\n",
        opts.launch);
    return EXIT_FAILED;
  }

  // Shown and asked about without the lock, so that the daemon never waits for the operator.
  const std::vector<json::Value> planned =
      entries_to_add(records, opts.launch, opts.unknown_only, norad_ids_of(read_catalogue(path)));
  if (planned.empty()) {
    out << fmt::format("Nothing to add: {} already holds every {}object of launch {}.\n",
                       printable(path.string()), opts.unknown_only ? "UNKNOWN " : "", opts.launch);
    return EXIT_OK;
  }
  out << fmt::format("To be added at the end of {} ({}):\n", printable(path.string()),
                     std::filesystem::exists(path) ? "existing objects stay as they are" : "a new catalogue");
  out << printable_lines(describe_entries(planned));
  if (!opts.assume_yes && !confirmed(out, in, fmt::format("Add these {} objects?", planned.size()))) {
    err << "tle-ctl: nothing was written (answer y, or give --yes)\n";
    return EXIT_FAILED;
  }

  // Load, merge and save under the lock; what someone added meanwhile is not added twice.
  const DirectoryLock lock = lock_catalogue(blob, opts, clock);
  json::Array catalogue = read_catalogue(path);
  const bool created = !std::filesystem::exists(path);
  std::vector<json::Value> added =
      entries_to_add(records, opts.launch, opts.unknown_only, norad_ids_of(catalogue));
  if (added.empty()) {
    out << "Nothing to add: the objects were added meanwhile.\n";
    return EXIT_OK;
  }
  std::string ids;
  for (json::Value& entry : added) {
    ids += (ids.empty() ? "" : ", ") + entry.find("NORAD_CAT_ID")->as_string();
    catalogue.push_back(std::move(entry));
  }
  write_file_atomically(path, json::dump_indented(catalogue));
  out << fmt::format("{} {} with {} objects of launch {}: {}\n", created ? "Created" : "Extended",
                     printable(path.string()), added.size(), opts.launch, printable(ids));
  return EXIT_OK;
}

int cmd_retest(const CtlOptions& opts, std::ostream& out, std::ostream& err, Clock& clock, std::istream& in) {
  BlobManager blob(opts.blob);
  const std::filesystem::path& path = blob.blob_path();
  if (!std::filesystem::exists(path)) throw BlobNotFound("Blob file not found: " + path.string());
  // A candidate in the middle of its test gets its result when its passes are done, whatever is
  // cleared now: that is not a re-test. (A stopped daemon picks anew when started again.)
  try {
    auto store = open_store(opts);
    const std::string state = store->get_state();
    const std::string current = store->get_current().get_or("norad_id");
    const bool testing = state != "idle" && state != "completed";
    if (testing && std::find(opts.norad_ids.begin(), opts.norad_ids.end(), current) != opts.norad_ids.end()) {
      err << fmt::format(
          "tle-ctl: error: NORAD {} is under test now (state {}): its result is recorded when its passes "
          "are done; re-test it after that, or stop the daemon first. Nothing was written\n",
          printable(current), printable(state));
      return EXIT_FAILED;
    }
  } catch (const RedisError& e) {
    out << "(Redis not reachable, so not checked whether one of these is under test: " << printable(e.what())
        << ")\n";
  }
  // A positive result is the campaign's finding: clearing it is asked about first (without the
  // lock, so that the daemon never waits for the operator), as catalogue asks before writing.
  if (!opts.assume_yes) {
    std::string answered;
    std::size_t found = 0;
    for (const json::Value& obj : read_catalogue(path)) {
      const json::Value* id = obj.find("NORAD_CAT_ID");
      if (id == nullptr || !id->is_string() ||
          std::find(opts.norad_ids.begin(), opts.norad_ids.end(), id->as_string()) == opts.norad_ids.end()) {
        continue;
      }
      ++found;
      if (const json::Value* success = obj.find("success"); success != nullptr && success->truthy()) {
        answered += (answered.empty() ? "" : ", ") + id->as_string();
      }
    }
    // An ID that is not in the catalogue is refused below without a question.
    if (!answered.empty() && found >= opts.norad_ids.size() &&
        !confirmed(out, in, fmt::format("NORAD {} answered: clear that result?", printable(answered)))) {
      err << "tle-ctl: nothing was written (answer y, or give --yes)\n";
      return EXIT_FAILED;
    }
  }
  const DirectoryLock lock = lock_catalogue(blob, opts, clock);
  json::Array catalogue = read_catalogue(path);
  // Every ID is looked up before anything changes: one unknown ID writes nothing.
  std::vector<json::Value*> targets;
  for (const std::string& id : opts.norad_ids) {
    const auto it = std::find_if(catalogue.begin(), catalogue.end(), [&](const json::Value& obj) {
      const json::Value* have = obj.find("NORAD_CAT_ID");
      return have != nullptr && have->is_string() && have->as_string() == id;
    });
    if (it == catalogue.end()) {
      err << fmt::format("tle-ctl: error: NORAD {} is not in {}; nothing was written\n", printable(id),
                         printable(path.string()));
      return EXIT_FAILED;
    }
    targets.push_back(&*it);
  }
  bool changed = false;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::vector<std::string> cleared = clear_results(*targets[i]);
    std::string list;
    for (const auto& c : cleared) list += (list.empty() ? "" : ", ") + c;
    if (cleared.empty()) {
      out << fmt::format("NORAD {}: nothing to clear (not tested yet)\n", printable(opts.norad_ids[i]));
    } else {
      out << fmt::format("NORAD {}: cleared {}\n", printable(opts.norad_ids[i]), printable(list));
      changed = true;
    }
  }
  if (changed) {
    write_file_atomically(path, json::dump_indented(catalogue));
    out << "The daemon picks these objects again in catalogue order.\n";
  }
  return EXIT_OK;
}

int cmd_rank(const CtlOptions& opts, std::ostream& out, std::ostream& err, Clock& clock) {
  // With a reference file, Redis only lends the configured span: the ranking also works without it.
  Record config;
  std::optional<std::string> stored_fixes;
  try {
    auto store = open_store(opts);
    config = store->get_config_fields({REFERENCE_LINE1_FIELD, REFERENCE_LINE2_FIELD, REFERENCE_SPAN_FIELD});
    if (!opts.reference_path) stored_fixes = store->get_reference_fixes();
  } catch (const RedisError&) {
    if (!opts.reference_path) throw;
  }
  try {
    std::unique_ptr<Reference> reference;
    std::string heading;
    if (stored_fixes) {  // GPS fixes take precedence over the configured element set, as for the daemon
      std::string source;
      auto fixes = std::make_unique<ReferenceFixes>(fixes_from_stored(*stored_fixes, &source));
      heading = fixes_heading(*fixes, (source.empty() ? "" : source + ", ") + "tle_auto:reference_fixes");
      reference = std::move(fixes);
    } else {
      std::optional<ReferenceSettings> settings;
      std::string source;
      if (opts.reference_path) {
        settings = reference_from_file(*opts.reference_path, config);
        source = *opts.reference_path;
      } else {
        settings = ReferenceSettings::from_config(config);
        source = "reference_tle_line1/2 of tle_auto:config";
      }
      if (!settings) {
        err << "tle-ctl: no reference orbit: set reference_tle_line1 and reference_tle_line2 (tle-ctl config "
               "set), "
               "or give --reference FILE, or load GPS fixes (tle-ctl reference --fixes FILE)\n";
        return EXIT_FAILED;
      }
      auto orbit = std::make_unique<ReferenceOrbit>(*settings, unix_seconds(clock.now()));
      heading = element_set_heading(*orbit, source);
      reference = std::move(orbit);
    }
    BlobManager blob(opts.blob);
    const CampaignReport report = build_report(blob.load(), blob.blob_path().string());
    out << format_rank_table(report, object_pointers(blob.objects()), *reference, heading);
    return EXIT_OK;
  } catch (const ReferenceError& e) {
    err << "tle-ctl: " << (stored_fixes ? "reference fixes" : "reference orbit")
        << " not usable: " << printable(e.what()) << "\n";
    return EXIT_FAILED;
  }
}

// `reference --fixes FILE`: the whole file checked before anything is stored; `--clear`.
int cmd_reference(const CtlOptions& opts, std::ostream& out, std::ostream& err) {
  if (opts.clear_reference) {
    const bool removed = open_store(opts)->clear_reference_fixes();
    out << (removed ? "GPS fixes removed: the ranking's reference is reference_tle_line1/2 again, if set.\n"
                    : "No GPS fixes were loaded.\n");
    return EXIT_OK;
  }
  const std::string& path = *opts.fixes_path;
  std::vector<GpsFix> fixes;
  try {
    std::string text;
    try {
      text = read_file(path);
    } catch (const std::exception& e) {
      throw ReferenceError(fmt::format("cannot read it ({})", e.what()));
    }
    fixes = parse_fixes_csv(text);
  } catch (const ReferenceError& e) {
    err << "tle-ctl: GPS fixes not loaded, nothing stored: " << printable(path) << ": " << printable(e.what())
        << "\n";
    return EXIT_FAILED;
  }
  auto store = open_store(opts);
  store->set_reference_fixes(fixes_to_stored(fixes, std::filesystem::absolute(path).string()));
  const ReferenceFixes loaded(fixes);
  out << "Loaded " << fixes.size() << " GPS fix" << (fixes.size() == 1 ? "" : "es") << " from "
      << printable(path) << " ("
      << iso_seconds_z(TimePoint(std::chrono::milliseconds(std::llround(loaded.first_unix() * 1e3))))
      << " to " << iso_seconds_z(TimePoint(std::chrono::milliseconds(std::llround(loaded.last_unix() * 1e3))))
      << "): the daemon ranks the candidates against them at its next pick, before any reference element "
         "set (tle-ctl rank shows the order).\n";
  return EXIT_OK;
}

// The campaign's verdict: one paragraph, or one JSON object. Without Redis the default
// ambiguity_km is taken (said on standard error).
int cmd_verdict(const CtlOptions& opts, std::ostream& out, std::ostream& err) {
  BlobManager blob(opts.blob);
  TestObjectList& catalogue = blob.load();
  Record config;
  try {
    auto store = open_store(opts);
    config = store->get_config_fields({AMBIGUITY_KM_FIELD});
  } catch (const RedisError& e) {
    err << "tle-ctl: " << printable(e.what()) << "; ambiguity_km taken as its default, "
        << DEFAULT_AMBIGUITY_KM << " km\n";
  }
  const ConsoleVerdict verdict = read_verdict(blob, catalogue, config);
  if (!verdict.verdict) {
    err << "tle-ctl: " << printable(verdict_paragraph(verdict)) << "\n";
    return EXIT_FAILED;
  }
  out << (opts.json ? verdict_json(*verdict.verdict) : printable(verdict_text(*verdict.verdict))) << "\n";
  return EXIT_OK;
}

}  // namespace

int usage_error(const UsageError& e, std::ostream& err) {
  err << "tle-ctl: error: " << e.what() << " (see tle-ctl --help)\n";
  return EXIT_USAGE;
}

int execute(const CtlOptions& opts, std::ostream& out, std::ostream& err, Clock& clock, std::istream& in) {
  try {
    switch (opts.command) {
      case Command::Help:
        if (opts.version) {
          out << "tle-ctl " << TLE_VERSION << "\n";
        } else {
          out << (opts.help_topic.empty() ? usage_text() : command_usage_text(opts.help_topic));
        }
        return EXIT_OK;
      case Command::Status:
        return cmd_status(opts, out);
      case Command::Start:
        return cmd_run_flag(opts, out, true);
      case Command::Stop:
        return cmd_run_flag(opts, out, false);
      case Command::ConfigGet:
        return cmd_config_get(opts, out);
      case Command::ConfigSet:
        return cmd_config_set(opts, out, err);
      case Command::Log:
        return cmd_log(opts, out, clock);
      case Command::Report:
        return cmd_report(opts, out, clock);
      case Command::Catalogue:
        return cmd_catalogue(opts, out, err, clock, in);
      case Command::Retest:
        return cmd_retest(opts, out, err, clock, in);
      case Command::Rank:
        return cmd_rank(opts, out, err, clock);
      case Command::Reference:
        return cmd_reference(opts, out, err);
      case Command::Verdict:
        return cmd_verdict(opts, out, err);
    }
  } catch (const Interrupted&) {
    return EXIT_OK;
  } catch (const std::exception& e) {
    // Ctrl+C in the middle of a Redis command of `log --follow` surfaces as a failed read.
    if (opts.follow && interrupt_requested()) return EXIT_OK;
    out.flush();
    err << "tle-ctl: error: " << printable(e.what()) << "\n";
    return EXIT_FAILED;
  }
  return EXIT_FAILED;
}

int run_ctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Clock& clock,
            std::istream& in) {
  CtlOptions opts;
  try {
    opts = parse_command_line(args);
  } catch (const UsageError& e) {
    return usage_error(e, err);
  }
  return execute(opts, out, err, clock, in);
}

}  // namespace tle::ctl
