/*
 * Turns a log event into one line of text stamped in UTC, written straight into the caller's
 * buffer. The prefix with time, level and logger name goes through fmt, and the message goes
 * through the escaping template, which also backs the variant that returns a string.
 */
#include "server/logging/line_format.hpp"

#include <chrono>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace halvane::logging {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Copies ordinary text in whole runs and breaks a run only where something must be escaped. Out
// needs just append(first, last), which std::string and spdlog's buffer both offer.
template <class Out>
void escape_into(std::string_view text, Out& out) {
  const auto put = [&](std::string_view piece) { out.append(piece.data(), piece.data() + piece.size()); };
  const auto hex = [&](std::string_view prefix, unsigned value, int digits) {
    put(prefix);
    // Highest digit first: for value 0x1b with two digits, shift is 4 and then 0, giving "1" and
    // "b".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      const char d = kHex[(value >> shift) & 0xf];
      out.append(&d, &d + 1);
    }
  };
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t taken = 1;
    unsigned code = 0;
    if (c < 0x20 || c == 0x7f) {
      code = c;
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // After a c2 lead the second byte equals the code point: c2 85 is U+0085.
      code = static_cast<unsigned char>(text[i + 1]);  // C1: U+0080 to U+009F
      taken = 2;
    } else if (c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      code = text[i + 2] == '\xa8' ? 0x2028 : 0x2029;
      taken = 3;
    } else {
      // Leaves plain where it is, so this byte joins the pending run.
      continue;
    }
    put(text.substr(plain, i - plain));
    if (code == '\n') {
      put("\\n");
    } else if (code == '\r') {
      put("\\r");
    } else if (code == '\t') {
      put("\\t");
    } else if (taken == 1) {
      hex("\\x", code, 2);
    } else {
      hex("\\u", code, 4);
    }
    // The loop's own ++i adds the last step, so i moves by taken in total.
    i += taken - 1;
    plain = i + 1;
  }
  // When the text ends in an escape, plain equals text.size(), for which substr gives an empty
  // view instead of throwing.
  put(text.substr(plain));
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_into(text, out);
  return out;
}

void append_escaped(std::string_view text, spdlog::memory_buf_t& out) { escape_into(text, out); }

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
    // Five-character labels exist for four severities only, so critical shares the one of err.
    case spdlog::level::err:
    case spdlog::level::critical:
      return "ERROR";
    default:
      return "  OFF";
  }
}

void format_line(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& out) {
  using namespace std::chrono;
  // floor rounds down even before 1970, so us - day is never negative.
  const auto us = floor<microseconds>(msg.time);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  const auto payload = std::string_view(msg.payload.data(), msg.payload.size());
  const auto target = std::string_view(msg.logger_name.data(), msg.logger_name.size());
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: ",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count(), hms.subseconds().count(), level_label(msg.level), target);
  append_escaped(payload, out);
  out.push_back('\n');
}

}  // namespace halvane::logging
