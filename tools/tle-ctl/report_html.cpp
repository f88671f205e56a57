#include "report_html.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "report_charts.hpp"

namespace tle::ctl {

std::string format_html(const CampaignReport& report, const std::string& generated_at) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>TLE campaign report</title>\n<style>\n"
      "body { font-family: sans-serif; margin: 2em; color: #222; }\n"
      "h1 { font-size: 1.5em; } h2 { font-size: 1.15em; margin-top: 1.6em; }\n"
      ".meta { color: #666; font-size: 0.9em; }\n"
      ".verdict { font-weight: bold; }\n"
      ".summary { background: #f3f6fa; border-left: 4px solid #4a78c2; padding: 0.6em 1em; }\n"
      ".summary .identified { font-weight: bold; color: #1d7a3a; }\n"
      "table { border-collapse: collapse; }\n"
      "th, td { border: 1px solid #ccc; padding: 0.25em 0.7em; text-align: left; }\n"
      "td.num { text-align: right; font-variant-numeric: tabular-nums; }\n"
      "tr.identified td { background: #e3f5e8; font-weight: bold; }\n"
      "tr.skipped td { color: #888; }\n"
      "tr.under-test td { background: #fff6dd; }\n"
      ".chart text { font-size: 12px; fill: #222; }\n"
      ".chart .bar rect { fill: #4a78c2; }\n"
      ".chart .bar.identified rect { fill: #1d7a3a; }\n"
      "</style>\n</head>\n<body>\n<h1>TLE campaign report</h1>\n";
  out += fmt::format("<p class=\"meta\">Catalogue: {}<br>Generated: {}</p>\n", markup_escape(report.source),
                     markup_escape(generated_at));

  if (!report.verdict.empty()) out += "<p class=\"verdict\">" + markup_escape(report.verdict) + "</p>\n";
  out += "<div class=\"summary\">\n<p>" + markup_escape(counts_line(report)) + "</p>\n";
  const auto found = report.identified();
  if (found.empty()) {
    out += report.tested > 0 ? "<p>No candidate identified: none of the tested candidates answered.</p>\n"
                             : "<p>No candidate identified yet: no candidate has been tested.</p>\n";
  } else {
    out += fmt::format("<p class=\"identified\">Identified candidate{}:</p>\n<ul>\n",
                       found.size() > 1 ? "s" : "");
    for (const ReportRow* row : found)
      out += "<li class=\"identified\">" + markup_escape(describe(*row)) + "</li>\n";
    out += "</ul>\n";
  }
  out += "</div>\n";

  out += "<h2>Replies per candidate</h2>\n";
  const bool any_charted =
      std::any_of(report.rows.begin(), report.rows.end(), [](const ReportRow& r) { return r.charted; });
  out += any_charted ? svg_candidate_chart(report) : "<p>No candidate has been through a pass yet.</p>\n";
  out += "<h2>Pings and replies per pass (UTC)</h2>\n";
  out += report.passes.empty() ? "<p>No closed pass in the campaign journal.</p>\n" : svg_pass_chart(report);

  out +=
      "<h2>All objects</h2>\n<table>\n<thead><tr><th>NORAD</th><th>Name</th><th>Status</th><th>Success</th>"
      "<th>TX</th><th>RX</th><th>Ratio</th><th>Passes</th><th>Note</th>";
  if (report.with_rms) out += "<th>RMS km</th>";
  out += "</tr></thead>\n<tbody>\n";
  for (const auto& row : report.rows) {
    const char* cls = row.identified               ? " class=\"identified\""
                      : row.status == "skipped"    ? " class=\"skipped\""
                      : row.status == "under test" ? " class=\"under-test\""
                                                   : "";
    const std::string ratio = reply_ratio(row);
    out += fmt::format(
        "<tr{}><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td class=\"num\">{}</td><td "
        "class=\"num\">{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td><td>{}</td>{}</tr>\n",
        cls, markup_escape(row.norad_id), markup_escape(row.name), row.status,
        markup_escape(shown_success(row)), markup_escape(row.tx.empty() ? "-" : row.tx),
        markup_escape(row.rx.empty() ? "-" : row.rx), ratio.empty() ? "-" : ratio,
        markup_escape(row.passes.empty() ? "-" : row.passes),
        markup_escape(row.skip_reason.empty() ? "" : "claimed: " + row.skip_reason),
        report.with_rms ? "<td class=\"num\">" + markup_escape(row.rms) + "</td>" : std::string());
  }
  out += "</tbody>\n</table>\n</body>\n</html>\n";
  return out;
}

}  // namespace tle::ctl
