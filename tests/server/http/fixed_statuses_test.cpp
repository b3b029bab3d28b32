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

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every C++ source below src/server, by its path relative to it.
std::vector<std::pair<std::string, std::string>> server_sources() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::recursive_directory_iterator(kServerDir)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp"))
      continue;
    out.emplace_back(fs::relative(path, kServerDir).generic_string(), file_text(path));
  }
  return out;
}

// Every call whose first argument is a literal 4xx or 5xx status, a
// duration excepted: error_reply(502, …), Response(404), plain_error(408, …).
const std::regex kLiteralStatus(R"(\b(\w+)\(\s*([45][0-9]{2})\b)");

bool is_duration(const std::string& callee) {
  return callee == "milliseconds" || callee == "seconds" || callee == "microseconds";
}

// (file below src/server, status) of every literal status call in the tree.
std::set<std::pair<std::string, unsigned>> literal_statuses() {
  std::set<std::pair<std::string, unsigned>> out;
  for (const auto& [relative, source] : server_sources())
    for (std::sregex_iterator it(source.begin(), source.end(), kLiteralStatus), end; it != end;
         ++it)
      if (!is_duration((*it)[1].str()))
        out.emplace(relative, static_cast<unsigned>(std::stoul((*it)[2].str())));
  return out;
}

TEST(FixedStatuses, TheScanFindsEveryFormOfLiteralStatus) {
  struct Row {
    const char* label;
    std::string source;
    std::vector<unsigned> found;
  };
  const Row rows[] = {
      {"error reply", "co_return http::error_reply(502, text);", {502}},
      {"bare response", "return http::Response(404);", {404}},
      {"status on the next line", "Response::json(\n        400, body)", {400}},
      {"any helper", "failure_reply(500, error, key); plain_error(431, t)", {500, 431}},
      {"a duration is not a status", "std::chrono::milliseconds(500)", {}},
      {"a success is not a refusal", "Response::json(200, body)", {}},
      {"a longer number is not a status", "reserve(4000)", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::vector<unsigned> found;
    for (std::sregex_iterator it(r.source.begin(), r.source.end(), kLiteralStatus), end;
         it != end; ++it)
      if (!is_duration((*it)[1].str())) found.push_back(std::stoul((*it)[2].str()));
    EXPECT_EQ(found, r.found);
  }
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

// A handler (or the change it calls) keeps the kind of a failure it got from
// below: the same text under a new kind (`Error(ErrorKind::x, got.error().joined())`,
// `.context(ErrorKind::x, got.error().message())`, a kind-swapping helper)
// chooses the status again above the place that knows what failed. A new
// message of the handler's own words may carry its own kind.
const std::regex kReKind(
    R"((\b(Error|fail)\(\s*(quarn_core::)?ErrorKind::\w+\s*,\s*[\w.>()*-]*?\.error\(\)\.(message|joined)\(\)\s*\)))"
    R"(|(\.context\(\s*(quarn_core::)?ErrorKind::\w+\s*,\s*[\w.>()*-]*?\.error\(\)\.(message|joined)\(\)\s*\)))"
    R"(|(\bwith_kind\())");

// The layers that answer requests: the handlers and the changes they call
// (of the project and of the settings files).
// Modules below them (update, push, backup, ...) make their kinds from
// platform and decoder failures, which carry none.
bool answers_requests(const std::string& relative) {
  const std::string top = relative.substr(0, relative.find('/'));
  return top == "api" || top == "channels" || top == "changes" || top == "settings_changes" ||
         top == "plans" || top.ends_with("_api");
}

std::vector<std::string> re_kinds(const std::string& source) {
  std::vector<std::string> out;
  for (std::sregex_iterator it(source.begin(), source.end(), kReKind), end; it != end; ++it)
    out.push_back((*it)[0].str());
  return out;
}

TEST(FixedStatuses, TheReKindScanTellsANewKindFromAKeptOne) {
  struct Row {
    const char* label;
    std::string source;
    bool re_kinds;
  };
  const Row rows[] = {
      {"a new kind over a lower error", "Error(ErrorKind::invalid_input, done.error().message())",
       true},
      {"qualified, through fail",
       "quarn_core::fail(quarn_core::ErrorKind::internal, s.error().joined());", true},
      {"a context with a kind over the same text",
       "made.error().context(quarn_core::ErrorKind::internal, made.error().joined())", true},
      {"through a pointer", "Error(ErrorKind::internal, (*got).error().joined())", true},
      {"a kind-swapping helper", "with_kind(deleted.error(), ErrorKind::invalid_input)", true},
      {"the handler's own words", "fail(ErrorKind::invalid_input, fmt::format(\"改名失败：{}\", d.error().message()))",
       false},
      {"the lower kind kept", "Error(got.error().kind(), got.error().joined())", false},
      {"flattened", "return http::error_reply(saved.error().flattened());", false},
      {"a context without a kind", "std::move(r.error()).context(\"outer\")", false},
      {"a kind made here", "fail(ErrorKind::not_found, fmt::format(\"没有「{}」\", id));", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(!re_kinds(r.source).empty(), r.re_kinds);
  }
}

TEST(FixedStatuses, NoServerCodeGivesALowerErrorANewKind) {
  for (const auto& [relative, source] : server_sources()) {
    if (!answers_requests(relative)) continue;
    for (const std::string& hit : re_kinds(source))
      ADD_FAILURE() << relative << " gives an error from below a new kind: " << hit
                    << "\n  keep its kind, set the kind where it is made, or answer a fixed status";
  }
}

}  // namespace
