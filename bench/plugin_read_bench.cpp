// Reading one driver plugin's read answer, as every collection tick does for
// every plugin channel: the MCP tool result whose text holds 5,000 samples
// (qualities in several spellings, numbers, booleans, texts, a few missing
// values), through parse_driver_reply and the read-answer decoding into the
// samples of 5,000 requested names. "x_nlohmann_parse" is its time over the
// time nlohmann-json takes only to parse the same text, both measured in
// the same run; the two parses alone are given beside it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "collect/driver/plugin_reply.hpp"
#include "core/clock.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace {

namespace json = quarn_core::json;

constexpr int kSamples = 5000;

// The index at the end keeps the names distinct although the line and unit numbers repeat: 47
// gives Line5.Unit7.PV47. The answer and the request both take their names from here, so they
// match.
std::string tag_name(int i) { return fmt::format("Line{}.Unit{}.PV{}", i % 7, i % 40, i); }

// The five shapes take turns by i % 5, so each covers 1,000 of the 5,000 samples.
std::string answer_text() {
  std::string out = R"({"online":true,"detail":"","samples":{)";
  for (int i = 0; i < kSamples; ++i) {
    if (i > 0) out += ',';
    fmt::format_to(std::back_inserter(out), R"("{}":)", tag_name(i));
    switch (i % 5) {
      case 0:
        // For i = 65 this writes value 16.25 and time 08:05:06; the remainders keep minutes and
        // seconds within a valid clock time.
        fmt::format_to(std::back_inserter(out),
                       R"({{"value":{},"quality":"good","updated_at":"08:{:02}:{:02}"}})", i * 0.25,
                       i % 60, i % 59);
        break;
      case 1:
        fmt::format_to(std::back_inserter(out), R"({{"value":{},"quality":" OK "}})", i);
        break;
      case 2:
        out += R"({"value":true,"quality":"0","updated_at":""})";
        break;
      case 3:
        fmt::format_to(std::back_inserter(out), R"({{"value":"状态{}","quality":"Good"}})", i);
        break;
      default:
        // Only i = 4, 9, 14 and so on get here, alternately even and odd: 500 samples carry a null
        // value and 500 have no value key at all.
        out += i % 2 == 0 ? R"({"value":null,"quality":"timeout"})" : R"({"quality":"good"})";
        break;
    }
  }
  out += "}}";
  return out;
}

const std::string& text() {
  static const std::string t = answer_text();
  return t;
}

// The answer sits in the result as a string, JSON inside JSON, so its quotes and braces are still
// unparsed when the timed call receives it. Calling text() here also builds the answer before the
// clock starts.
json::Value tool_result() {
  return json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", text()}}}},
                      {"isError", false}};
}

// Same order as the samples in the answer, with no name missing or repeated.
std::vector<std::string> requested() {
  std::vector<std::string> names;
  names.reserve(kSamples);
  for (int i = 0; i < kSamples; ++i) names.push_back(tag_name(i));
  return names;
}

void BM_PluginReadReply(benchmark::State& state) {
  const json::Value result = tool_result();
  const std::vector<std::string> names = requested();
  const quarn_core::Clock& clock = quarn_core::system_clock();
  std::int64_t runs = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto samples = quarn_collect::driver::read_reply_samples(result, names, clock);
    // Every requested name must yield an entry, including the 1,000 whose value is null or absent;
    // a decoder that dropped those would do less work and fail here.
    if (!samples || samples->size() != static_cast<std::size_t>(kSamples))
      state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(samples);
    ++runs;
  }
  const auto ours = std::chrono::steady_clock::now() - start;

  const auto ref_start = std::chrono::steady_clock::now();
  // As many parses as there were decodings, so the totals compare directly.
  for (std::int64_t i = 0; i < runs; ++i) {
    auto parsed = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(parsed);
  }
  const auto reference = std::chrono::steady_clock::now() - ref_start;
  if (reference.count() > 0)
    state.counters["x_nlohmann_parse"] =
        static_cast<double>(ours.count()) / static_cast<double>(reference.count());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
  // One item is one sample, so the items rate reads as samples decoded per second.
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_PluginReadReply)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannParseOnly)->Unit(benchmark::kMicrosecond);

// Same text and loop as BM_NlohmannParseOnly, so the two times differ only by the parser.
void BM_CoreParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = json::parse(text());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_CoreParseOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
