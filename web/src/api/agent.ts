// The built-in agent's routes: sessions, the streamed chat, plan cards.

import { ApiError, failureOf, kNoAnswer, request } from './client';
import type { ChatEvent, ChatMessage, PageContext } from '../rules/chat';
import { readEventStream } from '../rules/chat';

export interface SessionSummary {
  id: string;
  title: string;
  message_count: number;
  created_at: string;
  updated_at: string;
}

export interface SessionDetail {
  id: string;
  title: string;
  created_at: string;
  updated_at: string;
  messages: ChatMessage[];
}

export interface PlanApplyResult {
  ok: boolean;
  plan_id: string;
  action: string;
  summary: string;
  details: unknown;
}

const enc = encodeURIComponent;

// A turn's tools and a plan's apply can take long: these calls wait as long as
// the server does.
const kNoLimit = { timeoutMs: 0 };
const call = <T>(path: string, method = 'GET', json?: unknown): Promise<T> =>
  request<T>(path, { ...kNoLimit, method, json });

export const fetchSessions = async () =>
  (await call<{ sessions: SessionSummary[] }>('/api/agent/sessions')).sessions;

export const createSession = () => call<SessionSummary>('/api/agent/sessions', 'POST', {});

export const fetchSession = (id: string) =>
  call<{ running: boolean; session: SessionDetail }>(`/api/agent/sessions/${enc(id)}`);

export const deleteSession = (id: string) =>
  call<{ deleted: boolean }>(`/api/agent/sessions/${enc(id)}`, 'DELETE');

export const stopSession = (id: string) =>
  call<{ stopped: boolean }>(`/api/agent/sessions/${enc(id)}/stop`, 'POST');

export const applyPlan = (planId: string) =>
  call<PlanApplyResult>(`/api/agent/plans/${enc(planId)}/apply`, 'POST');

export const cancelPlan = (planId: string) =>
  call<{ ok: boolean; plan_id: string; status: string }>(`/api/agent/plans/${enc(planId)}/cancel`, 'POST');

export const fetchModelView = () =>
  call<{ configured: boolean; can_edit: boolean; can_apply_plan: boolean }>('/api/agent/model');

export const widgetUrl = (id: string) => `/api/agent/widgets/${enc(id)}`;

export interface ChatRequest {
  session_id: string | null;
  message: string;
  context: PageContext;
}

// Sends one message and hands each event of the reply stream to `onEvent` as
// it arrives. A refusal before the stream (no model configured, a bad body)
// is thrown as an ApiError; the stream's own failures arrive as events.
export async function streamChat(req: ChatRequest, onEvent: (e: ChatEvent) => void): Promise<void> {
  let res: Response;
  try {
    res = await fetch('/api/agent/chat', {
      method: 'POST',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(req.session_id ? req : { message: req.message, context: req.context }),
    });
  } catch {
    throw new ApiError(0, kNoAnswer);
  }
  if (!res.ok) throw await failureOf(res);
  if (!res.body) return;
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    let chunk: ReadableStreamReadResult<Uint8Array>;
    try {
      chunk = await reader.read();
    } catch {
      return; // cut off: the caller sees a stream without its last event
    }
    if (chunk.done) break;
    buffer += decoder.decode(chunk.value, { stream: true });
    const { events, rest } = readEventStream(buffer);
    buffer = rest;
    for (const e of events) onEvent(e);
  }
  const { events } = readEventStream(buffer + decoder.decode() + '\n\n');
  for (const e of events) onEvent(e);
}
