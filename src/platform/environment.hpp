#pragma once
// The program's view of its environment variables. Production code reads the
// process environment; tests hand in a table.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_platform {

class Environment {
 public:
  // Returns the raw bytes of a variable, or nothing when it is unset.
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

  explicit Environment(Lookup lookup) : lookup_(std::move(lookup)) {}
  // The process environment, read at each call.
  static Environment process();
  static Environment of(std::map<std::string, std::string> vars);

  // The value as stored, any bytes.
  [[nodiscard]] std::optional<std::string> raw(const std::string& name) const {
    return lookup_(name);
  }
  // The value as text trimmed of Unicode white space; unset, invalid UTF-8 and
  // empty after trimming all count as unset.
  [[nodiscard]] std::optional<std::string> text(const std::string& name) const;

 private:
  Lookup lookup_;
};

}  // namespace quarn_platform
