// Build tool: writes the bash completion of tle-ctl from its template, with the console's own
// commands, options and configuration fields put in the place of the line "# @TLE_CTL_WORDS@".
//   tle-ctl-completion TEMPLATE OUTPUT
#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "config_fields.hpp"
#include "ctl_options.hpp"

namespace {

using tle::ctl::OptionWord;

// A bash assignment of words that are plain words (letters, digits, '-', '_'): no quoting needed
// beyond the single quotes, which the words never hold.
std::string assign(const std::string& name, const std::vector<std::string>& words) {
  std::string line = name + "='";
  for (std::size_t i = 0; i < words.size(); ++i) line += (i ? " " : "") + words[i];
  return line + "'\n";
}

// An option shared by several commands (-n, --json, --yes) is listed once.
void add_spellings(const OptionWord& option, std::vector<std::string>& names) {
  for (const std::string& spelling : {option.name, option.alias}) {
    if (!spelling.empty() && std::find(names.begin(), names.end(), spelling) == names.end()) {
      names.push_back(spelling);
    }
  }
}

std::string words_block() {
  std::ostringstream out;
  std::vector<std::string> commands, with_value, with_file;
  const auto note_value = [&](const OptionWord& option) {
    if (option.value.empty()) return;
    add_spellings(option, with_value);
    // Values that name a file get file-name completion.
    if (option.value == "FILE" || option.value == "PATH") add_spellings(option, with_file);
  };
  std::vector<std::string> globals;
  for (const OptionWord& option : tle::ctl::global_options()) {
    add_spellings(option, globals);
    note_value(option);
  }
  out << assign("_tle_ctl_global_options", globals);
  for (const auto& command : tle::ctl::command_words()) {
    commands.push_back(command.name);
    std::vector<std::string> own;
    for (const OptionWord& option : command.options) {
      add_spellings(option, own);
      note_value(option);
    }
    // Command names are plain words, so they can be part of a variable's name.
    out << assign("_tle_ctl_options_" + command.name, own);
    out << assign("_tle_ctl_subcommands_" + command.name, command.subcommands);
  }
  out << assign("_tle_ctl_commands", commands);
  out << assign("_tle_ctl_value_options", with_value);
  out << assign("_tle_ctl_file_options", with_file);
  std::vector<std::string> fields;
  for (const auto& field : tle::ctl::config_fields()) fields.push_back(field.name);
  for (const auto& field : tle::ctl::optional_config_fields()) fields.push_back(field);
  out << assign("_tle_ctl_config_fields", fields);
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tle-ctl-completion TEMPLATE OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "tle-ctl-completion: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream text;
  bool placed = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "# @TLE_CTL_WORDS@") {
      text << words_block();
      placed = true;
    } else {
      text << line << "\n";
    }
  }
  if (!placed) {
    std::cerr << "tle-ctl-completion: " << argv[1] << " has no line '# @TLE_CTL_WORDS@'\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::trunc);
  out << text.str();
  out.close();
  if (!out) {
    std::cerr << "tle-ctl-completion: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
