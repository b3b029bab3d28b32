/*
 * Translates between the chat-style messages the agent keeps and the "responses" wire format. On
 * the way out, build_responses_request turns each message into flat input items and gathers system
 * texts into one instructions string. On the way back, ResponsesFold picks the finished response
 * object out of a stream, and parse_responses_reply reads that object just as it reads a whole
 * reply. Live text is a separate path: it goes to the sink as it arrives and is not used to build
 * the final message.
 */
#include "agent/model/responses_protocol.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "agent/model/json_members.hpp"
#include "agent/model/reply_text.hpp"
#include "agent/model/thinking.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::model {

namespace json = quarn_core::json;

namespace {

using detail::member;
using detail::string_member;
using detail::text_or_empty;
using detail::copy_or_null;
using detail::count_of;
using detail::content_text_of;

// The view points into `message`, which must outlive it. A missing role reads as empty.
std::string_view role_of(const json::Value& message) {
  const std::string* role = string_member(message, "role");
  return role == nullptr ? std::string_view() : std::string_view(*role);
}

// One message can become several items: text with two tool calls gives an assistant item followed
// by two function_call items, in that order.
void add_assistant_items(const json::Value& message, json::Array& input) {
  std::string text = content_text_of(message);
  // A turn made of tool calls alone has no text, and then no assistant item is written.
  if (!text.empty()) {
    json::Array parts;
    parts.emplace_back(
        json::Object{{"type", json::Value("output_text")}, {"text", json::Value(std::move(text))}});
    input.emplace_back(json::Object{{"role", json::Value("assistant")},
                                    {"content", json::Value(std::move(parts))}});
  }
  const json::Value* calls = member(message, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return;
  for (const json::Value& call : calls->as_array()) {
    const json::Value* function = member(call, "function");
    // The call's "id" travels as "call_id", the same value a later tool message names in
    // "tool_call_id"; that pairs a call with its output.
    input.emplace_back(json::Object{
        {"type", json::Value("function_call")},
        {"call_id", copy_or_null(member(call, "id"))},
        {"name", copy_or_null(function == nullptr ? nullptr : member(*function, "name"))},
        {"arguments", copy_or_null(function == nullptr ? nullptr : member(*function, "arguments"))}});
  }
}

void add_user_item(const json::Value& message, std::string_view role, json::Array& input) {
  const json::Value* content = member(message, "content");
  const std::vector<ImageAttachment> images =
      content == nullptr ? std::vector<ImageAttachment>{} : images_of(*content);
  json::Array parts;
  parts.reserve(images.size() + 1);
  // The text part is added even when empty, so the content array always has at least one part,
  // with any images after it.
  parts.emplace_back(json::Object{{"type", json::Value("input_text")},
                                  {"text", json::Value(content_text_of(message))}});
  for (const ImageAttachment& image : images) {
    parts.emplace_back(json::Object{
        {"type", json::Value("input_image")},
        {"image_url", json::Value(fmt::format("data:{};base64,{}", image.media_type, image.data))}});
  }
  input.emplace_back(
      json::Object{{"role", json::Value(role)}, {"content", json::Value(std::move(parts))}});
}

// Lifts the nested function to the top level: {"type":"function","function":{"name":"f"}} becomes
// {"name":"f","type":"function"}. The type is set last, so it replaces a "type" the function
// object may carry.
json::Value flat_tool(const json::Value& tool) {
  const json::Value* function = member(tool, "function");
  json::Object out;
  if (function != nullptr && function->is_object()) out = function->as_object();
  out["type"] = json::Value("function");
  return json::Value(std::move(out));
}

void append_texts(const json::Value* parts, std::string& out, std::string_view separator) {
  if (parts == nullptr || !parts->is_array()) return;
  for (const json::Value& part : parts->as_array()) {
    const std::string* text = string_member(part, "text");
    if (text == nullptr) continue;
    // Tests `out`, not the loop position, so the separator also falls between the texts of two
    // successive calls: a summary of "a" and "b", then content "c", gives "a\nb\nc".
    if (!out.empty()) out += separator;
    out += *text;
  }
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

// The type of an event: the data's "type", else the "event:" name.
std::string_view event_type(const StreamEvent& event, const json::Value& data) {
  if (const std::string* type = string_member(data, "type")) return *type;
  return event.event;
}

// Keeps two outcomes, the final response and the first error, and ignores the deltas, since the
// closing event carries the whole response. An error outweighs a response already received.
class ResponsesFold final : public StreamFold {
 public:
  void add(const StreamEvent& event, const json::Value* data) override {
    // Once an error is held, later events cannot replace it. "[DONE]" and text that is not JSON
    // arrive as null and are skipped.
    if (error_ || data == nullptr) return;
    const std::string_view type = event_type(event, *data);
    if (type == "error") {
      // Tries a nested "error" member first, then a "message" at the top level, and last shows the
      // whole event, so the user gets some text in each case.
      if (auto message = error_message_of(*data)) {
        error_ = std::move(message);
      } else if (const std::string* text = string_member(*data, "message")) {
        error_ = *text;
      } else {
        error_ = json::to_compact(*data);
      }
    } else if (type == "response.failed") {
      const json::Value* response = member(*data, "response");
      std::optional<std::string> message =
          response == nullptr ? std::nullopt : error_message_of(*response);
      error_ = message ? std::move(*message) : std::string("模型没答完");
    } else if (type == "response.completed" || type == "response.incomplete") {
      // An incomplete response counts as a reply too, so the part the model did write is kept.
      final_ = copy_or_null(member(*data, "response"));
    }
  }

  quarn_core::Result<json::Value> finish() override {
    if (error_) return quarn_core::fail(quarn_core::ErrorKind::upstream, *error_);
    if (!final_) return quarn_core::fail(quarn_core::ErrorKind::upstream, "流里没收到完整的回答");
    // Moves the response out, so finish is meant to be called once.
    return std::move(*final_);
  }

 private:
  std::optional<json::Value> final_;
  std::optional<std::string> error_;
};

}  // namespace

json::Value build_responses_request(const Model& model, const json::Array& messages,
                                    const json::Array& tools, std::uint32_t max_tokens_base) {
  // System and developer texts are collected from anywhere in the history, not just its start, and
  // leave the input list.
  std::vector<std::string> instructions;
  json::Array input;
  for (const json::Value& message : messages) {
    const std::string_view role = role_of(message);
    if (role == "system" || role == "developer") {
      instructions.push_back(content_text_of(message));
    } else if (role == "tool") {
      input.emplace_back(json::Object{{"type", json::Value("function_call_output")},
                                      {"call_id", json::Value(text_or_empty(message, "tool_call_id"))},
                                      {"output", json::Value(content_text_of(message))}});
    } else if (role == "assistant") {
      add_assistant_items(message, input);
    } else {
      // Takes user messages and any role not named above; the role is passed on as it stands.
      add_user_item(message, role, input);
    }
  }
  // No id of an earlier response is sent, so `input` has to carry the whole conversation on each
  // call.
  json::Object body{{"model", json::Value(model.model_id)},
                    {"input", json::Value(std::move(input))},
                    {"store", json::Value(false)},
                    {"stream", json::Value(true)}};
  // Two system texts "A" and "B" become "A\n\nB"; with none, the member is left out.
  if (!instructions.empty()) body["instructions"] = json::Value(joined(instructions, "\n\n"));
  if (!tools.empty()) {
    json::Array flat;
    flat.reserve(tools.size());
    for (const json::Value& tool : tools) flat.push_back(flat_tool(tool));
    body["tools"] = json::Value(std::move(flat));
    body["tool_choice"] = json::Value("auto");
  }
  // `max_tokens_base` is used only here; the members above set no token limit.
  thinking_request(Protocol::responses, model, max_tokens_base).merge_into(body);
  return json::Value(std::move(body));
}

// Sorts the output items by kind and joins each kind in the order received. Absent or mistyped
// parts read as empty, so this does not fail.
ModelReply parse_responses_reply(const json::Value& response) {
  std::string answer;
  std::string reasoning;
  json::Array calls;
  if (const json::Value* output = member(response, "output"); output != nullptr && output->is_array()) {
    for (const json::Value& item : output->as_array()) {
      const std::string* type_text = string_member(item, "type");
      const std::string_view type = type_text == nullptr ? std::string_view() : *type_text;
      if (type == "function_call") {
        json::Object function{{"name", json::Value(text_or_empty(item, "name"))},
                              {"arguments", json::Value(text_or_empty(item, "arguments"))}};
        // The id is taken from "call_id", the value add_assistant_items sends back when this
        // message is replayed.
        calls.emplace_back(json::Object{{"id", json::Value(text_or_empty(item, "call_id"))},
                                        {"type", json::Value("function")},
                                        {"function", json::Value(std::move(function))}});
      } else if (type == "reasoning") {
        append_texts(member(item, "summary"), reasoning, "\n");
        append_texts(member(item, "content"), reasoning, "\n");
      } else if (role_of(item) == "assistant" || type == "message") {
        append_texts(member(item, "content"), answer, "");
      }
    }
  }
  ModelReply out;
  json::Object message{{"role", json::Value("assistant")},
                       {"content", json::Value(std::move(answer))},
                       {"tool_calls", json::Value(std::move(calls))}};
  out.message = attach_thinking(json::Value(std::move(message)), reasoning);
  const json::Value* usage = member(response, "usage");
  // The total is the service's own figure, not a sum of the other two.
  out.usage = json::Object{{"input", json::Value(count_of(usage, "input_tokens"))},
                           {"output", json::Value(count_of(usage, "output_tokens"))},
                           {"total", json::Value(count_of(usage, "total_tokens"))}};
  return out;
}

std::unique_ptr<StreamFold> make_responses_fold() { return std::make_unique<ResponsesFold>(); }

quarn_core::Result<json::Value> fold_responses_stream(std::span<const StreamEvent> events) {
  ResponsesFold fold;
  return fold_events(fold, events);
}

bool responses_live_text(const json::Value& data, const DeltaSink& sink) {
  const std::string* type = string_member(data, "type");
  // Only answer deltas pass; the closing event repeats the full text and would show it twice.
  if (type == nullptr || *type != "response.output_text.delta") return false;
  const std::string* delta = string_member(data, "delta");
  if (delta == nullptr || delta->empty()) return false;
  sink(*delta);
  return true;
}

}  // namespace quarn_agent::model
