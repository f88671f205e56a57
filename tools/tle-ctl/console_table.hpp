// A table for the terminal: the head, a rule of dashes, then the rows, every column as wide as its
// widest cell, two blanks between columns, blanks at the end of a line cut off.
#pragma once

#include <string>
#include <vector>

namespace tle::ctl {

struct TextTable {
  std::vector<std::string> head;
  std::vector<std::vector<std::string>> rows;  // each as many cells as the head; shown as given
  std::vector<bool> right_aligned;             // per column (numbers); missing columns are left-aligned

  // The head, the rule and the rows, each line ending in a line break. Widths count bytes: the
  // cells are expected to be printable already.
  std::string text() const;
};

}  // namespace tle::ctl
