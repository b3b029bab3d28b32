// A stand-in for a chat-completions model service on 127.0.0.1: each request
// takes the next scripted turn and gets it streamed when it asks for a
// stream, whole otherwise. Every request body is kept.

import { createServer, type IncomingMessage, type Server as HttpServer, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface ToolCall {
  id: string;
  name: string;
  arguments: string; // JSON text
}

export interface Turn {
  text?: string[]; // one piece per stream event
  tool_calls?: ToolCall[];
  gate?: Promise<void>; // the pieces after the first wait for it
}

export class FakeModel {
  private readonly turns: Turn[] = [];
  readonly requests: Record<string, unknown>[] = [];
  private server: HttpServer | null = null;
  private port = 0;

  get baseUrl(): string {
    return `http://127.0.0.1:${this.port}/v1`;
  }

  enqueue(...turns: Turn[]): void {
    this.turns.push(...turns);
  }

  async start(): Promise<void> {
    this.server = createServer((req, res) => void this.handle(req, res));
    await new Promise<void>((resolve) => this.server!.listen(0, '127.0.0.1', resolve));
    this.port = (this.server.address() as AddressInfo).port;
  }

  async stop(): Promise<void> {
    const s = this.server;
    this.server = null;
    if (!s) return;
    s.closeAllConnections();
    await new Promise<void>((resolve) => s.close(() => resolve()));
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    let raw = '';
    for await (const chunk of req) raw += chunk;
    let body: Record<string, unknown> = {};
    try {
      body = JSON.parse(raw) as Record<string, unknown>;
    } catch {
      // kept as an empty body
    }
    this.requests.push(body);
    const turn = req.url === '/v1/chat/completions' ? this.turns.shift() : undefined;
    if (!turn) {
      res.writeHead(500, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'no scripted turn' } }));
      return;
    }
    const calls = turn.tool_calls ?? [];
    const finish = calls.length ? 'tool_calls' : 'stop';
    if (!body.stream) {
      const text = (turn.text ?? []).join('');
      const message: Record<string, unknown> = { role: 'assistant', content: text || (calls.length ? null : '') };
      if (calls.length) {
        message.tool_calls = calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments } }));
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(
        JSON.stringify({
          id: 'chatcmpl-fake',
          object: 'chat.completion',
          model: 'fake-model',
          choices: [{ index: 0, message, finish_reason: finish }],
        }),
      );
      return;
    }
    const chunk = (delta: object, finishReason: string | null = null) =>
      `data: ${JSON.stringify({
        id: 'chatcmpl-fake',
        object: 'chat.completion.chunk',
        model: 'fake-model',
        choices: [{ index: 0, delta, finish_reason: finishReason }],
      })}\n\n`;
    res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8' });
    res.write(chunk({ role: 'assistant', content: '' }));
    for (const [i, piece] of (turn.text ?? []).entries()) {
      if (i === 1 && turn.gate) await turn.gate;
      res.write(chunk({ content: piece }));
      // A pause between pieces, so the console shows the reply growing.
      await new Promise((r) => setTimeout(r, 30));
    }
    calls.forEach((c, index) => {
      res.write(chunk({ tool_calls: [{ index, id: c.id, type: 'function', function: { name: c.name, arguments: '' } }] }));
      res.write(chunk({ tool_calls: [{ index, function: { arguments: c.arguments } }] }));
    });
    res.write(chunk({}, finish));
    res.end('data: [DONE]\n\n');
  }
}
