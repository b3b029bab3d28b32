// JSON core throughput on 2 MiB inputs (the request body limit): parsing a
// tag-table-like document, skipping it and a pile of nested brackets, writing
// the tree back, and formatting and reading a million mixed doubles.
// simdjson's DOM parse of the same bytes is the speed reference of parsing and
// skipping. "allocs" counts operator new calls per iteration.

#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/number_format.hpp"
#include "core/json/reader.hpp"
#include "support/alloc_counter.hpp"
#include "support/smoke.hpp"

namespace {

namespace qj = quarn_core::json;

// Both sizes are even, so `nested_brackets()` fills the limit exactly: at 2 MiB that is 1,048,576
// opening brackets and as many closing ones.
const std::size_t kBodyLimit = halvane_bench::sized<std::size_t>(2 * 1024 * 1024, 256 * 1024);

// About 8,000 tag records with texts, Chinese and every number kind.
const std::string& tag_document() {
  // Built on the first call and shared after that. The library may call a benchmark function
  // several times while it settles the iteration count, and the callers fetch the text before
  // their timed loops, so building it is never measured.
  static const std::string doc = [] {
    // The fixed seed gives the same document on every run. Each record draws four times, in the
    // order lo, hi, offset, initial_value; an added or moved draw changes the values after it.
    std::mt19937_64 rng(42);
    qj::Emitter e(qj::Style::compact);
    e.begin_array();
    static const char* const kinds[] = {"io", "internal", "calc", "system"};
    static const char* const groups[] = {"锅炉房", "泵站", "包装线", "Utilities"};
    for (int i = 0; i < halvane_bench::sized(8000, 200); ++i) {
      e.begin_object();
      e.member("name", "boiler" + std::to_string(i) + ".temp");
      e.member("desc", "一号锅炉出口温度 \"PV\"");
      e.member("group", groups[i % 4]);
      e.member("kind", kinds[i % 4]);
      e.member("unit", "℃");
      e.member("lo", static_cast<double>(rng() % 1000) / 10.0);
      // Eighths are exact in binary, so this needs at most three decimals: a draw of 99999 gives
      // 100 + 12499.875 = 12599.875.
      e.member("hi", 100.0 + static_cast<double>(rng() % 100000) / 8.0);
      e.member("scale", 1.0);
      // The cast comes before the minus because the draw is unsigned and negating it would wrap.
      // The range is -49 to 0.
      e.member("offset", -static_cast<std::int64_t>(rng() % 50));
      e.member("decimals", i % 4);
      e.member("address", "DB1.DBD" + std::to_string(i * 4));
      e.member("poll_interval_ms", std::uint64_t{1000});
      // The shift leaves 52 random mantissa bits and the constant sets the exponent of 1.0, so the
      // value lies in [1, 2), is always finite and usually needs 16 or 17 digits.
      e.member("initial_value", std::bit_cast<double>((rng() >> 12) | 0x3FF0000000000000ULL));
      e.end_object();
    }
    e.end_array();
    return std::move(e).take();
  }();
  return doc;
}

const std::string& nested_brackets() {
  static const std::string doc =
      std::string(kBodyLimit / 2, '[') + std::string(kBodyLimit / 2, ']');
  return doc;
}

const std::vector<double>& mixed_doubles() {
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(7);
    std::vector<double> v;
    const std::size_t count = halvane_bench::sized<std::size_t>(1'000'000, 10'000);
    v.reserve(count);
    // Counts stored values, not draws: a rejected draw in the last case leaves the size alone, so
    // the same slot is tried again and the four kinds keep alternating.
    while (v.size() < count) {
      switch (v.size() % 4) {
        case 0:
          v.push_back(static_cast<double>(rng() % 100000) / 100.0);
          break;  // 12.34
        case 1:
          v.push_back(static_cast<double>(rng() % 10000));
          break;  // whole
        case 2:
          v.push_back(static_cast<double>(rng() % 1000000) * 1e-9);
          break;  // small
        default: {
          // Any 64-bit pattern may come up, so magnitudes span the whole double range. Infinities
          // and NaNs are dropped because JSON has no number for them.
          const double d = std::bit_cast<double>(rng());
          if (std::isfinite(d)) v.push_back(d);
        }
      }
    }
    return v;
  }();
  return values;
}

// `bytes` is per iteration, while `allocations` is the total over the loop; kAvgIterations does
// the division, so 50 allocations in 10 iterations show as 5.
void report(benchmark::State& state, std::size_t bytes, std::uint64_t allocations) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["input_bytes"] = static_cast<double>(bytes);
}

void BM_ParseTagDocument(benchmark::State& state) {
  const std::string& doc = tag_document();
  // Set before the loop, the error keeps the loop body from running, so no timing is reported for
  // an oversized document.
  if (doc.size() > kBodyLimit) state.SkipWithError("document exceeds the body limit");
  const auto before = halvane_bench::allocation_count();
  for (auto _ : state) {
    // The tree is destroyed at the end of each iteration, so freeing it is part of the measured
    // time.
    auto v = qj::parse(doc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  report(state, doc.size(), halvane_bench::allocation_count() - before);
}
BENCHMARK(BM_ParseTagDocument)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseTagDocument(benchmark::State& state) {
  const std::string& doc = tag_document();
  const auto before = halvane_bench::allocation_count();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc));
  report(state, doc.size(), halvane_bench::allocation_count() - before);
}
BENCHMARK(BM_NlohmannParseTagDocument)->Unit(benchmark::kMillisecond);

// The parser keeps its buffers across iterations, as a long-lived reader would.
void BM_SimdjsonDomTagDocument(benchmark::State& state) {
  const std::string& doc = tag_document();
  // simdjson reads past the end of its input, so the text is copied once, outside the loop, into a
  // buffer with the padding it needs.
  const simdjson::padded_string padded(doc);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SimdjsonDomTagDocument)->Unit(benchmark::kMillisecond);

void BM_SkipTagDocument(benchmark::State& state) {
  const std::string& doc = tag_document();
  const auto before = halvane_bench::allocation_count();
  for (auto _ : state) {
    if (!qj::skip_document(doc)) state.SkipWithError("skip failed");
  }
  report(state, doc.size(), halvane_bench::allocation_count() - before);
}
BENCHMARK(BM_SkipTagDocument)->Unit(benchmark::kMillisecond);

// A skip that recursed once per bracket would need over a million stack frames at the full size,
// so this case also exercises depth.
void BM_SkipNestedBrackets(benchmark::State& state) {
  const std::string& doc = nested_brackets();
  const auto before = halvane_bench::allocation_count();
  for (auto _ : state) {
    if (!qj::skip_document(doc)) state.SkipWithError("skip failed");
  }
  report(state, doc.size(), halvane_bench::allocation_count() - before);
}
BENCHMARK(BM_SkipNestedBrackets)->Unit(benchmark::kMillisecond);

void BM_ToCompact(benchmark::State& state) {
  const qj::Value v = *qj::parse(tag_document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = qj::to_compact(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ToCompact)->Unit(benchmark::kMillisecond);

// The rate counts the bytes this writer produces, not the input. Compare it with the compact
// writer by time per iteration, since the two texts can differ in length.
void BM_ToPretty(benchmark::State& state) {
  const qj::Value v = *qj::parse(tag_document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = qj::to_pretty(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ToPretty)->Unit(benchmark::kMillisecond);

void BM_FormatMillionDoubles(benchmark::State& state) {
  const auto& values = mixed_doubles();
  std::string out;
  // A long double such as -1.7976931348623157e+308 takes 24 characters, and the comma makes 25.
  // Reserving ahead keeps buffer growth out of the timing, and `clear()` keeps the capacity
  // between iterations.
  out.reserve(values.size() * 26);
  for (auto _ : state) {
    out.clear();
    for (double d : values) {
      qj::append_double(out, d);
      out += ',';
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_FormatMillionDoubles)->Unit(benchmark::kMillisecond);

void BM_ReadMillionDoubles(benchmark::State& state) {
  const auto& values = mixed_doubles();
  // Static, so repeated calls of this function do not write the million numbers again.
  static const std::string text = [&] {
    qj::Emitter e;
    e.begin_array();
    for (double d : values) e.value(d);
    e.end_array();
    return std::move(e).take();
  }();
  for (auto _ : state) {
    qj::Reader r(text);
    // The sum only keeps the conversions from being optimised away. With random magnitudes it may
    // overflow to infinity, which does no harm because it is not checked.
    double sum = 0;
    if (!r.begin_array()) state.SkipWithError("read failed");
    while (r.next_element().value_or(false)) sum += r.read_scalar()->number.to_double();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_ReadMillionDoubles)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies `main()`, which runs the benchmarks registered above during static initialisation.
BENCHMARK_MAIN();
