/*
 * Saves a drawing as a self-contained HTML page and later takes the drawing back out to wrap it in
 * the current template. save_in validates the input, names the file by time and slug, writes what
 * document builds and then prunes the folder. read_in resolves the id through path_in, cuts title
 * and fragment out of the stored text and calls document again. The two directions meet in the
 * body and script markers, which document writes and read_in searches for. File names carry the
 * age order that pruning relies on.
 */
#include "agent/widget/pages.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent/widget/drawing_checks.hpp"
#include "agent/widget/page_template.hpp"
#include "core/async/loop_thread.hpp"
#include "core/os/os_error.hpp"
#include "core/text/unicode_case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::widget {

namespace fs = std::filesystem;
using quarn_core::ErrorKind;

namespace {

// If either marker changes, pages stored earlier may no longer split, and read_in then returns
// them as stored, with their old template.
constexpr std::string_view kBodyMarker = "</head><body>\n";
constexpr std::string_view kScriptMarker = "\n<script>";

// Expects a length that utf8_sequence_length accepted and checks nothing itself; any length but 1
// to 3 is read as four bytes. The bytes C3 A9 with length 2 give (0x03 << 6) | 0x29 = 0xE9.
char32_t decode(std::string_view s, std::size_t at, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
             (b(3) & 0x3Fu);
  }
}

// Looks at each input character once, so the ampersand an entity brings in is not escaped again.
// With "<" escaped, a title can neither end its element early nor imitate a marker that read_in
// looks for.
std::string escape_title(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (const char c : title) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// One pass gives what replacing &quot;, &lt;, &gt; and then &amp; in turn
// would: none of the first three can form part of another entity.
std::string unescape_title(std::string_view text) {
  constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i).starts_with(entity)) {
          out.push_back(c);
          // Skipping the whole entity keeps its result from being read again: "&amp;lt;" becomes
          // "&lt;", not "<".
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// The page file in one buffer of its size: a chart page is some 230 KB and is
// read on every serve.
std::optional<std::string> read_page(const fs::path& path) {
  quarn_core::assert_not_on_loop("file read");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string data;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  bool failed = false;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size fstat gave. That is no failure; the resize below
    // drops the unfilled tail.
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  // A file that grew since fstat (or reports no size) is read to its end.
  char buf[65536];
  // When the size has not changed, this loop makes one read, which returns 0 and confirms the end.
  while (!failed) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return data;
}

// glibc's memmem: the body marker sits behind the inline chart library, whose
// text is full of "<".
std::size_t find_bytes(std::string_view text, std::string_view part) {
  const void* at = ::memmem(text.data(), text.size(), part.data(), part.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data())
            : std::string_view::npos;
}

// Creates the page file only when no entry of that name exists; a planted
// link is never followed. EEXIST tells the caller to try the next suffix.
int create_exclusive(const fs::path& path) {
  // O_CREAT with O_EXCL makes the test and the creation one step, so two saves that pick the same
  // name cannot both get it.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// A write may take only part of the data, so the view shrinks by what was accepted until it is
// empty; an interrupted call is repeated with the same remainder.
quarn_core::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(quarn_core::os::error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void prune(const fs::path& dir) {
  std::vector<fs::path> pages = list_widget_files(dir);
  if (pages.size() <= kKeptPages) return;
  // Names start with the creation time padded to 13 digits, so text order is age order, oldest
  // first.
  std::sort(pages.begin(), pages.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  // With 52 pages and 50 kept, i = 0 and 1 pass the test and the two oldest go.
  for (std::size_t i = 0; i + kKeptPages < pages.size(); ++i) {
    std::error_code ec;
    fs::remove(pages[i], ec);  // a page that cannot go stays; the save still counts
  }
}

}  // namespace

// "Pump A / 2 !" first becomes "Pump_A_2_" and, after the ends are stripped, "Pump_A_2". The
// result holds no dot, slash or colon, so an id built from it passes the checks in path_in.
std::string widget_slug(std::string_view title) {
  const std::string_view head = quarn_core::text::cut_chars(quarn_core::text::trim(title), kSlugChars);
  std::string slug;
  for (std::size_t i = 0; i < head.size();) {
    std::size_t len = quarn_core::text::utf8_sequence_length(head, i);
    const bool valid = len != 0;
    // A length of zero would stall the loop, so an invalid byte is stepped over singly and counts
    // as a separator.
    if (!valid) len = 1;
    const char32_t c = valid ? decode(head, i, len) : U'\uFFFD';
    const bool keep = c < 0x80 ? ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                                  (c >= U'0' && c <= U'9'))
                               : valid && quarn_core::text::is_letter_or_digit(c);
    if (keep) {
      slug.append(head.substr(i, len));
    } else if (!slug.ends_with('_')) {
      slug.push_back('_');
    }
    i += len;
  }
  const std::size_t first = slug.find_first_not_of('_');
  if (first == std::string::npos) return "widget";
  const std::size_t last = slug.find_last_not_of('_');
  return slug.substr(first, last - first + 1);
}

quarn_core::Result<SavedWidget> save_in(const fs::path& dir, std::string_view title,
                                        std::string_view widget_code,
                                        const quarn_core::Clock& clock) {
  // Validation comes before any file work, so a refused drawing leaves neither a folder nor a page
  // behind.
  if (auto refused = validate(title, widget_code))
    return quarn_core::fail(ErrorKind::invalid_input, std::move(*refused));
  SavedWidget saved;
  saved.title = std::string(quarn_core::text::cut_chars(quarn_core::text::trim(title), kTitleChars));
  saved.created_ms = clock.now_ms();
  quarn_core::assert_not_on_loop("widget page write");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return quarn_core::fail(fmt::format("创建画图目录失败：{}", error_text(ec)));
  // The slug is cut from the already shortened title. The zero padding is what lets prune compare
  // names as text.
  const std::string base = fmt::format("{:013}-{}", saved.created_ms, widget_slug(saved.title));
  const std::string page = document(saved.title, widget_code);
  // A taken name gets "-2", then "-3" and so on, until a create succeeds or fails for another
  // reason.
  for (int n = 1;; ++n) {
    std::string id = n == 1 ? base : fmt::format("{}-{}", base, n);
    fs::path path = dir / (id + ".html");
    const int fd = create_exclusive(path);
    if (fd < 0) {
      // errno is copied at once, because later calls may overwrite it.
      const int err = errno;
      if (err == EEXIST || err == ELOOP) continue;
      return quarn_core::fail(
          fmt::format("保存画图文件失败：{}", quarn_core::os::error(err).message()));
    }
    auto written = write_all(fd, page);
    ::close(fd);
    if (!written)
      return quarn_core::fail(fmt::format("保存画图文件失败：{}", written.error().message()));
    saved.id = std::move(id);
    saved.path = std::move(path);
    break;
  }
  // Pruning runs after the write, so the new page is counted among those kept.
  prune(dir);
  return saved;
}

std::vector<fs::path> list_widget_files(const fs::path& dir) {
  quarn_core::assert_not_on_loop("widget folder listing");
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened, such as one not yet created, lists as empty. The iterator
  // gives no set order, which is why prune sorts.
  if (ec) return out;
  for (const fs::directory_entry& entry : it) {
    // The standard's rule: ".html" alone is a stem without an extension.
    if (entry.path().filename().extension() == ".html") out.push_back(entry.path());
  }
  return out;
}

std::optional<fs::path> path_in(const fs::path& dir, std::string_view id) {
  // The id becomes part of a path, so separators, a leading dot and ".." are refused before the
  // disk is touched: "../x" and "a/b" both give nothing.
  if (id.empty() || id.starts_with('.') || id.find_first_of("/:\\") != std::string_view::npos ||
      id.find("..") != std::string_view::npos)
    return std::nullopt;
  quarn_core::assert_not_on_loop("widget page lookup");
  fs::path path = dir / (std::string(id) + ".html");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

quarn_core::Result<std::string> read_in(const fs::path& dir, std::string_view id) {
  // A refused id, an absent file, a read failure and invalid UTF-8 share this one answer.
  const auto missing = [] { return quarn_core::fail(ErrorKind::not_found, std::string(kMissingPage)); };
  const std::optional<fs::path> path = path_in(dir, id);
  if (!path) return missing();
  auto text = read_page(*path);
  if (!text || !quarn_core::text::is_valid_utf8(*text)) return missing();
  const std::size_t body = find_bytes(*text, kBodyMarker);
  // Searched from the end, because the drawing may hold its own script after a line break; the
  // template's closing script is the last one.
  const std::size_t script = text->rfind(kScriptMarker);
  // The last test keeps the length below from wrapping around. The body marker is 14 bytes, so
  // with it at 100 the drawing starts at 114, and a script marker at 105 would give a negative
  // length.
  if (body == std::string::npos || script == std::string::npos || script < body + kBodyMarker.size())
    return std::move(*text);
  std::string title;
  if (const std::size_t open = text->find("<title>"); open != std::string::npos) {
    const std::size_t start = open + 7;
    if (const std::size_t close = text->find("</title>", start); close != std::string::npos)
      title = unescape_title(std::string_view(*text).substr(start, close - start));
  }
  const std::size_t start = body + kBodyMarker.size();
  // The title was unescaped above because document escapes it again; otherwise "&amp;" would grow
  // to "&amp;amp;" on serving.
  return document(title, std::string_view(*text).substr(start, script - start));
}

bool chart_library_embedded() { return !chart_library().empty(); }

std::string document(std::string_view title, std::string_view fragment) {
  // The match is case-sensitive and on plain text, so the word "Chart" in a label also brings the
  // library in.
  const bool charts = fragment.find("Chart") != std::string_view::npos && chart_library_embedded();
  const std::string_view code = quarn_core::text::trim(fragment);
  std::string page;
  page.reserve(code.size() + host_style_sheet().size() + (charts ? chart_library().size() : 0) +
               8192);
  page += "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">";
  // A policy in a meta element governs only what follows it, so it stands ahead of the styles and
  // scripts.
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  page += kPagePolicy;
  page += "\"><meta name=\"color-scheme\" content=\"light dark\">";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  page += escape_title(quarn_core::text::trim(title));
  page += "</title><style>";
  page += host_style_sheet();
  page += "</style><script>";
  // Placed before the library and the drawing so that it is already running when their scripts
  // fail.
  page += error_script();
  page += "</script>";
  if (charts) {
    page += "<script>";
    page += chart_library();
    // The theme script adjusts the library's defaults, so it must follow the library and precede
    // the drawing that uses them.
    page += "</script><script>";
    page += chart_theme_script();
    page += "</script>";
  }
  page += kBodyMarker;
  page += code;
  page += kScriptMarker;
  page += export_script();
  page += height_script();
  page += "</script></body></html>";
  return page;
}

}  // namespace quarn_agent::widget
