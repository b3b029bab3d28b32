/*
 * Turns an abstract model turn into the wire form of one of three protocols and serves it through
 * the fake gateway. The constructor installs one handler per protocol path; each takes the front
 * turn of a single shared queue, reads the stream flag from the request body and calls the static
 * renderer for its path. The renderers depend only on the turn and the flag, so a test can also
 * call them directly. Raw replies skip this route: they go into the gateway's own queue, which is
 * consulted before its handlers.
 */
#include "support/fake_llm_server.hpp"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

namespace halvane_test {

using nlohmann::json;

// One queue serves the three paths, so turns are used in the order queued whichever protocol asks.
// The test's thread pushes and the gateway's thread pops, hence the mutex. The handlers share
// ownership because turns_ is destroyed before gateway_, whose thread may still be running then.
struct FakeLlmServer::Turns {
  std::mutex mutex;
  std::deque<ModelTurn> queue;
};

namespace {

// With exceptions off, a malformed body parses to a discarded value, which is not an object. Such
// a request therefore gets a whole reply instead of throwing on the gateway's thread.
bool asks_for_stream(const RecordedRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  return body.is_object() && body.value("stream", false) == true;
}

json usage_of(const ScriptedUsage& u) {
  return {{"prompt_tokens", u.input}, {"completion_tokens", u.output}, {"total_tokens", u.total}};
}

// One stream event with a single choice. finish_reason stays null on each delta and is set only by
// the chunk that ends the turn.
json chunk(json delta, json finish = nullptr) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"model", "fake-model"},
          {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)},
                                    {"finish_reason", std::move(finish)}}})}};
}

// "event: <type>" and the data line of each event.
ScriptedReply named_event_stream(const std::vector<json>& events) {
  std::vector<std::string> pieces;
  // The event name is copied from the payload's own type, so the two lines cannot disagree. dump()
  // without indentation escapes newlines inside strings, which keeps the payload on one data line;
  // the blank line ends the event.
  for (const auto& e : events)
    pieces.push_back("event: " + e.value("type", std::string()) + "\ndata: " + e.dump() + "\n\n");
  return ScriptedReply::chunked(200, {{"Content-Type", "text/event-stream; charset=utf-8"}},
                                pieces);
}

// Splits at a byte offset, the second part being the longer for an odd size: 7 bytes give 3 and 4.
// Empty text gives two empty parts, so a caller still sends two pieces.
std::pair<std::string, std::string> halves(const std::string& text) {
  const std::size_t half = text.size() / 2;
  return {text.substr(0, half), text.substr(half)};
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Items come in the order reasoning, message, function calls, and an empty part adds no item. A
// default turn thus yields an empty array, which the response.created event relies on.
json responses_output(const ModelTurn& turn) {
  json output = json::array();
  if (!turn.thinking.empty())
    output.push_back({{"type", "reasoning"},
                      {"id", "rs_fake"},
                      {"summary", json::array({{{"type", "summary_text"}, {"text", turn.thinking}}})}});
  if (!turn.text.empty())
    output.push_back({{"type", "message"},
                      {"id", "msg_fake"},
                      {"role", "assistant"},
                      {"status", "completed"},
                      {"content", json::array({{{"type", "output_text"},
                                                {"text", joined(turn.text)},
                                                {"annotations", json::array()}}})}});
  // The item id is the call id with "fc_" in front: call "1" becomes item "fc_1". The streamed
  // argument deltas name the same item id, so the prefix must match in both places.
  for (const auto& c : turn.tool_calls)
    output.push_back({{"type", "function_call"},
                      {"id", "fc_" + c.id},
                      {"call_id", c.id},
                      {"name", c.name},
                      {"arguments", c.arguments},
                      {"status", "completed"}});
  return output;
}

json responses_object(const ModelTurn& turn, const char* status) {
  json response = {{"id", "resp_fake"},
                   {"object", "response"},
                   {"status", status},
                   {"model", "fake-model"},
                   {"output", responses_output(turn)}};
  // Without scripted usage the key is left out altogether, so a client can tell missing counts
  // from zero counts.
  if (turn.usage)
    response["usage"] = {{"input_tokens", turn.usage->input},
                         {"output_tokens", turn.usage->output},
                         {"total_tokens", turn.usage->total}};
  return response;
}

json messages_content(const ModelTurn& turn) {
  json content = json::array();
  if (!turn.thinking.empty())
    content.push_back({{"type", "thinking"}, {"thinking", turn.thinking}, {"signature", "sig"}});
  if (!turn.text.empty()) content.push_back({{"type", "text"}, {"text", joined(turn.text)}});
  // This protocol carries a tool's input as a JSON value, so the argument text is parsed here,
  // where responses_output passes it on as a string.
  for (const auto& c : turn.tool_calls)
    content.push_back({{"type", "tool_use"},
                       {"id", c.id},
                       {"name", c.name},
                       {"input", json::parse(c.arguments, nullptr, false)}});
  return content;
}

// Usage is present even when the turn has none, with zeros in its place. With final_counts false
// the output count is a placeholder of 1: a turn with 12 in and 30 out starts the stream with 12
// and 1, and the 30 follows in message_delta.
json messages_usage(const ModelTurn& turn, bool final_counts) {
  const std::uint64_t input = turn.usage ? turn.usage->input : 0;
  const std::uint64_t output = turn.usage ? turn.usage->output : 0;
  return {{"input_tokens", input}, {"output_tokens", final_counts ? output : 1}};
}

}  // namespace

// Each string becomes one data line, so it must not contain a raw newline, which would break the
// event apart.
std::string event_stream_body(const std::vector<std::string>& data) {
  std::string out;
  for (const auto& d : data) out += "data: " + d + "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

// In the whole form an error replaces the turn and sets the HTTP status. In the stream form the
// status is 200 either way, and the error arrives as an event after the turn's content.
ScriptedReply FakeLlmServer::render_chat(const ModelTurn& turn, bool stream) {
  const char* finish = turn.tool_calls.empty() ? "stop" : "tool_calls";
  if (!stream) {
    if (turn.error) {
      return ScriptedReply::json(
          json{{"error", {{"message", *turn.error}, {"type", "server_error"}}}}.dump(),
          turn.error_status);
    }
    std::string text;
    for (const auto& p : turn.text) text += p;
    // Content is null only when there are tool calls and no text. A turn with neither gets an
    // empty string.
    json message = {{"role", "assistant"},
                    {"content", text.empty() && !turn.tool_calls.empty() ? json(nullptr) : json(text)}};
    if (!turn.thinking.empty()) message["reasoning_content"] = turn.thinking;
    if (!turn.tool_calls.empty()) {
      json calls = json::array();
      for (const auto& c : turn.tool_calls)
        calls.push_back({{"id", c.id},
                         {"type", "function"},
                         {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
      message["tool_calls"] = std::move(calls);
    }
    json body = {{"id", "chatcmpl-fake"},
                 {"object", "chat.completion"},
                 {"model", "fake-model"},
                 {"choices", json::array({{{"index", 0}, {"message", std::move(message)},
                                           {"finish_reason", finish}}})}};
    if (turn.usage) body["usage"] = usage_of(*turn.usage);
    return ScriptedReply::json(body.dump());
  }

  std::vector<std::string> events;
  // The role is announced once, with empty content, before any other delta.
  events.push_back(chunk({{"role", "assistant"}, {"content", ""}}).dump());
  if (!turn.thinking.empty()) events.push_back(chunk({{"reasoning_content", turn.thinking}}).dump());
  for (const auto& piece : turn.text) events.push_back(chunk({{"content", piece}}).dump());
  // Each call opens with a chunk holding its id, name and empty arguments. The two that follow
  // repeat only the index, which is what the reader must use to join them: {"a":1} arrives as {"a
  // and then ":1}.
  for (std::size_t i = 0; i < turn.tool_calls.size(); ++i) {
    const auto& c = turn.tool_calls[i];
    events.push_back(chunk({{"tool_calls", json::array({{{"index", i},
                                                         {"id", c.id},
                                                         {"type", "function"},
                                                         {"function", {{"name", c.name},
                                                                       {"arguments", ""}}}}})}})
                         .dump());
    const std::size_t half = c.arguments.size() / 2;
    for (const std::string piece : {c.arguments.substr(0, half), c.arguments.substr(half)}) {
      events.push_back(
          chunk({{"tool_calls",
                  json::array({{{"index", i}, {"function", {{"arguments", piece}}}}})}})
              .dump());
    }
  }
  // An error takes the place of both the finish chunk and the usage chunk, so finish_reason stays
  // null throughout. The [DONE] line is still sent after it.
  if (turn.error) {
    events.push_back(json{{"error", {{"message", *turn.error}, {"type", "server_error"}}}}.dump());
  } else {
    events.push_back(chunk(json::object(), finish).dump());
    // Usage travels in a chunk of its own after the finish chunk, with an empty choices array, so
    // a reader cannot assume that a first choice exists.
    if (turn.usage) {
      events.push_back(json{{"id", "chatcmpl-fake"},
                            {"object", "chat.completion.chunk"},
                            {"choices", json::array()},
                            {"usage", usage_of(*turn.usage)}}
                           .dump());
    }
  }
  std::vector<std::string> pieces;
  for (const auto& e : events) pieces.push_back("data: " + e + "\n\n");
  pieces.push_back("data: [DONE]\n\n");
  return ScriptedReply::chunked(200, {{"Content-Type", "text/event-stream; charset=utf-8"}},
                                pieces);
}

// The stream sends the turn piecewise and then again in full inside response.completed; both must
// be built from the same turn to agree.
ScriptedReply FakeLlmServer::render_responses(const ModelTurn& turn, bool stream) {
  if (!stream) {
    if (turn.error)
      return ScriptedReply::json(
          json{{"error", {{"message", *turn.error}, {"type", "server_error"}}}}.dump(),
          turn.error_status);
    return ScriptedReply::json(responses_object(turn, "completed").dump());
  }
  std::vector<json> events;
  // A default turn gives the opening event an empty output and no usage, as nothing has been
  // produced at that point.
  ModelTurn started;
  events.push_back({{"type", "response.created"}, {"response", responses_object(started, "in_progress")}});
  if (!turn.thinking.empty())
    events.push_back({{"type", "response.reasoning_summary_text.delta"},
                      {"item_id", "rs_fake"},
                      {"delta", turn.thinking}});
  // The message item is announced before its deltas and its text repeated whole in the done event.
  // A turn without text sends none of these events.
  if (!turn.text.empty()) {
    events.push_back({{"type", "response.output_item.added"},
                      {"output_index", 0},
                      {"item", {{"type", "message"}, {"id", "msg_fake"}, {"role", "assistant"},
                                {"content", json::array()}}}});
    for (const auto& piece : turn.text)
      events.push_back({{"type", "response.output_text.delta"},
                        {"item_id", "msg_fake"},
                        {"output_index", 0},
                        {"content_index", 0},
                        {"delta", piece}});
    events.push_back({{"type", "response.output_text.done"},
                      {"item_id", "msg_fake"},
                      {"text", joined(turn.text)}});
  }
  // The deltas carry only the item id and argument text. The call's name and call_id come with the
  // function_call item in response.completed.
  for (const auto& c : turn.tool_calls) {
    const auto [first, second] = halves(c.arguments);
    for (const std::string& piece : {first, second})
      events.push_back({{"type", "response.function_call_arguments.delta"},
                        {"item_id", "fc_" + c.id},
                        {"delta", piece}});
  }
  // The error event ends the stream in place of response.completed, so a client has only the
  // deltas of a failed turn.
  if (turn.error) {
    events.push_back({{"type", "error"}, {"code", "server_error"}, {"message", *turn.error}});
  } else {
    events.push_back({{"type", "response.completed"}, {"response", responses_object(turn, "completed")}});
  }
  return named_event_stream(events);
}

// Whole errors use this protocol's own envelope, with "type": "error" at the top level, unlike the
// other two renderers.
ScriptedReply FakeLlmServer::render_messages(const ModelTurn& turn, bool stream) {
  if (!stream) {
    if (turn.error)
      return ScriptedReply::json(
          json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", *turn.error}}}}.dump(),
          turn.error_status);
    return ScriptedReply::json(json{{"id", "msg_fake"},
                                    {"type", "message"},
                                    {"role", "assistant"},
                                    {"model", "fake-model"},
                                    {"content", messages_content(turn)},
                                    {"stop_reason", turn.tool_calls.empty() ? "end_turn" : "tool_use"},
                                    {"usage", messages_usage(turn, true)}}
                                   .dump());
  }
  std::vector<json> events;
  events.push_back({{"type", "message_start"},
                    {"message", {{"id", "msg_fake"},
                                 {"type", "message"},
                                 {"role", "assistant"},
                                 {"model", "fake-model"},
                                 {"content", json::array()},
                                 {"stop_reason", nullptr},
                                 {"usage", messages_usage(turn, false)}}}});
  events.push_back({{"type", "ping"}});
  // Blocks are numbered across their kinds in the order sent: thinking, text and one tool call get
  // 0, 1 and 2. A missing part leaves no gap, since the index moves on only when a block has been
  // sent.
  int index = 0;
  // Sends a complete block, from start to stop, before raising the index, so blocks do not
  // interleave. The start holds the empty form of the block and the deltas fill it.
  const auto block = [&](json start, const std::vector<json>& deltas) {
    events.push_back({{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(start)}});
    for (const auto& d : deltas)
      events.push_back({{"type", "content_block_delta"}, {"index", index}, {"delta", d}});
    events.push_back({{"type", "content_block_stop"}, {"index", index}});
    ++index;
  };
  // The signature follows the thinking text as a second delta of the same block, and equals the
  // one in the whole form.
  if (!turn.thinking.empty())
    block({{"type", "thinking"}, {"thinking", ""}},
          {{{"type", "thinking_delta"}, {"thinking", turn.thinking}},
           {{"type", "signature_delta"}, {"signature", "sig"}}});
  if (!turn.text.empty()) {
    std::vector<json> deltas;
    for (const auto& piece : turn.text) deltas.push_back({{"type", "text_delta"}, {"text", piece}});
    block({{"type", "text"}, {"text", ""}}, deltas);
  }
  // The start event has an empty input object; the real arguments come as two pieces of JSON text
  // that parse only once joined.
  for (const auto& c : turn.tool_calls) {
    const auto [first, second] = halves(c.arguments);
    block({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", json::object()}},
          {{{"type", "input_json_delta"}, {"partial_json", first}},
           {{"type", "input_json_delta"}, {"partial_json", second}}});
  }
  // On error the stream stops here, without message_delta or message_stop, so stop_reason keeps
  // the null from message_start.
  if (turn.error) {
    events.push_back({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", *turn.error}}}});
  } else {
    events.push_back({{"type", "message_delta"},
                      {"delta", {{"stop_reason", turn.tool_calls.empty() ? "end_turn" : "tool_use"},
                                 {"stop_sequence", nullptr}}},
                      {"usage", {{"output_tokens", turn.usage ? turn.usage->output : 0}}}});
    events.push_back({{"type", "message_stop"}});
  }
  return named_event_stream(events);
}

// The renderers share one signature, so a table pairs each path with its function. The handlers
// capture the queue and the renderer but not this object.
FakeLlmServer::FakeLlmServer() : turns_(std::make_shared<Turns>()) {
  using Renderer = ScriptedReply (*)(const ModelTurn&, bool);
  const std::pair<const char*, Renderer> paths[] = {{kChatPath, &render_chat},
                                                    {kResponsesPath, &render_responses},
                                                    {kMessagesPath, &render_messages}};
  for (const auto& entry : paths) {
    gateway_.set_handler(entry.first, [turns = turns_, render = entry.second](
                                          const RecordedRequest& request) {
      ModelTurn turn;
      {
        // The lock covers only taking the turn; rendering works on a local copy, so the test can
        // queue more meanwhile.
        std::lock_guard lock(turns->mutex);
        // A request beyond the scripted turns gets a 500 at once rather than waiting for one to be
        // queued.
        if (turns->queue.empty())
          return ScriptedReply::json(R"({"error":{"message":"no scripted turn"}})", 500);
        turn = std::move(turns->queue.front());
        turns->queue.pop_front();
      }
      return render(turn, asks_for_stream(request));
    });
  }
}

std::string FakeLlmServer::base_url() const { return gateway_.base_url() + "/v1"; }

// A raw reply is used up before a turn is taken for that path, so it leaves the turn queue
// untouched. The path must include "/v1".
void FakeLlmServer::enqueue_raw(const std::string& path, ScriptedReply reply) {
  gateway_.enqueue(path, std::move(reply));
}

void FakeLlmServer::enqueue_turn(ModelTurn turn) {
  std::lock_guard lock(turns_->mutex);
  turns_->queue.push_back(std::move(turn));
}

}  // namespace halvane_test
