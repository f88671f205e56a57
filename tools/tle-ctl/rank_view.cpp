#include "rank_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>

#include "platform/timestamps.hpp"

namespace tle::ctl {
namespace {

std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return out;
}

// Row index of each object, so a ranking (in its own order) finds the report row of an object.
std::map<const json::Value*, std::size_t> rows_of(const std::vector<json::Value*>& objects) {
  std::map<const json::Value*, std::size_t> index;
  for (std::size_t i = 0; i < objects.size(); ++i) index[objects[i]] = i;
  return index;
}

// Objects that are not JSON objects cannot hold lines; the ranking takes objects only.
std::vector<json::Value*> rankable(const std::vector<json::Value*>& objects) {
  std::vector<json::Value*> out;
  for (json::Value* o : objects)
    if (o->is_object()) out.push_back(o);
  return out;
}

}  // namespace

ReferenceSettings reference_from_file(const std::string& path, const Record& config) {
  std::ifstream in(path);
  if (!in) throw ReferenceError(fmt::format("cannot read the reference file {}", path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  Record fields{{REFERENCE_SPAN_FIELD, config.get_or(REFERENCE_SPAN_FIELD)},
                {REFERENCE_DISTANCE_FIELD, config.get_or(REFERENCE_DISTANCE_FIELD)}};
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("1 ", 0) == 0 && lines[i + 1].rfind("2 ", 0) == 0) {
      fields.set(REFERENCE_LINE1_FIELD, lines[i]);
      fields.set(REFERENCE_LINE2_FIELD, lines[i + 1]);
      return *ReferenceSettings::from_config(fields);
    }
  }
  throw ReferenceError(fmt::format("{} holds no element lines 1 and 2 one after the other", path));
}

std::string element_set_heading(const ReferenceOrbit& reference, const std::string& source) {
  return fmt::format(
      "Reference: element set, {}\nSpan: {:g} h centred on now, 1-minute steps ({} samples)\nOrder: {}\n",
      printable(source), reference.span_hours(), reference.samples(),
      reference.rank_by() == RankBy::shaped
          ? "by the distance shaped like the reference's error (Shaped, in sigmas; reference_distance shaped)"
      : reference.rank_by() == RankBy::drift
          ? "by the along-track offset and drift weighed by the reference's error (Drift, in sigmas; "
            "reference_distance drift)"
          : "by RMS (reference_distance rms; Shaped: the distance weighed by the reference's error, in "
            "sigmas)");
}

std::string fixes_heading(const ReferenceFixes& fixes, const std::string& source) {
  return fmt::format(
      "Reference: GPS fixes, {}\nFixes: {} from {} to {}\n", printable(source), fixes.samples(),
      iso_seconds_z(TimePoint(std::chrono::milliseconds(std::llround(fixes.first_unix() * 1e3)))),
      iso_seconds_z(TimePoint(std::chrono::milliseconds(std::llround(fixes.last_unix() * 1e3)))));
}

std::string format_rank_table(const CampaignReport& report, std::vector<json::Value*> objects,
                              const Reference& reference, const std::string& heading) {
  const auto index = rows_of(objects);
  const auto* orbit_reference = dynamic_cast<const ReferenceOrbit*>(&reference);
  const CandidateRanking ranking = rank_candidates(
      reference, rankable(objects), orbit_reference ? orbit_reference->rank_by() : RankBy::rms);
  // Against an element set both distances, the plain RMS and the shaped one.
  std::vector<std::string> head{"Rank", "NORAD", "Name", "RMS km", "Closest km", "Status"};
  // The column of the distance that orders the table (Drift), else the shaped one.
  const bool by_drift = orbit_reference != nullptr && orbit_reference->rank_by() == RankBy::drift;
  if (orbit_reference != nullptr) head.insert(head.begin() + 5, by_drift ? "Drift" : "Shaped");
  std::vector<std::vector<std::string>> cells;
  for (std::size_t i = 0; i < ranking.order.size(); ++i) {
    const RankedCandidate& c = ranking.order[i];
    const ReportRow& row = report.rows[index.at(c.object)];
    // A tested candidate's finding, not only that it was tested.
    std::string status = row.status != "tested"   ? row.status
                         : row.success == "true"  ? "answered"
                         : row.success == "false" ? "silent"
                                                  : row.status;
    if (!c.comparison) status += " (" + c.note + ")";
    cells.push_back({c.comparison ? std::to_string(i + 1) : "-", printable(row.norad_id), printable(row.name),
                     c.comparison ? fmt::format("{:.1f}", c.comparison->rms_km) : "-",
                     c.comparison ? fmt::format("{:.1f}", c.comparison->closest_km) : "-",
                     printable(status)});
    if (orbit_reference != nullptr) {
      const std::optional<double> shown =
          c.comparison ? (by_drift ? c.comparison->drift : c.comparison->shaped) : std::nullopt;
      cells.back().insert(cells.back().begin() + 5, shown ? fmt::format("{:.1f}", *shown) : "-");
    }
  }
  std::vector<std::size_t> width(head.size());
  for (std::size_t k = 0; k < head.size(); ++k) {
    width[k] = head[k].size();
    for (const auto& line : cells) width[k] = std::max(width[k], line[k].size());
  }
  const auto line_of = [&](const std::vector<std::string>& line) {
    std::string text;
    for (std::size_t k = 0; k < line.size(); ++k) {
      const bool numeric = k == 0 || k == 3 || k == 4 || (orbit_reference != nullptr && k == 5);
      text += (k == 0 ? "" : "  ") +
              (numeric ? fmt::format("{:>{}}", line[k], width[k]) : fmt::format("{:<{}}", line[k], width[k]));
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  std::string out = heading + fmt::format("Catalogue: {}\n\n", printable(report.source));
  out += line_of(head);
  std::vector<std::string> rule;
  for (std::size_t w : width) rule.emplace_back(w, '-');
  out += line_of(rule);
  for (const auto& line : cells) out += line_of(line);
  out += fmt::format("\n{} of {} objects ranked", ranking.ranked, objects.size());
  if (const std::size_t left = objects.size() - ranking.ranked; left > 0) {
    const std::size_t not_objects = objects.size() - ranking.order.size();
    out += fmt::format("; {} not ranked: {}", left, ranking.not_ranked_reasons());
    if (not_objects > 0)
      out += fmt::format("{}{} not a JSON object", ranking.order.size() > ranking.ranked ? ", " : "",
                         not_objects);
  }
  out += ".\n";
  // Against an element set (not fixes, whose true distances the launch model cannot bound).
  if (orbit_reference != nullptr && ranking.nothing_matches(NOTHING_MATCHES_RMS_KM)) {
    out += fmt::format(
        "Warning: no candidate is as close as true matches are (the closest, NORAD {}, has an RMS of {:.1f} "
        "km; "
        "true matches stay under {:.0f} km): our object may not be in the catalogue yet; run tle-ctl "
        "catalogue "
        "--launch again.\n",
        printable(ranking.closest_by_rms()->norad_id), ranking.closest_by_rms()->comparison->rms_km,
        NOTHING_MATCHES_RMS_KM);
  }
  return out;
}

void add_rms_column(CampaignReport& report, std::vector<json::Value*> objects, const Reference& reference) {
  const auto index = rows_of(objects);
  const CandidateRanking ranking = rank_candidates(reference, rankable(objects));
  for (ReportRow& row : report.rows) row.rms = "-";
  for (const RankedCandidate& c : ranking.order) {
    if (c.comparison) report.rows[index.at(c.object)].rms = fmt::format("{:.1f}", c.comparison->rms_km);
  }
  report.with_rms = true;
}

}  // namespace tle::ctl
