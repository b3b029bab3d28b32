import { describe, expect, it } from 'vitest';
import { batchSteps, ccpChecks, kpiCards, tableView, trendView } from '../../src/rules/panels';
import type { KpiItem } from '../../src/api/types';
import { unitAxes } from '../../src/rules/axes';
import { live, livePoint, point, screen, unit } from './fixtures';

describe('KPI cards', () => {
  it('shows at most the first 7 items, in order', () => {
    const kpis: KpiItem[] = Array.from({ length: 9 }, (_, i) => ({ label: `K${i}`, value: i, unit: '' }));
    const cards = kpiCards(screen([], { panels: { kpis } }), live([]));
    expect(cards.map((c) => c.label)).toEqual(['K0', 'K1', 'K2', 'K3', 'K4', 'K5', 'K6']);
  });

  it.each([
    // ref, live points, expected value, unit, live?
    { name: 'ref with a live value', ref: 'a', pts: [livePoint('a', 7.25)], value: '7.25', unit: 'kPa', isLive: true },
    { name: 'ref whose live value is null', ref: 'a', pts: [livePoint('a', null, { quality: 'bad' })], value: '42', unit: 't', isLive: false },
    { name: 'ref to a point not in the snapshot', ref: 'zz', pts: [livePoint('a', 1)], value: '42', unit: 't', isLive: false },
    { name: 'no ref', ref: undefined, pts: [livePoint('a', 1)], value: '42', unit: 't', isLive: false },
  ])('$name', ({ ref, pts, value, unit: u, isLive }) => {
    const s = screen([unit('u', [point('a')])], { panels: { kpis: [{ label: '产量', ref, value: 42, unit: 't' }] } });
    const [card] = kpiCards(s, live(pts));
    expect(card).toMatchObject({ label: '产量', value, unit: u, live: isLive });
  });

  it('a live card carries quality and alarm of its point', () => {
    const s = screen([unit('u', [point('a')])], { panels: { kpis: [{ label: 'L', ref: 'a', unit: '' }] } });
    const [card] = kpiCards(s, live([livePoint('a', 3, { quality: 'uncertain', alarm: 'high' })]));
    expect(card).toMatchObject({ quality: 'uncertain', alarm: 'high', pointId: 'a' });
  });

  it('without items, makes cards for the first 6 live points in screen order', () => {
    const ids = ['p1', 'p2', 'p3', 'p4', 'p5', 'p6', 'p7', 'p8'];
    const s = screen([unit('u1', ids.slice(0, 4).map((i) => point(i))), unit('u2', ids.slice(4).map((i) => point(i)))]);
    // p2 has no live entry; the snapshot's key order differs from the screen's.
    const pts = ids.filter((i) => i !== 'p2').reverse().map((i) => livePoint(i, 1));
    expect(kpiCards(s, live(pts)).map((c) => c.pointId)).toEqual(['p1', 'p3', 'p4', 'p5', 'p6', 'p7']);
  });

  it('without items and without a snapshot shows no cards', () => {
    expect(kpiCards(screen([unit('u', [point('a')])]), null)).toEqual([]);
  });
});

describe('trend series', () => {
  it('draws up to 4 configured series with their samples', () => {
    const s = screen([unit('u', [point('a'), point('b')])], {
      panels: { kpis: [], trend: { title: '温度', series: ['a', 'b', 'c', 'd', 'e'] } },
    });
    const v = trendView(s, { trends: { a: [{ t: '10:00:00', v: 1 }] } });
    expect(v.title).toBe('温度');
    expect(v.series.map((x) => x.id)).toEqual(['a', 'b', 'c', 'd']);
    expect(v.series[0].samples).toEqual([{ t: '10:00:00', v: 1 }]);
    expect(v.series[1].samples).toEqual([]);
  });

  it.each([
    { name: 'no trend panel', trend: undefined },
    { name: 'a trend without series', trend: { title: '', series: [] } },
  ])('with $name takes the first 3 points whose value is a number', ({ trend }) => {
    const s = screen(
      [unit('u', [point('txt', '开'), point('n1', 1), point('b', true), point('n2', 0), point('nul', null), point('n3', 2.5), point('n4', 9)])],
      { panels: { kpis: [], trend } },
    );
    const v = trendView(s, null);
    expect(v.series.map((x) => x.id)).toEqual(['n1', 'n2', 'n3']);
    expect(v.title).toBe('关键工艺参数实时趋势');
  });
});

describe('table', () => {
  it('shows the first 8 rows under its title', () => {
    const rows = Array.from({ length: 11 }, (_, i) => [`r${i}`]);
    const v = tableView(screen([], { panels: { kpis: [], table: { title: '交接班', columns: ['项'], rows } } }));
    expect(v?.title).toBe('交接班');
    expect(v?.rows).toEqual(rows.slice(0, 8));
  });

  it('an empty title gets the default heading; no table panel gives none', () => {
    expect(tableView(screen([], { panels: { kpis: [], table: { title: '', columns: [], rows: [] } } }))?.title).toBe(
      '巡检与运行记录',
    );
    expect(tableView(screen([]))).toBeNull();
  });
});

describe('batch steps', () => {
  it('gives "done" and "active" their own look, every other word pending, and keeps a duration when there is one', () => {
    const s = screen([], {
      panels: {
        kpis: [],
        batch_steps: [
          { name: '清洗', status: 'done', duration: '25 min' },
          { name: '灌装', status: 'active', duration: '' },
          { name: '换型', status: 'pending' },
          { name: '检修', status: 'Done' },
        ],
      },
    });
    expect(batchSteps(s)).toEqual([
      { name: '清洗', look: 'done', duration: '25 min' },
      { name: '灌装', look: 'active', duration: null },
      { name: '换型', look: 'pending', duration: null },
      { name: '检修', look: 'pending', duration: null },
    ]);
  });
});

describe('CCP checks', () => {
  it.each([
    { label: 'a good live value not in alarm passes, whatever is stored', pts: [livePoint('v', 500)], ok: false, passed: true, value: '500' },
    { label: 'a good live value in alarm fails', pts: [livePoint('v', 520, { alarm: 'high' })], ok: true, passed: false, value: '520' },
    { label: 'a live value of bad quality: the stored verdict, not yet sampled', pts: [livePoint('v', 1, { quality: 'bad' })], ok: false, passed: false, value: null },
    { label: 'no live value: the stored verdict, not yet sampled', pts: [], ok: true, passed: true, value: null },
  ])('$label', ({ pts, ok, passed, value }) => {
    const s = screen([], { panels: { kpis: [], ccp_checks: [{ code: 'CCP-1', label: '灌装量', limit: '495–505 mL', ref: 'v', ok }] } });
    const [c] = ccpChecks(s, live(pts));
    expect(c).toMatchObject({ code: 'CCP-1', label: '灌装量', limit: '495–505 mL', passed, value });
  });
});

describe('chart axes', () => {
  it('gives every unit its own axis, alternating sides, and pens of one unit one axis', () => {
    expect(unitAxes(['m³/h', '°C', ' °C', 'm', ''])).toEqual({
      pens: ['y0', 'y1', 'y1', 'y2', 'y3'],
      axes: [
        { id: 'y0', unit: 'm³/h', position: 'left' },
        { id: 'y1', unit: '°C', position: 'right' },
        { id: 'y2', unit: 'm', position: 'left' },
        { id: 'y3', unit: '', position: 'right' },
      ],
    });
  });
});
