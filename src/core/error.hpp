#pragma once
// The error value every fallible operation returns: an outermost message, the
// chain of causes beneath it, outermost first, and the kind of the failure.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_core {

// What a caller may be told about a failure, set where the error is made. The
// server answers each kind with one status; nothing else is read from an error
// to choose a status.
enum class ErrorKind {
  internal,       // a failure of the system itself: loading, saving, computing
  invalid_input,  // the request or the data given is refused
  forbidden,      // not allowed to this caller or in this run mode
  not_found,      // what the request names does not exist
  conflict,       // clashes with what exists: a duplicate id, a delete still referenced
  gone,           // existed once and is no longer valid: an expired change plan
  too_large,      // over a size limit
  unavailable,    // a facility or an outside party cannot serve it now
  unauthenticated,  // the caller did not prove who it is: a missing or wrong signature
  rate_limited,     // refused for a while after repeated failures of this caller
  upstream,         // the party this server called failed: a peer, a plugin process, a registry
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(ErrorKind kind, std::string message) : kind_(kind) { chain_.push_back(std::move(message)); }

  // Wraps this error under a new outermost message ("读取配置文件失败：{}" style
  // messages are built by the caller; this only records the layer). The kind
  // stays the cause's unless a new one is given.
  [[nodiscard]] Error context(std::string message) &&;
  [[nodiscard]] Error context(std::string message) const&;
  [[nodiscard]] Error context(ErrorKind kind, std::string message) &&;
  [[nodiscard]] Error context(ErrorKind kind, std::string message) const&;

  [[nodiscard]] ErrorKind kind() const { return kind_; }

  // The list a refusal gives beside its message (every problem of a form,
  // the first being the message itself); the error reply writes it under
  // `details`. Layers added later keep it.
  [[nodiscard]] Error with_details(std::vector<std::string> details) &&;
  [[nodiscard]] const std::optional<std::vector<std::string>>& details() const { return details_; }

  [[nodiscard]] const std::string& message() const;
  // Causes below the outermost message, nearest first.
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

  // The message and every cause joined by ": " (log lines, JSON error bodies
  // that want the whole chain).
  [[nodiscard]] std::string joined() const;
  // The same failure with joined() as its one message, kind and details kept:
  // for replies that show every cause where only the message is shown.
  [[nodiscard]] Error flattened() const;
  // The program entry's failure report, without the leading "Error: ":
  // the message, then a blank line, "Caused by:" and the causes indented by
  // four blanks, numbered from 0 when there are two or more; ends with a line feed.
  [[nodiscard]] std::string report() const;

 private:
  std::vector<std::string> chain_;  // outermost first
  ErrorKind kind_ = ErrorKind::internal;
  std::optional<std::vector<std::string>> details_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// An internal failure.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

// An invalid_input refusal of every message in `messages` (not empty): the
// first is the message, all of them the details.
[[nodiscard]] Error refusal(std::vector<std::string> messages);

// Adds context to the error of a failed result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(message)));
  return r;
}

}  // namespace quarn_core
