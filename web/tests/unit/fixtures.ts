import type { LivePoint, PointDef, Screen, ScreenLive, Unit } from '../../src/api/types';

export function point(id: string, value: PointDef['value'] = 1.5, extra: Partial<PointDef> = {}): PointDef {
  return { id, label: `点${id}`, value, unit: 'm', kind: 'analog', access: 'read_only', ...extra };
}

export function unit(id: string, points: PointDef[], extra: Partial<Unit> = {}): Unit {
  return { id, name: `设备${id}`, kind: 'generic', status: 'run', points, ...extra };
}

export function screen(units: Unit[], extra: Partial<Screen> = {}): Screen {
  return {
    schema: 'halvane/screen-v1',
    id: 's',
    title: '画面',
    subtitle: '',
    archetype: 'process',
    scope: '',
    zones: [],
    units,
    groups: [],
    links: [],
    panels: { kpis: [] },
    ...extra,
  };
}

export function livePoint(id: string, value: LivePoint['value'], extra: Partial<LivePoint> = {}): LivePoint {
  return {
    id,
    label: `点${id}`,
    value,
    unit: 'kPa',
    tag: '',
    source: 'sim',
    quality: 'good',
    access: 'read_only',
    updated_at: '',
    alarm: null,
    ...extra,
  };
}

export function live(points: LivePoint[], extra: Partial<ScreenLive> = {}): ScreenLive {
  return {
    timestamp: '2025-01-01 00:00:00',
    tick: 1,
    comm: { mode: 'sim', label: '内置仿真', online: true, detail: '', bound_count: 0, bad_count: 0 },
    points: Object.fromEntries(points.map((p) => [p.id, p])),
    units: {},
    alarms: [],
    trends: {},
    ...extra,
  };
}
