/*
 * Turns a requested plugin install, rollback or uninstall into a Draft: summary, warnings, errors,
 * JSON impact and change lines for a person to read, plus the action to keep for the apply.
 * propose wraps the action word in a request for the plan layer, and HostPreviews implements that
 * layer's interface by running the plan_ functions on the blocking pool. A request that cannot be
 * previewed returns an error, while a plugin that was read but may not be changed gives a Draft
 * with errors and no kept action. An install keeps its path, fingerprint and id, which the apply
 * checks against its own copy.
 */
#include "server/plugin_plans/preview.hpp"

#include <fmt/format.h>

#include <compare>
#include <filesystem>
#include <system_error>
#include <optional>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/record/write.hpp"
#include "core/text/white_space.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/manifest/manifest.hpp"
#include "plugins/registry/downloads.hpp"
#include "plugins/store/folder_check.hpp"
#include "plugins/store/plugin_files.hpp"
#include "plugins/store/staging.hpp"
#include "server/app_state.hpp"
#include "server/plans/change_lines.hpp"
#include "server/plans/plan_request.hpp"
#include "server/plans/preview_plan.hpp"
#include "server/text/path_text.hpp"

namespace halvane::plugin_plans {

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
namespace manifest = quarn_plugins::manifest;
namespace store = quarn_plugins::store;
using plans::preview::change_line;
using plans::preview::Draft;
using quarn_core::ErrorKind;
using quarn_plugins::host::HostEnv;
using quarn_plugins::host::PluginHost;
using quarn_plugins::host::PluginRecords;

// Said of every program plugin: the trial that used to run here now runs
// after the person confirms, so the person is told what will happen then.
constexpr std::string_view kTrialAfterConfirm =
    "确认后会先在隔离目录里试跑一次插件程序（握手、列工具），试跑不过就不装；插件程序会在这台电脑上运行";
constexpr std::string_view kRollbackHint =
    "升级前的版本留在 .prev，可在插件页或 quarn_plugin_toggle(op=rollback) 回退";

// An empty list becomes an empty JSON array, not null, so a reader of the impact can loop over it
// without a check.
json::Value strings(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return json::Value(std::move(out));
}

// Gives null for an absent text, which keeps the key in the impact.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The separator is added only once there is text before it: {"a", "b"} with "、" gives "a、b", and
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += between;
    out += part;
  }
  return out;
}

// An unlisted area gets the label for unknown and is not refused here. install_impact puts the raw
// kind beside the label, so the original word is still visible there. The views point at literals
// and stay valid after the call.
std::string_view area_label(std::string_view area) {
  if (area == "oee") return "OEE";
  if (area == "tags") return "点表";
  if (area == "alarms") return "报警";
  if (area == "history") return "历史数据";
  return "未知";
}

// For display only. The command "node" with the arguments "server.js" and "--quiet" gives "node
// server.js --quiet". Nothing is quoted, so an argument containing a space looks like two and the
// text must not be run as a command.
std::string service_command(const manifest::TsService& service) {
  std::vector<std::string> words{service.command};
  words.insert(words.end(), service.args.begin(), service.args.end());
  return joined(words, " ");
}

// The tool names a plugin declares: its own list, or the foreign manifest's.
const std::vector<std::string>& declared_tools(const manifest::Manifest& m) {
  // When there is a foreign manifest its list replaces the plugin's own, even if it is empty; the
  // two are not merged. The result refers into `m`, which must outlive its use.
  return m.compat ? m.compat->tools : m.tools;
}

json::Value tessaly_impact(const manifest::TsCompat& compat) {
  // Stays null unless the foreign manifest has a service, so the key is present either way.
  json::Value service(nullptr);
  if (compat.service)
    service = json::Object{{"autostart", json::Value(compat.service->autostart)},
                           {"command", json::Value(service_command(*compat.service))},
                           {"label", json::Value(compat.service->label)}};
  return json::Object{{"ignored", strings(compat.notes)},
                      {"service", std::move(service)},
                      {"ui_tool", text_or_null(compat.ui_tool)}};
}

// Also called for a draft that is blocked by errors, so it may rely on the manifest having been
// read but not on it having passed every check.
json::Value install_impact(const HostEnv& env, const store::DirReport& report,
                           const manifest::Manifest& m,
                           const std::optional<quarn_plugins::host::PluginInfo>& installed,
                           const std::optional<quarn_plugins::registry::DownloadMeta>& record,
                           std::string_view path) {
  json::Array asks;
  for (const auto& preset : m.provides.ask) asks.emplace_back(preset.title);
  json::Array areas;
  for (const auto& area : m.data_access)
    areas.emplace_back(json::Object{{"kind", json::Value(area)},
                                    {"label", json::Value(area_label(area))}});
  // The same two forms as the source text in install_copy: the subscription's name and address if
  // there is a download record, otherwise the path.
  const std::string source = record ? fmt::format("订阅源「{}」{}", record->source_name,
                                                  record->zip_url)
                                    : std::string(path);
  // The set of keys does not depend on the plugin: a part it lacks is null or an empty array.
  // `installed` sets both from_version and mode, so the two agree.
  json::Object impact{
      {"ask", json::Value(std::move(asks))},
      {"bytes", json::Value(report.bytes)},
      {"data_access", json::Value(std::move(areas))},
      {"declared_tools", strings(declared_tools(m))},
      {"files", json::Value(static_cast<std::uint64_t>(report.files))},
      {"from_version", installed ? json::Value(installed->version) : json::Value(nullptr)},
      {"install_dir", json::Value(text::path_text(env.paths().plugins_dir / m.id))},
      {"keeps_state", json::Value(true)},
      {"mode", json::Value(installed ? "upgrade" : "install")},
      {"plugin", json::Object{{"description", json::Value(m.description)},
                              {"id", json::Value(m.id)},
                              {"name", json::Value(m.name)},
                              {"version", json::Value(m.version)}}},
      {"registry", record ? quarn_core::record::to_value(*record) : json::Value(nullptr)},
      {"requires", strings(m.requires_)},
      {"rollback", json::Value(kRollbackHint)},
      {"run_command", text_or_null(report.run_command)},
      {"skills", strings(m.skills)},
      {"source", json::Value(source)},
      {"tessaly", m.compat ? tessaly_impact(*m.compat) : json::Value(nullptr)},
      // Filled by a trial run, which no preview makes.
      {"tools", json::Value(json::Array{})},
      {"ui", m.ui ? json::Value(m.ui->entry) : json::Value(nullptr)}};
  return json::Value(std::move(impact));
}

// Shared by rollback and uninstall, so an unknown id gets the same kind and wording from both.
quarn_core::Error not_installed(std::string_view id) {
  return quarn_core::Error(ErrorKind::not_found, fmt::format("没有装插件「{}」", id));
}

// Wraps the change as the base type that the plan layer stores. HostApplier casts it back at the
// apply, so a plan of another type would be refused there. It is const because what was confirmed
// must not change in between.
std::shared_ptr<const plans::PluginPlan> kept(PluginPlanAction::Change change) {
  return std::make_shared<const PluginPlanAction>(std::move(change));
}

// The interface takes each path and id by value. The string then lives in the coroutine's frame,
// and the lambda's reference to it holds while the pool job runs.
class HostPreviews final : public plans::PluginPlanPreviews {
 public:
  explicit HostPreviews(std::shared_ptr<PluginHost> host) : host_(std::move(host)) {}

  quarn_core::Async<quarn_core::Result<Draft>> install(std::string path) override {
    co_return co_await quarn_core::run_blocking([&] { return plan_install(*host_, path); });
  }
  quarn_core::Async<quarn_core::Result<Draft>> rollback(std::string id) override {
    co_return co_await quarn_core::run_blocking(
        [&] { return plan_rollback(host_->records(), id); });
  }
  quarn_core::Async<quarn_core::Result<Draft>> uninstall(std::string id) override {
    co_return co_await quarn_core::run_blocking([&] { return plan_uninstall(*host_, id); });
  }

 private:
  std::shared_ptr<PluginHost> host_;
};

}  // namespace

quarn_core::Result<std::string> path_arg(std::string_view text) {
  // Spaces around the path are dropped, so "  /srv/demo " becomes "/srv/demo". "demo" and "~/demo"
  // are refused because they do not begin with a slash. Whether the path exists is left to the
  // staging.
  const std::string_view trimmed = quarn_core::text::trim(text);
  if (trimmed.empty())
    return quarn_core::fail(ErrorKind::invalid_input, "缺少 path（插件开发目录或 .zip 的绝对路径）");
  if (!trimmed.starts_with('/'))
    return quarn_core::fail(ErrorKind::invalid_input,
                            fmt::format("path 要写绝对路径（服务所在电脑上的路径）：{}", text));
  return std::string(trimmed);
}

quarn_core::Result<Draft> plan_install(PluginHost& host, std::string_view text) {
  auto path = path_arg(text);
  if (!path) return std::unexpected(std::move(path.error()));
  // Lives until the preview ends; an unpacked copy goes with it.
  auto staged = store::stage_source(host.paths(), *path);
  if (!staged) {
    // A folder is read where it stands, so one without a manifest is still
    // a plan: blocked, with the check's report saying what is missing.
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder keeps the staging error, as do a
    // file and a missing path. With the error code a failed look does not throw.
    if (fs::symlink_status(*path, ec).type() != fs::file_type::directory)
      return std::unexpected(std::move(staged.error()));
    staged = store::Staged(fs::path(*path), std::nullopt);
  }
  store::DirReport report = store::validate_dir(staged->root, host.app_version());

  Draft d;
  d.errors = report.errors;
  d.warnings = report.warnings;
  // Without a manifest there is no id or version to compare, so the draft ends here with the
  // report as its impact and nothing kept. A manifest that was read but has errors goes on, so
  // that the person still sees the full impact.
  if (!report.manifest) {
    d.summary = fmt::format("插件校验没过：{}", joined(report.errors, "；"));
    d.impact = json::Object{{"validation", report.to_json()}};
    return d;
  }
  const manifest::Manifest& m = *report.manifest;
  // Warns at preview time because no program is started here; the trial belongs to the apply.
  if (m.run) d.warnings.emplace_back(kTrialAfterConfirm);

  const auto record = quarn_plugins::registry::read_download_meta(host.paths(), *path);
  if (record) {
    // An error and not a warning, so it blocks the plan. If the record says 1.2.0 and the
    // archive's manifest says 1.3.0, the draft has no action to apply.
    if (record->plugin_id != m.id || record->version != m.version)
      d.errors.push_back(fmt::format("订阅源清单写的是 {} {}，压缩包里实际是 {} {}，对不上，不装",
                                     record->plugin_id, record->version, m.id, m.version));
    if (record->insecure)
      d.warnings.push_back(fmt::format(
          "订阅源「{}」用的是未加密的内网地址（http）：SHA-256 "
          "只能证明压缩包和清单一致，清单本身可能在路上被换掉；只在信得过的内网用",
          record->source_name));
  }

  const auto installed = host.records().info(m.id);
  if (installed) {
    // Compares new with installed: 1.1.0 over 1.2.0 is less and warns of a downgrade, an equal
    // version warns of a reinstall, and a newer one adds no warning. None of these blocks the
    // plan.
    const auto order = manifest::version_cmp(m.version, installed->version);
    if (order == std::strong_ordering::equal)
      d.warnings.push_back(
          fmt::format("版本号没变（{}），会覆盖重装；上一版仍会留一份可回退", m.version));
    else if (order == std::strong_ordering::less)
      d.warnings.push_back(fmt::format("这是降级：{} → {}", installed->version, m.version));
  }

  if (!m.data_access.empty()) {
    std::vector<std::string> labels;
    for (const auto& area : m.data_access) labels.emplace_back(area_label(area));
    d.warnings.push_back(
        fmt::format("插件申请只读读取：{}。运行时会拿到本机接口地址（第一批还没有令牌校验，"
                    "靠说明书声明和这次确认把关）",
                    joined(labels, "、")));
  }

  // Taken from the same staged root that was validated. The apply compares it with the fingerprint
  // of its own copy, so an edit to the source after this point is refused there. If it cannot be
  // computed the whole preview fails, since an install could not be kept without it.
  auto fingerprint = store::fingerprint(staged->root);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));

  // Collects the parts of the summary in reading order. They are shown only if no error was found.
  std::vector<std::string> lines;
  lines.push_back(installed ? fmt::format("升级插件「{}」{} → {}", m.name, installed->version,
                                          m.version)
                            : fmt::format("安装插件「{}」{}", m.name, m.version));
  if (!report.run_command) {
    lines.emplace_back("声明式插件，不跑程序");
  } else {
    lines.push_back(fmt::format("将在插件目录里运行 `{}`", *report.run_command));
    // The number comes from the manifest, because the preview does not start the program to ask
    // it.
    lines.push_back(fmt::format("声明了 {} 个工具（确认后先隔离试跑，只读的才默认借给 AI）",
                                declared_tools(m).size()));
  }
  if (!m.skills.empty()) lines.push_back(fmt::format("带 {} 项技能", m.skills.size()));
  if (!m.provides.ask.empty())
    lines.push_back(fmt::format("{} 个快捷问场景", m.provides.ask.size()));
  if (m.ui) lines.emplace_back("带插件页面");
  if (m.compat) {
    // What the foreign manifest brings along goes into the summary lines. What will not work, or
    // will work differently here, goes into the warnings.
    const manifest::TsCompat& compat = *m.compat;
    if (compat.ui_tool) lines.emplace_back("带界面（只能在服务所在电脑上打开）");
    if (compat.service)
      lines.push_back(compat.service->autostart
                          ? fmt::format("带后台服务 `{}`，装好后随 QUARN 一起启停",
                                        service_command(*compat.service))
                          : fmt::format("带后台服务 `{}`（说明书写了不自动启动，QUARN 不会拉起它）",
                                        service_command(*compat.service)));
    if (!compat.notes.empty())
      d.warnings.push_back(fmt::format("这些能力在 QUARN 里不生效：{}", joined(compat.notes, "；")));
    if (!compat.tools.empty())
      d.warnings.push_back(fmt::format(
          "说明书里默认借出的工具（{}）不照搬：默认只借只读的，其余要你在插件详情里勾",
          joined(compat.tools, "、")));
  }
  if (record) lines.push_back(fmt::format("来自订阅源「{}」，SHA-256 已核对", record->source_name));

  // Any error replaces the whole list of lines, so a blocked plan does not read like an install.
  // By now the errors come from the validation or from the mismatch with the download record.
  d.summary = d.errors.empty() ? joined(lines, "；")
                               : fmt::format("不能安装：{}", joined(d.errors, "；"));
  // Filled for a blocked plan too, so the person can see what was being refused.
  d.impact = install_impact(host.env(), report, m, installed, record, *path);
  // Change lines are given only for a plan that can be applied.
  if (d.errors.empty())
    d.changes = plans::preview::capped(
        {change_line(fmt::format("插件「{}」版本", m.name), installed ? installed->version : "（未安装）",
                     m.version)});
  // Without this a plan has nothing to apply, which is how errors block it. The trimmed path is
  // kept and not the files: the apply stages that path again and looks up the download record with
  // it. The fingerprint can be moved out because this is its last use.
  if (d.errors.empty())
    d.keep = plans::PlanAction(kept(PluginPlanAction::Install{*path, std::move(*fingerprint), m.id}));
  return d;
}

quarn_core::Result<Draft> plan_rollback(PluginRecords& records, std::string_view id) {
  const auto info = records.info(id);
  if (!info) return std::unexpected(not_installed(id));
  Draft d;
  // The plugin exists but has nothing to go back to, so the result is a readable draft with an
  // error and no kept action. An unknown id above is a plain failure instead.
  if (!info->prev_version) {
    d.summary = fmt::format("插件「{}」没有上一版可回退", info->name);
    d.errors.emplace_back("没有上一版");
    d.impact = json::Object{{"id", json::Value(std::string(id))}};
    return d;
  }
  d.summary = fmt::format("把插件「{}」从 {} 回退到 {}（插件 state 数据保留；再回退一次就换回来）",
                          info->name, info->version, *info->prev_version);
  d.impact = json::Object{{"from_version", json::Value(info->version)},
                          {"id", json::Value(std::string(id))},
                          {"name", json::Value(info->name)},
                          {"to_version", json::Value(*info->prev_version)}};
  d.changes = std::vector<std::string>{
      change_line(fmt::format("插件「{}」版本", info->name), info->version, *info->prev_version)};
  // Only the id is kept. The versions in the final summary come from the store's own outcome at
  // the apply.
  d.keep = plans::PlanAction(kept(PluginPlanAction::Rollback{std::string(id)}));
  return d;
}

// There is no blocked draft here: either the id is unknown and the call fails, or the draft can be
// applied.
quarn_core::Result<Draft> plan_uninstall(PluginHost& host, std::string_view id) {
  const auto info = host.records().info(id);
  if (!info) return std::unexpected(not_installed(id));
  Draft d;
  d.summary = fmt::format(
      "卸载插件「{}」{}：停掉进程，文件（含 state 数据和上一版）挪进 plugins/.trash，"
      "它的工具、技能、快捷问随之消失",
      info->name, info->version);
  // Removing the plugin does not clear skills already copied to an assistant, so the person is
  // told which step is left to them.
  if (!info->skills.empty())
    d.warnings.emplace_back("已同步到 AI 助手的插件技能，要在 AI 助手页点一次「更新」才会清掉");
  json::Array tools;
  for (const auto& tool : info->tools) tools.emplace_back(tool.mcp_name);
  // Names only the trash folder as a whole. The exact folder is known once the files are moved,
  // and apply_uninstall then reports it as "trash".
  d.impact = json::Object{
      {"id", json::Value(std::string(id))},
      {"name", json::Value(info->name)},
      {"skills", strings(info->skills)},
      {"tools", json::Value(std::move(tools))},
      {"trash_dir", json::Value(text::path_text(host.paths().plugins_dir / ".trash"))},
      {"version", json::Value(info->version)}};
  d.changes = std::vector<std::string>{
      change_line(fmt::format("插件「{}」", info->name), info->version, "（卸载）")};
  d.keep = plans::PlanAction(kept(PluginPlanAction::Uninstall{std::string(id)}));
  return d;
}

// The previews share ownership of the host, so it stays alive as long as they do.
std::shared_ptr<plans::PluginPlanPreviews> plugin_plan_previews(std::shared_ptr<PluginHost> host) {
  return std::make_shared<HostPreviews>(std::move(host));
}

quarn_core::Async<quarn_core::Result<plans::PlanResult>> propose(const AppState& state,
                                                                 std::string_view action,
                                                                 std::string path, std::string id) {
  // Stays empty for an unknown action word, which the check below turns into an error. The words
  // must match exactly. Install uses only `path`, the other two only `id`, and the unused argument
  // is ignored.
  std::optional<plans::PlanRequest> request;
  if (action == "install")
    request.emplace(plans::request::InstallPlugin{std::move(path)});
  else if (action == "rollback")
    request.emplace(plans::request::RollbackPlugin{std::move(id)});
  else if (action == "uninstall")
    request.emplace(plans::request::UninstallPlugin{std::move(id)});
  if (!request)
    co_return std::unexpected(
        quarn_core::Error(ErrorKind::invalid_input, fmt::format("不支持的动作：{}", action)));
  // The path has not been checked yet at this point; plan_install does that through path_arg. The
  // request lives in this frame, so it is still there while the preview runs.
  co_return co_await plans::preview_plan(*request, state);
}

}  // namespace halvane::plugin_plans
