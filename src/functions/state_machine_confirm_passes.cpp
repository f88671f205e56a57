// Confirmation of the uploaded TLE and the wait for the next pass.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "functions/campaign_journal.hpp"
#include "functions/element_rewrite.hpp"
#include "functions/mcs_api_client.hpp"
#include "functions/redis_state.hpp"
#include "functions/state_machine.hpp"
#include "functions/state_machine_support.hpp"
#include "functions/state_machine_verdict.hpp"
#include "platform/text_format.hpp"
#include "platform/timestamps.hpp"

namespace tle {
namespace {

double seconds_between(TimePoint from, TimePoint to) {
  return Seconds(to - from).count();
}

// LeafSpace holds the line we uploaded (LeafSpace ID in columns 3 to 7); an MCS that stores the
// line as given to it holds the picked line. Either one counts as confirmed.
bool line1_confirmed(const std::string& remote, const std::string& picked, const std::string& norad_id,
                     const std::string& leafspace_id) {
  constexpr std::size_t kCompared = 60;
  if (sm::head(remote, kCompared) == sm::head(picked, kCompared)) return true;
  if (leafspace_id.empty()) return false;
  try {
    const std::string uploaded = rewrite_element_line(picked, norad_id, leafspace_field(leafspace_id));
    return sm::head(remote, kCompared) == sm::head(uploaded, kCompared);
  } catch (const LeafSpaceIdError&) {
    return false;  // the ID was changed to one that cannot be uploaded; compare with the picked line only
  }
}

// Reads `aos` or `los` of a pass record; a member that is not a text is a format fault like a
// malformed text.
ParsedTime pass_time(const json::Value& pass, const char* member, std::string& as_received) {
  const json::Value* v = pass.find(member);
  if (v == nullptr) {
    as_received.clear();
  } else if (v->is_string()) {
    as_received = v->as_string();
  } else {
    throw TimeFormatError(fmt::format("{} is not a text: {}", member, json::dump_line(*v)));
  }
  return parse_time(as_received, /*z_means_utc=*/true);
}

}  // namespace

void TLEAutomation::_state_wait_confirm() {
  const Record current = redis.get_current();
  const AutomationConfig config = redis.get_config();
  const long long wait_mins = std::max(config.confirm_wait_mins, 0LL);  // a negative wait is no wait
  const sm::TestedSatellite tested = sm::tested_satellite(redis, current, config);
  const std::string& serial = tested.serial;
  const long long reupload_limit = config.mismatch_reuploads_limit();  // a bad value fails the turn

  const std::string push_text = current.get_or("push_timestamp");
  const std::string norad_id = current.get_or("norad_id");
  const long long reuploads_done = sm::count_field(current, "reuploads", 0);
  const auto journal_outcome = [&](const char* outcome) {
    write_journal(redis, blob,
                  journal_confirmation(norad_id, iso_timestamp(clock_.now()), outcome,
                                       current.get_or("started_at"), reuploads_done));
  };
  if (push_text.empty()) {
    journal_outcome(confirmation_outcome::SKIPPED);
    redis.log("No push timestamp, skipping confirm wait", "warn");
    redis.set_state(States::WAIT_PASSES);
    return;
  }
  const TimePoint pushed = require_instant(parse_time(push_text, /*z_means_utc=*/false), "push_timestamp");
  const double elapsed_mins = seconds_between(pushed, clock_.now()) / 60.0;

  if (elapsed_mins < static_cast<double>(wait_mins)) {
    const double remaining = static_cast<double>(wait_mins) - elapsed_mins;
    if (static_cast<long long>(std::floor(remaining)) % 5 == 0) {
      redis.log(fmt::format("Waiting for TLE confirmation... {} min remaining", fixed(remaining, 0)));
    }
    clock_.sleep(Seconds(60));
    return;
  }

  redis.log(fmt::format("Confirmation wait complete ({} min). Checking LeafSpace...", wait_mins));
  const json::Value answer = mcs.confirm_tle(serial);

  // With `mismatch_reuploads` set, a candidate is tested only once LeafSpace is known to hold its
  // element set: another line 1 there, or no answer at all, uploads and pushes it again (the
  // count and the state change written together, so a restart either repeats this check or finds
  // the upload due, never one without the other), until the re-uploads are used up.
  const auto upload_again = [&](const std::string& finding) {
    if (reuploads_done >= reupload_limit) return false;
    redis.log(fmt::format("{} -- uploading again ({} of {})", finding, reuploads_done + 1, reupload_limit),
              "warn");
    redis.set_state_with_current(States::UPDATE_TLE, Record{{"reuploads", reuploads_done + 1}});
    return true;
  };

  const json::Value* tle = answer.is_object() ? answer.find("tle") : nullptr;
  if (tle != nullptr && tle->truthy() && tle->is_object()) {
    const json::Value* remote = tle->find("line1");
    const std::string remote_line1 = remote != nullptr && remote->is_string() ? remote->as_string() : "";
    const bool confirmed =
        line1_confirmed(remote_line1, current.get_or("tle_line1"), norad_id, tested.leafspace_id);
    journal_outcome(confirmed ? confirmation_outcome::CONFIRMED : confirmation_outcome::MISMATCH);
    if (confirmed) {
      redis.log(fmt::format("TLE confirmed on LeafSpace for NORAD {}", norad_id));
    } else if (upload_again(fmt::format("TLE mismatch on LeafSpace for NORAD {}", norad_id))) {
      return;
    } else {
      redis.log(fmt::format("TLE mismatch on LeafSpace for NORAD {} -- proceeding anyway", norad_id), "warn");
    }
  } else if (journal_outcome(confirmation_outcome::NO_ANSWER),
             upload_again("Could not confirm TLE (no response from LeafSpace)")) {
    return;
  } else {
    redis.log("Could not confirm TLE (no response from LeafSpace), proceeding anyway", "warn");
  }
  redis.set_state(States::WAIT_PASSES);
}

void TLEAutomation::_state_wait_passes() {
  const Record current = redis.get_current();
  const AutomationConfig config = redis.get_config();
  const std::string serial = sm::tested_satellite(redis, current, config).serial;
  const std::string norad_id = current.get_or("norad_id");
  const long long passes_done = sm::count_field(current, "passes_done", 0);
  const long long passes_target = sm::count_field(current, "passes_target", 3);

  if (passes_done >= passes_target) {
    redis.set_state(States::FINALIZE);
    return;
  }

  redis.log(fmt::format("Fetching upcoming passes for {} (NORAD {})... [{}/{} done]", serial, norad_id,
                        passes_done, passes_target));
  const json::Array passes = mcs.get_upcoming_passes(serial);
  // The first listed pass whose LOS is still ahead: a pass that has already ended can no longer be
  // pinged, and starting it would count it as a pass without replies.
  const TimePoint now = clock_.now();
  const json::Value* next = nullptr;
  std::string aos_str;
  std::string los_str;
  ParsedTime aos;
  ParsedTime los;
  try {
    for (const json::Value& listed : passes) {
      if (!listed.is_object())
        throw TimeFormatError("pass entry is not an object: " + json::dump_line(listed));
      aos = pass_time(listed, "aos", aos_str);
      los = pass_time(listed, "los", los_str);
      if (require_instant(los, "LOS") > now) {
        next = &listed;
        break;
      }
    }
  } catch (const TimeFormatError& e) {
    redis.log(fmt::format("Invalid pass time format: {}", e.what()), "error");
    clock_.sleep(Seconds(60));
    return;
  }
  if (next == nullptr) {
    redis.log("No upcoming passes found. Retrying in 5 minutes...");
    clock_.sleep(Seconds(300));
    return;
  }
  const json::Value& pass = *next;

  const double seconds_until_aos = seconds_between(now, require_instant(aos, "AOS"));
  const json::Value* id = pass.find("id");
  const json::Value* station = pass.find("ground_station_id");
  redis.log(fmt::format("Next pass: AOS={}, LOS={} ({} min from now)", aos_str, los_str,
                        fixed(seconds_until_aos / 60.0, 1)),
            "info",
            json::Value(json::Object{{"pass_id", id ? *id : json::Value()},
                                     {"station", station ? *station : json::Value()}}));

  if (seconds_until_aos > 60) {
    const double sleep_time = seconds_until_aos - 30;
    redis.log(fmt::format("Sleeping {} min until pre-pass...", fixed(sleep_time / 60.0, 1)));
    recording_clock_.name_next_sleep("end of the sleep before the next pass");
    clock_.sleep(Seconds(sleep_time));
    return;
  }

  _pass_window.aos = aos;
  _pass_window.los = los;
  _pass_window.tx_baseline = redis.get_ping_tx();
  _pass_window.rx_baseline = redis.get_ping_rx();
  // The campaign journal's details of this pass, kept until it is counted (a restarted daemon
  // writes its line from them).
  redis.set_pass_evidence(Record{{"norad_id", norad_id},
                                 {"test", current.get_or("started_at")},
                                 {"passes_before", passes_done},
                                 {"pass_id", sm::text_of(id)},
                                 {"ground_station_id", sm::text_of(station)},
                                 {"aos", aos_str},
                                 {"los", los_str},
                                 {"tx_before", sm::count_field(current, "tx_count", 0)},
                                 {"rx_before", sm::count_field(current, "rx_count", 0)},
                                 {"joined_late", seconds_until_aos < 0 ? "1" : "0"}});
  // The window goes into the record before pinging is switched on, so that a daemon restarted
  // during the pass carries it on and closes it with these baselines.
  redis.update_current(Record{{PASS_AOS, aos_str},
                              {PASS_LOS, los_str},
                              {PASS_TX_BASELINE, _pass_window.tx_baseline},
                              {PASS_RX_BASELINE, _pass_window.rx_baseline}});
  _pass_window.stored = true;
  redis.log(fmt::format("Pass starting! Baseline TX={}, RX={}", _pass_window.tx_baseline,
                        _pass_window.rx_baseline));
  redis.set_ping_active(true);
  redis.log("Ping sending ENABLED for pass");
  redis.set_state(States::IN_PASS);
}

}  // namespace tle
