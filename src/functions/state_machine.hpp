// The automation driver: a state machine whose state name lives in Redis, so operators can watch
// it and a restarted daemon resumes where it stopped. Each turn reads the state and the run flag,
// forces `idle` when the operator withdrew the flag, and runs the state's handler once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

  // Field of the current-object record that makes a retried turn safe: "1" from the moment a
  // closed pass's counts are added to the totals until that pass is counted in passes_done, "0"
  // afterwards. A turn that fails after one of these writes and runs again neither adds the counts
  // nor counts the pass a second time.
  static constexpr const char* CLOSED_PASS_PENDING = "closed_pass_pending";

  // Fields of the current-object record that hold the window of the pass in progress: AOS and LOS
  // as the MCS sent them, and the ping counters when the pass started. Written before pinging is
  // switched on; emptied in the same write that adds the pass's counts to the totals, so a later
  // pass never reuses them and a window is present exactly while its pass is still to be credited.
  static constexpr const char* PASS_AOS = "pass_aos";
  static constexpr const char* PASS_LOS = "pass_los";
  static constexpr const char* PASS_TX_BASELINE = "pass_tx_baseline";
  static constexpr const char* PASS_RX_BASELINE = "pass_rx_baseline";

  // Fields of the current-object record that hold the satellite the candidate is tested as: the
  // configuration's `satellite_serial` and `leafspace_id` at its upload, written with the push
  // time. A re-upload, the confirmation and the pass fetch use these, so a configuration change
  // during a test is taken at the next candidate and never mixes two satellites in one test (a
  // change before the first upload went through, a correction of an ID that could not be
  // uploaded, is taken at once). CONFIG_CHANGE_NOTED holds the changed pair already
  // announced, so that the warning is written once per change.
  static constexpr const char* TESTED_SERIAL = "satellite_serial";
  static constexpr const char* TESTED_LEAFSPACE_ID = "leafspace_id";
  static constexpr const char* CONFIG_CHANGE_NOTED = "config_change_noted";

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
