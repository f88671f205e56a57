// The process log: line formats of the file and the console, levels, set-up, rotation, and records
// that cannot be written.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "functions/logging_setup.hpp"
#include "platform/timestamps.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write_text;

// Splits text at each '\n' and drops the separators. A final newline adds no empty element, and
// empty text gives no lines. So "a\nb\n" and "a\nb" both yield {"a","b"}, while "a\n\nb" yields
// {"a","","b"}. A test that needs the trailing newline checks the raw text itself.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Returns the current local time in the same fixed-width form as the file stamps, so plain string
// comparison orders stamps correctly. Taken just before and just after logging, two such values
// bound every stamp written in between, to the second.
std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// Each test gets its own temporary directory, and the process-wide logging state is reset before
// and after it. Sinks attached by one test therefore never receive another test's records.
class ProcessLog : public ::testing::Test {
 protected:
  void SetUp() override { reset_logging_for_tests(); }
  void TearDown() override { reset_logging_for_tests(); }

  // The file setup_logging is expected to create inside the directory that log_dir() returns.
  fs::path log_file() const { return dir_.path() / "logs" / "tle_automation.log"; }
  std::string log_dir() const { return (dir_.path() / "logs").string(); }

  TempDir dir_;
};

TEST_F(ProcessLog, FileAndConsoleLinesHaveTheirFormats) {
  setup_logging(log_dir());
  auto log = logger("tle_auto.main");

  ::testing::internal::CaptureStderr();
  const std::string before = local_stamp();
  log->debug("debug {}", 1);
  log->info("Loaded {} objects from {}", 3, "/x/all_objects.json");
  log->warn("careful");
  log->error("broken");
  const std::string after = local_stamp();
  const std::string console = ::testing::internal::GetCapturedStderr();

  // File: every level, level padded to 7, logger name in brackets.
  const std::regex file_line(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d) (\[.{7}\] \[tle_auto\.main\] .*)$)");
  const std::vector<std::string> file_expected = {
      "[DEBUG  ] [tle_auto.main] debug 1",
      "[INFO   ] [tle_auto.main] Loaded 3 objects from /x/all_objects.json",
      "[WARNING] [tle_auto.main] careful",
      "[ERROR  ] [tle_auto.main] broken",
  };
  const auto file_lines = lines_of(slurp(log_file().string()));
  ASSERT_EQ(file_lines.size(), file_expected.size()) << slurp(log_file().string());
  for (std::size_t i = 0; i < file_lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file_lines[i], m, file_line)) << file_lines[i];
    EXPECT_EQ(m[2].str(), file_expected[i]);
    EXPECT_GE(m[1].str(), before);  // local time, to the second
    EXPECT_LE(m[1].str(), after);
  }
  // lines_of hides a missing final newline, so the terminator of the last record is checked on the
  // raw text.
  EXPECT_EQ(slurp(log_file().string()).back(), '\n');

  // Console: INFO and higher, level unpadded, no logger name.
  const std::regex console_line(R"(^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\] (\[[A-Z]+\] .*)$)");
  const std::vector<std::string> console_expected = {
      "[INFO] Loaded 3 objects from /x/all_objects.json",
      "[WARNING] careful",
      "[ERROR] broken",
  };
  const auto console_lines = lines_of(console);
  ASSERT_EQ(console_lines.size(), console_expected.size()) << console;
  for (std::size_t i = 0; i < console_lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(console_lines[i], m, console_line)) << console_lines[i];
    EXPECT_EQ(m[2].str(), console_expected[i]);
    EXPECT_GE(m[1].str(), before);
    EXPECT_LE(m[1].str(), after);
  }
}

TEST_F(ProcessLog, FailureDetailsFollowTheMessageInBothSinks) {
  setup_logging(log_dir());
  auto log = logger("tle_auto.state_machine");
  ::testing::internal::CaptureStderr();
  const TimeFormatError failure("Invalid isoformat string: 'x'");
  // The message contains braces yet appears verbatim in both sinks, so it is not used as a format
  // string. The details follow as a second line with no stamp, level or name.
  log_with_details(*log, spdlog::level::err, "Error in state machine: {not a format}",
                   failure_details(failure));
  const std::string console = ::testing::internal::GetCapturedStderr();

  const std::string details = "tle::TimeFormatError: Invalid isoformat string: 'x'";
  const auto file_lines = lines_of(slurp(log_file().string()));
  ASSERT_EQ(file_lines.size(), 2u);
  EXPECT_TRUE(
      file_lines[0].ends_with(" [ERROR  ] [tle_auto.state_machine] Error in state machine: {not a format}"))
      << file_lines[0];
  EXPECT_EQ(file_lines[1], details);
  const auto console_lines = lines_of(console);
  ASSERT_EQ(console_lines.size(), 2u);
  EXPECT_TRUE(console_lines[0].ends_with("] [ERROR] Error in state machine: {not a format}")) << console;
  EXPECT_EQ(console_lines[1], details);

  // failure_details gives the qualified type name of the exception, then ": " and its what() text.
  EXPECT_EQ(failure_details(std::runtime_error("boom")), "std::runtime_error: boom");
}

TEST_F(ProcessLog, SinkLevelsCanBeChosen) {
  // The file is set to info and the console to warn. The debug record reaches neither sink, and
  // the info record reaches only the file.
  setup_logging(log_dir(), spdlog::level::info, spdlog::level::warn);
  auto log = logger("tle_auto.blob");
  ::testing::internal::CaptureStderr();
  log->debug("d");
  log->info("i");
  log->warn("w");
  const std::string console = ::testing::internal::GetCapturedStderr();
  const auto file_lines = lines_of(slurp(log_file().string()));
  ASSERT_EQ(file_lines.size(), 2u);
  EXPECT_TRUE(file_lines[0].ends_with("[INFO   ] [tle_auto.blob] i"));
  EXPECT_TRUE(file_lines[1].ends_with("[WARNING] [tle_auto.blob] w"));
  ASSERT_EQ(lines_of(console).size(), 1u) << console;
  EXPECT_TRUE(console.ends_with("] [WARNING] w\n")) << console;
}

TEST_F(ProcessLog, LoggersAreSharedByNameAndWorkBeforeSetUp) {
  // logger hands out one shared instance per name, even before set-up. A record logged before any
  // set-up is stored nowhere, as the file check below shows.
  auto early = logger("tle_auto.redis_state");
  EXPECT_EQ(early, logger("tle_auto.redis_state"));
  EXPECT_NE(early, logger("tle_auto.mcs_api"));
  early->info("before set-up: goes nowhere");

  // setup_logging returns the "tle_auto" logger itself.
  EXPECT_EQ(setup_logging(log_dir()), logger("tle_auto"));
  // A pattern set through any logger must not change the formats of the shared sinks.
  early->set_pattern("%v");
  ::testing::internal::CaptureStderr();
  early->info("after set-up");
  const std::string console = ::testing::internal::GetCapturedStderr();

  const std::string file = slurp(log_file().string());
  EXPECT_EQ(file.find("before set-up"), std::string::npos);
  ASSERT_EQ(lines_of(file).size(), 1u) << file;
  // The file holds only the record logged after set-up, in the full file format despite the "%v"
  // pattern set on the logger.
  EXPECT_TRUE(file.ends_with(" [INFO   ] [tle_auto.redis_state] after set-up\n")) << file;
  EXPECT_TRUE(console.ends_with("] [INFO] after set-up\n")) << console;
}

TEST_F(ProcessLog, SecondSetUpAddsNoSinks) {
  setup_logging(log_dir());
  const fs::path other = dir_.path() / "other" / "logs";
  // The second call opens no file in its directory and attaches no further sinks. One record still
  // produces exactly one line in each sink.
  setup_logging(other.string());
  EXPECT_TRUE(fs::is_directory(other));  // the directory is still made on every call
  EXPECT_FALSE(fs::exists(other / "tle_automation.log"));

  ::testing::internal::CaptureStderr();
  logger("tle_auto.main")->info("once");
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_of(slurp(log_file().string())).size(), 1u);
  EXPECT_EQ(lines_of(console).size(), 1u) << console;
}

TEST_F(ProcessLog, CreatesDirectoryLevelsAndFileAtOnce) {
  const fs::path deep = dir_.path() / "a" / "b" / "c" / "logs";
  setup_logging(deep.string());
  EXPECT_TRUE(fs::is_regular_file(deep / "tle_automation.log"));
  // The file exists, and is empty, as soon as set-up returns, before any record is logged.
  EXPECT_EQ(fs::file_size(deep / "tle_automation.log"), 0u);
}

TEST_F(ProcessLog, AbsentOrEmptyDirectoryMeansLogsUnderTheInstallationRoot) {
  for (const std::optional<std::string>& given :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(given ? "empty" : "absent");
    reset_logging_for_tests();
    const TempDir root;
    // With no directory or an empty one, the logs go under TLE_AUTOMATION_ROOT. Unsetting the
    // variable right after set-up shows the path is already fixed by then. Turning the console off
    // keeps test output quiet.
    ASSERT_EQ(setenv("TLE_AUTOMATION_ROOT", root.path().c_str(), 1), 0);
    setup_logging(given, spdlog::level::debug, spdlog::level::off);
    unsetenv("TLE_AUTOMATION_ROOT");
    logger("tle_auto.main")->info("to the default place");
    EXPECT_TRUE(
        slurp((root.path() / "logs" / "tle_automation.log").string()).ends_with("to the default place\n"));
  }
}

TEST_F(ProcessLog, RestartAppendsToTheCurrentFile) {
  // Content left by a previous run stays in place: the file is opened for appending, not
  // truncated.
  write_text(log_file(), "line of the previous run\n");
  setup_logging(log_dir(), spdlog::level::debug, spdlog::level::off);
  logger("tle_auto.main")->info("new run");
  const auto lines = lines_of(slurp(log_file().string()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "line of the previous run");
  EXPECT_TRUE(lines[1].ends_with("new run"));
}

TEST_F(ProcessLog, SetUpFailsWhenDirectoryOrFileCannotBeMade) {
  write_text(dir_.path() / "plain-file", "x");
  // A regular file used as a parent, or as the log directory itself, makes directory creation
  // throw filesystem_error.
  EXPECT_THROW(setup_logging((dir_.path() / "plain-file" / "logs").string()), fs::filesystem_error);
  EXPECT_THROW(setup_logging((dir_.path() / "plain-file").string()), fs::filesystem_error);

  fs::create_directories(log_file());  // a directory where the file should be
  try {
    setup_logging(log_dir());
    ADD_FAILURE() << "a directory in place of the log file was accepted";
  } catch (const std::system_error& e) {
    // Here the directory step succeeds, so the failure comes from opening the file. It is reported
    // as a system_error whose text names the path.
    EXPECT_NE(std::string(e.what()).find("Failed opening log file " + log_file().string()), std::string::npos)
        << e.what();
  }

  // Nothing was attached by the failed calls: a working directory still gets its sinks.
  const fs::path good = dir_.path() / "good";
  setup_logging(good.string(), spdlog::level::debug, spdlog::level::off);
  logger("tle_auto.main")->info("works");
  EXPECT_EQ(lines_of(slurp((good / "tle_automation.log").string())).size(), 1u);
}

// --- rotation --------------------------------------------------------------------------------

constexpr std::size_t kLimit = 10485760;
// Together these fix the record length used below. With 13 and 22 characters, one record is 19 + 1
// + 9 + 1 + 15 + 1 + 22 + 1 = 69 bytes.
const std::string kName = "tle_auto.main";
const std::string kMessage = "record that may rotate";
// "YYYY-MM-DDTHH:MM:SS [INFO   ] [<name>] <message>\n"
const std::size_t kRecordLength = 19 + 1 + 9 + 1 + (kName.size() + 2) + 1 + kMessage.size() + 1;

// Builds size bytes ending in a newline (when size is non-zero), so a record appended after it
// starts on its own line.
std::string filler(std::size_t size) {
  std::string s(size, 'x');
  if (size > 0) s.back() = '\n';
  return s;
}

// Appends ".n" to the whole file name, giving tle_automation.log.1 and so on, rather than
// replacing the extension.
fs::path numbered(const fs::path& file, int n) {
  auto p = file;
  p += "." + std::to_string(n);
  return p;
}

TEST_F(ProcessLog, RotatesWhenTheRecordReachesTheLimitExactly) {
  struct Case {
    std::size_t existing;
    bool rotates;
  };
  // Rotation happens when the current size plus the new record reaches or passes the limit. With
  // the 69-byte record, an existing size of limit-69 or limit-68 rotates. Limit-70 does not
  // rotate, and that file ends at limit-1.
  const std::vector<Case> cases = {
      {kLimit - kRecordLength, true},       // size + record == limit
      {kLimit - kRecordLength + 1, true},   // exceeds by one
      {kLimit - kRecordLength - 1, false},  // one byte short of the limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    // Each case starts from a fresh directory and fresh sinks, so a .1 left by an earlier case
    // cannot satisfy the checks.
    reset_logging_for_tests();
    fs::remove_all(log_dir());
    write_text(log_file(), filler(c.existing));
    setup_logging(log_dir(), spdlog::level::debug, spdlog::level::off);
    logger(kName)->info(kMessage);

    if (c.rotates) {
      // After rotating, the old contents move unchanged to .1, and the current file holds only the
      // new record.
      EXPECT_EQ(fs::file_size(numbered(log_file(), 1)), c.existing);
      EXPECT_EQ(fs::file_size(log_file()), kRecordLength);
      EXPECT_TRUE(slurp(log_file().string()).ends_with(kMessage + "\n"));
    } else {
      EXPECT_FALSE(fs::exists(numbered(log_file(), 1)));
      EXPECT_EQ(fs::file_size(log_file()), kLimit - 1);
    }
  }
}

TEST_F(ProcessLog, KeepsFivePredecessorsAndDropsTheOldest) {
  // Ten bytes below the limit, the 69-byte record forces rotation. Each .n should move to .n+1 for
  // n from 1 to 4, the old .5 should be deleted, and the current file should become .1.
  for (int n = 1; n <= 5; ++n) write_text(numbered(log_file(), n), "backup " + std::to_string(n) + "\n");
  const std::string current = filler(kLimit - 10);
  write_text(log_file(), current);
  setup_logging(log_dir(), spdlog::level::debug, spdlog::level::off);
  logger(kName)->info(kMessage);

  EXPECT_TRUE(slurp(log_file().string()).ends_with(kMessage + "\n"));
  EXPECT_EQ(slurp(numbered(log_file(), 1).string()), current);
  for (int n = 2; n <= 5; ++n) {
    EXPECT_EQ(slurp(numbered(log_file(), n).string()), "backup " + std::to_string(n - 1) + "\n") << n;
  }
  EXPECT_FALSE(fs::exists(numbered(log_file(), 6)));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(log_dir())) ++files;
  // Exactly the current file and its five numbered predecessors remain.
  EXPECT_EQ(files, 6u);
}

TEST_F(ProcessLog, AnEmptyFileIsNeverRotated) {
  setup_logging(log_dir(), spdlog::level::debug, spdlog::level::off);
  const std::string huge(kLimit, 'y');
  // A record larger than the limit is written whole into an empty file, instead of rotating that
  // empty file away.
  logger(kName)->info(huge);
  EXPECT_FALSE(fs::exists(numbered(log_file(), 1)));
  EXPECT_GT(fs::file_size(log_file()), kLimit);

  logger(kName)->info(kMessage);  // the next record rotates the oversized file away
  EXPECT_GT(fs::file_size(numbered(log_file(), 1)), kLimit);
  // The new file holds only the one short record, so the oversized record went to .1 whole.
  EXPECT_EQ(fs::file_size(log_file()), kRecordLength);
}

// --- records that cannot be written ------------------------------------------------------------

// A record the file system refuses (here: beyond the process's file size limit, with SIGXFSZ
// ignored so the write fails with EFBIG as on a full disk) is dropped without failing the caller,
// and leaves no partial line behind; later records that fit are written.
TEST_F(ProcessLog, RecordThatCannotBeWrittenIsDropped) {
  // The file size limit and the ignored SIGXFSZ are set in a forked child, so they cannot affect
  // the test process. Exit status 4 means setrlimit failed and 3 means an exception escaped
  // logging; both fail the checks below.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    try {
      // Set-up runs before the limit is applied, so opening the file is not affected by it.
      setup_logging(log_dir(), spdlog::level::debug, spdlog::level::off);
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{4096, 4096};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
      auto log = logger(kName);
      log->info("first");
      // This record alone exceeds the 4096-byte limit and is refused. "third" is small enough to
      // fit after "first".
      log->info("second {}", std::string(8000, 'z'));
      log->info("third");
    } catch (...) {
      status = 3;
    }
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal, such as SIGXFSZ if ignoring it had no effect, is reported here
  // rather than read as an exit status.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string file = slurp(log_file().string());
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u) << file.substr(0, 300);
  EXPECT_TRUE(lines[0].ends_with("] first"));
  EXPECT_TRUE(lines[1].ends_with("] third"));
  // No 'z' in the file means no part of the refused record was written.
  EXPECT_EQ(file.find('z'), std::string::npos);
}

// A rotation that cannot rename (here: a directory in the way of .5) drops the record and keeps
// every file as it was; once the obstacle is gone, rotation works again.
TEST_F(ProcessLog, RecordIsDroppedWhenRotationCannotRename) {
  // Writing a file inside .5 makes .5 a directory, which the rename of .4 cannot replace.
  write_text(numbered(log_file(), 5) / "blocker", "x");
  write_text(numbered(log_file(), 4), "backup 4\n");
  const std::string current = filler(kLimit - 10);
  write_text(log_file(), current);
  setup_logging(log_dir(), spdlog::level::debug, spdlog::level::off);

  // The failed rotation does not throw into the caller. The record is dropped, and the current
  // file and .4 keep their contents with no .1 created.
  EXPECT_NO_THROW(logger(kName)->info("lost record"));
  EXPECT_EQ(slurp(log_file().string()), current);
  EXPECT_EQ(slurp(numbered(log_file(), 4).string()), "backup 4\n");
  EXPECT_FALSE(fs::exists(numbered(log_file(), 1)));

  fs::remove_all(numbered(log_file(), 5));
  // With the directory gone, the next record rotates normally: .4 moves to .5 and the current file
  // to .1. The dropped record never reappears.
  logger(kName)->info(kMessage);
  EXPECT_EQ(slurp(numbered(log_file(), 5).string()), "backup 4\n");
  EXPECT_EQ(slurp(numbered(log_file(), 1).string()), current);
  const std::string now = slurp(log_file().string());
  EXPECT_TRUE(now.ends_with(kMessage + "\n"));
  EXPECT_EQ(now.find("lost record"), std::string::npos);
}

}  // namespace
}  // namespace tle
