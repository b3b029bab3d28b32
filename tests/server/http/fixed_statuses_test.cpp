// The table of fixed statuses against the routes and the source: every row
// names a route that exists and a literal call that answers it, and every
// literal status given to error_reply in the server is a row.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "server/routes/route_table.hpp"
#include "server/http/fixed_statuses.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::routes::RouteRow;
using halvane::http::FixedStatus;
using halvane::http::kFixedStatuses;

const fs::path kServerDir = fs::path(HALVANE_TESTS_DIR) / ".." / "src" / "server";

std::vector<RouteRow> all_routes() {
  std::vector<RouteRow> out;
  std::ranges::copy(halvane::routes::route_table(), std::back_inserter(out));
  std::ranges::copy(halvane::routes::mcp_route_table(), std::back_inserter(out));
  return out;
}

TEST(FixedStatuses, EveryRowNamesARouteThatExists) {
  const std::vector<RouteRow> routes = all_routes();
  for (const FixedStatus& row : kFixedStatuses) {
    SCOPED_TRACE(std::string(row.pattern) + " " + std::to_string(row.status));
    EXPECT_FALSE(row.reason.empty());
    EXPECT_TRUE(fs::is_regular_file(kServerDir / row.source)) << row.source;
    // The placeholder's row stands for the routes that have no handler yet,
    // which may be none.
    if (row.pattern.empty()) continue;
    EXPECT_TRUE(std::ranges::any_of(routes, [&](const RouteRow& r) {
      return r.method == row.method && r.pattern == row.pattern && r.fn != nullptr;
    }));
  }
}

// (file below src/server, status) of every `error_reply(<digits>` in the tree.
std::set<std::pair<std::string, unsigned>> literal_statuses() {
  static const std::regex kCall(R"(error_reply\(\s*([0-9]+))");
  std::set<std::pair<std::string, unsigned>> out;
  for (const auto& entry : fs::recursive_directory_iterator(kServerDir)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp"))
      continue;
    const std::string relative = fs::relative(path, kServerDir).generic_string();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator it(source.begin(), source.end(), kCall), end; it != end; ++it)
      out.emplace(relative, static_cast<unsigned>(std::stoul((*it)[1].str())));
  }
  return out;
}

TEST(FixedStatuses, EveryLiteralStatusInTheServerIsARowAndEveryRowIsAnswered) {
  ASSERT_TRUE(fs::is_directory(kServerDir)) << kServerDir;
  const auto found = literal_statuses();
  std::set<std::pair<std::string, unsigned>> rows;
  for (const FixedStatus& row : kFixedStatuses) rows.emplace(row.source, row.status);
  for (const auto& [file, status] : found)
    EXPECT_TRUE(rows.contains({file, status}))
        << file << " answers " << status << " literally; answer by the error's kind or add a row";
  for (const auto& [file, status] : rows)
    EXPECT_TRUE(found.contains({file, status})) << "no literal " << status << " left in " << file;
}

}  // namespace
