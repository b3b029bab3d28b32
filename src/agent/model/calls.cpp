/*
 * Sends a conversation to a model service over HTTP and turns what comes back into a ModelReply or
 * a failure. Every request goes through exchange, which gives one JSON value for whole and
 * streamed replies alike, so the checks and the reading after it are shared. The protocol entry
 * picked by model.api builds the body, folds stream events and reads the reply. A service that
 * refuses streaming is asked again without it. The server's shutdown and, where given, the turn's
 * flag are read before sending and again during the wait.
 */
#include "agent/model/calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "agent/model/call_limits.hpp"
#include "agent/model/event_stream.hpp"
#include "agent/model/protocols.hpp"
#include "agent/model/reply_text.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/http/client.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "core/http/reason_phrase.hpp"

namespace quarn_agent::model {

namespace json = quarn_core::json;
namespace http = quarn_core::http;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kConnectTimeout = 15s;
constexpr std::uint64_t kDefaultTimeoutMs = 45000;

using quarn_core::ErrorKind;

// A failure without a reply status.
CallError bare(ErrorKind kind, std::string message) {
  return CallError{std::nullopt, std::move(message), kind};
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

std::optional<std::string_view> header_value(const http::Headers& headers,
                                             std::string_view name) {
  // HTTP header names ignore case, so "content-type" matches too; the first match wins.
  for (const auto& [k, v] : headers)
    if (quarn_core::text::ascii_iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

// A header value may not hold line breaks or other control characters; a
// key with them would add headers of its own.
bool fits_header(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    // Where char is signed, the bytes of non-ASCII text are negative and would pass for control
    // characters without this cast.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string url_of(const Model& model, std::string_view path) {
  // Trailing slashes are dropped so the join has exactly one: a base ending in "/v1/" and the path
  // "chat" give "/v1/chat".
  std::string_view base = model.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, path);
}

// A service that cannot stream says so with 400 or 422 and the word in its body.
bool refuses_streaming(const CallError& error) {
  // An error without a status differs from both numbers, so a lost connection is not taken for a
  // refusal to stream.
  if (error.status != 400 && error.status != 422) return false;
  return quarn_core::text::to_ascii_lower(error.message).find("stream") != std::string::npos;
}

json::Value without_streaming(const json::Value& body) {
  json::Value copy = body;
  if (json::Object* o = copy.if_object()) {
    o->insert_or_assign("stream", json::Value(false));
    // stream_options belongs to streamed requests only, and a service may reject it once stream is
    // false.
    o->erase("stream_options");
  }
  return copy;
}

bool blank(std::string_view s) { return quarn_core::text::trim(s).empty(); }

// The probe's pause before its second tool request; a stop of the server
// cuts it short.
void pause(std::chrono::milliseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (!shutting_down()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    // Sleeping in slices of at most 100 ms lets the loop see a shutdown soon: a pause of 250 ms
    // sleeps about 100, 100 and 50.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, 100ms));
  }
}

// The tool calls a reply may ask for, one bound for every protocol, whole
// replies and streams alike: each call runs a tool, so a reply asking for
// thousands would hold the turn and fill the memory with their results.
std::optional<CallError> over_call_limit(const ModelReply& reply, const Model& model) {
  const json::Object* message = reply.message.if_object();
  const json::Value* calls = message == nullptr ? nullptr : message->find("tool_calls");
  const json::Array* list = calls == nullptr ? nullptr : calls->if_array();
  const std::size_t limit = reply_limits().tool_call_slots;
  // With a limit of 1024, a list of 1024 calls passes and one of 1025 fails; the message then
  // names index 1024, since indexes count from zero.
  if (list == nullptr || list->size() <= limit) return std::nullopt;
  // The first call beyond the bound, told as the streamed fold tells it.
  return service_error(std::nullopt, model, fmt::format("工具调用序号 {} 超出上限 {}", limit, limit));
}

}  // namespace

quarn_core::BlockingPool& model_call_pool() {
  // Built on first use, which the language makes safe from several threads, and then shared by all
  // callers.
  static quarn_core::BlockingPool pool(kModelCallThreads);
  return pool;
}

// Makes one POST and holds the calling thread until the reply has ended. A 2xx event stream passes
// through the reader into the fold, while other replies are gathered whole, up to their limit.
// stop, sink and delivered_live_text may each be null.
CallResult<json::Value> exchange(const Model& model, std::string_view path, const json::Value& body,
                                 const StopFlag* stop, const DeltaSink* sink,
                                 bool* delivered_live_text) {
  // Cleared before the first return, so a call that fails early does not leave the caller an old
  // value.
  if (delivered_live_text != nullptr) *delivered_live_text = false;
  // Only a stop seen here, before anything is sent, sets the stopped mark. One that cuts a running
  // transfer comes back as an ordinary failure with the mark unset, so callers must look at their
  // own flag to tell the two apart.
  if ((stop != nullptr && stop->load()) || shutting_down()) {
    CallError stopped = bare(ErrorKind::unavailable, "已停止");
    stopped.stopped = true;
    return std::unexpected(std::move(stopped));
  }
  const ProtocolEntry& protocol = protocol_entry(model.api);

  if (!fits_header(model.key))
    return std::unexpected(
        bare(ErrorKind::invalid_input, "连不上这个模型服务：API Key 里有不能放进请求头的字符"));
  http::ClientOptions options;
  options.total_timeout = 0ms;  // a stream may last as long as bytes keep coming
  options.connect_timeout = kConnectTimeout;
  options.proxy = http::ProxyPolicy::environment;
  auto client = http::Client::create(options);
  if (!client) return std::unexpected(bare(ErrorKind::internal, "本机网络客户端起不来"));

  http::Request request;
  request.method = "POST";
  request.url = url_of(model, path);
  request.headers.emplace_back("Content-Type", "application/json");
  // An empty key adds no credential header under either scheme, so a service that needs no key can
  // still be called.
  if (model.api == "anthropic") {
    request.headers.emplace_back("anthropic-version", "2023-06-01");
    if (!model.key.empty()) request.headers.emplace_back("x-api-key", model.key);
  } else if (!model.key.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + model.key);
  }
  request.body = json::to_compact(body);

  // Taken once, so the whole exchange keeps the same bounds even if the limits change meanwhile.
  const ReplyLimits limits = reply_limits();
  bool streaming = false;
  bool delivered = false;
  std::string whole;
  std::optional<std::string> read_failure;
  // The fold and the reader stay empty until the head shows an event stream; streaming being true
  // is what makes their use further down valid.
  std::unique_ptr<StreamFold> fold;
  std::optional<EventStreamReader> reader;

  auto on_event = [&](StreamEvent&& event) {
    // The end mark is not JSON, so it goes to the fold with a null value. Data that fails to parse
    // goes the same way, leaving the fold to decide what it means.
    if (quarn_core::text::trim(event.data) == "[DONE]") {
      fold->add(event, nullptr);
      return;
    }
    const auto parsed = json::parse(event.data);
    if (!parsed) {
      fold->add(event, nullptr);
      return;
    }
    // Once true, delivered stays true for the rest of the stream; ask_streaming relies on it to
    // avoid sending the same text twice.
    if (sink != nullptr && protocol.live_text(*parsed, *sink)) delivered = true;
    fold->add(event, &*parsed);
  };

  http::StreamHandlers handlers;
  // With no total time-out, this bound on silence is what ends a stalled reply: the model's own
  // value, or 45 seconds when it has none.
  handlers.idle_timeout = std::chrono::milliseconds(model.timeout_ms.value_or(kDefaultTimeoutMs));
  // Read every 100 ms also while no byte moves, so a stop ends a silent wait
  // at once rather than at the idle time-out.
  handlers.should_stop = [stop] { return shutting_down() || (stop != nullptr && stop->load()); };
  handlers.on_head = [&](const http::Response& head) {
    const auto type = header_value(head.headers, "Content-Type");
    // An error reply is gathered whole even if it is labelled as an event stream, so its body can
    // be shown. The type is searched rather than compared because parameters such as a charset may
    // follow it.
    streaming = is_2xx(head.status) && type && type->find("text/event-stream") != std::string::npos;
    if (streaming) {
      fold = protocol.make_fold();
      reader.emplace(stop, limits.stream_bytes, on_event);
    }
    return true;
  };
  handlers.on_body = [&](std::string_view piece) {
    if (streaming) {
      read_failure = reader->feed(piece);
      return !read_failure;
    }
    // The room left is found by subtraction that cannot wrap. With a limit of 10 and 8 bytes held,
    // a piece of 2 fits and a piece of 3 ends the transfer.
    if (piece.size() > limits.whole_body_bytes - std::min(limits.whole_body_bytes, whole.size())) {
      read_failure = fmt::format("回复超过了 {} 的上限", limit_text(limits.whole_body_bytes));
      return false;
    }
    whole.append(piece);
    return true;
  };

  const http::Response reply = client->send_streaming(request, handlers);
  if (delivered_live_text != nullptr) *delivered_live_text = delivered;
  // The wording tells how far the exchange got: no head, a stream cut off, or a whole reply cut
  // off. These failures carry no status even when a head arrived, and probe takes a missing status
  // as a reason to try again.
  const auto broken = [&](std::string_view description) {
    const std::string text = redact_key(description, model);
    if (!reply.head_arrived)
      return bare(ErrorKind::upstream, fmt::format("连不上这个模型服务：{}", text));
    if (streaming) return bare(ErrorKind::upstream, fmt::format("读返回时断了：{}", text));
    return bare(ErrorKind::upstream, fmt::format("读不到返回：{}", text));
  };
  // The body handler's own reason comes before the transport's, because it names the limit or
  // stream error that ended the transfer.
  if (read_failure) return std::unexpected(broken(*read_failure));
  if (!reply.ok()) return std::unexpected(broken(reply.error_text));

  const auto status = static_cast<std::uint16_t>(reply.status);
  if (streaming) {
    // A transfer that ended well can still fail here: first the reader must accept the end of the
    // stream, then the fold must have a usable reply.
    if (auto failed = reader->finish()) return std::unexpected(broken(*failed));
    auto folded = fold->finish();
    if (!folded) return std::unexpected(service_error(status, model, folded.error().message()));
    return std::move(*folded);
  }
  // Tested before the status, so an error reply with invalid bytes also ends here, and its body
  // reaches neither the parser nor a message.
  if (!quarn_core::text::is_valid_utf8(whole))
    return std::unexpected(broken("回复不是有效的 UTF-8 文本"));
  if (is_2xx(reply.status)) return parse_json_reply(status, whole);
  // The key is redacted before the body is clipped; a cut through the middle of the key could
  // leave a part that redaction no longer recognises.
  return std::unexpected(CallError{
      status, fmt::format("模型服务返回 {}：{}", quarn_core::http::status_with_reason(status),
                          clip_body(redact_key(whole, model))),
      ErrorKind::upstream});
}

// The exchange for callers without live text or a turn's stop flag; only the server's shutdown can
// cut it short. It keeps the CallError, status included, because probe needs the status to judge a
// failure.
CallResult<ModelReply> send(const Model& model, const json::Array& messages,
                            const json::Array& tools, std::uint32_t max_tokens_base) {
  const ProtocolEntry& protocol = protocol_entry(model.api);
  const json::Value body = protocol.build(model, messages, tools, max_tokens_base);
  auto reply = exchange(model, protocol.path, body);
  // The second outcome replaces the first, and a second refusal is final.
  if (!reply && refuses_streaming(reply.error())) {
    const json::Value plain = without_streaming(body);
    reply = exchange(model, protocol.path, plain);
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!protocol.has_answer(*reply))
    return std::unexpected(bare(ErrorKind::upstream, "模型服务没给回答"));
  ModelReply out = protocol.read(*reply);
  if (auto refused = over_call_limit(out, model)) return std::unexpected(std::move(*refused));
  return out;
}

quarn_core::Result<ModelReply> ask(const Model& model, const json::Array& messages,
                                   const json::Array& tools) {
  // Incomplete settings fail here without a request. The key is not tested, since it may be empty.
  if (blank(model.base_url) || blank(model.model_id))
    return quarn_core::fail(ErrorKind::invalid_input, "这个模型的连接信息不完整");
  auto reply = send(model, messages, tools, 800);
  if (!reply) return std::unexpected(reply.error().to_error());
  if (!reply->message.is_object()) return quarn_core::fail(ErrorKind::upstream, "模型服务没给回答");
  return std::move(*reply);
}

quarn_core::Result<ModelReply> ask_streaming(const Model& model, const json::Array& messages,
                                             const json::Array& tools,
                                             std::uint32_t max_tokens_base, const StopFlag& stop,
                                             const DeltaSink& sink) {
  if (blank(model.base_url) || blank(model.model_id))
    return quarn_core::fail(ErrorKind::invalid_input,
                            "模型连接信息不完整，请先在 AI 助手页完成配置");
  const ProtocolEntry& protocol = protocol_entry(model.api);
  const json::Value body = protocol.build(model, messages, tools, max_tokens_base);
  bool delivered = false;
  auto reply = exchange(model, protocol.path, body, &stop, &sink, &delivered);
  if (!reply && refuses_streaming(reply.error())) {
    const json::Value plain = without_streaming(body);
    // This request gets no sink; its text is sent in one piece at the end of this method. The stop
    // flag still goes along, so the turn can end the wait.
    reply = exchange(model, protocol.path, plain, &stop);
    delivered = false;
  }
  // A stop before sending is handed back as a successful, empty reply, not as an error the user
  // would see.
  if (!reply && reply.error().stopped) {
    ModelReply stopped;
    stopped.stopped = true;
    return stopped;
  }
  if (!reply) return std::unexpected(reply.error().to_error());
  if (!protocol.has_answer(*reply)) return quarn_core::fail(ErrorKind::upstream, "模型服务没给回答");
  ModelReply out = protocol.read(*reply);
  // The as_object call below relies on this check.
  if (!out.message.is_object()) return quarn_core::fail(ErrorKind::upstream, "模型服务没给回答");
  if (auto refused = over_call_limit(out, model)) return std::unexpected(refused->to_error());
  // Reached by whole replies and by streams that sent no live text. It comes after the call limit,
  // so a reply refused for too many calls sends nothing from here.
  if (!delivered) {
    const json::Value* content = out.message.as_object().find("content");
    if (content != nullptr && content->is_string() && !content->as_string().empty())
      sink(content->as_string());
  }
  return out;
}

// Asks a plain question first, to learn whether the service answers at all, then repeats it with a
// tool that does nothing, to learn whether tool definitions are accepted. The model need not call
// the tool; any accepted answer counts.
ProbeReport probe(const Model& model, std::chrono::milliseconds retry_pause) {
  json::Array messages;
  messages.emplace_back(
      json::Object{{"role", json::Value("user")}, {"content", json::Value("只回一个字：好")}});
  const auto plain = ask(model, messages, json::Array{});
  if (!plain) return ProbeReport{false, model.supports_tools, plain.error().message()};

  json::Object parameters{{"type", json::Value("object")}, {"properties", json::Object{}}};
  json::Object function{{"name", json::Value("ts_probe_noop")},
                        {"description", json::Value("只做连通性检查，不要调用它")},
                        {"parameters", json::Value(std::move(parameters))}};
  json::Array tools;
  tools.emplace_back(
      json::Object{{"type", json::Value("function")}, {"function", json::Value(std::move(function))}});

  auto with_tools = send(model, messages, tools, 16);
  // No status or a 5xx says nothing about tools, so it earns one more try: a 503 is repeated after
  // the pause, a 400 or 401 is not.
  if (!with_tools && (!with_tools.error().status || *with_tools.error().status >= 500)) {
    pause(retry_pause);
    with_tools = send(model, messages, tools, 16);
  }
  if (with_tools) return ProbeReport{true, true, "连接正常"};
  const CallError& error = with_tools.error();
  // The plain question has just succeeded, so these statuses are put down to the tool definitions:
  // the connection counts as good, without tools. Others, such as 401, 429 or a second 503, settle
  // nothing; the test then fails and the earlier supports_tools is kept.
  if (error.status == 400 || error.status == 404 || error.status == 422)
    return ProbeReport{true, false, fmt::format("连接正常，但带工具定义的请求被拒：{}", error.message)};
  return ProbeReport{false, model.supports_tools,
                     fmt::format("工具校验没跑完，工具支持沿用上次结果：{}", error.message)};
}

}  // namespace quarn_agent::model
