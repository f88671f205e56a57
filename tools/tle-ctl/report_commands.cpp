#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>

#include "campaign_report.hpp"
#include "console_store.hpp"
#include "console_text.hpp"
#include "ctl_commands.hpp"
#include "ctl_internal.hpp"
#include "functions/blob_manager.hpp"
#include "functions/reference_fixes.hpp"
#include "platform/atomic_file.hpp"
#include "platform/timestamps.hpp"
#include "rank_view.hpp"
#include "verdict_view.hpp"

namespace tle::ctl {
namespace {

// Pointers to the catalogue's objects, in file order.
std::vector<json::Value*> object_pointers(TestObjectList& list) {
  std::vector<json::Value*> objects;
  for (json::Value& obj : list) objects.push_back(&obj);
  return objects;
}

}  // namespace

int cmd_report(const CtlOptions& opts, std::ostream& out, Clock& clock) {
  // A mistyped directory is refused, not created (by whoever runs the console, often root).
  for (const auto& file : {opts.csv_path, opts.html_path}) {
    if (!file) continue;
    const std::filesystem::path dir = std::filesystem::path(*file).parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
      throw std::runtime_error(
          fmt::format("the directory {} for {} does not exist; nothing was written", dir.string(), *file));
    }
  }
  BlobManager blob(opts.blob);
  CampaignReport report = build_report(blob.load(), blob.blob_path().string());
  // The campaign journal and the candidate under test add to the catalogue's results; without
  // Redis there is no candidate under test (and the verdict takes the default ambiguity_km). The
  // RMS column only when a reference orbit is configured.
  std::string redis_note;
  std::string rms_note;
  Record config;
  std::optional<std::string> stored_fixes;
  Record current;
  Record verdict_config;
  try {
    auto store = open_store(opts);
    current = store->get_current();
    config = store->get_config_fields({REFERENCE_LINE1_FIELD, REFERENCE_LINE2_FIELD, REFERENCE_SPAN_FIELD});
    stored_fixes = store->get_reference_fixes();
    verdict_config = store->get_config_fields({AMBIGUITY_KM_FIELD});
  } catch (const RedisError& e) {
    redis_note = printable(e.what());
  }
  const ConsoleVerdict verdict = read_verdict(blob, blob.objects(), verdict_config);
  add_live_state(report, read_journal_activity(verdict.journal), current);
  report.verdict = verdict_paragraph(verdict);
  if (stored_fixes) {  // the daemon's reference: GPS fixes before an element set
    try {
      add_rms_column(report, object_pointers(blob.objects()),
                     ReferenceFixes(fixes_from_stored(*stored_fixes)));
    } catch (const ReferenceError& e) {
      rms_note = std::string("No RMS column: the loaded GPS fixes are not usable: ") + e.what() + "\n";
    }
  } else if (!config.empty()) {
    try {
      if (const auto settings = ReferenceSettings::from_config(config)) {
        add_rms_column(report, object_pointers(blob.objects()),
                       ReferenceOrbit(*settings, unix_seconds(clock.now())));
      }
    } catch (const ReferenceError& e) {
      rms_note =
          std::string("No RMS column: the configured reference orbit is not usable: ") + e.what() + "\n";
    }
  }
  out << format_table(report) << printable(rms_note);
  if (!verdict.journal.found) {
    out << "(No campaign journal at " << printable(verdict.journal_path)
        << ": passes and skip reasons are not shown; a campaign run before the daemon kept one has none.)\n";
  }
  if (!redis_note.empty())
    out << "(Redis not reachable: " << redis_note << "; no candidate under test shown.)\n";
  if (opts.csv_path) {
    write_file_atomically(*opts.csv_path, format_csv(report));
    out << "CSV written to " << printable(*opts.csv_path) << "\n";
  }
  if (opts.html_path) {
    write_file_atomically(*opts.html_path, format_html(report, utc_now(clock)));
    out << "HTML written to " << printable(*opts.html_path) << "\n";
  }
  return EXIT_OK;
}

int cmd_rank(const CtlOptions& opts, std::ostream& out, std::ostream& err, Clock& clock) {
  // With a reference file, Redis only lends the configured span and distance: the ranking also works
  // without it.
  Record config;
  std::optional<std::string> stored_fixes;
  try {
    auto store = open_store(opts);
    config = store->get_config_fields(
        {REFERENCE_LINE1_FIELD, REFERENCE_LINE2_FIELD, REFERENCE_SPAN_FIELD, REFERENCE_DISTANCE_FIELD});
    if (!opts.reference_path) stored_fixes = store->get_reference_fixes();
  } catch (const RedisError&) {
    if (!opts.reference_path) throw;
  }
  try {
    std::unique_ptr<Reference> reference;
    std::string heading;
    if (stored_fixes) {  // GPS fixes take precedence over the configured element set, as for the daemon
      std::string source;
      auto fixes = std::make_unique<ReferenceFixes>(fixes_from_stored(*stored_fixes, &source));
      heading = fixes_heading(*fixes, (source.empty() ? "" : source + ", ") + "tle_auto:reference_fixes");
      reference = std::move(fixes);
    } else {
      std::optional<ReferenceSettings> settings;
      std::string source;
      if (opts.reference_path) {
        settings = reference_from_file(*opts.reference_path, config);
        source = *opts.reference_path;
      } else {
        settings = ReferenceSettings::from_config(config);
        source = "reference_tle_line1/2 of tle_auto:config";
      }
      if (!settings) {
        err << "tle-ctl: no reference orbit: set reference_tle_line1 and reference_tle_line2 (tle-ctl config "
               "set), "
               "or give --reference FILE, or load GPS fixes (tle-ctl reference --fixes FILE)\n";
        return EXIT_FAILED;
      }
      auto orbit = std::make_unique<ReferenceOrbit>(*settings, unix_seconds(clock.now()));
      heading = element_set_heading(*orbit, source);
      reference = std::move(orbit);
    }
    BlobManager blob(opts.blob);
    const CampaignReport report = build_report(blob.load(), blob.blob_path().string());
    out << format_rank_table(report, object_pointers(blob.objects()), *reference, heading);
    return EXIT_OK;
  } catch (const ReferenceError& e) {
    err << "tle-ctl: " << (stored_fixes ? "reference fixes" : "reference orbit")
        << " not usable: " << printable(e.what()) << "\n";
    return EXIT_FAILED;
  }
}

// `reference --fixes FILE`: the whole file checked before anything is stored; `--clear`.
int cmd_reference(const CtlOptions& opts, std::ostream& out, std::ostream& err) {
  if (opts.clear_reference) {
    const bool removed = open_store(opts)->clear_reference_fixes();
    out << (removed ? "GPS fixes removed: the ranking's reference is reference_tle_line1/2 again, if set.\n"
                    : "No GPS fixes were loaded.\n");
    return EXIT_OK;
  }
  const std::string& path = *opts.fixes_path;
  std::vector<GpsFix> fixes;
  try {
    std::string text;
    try {
      text = read_file(path);
    } catch (const std::exception& e) {
      throw ReferenceError(fmt::format("cannot read it ({})", e.what()));
    }
    fixes = parse_fixes_csv(text);
  } catch (const ReferenceError& e) {
    err << "tle-ctl: GPS fixes not loaded, nothing stored: " << printable(path) << ": " << printable(e.what())
        << "\n";
    return EXIT_FAILED;
  }
  auto store = open_store(opts);
  store->set_reference_fixes(fixes_to_stored(fixes, std::filesystem::absolute(path).string()));
  const ReferenceFixes loaded(fixes);
  out << "Loaded " << fixes.size() << " GPS fix" << (fixes.size() == 1 ? "" : "es") << " from "
      << printable(path) << " ("
      << iso_seconds_z(TimePoint(std::chrono::milliseconds(std::llround(loaded.first_unix() * 1e3))))
      << " to " << iso_seconds_z(TimePoint(std::chrono::milliseconds(std::llround(loaded.last_unix() * 1e3))))
      << "): the daemon ranks the candidates against them at its next pick, before any reference element "
         "set (tle-ctl rank shows the order).\n";
  return EXIT_OK;
}

// The campaign's verdict: one paragraph, or one JSON object. Without Redis the default
// ambiguity_km is taken (said on standard error).
int cmd_verdict(const CtlOptions& opts, std::ostream& out, std::ostream& err) {
  BlobManager blob(opts.blob);
  TestObjectList& catalogue = blob.load();
  Record config;
  try {
    auto store = open_store(opts);
    config = store->get_config_fields({AMBIGUITY_KM_FIELD});
  } catch (const RedisError& e) {
    err << "tle-ctl: " << printable(e.what()) << "; ambiguity_km taken as its default, "
        << DEFAULT_AMBIGUITY_KM << " km\n";
  }
  const ConsoleVerdict verdict = read_verdict(blob, catalogue, config);
  if (!verdict.verdict) {
    err << "tle-ctl: " << printable(verdict_paragraph(verdict)) << "\n";
    return EXIT_FAILED;
  }
  out << (opts.json ? verdict_json(*verdict.verdict) : printable(verdict_text(*verdict.verdict))) << "\n";
  return EXIT_OK;
}

}  // namespace tle::ctl
