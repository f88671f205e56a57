#include "report_table.hpp"

#include <fmt/format.h>

#include "console_table.hpp"
#include "console_text.hpp"

namespace tle::ctl {

std::string format_summary(const CampaignReport& report) {
  std::string out = counts_line(report) + "\n";
  for (const auto& row : report.rows) {
    if (row.status == "under test") {
      out +=
          fmt::format("Under test: NORAD {}, {} passes, {} replies to {} pings so far.\n",
                      printable(row.norad_id), printable(row.passes), printable(row.rx), printable(row.tx));
    }
  }
  const auto found = report.identified();
  if (found.size() == 1) {
    out += "Identified candidate: " + describe(*found.front()) + "\n";
  } else if (found.size() > 1) {
    out += fmt::format("Identified candidates ({}), more than one answered:\n", found.size());
    for (const ReportRow* row : found) out += "  " + describe(*row) + "\n";
  } else if (report.tested > 0) {
    out += fmt::format("No candidate identified: {} tested, none answered.\n",
                       plural(static_cast<std::size_t>(report.tested), "candidate"));
  } else {
    out += "No candidate identified yet: no candidate has been tested.\n";
  }
  return out;
}

std::string format_table(const CampaignReport& report) {
  TextTable table;
  table.head = {"NORAD", "Name", "Status", "Success", "TX", "RX", "Ratio", "Passes", "Note"};
  table.right_aligned = {false, false, false, false, true, true, true, true, false, false};
  if (report.with_rms) table.head.emplace_back("RMS km");
  for (const auto& row : report.rows) {
    const std::string ratio = reply_ratio(row);
    table.rows.push_back({printable(row.norad_id), printable(row.name), row.status, shown_success(row),
                          row.tx.empty() ? "-" : printable(row.tx), row.rx.empty() ? "-" : printable(row.rx),
                          ratio.empty() ? "-" : ratio, row.passes.empty() ? "-" : printable(row.passes),
                          row.skip_reason.empty() ? "" : "claimed: " + printable(row.skip_reason)});
    if (report.with_rms) table.rows.back().push_back(row.rms);
  }
  std::string out = "Catalogue: " + printable(report.source) + "\n\n";
  if (!report.verdict.empty()) out += printable(report.verdict) + "\n\n";
  out += table.text();
  out += "\n" + format_summary(report);
  return out;
}

}  // namespace tle::ctl
