// The process drawing and the screen delete, in a real browser against the
// real program: every unit at its layout position, live values that change
// without rebuilding the stage, and a delete whose check names the child
// screen and whose clean-up drops the child's back link.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Rect, Screen, ScreenReply } from '../../src/api/types';
import { Server, TempData, launchBrowser, requireEnv } from './harness';
import { kLine, kOverview, kProcess } from './screens';

const out = requireEnv('HALVANE_E2E_OUT');
const data = new TempData();
const server = new Server(data);
let browser: Browser;
let page: Page;

const shot = (name: string) => page.screenshot({ path: join(out, `${name}.png`), fullPage: true });
const messages = async () => Number(await page.getByTestId('live-stamp').getAttribute('data-messages'));

beforeAll(async () => {
  mkdirSync(out, { recursive: true });
  data.writeScreen(kOverview);
  data.writeScreen(kLine);
  data.writeScreen(kProcess);
  await server.start();
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
});

afterAll(async () => {
  await browser?.close();
  await server.stop();
  data.remove();
});

describe('process drawing', () => {
  it('draws every unit of the screen at its layout position, with its symbol or a neutral shape', async () => {
    const reply = await server.getJson<ScreenReply>(`/api/screens/${kProcess.id}`);
    expect(reply.layout.nodes.map((n) => n.id).sort()).toEqual(kProcess.units.map((u) => u.id).sort());
    await page.goto(`${server.base}/screens/${kProcess.id}`);
    await expect.poll(() => page.getByTestId('node').count()).toBe(kProcess.units.length);

    const drawn = await page.evaluate(() => {
      const host = document.querySelector('[data-testid=drawing]') as HTMLElement;
      const svg = host.querySelector('svg')!.getBoundingClientRect();
      const view = { scale: Number(host.dataset.scale), tx: Number(host.dataset.tx), ty: Number(host.dataset.ty) };
      const boxes: Record<string, { x: number; y: number; w: number; h: number }> = {};
      for (const g of document.querySelectorAll<SVGGElement>('[data-testid=node]')) {
        const r = g.querySelector('[data-testid=node-frame]')!.getBoundingClientRect();
        boxes[g.dataset.id!] = { x: r.left - svg.left, y: r.top - svg.top, w: r.width, h: r.height };
      }
      return { view, boxes };
    });
    // The whole stage fits the viewport.
    const host = await page.getByTestId('drawing').boundingBox();
    expect(reply.layout.stage.width * drawn.view.scale).toBeLessThanOrEqual(host!.width + 0.5);
    expect(reply.layout.stage.height * drawn.view.scale).toBeLessThanOrEqual(host!.height + 0.5);
    const expected = (r: Rect) => ({
      x: r.x * drawn.view.scale + drawn.view.tx,
      y: r.y * drawn.view.scale + drawn.view.ty,
      w: r.w * drawn.view.scale,
      h: r.h * drawn.view.scale,
    });
    for (const n of reply.layout.nodes) {
      const got = drawn.boxes[n.unit.id];
      const want = expected(n.rect);
      for (const k of ['x', 'y', 'w', 'h'] as const) expect(Math.abs(got[k] - want[k]), `${n.id}.${k}`).toBeLessThan(1.5);
    }
    // One drawn polyline per routed edge, the bidirectional one with both heads.
    const edges = await page.locator('[data-testid=edge] polyline').evaluateAll((els) =>
      els.map((e) => ({ start: e.getAttribute('marker-start'), end: e.getAttribute('marker-end') })),
    );
    expect(edges).toHaveLength(reply.layout.edges.length);
    reply.layout.edges.forEach((e, i) => {
      expect(edges[i].end).toBeTruthy();
      expect(Boolean(edges[i].start)).toBe(e.bidirectional);
    });
    expect(await page.getByTestId('group-box').locator('text').textContent()).toBe('原水泵组');
    expect(await page.getByTestId('terminal').count()).toBe(reply.layout.terminals.length);
    const titles = await page.getByTestId('node-title').allTextContents();
    expect(titles).toContain('原水泵B · P-101B');
    const images = await page.locator('[data-testid=node] image').count();
    const withPicture = Object.values(reply.symbols).filter((s) => s.source !== 'none' && s.url).length;
    expect(images).toBe(withPicture);
    await shot('drawing-water');
  });

  it('changes live values across ten frames without creating a node or edge element again', async () => {
    await expect.poll(messages).toBeGreaterThanOrEqual(1);
    await page.evaluate(() => {
      const stage = document.querySelector('[data-testid=stage]')!;
      const w = window as unknown as { created: string[]; texts: number; classes: number; nodes: Element[] };
      w.created = [];
      w.texts = 0;
      w.classes = 0;
      w.nodes = [...stage.querySelectorAll('[data-testid=node], [data-testid=edge]')];
      new MutationObserver((list) => {
        for (const m of list) {
          if (m.type === 'attributes') w.classes += 1;
          else if (m.type === 'characterData') w.texts += 1;
          for (const n of m.addedNodes) {
            if (n.nodeType === Node.ELEMENT_NODE) w.created.push((n as Element).tagName);
            else w.texts += 1;
          }
        }
      }).observe(stage, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['class'] });
    });
    const before = await messages();
    const firstValues = await page.getByTestId('node-value').allTextContents();
    await expect.poll(messages, { timeout: 30_000 }).toBeGreaterThanOrEqual(before + 10);
    const result = await page.evaluate(() => {
      const w = window as unknown as { created: string[]; texts: number; nodes: Element[] };
      return { created: w.created, texts: w.texts, stillThere: w.nodes.every((n) => n.isConnected) };
    });
    expect(result.created).toEqual([]);
    expect(result.stillThere).toBe(true);
    expect(result.texts).toBeGreaterThan(0);
    expect(await page.getByTestId('node-value').allTextContents()).not.toEqual(firstValues);
  });

  it('pans and zooms with the mouse and fits again on request', async () => {
    const host = page.getByTestId('drawing');
    const scale = async () => Number(await host.getAttribute('data-scale'));
    const fitted = await scale();
    const box = (await host.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -300);
    await expect.poll(scale).toBeGreaterThan(fitted);
    await page.getByTestId('fit').click();
    await expect.poll(scale).toBeCloseTo(fitted, 5);
  });
});

describe('screen delete', () => {
  it('names the child screen in the check, and with clean-up removes the screen and the back link', async () => {
    await page.goto(server.base + '/');
    await expect.poll(() => page.getByTestId('screen-card').count()).toBe(3);
    await page.locator(`[data-testid=card-delete][data-id=${kOverview.id}]`).click();
    const dialog = page.getByTestId('delete-dialog');
    await dialog.getByTestId('ref-child').first().waitFor();
    expect(await dialog.getByTestId('ref-child').getAttribute('data-id')).toBe(kLine.id);
    expect(await dialog.textContent()).toContain('一号灌装线');
    await shot('delete-check');
    await dialog.getByTestId('delete-cleanup').check();
    await dialog.getByTestId('delete-confirm').click();
    await dialog.getByTestId('delete-result').waitFor();
    expect(await dialog.getByTestId('delete-backup').textContent()).toMatch(/备份/);
    await shot('delete-result');
    await dialog.getByTestId('delete-close').click();

    await expect.poll(() => page.getByTestId('screen-card').count()).toBe(2);
    expect(await page.locator(`[data-testid=screen-card][data-id=${kOverview.id}]`).count()).toBe(0);
    const line = await server.getJson<ScreenReply>(`/api/screens/${kLine.id}`);
    expect((line.screen as Screen).parent_screen_id).toBeUndefined();
    await page.goto(`${server.base}/screens/${kLine.id}`);
    await page.getByTestId('screen-title').waitFor();
    expect(await page.getByTestId('back').count()).toBe(0);
  });

  it('deletes from the screen page and shows the error text of a screen that is gone', async () => {
    await page.goto(`${server.base}/screens/${kLine.id}`);
    await page.getByTestId('delete-screen').click();
    const dialog = page.getByTestId('delete-dialog');
    // The check has loaded when the delete can be confirmed.
    await expect.poll(() => dialog.getByTestId('delete-confirm').isEnabled()).toBe(true);
    // Removed behind the page's back: the delete answers 404 with its own text.
    const res = await fetch(`${server.base}/api/screens/${kLine.id}`, { method: 'DELETE' });
    expect(res.status).toBe(200);
    await dialog.getByTestId('delete-confirm').click();
    await expect.poll(() => dialog.getByTestId('delete-error').textContent()).toBe(`找不到画面：${kLine.id}`);
  });
});
