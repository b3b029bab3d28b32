// A full MCP batch against its neighbours on the same event loop: the server
// on one loop over loopback, GET /api/health timed back to back while other
// connections post the largest batch a client may send (the element limit of
// tools/list or of the reference tool) without pause. The reference is the
// same health request on the same server with nothing else running, measured
// first in the same run: `p99_ratio` is p99 under the batches over p99 idle.
// Resident memory is read before the first batch and after the last reply,
// once the posters have stopped.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/http/connection.hpp"
#include "server/mcp_api/mcp_post.hpp"
#include "server/routes/app_router.hpp"
#include "server/runtime/event_loops.hpp"
#include "support/bench_state.hpp"
#include "support/smoke.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHealth = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::size_t kIdleSamples = halvane_bench::sized<std::size_t>(400, 10);
constexpr int kPosters = 2;

class Server {
 public:
  Server() : loops_(1), acceptor_(loops_.executor(0)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    auto service = std::make_shared<const halvane::http::Service>(
        halvane::routes::app_service(halvane_bench::bench_state()));
    asio::co_spawn(loops_.executor(0), halvane::http::serve(acceptor_, service, loops_.executors()),
                   asio::detached);
    loops_.start();
  }
  ~Server() {
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    loops_.stop();
  }
  [[nodiscard]] tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  halvane::runtime::EventLoops loops_;
  tcp::acceptor acceptor_;
};

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string batch_body(std::string_view element_of) {
  std::string body = "[";
  const std::size_t elements =
      halvane_bench::sized<std::size_t>(halvane::mcp_api::kMaxBatchElements, 4);
  for (std::size_t i = 0; i < elements; ++i) {
    if (i) body += ',';
    body += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + "," + std::string(element_of);
  }
  return body + "]";
}

std::string post_request(const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One keep-alive connection, opened again (untimed) when the server ends it:
// it serves a bounded number of requests per connection.
struct Health {
  asio::io_context ioc;
  tcp::endpoint ep;
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;

  explicit Health(const tcp::endpoint& to) : ep(to) { connect(); }
  void connect() {
    beast::error_code ec;
    socket.close(ec);
    buffer.clear();
    socket.connect(ep);
    socket.set_option(tcp::no_delay(true));
  }
  double round_trip_us() {
    const auto start = Clock::now();
    asio::write(socket, asio::buffer(kHealth));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!res.keep_alive()) connect();
    return us;
  }
};

double p99(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Posts the batch until told to stop; counts replies and their bytes. The
// posters share the benchmark's two CPUs with the server and the health
// client, and reading megabyte replies keeps them busy: as idle-class threads
// they run only on a CPU nothing else wants and give it up the moment a
// server or health thread wakes, so the figure is the server's and not the
// posters' share of the CPUs. They still post back to back.
void post_batches(const tcp::endpoint& ep, const std::string& request, std::atomic<bool>& stop,
                  std::atomic<std::size_t>& replies, std::atomic<std::size_t>& bytes) {
  const sched_param idle{};
  (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(ep);
  beast::flat_buffer buffer;
  while (!stop.load()) {
    asio::write(socket, asio::buffer(request));
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    bhttp::read(socket, buffer, parser);
    if (parser.get().result_int() != 200) return;
    bytes += parser.get().body().size();
    ++replies;
  }
}

void BM_HealthBesideMaxBatch(benchmark::State& state, std::string_view element_of) {
  const Server server;
  Health health(server.endpoint());
  for (int i = 0; i < 20; ++i) (void)health.round_trip_us();  // connection and caches warm
  std::vector<double> idle;
  for (std::size_t i = 0; i < kIdleSamples; ++i) idle.push_back(health.round_trip_us());
  const long rss_before = rss_kib();

  const std::string request = post_request(batch_body(element_of));
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> replies{0};
  std::atomic<std::size_t> bytes{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < kPosters; ++i)
    posters.emplace_back(post_batches, server.endpoint(), std::cref(request), std::ref(stop),
                         std::ref(replies), std::ref(bytes));
  while (replies.load() == 0) std::this_thread::yield();  // the batches are under way

  std::vector<double> busy;
  for (auto _ : state) busy.push_back(health.round_trip_us());
  // At least as many samples as idle, so both p99s stand on the same count.
  while (busy.size() < kIdleSamples) busy.push_back(health.round_trip_us());
  stop = true;
  for (auto& t : posters) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss_after = rss_kib();

  const double idle_p99 = p99(idle);
  const double busy_p99 = p99(busy);
  state.counters["idle_p99_us"] = idle_p99;
  state.counters["busy_p99_us"] = busy_p99;
  state.counters["p99_ratio"] = idle_p99 > 0 ? busy_p99 / idle_p99 : 0;
  state.counters["batches"] = static_cast<double>(replies.load());
  state.counters["reply_kib"] =
      replies.load() ? static_cast<double>(bytes.load()) / 1024.0 / static_cast<double>(replies.load())
                     : 0;
  state.counters["rss_before_mib"] = static_cast<double>(rss_before) / 1024.0;
  state.counters["rss_after_mib"] = static_cast<double>(rss_after) / 1024.0;
}

BENCHMARK_CAPTURE(BM_HealthBesideMaxBatch, tools_list, R"("method":"tools/list"})")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HealthBesideMaxBatch, reference,
                  R"("method":"tools/call","params":{"name":"quarn_reference"}})")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
