// Decoding of one gateway read reply, as every collection tick does it: 5,000
// tag entries, a mix of objects (numeric and text timestamps, numeric and word
// qualities, value texts) and bare values, from the body text to the sample
// map, and the decoding of the already parsed reply alone; then the read's
// own steps over 5,200 requested names (200 of them not in the reply): the
// names taken, the empty ones picked for the second path, the result
// completed.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collect/ulto/reply.hpp"

namespace {

namespace ulto = quarn_collect::ulto;

constexpr int kEntries = 5000;
constexpr const char* kDefaultTime = "08:00:00";

std::string read_reply_body() {
  std::string out = R"({"code":0,"msg":"ok","tagDatas":{)";
  for (int i = 0; i < kEntries; ++i) {
    if (i > 0) out += ',';
    fmt::format_to(std::back_inserter(out), R"("Line{}.Unit{}.PV{}":)", i % 7, i % 40, i);
    switch (i % 5) {
      case 0:
        fmt::format_to(std::back_inserter(out), "{}", i * 0.25);
        break;
      case 1:
        fmt::format_to(std::back_inserter(out), R"({{"data":{},"quality":0,"timestamp":{}}})", i,
                       std::int64_t{1714550400000} + i * 1000);
        break;
      case 2:
        fmt::format_to(std::back_inserter(out),
                       R"({{"value":" {}.5 ","Quality":"ok","time":"2024-05-01 08:{:02}:30"}})", i,
                       i % 60);
        break;
      case 3:
        out += R"({"data":true,"quality":"offline","timestamp":1714550400})";
        break;
      default:
        out += i % 2 == 0 ? R"("运行")" : R"("TRUE")";
        break;
    }
  }
  out += "}}";
  return out;
}

void BM_ReadReplyFromText(benchmark::State& state) {
  const std::string body = read_reply_body();
  for (auto _ : state) {
    auto reply = ulto::parse_reply_body(body);
    auto samples = ulto::decode_read_reply(*reply, kDefaultTime);
    if (!samples || samples->size() != kEntries) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(samples);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ReadReplyFromText)->Unit(benchmark::kMicrosecond);

void BM_ReadReplyDecodeOnly(benchmark::State& state) {
  const auto reply = ulto::parse_reply_body(read_reply_body());
  for (auto _ : state) {
    auto samples = ulto::decode_read_reply(*reply, kDefaultTime);
    benchmark::DoNotOptimize(samples);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ReadReplyDecodeOnly)->Unit(benchmark::kMicrosecond);

std::vector<std::string> requested() {
  std::vector<std::string> names;
  for (int i = 0; i < kEntries + 200; ++i) {
    // Every tenth name arrives with spaces around it, as screens may hold it.
    std::string name = fmt::format("Line{}.Unit{}.PV{}", i % 7, i % 40, i);
    names.push_back(i % 10 == 0 ? " " + name + " " : name);
  }
  return names;
}

void BM_ReadDecodeAndComplete(benchmark::State& state) {
  const auto reply = ulto::parse_reply_body(read_reply_body());
  const std::vector<std::string> asked = requested();
  for (auto _ : state) {
    const std::vector<std::string> names = ulto::requested_names(asked);
    auto samples = ulto::decode_read_reply(*reply, kDefaultTime);
    const auto empty = ulto::names_without_value(*samples, names);
    ulto::complete_read(*samples, names, kDefaultTime);
    if (samples->size() != asked.size()) state.SkipWithError("completion failed");
    benchmark::DoNotOptimize(empty);
    benchmark::DoNotOptimize(samples);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(asked.size()));
}
BENCHMARK(BM_ReadDecodeAndComplete)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
