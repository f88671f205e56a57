// The names the state store owns: its keys in the Redis database shared with the MCS, the ping
// plug-in and the console, the state names as stored, the flag texts and the activity log's length.
// Everything that reads or writes these keys (the daemon through RedisState, the console) takes
// the names from here, so that no second copy can drift from them.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace tle {

namespace keys {
inline constexpr const char* PREFIX = "tle_auto";
// "1" means run; any other text, or none, means stop. Written by operators and the console; the
// daemon writes "0" when the campaign is complete.
inline constexpr const char* RUN_FLAG = "automation:running";
inline constexpr const char* STATE = "tle_auto:state";
inline constexpr const char* CONFIG = "tle_auto:config";
inline constexpr const char* CURRENT = "tle_auto:current";
inline constexpr const char* PREVIOUS = "tle_auto:previous";
inline constexpr const char* NEXT = "tle_auto:next";
inline constexpr const char* LOG = "tle_auto:log";
// Kept beside the designed keys: the pass in progress for the campaign journal, the daemon's
// sleep, the operator's GPS fixes.
inline constexpr const char* PASS_EVIDENCE = "tle_auto:pass_evidence";
inline constexpr const char* SLEEP = "tle_auto:sleep";
inline constexpr const char* REFERENCE_FIXES = "tle_auto:reference_fixes";
// The ping plug-in's keys: "1" means send pings; its transmit and receive counters.
inline constexpr const char* PING_ACTIVE = "ping:active";
inline constexpr const char* PING_TX = "ping_tx";
inline constexpr const char* PING_RX = "ping_rx";
}  // namespace keys

// The texts of the run flag and the ping flag. Only the exact text FLAG_ON sets a flag.
inline constexpr const char* FLAG_ON = "1";
inline constexpr const char* FLAG_OFF = "0";

// The activity log keeps the newest LOG_KEPT entries (newest first).
inline constexpr int LOG_KEPT = 500;

// The name the daemon's Redis connections carry, by which the console finds it in CLIENT LIST.
inline constexpr const char* DAEMON_CLIENT_NAME = "tle-automation";

// The driver's states. They become texts only where the store writes `tle_auto:state`
// (state_text) and reads it (state_named). A stored text that names none of them ("error", an
// upper-case name, a name with blanks around it) is an unknown state, which the driver resets to
// idle.
enum class States {
  IDLE,
  PICK_NEXT,
  UPDATE_TLE,
  WAIT_CONFIRM,
  WAIT_PASSES,
  IN_PASS,
  PASS_DONE,
  FINALIZE,
  COMPLETED,
};

inline constexpr std::array<std::pair<States, std::string_view>, 9> STATE_TEXTS{{
    {States::IDLE, "idle"},
    {States::PICK_NEXT, "pick_next"},
    {States::UPDATE_TLE, "update_tle"},
    {States::WAIT_CONFIRM, "wait_confirm"},
    {States::WAIT_PASSES, "wait_passes"},
    {States::IN_PASS, "in_pass"},
    {States::PASS_DONE, "pass_done"},
    {States::FINALIZE, "finalize"},
    {States::COMPLETED, "completed"},
}};

// The stored text of a state.
constexpr std::string_view state_text(States state) {
  for (const auto& [s, text] : STATE_TEXTS)
    if (s == state) return text;
  return {};
}

// The state a stored text names, compared exactly; empty for any other text.
constexpr std::optional<States> state_named(std::string_view text) {
  for (const auto& [s, name] : STATE_TEXTS)
    if (name == text) return s;
  return std::nullopt;
}

// Whether a stored text names `state`: `store.get_state() == States::IDLE`.
constexpr bool operator==(std::string_view text, States state) {
  return text == state_text(state);
}

}  // namespace tle
