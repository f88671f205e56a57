#include "console_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace tle::ctl {

std::string TextTable::text() const {
  std::vector<std::size_t> width(head.size());
  for (std::size_t c = 0; c < head.size(); ++c) {
    width[c] = head[c].size();
    for (const auto& row : rows) width[c] = std::max(width[c], row[c].size());
  }
  const auto line_of = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const bool right = c < right_aligned.size() && right_aligned[c];
      line += (c == 0 ? "" : "  ") +
              (right ? fmt::format("{:>{}}", cells[c], width[c]) : fmt::format("{:<{}}", cells[c], width[c]));
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line + "\n";
  };
  std::string out = line_of(head);
  std::vector<std::string> rule;
  for (std::size_t w : width) rule.emplace_back(w, '-');
  out += line_of(rule);
  for (const auto& row : rows) out += line_of(row);
  return out;
}

}  // namespace tle::ctl
