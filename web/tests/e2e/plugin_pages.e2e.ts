// The plugin page host against the real program: a plugin with a page and
// three tools (a Python MCP program) is installed in the data folder; the
// console view at /plugins/<id> frames its page and relays the bridge
// messages to POST ui-call. The page records what the host posts and is
// driven from the test through its own postMessage.

import { cpSync, existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Browser, Frame, Page, Route } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { PluginEntry } from '../../src/rules/plugin_page';
import { Server, TempData, launchBrowser } from './harness';

const data = new TempData();
const server = new Server(data);
// No dot in the id: the console's fallback treats a last path segment with a
// dot as a file name.
const kId = 'pagedemo';
const pluginDir = join(data.dataDir, 'plugins', kId);
let browser: Browser;
let page: Page;
let errors: string[] = [];

const kEntry: PluginEntry = {
  id: kId,
  name: '页面演示',
  version: '2.3.4',
  icon: 'icon.svg',
  enabled: true,
  ui_entry: 'web/index.html',
  ui_tool: null,
};

// The plugin list as the host view reads it, stood in for the program's own so
// that each row sets exactly the state it shows (disabled, broken, remote,
// a list that cannot be read).
async function serveList(plugins: PluginEntry[] | null, local = true): Promise<void> {
  await page.unroute('**/api/plugins');
  await page.route('**/api/plugins', (route: Route) =>
    plugins === null
      ? route.fulfill({ status: 500, json: { error: '插件列表读不出来' } })
      : route.fulfill({ json: { plugins, local_manageable: local } }),
  );
}

async function openView(id = kId): Promise<Frame> {
  await page.goto(`${server.base}/plugins/${encodeURIComponent(id)}`);
  await page.waitForSelector('iframe.plugin-host-frame');
  return pluginFrame();
}

async function pluginFrame(): Promise<Frame> {
  for (let i = 0; i < 100; i++) {
    const frame = page.frames().find((f) => f.url().includes('/ui/'));
    if (frame && (await frame.evaluate(() => document.readyState === 'complete').catch(() => false))) return frame;
    await page.waitForTimeout(50);
  }
  throw new Error('no plugin frame');
}

type Got = Array<Record<string, unknown>>;
const got = (frame: Frame) => frame.evaluate(() => (window as unknown as { got: Got }).got);
const send = (frame: Frame, message: unknown) =>
  frame.evaluate((m) => (window as unknown as { send: (x: unknown) => void }).send(m), message);
const contexts = async (frame: Frame) => (await got(frame)).filter((m) => m.quarn === 'context');
const results = async (frame: Frame) => (await got(frame)).filter((m) => m.quarn === 'result');

async function until<T>(probe: () => Promise<T>, done: (v: T) => boolean, ms = 8000): Promise<T> {
  const end = Date.now() + ms;
  let v = await probe();
  while (!done(v) && Date.now() < end) {
    await page.waitForTimeout(50);
    v = await probe();
  }
  return v;
}

function toolCalls(name: string): number {
  const file = join(pluginDir, 'state', 'calls.jsonl');
  if (!existsSync(file)) return 0;
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l && (JSON.parse(l) as { name: string }).name === name).length;
}

beforeAll(async () => {
  cpSync(fileURLToPath(new URL('./fixtures/page_plugin', import.meta.url)), pluginDir, { recursive: true });
  await server.start();
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  page = await context.newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
});

beforeEach(async () => {
  errors = [];
  await serveList([kEntry]);
});

afterAll(async () => {
  await browser?.close();
  await server.stop();
  data.remove();
});

describe('console plugin view', () => {
  it('shows the bar and frames the page with its four attributes', async () => {
    await openView();
    const bar = page.locator('[data-testid=plugin-host-bar]');
    await expect.poll(() => bar.locator('.plugin-host-name').textContent()).toBe('页面演示');
    expect(await bar.locator('.plugin-host-version').textContent()).toBe('2.3.4');
    expect(await bar.locator('.plugin-host-back').textContent()).toBe('插件');
    expect(await bar.locator('.plugin-host-back').getAttribute('title')).toBe('回到插件列表');
    expect(await bar.locator('.plugin-host-reload').textContent()).toBe('重新载入插件页面');
    expect(await bar.locator('.plugin-host-remote').count()).toBe(0);
    const icon = bar.locator('img.plugin-host-icon');
    expect(await icon.getAttribute('src')).toBe('/api/plugins/pagedemo/icon');
    await expect.poll(() => icon.evaluate((img) => (img as HTMLImageElement).naturalWidth)).toBe(16);
    const frame = page.locator('iframe.plugin-host-frame');
    expect(await frame.getAttribute('sandbox')).toBe(
      'allow-scripts allow-forms allow-modals allow-downloads allow-popups',
    );
    expect(await frame.getAttribute('referrerpolicy')).toBe('no-referrer');
    expect(await frame.getAttribute('src')).toBe('/api/plugins/pagedemo/ui/');
    expect(await frame.getAttribute('title')).toBe('页面演示');
    expect(await page.title()).toBe('页面演示 · 插件 · Halvane');
  });

  it('sends a context after load, on each ready and on each theme change', async () => {
    const frame = await openView();
    const first = await until(() => contexts(frame), (c) => c.length >= 1);
    expect(first).toEqual([
      { quarn: 'context', theme: 'dark', plugin: { id: kId, name: '页面演示', version: '2.3.4' }, local: true },
    ]);
    await send(frame, { quarn: 'ready' });
    await send(frame, { quarn: 'ready' });
    expect((await until(() => contexts(frame), (c) => c.length >= 3)).length).toBe(3);
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    const themed = await until(() => contexts(frame), (c) => c.length >= 4);
    expect(themed[3]).toMatchObject({ theme: 'light' });
    await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
  });

  it('ignores a message posted by another window', async () => {
    const frame = await openView();
    await until(() => contexts(frame), (c) => c.length >= 1);
    await page.evaluate(() => window.postMessage({ quarn: 'ready' }, '*'));
    await page.waitForTimeout(300);
    expect((await contexts(frame)).length).toBe(1);
  });

  it('relays calls and refuses bad tool names and a ninth call in flight at once', async () => {
    const frame = await openView();
    const before = toolCalls('slow');
    await send(frame, { quarn: 'call', seq: 'a', tool: 42 });
    await send(frame, { quarn: 'call', seq: 'b', tool: '' });
    await frame.evaluate(() => {
      for (let i = 1; i <= 9; i++) {
        (window as unknown as { send: (x: unknown) => void }).send({ quarn: 'call', seq: i, tool: 'slow' });
      }
    });
    const early = await until(() => results(frame), (r) => r.length >= 3, 300);
    expect(early.slice(0, 3)).toEqual([
      { quarn: 'result', seq: 'a', ok: false, error: 'tool 要写本插件的工具名' },
      { quarn: 'result', seq: 'b', ok: false, error: 'tool 要写本插件的工具名' },
      { quarn: 'result', seq: 9, ok: false, error: '调用太频繁，等前面的返回再调' },
    ]);
    const all = await until(() => results(frame), (r) => r.length >= 11, 15_000);
    expect(all.slice(3).map((r) => [r.seq, r.ok]).sort()).toEqual(
      [1, 2, 3, 4, 5, 6, 7, 8].map((s) => [s, true]),
    );
    expect(toolCalls('slow') - before).toBe(8);
  });

  it('passes arguments on as given, and a string as {}', async () => {
    const frame = await openView();
    await send(frame, { quarn: 'call', seq: 1, tool: 'echo', arguments: { x: 1 } });
    await send(frame, { quarn: 'call', seq: 2, tool: 'echo', arguments: 'text' });
    await send(frame, { quarn: 'call', seq: 3, tool: 'write' });
    const done = await until(() => results(frame), (r) => r.length >= 3);
    const text = (seq: number) => {
      const r = done.find((m) => m.seq === seq) as { result: { content: Array<{ text: string }> } };
      return JSON.parse(r.result.content[0].text) as unknown;
    };
    expect(text(1)).toEqual({ tool: 'echo', arguments: { x: 1 } });
    expect(text(2)).toEqual({ tool: 'echo', arguments: {} });
    expect(text(3)).toEqual({ tool: 'write', arguments: {} });
  });

  it('leaving the view with a call in flight posts nothing and raises no error', async () => {
    const frame = await openView();
    await send(frame, { quarn: 'call', seq: 1, tool: 'slow' });
    await page.evaluate(() => {
      history.pushState({}, '', '/');
      window.dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.waitForSelector('[data-testid=plugin-host]', { state: 'detached' });
    await page.waitForTimeout(800);
    expect(errors).toEqual([]);
  });

  it('a reload keeps relaying, with a time parameter on the page address', async () => {
    const frame = await openView();
    await send(frame, { quarn: 'call', seq: 7, tool: 'slow' });
    await page.click('.plugin-host-reload');
    expect(await page.locator('iframe.plugin-host-frame').getAttribute('src')).toMatch(
      /^\/api\/plugins\/pagedemo\/ui\/\?t=\d+$/,
    );
    await page.waitForTimeout(200);
    const reloaded = await pluginFrame();
    // The late result reaches the new page, which never asked for seq 7.
    const late = await until(() => results(reloaded), (r) => r.length >= 1);
    expect(late).toMatchObject([{ seq: 7, ok: true }]);
    expect(errors).toEqual([]);
  });

  it.each([
    { name: 'no such plugin', list: [], title: '没有这个插件', text: '插件「pagedemo」没装，或者已经卸载了。' },
    {
      name: 'only a UI tool',
      list: [{ ...kEntry, ui_entry: null, ui_tool: 'open' }],
      title: '「页面演示」的界面在新窗口打开',
      text: '界面由插件自己的本机服务提供。回到插件列表点「打开」，会在新窗口里打开。',
    },
    { name: 'disabled', list: [{ ...kEntry, enabled: false }], title: '「页面演示」已停用', text: '回到插件列表把它启用后再打开。' },
    {
      name: 'no page',
      list: [{ ...kEntry, ui_entry: null }],
      title: '「页面演示」没有页面',
      text: '这个插件只提供工具、技能或快捷问，没有自己的页面。',
    },
    { name: 'the list failed', list: null, title: '打开插件页面失败', text: '插件列表读不出来' },
  ])('shows the state for $name', async ({ list, title, text }) => {
    await serveList(list);
    await page.goto(`${server.base}/plugins/${kId}`);
    const box = page.locator('[data-testid=plugin-host-message]');
    await expect.poll(() => box.locator('h1').textContent()).toBe(title);
    expect(await box.locator('p').textContent()).toBe(text);
    expect(await box.locator('.plugin-host-back').textContent()).toBe('插件');
    expect(await page.locator('iframe').count()).toBe(0);
  });

  it('a remote console shows the note', async () => {
    await serveList([kEntry], false);
    await openView();
    expect(await page.locator('.plugin-host-remote').textContent()).toBe('远程访问：页面里只能用只读功能');
  });
});

describe('plugin window', () => {
  it('has no bar, takes the name as title and follows the stored theme', async () => {
    await page.goto(`${server.base}/`);
    await page.evaluate(() => localStorage.setItem('quarn.appTheme', 'light'));
    const win = await page.context().newPage();
    await win.route('**/api/plugins', (route) => route.fulfill({ json: { plugins: [kEntry], local_manageable: true } }));
    await win.goto(`${server.base}/plugin-window.html?id=${kId}`);
    await win.waitForSelector('iframe.plugin-host-frame');
    expect(await win.locator('[data-testid=plugin-host-bar]').count()).toBe(0);
    expect(await win.title()).toBe('页面演示');
    const frame = win.frames().find((f) => f.url().includes('/ui/'))!;
    const seen = async () =>
      (await frame.evaluate(() => (window as unknown as { got: Got }).got)).filter((m) => m.quarn === 'context');
    const first = await until(seen, (c) => c.length >= 1);
    expect(first[0]).toMatchObject({ theme: 'light' });
    // Another console window switches the theme back.
    await page.evaluate(() => localStorage.setItem('quarn.appTheme', 'dark'));
    const next = await until(seen, (c) => c.length >= 2);
    expect(next[1]).toMatchObject({ theme: 'dark' });
    await win.close();
  });
});
