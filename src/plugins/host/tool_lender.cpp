// Which reported tools the host shows and lends, and the change of a
// lending choice.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "plugins/host/tool_lender.hpp"
#include "plugins/host/tool_objects.hpp"
#include "plugins/manifest/validate.hpp"
#include "plugins/store/folder_check.hpp"

namespace quarn_plugins::host {
namespace {

namespace json = quarn_core::json;
using quarn_core::ErrorKind;

// The limit is on the name after lent_name() has joined it with the plugin id, not on the reported
// name alone. Exactly 64 bytes still passes, 65 is hidden.
constexpr std::size_t kMaxLentName = 64;

std::string device_write_warning(std::string_view name) {
  return fmt::format("工具「{}」看起来是往设备写值，已隐藏（架构决策 D02 只读）", name);
}

// Works byte by byte and takes ASCII only, so a letter outside ASCII fails through its UTF-8
// bytes. The empty name fails too, which keeps out foreign tools whose `name` is missing or not a
// string.
bool plain_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Two passes: the reported tools against the manifest, then the manifest against what was shown.
// With `a`, `b` declared and `a`, `x` reported, `a` is shown, `x` gets a warning as undeclared and
// `b` one as never reported.
FilteredTools filter_own(const manifest::Manifest& m, const std::vector<json::Value>& tools) {
  FilteredTools out;
  std::vector<std::string> hidden_writes;
  for (const auto& tool : tools) {
    std::string name = tool_name(tool);
    if (manifest::looks_like_device_write(name)) {
      out.warnings.push_back(device_write_warning(name));
      // Remembered so that the second pass does not also call this tool missing. `name` may be
      // moved only here, after the warning was made from it.
      hidden_writes.push_back(std::move(name));
    } else if (std::ranges::find(m.tools, name) != m.tools.end()) {
      out.shown.push_back(tool);
    } else {
      out.warnings.push_back(fmt::format("程序报了说明书里没声明的工具「{}」，已隐藏", name));
    }
  }
  for (const auto& declared : m.tools) {
    // A declared device write the program did report has its warning already.
    if (find_tool(out.shown, declared) ||
        std::ranges::find(hidden_writes, declared) != hidden_writes.end())
      continue;
    out.warnings.push_back(fmt::format("说明书声明了工具「{}」，但程序没有报上来", declared));
  }
  return out;
}

// There is no declared list to hold these tools to, so the name itself has to qualify. The
// device-write test comes first, so such a name gets its own warning even when it is also too long
// or a repeat.
FilteredTools filter_foreign(const manifest::Manifest& m, const std::vector<json::Value>& tools) {
  FilteredTools out;
  for (const auto& tool : tools) {
    const std::string name = tool_name(tool);
    if (manifest::looks_like_device_write(name)) {
      out.warnings.push_back(device_write_warning(name));
    } else if (!plain_name(name) || lent_name(m.id, name).size() > kMaxLentName) {
      out.warnings.push_back(fmt::format("工具名「{}」太长或带了特殊字符，转不出去，已隐藏", name));
    } else if (find_tool(out.shown, name)) {
      out.warnings.push_back(fmt::format("工具名「{}」重复，只留第一个", name));
    } else {
      out.shown.push_back(tool);
    }
  }
  return out;
}

// Points into `settings`, so it is good only while the caller holds them. Null means nothing was
// ever stored for this plugin.
const store::PluginSetting* entry_of(const store::Settings& settings, std::string_view id) {
  const auto it = settings.plugins.find(std::string(id));
  return it == settings.plugins.end() ? nullptr : &it->second;
}

// A stored choice wins in both directions: false withdraws a tool that declares itself read-only,
// true lends one that does not. Without a choice only the tool's own read-only hint lends it.
bool lends(const store::PluginSetting* setting, const json::Value& tool) {
  if (setting) {
    const auto* name = tool_text(tool, "name");
    if (name) {
      const auto choice = setting->tools.find(*name);
      if (choice != setting->tools.end()) return choice->second;
    }
  }
  return declares_read_only(tool);
}

}  // namespace

FilteredTools filter_tools(const manifest::Manifest& manifest,
                           const std::vector<json::Value>& tools) {
  return manifest.compat ? filter_foreign(manifest, tools) : filter_own(manifest, tools);
}

ToolLoans ToolLender::lent_tools() {
  auto settings = records_.settings_now();
  std::vector<LoanCache::Source> sources;
  // Every record goes into the sources, even those skipped below, so a plugin that later gains a
  // manifest or tools no longer matches the kept list. The tool list is read before the record is
  // moved from.
  for (auto& record : std::as_const(records_).all_rts()) {
    auto tools = record->with_state([](const RtState& s) { return s.tools.shared(); });
    sources.push_back({std::move(record), std::move(tools)});
  }
  // The cache locks only inside find() and keep(). Two callers may therefore build at the same
  // time; each returns a list true to what it read, and the later keep() stays.
  if (auto ready = loans_.find(sources, settings)) return *std::move(ready);

  // Built from the tool lists read above, so the kept list matches what it is kept under.
  auto list = std::make_shared<ToolLoans::List>();
  for (const auto& [record, tools] : sources) {
    const auto& m = record->manifest();
    if (!m || !tools || !store::enabled_in(*settings, record->id())) continue;
    const store::PluginSetting* setting = entry_of(*settings, record->id());
    for (const auto& tool : *tools)
      if (lends(setting, tool)) list->push_back({record->id(), m->name, tool});
  }
  ToolLoans loans(std::move(list));
  // `settings` is moved only now, as the entries used in the loop point into it. The copy of
  // `loans` shares the list with the cache.
  loans_.keep(sources, std::move(settings), loans);
  return loans;
}

bool ToolLender::is_lent(std::string_view plugin_id, std::string_view tool) {
  // The loans come in id order, each plugin's together.
  const ToolLoans loans = lent_tools();
  // The binary search relies on that order. The local `loans` keeps the list alive while the two
  // iterators point into it.
  const auto [from, to] =
      std::ranges::equal_range(loans, plugin_id, std::less<>{}, &ToolLoan::plugin_id);
  return std::any_of(from, to, [&](const ToolLoan& loan) {
    const std::string* name = tool_text(loan.tool, "name");
    return name && *name == tool;
  });
}

quarn_core::Status ToolLender::set_tool_lent(std::string_view id, std::string_view tool,
                                             std::optional<bool> lent) {
  const auto record = std::as_const(records_).rt(id);
  if (!record) return quarn_core::fail(ErrorKind::not_found, fmt::format("没有装插件「{}」", id));
  const auto& m = record->manifest();
  bool known = false;
  // An own-form tool counts as known once declared, so its choice can be set before the program
  // has ever run. A foreign plugin's tool is known only while it is among the shown ones.
  if (m && !record->foreign()) {
    known = std::ranges::find(m->tools, tool) != m->tools.end();
  } else if (m) {
    known =
        record->with_state([&](const RtState& s) { return find_tool(s.tools, tool) != nullptr; });
  }
  if (!known)
    return quarn_core::fail(ErrorKind::not_found,
                            fmt::format("插件「{}」没有工具「{}」", id, tool));
  const std::string key(id);
  const std::string name(tool);
  return records_.update_settings([&](store::Settings& s) {
    // Creates the plugin's entry if there is none. Erasing the name is what returns the tool to
    // the default, since lends() then finds no choice.
    store::PluginSetting& entry = s.plugins[key];
    if (lent)
      entry.tools.insert_or_assign(name, *lent);
    else
      entry.tools.erase(name);
  });
}

}  // namespace quarn_plugins::host
