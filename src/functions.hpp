// The daemon's modules in one include; `setup_logging` is offered here as well as in
// functions/logging_setup.hpp.
#pragma once

#include "functions/blob_manager.hpp"
#include "functions/logging_setup.hpp"
#include "functions/mcs_api_client.hpp"
#include "functions/redis_state.hpp"
#include "functions/spacetrack_client.hpp"
#include "functions/state_machine.hpp"
#include "functions/tle_utils.hpp"
