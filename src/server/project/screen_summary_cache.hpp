#pragma once
// The screen list without re-reading every screen file: the summaries already
// decoded are kept by the identity of their screen.json (device, inode, size,
// modification and change times in nanoseconds), so a listing reads the
// folder, stats each file and decodes only the files that changed. The answer
// equals list_screen_summaries at that moment. The decoded screens are kept
// too, shared read-only, so the collection tick loads every screen without
// decoding the files that did not change. The application state and the
// collection runtime share one for the life of the process.
//
// It also keeps the count of its last listing, for health, which is polled
// often and needs only the number: the count stands while it is younger than
// kCountFresh and no screen write or delete was noted to it since, so the
// program's own changes (every save and delete is handed the state's cache)
// show at the next request, and edits by hand, or by another state over the
// same folder, within kCountFresh.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace quarn_core::screen {
struct Screen;
struct ScreenSummary;
}  // namespace quarn_core::screen

namespace halvane::project {

// A listed screen whose file failed to load.
struct ScreenLoadFailure {
  std::string id;
  quarn_core::Error error;
};

// What listing the summaries and then loading each by its id gives, with the
// documents shared rather than copied.
struct CachedScreens {
  std::vector<std::shared_ptr<const quarn_core::screen::Screen>> screens;
  std::vector<ScreenLoadFailure> failures;  // in listing order
  std::vector<std::string> ids;  // of every listed screen, as list() gives them
};

class ScreenSummaryCache {
 public:
  // One second: the launcher and the console poll health every few seconds,
  // so an edit by hand shows at their next poll, while a server answering
  // thousands of health requests a second lists the folder once a second
  // rather than hopping to the blocking pool for each.
  static constexpr std::chrono::milliseconds kCountFresh{1000};

  // `clock` times the kept count and must outlive the cache.
  explicit ScreenSummaryCache(const quarn_core::Clock& clock = quarn_core::system_clock());
  ~ScreenSummaryCache();
  ScreenSummaryCache(const ScreenSummaryCache&) = delete;
  ScreenSummaryCache& operator=(const ScreenSummaryCache&) = delete;

  // As list_screen_summaries: by id in byte order, equal ids in folder order;
  // a missing screens folder lists as empty; broken files are skipped with
  // the same warning, logged once per change of the file rather than on
  // every listing. Safe to call from several threads at once; a listing of
  // another data directory than the last starts over.
  [[nodiscard]] quarn_core::Result<std::vector<quarn_core::screen::ScreenSummary>> list(
      const std::filesystem::path& data_dir);

  // As list, then load_screen for every summary's id, in listing order: a
  // screen that loads is appended; an id the gate refuses or whose folder
  // holds no file is skipped; a folder whose file is broken gives a failure.
  // Only files whose identity changed since the last listing are read; an
  // unchanged file gives the very document it gave before.
  [[nodiscard]] quarn_core::Result<CachedScreens> load_screens(
      const std::filesystem::path& data_dir);

  // Called after every screen write or delete made for the owner (whether or
  // not it succeeded), so that no kept count outlives it.
  void note_changed();
  // How many times note_changed has been called.
  [[nodiscard]] std::uint64_t changes() const;

  // How many screen files the listings have read so far.
  [[nodiscard]] std::uint64_t files_read() const;
  // How many listings have been made so far.
  [[nodiscard]] std::uint64_t listings() const;
  // Raised by every listing that finds a screen file added, removed or
  // changed since the listing before: what was derived from the screens at
  // one version holds while it stands.
  [[nodiscard]] std::uint64_t version() const;

  // The number of screens the last listing of `data_dir` returned, while
  // that count stands (see above); none when a listing is due.
  [[nodiscard]] std::optional<std::size_t> recent_count(
      const std::filesystem::path& data_dir) const;

  // One count listing at a time, shared by every caller that finds the count
  // due meanwhile (screen_count drives these). `resume` is called once:
  // with none when the caller is to list and then call end_count_listing,
  // else with the count of a listing that began after every screen change
  // made before the caller joined. It may be called at once on this thread
  // or later on the thread that ends a listing.
  using CountResume = std::move_only_function<void(std::optional<std::size_t>)>;
  void join_count_listing(CountResume resume);
  // `changes` is changes() read before the listing began.
  void end_count_listing(std::size_t count, std::uint64_t changes);

 private:
  struct Kept;
  struct Seen;
  // The folder's entries with their decoded versions, the kept map updated
  // and new failures warned about.
  [[nodiscard]] quarn_core::Result<std::vector<Seen>> refresh(
      const std::filesystem::path& data_dir);

  std::unique_ptr<Kept> kept_;
};

}  // namespace halvane::project
