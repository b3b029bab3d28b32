#pragma once
// The lent tools as one prepared list. Every lent-tool call and every
// tools/list asks for it, while it changes only with a record, its shown tools
// or the settings; so it is built once per change and then shared.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "plugins/host/plugin_rt.hpp"
#include "plugins/host/shown_tools.hpp"
#include "plugins/store/settings.hpp"

namespace quarn_plugins::host {

// One lent tool: its plugin, the plugin's name and a copy of the tool object.
struct ToolLoan {
  std::string plugin_id;
  std::string plugin_name;
  quarn_core::json::Value tool;
};

// A prepared loan list, read-only; copying it shares the list.
class ToolLoans {
 public:
  using List = std::vector<ToolLoan>;
  using const_iterator = List::const_iterator;

  ToolLoans() = default;
  explicit ToolLoans(std::shared_ptr<const List> list) : list_(std::move(list)) {}

  [[nodiscard]] const List& list() const { return list_ ? *list_ : none(); }
  [[nodiscard]] const_iterator begin() const { return list().begin(); }
  [[nodiscard]] const_iterator end() const { return list().end(); }
  [[nodiscard]] std::size_t size() const { return list().size(); }
  [[nodiscard]] bool empty() const { return list().empty(); }
  [[nodiscard]] const ToolLoan* data() const { return list().data(); }
  [[nodiscard]] const ToolLoan& operator[](std::size_t i) const { return list()[i]; }

 private:
  static const List& none();

  std::shared_ptr<const List> list_;
};

// The last prepared list and what it was made from. What it compares by
// address it also holds (each shown tool list, the settings), so an address is
// never one freed and reused. Records are held weakly, compared by owner: a
// dropped record, with its connection, goes when its last user lets go.
class LoanCache {
 public:
  struct Source {
    std::shared_ptr<const PluginRt> record;
    std::shared_ptr<const ShownTools::List> tools;  // the record's shown tools when read
  };

  // The kept list when it was made from exactly these records, tool lists and settings.
  [[nodiscard]] std::optional<ToolLoans> find(
      const std::vector<Source>& sources,
      const std::shared_ptr<const store::Settings>& settings) const;
  void keep(const std::vector<Source>& sources, std::shared_ptr<const store::Settings> settings,
            ToolLoans loans);

 private:
  struct Held {
    std::weak_ptr<const PluginRt> record;
    std::shared_ptr<const ShownTools::List> tools;
  };

  mutable std::mutex mutex_;  // mutable: find() only reads, and locks it too
  std::vector<Held> held_;
  std::shared_ptr<const store::Settings> settings_;
  std::optional<ToolLoans> loans_;
};

}  // namespace quarn_plugins::host
