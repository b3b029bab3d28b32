#pragma once
// The update's outgoing HTTP: its client, the capped whole-body download and
// the short failure words, and the fetch of the signed release manifest.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "platform/environment.hpp"
#include "plugins/registry/client.hpp"
#include "server/update/release_manifest.hpp"

namespace halvane::update {

inline constexpr std::string_view kUserAgent = "halvane/0.2.0";
inline constexpr std::chrono::seconds kConnectTimeout{8};
inline constexpr std::uint64_t kManifestCap = 262'144;
inline constexpr std::uint64_t kSignatureCap = 4'096;
inline constexpr std::chrono::seconds kManifestTimeout{20};
// What the release signer's signature covers ahead of the manifest bytes.
inline constexpr std::string_view kReleaseSignaturePrefix = "HLVN-RELEASE-V1\n";

// The build's manifest address and release key (64 hex digits).
[[nodiscard]] std::string_view built_in_update_url();
[[nodiscard]] std::string_view built_in_release_key();

// What a test puts in place of the process's surroundings; the program leaves
// both unset.
struct ReleaseSetup {
  // Where QUARN_UPDATE_URL and the proxy variables are read; none: the process's.
  std::optional<quarn_platform::Environment> environment;
  // Authorities TLS trusts instead of the system store.
  std::optional<std::string> ca_pem;
};

// A client whose requests each end after `seconds` at the latest: connect
// time-out, user agent, the environment's proxies (a loopback target always
// direct) and the system's certificate store. "建 HTTP 客户端失败" over the cause
// when it cannot be built.
[[nodiscard]] quarn_core::Result<quarn_core::http::Client> http_client(
    std::chrono::seconds seconds, const ReleaseSetup& setup = {});

// "超时" for a time-out, "连接失败" when no connection (or no TLS session)
// stood, else the client's own text cut to 160 characters.
[[nodiscard]] std::string describe_http_error(const quarn_plugins::registry::ClientError& error);

// The whole body of a GET of `url`, at most `cap` bytes, redirects followed by
// the address rule at most four times. Every failure names the URL in its
// normalised form: "连不上 …", "… 返回 404 Not Found", "… 太大（上限 … 字节）"
// (refused from the announced length before the body is read, or as soon as
// the body passes the cap), "下载 … 中断：…".
[[nodiscard]] quarn_core::Async<quarn_core::Result<std::string>> download_capped(
    quarn_core::http::Client client, std::string url, std::uint64_t cap);

// The manifest address: QUARN_UPDATE_URL trimmed when it is not blank, else
// the built-in one.
[[nodiscard]] std::string manifest_address(const quarn_platform::Environment& environment);

// The release manifest from the manifest address, verified with one of `keys`
// before its bytes are read, then checked (read_release_manifest). The
// program passes only the built-in key.
[[nodiscard]] quarn_core::Async<quarn_core::Result<ReleaseManifest>> fetch_release_manifest(
    std::vector<std::string> keys = {std::string(built_in_release_key())},
    ReleaseSetup setup = {});

}  // namespace halvane::update
