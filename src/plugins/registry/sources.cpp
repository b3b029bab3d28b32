/*
 * Keeps the list of plugin index sources in one JSON file under the plugins folder and maps a
 * source id to the file its fetched index is cached in. Loading rebuilds the official entry from
 * constants and the current address, so the file contributes only its switch and what is known of
 * its last fetch. Adding, removing and switching a source each pass a callback to update_sources,
 * which loads, edits and saves under one lock. A callback that returns an error leaves the file as
 * it was.
 */
#include "plugins/registry/sources.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "core/fs/read_file.hpp"
#include "core/fs/unreadable_copy.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "core/os/os_error.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "core/text/path_text.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "plugins/registry/address.hpp"
#include "plugins/registry/hash.hpp"
#include "plugins/registry/list_lock.hpp"

#ifndef HALVANE_OFFICIAL_PLUGINS_URL
// Only a fallback: a build that defines the macro on its command line wins over this line.
#define HALVANE_OFFICIAL_PLUGINS_URL "https://plugins.halvane.example/halvane/plugins/index.json"
#endif
#ifndef HALVANE_OFFICIAL_PLUGINS_KEY
#define HALVANE_OFFICIAL_PLUGINS_KEY \
  "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace quarn_plugins::registry {

namespace {

namespace fs = std::filesystem;
using quarn_core::ErrorKind;

constexpr std::string_view kSourcesFileName = ".registries.json";
constexpr std::string_view kCacheDirName = ".registry-cache";

fs::path sources_file(const PluginPaths& paths) { return paths.plugins_dir / kSourcesFileName; }

// Bytes that are not UTF-8 and text the record reader rejects give the same nullopt. load_sources
// then goes on with an empty list, while save_unlocked takes it as the sign to keep a copy first.
std::optional<std::vector<Source>> decode_sources(const std::string& bytes) {
  if (!quarn_core::text::is_valid_utf8(bytes)) return std::nullopt;
  auto file = quarn_core::record::from_text<SourcesFile>(bytes);
  if (!file) return std::nullopt;
  return std::move(file->sources);
}

// Both addresses count. With the environment override in force, the built-in address could
// otherwise be added as a user source beside the overridden one.
bool is_official_address(std::string_view url, const std::string& current) {
  return url == current || url == builtin_official_url();
}

// An empty view passes, so the caller has to check the length itself, as cache_file does.
bool is_lower_hex(std::string_view s) {
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Takes no lock. update_sources calls it with the list lock held, so the look at the old file and
// the write belong to one change.
quarn_core::Status save_unlocked(const PluginPaths& paths, const std::vector<Source>& sources) {
  std::error_code ec;
  // A folder that already exists is no error here; ec is set only when it cannot be made.
  fs::create_directories(paths.plugins_dir, ec);
  if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
  const fs::path file = sources_file(paths);
  const std::string file_text = quarn_core::text::path_text(file);
  // What the user wrote in a file that no longer reads is kept before this
  // save replaces it with the list the readers saw.
  if (const auto old = quarn_core::fs::read_whole_file(file); old && !decode_sources(*old)) {
    // When the copy cannot be made the save stops here, with the old file still in place.
    auto kept = quarn_core::fs::keep_unreadable_copy(file, *paths.clock, store::kLogTarget,
                                                     paths.warn);
    if (!kept)
      return std::unexpected(
          std::move(kept.error()).context(fmt::format("写订阅源列表失败：{}", file_text)));
  }
  const SourcesFile doc{sources};
  auto written =
      quarn_core::fs::write_file_atomic(file, quarn_core::record::to_pretty(doc), true);
  if (!written)
    return std::unexpected(
        std::move(written.error()).context(fmt::format("写订阅源列表失败：{}", file_text)));
  return {};
}

std::unexpected<quarn_core::Error> refuse_source(std::string message) {
  return quarn_core::fail(ErrorKind::invalid_input, std::move(message));
}

}  // namespace

std::string_view builtin_official_url() { return HALVANE_OFFICIAL_PLUGINS_URL; }
std::string_view builtin_official_key() { return HALVANE_OFFICIAL_PLUGINS_KEY; }

// Built once, on the first call; the language makes that initialisation thread-safe. The reference
// stays valid until static destruction, which lets it serve as a default argument.
const Surroundings& Surroundings::process() {
  static const Surroundings around;
  return around;
}

std::string official_url(const Surroundings& around) {
  if (auto set = around.environment.text(std::string(kOfficialUrlVariable))) return *set;
  return std::string(builtin_official_url());
}

// Takes no lock and writes nothing. A stored order of src-A, official, src-B comes back as
// official, src-A, src-B, and a missing file gives the official entry alone, enabled by default.
std::vector<Source> load_sources(const PluginPaths& paths, const Surroundings& around) {
  std::vector<Source> stored;
  if (const auto bytes = quarn_core::fs::read_whole_file(sources_file(paths)))
    stored = decode_sources(*bytes).value_or(std::vector<Source>{});

  const std::string url = official_url(around);
  Source official;
  // An address that check_url rejects still stays in the list; the result only decides the
  // insecure flag below.
  const auto checked = check_url(url);
  if (const auto it = std::find_if(stored.begin(), stored.end(),
                                   [](const Source& s) { return s.id == kOfficialId; });
      it != stored.end()) {
    // Moved out before erase destroys the slot. The identity fields are overwritten further down,
    // so editing the file cannot rename the official entry or clear its official flag.
    official = std::move(*it);
    stored.erase(it);
    // A fetch of another address says nothing about this one: the next
    // refresh fetches it.
    if (official.url != url) official.last_sync_ms.reset();
  }
  official.id = std::string(kOfficialId);
  official.name = std::string(kOfficialName);
  official.url = url;
  official.official = true;
  official.insecure = checked && checked->insecure;

  std::vector<Source> out;
  out.reserve(stored.size() + 1);
  out.push_back(std::move(official));
  // An added source whose address has since become the official one, say through a changed
  // override, is dropped here so that the same index is not listed twice.
  for (auto& s : stored)
    if (!is_official_address(s.url, url)) out.push_back(std::move(s));
  return out;
}

quarn_core::Status save_sources(const PluginPaths& paths, const std::vector<Source>& sources) {
  return save_unlocked(paths, sources);
}

// The lock spans load, change and save. Without that, two changes at once could start from the
// same list and the later save would undo the earlier one.
quarn_core::Status update_sources(
    const PluginPaths& paths, const Surroundings& around,
    const std::function<quarn_core::Status(std::vector<Source>&)>& change) {
  const std::lock_guard guard(list_lock(paths.plugins_dir, kSourcesFileName));
  auto sources = load_sources(paths, around);
  // `change` edits a local copy, so whatever it did before failing is discarded with it.
  if (auto changed = change(sources); !changed) return changed;
  return save_unlocked(paths, sources);
}

quarn_core::Result<Source> add_source(const PluginPaths& paths, std::string_view name,
                                      std::string_view url, const Surroundings& around) {
  auto checked = check_url(url);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (is_official_address(checked->url, official_url(around)))
    return refuse_source("这是内置的官方源，已经在列表第一个了");

  Source added;
  added.url = checked->url;
  // The id comes from the address alone, so a source removed and added again gets the same id and
  // cache file. cache_file accepts exactly this prefix and length; change the two together.
  added.id = "src-" + sha256_hex(added.url).substr(0, 10);
  const std::string_view trimmed = quarn_core::text::trim(name);
  // A blank name falls back to the host, then to a fixed label. Only a typed name is cut to the
  // length limit.
  if (!trimmed.empty())
    added.name = store::truncate_chars(trimmed, kMaxSourceNameChars);
  else if (checked->parsed.has_host())
    added.name = checked->parsed.host;
  else
    added.name = "订阅源";
  added.added_at = quarn_core::local_date_time_text(paths.clock->local_now());
  added.enabled = true;
  added.insecure = checked->insecure;

  auto status =
      update_sources(paths, around, [&](std::vector<Source>& sources) -> quarn_core::Status {
        // The official entry is already counted: with 19 entries one more is accepted, with 20 it
        // is refused, which leaves room for 19 added sources.
        if (sources.size() >= kMaxSources)
          return refuse_source(fmt::format("订阅源最多 {} 个", kMaxSources));
        for (const auto& s : sources)
          if (s.url == added.url) return refuse_source("这个订阅源已经加过了");
        sources.push_back(added);
        return {};
      });
  if (!status) return std::unexpected(std::move(status.error()));
  return added;
}

quarn_core::Status remove_source(const PluginPaths& paths, std::string_view id,
                                 const Surroundings& around) {
  // A removal could not last, since load_sources puts this entry back on every load.
  if (id == kOfficialId) return refuse_source("官方源不能删；不想用可以把开关关掉");
  auto status = update_sources(paths, around, [&](std::vector<Source>& sources) -> quarn_core::Status {
    const auto before = sources.size();
    std::erase_if(sources, [&](const Source& s) { return s.id == id; });
    // An unchanged size means that no entry had this id; refusing here also skips the save.
    if (sources.size() == before) return refuse_source(fmt::format("没有这个订阅源：{}", id));
    return {};
  });
  if (!status) return status;
  // The cached index goes only after the list is saved, so a failed save leaves both in place. A
  // failed delete does not undo the removal.
  if (const auto file = cache_file(paths, id)) {
    std::error_code ignored;
    fs::remove(*file, ignored);
  }
  return {};
}

// Works for the official source too, since load_sources supplies its entry and carries the stored
// switch over.
quarn_core::Status set_source_enabled(const PluginPaths& paths, std::string_view id, bool enabled,
                                      const Surroundings& around) {
  return update_sources(paths, around, [&](std::vector<Source>& sources) -> quarn_core::Status {
    for (auto& s : sources)
      if (s.id == id) {
        s.enabled = enabled;
        return {};
      }
    return refuse_source(fmt::format("没有这个订阅源：{}", id));
  });
}

std::optional<fs::path> cache_file(const PluginPaths& paths, std::string_view id) {
  constexpr std::string_view kPrefix = "src-";
  // The length test comes first because substr throws when its start lies past the end. The
  // accepted form is 14 characters, such as src-0123abcdef; dots and slashes fail the hex test and
  // never reach the path.
  const bool added = id.size() == kPrefix.size() + 10 && id.starts_with(kPrefix) &&
                     is_lower_hex(id.substr(kPrefix.size()));
  if (id != kOfficialId && !added) return std::nullopt;
  return paths.plugins_dir / kCacheDirName / (std::string(id) + ".json");
}

// A refused id, a file that cannot be read and text that parse_index rejects all look the same to
// the caller.
std::optional<IndexFile> cached_index(const PluginPaths& paths, std::string_view id) {
  const auto file = cache_file(paths, id);
  if (!file) return std::nullopt;
  const auto bytes = quarn_core::fs::read_whole_file(*file);
  if (!bytes) return std::nullopt;
  auto index = parse_index(*bytes);
  if (!index) return std::nullopt;
  return std::move(*index);
}

}  // namespace quarn_plugins::registry
