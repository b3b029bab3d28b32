/*
 * Trims an oversized tool result in place, walking the content array once with a running budget.
 * Results of another shape come back unchanged.
 */
#include "plugins/host/cap_output.hpp"

#include <string>

#include "core/text/utf8.hpp"

namespace quarn_plugins::host {

namespace json = quarn_core::json;

json::Value cap_output(json::Value result) {
  json::Object* top = result.if_object();
  if (top == nullptr) return result;
  json::Value* content = top->find("content");
  if (content == nullptr || !content->is_array()) return result;
  std::size_t budget = kToolTextBudget;
  bool cut = false;
  for (json::Value& element : content->as_array()) {
    json::Object* part = element.if_object();
    if (part == nullptr) continue;
    json::Value* text = part->find("text");
    if (text == nullptr || !text->is_string()) continue;
    std::string& s = text->as_string();
    if (cut) {
      if (!s.empty()) s = std::string(kToolTextCutMarker);
      continue;
    }
    // With texts of 1,000,000 and 100,000 bytes, the first leaves 48,576, so the second is cut
    // there or slightly earlier, at a character boundary.
    if (s.size() <= budget) {
      budget -= s.size();
      continue;
    }
    // Back off to the start of the character that would be split.
    std::size_t keep = budget;
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    // The marker comes on top of the budget, so the output can exceed it.
    s.resize(keep);
    s += kToolTextCutMarker;
    budget = 0;
    cut = true;
  }
  return result;
}

}  // namespace quarn_plugins::host
