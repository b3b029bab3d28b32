/*
 * Works out window frames, navigation targets and the checks on page messages from plain values,
 * so the functions outside FrameStore keep no state. The URL rules parse their input afresh on
 * each call and answer with a refusal or a default when it does not parse; same_origin is the
 * comparison that several of them share. A bridge message that passes accept_bridge_message
 * becomes a BridgeRequest, which plan_focus weighs against the address already shown. FrameStore
 * reads its file once when built, then answers from a map under a mutex and rewrites the file when
 * a frame changes.
 */
#include "launcher/core/decisions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/text/ascii_case.hpp"
#include "core/url/web_url.hpp"
#include "launcher/core/files.hpp"

namespace quarn_launcher {
namespace {

using quarn_core::url::WebUrl;

// A size larger than the area gives an origin before the area's own: width 1080 in an area 1000
// wide at x = 0 yields x = -40.
Rect centred(const Rect& area, int width, int height) {
  return {area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height};
}

bool http_scheme(const WebUrl& url) { return url.scheme == "http" || url.scheme == "https"; }

int port_of(const WebUrl& url) {
  if (url.port) return *url.port;
  return url.scheme == "https" ? 443 : 80;
}

// Length in UTF-16 units of the UTF-8 sequence starting with `lead`.
std::size_t utf16_units(unsigned char lead) { return lead >= 0xF0 ? 2 : 1; }

// Walks whole UTF-8 sequences, so a character is kept or dropped entire. With a limit of 80, 79
// ASCII letters followed by a four-byte character stop at 79 units, since that character needs
// two.
std::string cut_utf16(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (units + utf16_units(lead) > max_units) break;
    units += utf16_units(lead);
    // A last sequence cut short by the end of the text must not carry the index past it.
    i = std::min(text.size(), i + len);
  }
  return std::string(text.substr(0, i));
}

// Brackets and line breaks are excluded, so a plugin_frame_name made from such a key fits on one
// "[name]" line of the frame file.
bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

// A 1920 x 1080 work area at the origin gives 1440 x 900 at (240, 90).
Rect main_window_frame(const Rect& work_area) {
  const int width = std::min(1440, std::max(work_area.width - 80, 1080));
  const int height = std::min(900, std::max(work_area.height - 80, 720));
  return centred(work_area, width, height);
}

// The minimum size is applied last, so it wins over the margin: a work area 400 wide would give
// 340, is raised to 420, and x becomes -10.
Rect plugin_window_frame(const Rect& work_area) {
  const int width = std::max(kPluginMinWidth, std::min(1100, work_area.width - 60));
  const int height = std::max(kPluginMinHeight, std::min(760, work_area.height - 60));
  return centred(work_area, width, height);
}

// The count is capped while still a size_t, so the cast to int cannot overflow; the shift stops
// growing at 224.
int cascade_shift(std::size_t open) { return static_cast<int>(std::min<std::size_t>(open, 8)) * 28; }

int zoom_in(int tenths) { return std::min(20, tenths + 1); }
int zoom_out(int tenths) { return std::max(6, tenths - 1); }

NavigationDecision main_navigation(std::string_view url, NavigationType type, bool wants_download,
                                   std::string_view listen_host) {
  // Comes before parsing, so a requested download is one whatever its address looks like.
  if (wants_download) return NavigationDecision::download;
  const auto parsed = quarn_core::url::parse_web_url(url);
  if (!parsed || !http_scheme(*parsed)) return NavigationDecision::allow;
  const std::string& host = parsed->host;
  // Only the host is compared, so another port on the same machine stays in the view.
  if (host == "127.0.0.1" || host == "localhost" || host == listen_host)
    return NavigationDecision::allow;
  return type == NavigationType::link_clicked ? NavigationDecision::open_in_browser
                                              : NavigationDecision::allow;
}

bool response_downloads(bool can_show, std::string_view content_disposition) {
  return !can_show ||
         quarn_core::text::to_ascii_lower(content_disposition).find("attachment") != std::string::npos;
}

std::string download_name(std::string_view suggested) {
  return suggested.empty() ? std::string("export.csv") : std::string(suggested);
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto ua = quarn_core::url::parse_web_url(a);
  const auto ub = quarn_core::url::parse_web_url(b);
  // Two addresses that fail to parse are never the same origin, even when their texts are
  // identical.
  if (!ua || !ub || ua->scheme.empty() || ub->scheme.empty()) return false;
  if (ua->host.empty() || ub->host.empty()) return false;
  return ua->scheme == ub->scheme && ua->host == ub->host && port_of(*ua) == port_of(*ub);
}

bool allowed_plugin_url(std::string_view url, std::string_view base) {
  const auto parsed = quarn_core::url::parse_web_url(url);
  if (!parsed || parsed->scheme != "http" || parsed->has_credentials()) return false;
  const std::string& host = parsed->host;
  // These hosts pass on any port without looking at `base`; any other host has to match its
  // scheme, host and port.
  if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return true;
  return same_origin(url, base);
}

bool plugin_link_opens_browser(std::string_view url, bool main_frame, std::string_view shown_url,
                               NavigationType type) {
  // With nothing shown yet there is no origin to leave, so the navigation stays in the view.
  if (!main_frame || type != NavigationType::link_clicked || shown_url.empty()) return false;
  const auto parsed = quarn_core::url::parse_web_url(url);
  return parsed && http_scheme(*parsed) && !same_origin(url, shown_url);
}

// Returns the parser's own rendering of the address, not the text the page supplied.
std::optional<std::string> new_window_target(std::string_view url) {
  const auto parsed = quarn_core::url::parse_web_url(url);
  if (!parsed || !http_scheme(*parsed)) return std::nullopt;
  return parsed->href();
}

std::optional<BridgeRequest> accept_bridge_message(std::string_view name, const BridgeSource& source,
                                                   const quarn_core::json::Value& body,
                                                   std::string_view base) {
  if (name != kBridgeName || !source.main_view || !source.main_frame) return std::nullopt;
  // The sending frame must show the server's own origin before anything in the body is looked at.
  if (!same_origin(source.frame_url, base) || !body.is_object()) return std::nullopt;
  const auto& object = body.as_object();
  const auto* key = object.find("key");
  const auto* url = object.find("url");
  if (key == nullptr || url == nullptr || !key->is_string() || !url->is_string()) return std::nullopt;
  const std::string& key_text = key->as_string();
  // The size is in bytes, which equals characters here because the next check admits ASCII only.
  if (key_text.empty() || key_text.size() > kBridgeKeyMax) return std::nullopt;
  if (!std::ranges::all_of(key_text, key_char)) return std::nullopt;
  if (!allowed_plugin_url(url->as_string(), base)) return std::nullopt;
  // The title is optional: a missing or non-string one leaves it empty and does not refuse the
  // request.
  const auto* title = object.find("title");
  BridgeRequest request{.key = key_text, .url = url->as_string(), .title = {}};
  if (title != nullptr && title->is_string()) request.title = cut_utf16(title->as_string(), kBridgeTitleMax);
  return request;
}

FocusPlan plan_focus(std::optional<std::string_view> shown_url, const BridgeRequest& request) {
  FocusPlan plan;
  plan.load = !shown_url || !same_origin(*shown_url, request.url);
  if (!request.title.empty()) plan.title = request.title;
  return plan;
}

std::string plugin_window_title(std::string_view title) {
  return title.empty() ? std::string("插件") : std::string(title);
}

std::string plugin_frame_name(std::string_view key) { return fmt::format("HalvanePlugin.{}", key); }

// Holds `files` by reference, so it must outlive the store. An unreadable file leaves the map
// empty, and malformed lines are skipped one by one.
FrameStore::FrameStore(Files& files, std::filesystem::path path)
    : files_(files), path_(std::move(path)) {
  auto text = files_.read(path_);
  if (!text) return;
  // "[name]" then "frame=x,y,width,height".
  std::string section;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.starts_with('[') && line.ends_with(']')) {
      section = std::string(line.substr(1, line.size() - 2));
    } else if (line.starts_with("frame=") && !section.empty()) {
      int v[4]{};
      std::string_view numbers = line.substr(6);
      bool ok = true;
      // Takes one number per pass: "10,20,800,600" fills v with 10, 20, 800 and 600. The first
      // three need a comma after them, so a short list fails.
      for (int i = 0; i < 4 && ok; ++i) {
        const auto comma = numbers.find(',');
        const auto part = numbers.substr(0, comma);
        ok = std::from_chars(part.data(), part.data() + part.size(), v[i]).ec == std::errc{} &&
             (i == 3 || comma != std::string_view::npos);
        numbers = comma == std::string_view::npos ? std::string_view{} : numbers.substr(comma + 1);
      }
      // Frames without a positive size are dropped, so get reports none for them; a repeated
      // section keeps its last valid frame.
      if (ok && v[2] > 0 && v[3] > 0) frames_[section] = Rect{v[0], v[1], v[2], v[3]};
    }
  }
}

std::optional<Rect> FrameStore::get(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto it = frames_.find(name);
  if (it == frames_.end()) return std::nullopt;
  return it->second;
}

void FrameStore::put(const std::string& name, const Rect& frame) {
  // Held through the write as well, so two threads cannot save their texts out of order.
  const std::lock_guard lock(mutex_);
  if (frames_[name] == frame) return;
  frames_[name] = frame;
  std::string text;
  // The whole map is written, so the other windows' frames survive. A write error is ignored and
  // the new frame still holds in memory.
  for (const auto& [section, f] : frames_)
    text += fmt::format("[{}]\nframe={},{},{},{}\n", section, f.x, f.y, f.width, f.height);
  (void)files_.create_directories(path_.parent_path());
  (void)files_.write_atomic(path_, text);
}

std::filesystem::path frame_store_path(std::optional<std::string> xdg_config_home,
                                       std::optional<std::string> home) {
  std::filesystem::path base;
  // A relative value is passed over in favour of `home`; /tmp serves only when neither is usable.
  if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->starts_with('/'))
    base = *xdg_config_home;
  else if (home)
    base = std::filesystem::path(*home) / ".config";
  else
    base = "/tmp";
  return base / "halvane" / "windows.ini";
}

}  // namespace quarn_launcher
