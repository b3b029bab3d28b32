/*
 * Refreshes cached indexes and records how each attempt went. refresh_all picks the sources that
 * are due and spawns one fetch_index task for each; that calls fetch_and_store for the requests,
 * which hands the bytes to check_and_store for checking and caching. Errors travel back as results
 * until fetch_index turns them into text on the source. When every task has been joined, the
 * outcomes are merged into a freshly read source list, because the list may have changed during
 * the fetches.
 */
#include "plugins/registry/refresh.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>

#include "core/async/run_blocking.hpp"
#include "core/async/task.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "core/os/os_error.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "plugins/registry/address.hpp"
#include "plugins/registry/client.hpp"
#include "plugins/sign/verify.hpp"

namespace quarn_plugins::registry {

namespace {

namespace fs = std::filesystem;
using quarn_core::ErrorKind;

// `skipped` and `plugins` add up to the number of entries in the index; `name` stays empty when
// the index gives none or a blank one.
struct Counts {
  std::uint64_t skipped = 0;
  std::uint64_t plugins = 0;
  std::optional<std::string> name;
};

// Steps after the downloads: the signature, the decoding and the cache
// write. Runs on the blocking pool.
quarn_core::Result<Counts> check_and_store(const Source& source, const PluginPaths& paths,
                                           const Surroundings& around, const std::string& body,
                                           const std::optional<std::string>& signature) {
  // The signature is checked over the prefix and the body exactly as fetched, before any of it is
  // parsed. Sources without one skip this step.
  if (signature) {
    const std::string text = quarn_core::text::to_utf8_lossy(*signature);
    if (!sign::verify(kIndexSignaturePrefix, body, text, around.official_keys))
      return quarn_core::fail(ErrorKind::unauthenticated,
                              "官方源清单的签名对不上（可能被篡改），没用这份清单");
  }
  // Parsed before the cache is touched, so a body that does not decode leaves the earlier cache
  // file in place.
  auto index = parse_index(body);
  if (!index) return std::unexpected(std::move(index.error()));

  const auto file = cache_file(paths, source.id);
  if (!file)
    return quarn_core::fail(ErrorKind::invalid_input,
                            fmt::format("订阅源 id 不能当文件名：{}", source.id));
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
  // The fetched body itself is cached, not a re-encoded index, so entries with problems stay in
  // the file and have to be filtered again by whoever reads it.
  if (auto written = quarn_core::fs::write_file_atomic(*file, body, true); !written)
    return std::unexpected(std::move(written.error()));

  Counts counts;
  for (const auto& entry : index->plugins)
    if (entry_problem(entry)) ++counts.skipped;
  // With 12 entries of which 2 have a problem, `skipped` is 2 and `plugins` is 10.
  counts.plugins = index->plugins.size() - counts.skipped;
  if (index->name && !quarn_core::text::trim(*index->name).empty()) counts.name = index->name;
  return counts;
}

// `source` refers to fetch_index's own parameter, which stays alive while this coroutine is
// awaited.
quarn_core::Async<quarn_core::Result<Counts>> fetch_and_store(Source& source,
                                                              const PluginPaths& paths,
                                                              const Surroundings& around) {
  auto checked = check_url(source.url);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Set before any request, so the flag follows the current address even when the fetch fails
  // afterwards.
  source.insecure = checked->insecure;

  auto made = client(kIndexRequestTimeout, around.client);
  if (!made) co_return std::unexpected(std::move(made.error()));

  auto body = co_await fetch_capped(*made, checked->url, kMaxIndexBytes);
  if (!body) co_return std::unexpected(std::move(body.error()));

  std::optional<std::string> signature;
  if (source.official) {
    // After any query part: the signature sits beside the index as served.
    std::string sig_url = checked->url + ".sig";
    // For an address ending in "index.json?v=2" this asks for "index.json?v=2.sig". If it fails,
    // the body already fetched is dropped and the error keeps the kind of the failed request.
    auto sig = co_await fetch_capped(*made, std::move(sig_url), kMaxSignatureBytes);
    if (!sig)
      co_return quarn_core::fail(sig.error().kind(),
                                 fmt::format("官方源缺签名文件：{}", sig.error().joined()));
    signature = std::move(*sig);
  }

  co_return co_await quarn_core::run_blocking(
      [&] { return check_and_store(source, paths, around, *body, signature); });
}

}  // namespace

quarn_core::Async<Source> fetch_index(Source source, PluginPaths paths, Surroundings around) {
  auto outcome = co_await fetch_and_store(source, paths, around);
  // A failed attempt sets the time too. If a cache file exists, the source is then not due again
  // until the stale period has passed, unless forced.
  source.last_sync_ms = paths.clock->now_ms();
  if (!outcome) {
    source.last_error = outcome.error().joined();
    co_return source;
  }
  source.last_error.reset();
  source.skipped = outcome->skipped;
  source.plugin_count = outcome->plugins;
  source.index_name = std::move(outcome->name);
  co_return source;
}

quarn_core::Async<std::vector<Source>> refresh_all(PluginPaths paths, bool force,
                                                   Surroundings around) {
  // `due` holds positions in `sources`, so the full list remains available as the answer when
  // nothing is fetched.
  struct Listed {
    std::vector<Source> sources;
    std::vector<std::size_t> due;
  };
  Listed listed = co_await quarn_core::run_blocking([&] {
    Listed out{load_sources(paths, around), {}};
    const std::int64_t now = paths.clock->now_ms();
    for (std::size_t i = 0; i < out.sources.size(); ++i) {
      const Source& s = out.sources[i];
      if (!s.enabled) continue;
      const auto file = cache_file(paths, s.id);
      std::error_code ec;
      const bool cached = file && fs::is_regular_file(*file, ec);
      // A time ahead of the clock counts as fresh.
      const bool stale = !s.last_sync_ms || (now - *s.last_sync_ms) > kStaleAfterMs;
      // The stale limit is 30 minutes, and an age of exactly 30 minutes is still fresh. A missing
      // cache file makes a source due however recent its last sync.
      if (force || stale || !cached) out.due.push_back(i);
    }
    return out;
  });
  if (listed.due.empty()) co_return std::move(listed.sources);

  // Every fetch starts now and runs beside the others; each writes its own slot.
  const auto executor = co_await boost::asio::this_coro::executor;
  // Sized once and never resized, so each task can write its own element while the others run.
  // Every task shares ownership, which keeps the slots alive for as long as any task might write.
  auto results = std::make_shared<std::vector<std::optional<Source>>>(listed.due.size());
  std::vector<quarn_core::Task> tasks;
  tasks.reserve(listed.due.size());
  for (std::size_t k = 0; k < listed.due.size(); ++k) {
    Source source = listed.sources[listed.due[k]];
    // The lambda captures nothing on purpose: captures would live in the lambda object, which is
    // gone after this loop pass, while parameters are kept in the coroutine's frame.
    auto work = [](std::shared_ptr<std::vector<std::optional<Source>>> out, std::size_t slot,
                   Source s, PluginPaths p, Surroundings a) -> quarn_core::Async<void> {
      (*out)[slot] = co_await fetch_index(std::move(s), std::move(p), std::move(a));
    };
    tasks.push_back(quarn_core::Task::spawn(executor, work(results, k, std::move(source), paths, around)));
  }
  // The joins are awaited in turn, but the tasks are already running, so the wait is about as long
  // as the slowest fetch.
  for (const auto& task : tasks) co_await task.join();

  std::vector<Source> fetched;
  // A slot is still empty if its task ended without a result; that source is left out of the
  // merge.
  for (auto& r : *results)
    if (r) fetched.push_back(std::move(*r));
  if (fetched.empty()) co_return std::move(listed.sources);

  // Read again only now, so that what the user changed meanwhile stays.
  co_return co_await quarn_core::run_blocking([&] {
    std::vector<Source> merged;
    auto saved = update_sources(paths, around, [&](std::vector<Source>& current) -> quarn_core::Status {
      for (auto& f : fetched) {
        const auto it = std::find_if(current.begin(), current.end(),
                                     [&](const Source& s) { return s.id == f.id; });
        // A source removed during the fetches is not put back.
        if (it == current.end()) continue;
        // Only the fields that a fetch sets are copied. Assigning the whole source would undo a
        // change made meanwhile, such as disabling it.
        it->last_sync_ms = f.last_sync_ms;
        it->last_error = f.last_error;
        it->plugin_count = f.plugin_count;
        it->skipped = f.skipped;
        it->index_name = f.index_name;
        it->insecure = f.insecure;
      }
      merged = current;
      return {};
    });
    (void)saved;  // the list in hand holds the outcomes even when the file keeps the old ones
    return merged;
  });
}

}  // namespace quarn_plugins::registry
