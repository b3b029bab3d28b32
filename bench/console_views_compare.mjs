#!/usr/bin/env node
// The console's screen views in Debian's chromium with software GL
// (SwiftShader), against a real halvane-bin on loopback: a 500-unit screen
// opened as view=2d, view=visual and view=3d in the same run. Reported per
// view: time to first draw (from navigation start until the view has drawn
// every unit) and frame times while live records arrive at the collection
// tick; then the ratios against view=2d (goals: 3D within 4x, visual within
// 2x), and the snapshot tool's time for view=3d against view=2d.
//
// Usage: node bench/console_views_compare.mjs [build dir]
//   (halvane-bin of that tree, default build/; web/node_modules installed)
//   VIEWS_RUNS     page loads per view (3; the median is reported)
//   VIEWS_WINDOW   seconds of frames measured per load (6)
//   CHROMIUM       the browser (default /usr/bin/chromium)

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(join(root, 'web', 'package.json'))('playwright-core');
const build = resolve(process.argv[2] ?? join(root, 'build'));
const bin = join(build, 'bin', 'halvane-bin');
const runs = Number(process.env.VIEWS_RUNS ?? 3);
const windowSeconds = Number(process.env.VIEWS_WINDOW ?? 6);
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const kUnits = 500;
const kKinds = ['tank', 'pump', 'conveyor', 'cabinet', 'cnc', 'filter', 'robot', 'valve', 'tester', 'silo'];

// Ten zones of fifty units, each with two points, linked in a chain per zone.
function bigScreen() {
  const zones = Array.from({ length: 10 }, (_, z) => ({ id: `z${z}`, name: `区域${z + 1}` }));
  const units = [];
  const links = [];
  for (let i = 0; i < kUnits; i++) {
    const z = Math.floor(i / 50);
    units.push({
      id: `u${i}`,
      name: `设备${i}`,
      kind: kKinds[i % kKinds.length],
      code: `E-${i}`,
      zone: `z${z}`,
      status: i % 7 === 0 ? 'stop' : 'run',
      verdict: i % 50 === 13 ? 'ng' : 'ok',
      points: [
        { id: `p${i}a`, label: '温度', value: 20 + (i % 30), unit: '°C' },
        { id: `p${i}b`, label: '压力', value: 0.1 * (i % 9), unit: 'MPa' },
      ],
    });
    if (i % 50 !== 0) links.push({ from: `u${i - 1}`, to: `u${i}`, medium: 'water' });
  }
  return { schema: 'halvane/screen-v1', id: 'big', title: '五百台设备', archetype: 'process', zones, units, links, panels: { kpis: [] } };
}

function startServer(dataDir, tmp) {
  return new Promise((resolveStart, reject) => {
    const child = spawn(bin, ['--data-dir', dataDir, '--listen', '127.0.0.1:0'], {
      env: { PATH: process.env.PATH, HOME: tmp, TMPDIR: tmp, NO_COLOR: '1', QUARN_DATA_ROOT: join(tmp, 'root') },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let err = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (c) => {
      err += c;
      const m = /已启动（模式 console）：http:\/\/127\.0\.0\.1:(\d+)/.exec(err);
      if (m) resolveStart({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`halvane-bin exited (${code}):\n${err}`)));
  });
}

// What "drawn" means per view: every unit is on the page (2D, 2.5D) or the
// scene has rendered a frame (3D).
const kDrawn = {
  '2d': `document.querySelectorAll('[data-testid=node]').length >= ${kUnits}`,
  visual: `document.querySelectorAll('[data-testid=visual-node]').length >= ${kUnits}`,
  '3d': `(() => { const p = document.querySelector('[data-testid=plant]'); const h = document.querySelector('.plant-host'); return p && p.dataset.state === 'drawn' && h && Number(h.dataset.frames) > 0; })()`,
};

async function loadOnce(browser, base, view) {
  const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  try {
    await page.goto(`${base}/screens/big?view=${view}`, { waitUntil: 'commit' });
    await page.waitForFunction(kDrawn[view], undefined, { polling: 'raf', timeout: 120_000 });
    if (view === '3d' && (await page.getByTestId('view-notice').count()) > 0) throw new Error('view=3d fell back: no WebGL');
    const firstDraw = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now()))));
    // Frames while live records arrive; the live stamp counts them.
    const frames = await page.evaluate(
      (seconds) =>
        new Promise((r) => {
          const stamp = document.querySelector('[data-testid=live-stamp]');
          const m0 = Number(stamp?.getAttribute('data-messages') ?? 0);
          const deltas = [];
          let last = performance.now();
          const end = last + seconds * 1000;
          const step = (t) => {
            deltas.push(t - last);
            last = t;
            if (t < end) requestAnimationFrame(step);
            else r({ deltas, messages: Number(stamp?.getAttribute('data-messages') ?? 0) - m0 });
          };
          requestAnimationFrame(step);
        }),
      windowSeconds,
    );
    const sorted = [...frames.deltas].sort((a, b) => a - b);
    const mean = frames.deltas.reduce((a, b) => a + b, 0) / frames.deltas.length;
    return { firstDraw, mean, p99: sorted[Math.floor(sorted.length * 0.99)], max: sorted[sorted.length - 1], messages: frames.messages };
  } finally {
    await page.close();
  }
}

async function snapshotTime(base, view) {
  const body = JSON.stringify({
    jsonrpc: '2.0',
    id: 1,
    method: 'tools/call',
    params: { name: 'quarn_snapshot', arguments: { id: 'big', view, width: 1920, height: 1080 } },
  });
  const t0 = performance.now();
  const res = await fetch(`${base}/mcp`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
  const reply = await res.json();
  const ms = performance.now() - t0;
  if (reply.result?.isError) throw new Error(`snapshot ${view}: ${JSON.stringify(reply.result.content[0])}`);
  return ms;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(1).padStart(8);

const tmp = mkdtempSync(join(tmpdir(), 'views-bench-'));
let server;
let browser;
try {
  const dataDir = join(tmp, 'data');
  const screenDir = join(dataDir, 'project', 'screens', 'big');
  mkdirSync(screenDir, { recursive: true });
  writeFileSync(join(screenDir, 'screen.json'), JSON.stringify(bigScreen()));
  server = await startServer(dataDir, tmp);
  const base = `http://127.0.0.1:${server.port}`;
  browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
  });
  await loadOnce(browser, base, '2d'); // warms the server's layout cache and the browser's
  const results = {};
  for (const view of ['2d', 'visual', '3d']) {
    const loads = [];
    for (let i = 0; i < runs; i++) loads.push(await loadOnce(browser, base, view));
    results[view] = {
      firstDraw: median(loads.map((l) => l.firstDraw)),
      mean: median(loads.map((l) => l.mean)),
      p99: median(loads.map((l) => l.p99)),
      max: median(loads.map((l) => l.max)),
      messages: median(loads.map((l) => l.messages)),
    };
  }
  console.log(`${kUnits} units, ${runs} loads per view (medians), ${windowSeconds} s of frames per load`);
  console.log('view      first draw ms  frame mean ms  frame p99 ms  frame max ms  live records');
  for (const [view, r] of Object.entries(results)) {
    console.log(`${view.padEnd(8)}${fmt(r.firstDraw)}       ${fmt(r.mean)}       ${fmt(r.p99)}      ${fmt(r.max)}      ${r.messages}`);
  }
  for (const [view, goal] of [['visual', 2], ['3d', 4]]) {
    const a = results[view], b = results['2d'];
    console.log(
      `${view} / 2d: first draw ${(a.firstDraw / b.firstDraw).toFixed(2)}x, frame mean ${(a.mean / b.mean).toFixed(2)}x, ` +
        `frame p99 ${(a.p99 / b.p99).toFixed(2)}x (goal ${goal}x or less)`,
    );
  }
  const snaps = { '2d': [], '3d': [] };
  for (let i = 0; i < runs; i++) for (const view of ['2d', '3d']) snaps[view].push(await snapshotTime(base, view));
  const s2 = median(snaps['2d']), s3 = median(snaps['3d']);
  console.log(`snapshot tool: view=2d ${s2.toFixed(0)} ms, view=3d ${s3.toFixed(0)} ms, ratio ${(s3 / s2).toFixed(2)}x`);
} finally {
  await browser?.close();
  server?.child.kill('SIGTERM');
  await new Promise((r) => setTimeout(r, 300));
  rmSync(tmp, { recursive: true, force: true });
}
