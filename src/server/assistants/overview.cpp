/*
 * Assembles the console's overview by choosing the address to measure against, counting the skills
 * and collecting the state of the assistants. A caller who may not manage this computer gets the
 * manual list, others the statuses read below the client home.
 */
#include "server/assistants/overview.hpp"

#include <string_view>
#include <utility>

#include "core/text/white_space.hpp"
#include "server/assistants/catalog.hpp"
#include "server/assistants/locations.hpp"
#include "server/assistants/mcp_url.hpp"
#include "server/assistants/skills.hpp"
#include "server/assistants/statuses.hpp"

namespace halvane::assistants {

std::vector<SkillInfo> listed_skills() {
  return {{"halvane-modeling", "画面建模、自动绑点与截图自查手册"},
          {"halvane-governance", "点表、报警、历史与 OEE 运维治理手册"}};
}

quarn_core::Result<ClientsOverview> clients_overview(const OverviewAsk& ask) {
  std::string effective = ask.server_mcp_url;
  const auto wanted = quarn_core::text::trim(ask.wanted_mcp_url);
  // Checked before the refusal is looked at, so a bad address fails for either kind of caller. A
  // blank one keeps the server's address, which is not validated here.
  if (!wanted.empty()) {
    auto checked = validate_mcp_url(wanted);
    if (!checked) return std::unexpected(std::move(checked.error()));
    effective = std::move(*checked);
  }

  // Both addresses are reported: the server's own stays as given even when a wanted one replaces
  // it as the effective address.
  ClientsOverview overview{.local_manageable = !ask.local_refusal,
                           .local_reason = ask.local_refusal,
                           .server_mcp_url = ask.server_mcp_url,
                           .effective_mcp_url = effective,
                           .platform = std::string(platform_name()),
                           .skills = listed_skills()};
  // Taken once, so every assistant is measured against the same total.
  const auto plugins = enabled_plugin_skills();
  // Returns before the home is looked up, so a missing HOME cannot fail a refused caller. With
  // three enabled plugin skills, the total passed on is the built-in count plus three.
  if (ask.local_refusal) {
    overview.clients = manual_client_list(effective, kBuiltinSkillCount + plugins.size());
    return overview;
  }
  auto home = client_home();
  if (!home) return std::unexpected(std::move(home.error()));
  overview.clients = client_statuses(*home, effective, plugins);
  return overview;
}

}  // namespace halvane::assistants
