// The program started from a folder without its child launcher beside it, as
// a broken installation leaves it: installing a plugin says the launcher is
// missing, not that something of the plugin is.

import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Server, TempData, launchBrowser, requireEnv } from './harness';

const out = requireEnv('HALVANE_E2E_OUT');
const data = new TempData();
const server = new Server(data);
let browser: Browser;
let page: Page;

function pluginPackage(): string {
  const zip = join(data.tempDir(), 'installdemo.zip');
  const folder = fileURLToPath(new URL('./fixtures/install_plugin', import.meta.url));
  execFileSync('python3', ['-c', 'import shutil,sys; shutil.make_archive(sys.argv[1][:-4], "zip", sys.argv[2])', zip, folder]);
  return zip;
}

beforeAll(async () => {
  mkdirSync(out, { recursive: true });
  const bin = join(data.root, 'bin');
  mkdirSync(bin, { recursive: true });
  server.bin = join(bin, 'halvane-bin');
  copyFileSync(requireEnv('HALVANE_BIN'), server.bin);
  chmodSync(server.bin, 0o755);
  await server.start();
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
});

afterAll(async () => {
  await browser?.close();
  await server.stop();
  data.remove();
});

describe('a missing child launcher', () => {
  it('is named when a plugin is installed', async () => {
    await page.goto(server.base + '/plugins');
    await page.getByTestId('plugins-page').waitFor();
    await page.getByTestId('plugin-file').setInputFiles(pluginPackage());
    const card = page.getByTestId('plan-card');
    await card.waitFor({ timeout: 30_000 });
    const confirm = card.getByTestId('plan-confirm');
    if ((await confirm.count()) > 0 && (await confirm.isEnabled())) await confirm.click();
    await expect.poll(() => page.getByTestId('plugins-page').textContent(), { timeout: 30_000 }).toContain('halvane-child-launcher');
    await page.screenshot({ path: join(out, 'plugin-install-no-launcher.png'), fullPage: true });
  });
});
