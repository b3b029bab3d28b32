/*
 * Checks a manifest against the rules for plugins and against the files in its folder, and
 * collects each problem as a message for people. validate_manifest runs the checks of one Checker
 * in a fixed order; they append to a shared report and do not read each other's results, so one
 * run shows faults from all areas and the order only sets the order of messages. Whether `compat`
 * is set decides between the rules for our own form and the looser ones for the foreign form.
 * Files are looked up and read along the way, so it must not run on a loop thread.
 */
#include "plugins/manifest/validate.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "core/async/loop_thread.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quarn_plugins::manifest {

namespace {

using quarn_core::text::count_chars;
using quarn_core::text::trim;

// Plain ASCII ranges, independent of the locale: the bytes of a non-ASCII character never match.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& words, std::string_view text) {
  return std::ranges::find(words, text) != words.end();
}

// Only `text` is lowered, so `suffix` must be given in lower case; `Logo.SVG` then ends with
// `.svg`.
bool ends_with_lower(std::string_view text, std::string_view suffix) {
  return quarn_core::text::to_ascii_lower(text).ends_with(suffix);
}

// Within [1, limit] characters once trimmed.
bool fits(std::string_view text, std::size_t limit) {
  const std::string_view t = trim(text);
  return !t.empty() && count_chars(t) <= limit;
}

// An argument that points at this machine rather than into the plugin.
bool is_path_like(std::string_view arg) {
  // The `..` may stand anywhere, so `--dir=../data` matches; `C:\data` matches by its second byte.
  return arg.starts_with('/') || arg.find("..") != std::string_view::npos ||
         (arg.size() >= 2 && arg[1] == ':');
}

// A status that cannot be read counts as no file.
bool is_file_there(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::is_regular_file(status);
}

// `rel` has passed is_safe_rel_path, so it never replaces the folder as an
// absolute path would: the join is one text, split once into a path.
std::filesystem::path joined(const std::filesystem::path& folder, std::string_view rel) {
  // `/p/demo` and `web/index.html` give `/p/demo/web/index.html`; a slash already at the end is
  // not doubled.
  std::string text = folder.native();
  if (!text.empty() && text.back() != '/') text += '/';
  text += rel;
  return std::filesystem::path(std::move(text));
}

std::string display(const std::filesystem::path& path) { return path.generic_string(); }

// Closes the descriptor on every way out of the reading function. It must not be copied, since
// each copy would close the same number again.
struct FdClose {
  int fd;
  ~FdClose() { ::close(fd); }
};

// The whole file when it is a readable regular file of valid UTF-8. Read
// straight from its descriptor in large steps, without a stream: a SKILL.md
// is small, and every plugin folder check reads each one.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  // Opening a FIFO for reading waits for a writer, so the kind of file is checked before the open.
  if (!is_file_there(path)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const FdClose closing{fd};
  std::string text;
  constexpr std::size_t kStep = 4096;
  while (true) {
    const std::size_t had = text.size();
    text.resize(had + kStep);
    const ssize_t got = ::read(fd, text.data() + had, kStep);
    if (got < 0 && errno == EINTR) {
      // Drops the 4096 bytes just added; otherwise the retry would append after a block of zeros.
      text.resize(had);
      continue;
    }
    if (got < 0) return std::nullopt;
    text.resize(had + static_cast<std::size_t>(got));
    // A short read ends the file: 5000 bytes come as 4096 and then 904. A file of exactly 4096
    // bytes needs a second read, which returns 0.
    if (static_cast<std::size_t>(got) < kStep) break;
  }
  if (!quarn_core::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_env_key(std::string_view key) {
  // all_of is true for an empty range, so the empty key has to be refused separately.
  return !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
  });
}

bool is_requires_entry(std::string_view entry) {
  if (trim(entry).empty()) return false;
  // `python3 >=3.10` passes, while a path such as `/usr/bin/python3` fails because a slash is not
  // in the set.
  return std::ranges::all_of(entry, [](char c) {
    return (c >= 'A' && c <= 'Z') || is_lower(c) || is_digit(c) ||
           std::string_view(" -.<=>_").find(c) != std::string_view::npos;
  });
}

std::string_view first_component(std::string_view path, std::string_view separators) {
  // Without a separator the whole text is the first component, because substr accepts npos as a
  // length.
  return path.substr(0, path.find_first_of(separators));
}

// The state of one validation run. It holds references to the manifest and the folder and a view
// of the version, so all three must outlive it; `out` gathers the messages and is moved out at the
// end.
struct Checker {
  const Manifest& m;
  const std::filesystem::path& folder;
  std::string_view app_version;
  ValidationReport out;

  // Foreign manifests get a different name limit, warnings instead of errors for machine paths in
  // arguments, and no demand for a tools list.
  [[nodiscard]] bool foreign() const { return m.compat.has_value(); }

  // The format string is checked against the arguments at compile time, so it has to be a literal
  // or another constant.
  template <typename... Args>
  void error(fmt::format_string<Args...> text, Args&&... args) {
    push_issue(out.errors, fmt::format(text, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> text, Args&&... args) {
    push_issue(out.warnings, fmt::format(text, std::forward<Args>(args)...));
  }

  void identity() {
    if (!is_valid_plugin_id(m.id)) {
      error("id「{}」不合规：小写字母开头，只用小写字母、数字、短横线，2–{} 个字符", m.id,
            kMaxPluginIdChars);
    }
    // This is a prefix test, so a longer word that merely begins with a reserved name is refused
    // as well.
    if (m.id.starts_with("quarn") || m.id.starts_with("halvane")) {
      error("id 不能以 quarn 开头（留给本体）");
    }
    const std::size_t name_limit = foreign() ? kMaxForeignNameChars : kMaxNameChars;
    if (!fits(m.name, name_limit)) error("name（中文显示名）不能为空，最多 {} 个字", name_limit);
    if (!fits(m.description, kMaxDescriptionChars)) {
      error("description（一句话说明）不能为空，最多 {} 个字", kMaxDescriptionChars);
    }
    if (!is_three_part_version(m.version)) {
      error("version「{}」要写成 1.2.3 这样的三段数字", m.version);
    }
    if (m.min_app_version) {
      const std::string& need = *m.min_app_version;
      // The shape is checked first because version_cmp reads a malformed piece as 0 and would
      // compare the wrong number.
      if (!is_three_part_version(need)) {
        // Needing 1.10.0 on 1.9.3 is an error and an equal version passes. Suffixes are ignored,
        // so 1.2.0-beta satisfies a need for 1.2.0.
        error("min_app_version「{}」要写成三段数字", need);
      } else if (version_cmp(need, app_version) == std::strong_ordering::greater) {
        error("插件要求本体至少 {}，当前是 {}，先升级本体", need, app_version);
      }
    }
  }

  void icon() {
    if (!m.icon) return;
    const std::string& icon = *m.icon;
    // The chain reports at most one icon fault. The path rule comes first because joined() relies
    // on it.
    if (!is_safe_rel_path(icon)) {
      error("icon「{}」必须是插件里的相对路径", icon);
    } else if (const auto path = joined(folder, icon); !is_file_there(path)) {
      error("icon 文件不存在：{}", display(path));
    } else if (!ends_with_lower(icon, ".svg") && !ends_with_lower(icon, ".png")) {
      error("icon 只支持 .svg 或 .png");
    }
  }

  bool in_tools(std::string_view name) const {
    return std::ranges::find(m.tools, name) != m.tools.end();
  }

  // Only our own form can carry a driver, as the foreign mapping never fills `provides`. The tools
  // a driver names are therefore looked up in m.tools.
  void driver() {
    if (!m.provides.driver) return;
    const DriverSpec& d = *m.provides.driver;
    if (!m.run) error("provides.driver（采集驱动）必须声明 run 程序入口");
    if (!is_valid_plugin_id(d.protocol)) {
      error("provides.driver.protocol「{}」不合规：需小写字母开头，仅含小写字母/数字/短横线",
            d.protocol);
    }
    // The protocol id is written twice in the manifest, and the two must match exactly, including
    // case.
    if (d.protocol_meta.protocol != d.protocol) {
      error("provides.driver.protocol_meta.protocol「{}」必须与 provides.driver.protocol「{}」一致",
            d.protocol_meta.protocol, d.protocol);
    }
    if (trim(d.protocol_meta.display_name).empty()) {
      error("provides.driver.protocol_meta.display_name 不能为空");
    }
    // `probe` and `read` are required and share one loop; `browse` is optional and gets the same
    // two tests below only when given.
    const std::pair<std::string_view, const std::string*> named[] = {{"probe", &d.probe},
                                                                     {"read", &d.read}};
    for (const auto& [key, tool] : named) {
      if (!in_tools(*tool)) {
        error("provides.driver.{} 指定的工具「{}」必须在 tools 列表中声明", key, *tool);
      }
      // Independent of the test above: a name that is both undeclared and write-like gives two
      // errors.
      if (looks_like_device_write(*tool)) {
        error("provides.driver.{} 工具「{}」疑似写设备，驱动插件严禁写值（D02）", key, *tool);
      }
    }
    if (d.browse) {
      if (!in_tools(*d.browse)) {
        error("provides.driver.browse 指定的工具「{}」必须在 tools 列表中声明", *d.browse);
      }
      if (looks_like_device_write(*d.browse)) {
        error("provides.driver.browse 工具「{}」疑似写设备，驱动插件严禁写值（D02）", *d.browse);
      }
    }
  }

  void reserved_points() {
    // An explicit null counts as not given, so only a real value is refused.
    if (m.provides.symbols && !m.provides.symbols->is_null()) {
      error("provides.symbols（设备符号）第二批才支持，现在不能装");
    }
    if (m.provides.templates && !m.provides.templates->is_null()) {
      error("provides.templates（模板）第二批才支持，现在不能装");
    }
  }

  // Each step needs the one before it, so the first fault ends the check: a relative path, then a
  // subfolder, then its top folder, the extension and last the file itself.
  void ui() {
    if (!m.ui) return;
    const std::string_view entry = trim(m.ui->entry);
    if (!is_safe_rel_path(entry)) {
      error("ui.entry「{}」必须是插件里的相对路径", entry);
      return;
    }
    const std::optional<UiSplit> split = m.ui->split();
    if (!split) {
      error(
          "ui.entry「{}」要放在插件的子目录里（如 web/index.html）：本体只对页面开放这个子目录，"
          "不开放插件程序和 state",
          entry);
      return;
    }
    // split() has already turned backslashes into slashes and removed leading ones, so `web/pages`
    // yields `web` and never an empty text.
    const std::string_view top = first_component(split->folder, "/");
    if (is_one_of(kUncopiedFolders, top)) {
      error("ui.entry 在 {}/ 里，安装时这个目录不拷贝或不对页面开放；网页请放到 web/", top);
      return;
    }
    if (!ends_with_lower(entry, ".html") && !ends_with_lower(entry, ".htm")) {
      error("ui.entry 要指向 .html 文件");
      return;
    }
    if (const auto path = joined(folder, entry); !is_file_there(path)) {
      error("ui.entry 指向的文件不存在：{}", display(path));
    }
  }

  // Checks one command with its arguments, for the base run and for each system's override;
  // `label` tells the reader which of them is at fault.
  void run_command(std::string_view label, std::string_view raw_command,
                   const std::vector<std::string>& args) {
    const std::string_view command = trim(raw_command);
    if (command.empty()) {
      error("{}.command 不能为空", label);
      return;
    }
    if (!is_safe_rel_path(command)) {
      error("{}.command「{}」只能是插件里的相对路径或命令名，不能写绝对路径、盘符或 ..", label,
            command);
      return;
    }
    // A bare name such as `python3` lies in no folder, so only a command with a separator is
    // tested; `bin/reader` gives `bin`.
    if (command.find_first_of("/\\") != std::string_view::npos) {
      const std::string_view top = first_component(command, "/\\");
      if (is_one_of(kUncopiedFolders, top)) {
        error("{}.command「{}」在 {}/ 里，安装时这个目录不拷贝；可执行文件请放到 bin/", label,
              command, top);
      }
    }
    for (const std::string& arg : args) {
      // Arguments that do not look like paths are not judged. For the rest our own form gets an
      // error, while a foreign plugin stays installable with a warning.
      if (!is_path_like(arg)) continue;
      if (foreign()) {
        warning("{}.args 里「{}」是本机路径：插件依赖这台电脑上的目录，换台电脑可能跑不起来", label,
                arg);
      } else {
        error("{}.args 里「{}」像本机绝对路径或 ..，只能引用插件里的相对路径", label, arg);
      }
    }
  }

  void run() {
    if (!m.run) return;
    const RunSpec& r = *m.run;
    run_command("run", r.command, r.args);
    // Stands in for an override without arguments. Passing the base arguments instead would report
    // their faults a second time under the override's label.
    static const std::vector<std::string> kNoArgs;
    const std::pair<std::string_view, const std::optional<RunOverride>*> overrides[] = {
        {"run.windows", &r.windows}, {"run.macos", &r.macos}, {"run.linux", &r.linux}};
    for (const auto& [label, o] : overrides) {
      if (*o) run_command(label, (*o)->command, (*o)->args ? *(*o)->args : kNoArgs);
    }

    // The shape of every override is checked above, but files are looked up only for the system
    // this program was built for.
    const StartCommand start = r.for_current_os();
    // Three outcomes: a bare name with no such file in the folder is an outside command and at
    // most warned about; a bare name found there is fine; a name with a separator counts as
    // bundled and must exist.
    if (!command_is_bundled(start.command, folder)) {
      if (!foreign() && m.requires_.empty()) {
        warning(
            "run 用的是外部命令「{}」，建议在 requires 里写明（现场工控机常常没有 Python / Node）",
            start.command);
      }
    } else if (is_safe_rel_path(start.command)) {
      if (const auto path = joined(folder, start.command); !is_file_there(path)) {
        error("run 指向的文件不存在：{}", display(path));
      }
    }

    for (const auto& [key, value] : r.env) {
      // The two tests are separate: `quarn_x` fails only the first, `QUARN_HOME` only the second,
      // and `QUARN_x` both.
      if (!is_env_key(key)) error("run.env 的键「{}」只能用大写字母、数字、下划线", key);
      if (key.starts_with("QUARN_")) error("run.env 不能设置本体保留的变量 {}", key);
    }
  }

  void requirements() {
    // For a foreign plugin these entries are the commands of its own requirements, so they must
    // satisfy the same character rule.
    for (const std::string& entry : m.requires_) {
      if (!is_requires_entry(entry)) {
        error("requires 里「{}」写法不对，写命令名就行（如 python3）", entry);
      }
    }
  }

  void tools() {
    if (m.tools.empty()) {
      // The foreign form is exempt because its tool names sit in `compat`, where foreign_parts()
      // looks at them.
      if (!foreign() && m.run)
        error("有 run 但 tools 是空的：程序式插件要在 tools 里列出它提供的工具");
      return;
    }
    for (std::size_t i = 0; i < m.tools.size(); ++i) {
      const std::string& name = m.tools[i];
      if (!is_valid_tool_name(name)) {
        error("工具名「{}」不合规：小写字母开头，只用小写字母、数字、单个下划线，2–{} 个字符", name,
              kMaxToolNameChars);
      }
      if (looks_like_device_write(name)) {
        error("工具「{}」看起来是往设备写值，插件不允许（架构决策 D02 只读）", name);
      }
      // Looks only at the entries before this one, so the first use is never blamed: a name listed
      // three times gives two errors.
      if (std::find(m.tools.begin(), m.tools.begin() + static_cast<std::ptrdiff_t>(i), name) !=
          m.tools.begin() + static_cast<std::ptrdiff_t>(i)) {
        error("工具名「{}」重复", name);
      }
    }
    if (!m.run) error("声明了 tools 就要有 run（插件程序入口）");
  }

  void skills() {
    // Holds last folder names, not whole paths: `skills/plc` and `extra/plc/` clash, since the
    // folder name becomes the skill's name.
    std::set<std::string, std::less<>> seen;
    for (const std::string& path : m.skills) {
      if (!is_safe_rel_path(path)) {
        error("技能路径「{}」必须是插件里的相对路径", path);
        continue;
      }
      // `skills/plc-read/` becomes `plc-read`: trailing separators go first, otherwise the text
      // after the last one would be empty.
      std::string_view name = path;
      while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
      if (const std::size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
        name.remove_prefix(cut + 1);
      }
      const bool well_formed = !name.empty() && std::ranges::all_of(name, [](char c) {
        return is_lower(c) || is_digit(c) || c == '-';
      });
      if (!well_formed) {
        error("技能目录名「{}」只能用小写字母、数字、短横线（会作为技能名装进 AI 助手）", name);
      }
      if (name.starts_with("halvane")) error("技能名「{}」不能以 halvane 开头（留给本体）", name);
      // The name is recorded even when it is malformed, so a repeat of a bad name is reported too.
      if (!seen.emplace(name).second) error("技能名「{}」重复", name);

      const std::optional<std::string> text = read_utf8_file(joined(folder, path) / "SKILL.md");
      // A missing file, one that cannot be read and one that is not valid UTF-8 all arrive as none
      // and share this message.
      if (!text) {
        error("技能「{}」里没有 SKILL.md", path);
        continue;
      }
      for (const std::string& problem : check_skill_frontmatter(*text, name)) {
        error("技能「{}」：{}", path, problem);
      }
    }
  }

  void presets() {
    const std::vector<AskPreset>& ask = m.provides.ask;
    // Going over the limit adds one error, and every preset is still checked below.
    if (ask.size() > kMaxAskPresets) error("快捷问场景最多 {} 个", kMaxAskPresets);
    for (std::size_t i = 0; i < ask.size(); ++i) {
      // Messages count from 1, so the preset at index 0 is called number 1.
      const std::size_t n = i + 1;
      if (!fits(ask[i].title, kMaxPresetTitleChars)) {
        error("第 {} 个快捷问场景的 title 不能为空，最多 {} 个字", n, kMaxPresetTitleChars);
      }
      // `sub` may be empty and is counted with its surrounding spaces, unlike the title and
      // prompt, which must have text once trimmed.
      if (count_chars(ask[i].sub) > kMaxPresetSubChars) {
        error("第 {} 个快捷问场景的 sub 最多 {} 个字", n, kMaxPresetSubChars);
      }
      if (!fits(ask[i].prompt, kMaxPresetPromptChars)) {
        error("第 {} 个快捷问场景的 prompt 不能为空，最多 {} 字", n, kMaxPresetPromptChars);
      }
    }
  }

  void data_access() {
    for (std::size_t i = 0; i < m.data_access.size(); ++i) {
      const std::string& word = m.data_access[i];
      if (!is_one_of(kDataAccessWords, word)) {
        error("data_access 里「{}」不认识，只能是 {}", word, kDataAccessWordsText);
      }
      // The search range ends just before this entry, so only the second and later uses of a word
      // count as repeats.
      const auto before = m.data_access.begin() + static_cast<std::ptrdiff_t>(i);
      if (std::find(m.data_access.begin(), before, word) != before) {
        error("data_access 里「{}」重复", word);
      }
    }
    // Only a warning: the entry has no effect without a program, and the plugin can still be
    // installed.
    if (!m.data_access.empty() && !m.run) {
      warning("声明了 data_access 但没有 run：声明式插件读不了数据，这一项没有用");
    }
  }

  void foreign_parts() {
    if (!m.compat) return;
    const TsCompat& c = *m.compat;
    // Having no page tool is fine; naming a blank one is an error.
    if (c.ui_tool && trim(*c.ui_tool).empty()) error("ui.tool 不能为空");
    if (c.service) {
      const std::string_view command = trim(c.service->command);
      if (command.empty() || !is_safe_rel_path(command)) {
        error("service.command「{}」只能是插件里的相对路径或命令名，不能写绝对路径、盘符或 ..",
              command);
      } else if (command_is_bundled(command, folder)) {
        if (const auto path = joined(folder, command); !is_file_there(path)) {
          error("service 指向的文件不存在：{}", display(path));
        }
      }
      for (const std::string& arg : c.service->args) {
        if (is_path_like(arg)) {
          warning(
              "service.args 里「{}」是本机路径：后台服务依赖这台电脑上的目录，换台电脑可能跑不起来",
              arg);
        }
      }
    }
    // Foreign tool names are held only to the ban on device writes; their spelling, length and
    // repeats are not checked.
    for (const std::string& name : c.tools) {
      if (looks_like_device_write(name)) {
        error("工具「{}」看起来是往设备写值，插件不允许（架构决策 D02 只读）", name);
      }
    }
  }

  void extension_point() {
    // A mapped foreign manifest passes through its program alone. `data_access`, `requires` and
    // tags do not count as extension points.
    const bool any = !m.tools.empty() || (foreign() && m.run) || m.ui || m.provides.driver ||
                     !m.provides.ask.empty() || !m.skills.empty();
    if (!any) {
      error(
          "这个插件没接任何扩展点：至少要有 tools、skills、provides.ask、provides.driver、ui 之一");
    }
  }
};

}  // namespace

bool is_valid_plugin_id(std::string_view text) {
  const std::size_t n = count_chars(text);
  // The length test must come first: front() and back() on an empty text are undefined.
  // `s7-reader` passes; `7s`, `s7-` and `s7--a` do not.
  if (n < 2 || n > kMaxPluginIdChars) return false;
  if (!is_lower(text.front()) || text.back() == '-') return false;
  if (text.find("--") != std::string_view::npos) return false;
  return std::ranges::all_of(text, [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

bool is_valid_tool_name(std::string_view text) {
  const std::size_t n = count_chars(text);
  if (n < 2 || n > kMaxToolNameChars) return false;
  // Needs the length test above, as front() must not see an empty text. Unlike the hyphen in a
  // plugin id, an underscore may stand last: `read_` passes, `_read` and `read__a` do not.
  if (!is_lower(text.front())) return false;
  if (text.find("__") != std::string_view::npos) return false;
  return std::ranges::all_of(text, [](char c) { return is_lower(c) || is_digit(c) || c == '_'; });
}

bool is_three_part_version(std::string_view text) {
  // `1.2.3-rc.1` is judged as `1.2.3` and passes; `1.2` has two parts and `1..3` an empty one, so
  // both fail.
  text = text.substr(0, text.find_first_of("-+"));
  int parts = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || !std::ranges::all_of(part, is_digit)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 3;
}

bool looks_like_device_write(std::string_view tool_name) {
  const std::string lower = quarn_core::text::to_ascii_lower(tool_name);
  // A word counts anywhere in the name, even inside a longer word. Only the name is lowered, so
  // the words in the list must be lower case.
  return std::ranges::any_of(kDeviceWriteWords, [&](std::string_view word) {
    return lower.find(word) != std::string::npos;
  });
}

// Reads just enough of the header block to compare the name and find a description; it is not a
// YAML parser. Without an opening or closing `---` there is no block to search, so that single
// problem is returned at once.
std::vector<std::string> check_skill_frontmatter(std::string_view text,
                                                 std::string_view folder_name) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (!text.starts_with("---")) return {"SKILL.md 要以 --- 开头写 name 和 description"};
  text.remove_prefix(3);
  // The first line after the opening that begins with `---` closes the block, whatever follows on
  // that line.
  const std::size_t close = text.find("\n---");
  if (close == std::string_view::npos) return {"SKILL.md 开头的 --- 元信息块没有闭合"};

  std::optional<std::string_view> name;
  std::optional<std::string_view> description;
  // The block starts with the rest of the opening line, so for `---` followed by a line break the
  // first turn of the loop sees an empty line and skips it.
  std::string_view block = text.substr(0, close);
  while (true) {
    const std::size_t cut = block.find('\n');
    std::string_view line = block.substr(0, cut);
    // Files with CRLF line ends would otherwise keep a carriage return on each line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The key must start the line, so an indented `name:` is ignored; if a key is repeated, the
    // last one wins.
    if (line.size() >= 5 && line.starts_with("name:")) {
      std::string_view value = trim(line.substr(5));
      // Quotes of either kind are peeled from both ends, so `"plc-read"` compares equal to the
      // folder name plc-read.
      while (!value.empty() && (value.front() == '"' || value.front() == '\''))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == '"' || value.back() == '\''))
        value.remove_suffix(1);
      name = value;
    } else if (line.size() >= 12 && line.starts_with("description:")) {
      description = trim(line.substr(12));
    }
    if (cut == std::string_view::npos) break;
    block.remove_prefix(cut + 1);
  }

  std::vector<std::string> problems;
  if (!name) {
    problems.emplace_back("元信息缺 name");
  } else if (*name != folder_name) {
    problems.push_back(
        fmt::format("元信息 name「{}」要和技能目录名「{}」一致", *name, folder_name));
  }
  // A `description:` line with nothing after it counts as missing.
  if (!description || description->empty()) {
    problems.emplace_back("元信息缺 description（AI 助手靠它判断什么时候用这项技能）");
  }
  return problems;
}

ValidationReport validate_manifest(const Manifest& manifest, const std::filesystem::path& folder,
                                   std::string_view app_version) {
  quarn_core::assert_not_on_loop("manifest validation");
  // The Checker borrows the arguments, which is fine because it does not outlive this call.
  Checker check{manifest, folder, app_version, {}};
  check.identity();
  check.icon();
  check.driver();
  check.reserved_points();
  check.ui();
  check.run();
  check.requirements();
  check.tools();
  check.skills();
  check.presets();
  check.data_access();
  check.foreign_parts();
  check.extension_point();
  // `out` is a member rather than a local variable, so without the move the report would be
  // copied.
  return std::move(check.out);
}

}  // namespace quarn_plugins::manifest
