#include "platform/http_session.hpp"
