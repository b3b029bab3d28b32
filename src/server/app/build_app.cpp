/*
 * Assembles the application from a data folder: build_state opens the stores and wires them into
 * one AppState, and build_app adds the plugin supervisor and the HTTP service. Interrupted project
 * changes are settled and leftovers removed before the collection settings and the stores are
 * opened. The alarm, history and OEE engines each have a fallback, while a session store that
 * cannot be opened ends the start. The runtime, the plugin host, the bound address and the backup
 * caches are held by shared pointers, so the parts that receive them work on the same objects.
 */
#include "server/app/build_app.hpp"

#include <fmt/format.h>

#include <utility>

#include "agent/harness/run_registry.hpp"
#include "agent/store/session_store.hpp"
#include "alarm/engine/stored_alarm_engine.hpp"
#include "history/history_store/day_file_engine.hpp"
#include "history/oee_store/oee_engine.hpp"
#include "history/oee_store/stored_oee_engine.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/host/supervisor.hpp"
#include "plugins/registry/sources.hpp"
#include "server/routes/app_router.hpp"
#include "server/app/kill_leftovers.hpp"
#include "server/backup/backup_store.hpp"
#include "server/backup/delete_backup.hpp"
#include "server/backup/pending_imports.hpp"
#include "server/logging/init.hpp"
#include "server/logging/warn_sink.hpp"
#include "server/mcp_api/tool_catalog.hpp"
#include "server/changes/refresh.hpp"
#include "server/cli/cli.hpp"
#include "server/plans/outside_appliers.hpp"
#include "server/push_api/push_service.hpp"
#include "server/plans/plan_store.hpp"
#include "server/plans/plugin_previews.hpp"
#include "server/plugin_plans/apply.hpp"
#include "server/plugin_plans/preview.hpp"
#include "server/project/project_commit.hpp"
#include "server/project/screens.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_config.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/alarm_tick.hpp"
#include "server/runtime/private_dir.hpp"
#include "server/text/path_text.hpp"
#include "platform/exe_path.hpp"
#include "server/update/update_state.hpp"

namespace halvane::runtime {

namespace fs = std::filesystem;
using quarn_core::Error;
using quarn_core::Result;

namespace {

// The text goes in as an argument and not as the format, so braces in a path or an error message
// are printed as they stand.
void warn(const std::string& text) { logging::logger("halvane::runtime").warn("{}", text); }

// "打开…库 {path} 失败（{error: causes}）…"
std::string fallback_warning(std::string_view format, const fs::path& path, const Error& error) {
  // The compiler cannot check a format given at run time: the path fills the first placeholder and
  // the joined error the second, and fmt throws on a placeholder that has no argument.
  return fmt::format(fmt::runtime(format), text::path_text(path), error.joined());
}

// `message` as the outermost layer over `cause`.
Error ended_by(std::string message, Error cause) {
  return std::move(cause).context(std::move(message));
}

// `format` filled with the cause's own message; the cause's causes stay below it.
Error ended_with_message(std::string_view format, const Error& cause) {
  const auto& chain = cause.chain();  // outermost first
  std::string outer = fmt::format(fmt::runtime(format), chain.front());
  // A chain of one must return here, because size() - 2 would wrap round to a huge unsigned index
  // in the loop below.
  if (chain.size() == 1) return Error(std::move(outer));
  // For a chain a, b, c this starts from c, wraps it in b and then in the filled format, which
  // gives outer, b, c; a lives on only inside the outer text.
  Error out(chain.back());
  for (std::size_t i = chain.size() - 2; i >= 1; --i) out = std::move(out).context(chain[i]);
  return std::move(out).context(std::move(outer));
}

// If the file does not open, the engine runs in memory: alarms stored earlier are not visible and
// new ones are lost at exit. Only a failure of the in-memory engine is returned as an error.
Result<std::unique_ptr<AlarmEngine>> open_alarms(const fs::path& dir,
                                                 const quarn_core::Clock& clock) {
  const fs::path path = dir / "data" / "alarms.sqlite";
  auto engine = quarn_alarm::engine::open_stored(path, clock);
  if (engine) return engine;
  warn(fallback_warning("打开报警 SQLite 库 {} 失败（{}），回退到内存模式", path, engine.error()));
  auto memory = quarn_alarm::engine::open_stored_in_memory(clock);
  if (!memory)
    return std::unexpected(ended_by("初始化内存报警引擎失败", std::move(memory.error())));
  return memory;
}

// History falls back to a second folder on disk and not to memory. The caller cannot tell from the
// result which folder is in use; only the warning says so.
Result<std::unique_ptr<HistoryEngine>> open_history(const fs::path& dir,
                                                    const quarn_core::Clock& clock) {
  const fs::path path = dir / "data" / "history";
  auto engine = open_history_engine(path, clock);
  if (engine) return engine;
  warn(fallback_warning("打开历史库目录 {} 失败（{}），改用临时目录", path, engine.error()));
  // The name is predictable, so the folder is only used when it is our own.
  const fs::path fallback = history_fallback_dir();
  // This has to succeed before the engine opens the folder; a refusal ends the start, and no third
  // place is tried.
  if (auto made = make_private_dir(fallback); !made)
    return std::unexpected(ended_by("初始化兜底历史库失败", std::move(made.error())));
  auto temp = open_history_engine(fallback, clock);
  if (!temp) return std::unexpected(ended_by("初始化兜底历史库失败", std::move(temp.error())));
  return temp;
}

Result<std::unique_ptr<OeeEngine>> open_oee(const fs::path& dir, const quarn_core::Clock& clock) {
  const fs::path path = dir / "data" / "oee.sqlite";
  // Both attempts use the same dependencies, so the in-memory engine takes its time and sends its
  // warnings as the stored one would.
  const quarn_history::oee_store::EngineDeps deps{.clock = &clock, .warn = logging::warn_sink()};
  auto engine = quarn_history::oee_store::open_stored(path, deps);
  if (engine) return engine;
  warn(fallback_warning("打开设备统计 SQLite 库 {} 失败（{}），回退到内存模式", path,
                        engine.error()));
  auto memory = quarn_history::oee_store::open_stored_in_memory(deps);
  if (!memory)
    return std::unexpected(ended_by("初始化内存 OEE 引擎失败", std::move(memory.error())));
  return memory;
}

}  // namespace

Result<std::unique_ptr<HistoryEngine>> open_history_engine(const fs::path& dir,
                                                           const quarn_core::Clock& clock) {
  return quarn_history::history_store::open(dir, {.warn = logging::warn_sink(), .clock = &clock});
}

Result<std::shared_ptr<AppState>> build_state(const fs::path& data_dir,
                                              std::optional<quarn_core::net::SocketAddress> bound,
                                              std::string_view mode, const AppSetup& setup) {
  // This clock's address is handed on below, so a clock given in the setup drives the stores, the
  // plugin host and the runtime alike.
  const quarn_core::Clock& clock = setup.clock ? *setup.clock : quarn_core::system_clock();

  auto shared_dir = std::make_shared<const fs::path>(data_dir);
  // The plugin host and the state get the same address object, which may still be empty because
  // `bound` is optional.
  auto bound_addr = std::make_shared<quarn_core::net::BoundAddress>(bound);
  // Before every other store: the host reads the installed plugins and their
  // settings. Its supervisor starts with the application (build_app).
  quarn_plugins::host::HostSetup plugin_setup{.data_dir = data_dir,
                                              .app_version = cli::kProgramVersion,
                                              .listen_addr = bound_addr,
                                              .clock = &clock,
                                              .warn = logging::warn_sink()};
  auto plugins = std::make_shared<quarn_plugins::host::PluginHost>(std::move(plugin_setup));

  // A change of several project files that a stop cut short is completed or
  // rolled back before anything reads them; a failure is logged and the
  // journal stays, refusing further such changes until it is settled.
  (void)project::settle_project_commit(data_dir);
  // Screens whose delete was stopped after they were hidden.
  project::remove_deleting_leftovers(data_dir);
  (void)app::remove_kill_leftovers(data_dir);

  const fs::path collect_path = collect_config_path(data_dir);
  CollectConfig collect = load_collect_config(data_dir);

  // An error from one of these three returns before the runtime exists; the engines opened so far
  // are released by their unique_ptr.
  auto alarms = open_alarms(data_dir, clock);
  if (!alarms) return std::unexpected(std::move(alarms.error()));
  auto history = open_history(data_dir, clock);
  if (!history) return std::unexpected(std::move(history.error()));
  auto oee = open_oee(data_dir, clock);
  if (!oee) return std::unexpected(std::move(oee.error()));

  // The wake-up watch starts at generation 0 with no receiver; serving
  // subscribes the collection loop.
  auto rt = std::make_shared<CollectRuntime>(clock);
  rt->collect_path = collect_path;
  // Copied, not moved: the state takes the original pointer further down, and both then name the
  // same path object.
  rt->data_dir = shared_dir;
  *rt->config.write() = std::move(collect);
  rt->alarms.install(std::move(*alarms));
  rt->history.install(std::move(*history));
  rt->oee.install(std::move(*oee));
  rt->plugins = plugins;
  rt->recorder = std::make_shared<EngineTickRecorder>();

  auto sessions = quarn_agent::store::open(data_dir, clock);
  if (!sessions)
    return std::unexpected(ended_with_message("初始化内置智能体会话库失败：{}", sessions.error()));
  auto agent = std::make_shared<AgentState>(
      AgentState{.sessions = std::move(*sessions),
                 .runs = std::make_shared<quarn_agent::harness::RunRegistry>()});

  auto plan_store = std::make_shared<plans::PlanStore>(data_dir / "pending-plans", clock);
  // Runs before the state exists, so no handler can meet a plan store that is still waiting to be
  // filled.
  plan_store->reload();

  // One cache object goes both to the state and to the function that makes the backup before a
  // delete, so the two cannot hold diverging copies.
  auto backups = std::make_shared<backup::BackupCaches>();

  update::UpdateSetup update_setup;
  update_setup.data_dir = data_dir;
  update_setup.exe = quarn_platform::exe_path();
  update_setup.clock = &clock;

  // Every part at once: a part left out does not compile, a null one ends
  // the program here.
  return std::make_shared<AppState>(AppParts{
      .data_dir = data_dir,
      .run_mode = mode,
      .bound_addr = std::move(bound_addr),
      .started_at = clock.monotonic(),
      .shared_data_dir = std::move(shared_dir),
      .runtime = rt,
      .project_lock = std::make_shared<quarn_core::AsyncMutex>(),
      .backup_lock = std::make_shared<quarn_core::AsyncMutex>(),
      .plans = std::move(plan_store),
      .refresh = changes::runtime_refresh(rt, data_dir),
      .plugin_plans = plugin_plans::plugin_plan_applier(plugins),
      .plugin_previews = plugin_plans::plugin_plan_previews(plugins),
      .push = push_api::push_service(data_dir),
      .snapshot_permits = std::make_shared<quarn_core::AsyncSemaphore>(2),
      .plugins = plugins,
      .lent_tools = std::make_shared<mcp_api::LentDescriptorMemo>(),
      .plugin_sources = std::make_shared<const quarn_plugins::registry::Surroundings>(
          quarn_plugins::registry::Surroundings::process()),
      .agent = std::move(agent),
      .screen_summaries = rt->screen_cache,
      .backup_caches = backups,
      .delete_backup = backup::package_delete_backup(backups),
      .pending_imports = std::make_shared<backup::PendingImports>(clock),
      .update = std::make_shared<update::UpdateState>(std::move(update_setup)),
  });
}

Result<App> build_app(const fs::path& data_dir, const quarn_core::net::SocketAddress& bound,
                      std::string_view mode, const AppSetup& setup,
                      const boost::asio::any_io_executor& executor) {
  // The state is complete before anything else happens, so a failure returns with no supervisor
  // spawned and no service made.
  auto built = build_state(data_dir, bound, mode, setup);
  if (!built) return std::unexpected(std::move(built.error()));
  std::shared_ptr<const AppState> state = std::move(*built);
  // Right after the host, and only with a loop to run on.
  if (executor) quarn_plugins::host::spawn_supervisor(state->plugins, executor);
  // `state` is passed by copy because it is still needed below. An empty setup.service selects the
  // program's own routes.
  http::Service service = setup.service ? setup.service(state) : routes::app_service(state);
  // Taken before the return: braces are evaluated left to right, so reading state->runtime inside
  // them would come after the move and dereference a null pointer.
  auto rt = state->runtime;
  return App{std::move(state), std::move(rt), std::move(service)};
}

}  // namespace halvane::runtime
