import { describe, expect, it } from 'vitest';
import {
  alarmLook,
  drawnState,
  edgeArrows,
  fitText,
  fitView,
  kMaxScale,
  midPoint,
  screenViewMode,
  textWidth,
  toStage,
  toViewport,
  unitAlarmLooks,
  zoomAt,
} from '../../src/rules/drawing';
import type { ScreenLive } from '../../src/api/types';

const kStage = { width: 1508, height: 652 };

describe('stage to viewport', () => {
  it.each([
    { what: 'a wide viewport is bounded by the height', viewport: { width: 2000, height: 676 }, scale: 1 },
    { what: 'a tall viewport is bounded by the width', viewport: { width: 778, height: 2000 }, scale: 0.5 },
    { what: 'the stage exactly', viewport: { width: 1532, height: 676 }, scale: 1 },
  ])('zoom to fit: $what, centred', ({ viewport, scale }) => {
    const v = fitView(kStage, viewport, 12);
    expect(v.scale).toBeCloseTo(scale, 6);
    const [x0, y0] = toViewport(v, 0, 0);
    const [x1, y1] = toViewport(v, kStage.width, kStage.height);
    // Centred: equal margins on both sides of each axis, never below the padding.
    expect(x0).toBeCloseTo(viewport.width - x1, 6);
    expect(y0).toBeCloseTo(viewport.height - y1, 6);
    expect(Math.min(x0, y0)).toBeGreaterThanOrEqual(12 - 1e-9);
  });

  it.each([
    { what: 'a long line wider than the window stays legible from its left edge', stage: { width: 4000, height: 300 }, scale: 0.8, tx: 12, centredY: true },
    { what: 'a stage that fits above the floor is centred as usual', stage: { width: 800, height: 500 }, scale: 1.152, tx: 39.2, centredY: true },
  ])('zoom to fit with a floor: $what', ({ stage, scale, tx, centredY }) => {
    const viewport = { width: 1000, height: 600 };
    const v = fitView(stage, viewport, 12, 0.8);
    expect(v.scale).toBeCloseTo(Math.max(0.8, Math.min(976 / stage.width, 576 / stage.height)), 6);
    expect(v.scale).toBeGreaterThanOrEqual(scale - 1e-9);
    expect(v.tx).toBeCloseTo(tx, 6);
    if (centredY) expect(v.ty).toBeCloseTo((viewport.height - stage.height * v.scale) / 2, 6);
  });

  it('maps back to the same stage point', () => {
    const v = fitView(kStage, { width: 1000, height: 500 });
    const [px, py] = toViewport(v, 321.5, 77.25);
    const [x, y] = toStage(v, px, py);
    expect(x).toBeCloseTo(321.5, 9);
    expect(y).toBeCloseTo(77.25, 9);
  });

  it('zooms about the pointer: the stage point under it stays there', () => {
    const v = fitView(kStage, { width: 1000, height: 500 });
    const before = toStage(v, 400, 300);
    const z = zoomAt(v, 2, 400, 300);
    expect(z.scale).toBeCloseTo(v.scale * 2, 9);
    const after = toStage(z, 400, 300);
    expect(after[0]).toBeCloseTo(before[0], 9);
    expect(after[1]).toBeCloseTo(before[1], 9);
  });

  it('keeps the zoom within its limits', () => {
    const v = { scale: kMaxScale, tx: 0, ty: 0 };
    expect(zoomAt(v, 10, 0, 0).scale).toBe(kMaxScale);
  });
});

describe('edges', () => {
  it.each([
    { bidirectional: false, start: false, end: true },
    { bidirectional: true, start: true, end: true },
  ])('bidirectional $bidirectional: head at the start $start, at the end $end', ({ bidirectional, start, end }) => {
    expect(edgeArrows({ bidirectional })).toEqual({ start, end });
  });

  it('puts the label halfway along the polyline by length', () => {
    expect(midPoint([[0, 0], [10, 0], [10, 30]])).toEqual([10, 10]);
    expect(midPoint([[5, 5]])).toEqual([5, 5]);
    expect(midPoint([])).toBeNull();
  });
});

describe('unit states and alarm markers', () => {
  it.each([
    ['run', 'run'],
    ['closed', 'run'],
    ['fault', 'fault'],
    ['offline', 'offline'],
    ['stop', 'stop'],
    ['standby', 'stop'],
  ])('%s is drawn as %s', (status, state) => expect(drawnState(status)).toBe(state));

  it('marks red for alarms, amber for warnings, the worst per unit, and a fault flag without an alarm as red', () => {
    expect([alarmLook('critical'), alarmLook('high'), alarmLook('medium'), alarmLook('low'), alarmLook(null)]).toEqual([
      'alarm',
      'alarm',
      'warning',
      'warning',
      'none',
    ]);
    const live = {
      alarms: [
        { owner_id: 'p1', level: 'low' },
        { owner_id: 'p1', level: 'high' },
        { owner_id: 'p2', level: 'medium' },
      ],
      units: { p3: { id: 'p3', status: 'fault', has_alarm: true, phase: '', verdict: '' } },
    } as unknown as ScreenLive;
    const looks = unitAlarmLooks(live);
    expect(Object.fromEntries(looks)).toEqual({ p1: 'alarm', p2: 'warning', p3: 'alarm' });
  });

  it.each([
    [undefined, '2d'],
    ['2d', '2d'],
    ['visual', 'visual'],
    ['3d', '3d'],
    ['list', 'list'],
    ['nonsense', '2d'],
    [['3d', '2d'], '3d'],
  ])('view query %j shows %s', (q, mode) => expect(screenViewMode(q)).toBe(mode));
});

describe('fitting texts into their slots', () => {
  it.each([
    { label: 'a text that fits stays whole', text: '出口压力', max: 60, want: '出口压力' },
    { label: 'a wide text is cut with an ellipsis', text: '一号灌装线出口压力', max: 60, want: '一号灌…' },
    { label: 'ASCII is narrower than CJK', text: 'PT-101 pressure', max: 60, want: 'PT-101…' },
    { label: 'no room at all leaves nothing', text: '压力', max: 5, want: '' },
  ])('$label', ({ text, max, want }) => {
    const got = fitText(text, max, 13);
    expect(got).toBe(want);
    expect(textWidth(got, 13)).toBeLessThanOrEqual(max);
  });
});
