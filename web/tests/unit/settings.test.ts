import { describe, expect, it } from 'vitest';
import {
  backupBody,
  backupForm,
  clientActions,
  clientLine,
  failureText,
  keyPlaceholder,
  modelBody,
  modelForm,
  planConfirmable,
  sourceLine,
  updateLine,
  type ClientInfo,
  type ModelView,
  type PluginSource,
  type UpdateStatus,
} from '../../src/rules/settings';

function view(fields: Partial<ModelView> = {}): ModelView {
  return {
    configured: true,
    name: '主模型',
    api: 'responses',
    target: 'https://models.example/v1',
    model_id: 'm-1',
    has_key: true,
    allow_http: false,
    supports_tools: true,
    context_tokens: 200000,
    timeout_ms: 30000,
    updated_at: '2026-01-02 03:04:05',
    last_probe_ok: null,
    last_probe_msg: '',
    can_edit: true,
    can_apply_plan: true,
    ...fields,
  };
}

describe('model form', () => {
  it('fills from the stored view but never with a key', () => {
    expect(modelForm(view())).toEqual({
      name: '主模型',
      api: 'responses',
      base_url: 'https://models.example/v1',
      model_id: 'm-1',
      key: '',
      timeout_ms: '30000',
      allow_http: false,
      context_tokens: 200000,
    });
    expect(modelForm(view({ configured: false, timeout_ms: null }))).toMatchObject({ name: '', base_url: '', model_id: '', timeout_ms: '' });
    expect(modelForm(null)).toMatchObject({ api: 'chat-completions', key: '', context_tokens: 128000 });
  });

  it.each([
    { name: 'empty key is left out (unchanged)', key: '', timeout: '', sent: undefined, timeout_ms: null },
    { name: 'blank key is left out', key: '   ', timeout: ' 5000 ', sent: undefined, timeout_ms: 5000 },
    { name: 'typed key goes trimmed', key: ' sk-new ', timeout: '', sent: 'sk-new', timeout_ms: null },
  ])('save body: $name', ({ key, timeout, sent, timeout_ms }) => {
    const body = modelBody({ ...modelForm(view()), key, timeout_ms: timeout });
    expect(body.ok).toBe(true);
    if (!body.ok) return;
    expect('key' in body.value).toBe(sent !== undefined);
    expect(body.value.key).toBe(sent);
    expect(body.value.timeout_ms).toBe(timeout_ms);
    expect(body.value.supports_tools).toBe(true);
  });

  it.each(['3s', '-1', '1.5'])('refuses the time-out %s before sending', (timeout) => {
    expect(modelBody({ ...modelForm(view()), timeout_ms: timeout })).toEqual({ ok: false, error: '超时要填整数毫秒，或者留空' });
  });

  it('says whether a key is stored without showing it', () => {
    expect(keyPlaceholder(view())).toBe('已保存密钥（留空表示不改）');
    expect(keyPlaceholder(view({ has_key: false }))).toBe('没有保存密钥');
    expect(keyPlaceholder(null)).toBe('没有保存密钥');
  });
});

describe('backup form', () => {
  const stored = { enabled: true, time: '02:30', keep: 7, dir: null };

  it('round-trips the stored settings, the time as typed and a blank folder as the default', () => {
    expect(backupBody(backupForm(stored))).toEqual({ ok: true, value: stored });
    expect(backupBody({ ...backupForm(stored), time: '25:00', dir: '  ' })).toEqual({
      ok: true,
      value: { ...stored, time: '25:00', dir: null },
    });
    expect(backupBody({ ...backupForm(stored), dir: '/mnt/b' })).toMatchObject({ value: { dir: '/mnt/b' } });
  });

  it.each(['', 'seven', '3.5'])('refuses the count %j', (keep) => {
    expect(backupBody({ ...backupForm(stored), keep })).toEqual({ ok: false, error: '保留份数要填整数' });
  });
});

describe('failure text', () => {
  it.each([
    { status: 501, message: 'not built', text: '这台服务还没有「插件安装」这项功能' },
    { status: 400, message: '备份时间格式应为 HH:MM', text: '备份时间格式应为 HH:MM' },
    { status: 403, message: '只能在本机', text: '只能在本机' },
    { status: 0, message: '连接中断', text: '连接中断' },
  ])('$status', ({ status, message, text }) => {
    expect(failureText(status, message, '插件安装')).toBe(text);
  });
});

describe('assistant rows', () => {
  const base: ClientInfo = {
    id: 'claude',
    name: 'Claude Code',
    detected: true,
    mcp_installed: false,
    mcp_points_here: false,
    installed: false,
    needs_update: false,
    config_path: '/home/u/.claude.json',
    can_launch: true,
    launch_label: '启动',
    launch_hint: '',
  };
  it.each([
    { name: 'not on this computer', c: { detected: false }, line: '这台电脑上没找到', connect: '连接', disconnect: false },
    { name: 'found, not connected', c: {}, line: '未连接', connect: '连接', disconnect: false },
    { name: 'connected elsewhere', c: { mcp_installed: true }, line: '连着别的地址', connect: '连接', disconnect: true },
    { name: 'entry here, skills missing', c: { mcp_installed: true, mcp_points_here: true }, line: '已连接，技能没装全', connect: '更新', disconnect: true },
    {
      name: 'connected, skills old',
      c: { mcp_installed: true, mcp_points_here: true, installed: true, needs_update: true },
      line: '已连接，技能需要更新',
      connect: '更新',
      disconnect: true,
    },
    { name: 'connected', c: { mcp_installed: true, mcp_points_here: true, installed: true }, line: '已连接', connect: null, disconnect: true },
  ])('$name', ({ c, line, connect, disconnect }) => {
    const info = { ...base, ...c };
    expect(clientLine(info)).toBe(line);
    expect(clientActions(info)).toEqual({ connect, disconnect });
  });
});

describe('update line', () => {
  const base: UpdateStatus = {
    current: '0.2.0',
    latest: null,
    available: false,
    checked_at_ms: null,
    checking: false,
    error: null,
    can_apply: false,
    blocker: null,
    installing: false,
    stage: null,
    local: true,
  };
  it.each([
    { name: 'never checked', u: {}, line: '现在 0.2.0，还没检查过更新' },
    { name: 'checking wins over an old error', u: { checking: true, error: '连接失败' }, line: '正在检查更新…' },
    { name: 'failed', u: { error: '连接失败', checked_at_ms: 1 }, line: '检查更新失败：连接失败' },
    { name: 'newer', u: { available: true, latest: '0.3.0', checked_at_ms: 1 }, line: '有新版本 0.3.0（现在 0.2.0）' },
    { name: 'up to date', u: { latest: '0.2.0', checked_at_ms: 1 }, line: '已是最新版本 0.2.0' },
    { name: 'installing', u: { installing: true, stage: '下载中', checking: true }, line: '正在更新：下载中' },
  ])('$name', ({ u, line }) => {
    expect(updateLine({ ...base, ...u })).toBe(line);
  });
});

describe('plan card', () => {
  const plan = { plan_id: 'p-1', action: 'install_plugin', executable: true, summary: '安装', warnings: ['会联网'], errors: [] };
  it.each([
    { name: 'executable with an id', p: {}, ok: true },
    { name: 'blocked', p: { executable: false, plan_id: undefined, errors: ['manifest 坏了'] }, ok: false },
    { name: 'executable but no id', p: { plan_id: undefined }, ok: false },
    { name: 'errors listed', p: { errors: ['x'] }, ok: false },
  ])('$name', ({ p, ok }) => {
    expect(planConfirmable({ ...plan, ...p })).toBe(ok);
  });
});

describe('source line', () => {
  const base: PluginSource = {
    id: 'official',
    name: '官方',
    url: 'https://plugins.example/index.json',
    enabled: true,
    official: true,
    last_error: null,
    last_sync_ms: 1,
    plugin_count: 4,
    skipped: 0,
  };
  it.each([
    { name: 'disabled hides an old failure', s: { enabled: false, last_error: '超时' }, line: '已停用' },
    { name: 'failed', s: { last_error: '超时' }, line: '同步失败：超时' },
    { name: 'never fetched', s: { last_sync_ms: null }, line: '还没同步过' },
    { name: 'fetched', s: {}, line: '4 个插件' },
    { name: 'with skipped entries', s: { skipped: 2 }, line: '4 个插件（2 个有问题没列出）' },
  ])('$name', ({ s, line }) => {
    expect(sourceLine({ ...base, ...s })).toBe(line);
  });
});
