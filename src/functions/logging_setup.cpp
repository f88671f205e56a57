#include "functions/logging_setup.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "platform/install_root.hpp"

namespace tle {
namespace {

// Level names as operators read them in the log; spdlog's own short names ("warn", "err") are
// not used anywhere.
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

// The two line formats of the process log, both with the record's creation time in local time to
// the second:
//   file:    2025-03-01T12:00:05 [INFO   ] [tle_auto.main] message
//   console: [2025-03-01T12:00:05] [INFO] message
// The message is written as it is, so failure details attached to it follow on the next lines.
class RecordFormatter final : public spdlog::formatter {
 public:
  enum class Layout { file, console };

  explicit RecordFormatter(Layout layout) : layout_(layout) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto stamp =
        fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (layout_ == Layout::file) {
      fmt::format_to(std::back_inserter(dest), "{} [{:<7}] [{}] {}\n", stamp, level_name(msg.level), name,
                     text);
    } else {
      fmt::format_to(std::back_inserter(dest), "[{}] [{}] {}\n", stamp, level_name(msg.level), text);
    }
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<RecordFormatter>(layout_);
  }

 private:
  Layout layout_;
};

// Writes all of `data` to `fd`; false when the system refuses part of it. A signal arriving in the
// middle (the interrupt handler is installed without SA_RESTART) does not lose the record.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The console copy of the log on a file descriptor (standard error). A record that cannot be
// written (closed pipe, full disk behind a redirection) is dropped.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ConsoleSink(int fd) : fd_(fd) {
    formatter_ = std::make_unique<RecordFormatter>(RecordFormatter::Layout::console);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    (void)write_all(fd_, line.data(), line.size());
  }
  void flush_() override {}

 private:
  int fd_;
};

// The log file, rotated by size: before a record is written, the file's size plus the record's
// length (line end included) is compared with `max_bytes`; when it reaches or exceeds the limit
// and the file is not empty, .4 moves to .5, ..., the file to .1 and a new file is started.
//
// Writing the log never fails the caller: a record that cannot be written (full disk, file size
// limit, a rotation that cannot rename) is dropped, and a partly written record is cut off again
// so the file holds whole lines only. Only opening the file at creation throws.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, std::size_t backups)
      : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    formatter_ = std::make_unique<RecordFormatter>(RecordFormatter::Layout::file);
    fd_ = open_file();
    if (fd_ < 0) {
      throw std::system_error(errno, std::generic_category(), "Failed opening log file " + path_.string());
    }
  }

  ~RotatingFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (fd_ < 0) {
      fd_ = open_file();  // the last rotation could not start a new file; try again
      if (fd_ < 0) return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return;
    auto size = static_cast<std::size_t>(st.st_size);
    if (size > 0 && size + line.size() >= max_bytes_) {
      if (!rotate()) return;
      size = 0;
    }
    if (!write_all(fd_, line.data(), line.size())) {
      (void)::ftruncate(fd_, static_cast<off_t>(size));
    }
  }

  void flush_() override {}  // every record goes to the file with its own write

 private:
  int open_file() const { return ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); }

  std::filesystem::path backup(std::size_t n) const {
    auto p = path_;
    p += "." + std::to_string(n);
    return p;
  }

  // Shifts the predecessors and starts a new file. Stops at the first rename that fails, so no
  // predecessor is overwritten out of turn; the current file then stays as it is.
  bool rotate() {
    std::error_code ec;
    for (std::size_t i = backups_; i-- > 1;) {
      const auto from = backup(i);
      if (!std::filesystem::exists(from, ec)) continue;
      std::filesystem::rename(from, backup(i + 1), ec);
      if (ec) return false;
    }
    std::filesystem::rename(path_, backup(1), ec);
    if (ec) return false;
    const int fresh = open_file();
    ::close(fd_);
    fd_ = fresh;
    return fd_ >= 0;
  }

  std::filesystem::path path_;
  std::size_t max_bytes_;
  std::size_t backups_;
  int fd_ = -1;
};

// A copy of the records on a stream, each as its prefix and message (ScopedLogCopy).
class StreamCopySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StreamCopySink(std::ostream& out, std::string prefix) : out_(out), prefix_(std::move(prefix)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    out_ << prefix_ << std::string_view(msg.payload.data(), msg.payload.size()) << '\n' << std::flush;
  }
  void flush_() override { out_.flush(); }

 private:
  std::ostream& out_;
  std::string prefix_;
};

// The distributing sink shared by every logger. The formats belong to the two sinks behind it, so
// a pattern or formatter set through a logger is ignored instead of overwriting them.
class LogDistributor final : public spdlog::sinks::dist_sink_mt {
 protected:
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}
};

// Our own table of loggers: asking for a name twice gives the same logger, and nothing depends on
// spdlog's global registry. Never destroyed, so logging from static destructors stays safe.
struct LoggerTable {
  std::mutex mutex;
  std::shared_ptr<LogDistributor> sinks = std::make_shared<LogDistributor>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

LoggerTable& table() {
  static auto* t = new LoggerTable;
  return *t;
}

}  // namespace

std::filesystem::path DEFAULT_LOG_DIR() {
  return installation_root() / "logs";
}

std::shared_ptr<spdlog::logger> logger(std::string_view name) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  if (auto it = t.loggers.find(name); it != t.loggers.end()) return it->second;
  auto made = std::make_shared<spdlog::logger>(std::string(name), t.sinks);
  // Every logger passes everything from DEBUG up to the shared sinks; each sink applies its own
  // minimum level.
  made->set_level(spdlog::level::debug);
  t.loggers.emplace(std::string(name), made);
  return made;
}

std::shared_ptr<spdlog::logger> setup_logging(const std::optional<std::string>& log_dir,
                                              spdlog::level::level_enum file_level,
                                              spdlog::level::level_enum console_level) {
  const std::filesystem::path dir =
      (log_dir && !log_dir->empty()) ? std::filesystem::path(*log_dir) : DEFAULT_LOG_DIR();
  std::filesystem::create_directories(dir);
  if (!std::filesystem::is_directory(dir)) {
    throw std::filesystem::filesystem_error("Log directory is not a directory", dir,
                                            std::make_error_code(std::errc::not_a_directory));
  }

  auto root = logger(LOGGER_NAME);
  auto& t = table();
  std::lock_guard lock(t.mutex);
  for (auto& [name, each] : t.loggers) each->set_level(spdlog::level::debug);
  if (!t.sinks->sinks().empty()) return root;

  auto file = std::make_shared<RotatingFileSink>(dir / LOG_FILE_NAME, LOG_MAX_BYTES, LOG_BACKUP_COUNT);
  file->set_level(file_level);
  auto console = std::make_shared<ConsoleSink>(STDERR_FILENO);
  console->set_level(console_level);
  t.sinks->add_sink(file);
  t.sinks->add_sink(console);
  return root;
}

ScopedLogCopy::ScopedLogCopy(std::ostream& out, std::string prefix, spdlog::level::level_enum level)
    : sink_(std::make_shared<StreamCopySink>(out, std::move(prefix))) {
  sink_->set_level(level);
  table().sinks->add_sink(sink_);
}

ScopedLogCopy::~ScopedLogCopy() {
  table().sinks->remove_sink(sink_);
}

void reset_logging_for_tests() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.sinks->set_sinks({});
}

std::string failure_details(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  const std::string kind = (status == 0 && demangled) ? demangled.get() : mangled;
  return kind + ": " + e.what();
}

void log_with_details(spdlog::logger& log, spdlog::level::level_enum level, std::string_view message,
                      std::string_view details) {
  if (details.empty()) {
    log.log(level, "{}", message);
  } else {
    log.log(level, "{}\n{}", message, details);
  }
}

void log_to_file_only(spdlog::logger& log, spdlog::level::level_enum level, std::string_view message) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  const spdlog::details::log_msg record(log.name(), level, message);
  for (const auto& sink : t.sinks->sinks()) {
    if (dynamic_cast<RotatingFileSink*>(sink.get()) != nullptr && sink->should_log(level)) sink->log(record);
  }
}

}  // namespace tle
