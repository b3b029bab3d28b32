// What an operator sees of alarms at a glance: 紧急 and 高 in hues of their
// own with readable text, a banner that keeps the alarm colour while a 紧急
// alarm is active though acknowledged, and an alarmed value that the 2.5D and
// 3D views show even when it is not among a unit's first values.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { ActiveAlarms } from '../../src/api/types';
import { Server, TempData, launchBrowser, launchGlBrowser, requireEnv } from './harness';

const out = requireEnv('HALVANE_E2E_OUT');
const data = new TempData();
const server = new Server(data);
let plain: Browser;
let gl: Browser;
const pages: Page[] = [];

// The fourth value of the tank is above its limit; the views have room for
// fewer than four values per unit.
const kTank = {
  schema: 'halvane/screen-v1',
  id: 'tank-farm',
  title: '储罐区',
  subtitle: '',
  archetype: 'process',
  zones: [{ id: 'z', name: '罐区' }],
  units: [
    {
      id: 'tank',
      name: '原料罐',
      kind: 'tank',
      zone: 'z',
      status: 'run',
      points: [
        { id: 'p-level', label: '液位', value: 2.1, unit: 'm' },
        { id: 'p-temp', label: '温度', value: 25, unit: '°C' },
        { id: 'p-press', label: '压力', value: 0.3, unit: 'MPa' },
        { id: 'p-ph', label: 'pH', value: 50, unit: '', hi: 10 },
      ],
    },
  ],
  panels: { kpis: [] },
};

type Rgb = [number, number, number];

function rgbOf(css: string): Rgb {
  const m = /rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(css);
  if (!m) throw new Error(`not a colour: ${css}`);
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

function hueSat([r, g, b]: Rgb): { hue: number; sat: number } {
  const [rr, gg, bb] = [r / 255, g / 255, b / 255];
  const max = Math.max(rr, gg, bb);
  const min = Math.min(rr, gg, bb);
  const d = max - min;
  if (d === 0) return { hue: 0, sat: 0 };
  const l = (max + min) / 2;
  const sat = d / (1 - Math.abs(2 * l - 1));
  let hue = max === rr ? ((gg - bb) / d) % 6 : max === gg ? (bb - rr) / d + 2 : (rr - gg) / d + 4;
  hue *= 60;
  return { hue: hue < 0 ? hue + 360 : hue, sat };
}

const hueGap = (a: number, b: number) => Math.min(Math.abs(a - b), 360 - Math.abs(a - b));

// WCAG contrast ratio of two colours.
function contrast(a: Rgb, b: Rgb): number {
  const lum = (c: Rgb) => {
    const [r, g, bl] = c.map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

async function colours(page: Page, selector: string) {
  return page.locator(selector).first().evaluate((el) => {
    const s = getComputedStyle(el);
    return { fg: s.color, bg: s.backgroundColor };
  });
}

async function post(path: string, body: unknown) {
  const res = await fetch(server.base + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  expect(res.status, `${path}: ${await res.clone().text()}`).toBeLessThan(300);
}

// A rule on a system tag that is always above its threshold, so it is active
// from the first evaluation on.
const rule = (name: string, tag: string, severity: string) => ({
  id: '',
  name,
  tag,
  condition: 'high',
  threshold: -1000,
  severity,
});

async function open(browser: Browser, path: string) {
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  pages.push(page);
  await page.goto(server.base + path);
  return page;
}

beforeAll(async () => {
  mkdirSync(out, { recursive: true });
  data.writeScreen(kTank);
  await server.start();
  plain = await launchBrowser();
  gl = await launchGlBrowser();
});

afterEach(async () => {
  while (pages.length) await pages.pop()!.close();
});

afterAll(async () => {
  await gl?.close();
  await plain?.close();
  await server.stop();
  data.remove();
});

describe('alarm looks', () => {
  it('gives 紧急 and 高 chips hues of their own, each with readable text', async () => {
    const page = await open(plain, '/');
    await page.getByTestId('alarm-banner').waitFor();
    const critical = await colours(page, '.count.sev-critical');
    const high = await colours(page, '.count.sev-high');
    const c = hueSat(rgbOf(critical.bg));
    const h = hueSat(rgbOf(high.bg));
    expect(c.sat).toBeGreaterThan(0.5);
    expect(h.sat).toBeGreaterThan(0.5);
    expect(hueGap(c.hue, h.hue)).toBeGreaterThanOrEqual(15);
    expect(contrast(rgbOf(critical.fg), rgbOf(critical.bg))).toBeGreaterThanOrEqual(4.5);
    expect(contrast(rgbOf(high.fg), rgbOf(high.bg))).toBeGreaterThanOrEqual(4.5);
  });

  it('keeps the banner in the 紧急 colour after acknowledging while the alarm is still active', async () => {
    await post('/api/alarms/rules', rule('通道延迟', 'System_Ch_default_sim_LatencyMs', 'critical'));
    await post('/api/alarms/rules', rule('通道错误', 'System_Ch_default_sim_Errors', 'high'));
    await expect
      .poll(async () => (await server.getJson<ActiveAlarms>('/api/alarms/active')).alarms.length, { timeout: 20_000 })
      .toBe(2);
    const page = await open(plain, '/');
    const banner = page.getByTestId('alarm-banner');
    await expect.poll(() => banner.getAttribute('data-look'), { timeout: 10_000 }).toContain('sev-critical');
    await shot(page, 'alarm-banner-unacked');

    await post('/api/alarms/ack-all', { ack_by: 'e2e', note: '' });
    await expect.poll(() => banner.getAttribute('data-unacked'), { timeout: 10_000 }).toBe('0');
    expect(await banner.getAttribute('data-look')).toContain('sev-critical');
    const bg = hueSat(rgbOf((await colours(page, '[data-testid=alarm-banner]')).bg));
    expect(bg.sat).toBeGreaterThan(0.5);
    expect(hueGap(bg.hue, 0)).toBeLessThan(15);
    await shot(page, 'alarm-banner-acked');
  });
});

describe('alarm history', () => {
  it('says in words why an alarm ended and how long it lasted', async () => {
    const rules = await server.getJson<{ rules: { id: string; tag: string }[] }>('/api/alarms/rules');
    const high = rules.rules.find((r) => r.tag === 'System_Ch_default_sim_Errors')!;
    const res = await fetch(`${server.base}/api/alarms/rules/${high.id}`, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ...high, enabled: false }),
    });
    expect(res.status).toBe(200);
    const page = await open(plain, '/alarms?tab=history');
    const row = page.getByTestId('hist-row').first();
    await row.waitFor({ timeout: 20_000 });
    expect(await row.getByTestId('hist-reason').textContent()).toBe('规则已停用');
    expect(await row.getByTestId('hist-duration').textContent()).toMatch(/^\d+ (秒|分|小时|天)( \d+ (秒|分|小时))?$/);
    await shot(page, 'alarm-history');
  });
});

describe('alarmed values in the drawings', () => {
  it('shows the alarmed fourth value of a unit in the 2.5D view, in red', async () => {
    const page = await open(plain, `/screens/${kTank.id}?view=visual`);
    const value = page.locator('[data-testid=visual-value][data-id=p-ph]');
    await expect.poll(() => value.getAttribute('data-alarm'), { timeout: 15_000 }).toBe('true');
    const fill = rgbOf(await value.locator('.pvalue').evaluate((el) => getComputedStyle(el).fill));
    expect(hueGap(hueSat(fill).hue, 0)).toBeLessThan(15);
    await shot(page, 'alarm-value-visual');
  });

  it('puts the alarmed value on the unit\'s value line in the 3D view', async () => {
    const page = await open(gl, `/screens/${kTank.id}?view=3d`);
    await expect.poll(() => page.getByTestId('plant').getAttribute('data-state'), { timeout: 20_000 }).toBe('drawn');
    const line = page.locator('[data-testid=scene-values] li[data-id=tank]');
    await expect.poll(() => line.getAttribute('data-alarm'), { timeout: 15_000 }).toBe('true');
    expect(await line.textContent()).toContain('pH');
    await shot(page, 'alarm-value-3d');
  });
});

describe('3D camera', () => {
  it('backs out of a tank instead of entering it when zoomed in on it', async () => {
    const page = await open(gl, `/screens/${kTank.id}?view=3d`);
    const plant = page.getByTestId('plant');
    await expect.poll(() => plant.getAttribute('data-state'), { timeout: 20_000 }).toBe('drawn');
    const canvas = page.getByTestId('scene-canvas');
    const box = (await canvas.boundingBox())!;
    const host = page.locator('.plant-host');
    const frames = Number(await host.getAttribute('data-frames'));
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 40; i++) await page.mouse.wheel(0, -400);
    await expect.poll(async () => Number(await host.getAttribute('data-frames'))).toBeGreaterThan(frames);
    expect(await host.getAttribute('data-camera-inside')).toBe('false');
    await shot(page, 'camera-zoomed-in');
  });
});

function shot(page: Page, name: string) {
  return page.screenshot({ path: join(out, `${name}.png`) });
}
