// The model settings calls the console makes on every save and probe click:
// the form check of a form with 12 model ids and an https base URL with a
// query, next to Boost.URL's parse of the same URL alone; and loading a
// typical agent-model.json, next to decoding the same text without the file
// read and the checks.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <filesystem>
#include <string>

#include "agent/model/model.hpp"
#include "agent/model/validate.hpp"
#include "agent/store/model_config.hpp"
#include "core/record/record.hpp"
#include "core/url/url.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBaseUrl = "https://api.example.com/v1?tenant=acme&region=cn-east";

quarn_agent::model::ModelForm form() {
  quarn_agent::model::ModelForm f;
  f.name = "生产线助手模型";
  f.api = "chat-completions";
  f.base_url = kBaseUrl;
  f.key = "sk-bench-0123456789abcdef";
  for (int i = 0; i < 12; ++i) f.model_ids.push_back(" vendor-model-" + std::to_string(i) + "-chat ");
  f.context_tiers = {128000, 200000};
  f.context_tokens = 200000;
  f.reasoning = {"high", "low"};
  f.thinking = "openai";
  f.timeout_ms = 60000;
  return f;
}

quarn_agent::model::AgentModelConfig typical_config() {
  quarn_agent::model::AgentModelConfig c;
  c.model.id = "default";
  c.model.name = "生产线助手模型";
  c.model.base_url = kBaseUrl;
  c.model.key = "sk-bench-0123456789abcdef";
  c.model.model_id = "vendor-model-1-chat";
  c.model.context_tiers = {128000, 200000};
  c.model.supports_tools = true;
  c.model.reasoning = {"high"};
  c.model.timeout_ms = 60000;
  c.updated_at = "2024-05-06 07:08:09";
  c.last_probe_ok = true;
  c.last_probe_msg = "连接正常";
  return c;
}

void BM_Validate(benchmark::State& state) {
  const auto f = form();
  for (auto _ : state) {
    auto ids = quarn_agent::model::validate(f);
    if (!ids) state.SkipWithError("the form was refused");
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_Validate);

// Anchor: the strict parse alone, on the same text.
void BM_ParseAbsoluteUriAlone(benchmark::State& state) {
  const std::string url = kBaseUrl;
  for (auto _ : state) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseAbsoluteUriAlone);

// Our URL layer over that parse, as validate calls it.
void BM_ParseAbsoluteLayer(benchmark::State& state) {
  const std::string url = kBaseUrl;
  for (auto _ : state) {
    auto parsed = quarn_core::url::parse_absolute(url);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseAbsoluteLayer);

class DataDir {
 public:
  DataDir() {
    std::string pattern = (fs::temp_directory_path() / "model-settings-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~DataDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_LoadModelConfig(benchmark::State& state) {
  DataDir dir;
  if (!quarn_agent::store::save_model_config(dir.path(), typical_config())) {
    state.SkipWithError("saving the settings failed");
    return;
  }
  for (auto _ : state) {
    auto config = quarn_agent::store::load_model_config(dir.path());
    if (!config) state.SkipWithError("the settings did not load");
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_LoadModelConfig);

// Anchor: the same text decoded from memory, without the file and the checks.
void BM_RecordFromTextAlone(benchmark::State& state) {
  const std::string text = quarn_core::record::to_pretty(typical_config());
  for (auto _ : state) {
    auto config = quarn_core::record::from_text<quarn_agent::model::AgentModelConfig>(text);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_RecordFromTextAlone);

}  // namespace

BENCHMARK_MAIN();
