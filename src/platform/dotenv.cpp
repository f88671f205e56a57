#include "platform/dotenv.hpp"
