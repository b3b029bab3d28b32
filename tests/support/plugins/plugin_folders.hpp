#pragma once
// Plugin hosts over real temporary plugin folders, and what a successful
// start and handshake would leave in a record (no process runs).
//
//   auto host = halvane_test::temp_host();            // a host with no plugins
//   halvane_test::PluginFolders dirs;                 // or one over written folders
//   dirs.write_plugin("demo", R"({"id":"demo", ...})");
//   auto h = dirs.host();
//   halvane_test::mark_running(*h->records().rt("demo"), tools, clock);

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json/value.hpp"
#include "plugins/host/plugin_host.hpp"
#include "support/temp_dir.hpp"

namespace halvane_test {

// A host over its own empty temporary data folder, which lives as long as the host.
[[nodiscard]] std::shared_ptr<quarn_plugins::host::PluginHost> temp_host();

class PluginFolders {
 public:
  [[nodiscard]] std::filesystem::path data_dir() const { return temp_.data_dir(); }
  [[nodiscard]] std::filesystem::path plugins_dir() const { return temp_.data_dir() / "plugins"; }

  // "<plugins>/<rel>", folders created.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view text) const;
  // "<plugins>/<id>/plugin.json".
  std::filesystem::path write_plugin(std::string_view id, std::string_view manifest) const;
  void write_settings(std::string_view text) const;
  [[nodiscard]] std::string read_settings() const;

  // A new host over these folders.
  [[nodiscard]] std::shared_ptr<quarn_plugins::host::PluginHost> host(
      const quarn_core::Clock* clock = &quarn_core::system_clock(),
      std::shared_ptr<const quarn_core::net::BoundAddress> bound = nullptr) const;

 private:
  TempDir temp_;
};

// As a successful start leaves a record: the reported tools put through the
// tool filter, `running`, started now, no back-off. A record without a
// manifest is left alone.
void mark_running(quarn_plugins::host::PluginRt& rt,
                  const std::vector<quarn_core::json::Value>& reported,
                  const quarn_core::Clock& clock);

// A JSON text as a value (the test fails on a bad text).
[[nodiscard]] quarn_core::json::Value json_of(std::string_view text);

}  // namespace halvane_test
