import { describe, expect, it } from 'vitest';
import { badgeView, zoneSections } from '../../src/rules/units';
import { reconnectDelay, kMaxDelayMs } from '../../src/live/backoff';
import { durationText, formatValue, localTimeText } from '../../src/rules/format';
import { live, livePoint, point, screen, unit } from './fixtures';

describe('unit cards', () => {
  const s = screen(
    [
      unit('p1', [point('a')], { zone: 'b', code: 'P-101', phase: '保温', target_screen_id: 'child' }),
      unit('x', [], { zone: 'nowhere' }),
      unit('t1', [point('b')], { zone: 'a', status: 'stop' }),
      unit('p2', [], { zone: 'b' }),
    ],
    {
      zones: [
        { id: 'a', name: '甲区' },
        { id: 'b', name: '乙区' },
        { id: 'empty', name: '空区' },
      ],
      groups: [
        { id: 'g1', kind: 'parallel', members: ['p1', 'p2'], note: '两用一备' },
        { id: 'g2', kind: 'train', members: ['p1'] },
      ],
    },
  );

  it('follow the zone order of the screen, strays last, empty zones left out', () => {
    const secs = zoneSections(s, null);
    expect(secs.map((z) => [z.name, z.units.map((u) => u.id)])).toEqual([
      ['甲区', ['t1']],
      ['乙区', ['p1', 'p2']],
      ['其他设备', ['x']],
    ]);
  });

  it('show name · code, phase, drill target and group captions', () => {
    const p1 = zoneSections(s, null)[1].units[0];
    expect(p1).toMatchObject({ title: '设备p1 · P-101', phase: '保温', target: 'child', groups: ['两用一备', 'g2'] });
  });

  it('mark merge and standby roles and the voltage; list the alarm markers the unit owns', () => {
    const e = screen([unit('q1', [], { role: 'standby', voltage_kv: 10 }), unit('q2', [], { role: 'split' })]);
    const l = live([], {
      alarms: [
        { point_id: 'a', owner_id: 'q1', owner_name: '', label: '电流', value: 9, unit: 'A', limit: 8, level: 'high', text: '电流高' },
        { point_id: 'b', owner_id: 'link_0', owner_name: '', label: '流量', value: 1, unit: '', limit: 2, level: 'low', text: '流量低' },
      ],
    });
    const [q1, q2] = zoneSections(e, l)[0].units;
    expect(q1).toMatchObject({ marks: ['备用机', '10 kV'], alarms: ['电流高'], alarmed: false });
    expect(q2).toMatchObject({ marks: [], alarms: [] });
  });

  it('take the live state, else the stored status; alarm from has_alarm or fault', () => {
    const l = live([livePoint('a', 3.14159, { alarm: 'high' })], {
      units: { p1: { id: 'p1', status: 'fault', has_alarm: false, phase: '', verdict: '' } },
    });
    const secs = zoneSections(s, l);
    const p1 = secs[1].units[0];
    const t1 = secs[0].units[0];
    expect(p1).toMatchObject({ status: 'fault', alarmed: true, phase: '保温' });
    expect(p1.points[0]).toMatchObject({ value: '3.14', unit: 'kPa', quality: 'good', alarm: 'high' });
    expect(t1).toMatchObject({ status: 'stop', alarmed: false });
    expect(t1.points[0]).toMatchObject({ value: '—', unit: 'm', quality: null });
  });
});

describe('status badge', () => {
  const comm = { mode: 'sim', label: '内置仿真', online: true, detail: '仿真运行中', bound_count: 3, bad_count: 0 };
  it.each([
    { name: 'online', c: comm, up: true, text: '内置仿真', look: 'online', warning: null },
    { name: 'bad points while online', c: { ...comm, bad_count: 2 }, up: true, text: '内置仿真', look: 'warning', warning: '2 个点无有效数据' },
    { name: 'offline ignores bad_count', c: { ...comm, online: false, bad_count: 2 }, up: true, text: '内置仿真', look: 'offline', warning: null },
    { name: 'socket down', c: comm, up: false, text: '内置仿真', look: 'offline', warning: null },
    { name: 'empty label', c: { ...comm, label: '' }, up: true, text: '暂无状态', look: 'online', warning: null },
  ])('$name', ({ c, up, text, look, warning }) => {
    expect(badgeView(c, up)).toEqual({ text, tooltip: c.detail, look, warning });
  });
});

describe('helpers', () => {
  it('reconnect delays grow and stay capped', () => {
    const mid = () => 0.5;
    expect(reconnectDelay(0, mid)).toBe(500);
    expect(reconnectDelay(1, mid)).toBe(1000);
    expect(reconnectDelay(30, () => 1)).toBeLessThanOrEqual(kMaxDelayMs * 1.2);
    expect(reconnectDelay(30, mid)).toBe(kMaxDelayMs);
  });
  it.each([
    [null, '—'],
    [true, '是'],
    [5, '5'],
    [2.456, '2.46'],
    ['开', '开'],
  ] as const)('formats %s as %s', (v, s) => expect(formatValue(v)).toBe(s));
});

describe('durationText', () => {
  it.each([
    { label: 'under a second', sec: 0, want: '0 秒' },
    { label: 'seconds', sec: 2, want: '2 秒' },
    { label: 'minutes and seconds', sec: 185, want: '3 分 5 秒' },
    { label: 'whole minutes', sec: 120, want: '2 分' },
    { label: 'hours drop the seconds', sec: 7265, want: '2 小时 1 分' },
    { label: 'days and hours', sec: 90000, want: '1 天 1 小时' },
    { label: 'no figure', sec: null, want: '—' },
  ])('$label', ({ sec, want }) => {
    expect(durationText(sec)).toBe(want);
  });
});

describe('localTimeText', () => {
  it('reads an RFC 3339 time with nanoseconds as local time to the second', () => {
    const text = '2026-03-04T05:06:07.123456789+00:00';
    const d = new Date(Date.UTC(2026, 2, 4, 5, 6, 7));
    const pad = (n: number) => String(n).padStart(2, '0');
    const want = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
    expect(localTimeText(text)).toBe(want);
  });
  it('shows a text that is not a time as it is', () => {
    expect(localTimeText('昨天')).toBe('昨天');
  });
});
