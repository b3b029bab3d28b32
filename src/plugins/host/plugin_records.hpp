#pragma once
// The records part of the plugin host: one runtime record per plugin folder,
// their replacement by a reload, the host's copy of `.settings.json`, the
// status records made from both, and what enabled plugins offer (presets,
// drivers). The change lock that plugin plans hold lives here too.
//
// Threads: any. The map of records is swapped under a mutex held only for a
// look-up, a snapshot or a swap; a record handed out stays usable for its
// holder after a reload replaced or dropped it. The queries marked "loop"
// read only memory and may be called on an event loop; those marked
// "blocking" touch files and run on the blocking pool. Queries that may
// refresh the settings copy or a memo are not const, and only a non-const
// holder is handed records it may change.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/async_semaphore.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "plugins/host/driver_spec.hpp"
#include "plugins/host/host_env.hpp"
#include "plugins/host/plugin_info.hpp"
#include "plugins/host/plugin_rt.hpp"
#include "plugins/host/prev_versions.hpp"
#include "plugins/host/settings_copy.hpp"
#include "plugins/host/tool_connection.hpp"
#include "plugins/store/paths.hpp"
#include "plugins/store/settings.hpp"

namespace quarn_plugins::host {

// A plugin put straight into the host, as its start and handshake would leave
// it: a record whose program reported `shown_tools` (kept as shown, unfiltered)
// and whose calls go to `tools`.
struct InstalledPlugin {
  struct Manifest {
    std::optional<DriverSpec> driver;  // its `provides.driver`
    std::vector<std::string> tools{};  // declared beside the shown and the driver's
  };

  std::string id;
  std::string name;
  std::optional<bool> enabled_setting;  // stored when given; none keeps the stored one
  std::optional<Manifest> manifest;     // none: a broken plugin
  std::shared_ptr<ToolConnection> tools{};
  std::vector<quarn_core::json::Value> shown_tools{};
};

struct AskItem {
  std::string plugin_id;
  std::string plugin_name;
  std::string title;
  std::string sub;
  std::string prompt;

  friend bool operator==(const AskItem&, const AskItem&) = default;
};

struct PluginSkill {
  std::string plugin_id;
  std::string name;  // the entry's last component
  std::filesystem::path dir;

  friend bool operator==(const PluginSkill&, const PluginSkill&) = default;
};

// Blocking. The skill folders (with a SKILL.md) of the enabled plugins on
// disk, read afresh from the folders and the settings file, not from a host.
[[nodiscard]] std::vector<PluginSkill> enabled_skills(const store::PluginPaths& paths);

class PluginRecords {
 public:
  // Blocking. Never fails: a missing or unreadable plugins folder gives no
  // plugins. `env` outlives the records.
  explicit PluginRecords(const HostEnv& env);
  PluginRecords(const PluginRecords&) = delete;
  PluginRecords& operator=(const PluginRecords&) = delete;

  // Loop: records. A non-const holder gets records it may change (start,
  // stop, call, count failures); a const one gets them to read.
  [[nodiscard]] std::shared_ptr<PluginRt> rt(std::string_view id);
  [[nodiscard]] std::shared_ptr<const PluginRt> rt(std::string_view id) const;
  [[nodiscard]] std::vector<std::shared_ptr<PluginRt>> all_rts();  // id order
  [[nodiscard]] std::vector<std::shared_ptr<const PluginRt>> all_rts() const;
  [[nodiscard]] bool is_installed(std::string_view id) const;

  // Blocking when a setting is given. Adds the record, or replaces the one of that id.
  void install(InstalledPlugin plugin);
  // Blocking. Stores only the enabled setting of a plugin with a record
  // (nothing is started or stopped); false when none or on a write failure.
  bool store_enabled(std::string_view plugin_id, bool enabled);
  // Blocking. Replaces the record with a new one read from its folder, or
  // drops it when the folder is gone; the old record stays usable for holders.
  void reload_one(std::string_view id);

  // Held by the apply of plugin plans from before a stop until after the
  // reload, and by a supervisor's start, so no start meets a moving folder.
  [[nodiscard]] quarn_core::AsyncMutex& change_lock() { return change_lock_; }

  // Loop: the copy as it stands, never checked against the file.
  [[nodiscard]] std::shared_ptr<const store::Settings> settings() const { return settings_->get(); }
  // Loop: the copy, after asking for a check of the file on the blocking pool when one is due.
  [[nodiscard]] std::shared_ptr<const store::Settings> settings_now();
  // Loop: the stored setting, or the default (enabled) without an entry.
  [[nodiscard]] store::PluginSetting setting_of(std::string_view id);
  // Blocking: compares the settings file with the copy now, if a check is due.
  void check_settings();
  // Blocking: the one read-modify-write of the settings file, then the copy.
  [[nodiscard]] quarn_core::Status update_settings(
      const std::function<void(store::Settings&)>& change);

  // Blocking (each checks the settings and reads the previous installation's manifest).
  [[nodiscard]] std::optional<PluginInfo> info(std::string_view id);
  [[nodiscard]] std::vector<PluginInfo> list();

  // Loop: what enabled plugins with a manifest offer, in id order.
  [[nodiscard]] std::vector<AskItem> ask_items();
  [[nodiscard]] std::vector<EnabledDriver> enabled_drivers();
  [[nodiscard]] std::optional<NamedDriver> driver_spec(std::string_view plugin_id);

 private:
  [[nodiscard]] PluginInfo make_info(const PluginRt& rt, const store::Settings& settings);

  const HostEnv& env_;
  // Shared with the checks it posts to the blocking pool.
  const std::shared_ptr<SettingsCopy> settings_;
  PrevVersions prev_versions_;
  quarn_core::AsyncMutex change_lock_;

  mutable std::mutex map_mutex_;  // mutable: the const look-ups and snapshots lock it too
  std::map<std::string, std::shared_ptr<PluginRt>, std::less<>> plugins_;
};

}  // namespace quarn_plugins::host
