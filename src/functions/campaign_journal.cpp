#include "functions/campaign_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "functions/blob_manager.hpp"
#include "platform/timestamps.hpp"

namespace tle {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const char* step, int err) {
  throw JournalError("Campaign journal " + path.string() + ": " + step + " failed: " + std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string text_member(const json::Value& line, const char* name) {
  const json::Value* v = line.find(name);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->as_string();
  return json::dump_line(*v);
}

// The members that name the event a line records: two lines with the same identity record the
// same event, written again by a turn that ran twice.
std::vector<std::string> identity(const json::Value& line) {
  const std::string kind = text_member(line, "kind");
  std::vector<std::string> key{kind, text_member(line, "norad_id")};
  if (kind == "upload" || kind == "confirmation") {
    key.push_back(text_member(line, "test"));
    key.push_back(text_member(line, "attempt"));
  } else if (kind == "pass") {
    const std::string pass_id = text_member(line, "pass_id");
    key.push_back(pass_id);
    if (pass_id.empty()) key.push_back(text_member(line, "aos"));
  } else if (kind == "final") {
    key.push_back(text_member(line, "test"));
  }
  return key;
}

// The text every line of that kind and candidate starts with (member order is fixed), to look
// only at the few lines that can match.
std::string line_head(const json::Value& line) {
  std::string head = "{\"kind\": ";
  json::append_string_literal(text_member(line, "kind"), head);
  head += ", \"norad_id\": ";
  json::append_string_literal(text_member(line, "norad_id"), head);
  return head + ", ";
}

std::string read_all(int fd, const std::filesystem::path& path) {
  std::string text;
  char buf[65536];
  if (::lseek(fd, 0, SEEK_SET) < 0) fail(path, "seek", errno);
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, "read", errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

template <typename F>
void for_each_complete_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return;  // an append in progress, or torn by a crash
    f(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::filesystem::path campaign_journal_path(const std::filesystem::path& catalogue) {
  const std::filesystem::path dir = catalogue.parent_path();
  return (dir.empty() ? std::filesystem::path(".") : dir) / CAMPAIGN_JOURNAL_FILE;
}

json::Value journal_upload(const std::string& norad_id, const std::string& at, const std::string& line0,
                           const std::string& line1, const std::string& line2, const std::string& test,
                           long long attempt, bool pushed) {
  return json::Value(json::Object{{"kind", "upload"},
                                  {"norad_id", norad_id},
                                  {"at", at},
                                  {"line0", line0},
                                  {"line1", line1},
                                  {"line2", line2},
                                  {"test", test},
                                  {"attempt", attempt},
                                  {"pushed", pushed}});
}

json::Value journal_confirmation(const std::string& norad_id, const std::string& at,
                                 const std::string& outcome, const std::string& test, long long attempt) {
  return json::Value(json::Object{{"kind", "confirmation"},
                                  {"norad_id", norad_id},
                                  {"at", at},
                                  {"outcome", outcome},
                                  {"test", test},
                                  {"attempt", attempt}});
}

json::Value journal_pass(const JournalPass& p) {
  return json::Value(json::Object{{"kind", "pass"},
                                  {"norad_id", p.norad_id},
                                  {"pass_id", p.pass_id},
                                  {"ground_station_id", p.ground_station_id},
                                  {"aos", p.aos},
                                  {"los", p.los},
                                  {"tx", p.tx},
                                  {"rx", p.rx},
                                  {"joined_late", p.joined_late},
                                  {"test", p.test},
                                  {"at", p.at}});
}

json::Value journal_final(const std::string& norad_id, const std::string& at, bool success, long long tx,
                          long long rx, long long passes, const std::string& test) {
  return json::Value(json::Object{{"kind", "final"},
                                  {"norad_id", norad_id},
                                  {"at", at},
                                  {"success", success},
                                  {"tx", tx},
                                  {"rx", rx},
                                  {"passes", passes},
                                  {"test", test}});
}

json::Value journal_skip(const std::string& norad_id, const std::string& at, const std::string& object_type) {
  return json::Value(
      json::Object{{"kind", "skip"}, {"norad_id", norad_id}, {"at", at}, {"object_type", object_type}});
}

bool append_journal_line(const std::filesystem::path& path, const json::Value& line) {
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  const Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) fail(path, "open", errno);

  const std::string text = read_all(fd.get(), path);
  // A crash during an append can leave a line without its break: it was never written whole,
  // so it is cut off (the event is written again below, whole).
  const std::size_t whole = text.empty()                            ? 0
                            : text.rfind('\n') == std::string::npos ? 0
                                                                    : text.rfind('\n') + 1;
  if (whole != text.size()) {
    if (::ftruncate(fd.get(), static_cast<off_t>(whole)) != 0) fail(path, "truncation of a torn line", errno);
  }

  const std::string head = line_head(line);
  const std::vector<std::string> key = identity(line);
  bool present = false;
  for_each_complete_line(std::string_view(text).substr(0, whole), [&](std::string_view existing) {
    if (present || existing.substr(0, head.size()) != head) return;
    try {
      if (identity(json::parse(existing, "journal line")) == key) present = true;
    } catch (const std::exception&) {
      // An unreadable line records no event.
    }
  });
  if (present) return false;

  std::string out = json::dump_line(line);
  out += '\n';
  std::size_t written = 0;
  while (written < out.size()) {
    const ssize_t n = ::write(fd.get(), out.data() + written, out.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, "write", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail(path, "fsync", errno);
  if (!existed) {
    // The new file's directory entry must be durable too.
    const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
    const Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0 || ::fsync(dfd.get()) != 0) fail(dir, "directory fsync", errno);
  }
  return true;
}

CampaignJournal read_campaign_journal(const std::filesystem::path& path) {
  CampaignJournal journal;
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return journal;
    fail(path, "open", errno);
  }
  journal.found = true;
  const std::string text = read_all(fd.get(), path);
  for_each_complete_line(text, [&](std::string_view line) {
    try {
      json::Value value = json::parse(line, "journal line");
      if (value.is_object() && value.find("kind") != nullptr && value.find("kind")->is_string()) {
        journal.lines.push_back(std::move(value));
        return;
      }
    } catch (const std::exception&) {
    }
    ++journal.unreadable;
  });
  return journal;
}

namespace {

struct TestEvidence {
  std::string test;
  CandidateEvidence evidence;
  long long confirmed_attempt = -1;  // the attempt of the newest confirmation line
};

double pass_time_unix(const std::string& text) {
  try {
    return unix_seconds(parse_time(text, /*z_means_utc=*/true).time);
  } catch (const TimeFormatError&) {
    return 0;
  }
}

long long count_of(const json::Value& line, const char* name) {
  const json::Value* v = line.find(name);
  return v != nullptr ? v->to_int64().value_or(0) : 0;
}

}  // namespace

JournalActivity journal_activity(const CampaignJournal& journal) {
  JournalActivity activity;
  std::map<std::string, std::string> latest_test;  // NORAD -> the test of its newest upload
  for (const json::Value& line : journal.lines) {
    const std::string kind = text_member(line, "kind");
    const std::string id = text_member(line, "norad_id");
    if (kind == "skip") {
      activity.claimed_as[id] = text_member(line, "object_type");
    } else if (kind == "upload") {
      const std::string test = text_member(line, "test");
      if (latest_test[id] != test) activity.passes_done.erase(id);
      latest_test[id] = test;
    } else if (kind == "pass") {
      const json::Value* late = line.find("joined_late");
      JournalPass pass{id,
                       text_member(line, "pass_id"),
                       text_member(line, "ground_station_id"),
                       text_member(line, "aos"),
                       text_member(line, "los"),
                       count_of(line, "tx"),
                       count_of(line, "rx"),
                       late != nullptr && late->truthy(),
                       text_member(line, "test"),
                       text_member(line, "at")};
      if (pass.test == latest_test[id]) ++activity.passes_done[id];
      activity.passes.push_back(std::move(pass));
    }
  }
  return activity;
}

VerdictInput verdict_input(const CampaignJournal& journal, TestObjectList& catalogue, double ambiguity_km) {
  // Each candidate's latest test, by the journal's order.
  std::map<std::string, TestEvidence> latest;
  std::vector<std::string> order;  // candidates in the order their latest test started
  for (const json::Value& line : journal.lines) {
    const std::string kind = text_member(line, "kind");
    const std::string id = text_member(line, "norad_id");
    const std::string test = text_member(line, "test");
    if (kind == "upload") {
      auto [it, added] = latest.try_emplace(id);
      if (added || it->second.test != test) {
        it->second = TestEvidence{};
        it->second.test = test;
        it->second.evidence.norad_id = id;
        std::erase(order, id);
        order.push_back(id);
      }
      // The orbit tested is the one last uploaded (a re-upload carries the same element set).
      it->second.evidence.line1 = text_member(line, "line1");
      it->second.evidence.line2 = text_member(line, "line2");
      continue;
    }
    const auto it = latest.find(id);
    if (it == latest.end() || it->second.test != test) continue;  // of an earlier test, or none
    TestEvidence& t = it->second;
    if (kind == "confirmation") {
      const long long attempt = count_of(line, "attempt");
      if (attempt >= t.confirmed_attempt) {
        t.confirmed_attempt = attempt;
        const std::string outcome = text_member(line, "outcome");
        t.evidence.confirmed =
            outcome == confirmation_outcome::CONFIRMED || outcome == confirmation_outcome::SKIPPED;
      }
    } else if (kind == "pass") {
      const json::Value* late = line.find("joined_late");
      t.evidence.passes.push_back(
          PassEvidence{text_member(line, "pass_id"), text_member(line, "ground_station_id"),
                       pass_time_unix(text_member(line, "aos")), pass_time_unix(text_member(line, "los")),
                       count_of(line, "tx"), count_of(line, "rx"), late != nullptr && late->truthy()});
    } else if (kind == "final") {
      t.evidence.finalized = true;
    }
  }

  VerdictInput input;
  input.ambiguity_km = ambiguity_km;
  std::map<std::string, TestStatus> status;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const json::Value& obj = catalogue[i];
    if (!obj.is_object()) continue;
    const std::string id = text_member(obj, "NORAD_CAT_ID");
    const TestStatus s = catalogue.status(i);
    status.try_emplace(id, s);
    const json::Value* l1 = obj.find("TLE_LINE1");
    const json::Value* l2 = obj.find("TLE_LINE2");
    if (s != TestStatus::skipped && l1 != nullptr && l1->is_string() && l2 != nullptr && l2->is_string() &&
        !l1->as_string().empty() && !l2->as_string().empty()) {
      input.catalogue.push_back(CatalogueOrbit{id, l1->as_string(), l2->as_string()});
    }
  }
  std::set<std::string> under_test;
  for (const std::string& id : order) {
    TestEvidence& t = latest.at(id);
    const auto s = status.find(id);
    if (s == status.end()) continue;  // no longer in the catalogue
    if (s->second == TestStatus::untested) {
      if (t.evidence.finalized) continue;  // a re-test was asked for: the old result is withdrawn
      under_test.insert(id);
    }
    input.tested.push_back(std::move(t.evidence));
  }
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    if (catalogue.status(i) != TestStatus::untested) continue;
    const json::Value& obj = catalogue[i];
    if (!obj.is_object() || !under_test.contains(text_member(obj, "NORAD_CAT_ID"))) ++input.remaining;
  }
  return input;
}

}  // namespace tle
