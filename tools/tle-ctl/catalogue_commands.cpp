#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "catalogue_edit.hpp"
#include "console_store.hpp"
#include "console_text.hpp"
#include "ctl_commands.hpp"
#include "ctl_internal.hpp"
#include "functions/blob_manager.hpp"
#include "functions/logging_setup.hpp"
#include "functions/redis_keys.hpp"
#include "functions/site_defaults.hpp"
#include "functions/spacetrack_client.hpp"
#include "platform/dotenv.hpp"
#include "platform/file_lock.hpp"

namespace tle::ctl {
namespace {

// The writers' lock of the catalogue, or a failure that tells the operator what to do.
FileLock lock_catalogue(const BlobManager& blob, const CtlOptions& opts, Clock& clock) {
  std::filesystem::create_directories(
      blob.blob_path().parent_path().empty() ? "." : blob.blob_path().parent_path());
  try {
    return blob.lock(clock, Seconds(opts.lock_timeout_seconds));
  } catch (const LockTimeout&) {
    throw std::runtime_error(fmt::format(
        "the catalogue {} is being changed by the daemon (or another tle-ctl) and stayed locked for {} s; "
        "nothing was written. Try again in a minute, or wait longer with --lock-timeout SECONDS",
        blob.blob_path().string(), opts.lock_timeout_seconds));
  }
}

}  // namespace

int cmd_catalogue(const CtlOptions& opts, std::ostream& out, std::ostream& err, Clock& clock,
                  std::istream& in) {
  BlobManager blob(opts.blob);
  const std::filesystem::path& path = blob.blob_path();
  // As for the daemon: the credentials from the environment or config/.env, the base URL and the
  // trust store from the environment.
  load_default_dotenv();
  // The console has no process log: the warnings of the modules it drives (a request ledger that
  // cannot be used, request times in the future) and the limiter's waits go to standard error, so
  // that a wait of most of an hour is not silence.
  const ScopedLogCopy warnings(err, "tle-ctl: warning: ");
  SpaceTrackClient spacetrack(clock, spacetrack_request_ledger_path());
  spacetrack.set_limit_wait_watch(LimitWaitWatch{
      [&err](Seconds wait) {
        err << fmt::format("tle-ctl: Space-Track request limit reached, waiting {:.0f} s (Ctrl+C gives up)\n",
                           std::ceil(wait.count()))
            << std::flush;
      },
      {}});
  const json::Array records = spacetrack.launch_objects(opts.launch);
  out << fmt::format("Space-Track lists {} objects for launch {}.\n", records.size(), opts.launch);
  if (records.empty()) {
    err << fmt::format(
        "tle-ctl: Space-Track lists no object for launch {}: nothing was written (is the launch "
        "designator right?)\n",
        opts.launch);
    return EXIT_FAILED;
  }

  // Shown and asked about without the lock, so that the daemon never waits for the operator. A
  // catalogue that does not exist yet is created; one that is not a list of test objects is refused
  // as the daemon refuses it.
  blob.load(BlobManager::IfMissing::empty);
  const std::vector<json::Value> planned =
      entries_to_add(records, opts.launch, opts.unknown_only, blob.norad_ids());
  if (planned.empty()) {
    out << fmt::format("Nothing to add: {} already holds every {}object of launch {}.\n",
                       printable(path.string()), opts.unknown_only ? "UNKNOWN " : "", opts.launch);
    return EXIT_OK;
  }
  out << fmt::format("To be added at the end of {} ({}):\n", printable(path.string()),
                     std::filesystem::exists(path) ? "existing objects stay as they are" : "a new catalogue");
  out << printable_lines(describe_entries(planned));
  if (!opts.assume_yes && !confirmed(out, in, fmt::format("Add these {} objects?", planned.size()))) {
    err << "tle-ctl: nothing was written (answer y, or give --yes)\n";
    return EXIT_FAILED;
  }

  // Load, merge and save under the lock; what someone added meanwhile is not added twice.
  const FileLock lock = lock_catalogue(blob, opts, clock);
  blob.load(BlobManager::IfMissing::empty);
  const bool created = !std::filesystem::exists(path);
  std::vector<json::Value> added = entries_to_add(records, opts.launch, opts.unknown_only, blob.norad_ids());
  if (added.empty()) {
    out << "Nothing to add: the objects were added meanwhile.\n";
    return EXIT_OK;
  }
  std::string ids;
  for (const json::Value& entry : added)
    ids += (ids.empty() ? "" : ", ") + entry.find("NORAD_CAT_ID")->as_string();
  const std::size_t count = added.size();
  blob.append(std::move(added));
  blob.save();
  out << fmt::format("{} {} with {} objects of launch {}: {}\n", created ? "Created" : "Extended",
                     printable(path.string()), count, opts.launch, printable(ids));
  return EXIT_OK;
}

int cmd_retest(const CtlOptions& opts, std::ostream& out, std::ostream& err, Clock& clock, std::istream& in) {
  BlobManager blob(opts.blob);
  const std::filesystem::path& path = blob.blob_path();
  // A missing catalogue, or one that is not a list of test objects, is refused before anything else.
  TestObjectList& listed = blob.load();
  // A candidate in the middle of its test gets its result when its passes are done, whatever is
  // cleared now: that is not a re-test. (A stopped daemon picks anew when started again.)
  try {
    auto store = open_store(opts);
    const std::string state = store->get_state();
    const std::string current = store->get_current().get_or("norad_id");
    const bool testing = state != States::IDLE && state != States::COMPLETED;
    if (testing && std::find(opts.norad_ids.begin(), opts.norad_ids.end(), current) != opts.norad_ids.end()) {
      err << fmt::format(
          "tle-ctl: error: NORAD {} is under test now (state {}): its result is recorded when its passes "
          "are done; re-test it after that, or stop the daemon first. Nothing was written\n",
          printable(current), printable(state));
      return EXIT_FAILED;
    }
  } catch (const RedisError& e) {
    out << "(Redis not reachable, so not checked whether one of these is under test: " << printable(e.what())
        << ")\n";
  }
  // A positive result is the campaign's finding: clearing it is asked about first (without the
  // lock, so that the daemon never waits for the operator), as catalogue asks before writing.
  if (!opts.assume_yes) {
    std::string answered;
    std::size_t found = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const std::optional<std::string> id = listed.norad_id(i);
      if (!id || std::find(opts.norad_ids.begin(), opts.norad_ids.end(), *id) == opts.norad_ids.end())
        continue;
      ++found;
      if (const json::Value* success = listed[i].find("success"); success != nullptr && success->truthy()) {
        answered += (answered.empty() ? "" : ", ") + *id;
      }
    }
    // An ID that is not in the catalogue is refused below without a question.
    if (!answered.empty() && found >= opts.norad_ids.size() &&
        !confirmed(out, in, fmt::format("NORAD {} answered: clear that result?", printable(answered)))) {
      err << "tle-ctl: nothing was written (answer y, or give --yes)\n";
      return EXIT_FAILED;
    }
  }
  const FileLock lock = lock_catalogue(blob, opts, clock);
  blob.load();
  // Every ID is looked up before anything changes: one unknown ID writes nothing.
  for (const std::string& id : opts.norad_ids) {
    if (blob.get_object(id) == nullptr) {
      err << fmt::format("tle-ctl: error: NORAD {} is not in {}; nothing was written\n", printable(id),
                         printable(path.string()));
      return EXIT_FAILED;
    }
  }
  bool changed = false;
  for (std::size_t i = 0; i < opts.norad_ids.size(); ++i) {
    const std::vector<std::string> cleared = blob.clear_results(opts.norad_ids[i]);
    std::string list;
    for (const auto& c : cleared) list += (list.empty() ? "" : ", ") + c;
    if (cleared.empty()) {
      out << fmt::format("NORAD {}: nothing to clear (not tested yet)\n", printable(opts.norad_ids[i]));
    } else {
      out << fmt::format("NORAD {}: cleared {}\n", printable(opts.norad_ids[i]), printable(list));
      changed = true;
    }
  }
  if (changed) {
    blob.save();
    out << "The daemon picks these objects again in catalogue order.\n";
  }
  return EXIT_OK;
}

}  // namespace tle::ctl
