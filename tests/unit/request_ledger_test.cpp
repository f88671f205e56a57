// The request limits shared through the request ledger: real files in a temporary directory, the
// limiter on a fake clock.
#include "functions/request_ledger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "functions/spacetrack_client.hpp"
#include "platform/atomic_file.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/request_windows.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;
using testing::TempDir;
using testing::write_text;

constexpr const char* LIMIT_LINE_PREFIX = "Space-Track request limit reached, waiting ";

TimePoint at(long long unix_seconds, long long micros = 0) {
  return TimePoint(std::chrono::seconds(unix_seconds) + std::chrono::microseconds(micros));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

using testing::busiest;

// A daemon killed and started again: the new process's limiter knows what the old one sent.
TEST(RequestLedgerTest, ARestartedLimiterWaitsForItsPredecessorsRequests) {
  struct Case {
    const char* name;
    int sent;            // by the first limiter, one every `spacing`
    Seconds spacing;     //
    double expected;     // the second limiter's wait for its first request
    std::size_t kept;    // lines in the ledger after it (the last hour's)
    const char* oldest;  // the first of them
  };
  for (const Case& c : {Case{"minute", 30, 1s, 30.0, 31, "1750000000.000"},
                        Case{"hour", 300, 2s, 3000.0, 300, "1750000002.000"}}) {
    TempDir dir;
    const auto ledger = dir / "config" / ".spacetrack_requests";
    LogCapture log("tle_auto.spacetrack");
    FakeClock clock;
    {
      RequestLimiter first(clock, ledger);
      for (int i = 0; i < c.sent; ++i) {
        first.acquire();
        clock.advance(c.spacing);
      }
    }
    ASSERT_TRUE(clock.sleeps().empty()) << c.name;
    RequestLimiter second(clock, ledger);
    EXPECT_DOUBLE_EQ(second.wait_needed().count(), c.expected) << c.name;
    second.acquire();
    EXPECT_EQ(clock.sleeps(), std::vector<double>{c.expected}) << c.name;
    EXPECT_EQ(log.texts(spdlog::level::info),
              std::vector<std::string>{LIMIT_LINE_PREFIX + fmt::format("{:.1f} s", c.expected)})
        << c.name;
    EXPECT_TRUE(log.texts(spdlog::level::warn).empty()) << c.name;

    // The file: every request of the last hour, ascending, Unix seconds with three decimals,
    // readable by its owner only.
    const std::vector<std::string> lines = lines_of(read_file(ledger));
    ASSERT_EQ(lines.size(), c.kept) << c.name;
    EXPECT_EQ(lines.front(), c.oldest) << c.name;
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    ASSERT_EQ(::stat(RequestLedger(ledger).lock_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
  }
}

// The daemon and tle-ctl on one account, in turns at random: whatever the order, the requests
// they record together never exceed the limits in any rolling minute or hour, and each waits for
// the other's requests.
TEST(RequestLedgerTest, TwoLimitersOnOneLedgerNeverTogetherExceedTheLimits) {
  TempDir dir;
  const auto ledger = dir / ".spacetrack_requests";
  FakeClock clock;
  RequestLimiter daemon(clock, ledger);
  RequestLimiter console(clock, ledger);
  std::mt19937 random(14);
  std::vector<TimePoint> sent;
  for (int i = 0; i < 700; ++i) {
    RequestLimiter& turn = random() % 3 == 0 ? console : daemon;
    turn.acquire();
    sent.push_back(clock.now());
    if (random() % 4 == 0) clock.advance(std::chrono::milliseconds(random() % 5000));
  }
  EXPECT_LE(busiest(sent, 60s), 30u);
  EXPECT_LE(busiest(sent, 3600s), 300u);
  // Both limits were reached (so the waits were tested), and the hour's requests are in the file.
  EXPECT_EQ(busiest(sent, 60s), 30u);
  EXPECT_EQ(busiest(sent, 3600s), 300u);
  // The hour before the last request, when the file was last written, at the file's precision (a
  // wait's end on the fake clock is a fraction of a millisecond off).
  std::vector<TimePoint> last_hour;
  for (const TimePoint t : sent) {
    if (t > sent.back() - 1h) last_hour.push_back(RequestLedger::round_up(t));
  }
  EXPECT_EQ(RequestLedger(ledger).read(), last_hour);
}

// Two processes recording at the same moment: the lock keeps either from writing over what the
// other recorded meanwhile.
TEST(RequestLedgerTest, TwoProcessesRecordingAtOnceLoseNoRequest) {
  TempDir dir;
  const auto ledger = dir / ".spacetrack_requests";
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char byte;
      int status = ::read(go[0], &byte, 1) == 0 ? 0 : 2;  // both start when the pipe closes
      try {
        FakeClock clock;  // time stands still: all 30 fit one minute
        RequestLimiter limiter(clock, ledger);
        for (int i = 0; i < 15; ++i) limiter.acquire();
        if (!clock.sleeps().empty()) status = 3;
      } catch (...) {
        status = 4;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (const pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(RequestLedger(ledger).read().size(), 30u);
  FakeClock clock;
  RequestLimiter third(clock, ledger);
  EXPECT_DOUBLE_EQ(third.wait_needed().count(), 60.0);
}

TEST(RequestLedgerTest, TheTextFormAndItsReader) {
  EXPECT_EQ(RequestLedger::format({at(1750000000), at(1750000001, 250000), at(1750000002, 100)}),
            "1750000000.000\n1750000001.250\n1750000002.001\n");  // rounded up, never down
  struct Case {
    std::string line;
    std::optional<TimePoint> time;
  };
  const std::vector<Case> cases = {
      {"1750000050.000", at(1750000050)},
      {"1750000060.25", at(1750000060, 250000)},
      {"1750000070", at(1750000070)},
      {"1750000071.123456789", at(1750000071, 123456)},  // beyond the microsecond: dropped
      {"1750000080.000\r", at(1750000080)},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {" 1750000090.000", std::nullopt},
      {"1750000090.000 x", std::nullopt},
      {"-1750000090.000", std::nullopt},
      {"1750000090.", std::nullopt},
      {".5", std::nullopt},
      {"1750000090.0.0", std::nullopt},
      {"1e9", std::nullopt},
      {"9999999999999.000", std::nullopt},
      // Beyond what a time point holds (nanoseconds in 64 bits end on 2262-04-11): garbage, not a
      // time read back wrapped round to 1702.
      {"9999999999.000", std::nullopt},
      {"9223372037.000", std::nullopt},
      {"9223372036.8541", std::nullopt},
      {"9223372036.855", std::nullopt},
      {"9223372036.854", at(9223372036, 854000)},  // the last that fits, rounded up to the ms too
  };
  for (const Case& c : cases) {
    const std::vector<TimePoint> parsed = RequestLedger::parse(c.line + "\n");
    if (c.time) {
      ASSERT_EQ(parsed.size(), 1u) << c.line;
      EXPECT_EQ(parsed[0], *c.time) << c.line;
    } else {
      EXPECT_TRUE(parsed.empty()) << c.line;
    }
  }
}

// A ledger mangled by hand or by a torn write is read as far as it makes sense: the good lines
// count (those in the future as now), the rest is left out and gone at the next write.
TEST(RequestLedgerTest, GarbageAndATornLastLineAreLeftOutAndTheGoodLinesCount) {
  TempDir dir;
  const auto ledger = dir / ".spacetrack_requests";
  write_text(ledger,
             "garbage\n"
             "1750000050.000\n"
             "not.a.time\n"
             "1750000060.25\n"
             "\n"
             "1750000070.000\r\n"
             "\x01\xff\xfe\n"
             "1750009000.000\n"  // in the future: a clock set back
             "1750000080.0\n"
             "1740000000.000\n"  // older than an hour
             "17500000");        // torn
  LogCapture log("tle_auto.spacetrack");
  FakeClock clock(at(1750000100));
  RequestLimiter limiter(clock, ledger);
  // Five requests of the last minute, the oldest at 50 s, the next at 60.25 s.
  EXPECT_EQ(limiter.wait_needed(25).count(), 0.0);
  EXPECT_DOUBLE_EQ(limiter.wait_needed(26).count(), 10.0);
  EXPECT_DOUBLE_EQ(limiter.wait_needed(27).count(), 20.25);
  limiter.acquire();
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(read_file(ledger),
            "1750000050.000\n1750000060.250\n1750000070.000\n1750000080.000\n"
            "1750000100.000\n1750000100.000\n");
  EXPECT_EQ(
      log.texts(spdlog::level::warn),
      std::vector<std::string>{"1 Space-Track request time lies in the future (the clock was set back): "
                               "counted as sent now, 2025-06-15T15:08:20+00:00, and aging from then"});
}

// The clock set back a day, with the minute's 30 requests recorded: they count as sent when they
// were found, once, so the next request waits one minute, not again and again, and the process
// log says why. Alike for the times in the ledger (another process, or this one before a restart)
// and for those this limiter holds itself.
TEST(RequestLedgerTest, RequestTimesInTheFutureCountAsSentNowOnce) {
  for (const bool in_ledger : {true, false}) {
    TempDir dir;
    const auto ledger = dir / ".spacetrack_requests";
    LogCapture log("tle_auto.spacetrack");
    FakeClock clock(at(1750000000 + 86400));
    std::optional<RequestLimiter> limiter;
    if (in_ledger) {
      std::vector<TimePoint> ahead;
      for (int i = 0; i < 30; ++i) ahead.push_back(at(1750000000 + 86400, i * 500000LL));
      write_text(ledger, RequestLedger::format(ahead));
      limiter.emplace(clock, ledger);
    } else {
      limiter.emplace(clock);
      for (int i = 0; i < 30; ++i) limiter->acquire();
    }
    clock.set_now(at(1750000000));  // a day back
    clock.on_sleep([](std::size_t index, double) {
      if (index >= 5) throw testing::StopLoop{};  // waiting on and on
    });

    ASSERT_NO_THROW(limiter->acquire()) << in_ledger;
    EXPECT_EQ(clock.sleeps(), std::vector<double>{60.0}) << in_ledger;
    for (int i = 0; i < 29; ++i) limiter->acquire();  // the minute after the wait is free
    EXPECT_EQ(clock.sleeps(), std::vector<double>{60.0}) << in_ledger;
    EXPECT_EQ(log.texts(spdlog::level::warn),
              std::vector<std::string>{"30 Space-Track request times lie in the future (the clock was set "
                                       "back): counted as sent now, 2025-06-15T15:06:40+00:00, and aging "
                                       "from then"})
        << in_ledger;
    if (in_ledger) {
      const std::vector<std::string> lines = lines_of(read_file(ledger));
      ASSERT_EQ(lines.size(), 60u);
      EXPECT_EQ(lines.front(), "1750000000.000");
      EXPECT_EQ(lines[29], "1750000000.000");
      EXPECT_EQ(lines[30], "1750000060.000");
    }
  }
}

// A ledger that cannot be used stops nothing: the limiter limits this process's own requests, and
// the process log says so once, naming the file and the reason.
TEST(RequestLedgerTest, AnUnusableLedgerIsWarnedAboutOnceAndTheLimitsHoldInMemory) {
  struct Case {
    const char* name;
    std::string relative;    // the ledger under the temporary directory
    std::string reason;      // in the warning
    bool lock_file_written;  // the ledger's directory exists and is writable
  };
  const std::vector<Case> cases = {
      // Tests run as root, which every permission lets through: a path through a regular file.
      {"parent is a file", "file/.spacetrack_requests", "Not a directory", false},
      {"ledger is a directory", "dir/.spacetrack_requests", "Is a directory", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_text(dir / "file", "a regular file\n");
    std::filesystem::create_directories(dir / "dir" / ".spacetrack_requests");
    const auto ledger = dir.path() / c.relative;
    LogCapture log("tle_auto.spacetrack");
    FakeClock clock;
    RequestLimiter limiter(clock, ledger);
    for (int i = 0; i < 31; ++i) limiter.acquire();
    EXPECT_EQ(clock.sleeps(), std::vector<double>{60.0}) << c.name;
    EXPECT_DOUBLE_EQ(limiter.wait_needed(30).count(), 60.0) << c.name;
    const auto warnings = log.texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].rfind("Space-Track request ledger " + ledger.string() + " cannot be used (", 0), 0u)
        << warnings[0];
    EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("the request limits count this process's own requests only"),
              std::string::npos)
        << warnings[0];
    EXPECT_EQ(std::filesystem::exists(RequestLedger(ledger).lock_path()), c.lock_file_written) << c.name;
    EXPECT_EQ(read_file(dir / "file"), "a regular file\n") << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "dir" / ".spacetrack_requests")) << c.name;
  }
}

// The ledger written while it could not be used is taken up again: requests recorded only in
// memory meanwhile still count, those in the ledger are not counted twice.
TEST(RequestLedgerTest, ALedgerThatComesBackCountsEveryRequestOnce) {
  TempDir dir;
  const auto ledger = dir / "config" / ".spacetrack_requests";
  write_text(dir / "config", "not yet a directory\n");
  LogCapture log("tle_auto.spacetrack");
  FakeClock clock;
  RequestLimiter limiter(clock, ledger);
  for (int i = 0; i < 10; ++i) limiter.acquire();  // memory only
  std::filesystem::remove(dir / "config");
  clock.advance(1s);
  for (int i = 0; i < 10; ++i) limiter.acquire();  // memory and ledger
  EXPECT_EQ(RequestLedger(ledger).read().size(), 20u);
  clock.advance(1s);
  for (int i = 0; i < 10; ++i) limiter.acquire();
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_DOUBLE_EQ(limiter.wait_needed().count(), 58.0);
  EXPECT_EQ(RequestLedger(ledger).read().size(), 30u);
  EXPECT_EQ(log.texts(spdlog::level::warn).size(), 1u);
}

}  // namespace
}  // namespace tle
