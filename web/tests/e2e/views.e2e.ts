// The 2.5D and 3D views in a real browser against the real program: both draw
// a seeded screen without console errors, live values reach them without a
// rebuild, the 3D view falls back to the 2.5D view without WebGL, an empty
// screen draws its empty state, and the snapshot tool photographs view=3d.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { Server, TempData, launchBrowser, launchGlBrowser, requireEnv } from './harness';
import { kProcess } from './screens';

const out = requireEnv('HALVANE_E2E_OUT');
const data = new TempData();
const server = new Server(data);
let plain: Browser;
let gl: Browser;
const pages: Page[] = [];

const kEmpty = {
  schema: 'halvane/screen-v1',
  id: 'empty',
  title: '空画面',
  subtitle: '',
  archetype: 'process',
  zones: [],
  units: [],
  panels: { kpis: [] },
};

// A tester whose stored verdict is "ng", so its lamp is red in every view.
const kGate = {
  schema: 'halvane/screen-v1',
  id: 'gate',
  title: '终检',
  subtitle: '',
  archetype: 'assembly',
  zones: [{ id: 'qa', name: '检测段' }],
  units: [
    { id: 'tester', name: '终检台', kind: 'tester', zone: 'qa', status: 'run', verdict: 'ng', points: [] },
    { id: 'belt', name: '出料输送', kind: 'conveyor', zone: 'qa', status: 'run', points: [] },
  ],
  links: [{ from: 'tester', to: 'belt', medium: 'material' }],
  panels: { kpis: [], default_selected_unit: 'belt' },
};

// A page that records every console error and uncaught exception.
async function openPage(browser: Browser, path: string, opts: { noWebgl?: boolean } = {}) {
  const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  pages.push(page);
  const errors: string[] = [];
  page.on('console', (m) => {
    // WebGL reports a refused texture upload as a warning.
    if (m.type() === 'warning' && /WebGL|GL_INVALID/.test(m.text())) errors.push(`${m.text()} ${m.location().url}`);
    if (m.type() === 'error') errors.push(`${m.text()} ${m.location().url}`);
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('response', (r) => {
    if (r.status() >= 400) errors.push(`${r.status()} ${r.url()}`);
  });
  if (opts.noWebgl) {
    await page.addInitScript(() => {
      const original = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, kind: string, ...rest: unknown[]) {
        if (kind === 'webgl' || kind === 'webgl2' || kind === 'experimental-webgl') return null;
        return (original as (...a: unknown[]) => unknown).call(this, kind, ...rest);
      } as typeof original;
    });
  }
  await page.goto(server.base + path);
  return { page, errors };
}

const shot = (page: Page, name: string) => page.screenshot({ path: join(out, `${name}.png`) });
const messages = async (page: Page) => Number(await page.getByTestId('live-stamp').getAttribute('data-messages'));

async function mcpSnapshot(id: string, view: string) {
  const res = await fetch(`${server.base}/mcp`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      jsonrpc: '2.0',
      id: 1,
      method: 'tools/call',
      params: { name: 'quarn_snapshot', arguments: { id, view, width: 1280, height: 720 } },
    }),
  });
  expect(res.status).toBe(200);
  const reply = (await res.json()) as { result: { isError: boolean; content: { type: string; mimeType?: string; data?: string; text?: string }[] } };
  expect(reply.result.isError, JSON.stringify(reply.result.content[0])).toBe(false);
  const image = reply.result.content.find((c) => c.type === 'image')!;
  expect(image.mimeType).toBe('image/png');
  return Buffer.from(image.data!, 'base64');
}

beforeAll(async () => {
  mkdirSync(out, { recursive: true });
  data.writeScreen(kProcess);
  data.writeScreen(kEmpty);
  data.writeScreen(kGate);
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

describe('2.5D view', () => {
  it('draws every unit with its picture, value tags and lamps, and takes live values without a rebuild', async () => {
    const { page, errors } = await openPage(plain, `/screens/${kProcess.id}?view=visual`);
    await expect.poll(() => page.getByTestId('visual-node').count()).toBe(kProcess.units.length);
    expect(await page.locator('[data-testid=visual] svg image').count()).toBeGreaterThan(0);
    expect(await page.getByTestId('visual-pipe').count()).toBe(kProcess.links.length);
    // The standby pump is stopped: its pipe shows no flow, the running ones do.
    const flows = await page.getByTestId('visual-pipe').evaluateAll((els) => els.map((e) => e.getAttribute('data-flowing')));
    expect(flows).toContain('true');
    expect(flows).toContain('false');
    expect(await page.getByTestId('flow-layer').getAttribute('data-moving')).toBe('true');
    // The whole stage fits the 1920×1080 window.
    const box = (await page.getByTestId('visual').boundingBox())!;
    const stage = (await page.getByTestId('visual-stage').locator('g').first().boundingBox())!;
    expect(stage.width).toBeLessThanOrEqual(box.width + 1);
    expect(stage.height).toBeLessThanOrEqual(box.height + 1);

    await page.getByTestId('visual-node').first().evaluate((el) => ((el as unknown as { mark: number }).mark = 1));
    const before = await messages(page);
    await expect.poll(() => messages(page), { timeout: 15_000 }).toBeGreaterThan(before);
    expect(await page.getByTestId('visual-node').first().evaluate((el) => (el as unknown as { mark?: number }).mark)).toBe(1);
    await shot(page, 'view-visual');
    expect(errors).toEqual([]);
  });

  it('lights the red lamp for a verdict "ng" and selects default_selected_unit', async () => {
    const { page, errors } = await openPage(plain, `/screens/${kGate.id}?view=visual`);
    await expect.poll(() => page.getByTestId('visual-node').count()).toBe(2);
    expect(await page.locator('[data-testid=visual-node][data-id=tester]').getAttribute('data-lamp')).toBe('ng');
    expect(await page.locator('[data-testid=visual-node][data-id=belt]').getAttribute('class')).toContain('selected');
    expect(errors).toEqual([]);
  });
});

describe('3D view', () => {
  it('builds the scene once on a WebGL canvas and applies live values to it', async () => {
    const { page, errors } = await openPage(gl, `/screens/${kProcess.id}?view=3d`);
    const plant = page.getByTestId('plant');
    await expect.poll(() => plant.getAttribute('data-state'), { timeout: 20_000 }).toBe('drawn');
    expect(await page.getByTestId('scene-canvas').count()).toBe(1);
    expect(await page.getByTestId('view-notice').count()).toBe(0);
    const updates = Number(await plant.getAttribute('data-updates'));
    await expect.poll(async () => Number(await plant.getAttribute('data-updates')), { timeout: 15_000 }).toBeGreaterThan(updates);
    expect(await plant.getAttribute('data-builds')).toBe('1');
    expect(Number(await page.locator('.plant-host').getAttribute('data-frames'))).toBeGreaterThan(0);
    // Something was drawn: the canvas is not one flat colour.
    const colours = await page.getByTestId('scene-canvas').evaluate((c) => {
      const canvas = c as HTMLCanvasElement;
      const copy = document.createElement('canvas');
      copy.width = 64;
      copy.height = 36;
      const ctx = copy.getContext('2d')!;
      ctx.drawImage(canvas, 0, 0, 64, 36);
      const px = ctx.getImageData(0, 0, 64, 36).data;
      const seen = new Set<number>();
      for (let i = 0; i < px.length; i += 4) seen.add((px[i] << 16) | (px[i + 1] << 8) | px[i + 2]);
      return seen.size;
    });
    expect(colours).toBeGreaterThan(4);
    await shot(page, 'view-3d');
    expect(errors).toEqual([]);
  });

  it('falls back to the 2.5D view with a notice when the browser has no WebGL', async () => {
    const { page, errors } = await openPage(plain, `/screens/${kProcess.id}?view=3d`, { noWebgl: true });
    await page.getByTestId('view-notice').waitFor();
    expect(await page.getByTestId('view-notice').textContent()).toContain('WebGL');
    await expect.poll(() => page.getByTestId('visual-node').count()).toBe(kProcess.units.length);
    expect(await page.getByTestId('plant').count()).toBe(0);
    await shot(page, 'view-3d-fallback');
    expect(errors).toEqual([]);
  });
});

describe('empty screen', () => {
  it.each([
    { view: 'visual', browser: () => plain },
    { view: '3d', browser: () => gl },
  ])('view=$view draws the empty state', async ({ view, browser }) => {
    const { page, errors } = await openPage(browser(), `/screens/${kEmpty.id}?view=${view}`);
    await page.getByTestId('view-empty').waitFor();
    if (view === '3d') await expect.poll(() => page.getByTestId('plant').getAttribute('data-state'), { timeout: 20_000 }).toBe('drawn');
    await shot(page, `view-${view}-empty`);
    expect(errors).toEqual([]);
  });
});

describe('snapshot tool', () => {
  it.each([kProcess.id, kEmpty.id])('returns a PNG of view=3d for screen %s', async (id) => {
    const png = await mcpSnapshot(id, '3d');
    writeFileSync(join(out, `snapshot-3d-${id}.png`), png);
    expect(png.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
    expect(png.readUInt32BE(16)).toBe(1280);
    expect(png.readUInt32BE(20)).toBe(720);
  });
});
