#include "campaign_report.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "console_text.hpp"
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

}  // namespace

std::vector<const ReportRow*> CampaignReport::identified() const {
  std::vector<const ReportRow*> found;
  for (const auto& row : rows)
    if (row.identified) found.push_back(&row);
  return found;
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

std::string counts_line(const CampaignReport& report) {
  std::string line =
      fmt::format("{}: {} tested, {} skipped, {} untested", plural(report.rows.size(), "object"),
                  report.tested, report.skipped, report.untested);
  if (report.other > 0) line += fmt::format(", {} other (remaining, never picked)", report.other);
  return line + ".";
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

CampaignReport build_report(TestObjectList& objects, std::string source) {
  CampaignReport report;
  report.source = std::move(source);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const TestStatus status = objects.status(i);
    add_row(report, objects[i], status);
  }
  return report;
}

void add_live_state(CampaignReport& report, const JournalActivity& activity, const Record& current) {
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
  report.passes.clear();
  for (const JournalPass& pass : activity.passes) {
    double los = 0;
    try {
      los = unix_seconds(parse_time(pass.los, /*z_means_utc=*/true).time);
    } catch (const TimeFormatError&) {
      // shown at the epoch's date rather than left out: its counts still belong to the campaign
    }
    report.passes.push_back(PassRecord{los, pass.norad_id, pass.tx, pass.rx});
  }
}

}  // namespace tle::ctl
