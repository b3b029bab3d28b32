/*
 * Stores a push target once its machine has answered, and removes targets by ID. Adding goes from
 * cheap to costly: address and pass phrase are normalised, the peer is greeted over the network,
 * and only then is the file edited on the blocking pool. The peer's reply serves twice, as a
 * source for the name and as part of the answer. The address decides whether an addition replaces
 * an entry, while deletion goes by ID alone.
 */
#include "server/settings_changes/push_targets.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/fs/edit_record_file.hpp"
#include "core/hash/sha256.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/os/random_bytes.hpp"
#include "server/push/primitives.hpp"
#include "server/push/sender.hpp"
#include "server/push/settings.hpp"

namespace halvane::settings_changes {
namespace {

using quarn_core::Error;
using quarn_core::ErrorKind;
namespace fs = quarn_core::fs;
using Targets = std::vector<push::Target>;

// 8 lower-case hexadecimal characters; from the clocks and the process id
// when the random source fails, since an id only has to be unlikely to repeat.
std::string new_target_id() {
  std::array<unsigned char, 4> bytes{};
  if (os::os_random_bytes(std::span<unsigned char>(bytes)))
    return push::hex_lower(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Two clocks and the process ID make the seed differ between calls and between processes.
  const std::string seed =
      fmt::format("{}-{}-{}", std::chrono::steady_clock::now().time_since_epoch().count(),
                  std::chrono::system_clock::now().time_since_epoch().count(), ::getpid());
  const auto digest = quarn_core::hash::sha256(seed);
  // Four bytes of the digest give the same 8 characters as the random path.
  return push::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 4));
}

// The name a new target is stored under: the typed one, else the peer's.
std::string name_source(std::string_view typed, const quarn_core::json::Value& hello) {
  // Returned untrimmed; store_target does the trimming and cutting for both sources.
  if (!quarn_core::text::trim(typed).empty()) return std::string(typed);
  // A reply that is not an object, or whose name is missing or not a string, gives an empty name,
  // and store_target then uses the address.
  if (const auto* reply = hello.if_object())
    if (const auto* name = reply->find("name"); name && name->is_string()) return name->as_string();
  return {};
}

quarn_core::Result<push::Target> store_target(const std::filesystem::path& data_dir,
                                              const std::string& url, const std::string& key,
                                              const std::string& named) {
  std::optional<push::Target> stored;
  auto edited = fs::edit_record_file(
      push::targets_file(data_dir), [&](Targets& targets) -> quarn_core::Result<fs::Edit> {
        // Trimmed before cutting, so leading blanks do not use up the 40 characters. The address
        // that stands in for an empty name is not cut.
        std::string name(
            quarn_core::text::cut_chars(quarn_core::text::trim(named), kTargetNameChars));
        const auto same = std::ranges::find(targets, url, &push::Target::url);
        // The ID is copied out now because the erase below invalidates `same`. Keeping it lets a
        // client that knows the target by ID still find it after its key or name was changed.
        std::string id = same != targets.end() ? same->id : new_target_id();
        if (name.empty()) name = url;
        // Only the ID survives a replacement: the adding time is new and the last outcome starts
        // empty.
        push::Target target{.id = std::move(id),
                            .name = std::move(name),
                            .url = url,
                            .key = key,
                            .added_at = push::now_text(),
                            .last = std::nullopt};
        std::erase_if(targets, [&](const push::Target& t) { return t.url == url; });
        // Counted after the old entry is gone, so a full list still accepts a change to one of its
        // own targets: with 50 stored, a known address leaves 49 and passes, while a new one finds
        // 50 and is refused.
        if (targets.size() >= kMaxTargets)
          return quarn_core::fail(ErrorKind::invalid_input,
                                  fmt::format("最多存 {} 台机器", kMaxTargets));
        targets.push_back(target);
        stored = std::move(target);
        return fs::Edit::write;
      });
  if (!edited) return std::unexpected(std::move(edited.error()));
  // Set whenever the edit succeeds, since the callback fills it just before answering write.
  return std::move(*stored);
}

}  // namespace

quarn_core::Async<quarn_core::Result<AddedTarget>> add_push_target(std::filesystem::path data_dir,
                                                                   TargetForm form) {
  auto url = push::normalize_peer_url(form.url);
  if (!url) co_return std::unexpected(std::move(url.error()));
  std::string key = push::normalize_receive_key(form.key);
  // Normalising a key reports no error of its own, so the length is what tells a malformed one.
  if (key.size() != push::kKeyLength)
    co_return quarn_core::fail(ErrorKind::invalid_input, std::string(kBadKeyText));

  const auto tried = [](const Error& error) {
    return std::unexpected(Error(error.kind(), fmt::format("试连失败：{}", error.joined())));
  };
  const auto& client = push::peer_client();
  // A client that could not be set up is reported with the same prefix as a failed greeting.
  if (!client) co_return tried(client.error());
  auto greeted = co_await push::hello(*client, *url, key);
  if (!greeted) co_return tried(greeted.error());

  const std::string named = name_source(form.name, greeted->body);
  // The captured references stay valid because the coroutine, which owns these values, waits here
  // until the edit is finished.
  auto stored =
      co_await quarn_core::run_blocking([&] { return store_target(data_dir, *url, key, named); });
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return AddedTarget{.target = std::move(*stored), .hello = std::move(greeted->body)};
}

quarn_core::Status delete_push_target(const std::filesystem::path& data_dir, std::string_view id) {
  auto edited = fs::edit_record_file(
      push::targets_file(data_dir), [&](Targets& targets) -> quarn_core::Result<fs::Edit> {
        // Removing nothing is an error rather than an empty success, so an unknown ID does not
        // lead to a write.
        if (std::erase_if(targets, [&](const push::Target& t) { return t.id == id; }) == 0)
          return quarn_core::fail(ErrorKind::not_found, "没有这台机器");
        return fs::Edit::write;
      });
  if (!edited) return std::unexpected(edited.error().flattened());
  return {};
}

}  // namespace halvane::settings_changes
