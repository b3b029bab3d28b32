// Figures and state timelines of the equipment-statistics dashboard.

import type { OeeSegment, OeeSummary, OeeTotals } from '../api/types';

// The totals sit in `overview` or at the top of the summary, depending on how
// the reply was assembled; either is read.
export function totalsOf(s: OeeSummary): Partial<OeeTotals> {
  return s.overview ?? s;
}

export function percent(v: number | null | undefined): string {
  return v === null || v === undefined || !Number.isFinite(v) ? '—' : `${(v * 100).toFixed(1)}%`;
}

export function barLook(v: number | null | undefined): 'good' | 'fair' | 'poor' | 'none' {
  if (v === null || v === undefined || !Number.isFinite(v)) return 'none';
  return v >= 0.85 ? 'good' : v >= 0.6 ? 'fair' : 'poor';
}

export interface TimelinePiece {
  status: string;
  left: number; // percent of the window
  width: number;
  title: string;
}

// One equipment's segments laid over the window [from, to); parts outside it
// are cut off, pieces keep the order of their start.
export function timeline(segments: OeeSegment[], equipmentId: string, from: number, to: number): TimelinePiece[] {
  const span = to - from;
  if (span <= 0) return [];
  return segments
    .filter((s) => s.equipment_id === equipmentId && s.end_ms > from && s.start_ms < to)
    .sort((a, b) => a.start_ms - b.start_ms)
    .map((s) => {
      const a = Math.max(s.start_ms, from);
      const b = Math.min(s.end_ms, to);
      return {
        status: s.status,
        left: ((a - from) / span) * 100,
        width: ((b - a) / span) * 100,
        title: `${s.start_time} — ${s.end_time}`,
      };
    });
}

// The window the timelines share: from the earliest start to the latest end.
export function timelineWindow(segments: OeeSegment[]): { from: number; to: number } | null {
  if (segments.length === 0) return null;
  return {
    from: Math.min(...segments.map((s) => s.start_ms)),
    to: Math.max(...segments.map((s) => s.end_ms)),
  };
}

export function hours(sec: number | null | undefined): string {
  return sec === null || sec === undefined ? '—' : `${(sec / 3600).toFixed(2)} h`;
}
