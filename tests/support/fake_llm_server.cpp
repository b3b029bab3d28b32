#include "support/fake_llm_server.hpp"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

namespace halvane_test {

using nlohmann::json;

struct FakeLlmServer::Turns {
  std::mutex mutex;
  std::deque<ModelTurn> queue;
};

namespace {

bool asks_for_stream(const RecordedRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  return body.is_object() && body.value("stream", false) == true;
}

json usage_of(const ScriptedUsage& u) {
  return {{"prompt_tokens", u.input}, {"completion_tokens", u.output}, {"total_tokens", u.total}};
}

json chunk(json delta, json finish = nullptr) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"model", "fake-model"},
          {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)},
                                    {"finish_reason", std::move(finish)}}})}};
}

}  // namespace

std::string event_stream_body(const std::vector<std::string>& data) {
  std::string out;
  for (const auto& d : data) out += "data: " + d + "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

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
  events.push_back(chunk({{"role", "assistant"}, {"content", ""}}).dump());
  if (!turn.thinking.empty()) events.push_back(chunk({{"reasoning_content", turn.thinking}}).dump());
  for (const auto& piece : turn.text) events.push_back(chunk({{"content", piece}}).dump());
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
  if (turn.error) {
    events.push_back(json{{"error", {{"message", *turn.error}, {"type", "server_error"}}}}.dump());
  } else {
    events.push_back(chunk(json::object(), finish).dump());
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

FakeLlmServer::FakeLlmServer() : turns_(std::make_shared<Turns>()) {
  gateway_.set_handler(kChatPath, [turns = turns_](const RecordedRequest& request) {
    ModelTurn turn;
    {
      std::lock_guard lock(turns->mutex);
      if (turns->queue.empty())
        return ScriptedReply::json(R"({"error":{"message":"no scripted turn"}})", 500);
      turn = std::move(turns->queue.front());
      turns->queue.pop_front();
    }
    return render_chat(turn, asks_for_stream(request));
  });
}

std::string FakeLlmServer::base_url() const { return gateway_.base_url() + "/v1"; }

void FakeLlmServer::enqueue_raw(const std::string& path, ScriptedReply reply) {
  gateway_.enqueue(path, std::move(reply));
}

void FakeLlmServer::enqueue_turn(ModelTurn turn) {
  std::lock_guard lock(turns_->mutex);
  turns_->queue.push_back(std::move(turn));
}

}  // namespace halvane_test
