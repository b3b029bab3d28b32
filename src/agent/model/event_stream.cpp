/*
 * Cuts incoming bytes into lines and lines into server-sent events. feed() joins a line split
 * between pieces in partial_, line() collects its fields in name_ and data_, and a blank line
 * makes end_event() pass the event on. finish() has to follow the last feed(), or an event without
 * a closing blank line is lost.
 */
#include "agent/model/event_stream.hpp"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "agent/model/call_limits.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::model {

EventStreamReader::EventStreamReader(const StopFlag* stop, std::size_t max_bytes,
                                     EventHandler on_event)
    : stop_(stop), max_bytes_(max_bytes), on_event_(std::move(on_event)) {}

std::optional<std::string> EventStreamReader::feed(std::string_view bytes) {
  // The piece is compared with the room left and refused whole: with a limit of 100 and 90 bytes
  // read, 10 more pass and 11 fail.
  if (bytes.size() > max_bytes_ - std::min(max_bytes_, total_))
    return fmt::format("回复超过了 {} 的上限", limit_text(max_bytes_));
  total_ += bytes.size();
  while (!bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    if (lf == nullptr) {
      partial_.append(bytes);
      break;
    }
    const std::size_t len = static_cast<const char*>(lf) - bytes.data() + 1;
    std::optional<std::string> failed;
    if (partial_.empty()) {
      failed = line(bytes.substr(0, len));
    } else {
      // line() reads a view of partial_, so the clear must wait until it returns.
      partial_.append(bytes.substr(0, len));
      failed = line(partial_);
      partial_.clear();
    }
    if (failed) return failed;
    bytes.remove_prefix(len);
  }
  return std::nullopt;
}

std::optional<std::string> EventStreamReader::finish() {
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    if (auto failed = line(last)) return failed;
  }
  end_event();
  return std::nullopt;
}

std::optional<std::string> EventStreamReader::line(std::string_view raw) {
  if (stop_ != nullptr && stop_->load()) return std::string("已停止");
  ++lines_;
  // Checked on the joined line, so a character split between two pieces is not mistaken for bad
  // text.
  if (!quarn_core::text::is_valid_utf8(raw))
    return fmt::format("第 {} 行不是有效的 UTF-8 文本", lines_);
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  if (raw.empty()) {
    end_event();
    return std::nullopt;
  }
  if (raw.size() < 5) return std::nullopt;
  if (raw.starts_with("data:")) {
    std::string_view value = raw.substr(5);
    // Only one space belongs to the syntax; further ones are data.
    if (value.starts_with(' ')) value.remove_prefix(1);
    // The flag, not the length of data_, decides: "data:" followed by "data: x" gives "\nx".
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (raw.size() >= 6 && raw.starts_with("event:")) {
    name_ = std::string(quarn_core::text::trim(raw.substr(6)));
  }
  return std::nullopt;
}

// An event name without data is dropped, and does not carry over to the next event.
void EventStreamReader::end_event() {
  if (has_data_) {
    StreamEvent event{std::move(name_), std::move(data_)};
    on_event_(std::move(event));
  }
  name_.clear();
  data_.clear();
  has_data_ = false;
}

}  // namespace quarn_agent::model
