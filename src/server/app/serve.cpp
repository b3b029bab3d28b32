#include "server/app/serve.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "agent/harness/run_registry.hpp"
#include "agent/model/call_limits.hpp"
#include "design/symbols/symbols.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/backup/schedule_loop.hpp"
#include "server/cli/cli.hpp"
#include "server/app/kill_leftovers.hpp"
#include "server/data_dir_cell.hpp"
#include "server/http/body.hpp"
#include "server/logging/init.hpp"
#include "server/net/endpoint.hpp"
#include "server/project/screen_count.hpp"
#include "server/push/settings.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "core/async/loop_thread.hpp"
#include "core/async/run_blocking.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "core/async/task.hpp"
#include "server/text/path_text.hpp"
#include "server/update/check_loop.hpp"

namespace halvane::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using quarn_core::Error;
using quarn_core::Result;
using quarn_core::Status;
using asio::experimental::awaitable_operators::operator||;

namespace {

// How long a stop waits for the collection loop to unwind.
constexpr std::chrono::seconds kLoopStopPatience{2};
// How long a stop waits for the chat turns it cancelled; the drain's bound.
constexpr std::chrono::seconds kTurnStopPatience{5};
// Request bodies spooled at once (an import, a plugin upload, a peer's
// package): each may reach 512 MiB on disk before anything vouches for it.
constexpr std::size_t kSpoolSlots = 2;

// Binds the configured address as it is, without a name lookup.
Result<tcp::acceptor> listen_on(const asio::any_io_executor& executor,
                                const quarn_core::net::SocketAddress& listen) {
  const tcp::endpoint ep = net::to_endpoint(listen);
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  // Lets a restarted server bind while old connections linger in TIME_WAIT;
  // a port with a live listener still refuses.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected(
        Error(ec.message())
            .context(fmt::format("监听 {} 失败（端口被占用？）", listen.to_string())));
  return acceptor;
}

quarn_core::Async<void> watch_stop(quarn_core::Async<void> shutdown, quarn_core::WakeSender requested) {
  co_await std::move(shutdown);
  requested.notify();
}

// The drain starts when this returns; from then on no new snapshot may start
// a browser that the stop would have to kill again.
quarn_core::Async<void> wait_for(quarn_core::WakeReceiver stop, std::shared_ptr<quarn_core::AsyncSemaphore> snapshots) {
  co_await stop.changed();
  snapshots->close();
  // A model call stalled on its service would hold its chat stream, and the
  // drain with it, for as long as the service takes.
  quarn_agent::model::begin_shutdown();
}

// The first health request would read every screen file; this starts that
// listing on the blocking pool before serving, and a request arriving
// meanwhile shares it.
quarn_core::Async<void> warm_screen_count(std::shared_ptr<project::ScreenSummaryCache> cache,
                                          fs::path data_dir) {
  (void)co_await project::screen_count(*cache, data_dir);
}

}  // namespace

BackgroundLoops BackgroundLoops::built_in() {
  return {.collect =
              [](std::shared_ptr<CollectRuntime> runtime, quarn_core::WakeReceiver wake) {
                return collect_loop(std::move(runtime), std::move(wake));
              },
          .backup =
              [](std::shared_ptr<const AppState> state) {
                return backup::schedule_loop(std::move(state));
              },
          .update =
              [](std::shared_ptr<update::UpdateState> state) {
                return update::check_loop(std::move(state));
              }};
}

quarn_core::Async<Status> serve(quarn_core::net::SocketAddress listen, fs::path data_dir, std::string_view mode,
                                quarn_core::Async<void> shutdown, ServeSetup setup) {
  const auto executor = co_await asio::this_coro::executor;

  // Start-up: nothing is served yet, so the store calls up to the built
  // application stay synchronous; no suspension point lies in this scope.
  std::optional<quarn_core::OffLoopScope> starting(std::in_place);
  if (auto made = create_data_dir(data_dir); !made) co_return made;
  // Uploads are spooled inside the data folder, where the next start sweeps
  // what a killed process left, and never more than a few at once.
  if (setup.connection.spool_dir.empty()) {
    setup.connection.spool_dir = app::upload_temp_dir(data_dir);
    std::error_code ec;
    fs::create_directory(setup.connection.spool_dir, ec);
    fs::permissions(setup.connection.spool_dir, fs::perms::owner_all, ec);
  }
  if (!setup.connection.spool_slots)
    setup.connection.spool_slots = std::make_shared<http::SpoolSlots>(kSpoolSlots);
  // A broken built-in symbol index is a fault of the build: it stops the start
  // with its report here rather than inside the first screen request.
  if (auto index = quarn_design::symbols::parse_symbol_index(
          quarn_design::symbols::builtin_index_document());
      !index)
    co_return std::unexpected(std::move(index.error()));
  auto acceptor = listen_on(executor, listen);
  if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) co_return quarn_core::fail(ec.message());
  const quarn_core::net::SocketAddress bound = net::from_endpoint(local);

  DATA_DIR.set(data_dir);
  auto app = build_app(data_dir, bound, mode, setup.app, executor);
  if (!app) co_return std::unexpected(std::move(app.error()));
  starting.reset();
  asio::co_spawn(executor, warm_screen_count(app->state->screen_summaries, data_dir),
                 asio::detached);

  // The collection loop keeps off the acceptor's loop when there is another;
  // the backup loop, which sleeps nearly always, shares it.
  const auto collect_executor = setup.event_loops.empty() ? executor : setup.event_loops.back();
  const quarn_core::Task collect = quarn_core::Task::spawn(
      collect_executor, setup.loops.collect(app->runtime, app->runtime->wake.subscribe()));
  const quarn_core::Task backup = quarn_core::Task::spawn(executor, setup.loops.backup(app->state));
  const quarn_core::Task update_check =
      setup.loops.update ? quarn_core::Task::spawn(executor, setup.loops.update(app->state->update))
                         : quarn_core::Task{};
  // The stop is watched from before the start line on: once the watcher has
  // had its first turn on its strand, the signal handlers are in place.
  quarn_core::WakeSender stop_requested;
  auto stop_seen = stop_requested.subscribe();
  const auto stop_strand = asio::make_strand(executor);
  asio::co_spawn(stop_strand, watch_stop(std::move(shutdown), stop_requested), asio::detached);
  co_await asio::post(stop_strand, asio::use_awaitable);

  logging::logger("halvane").info(
      "{} {} 已启动（模式 {}）：http://{}（MCP: http://{}/mcp，数据目录 {}，只读模式）",
      kProductName, cli::kProgramVersion, mode, bound.to_string(), bound.to_string(),
      text::path_text(data_dir));
  if (setup.on_ready) setup.on_ready(bound);

  auto service = std::make_shared<const http::Service>(std::move(app->service));
  co_await http::serve_until(*acceptor, std::move(service),
                             wait_for(std::move(stop_seen), app->state->snapshot_permits),
                             setup.drain, setup.connection, setup.event_loops);

  collect.abort();
  backup.abort();
  update_check.abort();
  // Receive-log refusals still waiting for their write.
  co_await quarn_core::run_blocking([] { push::flush_receive_logs(); });
  // No plugin program or service outlives the server.
  co_await app->state->plugins->supervisor().shutdown();
  // Chat turns hold the state and run tools on it: they end before it goes.
  {
    auto runs = app->state->agent->runs;
    runs->cancel_all();
    auto wait = [runs] { return runs->wait_idle(kTurnStopPatience); };
    if (!co_await quarn_core::run_blocking(std::move(wait)))
      logging::logger("halvane").warn("停止时仍有对话未在 {} 秒内结束", kTurnStopPatience.count());
  }
  // The loop's suspended frames hold the runtime; once it has unwound nothing
  // does. A pass stuck in a read is not waited for long.
  {
    asio::steady_timer patience(executor, kLoopStopPatience);
    co_await (collect.join() || patience.async_wait(asio::use_awaitable));
  }
  // The flush writes the statistics database.
  if (auto flushed = co_await quarn_core::run_blocking(
          [&app] { return app->runtime->oee.lock()->flush_open_segments(); });
      !flushed)
    logging::logger("halvane::runtime")
        .warn("退出前刷盘设备状态段失败：{}", flushed.error().joined());
  logging::logger("halvane").info("服务已优雅刷盘并退出");
  co_return Status{};
}

}  // namespace halvane::runtime
