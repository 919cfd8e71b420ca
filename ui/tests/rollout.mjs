// A staged rollout halted by its own figures, in a real browser: node tests/rollout.mjs BASE_URL SCREENSHOT_DIR
//
// Expects the fixture of the RolloutHaltedByAFailingCohort test in tests/e2e/console_test.cpp: account chief
// (token tok-e2e-chief), firmware 1.0.0 public and 2.0.0 beta passed for model X1, no rollout, and updates not
// taken failing after one second. The rollout of 2.0.0 is made and advanced by the card's buttons; devices
// that check in on 1.0.0 and never take the update then halt it, and the card's resume button starts it again.
// Exits 0 when every step passed.
import { join } from 'node:path';
import { assert, begin } from './browser.mjs';

const { base, shots, newPage, step, login, run } = await begin('rollout');

const TOKEN = 'tok-e2e-chief';
const CHIEF = { login: 'chief', password: 'chief-pass' };
const DEVICES = 40;
const ROUNDS = 90; // a safety net only: the halt comes after a few rounds

const page = await newPage();
// The moves ask before they act: every question is answered yes.
page.on('dialog', (d) => d.accept());

const sn = (n) => 'X1-2412-' + String(n).padStart(5, '0');
const card = () => page.locator('section', { hasText: '分阶段发布' });
const row = () => card().locator('tr', { hasText: '2.0.0' });

async function api(method, path, form) {
  const body = new URLSearchParams({ t: TOKEN, ...form });
  const url = method === 'GET' ? `${base}${path}?${body}` : base + path;
  const r = await fetch(url, method === 'GET' ? {} : { method, body });
  const j = await r.json();
  assert(j.code === 200, `${method} ${path}: ${JSON.stringify(j)}`);
  return j.data;
}
async function rolloutOf(ver) {
  return (await api('GET', '/api/ui/pub/fw/rollout')).find((r) => r.ver === ver);
}
// One check of every device, all still running 1.0.0.
async function checkAll() {
  for (let n = 1; n <= DEVICES; n++) {
    const r = await fetch(`${base}/api/upd/fw?sn=${sn(n)}&ver=${encodeURIComponent('mcu:0.5.0,rom:1.0.0,app:1.0.0')}`);
    await r.arrayBuffer();
  }
}
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

await run(async () => {
  await step('login-and-open', async () => {
    await login(page, CHIEF);
    await page.goto(base + '/#/edition/firmware');
    await card().waitFor();
  });

  await step('started-and-advanced', async () => {
    const pick = card().getByLabel('发布版本');
    await pick.locator('option[value="2.0.0"]').waitFor({ state: 'attached' });
    await pick.selectOption('2.0.0');
    await card().getByLabel('阶段（百分比:最短秒数）').fill('10:0,50:0,100:0');
    await card().getByLabel('推进的成功比例（%）').fill('90');
    await card().getByLabel('暂停的失败比例（%）').fill('30');
    await card().getByRole('button', { name: '设置分阶段发布' }).click();
    await page.getByText('已为版本 2.0.0 设置分阶段发布').waitFor();
    await row().filter({ hasText: '进行中' }).filter({ hasText: '第1/3阶段 10%' }).waitFor();
    // Made public now: the devices of the stage are offered it, the others keep 1.0.0.
    await api('POST', '/api/ui/pub/fw', { ver: '2.0.0', public: '3' });
    await row().getByRole('button', { name: '推进' }).click();
    await row().filter({ hasText: '第2/3阶段 50%' }).waitFor();
    const r = await rolloutOf('2.0.0');
    assert(r.state === 'running' && r.stage === 2, 'advanced: ' + JSON.stringify(r));
  });

  let halted;
  await step('halted-by-the-failing-cohort', async () => {
    // The devices keep checking in on 1.0.0: the offers fail once a second old, and the task halts the rollout.
    for (let i = 0; i < ROUNDS; i++) {
      await checkAll();
      halted = await rolloutOf('2.0.0');
      if (halted.state !== 'running') break;
      await sleep(500);
    }
    assert(halted.state === 'halted', 'not halted: ' + JSON.stringify(halted));
    // Checks of the last round may still be on their way to the table (written at least once a second): the
    // figures are read once two readings agree.
    for (let i = 0; i < 20; i++) {
      await sleep(1500);
      const again = await rolloutOf('2.0.0');
      const same = JSON.stringify(again) === JSON.stringify(halted);
      halted = again;
      if (same) break;
    }
    assert(halted.stage === 2, 'halted in the second stage: ' + JSON.stringify(halted));
    assert(halted.failed > 0 && halted.failed * 100 >= halted.offered * 30, 'figures: ' + JSON.stringify(halted));
    assert(halted.succeeded === 0, 'nothing taken: ' + JSON.stringify(halted));
    // Nobody pressed a button: the page, loaded again, shows the halt with the stage's figures.
    await page.reload();
    await row().filter({ hasText: '已暂停' }).waitFor();
    const text = await row().textContent();
    const pct = (p, w) => (w > 0 ? `${Math.floor((p * 100) / w)}%` : '-');
    const figures = `提供 ${halted.offered}，成功 0（0%），失败 ${halted.failed}（${pct(halted.failed, halted.offered)}）`;
    assert(text.includes(figures), `figures shown: ${text} (expected ${figures})`);
    // A halted rollout gives the version to nobody: the share shown is the gate's, 0 %.
    assert(text.includes('第2/3阶段 0%'), 'stage shown: ' + text);
    assert((await row().getByRole('button', { name: '暂停' }).count()) === 0, 'no halt of a halted rollout');
    await page.screenshot({ path: join(shots, 'rollout-halted-1280x800.png'), fullPage: true });
  });

  await step('resumed-by-the-button', async () => {
    await row().getByRole('button', { name: '恢复' }).click();
    await row().filter({ hasText: '进行中' }).filter({ hasText: '第2/3阶段 50%' }).filter({ hasText: '提供 0，成功 0' }).waitFor();
    const r = await rolloutOf('2.0.0');
    assert(r.state === 'running' && r.stage === 2 && r.offered === 0, 'resumed: ' + JSON.stringify(r));
  });
});
