#pragma once
// The changes of push-targets.json, the machines this one pushes to: adding
// one after a live test of its address and pass phrase, and removing one.
// Each is one edit of the file under the push-settings lock, which also
// guards push-receive.json and the outcome records the sender writes; the
// live test runs before the lock, as it is a network call.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "server/push/records.hpp"

namespace halvane::settings_changes {

inline constexpr std::size_t kMaxTargets = 50;
inline constexpr std::size_t kTargetNameChars = 40;
inline constexpr std::string_view kBadKeyText =
    "接收口令是 16 位（形如 B4NW-8TCF-2GHZ-6YEA），在对方机器设置页「接收下发」里看";

// A target as the console's form gives it, untrimmed.
struct TargetForm {
  std::string name;
  std::string url;
  std::string key;
};

struct AddedTarget {
  push::Target target;            // as stored
  quarn_core::json::Value hello;  // the peer's reply to the live test
};

// In this order: the address normalised (its invalid_input refusals), the
// pass phrase normalised to 16 symbols (invalid_input kBadKeyText), the live
// hello ("试连失败：{}" over the sender's whole text, the sender's kind), then
// under the lock: the target stored at the end of the list, replacing the
// one of the same address and keeping its id, the name the typed one, else
// the peer's, else the address; more than kMaxTargets refused (invalid_input
// "最多存 50 台机器"); a failed save is the store's internal error.
[[nodiscard]] quarn_core::Async<quarn_core::Result<AddedTarget>> add_push_target(
    std::filesystem::path data_dir, TargetForm form);

// Removes the target whose id is exactly `id` (not_found "没有这台机器"
// otherwise: a name could mean another machine than the one listed); a
// failed save is the store's internal error with every cause in its message.
// Blocks.
[[nodiscard]] quarn_core::Status delete_push_target(const std::filesystem::path& data_dir,
                                                    std::string_view id);

}  // namespace halvane::settings_changes
