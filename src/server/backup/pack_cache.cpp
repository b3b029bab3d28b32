#include "server/backup/pack_cache.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "server/backup/package_writer.hpp"

namespace halvane::backup {

namespace fs = std::filesystem;

namespace {

// Longer than any tick of a file system clock: a file changed later than
// this before its listing may change again without its times moving.
constexpr std::int64_t kSettleNs = 1'000'000'000;
// Projects remembered at once; the program has one, tests and benches a few.
constexpr std::size_t kProjects = 4;

// One settled file as last packed; the list is in key order, so a plan
// walks it beside the listing instead of looking each file up.
struct KnownFile {
  std::string key;
  std::shared_ptr<const PackedRecord> record;
  // The file's entry in the earlier package, written from this version.
  std::optional<std::uint64_t> earlier_index;
};

bool settled(const FileVersion& v, std::int64_t listed_at_ns) {
  return std::max(v.modified_ns, v.changed_ns) < listed_at_ns - kSettleNs;
}

}  // namespace

struct PackCache::KnownProject {
  std::vector<KnownFile> files;
  fs::path earlier;                           // the package the indices are of
  std::optional<FileVersion> earlier_version;  // as the cache saw it written; none: no package
  std::uint64_t used = 0;
};

std::vector<PackedFile> PackPlan::packed_files() const {
  std::vector<PackedFile> out;
  out.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i)
    out.push_back(PackedFile{.path = listed[i].key,
                             .bytes = bytes[i],
                             .size = records[i]->size,
                             .sha256 = records[i]->sha256,
                             .earlier_index = earlier_index[i]});
  return out;
}

std::map<std::string_view, std::string_view, std::less<>> PackPlan::digests() const {
  std::map<std::string_view, std::string_view, std::less<>> out;
  for (std::size_t i = 0; i < listed.size(); ++i)
    out.emplace(listed[i].key, records[i]->sha256);
  return out;
}

quarn_core::Result<PackPlan> PackCache::plan(const fs::path& data_dir,
                                             const quarn_core::Clock& clock,
                                             bool copy_from_earlier) {
  const std::int64_t listed_at = clock.now_ns();
  auto listed = list_project_files(data_dir);
  if (!listed) return std::unexpected(std::move(listed.error()));

  std::shared_ptr<const KnownProject> known;
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = projects_.find(data_dir.native()); found != projects_.end())
      known = found->second;
  }
  static const std::vector<KnownFile> kNone;
  const std::vector<KnownFile>& known_files = known ? known->files : kNone;
  // Copied from only while it is the very file the cache saw written.
  const bool from_earlier = copy_from_earlier && known && known->earlier_version &&
                            regular_file_version(known->earlier) == known->earlier_version;

  PackPlan plan;
  const std::size_t n = listed->size();
  plan.records.reserve(n);
  plan.bytes.resize(n);
  plan.earlier_index.resize(n);
  auto next_known = known_files.begin();
  for (std::size_t i = 0; i < n; ++i) {
    const ListedFile& file = (*listed)[i];
    while (next_known != known_files.end() && next_known->key < file.key) ++next_known;
    const PackedRecord* before = next_known != known_files.end() && next_known->key == file.key
                                     ? next_known->record.get()
                                     : nullptr;
    if (before && before->version == file.version) {
      if (from_earlier && next_known->earlier_index) {
        plan.earlier_index[i] = next_known->earlier_index;
        plan.records.push_back(next_known->record);
        ++plan.copied;
        continue;
      }
    }
    auto bytes = read_listed_file(file);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The bytes decide: a file may change between its listing and its read.
    std::string digest = sha256_hex(*bytes);
    const PackedRecord* same = before && before->sha256 == digest ? before : nullptr;
    auto made = std::make_shared<PackedRecord>();
    made->version = file.version;
    made->size = bytes->size();
    made->sha256 = std::move(digest);
    made->settled = settled(file.version, listed_at);
    if (same) {
      made->part = same->part;
    } else if (auto part = validate_project_file(file.key, *bytes)) {
      made->part = std::move(*part);
    }
    plan.bytes[i] = std::move(*bytes);
    plan.records.push_back(std::move(made));
  }
  if (plan.copied > 0) plan.earlier = known->earlier;

  for (const auto& record : plan.records)
    if (record->part) add_part_counts(plan.summary, *record->part);
  plan.listed = std::move(*listed);
  return plan;
}

void PackCache::remember(const fs::path& data_dir, PackPlan&& plan, const fs::path& package,
                         const std::vector<std::uint64_t>& indices) {
  auto project = std::make_shared<KnownProject>();
  project->files.reserve(plan.listed.size());
  for (std::size_t i = 0; i < plan.listed.size(); ++i) {
    if (!plan.records[i]->settled) continue;
    project->files.push_back(KnownFile{
        .key = std::move(plan.listed[i].key),
        .record = std::move(plan.records[i]),
        .earlier_index = i < indices.size() ? std::optional<std::uint64_t>(indices[i]) : std::nullopt});
  }
  project->earlier = package;
  project->earlier_version = regular_file_version(package);
  if (!project->earlier_version)
    for (KnownFile& file : project->files) file.earlier_index.reset();

  const std::lock_guard lock(mutex_);
  project->used = ++uses_;
  projects_.insert_or_assign(data_dir.native(), std::move(project));
  if (projects_.size() > kProjects) {
    const auto oldest = std::min_element(
        projects_.begin(), projects_.end(),
        [](const auto& a, const auto& b) { return a.second->used < b.second->used; });
    projects_.erase(oldest);
  }
}

}  // namespace halvane::backup
