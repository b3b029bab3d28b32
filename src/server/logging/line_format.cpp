#include "server/logging/line_format.hpp"

#include <chrono>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace halvane::logging {

std::string_view level_label(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    case spdlog::level::err:
    case spdlog::level::critical:
      return "ERROR";
    default:
      return "  OFF";
  }
}

void format_line(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& out) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(msg.time);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  const auto payload = std::string_view(msg.payload.data(), msg.payload.size());
  const auto target = std::string_view(msg.logger_name.data(), msg.logger_name.size());
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count(), hms.subseconds().count(), level_label(msg.level), target,
                 payload);
}

}  // namespace halvane::logging
