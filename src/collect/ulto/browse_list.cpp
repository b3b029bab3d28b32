/*
 * Turns the two configuration replies of a gateway into one flat list of points. Each reply is
 * searched for its list under several key spellings, and the texts of a row are then picked by key
 * priority. Both passes go through the same set of taken names, so the pass that runs first keeps
 * a name found in both replies.
 */
#include "collect/ulto/browse_list.hpp"

#include "collect/ulto/first_present.hpp"
#include "collect/ulto/pick.hpp"

namespace quarn_collect::ulto {

namespace json = quarn_core::json;

namespace {

// A list member counts only as a non-empty array.
const json::Array* non_empty_array(const json::Value* v) {
  if (v == nullptr) return nullptr;
  const json::Array* a = v->if_array();
  return a != nullptr && !a->empty() ? a : nullptr;
}

// The first key there decides, even with an unusable value: a device with an empty "variables" and
// a filled "tags" gives null.
const json::Array* variables_of(const json::Value& device) {
  const json::Object* fields = device.if_object();
  if (fields == nullptr) return nullptr;
  // "TagParams" only when none of the others is there at all.
  return non_empty_array(first_present(*fields, {"variables", "tag_params", "tags", "TagParams"}));
}

}  // namespace

// The insert both tests and records the name. The comparison is exact, so "T1" and "t1" are two
// points.
bool BrowseList::claim(const std::string& tag) { return !tag.empty() && taken_.insert(tag).second; }

void BrowseList::add_device_points(const json::Object& reply) {
  const json::Array* devices =
      non_empty_array(first_present(reply, {"device_params", "DeviceParams"}));
  if (devices == nullptr) return;
  for (const json::Value& device : *devices) {
    const json::Array* variables = variables_of(device);
    if (variables == nullptr) continue;
    std::string name = pick_str(device, {"pName", "deviceName", "DeviceName", "name", "pId", "id"});
    // Set per device, so the points of several nameless devices share this label.
    if (name.empty()) name = "未命名设备";
    const std::string protocol = pick_str(device, {"proName"});
    for (const json::Value& v : *variables) {
      if (!v.is_object()) continue;
      std::string tag = pick_str(v, {"vName", "name", "tagName", "Name", "id"});
      // The set keeps its own copy of the name, which is why tag can still be moved into the entry
      // below.
      if (!claim(tag)) continue;
      entries_.push_back({
          .tag = std::move(tag),
          .device = name,
          .protocol = protocol,
          .address = pick_str(v, {"vAddress", "address"}),
          .desc = pick_str(v, {"vDesc", "desc", "description", "Remark"}),
          .data_type = pick_str(v, {"vDataType", "dataType", "type"}),
          .unit = pick_str(v, {"unit"}),
          .source = "device",
      });
    }
  }
}

void BrowseList::add_inner_variables(const json::Object& reply) {
  const json::Array* variables =
      non_empty_array(first_present(reply, {"innerVariables", "inner_params", "InnerParams"}));
  if (variables == nullptr) return;
  for (const json::Value& v : *variables) {
    // Internal variables are never named by "id", nor described by "Remark".
    std::string tag = pick_str(v, {"vName", "name", "tagName", "Name"});
    // An element that is no object needs no check of its own: pick_str gives it an empty name,
    // which is refused here.
    if (!claim(tag)) continue;
    entries_.push_back({
        .tag = std::move(tag),
        .device = "内部变量",
        .protocol = {},
        .address = {},
        .desc = pick_str(v, {"vDesc", "desc", "description"}),
        .data_type = pick_str(v, {"vDataType", "dataType", "type"}),
        .unit = pick_str(v, {"unit"}),
        .source = "inner",
    });
  }
}

}  // namespace quarn_collect::ulto
