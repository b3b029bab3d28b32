// Reading plugin.json texts, as the sources view does for every local plugin
// folder on each request (up to 10 folders of 200 entries): a driver plugin's
// 4 KiB manifest in our own form, and a tessaly manifest, which is read twice
// (our form refuses it near its end, then the foreign form reads it). Each
// "x_parse" is the time over the JSON core's parse of the same text into a
// value alone, both measured in the same run; the parses alone are given too.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>

#include "core/json/reader.hpp"
#include "plugins/manifest/parse.hpp"

namespace {

namespace json = quarn_core::json;
using quarn_plugins::manifest::parse_manifest;

// Raw pieces are joined with the output of two loops, so each piece must leave the JSON at the
// point where the next one picks it up. Plain pieces go in as they stand, with single braces; text
// passed through fmt needs {{ and }} for each brace that should reach the JSON.
std::string own_text() {
  std::string out = R"({
  "id": "modbus-tcp-reader",
  "name": "Modbus TCP 只读采集",
  "description": "通过 Modbus TCP 读取保持寄存器、输入寄存器与线圈，按点位表批量采集，只读不写。",
  "version": "1.4.2",
  "icon": "assets/icon.png",
  "run": {
    "command": "bin/modbus-reader",
    "args": ["--stdio", "--log-level", "info"],
    "env": {"RUST_LOG": "info", "MODBUS_TIMEOUT_MS": "1500", "LANG": "zh_CN.UTF-8"},
    "windows": {"command": "bin/modbus-reader.exe"},
    "linux": {"command": "bin/modbus-reader", "args": ["--stdio"]}
  },
  "tools": [)";
  // Each of the 12 names brings its own trailing comma and space, so the next piece has to open
  // with another array element. With the three names that follow, the array holds 15 tools; those
  // three are the ones the driver block names as probe, read and browse.
  for (int i = 0; i < 12; ++i) fmt::format_to(std::back_inserter(out), R"("modbus_tool_{}", )", i);
  out += R"("modbus_probe", "modbus_read", "modbus_browse"],
  "skills": ["skills/modbus-basics", "skills/register-maps"],
  "requires": [],
  "min_app_version": "0.9.0",
  "tags": ["modbus", "driver", "plc", "只读"],
  "author": "现场集成组",
  "homepage": "https://plugins.example.com/modbus-tcp-reader",
  "data_access": ["tags", "channels"],
  "provides": {
    "ask": [)";
  // Here the comma comes before the entry and is left out for i = 0, because the array closes
  // straight after the loop and JSON allows no trailing comma. Titles and prompts number the
  // devices from 1 to 8.
  for (int i = 0; i < 8; ++i) {
    fmt::format_to(std::back_inserter(out),
                   R"({}
      {{"title": "检查第 {} 台设备", "sub": "读取寄存器并比对量程", "prompt": "请读取 {} 号站点的全部保持寄存器，列出超出量程的点位并说明可能原因。"}})",
                   i == 0 ? "" : ",", i + 1, i + 1);
  }
  // The string is raw, so both backslashes in the address pattern reach the JSON, where \\d is the
  // escape for the regex \d.
  out += R"(
    ],
    "driver": {
      "protocol": "modbus_tcp",
      "probe": "modbus_probe",
      "read": "modbus_read",
      "browse": "modbus_browse",
      "protocol_meta": {
        "protocol": "modbus_tcp",
        "display_name": "Modbus TCP（只读）",
        "description": "标准 Modbus TCP 从站，功能码 01/02/03/04。",
        "conn_params": [
          {"key": "host", "label": "设备地址", "type": "string", "required": true, "hint": "IP 或主机名"},
          {"key": "port", "label": "端口", "type": "int", "required": false, "default": 502, "min": 1, "max": 65535},
          {"key": "unit_id", "label": "站号", "type": "int", "default": 1, "min": 0, "max": 247},
          {"key": "byte_order", "label": "字节序", "type": "enum", "values": ["ABCD", "CDAB", "BADC", "DCBA"], "default": "ABCD"},
          {"key": "keep_alive", "label": "保持连接", "type": "bool", "default": true}
        ],
        "data_types": ["float", "int", "bool"],
        "address_rule": {
          "pattern": "^(HR|IR|CO|DI)\\d+(\\.\\d+)?$",
          "hint": "如 HR100、IR2、CO7、HR10.3",
          "areas": [
            {"code": "HR", "label": "保持寄存器", "allowed_types": ["float", "int"], "min_offset": 0, "max_offset": 65535, "allow_bit": true, "max_bit": 15},
            {"code": "IR", "label": "输入寄存器", "allowed_types": ["float", "int"], "min_offset": 0, "max_offset": 65535},
            {"code": "CO", "label": "线圈", "allowed_types": ["bool"], "min_offset": 0, "max_offset": 65535},
            {"code": "DI", "label": "离散输入", "allowed_types": ["bool"], "min_offset": 0, "max_offset": 65535}
          ],
          "step_by_type": {"float": 2, "int": 1, "bool": 1},
          "required": true
        },
        "supports_browse": true
      }
    }
  },
  "ui": {"entry": "web/index.html"}
}
)";
  return out;
}

// Built like own_text, but with the fields that mark the other form, such as watch, agents,
// service and requires entries that are objects. read_manifest counts on the result having compat
// set.
std::string foreign_text() {
  std::string out = R"({
  "id": "weather-station",
  "name": "气象站",
  "description": "读取厂区气象站的温湿度、风速与降雨量。",
  "version": "2.1.0",
  "icon": "icon.svg",
  "run": {"command": "python3", "args": ["server.py", "--port", "0"]},
  "tools": [)";
  // The separator leads here, since the next piece closes the array at once: i = 0 writes
  // "weather_tool_0" alone, i = 1 writes a comma, a space and "weather_tool_1". Those two names
  // must stay in the range, as watch and ui refer to them.
  for (int i = 0; i < 16; ++i)
    fmt::format_to(std::back_inserter(out), R"({}"weather_tool_{}")", i ? ", " : "", i);
  out += R"(],
  "skills": ["skills/weather"],
  "tags": ["weather", "环境"],
  "author": "环境监测组",
  "homepage": "https://example.com/weather",
  "min_app_version": "3.2.0",
  "watch": {"tool": "weather_tool_0", "every_seconds": 300, "speak": true},
  "agents": [{"name": "天气助手", "prompt": "回答厂区天气问题"}],
  "service": {"command": "python3", "args": ["collector.py"], "label": "采集服务"},
  "ui": {"tool": "weather_tool_1", "width": 640, "height": 480},
  "requires": [{"command": "python3", "label": "Python 3.10+", "hint": "请先安装 Python"}]
}
)";
  return out;
}

// Times parse_manifest over the benchmark loop, then replays the bare parse as often, outside the
// time the library reports. `foreign` states which form the text must be read as.
void read_manifest(benchmark::State& state, const std::string& text, bool foreign) {
  std::int64_t runs = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto m = parse_manifest(text);
    // The order matters: m is dereferenced only once it is known to hold a manifest. The compat
    // test catches a text that reads well but in the wrong form, which would time another path
    // than the one the benchmark names.
    if (!m || m->compat.has_value() != foreign) state.SkipWithError("the manifest did not read");
    benchmark::DoNotOptimize(m);
    ++runs;
  }
  const auto ours = std::chrono::steady_clock::now() - start;

  const auto ref_start = std::chrono::steady_clock::now();
  // Repeating the reference exactly `runs` times lets the two totals be divided without working
  // out a time per run: 30 ms against 10 ms gives x_parse = 3.
  for (std::int64_t i = 0; i < runs; ++i) {
    auto parsed = json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  const auto reference = std::chrono::steady_clock::now() - ref_start;
  // A clock that saw no time pass would make the division meaningless, so the counter is then left
  // out.
  if (reference.count() > 0)
    state.counters["x_parse"] =
        static_cast<double>(ours.count()) / static_cast<double>(reference.count());
  // The size of one text, not a total; the throughput below multiplies it by the iterations.
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_OwnManifest(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static text is built on the first call only, and before any timing starts.
  static const std::string text = own_text();
  read_manifest(state, text, false);
}
BENCHMARK(BM_OwnManifest)->Unit(benchmark::kMicrosecond);

void BM_ForeignManifest(benchmark::State& state) {
  static const std::string text = foreign_text();
  read_manifest(state, text, true);
}
BENCHMARK(BM_ForeignManifest)->Unit(benchmark::kMicrosecond);

// Argument 0 picks the own text and any other value the foreign one. The text is built ahead of
// the loop, so only the parse is timed.
void BM_ParseOnly(benchmark::State& state) {
  const std::string text = state.range(0) == 0 ? own_text() : foreign_text();
  for (auto _ : state) {
    auto parsed = json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
