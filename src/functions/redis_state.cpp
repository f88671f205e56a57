#include "functions/redis_state.hpp"
