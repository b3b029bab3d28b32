// tools/list with plugins lending tools to AI assistants, in process, against
// the same call with no plugin installed, measured in the same run
// (`ratio` = best time with the lent tools ÷ best time without): 20 installed
// plugins lending 10 tools each, whose 200 descriptors are written on every
// call beside the 27 fixed ones (their text is prepared once per loan list).
// Goal: within 3×.
// Argument 1: each tool has a schema of three described properties; 0: a lean
// tool (name, title, description, hints, no schema). `bytes_ratio` is the
// reply's size over the bare reply's, so `ratio` ÷ `bytes_ratio` is what a
// lent descriptor costs per byte against a fixed one.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/mcp_api/mcp_post.hpp"
#include "server/mcp_api/tool_catalog.hpp"
#include "support/bench_state.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"

namespace {

namespace json = quarn_core::json;
namespace mcp = halvane::mcp_api;

constexpr int kPlugins = 20;
constexpr int kToolsPerPlugin = 10;
const int kReferenceRuns = halvane_bench::runs(200);

// A tool as a plugin lists it: a schema of three properties and the hints,
// or without the schema.
json::Value plugin_tool(int plugin, int tool, bool with_schema) {
  auto property = [](std::string_view type, std::string description) {
    return json::Object{{"type", type}, {"description", std::move(description)}};
  };
  if (!with_schema)
    return json::Object{
        {"name", "read_" + std::to_string(plugin) + "_" + std::to_string(tool)},
        {"title", "读取设备数据 " + std::to_string(tool)},
        {"description", "读取设备 " + std::to_string(tool) + " 的当前状态，只读。"},
        {"annotations", json::Object{{"readOnlyHint", true}}},
    };
  return json::Object{
      {"name", "read_" + std::to_string(plugin) + "_" + std::to_string(tool)},
      {"title", "读取设备数据 " + std::to_string(tool)},
      {"description", "按时间范围读取设备 " + std::to_string(tool) + " 的历史数据并汇总，只读。"},
      {"inputSchema",
       json::Object{{"type", "object"},
                    {"properties", json::Object{{"tag", property("string", "点名")},
                                                {"from_ms", property("integer", "起始时间（毫秒）")},
                                                {"to_ms", property("integer", "结束时间（毫秒）")}}},
                    {"required", json::Array{"tag", "from_ms"}}}},
      {"annotations", json::Object{{"readOnlyHint", true}, {"idempotentHint", true}}},
  };
}

std::shared_ptr<const halvane::AppState> lending_state(bool with_schema) {
  auto s = halvane_bench::bench_state();
  using quarn_plugins::host::InstalledPlugin;
  for (int p = 0; p < kPlugins; ++p) {
    InstalledPlugin plugin{.id = "vendor-" + std::to_string(p),
                           .name = "厂商插件 " + std::to_string(p),
                           .enabled_setting = std::nullopt,
                           .manifest = InstalledPlugin::Manifest{}};
    for (int t = 0; t < kToolsPerPlugin; ++t) plugin.shown_tools.push_back(plugin_tool(p, t, with_schema));
    s->plugins->records().install(std::move(plugin));
  }
  return s;
}

// The reply body exactly as POST /mcp writes it.
std::string tools_list_reply(const halvane::AppState& state) {
  return mcp::tools_list_reply(state, json::Value(1));
}

void BM_ToolsListWithLentTools(benchmark::State& state) {
  const auto lending = lending_state(state.range(0) != 0);
  const auto bare = halvane_bench::bench_state();
  const std::size_t lent = lending->plugins->lender().lent_tools().size();
  if (lent != static_cast<std::size_t>(kPlugins * kToolsPerPlugin))
    state.SkipWithError("tools not lent");
  if (!bare->plugins->lender().lent_tools().empty())
    state.SkipWithError("the bare state lends tools");
  std::size_t bare_bytes = 0;
  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        std::string body = tools_list_reply(*bare);
        bare_bytes = body.size();
        return body;
      },
      kReferenceRuns);
  std::size_t bytes = 0;
  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    std::string body = tools_list_reply(*lending);
    bytes = body.size();
    return body;
  });
  state.counters["tools"] = static_cast<double>(mcp::tool_catalog(*lending).size());
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["bare_reply_bytes"] = static_cast<double>(bare_bytes);
  state.counters["bytes_ratio"] = static_cast<double>(bytes) / static_cast<double>(bare_bytes);
  state.counters["reference_us"] = reference_ns / 1e3;
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_ToolsListWithLentTools)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
