#pragma once
// A trial run of a plugin folder that is not installed: validation, an
// isolated start (a temporary state folder, a log in memory, no record), the
// handshake, optionally one sample call, then the stop. It reads only the
// host's environment: nothing of the installed plugins changes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/async/async.hpp"
#include "core/json/value.hpp"
#include "plugins/host/host_env.hpp"
#include "plugins/store/folder_check.hpp"

namespace quarn_plugins::host {

inline constexpr std::chrono::seconds kTryCallLimit{10};
inline constexpr std::chrono::seconds kTryExitWait{3};
inline constexpr std::chrono::milliseconds kTryLogPause{50};
inline constexpr std::size_t kTryTailLines = 60;

struct TryStep {
  std::string step;
  bool ok = false;
  std::uint64_t ms = 0;
  std::string detail;
};

struct TryReport {
  bool ok = false;
  store::DirReport validation;
  std::vector<TryStep> steps;
  quarn_core::json::Value server_info;  // null unless the handshake passed
  std::vector<quarn_core::json::Value> tools;  // kept by the tool filter
  std::vector<std::string> tool_warnings;
  std::optional<quarn_core::json::Value> call_result;  // capped
  std::vector<std::string> stderr_tail;

  // Keys sorted; `call_result` only when present.
  [[nodiscard]] quarn_core::json::Value to_json() const;
};

// Never fails: every problem is a failed step or a validation error.
// `arguments` other than an object are sent as {}.
[[nodiscard]] quarn_core::Async<TryReport> try_run(const HostEnv& host_env,
                                                   std::filesystem::path folder,
                                                   std::optional<std::string> tool,
                                                   quarn_core::json::Value arguments);

}  // namespace quarn_plugins::host
