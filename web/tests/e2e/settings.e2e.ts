// The settings page, the plugin list and the overview against the real
// program: the model key goes in and never comes back, refusals are shown with
// the server's own text over the form as typed, the theme sticks, and the
// plugin list opens an installed plugin's window; a plugin package goes in
// only through the plan card the user confirms, and a used card says so.

import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { Server, TempData, launchBrowser, requireEnv } from './harness';
import { kLine } from './screens';

const out = requireEnv('HALVANE_E2E_OUT');
const data = new TempData();
const server = new Server(data);
const kPluginId = 'pagedemo';
const kKey = 'sk-e2e-never-shown-4711';
let browser: Browser;
let context: BrowserContext;
let page: Page;
let errors: string[] = [];

const field = (id: string) => page.getByTestId(id);
const storedModel = () => readFileSync(join(data.dataDir, 'agent-model.json'), 'utf8');
const kInstallId = 'installdemo';

// The test plugin packed as the user would hand it over: a .zip with the
// plugin folder's files at its root.
function pluginPackage(): string {
  const zip = join(data.tempDir(), `${kInstallId}.zip`);
  const folder = fileURLToPath(new URL('./fixtures/install_plugin', import.meta.url));
  execFileSync('python3', ['-c', 'import shutil,sys; shutil.make_archive(sys.argv[1][:-4], "zip", sys.argv[2])', zip, folder]);
  return zip;
}

// The body of a JSON POST to the real program from this computer.
async function localPost(path: string, body: unknown): Promise<{ status: number; body: string }> {
  const res = await fetch(server.base + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: res.status, body: await res.text() };
}

// A request to the real program that names another computer as its host, as a
// browser on the network would; loopback all the same.
function remoteCall(method: string, path: string, body: unknown): Promise<{ status: number; body: string }> {
  return new Promise((resolve, reject) => {
    const text = JSON.stringify(body);
    const req = httpRequest(
      {
        host: '127.0.0.1',
        port: server.port,
        method,
        path,
        headers: { Host: `192.168.1.20:${server.port}`, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) },
      },
      (res) => {
        let got = '';
        res.setEncoding('utf8');
        res.on('data', (c: string) => (got += c));
        res.on('end', () => resolve({ status: res.statusCode ?? 0, body: got }));
      },
    );
    req.on('error', reject);
    req.end(text);
  });
}

beforeAll(async () => {
  mkdirSync(out, { recursive: true });
  data.writeScreen(kLine);
  cpSync(fileURLToPath(new URL('./fixtures/page_plugin', import.meta.url)), join(data.dataDir, 'plugins', kPluginId), {
    recursive: true,
  });
  // The official plugin index is fetched when the source list is read; this
  // address refuses at once.
  server.env = { QUARN_OFFICIAL_PLUGINS_URL: 'http://127.0.0.1:9/index.json' };
  await server.start();
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().includes('Failed to load resource')) errors.push(m.text());
  });
});

beforeEach(() => {
  errors = [];
});

afterAll(async () => {
  await browser?.close();
  await server.stop();
  data.remove();
});

async function openSettings(): Promise<void> {
  await page.goto(server.base + '/settings');
  await expect.poll(() => field('model-probe-line').textContent()).not.toBe('');
}

describe('settings page', () => {
  it('saves the model connection and never shows the key again', async () => {
    await openSettings();
    await field('model-name').fill('测试模型');
    await field('model-base-url').fill('https://models.invalid/v1');
    await field('model-id').fill('m-1');
    await field('model-key').fill(kKey);
    await field('model-save').click();
    await expect.poll(() => field('model-notice').textContent()).toBe('已保存');
    expect(await field('model-key').inputValue()).toBe('');
    expect(await field('model-key').getAttribute('placeholder')).toBe('已保存密钥（留空表示不改）');
    expect(storedModel()).toContain(kKey);

    await page.reload();
    await expect.poll(() => field('model-base-url').inputValue()).toBe('https://models.invalid/v1');
    expect(await field('model-key').inputValue()).toBe('');
    expect(await page.content()).not.toContain(kKey);

    // Saving again with the key field empty keeps the stored key.
    await field('model-name').fill('改过名');
    await field('model-save').click();
    await expect.poll(() => field('model-notice').textContent()).toBe('已保存');
    expect(storedModel()).toContain(kKey);
    expect(storedModel()).toContain('改过名');
    expect(await page.content()).not.toContain(kKey);
    expect(errors).toEqual([]);
    await page.screenshot({ path: join(out, 'settings.png'), fullPage: true });
  });

  it.each([
    {
      name: 'a backup time the server refuses',
      fill: { 'backup-time': '25:00' },
      submit: 'backup-save',
      shown: 'backup-error',
      error: '备份时间格式应为 HH:MM（例如 00:00、23:30）',
    },
    {
      name: 'a new model address without its key',
      fill: { 'model-base-url': 'https://other.invalid/v1' },
      submit: 'model-save',
      shown: 'model-error',
      error: '换了接口地址要重新填一次密钥，避免把旧密钥发给新地址',
    },
  ])('shows $name with its error text and keeps the form as typed', async ({ fill, submit, shown, error }) => {
    await openSettings();
    for (const [id, value] of Object.entries(fill)) await field(id).fill(value);
    await field(submit).click();
    await expect.poll(() => field(shown).textContent()).toBe(error);
    for (const [id, value] of Object.entries(fill)) expect(await field(id).inputValue()).toBe(value);
  });

  it('tests a connection without saving it and keeps the form as typed', async () => {
    await openSettings();
    await field('model-base-url').fill('http://127.0.0.1:9/v1');
    await field('model-allow-http').check();
    await field('model-key').fill('sk-probe-only');
    await field('model-probe').click();
    await expect.poll(() => field('model-notice').textContent(), { timeout: 30_000 }).toMatch(/^没连上/);
    expect(await field('model-base-url').inputValue()).toBe('http://127.0.0.1:9/v1');
    expect(storedModel()).not.toContain('127.0.0.1:9');
    expect(storedModel()).not.toContain('sk-probe-only');
  });

  it("shows another computer's refusal with the server's text", async () => {
    const refused = await remoteCall('PUT', '/api/agent/model', { base_url: 'https://x.invalid/v1', model_id: 'm' });
    expect(refused.status).toBe(403);
    await page.route('**/api/agent/model', (route) =>
      route.request().method() === 'PUT'
        ? route.fulfill({ status: refused.status, contentType: 'application/json', body: refused.body })
        : route.continue(),
    );
    try {
      await openSettings();
      await field('model-id').fill('m-remote');
      await field('model-save').click();
      await expect
        .poll(() => field('model-error').textContent())
        .toBe((JSON.parse(refused.body) as { error: string }).error);
      expect(await field('model-id').inputValue()).toBe('m-remote');
    } finally {
      await page.unroute('**/api/agent/model');
    }
  });

  it('turns receiving on and shows its pass phrase only on request', async () => {
    await openSettings();
    await expect.poll(() => field('receive-show').count()).toBe(1);
    await field('receive-enabled').check();
    await expect.poll(() => server.getJson<{ enabled: boolean }>('/api/push/receive').then((r) => r.enabled)).toBe(true);
    const stored = await server.getJson<{ key: string }>('/api/push/receive');
    expect(stored.key).not.toBe('');
    expect(await field('receive-key').count()).toBe(0);
    expect(await page.content()).not.toContain(stored.key);
    await field('receive-show').click();
    // The page takes the new key from its own reply, which may land after the server stored it.
    await expect.poll(() => field('receive-key').textContent()).toBe(stored.key);
    await field('receive-show').click();
    expect(await field('receive-key').count()).toBe(0);
  });

  it('shows the last backup as a local time to the second', async () => {
    await openSettings();
    await field('backup-run').click();
    await field('backup-last-at').waitFor({ timeout: 30_000 });
    expect(await field('backup-last-at').textContent()).toMatch(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
  });

  it('switches the theme and keeps it across a reload', async () => {
    await openSettings();
    const rootTheme = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    expect(await rootTheme()).toBe('dark');
    await field('theme-light').check();
    expect(await rootTheme()).toBe('light');
    expect(await page.evaluate(() => localStorage.getItem('quarn.appTheme'))).toBe('light');
    await page.reload();
    expect(await rootTheme()).toBe('light');
    await page.screenshot({ path: join(out, 'settings-light.png'), fullPage: true });
    await page.goto(server.base + '/');
    expect(await rootTheme()).toBe('light');
    await page.goto(server.base + '/settings');
    await field('theme-dark').check();
    expect(await rootTheme()).toBe('dark');
  });
});

describe('light theme and keyboard', () => {
  // WCAG contrast ratio of two computed colours.
  const contrastOf = (fg: string, bg: string) => {
    const lum = (css: string) => {
      const [r, g, b] = /rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(css)!.slice(1).map((v) => {
        const c = Number(v) / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
    return (hi + 0.05) / (lo + 0.05);
  };
  const look = (selector: string) =>
    page.locator(selector).first().evaluate((el) => {
      const s = getComputedStyle(el);
      return { fg: s.color, bg: s.backgroundColor };
    });

  it('draws the selected view button, the banner counts, the inputs and the table headers light, with readable text', async () => {
    await openSettings();
    await field('theme-light').check();
    await page.goto(`${server.base}/screens/${kLine.id}`);
    await page.getByTestId('view-drawing').waitFor();
    const on = await look('.toggle button.on');
    expect(contrastOf(on.fg, on.bg)).toBeGreaterThanOrEqual(4.5);
    const unacked = await look('[data-testid=banner-unacked]');
    expect(contrastOf(unacked.fg, unacked.bg)).toBeGreaterThanOrEqual(4.5);
    await page.goto(`${server.base}/tags`);
    await page.locator('input').first().waitFor();
    const input = await look('input');
    const page_ = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(contrastOf(input.fg, input.bg)).toBeGreaterThanOrEqual(4.5);
    expect(contrastOf(input.bg, page_)).toBeLessThan(1.5);
    await page.evaluate(() =>
      document.body.insertAdjacentHTML('beforeend', '<table class="grid" id="probe"><thead><tr><th>列</th></tr></thead></table>'),
    );
    const th = await look('#probe th');
    expect(contrastOf(th.fg, th.bg)).toBeGreaterThanOrEqual(4.5);
    expect(contrastOf(th.bg, page_)).toBeLessThan(1.5);
    await page.screenshot({ path: join(out, 'tags-light.png') });
    await openSettings();
    await field('theme-dark').check();
  });

  it.each([
    { name: 'the delete dialog of a screen', path: `/screens/${kLine.id}`, opener: 'delete-screen', dialog: 'delete-dialog' },
    { name: 'the alarm rule form', path: '/alarms?tab=rules', opener: 'rule-new', dialog: 'rule-form' },
  ])('gives the focus to $name and closes it with Escape', async ({ path, opener, dialog }) => {
    await page.goto(server.base + path);
    await field(opener).click();
    const box = field(dialog);
    await box.waitFor();
    await expect.poll(() => box.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    await page.keyboard.press('Escape');
    await box.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe(opener);
  });
});

describe('plugin list and overview', () => {
  it('lists the installed plugin, switches it and opens its window', async () => {
    await page.goto(server.base + '/plugins');
    const row = page.locator(`[data-testid=plugin-row][data-id=${kPluginId}]`);
    await expect.poll(() => row.count()).toBe(1);
    const open = row.getByTestId('plugin-open');
    expect(await open.isEnabled()).toBe(true);

    const [win] = await Promise.all([context.waitForEvent('page'), open.click()]);
    await win.waitForLoadState();
    expect(win.url()).toBe(`${server.base}/plugin-window.html?id=${kPluginId}`);
    await win.close();

    await row.getByTestId('plugin-toggle').click();
    await expect.poll(() => row.getByTestId('plugin-toggle').textContent()).toContain('启用');
    expect(await open.isEnabled()).toBe(false);
    await row.getByTestId('plugin-toggle').click();
    await expect.poll(() => row.getByTestId('plugin-toggle').textContent()).toContain('停用');
    expect(errors).toEqual([]);
  });

  it('installs a test plugin from a package file through its plan card', async () => {
    await page.goto(server.base + '/plugins');
    await expect.poll(() => page.getByTestId('plugin-row').count()).toBe(1);
    await page.getByTestId('plugin-file').setInputFiles(pluginPackage());
    const card = page.getByTestId('plan-card');
    await card.waitFor();
    expect(await card.getAttribute('data-action')).toBe('install_plugin');
    // Nothing is installed before the user confirms.
    expect(existsSync(join(data.dataDir, 'plugins', kInstallId))).toBe(false);

    await page.getByTestId('plan-confirm').click();
    await expect.poll(() => page.getByTestId('plugins-notice').textContent()).toBe('已安装插件「安装演示」1.0.0');
    await expect.poll(() => page.locator(`[data-testid=plugin-row][data-id=${kInstallId}]`).count()).toBe(1);
    expect(await page.getByTestId('plan-card').count()).toBe(0);
    expect(existsSync(join(data.dataDir, 'plugins', kInstallId, 'plugin.json'))).toBe(true);
    expect(errors).toEqual([]);
  });

  it('shows a used plan card as expired and keeps it', async () => {
    await page.goto(server.base + '/plugins');
    await expect.poll(() => page.getByTestId('plugin-row').count()).toBeGreaterThan(0);
    const planned = page.waitForResponse((r) => r.url().endsWith('/api/plugins/plan'));
    await page.getByTestId('plugin-file').setInputFiles(pluginPackage());
    const plan = (await (await planned).json()) as { plan_id?: string };
    expect(plan.plan_id).toBeTruthy();
    await page.getByTestId('plan-card').waitFor();

    // Another door confirms the same plan first: the card's plan is used up.
    expect((await localPost('/api/plugins/apply', { plan_id: plan.plan_id })).status).toBe(200);
    await page.getByTestId('plan-confirm').click();
    await expect
      .poll(() => page.getByTestId('plugins-error').textContent())
      .toBe('该变更方案已过期或因服务重启失效，请点击重新生成后再确认执行。');
    expect(await page.getByTestId('plan-card').count()).toBe(1);
  });

  it('shows the screen list at /overview', async () => {
    await page.goto(server.base + '/overview');
    await expect.poll(() => page.getByTestId('screen-card').count()).toBe(1);
    expect(await page.getByTestId('screen-card').getAttribute('data-id')).toBe(kLine.id);
  });
});
