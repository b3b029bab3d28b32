import { describe, expect, it } from 'vitest';
import type { ActiveAlarm } from '../../src/api/types';
import { bannerAlarm, fillFilteredPage, severityCounts, sortAlarms, unackedCount } from '../../src/rules/alarms';

function alarm(id: string, severity: string, at: number, acknowledged = false): ActiveAlarm {
  return {
    id,
    rule_id: `r-${id}`,
    rule_name: id,
    tag: 'T',
    device_screen_id: null,
    device_unit_id: null,
    device_name: '',
    group: '工艺越限',
    severity,
    condition: 'high',
    message: '',
    trigger_value: 1,
    current_value: 1,
    limit_value: 0,
    unit: '',
    triggered_at: '',
    triggered_at_ms: at,
    acknowledged,
    ack_by: '',
    ack_at: '',
    ack_note: '',
    snapshot: [],
    notify_due: false,
    notified_at: '',
  };
}

describe('alarm order', () => {
  it('sorts by severity rank, then the newest first, whatever order the list came in', () => {
    const list = [
      alarm('low-new', 'low', 900),
      alarm('high-old', 'high', 100),
      alarm('crit', 'critical', 50),
      alarm('high-new', 'high', 500),
      alarm('medium', 'medium', 999),
      alarm('odd', 'unheard-of', 1000),
    ];
    expect(sortAlarms(list).map((a) => a.id)).toEqual(['crit', 'high-new', 'high-old', 'medium', 'low-new', 'odd']);
  });

  it.each([
    {
      what: 'the newest of the highest severity',
      list: [alarm('a', 'high', 100), alarm('b', 'high', 300), alarm('c', 'medium', 900)],
      want: 'b',
    },
    {
      what: 'an unacknowledged lower severity over an acknowledged higher one',
      list: [alarm('a', 'critical', 900, true), alarm('b', 'low', 100)],
      want: 'b',
    },
    { what: 'nothing when every alarm is acknowledged', list: [alarm('a', 'high', 1, true)], want: null },
    { what: 'nothing for no alarms', list: [], want: null },
    {
      what: 'the same alarm on a tie of severity and time, whatever the input order',
      list: [alarm('y', 'high', 5), alarm('x', 'high', 5)],
      want: 'x',
    },
  ])('the banner names $what', ({ list, want }) => {
    expect(bannerAlarm(list)?.id ?? null).toBe(want);
    expect(bannerAlarm([...list].reverse())?.id ?? null).toBe(want);
  });

  it('counts by severity highest first, preferring the server summary when it has one', () => {
    const list = [alarm('a', 'high', 1), alarm('b', 'high', 2, true), alarm('c', 'low', 3)];
    expect(severityCounts(list).map((c) => [c.severity, c.count])).toEqual([
      ['critical', 0],
      ['high', 2],
      ['medium', 0],
      ['low', 1],
    ]);
    expect(unackedCount(list)).toBe(2);
    const summary = { critical: 1, high: 0, medium: 0, low: 0, unacked: 1 };
    expect(severityCounts(list, summary)[0].count).toBe(1);
    expect(unackedCount(list, summary)).toBe(1);
  });
});

describe('filtered alarm history page', () => {
  // A history of 0..n-1 served in pages, recording which offsets were asked.
  function history(n: number) {
    const asked: number[] = [];
    const fetchPage = async (offset: number, limit: number) => {
      asked.push(offset);
      const items = Array.from({ length: Math.max(0, Math.min(limit, n - offset)) }, (_, i) => offset + i);
      return { items, total: n };
    };
    return { asked, fetchPage };
  }
  const even = (x: number) => x % 2 === 0;
  const all = () => true;

  it.each([
    { name: 'no filter takes one page', n: 10, matches: all, from: 0, items: [0, 1, 2], next: 3, asked: [0] },
    { name: 'a filter reads on until the page is full', n: 20, matches: even, from: 0, items: [0, 2, 4], next: 5, asked: [0, 3] },
    { name: 'the next page starts after the last row taken', n: 20, matches: even, from: 5, items: [6, 8, 10], next: 11, asked: [5, 8] },
    { name: 'the end of the history ends a short page', n: 7, matches: (x: number) => x === 1 || x === 6, from: 0, items: [1, 6], next: 7, asked: [0, 3, 6] },
    { name: 'nothing matches', n: 5, matches: () => false, from: 0, items: [], next: 5, asked: [0, 3] },
    { name: 'an offset past the end', n: 2, matches: all, from: 4, items: [], next: 4, asked: [4] },
  ])('$name', async ({ n, matches, from, items, next, asked }) => {
    const h = history(n);
    const progress: number[] = [];
    const page = await fillFilteredPage(h.fetchPage, matches, from, 3, (read) => progress.push(read));
    expect(page).toEqual({ items, next, total: n });
    expect(h.asked).toEqual(asked);
    expect(progress).toEqual(asked.slice(1));
  });
});
