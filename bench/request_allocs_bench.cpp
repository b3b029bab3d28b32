// Allocations per GET /api/health on a keep-alive connection: the server's
// own connection layer and router against a minimal Beast server answering
// the same bytes, both on one io_context thread in this process. The client
// reads into a fixed array, so every counted allocation is the server's.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "server/routes/app_router.hpp"
#include "server/routes/route_table.hpp"
#include "server/app_state.hpp"
#include "server/http/connection.hpp"
#include "support/alloc_counter.hpp"
#include "support/bench_state.hpp"
#include "support/minimal_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kRequest =
    "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";

// Reads one reply with a Content-Length into `buf`; its total size.
std::size_t read_reply(tcp::socket& s, std::array<char, 16384>& buf) {
  std::size_t have = 0;
  for (;;) {
    have += s.read_some(asio::buffer(buf.data() + have, buf.size() - have));
    const std::string_view got(buf.data(), have);
    const auto end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    const auto cl = got.find("Content-Length: ");
    if (cl == std::string_view::npos || cl > end) throw std::runtime_error("no Content-Length");
    std::size_t length = 0;
    std::from_chars(got.data() + cl + 16, got.data() + end, length);
    const std::size_t total = end + 4 + length;
    while (have < total) have += s.read_some(asio::buffer(buf.data() + have, buf.size() - have));
    if (have != total) throw std::runtime_error("pipelined bytes");
    return total;
  }
}

// A server on one thread until destroyed.
class Server {
 public:
  template <class Start>
  explicit Server(Start start) : acceptor_(ioc_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    asio::co_spawn(ioc_, start(acceptor_), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Server() {
    asio::post(ioc_, [this] { acceptor_.close(); });
    ioc_.stop();
    thread_.join();
  }
  [[nodiscard]] tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// With `bare`, /api/health answers a constant reply: what remains is the
// connection layer, the guards and the router.
std::unique_ptr<Server> halvane_server(bool bare = false) {
  halvane::routes::AppRoutes routes;
  if (bare) {
    auto table = halvane::routes::routes_from(halvane::routes::route_table());
    for (auto& r : table) {
      r.handler = [](const halvane::AppState&,
                     halvane::http::Request&) -> quarn_core::Async<halvane::http::Response> {
        co_return halvane::http::Response::json(200, "{}");
      };
    }
    routes.api = std::move(table);
  }
  auto service = std::make_shared<const halvane::http::Service>(
      halvane::routes::app_service(halvane_bench::bench_state(), std::move(routes)));
  return std::make_unique<Server>(
      [service](tcp::acceptor& a) { return halvane::http::serve(a, service); });
}

// Allocations per round trip over `n` requests on one kept-alive connection,
// after a first request that sets the connection up.
double allocs_per_request(const tcp::endpoint& ep, int n) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(ep);
  s.set_option(tcp::no_delay(true));
  std::array<char, 16384> buf;
  asio::write(s, asio::buffer(kRequest));
  read_reply(s, buf);
  const auto before = halvane_bench::allocation_count();
  for (int i = 0; i < n; ++i) {
    asio::write(s, asio::buffer(kRequest));
    read_reply(s, buf);
  }
  return static_cast<double>(halvane_bench::allocation_count() - before) / n;
}

std::string health_reply_bytes(const tcp::endpoint& ep) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(ep);
  asio::write(s, asio::buffer(kRequest));
  std::array<char, 16384> buf;
  return std::string(buf.data(), read_reply(s, buf));
}

// Timed round trips against the server; the counters give its allocations per
// request, those of the layer below the handler, and the ratio to the minimal
// server's, measured in the same run.
void BM_HealthAllocs(benchmark::State& state) {
  const auto server = halvane_server();
  const auto ep = server->endpoint();
  {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(ep);
    s.set_option(tcp::no_delay(true));
    std::array<char, 16384> buf;
    for (auto _ : state) {
      asio::write(s, asio::buffer(kRequest));
      benchmark::DoNotOptimize(read_reply(s, buf));
    }
  }
  constexpr int kCounted = 200;
  const double own = allocs_per_request(ep, kCounted);
  auto reply = std::make_shared<const std::string>(health_reply_bytes(ep));
  const Server minimal([reply](tcp::acceptor& a) { return halvane_bench::minimal_accept(a, reply, {a.get_executor()}); });
  const double reference = allocs_per_request(minimal.endpoint(), kCounted);
  const auto bare = halvane_server(true);
  state.counters["layer_allocs"] = allocs_per_request(bare->endpoint(), kCounted);
  state.counters["allocs_per_request"] = own;
  state.counters["minimal_beast_allocs"] = reference;
  state.counters["ratio"] = reference > 0 ? own / reference : 0;
}
BENCHMARK(BM_HealthAllocs)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
