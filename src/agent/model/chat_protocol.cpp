/*
 * Builds the JSON body of a chat-completions request and turns the answer back into a ModelReply.
 * For a streamed answer, ChatFold takes the chunks one at a time, joins text, thinking and
 * tool-call pieces in its own fields, and its finish() puts them together in the shape
 * parse_chat_reply reads. The first failure inside the fold is kept: later chunks are ignored and
 * finish() returns it. Live text takes a separate path, since chat_live_text reads the same chunk
 * data but keeps nothing.
 */
#include "agent/model/chat_protocol.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "agent/model/call_limits.hpp"
#include "agent/model/json_members.hpp"
#include "agent/model/reply_text.hpp"
#include "agent/model/thinking.hpp"
#include "core/json/reader.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::model {

namespace json = quarn_core::json;

namespace {

using detail::member;
using detail::string_member;
using detail::count_of;

// A message with no content or no images is returned as it is. Otherwise only "content" changes in
// the copy, so the other members survive: the text becomes the first part and each image follows
// as a data URL, for example "data:image/png;base64,AAAA" for media type image/png and data AAAA.
json::Value with_image_parts(const json::Value& message) {
  const json::Value* content = member(message, "content");
  if (content == nullptr) return message;
  const std::vector<ImageAttachment> images = images_of(*content);
  if (images.empty()) return message;
  json::Array parts;
  parts.reserve(images.size() + 1);
  parts.emplace_back(json::Object{{"type", json::Value("text")},
                                  {"text", json::Value(content_text(*content))}});
  for (const ImageAttachment& image : images) {
    json::Object url{{"url", json::Value(fmt::format("data:{};base64,{}", image.media_type,
                                                     image.data))}};
    parts.emplace_back(
        json::Object{{"type", json::Value("image_url")}, {"image_url", json::Value(std::move(url))}});
  }
  // A found "content" means the message is an object, so as_object() holds here.
  json::Value copy = message;
  copy.as_object().insert_or_assign("content", json::Value(std::move(parts)));
  return copy;
}

// One tool call under construction. Its pieces arrive over several chunks and are matched by slot
// number, not by id.
struct ToolCallSlot {
  std::string id;
  std::string name;
  std::string arguments;
};

// Each choice of a chunk is folded into the same answer, so the result has exactly one choice.
// finish() moves the collected fields out and can be used once per fold.
class ChatFold final : public StreamFold {
 public:
  void add(const StreamEvent&, const json::Value* data) override {
    if (error_ || data == nullptr || !data->is_object()) return;
    if (auto message = error_message_of(*data)) {
      error_ = std::move(message);
      return;
    }
    const json::Object& chunk = data->as_object();
    // Usage is read before the choices because the chunk that carries it may have an empty choices
    // list. A null usage in another chunk does not erase one already taken.
    if (const json::Value* usage = chunk.find("usage"); usage != nullptr && usage->is_object())
      usage_ = *usage;
    const json::Value* choices = chunk.find("choices");
    if (choices == nullptr || !choices->is_array()) return;
    for (const json::Value& choice : choices->as_array()) {
      if (const json::Value* delta = member(choice, "delta")) fold_delta(*delta);
      // fold_delta reports a bad slot through error_, so the remaining choices are left alone.
      if (error_) return;
      // Chunks before the last usually carry a null finish_reason. Skipping null keeps a reason
      // that has already come; of several real ones the last stays.
      if (const json::Value* finish = member(choice, "finish_reason");
          finish != nullptr && !finish->is_null())
        finish_reason_ = *finish;
    }
  }

  quarn_core::Result<json::Value> finish() override {
    if (error_) return quarn_core::fail(quarn_core::ErrorKind::upstream, *error_);
    json::Object message{{"role", json::Value("assistant")}};
    // Text gives a string, tool calls without text give null, and a reply with neither gives an
    // empty string, so "content" is present in each case.
    if (!answer_.empty()) {
      message["content"] = json::Value(std::move(answer_));
    } else if (!calls_.empty()) {
      message["content"] = json::Value();
    } else {
      message["content"] = json::Value("");
    }
    if (!calls_.empty()) {
      json::Array calls;
      calls.reserve(calls_.size());
      // The vector's order is the slot order, so calls come out by index even when their pieces
      // arrived interleaved.
      for (ToolCallSlot& slot : calls_) {
        json::Object function{{"name", json::Value(std::move(slot.name))},
                              {"arguments", json::Value(std::move(slot.arguments))}};
        calls.emplace_back(json::Object{{"id", json::Value(std::move(slot.id))},
                                        {"type", json::Value("function")},
                                        {"function", json::Value(std::move(function))}});
      }
      message["tool_calls"] = json::Value(std::move(calls));
    }
    // Thinking goes out under this one name, whichever of the two member names the service used
    // for it.
    if (!thinking_.empty()) message["reasoning_content"] = json::Value(std::move(thinking_));
    json::Object choice{{"message", json::Value(std::move(message))},
                        {"finish_reason", std::move(finish_reason_)}};
    json::Array choices;
    choices.emplace_back(std::move(choice));
    return json::Value(
        json::Object{{"choices", json::Value(std::move(choices))}, {"usage", std::move(usage_)}});
  }

 private:
  // Adds one delta to the collected fields. A member that is missing or of another kind adds
  // nothing.
  void fold_delta(const json::Value& delta) {
    if (const std::string* text = string_member(delta, "content")) answer_ += *text;
    // The two names are alternatives for the same thinking text. Reading only one per delta keeps
    // the text from being doubled when a service sends both.
    if (const std::string* r = string_member(delta, "reasoning_content")) {
      thinking_ += *r;
    } else if (const std::string* r2 = string_member(delta, "reasoning")) {
      thinking_ += *r2;
    }
    const json::Value* calls = member(delta, "tool_calls");
    if (calls == nullptr || !calls->is_array()) return;
    const std::size_t limit = reply_limits().tool_call_slots;
    std::size_t position = 0;
    for (const json::Value& piece : calls->as_array()) {
      // Without a usable "index" the place in this array is the slot, so the second piece goes to
      // slot 1. The position advances for pieces with an index too.
      std::uint64_t slot = position++;
      if (const json::Value* index = member(piece, "index");
          index != nullptr && index->kind() == json::Kind::u64)
        slot = index->as_u64();
      // The index comes from the service and sets the size of the vector below, so it is checked
      // before the resize. Slots run from 0 to limit - 1.
      if (slot >= limit) {
        error_ = fmt::format("工具调用序号 {} 超出上限 {}", slot, limit);
        return;
      }
      // Growing may move the entries, so the reference to the slot is taken only after it.
      if (calls_.size() <= slot) calls_.resize(slot + 1);
      ToolCallSlot& entry = calls_[slot];
      // An id is replaced as a whole, while name and arguments are appended: the pieces {"a" and
      // :1} give {"a":1}. An empty id in a later piece does not wipe the one already held.
      if (const std::string* id = string_member(piece, "id"); id != nullptr && !id->empty())
        entry.id = *id;
      if (const json::Value* function = member(piece, "function")) {
        if (const std::string* name = string_member(*function, "name")) entry.name += *name;
        if (const std::string* args = string_member(*function, "arguments"))
          entry.arguments += *args;
      }
    }
  }

  std::string answer_;
  std::string thinking_;
  std::vector<ToolCallSlot> calls_;
  json::Value finish_reason_;
  json::Value usage_;
  std::optional<std::string> error_;
};

}  // namespace

// Works on copies, so the caller's history keeps its own form of the images. The body always asks
// for a stream; include_usage requests the token counts that ChatFold picks up.
json::Value build_chat_request(const Model& model, const json::Array& messages,
                               const json::Array& tools, std::uint32_t max_tokens_base) {
  json::Array sent;
  sent.reserve(messages.size());
  for (const json::Value& message : messages) sent.push_back(with_image_parts(message));
  json::Object body{{"model", json::Value(model.model_id)},
                    {"messages", json::Value(std::move(sent))},
                    {"stream", json::Value(true)},
                    {"stream_options", json::Object{{"include_usage", json::Value(true)}}}};
  if (!tools.empty()) {
    body["tools"] = json::Value(tools);
    body["tool_choice"] = json::Value("auto");
  }
  // max_tokens_base is used only here: the output limit and the thinking members both come from
  // thinking_request, merged after the other members are set.
  thinking_request(Protocol::chat_completions, model, max_tokens_base).merge_into(body);
  return json::Value(std::move(body));
}

bool chat_reply_has_answer(const json::Value& reply) {
  const json::Value* choices = member(reply, "choices");
  return choices != nullptr && choices->is_array() && !choices->as_array().empty();
}

// Also takes the result of ChatFold::finish(). A missing usage, or a count that is not an unsigned
// number, reads as 0, and the total is the service's own figure, not a sum made here.
ModelReply parse_chat_reply(const json::Value& reply) {
  ModelReply out;
  if (const json::Value* choices = member(reply, "choices");
      choices != nullptr && choices->is_array() && !choices->as_array().empty()) {
    if (const json::Value* message = member(choices->as_array().front(), "message"))
      out.message = *message;
  }
  const json::Value* usage = member(reply, "usage");
  out.usage = json::Object{{"input", json::Value(count_of(usage, "prompt_tokens"))},
                           {"output", json::Value(count_of(usage, "completion_tokens"))},
                           {"total", json::Value(count_of(usage, "total_tokens"))}};
  return out;
}

std::unique_ptr<StreamFold> make_chat_fold() { return std::make_unique<ChatFold>(); }

quarn_core::Result<json::Value> fold_chat_stream(std::span<const StreamEvent> events) {
  ChatFold fold;
  return fold_events(fold, events);
}

// Returns true only if the sink was called at least once. A chunk that carries just thinking,
// tool-call pieces or an empty string gives false.
bool chat_live_text(const json::Value& data, const DeltaSink& sink) {
  const json::Value* choices = member(data, "choices");
  if (choices == nullptr || !choices->is_array()) return false;
  bool delivered = false;
  for (const json::Value& choice : choices->as_array()) {
    const json::Value* delta = member(choice, "delta");
    if (delta == nullptr) continue;
    const std::string* text = string_member(*delta, "content");
    if (text == nullptr || text->empty()) continue;
    sink(*text);
    delivered = true;
  }
  return delivered;
}

}  // namespace quarn_agent::model
