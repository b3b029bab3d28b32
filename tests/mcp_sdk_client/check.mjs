// Drives a running halvane-bin through the published MCP TypeScript SDK: the
// Streamable-HTTP client transport, as an assistant would connect.
//
// usage: node check.mjs <endpoint URL>
//
// Prints one JSON line with what it saw and exits 0 only when every check
// holds.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = process.argv[2];
const seen = { requests: [], transportErrors: [], clientErrors: [], failures: [] };

function check(ok, what) {
  if (!ok) seen.failures.push(what);
}

// Every request the transport makes and the status it got.
async function recordingFetch(input, init) {
  const method = init?.method ?? "GET";
  const accept = new Headers(init?.headers).get("accept");
  const response = await fetch(input, init);
  seen.requests.push({ method, accept, status: response.status });
  return response;
}

function firstText(result) {
  const block = result?.content?.[0];
  return block?.type === "text" ? block.text : undefined;
}

async function run() {
  const transport = new StreamableHTTPClientTransport(new URL(url), { fetch: recordingFetch });
  transport.onerror = (e) => seen.transportErrors.push(String(e?.message ?? e));
  const client = new Client({ name: "halvane-sdk-check", version: "1.0.0" });
  client.onerror = (e) => seen.clientErrors.push(String(e?.message ?? e));
  await client.connect(transport);

  seen.serverVersion = client.getServerVersion();
  check(
    seen.serverVersion?.name === "halvane" && seen.serverVersion?.version === "0.2.0",
    "server version",
  );
  seen.instructions = client.getInstructions()?.slice(0, 20);
  check(client.getInstructions()?.startsWith("你是 Halvane") === true, "instructions");

  const { tools } = await client.listTools();
  seen.tools = tools.map((t) => t.name);
  check(tools.length === 27, "27 tools");
  check(seen.tools[0] === "quarn_reference", "quarn_reference first");
  check(seen.tools[18] === "quarn_apply_plan", "quarn_apply_plan 19th");
  check(seen.tools[26] === "quarn_plugin_toggle", "quarn_plugin_toggle last");
  check(tools.every((t) => t.inputSchema?.type === "object"), "object schemas");
  check(tools.every((t) => !("x_category" in t)), "no x_category");
  // A trial runs the plugin's program, so a client must ask before calling it;
  // the install preview runs nothing and stays read-only.
  const byName = new Map(tools.map((t) => [t.name, t]));
  const trial = byName.get("quarn_plugin_try");
  const install = byName.get("quarn_plugin_install");
  seen.trialHints = trial?.annotations;
  check(trial?.annotations?.readOnlyHint === false, "quarn_plugin_try not read-only");
  check(trial?.description?.endsWith("调用前先征得用户同意。") === true, "quarn_plugin_try asks first");
  check(install?.annotations?.readOnlyHint === true, "quarn_plugin_install read-only");
  check(install?.description?.includes("也不运行插件程序") === true, "quarn_plugin_install runs nothing");
  check(tools.filter((t) => t.annotations?.readOnlyHint === true).length === 21, "21 read-only tools");

  const reference = await client.callTool({ name: "quarn_reference", arguments: {} });
  seen.reference = { isError: reference.isError, text: firstText(reference)?.slice(0, 200) };
  check(reference.isError === false, "quarn_reference succeeds");
  let body;
  try {
    body = JSON.parse(firstText(reference));
  } catch {
    body = undefined;
  }
  check(body !== undefined && JSON.stringify(body).includes("halvane/screen-v1"), "screen format");

  // A name the server does not list is invalid params, which the SDK raises.
  let unknown;
  try {
    await client.callTool({ name: "no_such_tool", arguments: {} });
  } catch (e) {
    unknown = { code: e?.code, message: e?.message };
  }
  seen.unknown = unknown;
  check(unknown?.code === -32602, "unknown tool is invalid params");
  check(unknown?.message?.includes("未知的 MCP 工具：no_such_tool"), "unknown tool text");

  await client.ping();
  seen.ping = true;
  await client.close();

  // After initialisation the transport asked for a server stream and was told there is none.
  const streamAsk = seen.requests.find(
    (r) => r.method === "GET" && r.accept?.includes("text/event-stream"),
  );
  check(streamAsk?.status === 405, "event-stream GET answered 405");
  check(seen.transportErrors.length === 0, "no transport errors");
  check(seen.clientErrors.length === 0, "no client errors");
}

try {
  await run();
} catch (e) {
  seen.failures.push(`threw: ${e?.stack ?? e}`);
}
console.log(JSON.stringify(seen));
process.exit(seen.failures.length === 0 ? 0 : 1);
