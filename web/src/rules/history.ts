// Time ranges of the trend page and the chart series of a history reply.

import type { HistorySeries } from '../api/types';

export const kHourMs = 3_600_000;
export const kDayMs = 24 * kHourMs;

export interface ShiftDef {
  id: string;
  name: string;
  start_time: string; // "HH:MM"
  end_time: string;
}

function minutesOf(hhmm: string): number | null {
  const m = /^(\d{1,2}):(\d{2})/.exec(hhmm.trim());
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
}

// The shift that holds `now` (local time), from its start to now; a shift may
// run over midnight. Without a usable shift list, the last eight hours.
export function currentShiftRange(shifts: ShiftDef[], now: number): { start: number; end: number; name: string } {
  const d = new Date(now);
  const nowMin = d.getHours() * 60 + d.getMinutes();
  for (const s of shifts) {
    const a = minutesOf(s.start_time);
    const b = minutesOf(s.end_time);
    if (a === null || b === null || a === b) continue;
    const inside = a < b ? nowMin >= a && nowMin < b : nowMin >= a || nowMin < b;
    if (!inside) continue;
    const start = new Date(d);
    start.setHours(Math.floor(a / 60), a % 60, 0, 0);
    if (start.getTime() > now) start.setDate(start.getDate() - 1);
    return { start: start.getTime(), end: now, name: s.name };
  }
  return { start: now - 8 * kHourMs, end: now, name: '最近 8 小时' };
}

export interface ChartLine {
  label: string;
  unit: string;
  values: { x: number; y: number | null }[];
  band: { x: number; lo: number; hi: number }[] | null; // min/max where the reply gives them
}

export function chartLines(series: HistorySeries[]): ChartLine[] {
  return series.map((s) => {
    const banded = s.points.filter((p) => p.min !== undefined && p.max !== undefined);
    return {
      label: s.unit ? `${s.label || s.tag}（${s.unit}）` : s.label || s.tag,
      unit: s.unit ?? '',
      values: s.points.map((p) => ({ x: p.ts_ms, y: p.value })),
      band: banded.length ? banded.map((p) => ({ x: p.ts_ms, lo: p.min!, hi: p.max! })) : null,
    };
  });
}

// "HH:MM" within a day, "MM-DD HH:MM" across days.
export function timeLabel(ms: number, spanMs: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  const hm = `${p(d.getHours())}:${p(d.getMinutes())}`;
  return spanMs > kDayMs ? `${p(d.getMonth() + 1)}-${p(d.getDate())} ${hm}` : hm;
}
