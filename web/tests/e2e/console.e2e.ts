// The built console served by the real program, in a real browser: the screen
// list, a live screen page, drill-down and back, and a server restart.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { ScreenLive } from '../../src/api/types';
import { badgeView, kNoStatus } from '../../src/rules/units';
import { Server, TempData, launchBrowser, requireEnv } from './harness';
import { kLine, kOverview } from './screens';

const out = requireEnv('HALVANE_E2E_OUT');
const data = new TempData();
const server = new Server(data);
let browser: Browser;
let page: Page;

const shot = (name: string) => page.screenshot({ path: join(out, `${name}.png`), fullPage: true });

// The collection loop fills the snapshot of the screen; a snapshot that stays
// without points is a fault of the server, not a reason to skip.
const livePoints = async () =>
  Object.keys((await server.getJson<ScreenLive>(`/api/screens/${kLine.id}/live`)).points).length;

const messages = async () => Number(await page.getByTestId('live-stamp').getAttribute('data-messages'));
const pointValues = () => page.getByTestId('point-value').allTextContents();

beforeAll(async () => {
  mkdirSync(out, { recursive: true });
  data.writeScreen(kOverview);
  data.writeScreen(kLine);
  await server.start();
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
});

afterAll(async () => {
  await browser?.close();
  await server.stop();
  data.remove();
});

describe('console', () => {
  it('lists both screens with title, subtitle and archetype, and shows the server in the top bar', async () => {
    await page.goto(server.base + '/');
    const cards = page.getByTestId('screen-card');
    await expect.poll(() => cards.count()).toBe(2);
    expect(await cards.nth(0).getAttribute('data-id')).toBe('line-a');
    await expect.poll(() => cards.nth(0).textContent()).toContain('一号灌装线');
    expect(await cards.nth(0).textContent()).toContain('灌装 · 封口');
    expect(await cards.nth(0).textContent()).toContain('离散装配线');
    expect(await cards.nth(1).textContent()).toContain('全厂总览');
    await expect.poll(() => page.getByTestId('mode').textContent()).toContain('内置仿真');
    expect(await page.getByTestId('version').textContent()).toMatch(/^v\d+\.\d+\.\d+$/);
    await shot('list');
  });

  it('opens a screen with its units in zone order and the badge of its live record', async () => {
    await page.getByTestId('screen-card').nth(0).click();
    await page.waitForURL('**/screens/line-a');
    await expect.poll(() => page.getByTestId('node').count()).toBe(2);
    await page.getByTestId('view-list').click();
    await expect.poll(() => page.getByTestId('unit').count()).toBe(2);
    const names = await page.locator('[data-testid=unit] .name').allTextContents();
    expect(names).toEqual(['旋转灌装机 · F-01', '封口机 · S-01']);
    const zones = await page.locator('[data-testid=zone] h2').allTextContents();
    expect(zones).toEqual(['灌装段', '封口段']);
    expect(await page.getByTestId('trend-title').textContent()).toBe('关键工艺参数实时趋势');

    await expect.poll(messages).toBeGreaterThanOrEqual(1);
    const live = await server.getJson<ScreenLive>('/api/screens/line-a/live');
    const badge = page.getByTestId('status-badge');
    expect(await badge.textContent()).toBe(live.comm.label || kNoStatus);
    expect(await badge.getAttribute('title')).toBe(live.comm.detail);
    await shot('screen-line-a');
  });

  it('shows a value that changes between two socket messages', async () => {
    await expect.poll(livePoints, { timeout: 20_000 }).toBeGreaterThan(0);
    const before = await messages();
    await expect.poll(pointValues).not.toContain('—');
    const first = await pointValues();
    await expect.poll(messages, { timeout: 20_000 }).toBeGreaterThan(before + 1);
    await expect.poll(pointValues, { timeout: 20_000 }).not.toEqual(first);
  });

  it('drills down on double-click and comes back with the back button', async () => {
    await page.goto(server.base + '/screens/plant?view=list');
    const card = page.locator('[data-testid=unit][data-id=line-card]');
    await card.waitFor();
    expect(await page.getByTestId('back').count()).toBe(0); // the overview has no parent
    const kpis = page.getByTestId('kpi');
    await expect.poll(() => kpis.count()).toBe(2);
    expect(await page.getByTestId('table-title').textContent()).toBe('巡检与运行记录');
    await shot('screen-plant');

    await card.dblclick();
    await page.waitForURL('**/screens/line-a');
    await expect.poll(() => page.getByTestId('screen-title').textContent()).toBe('一号灌装线');
    const back = page.getByTestId('back');
    await back.waitFor();
    expect(await back.textContent()).toContain('全厂总览');
    await back.click();
    await page.waitForURL('**/screens/plant');
    await expect.poll(() => page.getByTestId('screen-title').textContent()).toBe('全厂总览');
  });

  it('marks the values stale and shows the disconnected state while the server is down, and reconnects when it is back', async () => {
    await page.goto(server.base + '/screens/line-a?view=list');
    await expect.poll(messages).toBeGreaterThanOrEqual(1);
    expect(await page.getByTestId('stale-mark').count()).toBe(0);
    const port = server.port;
    await server.stop();
    // The last values stay on the page but stop looking live within 5 s.
    await page.getByTestId('stale-mark').waitFor({ timeout: 5000 });
    const value = page.getByTestId('point-value').first();
    expect(await value.evaluate((el) => getComputedStyle(el).textDecorationLine)).toBe('line-through');
    await page.getByTestId('socket-down').waitFor();
    expect(await page.getByTestId('status-badge').getAttribute('data-look')).toBe('offline');
    await page.getByTestId('server-down').waitFor({ timeout: 15_000 });
    await shot('screen-disconnected');

    const before = await messages();
    await server.start(port);
    await page.getByTestId('socket-down').waitFor({ state: 'detached', timeout: 20_000 });
    await page.getByTestId('server-down').waitFor({ state: 'detached', timeout: 15_000 });
    // The reopened socket's first record takes over the badge.
    await expect.poll(messages).toBeGreaterThan(before);
    await page.getByTestId('stale-mark').waitFor({ state: 'detached' });
    expect(await page.getByTestId('point-value').first().evaluate((el) => getComputedStyle(el).textDecorationLine)).toBe('none');
    const live = await server.getJson<ScreenLive>('/api/screens/line-a/live');
    expect(await page.getByTestId('status-badge').getAttribute('data-look')).toBe(badgeView(live.comm, true).look);
  });

  it('shows live values again after the restart', async () => {
    await expect.poll(livePoints, { timeout: 20_000 }).toBeGreaterThan(0);
    const before = await messages();
    await expect.poll(messages, { timeout: 20_000 }).toBeGreaterThan(before);
    await expect.poll(pointValues, { timeout: 20_000 }).not.toContain('—');
  });

  it('answers an address without a page with the missing page', async () => {
    await page.goto(server.base + '/no-such-page');
    const box = page.getByTestId('unavailable');
    await box.waitFor();
    expect(await box.locator('h1').textContent()).toBe('页面不存在');
    await shot('missing-page');
  });

  it.each([
    { width: 1280, height: 720 },
    { width: 1920, height: 1080 },
  ])('fits a $width×$height screen without sideways scrolling', async (viewport) => {
    await page.setViewportSize(viewport);
    await page.goto(server.base + '/screens/line-a');
    await page.getByTestId('node').first().waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    expect(overflow).toBeLessThanOrEqual(0);
    await shot(`screen-line-a-${viewport.width}x${viewport.height}`);
  });
});
