/*
 * Builds the GTK side of the launcher: the main window with its web view, one window per plugin
 * key, the menus and the status item. Signals arrive in free functions that carry the Shell or a
 * PluginWindow as their data and hand the work to Shell; menu clicks and shortcuts meet in
 * run_action. Detached threads and files_worker_ get copied values and touch no widget. start_up
 * has to run before the rest, since it creates launcher_, frames_ and the widgets.
 */
#include "shell.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>

#include <cstdlib>
#include <thread>

#include "core/json/reader.hpp"
#include "launcher/core/files.hpp"
#include "launcher/core/texts.hpp"
#include "platform/desktop_handoff.hpp"
#include "platform/exe_path.hpp"
#include "platform/open_path.hpp"
#include "platform/user_paths.hpp"

namespace quarn_launcher::linux_shell {
namespace {

constexpr const char* kBackground = "#0b1220";

// WebKitGTK does not say which frame posted a script message. The bridge is
// the top frame's alone: in every other frame the handler is taken away
// before any of the page's scripts run.
constexpr const char* kSubFrameGuard = R"JS((function () {
  if (window.top === window) return;
  try {
    var ns = window.webkit && window.webkit.messageHandlers;
    if (!ns) return;
    var handler = ns.quarnWindow;
    if (handler) {
      var proto = Object.getPrototypeOf(handler);
      try { delete proto.postMessage; } catch (e) {}
      try { Object.defineProperty(handler, "postMessage", { value: function () {} }); } catch (e) {}
    }
    try { Object.defineProperty(ns, "quarnWindow", { value: undefined }); } catch (e) {}
  } catch (e) {}
})();)JS";

// Hand-offs to the desktop start helper programs: never on the main loop.
void in_background(std::function<void()> work) { std::thread(std::move(work)).detach(); }

Rect window_rect(GtkWindow* window) {
  Rect r;
  gtk_window_get_position(window, &r.x, &r.y);
  gtk_window_get_size(window, &r.width, &r.height);
  return r;
}

// The default size counts only for the first showing, so a frame has to be placed before the
// window is shown.
void place(GtkWindow* window, const Rect& frame) {
  gtk_window_set_default_size(window, frame.width, frame.height);
  gtk_window_move(window, frame.x, frame.y);
}

void paint_background(GtkWidget* widget) {
  GdkRGBA colour;
  gdk_rgba_parse(&colour, kBackground);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_override_background_color(widget, GTK_STATE_FLAG_NORMAL, &colour);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Alpha 0 lets the colour from paint_background show through, where the view would otherwise be
// white before a page paints.
void transparent_view(WebKitWebView* view) {
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

// The caller owns the returned reference and drops it once the view, which takes its own, is made.
// The environment switch looks at the first character alone: 1 and 10 both turn software rendering
// on, while 0, empty and unset leave WebKit's default.
WebKitSettings* view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_fullscreen(settings, TRUE);
  // Xvfb and remote sessions have no GPU; software rendering is the same page.
  if (const char* soft = std::getenv("QUARN_APP_SOFTWARE_RENDERING"); soft && *soft == '1')
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

NavigationType type_of(WebKitNavigationAction* action) {
  return webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
             ? NavigationType::link_clicked
             : NavigationType::other;
}

// Empty until the view has been given something to load; run_action and open_plugin use that to
// tell a blank view from one with a page.
std::string shown_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// A page's request for a new window: never a new view; http(s) goes to the
// browser, other schemes are dropped.
void new_window_to_browser(Shell& shell, WebKitNavigationAction* action) {
  if (auto target = new_window_target(request_uri(action))) shell.open_in_browser(*target);
}

// Runs a page's alert or confirm as a modal GTK dialog. gtk_dialog_run spins a nested main loop,
// so other handlers can run while the script waits. title_data is the alert title for the main
// view and null for plugin views, which take their window's title. TRUE tells WebKit that the
// dialog has been dealt with.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer title_data) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  const char* message = webkit_script_dialog_get_message(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: {
      std::string title = title_data ? static_cast<const char*>(title_data) : "";
      if (title.empty() && parent) title = gtk_window_get_title(parent) ? gtk_window_get_title(parent) : "";
      GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                              GTK_BUTTONS_NONE, "%s", title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", message ? message : "");
      gtk_dialog_add_button(GTK_DIALOG(box), "知道了", GTK_RESPONSE_OK);
      gtk_dialog_run(GTK_DIALOG(box));
      gtk_widget_destroy(box);
      return TRUE;
    }
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: {
      GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                              GTK_BUTTONS_NONE, "请确认");
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", message ? message : "");
      gtk_dialog_add_button(GTK_DIALOG(box), "确认", GTK_RESPONSE_ACCEPT);
      gtk_dialog_add_button(GTK_DIALOG(box), "取消", GTK_RESPONSE_CANCEL);
      const int answer = gtk_dialog_run(GTK_DIALOG(box));
      gtk_widget_destroy(box);
      // Only the confirm button counts as yes. Escape or closing the dialog gives another
      // response, and the page gets false.
      webkit_script_dialog_confirm_set_confirmed(dialog, answer == GTK_RESPONSE_ACCEPT);
      return TRUE;
    }
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // No text prompt: the page receives no text.
      return TRUE;
    default:
      return FALSE;
  }
}

// Both branches must answer the request, with files or a cancel, because TRUE tells WebKit not to
// show a chooser of its own.
gboolean on_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
      GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                       webkit_file_chooser_request_get_select_multiple(request));
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    // WebKit wants a null-terminated array: two chosen files make three entries. The array borrows
    // the list's strings, so the list is freed only after select_files.
    std::vector<gchar*> names;
    for (GSList* it = files; it; it = it->next) names.push_back(static_cast<gchar*>(it->data));
    names.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, names.data());
    g_slist_free_full(files, g_free);
  } else {
    webkit_file_chooser_request_cancel(request);
  }
  g_object_unref(chooser);
  return TRUE;
}

}  // namespace

// One plugin window per key, with its own view and rules.
struct PluginWindow {
  Shell* shell = nullptr;
  std::string key;
  // The name the geometry is stored under. The configure-event handler holds its c_str, so the
  // string must not change after open_plugin has connected it.
  std::string frame_name;
  // GTK owns the widgets: the view is a child of the window and goes with it, while this struct
  // lives a little longer, as plugin_closed arranges.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool restored = false;
};

namespace {

// TRUE means the decision was made here, after an ignore; FALSE hands it back to WebKit, which
// goes on as usual. Response decisions are left to WebKit, unlike in on_main_policy.
gboolean on_plugin_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* plugin = static_cast<PluginWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    new_window_to_browser(*plugin->shell, webkit_navigation_policy_decision_get_navigation_action(
                                              WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = request_uri(action);
  // WebKitGTK does not tell which frame navigates; a navigation aimed at no
  // named frame counts as the top frame's.
  const bool main_frame = webkit_navigation_action_get_frame_name(action) == nullptr;
  if (plugin_link_opens_browser(uri, main_frame, shown_uri(view), type_of(action))) {
    plugin->shell->open_in_browser(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// A null return tells WebKit that no view was made, so the page's window.open gets no window. The
// address has been handed to new_window_to_browser by then, just as in the policy handlers.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer shell) {
  new_window_to_browser(*static_cast<Shell*>(shell), action);
  return nullptr;
}

// Sorts the main view's decisions by type. A navigation or a response can both turn into a
// download, which then comes back through on_download_started and on_decide_destination to get its
// place on disk.
gboolean on_main_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      new_window_to_browser(*shell, webkit_navigation_policy_decision_get_navigation_action(
                                        WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string uri = request_uri(action);
      switch (main_navigation(uri, type_of(action), false, shell->launcher().state().listen.host)) {
        case NavigationDecision::allow: return FALSE;
        case NavigationDecision::download: webkit_policy_decision_download(decision); return TRUE;
        case NavigationDecision::open_in_browser:
          shell->open_in_browser(uri);
          webkit_policy_decision_ignore(decision);
          return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      std::string disposition;
      if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
        if (const char* value = soup_message_headers_get_one(headers, "Content-Disposition"))
          disposition = value;
      }
      const bool can_show = webkit_response_policy_decision_is_mime_type_supported(response_decision);
      if (!response_downloads(can_show, disposition)) return FALSE;
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    default: return FALSE;
  }
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, shell->main_window(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The chooser asks before replacing a file, and that answer has to be passed on with
  // allow_overwrite below: without it WebKit fails a download whose target exists.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), downloads);
  const std::string name = download_name(suggested ? suggested : "");
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser));
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    webkit_download_cancel(download);
  }
  g_object_unref(chooser);
  return TRUE;
}

// The signal belongs to the web context, which the plugin views share with the main view, so it
// also fires for their downloads and the view has to be compared.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Plugin windows keep the view's own download handling.
  if (webkit_download_get_web_view(download) != shell->main_view()) return;
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

void on_bridge(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer shell) {
  static_cast<Shell*>(shell)->on_bridge_message(result);
}

gboolean on_key(GtkWidget* window, GdkEventKey* event, gpointer shell) {
  return static_cast<Shell*>(shell)->handle_key(GTK_WINDOW(window), event) ? TRUE : FALSE;
}

// GTK destroys a window on delete-event unless the handler returns TRUE. The main window must
// outlive its closing, since show_main_window and run_action go on using window_ and view_; during
// a quit it may go.
gboolean on_main_delete(GtkWidget* window, GdkEvent*, gpointer shell) {
  // Closing only hides: collection goes on in the background.
  if (static_cast<Shell*>(shell)->quitting()) return FALSE;
  gtk_widget_hide(window);
  return TRUE;
}

// Configure events come with moves and resizes, and FALSE lets GTK go on handling them. The shell
// is read from the window's data because the signal's one data pointer is taken by the frame name.
gboolean on_configure(GtkWidget* window, GdkEvent*, gpointer name) {
  auto* shell = static_cast<Shell*>(g_object_get_data(G_OBJECT(window), "halvane-shell"));
  if (shell && gtk_widget_get_visible(window))
    shell->save_frame(static_cast<const char*>(name), GTK_WINDOW(window));
  return FALSE;
}

void on_plugin_destroy(GtkWidget*, gpointer data) {
  auto* plugin = static_cast<PluginWindow*>(data);
  plugin->shell->plugin_closed(plugin->key);
}

// Comes before destroy, while the window still has a position and size to read. FALSE lets GTK go
// on to destroy it, which leads to on_plugin_destroy and plugin_closed.
gboolean on_plugin_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* plugin = static_cast<PluginWindow*>(data);
  plugin->shell->save_frame(plugin->frame_name, GTK_WINDOW(window));
  webkit_web_view_stop_loading(plugin->view);
  return FALSE;
}

void on_menu_item(GtkMenuItem* item, gpointer shell) {
  const auto action = static_cast<MenuAction>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "halvane-action")));
  // A menu's own toplevel is its popup: the action is for the window that
  // has the keys.
  static_cast<Shell*>(shell)->run_action(action, nullptr);
}

// key must not be empty: its first byte is read, which also limits menu keys to ASCII. Lower case
// gives R and r the same key value, as key_matches expects.
guint keyval_of(const std::string& key) {
  if (key == "+") return GDK_KEY_plus;
  if (key == "-") return GDK_KEY_minus;
  if (key == ",") return GDK_KEY_comma;
  return gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<guint32>(key[0])));
}

// Tells whether a key press is the shortcut of a menu item. Ctrl is needed for every shortcut, and
// item.control stands for the Super key, which has to agree both ways.
bool key_matches(const MenuItem& item, guint keyval, GdkModifierType state) {
  if (item.key.empty() || (state & GDK_CONTROL_MASK) == 0) return false;
  const bool shift = (state & GDK_SHIFT_MASK) != 0;
  const bool super = (state & GDK_SUPER_MASK) != 0;
  if (item.control != super) return false;
  const guint lower = gdk_keyval_to_lower(keyval);
  // Shift is not compared for + and -: on many layouts + is Shift with =, so Ctrl with =, with +
  // or with the keypad's plus all match.
  if (item.key == "+") return lower == GDK_KEY_plus || lower == GDK_KEY_equal || lower == GDK_KEY_KP_Add;
  if (item.key == "-") return lower == GDK_KEY_minus || lower == GDK_KEY_KP_Subtract;
  // Shift makes the key value upper case, so it is lowered first and Shift compared on its own:
  // Ctrl+Shift+R arrives as R, becomes r and matches an item with key r and shift set, not one
  // without.
  return lower == keyval_of(item.key) && shift == item.shift;
}

}  // namespace

Shell::Shell(GtkApplication* app) : app_(app) {}

// The launcher goes first, while the queue, worker and probe it was given still exist. Then the
// frame saves still queued are waited for, as each uses this object and frames_.
Shell::~Shell() {
  launcher_.reset();
  files_worker_.wait_idle();
}

// The order matters. The wake is set first so that posted work gets drained, frames_ comes before
// build_main_window, which reads the stored frame, and launcher_ before build_status_item, which
// reads its status. launch comes last, once view_ and status_line_ exist for show_splash and
// set_status.
void Shell::start_up() {
  main_.set_wake([this] {
    // g_idle_add may be called from any thread, so post can run anywhere while drain runs on the
    // main loop. G_SOURCE_REMOVE makes each wake drain once.
    g_idle_add(
        [](gpointer self) -> gboolean {
          static_cast<Shell*>(self)->main_.drain();
          return G_SOURCE_REMOVE;
        },
        this);
  });
  const auto env = quarn_platform::Environment::process();
  frames_ = std::make_unique<FrameStore>(
      system_files(), frame_store_path(env.raw("XDG_CONFIG_HOME"), quarn_platform::home_folder(env)));
  LauncherDeps deps;
  if (auto exe = quarn_platform::exe_path()) deps.program_dir = exe->parent_path();
  deps.files = &system_files();
  deps.probe = &probe_;
  deps.spawner = &system_spawner();
  deps.timing = &system_timing();
  deps.main = &main_;
  deps.worker = &worker_;
  launcher_ = std::make_unique<Launcher>(std::move(deps), *this);
  // Keeps the application alive whatever its windows do, until quit releases it.
  g_application_hold(G_APPLICATION(app_));
  build_main_window();
  build_status_item();
  launcher_->launch();
}

// Shows the main window, except on the first activation when the variable is exactly 1. activated_
// is set before that check, so the next launch of the program shows the window even after a hidden
// start.
void Shell::activate() {
  const bool first = !activated_;
  activated_ = true;
  if (first) {
    const char* hidden = std::getenv("QUARN_APP_START_HIDDEN");
    if (hidden && std::string(hidden) == "1") return;
  }
  show_main_window();
}

Rect Shell::work_area() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // A display may name no primary monitor; the first one is used then, and a default Rect if there
  // is none.
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

// The menu bar and the status item both use this. Items without an action get no handler, and the
// last such item rendered becomes status_line_, which set_status relabels.
GtkWidget* Shell::render_menu(const std::vector<MenuItem>& items, bool with_keys) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    if (item.separator()) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.title.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      g_object_set_data(G_OBJECT(widget), "halvane-action", GINT_TO_POINTER(static_cast<int>(item.action)));
      if (item.action != MenuAction::none)
        g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item), this);
      if (with_keys && !item.key.empty()) {
        auto mods = static_cast<GdkModifierType>(
            GDK_CONTROL_MASK | (item.shift ? GDK_SHIFT_MASK : 0) | (item.control ? GDK_SUPER_MASK : 0));
        // This only draws the shortcut beside the label; the key press itself is matched in
        // handle_key, so the modifiers here have to follow key_matches.
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))),
                                  keyval_of(item.key), mods);
      }
      if (item.action == MenuAction::none) status_line_ = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// Creates the main window without showing it: show_all at the end covers the box alone, and
// show_main_window brings up the window later.
void Shell::build_main_window() {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  window_ = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window_), "Halvane");
  GdkGeometry minimum{};
  minimum.min_width = kMainMinWidth;
  minimum.min_height = kMainMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  place(GTK_WINDOW(window_), frames_->get(kMainFrameName).value_or(main_window_frame(work_area())));
  paint_background(window_);
  g_object_set_data(G_OBJECT(window_), "halvane-shell", this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_main_delete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure),
                   const_cast<char*>(kMainFrameName));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& menu : main_menu()) {
    GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), render_menu(menu.items, true));
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive with nobody
  // listening.
  g_signal_connect(content, "script-message-received::quarnWindow", G_CALLBACK(on_bridge), this);
  webkit_user_content_manager_register_script_message_handler(content, kBridgeName);
  WebKitUserScript* guard = webkit_user_script_new(kSubFrameGuard, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                   nullptr, nullptr);
  webkit_user_content_manager_add_script(content, guard);
  webkit_user_script_unref(guard);
  WebKitSettings* settings = view_settings();
  // The content manager can only be given at construction, so the handler and script are set up on
  // it first. The view holds its own references, hence the two unrefs below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  transparent_view(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_main_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create_view), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), const_cast<char*>("Halvane"));
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(on_file_chooser), nullptr);
  g_signal_connect(webkit_web_view_get_context(view_), "download-started",
                   G_CALLBACK(on_download_started), this);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_widget_show_all(box);
}

void Shell::build_status_item() {
  auto* indicator = app_indicator_new("halvane", "utilities-system-monitor",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, "Halvane");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, GTK_MENU(render_menu(status_menu(launcher_->state().status.empty()
                                                                         ? std::string(texts::kStatusStarting)
                                                                         : launcher_->state().status),
                                                         false)));
  indicator_ = indicator;
}

// Does nothing until a menu with a status line has been rendered.
void Shell::set_status(const std::string& text) {
  if (status_line_) gtk_menu_item_set_label(GTK_MENU_ITEM(status_line_), text.c_str());
}

// A null base address makes the page about:blank, the value that reload in run_action looks for to
// tell the splash from a console page.
void Shell::show_splash(const std::string& html) {
  webkit_web_view_load_html(view_, html.c_str(), nullptr);
}

// An address that does not parse is dropped and the view keeps its page. no-cache makes caches
// check with the server before using a stored copy; requests that are not HTTP have no headers to
// set.
void Shell::load_route(const std::string& route) {
  const std::string uri = launcher_->base() + route;
  if (!g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, nullptr)) return;
  WebKitURIRequest* request = webkit_uri_request_new(uri.c_str());
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request))
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  webkit_web_view_load_request(view_, request);
  g_object_unref(request);
}

void Shell::show_main_window() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void Shell::open_in_browser(const std::string& url) {
  in_background([url] { (void)quarn_platform::open_url(url); });
}

GtkWindow* Shell::key_window() const {
  for (GList* it = gtk_application_get_windows(app_); it; it = it->next) {
    if (gtk_window_is_active(GTK_WINDOW(it->data))) return GTK_WINDOW(it->data);
  }
  return nullptr;
}

// Also gives null for the main window and for a null window, which run_action takes to mean the
// main view.
PluginWindow* Shell::plugin_for(GtkWindow* window) const {
  for (const auto& [key, plugin] : plugins_) {
    if (GTK_WINDOW(plugin->window) == window) return plugin.get();
  }
  return nullptr;
}

// The frame is read here, on the main loop, and copied; the write goes to files_worker_, so a drag
// with its many configure events does not wait for the disk.
void Shell::save_frame(const std::string& name, GtkWindow* window) {
  const Rect frame = window_rect(window);
  files_worker_.post([this, name, frame] { frames_->put(name, frame); });
}

// Plugin frames are posted while their windows still exist, and the destructor waits for those
// writes. The release gives back the hold from start_up, and g_application_quit ends the main
// loop.
void Shell::quit() {
  launcher_->quit();
  for (auto& [key, plugin] : plugins_) save_frame(plugin->frame_name, GTK_WINDOW(plugin->window));
  g_application_release(G_APPLICATION(app_));
  g_application_quit(G_APPLICATION(app_));
}

// The one place where menu clicks and shortcuts take effect. from is the window that got the key
// press, or null for a menu click, in which case the active window is looked up; target may still
// be null. Edit commands, reload and window actions follow target.
void Shell::run_action(MenuAction action, GtkWindow* from) {
  const auto& state = launcher_->state();
  GtkWindow* target = from ? from : key_window();
  switch (action) {
    case MenuAction::none: return;
    case MenuAction::about:
      gtk_show_about_dialog(main_window(), "program-name", "Halvane", nullptr);
      return;
    case MenuAction::open_ai:
    case MenuAction::open_settings:
      show_main_window();
      if (state.server_ready) load_route(action == MenuAction::open_ai ? kAiRoute : kSettingsRoute);
      return;
    case MenuAction::show_main_window:
      show_main_window();
      if (state.server_ready && shown_uri(view_).empty()) load_route("/");
      return;
    case MenuAction::open_data_dir:
      // root is copied while still on the main loop, so the thread does not read the launcher's
      // state.
      in_background([root = state.root] { (void)quarn_platform::open_path(root); });
      return;
    case MenuAction::hide_app:
      gtk_widget_hide(window_);
      for (auto& [key, plugin] : plugins_) gtk_widget_hide(plugin->window);
      return;
    case MenuAction::quit: quit(); return;
    case MenuAction::undo:
    case MenuAction::redo:
    case MenuAction::cut:
    case MenuAction::copy:
    case MenuAction::paste:
    case MenuAction::select_all: {
      WebKitWebView* view = view_;
      if (PluginWindow* plugin = plugin_for(target)) view = plugin->view;
      const char* command = action == MenuAction::undo   ? WEBKIT_EDITING_COMMAND_UNDO
                            : action == MenuAction::redo ? WEBKIT_EDITING_COMMAND_REDO
                            : action == MenuAction::cut  ? WEBKIT_EDITING_COMMAND_CUT
                            : action == MenuAction::copy ? WEBKIT_EDITING_COMMAND_COPY
                            : action == MenuAction::paste ? WEBKIT_EDITING_COMMAND_PASTE
                                                          : WEBKIT_EDITING_COMMAND_SELECT_ALL;
      webkit_web_view_execute_editing_command(view, command);
      return;
    }
    // A plugin window reloads its own page. For the main view an empty or about:blank address
    // means that no console page is up, so the start page is loaded instead, and only if the
    // server is ready.
    case MenuAction::reload:
      if (PluginWindow* plugin = plugin_for(target)) {
        webkit_web_view_reload(plugin->view);
      } else if (shown_uri(view_).empty() || shown_uri(view_) == "about:blank") {
        if (state.server_ready) load_route("/");
      } else {
        webkit_web_view_reload(view_);
      }
      return;
    case MenuAction::zoom_reset:
    case MenuAction::zoom_in:
    case MenuAction::zoom_out:
      // The main view's zoom, whichever window has the keys; not kept.
      zoom_ = action == MenuAction::zoom_reset ? kZoomReset
              : action == MenuAction::zoom_in  ? quarn_launcher::zoom_in(zoom_)
                                               : quarn_launcher::zoom_out(zoom_);
      webkit_web_view_set_zoom_level(view_, zoom_level(zoom_));
      return;
    case MenuAction::open_in_browser: open_in_browser(launcher_->base() + "/"); return;
    case MenuAction::toggle_full_screen:
      if (target) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(target));
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
          gtk_window_unfullscreen(target);
        else
          gtk_window_fullscreen(target);
      }
      return;
    case MenuAction::minimize:
      if (target) gtk_window_iconify(target);
      return;
    case MenuAction::close_window:
      // The main window is hidden, as its close button does. A plugin window goes through
      // gtk_window_close, so on_plugin_delete still saves its frame. Any other window is left
      // alone.
      if (!target || target == main_window()) {
        gtk_widget_hide(window_);
      } else if (plugin_for(target)) {
        gtk_window_close(target);
      }
      return;
    case MenuAction::copy_mcp:
      in_background([text = launcher_->base() + kMcpPath] { (void)quarn_platform::copy_text(text); });
      return;
    case MenuAction::restart_server: launcher_->restart(); return;
  }
}

// Walks the main menu for the first item whose shortcut fits. True keeps the key from going on to
// the web view, so a shortcut wins over the page's own use of it.
bool Shell::handle_key(GtkWindow* window, GdkEventKey* event) {
  const auto state = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  for (const auto& menu : main_menu()) {
    for (const auto& item : menu.items) {
      if (!item.separator() && key_matches(item, event->keyval, state)) {
        run_action(item.action, window);
        return true;
      }
    }
  }
  return false;
}

// Turns a script message into JSON for the parser and drops what is not a plain object; an array
// is an object to JavaScriptCore, hence the second test. accept_bridge_message then decides, given
// the page shown and the server's base address, whether a plugin window opens.
void Shell::on_bridge_message(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_object(value) || jsc_value_is_array(value)) return;
  gchar* json = jsc_value_to_json(value, 0);
  if (!json) return;
  auto body = quarn_core::json::parse(json);
  g_free(json);
  if (!body) return;
  // The handler lives on the main view alone and only its top frame keeps it.
  const BridgeSource source{.main_view = true, .main_frame = true, .frame_url = shown_uri(view_)};
  if (auto request = accept_bridge_message(kBridgeName, source, *body, launcher_->base()))
    open_plugin(*request);
}

void Shell::open_plugin(const BridgeRequest& request) {
  if (auto it = plugins_.find(request.key); it != plugins_.end()) {
    PluginWindow& plugin = *it->second;
    const std::string shown = shown_uri(plugin.view);
    const FocusPlan plan = plan_focus(shown.empty() ? std::nullopt : std::optional<std::string_view>(shown),
                                      request);
    if (plan.load) webkit_web_view_load_uri(plugin.view, request.url.c_str());
    if (plan.title) gtk_window_set_title(GTK_WINDOW(plugin.window), plan.title->c_str());
    gtk_window_present(GTK_WINDOW(plugin.window));
    return;
  }
  auto plugin = std::make_unique<PluginWindow>();
  plugin->shell = this;
  plugin->key = request.key;
  plugin->frame_name = plugin_frame_name(request.key);
  plugin->window = gtk_application_window_new(app_);
  GtkWindow* window = GTK_WINDOW(plugin->window);
  gtk_window_set_title(window, plugin_window_title(request.title).c_str());
  GdkGeometry minimum{};
  minimum.min_width = kPluginMinWidth;
  minimum.min_height = kPluginMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  Rect frame;
  if (auto saved = frames_->get(plugin->frame_name)) {
    frame = *saved;
    plugin->restored = true;
  } else {
    frame = plugin_window_frame(work_area());
    // The new window is not in the map yet, so the size is the number already open: 0 for the
    // first, 2 for the third. A stored frame is not shifted.
    const int shift = cascade_shift(plugins_.size());
    frame.x += shift;
    frame.y += shift;
  }
  place(window, frame);
  paint_background(plugin->window);
  // The default persistent data manager, as the main view's: cookies and
  // storage are shared. No window bridge in a plugin window.
  WebKitSettings* settings = view_settings();
  plugin->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                              webkit_web_view_get_context(view_), "settings", settings,
                                              nullptr));
  g_object_unref(settings);
  transparent_view(plugin->view);
  // Handlers keep this pointer. It stays good when the unique_ptr moves into plugins_, as the
  // object itself does not move.
  PluginWindow* raw = plugin.get();
  g_signal_connect(plugin->view, "decide-policy", G_CALLBACK(on_plugin_policy), raw);
  g_signal_connect(plugin->view, "create", G_CALLBACK(on_create_view), this);
  g_signal_connect(plugin->view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(plugin->view, "run-file-chooser", G_CALLBACK(on_file_chooser), nullptr);
  gtk_container_add(GTK_CONTAINER(plugin->window), GTK_WIDGET(plugin->view));
  g_object_set_data(G_OBJECT(plugin->window), "halvane-shell", this);
  g_signal_connect(plugin->window, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(plugin->window, "configure-event", G_CALLBACK(on_configure),
                   const_cast<char*>(raw->frame_name.c_str()));
  g_signal_connect(plugin->window, "delete-event", G_CALLBACK(on_plugin_delete), raw);
  g_signal_connect(plugin->window, "destroy", G_CALLBACK(on_plugin_destroy), raw);
  webkit_web_view_load_uri(plugin->view, request.url.c_str());
  gtk_widget_show_all(plugin->window);
  gtk_window_present(window);
  plugins_.emplace(request.key, std::move(plugin));
}

// Runs inside the window's destroy signal. key refers to the struct's own member, so the struct
// has to survive the lookup and the erase; taking the unique_ptr out first sees to that.
void Shell::plugin_closed(const std::string& key) {
  const auto it = plugins_.find(key);
  if (it == plugins_.end()) return;
  // The map entry goes after this signal: the window is being destroyed.
  auto owned = std::move(it->second);
  // Erased at once, so the same key can be opened again and plugin_for no longer meets the dying
  // window.
  plugins_.erase(it);
  // Handlers still on the stack, and those that run later in the destroy, hold the raw pointer, so
  // the delete waits for an idle turn of the main loop. release hands ownership to the callback.
  g_idle_add(
      [](gpointer data) -> gboolean {
        delete static_cast<PluginWindow*>(data);
        return G_SOURCE_REMOVE;
      },
      owned.release());
}

}  // namespace quarn_launcher::linux_shell
