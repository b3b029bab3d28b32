/*
 * Carries out the plugin-management tool calls and turns success and failure alike into a JSON
 * tool result. Small lenient readers take the arguments, so a missing or mistyped one becomes an
 * empty value or a default and the tool decides whether that is acceptable. Listing, staging,
 * checking and log reading run through run_blocking while the coroutine waits. Tools that stage a
 * path or propose a plan refuse remote callers first; install, rollback and uninstall then end in
 * propose_plan, while enable and disable act at once through the supervisor.
 */
#include "server/plugins_api/plugin_tools.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/error.hpp"
#include "core/record/write.hpp"
#include "core/text/white_space.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/host/try_run.hpp"
#include "plugins/scaffold/scaffold.hpp"
#include "plugins/spec/spec.hpp"
#include "plugins/store/folder_check.hpp"
#include "plugins/store/plugin_log.hpp"
#include "plugins/store/staging.hpp"
#include "server/app_state.hpp"
#include "server/plugin_plans/preview.hpp"
#include "server/plugins_api/remote_change.hpp"
#include "server/plugins_api/tool_result.hpp"
#include "server/text/path_text.hpp"

namespace halvane::plugins_api {

namespace {

namespace json = quarn_core::json;
namespace store = quarn_plugins::store;
using quarn_core::Async;

// Null means either that the arguments are no object or that the key is absent, so the readers
// need a single test. The result points into the arguments and must not outlive them.
const json::Value* member(const json::Value& arguments, std::string_view key) {
  const json::Object* object = arguments.if_object();
  return object ? object->find(key) : nullptr;
}

// A switch counts only as a JSON boolean.
bool arg_switch(const json::Value& arguments, std::string_view key, bool fallback) {
  const json::Value* v = member(arguments, key);
  // The string "true" and the number 1 are not booleans and give the fallback.
  return v && v->is_bool() ? v->as_bool() : fallback;
}

// The string elements of a JSON array, in order and untrimmed.
std::vector<std::string> arg_strings(const json::Value& arguments, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = member(arguments, key);
  if (!v || !v->is_array()) return out;
  // Elements of other types are skipped, not refused: ["tags", 3, "oee"] gives tags and oee.
  for (const json::Value& e : v->as_array())
    if (const std::string* s = e.if_string()) out.push_back(*s);
  return out;
}

json::Value refused_remote() { return tool_error(std::string(kRemoteChangeRefusal)); }

json::Value failed(const quarn_core::Error& error) { return tool_error(error.joined()); }

}  // namespace

std::string arg_str(const json::Value& arguments, std::string_view key) {
  const json::Value* v = member(arguments, key);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? std::string(quarn_core::text::trim(*s)) : std::string();
}

std::size_t log_lines_arg(const json::Value& arguments) {
  const json::Value* v = member(arguments, "lines");
  std::optional<std::uint64_t> n;
  // A JSON integer can be held as unsigned or as signed, so both kinds are tried. A negative one
  // leaves n empty and ends in the default.
  if (v && v->kind() == json::Kind::u64) n = v->as_u64();
  if (v && v->kind() == json::Kind::i64 && v->as_i64() >= 0)
    n = static_cast<std::uint64_t>(v->as_i64());
  if (!n) return kToolLogLines;
  if (*n == 0) return 1;
  // The bound is applied in 64 bits before the narrowing cast, so a huge request cannot wrap to a
  // small one. Traced through: 0 gives 1, 300 gives 300, 9000 gives 500 and -5 gives 80.
  if (*n > kToolMaxLogLines) return kToolMaxLogLines;
  return static_cast<std::size_t>(*n);
}

// The action is only a view, so its text must live until this coroutine has finished. The tools
// below ensure that by awaiting the call directly with a literal or a string of their own frame.
Async<json::Value> propose_plan(const AppState& state, std::string_view action, std::string path,
                                std::string id) {
  auto result = co_await plugin_plans::propose(state, action, std::move(path), std::move(id));
  if (!result) co_return failed(result.error());
  co_return tool_result(quarn_core::record::to_value(*result), false);
}

Async<json::Value> plugin_spec_tool(const AppState& state, json::Value /*arguments*/,
                                    bool /*local*/) {
  // Only the application version is passed on, so neither the arguments nor the caller's location
  // changes the answer.
  co_return tool_result(quarn_plugins::spec::spec(state.plugins->app_version()), false);
}

Async<json::Value> plugin_list_tool(const AppState& state, json::Value /*arguments*/,
                                    bool local) {
  // Each status record reads the previous installation's manifest.
  auto listed = co_await quarn_core::run_blocking([&] { return state.plugins->records().list(); });
  json::Array plugins;
  plugins.reserve(listed.size());
  for (const auto& info : listed) plugins.push_back(info.to_json());
  // The flag repeats whether this caller is local, so a client can tell beforehand that the
  // local-only tools would refuse it. Here and in the other replies built by hand the keys are
  // written in byte order.
  json::Object out{
      {"local_manageable", json::Value(local)},
      {"plugins", json::Value(std::move(plugins))},
      {"plugins_dir", json::Value(text::path_text(state.plugins->paths().plugins_dir))}};
  co_return tool_result(json::Value(std::move(out)), false);
}

Async<json::Value> plugin_scaffold_tool(const AppState& /*state*/, json::Value arguments,
                                        bool /*local*/) {
  quarn_plugins::spec::ScaffoldReq req;
  req.id = arg_str(arguments, "id");
  req.name = arg_str(arguments, "name");
  // A blank description or language leaves the request record's own default standing, while id,
  // name and tool are overwritten even with "".
  if (std::string d = arg_str(arguments, "description"); !d.empty()) req.description = std::move(d);
  if (std::string l = arg_str(arguments, "lang"); !l.empty()) req.lang = std::move(l);
  req.tool = arg_str(arguments, "tool");
  // The field's current value serves as the fallback, which keeps the defaults of the switches in
  // ScaffoldReq alone.
  req.with_skill = arg_switch(arguments, "with_skill", req.with_skill);
  req.with_ask = arg_switch(arguments, "with_ask", req.with_ask);
  req.with_ui = arg_switch(arguments, "with_ui", req.with_ui);
  req.data_access = arg_strings(arguments, "data_access");
  // The generator judges the id, the language and the data areas.
  if (req.name.empty()) co_return tool_error("缺少 name（中文显示名）");
  auto made = quarn_plugins::spec::scaffold(req);
  if (!made) co_return failed(made.error());
  co_return tool_result(quarn_core::record::to_value(*made), false);
}

Async<json::Value> plugin_validate_tool(const AppState& state, json::Value arguments,
                                        bool local) {
  if (!local) co_return refused_remote();
  auto path = plugin_plans::path_arg(arg_str(arguments, "path"));
  if (!path) co_return failed(path.error());
  const auto& host = *state.plugins;
  // Staging, the check and the removal of an unpacked package all touch files.
  auto report = co_await quarn_core::run_blocking([&]() -> quarn_core::Result<json::Value> {
    // The staged source has to outlive the check, which reads below its root. As a local of the
    // lambda it is destroyed only after the report has been built, and still on the pool.
    auto staged = store::stage_source(host.paths(), *path);
    if (!staged) return std::unexpected(std::move(staged.error()));
    return store::validate_dir(staged->root, host.app_version()).to_json();
  });
  if (!report) co_return failed(report.error());
  // A report with errors is an answer, not a failed call.
  co_return tool_result(std::move(*report), false);
}

Async<json::Value> plugin_try_tool(const AppState& state, json::Value arguments, bool local) {
  if (!local) co_return refused_remote();
  auto path = plugin_plans::path_arg(arg_str(arguments, "path"));
  if (!path) co_return failed(path.error());
  const auto& host = *state.plugins;
  // Unlike in validation, the staged source is kept in this coroutine's frame, because its folder
  // is needed until the awaited run is over.
  auto staged = co_await quarn_core::run_blocking(
      [&] { return store::stage_source(host.paths(), *path); });
  if (!staged) co_return failed(staged.error());
  std::string tool = arg_str(arguments, "tool");
  std::optional<std::string> call;
  // An absent or blank tool name leaves this empty, so the run is given no tool to call.
  if (!tool.empty()) call = std::move(tool);
  // This is the nested "arguments" member, meant for the tool under trial, not the arguments of
  // this call. It can be moved out because the outer value belongs to this coroutine and is not
  // read afterwards. Without it the call gets an empty object.
  json::Value* given = arguments.is_object() ? arguments.as_object().find("arguments") : nullptr;
  json::Value call_arguments = given ? std::move(*given) : json::Value(json::Object{});
  // The path is copied so that staged stays whole for the cleanup after the run.
  std::filesystem::path root = staged->root;
  quarn_plugins::host::TryReport report = co_await quarn_plugins::host::try_run(
      host.env(), std::move(root), std::move(call), std::move(call_arguments));
  // An unpacked package's folder goes on the pool.
  co_await quarn_core::run_blocking([&] { store::Staged gone(std::move(*staged)); });
  // Whatever the report says about the plugin, it goes back as an ordinary result; only a bad path
  // or failed staging gives a tool error.
  co_return tool_result(report.to_json(), false);
}

Async<json::Value> plugin_logs_tool(const AppState& state, json::Value arguments,
                                    bool /*local*/) {
  const std::string id = arg_str(arguments, "id");
  const auto& host = *state.plugins;
  // The id is looked up before any log is read, so an unknown one gets a message that names it.
  if (!host.records().is_installed(id)) co_return tool_error(fmt::format("没有装插件「{}」", id));
  const std::size_t n = log_lines_arg(arguments);
  auto lines = co_await quarn_core::run_blocking(
      [&] { return store::tail_log(host.paths(), id, n); });
  json::Array texts;
  texts.reserve(lines.size());
  for (std::string& line : lines) texts.emplace_back(std::move(line));
  // The path may be missing for an id; the reply then carries an empty string, so the key is
  // present either way.
  const auto file = host.paths().log_file(id);
  json::Object out{{"id", json::Value(id)},
                   {"lines", json::Value(std::move(texts))},
                   {"log_file", json::Value(file ? text::path_text(*file) : std::string())}};
  co_return tool_result(json::Value(std::move(out)), false);
}

Async<json::Value> plugin_install_tool(const AppState& state, json::Value arguments,
                                       bool local) {
  // The caller has to be checked here, since propose_plan does not know where the call comes from.
  if (!local) co_return refused_remote();
  // The preview checks the path.
  co_return co_await propose_plan(state, "install", arg_str(arguments, "path"), {});
}

Async<json::Value> plugin_toggle_tool(const AppState& state, json::Value arguments, bool local) {
  const std::string id = arg_str(arguments, "id");
  const std::string op = arg_str(arguments, "op");
  // The word was trimmed but is compared with its case: " enable " switches the plugin on,
  // "Enable" falls through to the error at the end.
  if (op == "enable" || op == "disable") {
    // Open to remote callers: switching a plugin off is how an operator at
    // another desk stops one that misbehaves.
    const bool enabled = op == "enable";
    auto done = co_await state.plugins->supervisor().set_enabled(id, enabled);
    if (!done) co_return failed(done.error());
    // The record is read only after the switch has succeeded, so the label is the one found
    // afterwards. If the record cannot be read, the reply still says ok, with a null state.
    auto info =
        co_await quarn_core::run_blocking([&] { return state.plugins->records().info(id); });
    json::Object out{{"enabled", json::Value(enabled)},
                     {"id", json::Value(id)},
                     {"ok", json::Value(true)},
                     {"state", info ? json::Value(info->state_label) : json::Value(nullptr)}};
    co_return tool_result(json::Value(std::move(out)), false);
  }
  if (op == "rollback" || op == "uninstall") {
    if (!local) co_return refused_remote();
    // These two name the plugin by its id, so the path stays empty; installing does the reverse.
    co_return co_await propose_plan(state, op, {}, id);
  }
  co_return tool_error(
      fmt::format("op 只能是 enable / disable / rollback / uninstall，收到「{}」", op));
}

}  // namespace halvane::plugins_api
