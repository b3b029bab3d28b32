/*
 * Plain value types for the replies, each paired with a constexpr field table that names its keys.
 * The tables are overloads of one function, told apart by an empty type_identity tag, so a table
 * can be found without building a reply. Members and table rows are kept in step by hand, while
 * the defaulted comparisons pick up new members by themselves.
 */
#pragma once
// The replies about assistants: the state of each one, the built-in skill
// documents, the result of connecting or disconnecting one and of launching
// one. Written by their field tables in this order, every key always present.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"

namespace halvane::assistants {

struct ClientInfo {
  std::string id;
  std::string name;
  bool recommended = false;
  bool primary = false;
  std::string role_tag;
  std::string desc;
  bool detected = false;       // the assistant is on this computer
  bool mcp_installed = false;  // its configuration holds this server's entry
  std::optional<std::string> configured_url;  // null without an entry URL
  // Nothing in the struct ties this flag to mcp_installed or configured_url; the code filling a
  // ClientInfo has to keep them consistent.
  bool mcp_points_here = false;
  std::uint64_t skills_installed = 0;
  std::uint64_t skills_up_to_date = 0;
  // Need not match the length of the overview's skills list: the total clients_overview hands to
  // the manual list also counts enabled plugin skills.
  std::uint64_t skills_total = 0;
  bool installed = false;
  bool needs_update = false;
  std::string config_path;
  std::string copy_prompt;
  bool can_launch = false;
  std::string launch_label;
  std::string launch_hint;

  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

constexpr auto record_table(std::type_identity<ClientInfo>) {
  namespace r = quarn_core::record;
  using R = ClientInfo;
  // A member added to the struct without a row here still compiles but does not reach the reply.
  // Renaming a key changes what readers of the reply see, even if the member keeps its name.
  return r::table<R>(
      "ClientInfo", r::required("id", &R::id), r::required("name", &R::name),
      r::required("recommended", &R::recommended), r::required("primary", &R::primary),
      r::required("role_tag", &R::role_tag), r::required("desc", &R::desc),
      r::required("detected", &R::detected), r::required("mcp_installed", &R::mcp_installed),
      r::optional("configured_url", &R::configured_url).write(r::Write::null_when_absent),
      r::required("mcp_points_here", &R::mcp_points_here),
      r::required("skills_installed", &R::skills_installed),
      r::required("skills_up_to_date", &R::skills_up_to_date),
      r::required("skills_total", &R::skills_total), r::required("installed", &R::installed),
      r::required("needs_update", &R::needs_update), r::required("config_path", &R::config_path),
      r::required("copy_prompt", &R::copy_prompt), r::required("can_launch", &R::can_launch),
      r::required("launch_label", &R::launch_label), r::required("launch_hint", &R::launch_hint));
}

// listed_skills fills this by position; swapping the two strings would still compile and silently
// exchange name and title.
struct SkillInfo {
  std::string name;
  std::string title;

  friend bool operator==(const SkillInfo&, const SkillInfo&) = default;
};

constexpr auto record_table(std::type_identity<SkillInfo>) {
  namespace r = quarn_core::record;
  using R = SkillInfo;
  return r::table<R>("SkillInfo", r::required("name", &R::name), r::required("title", &R::title));
}

// Carries the outcome of one change together with the refreshed list, so ClientInfo has to be
// complete before this point.
struct ClientActionResult {
  bool ok = false;
  std::string client;
  std::string client_name;
  std::string action;
  std::string mcp_url;
  std::string config_path;
  std::optional<std::string> backup_path;  // null when no copy was made
  std::uint64_t skills_touched = 0;
  std::string message;
  std::vector<ClientInfo> clients;  // every assistant after the change

  friend bool operator==(const ClientActionResult&, const ClientActionResult&) = default;
};

constexpr auto record_table(std::type_identity<ClientActionResult>) {
  namespace r = quarn_core::record;
  using R = ClientActionResult;
  // Apart from the backup path, the rows are required; a result without a backup still has its
  // key, written as null.
  return r::table<R>(
      "ClientActionResult", r::required("ok", &R::ok), r::required("client", &R::client),
      r::required("client_name", &R::client_name), r::required("action", &R::action),
      r::required("mcp_url", &R::mcp_url), r::required("config_path", &R::config_path),
      r::optional("backup_path", &R::backup_path).write(r::Write::null_when_absent),
      r::required("skills_touched", &R::skills_touched), r::required("message", &R::message),
      r::required("clients", &R::clients));
}

// launch_client uses designated initialisers, which must follow declaration order, so reordering
// these members can break its build. A copy-only reply leaves client_name empty and launched
// false.
struct ClientLaunchResult {
  bool ok = false;
  std::string client;
  std::string client_name;
  // Separate from ok: when no application could be opened, ok is true and this is false.
  bool launched = false;
  bool clipboard_copied = false;
  std::string method;
  std::string message;

  friend bool operator==(const ClientLaunchResult&, const ClientLaunchResult&) = default;
};

constexpr auto record_table(std::type_identity<ClientLaunchResult>) {
  namespace r = quarn_core::record;
  using R = ClientLaunchResult;
  return r::table<R>("ClientLaunchResult", r::required("ok", &R::ok),
                     r::required("client", &R::client), r::required("client_name", &R::client_name),
                     r::required("launched", &R::launched),
                     r::required("clipboard_copied", &R::clipboard_copied),
                     r::required("method", &R::method), r::required("message", &R::message));
}

}  // namespace halvane::assistants
