// What the settings page and the plugin list decide without the browser: the
// model form and what a save sends, the backup form, the status lines of the
// panels, plan cards, and how a refused or missing route is worded.

// GET/PUT/DELETE /api/agent/model. The view never holds the key, only whether
// one is stored.
export interface ModelView {
  configured: boolean;
  name: string;
  api: string;
  target: string;
  model_id: string;
  has_key: boolean;
  allow_http: boolean;
  supports_tools: boolean;
  context_tokens: number;
  timeout_ms: number | null;
  updated_at: string;
  last_probe_ok: boolean | null;
  last_probe_msg: string;
  can_edit: boolean;
  can_apply_plan: boolean;
}

export interface ModelForm {
  name: string;
  api: string;
  base_url: string;
  model_id: string;
  key: string;
  timeout_ms: string;
  allow_http: boolean;
  context_tokens: number;
}

export interface SaveModelBody {
  name: string;
  api: string;
  base_url: string;
  model_id: string;
  key?: string;
  timeout_ms: number | null;
  allow_http: boolean;
  supports_tools: boolean;
  context_tokens: number;
}

export const kApis = [
  { value: 'chat-completions', label: 'OpenAI Chat Completions' },
  { value: 'responses', label: 'OpenAI Responses' },
  { value: 'anthropic', label: 'Anthropic Messages' },
];
export const kContextChoices = [32000, 128000, 200000, 400000, 1000000];

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

// The form for a stored view. The key field always starts empty: the stored
// key is never put back into the page.
export function modelForm(view: ModelView | null): ModelForm {
  return {
    name: view?.configured ? view.name : '',
    api: view?.api || 'chat-completions',
    base_url: view?.configured ? view.target : '',
    model_id: view?.configured ? view.model_id : '',
    key: '',
    timeout_ms: view?.timeout_ms == null ? '' : String(view.timeout_ms),
    allow_http: view?.allow_http ?? false,
    context_tokens: view?.context_tokens ?? 128000,
  };
}

// What a save or a test sends. A blank key is left out, which the server reads
// as "keep the stored key"; the console always offers tools (a test corrects it).
export function modelBody(form: ModelForm): Checked<SaveModelBody> {
  const timeout = form.timeout_ms.trim();
  if (timeout !== '' && !/^\d+$/.test(timeout)) return { ok: false, error: '超时要填整数毫秒，或者留空' };
  const body: SaveModelBody = {
    name: form.name,
    api: form.api,
    base_url: form.base_url,
    model_id: form.model_id,
    timeout_ms: timeout === '' ? null : Number(timeout),
    allow_http: form.allow_http,
    supports_tools: true,
    context_tokens: form.context_tokens,
  };
  const key = form.key.trim();
  if (key !== '') body.key = key;
  return { ok: true, value: body };
}

export function keyPlaceholder(view: ModelView | null): string {
  return view?.has_key ? '已保存密钥（留空表示不改）' : '没有保存密钥';
}

export function probeLine(view: ModelView | null): string {
  if (!view?.configured) return '还没有配置模型连接';
  if (view.last_probe_ok === null) return '还没测试过';
  return `${view.last_probe_ok ? '上次测试通过' : '上次测试失败'}${view.last_probe_msg ? `：${view.last_probe_msg}` : ''}`;
}

// Backups: GET /api/backup/status carries the settings; PUT /api/backup/config
// takes them back. The time is sent as typed, the server checks it.
export interface BackupSettings {
  enabled: boolean;
  time: string;
  keep: number;
  dir: string | null;
}

export interface BackupForm {
  enabled: boolean;
  time: string;
  keep: string;
  dir: string;
}

export function backupForm(settings: BackupSettings): BackupForm {
  return { enabled: settings.enabled, time: settings.time, keep: String(settings.keep), dir: settings.dir ?? '' };
}

export function backupBody(form: BackupForm): Checked<BackupSettings> {
  const keep = form.keep.trim();
  if (!/^\d+$/.test(keep)) return { ok: false, error: '保留份数要填整数' };
  return {
    ok: true,
    value: { enabled: form.enabled, time: form.time, keep: Number(keep), dir: form.dir.trim() === '' ? null : form.dir },
  };
}

// A failed call as the page words it. A route that answers 501 is a feature
// this server does not have yet, which is said as such instead of an error.
export function failureText(status: number, message: string, feature: string): string {
  if (status === 501) return `这台服务还没有「${feature}」这项功能`;
  return message;
}

// One assistant of GET /api/clients.
export interface ClientInfo {
  id: string;
  name: string;
  detected: boolean;
  mcp_installed: boolean;
  mcp_points_here: boolean;
  installed: boolean;
  needs_update: boolean;
  config_path: string;
  can_launch: boolean;
  launch_label: string;
  launch_hint: string;
}

export function clientLine(c: ClientInfo): string {
  if (c.installed && c.needs_update) return '已连接，技能需要更新';
  if (c.installed) return '已连接';
  if (c.mcp_installed && !c.mcp_points_here) return '连着别的地址';
  if (c.mcp_installed) return '已连接，技能没装全';
  return c.detected ? '未连接' : '这台电脑上没找到';
}

// The buttons of one assistant: connect (or bring its skills up to date) while
// it is not fully connected here, disconnect while it holds an entry at all.
export function clientActions(c: ClientInfo): { connect: string | null; disconnect: boolean } {
  const here = c.mcp_installed && c.mcp_points_here;
  let connect: string | null = null;
  if (!here) connect = '连接';
  else if (c.needs_update || !c.installed) connect = '更新';
  return { connect, disconnect: c.mcp_installed };
}

// GET /api/update.
export interface UpdateStatus {
  current: string;
  latest: string | null;
  available: boolean;
  checked_at_ms: number | null;
  checking: boolean;
  error: string | null;
  can_apply: boolean;
  blocker: string | null;
  installing: boolean;
  stage: string | null;
  local: boolean;
}

export function updateLine(u: UpdateStatus): string {
  if (u.installing) return `正在更新${u.stage ? `：${u.stage}` : ''}`;
  if (u.checking) return '正在检查更新…';
  if (u.error) return `检查更新失败：${u.error}`;
  if (u.available && u.latest) return `有新版本 ${u.latest}（现在 ${u.current}）`;
  if (u.checked_at_ms === null) return `现在 ${u.current}，还没检查过更新`;
  return `已是最新版本 ${u.current}`;
}

// A plugin plan of POST /api/plugins/plan, shown as a card with its preview.
export interface PluginPlan {
  plan_id?: string;
  action: string;
  executable: boolean;
  summary: string;
  warnings: string[];
  errors: string[];
}

export function planConfirmable(plan: PluginPlan): boolean {
  return plan.executable && typeof plan.plan_id === 'string' && plan.plan_id !== '' && plan.errors.length === 0;
}

// A plugin source of GET /api/plugin-sources.
export interface PluginSource {
  id: string;
  name: string;
  url: string;
  enabled: boolean;
  official: boolean;
  last_error: string | null;
  last_sync_ms: number | null;
  plugin_count: number;
  skipped: number;
}

export function sourceLine(s: PluginSource): string {
  if (!s.enabled) return '已停用';
  if (s.last_error) return `同步失败：${s.last_error}`;
  if (s.last_sync_ms === null) return '还没同步过';
  return s.skipped > 0 ? `${s.plugin_count} 个插件（${s.skipped} 个有问题没列出）` : `${s.plugin_count} 个插件`;
}
