// The driver loop, the dispatch, and the two handlers that touch nothing but the state store.
#include "functions/state_machine.hpp"

#include <fmt/format.h>
#include <signal.h>

#include "functions/blob_manager.hpp"
#include "functions/logging_setup.hpp"
#include "functions/redis_state.hpp"
#include "functions/state_machine_support.hpp"
#include "platform/text_format.hpp"

namespace tle {

namespace sm {

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> logger_ = logger("tle_auto.state_machine");
  return logger_;
}

std::string text_of(const json::Value* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->as_string();
  return json::dump_line(*value);
}

std::string display(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::Null:
      return "None";
    case json::Value::Type::Bool:
      return py_bool(value.as_bool());
    case json::Value::Type::String:
      return value.as_string();
    case json::Value::Type::Int:
      return value.as_integer().digits;
    case json::Value::Type::Float:
      return json::format_double(value.as_double());
    default:
      return render_map(value);
  }
}

FileLock lock_catalogue(BlobManager& blob, RedisState& redis, Clock& clock) {
  bool told = false;
  return blob.lock(clock, std::nullopt, [&](Seconds waited) {
    if (!redis.is_running()) {
      throw CatalogueWaitAbandoned(
          "the run flag was withdrawn while the catalogue was locked by another program");
    }
    if (!told && waited > CATALOGUE_WAIT_NOTICE) {
      told = true;
      redis.log("Catalogue locked by another program, waiting", "warn");
    }
  });
}

long long count_field(const Record& record, std::string_view field, long long fallback) {
  const std::string* text = record.find(field);
  if (text == nullptr || text->empty()) return fallback;
  if (const auto value = parse_stored_integer(*text)) return *value;
  throw std::runtime_error(fmt::format("Current object field {} is not an integer: '{}'", field, *text));
}

TestedSatellite tested_satellite(RedisState& redis, const Record& current, const AutomationConfig& config) {
  const std::string* serial = current.find(TLEAutomation::TESTED_SERIAL);
  const std::string* leafspace_id = current.find(TLEAutomation::TESTED_LEAFSPACE_ID);
  if (serial == nullptr || leafspace_id == nullptr) return {config.satellite_serial, config.leafspace_id};
  if (config.satellite_serial != *serial || config.leafspace_id != *leafspace_id) {
    // The pair as one text, for the comparison with the change already announced.
    const std::string changed =
        json::dump_line(json::Value(json::Object{{"satellite_serial", json::Value(config.satellite_serial)},
                                                 {"leafspace_id", json::Value(config.leafspace_id)}}));
    if (current.get_or(TLEAutomation::CONFIG_CHANGE_NOTED) != changed) {
      redis.log(fmt::format("Configuration changed during the test of NORAD {} (satellite_serial {}, "
                            "leafspace_id {}): the test goes on with {} (LeafSpace ID: {}), the change "
                            "is taken at the next pick",
                            current.get_or("norad_id"), config.satellite_serial, config.leafspace_id, *serial,
                            *leafspace_id),
                "warn");
      redis.update_current(Record{{TLEAutomation::CONFIG_CHANGE_NOTED, changed}});
    }
  }
  return {*serial, *leafspace_id};
}

}  // namespace sm

TLEAutomation::TLEAutomation(RedisState& redis_state, BlobManager& blob_manager, MCSApiClient& mcs_client,
                             SpaceTrackClient& spacetrack_client, Clock& clock)
    : redis(redis_state),
      blob(blob_manager),
      mcs(mcs_client),
      spacetrack(spacetrack_client),
      recording_clock_(clock, redis_state),
      clock_(recording_clock_) {}

void TLEAutomation::RecordingClock::set_context(const std::string& state, bool failure_pause) {
  state_ = state_named(state);
  failure_pause_ = failure_pause;
}

void TLEAutomation::RecordingClock::sleep(Seconds duration) {
  std::string named;
  named.swap(next_reason_);
  if (duration > RECORDED_SLEEP_MIN) {
    std::string_view reason = "end of the daemon's current sleep";
    if (!named.empty()) {
      reason = named;
    } else if (failure_pause_) {
      reason = "end of the pause after a failed turn";
    } else if (state_ == States::WAIT_PASSES) {
      reason = "end of the wait before the passes are fetched again";
    } else if (state_ == States::WAIT_CONFIRM) {
      reason = "end of a minute of the confirmation wait";
    } else if (state_ == States::IN_PASS) {
      reason = "end of a report of the pass in progress";
    } else if (state_ == States::UPDATE_TLE) {
      reason = "end of the pause before the upload is tried again";
    }
    try {
      redis_.set_sleep(inner_.now() + std::chrono::duration_cast<TimePoint::duration>(duration), reason);
    } catch (const RedisError& e) {
      sm::log()->debug("Sleep end not recorded: {}", e.what());
    }
  }
  inner_.sleep(duration);
}

void TLEAutomation::run_forever() {
  sm::log()->info("Starting TLE automation daemon...");
  redis.log("TLE automation daemon started");
  while (true) {
    std::string state;
    try {
      state = redis.get_state();
      const bool running = redis.is_running();
      if (!running && state != States::IDLE) {
        redis.log("Automation stopped by operator");
        redis.set_ping_active(false);
        redis.set_state(States::IDLE);
        state = state_text(States::IDLE);
      }
      recording_clock_.set_context(state);
      events_->turn_started(state);
      _tick(state);
    } catch (const sm::CatalogueWaitAbandoned& e) {
      // Not a failure: the operator stopped the run while the handler waited.
      sm::log()->info("Turn in state {} ended: {}", state, e.what());
    } catch (const Interrupted&) {
      sm::log()->info("Shutting down...");
      _stop_pinging_if_in_pass(state);
      // SIGTERM (a supervisor, `kill`, systemctl) is named as such; SIGINT keeps its entry.
      redis.log(interrupt_signal() == SIGTERM ? "Daemon shutting down (SIGTERM)"
                                              : "Daemon shutting down (keyboard interrupt)");
      return;
    } catch (const std::exception& e) {
      // Neither step below is protected: when the activity log cannot be written (Redis gone),
      // the failure leaves the loop and the daemon shuts down.
      redis.log(fmt::format("Error in state machine: {}", e.what()), "error");
      sm::log()->error("Error in state machine tick: {}\n{}", e.what(), failure_details(e));
      try {
        recording_clock_.set_context(state, /*failure_pause=*/true);
        clock_.sleep(Seconds(10));
      } catch (const Interrupted&) {
        _stop_pinging_if_in_pass(state);
        throw;
      }
    }
  }
}

// Nobody would be left to end the pass: the transmitter must not stay keyed after the daemon.
void TLEAutomation::_stop_pinging_if_in_pass(const std::string& state) {
  if (state == States::IN_PASS) redis.set_ping_active(false);
}

void TLEAutomation::_tick(const std::string& state) {
  // A text that names no state ("error", "IDLE", " idle") falls through to the reset.
  if (const std::optional<States> known = state_named(state)) {
    switch (*known) {
      case States::IDLE:
        return _state_idle();
      case States::PICK_NEXT:
        return _state_pick_next();
      case States::UPDATE_TLE:
        return _state_update_tle();
      case States::WAIT_CONFIRM:
        return _state_wait_confirm();
      case States::WAIT_PASSES:
        return _state_wait_passes();
      case States::IN_PASS:
        return _state_in_pass();
      case States::PASS_DONE:
        return _state_pass_done();
      case States::FINALIZE:
        return _state_finalize();
      case States::COMPLETED:
        return _state_completed();
    }
  }
  redis.log(fmt::format("Unknown state '{}', resetting to IDLE", state), "warn");
  redis.set_state(States::IDLE);
}

void TLEAutomation::_state_idle() {
  if (redis.is_running()) {
    redis.log("Automation started by operator");
    redis.set_state(States::PICK_NEXT);
    return;
  }
  clock_.sleep(Seconds(5));
}

void TLEAutomation::_state_completed() {
  // The campaign may also end with objects left (stop_on_success): the entry says so then.
  long long untested = 0;
  try {
    const FileLock catalogue_lock = blob.lock(clock_);
    blob.load();
    untested = blob.get_progress().remaining;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    sm::log()->warn("Catalogue not read for the completion entry: {}", e.what());
  }
  redis.log(untested == 0
                ? std::string("All objects have been tested. Automation complete!")
                : fmt::format("Campaign ended with {} objects untested. Automation complete!", untested));
  redis.set_ping_active(false);
  redis.set_running(false);
  redis.set_state(States::IDLE);
  clock_.sleep(Seconds(10));
}

}  // namespace tle
