#pragma once
// The subscription sources: the built-in official index, always first, and
// the indexes the user adds, kept in `<plugins>/.registries.json`, with the
// index last fetched for each in `<plugins>/.registry-cache/<id>.json`.
// Every call blocks on file work; changes of the list are serialised per
// plugins folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/record/fields.hpp"
#include "platform/environment.hpp"
#include "plugins/registry/client.hpp"
#include "plugins/registry/index.hpp"
#include "plugins/store/paths.hpp"

namespace quarn_plugins::registry {

using store::PluginPaths;

inline constexpr std::string_view kOfficialId = "official";
inline constexpr std::string_view kOfficialName = "Halvane 官方插件";
inline constexpr std::string_view kOfficialUrlVariable = "QUARN_OFFICIAL_PLUGINS_URL";
// The official source counted.
inline constexpr std::size_t kMaxSources = 20;
inline constexpr std::size_t kMaxSourceNameChars = 40;

// The official index address and the key that signs it, as the build set them.
[[nodiscard]] std::string_view builtin_official_url();
[[nodiscard]] std::string_view builtin_official_key();

struct Source {
  std::string id;
  std::string name;
  std::string url;
  bool enabled = true;
  std::string added_at;  // local "%Y-%m-%d %H:%M:%S"; empty for the official one
  // The outcome of the last fetch: when it was tried, what failed, what it offered.
  std::optional<std::int64_t> last_sync_ms;
  std::optional<std::string> last_error;
  std::uint64_t plugin_count = 0;  // usable entries
  std::uint64_t skipped = 0;       // entries with a problem
  std::optional<std::string> index_name;
  bool insecure = false;  // reached over plain http
  bool official = false;  // its index must carry the official signature

  friend bool operator==(const Source&, const Source&) = default;
};

struct SourcesFile {
  std::vector<Source> sources;

  friend bool operator==(const SourcesFile&, const SourcesFile&) = default;
};

// Every key is written, null where absent; unknown keys are skipped.
constexpr auto record_table(std::type_identity<Source>) {
  namespace r = quarn_core::record;
  using R = Source;
  using W = r::Write;
  return r::table<R>(
      "Source", r::required("id", &R::id), r::required("name", &R::name),
      r::required("url", &R::url), r::required("enabled", &R::enabled),
      r::defaulted("added_at", &R::added_at),
      r::optional_defaulted("last_sync_ms", &R::last_sync_ms).write(W::null_when_absent),
      r::optional_defaulted("last_error", &R::last_error).write(W::null_when_absent),
      r::defaulted("plugin_count", &R::plugin_count), r::defaulted("skipped", &R::skipped),
      r::optional_defaulted("index_name", &R::index_name).write(W::null_when_absent),
      r::defaulted("insecure", &R::insecure), r::defaulted("official", &R::official));
}

constexpr auto record_table(std::type_identity<SourcesFile>) {
  namespace r = quarn_core::record;
  using R = SourcesFile;
  return r::table<R>("SourcesFile", r::defaulted("sources", &R::sources));
}

// What the registry reads from outside itself. Production code takes the
// process's; tests hand in an environment table, their own signing key and
// the client set-up of a loopback fake.
struct Surroundings {
  quarn_platform::Environment environment = quarn_platform::Environment::process();
  std::vector<std::string> official_keys{std::string(builtin_official_key())};
  ClientSetup client;

  [[nodiscard]] static const Surroundings& process();
};

// QUARN_OFFICIAL_PLUGINS_URL trimmed, when it is set, valid text and not
// blank; else the built-in address.
[[nodiscard]] std::string official_url(const Surroundings& around = Surroundings::process());

// The list, the official source first. Never fails: a missing or unreadable
// file reads as an empty list.
[[nodiscard]] std::vector<Source> load_sources(const PluginPaths& paths,
                                               const Surroundings& around = Surroundings::process());

// Writes the list pretty through the atomic writer. An existing file that
// does not read is kept as ".registries.json.bad-<stamp>" first, with a warning.
// Callers that change the list go through the operations below instead.
[[nodiscard]] quarn_core::Status save_sources(const PluginPaths& paths,
                                              const std::vector<Source>& sources);

// Refusals are invalid_input, with the text shown to the user.
[[nodiscard]] quarn_core::Result<Source> add_source(
    const PluginPaths& paths, std::string_view name, std::string_view url,
    const Surroundings& around = Surroundings::process());
[[nodiscard]] quarn_core::Status remove_source(const PluginPaths& paths, std::string_view id,
                                               const Surroundings& around = Surroundings::process());
[[nodiscard]] quarn_core::Status set_source_enabled(
    const PluginPaths& paths, std::string_view id, bool enabled,
    const Surroundings& around = Surroundings::process());

// "<plugins>/.registry-cache/<id>.json", touching no file; none for an id
// that is neither "official" nor "src-" and 10 lower-case hex digits, so that
// an edited list never names a file outside the cache folder.
[[nodiscard]] std::optional<std::filesystem::path> cache_file(const PluginPaths& paths,
                                                              std::string_view id);
// The cached index, or none when it is missing or does not read.
[[nodiscard]] std::optional<IndexFile> cached_index(const PluginPaths& paths, std::string_view id);

// The one read-modify-write of the list, under the lock of this plugins
// folder's list: loads, applies `change` and saves when it succeeds.
[[nodiscard]] quarn_core::Status update_sources(
    const PluginPaths& paths, const Surroundings& around,
    const std::function<quarn_core::Status(std::vector<Source>&)>& change);

}  // namespace quarn_plugins::registry
