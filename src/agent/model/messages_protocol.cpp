/*
 * Translates between the chat-completions form in which the conversation is kept and the messages
 * protocol. On the way out, system texts are lifted out of the list, the other messages become
 * lists of typed blocks, and neighbours under one role are merged. On the way back, MessagesFold
 * rebuilds a whole reply from stream events, and parse_anthropic_reply turns a whole reply,
 * streamed or not, into a chat-style assistant message with usage counts. Tool arguments change
 * form both ways: JSON text in the history, a JSON value in the protocol.
 */
#include "agent/model/messages_protocol.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "agent/model/json_members.hpp"
#include "agent/model/reply_text.hpp"
#include "agent/model/thinking.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/saturating.hpp"

namespace quarn_agent::model {

namespace json = quarn_core::json;

namespace {

using detail::member;
using detail::string_member;
using detail::text_or_empty;
using detail::copy_or_null;
using detail::count_of;
using detail::content_text_of;

// The view points into `v` and is good only while that value lives unchanged. A missing member and
// an empty string look the same to the caller.
std::string_view text_view(const json::Value& v, std::string_view key) {
  const std::string* s = string_member(v, key);
  return s == nullptr ? std::string_view() : std::string_view(*s);
}

json::Value text_block(std::string text) {
  return json::Object{{"type", json::Value("text")}, {"text", json::Value(std::move(text))}};
}

// The history holds the arguments as JSON text and "input" wants the value itself, so the text
// {"a":1} is parsed into an object. Missing arguments, or text that does not parse, become an
// empty object, so one bad call in the history does not fail the whole request.
json::Value tool_use_block(const json::Value& call) {
  const json::Value* function = member(call, "function");
  const std::string* arguments = function == nullptr ? nullptr : string_member(*function, "arguments");
  auto input = json::parse(arguments == nullptr ? std::string_view("{}") : std::string_view(*arguments));
  return json::Object{{"type", json::Value("tool_use")},
                      {"id", json::Value(text_or_empty(call, "id"))},
                      {"name", json::Value(function == nullptr ? std::string()
                                                               : text_or_empty(*function, "name"))},
                      {"input", input ? std::move(*input) : json::Value(json::Object{})}};
}

// The blocks a history message gives and the role they go under.
json::Array blocks_of(const json::Value& message, std::string_view role, std::string& block_role) {
  json::Array blocks;
  // This protocol has no tool role: a result travels in a user message and names its call through
  // tool_use_id.
  if (role == "tool") {
    block_role = "user";
    blocks.emplace_back(json::Object{{"type", json::Value("tool_result")},
                                     {"tool_use_id", json::Value(text_or_empty(message, "tool_call_id"))},
                                     {"content", json::Value(content_text_of(message))}});
    return blocks;
  }
  block_role = role;
  if (role == "assistant") {
    // Empty text gives no block, so an assistant message with neither text nor calls returns an
    // empty list, which the caller skips.
    if (std::string text = content_text_of(message); !text.empty())
      blocks.push_back(text_block(std::move(text)));
    if (const json::Value* calls = member(message, "tool_calls"); calls != nullptr && calls->is_array())
      for (const json::Value& call : calls->as_array()) blocks.push_back(tool_use_block(call));
    return blocks;
  }
  const json::Value* content = member(message, "content");
  if (content != nullptr) {
    // Images come before the text here, while the chat-completions request puts the text first.
    for (ImageAttachment& image : images_of(*content)) {
      json::Object source{{"type", json::Value("base64")},
                          {"media_type", json::Value(std::move(image.media_type))},
                          {"data", json::Value(std::move(image.data))}};
      blocks.emplace_back(
          json::Object{{"type", json::Value("image")}, {"source", json::Value(std::move(source))}});
    }
  }
  // Added for empty text too, so on this path the list is never empty.
  blocks.push_back(text_block(content_text_of(message)));
  return blocks;
}

// Flattens the chat form, in which the definition sits under "function", and carries "parameters"
// over as "input_schema". A missing member is sent as null.
json::Value tool_entry(const json::Value& tool) {
  const json::Value* f = member(tool, "function");
  return json::Object{
      {"name", copy_or_null(f == nullptr ? nullptr : member(*f, "name"))},
      {"description", copy_or_null(f == nullptr ? nullptr : member(*f, "description"))},
      {"input_schema", copy_or_null(f == nullptr ? nullptr : member(*f, "parameters"))}};
}

// A member a later event writes into must be an object; a service that sent
// another type there gets an empty object instead of a crash.
json::Object& as_writable_object(json::Value& value) {
  if (!value.is_object()) value = json::Value(json::Object{});
  return value.as_object();
}

// Gives none for a missing or non-unsigned index and leaves the fallback to the caller: a starting
// block takes the next slot, a delta goes to slot 0.
std::optional<std::uint64_t> index_of(const json::Value& data) {
  const json::Value* index = member(data, "index");
  if (index == nullptr || index->kind() != json::Kind::u64) return std::nullopt;
  return index->as_u64();
}

// Rebuilds a reply from its events: message_start gives the frame, content_block_start opens a
// slot, content_block_delta fills it and message_delta adds the closing members. Other event
// types, such as ping, are passed over. The first error ends the collecting, and finish() empties
// the fold, so it is called once.
class MessagesFold final : public StreamFold {
 public:
  void add(const StreamEvent& event, const json::Value* data) override {
    if (error_ || data == nullptr) return;
    // The type inside the data wins; the event's name is used only when the data has none.
    const std::string* type_text = string_member(*data, "type");
    const std::string_view type = type_text != nullptr ? std::string_view(*type_text)
                                                       : std::string_view(event.event);
    if (type == "error") {
      // An error without a recognisable message is reported as its whole JSON, so the user still
      // sees what the service said.
      auto message = error_message_of(*data);
      error_ = message ? std::move(*message) : json::to_compact(*data);
    } else if (type == "message_start") {
      message_ = copy_or_null(member(*data, "message"));
    } else if (type == "message_delta") {
      merge_delta(*data);
    } else if (type == "content_block_start") {
      start_block(*data);
    } else if (type == "content_block_delta") {
      add_delta(*data);
    }
  }

  quarn_core::Result<json::Value> finish() override {
    if (error_) return quarn_core::fail(quarn_core::ErrorKind::upstream, *error_);
    // The message is still null when neither message_start nor message_delta brought anything,
    // which is reported as a failure rather than an empty answer.
    if (message_.is_null()) return quarn_core::fail(quarn_core::ErrorKind::upstream, "流里没收到回答");
    json::Array content;
    content.reserve(blocks_.size());
    for (std::size_t slot = 0; slot < blocks_.size(); ++slot) {
      json::Value& block = blocks_[slot];
      // A gap in the service's numbering leaves a null slot. Blocks started at 0 and 2 therefore
      // give a content list of two.
      if (block.is_null()) continue;
      // Tool input is parsed only now because its pieces are not valid JSON one by one. With no
      // pieces the input from the block's start stays; pieces that do not parse together give an
      // empty object. The type check also proves that the block is an object.
      if (!partial_[slot].empty() && text_view(block, "type") == "tool_use") {
        auto input = json::parse(partial_[slot]);
        block.as_object()["input"] = input ? std::move(*input) : json::Value(json::Object{});
      }
      content.push_back(std::move(block));
    }
    // The collected blocks take the place of whatever content message_start carried.
    as_writable_object(message_)["content"] = json::Value(std::move(content));
    return std::move(message_);
  }

 private:
  // Members are overwritten one by one instead of replacing the whole object, so counts sent only
  // at the start survive: {"input_tokens": 25, "output_tokens": 1} updated with {"output_tokens":
  // 15} gives 25 and 15.
  void merge_delta(const json::Value& data) {
    json::Object& message = as_writable_object(message_);
    if (const json::Value* delta = member(data, "delta"); delta != nullptr && delta->is_object())
      for (const auto& [key, value] : delta->as_object()) message[key] = value;
    const json::Value* usage = member(data, "usage");
    if (usage == nullptr || !usage->is_object()) return;
    json::Object& counts = as_writable_object(message["usage"]);
    for (const auto& [key, value] : usage->as_object()) counts[key] = value;
  }

  void start_block(const json::Value& data) {
    const std::uint64_t slot = index_of(data).value_or(blocks_.size());
    // Checked before the resize, because the number comes from the service and sets how much is
    // allocated.
    if (slot >= kMaxContentBlocks) {
      error_ = fmt::format("内容块序号 {} 超出上限 {}", slot, kMaxContentBlocks);
      return;
    }
    // Both vectors grow together; add_delta and finish() index partial_ after looking only at the
    // size of blocks_.
    if (blocks_.size() <= slot) {
      blocks_.resize(slot + 1);
      partial_.resize(slot + 1);
    }
    blocks_[slot] = copy_or_null(member(data, "content_block"));
  }

  void add_delta(const json::Value& data) {
    const std::uint64_t slot = index_of(data).value_or(0);
    // A delta for a slot beyond those opened so far is dropped instead of opening one.
    if (slot >= blocks_.size()) return;
    const json::Value* delta = member(data, "delta");
    if (delta == nullptr) return;
    const std::string_view type = text_view(*delta, "type");
    if (type == "text_delta") {
      append_to_field(blocks_[slot], "text", text_view(*delta, "text"));
    } else if (type == "thinking_delta") {
      append_to_field(blocks_[slot], "thinking", text_view(*delta, "thinking"));
    } else if (type == "signature_delta") {
      append_to_field(blocks_[slot], "signature", text_view(*delta, "signature"));
    } else if (type == "input_json_delta") {
      // Kept as raw text beside the block until finish() parses the joined pieces.
      partial_[slot] += text_view(*delta, "partial_json");
    }
  }

  json::Value message_;
  std::vector<json::Value> blocks_;   // one per slot; null until started
  std::vector<std::string> partial_;  // a tool-use block's input pieces, joined
  std::optional<std::string> error_;
};

}  // namespace

// Appends to a string field, so "Hel" and "lo" become "Hello". A field that is missing or not a
// string is set to the piece, and a value that is not an object is first replaced by an empty one.
void append_to_field(json::Value& value, std::string_view field, std::string_view piece) {
  json::Value& slot = as_writable_object(value)[field];
  if (std::string* text = slot.is_string() ? &slot.as_string() : nullptr) {
    text->append(piece);
  } else {
    slot = json::Value(piece);
  }
}

// The result depends on message order: blocks keep the order of the history, and merging looks
// only at the last message already written.
json::Value build_anthropic_request(const Model& model, const json::Array& messages,
                                    const json::Array& tools, std::uint32_t max_tokens_base) {
  std::string system;
  bool has_system = false;
  json::Array sent;
  for (const json::Value& message : messages) {
    const std::string_view role = text_view(message, "role");
    // System texts from anywhere in the conversation are joined with a blank line between them and
    // sent as the top-level "system" member, not as messages.
    if (role == "system" || role == "developer") {
      if (has_system) system += "\n\n";
      system += content_text_of(message);
      has_system = true;
      continue;
    }
    std::string block_role;
    json::Array blocks = blocks_of(message, role, block_role);
    // A skipped message leaves no trace, so its neighbours can still merge: user, empty assistant,
    // user becomes one user message.
    if (blocks.empty()) continue;
    // Two tool results followed by a user's text become one user message with three blocks. This
    // keeps the results of one assistant turn together and the roles alternating. Each entry of
    // `sent` was built below with an array as content, so as_array() holds.
    if (!sent.empty() && text_view(sent.back(), "role") == block_role) {
      json::Value& content = sent.back().as_object()["content"];
      for (json::Value& block : blocks) content.as_array().push_back(std::move(block));
      continue;
    }
    sent.emplace_back(json::Object{{"role", json::Value(std::move(block_role))},
                                   {"content", json::Value(std::move(blocks))}});
  }
  json::Object body{{"model", json::Value(model.model_id)},
                    {"messages", json::Value(std::move(sent))},
                    {"stream", json::Value(true)}};
  if (has_system) body["system"] = json::Value(std::move(system));
  if (!tools.empty()) {
    json::Array entries;
    entries.reserve(tools.size());
    for (const json::Value& tool : tools) entries.push_back(tool_entry(tool));
    body["tools"] = json::Value(std::move(entries));
    body["tool_choice"] = json::Object{{"type", json::Value("auto")}};
  }
  // The output limit derived from max_tokens_base enters the body here, together with the thinking
  // members.
  thinking_request(Protocol::messages, model, max_tokens_base).merge_into(body);
  return json::Value(std::move(body));
}

// An empty content array counts as an answer here, unlike the empty choices list of the chat
// protocol.
bool anthropic_reply_has_answer(const json::Value& reply) {
  const json::Value* content = member(reply, "content");
  return content != nullptr && content->is_array();
}

// Sorts the blocks by type: texts are joined without a separator, thinking is collected apart, and
// each tool_use becomes a function call. Blocks of other types are left out.
ModelReply parse_anthropic_reply(const json::Value& reply) {
  std::string answer;
  std::string thinking;
  json::Array calls;
  if (const json::Value* content = member(reply, "content"); content != nullptr && content->is_array()) {
    for (const json::Value& block : content->as_array()) {
      const std::string_view type = text_view(block, "type");
      if (type == "text") {
        answer += text_view(block, "text");
      } else if (type == "thinking") {
        thinking += text_view(block, "thinking");
      } else if (type == "tool_use") {
        // The reverse of tool_use_block: the input value is written back as compact JSON text,
        // since the history keeps arguments as a string.
        const json::Value* input = member(block, "input");
        json::Object function{
            {"name", json::Value(text_or_empty(block, "name"))},
            {"arguments", json::Value(input == nullptr ? std::string("null") : json::to_compact(*input))}};
        calls.emplace_back(json::Object{{"id", json::Value(text_or_empty(block, "id"))},
                                        {"type", json::Value("function")},
                                        {"function", json::Value(std::move(function))}});
      }
    }
  }
  ModelReply out;
  json::Object message{{"role", json::Value("assistant")},
                       {"content", json::Value(std::move(answer))},
                       {"tool_calls", json::Value(std::move(calls))}};
  out.message = attach_thinking(json::Value(std::move(message)), thinking);
  // The service counts cached input apart from input_tokens, so the three are added: 10 fresh, 200
  // read from the cache and 30 written to it give an input of 240, and with an output of 50 a
  // total of 290.
  const json::Value* usage = member(reply, "usage");
  // Counts come from outside: a sum stops at the largest count rather than wrap.
  const std::uint64_t input = quarn_core::saturating_add_u64(
      count_of(usage, "input_tokens"),
      quarn_core::saturating_add_u64(count_of(usage, "cache_read_input_tokens"),
                                     count_of(usage, "cache_creation_input_tokens")));
  const std::uint64_t output = count_of(usage, "output_tokens");
  out.usage = json::Object{{"input", json::Value(input)},
                           {"output", json::Value(output)},
                           {"total", json::Value(quarn_core::saturating_add_u64(input, output))}};
  return out;
}

std::unique_ptr<StreamFold> make_anthropic_fold() { return std::make_unique<MessagesFold>(); }

quarn_core::Result<json::Value> fold_anthropic_stream(std::span<const StreamEvent> events) {
  MessagesFold fold;
  return fold_events(fold, events);
}

// Only answer text reaches the sink. Thinking, signatures and tool input also arrive as
// content_block_delta, but their inner type differs and they return false.
bool anthropic_live_text(const json::Value& data, const DeltaSink& sink) {
  if (text_view(data, "type") != "content_block_delta") return false;
  const json::Value* delta = member(data, "delta");
  if (delta == nullptr || text_view(*delta, "type") != "text_delta") return false;
  const std::string* text = string_member(*delta, "text");
  if (text == nullptr || text->empty()) return false;
  sink(*text);
  return true;
}

}  // namespace quarn_agent::model
