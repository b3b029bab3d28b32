// How evenly one screen's live frames reach many open pages: per collection
// tick, the time from the first to the last session's arrival of that tick's
// frame. Not a Google Benchmark program and not a test; bench/live_compare.sh
// drives its three modes, all on loopback:
//
//   --seed=DIR --tags=N --screens=S [--poll-ms=MS]
//       writes a project into the data directory DIR: N simulated tags (every
//       tenth calculated from its neighbour) spread over S screens "s00", ...,
//       twenty points to a unit, and collect.json with the poll period.
//   --broadcaster=ADDR --frame-file=FILE [--tick-ms=MS]
//       the reference: a WebSocket server on one io_context per CPU of the
//       affinity mask, each kept on its CPU, that sends every session the
//       frame read from FILE once on accept and then once a tick, the bytes
//       built once per tick (its "tick" number advanced) and shared by all
//       sessions.
//   --spread=ADDR --path=PATH [--sessions=200] [--ticks=30] [--threads=2]
//       the client: opens the sessions on as many threads, each kept on a CPU
//       of its own when the mask has one, drops each one's first message (the
//       snapshot a page gets on opening), and times every later frame by its
//       "tick"; a tick counts once all sessions have its frame. Prints the
//       spread's p50, p90, p99 and maximum over the ticks counted (over 30
//       ticks p99 is the maximum). --print-ticks also writes one line per
//       counted tick to stderr: when its first frame arrived (system clock),
//       its spread, how long after the first the median session had it, its
//       size, and the sessions (by number) that had it last.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/screen/screen.hpp"
#include "core/screen/screen_json.hpp"
#include "core/tag_table/tag_def.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WsStream = websocket::stream<tcp::socket>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string flag(int argc, char** argv, std::string_view name, std::string fallback = {}) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=')
      return std::string(a.substr(name.size() + 1));
  }
  return fallback;
}

bool has_flag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == name) return true;
  return false;
}

tcp::endpoint endpoint_of(const std::string& text) {
  const auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

std::size_t cpus_in_mask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// Keeps the calling thread on the `index`-th CPU of the process's affinity
// mask, when the mask has that many (else leaves it as it is). Two busy threads left to the scheduler
// may share a CPU for milliseconds while another CPU idles: a client thread
// that waits for the other's time slice delays all its sessions by as much,
// which would be measured as the server's spread.
void pin_to_cpu(std::size_t index) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
  std::size_t seen = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (seen++ != index) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(c, &one);
    (void)sched_setaffinity(0, sizeof(one), &one);
    return;
  }
}

// Where the digits of the frame's "tick" member stand; none when it has none.
struct TickDigits {
  std::size_t at = 0;
  std::size_t size = 0;
};

std::optional<TickDigits> find_tick(std::string_view frame) {
  constexpr std::string_view kKey = "\"tick\":";
  const auto key = frame.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  TickDigits d{.at = key + kKey.size()};
  while (d.at + d.size < frame.size() && frame[d.at + d.size] >= '0' &&
         frame[d.at + d.size] <= '9')
    ++d.size;
  if (d.size == 0) return std::nullopt;
  return d;
}

std::optional<std::uint64_t> tick_of(std::string_view frame) {
  const auto d = find_tick(frame);
  if (!d) return std::nullopt;
  return std::stoull(std::string(frame.substr(d->at, d->size)));
}

// ---------------------------------------------------------------- seeding

std::string tag_name(std::size_t i) { return fmt::format("T{:06}", i); }

int seed(const std::filesystem::path& data_dir, std::size_t tags, std::size_t screens,
         std::uint64_t poll_ms) {
  namespace qs = quarn_core::screen;
  namespace qt = quarn_core::tag_table;
  constexpr std::size_t kPointsPerUnit = 20;
  const auto project = data_dir / "project";
  std::filesystem::create_directories(project);

  std::vector<qt::TagDef> defs;
  defs.reserve(tags);
  for (std::size_t i = 0; i < tags; ++i) {
    qt::TagDef& t = defs.emplace_back();
    t.name = tag_name(i);
    t.unit = "℃";
    if (i % 10 == 9) {
      t.kind = qt::TagKind::calc;
      t.expression = fmt::format("{} * 2 + 1", tag_name(i - 1));
    }
  }
  auto tag_text = qt::tags_document(defs);
  if (!tag_text) {
    std::fprintf(stderr, "tags: %s\n", tag_text.error().joined().c_str());
    return 1;
  }
  std::ofstream(project / "tags.json", std::ios::binary) << *tag_text << "\n";

  const std::size_t per_screen = tags / screens;
  for (std::size_t s = 0; s < screens; ++s) {
    qs::Screen screen;
    screen.id = fmt::format("s{:02}", s);
    screen.title = fmt::format("工艺画面 {}", s);
    screen.archetype = "process";
    for (std::size_t i = 0; i < per_screen; ++i) {
      if (i % kPointsPerUnit == 0) {
        qs::Unit& u = screen.units.emplace_back();
        u.id = fmt::format("u{}", i / kPointsPerUnit);
        u.name = fmt::format("设备 {}", i / kPointsPerUnit);
      }
      qs::PointDef& p = screen.units.back().points.emplace_back();
      const std::string name = tag_name(s * per_screen + i);
      p.id = screen.units.back().id + "-" + name;
      p.label = name;
      p.unit = "℃";
      p.value = 50.0;
      p.sp = 50.0;
      p.tag = name;
    }
    auto text = qs::write_screen_file(screen);
    if (!text) {
      std::fprintf(stderr, "screen %s: %s\n", screen.id.c_str(), text.error().joined().c_str());
      return 1;
    }
    const auto file = project / "screens" / screen.id / "screen.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << *text << "\n";
  }
  // Every other key keeps its default: the built-in simulation.
  std::ofstream(project / "collect.json", std::ios::binary)
      << fmt::format("{{\n  \"poll_interval_ms\": {}\n}}\n", poll_ms);
  std::printf("seeded %zu tags on %zu screens of %zu points, poll %llu ms, into %s\n", tags,
              screens, per_screen, static_cast<unsigned long long>(poll_ms), data_dir.c_str());
  return 0;
}

// ------------------------------------------------------------ broadcaster

// One accepted page of the reference. Lives on one loop and is touched only
// there; a frame that arrives while the previous one is still being written
// replaces any frame still waiting.
struct Page : std::enable_shared_from_this<Page> {
  explicit Page(tcp::socket socket) : ws(std::move(socket)) {}
  WsStream ws;
  bool writing = false;
  bool open = true;
  std::shared_ptr<const std::string> waiting;
  beast::flat_buffer in;

  void send(std::shared_ptr<const std::string> frame) {
    if (!open) return;
    if (writing) {
      waiting = std::move(frame);
      return;
    }
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(*frame), [self = shared_from_this(), frame](
                                             beast::error_code ec, std::size_t) {
      self->writing = false;
      if (ec) {
        self->open = false;
        return;
      }
      if (auto next = std::move(self->waiting)) self->send(std::move(next));
    });
  }
};

struct Loop {
  asio::io_context ctx{1};
  std::vector<std::shared_ptr<Page>> pages;  // only touched on ctx
};

asio::awaitable<void> serve_page(std::shared_ptr<Page> page, Loop& loop,
                                 std::shared_ptr<const std::string> first) {
  auto [ec] = co_await page->ws.async_accept(kTuple);
  if (ec) co_return;
  loop.pages.push_back(page);
  page->send(std::move(first));
  for (;;) {
    auto [rec, n] = co_await page->ws.async_read(page->in, kTuple);
    if (rec) break;
    page->in.consume(n);
  }
  page->open = false;
  std::erase(loop.pages, page);
}

int run_broadcaster(const std::string& listen, const std::string& frame_file,
                    std::chrono::milliseconds tick) {
  std::string frame;
  {
    std::ifstream in(frame_file, std::ios::binary);
    frame.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto digits = find_tick(frame);
  if (!digits) {
    std::fprintf(stderr, "%s holds no \"tick\" member\n", frame_file.c_str());
    return 1;
  }
  const std::string head = frame.substr(0, digits->at);
  const std::string tail = frame.substr(digits->at + digits->size);
  std::uint64_t tick_no = *tick_of(frame);
  auto current = std::make_shared<const std::string>(frame);

  const std::size_t n = cpus_in_mask();
  std::vector<std::unique_ptr<Loop>> loops;
  for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
  auto& main_ctx = loops[0]->ctx;
  tcp::acceptor acceptor(main_ctx);
  const auto ep = endpoint_of(listen);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(asio::socket_base::max_listen_connections);

  // `current` is read and replaced on loop 0 only.
  asio::co_spawn(
      main_ctx,
      [&]() -> asio::awaitable<void> {
        for (std::size_t next = 0;; next = (next + 1) % loops.size()) {
          tcp::socket socket(loops[next]->ctx);
          auto [ec] = co_await acceptor.async_accept(socket, kTuple);
          if (ec) co_return;
          socket.set_option(tcp::no_delay(true), ec);
          Loop& loop = *loops[next];
          asio::co_spawn(loop.ctx, serve_page(std::make_shared<Page>(std::move(socket)), loop,
                                              current),
                         asio::detached);
        }
      },
      asio::detached);
  asio::steady_timer timer(main_ctx);
  asio::co_spawn(
      main_ctx,
      [&]() -> asio::awaitable<void> {
        auto at = Clock::now();
        for (;;) {
          at += tick;
          timer.expires_at(at);
          auto [ec] = co_await timer.async_wait(kTuple);
          if (ec) co_return;
          current = std::make_shared<const std::string>(head + std::to_string(++tick_no) + tail);
          for (auto& loop : loops)
            asio::post(loop->ctx, [l = loop.get(), f = current] {
              for (auto& page : l->pages) page->send(f);
            });
        }
      },
      asio::detached);
  asio::signal_set signals(main_ctx, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    acceptor.close();
    timer.cancel();
    for (auto& l : loops) l->ctx.stop();
  });
  std::printf("broadcaster on %s, %zu loops, %zu-byte frames every %lld ms\n", listen.c_str(), n,
              frame.size(), static_cast<long long>(tick.count()));
  std::fflush(stdout);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& l : loops) work.push_back(asio::make_work_guard(l->ctx));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < loops.size(); ++i)
    threads.emplace_back([ctx = &loops[i]->ctx, i] {
      pin_to_cpu(i);  // as the program keeps its loops
      ctx->run();
    });
  for (auto& t : threads) t.join();
  return 0;
}

// ----------------------------------------------------------------- client

// Arrival times by tick, from every session; the lock is taken once a frame.
class Arrivals {
 public:
  explicit Arrivals(std::size_t sessions) : sessions_(sessions) {}

  void opened(std::uint64_t first_tick) {
    const std::lock_guard lock(mutex_);
    ++opened_;
    newest_first_ = std::max(newest_first_, first_tick);
  }
  void arrived(std::uint64_t tick, Clock::time_point at, std::size_t session, std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    auto& times = by_tick_[tick];
    times.push_back({at, session, bytes});
  }
  void failed() { failures_.fetch_add(1); }
  [[nodiscard]] std::size_t failures() const { return failures_.load(); }

  // Ticks every session had as a frame after its first message, oldest first;
  // earlier ticks may have reached some pages as their opening snapshot.
  struct Arrival {
    Clock::time_point at;
    std::size_t session = 0;
    std::size_t bytes = 0;
  };
  struct Tick {
    std::uint64_t tick = 0;
    std::vector<Arrival> arrivals;
  };
  [[nodiscard]] std::vector<Tick> complete() const {
    const std::lock_guard lock(mutex_);
    std::vector<Tick> out;
    if (opened_ < sessions_) return out;
    for (const auto& [tick, times] : by_tick_)
      if (tick > newest_first_ && times.size() == sessions_) out.push_back({tick, times});
    return out;
  }
  [[nodiscard]] std::size_t opened() const {
    const std::lock_guard lock(mutex_);
    return opened_;
  }
  [[nodiscard]] std::size_t partial_ticks() const {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [tick, times] : by_tick_)
      if (tick > newest_first_ && times.size() < sessions_) ++n;
    return n;
  }

 private:
  const std::size_t sessions_;
  mutable std::mutex mutex_;
  std::size_t opened_ = 0;
  std::uint64_t newest_first_ = 0;
  std::map<std::uint64_t, std::vector<Arrival>> by_tick_;
  std::atomic<std::size_t> failures_{0};
};

asio::awaitable<void> session(tcp::endpoint ep, std::string path, std::size_t index,
                              Arrivals& arrivals, std::atomic<std::size_t>& frame_bytes) {
  WsStream ws(co_await asio::this_coro::executor);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(ep, kTuple);
  if (cec) {
    arrivals.failed();
    co_return;
  }
  beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
  ws.read_message_max(64U << 20U);
  const std::string host = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  auto [hec] = co_await ws.async_handshake(host, path, kTuple);
  if (hec) {
    arrivals.failed();
    co_return;
  }
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, kTuple);
    const auto at = Clock::now();
    if (rec) co_return;
    const std::string_view text(static_cast<const char*>(buffer.data().data()), n);
    const auto tick = tick_of(text.substr(0, std::min<std::size_t>(text.size(), 4096)));
    if (!tick) {
      arrivals.failed();
      co_return;
    }
    if (first) {
      arrivals.opened(*tick);
      frame_bytes.store(n);
      first = false;
    } else {
      arrivals.arrived(*tick, at, index, n);
    }
    buffer.consume(n);
  }
}

double percentile(std::vector<double> v, double p) {
  std::ranges::sort(v);
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

int run_spread(const std::string& addr, const std::string& path, std::size_t sessions,
               std::size_t ticks, std::size_t threads, std::chrono::seconds limit,
               bool print_ticks) {
  const auto ep = endpoint_of(addr);
  Arrivals arrivals(sessions);
  std::atomic<std::size_t> frame_bytes{0};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (std::size_t i = 0; i < threads; ++i)
    contexts.push_back(std::make_unique<asio::io_context>(1));
  for (std::size_t i = 0; i < sessions; ++i)
    asio::co_spawn(*contexts[i % threads], session(ep, path, i, arrivals, frame_bytes),
                   asio::detached);
  std::vector<std::thread> runners;
  for (std::size_t i = 0; i < contexts.size(); ++i)
    runners.emplace_back([ctx = contexts[i].get(), i] {
      pin_to_cpu(i);
      ctx->run();
    });

  const auto start = Clock::now();
  std::vector<Arrivals::Tick> done;
  // Polls for the collected figure; the run ends when enough ticks are in or
  // the time limit passes.
  while (Clock::now() - start < limit && arrivals.failures() == 0) {
    done = arrivals.complete();
    if (done.size() >= ticks) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& c : contexts) c->stop();
  for (auto& t : runners) t.join();
  if (arrivals.failures() != 0 || done.empty()) {
    std::fprintf(stderr,
                 "spread: %zu of %zu sessions failed, %zu opened, %zu complete ticks within %lld "
                 "s\n",
                 arrivals.failures(), sessions, arrivals.opened(), done.size(),
                 static_cast<long long>(limit.count()));
    return 1;
  }
  if (done.size() > ticks) done.resize(ticks);
  std::vector<double> spread_ms;
  std::vector<double> interval_ms;
  std::optional<Clock::time_point> previous;
  // Steady times shown on the system clock, to line them up with the server's log.
  const auto wall_offset = std::chrono::system_clock::now().time_since_epoch() -
                           Clock::now().time_since_epoch();
  for (auto& t : done) {
    std::ranges::sort(t.arrivals, {}, &Arrivals::Arrival::at);
    const auto lo = t.arrivals.front().at;
    const auto hi = t.arrivals.back().at;
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    spread_ms.push_back(ms(hi - lo));
    if (previous) interval_ms.push_back(ms(lo - *previous));
    previous = lo;
    if (!print_ticks) continue;
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                          lo.time_since_epoch() + wall_offset)
                          .count();
    std::string last;
    for (std::size_t k = t.arrivals.size() - std::min<std::size_t>(t.arrivals.size(), 5);
         k < t.arrivals.size(); ++k)
      last += fmt::format(" {}", t.arrivals[k].session);
    std::fprintf(stderr,
                 "tick=%llu first_us=%lld spread_ms=%.2f median_ms=%.2f bytes=%zu last:%s\n",
                 static_cast<unsigned long long>(t.tick), static_cast<long long>(wall),
                 ms(hi - lo), ms(t.arrivals[t.arrivals.size() / 2].at - lo),
                 t.arrivals.front().bytes, last.c_str());
  }
  std::printf(
      "sessions=%zu ticks=%zu frame_bytes=%zu spread_ms p50=%.2f p90=%.2f p99=%.2f max=%.2f "
      "tick_interval_ms p50=%.0f partial_ticks=%zu\n",
      sessions, done.size(), frame_bytes.load(), percentile(spread_ms, 0.50),
      percentile(spread_ms, 0.90), percentile(spread_ms, 0.99), *std::ranges::max_element(spread_ms),
      interval_ms.empty() ? 0.0 : percentile(interval_ms, 0.50), arrivals.partial_ticks());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (auto dir = flag(argc, argv, "--seed"); !dir.empty())
      return seed(dir, std::stoul(flag(argc, argv, "--tags", "500")),
                  std::stoul(flag(argc, argv, "--screens", "1")),
                  std::stoull(flag(argc, argv, "--poll-ms", "1000")));
    if (auto listen = flag(argc, argv, "--broadcaster"); !listen.empty())
      return run_broadcaster(listen, flag(argc, argv, "--frame-file"),
                             std::chrono::milliseconds(std::stol(flag(argc, argv, "--tick-ms",
                                                                      "1000"))));
    if (auto addr = flag(argc, argv, "--spread"); !addr.empty())
      return run_spread(addr, flag(argc, argv, "--path", "/api/ws/screens/s00"),
                        std::stoul(flag(argc, argv, "--sessions", "200")),
                        std::stoul(flag(argc, argv, "--ticks", "30")),
                        std::stoul(flag(argc, argv, "--threads", "2")),
                        std::chrono::seconds(std::stol(flag(argc, argv, "--limit-s", "180"))),
                        has_flag(argc, argv, "--print-ticks"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: ws_spread_client --seed=DIR [--tags=N --screens=S --poll-ms=MS]\n"
               "       ws_spread_client --broadcaster=ADDR --frame-file=FILE [--tick-ms=MS]\n"
               "       ws_spread_client --spread=ADDR [--path=PATH --sessions=N --ticks=N "
               "--threads=N --limit-s=S --print-ticks]\n");
  return 2;
}
