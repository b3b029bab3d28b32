#pragma once
// The index.json that a subscription source publishes: the plugins it offers,
// each with the address, SHA-256 and size of its zip. Relative addresses are
// kept as written; resolve() joins them onto the index address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/record/fields.hpp"

namespace quarn_plugins::registry {

// The largest zip an entry may announce: 100 MiB.
inline constexpr std::uint64_t kMaxZipBytes = std::uint64_t{100} * 1024 * 1024;

struct IndexEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::vector<std::string> tags;
  std::optional<std::string> author;
  std::optional<std::string> homepage;
  std::optional<std::string> min_app_version;
  std::optional<std::string> icon_url;
  std::string zip_url;
  std::string sha256;
  std::uint64_t size = 0;
  bool has_ui = false;

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

struct IndexFile {
  std::uint32_t schema = 0;  // 0 and 1 are read; larger ones refused
  std::optional<std::string> name;
  std::optional<std::string> updated_at;  // free text, kept as given
  std::vector<IndexEntry> plugins;        // document order, repeated ids kept

  friend bool operator==(const IndexFile&, const IndexFile&) = default;
};

// Every key may be missing; null only where the member is optional; unknown
// keys are skipped so that newer indexes still read.
constexpr auto record_table(std::type_identity<IndexEntry>) {
  namespace r = quarn_core::record;
  using R = IndexEntry;
  return r::table<R>("IndexEntry", r::defaulted("id", &R::id), r::defaulted("name", &R::name),
                     r::defaulted("description", &R::description),
                     r::defaulted("version", &R::version), r::defaulted("tags", &R::tags),
                     r::optional_defaulted("author", &R::author),
                     r::optional_defaulted("homepage", &R::homepage),
                     r::optional_defaulted("min_app_version", &R::min_app_version),
                     r::optional_defaulted("icon_url", &R::icon_url),
                     r::defaulted("zip_url", &R::zip_url), r::defaulted("sha256", &R::sha256),
                     r::defaulted("size", &R::size), r::defaulted("has_ui", &R::has_ui));
}

constexpr auto record_table(std::type_identity<IndexFile>) {
  namespace r = quarn_core::record;
  using R = IndexFile;
  return r::table<R>("IndexFile", r::defaulted("schema", &R::schema),
                     r::optional_defaulted("name", &R::name),
                     r::optional_defaulted("updated_at", &R::updated_at),
                     r::defaulted("plugins", &R::plugins));
}

// The decoded index, or an invalid_input error: the reader's fault (with its
// line and column) for bytes that are no such document, or the refusal of a
// schema newer than 1. Single entries are not judged here.
[[nodiscard]] quarn_core::Result<IndexFile> parse_index(std::string_view bytes);

// The first problem that makes an entry unusable, or none.
[[nodiscard]] std::optional<std::string> entry_problem(const IndexEntry& entry);

}  // namespace quarn_plugins::registry
