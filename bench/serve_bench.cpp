// GET /api/health over loopback: the server's own connection layer and router
// against a minimal Beast server that answers the same bytes.
//
// As a Google Benchmark program it times one keep-alive round trip against
// each, both in this process. With --minimal-server it is instead the
// baseline for wrk (one io_context per CPU, like the server); with --startup
// it measures a real halvane-bin from exec to its first answered health
// request and its resident memory when idle (optionally with --screens=N in
// the data directory); --seed-screens=DIR --count=N writes N screens into a
// data directory. bench/serve_compare.sh drives these modes.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/screen/screen_json.hpp"
#include "server/routes/app_router.hpp"
#include "server/app_state.hpp"
#include "server/http/connection.hpp"
#include "server/runtime/event_loops.hpp"
#include "support/alloc_counter.hpp"
#include "support/bench_state.hpp"
#include "support/minimal_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// HTTP/1.1 keeps the connection open unless told otherwise, which lets round_trips send this text
// repeatedly on one socket. The empty line at the end closes the header; without it the server
// would wait for more.
constexpr std::string_view kRequest = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

tcp::endpoint endpoint_of(const std::string& text) {
  const auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

// One request over a fresh connection; the reply exactly as it came.
std::string fetch_reply(const tcp::endpoint& ep) {
  // The reply is parsed rather than read to end of stream, because a keep-alive server does not
  // close the connection after answering. The parsed message is then streamed back into text,
  // header and body together.
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(ep);
  asio::write(s, asio::buffer(kRequest));
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buffer, res);
  std::ostringstream out;
  out << res;
  return out.str();
}

using halvane_bench::minimal_accept;

// A server on event loops of its own until destroyed.
class Server {
 public:
  // `start` receives the acceptor and the loops' executors and returns the accept coroutine, which
  // runs on loop 0, the acceptor's own. The acceptor is passed by reference, so it has to be a
  // member that outlives the call.
  template <class Start>
  explicit Server(Start start, std::size_t loops = 2)
      : loops_(loops), acceptor_(loops_.executor(0)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    // Port 0 lets the kernel pick a free port, so two servers can live in one process; endpoint()
    // tells which one it was.
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Listening starts before the loops run, so a client may connect as soon as the constructor
    // returns: the kernel queues it until the first accept.
    acceptor_.listen();
    asio::co_spawn(loops_.executor(0), start(acceptor_, loops_.executors()), asio::detached);
    loops_.start();
  }
  ~Server() {
    // Posted to the acceptor's loop because an Asio acceptor must not be used from two threads at
    // once, and the accept coroutine works on it there.
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    loops_.stop();
  }
  [[nodiscard]] tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  // Declared before the acceptor, which is built from one of its executors and is destroyed first.
  halvane::runtime::EventLoops loops_;
  tcp::acceptor acceptor_;
};

// The service is shared and constant; the start function holds its own reference, so it does not
// depend on this function's local variable.
std::unique_ptr<Server> halvane_server() {
  auto service = std::make_shared<const halvane::http::Service>(
      halvane::routes::app_service(halvane_bench::bench_state()));
  return std::make_unique<Server>(
      [service](tcp::acceptor& a, halvane::http::EventLoopExecutors loops) {
        return halvane::http::serve(a, service, std::move(loops));
      });
}

// One blocking client on one connection, with a single request in flight, so the time per
// iteration is a latency and not the server's peak throughput.
void round_trips(benchmark::State& state, const tcp::endpoint& ep) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(ep);
  // Turns off Nagle's algorithm, so a small request is not held back while earlier data awaits
  // acknowledgement.
  s.set_option(tcp::no_delay(true));
  // Kept across iterations because a read may take in bytes beyond the current message, while the
  // response object is new each time so that no earlier body remains in it.
  beast::flat_buffer buffer;
  // Taken after the connection is set up, so that cost stays out of the per-request figure.
  const auto allocations_before = halvane_bench::allocation_count();
  for (auto _ : state) {
    asio::write(s, asio::buffer(kRequest));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buffer, res);
    benchmark::DoNotOptimize(res.body().data());
  }
  state.SetItemsProcessed(state.iterations());
  // Server and client side together; the minimal server's figure is the
  // client's share plus Beast's own.
  state.counters["allocs_per_request"] =
      static_cast<double>(halvane_bench::allocation_count() - allocations_before) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_HealthRoundTrip_Halvane(benchmark::State& state) {
  const auto server = halvane_server();
  round_trips(state, server->endpoint());
}
// The client thread spends much of each trip blocked on the socket, which CPU time would not show,
// so wall time is used.
BENCHMARK(BM_HealthRoundTrip_Halvane)->UseRealTime();

void BM_HealthRoundTrip_MinimalBeast(benchmark::State& state) {
  const auto real = halvane_server();
  // Taken from a live server at run time, so the baseline's answer follows any change in the
  // health reply. `real` stays up but idle during the timed loop.
  auto reply = std::make_shared<const std::string>(fetch_reply(real->endpoint()));
  const Server minimal([reply](tcp::acceptor& a, std::vector<asio::any_io_executor> loops) {
    return minimal_accept(a, reply, std::move(loops));
  });
  round_trips(state, minimal.endpoint());
}
BENCHMARK(BM_HealthRoundTrip_MinimalBeast)->UseRealTime();

// Counts the CPUs this process may run on, not those of the machine: pinned to 2 of 8, it returns
// 2. If the mask cannot be read, one loop is used.
std::size_t cpus_in_mask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// --minimal-server=ADDR --reply-from=ADDR: serves until SIGINT or SIGTERM on
// one io_context per CPU of the affinity mask, each run by one thread, built
// here from Asio alone so that it shares nothing with the server measured.
int run_minimal_server(const std::string& listen, const std::string& reply_from) {
  // Fetched once before listening, so the server at reply_from must already be up; it is not
  // contacted again.
  auto reply = std::make_shared<const std::string>(fetch_reply(endpoint_of(reply_from)));
  const std::size_t n = cpus_in_mask();
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::any_io_executor> loops;
  for (std::size_t i = 0; i < n; ++i) {
    // The hint of 1 tells Asio that a single thread will run this context.
    contexts.push_back(std::make_unique<asio::io_context>(1));
    loops.push_back(contexts.back()->get_executor());
  }
  tcp::acceptor acceptor(loops[0]);
  const auto ep = endpoint_of(listen);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(asio::socket_base::max_listen_connections);
  // Waits on the acceptor's own loop, so closing the acceptor needs no lock. Stopping the other
  // contexts from here is allowed, as io_context::stop may be called from any thread.
  asio::signal_set signals(loops[0], SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    acceptor.close();
    for (auto& c : contexts) c->stop();
  });
  asio::co_spawn(loops[0], minimal_accept(acceptor, reply, loops), asio::detached);
  std::cout << "minimal server on " << listen << ", " << n << " loops, answering " << reply->size()
            << " bytes" << std::endl;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // A context without pending work returns from run() at once, and all but the first start out
  // empty. The guards hold them open until stop(), which ends run() despite them.
  for (auto& c : contexts) work.push_back(asio::make_work_guard(*c));
  // Captures the pointer by value, since the loop variable is gone before the thread ends.
  for (auto& c : contexts) threads.emplace_back([ctx = c.get()] { ctx->run(); });
  for (auto& t : threads) t.join();
  return 0;
}

// A screen of 20 units with 4 points each (about 20 KB of text).
quarn_core::screen::Screen seed_screen(std::size_t index) {
  namespace qs = quarn_core::screen;
  qs::Screen s;
  s.id = "screen-" + std::to_string(index);
  s.title = "工艺画面 " + std::to_string(index);
  s.archetype = "process";
  for (std::size_t u = 0; u < 20; ++u) {
    qs::Unit& unit = s.units.emplace_back();
    unit.id = "unit-" + std::to_string(u);
    unit.name = "设备 " + std::to_string(u);
    unit.kind = u % 2 ? "pump" : "tank";
    unit.status_tag = s.id + "_" + unit.id + "_RUN";
    for (std::size_t p = 0; p < 4; ++p) {
      qs::PointDef& point = unit.points.emplace_back();
      point.id = unit.id + "-p" + std::to_string(p);
      point.label = "测点 " + std::to_string(p);
      point.unit = "℃";
      // Unit and point ids repeat from screen to screen, so the screen id goes in front:
      // screen-3_unit-5-p2.
      point.tag = s.id + "_" + point.id;
    }
  }
  return s;
}

// `count` screens under the data directory's project folder.
void seed_screens(const std::filesystem::path& data_dir, std::size_t count) {
  // Names depend on the index alone, so seeding again overwrites the same files, and a smaller
  // count leaves the higher-numbered screens in place.
  for (std::size_t i = 0; i < count; ++i) {
    const auto s = seed_screen(i);
    const auto file = data_dir / "project" / "screens" / s.id / "screen.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << *quarn_core::screen::write_screen_file(s) << "\n";
  }
}

// Reads the kernel's status text. For "VmRSS:   12345 kB" the number parser skips the blanks and
// stops at the unit, giving 12345; -1 means that no such line was found.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

bool health_answers(const tcp::endpoint& ep) {
  try {
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    // A refused connection is the normal case while the server is still starting, so it comes back
    // as an error code; later failures that throw are also turned into false.
    s.connect(ep, ec);
    if (ec) return false;
    asio::write(s, asio::buffer(kRequest));
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buffer, res, ec);
    return !ec;
  } catch (const std::exception&) {
    return false;
  }
}

// --startup=BIN [--runs=N] [--port=P]: exec to the first answered health
// request on a fresh data directory, then resident memory after 2 s idle.
int run_startup(const std::string& bin, int runs, int port, std::size_t screens) {
  std::vector<double> startup_ms;
  std::vector<long> rss;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < runs; ++i) {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/halvane-startup-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    const std::string dir = tmpl;
    const std::string data = dir + "/data";
    const std::string root_env = "QUARN_DATA_ROOT=" + dir + "/root";
    // Done before the clock starts, so writing the screens is not counted as startup.
    seed_screens(data, screens);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      dup2(null_fd, STDERR_FILENO);
      // The child gets this one variable as its whole environment, so settings of the calling
      // shell do not reach the measured server.
      char* env[] = {const_cast<char*>(root_env.c_str()), nullptr};
      execle(bin.c_str(), bin.c_str(), "--data-dir", data.c_str(), "--listen", listen.c_str(),
             static_cast<char*>(nullptr), env);
      // Reached only if exec failed. _exit skips the exit handlers and stream buffers copied from
      // the parent.
      _exit(127);
    }
    while (!health_answers(ep)) {
      // Also ends the wait when the binary could not be run, since the loop watches only the port
      // and not the child.
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10))
        throw std::runtime_error("no answer within 10 s");
      // The pause bounds the polling rate and so the resolution: an answer may be noticed about
      // 0.2 ms late.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    startup_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rss.push_back(rss_kib(pid));
    kill(pid, SIGTERM);
    int status = 0;
    // Waits for the server to be gone before its directory is deleted and before the next run
    // binds the same port.
    waitpid(pid, &status, 0);
    std::filesystem::remove_all(dir);
  }
  std::sort(startup_ms.begin(), startup_ms.end());
  std::sort(rss.begin(), rss.end());
  // The median is the element at runs / 2 of the sorted times: the fourth of 7, or the upper
  // middle one for an even count.
  std::printf("startup_ms median=%.1f min=%.1f max=%.1f (runs=%d, screens=%zu)\n",
              startup_ms[runs / 2], startup_ms.front(), startup_ms.back(), runs, screens);
  std::printf("idle_rss_mib median=%.1f max=%.1f\n", rss[runs / 2] / 1024.0, rss.back() / 1024.0);
  return 0;
}

// Accepts only the name=value form, and the first match wins. The check for '=' keeps a longer
// flag with the same beginning from matching. An absent flag and an empty value both give an empty
// string, which callers treat as not set.
std::string flag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=')
      return std::string(a.substr(name.size() + 1));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // The extra modes are handled before Google Benchmark sees the arguments, as it would reject
  // their flags as unrecognized. The first mode found wins.
  if (auto listen = flag(argc, argv, "--minimal-server"); !listen.empty())
    return run_minimal_server(listen, flag(argc, argv, "--reply-from"));
  if (auto bin = flag(argc, argv, "--startup"); !bin.empty()) {
    const auto runs = flag(argc, argv, "--runs");
    const auto port = flag(argc, argv, "--port");
    const auto screens = flag(argc, argv, "--screens");
    return run_startup(bin, runs.empty() ? 7 : std::stoi(runs),
                       port.empty() ? 18621 : std::stoi(port),
                       screens.empty() ? 0 : std::stoul(screens));
  }
  if (auto dir = flag(argc, argv, "--seed-screens"); !dir.empty()) {
    const auto count = flag(argc, argv, "--count");
    seed_screens(dir, count.empty() ? 200 : std::stoul(count));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
