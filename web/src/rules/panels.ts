// Which KPI cards, trend series and table rows a screen page shows, from the
// screen's panels and its live snapshot.

import type { PointQuality, PointValue, Screen, ScreenLive, TrendSample } from '../api/types';
import { formatAny, formatValue } from './format';
import { screenPoints } from './points';

export const kMaxKpis = 7;
export const kFallbackKpis = 6;
export const kMaxSeries = 4;
export const kFallbackSeries = 3;
export const kMaxTableRows = 8;
export const kDefaultTrendTitle = '关键工艺参数实时趋势';
export const kDefaultTableTitle = '巡检与运行记录';

export interface KpiCard {
  label: string;
  value: string;
  unit: string;
  // Live cards follow a point of the snapshot; fixed ones show the item's own figure.
  live: boolean;
  pointId?: string;
  quality?: PointQuality;
  alarm: string | null;
}

type Live = Pick<ScreenLive, 'points'> | null | undefined;

function hasLiveValue(live: Live, id: string | undefined): boolean {
  if (!live || id === undefined) return false;
  const p = live.points[id];
  return p !== undefined && p.value !== null && p.value !== undefined;
}

export function kpiCards(screen: Screen, live: Live): KpiCard[] {
  const items = screen.panels?.kpis ?? [];
  if (items.length === 0) {
    if (!live) return [];
    return screenPoints(screen)
      .filter((p) => live.points[p.id] !== undefined)
      .slice(0, kFallbackKpis)
      .map((p) => {
        const lp = live.points[p.id];
        return {
          label: p.label || lp.label,
          value: formatValue(lp.value),
          unit: lp.unit,
          live: true,
          pointId: p.id,
          quality: lp.quality,
          alarm: lp.alarm,
        };
      });
  }
  return items.slice(0, kMaxKpis).map((item) => {
    if (hasLiveValue(live, item.ref)) {
      const lp = live!.points[item.ref!];
      return {
        label: item.label,
        value: formatValue(lp.value),
        unit: lp.unit,
        live: true,
        pointId: item.ref,
        quality: lp.quality,
        alarm: lp.alarm,
      };
    }
    return { label: item.label, value: formatAny(item.value), unit: item.unit, live: false, alarm: null };
  });
}

export interface TrendSeries {
  id: string;
  label: string;
  unit: string;
  samples: TrendSample[];
}

export interface TrendView {
  title: string;
  series: TrendSeries[];
}

export function trendView(screen: Screen, live: Pick<ScreenLive, 'trends'> | null | undefined): TrendView {
  const cfg = screen.panels?.trend;
  const points = screenPoints(screen);
  let ids: string[];
  if (cfg && cfg.series.length > 0) {
    ids = cfg.series.slice(0, kMaxSeries);
  } else {
    ids = points
      .filter((p) => typeof p.value === 'number')
      .slice(0, kFallbackSeries)
      .map((p) => p.id);
  }
  const byId = new Map(points.map((p) => [p.id, p]));
  return {
    title: cfg?.title ? cfg.title : kDefaultTrendTitle,
    series: ids.map((id) => {
      const def = byId.get(id);
      return {
        id,
        label: def?.label ?? id,
        unit: def?.unit ?? '',
        samples: live?.trends?.[id] ?? [],
      };
    }),
  };
}

export interface TableView {
  title: string;
  columns: string[];
  rows: string[][];
}

export function tableView(screen: Screen): TableView | null {
  const t = screen.panels?.table;
  if (!t) return null;
  return {
    title: t.title ? t.title : kDefaultTableTitle,
    columns: t.columns,
    rows: t.rows.slice(0, kMaxTableRows),
  };
}

// The batch strip: "done" is finished, "active" the current step, any other
// word pending.
export type StepLook = 'done' | 'active' | 'pending';

export interface StepView {
  name: string;
  look: StepLook;
  duration: string | null;
}

export function batchSteps(screen: Screen): StepView[] {
  return (screen.panels?.batch_steps ?? []).map((s) => ({
    name: s.name,
    look: s.status === 'done' || s.status === 'active' ? s.status : 'pending',
    duration: s.duration ? s.duration : null,
  }));
}

export interface CcpView {
  code: string;
  label: string;
  limit: string;
  passed: boolean;
  // The live value when the check reads one of good quality; null: not yet sampled.
  value: string | null;
  unit: string;
}

// A check with a live value of good quality passes exactly when its point is
// not in alarm; otherwise its stored verdict decides.
export function ccpChecks(screen: Screen, live: Pick<ScreenLive, 'points'> | null | undefined): CcpView[] {
  return (screen.panels?.ccp_checks ?? []).map((c) => {
    const lp = c.ref !== undefined ? live?.points?.[c.ref] : undefined;
    const sampled = lp !== undefined && lp.quality === 'good' && lp.value !== null && lp.value !== undefined;
    return {
      code: c.code,
      label: c.label,
      limit: c.limit,
      passed: sampled ? !lp.alarm : c.ok,
      value: sampled ? formatValue(lp.value as PointValue) : null,
      unit: sampled ? lp.unit : '',
    };
  });
}
