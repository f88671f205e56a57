#include "campaign_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "functions/redis_state.hpp"
#include "platform/timestamps.hpp"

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

std::string reply_ratio(const ReportRow& row) {
  const auto tx = parse_stored_integer(row.tx);
  const auto rx = parse_stored_integer(row.rx);
  if (!tx || !rx || *tx <= 0) return "";
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(*rx) / static_cast<double>(*tx));
}

// The CSV's reply_ratio: a number a spreadsheet reads (replies per ping, 0 to 1), not a percentage.
std::string csv_reply_ratio(const ReportRow& row) {
  const auto tx = parse_stored_integer(row.tx);
  const auto rx = parse_stored_integer(row.rx);
  if (!tx || !rx || *tx <= 0) return "";
  return fmt::format("{:.4f}", static_cast<double>(*rx) / static_cast<double>(*tx));
}

std::string utc_text(double unix_seconds, const char* format) {
  const auto t = static_cast<std::time_t>(std::floor(unix_seconds));
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "?";
  char buf[40];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// The pings and replies of each pass from the campaign journal, side by side, in time order.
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
        html_escape(utc_text(p.timestamp, "%m-%d")), top + plot_h + 27,
        html_escape(utc_text(p.timestamp, "%H:%M")), top + plot_h + 40,
        html_escape(p.norad_id.empty() ? "?" : p.norad_id));
  }
  svg += fmt::format(
      "<text x=\"{}\" y=\"{}\"><tspan fill=\"#9bb3d9\">&#9632;</tspan> pings  "
      "<tspan fill=\"#1d7a3a\">&#9632;</tspan> replies  <tspan fill=\"#c0392b\">&#9632;</tspan> "
      "no reply</text>\n</svg>\n",
      left, height - 4);
  return svg;
}

// A horizontal bar per charted candidate, scaled to the largest number of replies.
std::string svg_chart(const CampaignReport& report) {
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
        label_w - 8, y + row_h / 2 + 5, html_escape(label), label_w, y + 4, w, row_h - 8,
        row.identified ? "#1d7a3a"
        : zero         ? "#c0392b"
                       : "#4a78c2",
        label_w + w + 6, y + row_h / 2 + 5, html_escape(value));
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

namespace {

// The status as the report names it, counted where the catalogue counts it.
const char* count_status(CampaignReport& report, TestStatus status) {
  switch (status) {
    case TestStatus::tested:
      ++report.tested;
      return "tested";
    case TestStatus::skipped:
      ++report.skipped;
      return "skipped";
    case TestStatus::untested:
      ++report.untested;
      return "untested";
    case TestStatus::other:
      break;
  }
  ++report.other;
  return "other";
}

void add_row(CampaignReport& report, const json::Value& obj, TestStatus status) {
  ReportRow row;
  row.status = count_status(report, status);
  if (!obj.is_object()) {
    row.norad_id = "?";
    row.name = "(not a test object: " + std::string(obj.type_name()) + ")";
    report.rows.push_back(std::move(row));
    return;
  }
  row.norad_id = plain(member(obj, "NORAD_CAT_ID"));
  row.name = object_name(obj);
  row.catalogue_type = plain(member(obj, "OBJECT_TYPE"));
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

// "3 objects: 1 tested, 0 skipped, 1 untested" and the others only where there are any.
std::string counts_line(const CampaignReport& report) {
  std::string line =
      fmt::format("{}: {} tested, {} skipped, {} untested", plural(report.rows.size(), "object"),
                  report.tested, report.skipped, report.untested);
  if (report.other > 0) line += fmt::format(", {} other (remaining, never picked)", report.other);
  return line + ".";
}

}  // namespace

CampaignReport build_report(TestObjectList& objects, std::string source) {
  CampaignReport report;
  report.source = std::move(source);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const TestStatus status = objects.status(i);
    add_row(report, objects[i], status);
  }
  return report;
}

CampaignActivity read_journal_activity(const CampaignJournal& journal) {
  CampaignActivity activity;
  std::map<std::string, std::string> latest_test;  // NORAD -> the test its newest pass belongs to
  for (const json::Value& line : journal.lines) {
    const std::string kind = plain(member(line, "kind"));
    const std::string id = plain(member(line, "norad_id"));
    if (kind == "skip") {
      activity.claimed_as[id] = plain(member(line, "object_type"));
    } else if (kind == "upload") {
      const std::string test = plain(member(line, "test"));
      if (latest_test[id] != test) activity.passes_done.erase(id);
      latest_test[id] = test;
    } else if (kind == "pass") {
      double los = 0;
      try {
        los = unix_seconds(parse_time(plain(member(line, "los")), /*z_means_utc=*/true).time);
      } catch (const TimeFormatError&) {
      }
      const auto count = [&](const char* name) {
        const json::Value* v = member(line, name);
        return v != nullptr ? v->to_int64().value_or(0) : 0;
      };
      activity.passes.push_back(PassRecord{los, id, count("tx"), count("rx")});
      if (plain(member(line, "test")) == latest_test[id]) ++activity.passes_done[id];
    }
  }
  return activity;
}

void add_live_state(CampaignReport& report, const CampaignActivity& activity, const Record& current) {
  const std::string current_id = current.get_or("norad_id");
  for (ReportRow& row : report.rows) {
    if (const auto it = activity.passes_done.find(row.norad_id); it != activity.passes_done.end())
      row.passes = std::to_string(it->second);
    if (row.status == "skipped") {
      if (const auto it = activity.claimed_as.find(row.norad_id); it != activity.claimed_as.end()) {
        row.skip_reason = it->second;
      } else if (!row.catalogue_type.empty() && row.catalogue_type != "UNKNOWN") {
        row.skip_reason = row.catalogue_type;
      }
    }
    if (!current_id.empty() && row.norad_id == current_id && row.status == "untested") {
      // Counts over the passes closed so far; the pass in progress is added when it closes.
      row.status = "under test";
      row.tx = current.get_or("tx_count", "0");
      row.rx = current.get_or("rx_count", "0");
      row.replies = static_cast<double>(parse_stored_integer(row.rx).value_or(0));
      row.passes = current.get_or("passes_done", "0") + " of " + current.get_or("passes_target", "?");
      row.charted = true;
    }
  }
  report.passes = activity.passes;
}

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
  std::vector<std::string> head{"NORAD", "Name", "Status", "Success", "TX", "RX", "Ratio", "Passes", "Note"};
  if (report.with_rms) head.emplace_back("RMS km");
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : report.rows) {
    const std::string ratio = reply_ratio(row);
    cells.push_back({printable(row.norad_id), printable(row.name), row.status, shown_success(row),
                     row.tx.empty() ? "-" : printable(row.tx), row.rx.empty() ? "-" : printable(row.rx),
                     ratio.empty() ? "-" : ratio, row.passes.empty() ? "-" : printable(row.passes),
                     row.skip_reason.empty() ? "" : "claimed: " + printable(row.skip_reason)});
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
      const bool numeric = c >= 4 && c <= 7;
      std::string cell =
          numeric ? fmt::format("{:>{}}", line[c], width[c]) : fmt::format("{:<{}}", line[c], width[c]);
      text += (c == 0 ? "" : "  ") + cell;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  std::string out = "Catalogue: " + printable(report.source) + "\n\n";
  if (!report.verdict.empty()) out += printable(report.verdict) + "\n\n";
  out += line_of(head);
  std::vector<std::string> rule;
  for (std::size_t w : width) rule.emplace_back(w, '-');
  out += line_of(rule);
  for (const auto& line : cells) out += line_of(line);
  out += "\n" + format_summary(report);
  return out;
}

std::string format_csv(const CampaignReport& report) {
  std::string out =
      report.verdict.empty() ? std::string() : "# Verdict: " + printable(report.verdict) + "\r\n";
  out += report.with_rms
             ? "norad_id,name,status,success,tx_count,rx_count,reply_ratio,passes,skip_reason,rms_km\r\n"
             : "norad_id,name,status,success,tx_count,rx_count,reply_ratio,passes,skip_reason\r\n";
  for (const auto& row : report.rows) {
    out += fmt::format("{},{},{},{},{},{},{},{},{}", csv_field(row.norad_id), csv_field(row.name), row.status,
                       csv_field(row.success), csv_field(row.tx), csv_field(row.rx), csv_reply_ratio(row),
                       csv_field(row.passes), csv_field(row.skip_reason));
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
  out += fmt::format("<p class=\"meta\">Catalogue: {}<br>Generated: {}</p>\n", html_escape(report.source),
                     html_escape(generated_at));

  if (!report.verdict.empty()) out += "<p class=\"verdict\">" + html_escape(report.verdict) + "</p>\n";
  out += "<div class=\"summary\">\n<p>" + html_escape(counts_line(report)) + "</p>\n";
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
        cls, html_escape(row.norad_id), html_escape(row.name), row.status, html_escape(shown_success(row)),
        html_escape(row.tx.empty() ? "-" : row.tx), html_escape(row.rx.empty() ? "-" : row.rx),
        ratio.empty() ? "-" : ratio, html_escape(row.passes.empty() ? "-" : row.passes),
        html_escape(row.skip_reason.empty() ? "" : "claimed: " + row.skip_reason),
        report.with_rms ? "<td class=\"num\">" + html_escape(row.rms) + "</td>" : std::string());
  }
  out += "</tbody>\n</table>\n</body>\n</html>\n";
  return out;
}

}  // namespace tle::ctl
