// The chat page against the real program and a fake model service: a
// streamed reply with a tool step and a plan card whose confirm changes the
// project, a drawing in its sandboxed frame, an inline error, and the
// session list's new, rename and delete.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { FakeModel } from './fake_model';
import { Server, TempData, launchBrowser, requireEnv } from './harness';
import { kLine } from './screens';

const out = requireEnv('HALVANE_E2E_OUT');
const data = new TempData();
const server = new Server(data);
const model = new FakeModel();
let browser: Browser;
let page: Page;
const pageErrors: string[] = [];

const shot = (name: string) => page.screenshot({ path: join(out, `${name}.png`), fullPage: true });

// Two linked machines with a point each: the smallest screen that passes the
// preview's checks, so the card can be confirmed.
const kNewScreen = {
  schema: 'halvane/screen-v1',
  id: 'pack-b',
  title: '二号包装线',
  archetype: 'assembly',
  zones: [{ id: 'pack', name: '包装段' }],
  units: [
    { id: 'wrapper', name: '裹包机', kind: 'generic', zone: 'pack', status: 'run', points: [{ id: 'pt-wrap-current', label: '电机电流', value: 12.5, unit: 'A' }] },
    { id: 'boxer', name: '装箱机', kind: 'generic', zone: 'pack', status: 'run', points: [{ id: 'pt-box-count', label: '装箱数', value: 12, unit: '箱' }] },
  ],
  links: [{ from: 'wrapper', to: 'boxer', medium: 'product' }],
};

const kDrawing =
  '<svg viewBox="0 0 680 400" xmlns="http://www.w3.org/2000/svg"><rect class="box" x="20" y="20" width="300" height="360"/>' +
  '<text class="t" x="40" y="60">产量对比</text></svg>';

const send = async (text: string) => {
  await page.getByTestId('chat-input').fill(text);
  await page.getByTestId('chat-send').click();
};

const lastReply = () => page.locator('[data-testid="chat-message"][data-role="assistant"]').last();

async function waitIdle() {
  await page.getByTestId('chat-send').waitFor();
}

// The tag an alarm rule of the chat watches.
const kLevelTag = 'LT_101';

beforeAll(async () => {
  mkdirSync(out, { recursive: true });
  data.writeScreen(kLine);
  data.writeProject('tags.json', [{ name: kLevelTag, desc: '原水箱液位', unit: 'm' }]);
  await model.start();
  await server.start();
  const put = await fetch(server.base + '/api/agent/model', {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ base_url: model.baseUrl, model_id: 'fake-model', key: 'sk-e2e' }),
  });
  if (!put.ok) throw new Error(`model settings: ${put.status} ${await put.text()}`);
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  page.on('pageerror', (e) => pageErrors.push(e.message));
});

afterAll(async () => {
  await browser?.close();
  await server.stop();
  await model.stop();
  data.remove();
});

describe('a chat turn', () => {
  it('streams the reply with its tool step and plan card, sending the page the user came from', async () => {
    await page.goto(`${server.base}/screens/${kLine.id}`);
    await page.locator('[data-testid="node"][data-id="sealer"]').click();
    await page.getByRole('link', { name: 'AI 助手' }).click();
    await expect.poll(() => page.getByTestId('chat-context').textContent()).toContain(kLine.title);

    let release = () => {};
    const gate = new Promise<void>((r) => (release = r));
    model.enqueue(
      {
        text: ['好的，', '我先生成新建画面的计划。'],
        tool_calls: [
          { id: 'call-1', name: 'quarn_plan_change', arguments: JSON.stringify({ action: 'save_screen', screen: kNewScreen }) },
        ],
      },
      { text: ['计划已生成，', '请在卡片上确认执行。'], gate },
    );
    await send('帮我新建二号包装线的画面');

    // The first piece shows while the rest of the answer is held back.
    const reply = lastReply();
    await expect.poll(() => reply.getByTestId('message-content').textContent(), { timeout: 30_000 }).toMatch(
      /^好的，我先生成新建画面的计划。\s*计划已生成，$/,
    );
    expect(await reply.getByTestId('tool-step').count()).toBe(1);
    expect(await page.getByTestId('chat-streaming').count()).toBe(1);
    expect(await page.getByTestId('chat-stop').count()).toBe(1);
    release();
    await expect.poll(() => reply.getByTestId('message-content').textContent(), { timeout: 30_000 }).toBe(
      '计划已生成，请在卡片上确认执行。',
    );
    await waitIdle();
    const step = reply.getByTestId('tool-step');
    expect(await step.count()).toBe(1);
    await step.locator('summary').click();
    expect(await step.locator('.step-name').textContent()).toBe('quarn_plan_change');
    expect(await step.locator('.step-state').getAttribute('data-state')).toBe('ok');

    const card = reply.getByTestId('plan-card');
    expect(await card.getAttribute('data-status')).toBe('pending');
    expect(await card.getByTestId('plan-confirm').isEnabled()).toBe(true);
    await shot('chat-plan-card');

    // The page context reached the model through the system prompt.
    const first = JSON.stringify(model.requests[0]);
    expect(first).toContain(kLine.title);
    expect(first).toContain(`/screens/${kLine.id}`);
    expect(first).toContain('当前选中设备：sealer');

    // Nothing is applied before the confirm.
    const before = await server.getJson<{ screens: { id: string }[] }>('/api/screens');
    expect(before.screens.map((s) => s.id)).not.toContain(kNewScreen.id);
  });

  it('confirming the card changes the project, and the screen list shows it', async () => {
    const card = lastReply().getByTestId('plan-card');
    await card.getByTestId('plan-confirm').click();
    await expect.poll(() => card.getAttribute('data-status')).toBe('applied');
    expect(await card.getByTestId('plan-confirm').count()).toBe(0);
    expect((await card.getByTestId('plan-result').textContent())?.length).toBeGreaterThan(0);

    await page.getByRole('link', { name: '画面', exact: true }).click();
    await page.locator(`[data-testid="screen-card"][data-id="${kNewScreen.id}"]`).waitFor();
    expect(await page.locator(`[data-testid="screen-card"][data-id="${kNewScreen.id}"] .title`).textContent()).toBe(
      kNewScreen.title,
    );
  });

  it('reopening the session shows the stored card as applied', async () => {
    await page.goto(`${server.base}/ai`);
    await page.getByTestId('session-open').first().click();
    const card = page.getByTestId('plan-card');
    await card.waitFor();
    expect(await card.getAttribute('data-status')).toBe('applied');
    expect(await page.getByTestId('tool-step').count()).toBe(1);
  });

  it('shows a drawing in a scripts-only sandbox that sizes itself, and ignores messages not from it', async () => {
    model.enqueue(
      {
        tool_calls: [{ id: 'call-w', name: 'show_widget', arguments: JSON.stringify({ title: '产量对比', widget_code: kDrawing }) }],
      },
      { text: ['图在上面。'] },
    );
    await send('画一张产量对比图');
    const frame = lastReply().getByTestId('widget-frame');
    await frame.waitFor({ timeout: 30_000 });
    await waitIdle();
    expect(await frame.getAttribute('sandbox')).toBe('allow-scripts');
    // The page reports its own height; the frame starts at 240.
    await expect.poll(() => frame.evaluate((f) => f.clientHeight), { timeout: 15_000 }).not.toBe(240);
    const sized = await frame.evaluate((f) => f.clientHeight);
    const inside = await (await frame.elementHandle())!.contentFrame();
    expect(await inside!.evaluate(() => (window as unknown as { __tsErrors: string[] }).__tsErrors)).toEqual([]);
    expect(await inside!.locator('svg').count()).toBe(1);

    await page.evaluate(() => window.postMessage({ tessalyWidgetHeight: 1234 }, '*'));
    await page.waitForTimeout(300);
    expect(await frame.evaluate((f) => f.clientHeight)).toBe(sized);
    await shot('chat-widget');
  });

  it('cancels a card, and shows a card whose plan was used elsewhere as expired with the server\'s text', async () => {
    const screen = (id: string) => ({ ...kNewScreen, id, title: `包装线 ${id}` });
    model.enqueue(
      {
        tool_calls: ['c-1', 'c-2'].map((id) => ({
          id,
          name: 'quarn_plan_change',
          arguments: JSON.stringify({ action: 'save_screen', screen: screen(`pack-${id}`) }),
        })),
      },
      { text: ['两个计划，请确认。'] },
    );
    await send('再建两条包装线');
    const cards = lastReply().getByTestId('plan-card');
    await expect.poll(() => cards.count(), { timeout: 30_000 }).toBe(2);
    await waitIdle();

    await cards.nth(0).getByTestId('plan-cancel').click();
    await expect.poll(() => cards.nth(0).getAttribute('data-status')).toBe('cancelled');

    // An assistant applied the second plan through its own road first.
    const taken = await cards.nth(1).getAttribute('data-plan');
    expect((await fetch(`${server.base}/api/agent/plans/${taken}/apply`, { method: 'POST' })).status).toBe(200);
    await cards.nth(1).getByTestId('plan-confirm').click();
    await expect.poll(() => cards.nth(1).getAttribute('data-status')).toBe('expired');
    expect(await cards.nth(1).getByTestId('plan-result').textContent()).toContain('已过期');

    const ids = (await server.getJson<{ screens: { id: string }[] }>('/api/screens')).screens.map((s) => s.id);
    expect(ids).not.toContain('pack-c-1');
    expect(ids).toContain('pack-c-2');
  });

  it('lists every field an alarm-rule card sets: limit, condition and severity among them', async () => {
    const rule = { id: '', name: '液位过低', tag: kLevelTag, condition: 'low', threshold: 30, severity: 'critical' };
    model.enqueue(
      { tool_calls: [{ id: 'call-r', name: 'quarn_plan_change', arguments: JSON.stringify({ action: 'upsert_alarm_rule', rule }) }] },
      { text: ['请确认报警规则。'] },
    );
    await send('液位低于 30 报紧急');
    const card = lastReply().getByTestId('plan-card');
    await card.waitFor({ timeout: 30_000 });
    await waitIdle();
    const items = await card.getByTestId('plan-items').locator('li').allTextContents();
    expect(items).toEqual(expect.arrayContaining(['阈值：30', '条件：低于', '级别：紧急', `监控点：${kLevelTag}`]));
    await shot('chat-plan-card-alarm-rule');
  });

  // Every kind of plan lists what it changes, field by field; none of these
  // cards is confirmed, so each starts from the same project.
  const kPlanKinds: { label: string; args: Record<string, unknown>; lines: string[] }[] = [
    {
      label: 'a tag whose unit changes',
      args: { action: 'upsert_tags', tags: [{ name: kLevelTag, desc: '原水箱液位', unit: 'cm', hi: 5 }] },
      lines: [`变量「${kLevelTag}」单位：m → cm`, `变量「${kLevelTag}」上限：（无） → 5`],
    },
    {
      label: 'a new tag',
      args: { action: 'upsert_tags', tags: [{ name: 'FT_201', desc: '出水流量', unit: 'm³/h' }] },
      lines: ['变量「FT_201」：（无） → 新增', '变量「FT_201」描述：出水流量', '变量「FT_201」单位：m³/h'],
    },
    {
      label: 'a tag renamed',
      args: { action: 'rename_tag', from: kLevelTag, to: 'LT_102' },
      lines: [`变量名：${kLevelTag} → LT_102`],
    },
    {
      label: 'the confirmed screen saved over with a new title and a unit renamed',
      args: {
        action: 'save_screen',
        screen: { ...kNewScreen, title: '二号包装线（改）', units: kNewScreen.units.map((u) => (u.id === 'boxer' ? { ...u, name: '装盒机' } : u)) },
      },
      lines: ['标题：二号包装线 → 二号包装线（改）', '设备「装盒机」名称：装箱机 → 装盒机'],
    },
    {
      label: 'a screen deleted',
      args: { action: 'delete_screen', id: kLine.id },
      lines: [`画面「${kLine.title}」：存在 → （删除）`],
    },
    {
      label: 'a new channel',
      args: { action: 'upsert_channel', channel: { id: 'sim-2', name: '二号仿真', kind: 'sim', params: { seed: 7 } } },
      lines: ['通道「sim-2」：（无） → 新增', '名称：二号仿真', '类型：sim', '参数 seed：7'],
    },
  ];

  it.each(kPlanKinds)('lists what the card changes, old → new, for $label', async ({ args, lines }) => {
    model.enqueue(
      { tool_calls: [{ id: 'call-k', name: 'quarn_plan_change', arguments: JSON.stringify(args) }] },
      { text: ['请确认。'] },
    );
    await send(`改动：${String(args.action)}`);
    const card = lastReply().getByTestId('plan-card');
    await card.waitFor({ timeout: 30_000 });
    await waitIdle();
    const items = await card.getByTestId('plan-items').locator('li').allTextContents();
    expect(items).toEqual(expect.arrayContaining(lines));
  });

  it('renders the reply\'s Markdown without letting its HTML through', async () => {
    model.enqueue({
      text: ['**注意**：先查 `LT_101`。\n\n- 液位\n- 温度\n\n', '<img src=x onerror="window.__injected=1">'],
    });
    await send('给我一个清单');
    const content = lastReply().getByTestId('message-content');
    await expect.poll(() => content.locator('li').count(), { timeout: 30_000 }).toBe(2);
    await waitIdle();
    expect(await content.locator('strong').textContent()).toBe('注意');
    expect(await content.locator('code').textContent()).toBe('LT_101');
    expect(await content.locator('img').count()).toBe(0);
    expect(await content.textContent()).toContain('<img src=x');
    expect(await page.evaluate(() => (window as unknown as { __injected?: number }).__injected)).toBeUndefined();
  });

  it('keeps the text a stopped turn had shown, marked stopped', async () => {
    let release = () => {};
    const gate = new Promise<void>((r) => (release = r));
    model.enqueue({ text: ['已经写出的一半', '，剩下的被停止了'], gate });
    await send('写一段长回答');
    const reply = lastReply();
    await expect.poll(() => reply.getByTestId('message-content').textContent(), { timeout: 30_000 }).toBe('已经写出的一半');
    await page.getByTestId('chat-stop').click();
    await reply.getByTestId('message-stopped').waitFor({ timeout: 30_000 });
    release();
    await waitIdle();
    expect(await reply.getByTestId('message-content').textContent()).toBe('已经写出的一半');
    await shot('chat-stopped');
  });

  it.each([
    ['the model service fails mid-turn', null, ''],
    ['no model is configured', 'unconfigure', '尚未配置'],
  ])('shows a failed turn inline when %s, and stays usable', async (_name, step, text) => {
    // No scripted turn: the model service answers 500.
    if (step === 'unconfigure') {
      expect((await fetch(server.base + '/api/agent/model', { method: 'DELETE' })).status).toBe(200);
    }
    const before = await page.getByTestId('chat-error').count();
    await send('这次会失败');
    const error = lastReply().getByTestId('chat-error');
    await error.waitFor({ timeout: 30_000 });
    expect((await error.textContent())?.length).toBeGreaterThan(0);
    expect(await error.textContent()).toContain(text);
    expect(await page.getByTestId('chat-error').count()).toBe(before + 1);
    await waitIdle();
    expect(await page.getByTestId('chat-input').isEditable()).toBe(true);
  });
});

describe('the session list', () => {
  it('makes, renames and deletes sessions; a name outlives a reload', async () => {
    await page.goto(`${server.base}/ai`);
    await page.getByTestId('session-item').first().waitFor();
    const count = await page.getByTestId('session-item').count();
    await page.getByTestId('session-new').click();
    await expect.poll(() => page.getByTestId('session-item').count()).toBe(count + 1);

    const item = page.locator('[data-testid="session-item"].current');
    const id = await item.getAttribute('data-id');
    await item.getByTestId('session-rename').click();
    await item.getByTestId('session-rename-input').fill('  早班 交接  ');
    await item.getByTestId('session-rename-input').press('Enter');
    const named = page.locator(`[data-testid="session-item"][data-id="${id}"]`);
    expect(await named.getByTestId('session-open').textContent()).toContain('早班 交接');

    await page.reload();
    await named.waitFor();
    expect(await named.getByTestId('session-open').textContent()).toContain('早班 交接');

    await named.getByTestId('session-delete').click();
    await named.waitFor({ state: 'detached' });
    const list = await server.getJson<{ sessions: { id: string }[] }>('/api/agent/sessions');
    expect(list.sessions.map((s) => s.id)).not.toContain(id);
  });

  it('left no uncaught script error on the page', () => {
    expect(pageErrors).toEqual([]);
  });
});
