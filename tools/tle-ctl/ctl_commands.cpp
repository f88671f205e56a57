#include "ctl_commands.hpp"

#include <fmt/format.h>

#include <ctime>
#include <memory>
#include <optional>

#include "activity_view.hpp"
#include "campaign_report.hpp"
#include "config_fields.hpp"
#include "functions/blob_manager.hpp"
#include "functions/redis_state.hpp"
#include "platform/atomic_file.hpp"
#include "platform/record.hpp"
#include "platform/redis_connection.hpp"
#include "platform/timestamps.hpp"
#include "rank_view.hpp"

namespace tle::ctl {
namespace {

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

// The store, after one quick connection attempt: the daemon's store would try for 30 seconds before
// giving up, which is right for a daemon and wrong for a console.
std::unique_ptr<RedisState> open_store(const CtlOptions& opts) {
  RedisOptions probe_options;
  probe_options.host = opts.redis_host;
  probe_options.port = opts.redis_port;
  probe_options.password = opts.redis_password;
  try {
    RedisConnection probe(probe_options);
    probe.open();
  } catch (const RedisError& e) {
    throw RedisError(
        fmt::format("cannot use Redis at {}:{}: {}", opts.redis_host, opts.redis_port, e.what()));
  }
  auto store = std::make_unique<RedisState>(opts.redis_host, opts.redis_port, 0, opts.redis_password);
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

std::string local_now(Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm));
}

// A value whose blanks at either end would be invisible is shown in quotes.
std::string shown_value(std::string_view value) {
  const bool quote = value.empty() || value.front() == ' ' || value.back() == ' ' || value.front() == '\t' ||
                     value.back() == '\t';
  return quote ? "'" + printable(value) + "'" : printable(value);
}

void print_record(std::ostream& out, const char* title, const char* key, const Record& record) {
  if (record.empty()) {
    out << title << " (" << key << "): none\n";
    return;
  }
  out << title << " (" << key << "):\n";
  for (const auto& [field, value] : record)
    out << fmt::format("  {:<18} {}\n", printable(field), shown_value(value));
}

void print_config(std::ostream& out, const Record& stored) {
  for (const ConfigView& line : view_config(stored)) {
    std::string text = fmt::format("  {:<18} {}", printable(line.name), shown_value(line.value));
    if (!line.stored) text += "  (default, not stored)";
    if (!line.problem.empty()) text += "  <- " + line.problem;
    out << text << "\n";
  }
}

int cmd_status(const CtlOptions& opts, std::ostream& out) {
  auto store = open_store(opts);
  RedisState& s = *store;
  out << fmt::format("Redis {}:{}\n\n", opts.redis_host, opts.redis_port);

  out << fmt::format("{:<16}{}\n", "State:", printable(s.get_state()));
  const auto run = get_text(s, RUN_FLAG);
  out << fmt::format("{:<16}{}\n", "Run flag:",
                     !run          ? "not set (stopped)"
                     : *run == "1" ? "1 (running)"
                                   : fmt::format("'{}' (stopped: only 1 means run)", printable(*run)));
  const auto ping = get_text(s, PING_FLAG);
  out << fmt::format(
      "{:<16}{}\n", "Ping flag:",
      !ping ? "not set (off)" : fmt::format("{} ({})", printable(*ping), *ping == "1" ? "on" : "off"));
  const auto tx = get_text(s, "ping_tx");
  const auto rx = get_text(s, "ping_rx");
  out << fmt::format("{:<16}tx {}, rx {}\n\n", "Ping counters:", tx ? printable(*tx) : "not set",
                     rx ? printable(*rx) : "not set");

  print_record(out, "Current object", "tle_auto:current", s.get_current());
  print_record(out, "Previous object", "tle_auto:previous", s.get_previous());
  print_record(out, "Next object", "tle_auto:next", s.get_next());

  out << "\nConfiguration (tle_auto:config):\n";
  print_config(out, read_hash(s, prefixed("config")));

  BlobManager blob(opts.blob);
  out << "\nCatalogue " << printable(blob.blob_path().string()) << ":\n";
  try {
    blob.load();
    const BlobProgress p = blob.get_progress();
    out << fmt::format("  {} total, {} tested, {} skipped, {} remaining\n", p.total, p.tested, p.skipped,
                       p.remaining);
  } catch (const std::exception& e) {
    out << "  cannot be read: " << printable(e.what()) << "\n";
  }

  out << fmt::format("\nActivity (newest {}, oldest first):\n", opts.entries);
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
  }
  return EXIT_OK;
}

int cmd_config_get(const CtlOptions& opts, std::ostream& out) {
  auto store = open_store(opts);
  print_config(out, read_hash(*store, prefixed("config")));
  return EXIT_OK;
}

int cmd_config_set(const CtlOptions& opts, std::ostream& out, std::ostream& err) {
  // Every pair is checked before anything is written: one bad value writes nothing at all.
  const std::vector<std::string> refusals = check_config_changes(opts.config_fields);
  if (!refusals.empty()) {
    for (const auto& why : refusals) err << "tle-ctl: config set refused: " << printable(why) << "\n";
    err << "tle-ctl: nothing was written\n";
    return EXIT_FAILED;
  }
  Record fields;
  for (const auto& [name, value] : opts.config_fields) fields.set(name, value);
  auto store = open_store(opts);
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
  BlobManager blob(opts.blob);
  CampaignReport report = build_report(blob.load(), blob.blob_path().string());
  // The RMS column only when a reference orbit is configured. The report itself needs only the
  // catalogue: without Redis it comes as before, without the column.
  std::string rms_note;
  Record config;
  try {
    config = open_store(opts)->get_config_fields(
        {REFERENCE_LINE1_FIELD, REFERENCE_LINE2_FIELD, REFERENCE_SPAN_FIELD});
  } catch (const RedisError&) {
  }
  if (!config.empty()) {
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
  if (opts.csv_path) {
    write_file_atomically(*opts.csv_path, format_csv(report));
    out << "CSV written to " << printable(*opts.csv_path) << "\n";
  }
  if (opts.html_path) {
    write_file_atomically(*opts.html_path, format_html(report, local_now(clock)));
    out << "HTML written to " << printable(*opts.html_path) << "\n";
  }
  return EXIT_OK;
}

int cmd_rank(const CtlOptions& opts, std::ostream& out, std::ostream& err, Clock& clock) {
  // With a reference file, Redis only lends the configured span: the ranking also works without it.
  Record config;
  try {
    config = open_store(opts)->get_config_fields(
        {REFERENCE_LINE1_FIELD, REFERENCE_LINE2_FIELD, REFERENCE_SPAN_FIELD});
  } catch (const RedisError&) {
    if (!opts.reference_path) throw;
  }
  try {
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
             "or give --reference FILE\n";
      return EXIT_FAILED;
    }
    const ReferenceOrbit reference(*settings, unix_seconds(clock.now()));
    BlobManager blob(opts.blob);
    const CampaignReport report = build_report(blob.load(), blob.blob_path().string());
    out << format_rank_table(report, object_pointers(blob.objects()), reference, source);
    return EXIT_OK;
  } catch (const ReferenceError& e) {
    err << "tle-ctl: reference orbit not usable: " << printable(e.what()) << "\n";
    return EXIT_FAILED;
  }
}

}  // namespace

int usage_error(const UsageError& e, std::ostream& err) {
  err << "tle-ctl: error: " << e.what() << "\n\n" << usage_text();
  return EXIT_USAGE;
}

int execute(const CtlOptions& opts, std::ostream& out, std::ostream& err, Clock& clock) {
  try {
    switch (opts.command) {
      case Command::Help:
        out << usage_text();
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
      case Command::Rank:
        return cmd_rank(opts, out, err, clock);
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

int run_ctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Clock& clock) {
  CtlOptions opts;
  try {
    opts = parse_command_line(args);
  } catch (const UsageError& e) {
    return usage_error(e, err);
  }
  return execute(opts, out, err, clock);
}

}  // namespace tle::ctl
