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

struct EarlierEntry {
  std::uint64_t index = 0;
  FileVersion version;  // of the file its bytes were read from
};

struct EarlierPackage {
  fs::path path;
  FileVersion version;  // of the package as this process left it
  std::map<std::string, EarlierEntry, std::less<>> entries;
};

struct KnownProject {
  std::map<std::string, std::shared_ptr<const PackedRecord>, std::less<>> files;
  std::shared_ptr<const EarlierPackage> earlier;
  std::uint64_t used = 0;
};

struct PackCache {
  std::mutex mutex;
  std::map<std::string, KnownProject, std::less<>> projects;
  std::uint64_t uses = 0;
};

PackCache& pack_cache() {
  static PackCache cache;
  return cache;
}

bool settled(const FileVersion& v, std::int64_t listed_at_ns) {
  return std::max(v.modified_ns, v.changed_ns) < listed_at_ns - kSettleNs;
}

}  // namespace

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

quarn_core::Result<PackPlan> plan_pack(const fs::path& data_dir, const quarn_core::Clock& clock,
                                       bool copy_from_earlier) {
  const std::int64_t listed_at = clock.now_ns();
  auto listed = list_project_files(data_dir);
  if (!listed) return std::unexpected(std::move(listed.error()));

  KnownProject known;
  {
    auto& cache = pack_cache();
    const std::lock_guard lock(cache.mutex);
    if (const auto found = cache.projects.find(data_dir.native()); found != cache.projects.end())
      known = found->second;
  }
  // Copied from only while it is the very file this process wrote.
  const EarlierPackage* earlier = nullptr;
  if (copy_from_earlier && known.earlier &&
      regular_file_version(known.earlier->path) == known.earlier->version)
    earlier = known.earlier.get();

  PackPlan plan;
  const std::size_t n = listed->size();
  plan.records.reserve(n);
  plan.bytes.resize(n);
  plan.earlier_index.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ListedFile& file = (*listed)[i];
    const auto found = known.files.find(file.key);
    std::shared_ptr<const PackedRecord> record =
        found != known.files.end() && found->second->version == file.version ? found->second
                                                                             : nullptr;
    if (record && earlier) {
      if (const auto entry = earlier->entries.find(file.key);
          entry != earlier->entries.end() && entry->second.version == file.version) {
        plan.earlier_index[i] = entry->second.index;
        plan.records.push_back(std::move(record));
        ++plan.copied;
        continue;
      }
    }
    auto bytes = read_listed_file(file);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The bytes decide: a file may change between its listing and its read.
    std::string digest = sha256_hex(*bytes);
    const PackedRecord* same =
        found != known.files.end() && found->second->sha256 == digest ? found->second.get()
                                                                      : nullptr;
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
  if (plan.copied > 0) plan.earlier = earlier->path;

  // As validate_project_files merges, in key order.
  for (const auto& record : plan.records)
    if (record->part) add_validated_part(plan.validated, *record->part);
  plan.listed = std::move(*listed);
  return plan;
}

void remember_pack(const fs::path& data_dir, const PackPlan& plan, const fs::path& package,
                   const std::vector<std::uint64_t>& indices) {
  KnownProject project;
  auto earlier = std::make_shared<EarlierPackage>();
  earlier->path = package;
  for (std::size_t i = 0; i < plan.listed.size(); ++i) {
    const auto& record = plan.records[i];
    if (!record->settled) continue;
    const ListedFile& file = plan.listed[i];
    project.files.emplace(file.key, record);
    if (i < indices.size())
      earlier->entries.emplace(file.key, EarlierEntry{.index = indices[i], .version = file.version});
  }
  if (const auto version = regular_file_version(package)) {
    earlier->version = *version;
    project.earlier = std::move(earlier);
  }

  auto& cache = pack_cache();
  const std::lock_guard lock(cache.mutex);
  project.used = ++cache.uses;
  cache.projects.insert_or_assign(data_dir.native(), std::move(project));
  if (cache.projects.size() > kProjects) {
    const auto oldest = std::min_element(
        cache.projects.begin(), cache.projects.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    cache.projects.erase(oldest);
  }
}

}  // namespace halvane::backup
