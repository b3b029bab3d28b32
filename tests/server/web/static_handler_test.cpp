// The console fallback over a fixture table: path decoding and refusals, the
// index.html fallback for page routes, the content and cache headers, and the
// choice of a compressed twin by Accept-Encoding.

#include "server/support/fixture_assets.hpp"

#include "server/http/request.hpp"
#include "server/web/static_handler.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

// The name is read as UTF-8 whatever the locale, which the 电机.svg rows need. A file that can't be
// opened gives an empty string, so a misspelt fixture name shows up as a body mismatch wherever
// the reply has bytes.
std::string fixture(const std::string& rel) {
  std::ifstream in(halvane_test::fixture_console_dir() / std::filesystem::u8path(rel),
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kNoCache = "no-store, no-cache, must-revalidate";

// Each row states the whole reply, so an absent type, cache or encoding asserts that the header is
// missing. A path with no file falls back to index.html unless its last segment has a dot:
// /assets/missing.js is a 404, while /a.b/c, with its dot in a folder, gets the page.
TEST(StaticHandler, Table) {
  struct Case {
    std::string target;
    unsigned status;
    std::optional<std::string> type;   // Content-Type, none when absent
    std::optional<std::string> cache;  // Cache-Control, none when absent
    std::string body_file;             // fixture file of the body; empty: empty body
    // The fields from here on have defaults, so a row for a plain GET can stop at the body file.
    // Rows are filled by position, so one that sets an encoding must spell out the method and
    // headers too.
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::optional<std::string> encoding = std::nullopt;  // Content-Encoding
    // True for a file with twins even when the plain copy is sent, since a shared cache must not
    // hand one browser's copy to another. It stays false for /assets/app.js whatever the request
    // accepts.
    bool vary = false;                                    // Vary: Accept-Encoding
  };
  // The hash part, Ab_d-234, itself holds an underscore and a hyphen, so these rows fail if the
  // name is cut at its last hyphen and only 234 is taken for the hash.
  const std::string hashed = "/assets/main-Ab_d-234.js";
  const std::string immutable(halvane::web::kImmutable);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The rows using this fix the choice of twin. Brotli wins wherever it is listed, names match in
  // any case, and q=0 refuses a coding: "BR;q=0, gzip;q=0.5" gives gzip. A coding's own entry
  // outweighs the star, so "br;q=0.000, *;q=1" also gives gzip, and "identity, *;q=0" leaves the
  // plain file.
  auto accept = [](std::string v) { return Fields{{"Accept-Encoding", std::move(v)}}; };
  const std::string index = "index.html";
  // Decoding happens once: /rate%255 becomes rate%5 and stops there. An escape cut short by the
  // end of the path stays as text, so /rate%5 finds the same file and /%4 falls back to the page,
  // but a full escape with bad digits, %zz, is refused. So are bytes that are not valid UTF-8
  // (%FF, the overlong %C0%AF), control characters up to U+009F (%C2%9F), backslashes and a
  // segment that is exactly two dots. A single dot segment is not folded away, so it simply finds
  // no file.
  const Case cases[] = {
      {"/", 200, std::string(kHtml), std::string(kNoCache), index},
      {"/index.html", 200, std::string(kHtml), std::string(kNoCache), index},
      {"/?x=1", 200, std::string(kHtml), std::string(kNoCache), index},
      {"//assets/app.js", 200, "text/javascript", std::nullopt, "assets/app.js"},
      {"///assets/style.css", 200, "text/css", std::nullopt, "assets/style.css"},
      {"/assets/logo.png", 200, "image/png", std::nullopt, "assets/logo.png"},
      {"/assets/symbols/%E7%94%B5%E6%9C%BA.svg", 200, "image/svg+xml", std::nullopt,
       "assets/symbols/电机.svg"},
      {"/LICENSE", 200, "application/octet-stream", std::nullopt, "LICENSE"},
      // Page routes of the console itself.
      {"/ai", 200, std::string(kHtml), std::string(kNoCache), index},
      {"/settings?tab=2", 200, std::string(kHtml), std::string(kNoCache), index},
      {"/assets/", 200, std::string(kHtml), std::string(kNoCache), index},
      {"/assets/missing.js", 404, std::nullopt, std::nullopt, ""},
      {"/a.b/c", 200, std::string(kHtml), std::string(kNoCache), index},
      // Decoding and refusals.
      {"/assets/%2e%2e/index.html", 400, std::nullopt, std::nullopt, ""},
      {"/..", 400, std::nullopt, std::nullopt, ""},
      {"/assets/a%2e%2e", 404, std::nullopt, std::nullopt, ""},
      {"/assets/./app.js", 404, std::nullopt, std::nullopt, ""},
      {"/assets%5Capp.js", 400, std::nullopt, std::nullopt, ""},
      {"/%zz", 400, std::nullopt, std::nullopt, ""},
      {"/%4", 200, std::string(kHtml), std::string(kNoCache), index},
      {"/rate%5", 200, "application/octet-stream", std::nullopt, "rate%5"},
      {"/rate%255", 200, "application/octet-stream", std::nullopt, "rate%5"},
      {"/%FF", 400, std::nullopt, std::nullopt, ""},
      {"/%C0%AF", 400, std::nullopt, std::nullopt, ""},
      {"/assets/app.js%00.html", 400, std::nullopt, std::nullopt, ""},
      {"/index.html%00", 400, std::nullopt, std::nullopt, ""},
      {"/assets/app%09.js", 400, std::nullopt, std::nullopt, ""},
      {"/assets/app%C2%9F.js", 400, std::nullopt, std::nullopt, ""},
      // Only a lower-case .html ending gets the page headers.
      {"/legacy.HTML", 200, "text/html", std::nullopt, "legacy.HTML"},
      // Every method, and no conditional replies.
      {"/assets/app.js", 200, "text/javascript", std::nullopt, "assets/app.js", "POST"},
      {"/assets/app.js",
       200,
       "text/javascript",
       std::nullopt,
       "assets/app.js",
       "GET",
       {{"If-None-Match", "*"}, {"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}},
      // Hashed bundle names are kept for good; their compressed twins go to
      // browsers that take them, brotli first.
      {hashed, 200, "text/javascript", immutable, "assets/main-Ab_d-234.js", "GET", {}, {}, true},
      {hashed, 200, "text/javascript", immutable, "assets/main-Ab_d-234.js.br", "GET",
       accept("gzip, deflate, br, zstd"), "br", true},
      {hashed, 200, "text/javascript", immutable, "assets/main-Ab_d-234.js.gz", "GET",
       accept("gzip"), "gzip", true},
      {hashed, 200, "text/javascript", immutable, "assets/main-Ab_d-234.js.gz", "GET",
       accept("BR;q=0, gzip;q=0.5"), "gzip", true},
      {hashed, 200, "text/javascript", immutable, "assets/main-Ab_d-234.js.br", "GET",
       accept("*"), "br", true},
      {hashed, 200, "text/javascript", immutable, "assets/main-Ab_d-234.js.gz", "GET",
       accept("br;q=0.000, *;q=1"), "gzip", true},
      {hashed, 200, "text/javascript", immutable, "assets/main-Ab_d-234.js", "GET",
       accept("identity, *;q=0"), {}, true},
      // A file without twins is sent as it is, whatever the browser takes.
      {"/assets/app.js", 200, "text/javascript", std::nullopt, "assets/app.js", "GET", accept("gzip, br")},
      // Not bundle names: no hash in the name, or below a sub-folder.
      {"/assets/symbols/%E7%94%B5%E6%9C%BA.svg", 200, "image/svg+xml", std::nullopt,
       "assets/symbols/电机.svg", "GET", accept("br")},
      {"/assets/style.css", 200, "text/css", std::nullopt, "assets/style.css", "GET", accept("br")},
  };
  // The checks are EXPECTs, so one bad row does not hide the rest. The label is the target alone;
  // the rows for the hashed bundle share it and are told apart by the values printed.
  for (const auto& c : cases) {
    halvane::http::HeaderMap headers;
    for (const auto& [n, v] : c.headers) headers.add(n, v);
    const halvane::http::Request req(c.method, c.target, headers);
    const auto res = halvane::web::static_handler(halvane_test::fixture_console_assets, req);
    EXPECT_EQ(res.status(), c.status) << c.target;
    const auto type = res.headers().first("Content-Type");
    // Comparing optionals keeps a missing header apart from an empty one. The Vary check below
    // folds the two together.
    EXPECT_EQ(type ? std::optional<std::string>(*type) : std::nullopt, c.type) << c.target;
    const auto cache = res.headers().first("Cache-Control");
    EXPECT_EQ(cache ? std::optional<std::string>(*cache) : std::nullopt, c.cache) << c.target;
    // The empty name is settled before fixture() is called, because there it would name the
    // fixture folder itself.
    EXPECT_EQ(res.body_text(), c.body_file.empty() ? std::string() : fixture(c.body_file))
        << c.target;
    const auto encoding = res.headers().first("Content-Encoding");
    EXPECT_EQ(encoding ? std::optional<std::string>(*encoding) : std::nullopt, c.encoding)
        << c.target;
    EXPECT_EQ(res.headers().first("Vary").value_or(""), c.vary ? "Accept-Encoding" : "")
        << c.target;
    // With no validator in the reply a browser has nothing to send back in a conditional request,
    // in line with the row whose If-None-Match still gets a full 200.
    EXPECT_FALSE(res.headers().contains("ETag")) << c.target;
    EXPECT_FALSE(res.headers().contains("Last-Modified")) << c.target;
  }
}

TEST(StaticHandler, BodyIsAViewOfTheTable) {
  const halvane::http::Request req("GET", "/assets/app.js", {});
  const auto res = halvane::web::static_handler(halvane_test::fixture_console_assets, req);
  const auto* asset = halvane_test::fixture_console_assets.get("assets/app.js");
  ASSERT_NE(asset, nullptr);
  // Addresses are compared, not contents: a copy would have equal bytes and still fail. The table
  // must therefore outlive any response made from it.
  EXPECT_EQ(static_cast<const void*>(res.body_text().data()), asset->data.data());
}

TEST(StaticHandler, MissingIndexIsNotFound) {
  // Static storage lets the constexpr table refer to this array; the address of an ordinary local
  // is not a constant expression.
  static constexpr halvane::web::ConsoleAsset kOnly[] = {
      {"app.js", {}, {}, std::nullopt, std::nullopt}};
  constexpr halvane::web::AssetTable table{kOnly};
  // Both the page route and the root need index.html, and its absence must end in a 404. The entry
  // that does exist is still served, though it has no data.
  EXPECT_EQ(halvane::web::static_handler(table, {"GET", "/ai", {}}).status(), 404u);
  EXPECT_EQ(halvane::web::static_handler(table, {"GET", "/", {}}).status(), 404u);
  EXPECT_EQ(halvane::web::static_handler(table, {"GET", "/app.js", {}}).status(), 200u);
}

}  // namespace
