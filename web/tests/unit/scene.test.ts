import { describe, expect, it } from 'vitest';
import type { LayoutNode, Rect, ScreenLayout } from '../../src/api/types';
import {
  cameraHome,
  floorRect,
  kWorldScale,
  labelPlacement,
  lampOf,
  sceneLive,
  sceneModel,
  shapeOf,
  unitBody,
} from '../../src/rules/scene';
import { flowMoves, flowing, kMaxMovingPipes, visualCard } from '../../src/rules/visual';
import { formatValue } from '../../src/rules/format';
import { live, livePoint, point, unit } from './fixtures';

const kStage = { width: 1200, height: 600 };

function node(id: string, rect: Rect, kind = 'generic', extra: Partial<LayoutNode['unit']> = {}): LayoutNode {
  return { id, unit: unit(id, [point(`${id}-p`)], { kind, ...extra }), style: '', rect };
}

function layout(nodes: LayoutNode[], extra: Partial<ScreenLayout> = {}): ScreenLayout {
  return {
    archetype: 'process',
    stage: kStage,
    zones: [],
    groups: [],
    busbars: [],
    nodes,
    edges: [],
    terminals: [],
    fallback_note: '',
    geometry: { ok: true, node_count: nodes.length, edge_count: 0, errors: [], warnings: [] },
    ...extra,
  };
}

describe('layout rectangle to the floor', () => {
  it.each([
    { what: 'the stage centre is the origin', rect: { x: 550, y: 250, w: 100, h: 100 }, x: 0, z: 0 },
    { what: 'the top-left corner is behind and to the left', rect: { x: 0, y: 0, w: 100, h: 100 }, x: -5.5, z: -2.5 },
    { what: 'stage y grows towards the viewer', rect: { x: 1100, y: 500, w: 100, h: 100 }, x: 5.5, z: 2.5 },
  ])('$what', ({ rect, x, z }) => {
    const f = floorRect(rect, kStage);
    expect(f.x).toBeCloseTo(x, 9);
    expect(f.z).toBeCloseTo(z, 9);
    expect(f.w).toBeCloseTo(rect.w / kWorldScale, 9);
    expect(f.d).toBeCloseTo(rect.h / kWorldScale, 9);
  });

  it('keeps every body inside its rectangle, round ones with the smaller side as diameter', () => {
    const rect = { x: 100, y: 100, w: 200, h: 120 };
    for (const kind of ['tank', 'pump', 'conveyor', 'cabinet', 'cnc']) {
      const b = unitBody(node('u', rect, kind), kStage);
      const f = floorRect(rect, kStage);
      expect(b.base[0]).toBeCloseTo(f.x, 9);
      expect(b.base[2]).toBeCloseTo(f.z, 9);
      expect(b.size[0], kind).toBeLessThanOrEqual(f.w);
      expect(b.size[2], kind).toBeLessThanOrEqual(f.d);
      expect(b.size[1], kind).toBeGreaterThan(0);
      if (b.shape === 'vessel' || b.shape === 'pump') expect(b.size[0]).toBe(b.size[2]);
    }
    // A vessel stands taller than a pump on the same footprint.
    expect(unitBody(node('t', rect, 'tank'), kStage).size[1]).toBeGreaterThan(unitBody(node('p', rect, 'pump'), kStage).size[1]);
  });
});

describe('kind to shape', () => {
  it.each([
    ['tank', 'vessel'],
    ['silo', 'vessel'],
    ['tower', 'vessel'],
    ['pump', 'pump'],
    ['compressor', 'pump'],
    ['conveyor', 'conveyor'],
    ['cabinet', 'cabinet'],
    ['breaker', 'cabinet'],
    ['cnc', 'machine'],
    ['generic', 'machine'],
    [' tank ', 'vessel'],
    ['unknown-word', 'machine'],
    ['', 'machine'],
    [undefined, 'machine'],
  ])('%j is drawn as %s', (kind, shape) => expect(shapeOf(kind)).toBe(shape));
});

describe('label and lamp placement', () => {
  it('puts the value line above the top, the name above it and the lamp on the top', () => {
    for (const kind of ['tank', 'conveyor', 'cabinet']) {
      const b = unitBody(node('u', { x: 0, y: 0, w: 160, h: 160 }, kind), kStage);
      const p = labelPlacement(b);
      expect(p.values[1], kind).toBeGreaterThan(b.size[1]);
      expect(p.name[1], kind).toBeGreaterThan(p.values[1]);
      expect([p.values[0], p.values[2]]).toEqual([b.base[0], b.base[2]]);
      // The lamp sits at the top, within the footprint.
      expect(Math.abs(p.lamp[0] - b.base[0])).toBeLessThanOrEqual(b.size[0] / 2);
      expect(Math.abs(p.lamp[2] - b.base[2])).toBeLessThanOrEqual(b.size[2] / 2);
      expect(p.lamp[1]).toBeGreaterThanOrEqual(b.size[1]);
    }
  });

  it.each([
    { what: 'verdict ng is red even while running', status: 'run', verdict: 'ng', alarmed: false, lamp: 'ng' },
    { what: 'verdict ng beats an alarm', status: 'stop', verdict: 'ng', alarmed: true, lamp: 'ng' },
    { what: 'an alarm without a verdict', status: 'run', verdict: 'ok', alarmed: true, lamp: 'alarm' },
    { what: 'running and ok', status: 'run', verdict: 'ok', alarmed: false, lamp: 'run' },
    { what: 'fault', status: 'fault', verdict: undefined, alarmed: false, lamp: 'fault' },
    { what: 'offline', status: 'offline', verdict: '', alarmed: false, lamp: 'offline' },
    { what: 'a free status word is stopped', status: 'cleaning', verdict: 'pending', alarmed: false, lamp: 'stop' },
  ])('lamp: $what', ({ status, verdict, alarmed, lamp }) => expect(lampOf(status, verdict, alarmed)).toBe(lamp));
});

describe('scene model', () => {
  it('draws an empty layout as a bare floor and marks it empty', () => {
    const m = sceneModel(layout([], { stage: { width: 0, height: 0 } }));
    expect(m.empty).toBe(true);
    expect(m.units).toEqual([]);
    expect(m.floor.w).toBeGreaterThan(0);
    expect(m.floor.d).toBeGreaterThan(0);
    // The camera still has a place to stand.
    const home = cameraHome(m.floor);
    expect(home.position.every(Number.isFinite)).toBe(true);
    expect(home.position[1]).toBeGreaterThan(0);
  });

  it('lifts pipes off the floor along the routed points and labels groups by note or id', () => {
    const m = sceneModel(
      layout([node('a', { x: 0, y: 0, w: 100, h: 100 })], {
        edges: [
          {
            id: 'e1', from: 'a', to: 'b', medium: 'water', kind: '', color: '', label: '', bidirectional: false,
            points_xy: [[600, 300], [700, 300]], data_points: [],
          },
        ],
        groups: [
          { id: 'g1', kind: 'parallel', note: '', rect: { x: 0, y: 0, w: 10, h: 10 }, in_header_x: 0, out_header_x: 0, members: [] },
          { id: 'g2', kind: 'parallel', note: '泵组', rect: { x: 0, y: 0, w: 10, h: 10 }, in_header_x: 0, out_header_x: 0, members: [] },
        ],
      }),
    );
    expect(m.pipes[0].path).toEqual([[0, 0.3, 0], [1, 0.3, 0]]);
    expect(m.pipes[0].colour).toMatch(/^#/);
    expect(m.groups.map((g) => g.label)).toEqual(['g1', '泵组']);
  });

  it('reads lamps and value lines from the live record, falling back to the stored state', () => {
    const l = layout([
      node('a', { x: 0, y: 0, w: 100, h: 100 }, 'tester', { status: 'run', verdict: 'ng' }),
      node('b', { x: 200, y: 0, w: 100, h: 100 }, 'pump', { status: 'run' }),
    ]);
    const m = sceneModel(l);
    const stored = sceneLive(m, l, null, (v) => formatValue(v as never));
    expect(stored.a.lamp).toBe('ng');
    expect(stored.b.lamp).toBe('run');
    expect(stored.b.values).toContain('—');
    const now = sceneLive(
      m,
      l,
      live([livePoint('b-p', 12.345)], {
        units: {
          a: { id: 'a', status: 'run', has_alarm: false, phase: '', verdict: 'ok' },
          b: { id: 'b', status: 'fault', has_alarm: false, phase: '', verdict: '' },
        },
      }),
      (v) => formatValue(v as never),
    );
    expect(now.a.lamp).toBe('run');
    expect(now.b.lamp).toBe('fault');
    expect(now.b.values).toBe('点b-p 12.35 m');
  });

  it('backs the camera off far enough for a wider floor', () => {
    const near = cameraHome({ w: 10, d: 5 });
    const far = cameraHome({ w: 40, d: 5 });
    expect(Math.hypot(...far.position)).toBeGreaterThan(Math.hypot(...near.position));
  });
});

describe('2.5D cards', () => {
  const inside = (outer: Rect, x: number, y: number, w: number, h: number) =>
    x >= outer.x - 1e-9 && y >= outer.y - 1e-9 && x + w <= outer.x + outer.w + 1e-9 && y + h <= outer.y + outer.h + 1e-9;

  it.each([
    { what: 'a wide card puts the tag beside the picture', rect: { x: 10, y: 20, w: 220, h: 120 }, lines: 2, beside: true },
    { what: 'a narrow card puts the tag below the picture', rect: { x: 10, y: 20, w: 100, h: 160 }, lines: 2, beside: false },
    { what: 'a card without points has no tag', rect: { x: 10, y: 20, w: 220, h: 120 }, lines: 0, beside: null },
    { what: 'a tiny card keeps everything inside', rect: { x: 0, y: 0, w: 20, h: 20 }, lines: 3, beside: false },
  ])('$what', ({ rect, lines, beside }) => {
    const c = visualCard(rect, lines);
    expect(inside(rect, c.picture.x, c.picture.y, c.picture.s, c.picture.s)).toBe(true);
    if (beside === null) {
      expect(c.tag).toBeNull();
      return;
    }
    if (c.tag) {
      expect(inside(rect, c.tag.x, c.tag.y, c.tag.w, c.tag.h)).toBe(true);
      // Picture and tag never overlap.
      if (beside) expect(c.tag.x).toBeGreaterThanOrEqual(c.picture.x + c.picture.s);
      else expect(c.tag.y).toBeGreaterThanOrEqual(c.picture.y + c.picture.s);
      for (const y of c.tag.lines) expect(y).toBeLessThanOrEqual(c.tag.y + c.tag.h);
    }
    if (beside !== null && rect.w >= 100) expect(c.tag!.lines).toHaveLength(lines);
  });

  it.each([
    ['run', true],
    ['closed', true],
    ['stop', false],
    ['fault', false],
    [undefined, false],
  ])('a pipe from a unit in state %j flows: %s', (status, flows) =>
    expect(flowing({ from: 'a', to: 'b' }, (id) => (id === 'a' ? status : undefined))).toBe(flows),
  );

  it.each([
    ['open', false],
    ['racked_out', false],
    ['closed', true],
    ['stop', true],
  ])('a live line into a unit in state %j flows: %s', (target, flows) =>
    expect(flowing({ from: 'a', to: 'b' }, (id) => (id === 'a' ? 'closed' : target))).toBe(flows),
  );

  it.each([
    [0, true],
    [kMaxMovingPipes, true],
    [kMaxMovingPipes + 1, false],
  ])('with %i flowing pipes the flow moves: %s', (n, moves) => expect(flowMoves(n)).toBe(moves));
});
