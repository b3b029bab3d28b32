// The registry's address work and its capped download.
//
// Addresses: the sources view resolves every entry of every cached index on
// each request, so check_url and resolve run over 2,000 entries; the anchor
// is Boost.URL's bare parse_uri_reference of the same texts.
//
// Download: a 100 MiB body from a loopback fake, with a stated length and
// chunked, through fetch_capped; the anchor is the same body taken whole by
// Client::send_blocking with no cap. Each run reports the growth of the
// resident set over the run ("peak_rss_mib"), which for fetch_capped must stay
// near the cap plus one piece.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/http/client.hpp"
#include "plugins/registry/address.hpp"
#include "plugins/registry/client.hpp"
#include "support/smoke.hpp"

namespace {

namespace registry = quarn_plugins::registry;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::vector<std::string> references(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0: out.push_back("plugin-" + std::to_string(i) + "/plugin-" + std::to_string(i) + "-1.2.0.zip"); break;
      case 1: out.push_back("https://cdn.example.com/pkgs/p" + std::to_string(i) + ".zip"); break;
      case 2: out.push_back("../shared/icons/p" + std::to_string(i) + ".svg"); break;
      default: out.push_back("/plugins/p" + std::to_string(i) + ".zip?v=" + std::to_string(i)); break;
    }
  }
  return out;
}

constexpr const char* kIndex = "https://plugins.example.com/halvane/index.json";

void BM_Resolve(benchmark::State& state) {
  const auto refs = references(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& r : refs) {
      auto checked = registry::resolve(kIndex, r);
      benchmark::DoNotOptimize(checked);
    }
  }
  // Counts addresses, not passes over the list, so the reported rate is per address and compares
  // directly with the other two address benchmarks.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Resolve)->Arg(2000);

void BM_CheckUrl(benchmark::State& state) {
  std::vector<std::string> urls;
  // Three of the four shapes are not absolute, so they are resolved first, outside the timed loop;
  // the loop then measures check_url alone.
  for (const auto& r : references(static_cast<std::size_t>(state.range(0))))
    urls.push_back(registry::resolve(kIndex, r)->url);
  for (auto _ : state) {
    for (const auto& u : urls) {
      auto checked = registry::check_url(u);
      benchmark::DoNotOptimize(checked);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckUrl)->Arg(2000);

void BM_BoostParseReference(benchmark::State& state) {
  const auto refs = references(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& r : refs) {
      // The result is a view into r, so this parses in place and does no resolving against kIndex.
      auto parsed = boost::urls::parse_uri_reference(r);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BoostParseReference)->Arg(2000);

// Must stay a multiple of the 64 KiB piece in BodyServer::serve, which sends whole pieces: 100 MiB
// is 1,600 of them and 1 MiB is 16. Otherwise more bytes would go out than Content-Length states.
const std::size_t kBody = halvane_bench::sized(std::size_t{100} << 20, std::size_t{1} << 20);

// The first two fields of statm are total and resident size in pages, so the second is scaled by
// the page size. If the file cannot be read, the result is 0.
std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Samples the resident set while it lives; the largest growth over the start.
class RssWatch {
 public:
  // The starting size is taken before the sampling thread exists. Samples are about 1 ms apart, so
  // a shorter spike can be missed.
  RssWatch() : start_(rss_bytes()), thread_([this] {
    while (!stop_) {
      const std::size_t now = rss_bytes();
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(1ms);
    }
  }) {}
  ~RssWatch() { finish(); }
  // Stops the sampler first so that the peak is final; later calls return the same figure.
  double growth_mib() {
    finish();
    // The sizes are unsigned, so the comparison keeps a peak below the start from wrapping to a
    // huge value. A start of 50 MiB and a peak of 62 MiB give 12.0.
    return peak_ > start_ ? static_cast<double>(peak_ - start_) / (1 << 20) : 0.0;
  }

 private:
  // Runs from both growth_mib and the destructor; the joinable check makes the second call
  // harmless.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t start_;
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> stop_{false};
  // Declared last because the thread starts during construction and uses peak_ and stop_, which
  // must be initialized by then.
  std::thread thread_;
};

// A loopback server that writes the 100 MiB from one 64 KiB buffer, so the
// resident set grows only by what the client keeps.
class BodyServer {
 public:
  BodyServer() {
    // Port 0 lets the system pick a free port, which base_url reads back from the acceptor.
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    // Started after listen, so a client may connect as soon as the constructor returns, even if
    // the thread has not reached accept yet.
    thread_ = std::thread([this] { serve(); });
  }
  [[nodiscard]] std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  // Handles one connection at a time and closes it after the reply, so a second client waits until
  // the first body is sent.
  void serve() {
    const std::string piece(64 << 10, 'z');
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::string head;
      char c = 0;
      // Reads byte by byte up to the blank line that ends the request head; a request body would
      // be left unread.
      while (!head.ends_with("\r\n\r\n") && asio::read(socket, asio::buffer(&c, 1), ec) == 1)
        head.push_back(c);
      if (ec) continue;
      // The spaces tie the match to the whole target in the request line, "GET /chunked HTTP/1.1".
      // Other paths get the stated length.
      const bool chunked = head.find(" /chunked ") != std::string::npos;
      std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
      reply += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                       : "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
      asio::write(socket, asio::buffer(reply), ec);
      // Chunk sizes are in hex: 10000 is 65,536, the length of piece. The two must change
      // together.
      const std::string chunk_head = "10000\r\n";
      // A failed write, such as after the client hangs up, sets ec and ends the loop early.
      for (std::size_t sent = 0; sent < kBody && !ec; sent += piece.size()) {
        if (chunked) asio::write(socket, asio::buffer(chunk_head), ec);
        asio::write(socket, asio::buffer(piece), ec);
        if (chunked) asio::write(socket, asio::buffer("\r\n", 2), ec);
      }
      // The zero-size chunk tells the client that the body is complete.
      if (chunked) asio::write(socket, asio::buffer("0\r\n\r\n", 5), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

BodyServer& fake() {
  // Never deleted: serve loops in accept, and destroying a std::thread that is still joinable
  // would terminate the program.
  static auto* server = new BodyServer();  // serves until the program ends
  return *server;
}

void BM_FetchCapped(benchmark::State& state, const char* path) {
  auto& gw = fake();
  registry::ClientSetup setup;
  setup.environment = quarn_platform::Environment::of({});
  const auto client = *registry::client(60s, setup);
  const std::string url = gw.base_url() + path;
  double peak = 0;
  for (auto _ : state) {
    RssWatch watch;
    // The cap equals the body size exactly, so this also exercises the limit itself: a body of
    // kBody bytes has to pass.
    auto body = registry::fetch_capped_blocking(client, url, kBody);
    if (!body || body->size() != kBody) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(body);
    // Releases the body while the watch still runs. The figure is a peak, so this does not lower
    // it.
    body = quarn_core::Result<std::string>{};
    // Keeps the largest growth over the iterations. Joining the sampler happens inside the timed
    // loop and can add about a millisecond.
    peak = std::max(peak, watch.growth_mib());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBody));
  state.counters["peak_rss_mib"] = peak;
}
// Wall time is used because the body is sent by another thread, whose work and waits the CPU time
// of this one would not show.
BENCHMARK_CAPTURE(BM_FetchCapped, stated, "/stated")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FetchCapped, chunked, "/chunked")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendBlockingUncapped(benchmark::State& state, const char* path) {
  auto& gw = fake();
  quarn_core::http::ClientOptions options;
  options.total_timeout = 60s;
  // 1 TiB, far above kBody, so the limit is not reached and the whole reply is kept.
  options.max_body_bytes = std::size_t{1} << 40;
  const auto client = *quarn_core::http::Client::create(options);
  quarn_core::http::Request request;
  request.url = gw.base_url() + path;
  double peak = 0;
  for (auto _ : state) {
    RssWatch watch;
    auto reply = client.send_blocking(request);
    if (!reply.ok() || reply.body.size() != kBody) state.SkipWithError("send failed");
    benchmark::DoNotOptimize(reply);
    // Frees the reply before the watch is read, as BM_FetchCapped does, so both loops time the
    // same steps.
    reply = {};
    peak = std::max(peak, watch.growth_mib());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBody));
  state.counters["peak_rss_mib"] = peak;
}
BENCHMARK_CAPTURE(BM_SendBlockingUncapped, stated, "/stated")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SendBlockingUncapped, chunked, "/chunked")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
