#pragma once
// The `plugin.json` of plugins written for tessaly, read when a text is not a
// manifest of our own form, and what survives of it after the mapping onto our
// manifest (`TsCompat`).

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/fields.hpp"

namespace quarn_plugins::manifest {

struct TsRun {
  std::string command;
  std::vector<std::string> args;

  friend bool operator==(const TsRun&, const TsRun&) = default;
};

// Its tool reports the address of the plugin's page; the size is read and dropped.
struct TsUi {
  std::string tool;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  friend bool operator==(const TsUi&, const TsUi&) = default;
};

// A background program the host runs beside the plugin.
struct TsService {
  std::string command;
  std::vector<std::string> args;
  std::string label;
  bool autostart = true;  // absent means started with the plugin

  friend bool operator==(const TsService&, const TsService&) = default;
};

struct TsRequire {
  std::string command;
  std::string label;
  std::string hint;

  friend bool operator==(const TsRequire&, const TsRequire&) = default;
};

struct TsManifest {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  TsRun run;
  std::optional<std::vector<std::string>> tools;
  std::optional<quarn_core::json::Value> watch;  // any value; only its presence matters
  std::optional<TsUi> ui;
  std::optional<std::string> icon;
  std::optional<std::vector<std::string>> skills;
  std::optional<std::vector<quarn_core::json::Value>> agents;  // only counted
  std::optional<TsService> service;
  std::vector<std::string> tags;
  std::optional<std::string> author;
  std::optional<std::string> homepage;
  std::optional<std::string> min_app_version;
  std::vector<TsRequire> requires_;

  friend bool operator==(const TsManifest&, const TsManifest&) = default;
};

// What a manifest mapped from the foreign form keeps beside our own members.
struct TsCompat {
  std::vector<std::string> tools;      // the foreign `tools`
  std::vector<std::string> notes;      // what the mapping dropped, for people
  std::optional<std::string> ui_tool;  // the tool that reports the page's address
  std::optional<TsService> service;

  friend bool operator==(const TsCompat&, const TsCompat&) = default;
};

// Like our own records, the foreign ones refuse keys they do not name.
constexpr auto record_table(std::type_identity<TsRun>) {
  namespace r = quarn_core::record;
  using R = TsRun;
  return r::table<R>("TsRun", r::required("command", &R::command), r::defaulted("args", &R::args))
      .refuse_unknown();
}

constexpr auto record_table(std::type_identity<TsUi>) {
  namespace r = quarn_core::record;
  using R = TsUi;
  return r::table<R>("TsUi", r::required("tool", &R::tool),
                     r::optional_defaulted("width", &R::width),
                     r::optional_defaulted("height", &R::height))
      .refuse_unknown();
}

constexpr auto record_table(std::type_identity<TsService>) {
  namespace r = quarn_core::record;
  using R = TsService;
  return r::table<R>("TsService", r::required("command", &R::command),
                     r::defaulted("args", &R::args), r::defaulted("label", &R::label),
                     r::defaulted("autostart", &R::autostart))
      .refuse_unknown();
}

constexpr auto record_table(std::type_identity<TsRequire>) {
  namespace r = quarn_core::record;
  using R = TsRequire;
  return r::table<R>("TsRequire", r::required("command", &R::command),
                     r::defaulted("label", &R::label), r::defaulted("hint", &R::hint))
      .refuse_unknown();
}

constexpr auto record_table(std::type_identity<TsManifest>) {
  namespace r = quarn_core::record;
  using R = TsManifest;
  return r::table<R>(
             "TsManifest", r::required("id", &R::id), r::required("name", &R::name),
             r::defaulted("description", &R::description), r::defaulted("version", &R::version),
             r::required("run", &R::run), r::optional_defaulted("tools", &R::tools),
             r::optional_defaulted("watch", &R::watch), r::optional_defaulted("ui", &R::ui),
             r::optional_defaulted("icon", &R::icon), r::optional_defaulted("skills", &R::skills),
             r::optional_defaulted("agents", &R::agents),
             r::optional_defaulted("service", &R::service), r::defaulted("tags", &R::tags),
             r::optional_defaulted("author", &R::author),
             r::optional_defaulted("homepage", &R::homepage),
             r::optional_defaulted("min_app_version", &R::min_app_version),
             r::defaulted("requires", &R::requires_))
      .refuse_unknown();
}

}  // namespace quarn_plugins::manifest
