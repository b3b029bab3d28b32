// Plugin pages over loopback through the real router, each against a
// reference in the same run (`ratio` = measured / reference):
//   - GET /api/plugins/{id}/ui/app.js of a 1 MiB file, read on the blocking
//     pool per request, against GET of the embedded console asset closest to
//     that size (served from memory); goal ratio <= 3, also given per byte
//     since the sizes differ somewhat;
//   - the page bridge's round trip POST ui-call to a tool that answers at
//     once, against a tools/call of the same lent tool through POST /mcp on
//     the same connection: the same tool call by the assistants' road.
//     `health_us` is GET /api/health there, for context.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "plugins/host/plugin_host.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/router_harness.hpp"
#include "server/web/console_assets.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fastest.hpp"
#include "support/plugins/plugin_folders.hpp"
#include "support/plugins/scripted_tools.hpp"
#include "support/smoke.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr std::size_t kPageFileBytes = 1 << 20;

struct PageServer {
  halvane_test::TempDir tmp;
  halvane_test::ScriptedTools tools;
  std::shared_ptr<halvane::AppState> state;
  std::unique_ptr<halvane_test::TestServer> server;

  PageServer() {
    tmp.write("data/plugins/pg/plugin.json",
              R"({"id":"pg","name":"页面","description":"d","version":"1.0.0","tools":["read_x"],)"
              R"("run":{"command":"python3","args":["main.py"]},"ui":{"entry":"web/index.html"}})");
    tmp.write("data/plugins/pg/web/index.html", "<p>page</p>");
    tmp.write("data/plugins/pg/web/app.js", std::string(kPageFileBytes, 'x'));
    state = halvane_test::make_app_state(tmp);
    const auto rt = state->plugins->records().rt("pg");
    if (!rt) std::abort();
    rt->connection() = tools.connection("pg");
    halvane_test::mark_running(
        *rt, {halvane_test::json_of(R"({"name":"read_x","annotations":{"readOnlyHint":true}})")},
        quarn_core::system_clock());
    tools.set("read_x", halvane_test::ToolOutcome::text("ok"));
    server = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state));
  }
};

// The file of the embedded console whose size is closest to `bytes`.
std::string asset_nearest(std::size_t bytes) {
  const auto distance = [bytes](std::size_t size) {
    return size > bytes ? size - bytes : bytes - size;
  };
  const halvane::web::ConsoleAsset* best = nullptr;
  for (const auto& asset : halvane::web::ConsoleAssets::table().entries()) {
    if (best == nullptr || distance(asset.data.size()) < distance(best->data.size())) best = &asset;
  }
  return best == nullptr ? std::string() : "/" + std::string(best->path);
}

void BM_PluginPageFile(benchmark::State& state) {
  PageServer pages;
  halvane_test::TestClient client(pages.server->port());
  const std::string asset = asset_nearest(kPageFileBytes);
  std::size_t asset_bytes = 0;
  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        auto reply = client.request("GET", asset);
        asset_bytes = reply.body.size();
        return reply.status;
      },
      50);
  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    auto reply = client.request("GET", "/api/plugins/pg/ui/app.js");
    if (reply.body.size() != kPageFileBytes) std::abort();
    return reply.status;
  });
  if (asset_bytes == 0) state.SkipWithError("the console asset did not load");
  state.SetLabel(asset);
  state.counters["asset_bytes"] = static_cast<double>(asset_bytes);
  state.counters["ratio"] = best_ns / reference_ns;
  // The asset is not exactly the page file's size: the same comparison per
  // byte served.
  state.counters["ratio_per_byte"] =
      (best_ns / kPageFileBytes) / (reference_ns / static_cast<double>(asset_bytes));
}
BENCHMARK(BM_PluginPageFile)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(halvane_bench::iterations(200));

void BM_PageBridgeCall(benchmark::State& state) {
  PageServer pages;
  halvane_test::TestClient client(pages.server->port());
  const double health_ns =
      halvane_bench::fastest_ns([&] { return client.request("GET", "/api/health").status; }, 50);
  const std::string mcp_body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"plugin__pg__read_x","arguments":{}}})";
  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        auto reply =
            client.request("POST", "/mcp", {{"Content-Type", "application/json"}}, mcp_body);
        // The tool's own answer, not a refusal: the same call on both roads.
        if (reply.status != 200 || reply.body.find(R"("isError":false)") == std::string::npos ||
            reply.body.find(R"("text":"ok")") == std::string::npos)
          std::abort();
        return reply.status;
      },
      halvane_bench::runs(200));
  const std::string body = R"({"tool":"read_x","arguments":{}})";
  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    auto reply = client.request("POST", "/api/plugins/pg/ui-call",
                                {{"Content-Type", "application/json"}}, body);
    if (reply.status != 200) std::abort();
    return reply.status;
  });
  state.counters["best_us"] = best_ns / 1e3;
  state.counters["mcp_call_us"] = reference_ns / 1e3;
  state.counters["health_us"] = health_ns / 1e3;
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_PageBridgeCall)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(halvane_bench::iterations(500));

}  // namespace

BENCHMARK_MAIN();
