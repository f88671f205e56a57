#include "report_csv.hpp"

#include <fmt/format.h>

#include "console_text.hpp"
#include "functions/redis_state.hpp"

namespace tle::ctl {
namespace {

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The CSV's reply_ratio: a number a spreadsheet reads (replies per ping, 0 to 1), not a percentage.
std::string csv_reply_ratio(const ReportRow& row) {
  const auto tx = parse_stored_integer(row.tx);
  const auto rx = parse_stored_integer(row.rx);
  if (!tx || !rx || *tx <= 0) return "";
  return fmt::format("{:.4f}", static_cast<double>(*rx) / static_cast<double>(*tx));
}

}  // namespace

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

}  // namespace tle::ctl
