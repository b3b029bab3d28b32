/*
 * Saves a unit's status tag and value map in its screen document and lists what units are bound
 * to. A bind normalises the map, then checks the tag and saves the screen in one blocking task
 * under the project lock. It then releases the lock, runs a collection pass, reloads the screens
 * and finds the unit again by its key. The pass comes before the reload because the current status
 * is read from the realtime store, not from the document.
 */
#include "server/changes/device_status_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/record/write.hpp"
#include "core/screen/device_status.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/app_state.hpp"
#include "server/changes/refresh.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::changes {
namespace {

using quarn_core::Result;
using quarn_core::screen::Screen;
using quarn_core::screen::Unit;
using StatusMap = std::map<std::string, std::string>;

// Screen "s1" and unit "u2" give "s1/u2". bind_device_status finds its answer by comparing this
// text with the listed bindings, so both sides have to build it here.
std::string device_key(std::string_view screen_id, std::string_view unit_id) {
  return fmt::format("{}/{}", screen_id, unit_id);
}

// Used in the refusal text, so the choices offered there follow kDeviceStatuses when a status is
// added.
std::string status_word_list() {
  std::string out;
  for (auto s : quarn_core::screen::kDeviceStatuses) {
    if (!out.empty()) out += '/';
    out += quarn_core::screen::status_word(s);
  }
  return out;
}

// std::unexpected converts to a result of any value type, so the map check and the unit check can
// both return this.
std::unexpected<quarn_core::Error> refused(std::string message) {
  return std::unexpected(quarn_core::refusal({std::move(message)}));
}

// The received map walked in key order: blank keys dropped, keys and words
// trimmed, words lower-cased; a later key trimming to the same text wins.
Result<StatusMap> normalize_status_map(const StatusMap& received) {
  StatusMap out;
  for (const auto& [raw_key, raw_word] : received) {
    std::string key(quarn_core::text::trim(raw_key));
    // Skipped before the word is looked at, so a blank key with an unknown word is not refused.
    if (key.empty()) continue;
    // Counted in characters, not bytes: 32 Chinese characters pass although they take 96 bytes in
    // UTF-8.
    if (quarn_core::text::count_chars(key) > kStatusKeyChars)
      return refused(fmt::format("状态值「{}」太长（最多 32 个字符）", key));
    std::string word = quarn_core::text::to_ascii_lower(quarn_core::text::trim(raw_word));
    if (!quarn_core::screen::device_status_of(word))
      return refused(fmt::format("状态值「{}」对应的「{}」不是有效设备状态，可选：{}", key, word,
                                 status_word_list()));
    // Keys " 1" and "1" both become "1"; the space sorts first, so the word of "1" is the one
    // kept.
    out.insert_or_assign(std::move(key), std::move(word));
  }
  // Counted after trimming and merging: 33 received entries, two of which trim to the same key,
  // leave 32 and pass.
  if (out.size() > kStatusMapEntries) return refused("值映射最多 32 项");
  return out;
}

// The tag table, the screen, the unit and the save, under the project lock.
// Blocking.
quarn_core::Status bind_unit(const AppState& state, const BindDeviceStatus& request,
                             const std::optional<std::string>& tag, StatusMap map) {
  if (tag) {
    auto tags = project::load_tags(state.data_dir);
    // A tag table that cannot be loaded counts as not holding the tag, so the bind is refused.
    // Unbinding does not touch the table.
    const bool known =
        tags && std::ranges::any_of(*tags, [&](const auto& t) { return t.name == *tag; });
    if (!known) return refused(fmt::format("运行状态点「{}」不在点表中，请先在点表页创建", *tag));
  }
  // The whole document is loaded, edited and saved again, which is why the caller must hold the
  // project lock: another edit in between would be overwritten.
  auto loaded = project::load_screen(state.data_dir, request.screen_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  Screen& screen = *loaded;
  const auto unit = std::ranges::find(screen.units, request.unit_id, &Unit::id);
  if (unit == screen.units.end())
    return quarn_core::fail(
        quarn_core::ErrorKind::not_found,
        fmt::format("画面「{}」里找不到设备：{}", request.screen_id, request.unit_id));
  // `unit` points into the loaded screen, so these assignments change the document saved below.
  unit->status_tag = tag;
  unit->status_map = tag ? std::move(map) : StatusMap{};
  auto saved = project::save_screen_keep_path(state.data_dir, screen, *state.screen_summaries,
                                               state.runtime->clock);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

}  // namespace

std::vector<DeviceStatusBinding> device_status_bindings(runtime::CollectRuntime& runtime,
                                                        const std::vector<Screen>& screens) {
  std::vector<DeviceStatusBinding> out;
  for (const Screen& screen : screens) {
    for (const Unit& unit : screen.units) {
      DeviceStatusBinding b{.key = device_key(screen.id, unit.id),
                            .unit_id = unit.id,
                            .name = unit.name,
                            .screen_id = screen.id,
                            .screen_title = screen.title,
                            .configured_status = unit.status,
                            .current_status = unit.status,
                            .status_tag = unit.status_tag,
                            .status_map = unit.status_map};
      {
        // The stored snapshot is looked at in place; only the word is copied.
        const auto store = runtime.realtime.lock();
        if (const auto* snapshot = store->find_snapshot(screen.id)) {
          if (const auto it = snapshot->units.find(unit.id); it != snapshot->units.end())
            b.current_status = it->second.status;
        }
      }
      // The store's lock ended with the block above. As it is taken anew for each unit, a pass
      // running meanwhile can give units of one list statuses from different snapshots.
      out.push_back(std::move(b));
    }
  }
  return out;
}

std::string device_status_json(const DeviceStatusBinding& binding) {
  return quarn_core::record::to_compact(binding);
}

quarn_core::Async<Result<DeviceStatusBinding>> bind_device_status(const AppState& state,
                                                                  BindDeviceStatus request) {
  {
    // The enclosing braces end the lock before the collection pass; the early returns inside
    // release it as well.
    auto guard = co_await state.project_lock->lock();
    std::optional<std::string> tag;
    if (request.status_tag) {
      std::string t(quarn_core::text::trim(*request.status_tag));
      if (!t.empty()) tag = std::move(t);
    }
    auto map = normalize_status_map(request.status_map);
    if (!map) co_return std::unexpected(std::move(map.error()));
    // The lambda may capture by reference because the coroutine, which owns these objects, stays
    // suspended until the task is done.
    auto bound = co_await quarn_core::run_blocking(
        [&] { return bind_unit(state, request, tag, std::move(*map)); });
    if (!bound) co_return std::unexpected(std::move(bound.error()));
  }
  // The pass runs without the project lock, so other edits go on meanwhile.
  co_await state.refresh->collect_now();
  const std::string key = device_key(request.screen_id, request.unit_id);
  runtime::CollectRuntime& rt = *state.runtime;
  co_return co_await quarn_core::run_blocking([&]() -> Result<DeviceStatusBinding> {
    std::vector<Screen> screens;
    // A failed load leaves the list empty and so ends in the same not_found as a unit that another
    // edit removed during the pass. The binding has been saved by then in either case.
    if (auto loaded = project::load_all_screens(state.data_dir)) screens = std::move(*loaded);
    for (DeviceStatusBinding& b : device_status_bindings(rt, screens))
      if (b.key == key) return std::move(b);
    return quarn_core::fail(quarn_core::ErrorKind::not_found, "保存后找不到设备");
  });
}

}  // namespace halvane::changes
