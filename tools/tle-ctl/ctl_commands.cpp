#include "ctl_commands.hpp"

#include <exception>

#include "console_text.hpp"
#include "ctl_internal.hpp"
#include "platform/build_config.hpp"
#include "platform/clock.hpp"

namespace tle::ctl {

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
