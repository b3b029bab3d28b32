/*
 * Checks the launcher's decision functions by value, from window geometry and zoom to navigation,
 * origins, bridge messages, stored frames and menus. Many cases sit in tables of input and
 * expected answer, run in one loop that prints the failing input. The Bridge fixture turns JSON
 * text into a parsed body and hands it to accept_bridge_message with a source that passes, so a
 * test changes just the part it examines. Only the frame test touches the disk, inside a temporary
 * directory.
 */
#include "launcher/core/decisions.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "launcher/core/files.hpp"
#include "launcher/core/menus.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quarn_launcher;

// The main frame is the area less 40 on each side, held between 1080x720 and 1440x900, then
// centred. The area's own origin is added, so a screen that starts at (100, 30) moves the frame by
// the same amount.
TEST(WindowGeometry, MainAndPluginFramesAndTheCascade) {
  struct Case {
    Rect area;
    Rect main;
  };
  // Row two hits the upper limit: 2560x1440 would allow more, so the size is 1440x900 and x =
  // (2560 - 1440) / 2 = 560. Row three hits the lower one: x = (1024 - 1080) / 2 = -28, a negative
  // offset that must survive.
  const Case cases[] = {
      {{0, 0, 1280, 800}, {40, 40, 1200, 720}},
      {{0, 0, 2560, 1440}, {560, 270, 1440, 900}},
      // Larger than the screen, still centred on it.
      {{0, 0, 1024, 700}, {-28, -10, 1080, 720}},
      {{100, 30, 1280, 800}, {140, 70, 1200, 720}},
  };
  for (const auto& c : cases) EXPECT_EQ(main_window_frame(c.area), c.main);
  // Plugin windows stop growing at 1100x760, giving x = (1920 - 1100) / 2 = 410. On the small
  // screen a margin of 30 on each side decides instead: 1024 - 60 = 964.
  EXPECT_EQ(plugin_window_frame({0, 0, 1920, 1080}), (Rect{410, 160, 1100, 760}));
  EXPECT_EQ(plugin_window_frame({0, 0, 1024, 700}), (Rect{30, 30, 964, 640}));
  // Each open window shifts the next by 28, and the count is capped at 8, so 30 windows give the
  // same 8 * 28 = 224 as eight do.
  EXPECT_EQ(cascade_shift(0), 0);
  EXPECT_EQ(cascade_shift(2), 56);
  EXPECT_EQ(cascade_shift(8), 224);
  EXPECT_EQ(cascade_shift(30), 224);
}

// The state is an int and the level is derived from it, which is why the doubles can be compared
// exactly. Adding a fraction thirty times could drift past a limit or stop just short of it.
TEST(Zoom, StepsLandExactlyOnTheLimits) {
  int zoom = kZoomReset;
  for (int i = 0; i < 30; ++i) zoom = zoom_in(zoom);
  EXPECT_EQ(zoom_level(zoom), 2.0);
  // Starts from the upper limit, so thirty steps must cover the whole range and then hold at the
  // lower end.
  for (int i = 0; i < 30; ++i) zoom = zoom_out(zoom);
  EXPECT_EQ(zoom_level(zoom), 0.6);
  EXPECT_EQ(zoom_level(kZoomReset), 1.0);
}

// The listen host is passed without a port, so it matches by host alone, as the loopback names do.
TEST(MainNavigation, StaysForThisComputerAndTheListenHost) {
  using T = NavigationType;
  using D = NavigationDecision;
  struct Case {
    const char* url;
    T type;
    bool download;
    D expected;
  };
  // The two example.com rows with the same address differ only in type: a clicked link goes to the
  // browser, while other navigation is allowed to load. In the last row the download flag wins
  // over the rule that would send a clicked foreign link to the browser.
  const Case cases[] = {
      {"http://localhost:5173/x", T::link_clicked, false, D::allow},
      {"http://127.0.0.1:9/", T::link_clicked, false, D::allow},
      {"http://192.168.1.5:8620/ai", T::link_clicked, false, D::allow},
      {"https://example.com/", T::link_clicked, false, D::open_in_browser},
      {"https://example.com/", T::other, false, D::allow},
      {"http://192.168.1.6/", T::link_clicked, false, D::open_in_browser},
      {"about:blank", T::link_clicked, false, D::allow},
      {"data:text/html,x", T::link_clicked, false, D::allow},
      {"https://example.com/file.csv", T::link_clicked, true, D::download},
  };
  for (const auto& c : cases)
    EXPECT_EQ(main_navigation(c.url, c.type, c.download, "192.168.1.5"), c.expected) << c.url;
}

// The first argument tells whether the view can show the type. If it can, only an attachment
// disposition forces a download, with or without parameters after the word and in whatever case.
TEST(Responses, AttachmentInAnyCaseOrAnUnshownTypeDownloads) {
  EXPECT_FALSE(response_downloads(true, ""));
  EXPECT_FALSE(response_downloads(true, "inline"));
  EXPECT_TRUE(response_downloads(true, "ATTACHMENT; filename=\"t.csv\""));
  EXPECT_TRUE(response_downloads(true, "Attachment"));
  // With a type that can't be shown, the empty disposition no longer matters.
  EXPECT_TRUE(response_downloads(false, ""));
  // An empty suggestion needs a fallback, since a file can't be saved without a name.
  EXPECT_EQ(download_name(""), "export.csv");
  EXPECT_EQ(download_name("tags.xlsx"), "tags.xlsx");
}

TEST(Origins, SameOriginAndThePluginAllowList) {
  EXPECT_TRUE(same_origin("http://127.0.0.1:8620/a", "http://127.0.0.1:8620/b?c"));
  EXPECT_TRUE(same_origin("http://host/a", "http://HOST:80/"));
  EXPECT_TRUE(same_origin("https://host/", "https://host:443/x"));
  EXPECT_FALSE(same_origin("http://host/", "https://host/"));
  EXPECT_FALSE(same_origin("http://127.0.0.1:8620/", "http://127.0.0.1:9000/"));
  // An address without a usable origin matches nothing, not even itself, as the about:blank pair
  // shows. Comparing the raw strings first would break this.
  EXPECT_FALSE(same_origin("not a url", "http://host/"));
  EXPECT_FALSE(same_origin("about:blank", "about:blank"));

  // The base is a LAN address on purpose: loopback rows then pass through their own rule and not
  // because they equal the base.
  const char* base = "http://192.168.1.5:8620";
  struct Case {
    const char* url;
    bool allowed;
  };
  // Loopback hosts pass on any port, while the LAN host needs the base's port too: 8620 passes,
  // 9000 doesn't. Loopback gives no exemption from the other checks, so https or a user name or
  // password still refuses it.
  const Case cases[] = {
      {"http://127.0.0.1:8620/plugin-window.html?id=report", true},
      {"http://localhost:5173/", true},
      {"http://[::1]:3000/", true},
      {"http://192.168.1.5:8620/p", true},
      {"http://192.168.1.5:9000/p", false},
      {"http://192.168.1.7/", false},
      {"https://127.0.0.1:8620/", false},
      {"http://user@127.0.0.1:8620/", false},
      {"http://:pw@127.0.0.1:8620/", false},
      {"file:///etc/passwd", false},
      {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_plugin_url(c.url, base), c.allowed) << c.url;
}

// The first call meets every condition for leaving. The next ones each change one input, so a
// failure points to the condition that was lost.
TEST(PluginNavigation, OnlyAFollowedTopLinkAcrossOriginsLeaves) {
  using T = NavigationType;
  const char* shown = "http://127.0.0.1:8620/plugin-window.html";
  EXPECT_TRUE(plugin_link_opens_browser("https://example.com/", true, shown, T::link_clicked));
  EXPECT_FALSE(plugin_link_opens_browser("https://example.com/", true, shown, T::other));
  EXPECT_FALSE(plugin_link_opens_browser("https://example.com/", false, shown, T::link_clicked));
  EXPECT_FALSE(plugin_link_opens_browser("http://127.0.0.1:8620/x", true, shown, T::link_clicked));
  // With no page shown yet there is no origin to compare, so the link stays in the view.
  EXPECT_FALSE(plugin_link_opens_browser("https://example.com/", true, "", T::link_clicked));
  // A foreign address is not enough; mailto isn't http or https and is not handed over.
  EXPECT_FALSE(plugin_link_opens_browser("mailto:a@b.c", true, shown, T::link_clicked));
}

TEST(NewWindows, OnlyHttpAndHttpsReachTheBrowser) {
  EXPECT_EQ(new_window_target("http://example.invalid/x"), "http://example.invalid/x");
  // The target comes back in normalised form, here with the root path added, so callers shouldn't
  // expect the exact input text.
  EXPECT_EQ(new_window_target("https://example.com"), "https://example.com/");
  // A refused address gives an empty optional, not an empty string.
  for (const char* dropped : {"file:///etc/passwd", "smb://server/share", "vscode://x", "javascript:1", ""})
    EXPECT_FALSE(new_window_target(dropped).has_value()) << dropped;
}

// Feeds bridge messages through the real JSON reader, so the tests exercise the same value types a
// page would produce.
class Bridge : public ::testing::Test {
 protected:
  // The source holds whether it is the main view, whether it is the top frame, and the page's
  // address. The defaults satisfy every check, so a refusal is due to what the test altered.
  std::optional<BridgeRequest> accept(const std::string& body_json,
                                      BridgeSource source = {true, true, "http://127.0.0.1:8620/"},
                                      std::string_view name = kBridgeName) {
    auto body = quarn_core::json::parse(body_json);
    EXPECT_TRUE(body.has_value()) << body_json;
    return accept_bridge_message(name, source, *body, "http://127.0.0.1:8620");
  }
  // The arguments are pasted in as raw JSON, so callers supply their own quotes. That is what lets
  // a test send the number 12 as a key.
  static std::string message(const std::string& key, const std::string& url, const std::string& title) {
    return "{\"key\":" + key + ",\"url\":" + url + ",\"title\":" + title + "}";
  }
};

TEST_F(Bridge, AcceptsTheConsolesMessage) {
  const auto request = accept(message("\"plugin.report-1\"",
                                      "\"http://127.0.0.1:8620/plugin-window.html?id=report\"",
                                      "\"报表\""));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(*request, (BridgeRequest{"plugin.report-1",
                                     "http://127.0.0.1:8620/plugin-window.html?id=report", "报表"}));
  // The key becomes part of the name under which the window's frame is stored, so changing the
  // prefix would lose saved positions.
  EXPECT_EQ(plugin_frame_name(request->key), "HalvanePlugin.plugin.report-1");
}

TEST_F(Bridge, RefusesWhatFailsACheck) {
  const std::string url = "\"http://127.0.0.1:8620/p\"";
  // Length and characters are checked separately: 81 valid letters fail by length alone, and "a b"
  // by its space alone.
  const struct {
    const char* why;
    std::string body;
  } bodies[] = {
      {"not an object", "[1,2]"},
      {"no url", "{\"key\":\"a\"}"},
      {"numeric key", message("12", url, "\"t\"")},
      {"empty key", message("\"\"", url, "\"t\"")},
      {"81 characters", message("\"" + std::string(81, 'k') + "\"", url, "\"t\"")},
      {"a space", message("\"a b\"", url, "\"t\"")},
      {"a slash", message("\"a/b\"", url, "\"t\"")},
      {"https", message("\"a\"", "\"https://127.0.0.1:8620/p\"", "\"t\"")},
      {"another origin", message("\"a\"", "\"http://10.0.0.1:8620/p\"", "\"t\"")},
      {"user info", message("\"a\"", "\"http://u:p@127.0.0.1:8620/p\"", "\"t\"")},
      {"another scheme", message("\"a\"", "\"file:///etc/passwd\"", "\"t\"")},
  };
  for (const auto& b : bodies) EXPECT_FALSE(accept(b.body).has_value()) << b.why;
  // Accepting this message first proves that the refusals below come from the changed source or
  // name and not from the body.
  const std::string good = message("\"a\"", url, "\"t\"");
  ASSERT_TRUE(accept(good).has_value());
  EXPECT_FALSE(accept(good, {true, true, "http://127.0.0.1:9000/"}).has_value()) << "page of another origin";
  EXPECT_FALSE(accept(good, {true, false, "http://127.0.0.1:8620/"}).has_value()) << "sub-frame";
  EXPECT_FALSE(accept(good, {false, true, "http://127.0.0.1:8620/"}).has_value()) << "plugin view";
  EXPECT_FALSE(accept(good, {true, true, "http://127.0.0.1:8620/"}, "other").has_value()) << "name";
}

// A key that is too long is refused, but a title that is too long is shortened, because the key
// identifies a window and the title is only shown.
TEST_F(Bridge, KeyLimitsAndTitleCut) {
  const std::string url = "\"http://127.0.0.1:8620/p\"";
  EXPECT_TRUE(accept(message("\"" + std::string(80, 'k') + "\"", url, "\"t\"")).has_value());
  const auto long_title = accept(message("\"a\"", url, "\"" + std::string(100, 'x') + "\""));
  ASSERT_TRUE(long_title.has_value());
  EXPECT_EQ(long_title->title, std::string(80, 'x'));
  // Characters outside the BMP count two units; the cut never splits one.
  std::string wide;
  // 41 characters of two units make 82, two over the limit of 80. The cut leaves 40 characters,
  // which are 40 * 4 = 160 bytes in UTF-8, so neither bytes nor code points can serve as the
  // count.
  for (int i = 0; i < 41; ++i) wide += "\xF0\x9F\x93\x88";
  const auto cut = accept(message("\"a\"", url, "\"" + wide + "\""));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->title, wide.substr(0, 40 * 4));
  // A title of the wrong type doesn't refuse the message as a numeric key does. It becomes empty,
  // and the window title then falls back to the default.
  const auto numeric = accept(message("\"a\"", url, "42"));
  ASSERT_TRUE(numeric.has_value());
  EXPECT_EQ(numeric->title, "");
  EXPECT_EQ(plugin_window_title(numeric->title), "插件");
}

TEST(FocusPlanRule, ReloadsOnlyAcrossOriginsAndKeepsAnEmptyTitle) {
  // Only the query differs from the shown page, so the existing page is kept and not loaded again.
  // The empty title yields no title at all, leaving the window's present one.
  const BridgeRequest same{"k", "http://127.0.0.1:8620/p?id=2", ""};
  EXPECT_FALSE(plan_focus("http://127.0.0.1:8620/p?id=1", same).load);
  EXPECT_FALSE(plan_focus("http://127.0.0.1:8620/p?id=1", same).title.has_value());
  // The port differs, hence another origin and a load.
  const BridgeRequest moved{"k", "http://127.0.0.1:9000/p", "新"};
  EXPECT_TRUE(plan_focus("http://127.0.0.1:8620/p", moved).load);
  EXPECT_EQ(plan_focus("http://127.0.0.1:8620/p", moved).title, "新");
  // Without a known current address nothing can be compared, so the page is loaded.
  EXPECT_TRUE(plan_focus(std::nullopt, same).load);
}

TEST(Frames, StoredPerNameAndReadBack) {
  halvane_test::TempDir tmp;
  // With no configuration folder given, the path falls back to .config under the home folder; a
  // given folder replaces that part, as the second check shows.
  const auto path = frame_store_path(std::nullopt, tmp.home().string());
  EXPECT_EQ(path, tmp.home() / ".config" / "halvane" / "windows.ini");
  EXPECT_EQ(frame_store_path("/x/conf", "/home/u"), "/x/conf/halvane/windows.ini");
  {
    FrameStore store(system_files(), path);
    EXPECT_FALSE(store.get(kMainFrameName).has_value());
    store.put(kMainFrameName, {10, 20, 1200, 720});
    store.put(plugin_frame_name("plugin.report-1"), {-5, 7, 600, 400});
  }
  // A second store on the same path has to get its values from the file. The negative x must
  // survive the round trip, since a window may lie partly off the screen.
  FrameStore again(system_files(), path);
  EXPECT_EQ(again.get(kMainFrameName), (Rect{10, 20, 1200, 720}));
  EXPECT_EQ(again.get("HalvanePlugin.plugin.report-1"), (Rect{-5, 7, 600, 400}));
  // Section A has two numbers where four are needed. It reads as absent and doesn't spoil section
  // B after it.
  tmp.write("home/.config/halvane/windows.ini", "[A]\nframe=1,2\n[B]\nframe=1,2,3,4\n");
  FrameStore damaged(system_files(), path);
  EXPECT_FALSE(damaged.get("A").has_value());
  EXPECT_EQ(damaged.get("B"), (Rect{1, 2, 3, 4}));
}

TEST(Menus, TheKeysAShellBindsAndTheStatusLine) {
  const auto menus = main_menu();
  ASSERT_EQ(menus.size(), 4u);
  // Returns a pointer into menus, so it is valid only while that list lives. A missing action
  // gives a null pointer, which the first assertion rules out for quit.
  const auto find = [&](MenuAction action) -> const MenuItem* {
    for (const auto& menu : menus)
      for (const auto& item : menu.items)
        if (item.action == action) return &item;
    return nullptr;
  };
  ASSERT_NE(find(MenuAction::quit), nullptr);
  EXPECT_EQ(find(MenuAction::quit)->title, "退出 Halvane");
  EXPECT_EQ(find(MenuAction::quit)->key, "q");
  EXPECT_EQ(find(MenuAction::close_window)->title, "关闭窗口（后台继续采集）");
  EXPECT_EQ(find(MenuAction::close_window)->key, "w");
  EXPECT_TRUE(find(MenuAction::open_in_browser)->shift);
  EXPECT_TRUE(find(MenuAction::toggle_full_screen)->control);
  const auto status = status_menu("状态：正在启动服务…");
  ASSERT_FALSE(status.empty());
  // The status text is itself the first item, disabled so that it can be read but not chosen.
  EXPECT_EQ(status.front().title, "状态：正在启动服务…");
  EXPECT_FALSE(status.front().enabled);
  for (const auto& item : status) EXPECT_TRUE(item.key.empty()) << item.title;
  EXPECT_EQ(status.back().action, MenuAction::quit);
}

}  // namespace
