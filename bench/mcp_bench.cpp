// The MCP endpoint, each figure with its reference measured in the same run
// (`ratio` = the endpoint's time over the reference's):
//   BM_ToolsList        the catalogue with 50 lent tools built and written as
//                       the tools/list reply, over writing the same reply kept
//                       from an earlier call (so the ratio is what rebuilding
//                       the catalogue on every call costs; `catalog_us` is
//                       building the catalogue alone);
//   BM_SaveScreenCall   a tools/call body just under 2 MiB (quarn_save_screen
//                       with a large screen) from the request's bytes to the
//                       tool branch, over nlohmann-json parsing the same bytes;
//                       `skip_ratio`, `read_ratio` and `copy_ratio` are the
//                       syntax pass, the request record read and one copy of
//                       the arguments tree alone, `core_parse_ratio` the JSON
//                       core's own parse of the bytes (the goal);
//   BM_PingRoundTrip    a keep-alive ping over loopback, interleaved with
//                       GET /api/health on the same server and connection
//                       (median over median);
//   BM_ToolResult       tool_result of a screen value of about 1 MiB, over
//                       to_pretty of the same value;
//   BM_SaveScreenDirect quarn_save_screen writing a 300-unit screen (topology,
//                       layout, atomic save with backup, symbol misses, tag
//                       sync, the collection pass), over the project store's
//                       save_screen of the same screen alone; `lock_ratio` is
//                       how long the call holds the project lock over that
//                       save (`lock_us` the time itself).
// "allocs" counts operator new calls per iteration.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/async_semaphore.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/screen/screen_json.hpp"
#include "plugins/host/plugin_host.hpp"
#include "screen_fixture.hpp"
#include "server/app_state.hpp"
#include "server/http/body.hpp"
#include "server/http/connection.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/mcp_api/call_tool.hpp"
#include "server/mcp_api/mcp_post.hpp"
#include "server/mcp_api/tool_catalog.hpp"
#include "server/plugins_api/tool_result.hpp"
#include "server/project/screens.hpp"
#include "server/routes/app_router.hpp"
#include "server/runtime/event_loops.hpp"
#include "support/alloc_counter.hpp"
#include "support/bench_state.hpp"
#include "support/fastest.hpp"
#include "support/run_awaitable.hpp"
#include "support/smoke.hpp"

namespace {

namespace json = quarn_core::json;
namespace qs = quarn_core::screen;
namespace mcp = halvane::mcp_api;
using halvane_bench::fastest_ns;
using quarn_core::Async;

const int kReferenceRuns = halvane_bench::sized(5, 1);

// Operator new calls per iteration of the loop `fn` runs in.
template <class Fn>
void count_allocs(benchmark::State& state, Fn&& fn) {
  const auto before = halvane_bench::allocation_count();
  fn();
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(halvane_bench::allocation_count() - before),
      benchmark::Counter::kAvgIterations);
}

// ---- the catalogue ---------------------------------------------------------

constexpr int kLendingPlugins = 5;
constexpr int kToolsPerPlugin = 10;

// A tool as a plugin lists it: a schema of four properties and the hints.
json::Value plugin_tool(int plugin, int tool) {
  auto property = [](std::string_view type, std::string description) {
    return json::Object{{"type", type}, {"description", std::move(description)}};
  };
  const std::string name = "read_" + std::to_string(plugin) + "_" + std::to_string(tool);
  return json::Object{
      {"name", name},
      {"title", "读取设备数据 " + std::to_string(tool)},
      {"description", "按时间范围读取设备 " + std::to_string(tool) + " 的历史数据并汇总，只读。"},
      {"inputSchema",
       json::Object{{"type", "object"},
                    {"properties",
                     json::Object{{"tag", property("string", "点名")},
                                  {"from_ms", property("integer", "起始时间（毫秒）")},
                                  {"to_ms", property("integer", "结束时间（毫秒）")},
                                  {"step", property("string", "汇总步长，如 1m、1h")}}},
                    {"required", json::Array{"tag", "from_ms"}}}},
      {"annotations", json::Object{{"readOnlyHint", true}, {"idempotentHint", true}}},
      {"x_vendor", "kept by the host, dropped from the descriptor"},
  };
}

const halvane::AppState& lending_state() {
  static const std::shared_ptr<const halvane::AppState> state = [] {
    auto s = halvane_bench::bench_state();
    using quarn_plugins::host::InstalledPlugin;
    for (int p = 0; p < kLendingPlugins; ++p) {
      InstalledPlugin plugin{.id = "vendor-" + std::to_string(p),
                             .name = "厂商插件 " + std::to_string(p),
                             .enabled_setting = std::nullopt,
                             .manifest = InstalledPlugin::Manifest{}};
      for (int t = 0; t < kToolsPerPlugin; ++t) plugin.shown_tools.push_back(plugin_tool(p, t));
      s->plugins->records().install(std::move(plugin));
    }
    return s;
  }();
  return *state;
}

mcp::JsonRpcRequest list_request() {
  return {.jsonrpc = "2.0", .id = json::Value(1), .method = "tools/list", .params = {}};
}

// The reply body exactly as POST /mcp writes it.
std::string tools_list_reply(boost::asio::io_context& ioc, const halvane::AppState& state) {
  auto reply = halvane_test::run_awaitable(
      ioc, mcp::answer_request(mcp::default_tool_routes(), state, list_request(), true));
  return reply ? json::to_compact(*reply) : std::string();
}

void BM_ToolsList(benchmark::State& state) {
  const halvane::AppState& app = lending_state();
  boost::asio::io_context ioc;
  const std::size_t lent = app.plugins->lender().lent_tools().size();
  const std::size_t listed = mcp::tool_catalog(app).size();
  if (lent != kLendingPlugins * kToolsPerPlugin) state.SkipWithError("tools not lent");
  const auto kept = halvane_test::run_awaitable(
      ioc, mcp::answer_request(mcp::default_tool_routes(), app, list_request(), true));
  if (!kept) state.SkipWithError("no reply");
  const double reference_ns = fastest_ns([&] { return json::to_compact(*kept); }, kReferenceRuns);
  const double catalog_ns =
      fastest_ns([&] { return mcp::tool_catalog(app); }, kReferenceRuns);
  double best_ns = 0;
  std::size_t bytes = 0;
  count_allocs(state, [&] {
    best_ns = halvane_bench::best_of_loop(state, [&] {
      std::string body = tools_list_reply(ioc, app);
      bytes = body.size();
      return body;
    });
  });
  state.counters["tools"] = static_cast<double>(listed);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["catalog_us"] = catalog_ns / 1e3;
  state.counters["reference_us"] = reference_ns / 1e3;
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_ToolsList)->Unit(benchmark::kMicrosecond);

// ---- a 2 MiB tools/call ----------------------------------------------------

// The fixture screen with copies of its units (fresh ids) added until `size`
// of the screen reaches `target` bytes, without passing it.
template <class Size>
qs::Screen grown_screen(std::size_t target, Size size) {
  qs::Screen s = screen_bench::bench_screen();
  const std::size_t base_units = s.units.size();
  auto add_units = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      qs::Unit u = s.units[i % base_units];
      const std::string id = "unit-x" + std::to_string(s.units.size());
      for (qs::PointDef& p : u.points) p.id = id + p.id.substr(u.id.size());
      u.id = id;
      u.status_tag = id + "_RUN";
      s.units.push_back(std::move(u));
    }
  };
  const std::size_t base = size(s);
  if (base > target) std::abort();  // the fixture alone must fit
  add_units(1);
  const std::size_t per_unit = size(s) - base;
  add_units((target - base) / per_unit - 1);
  while (size(s) > target) s.units.pop_back();
  return s;
}

json::Value save_screen_call(const qs::Screen& screen) {
  return json::Object{
      {"jsonrpc", "2.0"},
      {"id", 7},
      {"method", "tools/call"},
      {"params", json::Object{{"name", "quarn_save_screen"},
                              {"arguments", json::Object{{"screen", qs::write_screen_value(screen)},
                                                         {"dry_run", true}}}}},
  };
}

// A compact tools/call body just under the JSON body limit.
const std::string& call_text() {
  static const std::string text = [] {
    constexpr std::size_t kMargin = 64;
    const std::uint64_t limit = halvane_bench::sized(halvane::http::kJsonBodyLimit, 256 * 1024);
    const qs::Screen s = grown_screen(limit - kMargin, [](const qs::Screen& screen) {
      return json::to_compact(save_screen_call(screen)).size();
    });
    return json::to_compact(save_screen_call(s));
  }();
  return text;
}

// The branch the call ends in: it checks that the screen arrived and answers
// a small result, so that only the way there is measured.
std::size_t g_branch_units = 0;

Async<json::Value> save_screen_branch(const halvane::AppState&, json::Value arguments, bool) {
  const json::Object* args = arguments.if_object();
  const json::Value* screen = args ? args->find("screen") : nullptr;
  const json::Object* fields = screen ? screen->if_object() : nullptr;
  const json::Value* units = fields ? fields->find("units") : nullptr;
  g_branch_units = units && units->is_array() ? units->as_array().size() : 0;
  co_return halvane::plugins_api::tool_result(json::Object{{"saved", true}}, false);
}

constexpr mcp::ToolBranchRow kSaveBranch[] = {{"quarn_save_screen", &save_screen_branch}};

Async<json::Value> no_plugins(const halvane::AppState&, std::string_view, json::Value, bool) {
  co_return halvane::plugins_api::tool_error("no plugins here");
}

const mcp::ToolRoutes kSaveRoutes{kSaveBranch, &no_plugins};

// A body held in memory, handed out in the connection's 64 KiB pieces.
class MemorySource final : public halvane::http::BodySource {
 public:
  explicit MemorySource(std::string_view body) : body_(body) {}
  [[nodiscard]] std::optional<std::uint64_t> content_length() const override {
    return body_.size();
  }
  [[nodiscard]] bool finished() const override { return at_ == body_.size(); }
  Async<std::expected<std::size_t, halvane::http::BodyError>> read_some(
      std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), body_.size() - at_);
    std::copy_n(body_.data() + at_, n, buf.data());
    at_ += n;
    co_return n;
  }

 private:
  std::string_view body_;
  std::size_t at_ = 0;
};

halvane::http::Response post_call(boost::asio::io_context& ioc, const halvane::AppState& app,
                                  std::string_view text) {
  MemorySource source(text);
  halvane::http::HeaderMap headers;
  headers.add("Host", "127.0.0.1");
  headers.add("Content-Type", "application/json");
  halvane::http::Request req("POST", "/mcp", std::move(headers));
  req.set_body(halvane::http::Body(&source));
  return halvane_test::run_awaitable(ioc, mcp::mcp_post_with(kSaveRoutes, app, req));
}

void BM_SaveScreenCall(benchmark::State& state) {
  const std::string& text = call_text();
  const halvane::AppState& app = lending_state();
  boost::asio::io_context ioc;
  g_branch_units = 0;
  if (const auto r = post_call(ioc, app, text); r.status() != 200 || g_branch_units == 0)
    state.SkipWithError("the call did not reach the branch");
  const double reference_ns =
      fastest_ns([&] { return nlohmann::json::parse(text).size(); }, kReferenceRuns);
  const double skip_ns = fastest_ns([&] { return json::skip_document(text).has_value(); },
                                    kReferenceRuns);
  const double read_ns = fastest_ns(
      [&] {
        std::string message;
        return mcp::read_request(text, message).has_value();
      },
      kReferenceRuns);
  const double parse_ns =
      fastest_ns([&] { return json::parse(text).has_value(); }, kReferenceRuns);
  // The arguments tree as the dispatcher hands it on.
  std::string message;
  const auto request = mcp::read_request(text, message);
  const json::Value* arguments =
      request ? request->params.as_object().find("arguments") : nullptr;
  if (!arguments) state.SkipWithError("no arguments");
  const double copy_ns = fastest_ns(
      [&] { return arguments ? json::Value(*arguments) : json::Value(); }, kReferenceRuns);
  double best_ns = 0;
  count_allocs(state, [&] {
    best_ns = halvane_bench::best_of_loop(state, [&] { return post_call(ioc, app, text).status(); });
  });
  state.counters["body_bytes"] = static_cast<double>(text.size());
  state.counters["units"] = static_cast<double>(g_branch_units);
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["skip_ratio"] = skip_ns / reference_ns;
  state.counters["read_ratio"] = read_ns / reference_ns;
  state.counters["copy_ratio"] = copy_ns / reference_ns;
  state.counters["core_parse_ratio"] = parse_ns / reference_ns;
  state.counters["ratio"] = best_ns / reference_ns;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SaveScreenCall)->Unit(benchmark::kMillisecond);

// ---- ping over loopback ----------------------------------------------------

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The whole application on event loops of its own until destroyed.
class Server {
 public:
  explicit Server(std::shared_ptr<const halvane::AppState> state) : loops_(2),
        acceptor_(loops_.executor(0)) {
    auto service =
        std::make_shared<const halvane::http::Service>(halvane::routes::app_service(std::move(state)));
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    asio::co_spawn(loops_.executor(0),
                   halvane::http::serve(acceptor_, std::move(service), loops_.executors()),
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

constexpr std::string_view kHealth = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view kPingBody = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

const std::string& ping_request() {
  static const std::string text =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kPingBody.size()) + "\r\n\r\n" + std::string(kPingBody);
  return text;
}

void BM_PingRoundTrip(benchmark::State& state) {
  const Server server(halvane_bench::bench_state());
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(server.endpoint());
  s.set_option(tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  // One round trip in nanoseconds; the reply must be the one expected.
  auto trip = [&](std::string_view request, std::string_view expected) {
    const auto t0 = std::chrono::steady_clock::now();
    asio::write(s, asio::buffer(request));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buffer, res);
    const auto t1 = std::chrono::steady_clock::now();
    if (res.result_int() != 200 || !res.body().starts_with(expected))
      state.SkipWithError("unexpected reply");
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
  };
  constexpr std::string_view kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  std::vector<double> pings, healths;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const auto before = halvane_bench::allocation_count();
    const double ns = trip(ping_request(), kPong);
    allocs += halvane_bench::allocation_count() - before;
    state.SetIterationTime(ns / 1e9);
    pings.push_back(ns);
    healths.push_back(trip(kHealth, "{"));
  }
  // Server and client side of the ping together.
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  if (pings.empty()) return;
  const double ping_ns = median(pings);
  const double health_ns = median(healths);
  state.counters["ping_median_us"] = ping_ns / 1e3;
  state.counters["health_median_us"] = health_ns / 1e3;
  state.counters["ratio"] = ping_ns / health_ns;
}
BENCHMARK(BM_PingRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- tool_result of 1 MiB --------------------------------------------------

const json::Value& result_value() {
  static const json::Value value = qs::write_screen_value(grown_screen(
      halvane_bench::sized(1024 * 1024, 256 * 1024),
      [](const qs::Screen& s) { return json::to_pretty(qs::write_screen_value(s)).size(); }));
  return value;
}

void BM_ToolResult(benchmark::State& state) {
  const json::Value& value = result_value();
  const double reference_ns = fastest_ns([&] { return json::to_pretty(value); }, kReferenceRuns);
  double best_ns = 1e300;
  std::size_t bytes = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    json::Value copy = value;  // the result takes its value; the copy is not timed
    const auto before = halvane_bench::allocation_count();
    const auto t0 = std::chrono::steady_clock::now();
    json::Value result = halvane::plugins_api::tool_result(std::move(copy), false);
    const auto t1 = std::chrono::steady_clock::now();
    allocs += halvane_bench::allocation_count() - before;
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    state.SetIterationTime(ns / 1e9);
    best_ns = std::min(best_ns, ns);
    const json::Value& block = result.as_object().find("content")->as_array()[0];
    bytes = block.as_object().find("text")->as_string().size();
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_ToolResult)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- a direct quarn_save_screen --------------------------------------------

const std::size_t kSaveUnits = halvane_bench::sized<std::size_t>(300, 20);
constexpr std::size_t kSavePoints = 4;

// Pumps in one line, each feeding the next, every point bound to its own tag.
qs::Screen line_screen() {
  qs::Screen s;
  s.id = "bench-save";
  s.title = "三百台设备";
  s.archetype = "process";
  for (std::size_t u = 0; u < kSaveUnits; ++u) {
    qs::Unit& unit = s.units.emplace_back();
    unit.id = "unit-" + std::to_string(u);
    unit.name = std::to_string(u) + "#泵";
    unit.kind = "pump";
    for (std::size_t p = 0; p < kSavePoints; ++p) {
      qs::PointDef& point = unit.points.emplace_back();
      point.id = unit.id + "-p" + std::to_string(p);
      point.label = "出口压力 " + std::to_string(p);
      point.unit = "MPa";
      point.tag = "U" + std::to_string(u) + "_P" + std::to_string(p);
    }
    if (u > 0) {
      qs::Link& l = s.links.emplace_back();
      l.from = "unit-" + std::to_string(u - 1);
      l.to = unit.id;
      l.medium = "material";
      l.kind = "flow";
    }
  }
  return s;
}

json::Value save_arguments(const qs::Screen& screen) {
  return json::Object{{"screen", qs::write_screen_value(screen)},
                      {"allow_topology_errors", true}};
}

Async<void> next_turn(boost::asio::steady_timer& timer) {
  timer.expires_after(std::chrono::microseconds(10));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// How long one call holds the project lock: the call queues behind a holder
// of the benchmark's, a waiter of the benchmark's queues behind the call, and
// the time runs from the holder's release to that waiter's grant.
Async<double> lock_held_ns(const halvane::AppState& app, const json::Value& args) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto hold = co_await app.project_lock->lock();
  bool done = false;
  asio::co_spawn(
      executor,
      [&app, &args, &done]() -> Async<void> {
        (void)co_await mcp::call_tool(app, "quarn_save_screen", args, true);
        done = true;
      },
      asio::detached);
  while (app.project_lock->waiting() == 0) co_await next_turn(timer);
  std::chrono::steady_clock::time_point released;
  asio::post(executor, [&] {
    released = std::chrono::steady_clock::now();
    hold.release();
  });
  auto after = co_await app.project_lock->lock();
  const auto granted = std::chrono::steady_clock::now();
  after.release();
  while (!done) co_await next_turn(timer);
  co_return std::chrono::duration<double, std::nano>(granted - released).count();
}

void BM_SaveScreenDirect(benchmark::State& state) {
  const auto app = halvane_bench::bench_state();
  const qs::Screen screen = line_screen();
  const json::Value args = save_arguments(screen);
  boost::asio::io_context ioc;
  auto call = [&] {
    return halvane_test::run_awaitable(ioc, mcp::call_tool(*app, "quarn_save_screen", args, true));
  };
  // The first call adds the tags; the measured ones find the table complete.
  if (const json::Value first = call(); first.as_object().find("isError")->as_bool())
    state.SkipWithError("the save was refused");
  const double reference_ns = fastest_ns(
      [&] {
        return halvane::project::save_screen(app->data_dir, screen, *app->screen_summaries)
            .has_value();
      },
      kReferenceRuns);
  double lock_ns = 1e300;
  for (int i = 0; i < kReferenceRuns; ++i)
    lock_ns = std::min(lock_ns, halvane_test::run_awaitable(ioc, lock_held_ns(*app, args)));
  double best_ns = 0;
  count_allocs(state, [&] { best_ns = halvane_bench::best_of_loop(state, call); });
  state.counters["units"] = static_cast<double>(screen.units.size());
  state.counters["save_us"] = reference_ns / 1e3;
  state.counters["lock_us"] = lock_ns / 1e3;
  state.counters["lock_ratio"] = lock_ns / reference_ns;
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_SaveScreenDirect)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
