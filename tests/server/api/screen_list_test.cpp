// The screen list through the real router: summaries by id bytes, broken
// files left out with one warning, and the one failure, an unlistable folder.

#include <gtest/gtest.h>

#include <string>

#include "server/support/screen_api_fixture.hpp"
#include "server/logging/init.hpp"
#include "support/log_capture.hpp"

namespace {

using halvane_test::ScreenApi;

// Each test writes its project files through the fixture before start(), asks for GET /api/screens
// and compares the whole body with a string, so member order and spacing count as much as the
// values. What goes in is files alone; what comes out is the reply and, in one test, the captured
// log. With no screen written, the reply is a 200 with an empty array, not an error.
TEST(ScreenList, NoScreensFolderListsNothing) {
  ScreenApi api;
  api.start();
  const auto r = api.get("/api/screens");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"screens":[]})");
}

TEST(ScreenList, SummariesByIdWithoutBrokenFiles) {
  ScreenApi api;
  api.write_screen("b-line", ScreenApi::screen_json("b-line"));
  api.write_screen("a-line", ScreenApi::screen_json("a-line", "web"));
  // point_count 4 is 1 from u1, 2 from u2 and 1 from the link: link points count, and the id p,
  // used by both units, counts twice.
  api.write_screen("a2", R"({"id":"a2","title":"二号","subtitle":"副","archetype":"bulk",)"
                         R"("canvas":{"theme":"light"},"units":[)"
                         R"({"id":"u1","name":"x","points":[{"id":"p","label":"P"}]},)"
                         R"({"id":"u2","name":"y","points":[{"id":"p","label":"P"},)"
                         R"({"id":"q","label":"Q"}]}],)"
                         R"("links":[{"from":"u1","to":"u2","points":[{"id":"f","label":"F"}]}]})");
  api.write_screen("broken", "{\"id\":");
  // A folder without screen.json is passed over silently, so it must not add a second warning.
  std::filesystem::create_directories(api.dir.data_dir() / "project/screens/no-file");
  api.start();
  halvane_test::LogCapture log(halvane::logging::logger("halvane::project"));
  const auto r = api.get("/api/screens");
  EXPECT_EQ(r.status, 200u);
  // The order is by bytes, not by writing order: '-' is 0x2D and '2' is 0x32, which puts a-line
  // before a2.
  EXPECT_EQ(r.body, R"({"screens":[)"
                    R"({"id":"a-line","title":"画面 a-line","subtitle":"","archetype":"web",)"
                    R"("unit_count":0,"point_count":0,"theme":"dark"},)"
                    R"({"id":"a2","title":"二号","subtitle":"副","archetype":"bulk",)"
                    R"("unit_count":2,"point_count":4,"theme":"light"},)"
                    R"({"id":"b-line","title":"画面 b-line","subtitle":"","archetype":"process",)"
                    R"("unit_count":0,"point_count":0,"theme":"dark"}]})");
  const auto warnings = log.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("project/screens/broken/screen.json"), std::string::npos)
      << warnings[0];
}

TEST(ScreenList, UnlistableFolderAnswersItsOutermostMessage) {
  ScreenApi api;
  // A regular file takes the folder's place, so listing fails whatever rights the test runs with.
  const auto folder = api.dir.write("data/project/screens", "not a folder");
  api.start();
  const auto r = api.get("/api/screens");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "{\"error\":\"读取工程画面目录失败：" + folder.string() + "\"}");
}

}  // namespace
