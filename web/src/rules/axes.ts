// One Y axis per engineering unit on a chart: pens of the same unit share a
// scale, pens of different units never squash each other. Axes alternate
// left and right, each titled with its unit.

export interface UnitAxis {
  id: string;
  unit: string;
  position: 'left' | 'right';
}

export interface AxisPlan {
  // The axis id of each pen, in pen order.
  pens: string[];
  axes: UnitAxis[];
}

export function unitAxes(units: string[]): AxisPlan {
  const axes: UnitAxis[] = [];
  const byUnit = new Map<string, string>();
  const pens = units.map((raw) => {
    const unit = raw.trim();
    let id = byUnit.get(unit);
    if (id === undefined) {
      id = `y${axes.length}`;
      byUnit.set(unit, id);
      axes.push({ id, unit, position: axes.length % 2 === 0 ? 'left' : 'right' });
    }
    return id;
  });
  return { pens, axes };
}

// The chart's Y scales of a plan, each ticked and titled in the colour of its
// first pen; only the first axis draws grid lines on the chart area.
export function unitScales(plan: AxisPlan, colours: string[]): Record<string, object> {
  const scales: Record<string, object> = {};
  for (const a of plan.axes) {
    const colour = colours[plan.pens.indexOf(a.id) % colours.length];
    scales[a.id] = {
      type: 'linear',
      position: a.position,
      title: { display: a.unit !== '', text: a.unit, color: colour },
      ticks: { color: colour },
      grid: { color: '#1e293b', drawOnChartArea: a.id === 'y0' },
    };
  }
  return scales;
}
