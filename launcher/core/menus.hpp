#pragma once
// Both menus as data: what a shell renders, in order. Key equivalents are
// given as the Command key takes them; a shell maps Command to its own
// primary modifier.

#include <string>
#include <vector>

namespace quarn_launcher {

enum class MenuAction {
  none,  // the status line
  about,
  open_ai,
  open_settings,
  open_data_dir,
  hide_app,
  quit,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  reload,
  zoom_reset,
  zoom_in,
  zoom_out,
  open_in_browser,
  toggle_full_screen,
  show_main_window,
  minimize,
  close_window,
  copy_mcp,
  restart_server,
};

struct MenuItem {
  std::string title;  // empty for a separator
  MenuAction action = MenuAction::none;
  std::string key;  // the key equivalent; empty for none
  bool shift = false;
  bool control = false;
  bool enabled = true;
  [[nodiscard]] bool separator() const { return title.empty(); }
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// The application, edit, view and window menus.
[[nodiscard]] std::vector<Menu> main_menu();
// The status item's menu, its first, disabled item the status line.
[[nodiscard]] std::vector<MenuItem> status_menu(const std::string& status);

// The console's routes the menus open, and what is copied for assistants.
inline constexpr const char* kAiRoute = "/ai";
inline constexpr const char* kSettingsRoute = "/settings";
inline constexpr const char* kMcpPath = "/mcp";

}  // namespace quarn_launcher
