// The chat page's pure parts: reading the reply stream, folding its events
// into the conversation, the page context sent with a message, and which
// messages of a drawing frame the page listens to.

export interface ToolStep {
  call_id: string;
  name: string;
  title: string;
  ok: boolean;
  summary: string;
  running?: boolean; // started, not yet done (only while streaming)
}

export interface PlanCard {
  plan_id: string;
  action: string;
  summary: string;
  items: string[];
  warnings: string[];
  blocked: boolean;
  blocked_reason?: string;
  status: string;
  result_text: string;
  target_screen_id?: string;
}

export interface WidgetCard {
  id: string;
  title: string;
}

export interface ChatMessage {
  id: number | string;
  role: string;
  content: string;
  created_at?: string;
  tool_steps?: ToolStep[];
  plan_cards?: PlanCard[];
  widgets?: WidgetCard[];
  error?: string; // the turn's failure, shown inline under the reply
  stopped?: boolean; // the person stopped the turn; the text is what came before
}

export type ChatEvent =
  | { type: 'session'; session_id: string; title: string }
  | { type: 'delta'; text: string }
  | { type: 'tool_start'; call_id: string; name: string; title: string }
  | { type: 'tool_done'; call_id: string; name: string; title: string; ok: boolean; summary: string }
  | { type: 'plan_card'; card: PlanCard }
  | { type: 'widget'; widget: WidgetCard }
  | { type: 'done'; session_id: string; content: string; rounds: number; stopped: boolean }
  | { type: 'error'; message: string };

// Splits what arrived so far into events; `rest` is an unfinished event to
// keep for the next chunk. Comment lines (the keep-alive) and events that are
// not JSON objects with a type are dropped.
export function readEventStream(buffer: string): { events: ChatEvent[]; rest: string } {
  const events: ChatEvent[] = [];
  const text = buffer.replace(/\r\n?/g, '\n');
  const blocks = text.split('\n\n');
  const rest = blocks.pop() ?? '';
  for (const block of blocks) {
    const data = block
      .split('\n')
      .filter((line) => line.startsWith('data:'))
      .map((line) => line.slice(line.startsWith('data: ') ? 6 : 5))
      .join('\n');
    if (!data) continue;
    try {
      const v = JSON.parse(data) as unknown;
      if (typeof v === 'object' && v !== null && typeof (v as { type?: unknown }).type === 'string') {
        events.push(v as ChatEvent);
      }
    } catch {
      // an unreadable event is skipped; the stream goes on
    }
  }
  return { events, rest };
}

// One turn as the page shows it while it streams.
export interface TurnState {
  sessionId: string | null;
  title: string | null;
  reply: ChatMessage;
  finished: boolean;
  stopped: boolean;
}

export function startTurn(sessionId: string | null, replyId: string = 'streaming'): TurnState {
  return {
    sessionId,
    title: null,
    reply: { id: replyId, role: 'assistant', content: '', tool_steps: [], plan_cards: [], widgets: [] },
    finished: false,
    stopped: false,
  };
}

// The state after one more event; the input is left as it was.
export function foldEvent(state: TurnState, event: ChatEvent): TurnState {
  const reply = { ...state.reply };
  const steps = [...(reply.tool_steps ?? [])];
  switch (event.type) {
    case 'session':
      return { ...state, sessionId: event.session_id, title: event.title };
    case 'delta':
      reply.content += event.text;
      break;
    case 'tool_start':
      steps.push({ call_id: event.call_id, name: event.name, title: event.title, ok: false, summary: '', running: true });
      reply.tool_steps = steps;
      break;
    case 'tool_done': {
      const done: ToolStep = {
        call_id: event.call_id,
        name: event.name,
        title: event.title,
        ok: event.ok,
        summary: event.summary,
      };
      const at = steps.findIndex((s) => s.call_id === event.call_id && s.running);
      if (at >= 0) steps[at] = done;
      else steps.push(done);
      reply.tool_steps = steps;
      break;
    }
    case 'plan_card':
      reply.plan_cards = [...(reply.plan_cards ?? []), event.card];
      break;
    case 'widget':
      reply.widgets = [...(reply.widgets ?? []), event.widget];
      break;
    case 'done':
      // The final text is the turn's own; the deltas only previewed it. A
      // stopped turn keeps what the person already read, marked stopped.
      if (event.stopped && reply.content) reply.stopped = true;
      else if (event.content) reply.content = event.content;
      reply.tool_steps = steps.map((s) => (s.running ? { ...s, running: false } : s));
      return {
        ...state,
        sessionId: event.session_id || state.sessionId,
        reply,
        finished: true,
        stopped: event.stopped,
      };
    case 'error':
      reply.error = event.message;
      reply.tool_steps = steps.map((s) => (s.running ? { ...s, running: false } : s));
      return { ...state, reply, finished: true };
  }
  return { ...state, reply };
}

// A stream that ended without "done" or "error" lost its connection.
export const kStreamCut = '回复中断：与服务器的连接断开';

export function endOfStream(state: TurnState): TurnState {
  if (state.finished) return state;
  return foldEvent(state, { type: 'error', message: kStreamCut });
}

// Confirm and cancel are offered only while the card waits and is not blocked.
export function cardActionable(card: PlanCard): boolean {
  return card.status === 'pending' && !card.blocked;
}

export function cardStatusText(status: string): string {
  switch (status) {
    case 'pending':
      return '待确认';
    case 'applied':
      return '已执行';
    case 'cancelled':
      return '已取消';
    case 'expired':
      return '已过期';
    default:
      return status;
  }
}

// The card after the apply or cancel route answered; what the stored card
// becomes, so the page need not reload the session.
export function cardAfter(card: PlanCard, outcome: { status: string; text: string }): PlanCard {
  return { ...card, status: outcome.status, result_text: outcome.text };
}

// What the user was looking at, sent with each message.
export interface PageContext {
  route: string;
  screen_id?: string;
  screen_title?: string;
  selected_unit?: string;
  active_alarm_count?: number;
  extra_note?: string;
}

export interface PageSeen {
  path: string; // the route's full path, query included
  screenId?: string;
  screenTitle?: string;
  selectedUnit?: string | null;
}

export function pageContextOf(seen: PageSeen | null, activeAlarms: number | null): PageContext {
  const ctx: PageContext = { route: seen?.path ?? '' };
  if (seen?.screenId) ctx.screen_id = seen.screenId;
  if (seen?.screenId && seen.screenTitle) ctx.screen_title = seen.screenTitle;
  if (seen?.screenId && seen.selectedUnit) ctx.selected_unit = seen.selectedUnit;
  if (activeAlarms !== null && Number.isInteger(activeAlarms) && activeAlarms >= 0) {
    ctx.active_alarm_count = activeAlarms;
  }
  return ctx;
}

// A message event from a drawing frame: its data when it came from that very
// frame and is a plain object, null otherwise. The frame has no same-origin
// rights, so its origin is "null" and only the source tells it apart.
export function frameMessage(
  source: unknown,
  frame: unknown,
  data: unknown,
): Record<string, unknown> | null {
  if (frame === null || frame === undefined || source !== frame) return null;
  if (typeof data !== 'object' || data === null || Array.isArray(data)) return null;
  return data as Record<string, unknown>;
}

export const kFrameMinHeight = 60;
export const kFrameMaxHeight = 1600;

// The frame height a page asked for, within bounds; null for no request.
export function frameHeight(data: Record<string, unknown>): number | null {
  const h = data.tessalyWidgetHeight;
  if (typeof h !== 'number' || !Number.isFinite(h) || h <= 0) return null;
  return Math.min(kFrameMaxHeight, Math.max(kFrameMinHeight, Math.ceil(h)));
}

// Session names the user gave; the server keeps its own titles.
export type TitleOverrides = Record<string, string>;

export function readTitleOverrides(stored: string | null): TitleOverrides {
  if (!stored) return {};
  try {
    const v = JSON.parse(stored) as unknown;
    if (typeof v !== 'object' || v === null || Array.isArray(v)) return {};
    const out: TitleOverrides = {};
    for (const [k, t] of Object.entries(v)) if (typeof t === 'string' && t.trim()) out[k] = t;
    return out;
  } catch {
    return {};
  }
}

export function renamed(overrides: TitleOverrides, id: string, title: string): TitleOverrides {
  const out = { ...overrides };
  const t = title.trim().replace(/\s+/g, ' ');
  if (t) out[id] = t;
  else delete out[id];
  return out;
}

export function sessionTitle(overrides: TitleOverrides, id: string, serverTitle: string): string {
  return overrides[id] ?? serverTitle;
}
