#pragma once
// What the entry asks of the features behind some subcommands: the push
// receive settings, the AI-assistant integration and the prototype import.
// Each is an interface so that the entry's printing stands on its own; a
// feature missing from a build is a null pointer, which the entry reports.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "server/project/import_prototype.hpp"

namespace halvane::main {

// --- push receive ---------------------------------------------------------

struct ReceiveEventView {
  std::string at;
  std::string ip;
  std::string from;
  std::string action;
  bool ok = false;
  std::string detail;  // empty when none
};

struct ReceiveSettingsView {
  bool enabled = false;
  std::string key;  // empty while no pass phrase exists
  std::string key_created_at;
  std::vector<ReceiveEventView> events;  // newest first
};

class ReceiveServices {
 public:
  virtual ~ReceiveServices() = default;
  // The defaults when the settings file is missing or unreadable.
  [[nodiscard]] virtual ReceiveSettingsView load_receive_settings(
      const std::filesystem::path& data_dir) = 0;
  [[nodiscard]] virtual quarn_core::Result<ReceiveSettingsView> set_receive_enabled(
      const std::filesystem::path& data_dir, bool enabled) = 0;
  [[nodiscard]] virtual quarn_core::Result<ReceiveSettingsView> rotate_receive_key(
      const std::filesystem::path& data_dir) = 0;
  [[nodiscard]] virtual std::string normalize_receive_key(std::string_view key) = 0;
  [[nodiscard]] virtual std::string format_receive_key(std::string_view key) = 0;
};

// --- AI assistants --------------------------------------------------------

struct ClientInfoView {
  std::string name;
  bool detected = false;
  bool installed = false;
  bool needs_update = false;
  std::uint64_t skills_installed = 0;
  std::uint64_t skills_total = 0;
  std::string config_path;
};

struct ClientActionView {
  std::string message;
  std::string config_path;
  std::optional<std::string> backup_path;
};

class ClientServices {
 public:
  virtual ~ClientServices() = default;
  [[nodiscard]] virtual quarn_core::Result<std::filesystem::path> client_home() = 0;
  // The URL trimmed, with "/mcp" appended when it does not name it.
  [[nodiscard]] virtual quarn_core::Result<std::string> validate_mcp_url(std::string_view url) = 0;
  [[nodiscard]] virtual std::vector<ClientInfoView> client_statuses(
      const std::filesystem::path& home, std::string_view mcp_url) = 0;
  [[nodiscard]] virtual quarn_core::Result<ClientActionView> install_client(
      const std::filesystem::path& home, std::string_view client, std::string_view mcp_url,
      bool uninstall) = 0;
};

// --- prototype import -----------------------------------------------------

// The project store's record itself, so the two cannot drift apart.
using ImportedScreenView = project::ImportedScreen;

class PrototypeImporter {
 public:
  virtual ~PrototypeImporter() = default;
  // Sorted by id.
  [[nodiscard]] virtual quarn_core::Result<std::vector<ImportedScreenView>>
  import_prototype_screens(const std::filesystem::path& data_dir, const std::filesystem::path& from,
                           const std::optional<std::string>& screen) = 0;
};

}  // namespace halvane::main
