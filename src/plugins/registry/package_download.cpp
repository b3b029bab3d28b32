/*
 * Turns a source id and a plugin id into a zip file with a metadata sidecar. choose settles the
 * source, entry and address from local files, the fetch reads the package into memory under a byte
 * cap, and store checks the bytes and writes both files. The first failure ends the call, and no
 * package file is written before the size, digest and signature checks have passed. choose and
 * store run as blocking jobs, with the fetch awaited between them.
 */
#include "plugins/registry/package_download.hpp"

#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <optional>
#include <system_error>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "core/record/write.hpp"
#include "core/text/ascii_case.hpp"
#include "plugins/manifest/manifest.hpp"
#include "plugins/registry/address.hpp"
#include "plugins/registry/client.hpp"
#include "plugins/registry/hash.hpp"
#include "plugins/registry/index.hpp"

namespace quarn_plugins::registry {

namespace {

namespace fs = std::filesystem;
using quarn_core::ErrorKind;

// What the local files give before any request is made.
struct Chosen {
  // Everything is held by value, because the choice made in the first blocking job is used by the
  // fetch and again by the second job.
  Source source;
  IndexEntry entry;
  CheckedUrl package;
  bool insecure = false;
};

// An unknown source or plugin gives not_found; a disabled source or one without a cached index
// gives conflict. The index is not fetched here, so the offer is whatever the last refresh stored.
quarn_core::Result<Chosen> choose(const PluginPaths& paths, const Surroundings& around,
                                  std::string_view source_id, std::string_view plugin_id) {
  std::optional<Source> source;
  for (auto& s : load_sources(paths, around))
    if (s.id == source_id) source = std::move(s);
  if (!source)
    return quarn_core::fail(ErrorKind::not_found, fmt::format("没有这个订阅源：{}", source_id));
  if (!source->enabled)
    return quarn_core::fail(ErrorKind::conflict, fmt::format("订阅源「{}」已停用", source->name));
  auto index = cached_index(paths, source->id);
  if (!index)
    return quarn_core::fail(ErrorKind::conflict,
                            fmt::format("订阅源「{}」还没拉到清单，先点刷新", source->name));
  // The greatest version wins; on equal versions the later entry.
  std::optional<IndexEntry> best;
  for (auto& entry : index->plugins) {
    // An entry with a problem is passed over even when its version is the greatest, so an older
    // one without problems can be chosen.
    if (entry.id != plugin_id || entry_problem(entry)) continue;
    if (!best || manifest::version_cmp(best->version, entry.version) != std::strong_ordering::greater)
      best = std::move(entry);
  }
  if (!best)
    return quarn_core::fail(ErrorKind::not_found,
                            fmt::format("订阅源「{}」里没有插件 {}", source->name, plugin_id));
  auto package = resolve(source->url, best->zip_url);
  if (!package) return std::unexpected(std::move(package.error()));
  auto own = check_url(source->url);
  if (!own) return std::unexpected(std::move(own.error()));
  // The result is marked insecure if either address is, so a package from a secure address still
  // carries the mark when its index came from an insecure one.
  const bool insecure = package->insecure || own->insecure;
  return Chosen{std::move(*source), std::move(*best), std::move(*package), insecure};
}

// Compares the bytes with what the index declares. A declared size of 0 means none was given and
// skips the size test, but the digest is always compared.
quarn_core::Status check_bytes(const IndexEntry& entry, const std::string& bytes,
                               const std::string& digest) {
  if (entry.size != 0 && bytes.size() != entry.size)
    return quarn_core::fail(
        ErrorKind::invalid_input,
        fmt::format("下载的压缩包大小（{} 字节）和清单写的（{} 字节）对不上，不装", bytes.size(),
                    entry.size));
  // Letter case is ignored because hexadecimal digests may be written in either case.
  if (!quarn_core::text::ascii_iequals(digest, entry.sha256))
    return quarn_core::fail(ErrorKind::invalid_input,
                            "压缩包的 SHA-256 和清单对不上（可能被篡改或清单过期），不装");
  // The length test comes first so that the two index accesses stay in range. Only the leading
  // "PK" is looked at; the archive is not opened.
  if (bytes.size() < 4 || bytes[0] != 'P' || bytes[1] != 'K')
    return quarn_core::fail(ErrorKind::invalid_input, "下载的不是 zip 压缩包");
  return {};
}

quarn_core::Result<DownloadedPackage> store(const PluginPaths& paths, const Chosen& chosen,
                                            const std::string& bytes) {
  // Computed once, for both the comparison and the sidecar.
  const std::string digest = sha256_hex(bytes);
  if (auto checked = check_bytes(chosen.entry, bytes, digest); !checked)
    return std::unexpected(std::move(checked.error()));
  const fs::path dir = paths.registry_download_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return quarn_core::fail(ErrorKind::internal,
                            fmt::format("建不了下载目录 {}：{}", dir.string(), ec.message()));
  // One clock reading serves the clean-up and the file stamp. The clean-up runs before the new
  // package is written, so it cannot meet a package that has no sidecar yet from this call.
  const std::int64_t now_ms = paths.clock->now_ms();
  clean_old_downloads(dir, std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms)));
  const quarn_core::LocalTime t = paths.clock->local_time(now_ms);
  // Zero padding gives fourteen digits for a four-digit year, so hour 9 becomes "09" and stamps
  // sort as text in time order.
  const std::string stamp = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", t.year, t.month, t.day,
                                        t.hour, t.minute, t.second);
  // The digest and size recorded are those of the bytes received, so the size is real even when
  // the index declared 0.
  DownloadedPackage out{
      .meta = DownloadMeta{.source_id = chosen.source.id,
                           .source_name = chosen.source.name,
                           .index_url = chosen.source.url,
                           .zip_url = chosen.package.url,
                           .plugin_id = chosen.entry.id,
                           .version = chosen.entry.version,
                           .sha256 = digest,
                           .size = bytes.size(),
                           .insecure = chosen.insecure},
      .package = dir / package_file_name(chosen.entry.id, chosen.entry.version, stamp)};
  if (auto written = quarn_core::fs::write_file_atomic(out.package, bytes, true); !written)
    return std::unexpected(std::move(written.error()));
  // A package without its sidecar proves nothing and goes with a later clean-up.
  if (auto written = quarn_core::fs::write_file_atomic(
          sidecar(out.package), quarn_core::record::to_pretty(out.meta), true);
      !written)
    return std::unexpected(std::move(written.error()));
  return out;
}

}  // namespace

std::uint64_t package_cap(std::uint64_t declared_size) {
  // Without the lower bound an undeclared size of 0 would allow no bytes at all; without the upper
  // one an index could raise the limit. A declared 5000 gives a cap of 5000.
  return declared_size >= 1 && declared_size < kMaxZipBytes ? declared_size : kMaxZipBytes;
}

std::string package_file_name(std::string_view plugin_id, std::string_view version,
                              std::string_view stamp) {
  // "1.2.0-beta+3" becomes "1.2.0_beta_3", and a slash becomes "_" too, so the version cannot add
  // a path component. The loop works on bytes, so a multi-byte character turns into several
  // underscores.
  std::string safe(version);
  for (char& c : safe) {
    const bool kept = c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                      (c >= 'A' && c <= 'Z');
    if (!kept) c = '_';
  }
  return fmt::format("{}-{}-{}.zip", plugin_id, safe, stamp);
}

// The parameters are taken by value so that they live in the coroutine's frame. The lambdas may
// capture them by reference because each blocking job is awaited before the frame goes on.
quarn_core::Async<quarn_core::Result<DownloadedPackage>> download_package(
    PluginPaths paths, Surroundings around, std::string source_id, std::string plugin_id) {
  auto chosen = co_await quarn_core::run_blocking(
      [&] { return choose(paths, around, source_id, plugin_id); });
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  auto made = client(kPackageRequestTimeout, around.client);
  if (!made) co_return std::unexpected(std::move(made.error()));
  // Copied out instead of moved, because store still writes this address into the sidecar.
  std::string url = chosen->package.url;
  auto bytes =
      co_await fetch_capped(std::move(*made), std::move(url), package_cap(chosen->entry.size));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return co_await quarn_core::run_blocking([&] { return store(paths, *chosen, *bytes); });
}

}  // namespace quarn_plugins::registry
