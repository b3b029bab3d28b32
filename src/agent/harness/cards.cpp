/*
 * Turns a tool's JSON answer into a chat card record, or into nothing when the tool or the answer
 * does not suit. Each extractor comes in two forms: the text one checks the tool name, parses, and
 * hands over to the one that reads a parsed value. Both kinds of card need an object with a
 * nonblank string id; the other fields fall back to defaults or stay as the record sets them.
 * may_give_card repeats the extractors' name and ok tests without seeing the answer, so a new card
 * tool must pass both.
 */
#include "agent/harness/cards.hpp"

#include <array>
#include <utility>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::harness {

namespace json = quarn_core::json;
using quarn_core::text::trim;

namespace {

// The plugin rollback and uninstall plans come from the toggle tool; its
// enable and disable answers carry no plan id and so give no card.
constexpr std::array<std::string_view, 5> kPlanTools = {
    "quarn_plan_change", "quarn_save_screen", "quarn_patch_screen", "quarn_plugin_install",
    "quarn_plugin_toggle"};

constexpr std::string_view kWidgetTool = "show_widget";

bool is_plan_tool(std::string_view name) {
  for (std::string_view t : kPlanTools)
    if (t == name) return true;
  return false;
}

// The value of the first of `keys` that is present.
const json::Value* first_present(const json::Object& o,
                                 std::initializer_list<std::string_view> keys) {
  // Presence decides, not type: a null or a number under an earlier key still hides the later
  // keys. Callers check the type of what they get and do not come back for the next key.
  for (std::string_view k : keys)
    if (const json::Value* v = o.find(k)) return v;
  return nullptr;
}

const std::string* string_at(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->if_string() : nullptr;
}

}  // namespace

// A string item is used as it is, an object by its string summary, else its string target, and the
// rest as compact JSON. So {"target":"a"} gives a, while {"id":7} gives {"id":7}.
std::string plan_card_text(const json::Value& item) {
  if (const std::string* s = item.if_string()) return *s;
  if (const json::Object* o = item.if_object()) {
    if (const std::string* s = string_at(*o, "summary")) return *s;
    if (const std::string* s = string_at(*o, "target")) return *s;
  }
  return json::to_compact(item);
}

std::optional<store::PlanCardRecord> extract_plan_card(std::string_view name,
                                                       const json::Value* parsed) {
  if (!is_plan_tool(name) || parsed == nullptr) return std::nullopt;
  const json::Object* o = parsed->if_object();
  if (o == nullptr) return std::nullopt;
  const std::string* id = string_at(*o, "plan_id");
  if (id == nullptr || trim(*id).empty()) return std::nullopt;

  store::PlanCardRecord card;
  card.plan_id = std::string(trim(*id));
  const std::string* action = string_at(*o, "action");
  // The tool's name stands in when action is missing or not a string.
  card.action = action ? *action : std::string(name);

  const json::Value* summary = first_present(*o, {"summary", "message"});
  card.summary =
      summary && summary->is_string() ? summary->as_string() : std::string(kDefaultPlanSummary);

  // Items past kPlanCardItems are dropped without a mark: of 15 changes the card lists the first
  // 12.
  if (const json::Value* items = first_present(*o, {"affected", "items", "changes"}))
    if (const json::Array* a = items->if_array())
      for (std::size_t i = 0; i < a->size() && i < kPlanCardItems; ++i)
        card.items.push_back(plan_card_text((*a)[i]));

  if (const json::Value* w = o->find("warnings"))
    if (const json::Array* a = w->if_array())
      for (const json::Value& e : *a)
        if (const std::string* s = e.if_string()) card.warnings.push_back(*s);

  // Only a JSON boolean counts; the string "true" leaves the record's own default.
  if (const json::Value* b = o->find("blocked"); b && b->is_bool()) card.blocked = b->as_bool();

  if (const json::Value* r = first_present(*o, {"blocked_reason", "reason"}))
    if (const std::string* s = r->if_string(); s && !s->empty()) card.blocked_reason = *s;

  // A delete_screen plan gets no target screen id. For other actions impact.screen_id wins over
  // the top-level one, and the top-level id is not tried when the one in impact is blank or not a
  // string.
  if (card.action != "delete_screen") {
    const json::Value* screen = nullptr;
    const json::Value* impact = o->find("impact");
    const json::Object* io = impact ? impact->if_object() : nullptr;
    if (io && io->contains("screen_id"))
      screen = io->find("screen_id");
    else
      screen = o->find("screen_id");
    if (const std::string* s = screen ? screen->if_string() : nullptr; s && !trim(*s).empty())
      card.target_screen_id = std::string(trim(*s));
  }

  card.status = std::string(kCardPending);
  return card;
}

std::optional<store::PlanCardRecord> extract_plan_card(std::string_view name,
                                                       std::string_view text) {
  // The name is tested before parsing, so the answers of other tools cost no parse. Text that does
  // not parse is passed on as null, which gives no card.
  if (!is_plan_tool(name)) return std::nullopt;
  const auto parsed = json::parse(text);
  return extract_plan_card(name, parsed ? &*parsed : nullptr);
}

// A plan tool passes even when ok is false, since extract_plan_card does not look at ok; a widget
// needs a call that succeeded.
bool may_give_card(std::string_view name, bool ok) {
  return is_plan_tool(name) || (ok && name == kWidgetTool);
}

std::optional<store::WidgetCardRecord> extract_widget_card(std::string_view name, bool ok,
                                                           std::string_view text) {
  if (!ok || name != kWidgetTool) return std::nullopt;
  const auto parsed = json::parse(text);
  return extract_widget_card(name, ok, parsed ? &*parsed : nullptr);
}

std::optional<store::WidgetCardRecord> extract_widget_card(std::string_view name, bool ok,
                                                           const json::Value* parsed) {
  if (!ok || name != kWidgetTool || parsed == nullptr) return std::nullopt;
  const json::Object* o = parsed->if_object();
  if (o == nullptr) return std::nullopt;
  const std::string* id = string_at(*o, "widget_id");
  if (id == nullptr || trim(*id).empty()) return std::nullopt;
  store::WidgetCardRecord card;
  card.id = std::string(trim(*id));
  const std::string* title = string_at(*o, "title");
  card.title =
      title && !trim(*title).empty() ? std::string(trim(*title)) : std::string(kDefaultWidgetTitle);
  return card;
}

}  // namespace quarn_agent::harness
