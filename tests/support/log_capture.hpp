#pragma once
// Keeps what one logger emits while the capture lives: its sink is added to
// the logger and the logger opened to every level, both undone at the end.
// Header-only, so test support itself does not link the logging library.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace halvane_test {

struct LogLine {
  spdlog::level::level_enum level;
  std::string logger;
  std::string message;
};

class LogCapture {
 public:
  explicit LogCapture(spdlog::logger& logger)
      : logger_(logger), old_level_(logger.level()), sink_(std::make_shared<Sink>()) {
    logger_.sinks().push_back(sink_);
    logger_.set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& sinks = logger_.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_.set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<LogLine> lines() const { return sink_->lines(); }
  // The messages logged at `level`, in order.
  [[nodiscard]] std::vector<std::string> messages(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines())
      if (l.level == level) out.push_back(l.message);
    return out;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogLine> lines() {
      const std::lock_guard lock(this->mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<LogLine> lines_;
  };

  spdlog::logger& logger_;
  spdlog::level::level_enum old_level_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace halvane_test
