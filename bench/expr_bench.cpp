// Formulas of calculated tags, next to muparser doing the same work in the
// same run. Every benchmark times both sides in each iteration and reports
// "ratio" = our time / muparser's time (lower is better; the target is 1.5):
//  - parse then evaluate 5,000 formulas of about 60 bytes (five tag inputs,
//    mixed operators, one call), and 100 formulas of 1024 bytes;
//  - evaluate the 5,000 already parsed formulas (muparser: already set);
//  - check and evaluate a table of 20,000 tags, 5,000 of them calculated in
//    layers, against muparser parsing and evaluating the same 5,000 formulas;
//  - the same for a chain of 100,000 calculated tags.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <muParser.h>

#include "core/tag_table/live_value.hpp"
#include "core/tag_table/tag_def.hpp"
#include "support/smoke.hpp"
#include "tags/expr/calc_tags.hpp"
#include "tags/expr/eval.hpp"
#include "tags/expr/parser.hpp"

namespace {

namespace ex = quarn_tags::expr;
namespace tt = quarn_core::tag_table;
using quarn_core::screen::PointQuality;
using Clock = std::chrono::steady_clock;

constexpr int kInputs = 50;  // tags the formulas read

std::string input_name(int i) { return "tag_" + std::to_string(i); }

// About 60 bytes: five inputs, + - * / and a comparison, one call.
std::vector<std::string> short_formulas(int n) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kInputs - 1);
  static constexpr const char* kCalls[] = {"max", "min", "abs"};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    const std::string a = input_name(pick(rng)), b = input_name(pick(rng)),
                      c = input_name(pick(rng)), d = input_name(pick(rng)),
                      e = input_name(pick(rng));
    const std::string call = kCalls[i % 3];
    std::string f;
    if (call == "abs") {
      f = "(" + a + " + " + b + " * 2.5) / (" + c + " + 1.5) - abs(" + d + " - " + e + ")";
    } else {
      f = "(" + a + " + " + b + " * 2.5) / (" + c + " + 1.5) - " + call + "(" + d + ", " + e +
          ") * 0.5";
    }
    if (i % 4 == 0) f += " + (" + a + " > 3)";
    out.push_back(std::move(f));
  }
  return out;
}

// Exactly 1024 bytes of terms over the inputs.
std::vector<std::string> long_formulas(int n) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, kInputs - 1);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string f = input_name(pick(rng));
    while (f.size() < 1000) f += " + " + input_name(pick(rng)) + " * 1.25";
    while (f.size() < 1024) f += f.size() + 2 <= 1024 ? "+1" : " ";
    f.resize(1024);
    if (f.back() == '+') f.back() = ' ';
    out.push_back(std::move(f));
  }
  return out;
}

struct Inputs {
  ex::Bindings bindings;
  std::vector<double> values;  // muparser reads these in place
  Inputs() : values(kInputs) {
    for (int i = 0; i < kInputs; ++i) {
      values[i] = 1.0 + i * 0.75;
      bindings.emplace(input_name(i), ex::ExprValue::of_number(values[i]));
    }
  }
  void define(mu::Parser& p) {
    for (int i = 0; i < kInputs; ++i) p.DefineVar(input_name(i), &values[i]);
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void report(benchmark::State& state, double ours, double reference, std::size_t items) {
  state.counters["ratio"] = ours / reference;
  const double per = 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(items));
  state.counters["ns_ours"] = ours * per;
  state.counters["ns_muparser"] = reference * per;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

// Parse and evaluate each formula, as the evaluation of a table does once per run.
void parse_and_eval(benchmark::State& state, const std::vector<std::string>& formulas) {
  Inputs in;
  mu::Parser mp;
  in.define(mp);
  double ours = 0, reference = 0, sum = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const std::string& f : formulas) {
      auto e = ex::parse_expr(f);
      auto v = ex::eval(*e, in.bindings);
      sum += v->as_number();
    }
    const auto t1 = Clock::now();
    for (const std::string& f : formulas) {
      mp.SetExpr(f);
      sum += mp.Eval();
    }
    const auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    reference += seconds(t2 - t1);
  }
  benchmark::DoNotOptimize(sum);
  report(state, ours, reference, formulas.size());
}

void BM_ParseEvalShortFormulas(benchmark::State& state) {
  static const auto formulas = short_formulas(halvane_bench::sized(5000, 100));
  parse_and_eval(state, formulas);
}
BENCHMARK(BM_ParseEvalShortFormulas)->Unit(benchmark::kMillisecond);

void BM_ParseEval1024ByteFormulas(benchmark::State& state) {
  static const auto formulas = long_formulas(halvane_bench::sized(100, 5));
  parse_and_eval(state, formulas);
}
BENCHMARK(BM_ParseEval1024ByteFormulas)->Unit(benchmark::kMillisecond);

// Evaluation alone over trees parsed beforehand; muparser keeps one parser per
// formula, already turned into its byte code.
void BM_EvalParsedShortFormulas(benchmark::State& state) {
  const auto formulas = short_formulas(halvane_bench::sized(5000, 100));
  Inputs in;
  std::vector<ex::Expr> trees;
  std::deque<mu::Parser> parsers;
  // Each side allocates on its own, as a run parses all formulas before it evaluates.
  for (const std::string& f : formulas) trees.push_back(std::move(*ex::parse_expr(f)));
  for (const std::string& f : formulas) {
    in.define(parsers.emplace_back());
    parsers.back().SetExpr(f);
    parsers.back().Eval();
  }
  double ours = 0, reference = 0, sum = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const ex::Expr& e : trees) sum += ex::eval(e, in.bindings)->as_number();
    const auto t1 = Clock::now();
    for (mu::Parser& p : parsers) sum += p.Eval();
    const auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    reference += seconds(t2 - t1);
  }
  benchmark::DoNotOptimize(sum);
  report(state, ours, reference, formulas.size());
}
BENCHMARK(BM_EvalParsedShortFormulas)->Unit(benchmark::kMillisecond);

// 15,000 io tags and 5,000 calculated tags in five layers of 1,000; a tag of
// layer k reads two tags of layer k-1 (io tags for layer 0) and three io tags.
struct Table {
  std::vector<tt::TagDef> tags;
  std::vector<std::string> calc_formulas;  // the same formulas over muparser's names
  tt::LiveValues latest;
};

Table layered_table() {
  const int kIo = halvane_bench::sized(15000, 150), kLayers = 5,
            kPerLayer = halvane_bench::sized(1000, 10);
  Table t;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> io_pick(0, kIo - 1), layer_pick(0, kPerLayer - 1);
  auto io_name = [](int i) { return "io_" + std::to_string(i); };
  auto calc_name = [](int layer, int i) {
    return "c" + std::to_string(layer) + "_" + std::to_string(i);
  };
  for (int i = 0; i < kIo; ++i) {
    tt::TagDef d;
    d.name = io_name(i);
    t.tags.push_back(d);
    t.latest.emplace(d.name, tt::LiveValue{d.name, 1.0 + i % 17, PointQuality::good, "", "sim"});
  }
  for (int layer = 0; layer < kLayers; ++layer) {
    for (int i = 0; i < kPerLayer; ++i) {
      auto prev = [&] {
        return layer == 0 ? io_name(io_pick(rng)) : calc_name(layer - 1, layer_pick(rng));
      };
      const std::string a = prev(), b = prev();
      const std::string f = "(" + a + " + " + io_name(io_pick(rng)) + " * 2.5) / (" +
                            io_name(io_pick(rng)) + " + 1.5) - max(" + b + ", " +
                            io_name(io_pick(rng)) + ") * 0.5";
      tt::TagDef d;
      d.name = calc_name(layer, i);
      d.kind = tt::TagKind::calc;
      d.expression = f;
      d.decimals = 3;
      t.tags.push_back(d);
      t.calc_formulas.push_back(f);
    }
  }
  return t;
}

// muparser's side: every formula parsed and evaluated once, names resolved by
// a variable factory over one pool of values (no ordering, no records).
struct MuTable {
  std::deque<double> pool;
  mu::Parser parser;
  MuTable() {
    parser.SetVarFactory(
        [](const mu::char_type*, void* user) -> double* {
          auto* pool = static_cast<std::deque<double>*>(user);
          return &pool->emplace_back(2.0);
        },
        &pool);
  }
  double run(const std::vector<std::string>& formulas) {
    double sum = 0;
    for (const std::string& f : formulas) {
      parser.SetExpr(f);
      sum += parser.Eval();
    }
    return sum;
  }
};

void table_bench(benchmark::State& state, const Table& table) {
  MuTable mu_side;
  double ours = 0, reference = 0, sum = 0;
  for (auto _ : state) {
    tt::LiveValues latest = table.latest;
    const auto t0 = Clock::now();
    const auto messages = ex::validate_calc_tags(table.tags);
    ex::evaluate_all_calc_tags(table.tags, latest, "08:00:00");
    const auto t1 = Clock::now();
    sum += mu_side.run(table.calc_formulas);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(messages.size());
    ours += seconds(t1 - t0);
    reference += seconds(t2 - t1);
  }
  benchmark::DoNotOptimize(sum);
  report(state, ours, reference, table.calc_formulas.size());
}

void BM_CheckAndEvaluateLayeredTable(benchmark::State& state) {
  static const Table table = layered_table();
  table_bench(state, table);
}
BENCHMARK(BM_CheckAndEvaluateLayeredTable)->Unit(benchmark::kMillisecond);

Table chain_table() {
  const int kTags = halvane_bench::sized(100000, 1000);
  Table t;
  t.tags.reserve(kTags + 1);
  tt::TagDef root;
  root.name = "X";
  t.tags.push_back(root);
  t.latest.emplace("X", tt::LiveValue{"X", 1.0, PointQuality::good, "", "sim"});
  for (int i = 0; i < kTags; ++i) {
    tt::TagDef d;
    d.name = "T" + std::to_string(i);
    d.kind = tt::TagKind::calc;
    d.expression = (i + 1 < kTags ? "T" + std::to_string(i + 1) : std::string("X")) + " + 1";
    t.calc_formulas.push_back(d.expression);
    t.tags.push_back(std::move(d));
  }
  return t;
}

void BM_CheckAndEvaluateChain100k(benchmark::State& state) {
  static const Table table = chain_table();
  table_bench(state, table);
}
BENCHMARK(BM_CheckAndEvaluateChain100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
