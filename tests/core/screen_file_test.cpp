/*
 * Takes a stored screen through the file, compact and value writers and back through the text,
 * value and content readers. The canonical data file serves both as the expected bytes and, once
 * read by fixture(), as the screen that other tests alter. Together the tests fix the file form
 * byte for byte, the equality of what comes back, the few values that are lost on the way, and how
 * errors are worded and placed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/record/content.hpp"
#include "core/screen/screen_json.hpp"

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using namespace quarn_core::screen;

// Opened in binary so that no platform translates line endings, which the byte-for-byte
// comparisons depend on. A file that cannot be opened fails the test with its path.
std::string data_file(const char* name) {
  const auto path = std::filesystem::path(HALVANE_TESTS_DIR) / "core" / "data" / name;
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << path;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The canonical file without its final line feed, which the file writer
// leaves to the project store.
std::string canonical_text() {
  std::string s = data_file("screen_pasteuriser.json");
  // Requiring the brace directly before the line feed means that dropping one byte ends the text
  // at the brace.
  EXPECT_TRUE(s.ends_with("}\n") && !s.ends_with("\n\n"));
  s.pop_back();
  return s;
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failed read
// the test goes on with an empty Screen, so look at the first failure reported.
Screen fixture() {
  auto s = read_screen_text(canonical_text());
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : Screen{};
}

// Reads text into the intermediate content form. Unlike a parsed json::Value it still holds a
// repeated key, which the duplicate `id` check at the end relies on.
record::Content content_of(std::string_view text) {
  json::Reader reader(text);
  auto c = record::read_content(reader);
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : record::Content();
}

TEST(ScreenFile, CanonicalFormIsWrittenBackByteForByte) {
  const std::string text = canonical_text();
  auto s = read_screen_text(text);
  ASSERT_TRUE(s) << s.error().text();
  auto written = write_screen_file(*s);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, text);

  // What the fixture holds, checked where the writer alone could hide a fault.
  EXPECT_EQ(s->units[1].points[0].access, PointAccess::read_write);
  // The label must hold a real tab. If the reader kept the escape as raw characters and the writer
  // put them back unchanged, the byte comparison above would still pass.
  EXPECT_EQ(s->units[0].points[1].label, "罐内\t温度");
  EXPECT_EQ(s->panels.kpis[0].value, json::Value(1280));
  EXPECT_EQ(s->questions[2].kind(), json::Kind::u64);
  // Undeclared keys must land in kept_keys of the record they were found in, here the panels and
  // one link.
  EXPECT_TRUE(s->panels.kept_keys.contains("controls"));
  EXPECT_EQ(s->links[1].kept_keys.size(), 1u);
}

// Two checks in one: the loose text comes out as the canonical bytes, and the screen read from it
// equals the one read from the canonical file.
TEST(ScreenFile, LooseCopyIsWrittenInCanonicalForm) {
  auto s = read_screen_text(data_file("screen_pasteuriser_loose.json"));
  ASSERT_TRUE(s) << s.error().text();
  auto written = write_screen_file(*s);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, canonical_text());
  EXPECT_EQ(*s, fixture());
}

// Every writer into every reader gives back an equal screen.
TEST(ScreenFile, EveryWriterIntoEveryReader) {
  struct Out {
    const char* name;
    // The written form as text, and as a value where the writer builds one.
    std::function<std::string(const Screen&)> text;
    // For the two text writers this parses their output again, so that the value reader can be
    // tried on them as well.
    std::function<json::Value(const Screen&)> value;
  };
  const Out writers[] = {
      {"file", [](const Screen& s) { return write_screen_file(s).value(); },
       [](const Screen& s) { return json::parse(write_screen_file(s).value()).value(); }},
      {"compact", [](const Screen& s) { return write_screen_compact(s); },
       [](const Screen& s) { return json::parse(write_screen_compact(s)).value(); }},
      {"value", [](const Screen& s) { return json::to_pretty(write_screen_value(s)); },
       [](const Screen& s) { return write_screen_value(s); }},
  };

  // The stated exceptions: a non-finite optional double or point value and a
  // Null point value go out as null and come back absent.
  Screen sent = fixture();
  sent.units[0].points[0].sp = std::numeric_limits<double>::quiet_NaN();
  sent.units[0].points[0].value = std::numeric_limits<double>::infinity();
  sent.units[1].voltage_kv = -std::numeric_limits<double>::infinity();
  sent.units[1].points[0].value = PointValue();
  // Copied after the four changes, then only those four fields are cleared, so the rest of the
  // screen must come back equal. Clearing is needed for the comparison too, since NaN never equals
  // itself.
  Screen expected = sent;
  expected.units[0].points[0].sp.reset();
  expected.units[0].points[0].value.reset();
  expected.units[1].voltage_kv.reset();
  expected.units[1].points[0].value.reset();

  // Three writers by three readers gives nine round trips. A failed read ends the whole test,
  // because the lines after it dereference the result.
  for (const auto& w : writers) {
    auto by_text = read_screen_text(w.text(sent));
    ASSERT_TRUE(by_text) << w.name << ": " << by_text.error().text();
    EXPECT_EQ(*by_text, expected) << w.name << " -> text";
    auto by_value = read_screen_value(w.value(sent));
    ASSERT_TRUE(by_value) << w.name << ": " << by_value.error().text();
    EXPECT_EQ(*by_value, expected) << w.name << " -> value";
    auto by_content = read_screen_content(content_of(w.text(sent)));
    ASSERT_TRUE(by_content) << w.name << ": " << by_content.error().text();
    EXPECT_EQ(*by_content, expected) << w.name << " -> content";
  }
}

// The value form orders keys by name, so "archetype" comes first and the canvas starts with
// "height". Reading it into a Screen drops that order, and the writer then puts "schema" and "id"
// in front again.
TEST(ScreenFile, ValueFormSortsKeysUntilReadBack) {
  const Screen s = fixture();
  const std::string sorted = json::to_compact(write_screen_value(s));
  EXPECT_TRUE(sorted.starts_with(R"({"archetype":"process","assumptions":[)")) << sorted;
  EXPECT_NE(sorted.find(R"("canvas":{"height":1080,"theme":"dark","width":1920})"),
            std::string::npos);
  auto back = read_screen_text(sorted);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(write_screen_compact(*back), write_screen_compact(s));
  EXPECT_TRUE(write_screen_compact(*back).starts_with(R"({"schema":"halvane/screen-v1","id":)"));
}

TEST(ScreenFile, FileWriterRefusesWhatItsReaderWouldRefuse) {
  Screen s = fixture();
  s.units[1].anchor = record::Pair{std::numeric_limits<double>::quiet_NaN(), 0};
  auto file = write_screen_file(s);
  ASSERT_FALSE(file);
  // The message carries the path down to the array element, counted from zero, so the caller can
  // find the number at fault.
  EXPECT_EQ(file.error().message(), "units[1].anchor[0] is not a finite number");

  // The compact writer does not fail; its null is what the check guards against.
  const std::string compact = write_screen_compact(s);
  EXPECT_NE(compact.find(R"("anchor":[null,0.0])"), std::string::npos);
  EXPECT_FALSE(read_screen_text(compact));

  // With the anchor gone the same screen can be written. Non-finite optional numbers do not stop
  // the file writer, because their null reads back as absent, whereas a null inside an anchor pair
  // is refused.
  s.units[1].anchor.reset();
  s.links[1].points[0].sp = std::numeric_limits<double>::infinity();
  s.links[1].points[0].value = std::numeric_limits<double>::quiet_NaN();
  auto ok = write_screen_file(s);
  ASSERT_TRUE(ok) << ok.error().message();
  auto back = read_screen_text(*ok);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->links[1].points[0].sp);
  EXPECT_FALSE(back->links[1].points[0].value);
}

// A screen inside an enclosing record: errors carry the enclosing reader's
// position when one is given.
TEST(ScreenFile, ContentReaderPlacesErrorsWhereTheEnclosingReaderStopped) {
  auto bad = read_screen_content(content_of(R"({"id":1,"title":"T","archetype":"x"})"),
                                 record::Position{3, 14});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid type: integer `1`, expected a string at line 3 column 14");
  auto list = read_screen_content(content_of(R"([1])"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "invalid type: sequence, expected struct Screen");
  auto twice =
      read_screen_content(content_of(R"({"id":"a","id":"b","title":"T","archetype":"x"})"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "duplicate field `id`");
}

}  // namespace
