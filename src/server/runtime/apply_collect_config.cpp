#include "server/runtime/apply_collect_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/text/white_space.hpp"
#include "server/app_state.hpp"
#include "server/logging/init.hpp"
#include "server/project/project_change.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/channel_runtime.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "server/text/path_text.hpp"

namespace halvane::runtime {
namespace {

using quarn_core::channel::DatasourceMode;

inline constexpr std::string_view kLegacyChannel = "default_ulto";

using Fingerprints = std::map<std::string, std::string, std::less<>>;

Fingerprints fingerprints(const std::vector<ChannelConfig>& channels) {
  Fingerprints out;
  for (const auto& channel : channels) out.insert_or_assign(channel.id, channel_fingerprint(channel));
  return out;
}

}  // namespace

quarn_core::Error driver_error_text(const DriverError& error) { return error.to_error(); }

std::set<std::string, std::less<>> changed_channel_ids(const CollectConfig& before,
                                                       const CollectConfig& after) {
  const auto old_prints = fingerprints(before.effective_channels());
  const auto new_prints = fingerprints(after.effective_channels());
  std::set<std::string, std::less<>> changed;
  for (const auto& [id, print] : new_prints) {
    const auto old = old_prints.find(id);
    if (old == old_prints.end() || old->second != print) changed.insert(id);
  }
  for (const auto& [id, print] : old_prints) {
    if (!new_prints.contains(id)) changed.insert(id);
  }
  return changed;
}

bool legacy_gateway_changed(const CollectConfig& before, const CollectConfig& after) {
  return before.mode != after.mode || before.ulto_url != after.ulto_url ||
         before.channels.empty() != after.channels.empty();
}

namespace {

// Writes `fresh` as collect.json: alone, or in one commit with `with`. Fails
// when nothing changed on disk. A commit that stands but did not finish
// gives its failure as the value: the files follow at the next settle.
quarn_core::Result<std::optional<quarn_core::Error>> save_settings(
    CollectRuntime& runtime, const std::filesystem::path& data_dir, const CollectConfig& fresh,
    project::ProjectChange with) {
  if (with.empty()) {
    if (auto saved = save_collect_config(data_dir, fresh, runtime.clock); !saved)
      return std::unexpected(std::move(saved.error()));
    return std::nullopt;
  }
  with.encoded.push_back({.path = "collect.json",
                          .text = collect_config_text(fresh),
                          .loads = &collect_config_text_loads});
  auto saved = project::save_project_change(data_dir, with, *runtime.screen_cache, runtime.clock,
                                            runtime.commit_hooks);
  if (saved) return std::nullopt;
  if (saved.error().stands) return std::optional(std::move(saved.error().error));
  // The settings' own words outermost, as when collect.json is written alone.
  return std::unexpected(std::move(saved.error().error)
                             .context(fmt::format("保存采集配置失败：{}",
                                                  text::path_text(collect_config_path(data_dir)))));
}

struct Swapped {
  std::size_t changed = 0;  // channel ids
  std::optional<quarn_core::Error> unfinished;  // as save_settings gives it
};

// Saves `fresh` (with `with`) and puts it in force. Held under one mutex from
// reading the settings in force to the gateway reset, so that the files and
// memory end up holding the same apply and the changed ids are those of the
// settings actually replaced. Blocking: file work inside.
quarn_core::Result<Swapped> swap_in(CollectRuntime& runtime, const std::filesystem::path& data_dir,
                                    const CollectConfig& fresh, project::ProjectChange with) {
  const std::lock_guard serial(runtime.apply_mutex);
  const CollectConfig before = collect_config(runtime);

  // Nothing is touched unless the settings are on disk first; a change that
  // stands on disk is put in force, so memory follows what the next start reads.
  auto saved = save_settings(runtime, data_dir, fresh, std::move(with));
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (runtime.after_collect_save) runtime.after_collect_save();

  *runtime.config.write() = fresh;

  const auto changed = changed_channel_ids(before, fresh);
  const bool legacy_reset = legacy_gateway_changed(before, fresh) || fresh.channels.empty();
  const auto effective = fresh.effective_channels();

  {
    auto status = runtime.channel_status.lock();
    std::erase_if(*status, [&](const auto& entry) {
      const auto& id = entry.first;
      const bool kept = std::ranges::any_of(
          effective, [&](const ChannelConfig& channel) { return channel.id == id; });
      return !kept || changed.contains(id);
    });
  }

  // The table is read before the store lock so that no file work holds it;
  // the generation raised under that lock still makes a running pass drop
  // what it read with the old settings.
  std::vector<std::string> cleared;
  if (!legacy_reset && !changed.empty()) {
    if (auto tags = project::load_tags(data_dir)) {
      const std::string fallback = fresh.default_channel_id();
      for (const auto& tag : *tags) {
        const std::string_view own = quarn_core::text::trim(tag.channel_id);
        if (changed.contains(own.empty() ? std::string_view(fallback) : own)) {
          cleared.push_back(tag.name);
        }
      }
    }
  }

  {
    auto store = runtime.realtime.lock();
    runtime.config_generation.fetch_add(1);
    if (legacy_reset) {
      store->clear_ulto_trends();
    } else if (!cleared.empty()) {
      store->clear_tags(cleared);
    }
  }

  if (legacy_reset || changed.contains(kLegacyChannel)) *runtime.gateway.lock() = std::nullopt;
  return Swapped{.changed = changed.size(), .unfinished = std::move(*saved)};
}

}  // namespace

quarn_core::Async<quarn_core::Result<CollectConfig>> apply_collect_config(
    CollectRuntime& runtime, const std::filesystem::path& data_dir, CollectConfig settings,
    project::ProjectChange with) {
  auto normal = std::move(settings).normalized();
  if (!normal) co_return std::unexpected(driver_error_text(normal.error()));
  const CollectConfig& fresh = *normal;

  auto swapped = co_await quarn_core::run_blocking([&runtime, &data_dir, &fresh, &with] {
    return swap_in(runtime, data_dir, fresh, std::move(with));
  });
  if (!swapped) co_return std::unexpected(std::move(swapped.error()));

  logging::logger("halvane::runtime")
      .info("数据源配置已增量更新：mode={}, channels={}, changed={}",
            fresh.mode == DatasourceMode::sim ? "Sim" : "Ulto", fresh.effective_channels().size(),
            swapped->changed);

  co_await collect_now(runtime);
  notify_config_changed(runtime);
  if (swapped->unfinished) co_return std::unexpected(std::move(*swapped->unfinished));
  co_return std::move(*normal);
}

quarn_core::Async<quarn_core::Result<CollectConfig>> apply_collect_config(
    const AppState& state, CollectConfig settings, project::ProjectChange with) {
  return apply_collect_config(*state.runtime, state.data_dir, std::move(settings), std::move(with));
}

// Not a coroutine: the empty change is moved into the frame at the call, never
// a braced temporary inside a co_await, which GCC 12 destroys twice.
quarn_core::Async<quarn_core::Result<CollectConfig>> apply_collect_config(const AppState& state,
                                                                          CollectConfig settings) {
  return apply_collect_config(state, std::move(settings), project::ProjectChange{});
}

}  // namespace halvane::runtime
