/*
 * Changes a set of files below one folder as a unit, using a journal so that an interrupted commit
 * can be settled later. commit_files checks the changes, writes the journal as staged, writes the
 * new contents beside their targets, rewrites the journal as switched, then renames or unlinks the
 * targets and drops the journal. settle_commit reads a journal left behind: it undoes the staging
 * if the state is staged and finishes the changes if it is switched. The order of writes and syncs
 * is what makes either answer possible. A journal still in place blocks the next commit until it
 * has been settled.
 */
#include "core/fs/file_commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/async/loop_thread.hpp"
#include "core/fs/fd_write.hpp"
#include "core/fs/read_file.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "core/os/os_error.hpp"
#include "core/record/record.hpp"
#include "core/text/path_text.hpp"

namespace quarn_core::fs {

namespace stdfs = std::filesystem;

namespace journal {

// staged means no target has been touched yet; switched means the staged files are complete and
// the targets may be partly changed.
enum class State { staged, switched };

constexpr auto word_table(std::type_identity<State>) {
  return record::words<State>("staged", "switched");
}

// One change: `staged` names the staged file in the target's folder; a
// change without one removes the target.
struct File {
  std::string path;
  std::optional<std::string> staged;
};

constexpr auto record_table(std::type_identity<File>) {
  return record::table<File>("CommitFile", record::required("path", &File::path),
                             record::optional("staged", &File::staged));
}

struct Journal {
  State state = State::staged;
  std::vector<File> files;
};

constexpr auto record_table(std::type_identity<Journal>) {
  return record::table<Journal>("CommitJournal", record::required("state", &Journal::state),
                                record::required("files", &Journal::files));
}

}  // namespace journal

namespace {

// staged_name demands this ending when a journal is read back, so the names built in commit_files
// must keep it.
constexpr std::string_view kStagedSuffix = ".staged";

// No empty, "." or ".." part and no NUL, so the path stays below the folder.
bool inside_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (true) {
    // "a/../b" fails at its second part and "a/" at its empty last one. When no slash is left, end
    // is npos and substr takes the rest of the text.
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A staged name as commit_files makes it: a hidden plain name in the
// target's own folder.
bool staged_name(std::string_view name) {
  // The length test asks for at least one character between the leading dot and the suffix:
  // ".x.staged" passes, "..staged" does not.
  return name.size() > 1 + kStagedSuffix.size() && name.front() == '.' &&
         name.ends_with(kStagedSuffix) && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name != "..";
}

// Holds a journal read from disk to the path rules commit_files applies, because settle_commit
// unlinks and renames what it names. Duplicates are refused too.
bool journal_valid(const journal::Journal& j) {
  std::set<std::string_view> seen;
  for (const auto& f : j.files) {
    if (!inside_path(f.path) || f.path == kCommitJournal || !seen.insert(f.path).second)
      return false;
    if (f.staged && !staged_name(*f.staged)) return false;
  }
  return true;
}

std::string journal_text(const journal::Journal& j) { return record::to_pretty(j) + "\n"; }

// The distinct parents of `paths`, in first-seen order.
std::vector<stdfs::path> folders_of(const std::vector<stdfs::path>& paths) {
  std::vector<stdfs::path> out;
  std::set<stdfs::path> seen;
  for (const auto& p : paths)
    if (seen.insert(p.parent_path()).second) out.push_back(p.parent_path());
  return out;
}

// A rename or a new name lives in its folder, so the folders are synced, each one once however
// many files it holds.
void sync_folders(const std::vector<stdfs::path>& files) {
  for (const auto& dir : folders_of(files)) system_sync_calls().sync_folder(dir);
}

// One entry per change, at the same index, so plan[k] and changes[k] belong together.
struct Planned {
  stdfs::path target;
  stdfs::path staged;          // empty: the target is removed
  std::optional<mode_t> bits;  // of the file it replaces
};

// Writes the staged file whole and synced; 0 or the errno. `made` is set as
// soon as the file exists, so that a failure part-way still removes it.
int write_staged(const Planned& p, std::string_view bytes, bool& made) {
  // O_EXCL makes an existing name an error instead of overwriting it. A file that will take over
  // older permission bits starts as 0600, so it is not open wider before fchmod; a new one gets
  // 0666 less the umask.
  const int fd = ::open(p.staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        p.bits ? 0600 : 0666);
  if (fd < 0) return errno;
  made = true;
  int err = 0;
  // fchmod ignores the umask, so a target with 0664 keeps 0664 even under umask 022.
  if (p.bits && ::fchmod(fd, *p.bits) != 0) err = errno;
  if (err == 0) err = detail::write_all(fd, bytes);
  if (err == 0) err = system_sync_calls().sync_file(fd);
  ::close(fd);
  return err;
}

// Removes what the commit staged, and its journal, unless released: every
// way out before the switch leaves the targets as they were.
class Unstage {
 public:
  explicit Unstage(stdfs::path journal) : journal_(std::move(journal)) {}
  ~Unstage() {
    if (!armed_) return;
    // The staged files go before the journal, so a kill during this cleanup still leaves a journal
    // naming the remaining ones.
    for (const auto& file : staged) ::unlink(file.c_str());
    if (journal_written) ::unlink(journal_.c_str());
  }
  Unstage(const Unstage&) = delete;
  Unstage& operator=(const Unstage&) = delete;

  void release() { armed_ = false; }

  std::vector<stdfs::path> staged;
  // Set once this commit has created the journal itself; a journal found in place belongs to
  // another commit and must stay.
  bool journal_written = false;

 private:
  stdfs::path journal_;
  bool armed_ = true;
};

}  // namespace

// An empty list succeeds without touching the disk. In a failure, `switched` tells the caller
// where things stand: false means the targets are as they were, true means some may have changed
// and the journal is needed to finish. Parent folders made during the checks are not removed again
// on failure.
std::expected<void, CommitFailure> commit_files(const stdfs::path& root,
                                                std::span<const FileChange> changes,
                                                const CommitHooks& hooks) {
  quarn_core::assert_not_on_loop("file commit");
  if (changes.empty()) return {};
  const stdfs::path journal_path = root / kCommitJournal;
  bool switched = false;
  Unstage unstage(journal_path);
  // Captures `switched` by reference, so a failure reports the phase reached when it happens.
  const auto failed = [&](CommitFault fault, std::optional<std::size_t> index, stdfs::path path,
                          quarn_core::Error cause) {
    return std::unexpected(CommitFailure{.fault = fault,
                                         .index = index,
                                         .path = std::move(path),
                                         .switched = switched,
                                         .cause = std::move(cause)});
  };
  // A stop leaves everything where it is, as a kill would.
  const auto after = [&](CommitStep step, std::size_t index) -> std::expected<void, CommitFailure> {
    if (!hooks.after_step) return {};
    auto go_on = hooks.after_step(step, index);
    if (go_on) return {};
    // Disarms the cleanup, so staged files and journal stay on disk for settle_commit.
    unstage.release();
    const bool per_file = step == CommitStep::staged || step == CommitStep::applied;
    return failed(CommitFault::stopped, per_file ? std::optional(index) : std::nullopt, {},
                  std::move(go_on.error()));
  };

  // 1. Checked before anything is written.
  struct stat st {};
  // lstat also finds a dangling link under the journal's name. This is the early test; the
  // creating write in step 2 catches a journal that appears in between.
  if (::lstat(journal_path.c_str(), &st) == 0)
    return failed(CommitFault::journal_left, std::nullopt, journal_path,
                  quarn_core::Error(fmt::format("上次的修改还没有处理完：{}",
                                                text::path_text(journal_path))));
  std::set<std::string_view> seen;
  std::vector<Planned> plan;
  plan.reserve(changes.size());
  for (std::size_t k = 0; k < changes.size(); ++k) {
    const FileChange& change = changes[k];
    if (!inside_path(change.path) || change.path == kCommitJournal ||
        !seen.insert(change.path).second)
      return failed(CommitFault::bad_change, k, change.path,
                    quarn_core::Error(ErrorKind::invalid_input,
                                      fmt::format("不能这样修改的路径：{}", change.path)));
    Planned p{.target = root / change.path, .staged = {}, .bits = std::nullopt};
    const stdfs::path dir = p.target.parent_path();
    std::error_code ec;
    // The staged file is written into the target's own folder, so the folder must exist first; it
    // also keeps the later rename within one directory.
    stdfs::create_directories(dir, ec);
    if (ec) return failed(CommitFault::folder, k, dir, os::error(ec.value()));
    struct stat t {};
    const bool present = ::lstat(p.target.c_str(), &t) == 0;
    if (!present && errno != ENOENT) return failed(CommitFault::target, k, p.target, os::error(errno));
    if (present && S_ISDIR(t.st_mode))
      return failed(CommitFault::target, k, p.target, os::error(EISDIR));
    // Removing something that is not there is refused here, whereas step 5 accepts a target that
    // vanished after this check.
    if (!change.bytes && !present)
      return failed(CommitFault::target, k, p.target, os::error(ENOENT));
    if (change.bytes) {
      struct stat f {};
      // stat follows a link where lstat above did not: the new file takes the bits of the file
      // linked to, though the rename replaces the link itself. Masking with 0777 drops the file
      // type and the set-id and sticky bits.
      if (::stat(p.target.c_str(), &f) == 0 && S_ISREG(f.st_mode)) p.bits = f.st_mode & 0777;
      // Process id and counter keep names apart: target a.json, process 42 and counter 7 give
      // ".a.json.42.7.staged".
      p.staged = dir / fmt::format(".{}.{}.{}{}", text::path_text(p.target.filename()), ::getpid(),
                                   WRITE_COUNTER.fetch_add(1), kStagedSuffix);
    }
    plan.push_back(std::move(p));
  }
  if (auto go = after(CommitStep::checked, 0); !go) return go;

  // 2. The journal names every staged file before the first one exists.
  journal::Journal j;
  for (std::size_t k = 0; k < plan.size(); ++k) {
    std::optional<std::string> staged;
    // A removal has no staged name, which is how settle_commit tells the two kinds of change
    // apart.
    if (!plan[k].staged.empty()) staged = text::path_text(plan[k].staged.filename());
    j.files.push_back({.path = changes[k].path, .staged = std::move(staged)});
  }
  // Written before the first staged file, so a kill during staging leaves no staged file the
  // journal does not name.
  auto created = write_file_atomic(journal_path, journal_text(j), false);
  if (!created) return failed(CommitFault::journal, std::nullopt, journal_path, created.error());
  if (!*created)
    return failed(CommitFault::journal_left, std::nullopt, journal_path,
                  quarn_core::Error(fmt::format("上次的修改还没有处理完：{}",
                                                text::path_text(journal_path))));
  unstage.journal_written = true;
  if (auto go = after(CommitStep::journal_written, 0); !go) return go;

  // 3. Staged whole and synced, folder entries included, before the switch.
  std::vector<stdfs::path> staged_files;
  for (std::size_t k = 0; k < plan.size(); ++k) {
    if (plan[k].staged.empty()) continue;
    bool made = false;
    const int err = write_staged(plan[k], *changes[k].bytes, made);
    // Recorded before the error is looked at, so a half-written file is cleaned up as well.
    if (made) unstage.staged.push_back(plan[k].staged);
    if (err != 0) {
      // A negative result is write_all's sign that no bytes were taken; there is no errno to
      // report then.
      const auto cause = err < 0 ? quarn_core::Error("write accepted no bytes") : os::error(err);
      return failed(CommitFault::staged_file, k, plan[k].staged, cause);
    }
    staged_files.push_back(plan[k].staged);
    if (auto go = after(CommitStep::staged, k); !go) return go;
  }
  // Must come before the switch. If a staged name were lost in a power cut after the journal says
  // switched, settle_commit would take the missing file for one already renamed.
  sync_folders(staged_files);

  // 4. The switch.
  j.state = journal::State::switched;
  // Replacing the journal decides the outcome: an interruption before it is rolled back, one after
  // it is completed. If this write fails, Unstage still removes the staged files and the journal.
  if (auto written = write_file_atomic(journal_path, journal_text(j), true); !written)
    return failed(CommitFault::journal, std::nullopt, journal_path, written.error());
  switched = true;
  // From here on the staged files and journal are what settle_commit needs to finish, so no
  // failure below may delete them.
  unstage.release();
  if (auto go = after(CommitStep::switched, 0); !go) return go;

  // 5. Each target takes its new bytes or goes.
  std::vector<stdfs::path> targets;
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const Planned& p = plan[k];
    if (!p.staged.empty()) {
      // The rename puts the whole new file in place at once; a reader opens either the old
      // contents or the new.
      if (::rename(p.staged.c_str(), p.target.c_str()) != 0)
        return failed(CommitFault::target, k, p.target, os::error(errno));
    } else if (::unlink(p.target.c_str()) != 0 && errno != ENOENT) {
      return failed(CommitFault::target, k, p.target, os::error(errno));
    }
    targets.push_back(p.target);
    if (auto go = after(CommitStep::applied, k); !go) return go;
  }

  // 6. The renames on disk before the journal goes.
  sync_folders(targets);
  // Dropped last: until the renames are synced, the journal is the sole record from which they
  // could be repeated.
  if (::unlink(journal_path.c_str()) != 0)
    return failed(CommitFault::journal, std::nullopt, journal_path, os::error(errno));
  // The journal's own entry is in root, so this sync keeps it from reappearing after a power cut.
  system_sync_calls().sync_folder(root);
  if (auto go = after(CommitStep::finished, 0); !go) return go;
  return {};
}

namespace {

quarn_core::Error settle_error(std::string_view words, const stdfs::path& path, int err) {
  return os::error(fmt::format("{}：{}", words, text::path_text(path)), err);
}

}  // namespace

// Can be run again after a failure or a stop part-way: unlinks and renames of the listed files
// accept ENOENT, and the journal is removed after them. With no journal it returns a default
// Settled.
quarn_core::Result<Settled> settle_commit(const stdfs::path& root) {
  quarn_core::assert_not_on_loop("file commit settle");
  const stdfs::path journal_path = root / kCommitJournal;
  struct stat st {};
  if (::lstat(journal_path.c_str(), &st) != 0) {
    // ENOTDIR means part of the path is not a folder, so no journal can be there.
    if (errno == ENOENT || errno == ENOTDIR) return Settled{};
    return std::unexpected(settle_error("读取修改日志失败", journal_path, errno));
  }
  auto bytes = read_whole_file(journal_path);
  if (!bytes)
    return std::unexpected(std::move(bytes.error())
                               .context(fmt::format("读取修改日志失败：{}",
                                                    text::path_text(journal_path))));
  auto decoded = record::from_text<journal::Journal>(*bytes);
  // A journal that does not decode or breaks the path rules is not acted on. It is renamed with
  // ".bad" added, replacing an earlier file of that name, which frees the journal's name for new
  // commits.
  if (!decoded || !journal_valid(*decoded)) {
    stdfs::path aside = journal_path;
    aside += ".bad";
    if (::rename(journal_path.c_str(), aside.c_str()) != 0)
      return std::unexpected(settle_error("另存修改日志失败", journal_path, errno));
    return Settled{.outcome = Settled::Outcome::set_aside, .files = 0, .journal = aside};
  }
  const journal::Journal& j = *decoded;

  std::vector<stdfs::path> touched;
  for (const journal::File& f : j.files) {
    const stdfs::path target = root / f.path;
    // The journal stores a bare name; "conf/a.json" with ".a.json.42.7.staged" resolves to that
    // name inside root/conf.
    const stdfs::path staged = f.staged ? target.parent_path() / *f.staged : stdfs::path();
    if (j.state == journal::State::staged) {
      // A removal does nothing before the switch, so there is nothing to undo.
      if (!f.staged) continue;
      if (::unlink(staged.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(settle_error("删除暂存文件失败", staged, errno));
      touched.push_back(staged);
    } else if (f.staged) {
      // Gone already means renamed before the stop.
      if (::rename(staged.c_str(), target.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(settle_error("补完修改失败", target, errno));
      touched.push_back(target);
    } else {
      if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(settle_error("补完修改失败", target, errno));
      touched.push_back(target);
    }
  }
  // As in commit_files, the folder changes are synced before the journal that could repeat them is
  // removed.
  sync_folders(touched);
  if (::unlink(journal_path.c_str()) != 0)
    return std::unexpected(settle_error("删除修改日志失败", journal_path, errno));
  system_sync_calls().sync_folder(root);
  // The count covers each journal entry, including removals a rollback skipped and files already
  // dealt with before the stop.
  return Settled{.outcome = j.state == journal::State::switched ? Settled::Outcome::completed
                                                                : Settled::Outcome::rolled_back,
                 .files = j.files.size(),
                 .journal = journal_path};
}

}  // namespace quarn_core::fs
