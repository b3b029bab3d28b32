/*
 * Stands in for the services behind the program entry: receive settings, client set-up, prototype
 * import, serving and the client command. The fakes log their main calls as short strings or
 * stored arguments and answer from public fields a test fills in beforehand. FakeFeatures owns one
 * of each and wires them into a Features value, so a test runs the entry and then reads the logs.
 * Nothing here touches the disk or the network.
 */
#pragma once
// Recording fakes of what the program entry hands work to.

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/main/entry.hpp"

namespace halvane_test {

class FakeReceive final : public halvane::main::ReceiveServices {
 public:
  halvane::main::ReceiveSettingsView stored;
  // When set, set_receive_enabled returns this error and leaves the stored settings as they were;
  // the attempt is still logged. Loading and rotating ignore it.
  std::optional<quarn_core::Error> fail_set;
  std::vector<std::string> calls;

  halvane::main::ReceiveSettingsView load_receive_settings(const std::filesystem::path&) override {
    calls.push_back("load");
    return stored;
  }
  quarn_core::Result<halvane::main::ReceiveSettingsView> set_receive_enabled(
      const std::filesystem::path&, bool enabled) override {
    calls.push_back(enabled ? "enable" : "disable");
    if (fail_set) return std::unexpected(*fail_set);
    stored.enabled = enabled;
    // A key is made on the first enable only if none is stored, so disabling and enabling again
    // keeps the same key and creation time.
    if (enabled && stored.key.empty()) {
      stored.key = "abcd2345efgh6789";
      stored.key_created_at = "2026-01-01 08:00:00";
    }
    return stored;
  }
  quarn_core::Result<halvane::main::ReceiveSettingsView> rotate_receive_key(
      const std::filesystem::path&) override {
    calls.push_back("rotate");
    // The rotated key differs from the one a first enable creates, so a test can tell the two
    // apart. The enabled flag is left alone.
    stored.key = "zzzz9999yyyy8888";
    stored.key_created_at = "2026-01-02 09:00:00";
    return stored;
  }
  // Letters and digits only, in capitals; then groups of four.
  std::string normalize_receive_key(std::string_view key) override {
    // The cast to unsigned char matters because the character functions are undefined for negative
    // values, which bytes outside ASCII may have. "ab-12 c" becomes "AB12C".
    std::string out;
    for (char c : key)
      if (std::isalnum(static_cast<unsigned char>(c)))
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
  std::string format_receive_key(std::string_view key) override {
    std::string out;
    // The dash goes before each group but the first, and substr shortens the last one: "AB12C"
    // gives "AB12-C", and an empty key stays empty.
    for (std::size_t i = 0; i < key.size(); i += 4) {
      if (i) out += '-';
      out += key.substr(i, 4);
    }
    return out;
  }
};

class FakeClients final : public halvane::main::ClientServices {
 public:
  std::vector<halvane::main::ClientInfoView> statuses;
  halvane::main::ClientActionView action;
  std::optional<quarn_core::Error> url_error;
  std::vector<std::string> calls;

  quarn_core::Result<std::filesystem::path> client_home() override { return "/home/u"; }
  quarn_core::Result<std::string> validate_mcp_url(std::string_view url) override {
    calls.push_back("validate " + std::string(url));
    // The URL is logged before the error is returned, so a refused URL still shows up in calls; an
    // accepted one comes back unchanged.
    if (url_error) return std::unexpected(*url_error);
    return std::string(url);
  }
  std::vector<halvane::main::ClientInfoView> client_statuses(const std::filesystem::path&,
                                                             std::string_view url) override {
    calls.push_back("statuses " + std::string(url));
    return statuses;
  }
  quarn_core::Result<halvane::main::ClientActionView> install_client(
      const std::filesystem::path& home, std::string_view client, std::string_view url,
      bool uninstall) override {
    // The entry has the form "install /home/u client url", with " uninstall" appended when
    // removing, so both directions share one log format.
    calls.push_back("install " + home.string() + " " + std::string(client) + " " +
                    std::string(url) + (uninstall ? " uninstall" : ""));
    return action;
  }
};

class FakeImporter final : public halvane::main::PrototypeImporter {
 public:
  std::vector<halvane::main::ImportedScreenView> screens;
  std::vector<std::string> calls;

  quarn_core::Result<std::vector<halvane::main::ImportedScreenView>> import_prototype_screens(
      const std::filesystem::path& data_dir, const std::filesystem::path& from,
      const std::optional<std::string>& screen) override {
    // An absent screen filter is logged as "-", which keeps three fields in the entry.
    calls.push_back(data_dir.string() + " " + from.string() + " " + screen.value_or("-"));
    return screens;
  }
};

// Every feature present, each recording what it was asked.
struct FakeFeatures {
  FakeReceive receive;
  FakeClients clients;
  FakeImporter importer;
  std::vector<std::vector<std::string>> client_calls;
  // Handed back by run_client; being non-zero, it cannot be mistaken for plain success.
  int client_status = 7;
  std::vector<halvane::main::ServerConfig> served;
  std::vector<std::string> run_modes;
  quarn_core::Status serve_result;

  // The result holds pointers to the members and lambdas capturing this, so the FakeFeatures must
  // outlive it and stay in place. Results are read at call time, so changing client_status or
  // serve_result afterwards still takes effect.
  halvane::main::Features features() {
    halvane::main::Features f;
    f.run_client = [this](const std::vector<std::string>& args) {
      client_calls.push_back(args);
      return client_status;
    };
    f.serve = [this](const halvane::main::ServerConfig& cfg, std::string_view mode) {
      served.push_back(cfg);
      run_modes.emplace_back(mode);
      return serve_result;
    };
    f.receive = &receive;
    f.clients = &clients;
    f.importer = &importer;
    return f;
  }
};

}  // namespace halvane_test
