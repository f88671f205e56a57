// Fields of the candidate's record (`tle_auto:current`) kept beside its designed ones: the driver
// writes them, the console reads them. One list, so that the console never spells a field the
// driver no longer writes.
#pragma once

namespace tle::current_fields {

// "1" from the moment a closed pass's counts are added to the totals until that pass is counted in
// passes_done, "0" afterwards. A turn that fails after one of these writes and runs again neither
// adds the counts nor counts the pass a second time.
inline constexpr const char* CLOSED_PASS_PENDING = "closed_pass_pending";

// The window of the pass in progress: AOS and LOS as the MCS sent them, and the ping counters when
// the pass started. Written before pinging is switched on; emptied in the same write that adds the
// pass's counts to the totals, so a later pass never reuses them and a window is present exactly
// while its pass is still to be credited.
inline constexpr const char* PASS_AOS = "pass_aos";
inline constexpr const char* PASS_LOS = "pass_los";
inline constexpr const char* PASS_TX_BASELINE = "pass_tx_baseline";
inline constexpr const char* PASS_RX_BASELINE = "pass_rx_baseline";

// The satellite the candidate is tested as: the configuration's `satellite_serial` and
// `leafspace_id` at its upload, written with the push time. A re-upload, the confirmation and the
// pass fetch use these, so a configuration change during a test is taken at the next candidate and
// never mixes two satellites in one test (a change before the first upload went through, a
// correction of an ID that could not be uploaded, is taken at once). CONFIG_CHANGE_NOTED holds the
// changed pair already announced, so that the warning is written once per change.
inline constexpr const char* TESTED_SERIAL = "satellite_serial";
inline constexpr const char* TESTED_LEAFSPACE_ID = "leafspace_id";
inline constexpr const char* CONFIG_CHANGE_NOTED = "config_change_noted";

}  // namespace tle::current_fields
