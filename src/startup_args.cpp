// The command line: a small hand-written parser for long options with one value each.
//
// Rules, in the usual style of option parsers:
// - A long option may be abbreviated to any prefix that names only one option ("--redis-h");
//   a prefix that fits several is refused as ambiguous ("--redis-p": port or password).
// - A value is attached with "=" ("--blob=x", which may be empty) or is the next argument.
// - The next argument is not taken as a value when it looks like an option: it starts with "-",
//   is not "-" alone, is not a negative number ("-5", "-.5") and contains no blank; such an option
//   counts as missing its value ("--blob --log-dir x"). Everything after "--" is positional.
// - An option given twice: the last value wins. Positional arguments and unknown options
//   (including single-dash spellings such as "-redis-host") are refused, all of them named in one
//   "unrecognized arguments" message after the rest of the line has been read.
// - Errors write the usage and "<prog>: error: <problem>" to standard error and end with status
//   2; -h/--help writes the help to standard output and ends with status 0, at the point where it
//   stands on the line (an earlier bad option wins).
// - An empty --blob or --log-dir value is returned as absent (the defaults apply).
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "functions/site_defaults.hpp"
#include "platform/build_config.hpp"
#include "startup.hpp"

namespace tle {
namespace {

enum class Field { help, redis_host, redis_port, redis_password, mcs_url, blob, log_dir, notify_command };

struct OptionSpec {
  Field field;
  std::string_view name;     // the long spelling
  std::string_view metavar;  // the value placeholder in usage and help
  std::string help;
  // Shown in the usage and help. The designed help lists the six options of the design; an option
  // added since is read like the others (abbreviations, "=", last wins) and documented in the README.
  bool listed = true;
};

// In the order of the help output.
const std::vector<OptionSpec>& option_table() {
  static const std::vector<OptionSpec> table = {
      {Field::help, "--help", "", "show this help message and exit"},
      {Field::redis_host, "--redis-host", "REDIS_HOST",
       "Redis host (default: " + std::string(mcs_host()) + ")"},
      {Field::redis_port, "--redis-port", "REDIS_PORT", "Redis port (default: 6379)"},
      {Field::redis_password, "--redis-password", "REDIS_PASSWORD", "Redis password (default: None)"},
      {Field::mcs_url, "--mcs-url", "MCS_URL", "MCS API base URL (default: " + default_mcs_url() + ")"},
      {Field::blob, "--blob", "BLOB", "Path to all_objects.json (default: config/all_objects.json)"},
      {Field::log_dir, "--log-dir", "LOG_DIR", "Log file directory (default: vorlix/logs/)"},
      {Field::notify_command, "--notify-command", "PATH",
       "Executable run with each event (JSON on standard input)", /*listed=*/false},
  };
  return table;
}

constexpr std::size_t kTextWidth = 78;   // an 80-column terminal less a margin
constexpr std::size_t kHelpColumn = 24;  // where option help texts start
constexpr std::string_view kHelpShort = "-h";

std::string usage_text(const std::string& prog) {
  std::vector<std::string> parts{prog, "[-h]"};
  for (const auto& option : option_table()) {
    if (option.field == Field::help || !option.listed) continue;
    parts.push_back("[" + std::string(option.name) + " " + std::string(option.metavar) + "]");
  }
  // Wrapped at the text width, continuation lines aligned after the program name.
  const std::string prefix = "usage: ";
  const std::string indent(prefix.size() + prog.size() + 1, ' ');
  std::string out = prefix;
  std::size_t line_len = prefix.size();
  bool line_empty = true;
  for (const auto& part : parts) {
    if (!line_empty && line_len + 1 + part.size() > kTextWidth) {
      out += "\n" + indent;
      line_len = indent.size();
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++line_len;
    }
    out += part;
    line_len += part.size();
    line_empty = false;
  }
  return out + "\n";
}

void write_to(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}

[[noreturn]] void fail(const std::string& prog, const std::string& problem) {
  write_to(stderr, usage_text(prog) + prog + ": error: " + problem + "\n");
  throw ArgsExit{2};
}

bool is_negative_number(std::string_view a) {
  if (a.size() < 2 || a[0] != '-') return false;
  const std::string_view rest = a.substr(1);
  const auto dot = rest.find('.');
  auto all_digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (dot == std::string_view::npos) return all_digits(rest);  // -5
  const auto after = rest.substr(dot + 1);
  return !after.empty() && all_digits(rest.substr(0, dot)) && all_digits(after);  // -.5, -1.5
}

struct Match {
  std::vector<const OptionSpec*> specs;  // every option the argument could name
  std::optional<std::string> attached;   // the text after "=" (or after "-h")
  std::string spelled;                   // the option as written, without the value
};

// The options that `arg` (starting with "-") could name.
Match match_option(std::string_view arg) {
  Match m;
  if (arg.size() >= 2 && arg[1] != '-') {
    // Single dash: only "-h" exists; "-hx" and "-h=x" attach a value to it.
    if (arg.substr(0, 2) == kHelpShort) {
      m.specs.push_back(&option_table().front());
      m.spelled = std::string(kHelpShort);
      if (arg.size() > 2) m.attached = std::string(arg.substr(arg[2] == '=' ? 3 : 2));
    }
    return m;
  }
  std::string_view name = arg;
  if (const auto eq = arg.find('='); eq != std::string_view::npos) {
    name = arg.substr(0, eq);
    m.attached = std::string(arg.substr(eq + 1));
  }
  m.spelled = std::string(name);
  for (const auto& option : option_table()) {
    if (option.name == name) {  // an exact spelling is never ambiguous
      m.specs = {&option};
      return m;
    }
    if (option.name.substr(0, name.size()) == name) m.specs.push_back(&option);
  }
  return m;
}

// Whether an argument stands for an option (known or not) rather than for a value.
bool looks_like_option(std::string_view a) {
  if (a.size() < 2 || a[0] != '-') return false;  // "x", "", "-"
  if (!match_option(a).specs.empty()) return true;
  if (is_negative_number(a)) return false;
  return a.find(' ') == std::string_view::npos;
}

std::optional<int> parse_int(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

}  // namespace

std::string help_text(const std::string& prog) {
  std::string out = usage_text(prog) + "\nTLE Automation Daemon\n\noptions:\n";
  for (const auto& option : option_table()) {
    if (!option.listed) continue;
    const std::string invocation = option.field == Field::help
                                       ? std::string(kHelpShort) + ", " + std::string(option.name)
                                       : std::string(option.name) + " " + std::string(option.metavar);
    std::string line = "  " + invocation;
    if (line.size() + 2 <= kHelpColumn) {
      line.append(kHelpColumn - line.size(), ' ');
    } else {
      line += "\n" + std::string(kHelpColumn, ' ');
    }
    out += line + option.help + "\n";
  }
  return out;
}

Options parse_args(const std::vector<std::string>& args, const std::string& prog) {
  Options options;
  options.redis_host = mcs_host();
  options.mcs_url = default_mcs_url();

  std::vector<std::string> unrecognized;
  bool positional_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (positional_only || !looks_like_option(arg)) {
      unrecognized.push_back(arg);
      continue;
    }
    if (arg == "--") {
      positional_only = true;
      continue;
    }
    // Not in the option table: the help text stays as it is.
    if (arg == "--version") {
      write_to(stdout, prog + " " + TLE_VERSION + "\n");
      throw ArgsExit{0};
    }
    const Match m = match_option(arg);
    if (m.specs.empty()) {
      unrecognized.push_back(arg);
      continue;
    }
    if (m.specs.size() > 1) {
      std::vector<std::string> names;
      for (const auto* option : m.specs) names.emplace_back(option->name);
      fail(prog, "ambiguous option: " + m.spelled + " could match " + join(names, ", "));
    }
    const OptionSpec& option = *m.specs.front();
    if (option.field == Field::help) {
      if (m.attached) fail(prog, "argument -h/--help: ignored explicit argument '" + *m.attached + "'");
      write_to(stdout, help_text(prog));
      throw ArgsExit{0};
    }

    std::string value;
    if (m.attached) {
      value = *m.attached;
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      value = args[++i];
    } else {
      fail(prog, "argument " + std::string(option.name) + ": expected one argument");
    }

    switch (option.field) {
      case Field::redis_host:
        options.redis_host = value;
        break;
      case Field::redis_port:
        if (const auto port = parse_int(value)) {
          options.redis_port = *port;
        } else {
          fail(prog, "argument --redis-port: invalid int value: '" + value + "'");
        }
        break;
      case Field::redis_password:
        options.redis_password = value;
        break;
      case Field::mcs_url:
        options.mcs_url = value;
        break;
      case Field::blob:
        options.blob = value.empty() ? std::nullopt : std::optional(value);
        break;
      case Field::log_dir:
        options.log_dir = value.empty() ? std::nullopt : std::optional(value);
        break;
      case Field::notify_command:
        options.notify_command = value;  // an empty value is refused by the start-up's check
        break;
      case Field::help:
        break;
    }
  }
  if (!unrecognized.empty()) fail(prog, "unrecognized arguments: " + join(unrecognized, " "));
  return options;
}

}  // namespace tle
