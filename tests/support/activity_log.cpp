#include "support/activity_log.hpp"

#include <utility>

namespace tle::testing {
namespace {

std::string text_member(const json::Value& entry, const char* key) {
  const json::Value* value = entry.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

}  // namespace

std::vector<ActivityEntry> read_activity(RedisServer& server, std::size_t since) {
  const std::vector<std::string> raw = server.lrange("tle_auto:log");  // newest first
  std::vector<ActivityEntry> entries;
  for (auto it = raw.rbegin(); it != raw.rend(); ++it) {
    if (static_cast<std::size_t>(it - raw.rbegin()) < since) continue;
    json::Value entry = json::parse(*it, "activity entry");
    ActivityEntry e{text_member(entry, "level"), text_member(entry, "message"), {}, {}};
    if (const json::Value* data = entry.find("data")) e.data = *data;
    e.entry = std::move(entry);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<std::string> activity_messages(RedisServer& server, std::size_t since) {
  std::vector<std::string> messages;
  for (ActivityEntry& e : read_activity(server, since)) messages.push_back(std::move(e.message));
  return messages;
}

}  // namespace tle::testing
