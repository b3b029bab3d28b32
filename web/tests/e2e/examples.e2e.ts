// The example screens shipped with the program, as an operator sees them at
// 1366×768: a photograph of every screen in every view for people to look at,
// and the batch-step and CCP-check strips of the packaging line.

import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Screen, ScreenLive } from '../../src/api/types';
import { Server, TempData, launchGlBrowser, requireEnv } from './harness';

const out = join(requireEnv('HALVANE_E2E_OUT'), 'examples');
const data = new TempData();
const server = new Server(data);
let browser: Browser;
const pages: Page[] = [];

const examplesDir = fileURLToPath(new URL('../../../examples/screens', import.meta.url));
const examples: Screen[] = readdirSync(examplesDir)
  .sort()
  .map((id) => JSON.parse(readFileSync(join(examplesDir, id, 'screen.json'), 'utf8')) as Screen);

async function open(path: string) {
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  pages.push(page);
  await page.goto(server.base + path);
  return page;
}

// The view is drawn once its own marks are on the page.
const kReady: Record<string, (page: Page) => Promise<void>> = {
  '2d': (p) => p.getByTestId('node').first().waitFor(),
  visual: (p) => p.getByTestId('visual-node').first().waitFor(),
  '3d': (p) => expect.poll(() => p.getByTestId('plant').getAttribute('data-state'), { timeout: 20_000 }).toBe('drawn'),
  list: (p) => p.getByTestId('unit').first().waitFor(),
};

beforeAll(async () => {
  mkdirSync(out, { recursive: true });
  for (const s of examples) data.writeScreen(s);
  await server.start();
  browser = await launchGlBrowser();
});

afterEach(async () => {
  while (pages.length) await pages.pop()!.close();
});

afterAll(async () => {
  await browser?.close();
  await server.stop();
  data.remove();
});

describe('example screens', () => {
  it('are all there', () => {
    expect(examples.map((s) => s.id).length).toBeGreaterThanOrEqual(3);
  });

  it.each(examples.flatMap((s) => Object.keys(kReady).map((view) => ({ id: s.id, view }))))(
    '$id draws in view $view',
    async ({ id, view }) => {
      const page = await open(`/screens/${id}?view=${view}`);
      await kReady[view](page);
      await page.screenshot({ path: join(out, `${id}-${view}.png`) });
    },
  );
});

describe('3D labels', () => {
  it.each(examples.map((s) => s.id))('of different units of %s never cover each other', async (id) => {
    const page = await open(`/screens/${id}?view=3d`);
    await kReady['3d'](page);
    const host = page.locator('.plant-host');
    await expect.poll(() => host.getAttribute('data-labels')).not.toBeNull();
    const labels = JSON.parse((await host.getAttribute('data-labels'))!) as { unit: string; r: number[] }[];
    // The nearest labels are always drawn.
    expect(new Set(labels.map((l) => l.unit)).size).toBeGreaterThan(0);
    const clashes: string[] = [];
    for (let i = 0; i < labels.length; i++) {
      for (let j = i + 1; j < labels.length; j++) {
        const [a, b] = [labels[i], labels[j]];
        if (a.unit === b.unit) continue;
        if (a.r[0] < b.r[2] - 1 && b.r[0] < a.r[2] - 1 && a.r[1] < b.r[3] - 1 && b.r[1] < a.r[3] - 1) clashes.push(`${a.unit} / ${b.unit}`);
      }
    }
    expect(clashes).toEqual([]);
    await page.screenshot({ path: join(out, `${id}-3d-labels.png`) });
  });
});

describe('3D frame time', () => {
  // For people reading the run (no pass mark: speed belongs to benchmarks):
  // the mean time per redraw of the largest example while the camera turns.
  it('records the frame time of the largest example screen on software rendering', async () => {
    const largest = [...examples].sort((a, b) => b.units.length - a.units.length)[0];
    const page = await open(`/screens/${largest.id}?view=3d`);
    await kReady['3d'](page);
    const canvas = page.getByTestId('scene-canvas');
    const box = (await canvas.boundingBox())!;
    const figures = await page.evaluate(
      async ({ x, y }) => {
        const host = document.querySelector('.plant-host') as HTMLElement;
        const el = host.querySelector('canvas')!;
        const frames = () => Number(host.dataset.frames);
        const nextFrame = () => new Promise((r) => requestAnimationFrame(() => r(null)));
        const start = performance.now();
        const before = frames();
        el.dispatchEvent(new PointerEvent('pointerdown', { clientX: x, clientY: y, button: 0, bubbles: true }));
        for (let i = 1; i <= 60; i++) {
          el.dispatchEvent(new PointerEvent('pointermove', { clientX: x + i * 4, clientY: y, bubbles: true }));
          await nextFrame();
        }
        el.dispatchEvent(new PointerEvent('pointerup', { clientX: x + 240, clientY: y, bubbles: true }));
        const drawn = frames() - before;
        return { screen: '', drawn, msPerFrame: (performance.now() - start) / Math.max(1, drawn) };
      },
      { x: box.x + box.width / 2, y: box.y + box.height / 2 },
    );
    figures.screen = largest.id;
    writeFileSync(join(out, '3d-frame-time.json'), JSON.stringify(figures, null, 2));
    expect(figures.drawn).toBeGreaterThan(0);
  });
});

describe('2D drawing', () => {
  it.each(examples.map((s) => s.id))('keeps the texts of every unit of %s apart and inside the unit', async (id) => {
    const page = await open(`/screens/${id}`);
    await kReady['2d'](page);
    // Values arrive with the socket; the widest texts are the live ones.
    await expect.poll(() => page.getByTestId('node-value').first().textContent(), { timeout: 10_000 }).not.toBe('—');
    const faults = await page.getByTestId('node').evaluateAll((nodes) => {
      const out: string[] = [];
      for (const node of nodes) {
        const frame = node.querySelector('[data-testid=node-frame]')!.getBoundingClientRect();
        const boxes = [...node.querySelectorAll('text')]
          .filter((t) => (t.textContent ?? '').trim() !== '')
          .map((t) => ({ text: t.textContent!.trim(), r: t.getBoundingClientRect() }));
        const id = node.getAttribute('data-id');
        for (const b of boxes) {
          if (b.r.left < frame.left - 1 || b.r.right > frame.right + 1) out.push(`${id}: "${b.text}" leaves the card`);
        }
        for (let i = 0; i < boxes.length; i++) {
          for (let j = i + 1; j < boxes.length; j++) {
            const a = boxes[i].r;
            const b = boxes[j].r;
            const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
            const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
            if (w > 0.5 && h > 0.5) out.push(`${id}: "${boxes[i].text}" overlaps "${boxes[j].text}"`);
          }
        }
      }
      return out;
    });
    expect(faults).toEqual([]);
    await page.screenshot({ path: join(out, `${id}-2d-texts.png`) });
  });

  it.each(examples.map((s) => s.id))('fits %s with its value texts at 10 px or more', async (id) => {
    const page = await open(`/screens/${id}`);
    await kReady['2d'](page);
    await page.getByTestId('fit').click();
    const px = await page.getByTestId('node-value').first().evaluate((el) => {
      const host = el.closest('[data-testid=drawing]') as HTMLElement;
      return Number(host.dataset.scale) * parseFloat(getComputedStyle(el).fontSize);
    });
    expect(px).toBeGreaterThanOrEqual(10 - 1e-6);
  });
});

describe('electrical drawing in 2.5D', () => {
  const substation = examples.find((s) => s.archetype === 'electrical')!;

  it('draws the busbars, an open breaker\'s line dead, and a feeder by its switchgear picture', async () => {
    const reply = await server.getJson<{ layout: { busbars: unknown[] } }>(`/api/screens/${substation.id}`);
    expect(reply.layout.busbars.length).toBeGreaterThan(0);
    const page = await open(`/screens/${substation.id}?view=visual`);
    await kReady.visual(page);
    expect(await page.getByTestId('visual-busbar').count()).toBe(reply.layout.busbars.length);
    for (const u of substation.units.filter((x) => x.kind === 'breaker')) {
      const into = page.locator(`[data-testid=visual-pipe][data-to="${u.id}"]`);
      if (u.status === 'open' && (await into.count()) > 0) expect(await into.first().getAttribute('data-flowing')).toBe('false');
      const href = await page.locator(`[data-testid=visual-node][data-id="${u.id}"] image`).getAttribute('href');
      expect(decodeURIComponent(href ?? ''), u.name).toContain('开关柜');
    }
    await page.screenshot({ path: join(out, `${substation.id}-visual-electrical.png`) });
  });
});

describe('trend panel', () => {
  it.each(examples.filter((s) => (s.panels.trend?.series ?? []).length > 1).map((s) => s.id))(
    'draws one Y axis per unit of the pens of %s',
    async (id) => {
      const screen = examples.find((s) => s.id === id)!;
      const units = new Map(screen.units.flatMap((u) => u.points ?? []).map((p) => [p.id, (p.unit ?? '').trim()]));
      const want = new Set(screen.panels.trend!.series.slice(0, 4).map((p) => units.get(p) ?? '')).size;
      const page = await open(`/screens/${id}?view=list`);
      const canvas = page.getByTestId('trend-canvas');
      await canvas.waitFor();
      expect(Number(await canvas.getAttribute('data-axes'))).toBe(want);
      expect(want).toBeGreaterThan(1);
    },
  );
});

describe('batch steps and CCP checks', () => {
  const packaging = examples.find((s) => (s.panels.batch_steps ?? []).length > 0 && (s.panels.ccp_checks ?? []).length > 0)!;

  it('the packaging line draws its steps in order with their looks and durations', async () => {
    expect(packaging, 'an example screen with batch steps and CCP checks').toBeTruthy();
    const page = await open(`/screens/${packaging.id}?view=list`);
    const steps = page.getByTestId('batch-step');
    await expect.poll(() => steps.count()).toBe(packaging.panels.batch_steps!.length);
    const looks = await steps.evaluateAll((els) => els.map((e) => e.getAttribute('data-look')));
    expect(looks).toEqual(
      packaging.panels.batch_steps!.map((s) => (s.status === 'done' || s.status === 'active' ? s.status : 'pending')),
    );
    for (const [i, s] of packaging.panels.batch_steps!.entries()) {
      const text = await steps.nth(i).textContent();
      expect(text).toContain(s.name);
      if (s.duration) expect(text).toContain(s.duration);
    }
    await page.getByTestId('batch-strip').screenshot({ path: join(out, `${packaging.id}-batch-strip.png`) });
  });

  it('each check shows code, label and limit, and its verdict follows the live value of its point', async () => {
    const page = await open(`/screens/${packaging.id}?view=list`);
    const checks = page.getByTestId('ccp-check');
    const want = packaging.panels.ccp_checks!;
    await expect.poll(() => checks.count()).toBe(want.length);
    const snapshot = await server.getJson<ScreenLive>(`/api/screens/${packaging.id}/live`);
    for (const [i, c] of want.entries()) {
      const row = checks.nth(i);
      const text = await row.textContent();
      expect(text).toContain(c.code);
      expect(text).toContain(c.label);
      expect(text).toContain(c.limit);
      const lp = c.ref ? snapshot.points[c.ref] : undefined;
      if (lp && lp.quality === 'good') {
        // A sampled check shows a figure, never the not-sampled word.
        await expect.poll(() => row.getByTestId('ccp-value').textContent(), { timeout: 10_000 }).not.toBe('未采样');
        expect(await row.getAttribute('data-passed')).toBe(String(!lp.alarm));
      }
    }
    await page.getByTestId('ccp-strip').screenshot({ path: join(out, `${packaging.id}-ccp-strip.png`) });
  });
});
