// The 2.5D view's card geometry: inside each layout rectangle a symbol
// picture standing on its shadow, the unit's name below it, a tag of live
// values beside it (below it when the rectangle is narrow) and a state lamp.

import type { LayoutEdge, Rect } from '../api/types';
import { drawnState } from './drawing';

export const kNameBand = 20;
export const kTagLine = 16;
export const kTagMinWidth = 72;
export const kPad = 4;

export interface VisualCard {
  picture: { x: number; y: number; s: number };
  shadow: { cx: number; cy: number; rx: number; ry: number };
  name: { x: number; y: number };
  lamp: { cx: number; cy: number; r: number };
  tag: { x: number; y: number; w: number; h: number; lines: number[] } | null;
}

export function visualCard(rect: Rect, lines: number): VisualCard {
  const inner = { x: rect.x + kPad, y: rect.y + kPad, w: Math.max(0, rect.w - 2 * kPad), h: Math.max(0, rect.h - 2 * kPad) };
  const body = Math.max(0, inner.h - kNameBand);
  const tagH = lines > 0 ? lines * kTagLine + 6 : 0;
  // Beside when a tag of the minimum width fits next to a picture of half the width.
  const beside = lines > 0 && inner.w >= kTagMinWidth * 2;
  let s: number;
  let tag: VisualCard['tag'] = null;
  if (beside) {
    s = Math.max(0, Math.min(body, inner.w - kTagMinWidth - kPad));
    const w = inner.w - s - kPad;
    const h = Math.min(tagH, body);
    const y = inner.y + Math.max(0, (body - h) / 2);
    tag = { x: inner.x + s + kPad, y, w, h, lines: lineYs(y, h, lines) };
  } else {
    const h = Math.min(tagH, body);
    s = Math.max(0, Math.min(inner.w, body - h - (h > 0 ? kPad : 0)));
    if (lines > 0 && h > 0) {
      const y = inner.y + s + kPad;
      tag = { x: inner.x, y, w: inner.w, h, lines: lineYs(y, h, lines) };
    }
  }
  const px = beside ? inner.x : inner.x + (inner.w - s) / 2;
  return {
    picture: { x: px, y: inner.y, s },
    shadow: { cx: px + s / 2, cy: inner.y + s * 0.92, rx: s * 0.42, ry: s * 0.1 },
    name: { x: rect.x + rect.w / 2, y: rect.y + rect.h - kPad - 5 },
    lamp: { cx: rect.x + rect.w - kPad - 5, cy: rect.y + kPad + 5, r: 5 },
    tag,
  };
}

// Baselines of the tag's lines that fit its height.
function lineYs(y: number, h: number, lines: number): number[] {
  const fit = Math.min(lines, Math.floor((h - 6) / kTagLine));
  return Array.from({ length: Math.max(0, fit) }, (_, i) => y + 3 + kTagLine * (i + 1) - 4);
}

// A pipe shows flow while the unit it leaves runs and the unit it enters is
// not a switch standing open (an open or racked-out breaker cuts its line).
export function flowing(edge: Pick<LayoutEdge, 'from' | 'to'>, statusOf: (unitId: string) => string | undefined): boolean {
  const s = statusOf(edge.from);
  const t = edge.to === undefined ? undefined : statusOf(edge.to);
  if (t === 'open' || t === 'racked_out') return false;
  return s !== undefined && drawnState(s) === 'run';
}

// Moving flow repaints its layer many times a second; past this many flowing
// pipes the flow is drawn as still dashes, so a large screen stays fluid.
export const kMaxMovingPipes = 60;

export function flowMoves(flowingCount: number): boolean {
  return flowingCount <= kMaxMovingPipes;
}
