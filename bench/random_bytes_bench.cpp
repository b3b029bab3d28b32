// Drawing the 16 random bytes of a plan id on a pool thread, as the plan
// store does, against drawing them with OpenSSL's per-thread state kept.
//
// BM_RandomBytesThreadStop frees the thread's state after every draw (what
// the pool and loop threads do, since they outlive OpenSSL's clean-up at
// exit); its reference, measured in the same run, is RAND_bytes alone on a
// thread whose state stays. `ratio` = measured / reference: the per-call work
// the free costs.

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <thread>

#include "support/fastest.hpp"

namespace {

constexpr int kDraws = 1000;

double draws_ns(bool stop_each) {
  double ns = 0;
  std::thread worker([&] {
    std::array<unsigned char, 16> out{};
    (void)RAND_bytes(out.data(), static_cast<int>(out.size()));  // the thread's first draw
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kDraws; ++i) {
      if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
      if (stop_each) OPENSSL_thread_stop();
    }
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out);
    ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    OPENSSL_thread_stop();
  });
  worker.join();
  return ns;
}

void BM_RandomBytesThreadStop(benchmark::State& state) {
  const double reference_ns = halvane_bench::fastest_ns([] { return draws_ns(false); }, 5);
  const double best_ns = halvane_bench::best_of_loop(state, [] { return draws_ns(true); });
  state.counters["reference_ns_per_draw"] = reference_ns / kDraws;
  state.counters["ns_per_draw"] = best_ns / kDraws;
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_RandomBytesThreadStop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
