// `tle-ctl help COMMAND`, and the table of commands and options that the manual page and shell
// completion are generated from, held against the parser and the help text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ctl_commands.hpp"
#include "ctl_options.hpp"

namespace ctl = tle::ctl;
using ::testing::HasSubstr;

namespace {

struct CtlRun {
  int status;
  std::string out;
  std::string err;
};

CtlRun run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = ctl::run_ctl(args, out, err);
  return {status, out.str(), err.str()};
}

// The first words of the entries under "Commands:" in the whole help.
std::set<std::string> commands_in_help_text() {
  const std::string all = ctl::usage_text();
  const std::size_t begin = all.find("\nCommands:\n");
  const std::size_t end = all.find("\nOptions:\n");
  std::set<std::string> words;
  std::istringstream lines(all.substr(begin + 11, end - begin - 11));
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 2 && line.rfind("  ", 0) == 0 && line[2] != ' ')
      words.insert(line.substr(2, line.find(' ', 2) - 2));
  }
  return words;
}

// Arguments that make a valid command line of `command` before any option under test is added.
// `reference` needs one of its own two options: either one, tested as its own, completes it.
std::vector<std::string> valid_base(const std::string& command, bool adding_own_option = false) {
  if (command == "config") return {"config", "get"};
  if (command == "catalogue") return {"catalogue", "--launch", "2024-205"};
  if (command == "retest") return {"retest", "61894"};
  if (command == "reference" && !adding_own_option) return {"reference", "--clear"};
  return {command};
}

// A value the parser accepts for an option whose value is described as `value`.
std::string sample_value(const std::string& value) {
  if (value == "N" || value == "SECONDS" || value == "PORT") return "5";
  if (value == "YYYY-NNN") return "2024-205";
  return "some-" + value;
}

std::vector<std::string> with_option(std::vector<std::string> args, const ctl::OptionWord& option,
                                     const std::string& spelling) {
  args.push_back(spelling);
  if (!option.value.empty()) args.push_back(sample_value(option.value));
  return args;
}

}  // namespace

// `help COMMAND` prints exactly what `COMMAND --help` prints, for every command, and that is the
// command's own part of the help, not the whole of it.
TEST(CtlHelp, HelpCommandShowsWhatCommandHelpShows) {
  for (const ctl::CommandWords& command : ctl::command_words()) {
    const CtlRun help = run({"help", command.name});
    EXPECT_EQ(help.status, ctl::EXIT_OK) << command.name << ": " << help.err;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out, run({command.name, "--help"}).out) << command.name;
    EXPECT_NE(help.out, ctl::usage_text()) << command.name << " has no part of its own in the help";
    EXPECT_THAT(help.out, HasSubstr("\n  " + command.name)) << command.name;
  }
  EXPECT_EQ(run({"help"}).out, run({"--help"}).out);
  const CtlRun config_set = run({"help", "config", "set"});
  EXPECT_EQ(config_set.status, ctl::EXIT_OK);
  EXPECT_EQ(config_set.out, run({"config", "set", "--help"}).out);
  EXPECT_THAT(config_set.out, HasSubstr("  config set FIELD VALUE"));
}

// A word that is no command: one line on standard error naming every command, usage status.
TEST(CtlHelp, HelpForAnUnknownCommandNamesTheCommands) {
  const std::vector<std::vector<std::string>> cases = {
      {"help", "frobnicate"}, {"help", "stat"}, {"help", "config", "get", "more"}, {"help", "status", "log"}};
  for (const auto& args : cases) {
    const CtlRun r = run(args);
    EXPECT_EQ(r.status, ctl::EXIT_USAGE) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("tle-ctl: error: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // The same line for a mistyped command without help.
  for (const auto& args : std::vector<std::vector<std::string>>{{"help", "frobnicate"}, {"frobnicate"}}) {
    const std::string err = run(args).err;
    EXPECT_THAT(err, HasSubstr("unknown command 'frobnicate'"));
    for (const ctl::CommandWords& command : ctl::command_words()) {
      EXPECT_THAT(err, HasSubstr(" " + command.name)) << "the message leaves out " << command.name;
    }
  }
}

// The table lists exactly the commands of the help text; each of its options is accepted with its
// command and refused with every command it is not listed for, and appears in that command's
// help; every global option is accepted with every command. A command or option renamed in the
// parser or the help but not in the table (or the other way round) fails here.
TEST(CtlHelp, TheTableOfCommandsAgreesWithTheParserAndTheHelp) {
  std::set<std::string> table_names;
  std::vector<std::pair<ctl::OptionWord, std::string>> command_options;  // option, its command
  for (const ctl::CommandWords& command : ctl::command_words()) {
    table_names.insert(command.name);
    for (const ctl::OptionWord& option : command.options) command_options.emplace_back(option, command.name);
  }
  EXPECT_EQ(table_names, commands_in_help_text());

  const std::string options_section = ctl::usage_text().substr(ctl::usage_text().find("\nOptions:\n"));
  for (const ctl::CommandWords& command : ctl::command_words()) {
    const std::vector<std::string> base = valid_base(command.name);
    EXPECT_NO_THROW(ctl::parse_command_line(base)) << command.name;
    const std::string own_help = ctl::command_usage_text(command.name);
    std::set<std::string> own;
    for (const ctl::OptionWord& option : command.options) {
      own.insert(option.name);
      for (const std::string& spelling : {option.name, option.alias}) {
        if (spelling.empty()) continue;
        const auto args = with_option(valid_base(command.name, true), option, spelling);
        EXPECT_NO_THROW(ctl::parse_command_line(args)) << ::testing::PrintToString(args);
      }
      EXPECT_TRUE(own_help.find(option.name) != std::string::npos ||
                  options_section.find(option.name) != std::string::npos)
          << option.name << " of " << command.name << " is in no help text";
    }
    for (const auto& [option, owner] : command_options) {
      if (own.count(option.name) != 0) continue;
      const auto args = with_option(base, option, option.name);
      EXPECT_THROW(ctl::parse_command_line(args), ctl::UsageError)
          << option.name << " (of " << owner << ") accepted with " << command.name;
    }
    for (const ctl::OptionWord& option : ctl::global_options()) {
      for (const std::string& spelling : {option.name, option.alias}) {
        if (spelling.empty()) continue;
        const auto args = with_option(base, option, spelling);
        EXPECT_NO_THROW(ctl::parse_command_line(args)) << ::testing::PrintToString(args);
      }
      EXPECT_THAT(options_section, HasSubstr(option.name));
    }
    for (const std::string& sub : command.subcommands) {
      std::vector<std::string> args = {command.name, sub};
      if (sub == "set") args.insert(args.end(), {"passes_per_tle", "2"});
      EXPECT_NO_THROW(ctl::parse_command_line(args)) << sub;
    }
  }
}
