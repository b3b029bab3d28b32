// The chat session reads through the whole server on loopback (one event
// loop, one keep-alive connection):
//   - GET /api/agent/sessions/{id} of a session of 200 messages holding 50
//     pending plan cards whose plans are all held, so every read checks
//     each card against the plan store and none turns;
//   - GET /api/agent/sessions over the 30 sessions the store keeps.
// Anchors taken by turns with the route in every iteration: the store's own
// get_session and list_sessions called directly (no HTTP, no plan checks, no
// reply), and GET /api/health on the same server and connection. Each side
// reports its fastest call. `vs_direct` is the route over the direct call
// (goal: within 1.5); `vs_health` gives the route's weight against the
// lightest request for context. `open_us` is the read with its plan checks
// but without HTTP or the reply, for the split.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/store/session_store.hpp"
#include "server/agent_api/session_endpoints.hpp"
#include "server/app_state.hpp"
#include "server/http/connection.hpp"
#include "server/plans/plan_store.hpp"
#include "server/routes/app_router.hpp"
#include "server/runtime/event_loops.hpp"
#include "support/bench_state.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace store = quarn_agent::store;
namespace mp = halvane::plans;
using tcp = asio::ip::tcp;

constexpr int kMessages = 200;
constexpr int kCards = 50;
constexpr int kSessions = 30;  // the store keeps no more

std::vector<store::ToolStepRecord> steps() {
  return {{"call_1", "quarn_read_screen", "读取画面", true, "画面 line1：12 个单元"},
          {"call_2", "quarn_plan_change", "生成变更计划", true, "计划已生成"}};
}

store::PlanCardRecord card(std::string plan_id) {
  store::PlanCardRecord c;
  c.plan_id = std::move(plan_id);
  c.action = "delete_screen";
  c.summary = "删除画面 line1 及其关联的报警规则";
  c.items = {"删除画面 line1", "删除报警规则 2 条"};
  c.warnings = {"画面 line1 被 OEE 设备引用"};
  c.status = "pending";
  c.target_screen_id = "line1";
  return c;
}

// 29 short sessions, then the long one (updated last, so it heads the list).
std::string fill(const halvane::AppState& state) {
  auto& sessions = *state.agent->sessions;
  for (int i = 1; i < kSessions; ++i) {
    const auto made = sessions.create_session(fmt::format("会话 {}", i));
    if (!made) throw std::runtime_error("no session");
    for (int m = 0; m < 4; ++m)
      if (!sessions.append_message(made->id, m % 2 ? "assistant" : "user",
                                   "1 号线的泵 P-101 现在的状态是什么？", {}, {}, {}))
        throw std::runtime_error("no message");
  }
  const auto session = sessions.create_session("长会话");
  if (!session) throw std::runtime_error("no session");
  constexpr int kEvery = kMessages / kCards;
  for (int m = 0; m < kMessages; ++m) {
    std::vector<store::PlanCardRecord> cards;
    if (m % kEvery == kEvery - 1) {
      mp::PersistedAction action = mp::DeleteScreen{fmt::format("line{}", m), true};
      auto plan = state.plans->create_card("delete_screen", std::move(action));
      if (!plan) throw std::runtime_error("no plan");
      cards.push_back(card(plan->id));
    }
    const bool user = m % 2 == 0 && cards.empty();
    if (!sessions.append_message(session->id, user ? "user" : "assistant",
                                 user ? "请删除 1 号线画面，连同它的报警规则"
                                      : "已生成删除方案，请确认后执行。",
                                 user ? std::vector<store::ToolStepRecord>{} : steps(), cards,
                                 {}))
      throw std::runtime_error("no message");
  }
  return session->id;
}

class Server {
 public:
  explicit Server(std::shared_ptr<const halvane::AppState> state)
      : loops_(1), acceptor_(loops_.executor(0)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    auto service =
        std::make_shared<const halvane::http::Service>(halvane::routes::app_service(state));
    asio::co_spawn(loops_.executor(0), halvane::http::serve(acceptor_, service, loops_.executors()),
                   asio::detached);
    loops_.start();
  }
  ~Server() {
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    loops_.stop();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  [[nodiscard]] tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  halvane::runtime::EventLoops loops_;
  tcp::acceptor acceptor_;
};

// One keep-alive connection, opened again when the server ends it (it
// serves a bounded number of requests per connection).
class Client {
 public:
  explicit Client(const tcp::endpoint& ep) : ep_(ep) { connect(); }
  // The reply's body size; throws unless it is a 200.
  std::size_t get(const std::string& request) {
    asio::write(socket_, asio::buffer(request));
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    bhttp::read(socket_, buffer_, parser);
    if (parser.get().result_int() != 200) throw std::runtime_error("not 200");
    if (!parser.get().keep_alive()) connect();
    return parser.get().body().size();
  }

 private:
  void connect() {
    beast::error_code ec;
    socket_.close(ec);
    buffer_.clear();
    socket_.connect(ep_);
    socket_.set_option(tcp::no_delay(true));
  }

  tcp::endpoint ep_;
  asio::io_context ioc_;
  tcp::socket socket_{ioc_};
  beast::flat_buffer buffer_;
};

std::string get_request(std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
}

struct Fixture {
  std::shared_ptr<const halvane::AppState> state = halvane_bench::bench_state();
  std::string session_id = fill(*state);
  Server server{state};
  Client client{server.endpoint()};
  const std::string health = get_request("/api/health");
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class F>
double time_ns(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(f());
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// The fastest of each side, the sides taken by turns in every iteration so
// a busy machine weighs on all of them alike.
struct Fastest {
  std::vector<double> best;
  explicit Fastest(std::size_t sides) : best(sides, 1e300) {}
  void note(std::size_t side, double ns) { best[side] = std::min(best[side], ns); }
};

enum Side : std::size_t { kRoute, kDirect, kHealth, kOpen };

void report(benchmark::State& st, const Fastest& f) {
  st.counters["route_us"] = f.best[kRoute] / 1e3;
  st.counters["direct_us"] = f.best[kDirect] / 1e3;
  st.counters["health_us"] = f.best[kHealth] / 1e3;
  st.counters["vs_direct"] = f.best[kRoute] / f.best[kDirect];
  st.counters["vs_health"] = f.best[kRoute] / f.best[kHealth];
}

void BM_SessionRead(benchmark::State& st) {
  auto& f = fixture();
  auto& sessions = *f.state->agent->sessions;
  const std::string request = get_request("/api/agent/sessions/" + f.session_id);
  for (int i = 0; i < 20; ++i) (void)f.client.get(request);  // connection and caches warm
  asio::io_context ioc;
  std::size_t body = 0;
  Fastest best(4);
  for (auto _ : st) {
    best.note(kRoute, time_ns([&] { return body = f.client.get(request); }));
    best.note(kDirect, time_ns([&] {
                auto detail = sessions.get_session(f.session_id);
                if (!detail || !*detail || (*detail)->messages.size() != kMessages)
                  throw std::runtime_error("no session");
                return (*detail)->messages.size();
              }));
    best.note(kOpen, time_ns([&] {
                auto opened = halvane_test::run_awaitable(
                    ioc, halvane::agent_api::open_session(*f.state, f.session_id));
                if (!opened || !*opened) throw std::runtime_error("no session");
                std::size_t pending = 0;
                for (const auto& m : (*opened)->session.messages)
                  for (const auto& c : m.plan_cards) pending += c.status == "pending";
                if (pending != kCards) throw std::runtime_error("a card turned");
                return pending;
              }));
    best.note(kHealth, time_ns([&] { return f.client.get(f.health); }));
  }
  report(st, best);
  st.counters["open_us"] = best.best[kOpen] / 1e3;
  st.counters["reply_kib"] = static_cast<double>(body) / 1024.0;
}
BENCHMARK(BM_SessionRead)->Name("session_read")->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SessionList(benchmark::State& st) {
  auto& f = fixture();
  auto& sessions = *f.state->agent->sessions;
  const std::string request = get_request("/api/agent/sessions");
  for (int i = 0; i < 20; ++i) (void)f.client.get(request);
  std::size_t body = 0;
  Fastest best(3);
  for (auto _ : st) {
    best.note(kRoute, time_ns([&] { return body = f.client.get(request); }));
    best.note(kDirect, time_ns([&] {
                auto listed = sessions.list_sessions();
                if (!listed || listed->size() != kSessions)
                  throw std::runtime_error("not all listed");
                return listed->size();
              }));
    best.note(kHealth, time_ns([&] { return f.client.get(f.health); }));
  }
  report(st, best);
  st.counters["reply_kib"] = static_cast<double>(body) / 1024.0;
}
BENCHMARK(BM_SessionList)->Name("session_list")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
