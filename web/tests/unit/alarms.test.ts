import { describe, expect, it } from 'vitest';
import type { ActiveAlarm } from '../../src/api/types';
import { bannerAlarm, severityCounts, sortAlarms, unackedCount } from '../../src/rules/alarms';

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
