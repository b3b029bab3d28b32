// The body stage of a signed push: verify_body over a 512 MiB spooled body
// (head already passed), whose time is the SHA-256 of the body, against
// OpenSSL's SHA-256 alone over the same file read in 1 MiB chunks (the
// anchor, timed in every round beside it; goal: `ratio` within 1.2). Meanwhile a
// hello from another peer is verified once the hash is under way:
// `hello_us` is its latency, which must not include the hash.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/http/body.hpp"
#include "server/peer/peer.hpp"
#include "server/push/settings.hpp"
#include "server/push/signing.hpp"
#include "server/push/verify.hpp"
#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"
#include "support/run_awaitable.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace push = halvane::push;

// Times the check of a spooled body against the digest in its signed head, next to a bare hash of
// the same file, and how long a second request takes meanwhile. Each round times the bare hash,
// signs headers with a new nonce and gives them to verify_head, whose result verify_body needs.
// The body check then runs on its own thread while the main thread verifies a hello against the
// same data directory. The two hash times are kept as minima and the hello time as a maximum, and
// the loop's end turns them into counters.
constexpr std::string_view kKey = "B4NW8TCF2GHZ6YEA";
constexpr std::size_t kChunk = 1 << 20;

std::string hex_digest_of_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(kChunk);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md.data(), &len);
  EVP_MD_CTX_free(ctx);
  std::string out;
  // The array has room for the largest digest OpenSSL knows, but only the first len bytes are
  // filled: 32 for SHA-256, which gives 64 hex characters.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

halvane::http::HeaderMap signed_headers(std::string_view peer, std::string_view method,
                                        std::string_view target, const std::string& nonce,
                                        const std::string& body_digest) {
  // The timestamp is read once, since the header and the signed input must hold the same string;
  // two readings could fall in different seconds.
  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  halvane::http::HeaderMap h;
  h.add(halvane::peer::kPeerIpHeader, peer);
  h.add(push::kTimestampHeader, ts);
  h.add(push::kNonceHeader, nonce);
  h.add(push::kSignatureHeader,
        push::sign_request_digest(kKey, method, target, ts, nonce, body_digest));
  return h;
}

void BM_VerifySpooledBody(benchmark::State& state) {
  const std::size_t chunks = static_cast<std::size_t>(state.range(0));
  halvane_bench::DataDir data;
  push::ReceiveSettings settings;
  settings.enabled = true;
  settings.key = kKey;
  // The verify calls are handed the data directory and not the settings, so the key has to be
  // stored there before the first round.
  if (!push::save_receive_settings(data.path(), settings)) std::abort();

  const fs::path file = data.path() / "spooled-body";
  {
    std::string chunk(kChunk, '\0');
    for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>(i * 31 % 251);
    // The stream closes at the end of this block, so the whole file is written out before it is
    // hashed or verified.
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < chunks; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  const halvane::http::SpooledBody body(file, chunks * kChunk);
  const std::string digest = hex_digest_of_file(file);  // also warms the page cache
  const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

  const std::string target = "/api/push/in/precheck?from=bench";
  std::uint64_t round = 0;
  double anchor_ns = 1e300;
  double best_ns = 1e300;
  double hello_worst_ns = 0;
  int hellos_during_hash = 0;
  for (auto _ : state) {
    // The anchor in every round, so both sides see the same machine load.
    anchor_ns = std::min(anchor_ns, halvane_bench::fastest_ns([&] { return hex_digest_of_file(file); }, 1));
    ++round;
    const auto head = push::verify_head(
        data.path(), signed_headers("10.0.0.9", "POST", target, fmt::format("{:032x}", round), digest),
        target, "POST", "预检");
    if (!head) std::abort();
    std::atomic<bool> done{false};
    auto verified = std::async(std::launch::async, [&] {
      // Both clock readings are taken on the worker, so starting the thread is not counted, and
      // done is set only after the second one.
      const auto t0 = std::chrono::steady_clock::now();
      auto r = halvane_test::run_awaitable(push::verify_body(*head, body));
      const auto t1 = std::chrono::steady_clock::now();
      done = true;
      if (!r) std::abort();
      return std::chrono::duration<double, std::nano>(t1 - t0).count();
    });
    // Once the hash is under way, a hello from another peer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Signing happens before the hello's clock starts. Its nonces are shifted by 1,000,000, so
    // round 1 uses 1 for the push and 1,000,001 for the hello, and neither repeats an earlier one.
    const auto h = signed_headers("10.0.0.20", "GET", "/api/push/in/hello",
                                  fmt::format("{:032x}", 1'000'000 + round), empty_digest);
    const auto t0 = std::chrono::steady_clock::now();
    const auto hello = push::verify_incoming(data.path(), h, "/api/push/in/hello", "GET", "", "试连");
    const auto t1 = std::chrono::steady_clock::now();
    if (!hello) std::abort();
    // A hello counts only if the hash was still running when it returned. With hellos_during_hash
    // at 0, hello_us stays 0 and says nothing about latency.
    if (!done) {
      ++hellos_during_hash;
      hello_worst_ns =
          std::max(hello_worst_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    // Waiting here ends the worker before done and head, which it uses by reference, go out of
    // scope, and keeps it out of the next anchor.
    best_ns = std::min(best_ns, verified.get());
  }
  state.counters["anchor_ms"] = anchor_ns / 1e6;
  state.counters["verify_ms"] = best_ns / 1e6;
  state.counters["ratio"] = best_ns / anchor_ns;
  state.counters["hello_us"] = hello_worst_ns / 1e3;
  state.counters["hellos_during_hash"] = hellos_during_hash;
  state.counters["MiB"] = static_cast<double>(chunks);
}

BENCHMARK(BM_VerifySpooledBody)
    ->Arg(halvane_bench::sized(512, 4))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(halvane_bench::iterations(8));

}  // namespace

BENCHMARK_MAIN();
