import type {
  ActiveAlarm,
  ActiveAlarms,
  AlarmHistoryRecord,
  AlarmRule,
  AlarmRuleList,
  AlarmShelve,
  BatchRenamePreview,
  DeleteCheck,
  Health,
  HistoryConfig,
  HistoryQueryReply,
  ImportRowAction,
  ImportSummary,
  OeeSummary,
  ScreenDeleteResult,
  ScreenReply,
  ScreenSummary,
  TagDef,
  TagsOverview,
} from './types';
import { failedCallText, type PluginEntry } from '../rules/plugin_page';

// A failed request: status 0 when the server did not answer at all. `body` is
// the parsed error reply, for the endpoints that say more than `error`.
export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly body: Record<string, unknown> | null = null,
  ) {
    super(message);
  }
}

export const kNoAnswer = '连接中断';

export interface RequestOptions {
  method?: string;
  headers?: Record<string, string>;
  json?: unknown;
  raw?: BodyInit;
  timeoutMs?: number;
}

async function send(path: string, opts: RequestOptions = {}): Promise<Response> {
  const abort = new AbortController();
  // 0: no limit of our own, for calls that last as long as the server's work.
  const limit = opts.timeoutMs ?? 10_000;
  const timer = limit > 0 ? setTimeout(() => abort.abort(), limit) : undefined;
  const init: RequestInit = { method: opts.method ?? 'GET', cache: 'no-store', signal: abort.signal };
  if (opts.json !== undefined) {
    init.body = JSON.stringify(opts.json);
    init.headers = { 'Content-Type': 'application/json' };
  } else if (opts.raw !== undefined) {
    init.body = opts.raw;
    init.headers = { 'Content-Type': 'application/octet-stream' };
  }
  if (opts.headers) init.headers = { ...(init.headers as Record<string, string> | undefined), ...opts.headers };
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(0, kNoAnswer);
  } finally {
    clearTimeout(timer);
  }
  if (!res.ok) throw await failureOf(res);
  return res;
}

// The refusal a non-2xx answer carries: its `error` text when it has one.
export async function failureOf(res: Response): Promise<ApiError> {
  let message = `请求失败（${res.status}）`;
  let body: Record<string, unknown> | null = null;
  try {
    body = (await res.json()) as Record<string, unknown>;
    if (typeof body.error === 'string' && body.error) message = body.error;
  } catch {
    // not a JSON error body
  }
  return new ApiError(res.status, message, body);
}

export async function request<T>(path: string, opts: RequestOptions = {}): Promise<T> {
  return (await (await send(path, opts)).json()) as T;
}

const enc = encodeURIComponent;

export function queryString(params: Record<string, string | number | boolean | null | undefined>): string {
  const parts = Object.entries(params)
    .filter(([, v]) => v !== undefined && v !== null && v !== '')
    .map(([k, v]) => `${enc(k)}=${enc(String(v))}`);
  return parts.length ? `?${parts.join('&')}` : '';
}

export const fetchHealth = () => request<Health>('/api/health', { timeoutMs: 3000 });

export const fetchScreens = async () =>
  (await request<{ screens: ScreenSummary[] }>('/api/screens', { timeoutMs: 5000 })).screens;

export const fetchScreen = (id: string) => request<ScreenReply>(`/api/screens/${enc(id)}`);

export const fetchDeleteCheck = (id: string) => request<DeleteCheck>(`/api/screens/${enc(id)}/delete-check`);

export const deleteScreen = (id: string, cleanup: boolean) =>
  request<ScreenDeleteResult>(`/api/screens/${enc(id)}${cleanup ? '?cleanup_related=true' : ''}`, {
    method: 'DELETE',
    timeoutMs: 60_000,
  });

export function screenSocketUrl(id: string, loc: Location = window.location): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${loc.host}/api/ws/screens/${enc(id)}`;
}

// Alarms

export const fetchActiveAlarms = () => request<ActiveAlarms>('/api/alarms/active', { timeoutMs: 5000 });

export const fetchAlarmHistory = (q: { start_ms?: number; end_ms?: number; limit: number; offset: number }) =>
  request<{ items: AlarmHistoryRecord[]; total: number }>(`/api/alarms/history${queryString(q)}`);

export const acknowledgeAlarm = (id: string, ackBy: string, note: string) =>
  request<ActiveAlarm>(`/api/alarms/${enc(id)}/ack`, { method: 'POST', json: { ack_by: ackBy, note } });

export const acknowledgeAll = (ackBy: string, note: string) =>
  request<{ acknowledged: number }>('/api/alarms/ack-all', { method: 'POST', json: { ack_by: ackBy, note } });

export const shelveRule = (ruleId: string, minutes: number, by: string, reason: string) =>
  request<AlarmShelve>(`/api/alarms/rules/${enc(ruleId)}/shelve`, {
    method: 'POST',
    json: { duration_min: minutes, shelved_by: by, reason },
  });

export const unshelveRule = (ruleId: string) =>
  request<{ existed: boolean; rule_id: string }>(`/api/alarms/rules/${enc(ruleId)}/shelve`, { method: 'DELETE' });

export const fetchAlarmRules = () => request<AlarmRuleList>('/api/alarms/rules');

export const createAlarmRule = (rule: AlarmRule) =>
  request<AlarmRule>('/api/alarms/rules', { method: 'POST', json: rule });

export const updateAlarmRule = (id: string, rule: AlarmRule) =>
  request<AlarmRule>(`/api/alarms/rules/${enc(id)}`, { method: 'PUT', json: rule });

export const deleteAlarmRule = (id: string) =>
  request<AlarmRule>(`/api/alarms/rules/${enc(id)}`, { method: 'DELETE' });

// Tags

export const fetchTags = () => request<TagsOverview>('/api/tags');

export const fetchTagImpact = (name: string) => request<ImportRowAction>(`/api/tags/${enc(name)}/impact`);

export const createTag = (tag: TagDef) => request<{ tag: TagDef }>('/api/tags', { method: 'POST', json: tag });

export const updateTag = (name: string, tag: TagDef) =>
  request<{ tag: TagDef; touched_screens: string[]; touched_alarms: number }>(`/api/tags/${enc(name)}`, {
    method: 'PUT',
    json: tag,
  });

export const deleteTag = (name: string) => request<ImportRowAction>(`/api/tags/${enc(name)}`, { method: 'DELETE' });

export const batchCreateTags = (template: TagDef, count: number, nameStep: number, addressStep: number) =>
  request<{ added: number; names: string[] }>('/api/tags/batch-create', {
    method: 'POST',
    json: { template, count, name_step: nameStep, address_step: addressStep },
  });

export interface RenamePattern {
  names: string[];
  prefix: string;
  suffix: string;
  find: string;
  replace: string;
}

export const previewBatchRename = (p: RenamePattern) =>
  request<BatchRenamePreview>('/api/tags/batch-rename/preview', { method: 'POST', json: p });

export const batchRename = (p: RenamePattern) =>
  request<{ renamed: number; touched_screens: string[]; touched_alarms: number }>('/api/tags/batch-rename', {
    method: 'POST',
    json: p,
  });

export const tagExportUrl = (format: 'csv' | 'xlsx') => `/api/tags/export?format=${format}`;

export async function fetchTagExport(format: 'csv' | 'xlsx'): Promise<ArrayBuffer> {
  return (await send(tagExportUrl(format))).arrayBuffer();
}

export const importTags = (file: ArrayBuffer, mode: 'update' | 'replace', format: 'csv' | 'xlsx') =>
  request<ImportSummary>(`/api/tags/import${queryString({ mode, format })}`, {
    method: 'POST',
    raw: file,
    timeoutMs: 60_000,
  });

// History and equipment statistics

export const fetchHistoryConfig = () => request<HistoryConfig>('/api/history/config');

export interface HistoryRange {
  tags: string[];
  start_ms: number;
  end_ms: number;
  max_points?: number;
}

const historyQuery = (r: HistoryRange) =>
  queryString({ tags: r.tags.join(','), start_ms: r.start_ms, end_ms: r.end_ms, max_points: r.max_points });

export const fetchHistory = (r: HistoryRange) =>
  request<HistoryQueryReply>(`/api/history/query${historyQuery(r)}`, { timeoutMs: 30_000 });

export const historyExportUrl = (r: HistoryRange) => `/api/history/export${historyQuery(r)}`;

export const fetchOeeSummary = (q: { date?: string; shift_id?: string; screen_id?: string }) =>
  request<OeeSummary>(`/api/oee/summary${queryString(q)}`);

// Plugins

export interface PluginListReply {
  plugins: PluginEntry[];
  local_manageable: boolean;
}

export const fetchPluginList = () => request<PluginListReply>('/api/plugins');

export const fetchPluginUiUrl = async (id: string) =>
  (await request<{ url: string }>(`/api/plugins/${enc(id)}/ui-url`, { method: 'POST', timeoutMs: 15_000 })).url;

export type UiCallOutcome = { ok: true; result: unknown } | { ok: false; error: string };

// One bridge call of a plugin page. No time-out of its own: the server bounds
// the tool call. A request that cannot be sent gives the browser's message.
export async function callPluginTool(id: string, tool: string, args: object): Promise<UiCallOutcome> {
  let res: Response;
  try {
    res = await fetch(`/api/plugins/${enc(id)}/ui-call`, {
      method: 'POST',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ tool, arguments: args }),
    });
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
  let body: unknown = null;
  try {
    body = await res.json();
  } catch {
    // not JSON
  }
  if (res.ok && typeof body === 'object' && body !== null && 'result' in body) {
    return { ok: true, result: (body as { result: unknown }).result };
  }
  return { ok: false, error: failedCallText(res.status, body) };
}
