// The plugin host's two hot queries. "lend_check" is what every lent-tool
// call and every MCP tools/list pays: is_lent for one tool, then lent_tools,
// over 20 plugins of 20 shown read-only tools each; its reference
// "lend_check_map" looks the same 400 tool names up in a std::map.
// "status_list" is list() over 20 plugins with a kept previous version each
// (the console polls it; the settings come from the host's copy); its
// reference "status_list_reads" reads the same 20 previous manifests bare.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugin_tree.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
namespace host = quarn_plugins::host;

constexpr int kPlugins = 20;
constexpr int kTools = 20;

using DataDir = halvane_bench::PluginDataDir;

// Pads to two digits, so plugin 3 is "vendor-03". The id names the plugin's folder as well as the
// "id" inside its manifest, so both must come from here.
std::string plugin_id(int p) { return fmt::format("vendor-{:02}", p); }
std::string tool_name(int t) { return fmt::format("read_value_{:02}", t); }

// Builds one manifest. The first tool gets no leading comma, so the list reads
// "read_value_00","read_value_01" and so on; doubled braces in the format string come out as
// single ones. The current and the previous manifest of a plugin differ only in `version`.
std::string manifest_text(int p, std::string_view version) {
  std::string tools;
  for (int t = 0; t < kTools; ++t) tools += fmt::format("{}\"{}\"", t ? "," : "", tool_name(t));
  return fmt::format(
      R"({{"id":"{}","name":"厂商 {}","description":"读数","version":"{}","run":{{"command":"python3","args":["main.py"]}},"tools":[{}],"skills":["skills/a"],"provides":{{"ask":[{{"title":"t","sub":"s","prompt":"p"}}]}}}})",
      plugin_id(p), p, version, tools);
}

// The name comes from tool_name, as in the manifest, so that a shown tool matches a declared one;
// readOnlyHint marks it as read-only.
json::Value tool_object(int t) {
  return json::Object{{"name", tool_name(t)},
                      {"title", "读值"},
                      {"description", "读一个值"},
                      {"inputSchema", json::Object{{"type", "object"}}},
                      {"annotations", json::Object{{"readOnlyHint", true}}}};
}

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// `dir` is declared before `plugins`, so the host is destroyed before its data folder object.
struct Fixture {
  DataDir dir;
  std::unique_ptr<host::PluginHost> plugins;
  std::vector<fs::path> prev_files;

  Fixture() {
    for (int p = 0; p < kPlugins; ++p) {
      write_text(dir.root / "plugins" / plugin_id(p) / "plugin.json", manifest_text(p, "2.0.0"));
      const fs::path prev = dir.root / "plugins" / ".prev" / plugin_id(p) / "plugin.json";
      write_text(prev, manifest_text(p, "1.0.0"));
      prev_files.push_back(prev);
    }
    // The host is made once the current and previous manifests are on disk.
    plugins = std::make_unique<host::PluginHost>(host::HostSetup{.data_dir = dir.root});
    std::vector<json::Value> shown;
    for (int t = 0; t < kTools; ++t) shown.push_back(tool_object(t));
    // Puts the tool list straight into each plugin's runtime state, with no call to a plugin
    // program. Each state gets its own copy of `shown`.
    for (const auto& rt : plugins->records().all_rts())
      rt->with_state([&](host::RtState& s) { s.tools = shown; });
  }
};

// Built at the first call and then shared, so the benchmarks must not change it. They call it
// ahead of their timed loops, which keeps the set-up out of the figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LendCheck(benchmark::State& state) {
  auto& plugins = *fixture().plugins;
  // Expects 20 * 20 = 400 loans; with fewer, the loop would time a smaller job. After the error
  // the loop below runs no iterations.
  if (plugins.lender().lent_tools().size() != kPlugins * kTools)
    state.SkipWithError("tools not lent");
  // The last plugin and tool, "vendor-19" and "read_value_19": a front-to-back search would have
  // to pass all the others.
  const std::string id = plugin_id(kPlugins - 1);
  const std::string tool = tool_name(kTools - 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(plugins.lender().is_lent(id, tool));
    auto loans = plugins.lender().lent_tools();
    benchmark::DoNotOptimize(loans.data());
  }
}
BENCHMARK(BM_LendCheck)->Name("lend_check");

void BM_LendCheckMap(benchmark::State& state) {
  std::map<std::string, json::Value, std::less<>> by_name;
  std::vector<std::string> names;
  for (int p = 0; p < kPlugins; ++p)
    for (int t = 0; t < kTools; ++t) {
      // The plugin id keeps the keys distinct, as in "plugin__vendor-00__read_value_00". Tool
      // names alone repeat across plugins, and emplace would keep just 20.
      names.push_back("plugin__" + plugin_id(p) + "__" + tool_name(t));
      by_name.emplace(names.back(), tool_object(t));
    }
  for (auto _ : state) {
    std::size_t found = 0;
    // Adds one per hit, 400 in a full pass; using the sum keeps the lookups from being optimised
    // away.
    for (const auto& n : names) found += by_name.find(n) != by_name.end();
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LendCheckMap)->Name("lend_check_map");

void BM_StatusList(benchmark::State& state) {
  auto& plugins = *fixture().plugins;
  if (plugins.records().list().size() != kPlugins) state.SkipWithError("plugins missing");
  for (auto _ : state) {
    auto infos = plugins.records().list();
    benchmark::DoNotOptimize(infos.data());
  }
}
BENCHMARK(BM_StatusList)->Name("status_list");

void BM_StatusListReads(benchmark::State& state) {
  const auto& files = fixture().prev_files;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      // Reads to the end of the stream. A file that fails to open gives an empty string, not an
      // error.
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      bytes += text.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_StatusListReads)->Name("status_list_reads");

}  // namespace

BENCHMARK_MAIN();
