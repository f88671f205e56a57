// Collects what one logger writes, for tests that check log lines.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "functions/logging_setup.hpp"

namespace tle::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// Collects what one logger writes, for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(const std::string& name) : logger_(logger(name)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<LogLine> lines() const { return sink_->lines(); }
  std::vector<std::string> texts(spdlog::level::level_enum level) const {
    std::vector<std::string> found;
    for (const auto& line : lines()) {
      if (line.level == level) found.push_back(line.text);
    }
    return found;
  }
  void clear() { sink_->clear(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogLine> lines() {
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<LogLine> lines_;
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tle::testing
