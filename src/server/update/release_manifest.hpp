#pragma once
// The signed release manifest: the newest version and, per platform, where its
// install package lies with its size and SHA-256. Read only from the bytes the
// release server sent, after their signature has been checked; never written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"
#include "core/record/fields.hpp"

namespace halvane::update {

struct ReleasePackage {
  std::string url{};
  std::string sha256{};
  std::uint64_t size = 0;  // 0: not given

  friend bool operator==(const ReleasePackage&, const ReleasePackage&) = default;
};

struct ReleaseManifest {
  std::uint32_t schema = 0;
  std::string version{};  // as written; blank is refused
  std::string notes{};
  std::optional<std::string> pub_date{};
  // By platform key in byte order; a key given twice keeps its later package.
  std::map<std::string, ReleasePackage> platforms{};

  friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};

constexpr auto record_table(std::type_identity<ReleasePackage>) {
  namespace r = quarn_core::record;
  using R = ReleasePackage;
  return r::table<R>("ReleasePackage", r::required("url", &R::url),
                     r::required("sha256", &R::sha256), r::defaulted("size", &R::size));
}

constexpr auto record_table(std::type_identity<ReleaseManifest>) {
  namespace r = quarn_core::record;
  using R = ReleaseManifest;
  return r::table<R>("ReleaseManifest", r::defaulted("schema", &R::schema),
                     r::required("version", &R::version), r::defaulted("notes", &R::notes),
                     r::optional("pub_date", &R::pub_date),
                     r::defaulted("platforms", &R::platforms));
}

// The newest manifest form this build reads.
inline constexpr std::uint32_t kManifestSchema = 1;

// The manifest in `bytes` (one JSON object, white space around it only) with
// its checks: the form, the schema, a version that is not blank and a SHA-256
// of 64 hex digits for every package, the first bad one by key order. Every
// refusal is invalid_input.
[[nodiscard]] quarn_core::Result<ReleaseManifest> read_release_manifest(std::string_view bytes);

}  // namespace halvane::update
