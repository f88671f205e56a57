// The command line of tle-ctl: the daemon's Redis options, the catalogue path, one command with its
// words, and the options of the commands that take any.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tle::ctl {

enum class Command {
  Status,
  Start,
  Stop,
  ConfigGet,
  ConfigSet,
  Log,
  Report,
  Catalogue,
  Retest,
  Rank,
  Reference,
  Verdict,
  Help
};

// Activity entries shown by `status` and `log` unless -n says otherwise.
inline constexpr int DEFAULT_STATUS_ENTRIES = 10;
inline constexpr int DEFAULT_LOG_ENTRIES = 20;
// How long a catalogue write waits for the writers' lock (held by the daemon while it picks or
// finishes a candidate) unless --lock-timeout says otherwise.
inline constexpr int DEFAULT_LOCK_TIMEOUT_SECONDS = 60;

struct CtlOptions {
  std::string redis_host;  // default: the mission control server, as for the daemon
  int redis_port = 6379;
  std::optional<std::string> redis_password;  // absent: no AUTH
  std::optional<std::string> blob;            // absent or empty: the daemon's default catalogue

  Command command = Command::Help;
  // `config set`: FIELD VALUE pairs, in the order given.
  std::vector<std::pair<std::string, std::string>> config_fields;
  // `status`, `log`: how many of the newest activity entries to show.
  int entries = 0;
  bool follow = false;                   // `log --follow`
  std::optional<std::string> csv_path;   // `report --csv FILE`
  std::optional<std::string> html_path;  // `report --html FILE`
  // `catalogue --launch YYYY-NNN [--unknown-only] [--yes]`
  std::string launch;
  bool unknown_only = false;
  bool assume_yes = false;
  // `COMMAND --help`: the command whose help is asked for; empty for the whole help.
  std::string help_topic;
  bool version = false;  // --version: the version in place of the help
  bool json = false;     // `status --json`, `verdict --json`: one JSON object
  // `retest NORAD...`
  std::vector<std::string> norad_ids;
  // `catalogue`, `retest`: seconds to wait for the catalogue's writers' lock.
  int lock_timeout_seconds = DEFAULT_LOCK_TIMEOUT_SECONDS;
  std::optional<std::string> reference_path;  // `rank --reference FILE`; absent: the configured one
  // `reference --fixes FILE` (GPS fixes to load) or `reference --clear`
  std::optional<std::string> fixes_path;
  bool clear_reference = false;
};

// Wrong usage; the message says what is wrong (it never quotes the Redis password).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Throws UsageError.
CtlOptions parse_command_line(const std::vector<std::string>& args);

std::string usage_text(const std::string& prog = "tle-ctl");
// The part of usage_text that describes one command (its lines under "Commands:"), with the usage
// line and a pointer to the options; usage_text itself for a word that is no command.
std::string command_usage_text(const std::string& command, const std::string& prog = "tle-ctl");

// One option as the manual page and shell completion see it.
struct OptionWord {
  std::string name;   // "--blob"
  std::string alias;  // the short form ("-h" of --help); empty when there is none
  std::string value;  // what its value is ("FILE", "PATH", "N", ...); empty for an option without one
};

// One command: its first word, the words that may follow it, and the options that apply to it
// besides the global ones. `parse_command_line` accepts exactly these (its tests hold the two
// together).
struct CommandWords {
  std::string name;
  std::vector<std::string> subcommands;  // config: get, set
  std::vector<OptionWord> options;
};

// Every command, in the order of the help text.
const std::vector<CommandWords>& command_words();
// The options that apply to every command.
const std::vector<OptionWord>& global_options();

// A launch's international designator without the piece letters: four digits, "-", three digits.
bool is_launch_designator(std::string_view text);

}  // namespace tle::ctl
