// The process log: named loggers below the root "tle_auto", a size-rotated log file and a copy
// on standard error.
//
// Every logger shares the root's sinks through one distributing sink, so a module can take its
// logger before `setup_logging` runs (its records go nowhere until then) and a second call of
// `setup_logging` never doubles the output.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace tle {

inline constexpr const char* LOGGER_NAME = "tle_auto";
inline constexpr const char* LOG_FILE_NAME = "tle_automation.log";
inline constexpr std::size_t LOG_MAX_BYTES = 10485760;
inline constexpr std::size_t LOG_BACKUP_COUNT = 5;

// `logs` under the installation root.
std::filesystem::path DEFAULT_LOG_DIR();

// The logger "tle_auto" or "tle_auto.<child>", for example logger("tle_auto.main").
std::shared_ptr<spdlog::logger> logger(std::string_view name);

// Configures the process log and returns the root logger. An absent or empty `log_dir` means
// DEFAULT_LOG_DIR(). Creates the directory (with parents) on every call; attaches the file sink
// (DEBUG by default) and the console sink on standard error (INFO by default) only when the root
// has no sinks yet. Throws when the directory cannot be created or the file cannot be opened.
std::shared_ptr<spdlog::logger> setup_logging(const std::optional<std::string>& log_dir = std::nullopt,
                                              spdlog::level::level_enum file_level = spdlog::level::debug,
                                              spdlog::level::level_enum console_level = spdlog::level::info);

// Detaches every sink from the root (tests only, so one process can set the log up again).
void reset_logging_for_tests();

// For the length of its life, every record of the process log at `level` or above is also written
// to `out`, one line each: `prefix` and the message. For a program without a process log of its
// own (the console), whose modules' warnings would otherwise go nowhere.
class ScopedLogCopy {
 public:
  ScopedLogCopy(std::ostream& out, std::string prefix, spdlog::level::level_enum level = spdlog::level::warn);
  ~ScopedLogCopy();
  ScopedLogCopy(const ScopedLogCopy&) = delete;
  ScopedLogCopy& operator=(const ScopedLogCopy&) = delete;

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// The failure details that follow a record's message: "<kind>: <description>", the kind being the
// failure's demangled type name.
std::string failure_details(const std::exception& e);

// Writes one record whose message is followed by `details` on the next lines, in both sinks
// (`details` empty: the message alone). The message is taken as it is, never as a format string.
void log_with_details(spdlog::logger& log, spdlog::level::level_enum level, std::string_view message,
                      std::string_view details);

// Writes one record of `log` to the log file alone, not to standard error: for a failure whose
// description standard error gets in its own form. Nothing happens before setup_logging.
void log_to_file_only(spdlog::logger& log, spdlog::level::level_enum level, std::string_view message);

}  // namespace tle
