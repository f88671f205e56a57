// The daemon's activity log (`tle_auto:log`) as tests read it: the entries oldest first.
#pragma once

#include <string>
#include <vector>

#include "platform/json_text.hpp"
#include "support/redis_server.hpp"

namespace tle::testing {

struct ActivityEntry {
  std::string level;    // "" when the entry has no text level
  std::string message;  // "" when the entry has no text message
  json::Value data;     // null when the entry has none
  json::Value entry;    // the whole entry as stored
};

// The entries oldest first, from `since` on (entries already seen are skipped). Throws
// json::ParseError for an entry that is not JSON and RedisReplyError while the key is no list.
std::vector<ActivityEntry> read_activity(RedisServer& server, std::size_t since = 0);
// Their messages alone, oldest first.
std::vector<std::string> activity_messages(RedisServer& server, std::size_t since = 0);

}  // namespace tle::testing
