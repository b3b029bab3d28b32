// The tag table page against the real program: a tag created in the form, the
// delete that shows what refers to a tag before anything is removed, and an
// exported CSV imported unchanged, an exported XLSX previewed alike.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { TagsOverview } from '../../src/api/types';
import { Server, TempData, launchBrowser, requireEnv } from './harness';
import { kLine } from './screens';

const out = requireEnv('HALVANE_E2E_OUT');
const data = new TempData();
const server = new Server(data);
let browser: Browser;
let page: Page;

const shot = (name: string) => page.screenshot({ path: join(out, `${name}.png`), fullPage: true });
const row = (name: string) => page.locator(`[data-testid=tag-row][data-name="${name}"]`);

beforeAll(async () => {
  mkdirSync(out, { recursive: true });
  data.writeScreen(kLine);
  await server.start();
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1440, height: 900 }, acceptDownloads: true });
});

afterAll(async () => {
  await browser?.close();
  await server.stop();
  data.remove();
});

async function createInForm(fill: Record<string, string>, kind?: string, expression?: string) {
  await page.getByTestId('tag-new').click();
  const form = page.getByTestId('tag-form');
  for (const [id, value] of Object.entries(fill)) await form.getByTestId(id).fill(value);
  if (kind) {
    await form.locator('select').first().selectOption(kind);
    await form.locator('label', { hasText: '公式' }).locator('input').fill(expression ?? '');
  }
  await form.getByTestId('form-save').click();
  await form.waitFor({ state: 'detached' });
}

describe('tag table', () => {
  it('shows the empty table with its message, and refuses an invalid tag with the server text', async () => {
    await page.goto(server.base + '/tags');
    await page.getByTestId('tag-empty').waitFor();
    await page.getByTestId('tag-new').click();
    await page.getByTestId('f-name').fill('1bad');
    await page.getByTestId('form-save').click();
    await expect.poll(() => page.getByTestId('form-error').textContent()).toContain("变量名 '1bad' 无效");
    await page.locator('.modal-backdrop').click({ position: { x: 5, y: 5 } });
  });

  it('lists a tag created in the form with its live columns, and finds it by search', async () => {
    await createInForm({ 'f-name': 'FT_101', 'f-desc': '进水流量', 'f-unit': 'm3/h' });
    await row('FT_101').waitFor();
    expect(await row('FT_101').textContent()).toContain('进水流量');
    expect(await row('FT_101').getByTestId('tag-quality').textContent()).not.toBe('');
    await createInForm({ 'f-name': 'FT_SUM', 'f-desc': '流量合计' }, 'calc', 'FT_101 * 2');
    await row('FT_SUM').waitFor();
    await page.getByTestId('tag-search').fill('合计');
    await expect.poll(() => page.getByTestId('tag-row').count()).toBe(1);
    await page.getByTestId('tag-search').fill('');
    await expect.poll(() => page.getByTestId('tag-row').count()).toBe(2);
    await shot('tags');
  });

  it('shows what refers to a tag before deleting, and deletes one that nothing uses', async () => {
    await row('FT_101').getByTestId('tag-delete').click();
    const dialog = page.getByTestId('tag-delete-dialog');
    await dialog.getByTestId('impact-blocked').waitFor();
    expect(await dialog.getByTestId('impact-ref').allTextContents()).toEqual(
      expect.arrayContaining([expect.stringContaining('FT_SUM')]),
    );
    expect(await dialog.getByTestId('tag-delete-confirm').isDisabled()).toBe(true);
    await shot('tag-delete-impact');
    await dialog.getByRole('button', { name: '取消' }).click();

    await row('FT_SUM').getByTestId('tag-delete').click();
    await dialog.getByTestId('impact-free').waitFor();
    await dialog.getByTestId('tag-delete-confirm').click();
    await row('FT_SUM').waitFor({ state: 'detached' });
    const tags = await server.getJson<TagsOverview>('/api/tags');
    expect(tags.tags.map((t) => t.name)).toEqual(['FT_101']);
  });

  it('imports an exported CSV unchanged and reports no changes', async () => {
    const download = page.waitForEvent('download');
    await page.getByTestId('tag-export-csv').click();
    const file = join(data.root, 'export.csv');
    await (await download).saveAs(file);

    await page.getByTestId('tag-import').click();
    const dialog = page.getByTestId('import-dialog');
    await dialog.getByTestId('import-file').setInputFiles(file);
    await dialog.getByTestId('import-no-changes').waitFor();
    await shot('tag-import-preview');
    await dialog.getByTestId('import-apply').click();
    await dialog.getByTestId('import-result').waitFor();
    expect(await dialog.getByTestId('import-result').textContent()).toMatch(/新增 0，更新 1，删除 0，现有 1 个变量/);
  });

  it('previews an exported XLSX as it does a CSV, before anything is written', async () => {
    await page.goto(server.base + '/tags');
    const download = page.waitForEvent('download');
    await page.getByTestId('tag-export-xlsx').click();
    const file = join(data.root, 'export.xlsx');
    await (await download).saveAs(file);

    await page.getByTestId('tag-import').click();
    const dialog = page.getByTestId('import-dialog');
    await dialog.getByTestId('import-file').setInputFiles(file);
    await dialog.getByTestId('import-no-changes').waitFor();
    expect(await dialog.getByTestId('import-result').count()).toBe(0);
  });

  it('previews an import that adds a tag before applying it', async () => {
    const file = join(data.root, 'more.csv');
    writeFileSync(file, '变量名,描述\nLT_201,液位\n');
    await page.goto(server.base + '/tags');
    await page.getByTestId('tag-import').click();
    const dialog = page.getByTestId('import-dialog');
    await dialog.getByTestId('import-file').setInputFiles(file);
    await expect.poll(() => dialog.getByTestId('import-preview').textContent()).toContain('新增 LT_201');
    await dialog.getByTestId('import-apply').click();
    await dialog.getByTestId('import-result').waitFor();
    await page.locator('.modal-backdrop').click({ position: { x: 5, y: 5 } });
    await row('LT_201').waitFor();
  });
});
