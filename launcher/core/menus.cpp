/*
 * Builds the menu bar and the status menu as plain lists for a shell to render. Each entry pairs a
 * title with an action, so the shell carries out the action and nothing is executed here. The
 * lists are made anew on each call and share no state.
 */
#include "launcher/core/menus.hpp"

namespace quarn_launcher {
namespace {

using A = MenuAction;

// The two flags are shift, then control: redo passes one `true` for shift, full screen passes
// `false, true` for control alone.
MenuItem item(std::string title, A action, std::string key = {}, bool shift = false,
              bool control = false) {
  return MenuItem{std::move(title), action, std::move(key), shift, control, true};
}

// A default item has an empty title, which is what marks a separator.
MenuItem separator() { return MenuItem{}; }

}  // namespace

std::vector<Menu> main_menu() {
  return {
      {"Halvane",
       {item("关于 Halvane", A::about), separator(), item("AI 助手…", A::open_ai),
        item("系统设置…", A::open_settings, ","), item("打开数据目录 (~/.halvane)", A::open_data_dir),
        separator(), item("隐藏 Halvane", A::hide_app, "h"), separator(),
        item("退出 Halvane", A::quit, "q")}},
      {"编辑",
       {item("撤销", A::undo, "z"), item("重做", A::redo, "Z", true), separator(),
        item("剪切", A::cut, "x"), item("复制", A::copy, "c"), item("粘贴", A::paste, "v"),
        item("全选", A::select_all, "a")}},
      {"视图",
       {item("刷新当前画面", A::reload, "r"), item("实际大小", A::zoom_reset, "0"),
        item("放大", A::zoom_in, "+"), item("缩小", A::zoom_out, "-"), separator(),
        item("在系统浏览器中打开", A::open_in_browser, "O", true), separator(),
        item("进入/退出全屏", A::toggle_full_screen, "f", false, true)}},
      {"窗口",
       {item("显示主窗口", A::show_main_window, "1"), item("最小化", A::minimize, "m"),
        item("关闭窗口（后台继续采集）", A::close_window, "w")}},
  };
}

// The text is fixed at the time of the call, so a shell must ask again after the status changes.
// An empty status would read as a separator.
std::vector<MenuItem> status_menu(const std::string& status) {
  MenuItem line = item(status, A::none);
  line.enabled = false;
  return {line,
          separator(),
          item("显示主窗口", A::show_main_window),
          item("打开 AI 助手", A::open_ai),
          item("打开系统设置", A::open_settings),
          item("在浏览器中打开", A::open_in_browser),
          item("复制 MCP 接入地址", A::copy_mcp),
          item("打开数据目录 (~/.halvane)", A::open_data_dir),
          separator(),
          item("重启后台服务", A::restart_server),
          item("退出 Halvane", A::quit)};
}

}  // namespace quarn_launcher
