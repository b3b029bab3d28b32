#pragma once
// The Linux shell of the desktop launcher: GTK 3 windows with WebKitGTK views
// and an Ayatana status item, rendering the core's menus and running its
// rules. Everything here runs on the GTK main loop; blocking work goes to the
// core's worker or the shell's file worker and comes back through g_idle_add.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "launcher/core/decisions.hpp"
#include "launcher/core/launcher.hpp"
#include "launcher/core/menus.hpp"
#include "launcher/core/probe.hpp"
#include "launcher/core/runtime.hpp"

namespace quarn_launcher::linux_shell {

struct PluginWindow;

class Shell final : public LauncherView {
 public:
  explicit Shell(GtkApplication* app);
  ~Shell() override;

  // The primary instance's first start: windows, menus, the launch.
  void start_up();
  // Every activation: the first shows the main window unless asked to start
  // hidden; later ones (a second launch) show it again.
  void activate();

  void set_status(const std::string& text) override;
  void show_splash(const std::string& html) override;
  void load_route(const std::string& route) override;

  void run_action(MenuAction action, GtkWindow* from);
  bool handle_key(GtkWindow* window, GdkEventKey* event);
  void on_bridge_message(WebKitJavascriptResult* result);
  void open_plugin(const BridgeRequest& request);
  void plugin_closed(const std::string& key);
  void save_frame(const std::string& name, GtkWindow* window);
  void open_in_browser(const std::string& url);

  GtkApplication* app() const { return app_; }
  WebKitWebView* main_view() const { return view_; }
  GtkWindow* main_window() const { return GTK_WINDOW(window_); }
  const Launcher& launcher() const { return *launcher_; }
  bool quitting() const { return launcher_->state().quitting; }

 private:
  void build_main_window();
  void build_status_item();
  GtkWidget* render_menu(const std::vector<MenuItem>& items, bool with_keys);
  void show_main_window();
  void quit();
  GtkWindow* key_window() const;
  PluginWindow* plugin_for(GtkWindow* window) const;
  Rect work_area() const;

  GtkApplication* app_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* status_line_ = nullptr;
  void* indicator_ = nullptr;
  int zoom_ = kZoomReset;
  bool activated_ = false;
  MainQueue main_;
  SerialWorker worker_;
  SerialWorker files_worker_;
  HttpHealthProbe probe_;
  std::unique_ptr<FrameStore> frames_;
  std::unique_ptr<Launcher> launcher_;
  std::map<std::string, std::unique_ptr<PluginWindow>> plugins_;
};

}  // namespace quarn_launcher::linux_shell
