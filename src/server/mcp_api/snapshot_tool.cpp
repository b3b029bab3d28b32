/*
 * Takes a picture of a screen's console page by running an installed browser without a window
 * against this server's own listener. The call first loads the screen and finds a browser, then
 * works out the page address, and only then waits for a permit, so calls that cannot succeed do
 * not queue. The browser writes its picture into a temporary folder owned by the call; the file is
 * read into memory and the folder removed before the outcome is judged. Permits and the file
 * sequence are shared by all calls of the process.
 */
#include "server/mcp_api/snapshot_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/async/run_blocking.hpp"
#include "core/fs/read_file.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/app_state.hpp"
#include "server/mcp_api/headless_browser.hpp"
#include "server/mcp_api/tool_args.hpp"
#include "server/mcp_api/tool_error.hpp"
#include "server/plugins_api/tool_result.hpp"
#include "server/project/screens.hpp"
#include "core/async/async_semaphore.hpp"

namespace halvane::mcp_api {

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
using quarn_core::Async;

// The order is the preference: the first path that is a regular file wins, and entries for other
// platforms simply fail that test.
constexpr std::array<std::string_view, 8> kBrowserPaths = {
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "/Applications/Chromium.app/Contents/MacOS/Chromium",
    "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
    "/usr/bin/google-chrome",
    "/usr/bin/chromium",
    "/usr/bin/chromium-browser",
    "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
    "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
};

constexpr std::string_view kBrowserVariable = "QUARN_CHROME_BIN";

// The defaults lie within their limits; a size outside the limits is pulled to the nearest one and
// not rejected.
constexpr std::uint64_t kDefaultWidth = 1600;
constexpr std::uint64_t kMinWidth = 800;
constexpr std::uint64_t kMaxWidth = 2560;
constexpr std::uint64_t kDefaultHeight = 900;
constexpr std::uint64_t kMinHeight = 600;
constexpr std::uint64_t kMaxHeight = 1440;
// A file this short is no picture, whatever the browser said.
constexpr std::size_t kMinPictureBytes = 257;
constexpr std::size_t kErrShownChars = 300;

const std::string kNoId = "缺少必填参数 id";
const std::string kNoBrowser =
    "本机未找到 Chrome/Chromium/Edge 可执行文件，无法执行无头截图（可通过环境变量 "
    "QUARN_CHROME_BIN 指定）";
const std::string kNotBound = "服务尚未绑定 HTTP 监听端口，无法截取页面画面";
const std::string kClosed = "截图并发通道已关闭";

// Shared by every snapshot of the process; keeps concurrent files apart.
std::atomic<std::uint64_t> snapshot_sequence{0};

// For the width, a missing value gives 1600, 100 becomes 800 and 5000 becomes 2560. The answer
// reports the size used, so a caller can notice the change.
std::uint64_t size_arg(const json::Value& args, std::string_view key, std::uint64_t fallback,
                       std::uint64_t low, std::uint64_t high) {
  const std::optional<std::uint64_t> given = arg_count(args, key);
  return given ? std::clamp(*given, low, high) : fallback;
}

// Whatever else is given, including nothing, falls back to "3d". Only three fixed words can thus
// reach the page address.
std::string view_word(const json::Value& args) {
  const std::optional<std::string> view = arg_text(args, "view");
  if (view == "visual" || view == "2d") return *view;
  return "3d";
}

// The overload with an error code makes a missing or unreadable path answer false instead of
// throwing.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> find_browser(std::span<const std::string_view> fixed) {
  // The environment variable goes before the fixed list. If it is blank, not valid UTF-8 or names
  // no regular file, the search carries on with the list and reports no error.
  if (const char* raw = std::getenv(std::string(kBrowserVariable).c_str())) {
    const std::string_view named = quarn_core::text::trim(raw);
    if (!named.empty() && quarn_core::text::is_valid_utf8(named) && regular_file(fs::path(named)))
      return fs::path(named);
  }
  for (const std::string_view place : fixed) {
    if (regular_file(fs::path(place))) return fs::path(place);
  }
  return std::nullopt;
}

// The console page of the screen on this server's own listener.
std::string page_address(const quarn_core::net::SocketAddress& bound, std::string_view id,
                         std::string_view view) {
  // A listener bound to all interfaces has an all-zero address, which is a place to listen and not
  // one to visit, so the page is asked for on loopback with the same port. Only the first 4 bytes
  // count for IPv4 and all 16 for IPv6.
  const auto& b = bound.bytes();
  const std::size_t width = bound.is_v6() ? 16 : 4;
  const bool unspecified = std::all_of(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(width),
                                       [](std::uint8_t octet) { return octet == 0; });
  const std::string host_port =
      unspecified ? fmt::format("127.0.0.1:{}", bound.port()) : bound.to_string();
  return fmt::format("http://{}/screens/{}?view={}", host_port, id, view);
}

// Turns each 3 bytes into 4 characters of 6 bits: "Man" gives "TWFu". A tail is padded to a full
// group, so "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 = 2 groups, hence 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to unsigned char matters for bytes from 128 up; where char is signed they would
    // otherwise widen to negative values and spoil the neighbouring bits.
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left here. The missing ones count as zero bits, and the third character
  // is real only when there were two.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// A missing file and a failed read both give nothing, which the caller treats as no picture.
std::optional<std::string> read_whole(const fs::path& path) {
  if (!regular_file(path)) return std::nullopt;
  auto bytes = quarn_core::fs::read_whole_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A folder of this call's own below the system's temporary folder (mode
// 0700): nobody else can plant a file or a link where the browser writes.
// Removed with its content when the call ends, also when it is abandoned:
// an abandoned call's frame is destroyed on its event loop, so the removal
// left for the destructor goes to the blocking pool.
class PrivateFolder {
 public:
  static quarn_core::Result<PrivateFolder> make() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return quarn_core::fail(ec.message());
    // The buffer has to be a writable string because mkdtemp replaces the six X characters in
    // place with the name it chose.
    std::string pattern = (base / "halvane-snap-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return quarn_core::fail(std::strerror(errno));
    return PrivateFolder(fs::path(pattern));
  }

  // The source is left with an empty path, which its destructor takes as nothing to remove.
  // Without the exchange, a moved-from folder could delete the one still in use.
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    quarn_core::default_blocking_pool().post([path = std::move(path_)] {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    });
  }

  [[nodiscard]] const fs::path& path() const { return path_; }
  // Deletes on the calling thread, so it is meant to be run from a pool job. Clearing the path
  // turns a second call and the destructor into no-ops.
  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
  }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The browser's whole command line after its program, in this order.
std::vector<std::string> browser_arguments(std::uint64_t width, std::uint64_t height,
                                           const fs::path& picture, const std::string& url) {
  // The software renderer lets the page draw its 3D view on a machine without a graphics card. The
  // time budget gives the page 3500 virtual milliseconds to load and draw before the picture is
  // taken.
  return {"--headless=new",
          "--disable-gpu-sandbox",
          "--no-sandbox",
          "--hide-scrollbars",
          "--use-gl=angle",
          "--use-angle=swiftshader",
          "--enable-unsafe-swiftshader",
          "--virtual-time-budget=3500",
          fmt::format("--window-size={},{}", width, height),
          fmt::format("--screenshot={}", picture.string()),
          url};
}

// The browser is looked for only after the screen has loaded, so an empty one means "not found"
// only when the screen is there.
struct Loaded {
  quarn_core::Result<project::Screen> screen;
  std::optional<fs::path> browser;
};

// The details go in first, then the picture is appended to the same content list as an image
// entry. This relies on tool_result giving an object with a "content" array. The byte count is
// that of the PNG, not of its longer base64 text.
json::Value picture_result(const project::Screen& screen, std::string_view view,
                           std::uint64_t width, std::uint64_t height, std::string url,
                           const std::string& picture) {
  json::Value result =
      plugins_api::tool_result(json::Object{{"bytes", static_cast<std::uint64_t>(picture.size())},
                                            {"height", height},
                                            {"screen_id", screen.id},
                                            {"title", screen.title},
                                            {"url", std::move(url)},
                                            {"view", std::string(view)},
                                            {"width", width}},
                               false);
  json::Object image;
  image.insert_or_assign("data", base64(picture));
  image.insert_or_assign("mimeType", "image/png");
  image.insert_or_assign("type", "image");
  result.as_object().find("content")->as_array().emplace_back(std::move(image));
  return result;
}

}  // namespace

std::span<const std::string_view> default_browser_paths() { return kBrowserPaths; }

Async<json::Value> snapshot_screen(json::Value arguments, const AppState& state,
                                   SnapshotOptions options) {
  const std::string id = arg_trimmed(arguments, "id").value_or("");
  if (id.empty()) co_return tool_error(kNoId);

  // The path list is copied into the job, while the state and the id are borrowed from this frame,
  // which stays suspended until the job ends.
  Loaded loaded = co_await quarn_core::run_blocking([&state, &id, browsers = options.browsers] {
    Loaded out{project::load_screen(state.data_dir, id), std::nullopt};
    if (out.screen) out.browser = find_browser(browsers);
    return out;
  });
  if (!loaded.screen && loaded.screen.error().kind() == quarn_core::ErrorKind::not_found)
    co_return tool_error(loaded.screen.error().message());
  if (!loaded.screen)
    co_return tool_error(fmt::format("读取画面失败：{}", long_error(loaded.screen.error())));
  const project::Screen& screen = *loaded.screen;

  const std::string view = view_word(arguments);
  const std::uint64_t width = size_arg(arguments, "width", kDefaultWidth, kMinWidth, kMaxWidth);
  const std::uint64_t height =
      size_arg(arguments, "height", kDefaultHeight, kMinHeight, kMaxHeight);

  // Tested only now, so a wrong id is reported as such even on a machine without a browser.
  if (!loaded.browser) co_return tool_error(kNoBrowser);
  const std::optional<quarn_core::net::SocketAddress> bound = state.bound_addr->get();
  if (!bound) co_return tool_error(kNotBound);
  std::string url = page_address(*bound, id, view);

  // Held until the result is built, whatever happens below.
  std::optional<quarn_core::AsyncSemaphore::Permit> permit =
      co_await state.snapshot_permits->acquire();
  // An empty permit means the semaphore was closed, so no browser may be started any more.
  if (!permit) co_return tool_error(kClosed);
  const std::uint64_t sequence = snapshot_sequence.fetch_add(1);

  // The process id keeps two servers apart and the sequence two calls of one server: process 4211
  // names its third picture halvane-snap-4211-2.png, as counting starts at 0.
  const std::string file_name = fmt::format("halvane-snap-{}-{}.png", ::getpid(), sequence);
  auto folder = co_await quarn_core::run_blocking([&file_name] {
    auto made = PrivateFolder::make();
    std::error_code ignored;
    if (made) fs::remove(made->path() / file_name, ignored);
    return made;
  });
  if (!folder)
    co_return tool_error(fmt::format("创建截图临时文件夹失败：{}", long_error(folder.error())));
  // A path of its own, so it does not depend on the folder object, whose path is cleared on
  // removal.
  const fs::path picture_path = folder->path() / file_name;

  std::vector<std::string> command = browser_arguments(width, height, picture_path, url);
  BrowserRun run = co_await run_browser(*loaded.browser, std::move(command), options.time_limit);

  // Only a browser that ended by itself has its file read; after a timeout the file could be half
  // written.
  std::optional<std::string> picture;
  if (run.end == BrowserRun::End::exited)
    picture =
        co_await quarn_core::run_blocking([&picture_path] { return read_whole(picture_path); });
  // The picture, if any, is in memory now; the folder goes on every path.
  co_await quarn_core::run_blocking([&folder] { folder->remove(); });

  // Judged after the clean-up, so each of these returns leaves no folder behind for the
  // destructor.
  switch (run.end) {
    case BrowserRun::End::timed_out:
      // The limit is shown in seconds with its fraction, so 1500 ms reads as 1.5.
      co_return tool_error(fmt::format("无头浏览器截图超时（>{}s）",
                                       std::chrono::duration<double>(options.time_limit).count()));
    case BrowserRun::End::not_started:
      co_return tool_error(fmt::format("启动无头浏览器失败：{}", run.err));
    case BrowserRun::End::exited:
      break;
  }
  // The picture decides, not the exit code: a browser that exits with 1 but leaves a file of 257
  // bytes or more succeeds, while one that exits with 0 and leaves 256 bytes fails.
  if (!picture || picture->size() < kMinPictureBytes) {
    const std::string exit =
        run.exit_code ? fmt::format("Some({})", *run.exit_code) : std::string("None");
    // The browser's error output may hold arbitrary bytes, so it is made valid UTF-8 first and
    // then cut by characters, which cannot split one in the middle.
    const std::string err = quarn_core::text::to_utf8_lossy(run.err);
    co_return tool_error(fmt::format("未生成有效 PNG 截图（exit={}）：{}", exit,
                                     quarn_core::text::cut_chars(err, kErrShownChars)));
  }
  co_return picture_result(screen, view, width, height, std::move(url), *picture);
}

// Passes no options, so the defaults declared with snapshot_screen apply; other callers can give
// their own browser list and time limit.
Async<json::Value> snapshot_tool(const AppState& state, json::Value arguments, bool /*local*/) {
  co_return co_await snapshot_screen(std::move(arguments), state);
}

}  // namespace halvane::mcp_api
