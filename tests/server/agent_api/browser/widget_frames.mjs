// Opens host pages that frame drawing pages in Debian's chromium and prints,
// as one JSON line, every window message each host page received.
//
// usage: node widget_frames.mjs <web dir> <chromium> <plan JSON>
// plan: {"rows":[{"name","url","wait":{"key","count"},"asks":[{token,format}]}]}
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [webDir, chromiumPath, planText] = process.argv.slice(2);
const require = createRequire(join(webDir, 'package.json'));
const { chromium } = require('playwright-core');
const plan = JSON.parse(planText);

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--disable-default-apps', '--disable-extensions', '--no-first-run',
    '--disable-gpu', '--disable-dev-shm-usage'],
});
const out = {};
try {
  for (const row of plan.rows) {
    const page = await browser.newPage();
    await page.goto(row.url);
    const messages = () => page.evaluate(() => window.received);
    const count = (list, key) => list.filter((m) => m && typeof m === 'object' && key in m).length;
    await page.waitForFunction(({ key, n }) =>
      window.received.filter((m) => m && typeof m === 'object' && key in m).length >= n,
    { key: row.wait.key, n: row.wait.count }, { timeout: 15000 });
    for (const ask of row.asks || []) {
      await page.evaluate((a) => window.ask({ tessalyExport: a.token, format: a.format }), ask);
      await page.waitForFunction((t) =>
        window.received.some((m) => m && m.tessalyExported === t), ask.token, { timeout: 15000 });
    }
    // Late messages (a second height report, a slow failure) have a moment to arrive.
    await page.waitForTimeout(300);
    const frame = page.frames().find((f) => f !== page.mainFrame());
    const twErrors = frame ? await frame.locator('.tw-error').count() : -1;
    out[row.name] = { messages: await messages(), tw_errors: twErrors, waited: count(await messages(), row.wait.key) };
    await page.close();
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(out) + '\n');
