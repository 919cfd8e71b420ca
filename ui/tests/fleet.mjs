// The Fleet page in a real browser against a running service: node tests/fleet.mjs BASE_URL SCREENSHOT_DIR
//
// Expects the fixture of the FleetPage test in tests/e2e/console_test.cpp: account chief, and 22 recorded devices
// of model F9 (F9-2401-00001..00022), 1–12 on 7.0.0 and 13–22 on 7.2.0, device 1 last seen 40 days ago, no other
// recorded device. Exits 0 when every step passed.
import { join } from 'node:path';
import { assert, begin } from './browser.mjs';

const { base, shots, newPage, step, login, run } = await begin('fleet');
const page = await newPage();
const CHIEF = { login: 'chief', password: 'chief-pass' };

const rows = () => page.locator('section', { hasText: '主板序列号' }).locator('tbody tr');
const serials = async () => (await rows().locator('td:first-child').allTextContents()).map((s) => s.trim());
const sn = (n) => 'F9-2401-' + String(n).padStart(5, '0');

await run(async () => {
  await step('login-and-open', async () => {
    await login(page, CHIEF);
    // The Fleet page has no menu entry of its own: it is reached from the firmware page.
    await page.goto(base + '/#/edition/firmware');
    await page.getByRole('heading', { name: '固件版本', exact: true }).waitFor();
    await page.getByRole('link', { name: '设备版本分布', exact: true }).click();
    await page.getByRole('heading', { name: '设备版本分布', exact: true }).waitFor();
    assert(page.url().endsWith('#/fleet'), 'the link leads to #/fleet: ' + page.url());
    await page.locator('[data-total]').waitFor();
  });

  await step('bars-per-model-versions-stacked', async () => {
    assert((await page.locator('[data-total]').textContent()).trim() === '22', 'total');
    const bar = page.locator('g.fleet-bar[data-model="F9"]');
    await bar.waitFor();
    const parts = await bar.locator('rect').evaluateAll((rs) =>
      rs.map((r) => [r.getAttribute('data-ver'), r.getAttribute('data-devices'), Number(r.getAttribute('width'))]));
    assert(JSON.stringify(parts.map((p) => [p[0], p[1]])) === JSON.stringify([['7.2.0', '10'], ['7.0.0', '12']]),
      'stack: ' + JSON.stringify(parts));
    // Widths in proportion to the devices: 10 : 12.
    assert(Math.abs(parts[0][2] / parts[1][2] - 10 / 12) < 0.01, 'proportions: ' + JSON.stringify(parts));
    await page.locator('tr', { hasText: '7.2.0' }).first().waitFor();
    await page.screenshot({ path: join(shots, 'fleet-1280x800.png'), fullPage: true });
  });

  await step('not-seen-days', async () => {
    assert((await page.locator('[data-not-seen]').textContent()).trim() === '1', 'not seen for 30 days');
    await page.getByLabel('未检查天数', { exact: true }).first().selectOption('90');
    await page.locator('[data-not-seen]', { hasText: /^0$/ }).waitFor();
  });

  await step('device-list-pages', async () => {
    await rows().first().waitFor();
    let list = await serials();
    assert(list.length === 20 && list[0] === sn(1) && list[19] === sn(20), 'page 1: ' + list);
    await page.getByRole('button', { name: '下一页' }).click();
    await page.locator('td', { hasText: sn(22) }).waitFor();
    list = await serials();
    assert(JSON.stringify(list) === JSON.stringify([sn(21), sn(22)]), 'page 2: ' + list);
    assert(await page.getByRole('button', { name: '下一页' }).isDisabled(), 'no page 3');
    await page.getByRole('button', { name: '上一页' }).click();
    await page.locator('td', { hasText: sn(1) }).first().waitFor();
  });

  await step('device-list-not-seen-filter', async () => {
    const form = page.locator('form.filters');
    await form.getByLabel('未检查天数').fill('30');
    await form.getByRole('button', { name: '查询' }).click();
    await page.waitForFunction(() => document.querySelectorAll('section tbody tr').length > 0);
    await page.locator('td', { hasText: sn(2) }).waitFor({ state: 'detached' });
    const list = await serials();
    assert(JSON.stringify(list) === JSON.stringify([sn(1)]), 'not seen: ' + list);
  });
  await step('phone-width', async () => {
    // On a phone the bars shrink with the page: nothing scrolls sideways.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.locator('g.fleet-bar[data-model="F9"]').waitFor();
    assert(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), 'fits the width');
    await page.screenshot({ path: join(shots, 'fleet-390x844.png'), fullPage: true });
  });
});
