#include "design/patch/patch_screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "core/screen/screen_json.hpp"
#include "core/text/white_space.hpp"
#include "design/validate/validate_screen.hpp"

namespace quarn_design::patch {

namespace {

namespace json = quarn_core::json;
namespace qs = quarn_core::screen;

using quarn_core::ErrorKind;

// One op's outcome: nothing, or the refusal that ends the patch.
using Step = quarn_core::Status;

// Every failure of a patch is a refusal of the ops sent.
std::unexpected<quarn_core::Error> refused(std::string message) {
  return quarn_core::fail(ErrorKind::invalid_input, std::move(message));
}

constexpr std::string_view kFlow = "flow";
constexpr std::array<std::string_view, 6> kMetaKeys{"title",       "subtitle",  "scope",
                                                    "assumptions", "questions", "archetype"};

// The text of an argument: a string trimmed; missing or any other type: "".
std::string_view text_of(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return {};
  return quarn_core::text::trim(v->as_string());
}

// An element's key exactly as stored, when the element is an object and the
// key holds a string. Stored ids are compared untrimmed.
const std::string* stored_text(const json::Value& element, std::string_view key) {
  const json::Object* o = element.if_object();
  if (o == nullptr) return nullptr;
  const json::Value* v = o->find(key);
  return v == nullptr ? nullptr : v->if_string();
}

bool stored_equals(const json::Value& element, std::string_view key, std::string_view wanted) {
  const std::string* s = stored_text(element, key);
  return s != nullptr && *s == wanted;
}

// A link without a text kind reads as a "flow" link.
std::string_view link_kind(const json::Value& link) {
  const std::string* kind = stored_text(link, "kind");
  return kind == nullptr ? kFlow : std::string_view(*kind);
}

// The working document's lists; present as lists since the document was
// prepared, and no op replaces them.
json::Array* list_of(json::Object& doc, std::string_view key) {
  json::Value* v = doc.find(key);
  return v == nullptr ? nullptr : v->if_array();
}

std::string trimmed_copy(const json::Value& v) {
  return std::string(quarn_core::text::trim(v.as_string()));
}

std::unexpected<quarn_core::Error> op_error(std::size_t i, std::string_view what) {
  return refused(fmt::format("ops[{}] {}", i, what));
}

Step set_meta(json::Object& doc, const json::Object& op, std::size_t /*i*/) {
  for (std::string_view key : kMetaKeys) {
    if (const json::Value* v = op.find(key)) doc.insert_or_assign(std::string(key), *v);
  }
  // The canvas size stays: only its theme is an edit.
  if (const json::Value* theme = op.find("theme")) {
    json::Value& canvas = doc["canvas"];
    if (!canvas.is_object()) canvas = json::Object{};
    canvas.as_object().insert_or_assign("theme", *theme);
  }
  return {};
}

Step set_zones(json::Object& doc, const json::Object& op, std::size_t i) {
  const json::Value* zones = op.find("zones");
  if (zones == nullptr) {
    doc.insert_or_assign("zones", json::Array{});
  } else if (zones->is_array()) {
    doc.insert_or_assign("zones", *zones);
  } else {
    return op_error(i, "zones 必须是数组");
  }
  return {};
}

Step set_panels(json::Object& doc, const json::Object& op, std::size_t i) {
  const json::Value* given = op.find("panels");
  if (given == nullptr || !given->is_object()) return op_error(i, "panels 必须是对象");
  json::Value* panels = doc.find("panels");
  if (panels == nullptr || !panels->is_object()) return {};
  // Key by key: a list given replaces the stored list whole.
  for (const auto& [key, value] : given->as_object()) panels->as_object().insert_or_assign(key, value);
  return {};
}

Step upsert_unit(json::Object& doc, const json::Object& op, std::size_t i) {
  const json::Value* unit = op.find("unit");
  if (unit == nullptr || !unit->is_object()) return op_error(i, "upsert_unit 缺少 unit 对象");
  const std::string_view id = text_of(unit->as_object().find("id"));
  if (id.empty()) return op_error(i, "upsert_unit 缺少 unit.id");
  json::Array* units = list_of(doc, "units");
  if (units == nullptr) return {};
  auto found = std::find_if(units->begin(), units->end(),
                            [&](const json::Value& u) { return stored_equals(u, "id", id); });
  if (found == units->end()) {
    units->push_back(*unit);
    return {};
  }
  // Shallow merge: keys the op leaves out keep their stored values.
  for (const auto& [key, value] : unit->as_object()) found->as_object().insert_or_assign(key, value);
  return {};
}

Step remove_unit(json::Object& doc, const json::Object& op, std::size_t i) {
  const std::string_view id = text_of(op.find("id"));
  if (id.empty()) return op_error(i, "remove_unit 缺少 id");
  if (json::Array* units = list_of(doc, "units"))
    std::erase_if(*units, [&](const json::Value& u) { return stored_equals(u, "id", id); });
  // The groups stay, even when their member lists become empty.
  if (json::Array* groups = list_of(doc, "groups")) {
    for (json::Value& g : *groups) {
      json::Object* group = g.if_object();
      json::Value* members = group == nullptr ? nullptr : group->find("members");
      json::Array* list = members == nullptr ? nullptr : members->if_array();
      if (list == nullptr) continue;
      std::erase_if(*list, [&](const json::Value& m) {
        return m.is_string() && m.as_string() == id;
      });
    }
  }
  if (json::Array* links = list_of(doc, "links")) {
    std::erase_if(*links, [&](const json::Value& l) {
      return stored_equals(l, "from", id) || stored_equals(l, "to", id);
    });
  }
  return {};
}

Step upsert_link(json::Object& doc, const json::Object& op, std::size_t i) {
  const json::Value* link = op.find("link");
  if (link == nullptr || !link->is_object()) return op_error(i, "upsert_link 缺少 link 对象");
  const json::Object& given = link->as_object();
  const std::string_view from = text_of(given.find("from"));
  const std::string_view to = text_of(given.find("to"));
  if (from.empty() || to.empty()) return op_error(i, "upsert_link 缺少 from/to");
  // The key's kind is taken as written; remove_link trims its own.
  const std::string_view kind = link_kind(*link);
  json::Array* links = list_of(doc, "links");
  if (links == nullptr) return {};
  auto found = std::find_if(links->begin(), links->end(), [&](const json::Value& l) {
    return stored_equals(l, "from", from) && stored_equals(l, "to", to) && link_kind(l) == kind;
  });
  if (found == links->end())
    links->push_back(*link);
  else
    *found = *link;  // whole: a label or points the new link lacks are gone
  return {};
}

Step remove_link(json::Object& doc, const json::Object& op, std::size_t /*i*/) {
  const std::string_view from = text_of(op.find("from"));
  const std::string_view to = text_of(op.find("to"));
  if (from.empty() || to.empty()) return {};
  // No kind, or an empty one: every link from -> to, whatever its kind.
  const std::string_view kind = text_of(op.find("kind"));
  if (json::Array* links = list_of(doc, "links")) {
    std::erase_if(*links, [&](const json::Value& l) {
      return stored_equals(l, "from", from) && stored_equals(l, "to", to) &&
             (kind.empty() || link_kind(l) == kind);
    });
  }
  return {};
}

Step upsert_group(json::Object& doc, const json::Object& op, std::size_t i) {
  const json::Value* group = op.find("group");
  if (group == nullptr || !group->is_object()) return op_error(i, "upsert_group 缺少 group 对象");
  const std::string_view id = text_of(group->as_object().find("id"));
  if (id.empty()) return op_error(i, "upsert_group 缺少 group.id");
  json::Array* groups = list_of(doc, "groups");
  if (groups == nullptr) return {};
  auto found = std::find_if(groups->begin(), groups->end(),
                            [&](const json::Value& g) { return stored_equals(g, "id", id); });
  if (found == groups->end())
    groups->push_back(*group);
  else
    *found = *group;  // whole: members or a note the new group lacks are gone
  return {};
}

// Unlike remove_unit, a blank id is no fault: it removes groups whose id is "".
Step remove_group(json::Object& doc, const json::Object& op, std::size_t /*i*/) {
  const std::string_view id = text_of(op.find("id"));
  if (json::Array* groups = list_of(doc, "groups"))
    std::erase_if(*groups, [&](const json::Value& g) { return stored_equals(g, "id", id); });
  return {};
}

// Every point of the owner whose stored id is a key of `tags` with a text value.
void tag_points(json::Value& owner, const json::Object& tags) {
  json::Object* o = owner.if_object();
  json::Value* points = o == nullptr ? nullptr : o->find("points");
  json::Array* list = points == nullptr ? nullptr : points->if_array();
  if (list == nullptr) return;
  for (json::Value& p : *list) {
    json::Object* point = p.if_object();
    if (point == nullptr) continue;
    const std::string* id = stored_text(p, "id");
    const json::Value* tag = tags.find(id == nullptr ? std::string_view() : std::string_view(*id));
    if (tag != nullptr && tag->is_string()) point->insert_or_assign("tag", trimmed_copy(*tag));
  }
}

void bind_status_tag(json::Object& unit, const json::Value& binding) {
  if (binding.is_string()) {
    unit.insert_or_assign("status_tag", trimmed_copy(binding));
    return;
  }
  const json::Object* given = binding.if_object();
  if (given == nullptr) return;
  // The tag and the map are set independently: a map alone keeps the tag.
  if (const json::Value* tag = given->find("tag"); tag != nullptr && tag->is_string())
    unit.insert_or_assign("status_tag", trimmed_copy(*tag));
  if (const json::Value* map = given->find("status_map")) unit.insert_or_assign("status_map", *map);
}

Step bind_tags(json::Object& doc, const json::Object& op, std::size_t i) {
  if (const json::Value* tags = op.find("tags")) {
    if (!tags->is_object()) return op_error(i, "tags 必须是 {point_id: tag} 映射");
    for (std::string_view key : {"units", "links"}) {
      if (json::Array* owners = list_of(doc, key)) {
        for (json::Value& owner : *owners) tag_points(owner, tags->as_object());
      }
    }
  }
  // Anything but an object here is ignored.
  const json::Value* status_tags = op.find("unit_status_tags");
  if (status_tags == nullptr || !status_tags->is_object()) return {};
  json::Array* units = list_of(doc, "units");
  if (units == nullptr) return {};
  for (json::Value& u : *units) {
    json::Object* unit = u.if_object();
    if (unit == nullptr) continue;
    const std::string* id = stored_text(u, "id");
    const json::Value* binding =
        status_tags->as_object().find(id == nullptr ? std::string_view() : std::string_view(*id));
    if (binding != nullptr) bind_status_tag(*unit, *binding);
  }
  return {};
}

struct OpEntry {
  std::string_view name;
  Step (*run)(json::Object& doc, const json::Object& op, std::size_t i);
};

constexpr std::array<OpEntry, 10> kOps{{
    {"set_meta", set_meta},
    {"set_zones", set_zones},
    {"set_panels", set_panels},
    {"upsert_unit", upsert_unit},
    {"remove_unit", remove_unit},
    {"upsert_link", upsert_link},
    {"remove_link", remove_link},
    {"upsert_group", upsert_group},
    {"remove_group", remove_group},
    {"bind_tags", bind_tags},
}};

}  // namespace

quarn_core::Result<qs::Screen> patch_screen(const qs::Screen& screen,
                                            std::span<const json::Value> ops) {
  if (ops.empty()) return refused("ops 必须是非空操作列表");
  // The one conversion of the call: every op edits this value in place.
  json::Value value = qs::write_screen_value(screen);
  json::Object& doc = value.as_object();
  for (std::string_view key : {"units", "groups", "links"}) {
    if (!doc.contains(key)) doc.insert_or_assign(std::string(key), json::Array{});
  }
  if (!doc.contains("panels")) doc.insert_or_assign("panels", json::Object{});

  for (std::size_t i = 0; i < ops.size(); ++i) {
    const json::Object* op = ops[i].if_object();
    if (op == nullptr) return refused(fmt::format("ops[{}] 必须是对象", i));
    const std::string_view name = text_of(op->find("op"));
    const auto* entry = std::find_if(kOps.begin(), kOps.end(),
                                     [&](const OpEntry& e) { return e.name == name; });
    if (entry == kOps.end()) return refused(fmt::format("不支持的局部修改操作：'{}'", name));
    if (auto step = entry->run(doc, *op, i); !step) return std::unexpected(std::move(step.error()));
  }

  auto patched = qs::read_screen_value(std::move(value));
  if (!patched) return refused("局部修改后结构反序列化失败：" + patched.error().text());
  if (auto messages = validate::validate_screen(*patched); !messages.empty())
    return refused(fmt::format("局部修改后模型校验失败：{}", fmt::join(messages, "；")));
  return std::move(*patched);
}

}  // namespace quarn_design::patch
