// Every page `quarn open` lists lands on a route of the console's router, not
// on its catch-all "page missing" view.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client/run_client.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kRouter = fs::path(HALVANE_TESTS_DIR) / ".." / "web" / "src" / "router.ts";

std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::string part;
  for (char c : path) {
    if (c == '/') {
      if (!part.empty()) out.push_back(std::move(part));
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) out.push_back(std::move(part));
  return out;
}

// The router's paths but its catch-all (a parameter matching anything).
std::vector<std::string> console_routes() {
  std::ifstream in(kRouter);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  static const std::regex kPath(R"(path:\s*'([^']*)')");
  std::vector<std::string> out;
  for (std::sregex_iterator it(source.begin(), source.end(), kPath), end; it != end; ++it) {
    const std::string path = (*it)[1].str();
    if (path.find('(') == std::string::npos) out.push_back(path);
  }
  return out;
}

// A route matches a path segment by segment, ":name" standing for one segment.
bool matches(std::string_view route, std::string_view path) {
  const auto want = segments(route);
  const auto got = segments(path);
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (!want[i].starts_with(':') && want[i] != got[i]) return false;
  return true;
}

bool has_route(const std::vector<std::string>& routes, std::string_view path) {
  for (const std::string& route : routes)
    if (matches(route, path)) return true;
  return false;
}

TEST(ConsolePages, TheMatcherTellsAPageFromAMissingOne) {
  const std::vector<std::string> routes = {"/", "/screens/:id", "/tags"};
  struct Row {
    const char* path;
    bool found;
  };
  const Row rows[] = {
      {"/", true},         {"/tags", true},        {"/tags/", true},  {"/screens/p1", true},
      {"/screens", false}, {"/screens/a/b", false}, {"/tag", false},
  };
  for (const Row& r : rows) EXPECT_EQ(has_route(routes, r.path), r.found) << r.path;
}

TEST(ConsolePages, EveryListedPageOpensARouteTheConsoleHas) {
  const std::vector<std::string> routes = console_routes();
  ASSERT_GT(routes.size(), 5u) << kRouter;
  std::vector<std::string> opened;
  for (const auto& page : quarn_client::console_pages()) {
    opened.emplace_back(page.path);
    // The screens page also opens one screen by its id.
    if (page.path == "/screens") opened.push_back("/screens/p1");
  }
  ASSERT_FALSE(opened.empty());
  for (const std::string& path : opened)
    EXPECT_TRUE(has_route(routes, path)) << path << " falls to the console's missing page";
}

}  // namespace
