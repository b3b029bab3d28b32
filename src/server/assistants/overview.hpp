#pragma once
// What the server knows of the assistants on this computer, as the console
// lists them: every catalogue assistant measured against one MCP address.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/record/fields.hpp"
#include "server/assistants/replies.hpp"

namespace halvane::assistants {

struct ClientsOverview {
  bool local_manageable = false;
  std::optional<std::string> local_reason;  // null when allowed
  std::string server_mcp_url;
  std::string effective_mcp_url;
  std::string platform;
  std::vector<SkillInfo> skills;
  std::vector<ClientInfo> clients;

  friend bool operator==(const ClientsOverview&, const ClientsOverview&) = default;
};

constexpr auto record_table(std::type_identity<ClientsOverview>) {
  namespace r = quarn_core::record;
  using R = ClientsOverview;
  return r::table<R>(
      "ClientsOverview", r::required("local_manageable", &R::local_manageable),
      r::optional("local_reason", &R::local_reason).write(r::Write::null_when_absent),
      r::required("server_mcp_url", &R::server_mcp_url),
      r::required("effective_mcp_url", &R::effective_mcp_url),
      r::required("platform", &R::platform), r::required("skills", &R::skills),
      r::required("clients", &R::clients));
}

struct OverviewAsk {
  std::string server_mcp_url;  // this server's address as the caller reached it
  std::string wanted_mcp_url;  // blank: the server's
  // Why the caller may not manage this computer; absent when it may. A caller
  // who may not is given the manual list and nothing here is read.
  std::optional<std::string> local_refusal;
};

// The two skills the overview names.
[[nodiscard]] std::vector<SkillInfo> listed_skills();

// Fails when the wanted address does not validate or, for a caller who may
// manage, when the user's home cannot be found. Blocking (reads every
// assistant's files).
[[nodiscard]] quarn_core::Result<ClientsOverview> clients_overview(const OverviewAsk& ask);

}  // namespace halvane::assistants
