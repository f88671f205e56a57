#include "platform/json_text.hpp"
