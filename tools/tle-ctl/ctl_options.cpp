#include "ctl_options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "functions/redis_state.hpp"
#include "functions/site_defaults.hpp"
#include "platform/dotenv.hpp"

namespace tle::ctl {
namespace {

// "-3" is a value (config set passes_per_tle -3), not an option.
bool looks_like_option(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  return !(arg[1] >= '0' && arg[1] <= '9');
}

int parse_count(std::string_view option, const std::string& text, int min, int max) {
  int value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) {
    throw UsageError(fmt::format("{} needs a whole number from {} to {}, got '{}'", option, min, max, text));
  }
  return value;
}

const char* command_name(Command c) {
  switch (c) {
    case Command::Status:
      return "status";
    case Command::Start:
      return "start";
    case Command::Stop:
      return "stop";
    case Command::ConfigGet:
      return "config get";
    case Command::ConfigSet:
      return "config set";
    case Command::Log:
      return "log";
    case Command::Report:
      return "report";
    case Command::Catalogue:
      return "catalogue";
    case Command::Retest:
      return "retest";
    case Command::Rank:
      return "rank";
    case Command::Reference:
      return "reference";
    case Command::Verdict:
      return "verdict";
    case Command::Help:
      return "help";
  }
  return "?";
}

// "status, start, ..., help": the commands, for a message that names them.
std::string command_list() {
  std::string list;
  for (const CommandWords& c : command_words()) list += (list.empty() ? "" : ", ") + c.name;
  return list;
}

bool is_command_word(const std::string& word) {
  for (const CommandWords& c : command_words()) {
    if (c.name == word) return true;
  }
  return false;
}

}  // namespace

const std::vector<CommandWords>& command_words() {
  static const std::vector<CommandWords> words = {
      {"status", {}, {{"-n", "", "N"}, {"--json", "", ""}}},
      {"start", {}, {}},
      {"stop", {}, {}},
      {"config", {"get", "set"}, {}},
      {"log", {}, {{"-n", "", "N"}, {"--follow", "-f", ""}}},
      {"report", {}, {{"--csv", "", "FILE"}, {"--html", "", "FILE"}}},
      {"catalogue",
       {},
       {{"--launch", "", "YYYY-NNN"},
        {"--unknown-only", "", ""},
        {"--yes", "-y", ""},
        {"--lock-timeout", "", "SECONDS"}}},
      {"retest", {}, {{"--yes", "-y", ""}, {"--lock-timeout", "", "SECONDS"}}},
      {"rank", {}, {{"--reference", "", "FILE"}}},
      {"reference", {}, {{"--fixes", "", "FILE"}, {"--clear", "", ""}}},
      {"verdict", {}, {{"--json", "", ""}}},
      {"help", {}, {}},
  };
  return words;
}

const std::vector<OptionWord>& global_options() {
  static const std::vector<OptionWord> options = {
      {"--help", "-h", ""},
      {"--version", "", ""},
      {"--redis-host", "", "HOST"},
      {"--redis-port", "", "PORT"},
      {"--redis-password", "", "PASSWORD"},
      {"--blob", "", "PATH"},
  };
  return options;
}

bool is_launch_designator(std::string_view text) {
  if (text.size() != 8 || text[4] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

std::string usage_text(const std::string& prog) {
  return fmt::format(
      "usage: {0} [OPTIONS] COMMAND [ARGS]\n"
      "\n"
      "Operator console of the TLE automation daemon: works on the daemon's Redis keys and its\n"
      "catalogue file.\n"
      "\n"
      "Commands:\n"
      "  status [-n N]                     state, run and ping flags, ping counters, the next\n"
      "                                    pass with a countdown (or the end of the confirmation\n"
      "                                    wait), current, previous and next object, configuration,\n"
      "                                    catalogue progress, the verdict and the last N activity\n"
      "                                    entries (default {1})\n"
      "  status --json                     the same facts as one JSON object for programs; exit\n"
      "                                    status 0 with a daemon connected, 3 without\n"
      "  start                             set the run flag (automation:running = 1)\n"
      "  stop                              clear the run flag (automation:running = 0)\n"
      "  config get                        show the run parameters\n"
      "  config set FIELD VALUE [FIELD VALUE ...]\n"
      "                                    change run parameters: passes_per_tle and\n"
      "                                    confirm_wait_mins (integers), satellite_serial,\n"
      "                                    leafspace_id; optional: reference_tle_line1,\n"
      "                                    reference_tle_line2, reference_span_hours,\n"
      "                                    reference_distance (shaped/drift/rms),\n"
      "                                    stop_on_success (0/1), mismatch_reuploads (0-10),\n"
      "                                    ambiguity_km (km, 0 turns the near-twin check off);\n"
      "                                    nothing is written if any pair is refused\n"
      "  log [-n N] [-f|--follow]          the newest N activity entries (default {2}), oldest\n"
      "                                    first; --follow keeps printing new ones (Ctrl+C ends)\n"
      "  report [--csv FILE] [--html FILE] the verdict and the campaign's results from the catalogue\n"
      "                                    file and the campaign journal, with the candidate under\n"
      "                                    test when Redis answers (and an RMS column when a\n"
      "                                    reference orbit is configured)\n"
      "  catalogue --launch YYYY-NNN [--unknown-only] [--yes]\n"
      "                                    build or extend the catalogue with the objects of a\n"
      "                                    launch as Space-Track lists them (credentials as for the\n"
      "                                    daemon); new objects go to the end, existing ones are\n"
      "                                    never changed; asks before writing unless --yes\n"
      "  retest NORAD [NORAD ...] [--yes]  clear the result fields of these objects (tested,\n"
      "                                    success, tx_count, rx_count) so the daemon picks them\n"
      "                                    again; asks before clearing an answer unless --yes\n"
      "  rank [--reference FILE]           the catalogue's objects ranked against the reference\n"
      "                                    orbit (reference_tle_line1/2 of the configuration, or\n"
      "                                    the element lines in FILE), closest first; with GPS\n"
      "                                    fixes loaded, against those\n"
      "  reference --fixes FILE            load the satellite's GPS fixes (CSV: time,x_km,y_km,\n"
      "                                    z_km; UTC ISO 8601 times, Earth-fixed km) as the\n"
      "                                    ranking's reference; they take precedence over\n"
      "                                    reference_tle_line1/2; nothing is stored on a bad row\n"
      "  reference --clear                 remove the loaded GPS fixes\n"
      "  verdict [--json]                  the campaign's answer from its journal and how sure\n"
      "                                    it is (identified, ambiguous, unconfirmed, none,\n"
      "                                    in_progress): one paragraph, or one JSON object\n"
      "  help [COMMAND]                    this help, or the part of it about one command (the\n"
      "                                    same as COMMAND --help)\n"
      "\n"
      "Options:\n"
      "  -h, --help                        show this help and exit\n"
      "  --version                         show the version and exit\n"
      "  --redis-host HOST                 Redis host (default: {3})\n"
      "  --redis-port PORT                 Redis port (default: 6379)\n"
      "  --redis-password PASSWORD         Redis password (default: $REDIS_PASSWORD, else none)\n"
      "  --blob PATH                       catalogue file (default: config/all_objects.json under\n"
      "                                    the installation root)\n"
      "  --lock-timeout SECONDS            catalogue, retest: how long to wait while the daemon is\n"
      "                                    changing the catalogue (default: {4})\n"
      "\n"
      "Times are shown in UTC.\n",
      prog, DEFAULT_STATUS_ENTRIES, DEFAULT_LOG_ENTRIES, mcs_host(), DEFAULT_LOCK_TIMEOUT_SECONDS);
}

std::string command_usage_text(const std::string& command, const std::string& prog) {
  const std::string all = usage_text(prog);
  const std::string column(36, ' ');  // where the descriptions start
  std::string block;
  bool in_block = false;
  std::size_t start = all.find("\nCommands:\n");
  const std::size_t end = all.find("\nOptions:\n");
  if (start == std::string::npos || end == std::string::npos) return all;
  for (start += 11; start < end;) {
    std::size_t eol = all.find('\n', start);
    if (eol == std::string::npos || eol > end) eol = end;
    const std::string line = all.substr(start, eol - start);
    start = eol + 1;
    if (line.rfind(column, 0) == 0) {  // a description goes on
      if (in_block) block += line + "\n";
      continue;
    }
    // A command's first line: "  WORD ..." (its description may begin on the same line).
    const std::string words = line.substr(2);
    in_block = words == command || words.rfind(command + " ", 0) == 0;
    if (in_block) block += line + "\n";
  }
  if (block.empty()) return all;
  return fmt::format(
      "usage: {} [OPTIONS] {} ...\n\n{}\nThe options (Redis, catalogue, lock time-out): {} --help\n", prog,
      command, block, prog);
}

namespace {

// What the options gave besides the fields of CtlOptions, for the checks after the command.
struct GivenOptions {
  std::optional<int> entries;
  bool help = false;
  bool launch = false;
  bool lock_timeout = false;
  std::vector<std::string> words;  // the command and its arguments
};

// The options, into `opts`; everything else into `given.words`.
GivenOptions parse_options(const std::vector<std::string>& args, CtlOptions& opts) {
  GivenOptions given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      given.words.insert(given.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (!looks_like_option(arg)) {
      given.words.push_back(arg);
      continue;
    }
    if (arg == "--version") {
      opts.version = true;
      given.help = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> attached;
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      attached = arg.substr(eq + 1);
    }
    // The option's value: attached with "=", or the next argument unless that is an option.
    const auto value = [&]() -> std::string {
      if (attached) return *attached;
      if (i + 1 >= args.size() || looks_like_option(args[i + 1])) {
        throw UsageError(fmt::format("option {} needs a value", name));
      }
      return args[++i];
    };
    const auto no_value = [&] {
      if (attached) throw UsageError(fmt::format("option {} takes no value", name));
    };

    if (name == "-h" || name == "--help") {
      no_value();
      given.help = true;
    } else if (name == "--redis-host") {
      opts.redis_host = value();
    } else if (name == "--redis-port") {
      opts.redis_port = parse_count("--redis-port", value(), 1, 65535);
    } else if (name == "--redis-password") {
      opts.redis_password = value();
    } else if (name == "--blob") {
      opts.blob = value();
    } else if (name == "-n") {
      given.entries = parse_count(name, value(), 0, 100000);
    } else if (name == "-f" || name == "--follow") {
      no_value();
      opts.follow = true;
    } else if (name == "--json") {
      no_value();
      opts.json = true;
    } else if (name == "--csv") {
      opts.csv_path = value();
    } else if (name == "--html") {
      opts.html_path = value();
    } else if (name == "--launch") {
      opts.launch = value();
      given.launch = true;
    } else if (name == "--unknown-only") {
      no_value();
      opts.unknown_only = true;
    } else if (name == "--yes" || name == "-y") {
      no_value();
      opts.assume_yes = true;
    } else if (name == "--lock-timeout") {
      opts.lock_timeout_seconds = parse_count(name, value(), 0, 86400);
      given.lock_timeout = true;
    } else if (name == "--reference") {
      opts.reference_path = value();
    } else if (name == "--fixes") {
      opts.fixes_path = value();
    } else if (name == "--clear") {
      no_value();
      opts.clear_reference = true;
    } else {
      // Only the option's name: a mistyped --redis-password must not echo what follows it.
      throw UsageError(fmt::format("unknown option {}", name));
    }
  }
  return given;
}

// The command and its arguments.
void parse_command(const std::vector<std::string>& words, CtlOptions& opts) {
  if (words.empty()) throw UsageError("no command given");
  const std::string& cmd = words[0];
  std::size_t used = 1;
  if (cmd == "status") {
    opts.command = Command::Status;
  } else if (cmd == "start") {
    opts.command = Command::Start;
  } else if (cmd == "stop") {
    opts.command = Command::Stop;
  } else if (cmd == "log") {
    opts.command = Command::Log;
  } else if (cmd == "report") {
    opts.command = Command::Report;
  } else if (cmd == "catalogue") {
    opts.command = Command::Catalogue;
  } else if (cmd == "retest") {
    opts.command = Command::Retest;
    if (words.size() < 2) throw UsageError("retest needs one or more NORAD IDs");
    opts.norad_ids.assign(words.begin() + 1, words.end());
    used = words.size();
  } else if (cmd == "rank") {
    opts.command = Command::Rank;
  } else if (cmd == "reference") {
    opts.command = Command::Reference;
  } else if (cmd == "verdict") {
    opts.command = Command::Verdict;
  } else if (cmd == "help") {
    // `help COMMAND` shows what `COMMAND --help` shows; `help config get|set` as `config set --help`.
    opts.command = Command::Help;
    if (words.size() >= 2) {
      if (!is_command_word(words[1])) {
        throw UsageError(fmt::format("unknown command '{}'; the commands: {}", words[1], command_list()));
      }
      opts.help_topic = words[1];
      used = 2;
      if (words[1] == "config" && words.size() >= 3 && (words[2] == "get" || words[2] == "set")) used = 3;
    }
  } else if (cmd == "config") {
    if (words.size() < 2) throw UsageError("config needs 'get' or 'set'");
    used = 2;
    if (words[1] == "get") {
      opts.command = Command::ConfigGet;
    } else if (words[1] == "set") {
      opts.command = Command::ConfigSet;
      const std::size_t rest = words.size() - 2;
      if (rest == 0) throw UsageError("config set needs FIELD VALUE pairs");
      if (rest % 2 != 0) {
        throw UsageError(fmt::format("config set needs FIELD VALUE pairs; '{}' has no value", words.back()));
      }
      for (std::size_t k = 2; k < words.size(); k += 2)
        opts.config_fields.emplace_back(words[k], words[k + 1]);
      used = words.size();
    } else {
      throw UsageError(fmt::format("unknown config command '{}': use 'get' or 'set'", words[1]));
    }
  } else {
    throw UsageError(fmt::format("unknown command '{}'; the commands: {}", cmd, command_list()));
  }
  if (words.size() > used) {
    throw UsageError(fmt::format("{} takes no argument '{}'", command_name(opts.command), words[used]));
  }
}

// Each option only with the commands it applies to.
void check_option_scope(const CtlOptions& opts, const GivenOptions& given) {
  const bool takes_entries = opts.command == Command::Status || opts.command == Command::Log;
  if (given.entries && !takes_entries) throw UsageError(fmt::format("-n applies to status and log only"));
  if (opts.follow && opts.command != Command::Log) throw UsageError("--follow applies to log only");
  if (opts.json && opts.command != Command::Status && opts.command != Command::Verdict) {
    throw UsageError("--json applies to status and verdict only");
  }
  if ((opts.csv_path || opts.html_path) && opts.command != Command::Report) {
    throw UsageError("--csv and --html apply to report only");
  }
  if ((given.launch || opts.unknown_only) && opts.command != Command::Catalogue) {
    throw UsageError("--launch and --unknown-only apply to catalogue only");
  }
  if (opts.assume_yes && opts.command != Command::Catalogue && opts.command != Command::Retest) {
    throw UsageError("--yes applies to catalogue and retest only");
  }
  if (opts.command == Command::Catalogue && !given.launch)
    throw UsageError("catalogue needs --launch YYYY-NNN");
  if (opts.command == Command::Catalogue && !is_launch_designator(opts.launch)) {
    throw UsageError(
        fmt::format("--launch needs a launch designator YYYY-NNN (e.g. 2024-205), got '{}'", opts.launch));
  }
  if (given.lock_timeout && opts.command != Command::Catalogue && opts.command != Command::Retest) {
    throw UsageError("--lock-timeout applies to catalogue and retest only");
  }
  if (opts.reference_path && (opts.command != Command::Rank || opts.reference_path->empty())) {
    throw UsageError("--reference applies to rank only and needs a file name");
  }
  if ((opts.fixes_path || opts.clear_reference) && opts.command != Command::Reference) {
    throw UsageError("--fixes and --clear apply to reference only");
  }
  if (opts.command == Command::Reference && opts.fixes_path.has_value() == opts.clear_reference) {
    throw UsageError("reference needs --fixes FILE or --clear (one of them)");
  }
  if (opts.fixes_path && opts.fixes_path->empty()) throw UsageError("--fixes needs a file name");
  if ((opts.csv_path && opts.csv_path->empty()) || (opts.html_path && opts.html_path->empty())) {
    throw UsageError("--csv and --html need a file name");
  }
}

}  // namespace

CtlOptions parse_command_line(const std::vector<std::string>& args) {
  CtlOptions opts;
  opts.redis_host = mcs_host();
  const GivenOptions given = parse_options(args, opts);

  // As for the daemon: the password may come from the environment or config/.env (read as the
  // daemon reads it, variables already set winning) instead of the command line.
  load_default_dotenv();
  opts.redis_password = redis_password_or_environment(opts.redis_password);

  if (given.help) {
    opts.command = Command::Help;
    if (!given.words.empty()) opts.help_topic = given.words.front();
    return opts;
  }
  parse_command(given.words, opts);
  check_option_scope(opts, given);
  opts.entries =
      given.entries.value_or(opts.command == Command::Status ? DEFAULT_STATUS_ENTRIES : DEFAULT_LOG_ENTRIES);
  return opts;
}

}  // namespace tle::ctl
