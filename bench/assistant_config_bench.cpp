// The assistant configuration edits on large files. "json_update" is one add
// of the entry to a 1 MiB configuration with comments and trailing commas
// (read, strip, parse, backup copy, pretty write, atomic owner-only write);
// its reference "json_core" reads, parses, pretty-writes and atomically
// writes the same document without comments in the same run, so the ratio
// shows what the comment stripping and the backup copy add. "toml_upsert" is
// the line-based edit of a Codex file of 200 tables, against toml++ parsing
// the same text ("toml_parse").

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <toml++/toml.h>

#include "core/fs/write_file_atomic.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "server/assistants/codex_toml.hpp"
#include "server/assistants/json_config.hpp"
#include "server/os/read_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = halvane::assistants;

constexpr std::size_t kJsonBytes = 1 << 20;
constexpr int kTomlTables = 200;
constexpr const char* kUrl = "http://127.0.0.1:8620/mcp";

// About 1 MiB of servers, each with a line comment, a block comment and
// trailing commas; `comments` false gives the same document as plain JSON.
std::string json_config(bool comments) {
  std::string out = "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n";
  for (int i = 0; out.size() < kJsonBytes; ++i) {
    if (i > 0) out += ",\n";
    if (comments) out += fmt::format("    // server {} of the team\n", i);
    out += fmt::format(
        "    \"server-{:05}\": {{\"type\": \"http\", \"url\": \"http://10.0.{}.{}:8620/mcp\", "
        "\"args\": [\"--verbose\", \"--port\", {}{}], {}\"enabled\": true{}}}",
        i, i / 256 % 256, i % 256, 8000 + i, comments ? "," : "",
        comments ? "/* kept for later */ " : "", comments ? "," : "");
  }
  out += comments ? ",\n  },\n}\n" : "\n  }\n}\n";
  return out;
}

std::string toml_config() {
  std::string out = "model = \"gpt\"\napproval_policy = \"never\"\n\n";
  for (int i = 0; i < kTomlTables; ++i) {
    if (i == kTomlTables / 2) out += "[mcp_servers.halvane]\nurl = \"http://old/mcp\"\n\n";
    out += fmt::format(
        "# server {}\n[mcp_servers.server_{}]\ncommand = \"npx\"\nargs = [\"-y\", \"pkg-{}\"]\n"
        "startup_timeout_sec = 20\n\n",
        i, i, i);
  }
  return out;
}

struct Folder {
  fs::path root = fs::temp_directory_path() / fmt::format("halvane-assistant-bench-{}", ::getpid());
  Folder() { fs::create_directories(root); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void write_plain(const fs::path& p, const std::string& text) {
  if (!quarn_core::fs::write_file_atomic(p, text, true)) std::abort();
}

void BM_JsonUpdate(benchmark::State& state) {
  Folder folder;
  const auto path = folder.root / "mcp.json";
  const std::string original = json_config(true);
  for (auto _ : state) {
    state.PauseTiming();
    write_plain(path, original);
    state.ResumeTiming();
    auto backup = ca::update_json_config(path, kUrl, ca::McpEntryStyle::TypeUrl, false);
    if (!backup || !*backup) {
      state.SkipWithError("update failed");
      return;
    }
    state.PauseTiming();
    fs::remove(**backup);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * original.size()));
}

void BM_JsonCore(benchmark::State& state) {
  Folder folder;
  const auto path = folder.root / "plain.json";
  const std::string original = json_config(false);
  for (auto _ : state) {
    state.PauseTiming();
    write_plain(path, original);
    state.ResumeTiming();
    auto text = halvane::os::read_file(path);
    auto value = quarn_core::json::parse(*text);
    if (!value) {
      state.SkipWithError("parse failed");
      return;
    }
    std::string out = quarn_core::json::to_pretty(*value);
    out.push_back('\n');
    if (!quarn_core::fs::write_file_atomic(path, out, true, quarn_core::fs::ForcedMode{0600})) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * original.size()));
}

void BM_TomlUpsert(benchmark::State& state) {
  const std::string text = toml_config();
  for (auto _ : state) benchmark::DoNotOptimize(ca::upsert_codex_toml(text, kUrl, false));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_TomlParse(benchmark::State& state) {
  const std::string text = toml_config();
  for (auto _ : state) {
    auto table = toml::parse(text);
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_JsonUpdate)->Name("json_update")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonCore)->Name("json_core")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TomlUpsert)->Name("toml_upsert")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TomlParse)->Name("toml_parse")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
