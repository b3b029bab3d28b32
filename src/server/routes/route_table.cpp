/*
 * Binds the API's methods and paths to their handlers as two constant tables, with body limit,
 * WebSocket flag and access rule beside them. Rows of the main table become routes through
 * routes_from, and a Router groups those with equal patterns into one path. Row order does not
 * choose between overlapping patterns, since a literal outranks a capture: GET /plugins/ask
 * reaches list_ask although /plugins/{id} also fits. /plugins/{id}/ui/ needs its own row because
 * {*path} does not match an empty rest. A row that leaves out the access rule admits every caller.
 */
#include "server/routes/route_table.hpp"

#include <array>

#include "agent/model/save_model_req.hpp"
#include "plugins/registry/local_dirs.hpp"
#include "server/agent_api/chat.hpp"
#include "server/agent_api/model_endpoints.hpp"
#include "server/agent_api/plan_card_endpoints.hpp"
#include "server/agent_api/session_endpoints.hpp"
#include "server/agent_api/widget_page.hpp"
#include "server/alarms_api/alarm_endpoints.hpp"
#include "server/alarms_api/device_status.hpp"
#include "server/alarms_api/rule_endpoints.hpp"
#include "server/api/datasource.hpp"
#include "server/api/datasource_probe.hpp"
#include "server/api/health.hpp"
#include "server/api/open_data_dir.hpp"
#include "server/api/screen_delete.hpp"
#include "server/api/screens.hpp"
#include "server/backup/backup_settings.hpp"
#include "server/backup_api/backup_config.hpp"
#include "server/backup_api/backup_run.hpp"
#include "server/backup_api/backup_status.hpp"
#include "server/backup_api/export_project.hpp"
#include "server/backup_api/import_endpoints.hpp"
#include "server/backup_api/maintenance.hpp"
#include "server/channels/edit_channels.hpp"
#include "server/channels/list_channels.hpp"
#include "server/channels/probe_channel.hpp"
#include "server/clients_api/clients_endpoints.hpp"
#include "server/history_api/history_api.hpp"
#include "server/mcp_api/mcp_describe.hpp"
#include "server/mcp_api/mcp_post.hpp"
#include "server/oee_api/oee_api.hpp"
#include "server/plugins_api/download.hpp"
#include "server/plugins_api/plugin_apply.hpp"
#include "server/plugins_api/plugin_endpoints.hpp"
#include "server/plugins_api/plugin_plans.hpp"
#include "server/plugins_api/remote_change.hpp"
#include "server/plugins_api/source_endpoints.hpp"
#include "server/plugins_api/ui_endpoints.hpp"
#include "server/plugins_api/upload.hpp"
#include "server/push_api/receive_endpoints.hpp"
#include "server/push_api/target_endpoints.hpp"
#include "server/routes/read_first.hpp"
#include "server/tags_api/tag_batch.hpp"
#include "server/tags_api/tag_edit.hpp"
#include "server/tags_api/tag_files.hpp"
#include "server/tags_api/tags_overview.hpp"
#include "server/update/apply.hpp"
#include "server/update_api/update_endpoints.hpp"

namespace halvane::routes {
namespace {

using http::kDefaultBodyLimit;
using http::Method;

// Each path appears once, with all its methods in a row; the three package and
// upload routes raise the body limit. The last column says who may call a
// route: every "only from this computer" rule is here, none in a handler.
constexpr std::array kRoutes = std::to_array<RouteRow>({
    // Core
    {Method::get, "/health", "halvane::api::health", kDefaultBodyLimit, false, &api::health},
    {Method::post, "/system/open-data-dir", "halvane::api::open_data_dir", kDefaultBodyLimit, false,
     &api::open_data_dir, local_manage(api::kOpenDirRefusal)},
    {Method::get, "/screens", "halvane::api::list_screens", kDefaultBodyLimit, false,
     &api::list_screens},
    {Method::get, "/screens/{id}", "halvane::api::get_screen", kDefaultBodyLimit, false,
     &api::get_screen},
    {Method::delete_, "/screens/{id}", "halvane::api::delete_screen", kDefaultBodyLimit, false,
     &api::delete_screen},
    {Method::get, "/screens/{id}/delete-check", "halvane::api::screen_delete_check",
     kDefaultBodyLimit, false, &api::screen_delete_check},
    {Method::get, "/screens/{id}/live", "halvane::api::screen_live", kDefaultBodyLimit, false,
     &api::screen_live},
    {Method::get, "/ws/screens/{id}", "halvane::api::screen_ws", kDefaultBodyLimit, true,
     &api::screen_ws},
    {Method::get, "/datasource", "halvane::api::get_datasource", kDefaultBodyLimit, false,
     &api::get_datasource},
    {Method::put, "/datasource", "halvane::api::put_datasource", kDefaultBodyLimit, false,
     &api::put_datasource},
    {Method::post, "/datasource/probe", "halvane::api::probe_datasource", kDefaultBodyLimit, false,
     &api::probe_datasource},
    {Method::post, "/datasource/heartbeat", "halvane::api::datasource_heartbeat", kDefaultBodyLimit,
     false, &api::datasource_heartbeat},
    {Method::get, "/symbols", "halvane::api::list_symbols", kDefaultBodyLimit, false,
     &api::list_symbols},
    // Tags
    {Method::get, "/tags", "halvane::tags_api::list_tags", kDefaultBodyLimit, false,
     &tags_api::list_tags},
    {Method::post, "/tags", "halvane::tags_api::create_tag", kDefaultBodyLimit, false,
     &tags_api::create_tag},
    {Method::post, "/tags/sync-screens", "halvane::tags_api::sync_screens", kDefaultBodyLimit,
     false, &tags_api::sync_screens},
    {Method::post, "/tags/batch-create", "halvane::tags_api::batch_create", kDefaultBodyLimit,
     false, &tags_api::batch_create},
    {Method::post, "/tags/batch-rename/preview", "halvane::tags_api::batch_rename_preview",
     kDefaultBodyLimit, false, &tags_api::batch_rename_preview},
    {Method::post, "/tags/batch-rename", "halvane::tags_api::batch_rename", kDefaultBodyLimit,
     false, &tags_api::batch_rename},
    {Method::get, "/tags/export", "halvane::tags_api::export_tags", kDefaultBodyLimit, false,
     &tags_api::export_tags},
    {Method::post, "/tags/import", "halvane::tags_api::import_tags", kDefaultBodyLimit, false,
     &tags_api::import_tags},
    {Method::put, "/tags/{name}", "halvane::tags_api::update_tag", kDefaultBodyLimit, false,
     &tags_api::update_tag},
    {Method::delete_, "/tags/{name}", "halvane::tags_api::delete_tag", kDefaultBodyLimit, false,
     &tags_api::delete_tag},
    {Method::get, "/tags/{name}/impact", "halvane::tags_api::tag_impact", kDefaultBodyLimit, false,
     &tags_api::tag_impact},
    {Method::post, "/tags/{name}/read", "halvane::tags_api::read_tag", kDefaultBodyLimit, false,
     &tags_api::read_tag},
    // Alarms
    {Method::get, "/alarms/active", "halvane::alarms_api::active_summary", kDefaultBodyLimit, false,
     &alarms_api::active_summary},
    {Method::get, "/alarms/history", "halvane::alarms_api::alarm_history", kDefaultBodyLimit, false,
     &alarms_api::alarm_history},
    {Method::post, "/alarms/ack-all", "halvane::alarms_api::ack_all", kDefaultBodyLimit, false,
     &alarms_api::ack_all},
    {Method::post, "/alarms/{id}/ack", "halvane::alarms_api::acknowledge", kDefaultBodyLimit, false,
     &alarms_api::acknowledge},
    {Method::get, "/alarms/rules", "halvane::alarms_api::list_rules", kDefaultBodyLimit, false,
     &alarms_api::list_rules},
    {Method::post, "/alarms/rules", "halvane::alarms_api::create_rule", kDefaultBodyLimit, false,
     &alarms_api::create_rule},
    {Method::post, "/alarms/rules/seed", "halvane::alarms_api::seed_rules", kDefaultBodyLimit,
     false, &alarms_api::seed_rules},
    {Method::get, "/alarms/devices", "halvane::alarms_api::list_devices", kDefaultBodyLimit, false,
     &alarms_api::list_devices},
    {Method::put, "/alarms/devices/{screen_id}/{unit_id}/status",
     "halvane::alarms_api::set_device_status", kDefaultBodyLimit, false,
     &alarms_api::set_device_status},
    {Method::put, "/alarms/rules/{id}", "halvane::alarms_api::update_rule", kDefaultBodyLimit,
     false, &alarms_api::update_rule},
    {Method::delete_, "/alarms/rules/{id}", "halvane::alarms_api::delete_rule", kDefaultBodyLimit,
     false, &alarms_api::delete_rule},
    {Method::post, "/alarms/rules/{id}/shelve", "halvane::alarms_api::shelve", kDefaultBodyLimit,
     false, &alarms_api::shelve},
    {Method::delete_, "/alarms/rules/{id}/shelve", "halvane::alarms_api::unshelve",
     kDefaultBodyLimit, false, &alarms_api::unshelve},
    // Channels
    {Method::get, "/channels", "halvane::channels::list_channels", kDefaultBodyLimit, false,
     &channels::list_channels},
    {Method::post, "/channels", "halvane::channels::create_channel_route", kDefaultBodyLimit, false,
     &channels::create_channel_route},
    {Method::put, "/channels/{id}", "halvane::channels::update_channel", kDefaultBodyLimit, false,
     &channels::update_channel},
    {Method::delete_, "/channels/{id}", "halvane::channels::delete_channel", kDefaultBodyLimit,
     false, &channels::delete_channel},
    {Method::post, "/channels/{id}/probe", "halvane::channels::probe_channel_route",
     kDefaultBodyLimit, false, &channels::probe_channel_route},
    // History
    {Method::get, "/history/config", "halvane::history_api::config", kDefaultBodyLimit, false,
     &history_api::config},
    {Method::post, "/history/groups", "halvane::history_api::create_group", kDefaultBodyLimit,
     false, &history_api::create_group},
    {Method::put, "/history/groups/{id}", "halvane::history_api::update_group", kDefaultBodyLimit,
     false, &history_api::update_group},
    {Method::delete_, "/history/groups/{id}", "halvane::history_api::delete_group",
     kDefaultBodyLimit, false, &history_api::delete_group},
    {Method::post, "/history/purge", "halvane::history_api::purge", kDefaultBodyLimit, false,
     &history_api::purge},
    {Method::get, "/history/query", "halvane::history_api::query", kDefaultBodyLimit, false,
     &history_api::query},
    {Method::get, "/history/export", "halvane::history_api::export", kDefaultBodyLimit, false,
     &history_api::export_},
    // OEE
    {Method::get, "/oee/summary", "halvane::oee_api::summary", kDefaultBodyLimit, false,
     &oee_api::summary},
    {Method::get, "/oee/config", "halvane::oee_api::get_config", kDefaultBodyLimit, false,
     &oee_api::get_config},
    {Method::put, "/oee/config", "halvane::oee_api::put_config", kDefaultBodyLimit, false,
     &oee_api::put_config},
    {Method::post, "/oee/seed", "halvane::oee_api::seed", kDefaultBodyLimit, false, &oee_api::seed},
    // MCP information
    {Method::get, "/mcp/info", "halvane::mcp_api::mcp_info", kDefaultBodyLimit, false,
     &mcp_api::mcp_info},
    // AI assistant clients
    {Method::get, "/clients", "halvane::clients_api::list_clients", kDefaultBodyLimit, false,
     &clients_api::list_clients},
    {Method::post, "/clients/install", "halvane::clients_api::install_client_handler",
     kDefaultBodyLimit, false, &clients_api::install_client_handler,
     local_manage({}, &json_first<clients_api::ClientMutateReq>)},
    {Method::post, "/clients/uninstall", "halvane::clients_api::uninstall_client_handler",
     kDefaultBodyLimit, false, &clients_api::uninstall_client_handler,
     local_manage({}, &json_first<clients_api::ClientMutateReq>)},
    {Method::post, "/clients/launch", "halvane::clients_api::launch_client", kDefaultBodyLimit,
     false, &clients_api::launch_client,
     local_manage({}, &json_first<clients_api::ClientLaunchReq>)},
    // Plugins and plugin sources
    {Method::get, "/plugins", "halvane::plugins_api::list_plugins", kDefaultBodyLimit, false,
     &plugins_api::list_plugins},
    {Method::get, "/plugins/ask", "halvane::plugins_api::list_ask", kDefaultBodyLimit, false,
     &plugins_api::list_ask},
    {Method::post, "/plugins/plan", "halvane::plugins_api::make_plan", kDefaultBodyLimit, false,
     &plugins_api::make_plan,
     local(plugins_api::kRemoteChangeRefusal, &json_first<plugins_api::PlanReq>)},
    {Method::post, "/plugins/apply", "halvane::plugins_api::apply_plan", kDefaultBodyLimit, false,
     &plugins_api::apply_plan,
     local(plugins_api::kRemoteChangeRefusal, &json_first<plugins_api::ApplyReq>)},
    {Method::post, "/plugins/upload", "halvane::plugins_api::upload_zip", kUploadLimit, false,
     &plugins_api::upload_zip, local_unread(plugins_api::kRemoteChangeRefusal)},
    {Method::get, "/plugins/{id}", "halvane::plugins_api::get_plugin", kDefaultBodyLimit, false,
     &plugins_api::get_plugin},
    {Method::get, "/plugins/{id}/logs", "halvane::plugins_api::plugin_logs", kDefaultBodyLimit,
     false, &plugins_api::plugin_logs},
    {Method::get, "/plugins/{id}/icon", "halvane::plugins_api::plugin_icon", kDefaultBodyLimit,
     false, &plugins_api::plugin_icon},
    {Method::post, "/plugins/{id}/enabled", "halvane::plugins_api::set_enabled", kDefaultBodyLimit,
     false, &plugins_api::set_enabled},
    {Method::post, "/plugins/{id}/tools", "halvane::plugins_api::set_tool_lent", kDefaultBodyLimit,
     false, &plugins_api::set_tool_lent,
     local(plugins_api::kRemoteChangeRefusal, &json_first<plugins_api::LendReq>)},
    {Method::get, "/plugins/{id}/ui", "halvane::plugins_api::ui_index", kDefaultBodyLimit, false,
     &plugins_api::ui_index},
    {Method::get, "/plugins/{id}/ui/", "halvane::plugins_api::ui_index", kDefaultBodyLimit, false,
     &plugins_api::ui_index},
    {Method::get, "/plugins/{id}/ui/{*path}", "halvane::plugins_api::ui_file", kDefaultBodyLimit,
     false, &plugins_api::ui_file},
    {Method::post, "/plugins/{id}/ui-call", "halvane::plugins_api::ui_call", kDefaultBodyLimit,
     false, &plugins_api::ui_call},
    {Method::post, "/plugins/{id}/ui-url", "halvane::plugins_api::ui_url", kDefaultBodyLimit, false,
     &plugins_api::ui_url},
    {Method::get, "/plugin-sources", "halvane::plugins_api::get_sources", kDefaultBodyLimit, false,
     &plugins_api::get_sources},
    {Method::post, "/plugin-sources", "halvane::plugins_api::add_source", kDefaultBodyLimit, false,
     &plugins_api::add_source,
     local(plugins_api::kRemoteChangeRefusal, &json_first<plugins_api::AddSourceReq>)},
    {Method::post, "/plugin-sources/download", "halvane::plugins_api::download_from_source",
     kDefaultBodyLimit, false, &plugins_api::download_from_source,
     local(plugins_api::kRemoteChangeRefusal, &json_first<plugins_api::DownloadReq>)},
    {Method::post, "/plugin-sources/forget-local", "halvane::plugins_api::forget_local",
     kDefaultBodyLimit, false, &plugins_api::forget_local,
     local(plugins_api::kRemoteChangeRefusal, &json_first<quarn_plugins::registry::ForgetDirReq>)},
    {Method::post, "/plugin-sources/add-local", "halvane::plugins_api::add_local",
     kDefaultBodyLimit, false, &plugins_api::add_local,
     local(plugins_api::kRemoteChangeRefusal, &json_first<quarn_plugins::registry::ForgetDirReq>)},
    {Method::delete_, "/plugin-sources/{sid}", "halvane::plugins_api::remove_source",
     kDefaultBodyLimit, false, &plugins_api::remove_source,
     local(plugins_api::kRemoteChangeRefusal)},
    {Method::post, "/plugin-sources/{sid}/enabled", "halvane::plugins_api::set_source_enabled",
     kDefaultBodyLimit, false, &plugins_api::set_source_enabled,
     local(plugins_api::kRemoteChangeRefusal, &json_first<plugins_api::EnableReq>)},
    // Backup and project packages
    {Method::get, "/backup/status", "halvane::backup_api::backup_status", kDefaultBodyLimit, false,
     &backup_api::backup_status},
    {Method::put, "/backup/config", "halvane::backup_api::put_backup_config", kDefaultBodyLimit,
     false, &backup_api::put_backup_config,
     local(backup_api::kConfigNotLocal, &json_first<backup::BackupSettings>)},
    {Method::post, "/backup/run", "halvane::backup_api::run_backup_now", kDefaultBodyLimit, false,
     &backup_api::run_backup_now, local(backup_api::kRunNotLocal)},
    {Method::post, "/backup/open-dir", "halvane::backup_api::open_backup_dir", kDefaultBodyLimit,
     false, &backup_api::open_backup_dir, local_manage(backup_api::kOpenBackupDirRefusal)},
    {Method::post, "/backup/snapshots/{name}/precheck", "halvane::backup_api::snapshot_precheck",
     kDefaultBodyLimit, false, &backup_api::snapshot_precheck, local(backup_api::kImportLocalOnly)},
    {Method::get, "/project/export", "halvane::backup_api::export_project", kDefaultBodyLimit,
     false, &backup_api::export_project,
     local(backup_api::kExportLocalOnly, &query_first<backup_api::ExportQuery>)},
    {Method::post, "/project/import/precheck", "halvane::backup_api::import_precheck",
     kPackageLimit, false, &backup_api::import_precheck,
     local_unread(backup_api::kImportLocalOnly)},
    {Method::post, "/project/import/apply", "halvane::backup_api::import_apply", kDefaultBodyLimit,
     false, &backup_api::import_apply,
     local(backup_api::kImportLocalOnly, &json_first<backup_api::ApplyBody>)},
    {Method::post, "/system/clear-logs", "halvane::backup_api::clear_logs", kDefaultBodyLimit,
     false, &backup_api::clear_logs, local(backup_api::kClearLogsNotLocal)},
    // Update
    {Method::get, "/update", "halvane::update_api::get_update", kDefaultBodyLimit, false,
     &update_api::get_update},
    {Method::post, "/update/check", "halvane::update_api::check_update", kDefaultBodyLimit, false,
     &update_api::check_update},
    {Method::post, "/update/apply", "halvane::update_api::apply_update", kDefaultBodyLimit, false,
     &update_api::apply_update, local(update::kRemoteApply)},
    // Agent
    {Method::get, "/agent/model", "halvane::agent_api::get_model", kDefaultBodyLimit, false,
     &agent_api::get_model},
    {Method::put, "/agent/model", "halvane::agent_api::put_model", kDefaultBodyLimit, false,
     &agent_api::put_model,
     local(agent_api::kSaveNotLocal, &json_first<quarn_agent::model::SaveModelReq>)},
    {Method::delete_, "/agent/model", "halvane::agent_api::delete_model", kDefaultBodyLimit, false,
     &agent_api::delete_model, local(agent_api::kClearNotLocal)},
    {Method::post, "/agent/model/probe", "halvane::agent_api::probe_model", kDefaultBodyLimit,
     false, &agent_api::probe_model,
     local(agent_api::kProbeNotLocal, &optional_json_first<quarn_agent::model::SaveModelReq>)},
    {Method::post, "/agent/chat", "halvane::agent_api::chat", kDefaultBodyLimit, false,
     &agent_api::chat},
    {Method::get, "/agent/sessions", "halvane::agent_api::list_sessions", kDefaultBodyLimit, false,
     &agent_api::list_sessions},
    {Method::post, "/agent/sessions", "halvane::agent_api::create_session", kDefaultBodyLimit,
     false, &agent_api::create_session},
    {Method::get, "/agent/sessions/{id}", "halvane::agent_api::get_session", kDefaultBodyLimit,
     false, &agent_api::get_session},
    {Method::delete_, "/agent/sessions/{id}", "halvane::agent_api::delete_session",
     kDefaultBodyLimit, false, &agent_api::delete_session},
    {Method::post, "/agent/sessions/{id}/stop", "halvane::agent_api::stop_session",
     kDefaultBodyLimit, false, &agent_api::stop_session},
    {Method::post, "/agent/plans/{plan_id}/apply", "halvane::agent_api::apply_plan",
     kDefaultBodyLimit, false, &agent_api::apply_plan, local(agent_api::kApplyNotLocal)},
    {Method::post, "/agent/plans/{plan_id}/cancel", "halvane::agent_api::cancel_plan",
     kDefaultBodyLimit, false, &agent_api::cancel_plan},
    {Method::get, "/agent/widgets/{id}", "halvane::agent_api::get_widget", kDefaultBodyLimit, false,
     &agent_api::get_widget},
    // Push between instances
    {Method::get, "/push/in/hello", "halvane::push_api::in_hello", kDefaultBodyLimit, false,
     &push_api::in_hello},
    {Method::post, "/push/in/precheck", "halvane::push_api::in_precheck", kPackageLimit, false,
     &push_api::in_precheck},
    {Method::post, "/push/in/apply", "halvane::push_api::in_apply", kDefaultBodyLimit, false,
     &push_api::in_apply},
    {Method::post, "/push/in/undo", "halvane::push_api::in_undo", kDefaultBodyLimit, false,
     &push_api::in_undo},
    {Method::get, "/push/receive", "halvane::push_api::get_receive", kDefaultBodyLimit, false,
     &push_api::get_receive},
    {Method::put, "/push/receive", "halvane::push_api::put_receive", kDefaultBodyLimit, false,
     &push_api::put_receive,
     local(push_api::kSwitchReceiveNotLocal, &json_first<push_api::EnabledBody>)},
    {Method::post, "/push/receive/rotate", "halvane::push_api::rotate_receive", kDefaultBodyLimit,
     false, &push_api::rotate_receive, local(push_api::kRotateKeyNotLocal)},
    {Method::get, "/push/targets", "halvane::push_api::list_targets", kDefaultBodyLimit, false,
     &push_api::list_targets, local_view(&push_api::remote_targets_view)},
    {Method::post, "/push/targets", "halvane::push_api::add_target", kDefaultBodyLimit, false,
     &push_api::add_target, local(push_api::kAddTargetNotLocal, &json_first<push_api::AddTarget>)},
    {Method::delete_, "/push/targets/{id}", "halvane::push_api::delete_target", kDefaultBodyLimit,
     false, &push_api::delete_target, local(push_api::kDeleteTargetNotLocal)},
    {Method::post, "/push/targets/{id}/hello", "halvane::push_api::test_target", kDefaultBodyLimit,
     false, &push_api::test_target, local(push_api::kTestTargetNotLocal)},
    {Method::post, "/push/out/precheck", "halvane::push_api::out_precheck", kDefaultBodyLimit,
     false, &push_api::out_precheck,
     local(push_api::kPushNotLocal, &json_first<push_api::OutPrecheck>)},
    {Method::post, "/push/out/apply", "halvane::push_api::out_apply", kDefaultBodyLimit, false,
     &push_api::out_apply, local(push_api::kPushNotLocal, &json_first<push_api::OutApply>)},
    {Method::post, "/push/out/undo", "halvane::push_api::out_undo", kDefaultBodyLimit, false,
     &push_api::out_undo, local(push_api::kUndoPushNotLocal, &json_first<push_api::OutUndo>)},
});

// Both rows share one pattern, so a Router built from them holds a single path: it answers GET and
// POST, serves HEAD through mcp_get, and gives other methods 405 with "GET, HEAD, POST" in Allow.
// Neither row names an access rule, so RouteAccess keeps Reach::any and access_refusal returns
// before it looks at the caller. Keeping the rows outside kRoutes has two effects: router() does
// not serve them, and row_of returns null for mcp_get and mcp_post.
constexpr std::array kMcpRoutes = std::to_array<RouteRow>({
    {Method::get, "/mcp", "halvane::mcp_api::mcp_get", kDefaultBodyLimit, false, &mcp_api::mcp_get},
    {Method::post, "/mcp", "halvane::mcp_api::mcp_post", kDefaultBodyLimit, false,
     &mcp_api::mcp_post},
});

}  // namespace

// The span points at constant storage that lasts for the whole program, so a caller may keep it,
// or the address of a row, without copying; row_of relies on this when it returns a row's address.
// The length comes from the array, so a new row needs no count updated. Patterns leave out the
// /api prefix: /api/tags is written /tags here. The path handed to Router::dispatch must therefore
// have lost that prefix already, because matching starts at the first segment.
std::span<const RouteRow> route_table() { return kRoutes; }

// Unlike the rows of route_table(), these carry their full path, /mcp, with no prefix to strip.
// The row type is the same, so routes_from converts them in the same way, but a caller has to ask
// for this table itself. Moving the rows into kRoutes would place them below /api and make their
// handlers visible to row_of. The span stays valid for the whole program.
std::span<const RouteRow> mcp_route_table() { return kMcpRoutes; }

}  // namespace halvane::routes
