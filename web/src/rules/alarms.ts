// Ordering and summing of active alarms for the banner and the alarm page.

import type { ActiveAlarm, AlarmSummary } from '../api/types';

export const kSeverities = ['critical', 'high', 'medium', 'low'] as const;

const kRank: Record<string, number> = { critical: 4, high: 3, medium: 2, low: 1 };

export function severityRank(s: string): number {
  return kRank[s] ?? 0;
}

const kSeverityText: Record<string, string> = { critical: '紧急', high: '高', medium: '中', low: '低' };

export function severityText(s: string): string {
  return kSeverityText[s] ?? s;
}

const kConditionText: Record<string, string> = { high: '高于', low: '低于', equal: '等于', not_equal: '不等于' };

export function conditionText(c: string): string {
  return kConditionText[c] ?? c;
}

// Severity rank first, then the most recently raised; the alarm id settles ties
// so that the order does not flicker between polls.
export function compareAlarms(a: ActiveAlarm, b: ActiveAlarm): number {
  return (
    severityRank(b.severity) - severityRank(a.severity) ||
    b.triggered_at_ms - a.triggered_at_ms ||
    (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)
  );
}

export function sortAlarms(alarms: ActiveAlarm[]): ActiveAlarm[] {
  return [...alarms].sort(compareAlarms);
}

// The alarm the banner names: among the unacknowledged ones of the highest
// severity present, the newest.
export function bannerAlarm(alarms: ActiveAlarm[]): ActiveAlarm | null {
  let best: ActiveAlarm | null = null;
  for (const a of alarms) {
    if (a.acknowledged) continue;
    if (best === null || compareAlarms(a, best) < 0) best = a;
  }
  return best;
}

// The severity of the worst active alarm, acknowledged or not.
export function highestSeverity(alarms: ActiveAlarm[]): string | null {
  let best: string | null = null;
  for (const a of alarms) if (best === null || severityRank(a.severity) > severityRank(best)) best = a.severity;
  return best;
}

export interface SeverityCount {
  severity: string;
  text: string;
  count: number;
}

// Counts per severity, highest first; the summary's figures when the reply has
// them, else counted from the list.
export function severityCounts(alarms: ActiveAlarm[], summary?: Partial<AlarmSummary>): SeverityCount[] {
  return kSeverities.map((s) => ({
    severity: s,
    text: severityText(s),
    count: summary?.[s] ?? alarms.filter((a) => a.severity === s).length,
  }));
}

export function unackedCount(alarms: ActiveAlarm[], summary?: Partial<AlarmSummary>): number {
  return summary?.unacked ?? alarms.filter((a) => !a.acknowledged).length;
}

export interface HistoryPage<T> {
  items: T[];
  total: number;
}

export interface FilledPage<T> {
  items: T[];
  // The history offset the following filtered page starts at.
  next: number;
  total: number;
}

// One page of the filtered history: the route filters by time only, so its
// pages of `size` are read from `from` on until `size` rows match or the
// history ends. `progress` hears how far the search has read after each page
// that did not fill it.
export async function fillFilteredPage<T>(
  fetchPage: (offset: number, limit: number) => Promise<HistoryPage<T>>,
  matches: (row: T) => boolean,
  from: number,
  size: number,
  progress?: (read: number, total: number) => void,
): Promise<FilledPage<T>> {
  const items: T[] = [];
  let offset = from;
  for (;;) {
    const page = await fetchPage(offset, size);
    for (const row of page.items) {
      offset += 1;
      if (!matches(row)) continue;
      items.push(row);
      if (items.length === size) return { items, next: offset, total: page.total };
    }
    if (page.items.length === 0 || offset >= page.total) return { items, next: offset, total: page.total };
    progress?.(offset, page.total);
  }
}
