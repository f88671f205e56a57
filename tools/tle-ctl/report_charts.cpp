#include "report_charts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "console_text.hpp"

namespace tle::ctl {

std::string markup_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string svg_pass_chart(const CampaignReport& report) {
  constexpr int left = 50, slot = 56, bar = 18, plot_h = 180, top = 12, bottom = 62;
  long long max = 0;
  for (const PassRecord& p : report.passes) max = std::max({max, p.tx, p.rx});
  const int width = left + slot * static_cast<int>(report.passes.size()) + 20;
  const int height = top + plot_h + bottom;
  std::string svg = fmt::format(
      "<svg class=\"chart passes\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"11\" role=\"img\" "
      "aria-labelledby=\"pass-chart-title\">\n"
      "<title id=\"pass-chart-title\">Pings and replies per pass (UTC)</title>\n"
      "<line x1=\"{2}\" y1=\"{3}\" x2=\"{0}\" y2=\"{3}\" stroke=\"#999\"/>\n"
      "<text x=\"{4}\" y=\"{5}\" text-anchor=\"end\">{6}</text>"
      "<text x=\"{4}\" y=\"{3}\" text-anchor=\"end\">0</text>\n",
      width, height, left, top + plot_h, left - 6, top + 10, max);
  const auto bar_height = [&](long long n) {
    const double h = max > 0 ? static_cast<double>(n) / static_cast<double>(max) * plot_h : 0.0;
    return std::max(h, 2.0);  // a pass without replies still shows a sliver
  };
  for (std::size_t i = 0; i < report.passes.size(); ++i) {
    const PassRecord& p = report.passes[i];
    const int x = left + slot * static_cast<int>(i) + 8;
    const double tx_h = bar_height(p.tx);
    const double rx_h = bar_height(p.rx);
    svg += fmt::format(
        "<g class=\"pass\"><rect class=\"pings\" x=\"{0}\" y=\"{1:.1f}\" width=\"{2}\" height=\"{3:.1f}\" "
        "fill=\"#9bb3d9\"><title>{8} pings</title></rect>"
        "<rect class=\"replies{9}\" x=\"{4}\" y=\"{5:.1f}\" width=\"{2}\" height=\"{6:.1f}\" fill=\"{10}\">"
        "<title>{11} replies</title></rect>"
        // Date and time on lines of their own: as one label they are wider than a slot and run
        // into the next pass's.
        "<text x=\"{7}\" y=\"{12}\" text-anchor=\"middle\">{13}</text>"
        "<text x=\"{7}\" y=\"{14}\" text-anchor=\"middle\">{15}</text>"
        "<text x=\"{7}\" y=\"{16}\" text-anchor=\"middle\">{17}</text></g>\n",
        x, top + plot_h - tx_h, bar, tx_h, x + bar + 2, top + plot_h - rx_h, rx_h, x + bar + 1, p.tx,
        p.rx == 0 ? " zero" : "", p.rx == 0 ? "#c0392b" : "#1d7a3a", p.rx, top + plot_h + 14,
        markup_escape(utc_text(p.timestamp, "%m-%d")), top + plot_h + 27,
        markup_escape(utc_text(p.timestamp, "%H:%M")), top + plot_h + 40,
        markup_escape(p.norad_id.empty() ? "?" : p.norad_id));
  }
  svg += fmt::format(
      "<text x=\"{}\" y=\"{}\"><tspan fill=\"#9bb3d9\">&#9632;</tspan> pings  "
      "<tspan fill=\"#1d7a3a\">&#9632;</tspan> replies  <tspan fill=\"#c0392b\">&#9632;</tspan> "
      "no reply</text>\n</svg>\n",
      left, height - 4);
  return svg;
}

std::string svg_candidate_chart(const CampaignReport& report) {
  std::vector<const ReportRow*> rows;
  for (const auto& row : report.rows)
    if (row.charted) rows.push_back(&row);
  constexpr int label_w = 230, bar_w = 460, row_h = 26, top = 8, right = 150;
  double max = 0;
  for (const ReportRow* row : rows) max = std::max(max, row->replies);
  const int height = top * 2 + row_h * static_cast<int>(rows.size());
  std::string svg = fmt::format(
      "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\" role=\"img\" "
      "aria-labelledby=\"chart-title\">\n"
      "<title id=\"chart-title\">Replies per candidate</title>\n",
      label_w + bar_w + right, height);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ReportRow& row = *rows[i];
    const int y = top + row_h * static_cast<int>(i);
    // A candidate without replies keeps a visible sliver, in its own colour.
    const bool zero = row.replies <= 0;
    const double w = zero ? 3.0 : max > 0 ? row.replies / max * bar_w : 0.0;
    const std::string label = row.name.empty() ? row.norad_id : row.norad_id + " " + row.name;
    std::string value = row.rx.empty() ? "0" : row.rx;
    if (!row.tx.empty()) value += " of " + row.tx;
    if (row.status == "under test") value += " so far";
    svg += fmt::format(
        "<g class=\"{}\"><text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>"
        "<rect x=\"{}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" fill=\"{}\"/>"
        "<text class=\"value\" x=\"{:.1f}\" y=\"{}\">{}</text></g>\n",
        row.identified ? "bar identified"
        : zero         ? "bar zero"
                       : "bar",
        label_w - 8, y + row_h / 2 + 5, markup_escape(label), label_w, y + 4, w, row_h - 8,
        row.identified ? "#1d7a3a"
        : zero         ? "#c0392b"
                       : "#4a78c2",
        label_w + w + 6, y + row_h / 2 + 5, markup_escape(value));
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace tle::ctl
