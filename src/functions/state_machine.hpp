// The automation driver: a state machine whose state name lives in Redis, so operators can watch
// it and a restarted daemon resumes where it stopped. Each turn reads the state and the run flag,
// forces `idle` when the operator withdrew the flag, and runs the state's handler once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "functions/current_record_fields.hpp"
#include "functions/driver_events.hpp"
#include "functions/state_machine_pass_counts.hpp"
#include "platform/clock.hpp"
#include "platform/record.hpp"
#include "platform/timestamps.hpp"

namespace tle {

class RedisState;
class BlobManager;
class MCSApiClient;
class SpaceTrackClient;
enum class States;  // redis_keys.hpp

class TLEAutomation {
 public:
  TLEAutomation(RedisState& redis_state, BlobManager& blob, MCSApiClient& mcs, SpaceTrackClient& spacetrack,
                Clock& clock = RealClock::instance());

  // Runs turns until an interrupt arrives inside a turn (then returns). An interrupt or failure
  // while a failure is being reported leaves by exception.
  void run_forever();
  // Who hears of turns, counted passes and results beyond Redis (service manager, notification
  // hook); nobody unless set. `events` must outlive the driver.
  void set_events(DriverEvents& events) { events_ = &events; }

  RedisState& redis;
  BlobManager& blob;
  MCSApiClient& mcs;
  SpaceTrackClient& spacetrack;

  // Fields of the current-object record beside the designed ones (current_record_fields.hpp).
  static constexpr const char* CLOSED_PASS_PENDING = current_fields::CLOSED_PASS_PENDING;
  static constexpr const char* PASS_AOS = current_fields::PASS_AOS;
  static constexpr const char* PASS_LOS = current_fields::PASS_LOS;
  static constexpr const char* PASS_TX_BASELINE = current_fields::PASS_TX_BASELINE;
  static constexpr const char* PASS_RX_BASELINE = current_fields::PASS_RX_BASELINE;
  static constexpr const char* TESTED_SERIAL = current_fields::TESTED_SERIAL;
  static constexpr const char* TESTED_LEAFSPACE_ID = current_fields::TESTED_LEAFSPACE_ID;
  static constexpr const char* CONFIG_CHANGE_NOTED = current_fields::CONFIG_CHANGE_NOTED;

 private:
  // Tests drive single turns and handlers, and set or read the pass window, through
  // TLEAutomationTestPeer (tests/support/driver_peer.hpp).
  friend struct TLEAutomationTestPeer;

  // Runs the handler of the stored state text; a text that names no state is reset to idle.
  void _tick(const std::string& state);

  void _state_idle();
  void _state_pick_next();
  void _state_update_tle();
  void _state_wait_confirm();
  void _state_wait_passes();
  void _state_in_pass();
  void _state_pass_done();
  void _state_finalize();
  void _state_completed();

  // The pass window: set at a pass start, read at its end. The times are kept as read from the pass
  // record. The current-object record holds the same window (PASS_* fields), so a daemon restarted
  // during a pass takes it from there: this is its copy for the turns of this process, without a
  // LOS until this process started a pass or took one over.
  struct PassWindow {
    long long tx_baseline = 0;
    long long rx_baseline = 0;
    std::optional<ParsedTime> aos;
    std::optional<ParsedTime> los;
    // What the running pass has counted so far, by the readings of this process (see
    // state_machine_pass_counts.hpp); made afresh for each pass window.
    std::optional<sm::PassCounts> counts;
    // Whether this process knows the window to be in the record (it wrote it, took it over, or a
    // turn found it there). A window known to be stored that has left the record without the pass
    // being closed means Redis lost its data: the counters went with it (see _state_in_pass).
    bool stored = false;

    // The pass is over or given up: times, counts and the stored mark go; the baselines stay
    // until the next pass sets them.
    void close() {
      aos.reset();
      los.reset();
      counts.reset();
      stored = false;
    }
  };
  PassWindow _pass_window;

  // On the interrupt: switches pinging off when the turn it ended was one of a pass.
  void _stop_pinging_if_in_pass(const std::string& state);
  // A turn of `in_pass` with no pass window in memory (a restarted daemon): takes the window over
  // from the current-object record.
  void _take_over_pass();
  // The counts of the pass from this turn's readings of both counters; a reset gives a warning entry.
  // `store_lost`: Redis lost the record's window since the last reading, so the counters were lost
  // too whatever their values now (they may have climbed back past the last value seen).
  void _read_pass_counters(bool store_lost = false);
  // Writes the campaign journal's line of a counted pass.
  void _journal_pass(const Record& current, long long passes_done);

  // The clock the handlers sleep on: the given one, and before each sleep longer than
  // RECORDED_SLEEP_MIN the sleep's end and what ends then go into the store (set_sleep), from
  // which the console tells when a stop takes effect. The record is a courtesy: a store that
  // cannot take it is left for the turn's own commands to report.
  class RecordingClock final : public Clock {
   public:
    RecordingClock(Clock& inner, RedisState& redis) : inner_(inner), redis_(redis) {}
    TimePoint now() const override { return inner_.now(); }
    void sleep(Seconds duration) override;
    // What the sleeps from now on belong to: a state's turn, or the pause after a failed turn.
    // `state` as stored: a text that names no state has no sleep reason of its own.
    void set_context(const std::string& state, bool failure_pause = false);
    // What ends with the next sleep, in place of the state's usual text (for that sleep only).
    void name_next_sleep(std::string reason) { next_reason_ = std::move(reason); }

   private:
    Clock& inner_;
    RedisState& redis_;
    std::optional<States> state_;
    bool failure_pause_ = false;
    std::string next_reason_;
  };
  static constexpr Seconds RECORDED_SLEEP_MIN{5.5};  // longer than the idle poll

  RecordingClock recording_clock_;
  Clock& clock_;
  DriverEvents* events_ = &DriverEvents::none();
};

}  // namespace tle
