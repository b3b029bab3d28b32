import { describe, expect, it } from 'vitest';
import type { HistorySeries, OeeSegment, OeeSummary } from '../../src/api/types';
import { chartLines, currentShiftRange } from '../../src/rules/history';
import { timeline, totalsOf } from '../../src/rules/oee';
import { messagesByField } from '../../src/rules/rule_form';
import { pageOf } from '../../src/rules/search';

const at = (h: number, m = 0, day = 10) => new Date(2026, 2, day, h, m).getTime();
const kShifts = [
  { id: 'day', name: '白班', start_time: '08:00', end_time: '20:00' },
  { id: 'night', name: '夜班', start_time: '20:00', end_time: '08:00' },
];

describe('trend ranges', () => {
  it.each([
    { what: 'inside the day shift', now: at(9, 30), start: at(8), name: '白班' },
    { what: 'the night shift before midnight', now: at(23), start: at(20), name: '夜班' },
    { what: 'the night shift after midnight, begun the day before', now: at(3, 0, 11), start: at(20, 0, 10), name: '夜班' },
  ])('the current shift runs from its start to now: $what', ({ now, start, name }) => {
    expect(currentShiftRange(kShifts, now)).toEqual({ start, end: now, name });
  });

  it('falls back to the last eight hours without shifts', () => {
    const now = at(12);
    expect(currentShiftRange([], now).start).toBe(now - 8 * 3_600_000);
  });

  it('draws min/max bands only for series whose points carry them', () => {
    const series = (points: HistorySeries['points']): HistorySeries =>
      ({ tag: 'T', label: '温度', unit: '°C', raw_count: 2, downsampled: true, points, stats: {} }) as HistorySeries;
    const p = (ts: number, value: number | null, extra = {}) => ({ ts_ms: ts, time: '', value, quality: 'good' as const, samples: 1, is_boundary: false, ...extra });
    const [banded, plain] = chartLines([series([p(1, 5, { min: 4, max: 6 }), p(2, null)]), series([p(1, 5)])]);
    expect(banded.label).toBe('温度（°C）');
    expect(banded.values).toEqual([{ x: 1, y: 5 }, { x: 2, y: null }]);
    expect(banded.band).toEqual([{ x: 1, lo: 4, hi: 6 }]);
    expect(plain.band).toBeNull();
  });
});

describe('equipment statistics', () => {
  const seg = (equipment_id: string, status: string, start_ms: number, end_ms: number) =>
    ({ equipment_id, status, start_ms, end_ms, start_time: '', end_time: '' }) as OeeSegment;

  it('lays one equipment\'s segments over the window in start order, cut at its ends', () => {
    const list = [seg('a', 'stop', 50, 150), seg('b', 'run', 0, 100), seg('a', 'run', -50, 50), seg('a', 'alarm', 200, 300)];
    expect(timeline(list, 'a', 0, 200).map((p) => [p.status, p.left, p.width])).toEqual([
      ['run', 0, 25],
      ['stop', 25, 50],
    ]);
  });

  it('reads the totals from the overview or from the top of the summary', () => {
    expect(totalsOf({ overview: { oee: 0.5 } } as unknown as OeeSummary).oee).toBe(0.5);
    expect(totalsOf({ oee: 0.25 } as unknown as OeeSummary).oee).toBe(0.25);
  });
});

describe('lists and forms', () => {
  it('clamps the page to the rows there are', () => {
    const rows = Array.from({ length: 120 }, (_, i) => i);
    expect(pageOf(rows, 2, 50)).toMatchObject({ page: 2, pages: 3, total: 120, rows: rows.slice(100) });
    expect(pageOf(rows, 9, 50).page).toBe(2);
    expect(pageOf([], 3, 50)).toMatchObject({ page: 0, pages: 1, rows: [] });
  });

  it('puts the rule checks beside their fields and keeps the others apart', () => {
    const split = messagesByField(['规则名称不能为空', '监控变量「X」不在点表中，请先在点表页创建', '报警阈值必须是有效数字', '保存报警规则失败：磁盘已满']);
    expect(split.fields).toEqual({
      name: ['规则名称不能为空'],
      tag: ['监控变量「X」不在点表中，请先在点表页创建'],
      threshold: ['报警阈值必须是有效数字'],
    });
    expect(split.general).toEqual(['保存报警规则失败：磁盘已满']);
  });
});
