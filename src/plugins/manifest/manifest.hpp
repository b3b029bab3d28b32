#pragma once
// A plugin's `plugin.json` in our own form: the manifest record with its
// parts, their field tables (which give the readers and the writers), and the
// small operations the plugin code shares on them. Reading checks only the
// JSON shape; lengths, words and paths are checked by validation.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/fields.hpp"
#include "plugins/manifest/driver_spec.hpp"
#include "plugins/manifest/foreign.hpp"

namespace quarn_plugins::manifest {

// The operating systems a manifest names overrides for.
enum class Os : std::uint8_t { windows, macos, linux };

#if defined(_WIN32)
inline constexpr Os kThisOs = Os::windows;
#elif defined(__APPLE__)
inline constexpr Os kThisOs = Os::macos;
#else
inline constexpr Os kThisOs = Os::linux;
#endif

struct StartCommand {
  std::string command;
  std::vector<std::string> args;

  friend bool operator==(const StartCommand&, const StartCommand&) = default;
};

struct RunOverride {
  std::string command;
  std::optional<std::vector<std::string>> args;  // none: the run's own arguments

  friend bool operator==(const RunOverride&, const RunOverride&) = default;
};

struct RunSpec {
  std::string command;  // relative to the plugin folder, or an outside command
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // by name; a repeated name keeps its last value
  std::optional<RunOverride> windows;
  std::optional<RunOverride> macos;
  std::optional<RunOverride> linux;

  // The command and arguments to start on `os`: its override's command, with
  // the override's arguments when it gives any (an empty list included).
  [[nodiscard]] StartCommand for_current_os(Os os = kThisOs) const;

  friend bool operator==(const RunSpec&, const RunSpec&) = default;
};

struct UiSplit {
  std::string folder;  // served as the plugin's page
  std::string file;    // opened when no file is asked for

  friend bool operator==(const UiSplit&, const UiSplit&) = default;
};

struct UiSpec {
  std::string entry;  // relative path of the page, such as "web/index.html"

  // The page's folder and file; none when either would be empty.
  [[nodiscard]] std::optional<UiSplit> split() const;

  friend bool operator==(const UiSpec&, const UiSpec&) = default;
};

// A quick question offered to the AI assistant.
struct AskPreset {
  std::string title;
  std::string sub;  // the line under the title
  std::string prompt;

  friend bool operator==(const AskPreset&, const AskPreset&) = default;
};

struct Provides {
  std::vector<AskPreset> ask;
  std::optional<DriverSpec> driver;
  // Reserved extension points, kept as given so validation can refuse them.
  std::optional<quarn_core::json::Value> symbols;
  std::optional<quarn_core::json::Value> templates;

  friend bool operator==(const Provides&, const Provides&) = default;
};

struct Manifest {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::optional<std::string> icon;
  std::optional<RunSpec> run;  // none: a declarative plugin
  std::vector<std::string> tools;
  std::vector<std::string> skills;
  std::vector<std::string> requires_;  // outside runtimes, a hint for people
  std::optional<std::string> min_app_version;
  std::vector<std::string> tags;
  std::optional<std::string> author;
  std::optional<std::string> homepage;
  std::vector<std::string> data_access;
  Provides provides;
  std::optional<UiSpec> ui;
  // Set only on a manifest mapped from the foreign form; never read or written.
  std::optional<TsCompat> compat;

  // Of "tools", "skills", "ask", "driver", "ui", "service", in that order,
  // those the plugin uses.
  [[nodiscard]] std::vector<std::string> extension_points() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Every record refuses keys it does not name: a misspelt key must not look as
// though it took effect. Optional values read null as absent, and in the
// array form trailing values left off take their defaults. Written (the
// report's value form): lists and maps only when not empty, optional parts
// only when set.
constexpr auto record_table(std::type_identity<RunOverride>) {
  namespace r = quarn_core::record;
  using R = RunOverride;
  return r::table<R>("RunOverride", r::required("command", &R::command),
                     r::optional_defaulted("args", &R::args))
      .refuse_unknown();
}

constexpr auto record_table(std::type_identity<RunSpec>) {
  namespace r = quarn_core::record;
  using R = RunSpec;
  return r::table<R>("RunSpec", r::required("command", &R::command),
                     r::defaulted("args", &R::args).write(r::Write::when_not_empty),
                     r::defaulted("env", &R::env).write(r::Write::when_not_empty),
                     r::optional_defaulted("windows", &R::windows),
                     r::optional_defaulted("macos", &R::macos),
                     r::optional_defaulted("linux", &R::linux))
      .refuse_unknown();
}

constexpr auto record_table(std::type_identity<UiSpec>) {
  namespace r = quarn_core::record;
  using R = UiSpec;
  return r::table<R>("UiSpec", r::required("entry", &R::entry)).refuse_unknown();
}

constexpr auto record_table(std::type_identity<AskPreset>) {
  namespace r = quarn_core::record;
  using R = AskPreset;
  return r::table<R>("AskPreset", r::required("title", &R::title), r::defaulted("sub", &R::sub),
                     r::required("prompt", &R::prompt))
      .refuse_unknown();
}

constexpr auto record_table(std::type_identity<Provides>) {
  namespace r = quarn_core::record;
  using R = Provides;
  return r::table<R>("Provides", r::defaulted("ask", &R::ask).write(r::Write::when_not_empty),
                     r::optional_defaulted("driver", &R::driver),
                     r::optional_defaulted("symbols", &R::symbols),
                     r::optional_defaulted("templates", &R::templates))
      .refuse_unknown();
}

constexpr auto record_table(std::type_identity<Manifest>) {
  namespace r = quarn_core::record;
  using R = Manifest;
  return r::table<R>("Manifest", r::required("id", &R::id), r::required("name", &R::name),
                     r::required("description", &R::description),
                     r::required("version", &R::version), r::optional_defaulted("icon", &R::icon),
                     r::optional_defaulted("run", &R::run), r::defaulted("tools", &R::tools),
                     r::defaulted("skills", &R::skills), r::defaulted("requires", &R::requires_),
                     r::optional_defaulted("min_app_version", &R::min_app_version),
                     r::defaulted("tags", &R::tags), r::optional_defaulted("author", &R::author),
                     r::optional_defaulted("homepage", &R::homepage),
                     r::defaulted("data_access", &R::data_access),
                     r::defaulted("provides", &R::provides), r::optional_defaulted("ui", &R::ui))
      .refuse_unknown();
}

// The parts of a manifest a folder report shows, in the value form the tables
// write: `run` and `ui` when the manifest has them, `provides` always.
void add_report_parts(quarn_core::json::Object& report, const Manifest& manifest);

// The numeric parts of a version: the text before its first "-" or "+", split
// at every "."; a piece that is not all ASCII digits, or does not fit 64 bits,
// counts as 0.
[[nodiscard]] std::vector<std::uint64_t> version_parts(std::string_view version);

// Part by part; a list that is a prefix of the other is the smaller.
[[nodiscard]] std::strong_ordering version_cmp(std::string_view a, std::string_view b);

// A home page address as the console may show it, a link: kept only when a
// browser reads it as an http or https URL; any other (javascript:, data:,
// a relative text) is dropped, as is none.
[[nodiscard]] std::optional<std::string> web_homepage(std::optional<std::string> address);

// Whether a relative path stays inside the folder it is joined to: not empty
// once trimmed, no leading "/", "\" or "~", no drive ("C:"), no ".." piece.
[[nodiscard]] bool is_safe_rel_path(std::string_view path);

// Whether the command names a program inside the plugin folder: any command
// with a slash or backslash, else a bare name that is a regular file there.
// False when the file system cannot tell. One status query; not on a loop.
[[nodiscard]] bool command_is_bundled(std::string_view command,
                                      const std::filesystem::path& folder);

// Validation keeps its errors and warnings as plain lists.
void push_issue(std::vector<std::string>& issues, std::string message);

}  // namespace quarn_plugins::manifest
