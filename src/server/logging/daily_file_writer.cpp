/*
 * Formats each log event and sends the line to standard error, if asked, then to the file of the
 * current local day. The date is compared on every line, so the first line after midnight opens
 * the new file and removes expired ones. write_line holds file_mutex_ while it calls the _locked
 * methods, which share the open descriptor and its date.
 */
#include "server/logging/daily_file_writer.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "server/logging/line_format.hpp"
#include "server/logging/log_files.hpp"
#include "server/logging/write_all.hpp"

namespace halvane::logging {

namespace fs = std::filesystem;

DailyFileWriter::DailyFileWriter(fs::path logs_dir, std::uint32_t retention_days,
                                 bool copy_to_stderr, const quarn_core::Clock& clock)
    : logs_dir_(std::move(logs_dir)),
      retention_days_(retention_days),
      copy_to_stderr_(copy_to_stderr),
      clock_(clock) {}

DailyFileWriter::~DailyFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void DailyFileWriter::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  format_line(msg, line);
  write_line(std::string_view(line.data(), line.size()));
}

void DailyFileWriter::write_line(std::string_view line) {
  if (line.empty()) return;
  if (copy_to_stderr_) write_all(STDERR_FILENO, line);

  const std::lock_guard lock(file_mutex_);
  // Read under the lock: a time taken earlier could be from before midnight and switch the file
  // back after another thread had moved on.
  const quarn_core::LocalTime now = clock_.local_now();
  if (fd_ < 0 || log_date(now) != current_date_) {
    if (!open_day_locked(now)) return;
  }
  write_all(fd_, line);
}

bool DailyFileWriter::open_day_locked(const quarn_core::LocalTime& now) {
  std::error_code ec;
  fs::create_directories(logs_dir_, ec);
  if (ec) return false;
  std::string date = log_date(now);
  const fs::path file = logs_dir_ / log_file_name(date);
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // The old file is closed only once the new one is open, so after a failed open fd_ and
  // current_date_ still agree and the next line tries again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  current_date_ = std::move(date);
  if (retention_days_ != 0) remove_expired_locked(day_number(now));
  return true;
}

void DailyFileWriter::remove_expired_locked(std::int64_t today) const {
  // 64-bit day numbers: even the largest retention gives a cutoff before every
  // four-digit year, so nothing is removed then.
  const std::int64_t cutoff = today - static_cast<std::int64_t>(retention_days_);
  // With today 20000 and retention 7 the cutoff is 19993: day 19993 stays, 19992 goes.
  std::error_code ec;
  if (!fs::is_directory(logs_dir_, ec)) return;
  fs::directory_iterator it(logs_dir_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto day = dated_log_day(it->path().filename().native());
    // unlink, not remove: a folder of such a name is left alone.
    if (day && *day < cutoff) ::unlink(it->path().c_str());
  }
}

}  // namespace halvane::logging
