#include "server/alarms_api/device_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "core/async/run_blocking.hpp"
#include "core/record/write.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/api/extract/json_body.hpp"
#include "server/app_state.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/async_semaphore.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::alarms_api {
namespace {

using quarn_core::screen::Screen;
using quarn_core::screen::Unit;

constexpr std::array<std::string_view, 7> kStatusWords = {"run",   "stop",       "standby", "fault",
                                                          "maint", "changeover", "offline"};
constexpr std::string_view kStatusWordList = "run/stop/standby/fault/maint/changeover/offline";
constexpr std::string_view kNoMessages = "报警规则参数校验失败";

std::string device_key(std::string_view screen_id, std::string_view unit_id) {
  return fmt::format("{}/{}", screen_id, unit_id);
}

http::Response refusal(std::string message) { return rule_validation_error({std::move(message)}); }

// The received map walked in key order: blank keys dropped, keys and words
// trimmed, words lower-cased; a later key trimming to the same text wins.
std::variant<std::map<std::string, std::string>, std::string> normalize_status_map(
    const std::map<std::string, std::string>& received) {
  std::map<std::string, std::string> out;
  for (const auto& [raw_key, raw_word] : received) {
    std::string key(quarn_core::text::trim(raw_key));
    if (key.empty()) continue;
    if (quarn_core::text::count_chars(key) > kStatusKeyChars)
      return fmt::format("状态值「{}」太长（最多 32 个字符）", key);
    std::string word = quarn_core::text::to_ascii_lower(quarn_core::text::trim(raw_word));
    if (std::ranges::find(kStatusWords, word) == kStatusWords.end())
      return fmt::format("状态值「{}」对应的「{}」不是有效设备状态，可选：{}", key, word,
                         kStatusWordList);
    out.insert_or_assign(std::move(key), std::move(word));
  }
  return out;
}

// Steps 4 to 8 of the binding, under the project lock: the tag table, the
// screen, the unit and the save. Blocking.
std::optional<http::Response> bind_unit(const AppState& state, std::string_view screen_id,
                                        std::string_view unit_id,
                                        const std::optional<std::string>& tag,
                                        std::map<std::string, std::string> map) {
  if (tag) {
    auto tags = project::load_tags(state.data_dir);
    const bool known =
        tags && std::ranges::any_of(*tags, [&](const auto& t) { return t.name == *tag; });
    if (!known) return refusal(fmt::format("运行状态点「{}」不在点表中，请先在点表页创建", *tag));
  }
  auto loaded = project::load_screen(state.data_dir, screen_id);
  if (!loaded) return http::error_reply(loaded.error());
  Screen& screen = *loaded;
  const auto unit = std::ranges::find(screen.units, unit_id, &Unit::id);
  if (unit == screen.units.end())
    return http::error_reply(404, fmt::format("画面「{}」里找不到设备：{}", screen_id, unit_id));
  unit->status_tag = tag;
  unit->status_map = tag ? std::move(map) : std::map<std::string, std::string>{};
  auto saved = project::save_screen_keep_path(state.data_dir, screen, state.runtime->clock);
  if (!saved) return http::error_reply(500, saved.error().message());
  return std::nullopt;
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
      out.push_back(std::move(b));
    }
  }
  return out;
}

std::string device_status_json(const DeviceStatusBinding& binding) {
  return quarn_core::record::to_compact(binding);
}

http::Response rule_validation_error(std::vector<std::string> messages) {
  std::string first = messages.empty() ? std::string(kNoMessages) : messages.front();
  return http::error_reply(400, std::move(first), std::move(messages));
}

quarn_core::Async<http::Response> list_devices(const AppState& state, http::Request& /*request*/) {
  runtime::CollectRuntime& rt = *state.runtime;
  auto list = co_await quarn_core::run_blocking([&]() -> quarn_core::Result<DeviceList> {
    auto screens = project::load_all_screens(state.data_dir);
    if (!screens) return std::unexpected(std::move(screens.error()));
    DeviceList out;
    for (const DeviceStatusBinding& b : device_status_bindings(rt, *screens))
      out.devices.push_back(quarn_core::record::to_value(b));
    return out;
  });
  if (!list) co_return http::error_reply(500, list.error().message());
  co_return http::typed_reply(*list);
}

quarn_core::Async<http::Response> set_device_status(const AppState& state, http::Request& request) {
  const std::string screen_id(request.param("screen_id").value_or(""));
  const std::string unit_id(request.param("unit_id").value_or(""));
  auto body = co_await api::extract_json<StatusBindingReq>(request);
  if (!body) co_return std::move(body.error());
  runtime::CollectRuntime& rt = *state.runtime;
  {
    auto guard = co_await state.project_lock->lock();
    std::optional<std::string> tag;
    if (body->status_tag) {
      std::string t(quarn_core::text::trim(*body->status_tag));
      if (!t.empty()) tag = std::move(t);
    }
    // A map sent without a tag is checked all the same, then dropped.
    auto map = normalize_status_map(body->status_map);
    if (auto* message = std::get_if<std::string>(&map)) co_return refusal(std::move(*message));
    auto& entries = std::get<std::map<std::string, std::string>>(map);
    if (entries.size() > kStatusMapEntries) co_return refusal("值映射最多 32 项");
    if (auto refused = co_await quarn_core::run_blocking(
            [&] { return bind_unit(state, screen_id, unit_id, tag, std::move(entries)); }))
      co_return std::move(*refused);
  }
  // The pass runs without the project lock, so other edits go on meanwhile.
  co_await runtime::collect_now(rt);
  const std::string key = device_key(screen_id, unit_id);
  auto binding = co_await quarn_core::run_blocking([&]() -> std::optional<DeviceStatusBinding> {
    std::vector<Screen> screens;
    if (auto loaded = project::load_all_screens(state.data_dir)) screens = std::move(*loaded);
    for (DeviceStatusBinding& b : device_status_bindings(rt, screens))
      if (b.key == key) return std::move(b);
    return std::nullopt;
  });
  if (!binding) co_return http::error_reply(404, "保存后找不到设备");
  co_return http::typed_reply(*binding);
}

}  // namespace halvane::alarms_api
