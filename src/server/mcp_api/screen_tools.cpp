/*
 * Answers questions about screens without changing them: it searches the built-in symbols, lists
 * the stored screens, returns one screen with its checks, and checks a stored screen or a draft.
 * Each tool reads its arguments, does its file work in a blocking-pool job and wraps the outcome
 * as a tool result. A failed load travels as a ready-made error result inside a variant, so the
 * coroutine hands it on as it is. The screen tools share the topology check, while geometry and
 * symbols are worked out only for a single screen.
 */
#include "server/mcp_api/screen_tools.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/async/run_blocking.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "core/text/unicode_case.hpp"
#include "core/text/white_space.hpp"
#include "design/layout/compute_layout.hpp"
#include "design/symbols/gallery.hpp"
#include "design/symbols/symbols.hpp"
#include "design/topology/check_topology.hpp"
#include "server/app_state.hpp"
#include "server/mcp_api/tool_args.hpp"
#include "server/mcp_api/tool_error.hpp"
#include "server/plugins_api/tool_result.hpp"
#include "server/project/screens.hpp"
#include "server/project/symbol_misses.hpp"
#include "server/runtime/screen_snapshot.hpp"

namespace halvane::mcp_api {

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using quarn_core::Async;
using quarn_core::screen::Screen;

// The false flag marks the result as a success, so a screen with problems still goes out through
// here; failures take tool_error instead.
json::Value screen_result(json::Object result) {
  return plugins_api::tool_result(std::move(result), false);
}

// What the three checks make of one screen.
struct Checked {
  quarn_design::topology::TopologyReport topology;
  quarn_design::layout::GeometryCheck geometry;
  quarn_design::symbols::SymbolMap symbols;
};

// Needs nothing but the screen, so a stored screen and an unsaved draft are judged alike. The
// layout is computed in full, but only its geometry verdict is kept.
Checked check(const Screen& screen) {
  Checked out;
  out.topology = quarn_design::topology::check_topology(screen);
  out.geometry = quarn_design::layout::compute_layout(screen).geometry;
  out.symbols = quarn_design::symbols::resolve_screen_symbols(screen);
  return out;
}

// Runs the topology check for every row, so the cost of a list grows with the number and size of
// the screens. Geometry and symbols are left to the single-screen tools.
json::Value screen_row(const Screen& screen) {
  const quarn_core::screen::ScreenSummary summary = screen.summary();
  const quarn_design::topology::TopologyReport topology =
      quarn_design::topology::check_topology(screen);
  return json::Object{
      {"archetype", summary.archetype},
      {"bound_point_count", screen.bound_point_count()},
      {"id", summary.id},
      {"point_count", summary.point_count},
      {"subtitle", summary.subtitle},
      {"theme", summary.theme},
      {"title", summary.title},
      {"topology_ok", topology.ok},
      {"topology_score", static_cast<std::uint64_t>(topology.score)},
      {"unit_count", summary.unit_count},
  };
}

// A loaded screen, or the failed tool result; `shown` is the id the
// not-found message quotes.
using LoadedScreen = std::variant<Screen, json::Value>;

// The two ids differ when the caller typed spaces: check_tool loads " P1 " as "P1", yet the
// not-found message quotes the id as it was given.
LoadedScreen load(const AppState& state, std::string_view id, std::string_view shown) {
  auto loaded = project::load_screen(state.data_dir, id);
  if (loaded) return std::move(*loaded);
  if (loaded.error().kind() == quarn_core::ErrorKind::not_found)
    return tool_error(project::screen_not_found(shown).message());
  return tool_error(fmt::format("读取画面失败：{}", long_error(loaded.error())));
}

}  // namespace

Async<json::Value> gallery_tool(const AppState& state, json::Value arguments, bool /*local*/) {
  // A missing query becomes the empty string, and the lowering makes the search text independent
  // of the case the caller typed.
  const std::string query = quarn_core::text::unicode_lower(arg_trimmed(arguments, "query").value_or(""));
  std::optional<std::string> kind = arg_trimmed(arguments, "kind");
  // A kind of only spaces is trimmed to nothing and then dropped, so it filters like a kind that
  // was never given.
  if (kind && kind->empty()) kind.reset();
  const bool with_misses = arg_unless_false(arguments, "include_misses");

  const auto index = quarn_design::symbols::symbol_index();
  json::Array items = quarn_design::symbols::gallery_items(
      index, query, kind ? std::optional<std::string_view>(*kind) : std::nullopt);
  // The match count has to be read here, before the items are moved into the result below.
  json::Object result{
      {"matched_count", static_cast<std::uint64_t>(items.size())},
      {"total_builtin", static_cast<std::uint64_t>(index.size())},
  };
  result.insert_or_assign("items", std::move(items));
  if (with_misses) {
    const auto misses = co_await quarn_core::run_blocking(
        [&] { return project::load_symbol_misses(state.data_dir); });
    result.insert_or_assign("missed_count", static_cast<std::uint64_t>(misses.size()));
    result.insert_or_assign("missed_records", project::symbol_miss_records_value(misses));
  }
  co_return screen_result(std::move(result));
}

Async<json::Value> list_screens_tool(const AppState& state, json::Value /*arguments*/,
                                     bool /*local*/) {
  // Loading and checking all run in one pool job, so the event loop is not held up by a long list.
  // If the load reports an error, the whole answer is that error and no partial list is returned.
  co_return co_await quarn_core::run_blocking([&]() -> json::Value {
    auto screens = project::load_all_screens(state.data_dir);
    if (!screens)
      return tool_error(fmt::format("读取画面列表失败：{}", long_error(screens.error())));
    json::Array rows;
    rows.reserve(screens->size());
    for (const Screen& screen : *screens) rows.push_back(screen_row(screen));
    // Members of a braced list are evaluated from left to right, so the count is read before the
    // rows are moved out. Swapping the two entries would report the size of a moved-from array.
    return screen_result(json::Object{{"count", static_cast<std::uint64_t>(rows.size())},
                                      {"screens", std::move(rows)}});
  });
}

Async<json::Value> get_screen_tool(const AppState& state, json::Value arguments, bool /*local*/) {
  const std::string id = arg_trimmed(arguments, "id").value_or("");
  if (id.empty()) co_return tool_error("缺少必填参数 id");

  struct Found {
    Screen screen;
    Checked checked;
  };
  auto found = co_await quarn_core::run_blocking([&]() -> std::variant<Found, json::Value> {
    LoadedScreen loaded = load(state, id, id);
    if (auto* failed = std::get_if<json::Value>(&loaded)) return std::move(*failed);
    // The screen moves into its final place first, and the checks then read it from there, because
    // the loaded variant no longer holds a usable screen.
    Found out{std::get<Screen>(std::move(loaded)), {}};
    out.checked = check(out.screen);
    return out;
  });
  if (auto* failed = std::get_if<json::Value>(&found)) co_return std::move(*failed);
  // Refers into the local variant, which lives in the coroutine frame and so stays valid across
  // the snapshot's suspension.
  Found& f = std::get<Found>(found);

  const auto snapshot = co_await runtime::screen_snapshot(state, f.screen);
  co_return screen_result(json::Object{
      {"geometry", record::to_value(f.checked.geometry)},
      {"screen", record::to_value(f.screen)},
      {"snapshot", record::to_value(snapshot)},
      {"symbols", record::to_value(f.checked.symbols)},
      {"topology", record::to_value(f.checked.topology)},
  });
}

Async<json::Value> check_tool(const AppState& state, json::Value arguments, bool /*local*/) {
  std::optional<Screen> screen;
  // A draft takes precedence: when both arguments are given, the id is not looked at and no file
  // is read.
  if (const json::Value* draft = arg_value(arguments, "screen")) {
    auto decoded = record::from_value<Screen>(*draft);
    if (!decoded)
      co_return tool_error(
          fmt::format("解析草稿 screen JSON 失败：{}", reader_message(decoded.error())));
    screen = std::move(*decoded);
  } else if (const std::optional<std::string> id = arg_text(arguments, "id")) {
    // The job borrows the id and the state by reference; both outlive it, since this coroutine
    // stays suspended until the job is done.
    LoadedScreen loaded = co_await quarn_core::run_blocking(
        [&] { return load(state, quarn_core::text::trim(*id), *id); });
    if (auto* failed = std::get_if<json::Value>(&loaded)) co_return std::move(*failed);
    screen = std::get<Screen>(std::move(loaded));
  } else {
    co_return tool_error("必须提供 id 或 screen 参数之一");
  }

  // Stored screens and drafts meet here, so both pass through the same checks.
  const Checked checked = check(*screen);
  // Missed symbols do not count against the verdict: a screen with sound topology and geometry but
  // two unknown symbols still reports ok as true and lists the two.
  const bool all_ok = checked.topology.ok && checked.geometry.ok;
  co_return screen_result(json::Object{
      {"geometry", record::to_value(checked.geometry)},
      {"missed_symbols",
       project::missed_symbols_value(project::missed_symbols(*screen, checked.symbols))},
      {"ok", all_ok},
      {"screen_id", screen->id},
      {"topology", record::to_value(checked.topology)},
  });
}

}  // namespace halvane::mcp_api
