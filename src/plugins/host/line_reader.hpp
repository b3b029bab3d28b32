#pragma once
// Lines read from a plugin's pipe under a cap. Bytes come through one fixed
// read buffer; once a line would pass the cap, what was collected is dropped
// and the rest of the line only counted, so a reader never holds more than
// the cap plus one buffer, however long the line.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_plugins::host {

inline constexpr std::size_t kPipeReadBuffer = 8192;
inline constexpr std::size_t kStdoutLineCap = 4'194'304;
inline constexpr std::size_t kStderrLineCap = 16'384;

struct PipeEnded {};
struct PipeLine {
  std::string bytes;  // without the LF; a CR before it stays
};
struct PipeLineTooLong {
  std::size_t length;  // in bytes, without the LF
};
using PipeRead = std::variant<PipeEnded, PipeLine, PipeLineTooLong>;

// Assembles one line at a time from the bytes it is given.
class CappedLine {
 public:
  explicit CappedLine(std::size_t cap) : cap_(cap) {}

  // Takes bytes up to and including the first LF and says how many it took;
  // complete() once it took an LF.
  std::size_t take(std::string_view bytes);
  [[nodiscard]] bool complete() const { return complete_; }
  // The completed line (or the tail at the end of the stream, when one was
  // begun); the next line starts empty.
  [[nodiscard]] PipeRead finish();

 private:
  std::size_t cap_;
  std::string kept_;
  std::size_t length_ = 0;
  bool complete_ = false;
};

}  // namespace quarn_plugins::host
