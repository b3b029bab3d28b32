// Downloaded packages and their sidecars: when a sidecar still proves a
// package's origin, the bytes it is written as, and which entries of the
// download folder the clean-up removes.

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/hash/sha256.hpp"
#include "core/json/emitter.hpp"
#include "core/record/write.hpp"
#include "plugins/registry/downloads.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = quarn_plugins::registry;
using registry::DownloadMeta;

// Larger than one read of the hasher, so the digest spans several chunks.
std::string package_bytes() {
  // The letters fill the string to exactly 200000 bytes, so the offset 150000 that a row below
  // alters does exist.
  std::string bytes = "PK\x03\x04";
  for (int i = 0; bytes.size() < 200'000; ++i) bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

// A download folder holding one package and a sidecar that matches it, ready for a row to spoil.
// The members are initialised in the order declared, and paths, dir and package each build on the
// one before, so they must not be reordered.
struct DownloadRegistry {
  halvane_test::TempDir tmp;
  quarn_plugins::store::PluginPaths paths =
      quarn_plugins::store::PluginPaths::from_data_dir(tmp.data_dir());
  fs::path dir = paths.registry_download_dir();
  // The file name carries the version with "-" and "+" turned into "_"; the true version stands
  // only in the sidecar.
  fs::path package = dir / "p-1.0.0_beta_2-20261228000000.zip";
  std::string bytes = package_bytes();
  DownloadMeta meta;

  DownloadRegistry() {
    meta.source_id = "src-0123456789";
    meta.source_name = "车间 NAS";
    meta.index_url = "http://nas.lan/index.json";
    meta.zip_url = "http://nas.lan/p.zip";
    meta.plugin_id = "p";
    meta.version = "1.0.0-beta+2";
    // Digest and size are taken from the bytes themselves, so the untouched pair is consistent and
    // a row fails only through its own change.
    meta.sha256 = quarn_core::hash::sha256_hex(bytes);
    meta.size = bytes.size();
    meta.insecure = true;
    write_pair(package, quarn_core::record::to_pretty(meta));
  }
  // Puts the same package bytes at another place with the given sidecar text. The path must lie
  // below the temporary root, because tmp.write is given paths relative to it.
  void write_pair(const fs::path& at, const std::string& sidecar_text) const {
    fs::create_directories(at.parent_path());
    tmp.write(fs::relative(at, tmp.root()), bytes);
    tmp.write(fs::relative(registry::sidecar(at), tmp.root()), sidecar_text);
  }
  // Overwrites only the sidecar; the package keeps the bytes that the record was made from.
  void write_sidecar(const std::string& text) const {
    tmp.write(fs::relative(registry::sidecar(package), tmp.root()), text);
  }
  // The sidecar's file text with one text replaced.
  [[nodiscard]] std::string replaced(std::string_view from, std::string_view to) const {
    // Works on text made afresh from meta, not on the file, and changes the first match only. If
    // nothing matches, the expectation fails and replace then throws out_of_range, so a row cannot
    // go on with an unchanged sidecar.
    std::string text = quarn_core::record::to_pretty(meta);
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  }
};

// A record is returned only for a package that really lies in the download folder, whose sidecar
// decodes strictly and whose bytes match it. Each row gets a new fixture, so changes made by one
// cannot reach the next.
TEST(RegistryDownloads, RecordProvesTheOriginOnlyInPlace) {
  struct Row {
    const char* name;
    // Changes the fixture and gives the path to ask for.
    std::function<fs::path(DownloadRegistry&)> arrange;
    bool found;
  };
  const Row rows[] = {
      {"a good pair", [](DownloadRegistry& f) { return f.package; }, true},
      {"the path given with . and ..",
       [](DownloadRegistry& f) { return f.dir / "." / ".." / "registry" / f.package.filename(); }, true},
      {"a copy elsewhere with its sidecar",
       [](DownloadRegistry& f) {
         // Package and sidecar are both intact here, so the place alone causes the refusal.
         const fs::path copy = f.tmp.root() / "elsewhere" / f.package.filename();
         f.write_pair(copy, quarn_core::record::to_pretty(f.meta));
         return copy;
       },
       false},
      {"a folder whose name only begins like the download folder",
       [](DownloadRegistry& f) {
         // The path starts with the same characters as the download folder, so comparing plain
         // string prefixes would accept it; whole path components have to be compared.
         const fs::path copy = f.dir.string() + "-old/" + f.package.filename().string();
         f.write_pair(copy, quarn_core::record::to_pretty(f.meta));
         return copy;
       },
       false},
      {"a link from outside to the package inside",
       [](DownloadRegistry& f) {
         // No sidecar is written beside the link, so the record can only be found by resolving the
         // link to the package first.
         const fs::path link = f.tmp.root() / "link.zip";
         fs::create_symlink(f.package, link);
         return link;
       },
       true},
      {"a link inside to a package outside",
       [](DownloadRegistry& f) {
         const fs::path outside = f.tmp.root() / "outside" / "q.zip";
         f.write_pair(outside, quarn_core::record::to_pretty(f.meta));
         const fs::path link = f.dir / "q.zip";
         fs::create_symlink(outside, link);
         // With a valid sidecar beside both the link and its target, the only ground left for
         // refusing is where the package really lies.
         f.tmp.write(fs::relative(registry::sidecar(link), f.tmp.root()),
                     quarn_core::record::to_pretty(f.meta));
         return link;
       },
       false},
      {"a missing package", [](DownloadRegistry& f) { return f.dir / "gone.zip"; }, false},
      {"the sidecar deleted",
       [](DownloadRegistry& f) {
         fs::remove(registry::sidecar(f.package));
         return f.package;
       },
       false},
      {"one byte of the package changed",
       [](DownloadRegistry& f) {
         std::string changed = f.bytes;
         // Flipping one bit keeps the size the same, so only the digest can notice. The offset
         // lies far into the file, which catches a hash taken over the beginning alone.
         changed[150'000] ^= 1;
         f.tmp.write(fs::relative(f.package, f.tmp.root()), changed);
         return f.package;
       },
       false},
      {"a sidecar without insecure",
       [](DownloadRegistry& f) {
         // The comma before the key is removed with it, so the text remains valid JSON and the
         // missing key is the sole fault.
         f.write_sidecar(f.replaced(",\n  \"insecure\": true", ""));
         return f.package;
       },
       false},
      {"upper-case digits in sha256",
       [](DownloadRegistry& f) {
         // The same digest in capitals is refused, so the sidecar's hex form must be lower case.
         std::string upper = f.meta.sha256;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         f.write_sidecar(f.replaced(f.meta.sha256, upper));
         return f.package;
       },
       false},
      {"an extra key",
       [](DownloadRegistry& f) {
         // Unknown keys are skipped, even when their value is nested.
         f.write_sidecar(f.replaced("\"insecure\"", "\"note\": [1, {}],\n  \"insecure\""));
         return f.package;
       },
       true},
      {"a key given twice",
       [](DownloadRegistry& f) {
         // Both values agree, yet the repetition itself is a fault.
         f.write_sidecar(
             f.replaced("\"insecure\": true", "\"insecure\": true, \"insecure\": true"));
         return f.package;
       },
       false},
      {"a null value",
       [](DownloadRegistry& f) {
         f.write_sidecar(f.replaced("\"source_name\": \"车间 NAS\"", "\"source_name\": null"));
         return f.package;
       },
       false},
      {"a negative size",
       [](DownloadRegistry& f) {
         f.write_sidecar(f.replaced(fmt::format("\"size\": {}", f.meta.size), "\"size\": -1"));
         return f.package;
       },
       false},
      {"the array form",
       [](DownloadRegistry& f) {
         // The nine values stand in the order of the pretty form's keys, without names.
         const auto& m = f.meta;
         f.write_sidecar(fmt::format(R"(["{}","{}","{}","{}","{}","{}","{}",{},true])", m.source_id,
                                     m.source_name, m.index_url, m.zip_url, m.plugin_id, m.version,
                                     m.sha256, m.size));
         return f.package;
       },
       true},
      {"white space after the value",
       [](DownloadRegistry& f) {
         // Blanks, line breaks and tabs may follow the record; the next row shows that a second
         // value may not.
         f.write_sidecar(quarn_core::record::to_pretty(f.meta) + " \n\t");
         return f.package;
       },
       true},
      {"anything else after the value",
       [](DownloadRegistry& f) {
         f.write_sidecar(quarn_core::record::to_pretty(f.meta) + "{}");
         return f.package;
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DownloadRegistry f;
    const fs::path asked = row.arrange(f);
    const auto got = registry::read_download_meta(f.paths, asked);
    if (row.found) {
      ASSERT_TRUE(got);
      // The whole record is compared, so a field lost or mixed up in decoding shows here.
      EXPECT_EQ(*got, f.meta);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(RegistryDownloads, SidecarForms) {
  const DownloadRegistry f;
  // The suffix is added to the full file name; ".zip" is kept, not replaced.
  EXPECT_EQ(registry::sidecar("/d/p-1.0.0-1.zip"), fs::path("/d/p-1.0.0-1.zip.source.json"));

  DownloadMeta m;
  m.source_id = "official";
  m.source_name = "官方";
  m.index_url = "https://i.example/index.json";
  m.zip_url = "https://i.example/p.zip";
  m.plugin_id = "p";
  m.version = "1.0.0";
  m.sha256 = "ab";
  m.size = 12;
  m.insecure = false;
  // The exact bytes of the file form: keys in the record's own order, two blanks of indent,
  // Chinese text unescaped and no line break at the end.
  EXPECT_EQ(quarn_core::record::to_pretty(m),
            "{\n"
            "  \"source_id\": \"official\",\n"
            "  \"source_name\": \"官方\",\n"
            "  \"index_url\": \"https://i.example/index.json\",\n"
            "  \"zip_url\": \"https://i.example/p.zip\",\n"
            "  \"plugin_id\": \"p\",\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"sha256\": \"ab\",\n"
            "  \"size\": 12,\n"
            "  \"insecure\": false\n"
            "}");
  // Going through a generic value sorts the keys by name, so this order differs from the file's.
  EXPECT_EQ(quarn_core::json::to_compact(quarn_core::record::to_value(m)),
            R"({"index_url":"https://i.example/index.json","insecure":false,"plugin_id":"p",)"
            R"("sha256":"ab","size":12,"source_id":"official","source_name":"官方",)"
            R"("version":"1.0.0","zip_url":"https://i.example/p.zip"})");
}

// Sets the entry's own times (a link's, not its target's) to `at`.
void set_time(const fs::path& entry, std::chrono::system_clock::time_point at) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  timespec t{};
  // Whole seconds and the remaining nanoseconds go into separate fields: 1.5 s becomes 1 and
  // 500000000.
  t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Access and modification time get the same value.
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << entry;
}

TEST(RegistryDownloads, CleanUpGoesByEachEntrysOwnAge) {
  using namespace std::chrono_literals;
  halvane_test::TempDir tmp;
  const fs::path dir = tmp.root() / "registry";
  // Read once and used both for setting the ages and for the clean-up. With a second reading the
  // entry aged exactly one day would already be past the limit.
  const auto now = std::chrono::system_clock::now();
  struct Row {
    // Also serves as the file's name in the folder.
    const char* name;
    std::chrono::seconds age;  // before now; negative: in the future
    bool kept;
  };
  // Only an age above 86400 s is removed, so exactly one day still stays, and so does a time in
  // the future.
  const Row rows[] = {
      {"a day and a second", 86401s, false},
      {"a day exactly", 86400s, true},
      {"an hour", 3600s, true},
      {"an hour in the future", -3600s, true},
  };
  for (const Row& row : rows) {
    const fs::path file = tmp.write(fs::path("registry") / row.name, "x");
    set_time(file, now - row.age);
  }
  fs::create_directories(dir / "old-folder");
  // Far past the limit, yet kept: the clean-up leaves folders alone. The time is set after
  // creating the folder, and nothing is put into it later that would renew it.
  set_time(dir / "old-folder", now - 1000h);
  // An old link to a fresh file goes; a fresh link to an old file stays.
  const fs::path fresh = tmp.write("outside/fresh", "x");
  const fs::path old = tmp.write("outside/old", "x");
  set_time(old, now - 1000h);
  fs::create_symlink(fresh, dir / "old-link");
  set_time(dir / "old-link", now - 1000h);
  fs::create_symlink(old, dir / "fresh-link");

  registry::clean_old_downloads(dir, now);

  // symlink_status looks at the entry itself. A plain exists would follow a link and report on its
  // target.
  for (const Row& row : rows)
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / row.name)), row.kept) << row.name;
  EXPECT_TRUE(fs::is_directory(dir / "old-folder"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "old-link")));
  // Removing the link must not touch the file it points to.
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::is_symlink(dir / "fresh-link"));
  EXPECT_TRUE(fs::exists(old));
}

}  // namespace
