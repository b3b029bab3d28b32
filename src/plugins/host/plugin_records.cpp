/*
 * Keeps the map from plugin id to runtime record beside the settings copy, and derives from both
 * what is shown of a plugin. The constructor fills the map from the plugins folder; install and
 * reload_one later put in a whole new record instead of altering the old one, so whoever still
 * holds the old pointer keeps a valid record that the map no longer knows. Lookups hold the map
 * mutex just long enough to copy pointers. info and list check the settings first, then make_info
 * joins manifest, stored choices and live state into one status record.
 */
#include "plugins/host/plugin_records.hpp"

#include <algorithm>
#include <concepts>
#include <utility>

#include "core/text/path_text.hpp"
#include "plugins/host/tool_objects.hpp"
#include "plugins/store/folder_check.hpp"

namespace quarn_plugins::host {
namespace {

// A const holder reads records; changing one takes a non-const holder.
static_assert(std::same_as<decltype(std::declval<const PluginRecords&>().rt("")),
                           std::shared_ptr<const PluginRt>>);
static_assert(std::same_as<decltype(std::declval<const PluginRecords&>().all_rts()),
                           std::vector<std::shared_ptr<const PluginRt>>>);

// Adds no quoting, so the text is for reading: an argument that contains a space looks like two.
std::string joined(const std::string& command, const std::vector<std::string>& args) {
  std::string out = command;
  for (const auto& a : args) out.append(" ").append(a);
  return out;
}

// A moment already past gives 0, since a negative count cast to unsigned would become a huge
// number. Fractions are cut: 2.9 s gives 2, and 0.4 s gives 0.
std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  if (d <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Returns a reference into `settings`, or to one shared default when the id has no entry; the
// caller must keep `settings` alive while using it.
const store::PluginSetting& setting_in(const store::Settings& settings, std::string_view id) {
  static const store::PluginSetting kDefault{};
  const auto it = settings.plugins.find(std::string(id));
  return it == settings.plugins.end() ? kDefault : it->second;
}

// The record `install` makes of a plugin put in directly.
std::variant<manifest::Manifest, std::string> manifest_of(const InstalledPlugin& plugin) {
  // The text takes the manifest's place in the variant, so the record counts as having no
  // manifest.
  if (!plugin.manifest) return std::string("说明书损坏");
  manifest::Manifest m;
  m.id = plugin.id;
  m.name = plugin.name;
  m.provides.driver = plugin.manifest->driver;
  // Joins the declared tools, the driver's tools and the names of the shown tools, in this order,
  // keeping the first of equal names: tools a and b, probe b, read c and a shown d give a, b, c,
  // d.
  std::vector<std::string> declared = plugin.manifest->tools;
  if (const auto& d = plugin.manifest->driver) {
    declared.push_back(d->probe);
    declared.push_back(d->read);
    if (d->browse) declared.push_back(*d->browse);
  }
  for (const auto& t : plugin.shown_tools)
    if (const std::string* n = tool_text(t, "name")) declared.push_back(*n);
  for (auto& name : declared)
    if (std::ranges::find(m.tools, name) == m.tools.end()) m.tools.push_back(std::move(name));
  return m;
}

}  // namespace

PluginRecords::PluginRecords(const HostEnv& env)
    : env_(env),
      settings_(std::make_shared<SettingsCopy>(env.paths(), env.clock())),
      prev_versions_(env.paths()) {
  // The record is made before the id is moved into the key, because it needs the id too. Of two
  // folders with the same id emplace keeps the first, just as reload_one stops at its first match.
  for (auto& found : store::installed(env_.paths())) {
    auto record = std::make_shared<PluginRt>(found.id, found.dir, std::move(found.manifest));
    plugins_.emplace(std::move(found.id), std::move(record));
  }
}

void PluginRecords::install(InstalledPlugin plugin) {
  auto record = std::make_shared<PluginRt>(plugin.id, env_.paths().plugins_dir / plugin.id,
                                           manifest_of(plugin));
  // The record is filled in before it enters the map, so no other thread can reach it yet and its
  // connection is set without the connection lock.
  record->connection() = std::move(plugin.tools);
  record->with_state([&](RtState& s) {
    s.tools = std::move(plugin.shown_tools);
    // Any other state the record was made with is kept.
    if (s.state == PluginState::stopped) s.state = PluginState::running;
  });
  // Without an explicit choice the stored setting stands. A failed update does not stop the plugin
  // from being put in.
  if (plugin.enabled_setting) {
    const bool enabled = *plugin.enabled_setting;
    (void)settings_->update([&](store::Settings& s) { s.plugins[plugin.id].enabled = enabled; });
  }
  // Taken only after the settings update, which must not run under the map mutex.
  const std::lock_guard lock(map_mutex_);
  plugins_.insert_or_assign(plugin.id, std::move(record));
}

// False means either an unknown plugin or a failed update. Unknown ids are turned away first
// because s.plugins[id] would create an entry for them.
bool PluginRecords::store_enabled(std::string_view plugin_id, bool enabled) {
  if (!is_installed(plugin_id)) return false;
  const std::string id(plugin_id);
  return settings_->update([&](store::Settings& s) { s.plugins[id].enabled = enabled; })
      .has_value();
}

std::shared_ptr<PluginRt> PluginRecords::rt(std::string_view id) {
  const std::lock_guard lock(map_mutex_);
  const auto it = plugins_.find(id);
  return it == plugins_.end() ? nullptr : it->second;
}

std::shared_ptr<const PluginRt> PluginRecords::rt(std::string_view id) const {
  const std::lock_guard lock(map_mutex_);
  const auto it = plugins_.find(id);
  return it == plugins_.end() ? nullptr : it->second;
}

// Copies the pointers so that callers can walk the records and take their locks without holding
// the map mutex.
std::vector<std::shared_ptr<PluginRt>> PluginRecords::all_rts() {
  const std::lock_guard lock(map_mutex_);
  std::vector<std::shared_ptr<PluginRt>> out;
  out.reserve(plugins_.size());
  for (const auto& [id, record] : plugins_) out.push_back(record);
  return out;
}

std::vector<std::shared_ptr<const PluginRt>> PluginRecords::all_rts() const {
  const std::lock_guard lock(map_mutex_);
  std::vector<std::shared_ptr<const PluginRt>> out;
  out.reserve(plugins_.size());
  for (const auto& [id, record] : plugins_) out.push_back(record);
  return out;
}

bool PluginRecords::is_installed(std::string_view id) const { return rt(id) != nullptr; }

// Brings one map entry in line with the folder: a plugin found there gets a fresh record, and one
// no longer found is erased. Connection, state and counters of the old record are not carried
// over. The folder and the settings are read before the map mutex is taken, so lookups do not wait
// for file work.
void PluginRecords::reload_one(std::string_view id) {
  std::shared_ptr<PluginRt> fresh;
  for (auto& found : store::installed(env_.paths())) {
    if (found.id != id) continue;
    fresh = std::make_shared<PluginRt>(found.id, found.dir, std::move(found.manifest));
    break;
  }
  settings_->check(true);
  const std::lock_guard lock(map_mutex_);
  if (fresh) {
    plugins_.insert_or_assign(std::string(id), std::move(fresh));
  } else if (const auto it = plugins_.find(id); it != plugins_.end()) {
    plugins_.erase(it);
  }
}

std::shared_ptr<const store::Settings> PluginRecords::settings_now() {
  settings_->check_soon();
  return settings_->get();
}

void PluginRecords::check_settings() { settings_->check(); }

quarn_core::Status PluginRecords::update_settings(
    const std::function<void(store::Settings&)>& change) {
  return settings_->update(change);
}

store::PluginSetting PluginRecords::setting_of(std::string_view id) {
  // The temporary settings pointer lives until the return value has been copied, so the reference
  // from setting_in is still valid here.
  return setting_in(*settings_now(), id);
}

// None means that no record has this id; a plugin with an unreadable manifest still gets a status
// record.
std::optional<PluginInfo> PluginRecords::info(std::string_view id) {
  settings_->check();
  const auto record = rt(id);
  if (!record) return std::nullopt;
  return make_info(*record, *settings_->get());
}

std::vector<PluginInfo> PluginRecords::list() {
  settings_->check();
  const auto settings = settings_->get();
  std::vector<PluginInfo> out;
  for (const auto& record : all_rts()) out.push_back(make_info(*record, *settings));
  return out;
}

PluginInfo PluginRecords::make_info(const PluginRt& rt, const store::Settings& settings) {
  const store::PluginSetting& setting = setting_in(settings, rt.id());
  const auto& m = rt.manifest();
  // Read before the state lock is taken, so a start time set in between can lie after `now`;
  // whole_seconds then gives an uptime of 0.
  const auto now = env_.clock().monotonic();
  // File work stays outside the state lock.
  std::optional<std::string> prev_version = prev_versions_.of(rt.id());
  return rt.with_state([&](const RtState& s) {
    PluginInfo info;
    info.id = rt.id();
    // Without a manifest the record's own state is shown even when the plugin is switched off, so
    // that its problem is not hidden behind "disabled".
    const PluginState shown = setting.enabled || !m ? s.state : PluginState::disabled;

    // Normally the manifest decides which tools are listed, so they appear even while none is
    // shown, with `available` false. A foreign plugin lists the names of its shown tools instead,
    // and a record without a manifest lists none.
    std::vector<std::string> tool_names;
    if (m && !rt.foreign()) {
      tool_names = m->tools;
    } else if (m) {
      for (const auto& t : s.tools)
        if (const std::string* n = tool_text(t, "name")) tool_names.push_back(*n);
    }
    // The first shown tool of each name, found once per entry by a binary search.
    std::vector<std::pair<std::string_view, const quarn_core::json::Value*>> by_name;
    // The entries are views and pointers into s.tools, valid only while the state lock is held and
    // the list stays unchanged.
    by_name.reserve(s.tools.size());
    for (const auto& t : s.tools)
      if (const std::string* n = tool_text(t, "name")) by_name.emplace_back(*n, &t);
    // Must be stable: shown tools b, a(1), a(2) become a(1), a(2), b, and the lower bound for "a"
    // then lands on a(1), the one shown first.
    std::ranges::stable_sort(by_name, {}, &decltype(by_name)::value_type::first);
    const auto shown_named = [&](std::string_view name) -> const quarn_core::json::Value* {
      const auto it =
          std::ranges::lower_bound(by_name, name, {}, &decltype(by_name)::value_type::first);
      return it != by_name.end() && it->first == name ? it->second : nullptr;
    };
    for (const auto& name : tool_names) {
      LentTool entry;
      entry.name = name;
      entry.mcp_name = lent_name(rt.id(), name);
      const quarn_core::json::Value* found = shown_named(name);
      entry.available = found != nullptr;
      entry.read_only = found && declares_read_only(*found);
      const std::string* title = found ? tool_text(*found, "title") : nullptr;
      const std::string* description = found ? tool_text(*found, "description") : nullptr;
      entry.title = title ? *title : name;
      entry.description = description ? *description : std::string();
      // A stored choice wins in both directions: false holds back a read-only tool, and true lends
      // one that writes. Without a choice only a tool that declares itself read-only is lent, so a
      // tool that is not shown is not lent by default.
      const auto choice = setting.tools.find(name);
      entry.lent_overridden = choice != setting.tools.end();
      entry.lent = entry.lent_overridden ? choice->second : entry.read_only;
      info.tools.push_back(std::move(entry));
    }

    if (m) {
      info.name = m->name;
      info.description = m->description;
      info.version = m->version;
      info.icon = m->icon;
      info.author = m->author;
      info.homepage = m->homepage;
      info.tags = m->tags;
      info.skills = m->skills;
      info.ask = m->provides.ask;
      info.extension_points = m->extension_points();
    } else {
      info.name = rt.id();
    }
    info.kind = m && m->run ? "process" : "declarative";
    info.state = shown;
    info.state_label = std::string(state_label(shown));
    info.last_error = m ? s.last_error : rt.problem();
    info.warnings = s.warnings;
    info.restarts = s.restarts;
    info.pid = s.pid;
    // Tests the state as shown, so a disabled plugin reports no countdown even if a retry time is
    // still set.
    if (s.retry_at && (shown == PluginState::restarting || shown == PluginState::faulted))
      info.retry_in_sec = whole_seconds(*s.retry_at - now);
    if (s.started_at) info.uptime_sec = whole_seconds(now - *s.started_at);
    if (m && m->run) {
      const manifest::StartCommand start = m->run->for_current_os();
      info.run_command = joined(start.command, start.args);
    }
    if (m && m->ui) info.ui_entry = m->ui->entry;
    if (m && m->compat) {
      info.ui_tool = m->compat->ui_tool;
      info.compat = "tessaly";
      info.compat_notes = m->compat->notes;
      if (const auto& service = m->compat->service) {
        // The service state lock is taken inside the state lock, as the host's lock order demands;
        // code that nests them the other way round could deadlock with this.
        rt.with_service([&](const ServiceRt& svc) {
          info.service = ServiceStatus{joined(service->command, service->args),
                                       service->label,
                                       service->autostart,
                                       svc.pid.has_value(),
                                       svc.pid,
                                       svc.restarts,
                                       svc.last_error};
        });
      }
    }
    info.prev_version = std::move(prev_version);
    info.enabled = setting.enabled;
    info.data_access = setting.data_access;
    info.installed_at = setting.installed_at;
    info.source = setting.source;
    info.dir = quarn_core::text::path_text(rt.dir());
    return info;
  });
}

}  // namespace quarn_plugins::host
