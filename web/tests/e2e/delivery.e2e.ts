// How the console reaches the browser: compressed scripts and style sheets,
// hashed bundle names cached for good and the page never, an icon the page
// names, and the first page's scripts kept small by fetching the other pages,
// the chart library and three.js only when they are opened.

import { mkdirSync, writeFileSync } from 'node:fs';
import { get, type IncomingHttpHeaders } from 'node:http';
import { join } from 'node:path';
import type { Browser, Page, Response } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Server, TempData, launchBrowser, launchGlBrowser, requireEnv } from './harness';
import { kLine, kOverview } from './screens';

const out = requireEnv('HALVANE_E2E_OUT');
const data = new TempData();
const server = new Server(data);
let browser: Browser;
let glBrowser: Browser;

// JavaScript the first page may transfer, compressed.
const kFirstPageScriptBytes = 400 * 1024;

interface Seen {
  url: string;
  status: number;
  headers: Record<string, string>;
  bodyBytes: number;
}

// Opens `path` in a fresh page and records every response with the bytes that
// crossed the wire for its body.
async function visit(path: string, ready: (page: Page) => Promise<void>, on: () => Browser = () => browser) {
  const page = await on().newPage({ viewport: { width: 1366, height: 768 } });
  const pending: Promise<Seen>[] = [];
  page.on('response', (r: Response) => {
    pending.push(
      (async () => ({
        url: r.url(),
        status: r.status(),
        headers: await r.allHeaders(),
        bodyBytes: (await r.request().sizes()).responseBodySize,
      }))(),
    );
  });
  await page.goto(server.base + path);
  await ready(page);
  await page.waitForLoadState('networkidle');
  const seen = await Promise.all(pending);
  return { page, seen };
}

// The bytes on the wire, undecoded.
function rawGet(path: string, acceptEncoding: string) {
  return new Promise<{ status: number; headers: IncomingHttpHeaders; bytes: number }>((resolve, reject) => {
    const req = get(server.base + path, { headers: { 'Accept-Encoding': acceptEncoding } }, (res) => {
      let bytes = 0;
      res.on('data', (chunk: Buffer) => (bytes += chunk.length));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, headers: res.headers, bytes }));
    });
    req.on('error', reject);
  });
}

const isScript = (s: Seen) => new URL(s.url).pathname.endsWith('.js');
const isStyle = (s: Seen) => new URL(s.url).pathname.endsWith('.css');
const hashedAsset = (s: Seen) => /^\/assets\/[^/]+-[A-Za-z0-9_-]{8}\.(js|css)$/.test(new URL(s.url).pathname);

beforeAll(async () => {
  mkdirSync(out, { recursive: true });
  data.writeScreen(kOverview);
  data.writeScreen(kLine);
  await server.start();
  browser = await launchBrowser();
  glBrowser = await launchGlBrowser();
});

afterAll(async () => {
  await browser?.close();
  await glBrowser?.close();
  await server.stop();
  data.remove();
});

describe('delivery', () => {
  it('sends the screen list compressed, hashed files cacheable for good and the page uncached', async () => {
    let listShownMs = 0;
    const { page, seen } = await visit('/', async (p) => {
      await p.getByTestId('screen-card').first().waitFor();
      listShownMs = await p.evaluate(() => performance.now());
    });
    expect(seen.filter((s) => s.status >= 400).map((s) => `${s.status} ${s.url}`)).toEqual([]);

    const doc = seen.find((s) => new URL(s.url).pathname === '/')!;
    expect(doc.headers['cache-control']).toContain('no-cache');

    const bundles = seen.filter((s) => isScript(s) || isStyle(s));
    expect(bundles.length).toBeGreaterThan(0);
    for (const s of bundles) {
      expect(['br', 'gzip'], s.url).toContain(s.headers['content-encoding']);
      expect(s.headers['vary'], s.url).toBe('Accept-Encoding');
      if (hashedAsset(s)) expect(s.headers['cache-control'], s.url).toMatch(/max-age=31536000.*immutable/);
    }

    // Neither the chart library nor three.js comes with the first page.
    const scripts = seen.filter(isScript);
    expect(scripts.map((s) => s.url).join('\n')).not.toMatch(/three-global|quarn3d|\/chart-/);
    const scriptBytes = scripts.reduce((n, s) => n + s.bodyBytes, 0);
    expect(scriptBytes).toBeLessThanOrEqual(kFirstPageScriptBytes);

    // The page names its icon, and the icon is there.
    const icon = await page.locator('link[rel=icon]').getAttribute('href');
    expect(icon).toBeTruthy();
    const res = await fetch(server.base + icon);
    expect(res.status).toBe(200);
    expect(res.headers.get('content-type')).toBe('image/svg+xml');

    // For people reading the run: what the first page cost on loopback.
    const paint = await page.evaluate(() => {
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      const nav = performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming;
      return { firstContentfulPaintMs: fcp?.startTime ?? null, loadEventMs: nav.loadEventEnd };
    });
    writeFileSync(
      join(out, 'delivery-first-page.json'),
      JSON.stringify({ scriptBytesCompressed: scriptBytes, scripts: scripts.map((s) => [s.url, s.bodyBytes]), listShownMs, ...paint }, null, 2),
    );
    await page.close();
  });

  // The 3D view's two scripts, as the view fetched them.
  const vendor = { three: '', scene: '' };

  it('fetches the 3D scripts under hashed names, compressed and cacheable for good', async () => {
    const { page, seen } = await visit(
      `/screens/${kLine.id}?view=3d`,
      (p) => p.getByTestId('scene-canvas').waitFor({ timeout: 20_000 }),
      () => glBrowser,
    );
    const path = (s: Seen) => new URL(s.url).pathname;
    const three = seen.find((s) => path(s).includes('three-global'));
    const scene = seen.find((s) => path(s).includes('quarn3d'));
    expect(three, 'three.js script').toBeDefined();
    expect(scene, 'scene script').toBeDefined();
    for (const s of [three!, scene!]) {
      expect(s.status, s.url).toBe(200);
      expect(hashedAsset(s), s.url).toBe(true);
      expect(['br', 'gzip'], s.url).toContain(s.headers['content-encoding']);
      expect(s.headers['cache-control'], s.url).toMatch(/max-age=31536000.*immutable/);
    }
    vendor.three = path(three!);
    vendor.scene = path(scene!);
    await page.close();
  });

  it.each(['br', 'gzip'])('sends the 3D library as %s to a browser that takes it', async (coding) => {
    expect(vendor.three).not.toBe('');
    const { status, headers, bytes } = await rawGet(vendor.three, coding);
    expect(status).toBe(200);
    expect(headers['content-encoding']).toBe(coding);
    expect(headers['content-type']).toBe('text/javascript');
    expect(bytes).toBeLessThan(300 * 1024);
    const plain = await rawGet(vendor.three, 'identity');
    expect(plain.headers['content-encoding']).toBeUndefined();
    expect(plain.bytes).toBeGreaterThan(bytes * 2);
  });
});
