#pragma once
// The error value every fallible operation returns: an outermost message and
// the chain of causes beneath it, outermost first.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error under a new outermost message ("读取配置文件失败：{}" style
  // messages are built by the caller; this only records the layer).
  [[nodiscard]] Error context(std::string message) &&;
  [[nodiscard]] Error context(std::string message) const&;

  [[nodiscard]] const std::string& message() const;
  // Causes below the outermost message, nearest first.
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

  // The message and every cause joined by ": " (log lines, JSON error bodies
  // that want the whole chain).
  [[nodiscard]] std::string joined() const;
  // The program entry's failure report, without the leading "Error: ":
  // the message, then a blank line, "Caused by:" and the causes indented by
  // four blanks, numbered from 0 when there are two or more; ends with a line feed.
  [[nodiscard]] std::string report() const;

 private:
  std::vector<std::string> chain_;  // outermost first
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Adds context to the error of a failed result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(message)));
  return r;
}

}  // namespace quarn_core
