/*
 * Answers where the program file lies: from the newest override if one is in force, else from the
 * operating system. Overrides form a stack through previous_, its top held in a function static
 * and guarded by one mutex. They must be destroyed in the reverse order of their making, because
 * the destructor pops whatever is on top.
 */
#include "platform/exe_path.hpp"

#include <mutex>
#include <optional>
#include <utility>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cerrno>
#include <string>
#endif

namespace quarn_platform {

struct ExePathOverride::Saved {
  ExePath path;
};

namespace {

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}

// The override in force; null when none.
ExePathOverride::Saved*& current_override() {
  static ExePathOverride::Saved* current = nullptr;
  return current;
}

ExePath system_exe_path() {
  std::error_code ec;
#if defined(__APPLE__)
  std::uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0)
    return std::unexpected(std::error_code(ENAMETOOLONG, std::generic_category()));
  // Cuts the string at the first NUL, so the terminator does not become part of the path.
  raw.resize(raw.find('\0') == std::string::npos ? raw.size() : raw.find('\0'));
  std::filesystem::path p = std::filesystem::canonical(raw, ec);
#else
  std::filesystem::path p = std::filesystem::canonical("/proc/self/exe", ec);
#endif
  if (ec) return std::unexpected(ec);
  return p;
}

}  // namespace

ExePath exe_path() {
  {
    // The path is copied out under the lock; the system query below runs without it.
    const std::lock_guard lock(override_mutex());
    if (const auto* saved = current_override()) return saved->path;
  }
  return system_exe_path();
}

ExePathOverride::ExePathOverride(ExePath path) {
  auto* mine = new Saved{std::move(path)};
  const std::lock_guard lock(override_mutex());
  previous_ = current_override();
  current_override() = mine;
}

ExePathOverride::~ExePathOverride() {
  Saved* mine = nullptr;
  {
    const std::lock_guard lock(override_mutex());
    mine = current_override();
    current_override() = previous_;
  }
  delete mine;
}

}  // namespace quarn_platform
