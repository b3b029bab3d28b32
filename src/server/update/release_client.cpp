#include "server/update/release_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/abandon_mark.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/async/run_blocking.hpp"
#include "core/text/white_space.hpp"
#include "core/url/web_url.hpp"
#include "plugins/registry/address.hpp"
#include "plugins/sign/verify.hpp"
#include "plugins/store/paths.hpp"
#include "core/http/reason_phrase.hpp"

#ifndef HALVANE_UPDATE_URL
#error "HALVANE_UPDATE_URL is set by the build"
#endif
#ifndef HALVANE_RELEASE_PUBKEY
#error "HALVANE_RELEASE_PUBKEY is set by the build"
#endif

namespace halvane::update {

namespace {

namespace http = quarn_core::http;
namespace registry = quarn_plugins::registry;
using quarn_core::Error;
using quarn_core::ErrorKind;

constexpr std::size_t kErrorChars = 160;

// One message each, so a failure's whole chain is the text shown.
Error worded(const std::string& url, std::uint64_t cap, const registry::CappedFailure& f) {
  using Step = registry::CappedFailure::Step;
  switch (f.step) {
    case Step::no_reply:
      return Error(ErrorKind::unavailable,
                   fmt::format("连不上 {}：{}", url, describe_http_error(f.cause)));
    case Step::status:
      return Error(ErrorKind::unavailable,
                   fmt::format("{} 返回 {}", url,
                               quarn_core::http::status_with_reason(
                                   static_cast<unsigned>(f.status))));
    case Step::stated_size:
    case Step::grown_size:
      return Error(ErrorKind::too_large, fmt::format("{} 太大（上限 {} 字节）", url, cap));
    case Step::interrupted:
      break;
  }
  return Error(ErrorKind::unavailable,
               fmt::format("下载 {} 中断：{}", url, describe_http_error(f.cause)));
}

}  // namespace

std::string_view built_in_update_url() { return HALVANE_UPDATE_URL; }
std::string_view built_in_release_key() { return HALVANE_RELEASE_PUBKEY; }

quarn_core::Result<http::Client> http_client(std::chrono::seconds seconds,
                                             const ReleaseSetup& setup) {
  http::ClientOptions options;
  options.total_timeout = seconds;
  options.connect_timeout = kConnectTimeout;
  options.proxy = http::ProxyPolicy::environment;
  options.environment = setup.environment;
  options.user_agent = std::string(kUserAgent);
  options.ca_pem = setup.ca_pem;
  auto made = http::Client::create(std::move(options));
  if (!made)
    return std::unexpected(
        std::move(made.error()).context(ErrorKind::internal, "建 HTTP 客户端失败"));
  return std::move(*made);
}

std::string describe_http_error(const registry::ClientError& error) {
  using Kind = registry::ClientError::Kind;
  if (error.kind == Kind::timed_out) return "超时";
  if (error.kind == Kind::not_connected || error.tls) return "连接失败";
  return quarn_plugins::store::truncate_chars(error.text, kErrorChars);
}

quarn_core::Async<quarn_core::Result<std::string>> download_capped(http::Client client,
                                                                   std::string url,
                                                                   std::uint64_t cap) {
  // Messages name the URL as the parser writes it.
  if (const auto parsed = quarn_core::url::parse_web_url(url)) url = parsed->href();
  auto got = co_await registry::get_capped(std::move(client), url, cap);
  if (!got) co_return std::unexpected(worded(url, cap, got.error()));
  co_return std::move(*got);
}

std::string manifest_address(const quarn_platform::Environment& environment) {
  if (auto set = environment.text("QUARN_UPDATE_URL")) return std::move(*set);
  return std::string(built_in_update_url());
}

quarn_core::Async<quarn_core::Result<ReleaseManifest>> fetch_release_manifest(
    std::vector<std::string> keys, ReleaseSetup setup) {
  const quarn_platform::Environment environment =
      setup.environment ? *setup.environment : quarn_platform::Environment::process();
  auto checked = registry::check_url(manifest_address(environment));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Messages name the URLs as the parser writes them; the signature's is
  // appended to the whole text, after any query or fragment.
  const auto parsed = quarn_core::url::parse_web_url(checked->url);
  const std::string url = parsed ? parsed->href() : checked->url;
  const auto sig_parsed = quarn_core::url::parse_web_url(checked->url + ".sig");
  const std::string sig_url = sig_parsed ? sig_parsed->href() : checked->url + ".sig";

  auto made = http_client(kManifestTimeout, setup);
  if (!made) co_return std::unexpected(std::move(made.error()));
  const http::Client client = std::move(*made);

  // Set when the caller gives up or this frame goes away; the job reads it.
  const auto slot = (co_await boost::asio::this_coro::cancellation_state).slot();
  const quarn_core::AbandonMark mark(slot);
  const auto& abandoned = mark.flag();

  // Both downloads, the signature check and the decode run as one job on
  // the pool: each hop between the loop and the pool costs about as much as
  // a loopback GET of the whole manifest. The manifest is asked for first,
  // then its signature, and nothing of its bytes is read before the
  // signature holds.
  // Owned by the job, which may outlive an abandoned call.
  auto job = [client, url, sig_url, keys = std::move(keys),
              abandoned]() -> quarn_core::Result<ReleaseManifest> {
    auto manifest = registry::get_capped_blocking(client, url, kManifestCap, abandoned.get());
    if (!manifest) return std::unexpected(worded(url, kManifestCap, manifest.error()));
    auto signature = registry::get_capped_blocking(client, sig_url, kSignatureCap, abandoned.get());
    if (!signature) {
      const Error failed = worded(sig_url, kSignatureCap, signature.error());
      return quarn_core::fail(failed.kind(),
                              fmt::format("拿不到发版清单的签名：{}", failed.joined()));
    }
    if (!quarn_plugins::sign::verify(kReleaseSignaturePrefix, *manifest, *signature, keys))
      return quarn_core::fail(ErrorKind::invalid_input,
                              "发版清单的签名对不上（可能被篡改），不用这份清单");
    return read_release_manifest(*manifest);
  };
  quarn_core::BlockingPool& pool = client.options().pool != nullptr
                                       ? *client.options().pool
                                       : quarn_core::default_blocking_pool();
  co_return co_await quarn_core::run_blocking(pool, std::move(job));
}

}  // namespace halvane::update
