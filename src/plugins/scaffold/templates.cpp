/*
 * Holds the text of each generated file as a template and fills in the plugin's names. Each public
 * function first escapes its values for the place they land in, be it a comment, a string literal
 * or HTML text, then hands them to fill, which replaces the @KEY@ markers. fill escapes nothing,
 * so a new marker needs the treatment its position calls for. The python, node and rust servers
 * answer the same four methods, so a change to the protocol in one usually belongs in the others
 * too.
 */
#include "plugins/scaffold/templates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <utility>

namespace quarn_plugins::spec {

namespace {

// python and js get the same escapes. js_in_html adds one for "<", and rust has its own form for
// control characters.
enum class Lang { python, js_in_html, js, rust };

// A double-quoted string literal of `lang` holding exactly `text` (UTF-8
// passes through; only quotes, backslashes and control characters are
// escaped, plus "<" inside a page so no text can close its script).
std::string literal(std::string_view text, Lang lang) {
  std::string out = "\"";
  for (const char ch : text) {
    // Plain char may be signed, and the bytes of non-ASCII UTF-8 would then be negative and pass
    // the "below 0x20" test further down.
    const auto byte = static_cast<unsigned char>(ch);
    // Inside this switch `continue` moves the for loop on, so a character already written as an
    // escape skips the plain append at the end. `break` leads on to the control character test.
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<':
        if (lang == Lang::js_in_html) {
          out += "\\u003c";
          continue;
        }
        break;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      if (lang == Lang::rust)
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
      else
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
      continue;
    }
    out += ch;
  }
  out += '"';
  return out;
}

// The name inside a one-line comment: a line break would end the comment.
std::string comment_text(std::string_view text) {
  // Each control byte turns into one space, so the length stays the same and "A", line break, "B"
  // reads "A B". The cast keeps the bytes of multi-byte characters, all 0x80 or above, from being
  // blanked.
  std::string out(text);
  for (char& ch : out)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  return out;
}

// Fits element text and double-quoted attributes; a single quote passes unchanged, so it does not
// fit a single-quoted attribute. Each input character is looked at once, so the ampersand of an
// entity just written is not escaped again.
std::string html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Replaces every "@KEY@" of the template in one pass over it.
std::string fill(std::string_view tpl,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(tpl.size() + 256);
  // Position in the template only. Inserted values are never searched, so a plugin name that
  // happens to contain @TOOL_PY@ comes out as typed.
  std::size_t at = 0;
  while (at < tpl.size()) {
    const std::size_t open = tpl.find('@', at);
    // With no "@" left, or one without a partner, the loop ends and the append after it copies the
    // rest, a lone "@" included.
    if (open == std::string_view::npos) break;
    const std::size_t close = tpl.find('@', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view key = tpl.substr(open + 1, close - open - 1);
    const auto* hit = std::find_if(values.begin(), values.end(),
                                   [&](const auto& kv) { return kv.first == key; });
    // A misspelled or forgotten key also lands here: its marker stays in the generated file and no
    // error is raised.
    if (hit == values.end()) {
      // Not a placeholder ("@" in the code itself): keep it and look on from the second "@".
      out.append(tpl.substr(at, close - at));
      // The second "@" may open a real marker. In "a@b @NAME@" the first pair encloses "b ", so
      // "a@b " is copied and the search resumes at index 4, where @NAME@ is found.
      at = close;
      continue;
    }
    out.append(tpl.substr(at, open - at));
    out.append(hit->second);
    at = close + 1;
  }
  // `at` is at most the template's size, and substr at exactly that position gives an empty view
  // instead of throwing.
  out.append(tpl.substr(at));
  return out;
}

// The TPL delimiter lets the code contain a parenthesis followed by a quote, and in a raw string
// \n reaches the file as backslash and n. NAME_PY and TOOL_PY stand without quotes because literal
// supplies them. Fixing the newline of the streams keeps Windows from writing \r\n, and the flush
// after each reply is needed because piped output is buffered. An unknown method gets error
// -32601, while any other exception becomes a result with isError, so one bad request does not end
// the loop.
constexpr std::string_view kPython = R"TPL(# @NAME_COMMENT@：Halvane 插件（stdio MCP，只用标准库）。
# 每行一条 JSON-RPC 2.0 消息；标准输出只写协议消息，调试信息写到标准错误（会进插件日志）。
import json
import os
import sys
import urllib.request

for _stream in (sys.stdin, sys.stdout, sys.stderr):
    _stream.reconfigure(encoding="utf-8", newline="\n")

PLUGIN_ID = os.environ.get("QUARN_PLUGIN_ID", "plugin")
# 只有在 plugin.json 里声明了 data_access 才会设置；只允许 GET。
API_BASE = os.environ.get("QUARN_API_BASE", "")

NAME = @NAME_PY@
TOOL = @TOOL_PY@

TOOLS = [
    {
        "name": TOOL,
        "title": NAME,
        "description": "（写清楚这个工具做什么、返回什么）",
        "inputSchema": {
            "type": "object",
            "properties": {"text": {"type": "string", "description": "示例参数"}},
        },
        "annotations": {"readOnlyHint": True},
    }
]


class MethodNotFound(Exception):
    pass


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def api_get(path):
    """GET 本体的数据接口，返回解析后的 JSON。"""
    if not API_BASE:
        raise RuntimeError("没有数据访问权限：在 plugin.json 里声明 data_access")
    with urllib.request.urlopen(API_BASE + path, timeout=5) as resp:
        return json.loads(resp.read().decode("utf-8"))


def text_result(text, is_error=False):
    result = {"content": [{"type": "text", "text": text}]}
    if is_error:
        result["isError"] = True
    return result


def as_object(value, what):
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise ValueError(what + " 必须是对象")
    return value


def call_tool(name, args):
    if name != TOOL:
        return text_result("未知工具：" + str(name), True)
    text = args.get("text")
    if text is not None and not isinstance(text, str):
        raise ValueError("text 必须是字符串")
    return text_result("收到：" + text if text else "你好")


def handle(method, params):
    if method == "initialize":
        return {
            "protocolVersion": params.get("protocolVersion") or "2025-03-26",
            "capabilities": {"tools": {}},
            "serverInfo": {"name": PLUGIN_ID, "version": "0.1.0"},
        }
    if method == "tools/list":
        return {"tools": TOOLS}
    if method == "tools/call":
        return call_tool(params.get("name"), as_object(params.get("arguments"), "arguments"))
    if method == "ping":
        return {}
    raise MethodNotFound(str(method))


def send(message):
    sys.stdout.write(json.dumps(message, ensure_ascii=False, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def main():
    while True:
        raw = sys.stdin.readline()
        if not raw:
            break
        line = raw.strip()
        if not line:
            continue
        try:
            msg = json.loads(line)
        except ValueError:
            log("收到非 JSON 行，已忽略：", line[:200])
            continue
        # 没有 id（或 id 为 null）的是通知，不回。
        if not isinstance(msg, dict) or msg.get("id") is None:
            continue
        reply = {"jsonrpc": "2.0", "id": msg["id"]}
        try:
            reply["result"] = handle(msg.get("method"), as_object(msg.get("params"), "params"))
        except MethodNotFound as e:
            reply["error"] = {"code": -32601, "message": "不支持的方法：" + str(e)}
        except Exception as e:  # 一个请求出错不能让插件退出
            log("出错：", repr(e))
            reply["result"] = text_result("出错：" + str(e), True)
        send(reply)


if __name__ == "__main__":
    main()
)TPL";

// The server keeps running as long as the line reader has its input open. crlfDelay set to
// Infinity makes \r\n count as one line break, and JSON.stringify escapes line breaks inside
// strings, so a reply stays on one line. typeof gives 'object' for null and arrays as well, hence
// the extra tests before msg is used. MethodNotFound exists to tell an unknown method, answered
// with an error, from a failed call, answered with a result that carries isError.
constexpr std::string_view kNode = R"TPL(// @NAME_COMMENT@：Halvane 插件（stdio MCP，不依赖任何 npm 包）。
// 每行一条 JSON-RPC 2.0 消息；标准输出只写协议消息，调试信息写到标准错误（会进插件日志）。
'use strict';
const readline = require('node:readline');

const PLUGIN_ID = process.env.QUARN_PLUGIN_ID ?? 'plugin';
// 只有在 plugin.json 里声明了 data_access 才会设置；只允许 GET。
const API_BASE = process.env.QUARN_API_BASE ?? '';

const NAME = @NAME_JS@;
const TOOL = @TOOL_JS@;

const TOOLS = [
  {
    name: TOOL,
    title: NAME,
    description: '（写清楚这个工具做什么、返回什么）',
    inputSchema: {
      type: 'object',
      properties: { text: { type: 'string', description: '示例参数' } },
    },
    annotations: { readOnlyHint: true },
  },
];

class MethodNotFound extends Error {}

function log(...parts) {
  process.stderr.write(parts.join(' ') + '\n');
}

function textResult(text, isError) {
  const result = { content: [{ type: 'text', text }] };
  if (isError) result.isError = true;
  return result;
}

function asObject(value, what) {
  if (value === undefined || value === null) return {};
  if (typeof value !== 'object' || Array.isArray(value)) throw new Error(what + ' 必须是对象');
  return value;
}

function callTool(name, args) {
  if (name !== TOOL) return textResult('未知工具：' + String(name), true);
  const text = args.text;
  if (text !== undefined && text !== null && typeof text !== 'string') {
    throw new Error('text 必须是字符串');
  }
  return textResult(text ? '收到：' + text : '你好');
}

function handle(method, params) {
  switch (method) {
    case 'initialize':
      return {
        protocolVersion: params.protocolVersion || '2025-03-26',
        capabilities: { tools: {} },
        serverInfo: { name: PLUGIN_ID, version: '0.1.0' },
      };
    case 'tools/list':
      return { tools: TOOLS };
    case 'tools/call':
      return callTool(params.name, asObject(params.arguments, 'arguments'));
    case 'ping':
      return {};
    default:
      throw new MethodNotFound(String(method));
  }
}

function send(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (raw) => {
  const line = raw.trim();
  if (!line) return;
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    log('收到非 JSON 行', line.slice(0, 200));
    return;
  }
  // 没有 id（或 id 为 null）的是通知，不回。
  if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return;
  if (msg.id === undefined || msg.id === null) return;
  const reply = { jsonrpc: '2.0', id: msg.id };
  try {
    reply.result = handle(msg.method, asObject(msg.params, 'params'));
  } catch (e) {
    if (e instanceof MethodNotFound) {
      reply.error = { code: -32601, message: '不支持的方法：' + e.message };
    } else {
      // 一个请求出错不能让插件退出
      log('出错：', e && e.stack ? e.stack : String(e));
      reply.result = textResult('出错：' + (e && e.message ? e.message : String(e)), true);
    }
  }
  send(reply);
});
// 标准输入关闭时不再有事可做，进程随之正常退出。
)TPL";

// Here answer returns Err only for an unknown method, and a text argument that is not a string
// gets the plain greeting instead of an error. msg.get gives None for a message that is not an
// object, so the id test also skips arrays and bare values. The lock on standard output is held
// for the whole loop, so another thread that printed there would block; debug text goes to
// standard error. A failed read or write ends the loop and with it the process.
constexpr std::string_view kRust = R"TPL(// @NAME_COMMENT@：Halvane 插件（stdio MCP）。
// 每行一条 JSON-RPC 2.0 消息；标准输出只写协议消息，调试信息写到标准错误（会进插件日志）。
use serde_json::{json, Value};
use std::io::{self, BufRead, Write};

const NAME: &str = @NAME_RS@;
const TOOL: &str = @TOOL_RS@;

fn tools() -> Value {
    json!([{
        "name": TOOL,
        "title": NAME,
        "description": "（写清楚这个工具做什么、返回什么）",
        "inputSchema": {
            "type": "object",
            "properties": {"text": {"type": "string"}}
        },
        "annotations": {"readOnlyHint": true}
    }])
}

fn text_result(text: &str, is_error: bool) -> Value {
    let mut result = json!({"content": [{"type": "text", "text": text}]});
    if is_error {
        result["isError"] = json!(true);
    }
    result
}

fn call_tool(name: &str, args: &Value) -> Value {
    if name != TOOL {
        return text_result(&format!("未知工具：{}", name), true);
    }
    match args.get("text").and_then(Value::as_str) {
        Some(text) if !text.is_empty() => text_result(&format!("收到：{}", text), false),
        _ => text_result("你好", false),
    }
}

fn answer(method: &str, params: &Value, plugin_id: &str) -> Result<Value, Value> {
    match method {
        "initialize" => {
            let version = params
                .get("protocolVersion")
                .and_then(Value::as_str)
                .filter(|v| !v.is_empty())
                .unwrap_or("2025-03-26");
            Ok(json!({
                "protocolVersion": version,
                "capabilities": {"tools": {}},
                "serverInfo": {"name": plugin_id, "version": "0.1.0"}
            }))
        }
        "tools/list" => Ok(json!({ "tools": tools() })),
        "tools/call" => {
            let name = params.get("name").and_then(Value::as_str).unwrap_or("");
            let empty = json!({});
            let args = params.get("arguments").unwrap_or(&empty);
            Ok(call_tool(name, args))
        }
        "ping" => Ok(json!({})),
        other => Err(json!({"code": -32601, "message": format!("不支持的方法：{}", other)})),
    }
}

fn main() {
    let plugin_id = std::env::var("QUARN_PLUGIN_ID").unwrap_or_default();
    let stdin = io::stdin();
    let stdout = io::stdout();
    let mut out = stdout.lock();
    for line in stdin.lock().lines() {
        let Ok(line) = line else { break };
        let line = line.trim();
        if line.is_empty() {
            continue;
        }
        let msg: Value = match serde_json::from_str(line) {
            Ok(msg) => msg,
            Err(_) => {
                eprintln!("收到非 JSON 行");
                continue;
            }
        };
        // 没有 id 的是通知，不回。
        let Some(id) = msg.get("id").cloned() else { continue };
        let method = msg.get("method").and_then(Value::as_str).unwrap_or("");
        let empty = json!({});
        let params = msg.get("params").unwrap_or(&empty);
        let reply = match answer(method, params, &plugin_id) {
            Ok(result) => json!({"jsonrpc": "2.0", "id": id, "result": result}),
            Err(error) => json!({"jsonrpc": "2.0", "id": id, "error": error}),
        };
        if writeln!(out, "{}", reply).and_then(|_| out.flush()).is_err() {
            break;
        }
    }
}
)TPL";

// The package name is also the name of the binary: for the id demo a release build makes
// target/release/demo, the file that next_steps says to copy to bin/. serde_json is needed by the
// template above. The id goes in unescaped, which holds because scaffold accepts only valid plugin
// ids.
constexpr std::string_view kCargo = R"TPL([package]
name = "@ID@"
version = "0.1.0"
edition = "2021"

[dependencies]
serde_json = "1"

[profile.release]
strip = true
)TPL";

// The front matter has to start at the first character, so the dashes follow the opening
// parenthesis directly. Its name value is the one scaffold also uses for the folder under skills/.
constexpr std::string_view kSkill = R"TPL(---
name: @SKILL@
description: @NAME@的使用说明：什么时候用、怎么调用、结果怎么看。
---

# @NAME@

## 什么时候用

- （写清楚触发场景）

## 怎么用

1. （步骤）

## 红线

- 只读：不向设备写值（D02）。
)TPL";

// Each call takes the next number and stores its promise callbacks in `waiting`; the result
// message with that number settles and removes them, so answers may come in any order and a
// repeated one is ignored. Messages from a window other than the parent are dropped. Context
// handlers run each in their own try, so a failing one does not stop the rest. `ready` is posted
// last, once the listener is in place to hear what the host sends back. SCRIPT comes after the
// bridge because it uses window.quarn.
constexpr std::string_view kPage = R"TPL(<!doctype html>
<html lang="zh-CN" data-theme="dark">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>@NAME@</title>
<style>
  :root[data-theme="dark"] {
    --bg: #14171c; --fg: #e4e7ed; --muted: #98a2b3; --panel: #1d2128; --line: #2e3440; --accent: #4c8dff;
  }
  :root[data-theme="light"] {
    --bg: #f5f6f8; --fg: #1c2230; --muted: #5a6475; --panel: #ffffff; --line: #d9dde5; --accent: #2563eb;
  }
  body { margin: 0; padding: 24px; background: var(--bg); color: var(--fg);
         font: 14px/1.6 system-ui, "Microsoft YaHei", "PingFang SC", sans-serif; }
  h1 { margin: 0 0 16px; font-size: 20px; }
  p { color: var(--muted); }
  button { padding: 6px 14px; border: 1px solid var(--accent); border-radius: 6px;
           background: var(--accent); color: #fff; font: inherit; cursor: pointer; }
  pre { margin-top: 16px; padding: 12px; min-height: 48px; white-space: pre-wrap;
        background: var(--panel); border: 1px solid var(--line); border-radius: 6px; }
</style>
</head>
<body>
<h1>@NAME@</h1>
@BODY@
<script>
// 这个页面跑在隔离的沙箱里，没有网络；只能经由宿主调用本插件自己声明的工具。
(function () {
  'use strict';
  var seq = 0;
  var waiting = new Map();
  var contextHandlers = [];

  function post(message) {
    window.parent.postMessage(message, '*');
  }

  window.addEventListener('message', function (event) {
    if (event.source !== window.parent) return;
    var m = event.data;
    if (!m || typeof m !== 'object') return;
    if (m.quarn === 'result') {
      var pending = waiting.get(m.seq);
      if (!pending) return;
      waiting.delete(m.seq);
      if (m.ok) pending.resolve(m.result);
      else pending.reject(new Error(m.error || '调用失败'));
    } else if (m.quarn === 'context') {
      if (typeof m.theme === 'string') document.documentElement.setAttribute('data-theme', m.theme);
      contextHandlers.forEach(function (handler) {
        try { handler(m); } catch (e) { console.error(e); }
      });
    }
  });

  function call(tool, args) {
    seq += 1;
    var mine = seq;
    return new Promise(function (resolve, reject) {
      waiting.set(mine, { resolve: resolve, reject: reject });
      post({ quarn: 'call', seq: mine, tool: tool, arguments: args || {} });
    });
  }

  function text(tool, args) {
    return call(tool, args).then(function (result) {
      var items = (result && Array.isArray(result.content)) ? result.content : [];
      var joined = items
        .filter(function (item) { return item && item.type === 'text'; })
        .map(function (item) { return item.text; })
        .join('\n');
      if (result && result.isError) throw new Error(joined || '工具报错');
      return joined;
    });
  }

  window.quarn = {
    call: call,
    text: text,
    onContext: function (handler) { contextHandlers.push(handler); }
  };
  post({ quarn: 'ready' });
})();
@SCRIPT@</script>
</body>
</html>
)TPL";

// The element ids call and out are looked up by kProgramScript, so rename them in both. The tool
// name is element text here and needs HTML escaping.
constexpr std::string_view kProgramBody = R"TPL(<button id="call" type="button">调用 @TOOL_HTML@</button>
<pre id="out">点上面的按钮试一下</pre>)TPL";

// quarn.text rejects when the host reports a failure and also when the result carries isError, so
// the second handler shows both. textContent puts the answer in as text, so markup in it is not
// interpreted. The closing line break puts the end tag of the script on its own line.
constexpr std::string_view kProgramScript = R"TPL(
var TOOL = @TOOL_JS@;
document.getElementById('call').addEventListener('click', function () {
  var out = document.getElementById('out');
  out.textContent = '调用中…';
  quarn.text(TOOL, {}).then(function (text) {
    out.textContent = text;
  }, function (err) {
    out.textContent = '出错：' + (err && err.message ? err.message : String(err));
  });
});
)TPL";

// Goes into the page as finished HTML without passing html_text, so markup is allowed here.
constexpr std::string_view kDeclarativeBody =
    "<p>声明式插件没有工具可调；这里放说明、操作指引等静态内容。</p>";

}  // namespace

// The pairs only view the strings made by comment_text and literal. Those temporaries live until
// the end of the full expression, when fill has already copied them; a list stored in a variable
// first would be left with dangling views. A name such as Say "hi" becomes the literal "Say
// \"hi\"".
std::string python_server(std::string_view name, std::string_view tool) {
  return fill(kPython, {{"NAME_COMMENT", comment_text(name)},
                        {"NAME_PY", literal(name, Lang::python)},
                        {"TOOL_PY", literal(tool, Lang::python)}});
}

// Lang::js is enough here: server.js is not embedded in a page, so "<" can stay as it is.
std::string node_server(std::string_view name, std::string_view tool) {
  return fill(kNode, {{"NAME_COMMENT", comment_text(name)},
                      {"NAME_JS", literal(name, Lang::js)},
                      {"TOOL_JS", literal(tool, Lang::js)}});
}

std::string rust_main(std::string_view name, std::string_view tool) {
  return fill(kRust, {{"NAME_COMMENT", comment_text(name)},
                      {"NAME_RS", literal(name, Lang::rust)},
                      {"TOOL_RS", literal(tool, Lang::rust)}});
}

std::string cargo_toml(std::string_view id) { return fill(kCargo, {{"ID", id}}); }

std::string skill_md(std::string_view skill, std::string_view name) {
  // The name lands in a front matter line and in a heading, and a line break would cut either
  // short.
  const std::string one_line = comment_text(name);
  return fill(kSkill, {{"SKILL", skill}, {"NAME", one_line}});
}

// The page is filled in two stages. Body and script get the tool name first and then enter kPage
// as values; since fill does not search inserted text, a marker left in them would show up in the
// finished page.
std::string page_html(std::string_view name, std::optional<std::string_view> tool) {
  const std::string name_html = html_text(name);
  // SCRIPT gets an empty value instead of being left out, because fill keeps the marker of a key
  // it is not given.
  if (!tool) return fill(kPage, {{"NAME", name_html}, {"BODY", kDeclarativeBody}, {"SCRIPT", ""}});
  const std::string body = fill(kProgramBody, {{"TOOL_HTML", html_text(*tool)}});
  // The same tool name needs two escapes: HTML text on the button and a string literal inside the
  // script. Using one for both would show or call a wrong name as soon as it holds a quote or "<".
  const std::string script = fill(kProgramScript, {{"TOOL_JS", literal(*tool, Lang::js_in_html)}});
  return fill(kPage, {{"NAME", name_html}, {"BODY", body}, {"SCRIPT", script}});
}

}  // namespace quarn_plugins::spec
