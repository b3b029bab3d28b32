// The unit cards of a screen: grouped by zone in the order of the screen's
// zones, each with its state and the live values of its points.

import type { LiveComm, PointQuality, Screen, ScreenLive, Unit } from '../api/types';
import { formatValue } from './format';

export interface PointRow {
  id: string;
  label: string;
  value: string;
  unit: string;
  quality: PointQuality | null; // null: no live entry yet
  alarm: string | null;
}

export interface UnitCard {
  id: string;
  title: string; // name · code
  phase: string;
  status: string;
  alarmed: boolean;
  target: string | null;
  groups: string[];
  // Role and voltage marks, and the texts of the unit's live alarm markers.
  marks: string[];
  alarms: string[];
  points: PointRow[];
}

const kRoleMarks: Record<string, string> = { merge: '合流', standby: '备用机' };

export interface ZoneSection {
  id: string;
  name: string;
  units: UnitCard[];
}

export function unitTitle(u: Pick<Unit, 'name' | 'code'>): string {
  return u.code ? `${u.name} · ${u.code}` : u.name;
}

function unitCard(screen: Screen, u: Unit, live: ScreenLive | null | undefined): UnitCard {
  const lu = live?.units?.[u.id];
  const status = lu && lu.status ? lu.status : u.status;
  const phase = lu && lu.phase ? lu.phase : (u.phase ?? '');
  const points = (u.points ?? []).map((p): PointRow => {
    const lp = live?.points?.[p.id];
    return {
      id: p.id,
      label: p.label,
      value: lp ? formatValue(lp.value) : '—',
      unit: lp ? lp.unit : p.unit,
      quality: lp ? lp.quality : null,
      alarm: lp ? lp.alarm : null,
    };
  });
  const groups = (screen.groups ?? [])
    .filter((g) => g.members.includes(u.id))
    .map((g) => (g.note ? g.note : g.id));
  const marks: string[] = [];
  if (u.role && kRoleMarks[u.role]) marks.push(kRoleMarks[u.role]);
  if (u.voltage_kv !== undefined && u.voltage_kv !== null) marks.push(`${u.voltage_kv} kV`);
  const alarms = (live?.alarms ?? []).filter((a) => a.owner_id === u.id).map((a) => a.text || a.label);
  return {
    id: u.id,
    title: unitTitle(u),
    phase,
    status,
    alarmed: (lu?.has_alarm ?? false) || status === 'fault',
    target: u.target_screen_id ? u.target_screen_id : null,
    groups,
    marks,
    alarms,
    points,
  };
}

// Units whose zone names no zone of the screen come last, in a section of their own.
export function zoneSections(screen: Screen, live: ScreenLive | null | undefined): ZoneSection[] {
  const zones = screen.zones ?? [];
  const known = new Set(zones.map((z) => z.id));
  const sections: ZoneSection[] = zones.map((z) => ({ id: z.id, name: z.name, units: [] }));
  const rest: ZoneSection = { id: '', name: '其他设备', units: [] };
  for (const u of screen.units ?? []) {
    const card = unitCard(screen, u, live);
    if (u.zone !== undefined && known.has(u.zone)) {
      sections.find((s) => s.id === u.zone)!.units.push(card);
    } else {
      rest.units.push(card);
    }
  }
  if (rest.units.length > 0) {
    if (sections.length === 0) rest.name = '设备';
    sections.push(rest);
  }
  return sections.filter((s) => s.units.length > 0);
}

export interface BadgeView {
  text: string;
  tooltip: string;
  look: 'online' | 'warning' | 'offline';
  warning: string | null;
}

export const kNoStatus = '暂无状态';

// The status badge: the snapshot's own words; a socket that is down overrides it.
export function badgeView(comm: LiveComm | null | undefined, socketUp: boolean): BadgeView {
  if (!comm) return { text: kNoStatus, tooltip: '', look: 'offline', warning: null };
  const text = comm.label ? comm.label : kNoStatus;
  let look: BadgeView['look'] = comm.online ? 'online' : 'offline';
  let warning: string | null = null;
  if (comm.online && comm.bad_count > 0) {
    look = 'warning';
    warning = `${comm.bad_count} 个点无有效数据`;
  }
  if (!socketUp) look = 'offline';
  return { text, tooltip: comm.detail, look, warning };
}
