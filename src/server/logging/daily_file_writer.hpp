#pragma once
// The destination of every log line: a copy to standard error, then an append
// to the day's file "logs/quarn-YYYY-MM-DD.log" (local date of the clock).
// Opening a new day's file also removes dated files older than the retention.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "core/clock.hpp"

namespace halvane::logging {

// spdlog's own sink lock is a no-op here: the copy to standard error must not
// wait behind file work, and the file state has its own lock.
class DailyFileWriter final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // Nothing is created on disk until the first line. `retention_days` 0 keeps
  // every file. The clock must outlive the writer.
  DailyFileWriter(std::filesystem::path logs_dir, std::uint32_t retention_days, bool copy_to_stderr,
                  const quarn_core::Clock& clock);
  ~DailyFileWriter() override;
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Takes one whole formatted line. Failures are never reported: a line that
  // cannot reach the file is lost for the file only.
  void write_line(std::string_view line);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}
  // The line format is fixed; a pattern set through spdlog is ignored.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  // Under file_mutex_: makes the day's file the open one; false when it cannot.
  bool open_day_locked(const quarn_core::LocalTime& now);
  void remove_expired_locked(std::int64_t today) const;

  const std::filesystem::path logs_dir_;
  const std::uint32_t retention_days_;
  const bool copy_to_stderr_;
  const quarn_core::Clock& clock_;

  std::mutex file_mutex_;
  std::string current_date_;  // date of fd_, empty while none is open
  int fd_ = -1;
};

}  // namespace halvane::logging
