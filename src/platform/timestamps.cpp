#include "platform/timestamps.hpp"
