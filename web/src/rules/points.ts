import type { PointDef, Screen } from '../api/types';

// Every point of the screen in display order: the units' points, then the links'.
export function screenPoints(screen: Screen): PointDef[] {
  const out: PointDef[] = [];
  for (const u of screen.units ?? []) out.push(...(u.points ?? []));
  for (const l of screen.links ?? []) out.push(...(l.points ?? []));
  return out;
}
