#include "platform/redis_connection.hpp"
