// The symbol pictures and equipment pictures of web/public/assets: one SVG
// per index entry, each kept to the drawing rules (grey palette, plain
// shapes, nothing that loads or runs), the PNGs' format, and the embedded
// console serving all of them with the same index the design library reads.

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "design/symbols/symbols.hpp"
#include "server/web/console_assets.hpp"

namespace {

namespace fs = std::filesystem;

// The pictures are read from the source tree, so the last test can compare them with what was
// embedded.
const fs::path kAssets = fs::path(HALVANE_TESTS_DIR) / ".." / "web" / "public" / "assets";
// Both the format test and the embedding test walk this list, and its ten names are part of the
// total of 86 paths expected there.
constexpr const char* kEquipmentKinds[] = {"cnc",   "conveyor", "filter",  "press", "pump",
                                           "robot", "station",  "tank",    "tester", "valve"};

// A file that can't be opened gives an empty string, which then fails the XML load in check_svg or
// the size check on the PNGs.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// u8string() yields char8_t text, a type of its own, so the bytes are copied into a std::string
// that can be compared with the index ids.
std::string file_name(const fs::path& p) {
  const auto u8 = p.filename().u8string();
  return {u8.begin(), u8.end()};
}

// A minus sign starts a new number even without a separator: "M4 10.5-3" gives 4, 10.5 and -3.
std::vector<double> numbers_in(const std::string& text) {
  static const std::regex number(R"(-?\d+(\.\d+)?)");
  std::vector<double> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number);
       it != std::sregex_iterator(); ++it)
    out.push_back(std::stod(it->str()));
  return out;
}

// Every coordinate a shape reaches, as (x or y) values; circles and ellipses
// by their extent. Path data holds absolute commands only, so each number is
// a coordinate.
std::vector<double> extent_of(const pugi::xml_node& n) {
  const std::string tag = n.name();
  auto a = [&](const char* k) { return n.attribute(k).as_double(); };
  if (tag == "rect") return {a("x"), a("y"), a("x") + a("width"), a("y") + a("height")};
  // A circle at cx 48 with r 44 gives 4 and 92, just inside the limits of check_svg. Stroke width
  // is not counted.
  if (tag == "circle") return {a("cx") - a("r"), a("cx") + a("r"), a("cy") - a("r"), a("cy") + a("r")};
  if (tag == "ellipse")
    return {a("cx") - a("rx"), a("cx") + a("rx"), a("cy") - a("ry"), a("cy") + a("ry")};
  if (tag == "line") return {a("x1"), a("y1"), a("x2"), a("y2")};
  if (tag == "polyline" || tag == "polygon") return numbers_in(n.attribute("points").value());
  // Control points of curves are included, so they must stay within the limits even where the
  // drawn line does not reach them.
  if (tag == "path") return numbers_in(n.attribute("d").value());
  // An unknown tag gets no bounds check here; the list of allowed elements in check_svg reports
  // it.
  return {};
}

// The name is the file name without .svg and must equal the drawing's title. A failed ASSERT
// leaves only this function, so the caller goes on to the next file.
void check_svg(const fs::path& file, const std::string& name) {
  SCOPED_TRACE(name);
  const std::string text = bytes_of(file);
  EXPECT_LT(text.size(), 6u * 1024);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  const pugi::xml_node svg = doc.document_element();
  EXPECT_STREQ(svg.name(), "svg");
  EXPECT_STREQ(svg.attribute("viewBox").value(), "0 0 96 96");
  EXPECT_EQ(svg.child("title").text().as_string(), name);

  static const std::set<std::string> kElements{"svg",  "g",      "title",    "path",   "rect",
                                               "circle", "ellipse", "line", "polyline", "polygon"};
  static const std::set<std::string> kColours{"#595959", "#b3b3b3", "#8c8c8c", "#d9d9d9", "none"};
  // There is no transform here, and extent_of depends on that: it reads raw coordinates, which a
  // transform would move without the bounds check noticing.
  static const std::set<std::string> kAttributes{
      "xmlns", "viewBox", "width", "height", "fill", "stroke", "stroke-width", "stroke-linejoin",
      "stroke-linecap", "x", "y", "rx", "ry", "cx", "cy", "r", "x1", "y1", "x2", "y2", "points", "d"};
  // Lower-case commands are left out because their numbers are offsets, and A because its radii
  // and flags are not positions. numbers_in would take either for coordinates.
  const std::regex absolute_path(R"([MLHVQCZ0-9.\s,-]*)");
  for (const pugi::xpath_node& xn : doc.select_nodes("//*")) {
    const pugi::xml_node n = xn.node();
    const std::string tag = n.name();
    EXPECT_TRUE(kElements.contains(tag)) << tag;
    for (const pugi::xml_attribute& at : n.attributes()) {
      const std::string key = at.name();
      const std::string value = at.value();
      EXPECT_TRUE(kAttributes.contains(key)) << tag << " " << key;
      if (key == "fill" || key == "stroke") {
        EXPECT_TRUE(kColours.contains(value)) << value;
      } else if (key == "stroke-width") {
        EXPECT_TRUE(value == "2" || value == "1.5") << value;
      } else if (key == "d") {
        EXPECT_TRUE(std::regex_match(value, absolute_path)) << value;
      }
    }
    if (tag == "svg" || tag == "g" || tag == "title") continue;
    // The limits keep a margin of 4 units on each side of the 96 by 96 view box.
    for (double v : extent_of(n)) {
      EXPECT_GE(v, 4.0) << tag;
      EXPECT_LE(v, 92.0) << tag;
    }
  }
  // This searches the raw text, so it also covers comments and processing instructions, which the
  // walk over elements does not visit. The space in " on" aims at event attributes such as onload.
  for (const char* banned : {"url(", "href", "<text", "<image", "<script", "<style", "opacity",
                             "filter", "Gradient", " on"})
    EXPECT_EQ(text.find(banned), std::string::npos) << banned;
}

TEST(SymbolAssets, OneCleanDrawingPerIndexEntry) {
  std::set<std::string> ids;
  for (const auto& e : quarn_design::symbols::symbol_index()) ids.insert(e.id);
  std::set<std::string> files;
  std::map<std::string, std::string> seen;  // bytes -> file
  for (const auto& entry : fs::directory_iterator(kAssets / "symbols")) {
    const std::string name = file_name(entry.path());
    if (name == "index.json") continue;
    ASSERT_TRUE(name.ends_with(".svg")) << name;
    files.insert(name);
    check_svg(entry.path(), name.substr(0, name.size() - 4));
    // emplace keeps the first file with given bytes, so a repeat is reported with the name of the
    // earlier one.
    const auto [it, fresh] = seen.emplace(bytes_of(entry.path()), name);
    EXPECT_TRUE(fresh) << name << " repeats " << it->second;
  }
  // Equal sets mean no drawing lacks an entry and no entry lacks a drawing. The ids therefore
  // carry the .svg ending. The count below catches a drawing and its entry vanishing together.
  EXPECT_EQ(files, ids);
  EXPECT_EQ(files.size(), 75u);
}

TEST(SymbolAssets, EquipmentPicturesAre256SquareRgba) {
  for (const char* kind : kEquipmentKinds) {
    const std::string png = bytes_of(kAssets / "equipment" / (std::string(kind) + ".png"));
    // 33 bytes are the signature (8) and the whole IHDR chunk: length 4, type 4, data 13, checksum
    // 4. Past this check the fixed offsets below, up to 25, are within the string.
    ASSERT_GT(png.size(), 33u) << kind;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << kind;
    EXPECT_EQ(png.substr(12, 4), "IHDR") << kind;
    auto be32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      // PNG stores the high byte first: 00 00 01 00 gives 256. The cast stops a byte of 0x80 or
      // more from being sign-extended over the others.
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
      return v;
    };
    EXPECT_EQ(be32(16), 256u) << kind;
    EXPECT_EQ(be32(20), 256u) << kind;
    EXPECT_EQ(static_cast<unsigned char>(png[25]), 6u) << kind;  // RGBA
  }
}

TEST(SymbolAssets, ServedByTheEmbeddedConsole) {
  using halvane::web::ConsoleAssets;
  std::vector<std::string> paths{"assets/symbols/index.json"};
  for (const auto& e : quarn_design::symbols::symbol_index())
    paths.push_back("assets/symbols/" + e.id);
  for (const char* kind : kEquipmentKinds)
    paths.push_back(std::string("assets/equipment/") + kind + ".png");
  // One index, 75 symbols and 10 equipment pictures make 86.
  ASSERT_EQ(paths.size(), 86u);
  for (const auto& p : paths) {
    const auto* asset = ConsoleAssets::get(p);
    ASSERT_NE(asset, nullptr) << p;
    // The embedded names start with assets/, so they are joined to the folder above kAssets. The
    // char8_t string makes the path read them as UTF-8.
    const fs::path source = kAssets.parent_path() / fs::path(std::u8string(p.begin(), p.end()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(asset->data.data()), asset->data.size()),
              bytes_of(source))
        << p;
  }
  // No null check is needed: this path is the first in the list, and the loop has asserted that it
  // is present.
  const auto* index = ConsoleAssets::get("assets/symbols/index.json");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(index->data.data()), index->data.size()),
            quarn_design::symbols::builtin_index_document());
  EXPECT_NE(ConsoleAssets::get("index.html"), nullptr);
}

}  // namespace
