// The 3D plant view as plain data: where each zone, unit, pipe, label and lamp
// of a computed layout sits in the scene. scene/quarn3d.js turns this model
// into three.js objects; nothing here touches the DOM or WebGL.
//
// World axes: x to the right and z towards the viewer follow the stage's x and
// y, y is up. One world unit is kWorldScale stage pixels, and the stage's
// centre is the world's origin, so the default camera looks at (0, 0, 0).

import type { LayoutEdge, LayoutNode, Rect, ScreenLayout, ScreenLive } from '../api/types';
import { drawnState, pointAlarmed, tagPoints, unitAlarmLooks } from './drawing';

export const kWorldScale = 100; // stage pixels per world unit
export const kFootprint = 0.8; // share of the layout rectangle a body covers
export const kPipeHeight = 0.3;
export const kLabelGap = 0.25;
export const kLabelLine = 0.32;

export type Vec3 = [number, number, number];

// A stage rectangle as a footprint on the floor: its centre and extent in world units.
export interface Footprint {
  x: number;
  z: number;
  w: number;
  d: number;
}

export function floorRect(rect: Rect, stage: { width: number; height: number }): Footprint {
  return {
    x: (rect.x + rect.w / 2 - stage.width / 2) / kWorldScale,
    z: (rect.y + rect.h / 2 - stage.height / 2) / kWorldScale,
    w: Math.max(0, rect.w) / kWorldScale,
    d: Math.max(0, rect.h) / kWorldScale,
  };
}

export function floorPoint(x: number, y: number, stage: { width: number; height: number }, height = 0): Vec3 {
  return [(x - stage.width / 2) / kWorldScale, height, (y - stage.height / 2) / kWorldScale];
}

// The simple bodies the scene draws; every unit kind maps to one of them.
export type Shape = 'vessel' | 'pump' | 'conveyor' | 'cabinet' | 'machine';

const kShapeOfKind: Record<string, Shape> = {
  tank: 'vessel',
  silo: 'vessel',
  tower: 'vessel',
  boiler: 'vessel',
  filter: 'vessel',
  pump: 'pump',
  fan: 'pump',
  compressor: 'pump',
  valve: 'pump',
  conveyor: 'conveyor',
  cabinet: 'cabinet',
  breaker: 'cabinet',
  transformer: 'cabinet',
};

// Height of each shape in world units; a vessel stands taller than it is wide.
const kShapeHeight: Record<Shape, number> = {
  vessel: 1.6,
  pump: 0.55,
  conveyor: 0.35,
  cabinet: 1.8,
  machine: 1.0,
};

export function shapeOf(kind: string | null | undefined): Shape {
  return kShapeOfKind[(kind ?? '').trim()] ?? 'machine';
}

export interface Body {
  id: string;
  shape: Shape;
  // Centre of the base on the floor, and the extent: w along x, h up, d along z.
  base: Vec3;
  size: Vec3;
}

// A unit's body: the footprint shrunk to kFootprint of its rectangle; round
// shapes take the smaller side as their diameter so they never leave it.
export function unitBody(node: LayoutNode, stage: { width: number; height: number }): Body {
  const f = floorRect(node.rect, stage);
  const shape = shapeOf(node.unit.kind);
  let w = f.w * kFootprint;
  let d = f.d * kFootprint;
  if (shape === 'vessel' || shape === 'pump') {
    const side = Math.min(w, d);
    w = side;
    d = side;
  } else if (shape === 'cabinet') {
    d = Math.min(d, w * 0.5);
  } else if (shape === 'conveyor') {
    d = Math.min(d, 0.6);
  }
  // A small footprint gets a low body, so a crowded floor stays readable.
  const h = Math.min(kShapeHeight[shape], Math.max(w, d) * 2);
  return { id: node.unit.id, shape, base: [f.x, 0, f.z], size: [w, h, d] };
}

// Where a body's texts go: the value line just above its top, the name one
// line above that, and the lamp on the top's front edge.
export interface Placement {
  name: Vec3;
  values: Vec3;
  lamp: Vec3;
}

export function labelPlacement(body: Body): Placement {
  const [x, , z] = body.base;
  const top = body.size[1];
  return {
    values: [x, top + kLabelGap, z],
    name: [x, top + kLabelGap + kLabelLine, z],
    lamp: [x + body.size[0] / 2 - 0.08, top + 0.08, z + body.size[2] / 2 - 0.08],
  };
}

// The lamp on each unit: a product verdict "ng" and an alarm are red whatever
// the run state; otherwise the run state.
export type Lamp = 'ng' | 'alarm' | 'run' | 'stop' | 'fault' | 'offline';

export const kLampColour: Record<Lamp, string> = {
  ng: '#ef4444',
  alarm: '#ef4444',
  fault: '#ef4444',
  run: '#22c55e',
  stop: '#94a3b8',
  offline: '#475569',
};

export function lampOf(status: string, verdict: string | null | undefined, alarmed: boolean): Lamp {
  if ((verdict ?? '').trim() === 'ng') return 'ng';
  if (alarmed) return 'alarm';
  return drawnState(status);
}

export interface ScenePipe {
  id: string;
  colour: string;
  path: Vec3[];
  bidirectional: boolean;
  from: string;
}

export function pipePath(edge: LayoutEdge, stage: { width: number; height: number }): Vec3[] {
  return edge.points_xy.map(([x, y]) => floorPoint(x, y, stage, kPipeHeight));
}

export interface SceneZone {
  id: string;
  name: string;
  area: Footprint;
  label: Vec3;
}

export interface SceneUnit {
  body: Body;
  name: string;
  place: Placement;
  points: { id: string; label: string; unit: string }[];
  target: string | null;
}

export interface SceneGroup {
  id: string;
  label: string;
  area: Footprint;
}

export interface SceneModel {
  floor: { w: number; d: number };
  zones: SceneZone[];
  groups: SceneGroup[];
  units: SceneUnit[];
  pipes: ScenePipe[];
  empty: boolean;
}

export function sceneModel(layout: ScreenLayout): SceneModel {
  const stage = layout.stage;
  return {
    floor: { w: Math.max(1, stage.width / kWorldScale), d: Math.max(1, stage.height / kWorldScale) },
    zones: layout.zones.map((z) => {
      const area = floorRect(z.rect, stage);
      return { id: z.id, name: z.name, area, label: [area.x - area.w / 2 + 0.1, 0.02, area.z - area.d / 2 + 0.2] };
    }),
    groups: layout.groups.map((g) => ({ id: g.id, label: g.note || g.id, area: floorRect(g.rect, stage) })),
    units: layout.nodes.map((n) => {
      const body = unitBody(n, stage);
      return {
        body,
        name: n.unit.code ? `${n.unit.name} · ${n.unit.code}` : n.unit.name,
        place: labelPlacement(body),
        points: (n.unit.points ?? []).map((p) => ({ id: p.id, label: p.label, unit: p.unit })),
        target: n.unit.target_screen_id || null,
      };
    }),
    pipes: layout.edges.map((e) => ({
      id: e.id,
      colour: e.color || '#64748b',
      path: pipePath(e, stage),
      bidirectional: e.bidirectional,
      from: e.from,
    })),
    empty: layout.nodes.length === 0,
  };
}

// What a live record changes in the scene: per unit its lamp and value line,
// which is drawn red while a value on it is in alarm.
export interface UnitLive {
  lamp: Lamp;
  values: string;
  alarm: boolean;
}

// A unit's value line has room for this many points; alarmed ones come first.
export const kSceneValues = 2;

export function sceneLive(model: SceneModel, layout: ScreenLayout, live: ScreenLive | null, format: (v: unknown) => string): Record<string, UnitLive> {
  const looks = unitAlarmLooks(live);
  const out: Record<string, UnitLive> = {};
  const byId = new Map(layout.nodes.map((n) => [n.unit.id, n.unit]));
  for (const u of model.units) {
    const unit = byId.get(u.body.id);
    const lu = live?.units?.[u.body.id];
    const status = lu && lu.status ? lu.status : (unit?.status ?? '');
    const verdict = lu && lu.verdict ? lu.verdict : unit?.verdict;
    const shown = tagPoints(u.points, live, kSceneValues);
    const values = shown
      .map((p) => {
        const lp = live?.points?.[p.id];
        return `${p.label} ${lp ? format(lp.value) : '—'}${p.unit ? ' ' + p.unit : ''}`;
      })
      .join('  ');
    const alarm = shown.some((p) => pointAlarmed(live, p.id));
    out[u.body.id] = { lamp: lampOf(status, verdict, looks.get(u.body.id) === 'alarm'), values, alarm };
  }
  return out;
}

// The camera's home: above and in front of the floor, far enough back that
// the whole floor is in view at the given vertical field of view.
export function cameraHome(floor: { w: number; d: number }, fovDeg = 45, aspect = 16 / 9): { position: Vec3; target: Vec3 } {
  const half = Math.tan((fovDeg * Math.PI) / 360);
  const reach = Math.max(floor.d / 2 / half, floor.w / 2 / (half * Math.max(aspect, 0.1)));
  const distance = Math.max(4, reach * 1.4);
  // 40 degrees above the floor, looking at its centre.
  const elevation = (40 * Math.PI) / 180;
  return { position: [0, distance * Math.sin(elevation), distance * Math.cos(elevation)], target: [0, 0, 0] };
}
