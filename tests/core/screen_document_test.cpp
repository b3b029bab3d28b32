/*
 * Reads whole screen documents and compares the outcome, either the compact form written back or
 * the exact error with its line and column. Inputs are built by adding keys to one smallest
 * screen, and expected outputs by editing that screen's full written form, so a row shows only
 * what it changes. The rows cover required keys, defaults, null, repeated keys, the canvas in its
 * two forms and undeclared keys. The comparison itself is done by the shared expect_rows helper.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/screen/screen.hpp"
#include "screen_readers.hpp"

namespace {

using quarn_core::screen::Screen;
using screen_readers::Row;

// Left without its closing brace so that in() can append keys. It is 43 characters long, which is
// where the expected columns come from: adding ,"subtitle":null puts the last letter of null at
// column 59.
const std::string smallest = R"({"id":"s","title":"T","archetype":"process")";
// Holds the defaults that reading the smallest screen fills in, in the order the writer uses. hero
// and parent_screen_id do not appear because they are left out when absent. A changed default or
// key order has to be changed here too.
const std::string written =
    R"({"schema":"halvane/screen-v1","id":"s","title":"T","subtitle":"","archetype":"process",)"
    R"("canvas":{"width":1920,"height":1080,"theme":"dark"},"scope":"","assumptions":[],)"
    R"("questions":[],"zones":[],"units":[],"groups":[],"links":[],"panels":{"kpis":[]}})";

// The smallest screen with `extra` keys added.
std::string in(const std::string& extra) { return smallest + extra + "}"; }
// The smallest screen written with `from` replaced by `to`.
std::string out(const std::string& from, const std::string& to) {
  // Works on a copy, since the constant is shared by the other rows. Only the first match is
  // replaced, so `from` must be long enough to be found first at the right place. A `from` that is
  // not there fails the expectation instead of quietly testing the unchanged text.
  std::string s = written;
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return "ok " + s;
}
// The smallest screen written with `tail` after the last declared key.
std::string out_tail(const std::string& tail) {
  // Takes off the closing brace, appends the tail and closes the object again. The tail must begin
  // with its own comma.
  return "ok " + written.substr(0, written.size() - 1) + tail + "}";
}
// Replaces all three canvas keys at once, so a row has to spell out the ones that keep their
// default.
std::string canvas_out(const std::string& canvas) {
  return out(R"("width":1920,"height":1080,"theme":"dark")", canvas);
}

// Columns follow a pattern that helps when adding rows: a missing key is reported at the closing
// brace, a null of the wrong type at its last letter, and a wrongly placed array at the column
// just before its bracket. For u32, 4294967295 is the largest value accepted and 4294967296 is
// refused, as are -1 and 1920.0.
TEST(ScreenRead, DocumentAndCanvas) {
  // The first string is the input and those after it are expected outcomes. A row lists more than
  // one when the same input does not end the same way for all of them: a repeated title is an
  // error in the first, while in the second the later "U" wins.
  const Row rows[] = {
      {in(""), "ok " + written},
      // Required keys in declared order: id, title, archetype.
      {R"({"id":"a","archetype":"x"})", "D: missing field `title` at line 1 column 26"},
      {R"({"archetype":"x","title":"T"})", "D: missing field `id` at line 1 column 29"},
      {R"({"id":"a","Title":"T","archetype":"x"})", "D: missing field `title` at line 1 column 38"},
      {in(R"(,"Title":"U")"), out_tail(R"(,"Title":"U")")},
      {R"({"id":"s","title":"T","title":"U","archetype":"process"})",
       "D: duplicate field `title` at line 1 column 29", out(R"("title":"T")", R"("title":"U")")},
      // Top value.
      {"[]", "D: invalid type: sequence, expected struct Screen at line 1 column 0"},
      {"\xEF\xBB\xBF" + in(""), "S: expected value at line 1 column 1", "-", "-"},
      {"", "S: EOF while parsing a value at line 1 column 0", "-", "-"},
      {in("") + "\n\n  \n", "ok " + written},
      {in("") + "\n{}", "S: trailing characters at line 2 column 1", "-", "-"},
      // Null: refused for texts and lists, absence for hero and parent_screen_id.
      {in(R"(,"subtitle":null)"), "D: invalid type: null, expected a string at line 1 column 59"},
      {in(R"(,"zones":null)"), "D: invalid type: null, expected a sequence at line 1 column 56"},
      {in(R"(,"parent_screen_id":null,"hero":null)"), "ok " + written},
      {in(R"(,"hero":{},"parent_screen_id":"top")"),
       out_tail(R"(,"hero":{"image":""},"parent_screen_id":"top")")},
      {in(R"(,"hero":[])"),
       "D: invalid type: sequence, expected struct HeroConfig at line 1 column 51"},
      {in(R"(,"schema":"halvane/screen-v0")"),
       out(R"("schema":"halvane/screen-v1")", R"("schema":"halvane/screen-v0")")},
      {in(R"(,"assumptions":["a",""])"), out(R"("assumptions":[])", R"("assumptions":["a",""])")},
      {in(R"(,"assumptions":[1])"),
       "D: invalid type: integer `1`, expected a string at line 1 column 60"},
      // Zones keep undeclared keys and drop a null lane.
      {in(R"(,"zones":[{"lane":null,"name":"Z","id":"z","k":1}])"),
       out(R"("zones":[])", R"("zones":[{"id":"z","name":"Z","k":1}])")},
      {in(R"(,"zones":[{"id":"z"}])"), "D: missing field `name` at line 1 column 63"},
      {in(R"(,"zones":[["z","Z"]])"),
       "D: invalid type: sequence, expected struct Zone at line 1 column 53"},
      // Canvas: object or array, u32 from integer literals, undeclared keys dropped.
      {in(R"(,"canvas":[800])"), canvas_out(R"("width":800,"height":1080,"theme":"dark")")},
      {in(R"(,"canvas":[1280,720])"), canvas_out(R"("width":1280,"height":720,"theme":"dark")")},
      {in(R"(,"canvas":[])"), "ok " + written},
      {in(R"(,"canvas":{"width":800,"x":1})"),
       canvas_out(R"("width":800,"height":1080,"theme":"dark")")},
      {in(R"(,"canvas":[4294967295,0,"light"])"),
       canvas_out(R"("width":4294967295,"height":0,"theme":"light")")},
      {in(R"(,"canvas":[1,2,"light","x"])"), "S: trailing characters at line 1 column 67",
       "D: invalid length 4, expected fewer elements in array",
       "D: invalid length 4, expected 3 elements in sequence"},
      {in(R"(,"canvas":{"width":1920.0})"),
       "D: invalid type: floating point `1920.0`, expected u32 at line 1 column 68"},
      {in(R"(,"canvas":{"width":-1})"),
       "D: invalid value: integer `-1`, expected u32 at line 1 column 64"},
      {in(R"(,"canvas":{"height":4294967296})"),
       "D: invalid value: integer `4294967296`, expected u32 at line 1 column 73"},
      {in(R"(,"canvas":{"width":1,"width":2})"), "D: duplicate field `width` at line 1 column 71",
       canvas_out(R"("width":2,"height":1080,"theme":"dark")")},
      {in(R"(,"canvas":null)"),
       "D: invalid type: null, expected struct Canvas at line 1 column 57"},
      {in(R"(,"canvas":"4k")"),
       R"(D: invalid type: string "4k", expected struct Canvas at line 1 column 57)"},
      // Kept keys after the last declared key written.
      {in(R"(,"zz":1,"aa":[],"zz":{"b":null,"a":0.5})"),
       out_tail(R"(,"aa":[],"zz":{"a":0.5,"b":null})")},
      {in(R"(,"questions":["q",{"b":1,"a":2},7,-7,7.0,null])"),
       out(R"("questions":[])", R"("questions":["q",{"a":2,"b":1},7,-7,7.0,null])")},
      {in(R"(,"questions":null)"),
       "D: invalid type: null, expected a sequence at line 1 column 60"},
  };
  screen_readers::expect_rows<Screen>(rows);
}

}  // namespace
