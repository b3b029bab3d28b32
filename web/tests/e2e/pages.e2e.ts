// The alarm, trend and equipment-statistics pages against the real program and
// its simulator: a rule whose threshold the simulated level crosses, its
// acknowledgement and its history row; the recorded history of a tag drawn as
// a trend; a monitored equipment's shift row.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { ActiveAlarms, HistoryConfig } from '../../src/api/types';
import { Server, TempData, launchBrowser, requireEnv } from './harness';
import { kProcess } from './screens';

const out = requireEnv('HALVANE_E2E_OUT');
const data = new TempData();
const server = new Server(data);
let browser: Browser;
let page: Page;

const shot = (name: string) => page.screenshot({ path: join(out, `${name}.png`), fullPage: true });

// The tank level is bound to a tag, so the simulator feeds the tag, the alarm
// rules watch it and the history records it.
const kLevelTag = 'LT_101';
const kScreen = {
  ...kProcess,
  units: kProcess.units.map((u) =>
    u.id === 'tank' ? { ...u, points: u.points.map((p) => ({ ...p, tag: kLevelTag })) } : u,
  ),
};

beforeAll(async () => {
  mkdirSync(out, { recursive: true });
  data.writeScreen(kScreen);
  data.writeProject('tags.json', [{ name: kLevelTag, desc: '原水箱液位', unit: '%', lo: 20, hi: 90 }]);
  data.writeProject('alarms.json', []);
  data.writeProject('oee.json', {
    equipments: [{ id: 'water/pump-a', screen_id: 'water', unit_id: 'pump-a', device_name: '原水泵A' }],
  });
  await server.start();
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
});

afterAll(async () => {
  await browser?.close();
  await server.stop();
  data.remove();
});

describe('alarms', () => {
  it('shows the rule checks beside the fields, then raises the banner for a rule the level crosses', async () => {
    await page.goto(server.base + '/alarms');
    await page.getByTestId('tab-rules').click();
    await page.getByTestId('rules-empty').waitFor();
    await page.getByTestId('rule-new').click();
    const form = page.getByTestId('rule-form');
    await form.getByTestId('r-tag').fill('NO_SUCH_TAG');
    await form.getByTestId('r-threshold').fill('10');
    await form.getByTestId('rule-save').click();
    await expect.poll(() => form.getByTestId('err-name').textContent()).toBe('规则名称不能为空');
    expect(await form.getByTestId('err-tag').textContent()).toContain('NO_SUCH_TAG');
    await shot('alarm-rule-checks');

    await form.getByTestId('r-name').fill('原水箱液位高');
    await form.getByTestId('r-tag').fill(kLevelTag);
    await form.getByTestId('r-delay').fill('0');
    await form.getByTestId('r-severity').selectOption('critical');
    await form.getByTestId('rule-save').click();
    await form.waitFor({ state: 'detached' });
    await page.getByTestId('rule-row').first().waitFor();

    const banner = page.getByTestId('alarm-banner');
    await expect.poll(() => banner.getAttribute('data-unacked'), { timeout: 20_000 }).toBe('1');
    expect(await banner.getByTestId('banner-top').textContent()).toContain('原水箱');
    await expect.poll(() => banner.getAttribute('class')).toContain('sev-critical');
    await shot('alarm-banner');
  });

  it('acknowledges with the operator name, which clears the unacknowledged count', async () => {
    await page.getByTestId('alarm-banner').click();
    await page.waitForURL('**/alarms?tab=active');
    await page.getByTestId('operator').fill('张工');
    const row = page.getByTestId('active-row').first();
    await row.waitFor();
    await row.getByTestId('ack-one').click();
    await expect.poll(() => page.getByTestId('alarm-banner').getAttribute('data-unacked')).toBe('0');
    await expect.poll(() => row.getAttribute('data-acked')).toBe('true');
    expect(await row.textContent()).toContain('张工');
    const active = await server.getJson<ActiveAlarms>('/api/alarms/active');
    expect(active.summary.unacked).toBe(0);
    expect(active.alarms[0].ack_by).toBe('张工');
    await shot('alarms-active');
  });

  it('shelves the rule, which ends the alarm, and the history shows who acknowledged it', async () => {
    await page.getByTestId('active-row').first().getByTestId('shelve').click();
    await page.getByTestId('shelve-minutes').fill('30');
    await page.getByTestId('shelve-reason').fill('检修');
    await page.getByTestId('shelve-confirm').click();
    await page.getByTestId('shelf-table').waitFor();
    await page.getByTestId('active-empty').waitFor();
    await page.getByTestId('tab-history').click();
    const row = page.getByTestId('hist-row').first();
    await row.waitFor();
    expect(await row.getAttribute('data-acked')).toBe('true');
    expect(await row.getByTestId('hist-ack').textContent()).toContain('张工');
    await page.getByTestId('hist-ackby').fill('李工');
    await page.getByTestId('hist-empty').waitFor();
    await page.getByTestId('hist-ackby').fill('张工');
    await row.waitFor();
    await shot('alarms-history');
  });
});

describe('trend', () => {
  it('draws a series for a tag with recorded history', async () => {
    const config = await server.getJson<HistoryConfig>('/api/history/config');
    expect(config.groups.some((g) => g.tags.includes(kLevelTag))).toBe(true);
    // A few ticks of recording first.
    await expect
      .poll(
        async () => {
          const r = await server.getJson<{ series: { points: unknown[] }[] }>(
            `/api/history/query?tags=${kLevelTag}&start_ms=${Date.now() - 3_600_000}`,
          );
          return r.series[0]?.points.length ?? 0;
        },
        { timeout: 30_000 },
      )
      .toBeGreaterThan(1);
    await page.goto(server.base + '/history');
    await page.locator(`[data-testid=history-tag][data-name=${kLevelTag}] input`).check();
    await page.getByTestId('range-hour').click();
    await page.getByTestId('history-query').click();
    const series = page.locator(`[data-testid=history-series][data-tag=${kLevelTag}]`);
    await series.waitFor();
    expect(Number(await series.getAttribute('data-points'))).toBeGreaterThan(1);
    expect(await page.getByTestId('history-canvas').getAttribute('data-lines')).not.toBe('0');
    expect(await page.getByTestId('history-export').getAttribute('href')).toContain(`tags=${kLevelTag}`);
    await shot('trend');
  });
});

describe('equipment statistics', () => {
  it('shows the monitored equipment with the chosen shift', async () => {
    await page.goto(server.base + '/oee');
    const row = page.locator('[data-testid=oee-row][data-id="water/pump-a"]');
    await row.waitFor();
    expect(await row.getByTestId('oee-row-shift').textContent()).toBe('全天汇总');
    const shift = page.getByTestId('oee-shift');
    const options = await shift.locator('option').allTextContents();
    expect(options.length).toBeGreaterThan(1);
    await shift.selectOption({ index: 1 });
    const name = options[1].replace(/（.*$/, '');
    await expect.poll(() => row.getByTestId('oee-row-shift').textContent()).toBe(name);
    await shot('oee');
  });
});
