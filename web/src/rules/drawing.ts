// The process drawing: how stage coordinates reach the viewport, and the
// drawing rules of edges and unit states that do not depend on the DOM.

import type { LayoutEdge, LiveAlarm, ScreenLive } from '../api/types';

export interface Size {
  width: number;
  height: number;
}

// Viewport point = stage point × scale + offset.
export interface View {
  scale: number;
  tx: number;
  ty: number;
}

export const kMinScale = 0.1;
export const kMaxScale = 8;
export const kFitPadding = 12;

// The whole stage, centred, as large as the viewport allows.
// `minScale`: below it texts get too small to read; the view then stays at
// it, centred where the stage fits and from its top left edge where it does
// not, and the rest is reached by panning.
export function fitView(stage: Size, viewport: Size, padding = kFitPadding, minScale = 0): View {
  const w = Math.max(1, viewport.width - 2 * padding);
  const h = Math.max(1, viewport.height - 2 * padding);
  if (stage.width <= 0 || stage.height <= 0) return { scale: 1, tx: padding, ty: padding };
  const scale = Math.max(minScale, Math.min(w / stage.width, h / stage.height));
  const at = (room: number, size: number) => (size * scale <= room - 2 * padding ? (room - size * scale) / 2 : padding);
  return { scale, tx: at(viewport.width, stage.width), ty: at(viewport.height, stage.height) };
}

// The 2D drawing's smallest fitted scale: its 13 px value texts stay at 10 px
// or more.
export const kLegibleScale = 10 / 13;

export function toViewport(view: View, x: number, y: number): [number, number] {
  return [x * view.scale + view.tx, y * view.scale + view.ty];
}

export function toStage(view: View, px: number, py: number): [number, number] {
  return [(px - view.tx) / view.scale, (py - view.ty) / view.scale];
}

// Zooms by `factor` about the viewport point (px, py): the stage point under
// the pointer stays under it. The scale is kept within its limits.
export function zoomAt(view: View, factor: number, px: number, py: number): View {
  const scale = Math.min(kMaxScale, Math.max(kMinScale, view.scale * factor));
  const k = scale / view.scale;
  return { scale, tx: px - (px - view.tx) * k, ty: py - (py - view.ty) * k };
}

export function panBy(view: View, dx: number, dy: number): View {
  return { scale: view.scale, tx: view.tx + dx, ty: view.ty + dy };
}

export function viewTransform(view: View): string {
  return `translate(${view.tx} ${view.ty}) scale(${view.scale})`;
}

// Wheel notches: one notch of 100 px is a tenth more or less.
export function wheelFactor(deltaY: number): number {
  return Math.exp(-deltaY * 0.001);
}

export interface EdgeArrows {
  start: boolean;
  end: boolean;
}

// Every link points from its source to its target; a bidirectional one at both ends.
export function edgeArrows(edge: Pick<LayoutEdge, 'bidirectional'>): EdgeArrows {
  return { start: edge.bidirectional, end: true };
}

export function polylinePoints(points: [number, number][]): string {
  return points.map(([x, y]) => `${x},${y}`).join(' ');
}

// A point along the polyline halfway by length, where its label sits.
export function midPoint(points: [number, number][]): [number, number] | null {
  if (points.length === 0) return null;
  if (points.length === 1) return points[0];
  let total = 0;
  for (let i = 1; i < points.length; i++) total += Math.hypot(points[i][0] - points[i - 1][0], points[i][1] - points[i - 1][1]);
  let left = total / 2;
  for (let i = 1; i < points.length; i++) {
    const [x0, y0] = points[i - 1];
    const [x1, y1] = points[i];
    const seg = Math.hypot(x1 - x0, y1 - y0);
    if (seg >= left && seg > 0) {
      const t = left / seg;
      return [x0 + (x1 - x0) * t, y0 + (y1 - y0) * t];
    }
    left -= seg;
  }
  return points[points.length - 1];
}

// The four states the drawing tells apart; every other status word is drawn as
// stopped, with the word itself shown on the card.
export type DrawnState = 'run' | 'stop' | 'fault' | 'offline';

export function drawnState(status: string): DrawnState {
  switch (status) {
    case 'run':
    case 'closed':
      return 'run';
    case 'fault':
      return 'fault';
    case 'offline':
      return 'offline';
    default:
      return 'stop';
  }
}

// Red for an alarm, amber for a warning: critical and high are alarms, the
// lower levels warnings.
export type AlarmLook = 'alarm' | 'warning' | 'none';

export function alarmLook(level: string | null | undefined): AlarmLook {
  if (!level) return 'none';
  return level === 'critical' || level === 'high' ? 'alarm' : 'warning';
}

export function worstLook(levels: (string | null | undefined)[]): AlarmLook {
  let worst: AlarmLook = 'none';
  for (const l of levels) {
    const look = alarmLook(l);
    if (look === 'alarm') return 'alarm';
    if (look === 'warning') worst = 'warning';
  }
  return worst;
}

// The alarm look of every unit of a live record: its own alarms, or a fault
// flag without a listed alarm counts as an alarm.
export function unitAlarmLooks(live: ScreenLive | null | undefined): Map<string, AlarmLook> {
  const byUnit = new Map<string, LiveAlarm[]>();
  for (const a of live?.alarms ?? []) {
    const list = byUnit.get(a.owner_id) ?? [];
    list.push(a);
    byUnit.set(a.owner_id, list);
  }
  const looks = new Map<string, AlarmLook>();
  for (const [id, list] of byUnit) looks.set(id, worstLook(list.map((a) => a.level)));
  for (const [id, u] of Object.entries(live?.units ?? {})) {
    if (u.has_alarm && !looks.has(id)) looks.set(id, 'alarm');
  }
  return looks;
}

// Whether a point is in alarm in a live record: its own alarm field, or a
// live alarm marker naming it.
export function pointAlarmed(live: ScreenLive | null | undefined, id: string): boolean {
  if (live?.points?.[id]?.alarm) return true;
  return (live?.alarms ?? []).some((a) => a.point_id === id);
}

// The points a tag with room for `n` lines shows: those in alarm first, so
// that an alarmed value is never the one cut off; otherwise screen order.
export function tagPoints<T extends { id: string }>(points: T[], live: ScreenLive | null | undefined, n: number): T[] {
  const alarmed = points.filter((p) => pointAlarmed(live, p.id));
  const rest = points.filter((p) => !pointAlarmed(live, p.id));
  return [...alarmed, ...rest].slice(0, n);
}

// The `view` query of a screen page; anything else is the 2D drawing.
export type ScreenViewMode = '2d' | 'visual' | '3d' | 'list';

export function screenViewMode(query: unknown): ScreenViewMode {
  const v = Array.isArray(query) ? query[0] : query;
  return v === 'visual' || v === '3d' || v === 'list' ? v : '2d';
}

// The advance of a text in px, estimated from its characters: wide glyphs
// (CJK, full-width forms) take the whole font size, others about 0.62 of it,
// bold 6 % more. It errs on the wide side, so fitted texts never touch.
export function textWidth(text: string, fontPx: number, bold = false): number {
  let em = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    em += c >= 0x1100 && (c <= 0x115f || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6) || c >= 0x20000) ? 1 : 0.62;
  }
  return em * fontPx * (bold ? 1.06 : 1);
}

// The text cut to fit `maxPx`, with "…" where it was cut; empty when not even
// the first character and the ellipsis fit.
export function fitText(text: string, maxPx: number, fontPx: number, bold = false): string {
  if (textWidth(text, fontPx, bold) <= maxPx) return text;
  const chars = [...text];
  const ellipsis = textWidth('…', fontPx, bold);
  let width = 0;
  let n = 0;
  while (n < chars.length && width + textWidth(chars[n], fontPx, bold) + ellipsis <= maxPx) {
    width += textWidth(chars[n], fontPx, bold);
    n += 1;
  }
  return n === 0 ? '' : `${chars.slice(0, n).join('')}…`;
}
