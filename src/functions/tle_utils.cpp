#include "functions/tle_utils.hpp"
