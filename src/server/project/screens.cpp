#include "server/project/screens.hpp"

#include "core/async/loop_thread.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async/parallel_for.hpp"
#include "core/screen/screen_json.hpp"
#include "core/text/white_space.hpp"
#include "server/logging/init.hpp"
#include "server/os/os_error.hpp"
#include "server/os/read_file.hpp"
#include "core/fs/file_identity.hpp"
#include "server/project/file_kinds.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/text/path_text.hpp"

namespace halvane::project {

namespace fs = std::filesystem;
using quarn_core::fs::FileIdentity;
using quarn_core::fs::identity_of;

namespace {

constexpr std::size_t kMaxScreenIdBytes = 64;

bool screen_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

bool is_screen_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxScreenIdBytes &&
         std::all_of(id.begin(), id.end(), screen_id_char);
}

quarn_core::Result<fs::path> screen_file_path(const fs::path& data_dir, std::string_view id) {
  const std::string_view trimmed = quarn_core::text::trim(id);
  if (!is_screen_id(trimmed)) return quarn_core::fail(fmt::format("非法的画面 ID：{}", id));
  return data_dir / "project" / "screens" / std::string(trimmed) / "screen.json";
}

namespace {

// The bytes of a screen file that did read, checked and decoded.
quarn_core::Result<Screen> decode_screen_file(const std::string& bytes, const std::string& where) {
  if (auto utf8 = detail::check_utf8(bytes); !utf8)
    return std::unexpected(std::move(utf8.error()).context(fmt::format("读取画面失败：{}", where)));
  auto screen = quarn_core::screen::read_screen_text(bytes);
  if (!screen)
    return std::unexpected(
        screen.error().to_error().context(fmt::format("解析画面 JSON 失败：{}", where)));
  return std::move(*screen);
}

}  // namespace

quarn_core::Result<Screen> read_screen_file(const fs::path& path) {
  const std::string where = text::path_text(path);
  auto bytes = os::read_file(path);
  if (!bytes)
    return std::unexpected(
        std::move(bytes.error()).context(fmt::format("读取画面失败：{}", where)));
  return decode_screen_file(*bytes, where);
}

quarn_core::Error screen_not_found(std::string_view id) {
  return quarn_core::Error(quarn_core::ErrorKind::not_found, fmt::format("找不到画面：{}", id));
}

quarn_core::Result<Screen> load_screen(const fs::path& data_dir, std::string_view id) {
  auto path = screen_file_path(data_dir, id);
  if (!path || !quarn_core::fs::regular_file_at(*path))
    return std::unexpected(screen_not_found(id));
  return read_screen_file(*path);
}

namespace {

// One entry of project/screens that may hold a screen: its folder name and
// the path of its screen.json (not yet known to exist).
struct FolderEntry {
  std::string folder;
  fs::path file;
};

// The entries of project/screens in folder order, without the hidden folders
// of deletes in progress. A missing folder has none.
quarn_core::Result<std::vector<FolderEntry>> screens_folder_entries(const fs::path& data_dir) {
  quarn_core::assert_not_on_loop("directory listing");
  const fs::path dir = data_dir / "project" / "screens";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::vector<FolderEntry>{};

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected(
        os::error(fmt::format("读取工程画面目录失败：{}", text::path_text(dir)), ec.value()));

  std::vector<FolderEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string folder = it->path().filename().native();
    if (folder.starts_with(kDeletingPrefix)) continue;
    out.push_back({std::move(folder), it->path() / "screen.json"});
  }
  // The loop also ends when advancing fails; that error ends the call as it is.
  if (ec) return std::unexpected(os::error(ec.value()));
  return out;
}

void warn_broken(const fs::path& file, const quarn_core::Error& error) {
  logging::logger("halvane::project")
      .warn("跳过损坏的画面文件 {}：{}", text::path_text(file), error.message());
}

// A screen file that read, with the name of the folder it stands in.
struct Listed {
  std::string folder;
  Screen screen;
};

// Every readable <entry>/screen.json of project/screens, in folder order.
quarn_core::Result<std::vector<Listed>> read_screens_folder(const fs::path& data_dir) {
  auto entries = screens_folder_entries(data_dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<Listed> out;
  for (FolderEntry& entry : *entries) {
    if (!quarn_core::fs::regular_file_at(entry.file)) continue;
    auto screen = read_screen_file(entry.file);
    if (!screen) {
      warn_broken(entry.file, screen.error());
      continue;
    }
    out.push_back({std::move(entry.folder), std::move(*screen)});
  }
  return out;
}

// Indexes into `listed` by screen id in byte order, equal ids in folder order.
std::vector<std::size_t> by_id(const std::vector<Listed>& listed) {
  std::vector<std::size_t> order(listed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return listed[a].screen.id < listed[b].screen.id;
  });
  return order;
}

}  // namespace

quarn_core::Result<std::vector<ScreenSummary>> list_screen_summaries(const fs::path& data_dir) {
  auto listed = read_screens_folder(data_dir);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<ScreenSummary> out;
  out.reserve(listed->size());
  for (const std::size_t i : by_id(*listed)) out.push_back((*listed)[i].screen.summary());
  return out;
}

// Each listed id is loaded from the folder that id names. When the listing has
// just read that very folder, its screen is taken instead of reading the file
// a second time; any other id goes through load_screen.
quarn_core::Result<std::vector<Screen>> load_all_screens(const fs::path& data_dir) {
  auto listed = read_screens_folder(data_dir);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::unordered_map<std::string_view, std::size_t> by_folder;
  for (std::size_t i = 0; i < listed->size(); ++i) by_folder.emplace((*listed)[i].folder, i);

  const std::vector<std::size_t> order = by_id(*listed);
  constexpr std::size_t kNotListed = static_cast<std::size_t>(-1);
  std::vector<std::size_t> source(order.size(), kNotListed);
  std::vector<std::size_t> uses(listed->size(), 0);
  // Kept apart: a screen moved out below may be the one an id came from.
  std::vector<std::string> ids(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    ids[k] = (*listed)[order[k]].screen.id;
    auto path = screen_file_path(data_dir, ids[k]);
    if (!path) continue;  // load_screen gives none for such an id
    const auto found = by_folder.find(path->parent_path().filename().native());
    if (found == by_folder.end()) continue;
    source[k] = found->second;
    ++uses[found->second];
  }

  std::vector<Screen> out;
  out.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (source[k] != kNotListed) {
      Listed& from = (*listed)[source[k]];
      // Equal ids share one folder; the last of them takes the screen itself.
      if (--uses[source[k]] == 0)
        out.push_back(std::move(from.screen));
      else
        out.push_back(from.screen);
      continue;
    }
    auto screen = load_screen(data_dir, ids[k]);
    if (screen)
      out.push_back(std::move(*screen));
    else if (screen.error().kind() != quarn_core::ErrorKind::not_found)
      return std::unexpected(std::move(screen.error()));
  }
  return out;
}

void remove_deleting_leftovers(const fs::path& data_dir) {
  const fs::path dir = data_dir / "project" / "screens";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;  // no screens folder, or one that the listing reports itself
  std::vector<fs::path> leftovers;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().native().starts_with(kDeletingPrefix))
      leftovers.push_back(it->path());
  }
  for (const fs::path& leftover : leftovers) {
    fs::remove_all(leftover, ec);
    if (ec)
      logging::logger("halvane::project")
          .warn("清理未完成删除的画面目录失败：{}：{}", text::path_text(leftover), ec.message());
  }
}

struct ScreenSummaryCache::Kept {
  // One version of one screen file as the listing saw it.
  struct Decoded {
    FileIdentity identity;
    std::optional<ScreenSummary> summary;  // none: skipped as broken
    std::shared_ptr<const Screen> screen;  // set with the summary
    std::optional<quarn_core::Error> failure;
    // The file could not be read at all: the cause may pass without the file
    // changing (too many open files, a permission put right), so it is tried
    // again at every listing, though warned about only once.
    bool read_failed = false;
  };

  // The count of the newest listing, and what it was taken at.
  struct Count {
    fs::path data_dir;
    std::size_t screens = 0;
    std::chrono::steady_clock::time_point taken;
    std::uint64_t changes = 0;
  };

  explicit Kept(const quarn_core::Clock& c) : clock(c) {}

  const quarn_core::Clock& clock;
  std::mutex mutex;
  std::atomic<std::uint64_t> files_read{0};
  std::atomic<std::uint64_t> listings{0};
  std::atomic<std::uint64_t> version{0};
  std::atomic<std::uint64_t> changes{0};
  fs::path data_dir;
  std::unordered_map<std::string, std::shared_ptr<const Decoded>> by_folder;

  // Apart from `mutex`, which a listing holds while it rebuilds the map:
  // health reads the count on every request.
  mutable std::mutex count_mutex;
  std::optional<Count> count;
  bool count_listing = false;
  // Callers waiting for the running count listing, with changes()
  // as it was when each joined.
  std::vector<std::pair<std::uint64_t, CountResume>> count_waiters;

  // The last load_screens of `data_dir`, with what it saw: every screen file
  // of the folder that stood, by folder in folder order, at `version`. While
  // the version holds and the folder shows the same files, a load gives the
  // same result, so it is given again without a path object or a map.
  struct LastLoad {
    bool valid = false;
    std::uint64_t version = 0;
    std::string data_dir;
    std::string folder;  // data_dir/project/screens
    std::vector<std::pair<std::string, FileIdentity>> files;
    std::size_t listed = 0;
    CachedScreens result;
  };
  LastLoad last_load;  // under `mutex`

  // As keep_count, without copying the path when the kept count is of the
  // same data directory.
  void keep_count_of(const fs::path& data_dir, std::size_t screens,
                     std::chrono::steady_clock::time_point taken, std::uint64_t changes) {
    {
      std::lock_guard lock(count_mutex);
      if (count && count->data_dir.native() == data_dir.native()) {
        if (changes >= count->changes && taken >= count->taken) {
          count->screens = screens;
          count->taken = taken;
          count->changes = changes;
        }
        return;
      }
    }
    keep_count({.data_dir = data_dir, .screens = screens, .taken = taken, .changes = changes});
  }

  void keep_count(Count c) {
    std::lock_guard lock(count_mutex);
    // Listings may end out of order; the newest one counts.
    if (!count || count->data_dir.native() != c.data_dir.native() ||
        (c.changes >= count->changes && c.taken >= count->taken))
      count = std::move(c);
  }
};

ScreenSummaryCache::ScreenSummaryCache(const quarn_core::Clock& clock)
    : kept_(std::make_unique<Kept>(clock)) {}
ScreenSummaryCache::~ScreenSummaryCache() = default;

std::uint64_t ScreenSummaryCache::files_read() const { return kept_->files_read.load(); }
std::uint64_t ScreenSummaryCache::listings() const { return kept_->listings.load(); }
std::uint64_t ScreenSummaryCache::version() const { return kept_->version.load(); }

void ScreenSummaryCache::note_changed() {
  kept_->changes.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t ScreenSummaryCache::changes() const {
  return kept_->changes.load(std::memory_order_acquire);
}

std::optional<std::size_t> ScreenSummaryCache::recent_count(const fs::path& data_dir) const {
  const std::uint64_t noted = changes();
  const auto now = kept_->clock.monotonic();
  std::lock_guard lock(kept_->count_mutex);
  const auto& c = kept_->count;
  // The bytes, not path::compare, which splits both paths into components.
  if (!c || c->changes != noted || now - c->taken >= kCountFresh ||
      c->data_dir.native() != data_dir.native())
    return std::nullopt;
  return c->screens;
}

void ScreenSummaryCache::join_count_listing(CountResume resume) {
  {
    std::lock_guard lock(kept_->count_mutex);
    if (kept_->count_listing) {
      kept_->count_waiters.emplace_back(changes(), std::move(resume));
      return;
    }
    kept_->count_listing = true;
  }
  resume(std::nullopt);
}

void ScreenSummaryCache::end_count_listing(std::size_t count, std::uint64_t changes) {
  std::vector<CountResume> answered;
  CountResume next_lister;
  {
    std::lock_guard lock(kept_->count_mutex);
    auto& waiters = kept_->count_waiters;
    std::vector<std::pair<std::uint64_t, CountResume>> later;
    for (auto& [joined_at, resume] : waiters) {
      if (joined_at <= changes)
        answered.push_back(std::move(resume));
      else
        later.emplace_back(joined_at, std::move(resume));
    }
    waiters.clear();
    // Those who joined after a change the listing may have missed get a new
    // one, made by the first of them.
    if (!later.empty()) {
      next_lister = std::move(later.front().second);
      for (std::size_t i = 1; i < later.size(); ++i) waiters.push_back(std::move(later[i]));
    } else {
      kept_->count_listing = false;
    }
  }
  for (CountResume& resume : answered) resume(count);
  if (next_lister) next_lister(std::nullopt);
}

struct ScreenSummaryCache::Seen {
  FolderEntry entry;
  FileIdentity identity;
  std::shared_ptr<const Kept::Decoded> decoded;
  std::optional<quarn_core::Error> failure;  // read now and broken
};

// The folder is read and every file stated without the lock; the lock is
// held only to look the identities up and to put the new versions in, so
// listings on several threads overlap. Files are read outside it too.
quarn_core::Result<std::vector<ScreenSummaryCache::Seen>> ScreenSummaryCache::refresh(
    const fs::path& data_dir) {
  using Decoded = Kept::Decoded;
  kept_->listings.fetch_add(1, std::memory_order_relaxed);
  // Read before the folder: a change made during the listing leaves the
  // count it keeps out of date.
  const std::uint64_t noted = changes();
  const auto taken = kept_->clock.monotonic();
  auto entries = screens_folder_entries(data_dir);
  if (!entries) return std::unexpected(std::move(entries.error()));

  std::vector<Seen> seen;
  seen.reserve(entries->size());
  for (FolderEntry& entry : *entries) {
    if (auto identity = identity_of(entry.file))
      seen.push_back({std::move(entry), *identity, nullptr, std::nullopt});
  }

  {
    std::lock_guard lock(kept_->mutex);
    if (kept_->data_dir != data_dir) {
      kept_->by_folder.clear();
      kept_->data_dir = data_dir;
    }
    for (Seen& s : seen) {
      const auto found = kept_->by_folder.find(s.entry.folder);
      if (found != kept_->by_folder.end() && found->second->identity == s.identity &&
          !found->second->read_failed)
        s.decoded = found->second;
    }
  }

  std::vector<Seen*> unread;
  for (Seen& s : seen) {
    if (!s.decoded) unread.push_back(&s);
  }
  // A first listing reads every screen file, and decoding them dominates the
  // time to the first health answer, so it is shared with the pool.
  quarn_core::for_each_spread(unread.size(), [&](std::size_t i) {
    Seen& s = *unread[i];
    const std::string where = text::path_text(s.entry.file);
    Decoded decoded{.identity = s.identity,
                    .summary = std::nullopt,
                    .screen = nullptr,
                    .failure = std::nullopt,
                    .read_failed = false};
    kept_->files_read.fetch_add(1, std::memory_order_relaxed);
    if (auto bytes = os::read_file(s.entry.file); !bytes) {
      decoded.read_failed = true;
      s.failure = std::move(bytes.error()).context(fmt::format("读取画面失败：{}", where));
    } else if (auto screen = decode_screen_file(*bytes, where); !screen) {
      s.failure = std::move(screen.error());
    } else {
      decoded.summary = screen->summary();
      decoded.screen = std::make_shared<const Screen>(std::move(*screen));
    }
    if (s.failure) decoded.failure = s.failure;
    s.decoded = std::make_shared<const Decoded>(std::move(decoded));
  });

  std::vector<const Seen*> warn;
  {
    std::lock_guard lock(kept_->mutex);
    const bool same_dir = kept_->data_dir == data_dir;
    std::unordered_map<std::string, std::shared_ptr<const Decoded>> next;
    next.reserve(seen.size());
    for (const Seen& s : seen) {
      if (s.failure) {
        // Warned about already when this version was found broken before,
        // by an earlier listing or one running beside this one.
        const auto found =
            same_dir ? kept_->by_folder.find(s.entry.folder) : kept_->by_folder.end();
        const bool known = found != kept_->by_folder.end() &&
                           found->second->identity == s.identity && !found->second->summary;
        if (!known) warn.push_back(&s);
      }
      next.insert_or_assign(s.entry.folder, s.decoded);
    }
    if (same_dir) {
      const bool changed =
          next.size() != kept_->by_folder.size() ||
          std::any_of(next.begin(), next.end(), [&](const auto& entry) {
            const auto found = kept_->by_folder.find(entry.first);
            return found == kept_->by_folder.end() || found->second != entry.second;
          });
      if (changed) kept_->version.fetch_add(1, std::memory_order_acq_rel);
      kept_->by_folder = std::move(next);
    } else {
      kept_->version.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  for (const Seen* s : warn) warn_broken(s->entry.file, *s->failure);

  std::size_t listed = 0;
  for (const Seen& s : seen) listed += s.decoded->summary ? 1 : 0;
  kept_->keep_count({.data_dir = data_dir, .screens = listed, .taken = taken, .changes = noted});
  return seen;
}

namespace {

// The decoded entries that list, by screen id in byte order, equal ids in
// folder order.
template <class SeenT>
std::vector<const SeenT*> listed_by_id(const std::vector<SeenT>& seen) {
  std::vector<const SeenT*> listed;
  listed.reserve(seen.size());
  for (const SeenT& s : seen) {
    if (s.decoded->summary) listed.push_back(&s);
  }
  std::stable_sort(listed.begin(), listed.end(), [](const SeenT* a, const SeenT* b) {
    return a->decoded->summary->id < b->decoded->summary->id;
  });
  return listed;
}

}  // namespace

quarn_core::Result<std::vector<ScreenSummary>> ScreenSummaryCache::list(const fs::path& data_dir) {
  auto seen = refresh(data_dir);
  if (!seen) return std::unexpected(std::move(seen.error()));
  std::vector<ScreenSummary> out;
  out.reserve(seen->size());
  for (const Seen* s : listed_by_id(*seen)) out.push_back(*s->decoded->summary);
  return out;
}

namespace {

// A screen file the quick check found: its folder and identity.
struct QuickEntry {
  std::string folder;
  FileIdentity identity;
};

// Every screen file of `folder` in folder order, as screens_folder_entries
// and identity_of find them, into `out` (its texts keep their room); false
// when the folder cannot be read, and the full listing is to tell why.
bool quick_entries(const std::string& folder, std::vector<QuickEntry>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  thread_local std::string file;
  std::size_t count = 0;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || name.starts_with(kDeletingPrefix)) continue;
    file.assign(name).append("/screen.json");
    struct stat st {};
    if (::fstatat(::dirfd(dir), file.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      if (count == out.size()) out.emplace_back();
      out[count].folder.assign(name);
      out[count].identity = quarn_core::fs::identity_of(st);
      ++count;
    }
    errno = 0;
  }
  const bool read = errno == 0;
  ::closedir(dir);
  out.resize(count);
  return read;
}

}  // namespace

// load_screen reads <id>/screen.json afresh; here that file is the entry of
// the folder the id names, as this listing stated it.
quarn_core::Result<CachedScreens> ScreenSummaryCache::load_screens(const fs::path& data_dir) {
  // The quick check: the folder read and every file stated as the full
  // listing does, compared with the last load's under the lock.
  {
    thread_local std::string folder;
    bool known = false;
    {
      std::lock_guard lock(kept_->mutex);
      known = kept_->last_load.valid && kept_->last_load.data_dir == data_dir.native();
      if (known) folder = kept_->last_load.folder;
    }
    const std::uint64_t noted = changes();
    const auto taken = kept_->clock.monotonic();
    thread_local std::vector<QuickEntry> files;
    if (known && quick_entries(folder, files)) {
      std::optional<CachedScreens> same;
      std::size_t listed = 0;
      {
        std::lock_guard lock(kept_->mutex);
        const Kept::LastLoad& last = kept_->last_load;
        if (last.valid && last.version == kept_->version.load(std::memory_order_acquire) &&
            last.data_dir == data_dir.native() &&
            std::ranges::equal(files, last.files, [](const QuickEntry& a, const auto& b) {
              return a.folder == b.first && a.identity == b.second;
            })) {
          same = last.result;
          listed = last.listed;
        }
      }
      if (same) {
        kept_->listings.fetch_add(1, std::memory_order_relaxed);
        kept_->keep_count_of(data_dir, listed, taken, noted);
        return std::move(*same);
      }
    }
  }

  auto seen = refresh(data_dir);
  if (!seen) return std::unexpected(std::move(seen.error()));
  std::unordered_map<std::string_view, const Seen*> by_folder;
  by_folder.reserve(seen->size());
  for (const Seen& s : *seen) by_folder.emplace(s.entry.folder, &s);

  CachedScreens out;
  out.screens.reserve(seen->size());
  out.ids.reserve(seen->size());
  for (const Seen* s : listed_by_id(*seen)) {
    const std::string& id = s->decoded->summary->id;
    out.ids.push_back(id);
    // The folder screen_file_path names: the trimmed id, when it is one.
    const std::string_view folder = quarn_core::text::trim(id);
    if (!is_screen_id(folder)) continue;
    const auto found = by_folder.find(folder);
    if (found == by_folder.end()) continue;
    const Kept::Decoded& own = *found->second->decoded;
    if (own.screen)
      out.screens.push_back(own.screen);
    else if (own.failure)
      out.failures.push_back({id, *own.failure});
  }

  // Kept for the quick check when the kept map is this listing's own and no
  // file is to be tried again.
  {
    std::lock_guard lock(kept_->mutex);
    Kept::LastLoad& last = kept_->last_load;
    last.valid = kept_->data_dir == data_dir && kept_->by_folder.size() == seen->size() &&
                 std::ranges::all_of(*seen, [&](const Seen& s) {
                   const auto found = kept_->by_folder.find(s.entry.folder);
                   return found != kept_->by_folder.end() && found->second == s.decoded &&
                          !s.decoded->read_failed;
                 });
    if (last.valid) {
      last.version = kept_->version.load(std::memory_order_acquire);
      last.data_dir = data_dir.native();
      last.folder = (data_dir / "project" / "screens").native();
      last.files.clear();
      last.listed = 0;
      for (const Seen& s : *seen) {
        last.files.emplace_back(s.entry.folder, s.identity);
        last.listed += s.decoded->summary ? 1 : 0;
      }
      last.result = out;
    }
  }
  return out;
}

}  // namespace halvane::project
