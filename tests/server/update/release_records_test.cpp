// The release manifest's records as the byte reader reads them.

#include "server/update/release_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/record/read.hpp"

namespace {

namespace update = halvane::update;
using update::ReleasePackage;

// Parses JSON texts into the release records with `from_text` and compares either the values read
// or the reader's exact message. One table covers the package record alone; whole manifests then
// cover the platforms map, the defaults and the positional form. No state is shared between the
// texts, so rows can be added or reordered freely.
TEST(ReleaseRecords, APackageReadsFromItsObjectOrArrayForm) {
  struct Row {
    const char* json;
    std::string want;  // "ok <size>" or the reader's message
  };
  // An absent `size` reads as 0, but an explicit null is refused. Unknown fields such as `note`
  // are skipped. The array form is positional and may leave off only the size: two elements pass,
  // one does not.
  const std::vector<Row> rows = {
      {R"({"url":"u","sha256":"s"})", "ok 0"},
      {R"({"url":"u","sha256":"s","size":0})", "ok 0"},
      {R"({"url":"u","sha256":"s","size":12,"note":{"x":[1]}})", "ok 12"},
      {R"({"url":"u","sha256":"s","size":null})", "invalid type: null, expected u64"},
      {R"({"url":"u","sha256":"s","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"url":"u","sha256":"s","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"sha256":"s"})", "missing field `url`"},
      {R"({})", "missing field `url`"},
      {R"({"url":"u","url":"v","sha256":"s"})", "duplicate field `url`"},
      {R"(["u","s"])", "ok 0"},
      {R"(["u","s",7])", "ok 7"},
      {R"(["u"])", "invalid length 1, expected struct ReleasePackage with 3 elements"},
      {R"([])", "invalid length 0, expected struct ReleasePackage with 3 elements"},
      {R"("u")", "invalid type: string \"u\", expected struct ReleasePackage"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    const auto got = quarn_core::record::from_text<ReleasePackage>(row.json);
    // Success and failure fold into one string, so a row that expects an error but parses shows up
    // as "ok <size>" in the mismatch.
    const std::string text = got ? "ok " + std::to_string(got->size) : got.error().message();
    EXPECT_EQ(text, row.want);
  }
}

TEST(ReleaseRecords, PlatformsAreAMapInKeyOrderTheLaterOfTwoKept) {
  const auto got = quarn_core::record::from_text<update::ReleaseManifest>(
      R"({"version":"1","platforms":{"z":["u1","s1"],"a":["u2","s2"],"z":["u3","s3",3]}})");
  ASSERT_TRUE(got) << got.error().text();
  // Three entries were written and two remain: a repeated map key replaces the earlier value,
  // whereas a repeated field inside a package object is an error.
  ASSERT_EQ(got->platforms.size(), 2u);
  EXPECT_EQ(got->platforms.begin()->first, "a");
  EXPECT_EQ(got->platforms.at("z"), (ReleasePackage{"u3", "s3", 3}));
  EXPECT_EQ(got->schema, 0u);
  EXPECT_EQ(got->notes, "");

  const auto listed =
      quarn_core::record::from_text<update::ReleaseManifest>(R"({"version":"1","platforms":[]})");
  // A record may be written as an array, but a map may not, not even as an empty one.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "invalid type: sequence, expected a map");

  // The array form of the manifest, in its order of declaration.
  const auto array = quarn_core::record::from_text<update::ReleaseManifest>(
      R"([1,"2.0","n",null,{"k":["u","s"]}])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->version, "2.0");
  EXPECT_TRUE(array->platforms.contains("k"));
}

}  // namespace
