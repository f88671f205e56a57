// The tests' way into the driver's private turn: one dispatch or one handler at a time, and the pass
// window of the process (set as a pass start would, or read after one).
#pragma once

#include <string>

#include "functions/state_machine.hpp"

namespace tle {

struct TLEAutomationTestPeer {
  using PassWindow = TLEAutomation::PassWindow;

  explicit TLEAutomationTestPeer(TLEAutomation& driver) : d(driver) {}

  void _tick(const std::string& state) { d._tick(state); }
  void _state_idle() { d._state_idle(); }
  void _state_pick_next() { d._state_pick_next(); }
  void _state_update_tle() { d._state_update_tle(); }
  void _state_wait_confirm() { d._state_wait_confirm(); }
  void _state_wait_passes() { d._state_wait_passes(); }
  void _state_in_pass() { d._state_in_pass(); }
  void _state_pass_done() { d._state_pass_done(); }
  void _state_finalize() { d._state_finalize(); }
  void _state_completed() { d._state_completed(); }

  PassWindow& pass_window() { return d._pass_window; }

  TLEAutomation& d;
};

}  // namespace tle
