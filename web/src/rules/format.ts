// How values and words of the server read on screen.

import type { PointQuality, PointValue } from '../api/types';

export function formatValue(value: PointValue | undefined): string {
  if (value === null || value === undefined) return '—';
  if (typeof value === 'boolean') return value ? '是' : '否';
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return '—';
    if (Number.isInteger(value)) return String(value);
    // Two decimals at most, without trailing zeros.
    return String(Math.round(value * 100) / 100);
  }
  return value;
}

// A fixed KPI figure may be any JSON value.
export function formatAny(value: unknown): string {
  if (value === undefined || value === null) return '—';
  if (typeof value === 'boolean' || typeof value === 'number' || typeof value === 'string') {
    return formatValue(value);
  }
  return JSON.stringify(value);
}

const kQuality: Record<PointQuality, string> = {
  not_inited: '未初始化',
  good: '正常',
  uncertain: '不确定',
  not_exist: '不存在',
  not_format: '格式错误',
  device_disconnect: '设备断开',
  bad: '坏值',
};

export function qualityText(q: string): string {
  return (kQuality as Record<string, string>)[q] ?? q;
}

const kStatus: Record<string, string> = {
  run: '运行',
  stop: '停止',
  standby: '备用',
  fault: '故障',
  maint: '检修',
  changeover: '换型',
  offline: '离线',
  closed: '合位',
  open: '分位',
  racked_out: '摇出',
};

export function statusText(s: string): string {
  return kStatus[s] ?? s;
}

const kMode: Record<string, string> = { sim: '内置仿真', ulto: 'ULTO 网关' };

export function modeText(mode: string): string {
  return kMode[mode] ?? mode;
}

const kArchetype: Record<string, string> = {
  assembly: '离散装配线',
  process: '流体与公辅工艺',
  fleet: '独立机群',
  batch: '批次锅罐',
  web: '卷材连续产线',
  electrical: '电气单线图',
  bulk: '散料与物流输送',
  portal: '全厂分层入口',
};

export function archetypeName(word: string): string {
  return kArchetype[word] ?? word;
}

// A duration for people: "45 秒", "3 分 5 秒", "2 小时 10 分", "1 天 3 小时";
// the two largest parts, none below a second.
export function durationText(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return '—';
  const s = Math.max(0, Math.round(seconds));
  const parts: [number, string][] = [
    [Math.floor(s / 86400), '天'],
    [Math.floor((s % 86400) / 3600), '小时'],
    [Math.floor((s % 3600) / 60), '分'],
    [s % 60, '秒'],
  ];
  const first = parts.findIndex(([n]) => n > 0);
  if (first < 0) return '0 秒';
  return parts
    .slice(first, first + 2)
    .filter(([n], i) => i === 0 || n > 0)
    .map(([n, unit]) => `${n} ${unit}`)
    .join(' ');
}

const kRecoverReasons: Record<string, string> = {
  normal: '恢复正常',
  disabled: '规则已停用',
  suppressed: '设备状态抑制',
  shelved: '已屏蔽',
};

// Why an alarm left the active list, in words.
export function recoverReasonText(word: string): string {
  return kRecoverReasons[word] ?? word;
}

const pad = (n: number) => String(n).padStart(2, '0');

// An RFC 3339 time as local "YYYY-MM-DD HH:MM:SS"; a text that is not one is
// shown as it is.
export function localTimeText(text: string | null | undefined): string {
  if (!text) return '—';
  // Browsers read at most milliseconds; finer digits are dropped first.
  const t = Date.parse(text.replace(/(\.\d{3})\d+/, '$1'));
  if (Number.isNaN(t)) return text;
  const d = new Date(t);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}
