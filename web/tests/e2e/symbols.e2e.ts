// Every symbol picture the index names and the ten equipment pictures, loaded
// as images from the real program by a real browser. The screenshot is the
// drawing sheet for a person to look over.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Server, TempData, launchBrowser, requireEnv } from './harness';

const out = requireEnv('HALVANE_E2E_OUT');
const data = new TempData();
const server = new Server(data);
let browser: Browser;

const kEquipmentKinds = [
  'cnc', 'conveyor', 'filter', 'press', 'pump', 'robot', 'station', 'tank', 'tester', 'valve',
];

interface SymbolList {
  count: number;
  items: { id: string; name: string }[];
}

beforeAll(async () => {
  mkdirSync(out, { recursive: true });
  await server.start();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server.stop();
  data.remove();
});

describe('symbol pictures', () => {
  it('loads every listed symbol and every equipment picture with a width', async () => {
    const list = await server.getJson<SymbolList>('/api/symbols');
    expect(list.count).toBe(75);
    const urls = [
      ...list.items.map((item) => '/assets/symbols/' + encodeURIComponent(item.id)),
      ...kEquipmentKinds.map((kind) => `/assets/equipment/${kind}.png`),
    ];
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    // An empty page of the program's own origin, so the images come from it.
    await page.goto(server.base + '/assets/symbols/index.json');
    await page.setContent(
      '<body style="margin:8px;background:#fff;display:flex;flex-wrap:wrap;gap:8px">' +
        urls.map((u) => `<img src="${server.base}${u}" width="96" height="96">`).join('') +
        '</body>',
    );
    const sizes = await page.evaluate(async () => {
      const images = [...document.images];
      await Promise.all(
        images.map((img) => (img.complete ? Promise.resolve() : new Promise((r) => {
          img.onload = r;
          img.onerror = r;
        }))),
      );
      return images.map((img) => ({ src: img.src, width: img.naturalWidth }));
    });
    expect(sizes).toHaveLength(85);
    expect(sizes.filter((s) => s.width === 0)).toEqual([]);
    await page.screenshot({ path: join(out, 'symbols.png'), fullPage: true });
    await page.close();
  });
});
