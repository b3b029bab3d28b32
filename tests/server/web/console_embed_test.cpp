// The console the program embeds: its page and the script the page loads are
// in the table (compressed beside it), and every page route answers the same
// uncached index.html.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "server/http/request.hpp"
#include "server/web/console_assets.hpp"
#include "server/web/static_handler.hpp"

namespace {

using halvane::web::ConsoleAssets;

// Looks assets up in the embedded table and requests the same paths from the static handler, then
// compares bodies and headers. The page leads to the rest: its text names the module script, which
// is looked up in turn and requested both plain and with gzip accepted. Page and script differ in
// caching: the page is sent uncached, the script as immutable.
std::string_view text_of(const halvane::web::ConsoleAsset& a) {
  return {reinterpret_cast<const char*>(a.data.data()), a.data.size()};
}

TEST(ConsoleEmbed, PageRoutesServeTheSameUncachedIndex) {
  const auto* index = ConsoleAssets::get("index.html");
  ASSERT_NE(index, nullptr);
  // The last three name no file of their own; they are pages of the console and get the index as
  // their body.
  for (const char* target : {"/", "/screens/x", "/ai", "/settings"}) {
    const auto res = halvane::web::static_handler(halvane::http::Request("GET", target, {}));
    EXPECT_EQ(res.status(), 200u) << target;
    EXPECT_EQ(res.body_text(), text_of(*index)) << target;
    EXPECT_EQ(res.headers().first("Content-Type").value_or(""), halvane::web::kHtmlType) << target;
    EXPECT_EQ(res.headers().first("Cache-Control").value_or(""), halvane::web::kNoCache) << target;
  }
}

TEST(ConsoleEmbed, TableHoldsTheScriptTheIndexLoads) {
  if (!HALVANE_CONSOLE_BUILT) {
    GTEST_SKIP() << "built without Node: the placeholder page is embedded";
  }
  const auto* index = ConsoleAssets::get("index.html");
  ASSERT_NE(index, nullptr);
  // A named copy, because the match results point into this string and are read after the search.
  const std::string page(text_of(*index));
  std::smatch m;
  // Expects `type` before `src` in the tag. The capture leaves out the leading slash, since table
  // paths have none; the requests below put it back.
  const std::regex module_script(R"re(<script[^>]*type="module"[^>]*src="/([^"]+\.js)")re");
  ASSERT_TRUE(std::regex_search(page, m, module_script)) << page;
  const std::string script = m[1];
  EXPECT_TRUE(script.starts_with("assets/")) << script;
  const auto* asset = ConsoleAssets::get(script);
  ASSERT_NE(asset, nullptr) << script;
  EXPECT_GT(asset->data.size(), 1000u);

  const auto res = halvane::web::static_handler(halvane::http::Request("GET", "/" + script, {}));
  EXPECT_EQ(res.status(), 200u);
  EXPECT_EQ(res.headers().first("Content-Type").value_or(""), "text/javascript");
  EXPECT_EQ(res.headers().first("Cache-Control").value_or(""), halvane::web::kImmutable);

  // The build compressed it: a browser that takes gzip gets far fewer bytes.
  halvane::http::HeaderMap gzip;
  gzip.add("Accept-Encoding", "gzip");
  const auto packed =
      halvane::web::static_handler(halvane::http::Request("GET", "/" + script, gzip));
  EXPECT_EQ(packed.headers().first("Content-Encoding").value_or(""), "gzip");
  // The packed body must be under half the plain size: a script of 10,000 bytes has to arrive in
  // fewer than 5,000.
  EXPECT_LT(packed.body_text().size() * 2, asset->data.size());
}

}  // namespace
