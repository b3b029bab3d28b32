#pragma once
// The window host's rules, free of any toolkit: window geometry and zoom,
// where a navigation goes, which responses download, the window bridge's
// checks, and the per-key window frames.

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace quarn_launcher {

class Files;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// min(1440, max(w - 80, 1080)) × min(900, max(h - 80, 720)), centred in the
// monitor's work area (so it may stand out of a small one).
[[nodiscard]] Rect main_window_frame(const Rect& work_area);
// min(1100, w - 60) × min(760, h - 60), centred.
[[nodiscard]] Rect plugin_window_frame(const Rect& work_area);
// How far a new plugin window moves right and down from the centre with
// `open` windows already open: min(open, 8) × 28.
[[nodiscard]] int cascade_shift(std::size_t open);

inline constexpr int kMainMinWidth = 1024;
inline constexpr int kMainMinHeight = 680;
inline constexpr int kPluginMinWidth = 420;
inline constexpr int kPluginMinHeight = 320;

// Zoom in tenths, so that the steps land on 2.0 and 0.6 exactly.
inline constexpr int kZoomReset = 10;
[[nodiscard]] int zoom_in(int tenths);   // at most 20
[[nodiscard]] int zoom_out(int tenths);  // at least 6
[[nodiscard]] inline double zoom_level(int tenths) { return tenths / 10.0; }

enum class NavigationType { link_clicked, other };
enum class NavigationDecision { allow, download, open_in_browser };

// The main view: a download asked for downloads; http(s) to another host
// than this computer's or the listen host goes to the browser when a link
// was followed, any other navigation stays in the view.
[[nodiscard]] NavigationDecision main_navigation(std::string_view url, NavigationType type,
                                                 bool wants_download, std::string_view listen_host);

// Whether a response becomes a download: a type the view cannot show, or a
// Content-Disposition naming attachment in any case.
[[nodiscard]] bool response_downloads(bool can_show, std::string_view content_disposition);

// The name a save dialog proposes.
[[nodiscard]] std::string download_name(std::string_view suggested);

// Same scheme, host and port (the scheme's own when none is given); false
// when either does not parse or has no host.
[[nodiscard]] bool same_origin(std::string_view a, std::string_view b);

// The URLs a plugin window may be opened on: plain http without user info,
// to this computer on any port or to the server's own origin.
[[nodiscard]] bool allowed_plugin_url(std::string_view url, std::string_view base);

// A plugin view sends a followed link of its main frame to another origin to
// the browser; everything else stays.
[[nodiscard]] bool plugin_link_opens_browser(std::string_view url, bool main_frame,
                                             std::string_view shown_url, NavigationType type);

// A page asked for a new window: the address to hand to the browser, only
// for http and https; other schemes are dropped.
[[nodiscard]] std::optional<std::string> new_window_target(std::string_view url);

inline constexpr const char* kBridgeName = "quarnWindow";
inline constexpr std::size_t kBridgeKeyMax = 80;
inline constexpr std::size_t kBridgeTitleMax = 80;

struct BridgeSource {
  bool main_view = false;   // posted by the main window's view
  bool main_frame = false;  // by its top frame
  std::string frame_url;    // what that frame shows
};

struct BridgeRequest {
  std::string key;
  std::string url;
  std::string title;  // cut to 80 UTF-16 units; may be empty
  bool operator==(const BridgeRequest&) const = default;
};

// The checks of a window-bridge message in order; none when one fails.
[[nodiscard]] std::optional<BridgeRequest> accept_bridge_message(
    std::string_view name, const BridgeSource& source, const quarn_core::json::Value& body,
    std::string_view base);

// What the bridge does for a key that has a window already: load the URL
// there only across origins (no shown URL counts as another), and take a
// non-empty title.
struct FocusPlan {
  bool load = false;
  std::optional<std::string> title;
};
[[nodiscard]] FocusPlan plan_focus(std::optional<std::string_view> shown_url,
                                   const BridgeRequest& request);
// The title of a new plugin window.
[[nodiscard]] std::string plugin_window_title(std::string_view title);

inline constexpr const char* kMainFrameName = "HalvaneMainWindow";
[[nodiscard]] std::string plugin_frame_name(std::string_view key);

// Window frames by name in an ini file, written whole on each change. Safe
// to share between threads: the shell writes from its file worker.
class FrameStore {
 public:
  FrameStore(Files& files, std::filesystem::path path);
  [[nodiscard]] std::optional<Rect> get(const std::string& name) const;
  void put(const std::string& name, const Rect& frame);
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  Files& files_;
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::map<std::string, Rect> frames_;
};

// $XDG_CONFIG_HOME/halvane/windows.ini, else ~/.config/halvane/windows.ini.
[[nodiscard]] std::filesystem::path frame_store_path(std::optional<std::string> xdg_config_home,
                                                     std::optional<std::string> home);

}  // namespace quarn_launcher
