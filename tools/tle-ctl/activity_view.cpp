#include "activity_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include "console_text.hpp"
#include "platform/json_text.hpp"
#include "platform/text_format.hpp"

namespace tle::ctl {
namespace {

std::string level_label(std::string_view level) {
  std::string label(level);
  std::transform(label.begin(), label.end(), label.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return one_line(label);
}

void write_lines(const std::vector<std::string>& newest_first, std::ostream& out) {
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) out << format_entry(*it) << '\n';
  out.flush();
  if (!out) throw std::runtime_error("cannot write the output (closed by its reader?)");
}

}  // namespace

std::string format_entry(std::string_view entry_json) {
  json::Value entry;
  try {
    entry = json::parse(entry_json, "activity entry");
  } catch (const std::exception&) {
    return "(not an activity entry) " + one_line(entry_json);
  }
  if (!entry.is_object()) return "(not an activity entry) " + one_line(entry_json);

  std::string when = "?";
  if (const json::Value* ts = entry.find("timestamp"); ts != nullptr && ts->is_number()) {
    when = utc_text(ts->as_double(), "%Y-%m-%d %H:%M:%SZ");  // UTC, as every time the console shows
  } else if (const json::Value* iso = entry.find("iso"); iso != nullptr && iso->is_string()) {
    when = one_line(iso->as_string());
  }
  std::string level = "?";
  if (const json::Value* lv = entry.find("level"); lv != nullptr && lv->is_string())
    level = level_label(lv->as_string());
  std::string message;
  if (const json::Value* msg = entry.find("message"); msg != nullptr) {
    message = msg->is_string() ? one_line(msg->as_string()) : render_map(*msg);
  }
  std::string line = fmt::format("{} {:<5} {}", when, level, message);
  if (const json::Value* data = entry.find("data"); data != nullptr) line += "  " + render_map(*data);
  return line;
}

void print_recent(RedisState& store, int count, std::ostream& out) {
  write_lines(store.newest_log_entries(count), out);
}

void follow(RedisState& store, int count, std::ostream& out, Clock& clock) {
  const std::vector<std::string> shown = store.newest_log_entries(count);
  write_lines(shown, out);
  // The newest entry seen so far; new entries are those above it in the list.
  std::optional<std::string> last;
  if (!shown.empty()) {
    last = shown.front();
  } else if (auto head = store.newest_log_entries(1); !head.empty()) {
    last = head.front();
  }
  for (;;) {
    clock.sleep(FOLLOW_POLL_INTERVAL);
    const std::vector<std::string> head = store.newest_log_entries(1);
    if (head.empty()) {
      last.reset();
      continue;
    }
    if (last && head.front() == *last) continue;
    // The store keeps no more than LOG_KEPT: a follower never needs more to find where it left off.
    std::vector<std::string> fresh = store.newest_log_entries(LOG_KEPT);
    if (last) {
      const auto seen = std::find(fresh.begin(), fresh.end(), *last);
      if (seen == fresh.end()) {
        out << "(more entries arrived than the log keeps, or it was cleared: some may be missing)\n";
      }
      fresh.erase(seen, fresh.end());
    }
    write_lines(fresh, out);
    if (!fresh.empty()) last = fresh.front();
  }
}

}  // namespace tle::ctl
