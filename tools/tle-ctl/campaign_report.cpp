#include "campaign_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "functions/redis_state.hpp"

namespace tle::ctl {
namespace {

const json::Value* member(const json::Value& obj, std::string_view key) {
  return obj.find(key);
}

bool is_true(const json::Value* v) {
  return v != nullptr && ((v->is_bool() && v->as_bool()) || (v->is_string() && v->as_string() == "true"));
}

// The value as the file shows it: texts unquoted, numbers as written, anything else as JSON.
std::string plain(const json::Value* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return v->as_string();
  if (v->is_integer()) return v->as_integer().digits;
  return json::dump_line(*v);
}

double number_of(const json::Value* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) return v->as_double();
  if (v->is_string()) {
    if (auto n = parse_stored_integer(v->as_string())) return static_cast<double>(*n);
  }
  return 0;
}

std::string object_name(const json::Value& obj) {
  std::string name;
  if (const json::Value* line0 = member(obj, "TLE_LINE0"); line0 != nullptr && line0->is_string()) {
    name = line0->as_string();
    if (name.rfind("0 ", 0) == 0) name.erase(0, 2);
  } else if (const json::Value* n = member(obj, "OBJECT_NAME"); n != nullptr && n->is_string()) {
    name = n->as_string();
  }
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  return name;
}

// Control characters would break a table row (or drive the terminal).
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return out;
}

std::string describe(const ReportRow& row) {
  std::string text = "NORAD " + printable(row.norad_id);
  if (!row.name.empty()) text += " " + printable(row.name);
  text += fmt::format(" ({} replies to {} pings)", row.rx.empty() ? "0" : printable(row.rx),
                      row.tx.empty() ? "0" : printable(row.tx));
  return text;
}

std::string plural(std::size_t n, const char* word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

std::string html_escape(std::string_view text) {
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

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string shown_success(const ReportRow& row) {
  if (row.success == "true") return "yes";
  if (row.success == "false") return "no";
  return row.success.empty() ? "-" : printable(row.success);
}

// A horizontal bar per charted candidate, scaled to the largest number of replies.
std::string svg_chart(const CampaignReport& report) {
  std::vector<const ReportRow*> rows;
  for (const auto& row : report.rows)
    if (row.charted) rows.push_back(&row);
  constexpr int label_w = 230, bar_w = 460, row_h = 26, top = 8, right = 90;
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
    const double w = max > 0 ? std::max(0.0, row.replies) / max * bar_w : 0.0;
    const std::string label = row.name.empty() ? row.norad_id : row.norad_id + " " + row.name;
    svg += fmt::format(
        "<g class=\"{}\"><text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>"
        "<rect x=\"{}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" fill=\"{}\"/>"
        "<text class=\"value\" x=\"{:.1f}\" y=\"{}\">{}</text></g>\n",
        row.identified ? "bar identified" : "bar", label_w - 8, y + row_h / 2 + 5, html_escape(label),
        label_w, y + 4, w, row_h - 8, row.identified ? "#1d7a3a" : "#4a78c2", label_w + w + 6,
        y + row_h / 2 + 5, html_escape(row.rx.empty() ? "0" : row.rx));
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace

std::vector<const ReportRow*> CampaignReport::identified() const {
  std::vector<const ReportRow*> found;
  for (const auto& row : rows)
    if (row.identified) found.push_back(&row);
  return found;
}

void add_row(CampaignReport& report, const json::Value& obj) {
  ReportRow row;
  if (!obj.is_object()) {
    row.norad_id = "?";
    row.name = "(not a test object: " + std::string(obj.type_name()) + ")";
    row.status = "untested";
    ++report.untested;
    report.rows.push_back(std::move(row));
    return;
  }
  row.norad_id = plain(member(obj, "NORAD_CAT_ID"));
  row.name = object_name(obj);
  const json::Value* tested = member(obj, "tested");
  if (is_true(tested)) {
    row.status = "tested";
    ++report.tested;
  } else if (tested != nullptr && tested->is_string() && tested->as_string() == "skip") {
    row.status = "skipped";
    ++report.skipped;
  } else {
    row.status = "untested";
    ++report.untested;
  }
  const json::Value* success = member(obj, "success");
  row.success = success == nullptr   ? ""
                : success->is_bool() ? (success->as_bool() ? "true" : "false")
                                     : plain(success);
  row.identified = is_true(success);
  const json::Value* tx = member(obj, "tx_count");
  const json::Value* rx = member(obj, "rx_count");
  row.tx = plain(tx);
  row.rx = plain(rx);
  row.replies = number_of(rx);
  row.charted = row.status == "tested" || tx != nullptr || rx != nullptr;
  report.rows.push_back(std::move(row));
}

std::string format_summary(const CampaignReport& report) {
  std::string out =
      fmt::format("{}: {} tested, {} skipped, {} untested.\n", plural(report.rows.size(), "object"),
                  report.tested, report.skipped, report.untested);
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
  std::vector<std::string> head{"NORAD", "Name", "Status", "Success", "TX", "RX"};
  if (report.with_rms) head.emplace_back("RMS km");
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : report.rows) {
    cells.push_back({printable(row.norad_id), printable(row.name), row.status, shown_success(row),
                     row.tx.empty() ? "-" : printable(row.tx), row.rx.empty() ? "-" : printable(row.rx)});
    if (report.with_rms) cells.back().push_back(row.rms);
  }
  std::vector<std::size_t> width(head.size());
  for (std::size_t c = 0; c < head.size(); ++c) {
    width[c] = head[c].size();
    for (const auto& line : cells) width[c] = std::max(width[c], line[c].size());
  }
  const auto line_of = [&](const std::vector<std::string>& line) {
    std::string text;
    for (std::size_t c = 0; c < line.size(); ++c) {
      const bool numeric = c >= 4;
      std::string cell =
          numeric ? fmt::format("{:>{}}", line[c], width[c]) : fmt::format("{:<{}}", line[c], width[c]);
      text += (c == 0 ? "" : "  ") + cell;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  std::string out = "Catalogue: " + printable(report.source) + "\n\n";
  out += line_of(head);
  std::vector<std::string> rule;
  for (std::size_t w : width) rule.emplace_back(w, '-');
  out += line_of(rule);
  for (const auto& line : cells) out += line_of(line);
  out += "\n" + format_summary(report);
  return out;
}

std::string format_csv(const CampaignReport& report) {
  std::string out = report.with_rms ? "norad_id,name,status,success,tx_count,rx_count,rms_km\r\n"
                                    : "norad_id,name,status,success,tx_count,rx_count\r\n";
  for (const auto& row : report.rows) {
    out += fmt::format("{},{},{},{},{},{}", csv_field(row.norad_id), csv_field(row.name), row.status,
                       csv_field(row.success), csv_field(row.tx), csv_field(row.rx));
    if (report.with_rms) out += "," + (row.rms == "-" ? std::string() : row.rms);
    out += "\r\n";
  }
  return out;
}

std::string format_html(const CampaignReport& report, const std::string& generated_at) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>TLE campaign report</title>\n<style>\n"
      "body { font-family: sans-serif; margin: 2em; color: #222; }\n"
      "h1 { font-size: 1.5em; } h2 { font-size: 1.15em; margin-top: 1.6em; }\n"
      ".meta { color: #666; font-size: 0.9em; }\n"
      ".summary { background: #f3f6fa; border-left: 4px solid #4a78c2; padding: 0.6em 1em; }\n"
      ".summary .identified { font-weight: bold; color: #1d7a3a; }\n"
      "table { border-collapse: collapse; }\n"
      "th, td { border: 1px solid #ccc; padding: 0.25em 0.7em; text-align: left; }\n"
      "td.num { text-align: right; font-variant-numeric: tabular-nums; }\n"
      "tr.identified td { background: #e3f5e8; font-weight: bold; }\n"
      "tr.skipped td { color: #888; }\n"
      ".chart text { font-size: 12px; fill: #222; }\n"
      ".chart .bar rect { fill: #4a78c2; }\n"
      ".chart .bar.identified rect { fill: #1d7a3a; }\n"
      "</style>\n</head>\n<body>\n<h1>TLE campaign report</h1>\n";
  out += fmt::format("<p class=\"meta\">Catalogue: {}<br>Generated: {}</p>\n", html_escape(report.source),
                     html_escape(generated_at));

  out += fmt::format("<div class=\"summary\">\n<p>{}: {} tested, {} skipped, {} untested.</p>\n",
                     plural(report.rows.size(), "object"), report.tested, report.skipped, report.untested);
  const auto found = report.identified();
  if (found.empty()) {
    out += report.tested > 0 ? "<p>No candidate identified: none of the tested candidates answered.</p>\n"
                             : "<p>No candidate identified yet: no candidate has been tested.</p>\n";
  } else {
    out += fmt::format("<p class=\"identified\">Identified candidate{}:</p>\n<ul>\n",
                       found.size() > 1 ? "s" : "");
    for (const ReportRow* row : found)
      out += "<li class=\"identified\">" + html_escape(describe(*row)) + "</li>\n";
    out += "</ul>\n";
  }
  out += "</div>\n";

  out += "<h2>Replies per candidate</h2>\n";
  const bool any_charted =
      std::any_of(report.rows.begin(), report.rows.end(), [](const ReportRow& r) { return r.charted; });
  out += any_charted ? svg_chart(report) : "<p>No candidate has been through a pass yet.</p>\n";

  out +=
      "<h2>All objects</h2>\n<table>\n<thead><tr><th>NORAD</th><th>Name</th><th>Status</th><th>Success</th>"
      "<th>TX</th><th>RX</th>";
  if (report.with_rms) out += "<th>RMS km</th>";
  out += "</tr></thead>\n<tbody>\n";
  for (const auto& row : report.rows) {
    const char* cls = row.identified            ? " class=\"identified\""
                      : row.status == "skipped" ? " class=\"skipped\""
                                                : "";
    out += fmt::format(
        "<tr{}><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td class=\"num\">{}</td><td "
        "class=\"num\">{}</td>{}</tr>\n",
        cls, html_escape(row.norad_id), html_escape(row.name), row.status, html_escape(shown_success(row)),
        html_escape(row.tx.empty() ? "-" : row.tx), html_escape(row.rx.empty() ? "-" : row.rx),
        report.with_rms ? "<td class=\"num\">" + html_escape(row.rms) + "</td>" : std::string());
  }
  out += "</tbody>\n</table>\n</body>\n</html>\n";
  return out;
}

}  // namespace tle::ctl
