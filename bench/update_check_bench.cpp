// The update check's two costs that a user waits for.
//
// Fetch: fetch_release_manifest of a 256 KiB manifest and its signature from a
// loopback fake (two capped downloads, the Ed25519 check and the decode);
// the anchor is the same work done plainly in the same run: two plain
// libcurl GETs of the same bytes, OpenSSL's bare Ed25519 verify of the
// prefixed manifest and a parse of its text into a JSON tree. Goal: within
// 1.5x of the anchor, for both shapes of manifest below. `gets_us` and
// `ratio_vs_gets` are the two GETs alone, the anchor this had before.
//
// View: GET /api/update's handler while a check is in flight (its fetch held
// open), against GET /api/health's handler over the same state. The view
// takes the status lock only to copy, so it never waits for the check.
// Goal: within 2x of health.

#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/async/task.hpp"
#include "core/json/reader.hpp"
#include "plugins/registry/client.hpp"
#include "plugins/sign/verify.hpp"
#include "server/api/health.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/update/release_client.hpp"
#include "server/update/release_manifest.hpp"
#include "server/update/update_state.hpp"
#include "server/update_api/update_endpoints.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace update = halvane::update;
using namespace std::chrono_literals;

struct Signer {
  EVP_PKEY* key = nullptr;
  std::string public_hex;
  unsigned char public_raw[32] = {};

  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    unsigned char pub[32];
    std::size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(key, pub, &n);
    std::copy(pub, pub + sizeof pub, public_raw);
    for (const unsigned char b : pub) public_hex += fmt::format("{:02x}", b);
  }
  ~Signer() { EVP_PKEY_free(key); }

  [[nodiscard]] std::string sign_hex(const std::string& manifest) const {
    const std::string message = std::string(update::kReleaseSignaturePrefix) + manifest;
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    std::string out;
    for (const unsigned char b : sig) out += fmt::format("{:02x}", b);
    return out + "\n";
  }
};

// A manifest of exactly 256 KiB. Shape 0, as releases are: long notes and a
// handful of platforms. Shape 1, the worst the cap allows: about 2,800
// platforms, each a record of its own.
std::string big_manifest(int shape) {
  const std::string sha(64, 'a');
  std::string platforms;
  const int count = shape == 0 ? 4 : 1 << 30;
  for (int i = 0; i < count && platforms.size() < 250'000; ++i)
    platforms += fmt::format(
        R"({}"p{:05}":{{"url":"https://x.invalid/p{}.tar.gz","sha256":"{}","size":{}}})",
        i ? "," : "", i, i, sha, i);
  std::string out = R"({"schema":1,"version":"0.3.0","notes":")";
  if (shape == 0) {
    std::string line = "- 修复了采集通道在断线重连后的计数问题，改进了报警页面。\\n";
    while (out.size() + line.size() + platforms.size() < 250'000) out += line;
  }
  out += R"(","platforms":{)" + platforms + "}}";
  out.resize(update::kManifestCap, ' ');
  return out;
}

struct Published {
  halvane_test::FakeUltoGateway gateway;
  Signer signer;
  std::string manifest;

  explicit Published(int shape) : manifest(big_manifest(shape)) {
    gateway.set_default("/latest.json", halvane_test::ScriptedReply::json(manifest));
    gateway.set_default("/latest.json.sig",
                        halvane_test::ScriptedReply::json(signer.sign_hex(manifest)));
  }
  [[nodiscard]] std::string url() const { return gateway.base_url() + "/latest.json"; }
};

std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The anchor: the manifest and its signature by two plain libcurl GETs.
bool two_plain_gets(const Published& p) {
  bool ok = true;
  for (const auto& url : {p.url(), p.url() + ".sig"}) {
    std::string body;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    ok = curl_easy_perform(h) == CURLE_OK && ok;
    curl_easy_cleanup(h);
    benchmark::DoNotOptimize(body);
  }
  return ok;
}

// The anchor of the fetch: the same downloads, check and decode done
// plainly: the signature's hex read by hand, OpenSSL's one-shot verify of
// the prefixed text under the raw key, the text parsed into a JSON tree.
bool plain_fetch_and_decode(const Published& p) {
  std::string bodies[2];
  const std::string urls[2] = {p.url(), p.url() + ".sig"};
  for (int i = 0; i < 2; ++i) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, urls[i].c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &bodies[i]);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    const bool got = curl_easy_perform(h) == CURLE_OK;
    curl_easy_cleanup(h);
    if (!got) return false;
  }
  unsigned char sig[64];
  if (bodies[1].size() < 128) return false;
  for (int i = 0; i < 64; ++i) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    sig[i] = static_cast<unsigned char>(nibble(bodies[1][2 * i]) * 16 + nibble(bodies[1][2 * i + 1]));
  }
  const std::string message = std::string(update::kReleaseSignaturePrefix) + bodies[0];
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, p.signer.public_raw, 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool verified =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, sig, sizeof sig, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!verified) return false;
  auto tree = quarn_core::json::parse(bodies[0]);
  benchmark::DoNotOptimize(tree);
  return tree.has_value();
}

// Mean microseconds of `runs` calls of `f`.
template <class F>
double mean_us(F&& f, int runs) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) benchmark::DoNotOptimize(f());
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / runs;
}

// `ratio` is the fetch's mean against the anchor's, timed right after it.
void BM_FetchReleaseManifest(benchmark::State& state) {
  Published p(static_cast<int>(state.range(0)));
  update::ReleaseSetup setup;
  setup.environment = quarn_platform::Environment::of({{"QUARN_UPDATE_URL", p.url()}});
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::string> keys{p.signer.public_hex};
    auto got = halvane_test::run_awaitable(update::fetch_release_manifest(std::move(keys), setup));
    if (!got) state.SkipWithError(got.error().joined().c_str());
    benchmark::DoNotOptimize(got);
  }
  const auto t1 = std::chrono::steady_clock::now();
  const double fetch_us =
      std::chrono::duration<double, std::micro>(t1 - t0).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  if (!plain_fetch_and_decode(p)) state.SkipWithError("the plain fetch and decode failed");
  const double anchor_us = mean_us([&] { return plain_fetch_and_decode(p); }, 300);
  const double gets_us = mean_us([&] { return two_plain_gets(p); }, 300);
  state.counters["fetch_us"] = fetch_us;
  state.counters["anchor_us"] = anchor_us;
  state.counters["ratio"] = fetch_us / anchor_us;
  state.counters["gets_us"] = gets_us;
  state.counters["ratio_vs_gets"] = fetch_us / gets_us;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(p.manifest.size()));
}
BENCHMARK(BM_FetchReleaseManifest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TwoPlainCurlGets(benchmark::State& state) {
  Published p(static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (!two_plain_gets(p)) state.SkipWithError("curl failed");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(p.manifest.size()));
}
BENCHMARK(BM_TwoPlainCurlGets)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Where the fetch's time goes, one step at a time: a single capped download
// of the manifest (through the pool, then on the calling thread), the
// signature check and the decode; no goal of their own.
void BM_StepDownload(benchmark::State& state) {
  Published p(static_cast<int>(state.range(0)));
  update::ReleaseSetup setup;
  setup.environment = quarn_platform::Environment::of({});
  auto client = update::http_client(update::kManifestTimeout, setup);
  if (!client) {
    state.SkipWithError(client.error().joined().c_str());
    return;
  }
  for (auto _ : state) {
    auto got = halvane_test::run_awaitable(
        update::download_capped(*client, p.url(), update::kManifestCap));
    if (!got) state.SkipWithError(got.error().joined().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_StepDownload)->Arg(0)->Unit(benchmark::kMicrosecond);

// The same exchange on the calling thread, without the hop to the pool.
void BM_StepDownloadHere(benchmark::State& state) {
  Published p(static_cast<int>(state.range(0)));
  update::ReleaseSetup setup;
  setup.environment = quarn_platform::Environment::of({});
  auto client = update::http_client(update::kManifestTimeout, setup);
  if (!client) {
    state.SkipWithError(client.error().joined().c_str());
    return;
  }
  for (auto _ : state) {
    auto got = quarn_plugins::registry::get_capped_blocking(*client, p.url(), update::kManifestCap,
                                                            nullptr);
    if (!got) state.SkipWithError("download failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_StepDownloadHere)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_StepVerify(benchmark::State& state) {
  Published p(static_cast<int>(state.range(0)));
  const std::string sig = p.signer.sign_hex(p.manifest);
  const std::vector<std::string> keys{p.signer.public_hex};
  for (auto _ : state) {
    const bool ok =
        quarn_plugins::sign::verify(update::kReleaseSignaturePrefix, p.manifest, sig, keys);
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_StepVerify)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_StepDecode(benchmark::State& state) {
  Published p(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto got = update::read_release_manifest(p.manifest);
    if (!got) state.SkipWithError(got.error().joined().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_StepDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A state whose check is held in flight on a thread of its own.
struct CheckInFlight {
  halvane_test::TempDir tmp;
  std::shared_ptr<halvane::AppState> app = halvane_test::make_app_state(tmp);
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::thread thread;

  CheckInFlight() {
    update::UpdateSetup setup;
    setup.data_dir = tmp.data_dir();
    setup.exe = std::filesystem::path("/x/halvane-bin");
    setup.fetch = []() -> quarn_core::Async<quarn_core::Result<update::ReleaseManifest>> {
      asio::steady_timer held(co_await asio::this_coro::executor, 1h);
      (void)co_await held.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return update::ReleaseManifest{};
    };
    app->update = std::make_shared<update::UpdateState>(std::move(setup));
    asio::co_spawn(ioc, update::check_now(app->update), asio::detached);
    thread = std::thread([this] { ioc.run(); });
    while (!app->update->status().checking) std::this_thread::yield();
  }
  ~CheckInFlight() {
    ioc.stop();
    thread.join();
  }
};

template <auto Handler>
void view_while_checking(benchmark::State& state) {
  CheckInFlight f;
  asio::io_context ioc;
  for (auto _ : state) {
    halvane::http::Request request("GET", "/api/x", {});
    auto reply = halvane_test::run_awaitable(ioc, Handler(*f.app, request));
    benchmark::DoNotOptimize(reply);
  }
}

void BM_UpdateViewDuringCheck(benchmark::State& state) {
  view_while_checking<&halvane::update_api::get_update>(state);
}
BENCHMARK(BM_UpdateViewDuringCheck);

void BM_HealthDuringCheck(benchmark::State& state) {
  view_while_checking<&halvane::api::health>(state);
}
BENCHMARK(BM_HealthDuringCheck);

}  // namespace

BENCHMARK_MAIN();
