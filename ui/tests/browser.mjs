// What the browser scripts share: their command line (node tests/NAME.mjs BASE_URL SCREENSHOT_DIR), the
// headless browser, pages opened the same way, steps that report themselves and keep screenshots of a failure,
// signing in, and the exit status (0 when every step passed).
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

export function assert(cond, what) {
  if (!cond) throw new Error('assertion failed: ' + what);
}

// Reads the command line and starts the browser; `name` tags every line the script prints.
export async function begin(name) {
  const [base, shots] = process.argv.slice(2);
  if (!base || !shots) {
    console.error(`usage: node tests/${name}.mjs BASE_URL SCREENSHOT_DIR`);
    process.exit(2);
  }
  mkdirSync(shots, { recursive: true });
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
  // playwright-core gives every context a fresh profile, so --user-data-dir is its own.
  const log = (...a) => console.log(`[${name}]`, ...a);
  const pages = [];
  let passed = 0;
  let failed = 0;
  return {
    base,
    shots,
    log,
    // A page in a context of its own: a desk-sized window in Chinese unless `options` (playwright's context
    // options) say otherwise. Its context is page.context().
    async newPage(options = {}) {
      const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN', ...options });
      const page = await ctx.newPage();
      pages.push(page);
      // Generous waits: ctest runs this beside other tests on a small machine.
      page.setDefaultTimeout(60000);
      page.on('pageerror', (e) => log('page error:', e.message));
      return page;
    },
    // Closes a page from newPage with its context; a failure's screenshots no longer take it.
    async closePage(page) {
      pages.splice(pages.indexOf(page), 1);
      await page.context().close();
    },
    // One named step; a failure is reported with a screenshot of every page opened so far and ends the run.
    async step(stepName, fn) {
      try {
        await fn();
        passed++;
        log('ok', stepName);
      } catch (e) {
        failed++;
        log('FAIL', stepName, '-', e.message);
        for (const p of pages) {
          await p.screenshot({ path: join(shots, `failure-${stepName}-${p.viewportSize().width}.png`), fullPage: true })
            .catch(() => {});
        }
        throw e;
      }
    },
    // Signs in on the login page as who ({ login, password }) and waits for the main menu.
    async login(page, who) {
      await page.goto(base + '/');
      await page.getByLabel('账号').fill(who.login);
      await page.getByLabel('密码').fill(who.password);
      await page.getByRole('button', { name: '登录' }).click();
      await page.getByRole('navigation', { name: '主菜单' }).getByRole('link').first().waitFor();
    },
    // Runs the steps, closes the browser and ends the process with the outcome.
    async run(steps) {
      try {
        await steps();
      } catch {
        // reported by step()
      } finally {
        await browser.close();
      }
      console.log(`${passed} passed, ${failed} failed`);
      process.exit(failed ? 1 : 0);
    },
  };
}
