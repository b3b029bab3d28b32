#pragma once
// The reader of a server-sent event stream, fed the body piece by piece as it
// arrives. A line may be split anywhere, also inside a UTF-8 sequence; each
// finished event goes to the handler at once, so nothing but the line being
// read and the event being built is kept.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/model/call_types.hpp"

namespace quarn_agent::model {

class EventStreamReader {
 public:
  using EventHandler = std::function<void(StreamEvent&& event)>;

  // `stop` is read before each line; `max_bytes` bounds the whole stream.
  EventStreamReader(const StopFlag* stop, std::size_t max_bytes, EventHandler on_event);

  // The description of the failure (for "读返回时断了：{}"), or none.
  [[nodiscard]] std::optional<std::string> feed(std::string_view bytes);
  // The body ended: the last line and the pending event are handled.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  std::optional<std::string> line(std::string_view raw);
  void end_event();

  const StopFlag* stop_;
  std::size_t max_bytes_;
  EventHandler on_event_;
  std::size_t total_ = 0;
  std::size_t lines_ = 0;
  std::string partial_;  // a line whose line feed has not come yet
  std::string name_;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace quarn_agent::model
