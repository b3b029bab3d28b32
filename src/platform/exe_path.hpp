#pragma once
// Where the running program file lies, as the system reports it.

#include <expected>
#include <filesystem>
#include <system_error>

namespace quarn_platform {

using ExePath = std::expected<std::filesystem::path, std::error_code>;

// The running executable, canonical; while an ExePathOverride lives, its path.
[[nodiscard]] ExePath exe_path();

// Puts another answer of exe_path in place (a program folder of a test's own,
// or a failure, as on a system that cannot tell) until destroyed; the previous
// answer comes back then, so overrides nest.
class ExePathOverride {
 public:
  explicit ExePathOverride(ExePath path);
  ~ExePathOverride();
  ExePathOverride(const ExePathOverride&) = delete;
  ExePathOverride& operator=(const ExePathOverride&) = delete;

  struct Saved;

 private:
  Saved* previous_;
};

}  // namespace quarn_platform
