/*
 * Builds plugin hosts over temporary data folders and edits their records directly. PluginFolders
 * puts manifests and settings below data/plugins, and its host() then opens a new host on that
 * data folder. mark_running fills in the running state of one record afterwards.
 */
#include "support/plugins/plugin_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/json/reader.hpp"

namespace halvane_test {

namespace host = quarn_plugins::host;

// The returned pointer addresses the host but shares ownership of the whole Owner. dir is declared
// before host because the host's setup reads it, and that order also destroys the host first.
std::shared_ptr<host::PluginHost> temp_host() {
  struct Owner {
    TempDir dir;
    host::PluginHost host{host::HostSetup{.data_dir = dir.data_dir(), .app_version = "0.2.0"}};
  };
  auto owner = std::make_shared<Owner>();
  return {owner, &owner->host};
}

std::filesystem::path PluginFolders::write(const std::filesystem::path& rel,
                                           std::string_view text) const {
  return temp_.write(std::filesystem::path("data") / "plugins" / rel, text);
}

std::filesystem::path PluginFolders::write_plugin(std::string_view id,
                                                  std::string_view manifest) const {
  return write(std::filesystem::path(std::string(id)) / "plugin.json", manifest);
}

void PluginFolders::write_settings(std::string_view text) const { write(".settings.json", text); }

// A missing file reads as empty text.
std::string PluginFolders::read_settings() const {
  std::ifstream in(plugins_dir() / ".settings.json", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Unlike the one from temp_host, this host does not own its folders or its clock, so both must
// outlive its use of them.
std::shared_ptr<host::PluginHost> PluginFolders::host(
    const quarn_core::Clock* clock, std::shared_ptr<const quarn_core::net::BoundAddress> bound) const {
  return std::make_shared<host::PluginHost>(host::HostSetup{.data_dir = data_dir(),
                                                            .app_version = "0.2.0",
                                                            .listen_addr = std::move(bound),
                                                            .clock = clock});
}

void mark_running(host::PluginRt& rt, const std::vector<quarn_core::json::Value>& reported,
                  const quarn_core::Clock& clock) {
  if (!rt.manifest()) return;
  host::FilteredTools filtered = host::filter_tools(*rt.manifest(), reported);
  rt.with_state([&](host::RtState& s) {
    s.tools = std::move(filtered.shown);
    s.warnings = std::move(filtered.warnings);
    s.state = host::PluginState::running;
    s.started_at = clock.monotonic();
    s.retry_at.reset();
    s.pid = 4242;
  });
}

quarn_core::json::Value json_of(std::string_view text) {
  auto v = quarn_core::json::parse(text);
  // EXPECT_TRUE records the failure but does not leave the function, so a bad text still needs a
  // value to return.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : quarn_core::json::Value();
}

}  // namespace halvane_test
