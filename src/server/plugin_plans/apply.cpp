/*
 * Carries out a confirmed plugin change. apply_plugin_plan picks install, rollback or uninstall
 * from the action's variant, and each path ends in a PluginApplied holding a summary and JSON
 * details. All three pass their file change to change_locked, which stops the plugin, runs the
 * change, logs it and reloads the record under one lock. An install first builds and checks a
 * private copy, with a trial if the manifest has a program, before that lock is taken. HostApplier
 * lets the plan layer call in through its own interface, while apply_confirmed starts from a plan
 * id and goes out through the plan layer.
 */
#include "server/plugin_plans/apply.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/os/os_error.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/host/try_run.hpp"
#include "plugins/manifest/manifest.hpp"
#include "plugins/registry/downloads.hpp"
#include "plugins/registry/local_dirs.hpp"
#include "plugins/store/folder_check.hpp"
#include "plugins/store/install.hpp"
#include "plugins/store/plugin_files.hpp"
#include "plugins/store/plugin_log.hpp"
#include "plugins/store/staging.hpp"
#include "server/app_state.hpp"
#include "server/plans/apply_plan.hpp"
#include "server/plans/plan_store.hpp"
#include "server/text/path_text.hpp"

namespace halvane::plugin_plans {

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
namespace store = quarn_plugins::store;
using plans::PluginApplied;
using quarn_core::Async;
using quarn_core::Error;
using quarn_core::ErrorKind;
using quarn_core::Result;
using quarn_plugins::host::HostEnv;
using quarn_plugins::host::PluginHost;
using quarn_plugins::host::PluginRecords;

// Goes into the notes of every install, with or without a program.
constexpr std::string_view kStartNote =
    "程序式插件会在几秒内由后台托管拉起；工具以 plugin__<id>__<工具名> 出现在 /mcp "
    "能力清单（有的 AI 助手要重连 MCP 才刷新）";
// Added to the notes only when the installed manifest lists skills.
constexpr std::string_view kSkillsNote =
    "插件带技能：到 AI 助手页对已接入的助手点「更新」，技能才会同步过去";

// The separator is written only once there is text before it, so {"a", "b"} gives "a；b" and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += "；";
    out += part;
  }
  return out;
}

// A missing version becomes a JSON null, so the details keep the same keys whether or not there
// was one.
json::Value version_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Errors are dropped because the outcome is already decided when this cleanup runs. A folder that
// does not exist is no error for remove_all, so callers need not know whether copying ever began.
void remove_folder(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// Every listed file of `from` into the new folder `to`, content and
// permission bits; the folder is left for the caller to remove on failure.
quarn_core::Status copy_listed(const fs::path& from, const fs::path& to) {
  // The listing alone decides what is copied. Taking it before the target is created means a
  // failed listing leaves no new folder behind.
  auto listing = store::list_files(from);
  if (!listing) return std::unexpected(std::move(listing.error()));
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
  for (const fs::path& rel : listing->files) {
    const fs::path target = to / rel;
    fs::create_directories(target.parent_path(), ec);
    // Runs only if the parent folder could be made, so `ec` still holds the first error for the
    // check below. With copy_options::none a target that already exists is an error, not something
    // to overwrite.
    if (!ec) fs::copy_file(from / rel, target, fs::copy_options::none, ec);
    if (ec)
      return std::unexpected(
          quarn_core::os::error(ec.value())
              .context(fmt::format(fmt::runtime(store::kCopyFailed), text::path_text(rel))));
  }
  return {};
}

// Runs a test's seam on the pool; nothing without one.
Async<void> after(const ApplySeams& seams, std::string_view id, ApplyStep step) {
  if (!seams.after_step) co_return;
  // The lambda refers to this coroutine's own variables, which stay alive because the coroutine
  // waits here until the hook returns.
  co_await quarn_core::run_blocking([&] { seams.after_step(id, step); });
}

// The one stretch under the plugin change lock, for every kind: stop, the
// store's change, the log line, the reload. A failed change releases the lock
// with no log line and no reload.
template <class Change, class Line>
auto change_locked(PluginHost& host, const std::string& id, const ApplySeams& seams, Change change,
                   Line line) -> Async<std::invoke_result_t<Change&>> {
  // Taken before the stop, so another change that uses this lock cannot come between the stop and
  // the file change. `change` and `line` are held by value, but what they capture by reference
  // belongs to the caller, who must therefore await this call and keep those objects alive.
  auto guard = co_await host.records().change_lock().lock();
  co_await host.supervisor().stop(id);
  co_await after(seams, id, ApplyStep::stopped);
  // The job's result is also this coroutine's result, so a failure from the store reaches the
  // caller with its error untouched.
  auto outcome = co_await quarn_core::run_blocking([&] { return change(); });
  if (!outcome) {
    guard.release();
    co_return outcome;
  }
  co_await after(seams, id, ApplyStep::changed);
  // One job keeps the order: the log line is built from the successful outcome, then the record is
  // reloaded. Both happen under the lock, so the next change to take it starts after the reload.
  co_await quarn_core::run_blocking([&] {
    store::append_log(host.paths(), id, line(*outcome));
    host.records().reload_one(id);
  });
  co_await after(seams, id, ApplyStep::reloaded);
  guard.release();
  co_return outcome;
}

// What steps 1-6 leave: the checked manifest.
struct Checked {
  // Read from the private copy, not the source, so the name, id and version used later belong to
  // the files that get installed.
  quarn_plugins::manifest::Manifest manifest;
};

// Steps 1-6 on the blocking pool: the private copy at `copy`, checked.
Result<Checked> stage_and_check(const HostEnv& env, const PluginPlanAction::Install& install,
                                const fs::path& copy) {
  {
    auto staged = store::stage_source(env.paths(), install.path);
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (auto fresh = store::refuse_installed_source(env.paths(), staged->root, install.id); !fresh)
      return std::unexpected(std::move(fresh.error()));
    if (auto copied = copy_listed(staged->root, copy); !copied)
      return std::unexpected(std::move(copied.error()));
  }  // an unpacked archive goes here: only the copy is read from now on
  store::DirReport report = store::validate_dir(copy, env.app_version());
  // A report can hold a manifest and errors together, so either condition refuses the install.
  // Past this point the manifest may be dereferenced.
  if (!report.manifest || !report.errors.empty())
    return std::unexpected(Error(ErrorKind::invalid_input,
                                 fmt::format(fmt::runtime(kRevalidateFailed), joined(report.errors))));
  // Checked ahead of the fingerprint, so a changed id is reported with both ids and not by the
  // general message about changed files. It also ensures that the plugin stopped and replaced
  // later is the one that was previewed.
  if (report.manifest->id != install.id)
    return std::unexpected(Error(ErrorKind::conflict, fmt::format(fmt::runtime(kIdChanged),
                                                                  install.id, report.manifest->id)));
  auto print = store::fingerprint(copy);
  if (!print) return std::unexpected(std::move(print.error()));
  // The preview took its fingerprint from the staged root and this one is taken from the copy.
  // They can match only while copy_listed carries over everything the fingerprint covers, so a
  // change to what is copied must keep the two in step.
  if (*print != install.fingerprint)
    return std::unexpected(Error(ErrorKind::conflict, std::string(kFilesChanged)));
  return Checked{std::move(*report.manifest)};
}

// Step 7: the handshake of the program run from a throwaway copy of `copy`.
Async<quarn_core::Status> trial(const HostEnv& env, const fs::path& copy, const std::string& id) {
  // For the id "demo" the label is "apply-try-demo", beside "apply-demo" for the private copy,
  // which keeps the two folders apart.
  const fs::path scratch =
      store::staging_dir(env.paths().plugins_dir, "apply-try-" + id, env.clock());
  auto copied = co_await quarn_core::run_blocking([&] { return copy_listed(copy, scratch); });
  if (!copied) {
    // copy_listed may have stopped halfway and leaves its folder to the caller, so the partial
    // copy is removed here.
    co_await quarn_core::run_blocking([&] { remove_folder(scratch); });
    co_return std::unexpected(std::move(copied.error()));
  }
  quarn_plugins::host::TryReport report =
      co_await quarn_plugins::host::try_run(env, scratch, std::nullopt, json::Object{});
  // Removed before the report is judged, so a passed and a failed trial are cleaned up alike. The
  // report is a separate value and is still readable afterwards.
  co_await quarn_core::run_blocking([&] { remove_folder(scratch); });
  if (report.ok) co_return quarn_core::Status{};
  std::vector<std::string> failed;
  for (const auto& step : report.steps)
    if (!step.ok) failed.push_back(fmt::format("{}：{}", step.step, step.detail));
  // A report can be not ok without any failed step. The reason is then taken from its validation
  // errors.
  if (failed.empty()) failed = report.validation.errors;
  co_return std::unexpected(
      Error(ErrorKind::invalid_input, fmt::format(fmt::runtime(kTrialFailed), joined(failed))));
}

// Steps 7-15 over the checked private copy.
Async<Result<PluginApplied>> install_copy(PluginHost& host,
                                          const PluginPlanAction::Install& install,
                                          const fs::path& copy, const ApplySeams& seams) {
  auto checked =
      co_await quarn_core::run_blocking([&] { return stage_and_check(host.env(), install, copy); });
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Refers into `checked`, which stays in this coroutine's frame to the end, so the lambdas below
  // may use it across suspensions.
  const quarn_plugins::manifest::Manifest& m = checked->manifest;
  // A manifest without a run part has no program to try, so it goes straight on.
  if (m.run) {
    if (auto passed = co_await trial(host.env(), copy, m.id); !passed)
      co_return std::unexpected(std::move(passed.error()));
  }
  // Looked up by the plan's path and not by the private copy's, since the record describes the
  // downloaded source. Whether one is found decides both the source text and whether the path is
  // remembered as a local one.
  const auto record = co_await quarn_core::run_blocking(
      [&] { return quarn_plugins::registry::read_download_meta(host.paths(), install.path); });
  const std::string source_text =
      record ? fmt::format("订阅源「{}」{}", record->source_name, record->zip_url)
             : text::path_text(fs::path(install.path));
  co_await after(seams, m.id, ApplyStep::checked);

  const auto change = [&] { return store::install_stage(host.paths(), copy, m, source_text); };
  const auto line = [](const store::InstallOutcome& done) {
    const std::string upgrade =
        done.previous_version ? fmt::format("（从 {} 升级）", *done.previous_version) : "";
    return fmt::format("[本体] 已安装 {}{}", done.version, upgrade);
  };
  auto outcome = co_await change_locked(host, m.id, seams, change, line);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  // Waits for a successful install, so a refused or failed one adds nothing to the development
  // folders. A source with a download record is not a local one and is left out.
  if (!record)
    co_await quarn_core::run_blocking(
        [&] { quarn_plugins::registry::remember_local_dir(host.paths(), install.path); });

  json::Array notes{json::Value(kStartNote)};
  if (!m.skills.empty()) notes.emplace_back(kSkillsNote);
  // A previous version means that an installed copy was replaced. Replacing 1.0 with 1.1 names
  // both versions, while a first install names only the new one.
  std::string summary =
      outcome->previous_version
          ? fmt::format("已把插件「{}」从 {} 升级到 {}", m.name, *outcome->previous_version,
                        outcome->version)
          : fmt::format("已安装插件「{}」{}", m.name, outcome->version);
  json::Object details{
      {"install", json::Object{{"dir", json::Value(outcome->dir)},
                               {"id", json::Value(outcome->id)},
                               {"previous_version", version_or_null(outcome->previous_version)},
                               {"version", json::Value(outcome->version)}}},
      {"notes", json::Value(std::move(notes))}};
  co_return PluginApplied{std::move(summary), json::Value(std::move(details))};
}

Async<Result<PluginApplied>> apply_install(PluginHost& host,
                                           const PluginPlanAction::Install& install,
                                           const ApplySeams& seams) {
  // The path is chosen here and not inside install_copy, so that a single place can remove the
  // folder whichever way install_copy returns.
  const fs::path copy = store::staging_dir(host.paths().plugins_dir, "apply-" + install.id,
                                           host.clock());
  auto done = co_await install_copy(host, install, copy, seams);
  // After a successful install the copy has been moved into place and there is nothing left to
  // remove, which remove_folder accepts.
  co_await quarn_core::run_blocking([&] { remove_folder(copy); });
  co_return done;
}

// The plugin's name for a summary, or its id when the host has no record.
Async<std::string> name_of(PluginRecords& records, const std::string& id) {
  auto info = co_await quarn_core::run_blocking([&] { return records.info(id); });
  co_return info ? info->name : id;
}

Async<Result<PluginApplied>> apply_rollback(PluginHost& host,
                                            const PluginPlanAction::Rollback& rollback,
                                            const ApplySeams& seams) {
  const std::string& id = rollback.id;
  // Read before the change, so the summary uses the name the plugin had while the old version was
  // in place.
  const std::string name = co_await name_of(host.records(), id);
  const auto change = [&] { return store::rollback(host.paths(), id); };
  const auto line = [](const store::RollbackOutcome& done) {
    return fmt::format("[本体] 已从 {} 回退到 {}", done.from_version, done.to_version.value_or(""));
  };
  auto outcome = co_await change_locked(host, id, seams, change, line);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // A missing target version shows as empty text in the log and summary but as null in the
  // details, where a reader can tell the difference.
  const std::string to = outcome->to_version.value_or("");
  std::string summary =
      fmt::format("已把插件「{}」从 {} 回退到 {}", name, outcome->from_version, to);
  json::Object details{{"from_version", json::Value(outcome->from_version)},
                       {"id", json::Value(id)},
                       {"to_version", version_or_null(outcome->to_version)}};
  co_return PluginApplied{std::move(summary), json::Value(std::move(details))};
}

Async<Result<PluginApplied>> apply_uninstall(PluginHost& host,
                                             const PluginPlanAction::Uninstall& uninstall,
                                             const ApplySeams& seams) {
  const std::string& id = uninstall.id;
  // Must come before the change: once the folder is gone the host may have no record, and name_of
  // would give only the id.
  const std::string name = co_await name_of(host.records(), id);
  const auto change = [&] { return store::uninstall(host.paths(), id); };
  const auto line = [](const fs::path& folder) {
    return fmt::format("[本体] 已卸载，文件挪到 {}", text::path_text(folder));
  };
  // The successful outcome is the folder the files were moved to. The log line, summary and
  // details all show that same path.
  auto trash = co_await change_locked(host, id, seams, change, line);
  if (!trash) co_return std::unexpected(std::move(trash.error()));
  const std::string shown = text::path_text(*trash);
  std::string summary = fmt::format("已卸载插件「{}」，文件挪到 {}", name, shown);
  json::Object details{{"id", json::Value(id)}, {"trash", json::Value(shown)}};
  co_return PluginApplied{std::move(summary), json::Value(std::move(details))};
}

// Shares ownership of the host, so the host lives as long as this applier. The seams are passed on
// by reference, so the applier itself must outlive an apply that is still running.
class HostApplier final : public plans::PluginPlanApplier {
 public:
  HostApplier(std::shared_ptr<PluginHost> host, ApplySeams seams)
      : host_(std::move(host)), seams_(std::move(seams)) {}

  Async<Result<PluginApplied>> apply(const plans::PluginPlan& plan) override {
    // The plan layer knows only the base type. Plans built by kept() in preview.cpp are
    // PluginPlanAction, so a failed cast means the plan came from elsewhere and is reported as an
    // internal error.
    const auto* action = dynamic_cast<const PluginPlanAction*>(&plan);
    if (action == nullptr)
      co_return std::unexpected(Error(ErrorKind::internal, "插件计划的内容认不出来"));
    co_return co_await apply_plugin_plan(*action, *host_, seams_);
  }

 private:
  std::shared_ptr<PluginHost> host_;
  ApplySeams seams_;
};

}  // namespace

Async<Result<PluginApplied>> apply_plugin_plan(const PluginPlanAction& action, PluginHost& host,
                                               const ApplySeams& seams) {
  if (const auto* install = std::get_if<PluginPlanAction::Install>(&action.change))
    co_return co_await apply_install(host, *install, seams);
  if (const auto* rollback = std::get_if<PluginPlanAction::Rollback>(&action.change))
    co_return co_await apply_rollback(host, *rollback, seams);
  // No check comes first, because Uninstall is what remains after the two branches above. A new
  // kind of change needs its own branch, or std::get throws here.
  co_return co_await apply_uninstall(host, std::get<PluginPlanAction::Uninstall>(action.change),
                                     seams);
}

// With the default seams after_step is empty, and each step hook then returns at once without
// using the pool.
std::shared_ptr<plans::PluginPlanApplier> plugin_plan_applier(std::shared_ptr<PluginHost> host,
                                                              ApplySeams seams) {
  return std::make_shared<HostApplier>(std::move(host), std::move(seams));
}

Async<Result<plans::PlanApplyResult>> apply_confirmed(const AppState& state,
                                                      std::string_view plan_id) {
  // A look only: a plan of another kind stays stored for its own door.
  const auto kind = co_await quarn_core::run_blocking([&] { return state.plans->kind_of(plan_id); });
  // An id with no known kind is let through on purpose, so that apply_plan gives the error for it.
  if (kind && *kind != plans::PlanKind::plugin)
    co_return std::unexpected(
        Error(ErrorKind::invalid_input, fmt::format(fmt::runtime(kNotAPluginPlan), plan_id)));
  co_return co_await plans::apply_plan(state, plan_id);
}

}  // namespace halvane::plugin_plans
