#pragma once
// The files of a new plugin, generated as texts for an assistant to write into
// a development folder on the user's machine, with what to do next. Nothing
// here touches the disk: the assistant writes the files, and the folder check
// then judges them like any other plugin.

#include <string>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/record/fields.hpp"

namespace quarn_plugins::spec {

struct ScaffoldReq {
  std::string id;
  std::string name;  // the display name
  std::string description = "（一句话说明）";
  std::string lang = "python";  // python, node, rust or none (a plugin without a program)
  std::string tool;             // the example tool's name; blank takes "<id>_hello"
  std::vector<std::string> data_access;
  bool with_skill = true;
  bool with_ask = true;
  bool with_ui = false;
};

struct ScaffoldFile {
  std::string path;  // relative, with forward slashes
  std::string content;
};

struct ScaffoldResult {
  std::vector<ScaffoldFile> files;
  std::vector<std::string> next_steps;
};

constexpr auto record_table(std::type_identity<ScaffoldFile>) {
  namespace r = quarn_core::record;
  using R = ScaffoldFile;
  return r::table<R>("ScaffoldFile", r::required("path", &R::path),
                     r::required("content", &R::content));
}

constexpr auto record_table(std::type_identity<ScaffoldResult>) {
  namespace r = quarn_core::record;
  using R = ScaffoldResult;
  return r::table<R>("ScaffoldResult", r::required("files", &R::files),
                     r::required("next_steps", &R::next_steps));
}

// plugin.json, the program files of the language, the skill and the page, in
// that order. Refuses (invalid_input) a bad id, an unknown language or a data
// area outside the four; nothing else is checked here, since the folder check
// reports what the generated files break.
[[nodiscard]] quarn_core::Result<ScaffoldResult> scaffold(const ScaffoldReq& req);

}  // namespace quarn_plugins::spec
