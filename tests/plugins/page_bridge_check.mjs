// Drives a generated plugin page in Debian's chromium through playwright-core:
// a host page frames it with the console's sandbox attributes and plays the
// host's side of the page bridge. Every page is answered by request
// interception, so nothing leaves the browser.
//
//   node page_bridge_check.mjs <index.html> <web/package.json> <chromium>
//
// Prints {"failures":[...]}; exits 1 only when the check itself breaks.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const [pagePath, webPackage, chromiumPath] = process.argv.slice(2);
const { chromium } = createRequire(webPackage)('playwright-core');

const ORIGIN = 'http://bridge.test';
const HOST = `<!doctype html><html><head><script>
  window.got = [];
  window.addEventListener('message', (e) => {
    const frame = document.getElementById('plugin');
    if (frame && e.source === frame.contentWindow) window.got.push(e.data);
  });
  window.toPlugin = (m) => document.getElementById('plugin').contentWindow.postMessage(m, '*');
</script></head><body>
<iframe id="plugin" sandbox="allow-scripts allow-forms allow-modals allow-downloads allow-popups"
        referrerpolicy="no-referrer" src="/plugin/index.html" title="plugin"></iframe>
<iframe id="other" sandbox="allow-scripts" src="/other.html"></iframe>
</body></html>`;
// A window that is not the page's parent but can reach the page.
const OTHER = `<!doctype html><script>
  window.toPlugin = (m) => parent.frames[0].postMessage(m, '*');
</script>`;

const failures = [];
const fail = (what) => failures.push(what);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update',
         '--disable-sync', '--disable-default-apps'],
});
try {
  const page = await browser.newPage();
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    const html = (body) => route.fulfill({ contentType: 'text/html; charset=utf-8', body });
    if (url.origin !== ORIGIN) return route.abort();
    if (url.pathname === '/') return html(HOST);
    if (url.pathname === '/other.html') return html(OTHER);
    if (url.pathname === '/plugin/index.html') return html(readFileSync(pagePath));
    return route.fulfill({ status: 404, body: '' });
  });
  await page.goto(`${ORIGIN}/`);

  const calls = () => page.evaluate(() => window.got.filter((m) => m && m.quarn === 'call'));
  const toPlugin = (m) => page.evaluate((msg) => window.toPlugin(msg), m);
  const waitOn = async (frame, fn, arg) => {
    try {
      await frame.waitForFunction(fn, arg, { timeout: 5000 });
      return true;
    } catch {
      return false;
    }
  };

  if (!(await waitOn(page, () => window.got.some((m) => m && m.quarn === 'ready'))))
    fail('the page never posted ready');
  const plugin = page.frames().find((f) => f.url().endsWith('/plugin/index.html'));
  const other = page.frames().find((f) => f.url().endsWith('/other.html'));
  if (!plugin || !other) throw new Error('the frames did not load');

  const title = await plugin.title();
  if (title !== '流量<日报>') fail(`title ${JSON.stringify(title)}`);
  const theme = () => plugin.evaluate(() => document.documentElement.getAttribute('data-theme'));
  if ((await theme()) !== 'dark') fail(`first theme ${await theme()}`);

  // A context sets the theme before the page's own handlers see it.
  await plugin.evaluate(() => {
    window.quarn.onContext((m) => {
      window.seen = `${m.plugin && m.plugin.id}/${document.documentElement.getAttribute('data-theme')}`;
    });
  });
  await toPlugin({ quarn: 'context', theme: 'light', plugin: { id: 'flow-report', name: 'x', version: '0.1.0' }, local: true });
  if (!(await waitOn(plugin, () => window.seen === 'flow-report/light')))
    fail(`context: theme ${await theme()}, handler saw ${await plugin.evaluate(() => window.seen)}`);

  const out = () => plugin.evaluate(() => document.getElementById('out').textContent);
  const expectOut = async (what, text) => {
    if (!(await waitOn(plugin, (t) => document.getElementById('out').textContent === t, text)))
      fail(`${what}: shows ${JSON.stringify(await out())}, not ${JSON.stringify(text)}`);
  };
  const click = async (seq) => {
    await plugin.click('#call');
    if (!(await waitOn(page, (n) => window.got.filter((m) => m && m.quarn === 'call').length >= n, seq)))
      fail(`click ${seq} posted no call`);
    const call = (await calls())[seq - 1];
    const expected = { quarn: 'call', seq, tool: 'flow_report_hello', arguments: {} };
    if (JSON.stringify(call) !== JSON.stringify(expected)) fail(`call ${seq}: ${JSON.stringify(call)}`);
  };

  await expectOut('before a click', '点上面的按钮试一下');
  await click(1);
  await expectOut('while waiting', '调用中…');
  // Neither a result from another window nor one for another call settles it.
  const forged = { quarn: 'result', seq: 1, ok: true, result: { content: [{ type: 'text', text: '伪造' }] } };
  await other.evaluate((m) => window.toPlugin(m), forged);
  await toPlugin({ quarn: 'result', seq: 99, ok: true, result: { content: [{ type: 'text', text: '错号' }] } });
  await sleep(300);
  if ((await out()) !== '调用中…') fail(`an ignored result was taken: ${JSON.stringify(await out())}`);
  await toPlugin({
    quarn: 'result', seq: 1, ok: true,
    result: { content: [{ type: 'text', text: '第一行' }, { type: 'image', data: 'x' }, { type: 'text', text: '第二行' }], isError: false },
  });
  await expectOut('ok result', '第一行\n第二行');

  const refusals = [
    [{ ok: false }, '出错：调用失败'],
    [{ ok: false, error: '插件没有运行' }, '出错：插件没有运行'],
    [{ ok: true, result: { content: [], isError: true } }, '出错：工具报错'],
    [{ ok: true, result: { content: [{ type: 'text', text: '坏了' }], isError: true } }, '出错：坏了'],
  ];
  let seq = 1;
  for (const [reply, shown] of refusals) {
    seq += 1;
    await click(seq);
    await toPlugin({ quarn: 'result', seq, ...reply });
    await expectOut(JSON.stringify(reply), shown);
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify({ failures }));
