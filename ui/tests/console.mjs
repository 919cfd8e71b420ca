// The console in a real browser against a running service: node tests/console.mjs BASE_URL SCREENSHOT_DIR
//
// Expects the fixture that tests/e2e/console_test.cpp sets up: the accounts below, distributors 1001-1003 with the
// products AppA-AppC, device BS1-24A1-00001 activated (asked) by distributor 1001 on network B:n1, and firmware
// 1.0.0 (public) and 2.0.0 (alpha passed). Exits 0 when every step passed; each page is saved as a screenshot.
import { join } from 'node:path';
import { assert, begin } from './browser.mjs';

const { base, shots, newPage, closePage, step, login, run } = await begin('console');

const PACKAGE = { name: 'AppA_12.2.0.1-e2e.apk', size: 2621440 + 4321 }; // three 1 MiB chunks
const VIEWER = { login: 'viewer', password: 'viewer-pass' };
const ADMIN = { login: 'chief', password: 'chief-pass', name: '总管' };
const PUBLISHER = { login: 'publisher', password: 'publisher-pass' }; // role 2 only
// How long a confirmation stays (ui/src/ui.js NOTICE_MS).
const NOTICE_MS = 8000;

const desk = await newPage();
// Dialogs are accepted unless a step asks for the next one to be dismissed; their texts are kept.
const dialogs = [];
let dismissNext = false;
desk.on('dialog', (d) => {
  dialogs.push(d.message());
  if (dismissNext) {
    dismissNext = false;
    return d.dismiss();
  }
  return d.accept();
});

async function shot(page, name) {
  await page.screenshot({ path: join(shots, `${name}-${page.viewportSize().width}x${page.viewportSize().height}.png`), fullPage: true });
}

async function menuTexts(page) {
  return (await page.locator('nav.side li > a, nav.side li > span.group').allTextContents()).map((s) => s.trim());
}

async function logout(page) {
  await page.getByRole('button', { name: '退出登录' }).click();
  await page.getByRole('button', { name: '登录' }).waitFor();
}

// No page may scroll sideways: on a phone every control is reachable by scrolling down only.
async function fitsWidth(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
}

async function go(page, route, heading) {
  await page.goto(base + '/#' + route);
  await page.getByRole('heading', { name: heading, exact: true }).first().waitFor();
  await page.locator('.loading').first().waitFor({ state: 'detached' }).catch(() => {});
}

const isUpload = (url) => url.pathname === '/api/upload' && url.searchParams.has('t');

function rowOf(page, text) {
  return page.locator('tr', { hasText: text });
}

await run(async () => {
  await step('login-page-and-bad-password', async () => {
    await desk.goto(base + '/');
    await desk.getByLabel('账号').waitFor();
    await shot(desk, '01-login');
    await desk.getByLabel('账号').fill(VIEWER.login);
    await desk.getByLabel('密码').fill('wrong');
    await desk.getByRole('button', { name: '登录' }).click();
    // The user-management service's message, as the envelope carries it.
    await desk.getByRole('alert').filter({ hasText: 'invalid login or password' }).waitFor();
  });

  await step('viewer-menu-and-rights', async () => {
    await login(desk, VIEWER);
    const menu = await menuTexts(desk);
    assert(JSON.stringify(menu) === JSON.stringify(['设备管理', '版本管理', '固件', 'APP', '操作记录']), 'viewer menu: ' + menu);
    const token = await desk.evaluate(() => JSON.parse(sessionStorage.getItem('tolva.session')).token);
    assert(token && token.length > 0, 'token kept in sessionStorage');
    await go(desk, '/edition/app', 'APP版本');
    assert((await desk.getByRole('heading', { name: '上传新版本' }).count()) === 0, 'viewer sees no upload');
    assert((await desk.getByRole('button', { name: '发布', exact: true }).count()) === 0, 'viewer sees no publish');
    // Buttons follow the rights: a caller without roles is shown no write that its endpoint would refuse.
    await go(desk, '/device', '设备管理');
    await rowOf(desk, 'BS1-24A1-00001').waitFor();
    assert((await rowOf(desk, 'BS1-24A1-00001').getByRole('button', { name: '删除' }).count()) === 0, 'viewer sees no device delete');
    await go(desk, '/distrib', '渠道商管理');
    await rowOf(desk, '北方渠道有限公司').waitFor();
    assert((await desk.getByRole('button', { name: '新建渠道商' }).count()) === 0, 'viewer sees no new distributor');
    assert((await desk.getByRole('button', { name: '编辑' }).count()) === 0, 'viewer sees no distributor edit');
    await go(desk, '/edition/firmware', '固件版本');
    await rowOf(desk, 'notes of 2.0.0').waitFor();
    assert((await desk.getByRole('button', { name: /^设为/ }).count()) === 0, 'viewer sees no release-state change');
    assert((await desk.getByRole('heading', { name: '新增灰度' }).count()) === 0, 'viewer sees no gray release');
    await logout(desk);
    assert((await desk.evaluate(() => sessionStorage.getItem('tolva.session'))) === null, 'logout clears the session');
  });

  await step('admin-menu', async () => {
    await login(desk, ADMIN);
    const menu = await menuTexts(desk);
    const want = ['用户管理', '渠道商管理', 'APP定义', '设备管理', '版本管理', '固件', 'APP', '操作记录'];
    assert(JSON.stringify(menu) === JSON.stringify(want), 'admin menu: ' + menu);
    await desk.getByText(ADMIN.name).waitFor();
    await shot(desk, '02-home');
  });

  await step('devices', async () => {
    await go(desk, '/device', '设备管理');
    const row = rowOf(desk, 'BS1-24A1-00001');
    await row.waitFor();
    assert((await row.textContent()).includes('北方渠道有限公司'), 'owner shown');
    assert((await row.textContent()).includes('激活中'), 'status shown');
    await desk.getByLabel('状态').selectOption('2');
    await desk.getByRole('button', { name: '查询' }).first().click();
    await desk.getByText('暂无数据').waitFor();
    await desk.getByLabel('状态').selectOption('');
    await desk.getByRole('button', { name: '查询' }).first().click();
    await rowOf(desk, 'BS1-24A1-00001').waitFor();
    // Mesh nodes by network id, without the "B:" prefix.
    await desk.getByLabel('节点序列号或网络ID').fill('n1');
    await desk.getByRole('button', { name: '查询' }).nth(1).click();
    await desk.locator('section', { hasText: 'Mesh节点查询' }).locator('tr', { hasText: 'B:n1' }).waitFor();
    await shot(desk, '03-devices');
  });

  await step('distributor-create', async () => {
    await go(desk, '/distrib', '渠道商管理');
    await desk.getByRole('button', { name: '新建渠道商' }).click();
    await desk.getByLabel('从ERP客户中选择').fill('北方');
    await desk.getByRole('button', { name: '搜索ERP客户' }).click();
    const erpRow = desk.locator('.erp tr', { hasText: '北方通讯' });
    await erpRow.getByRole('button', { name: '选用' }).click();
    assert((await desk.locator('.form input[name=code]').inputValue()) === '1003', 'ERP pick fills the code');
    await desk.locator('.form input[name=code]').fill('2001');
    await desk.locator('.form input[name=name]').fill('西部渠道');
    await desk.getByLabel('甲（AppA）').check();
    await desk.getByLabel('丙（AppC）').check();
    await shot(desk, '04-distributor-form');
    // A slow answer: the button says that the save is under way and cannot be pressed twice.
    let release;
    const held = new Promise((r) => (release = r));
    const isSave = (url) => url.pathname === '/api/ui/distributor';
    await desk.route(isSave, async (route) => {
      if (route.request().method() === 'POST') await held;
      return route.continue();
    });
    await desk.getByRole('button', { name: '保存' }).click();
    const busy = desk.getByRole('button', { name: '保存中…' });
    await busy.waitFor();
    assert(await busy.isDisabled(), 'busy button disabled');
    release();
    await desk.getByText('已保存渠道商 西部渠道').waitFor();
    await desk.unroute(isSave);
    const row = rowOf(desk, '西部渠道');
    await row.waitFor();
    assert((await row.textContent()).includes('甲、丙'), 'apps listed: ' + (await row.textContent()));
    // A refusal shows the service's message: 1001 still owns a device.
    await rowOf(desk, '北方渠道有限公司').getByRole('button', { name: '删除' }).click();
    await desk.getByRole('alert').filter({ hasText: '渠道商下有设备，不能删除' }).waitFor();
    // A refusal is not worth a retry.
    assert((await desk.getByRole('alert').filter({ hasText: '渠道商下有设备' }).getByRole('button', { name: '重试' }).count()) === 0,
      'no retry for a refusal');
    await shot(desk, '05-distributors');
  });

  await step('distributor-existing-code-asks', async () => {
    await go(desk, '/distrib', '渠道商管理');
    await rowOf(desk, '西部渠道').waitFor();
    await desk.getByRole('button', { name: '新建渠道商' }).click();
    await desk.locator('.form input[name=code]').fill('2001');
    await desk.locator('.form input[name=name]').fill('重名渠道');
    await desk.getByLabel('乙（AppB）').check();
    let posted = 0;
    const isSave = (url) => url.pathname === '/api/ui/distributor';
    await desk.route(isSave, (route) => {
      if (route.request().method() === 'POST') posted++;
      return route.continue();
    });
    const before = dialogs.length;
    dismissNext = true;
    await desk.getByRole('button', { name: '保存' }).click();
    await desk.getByRole('alert').filter({ hasText: '标识码 2001 已存在（西部渠道），未保存' }).waitFor();
    await desk.unroute(isSave);
    assert(dialogs.length === before + 1 && dialogs[before].includes('西部渠道'), 'asked before replacing: ' + dialogs.slice(before));
    assert(posted === 0, 'nothing saved after the answer no');
    await desk.getByRole('button', { name: '取消' }).click();
  });

  await step('parser-text-kept-from-staff', async () => {
    await go(desk, '/distrib', '渠道商管理');
    await desk.getByLabel('标识码').fill('abc');
    await desk.getByRole('button', { name: '查询' }).click();
    const alert = desk.getByRole('alert').filter({ hasText: '“渠道商标识码”的值格式不正确' });
    await alert.waitFor();
    assert(!(await desk.locator('main').textContent()).includes('strconv'), 'no parser text shown');
    assert((await alert.getByRole('button', { name: '重试' }).count()) === 0, 'no retry for a value that cannot parse');
    await desk.getByLabel('标识码').fill('');
    await desk.getByRole('button', { name: '查询' }).click();
    await rowOf(desk, '西部渠道').waitFor();
  });

  let checks = 0;
  let aborted = 0;
  await step('upload-register-publish', async () => {
    await go(desk, '/edition/app', 'APP版本');
    await desk.getByLabel('产品').selectOption('AppA');
    // The connection drops during chunk 2: the console must ask which chunk is missing and go on from there.
    await desk.route(isUpload, async (route) => {
      const body = route.request().postDataBuffer() || Buffer.alloc(0);
      const text = body.subarray(0, 2048).toString('latin1');
      if (/name="idx"\r\n\r\n2\r\n/.test(text) && aborted === 0) {
        aborted++;
        return route.abort('connectionreset');
      }
      if (!/filename=/.test(text)) checks++;
      return route.continue();
    });
    const bytes = Buffer.alloc(PACKAGE.size);
    for (let i = 0; i < bytes.length; i++) bytes[i] = i % 251;
    await desk.getByLabel('安装包（apk 或 exe）').setInputFiles({ name: PACKAGE.name, mimeType: 'application/vnd.android.package-archive', buffer: bytes });
    await desk.getByLabel('发布注记').fill('浏览器测试');
    await desk.getByRole('button', { name: '上传并登记' }).click();
    await desk.getByRole('progressbar').waitFor();
    await shot(desk, '06-upload-progress');
    await desk.getByText('已登记版本文件 ' + PACKAGE.name).waitFor();
    assert(aborted === 1, 'one chunk was cut off');
    assert(checks >= 1, 'the console asked for the missing chunk after the drop');
    const rel = rowOf(desk, PACKAGE.name);
    await rel.waitFor();
    assert((await rel.textContent()).includes('浏览器测试'), 'memo listed');
    await desk.unroute(isUpload);
    // The form starts empty again; the same file chosen once more asks before it replaces the note, and the
    // answer no sends nothing.
    assert((await desk.getByLabel('安装包（apk 或 exe）').inputValue()) === '', 'file input emptied');
    assert((await desk.getByLabel('发布注记').inputValue()) === '', 'memo emptied');
    let sent = 0;
    const isRegister = (url) => url.pathname === '/api/ui/app/rel' || isUpload(url);
    await desk.route(isRegister, (route) => {
      if (route.request().method() === 'POST') sent++;
      return route.continue();
    });
    await desk.getByLabel('安装包（apk 或 exe）').setInputFiles({ name: PACKAGE.name, mimeType: 'application/vnd.android.package-archive', buffer: bytes });
    const before = dialogs.length;
    dismissNext = true;
    const asked = desk.waitForEvent('dialog');
    await desk.getByRole('button', { name: '上传并登记' }).click();
    await asked;
    assert(dialogs.length === before + 1 && dialogs[before].includes('浏览器测试'), 'asked before registering again: ' + dialogs.slice(before));
    await desk.getByRole('button', { name: '上传并登记' }).waitFor();
    assert(sent === 0, 'nothing uploaded or registered after the answer no');
    await desk.unroute(isRegister);
    assert((await rowOf(desk, PACKAGE.name).textContent()).includes('浏览器测试'), 'memo kept');

    await rel.getByRole('button', { name: '发布' }).click();
    await desk.getByLabel('发布说明').fill('全员升级');
    await desk.getByRole('button', { name: '确认发布' }).click();
    await desk.getByText('已发布 AppA 版本 12').waitFor();
    const pub = desk.locator('section', { hasText: '发布记录' }).locator('tr', { hasText: '全员升级' });
    await pub.waitFor();
    assert((await pub.textContent()).includes('公开'), 'public publication');
    await shot(desk, '07-releases');
  });

  await step('staged-publication-halted-resumed-advanced', async () => {
    // The same release published to everybody again, now in stages: the row shows the stage and the buttons
    // that state allows.
    await rowOf(desk, PACKAGE.name).getByRole('button', { name: '发布' }).click();
    await desk.getByLabel('发布说明').fill('全员升级');
    await desk.getByLabel(/^分阶段/).fill('10,50:24h,100');
    await desk.getByRole('button', { name: '确认发布' }).click();
    const row = desk.locator('section', { hasText: '发布记录' }).locator('tr', { hasText: '全员升级' });
    await row.filter({ hasText: '分阶段 1/3：10%（进行中）' }).waitFor();
    await row.getByRole('button', { name: '暂停' }).click();
    await row.filter({ hasText: '分阶段 1/3：10%（已暂停）' }).waitFor();
    assert((await row.getByRole('button', { name: '暂停' }).count()) === 0, 'no halt while halted');
    await row.getByRole('button', { name: '恢复' }).click();
    await row.filter({ hasText: '分阶段 1/3：10%（进行中）' }).waitFor();
    const before = dialogs.length;
    await row.getByRole('button', { name: '推进' }).click();
    // The 50 % stage lasts at least a day: the row says when the next one begins by itself.
    await row.filter({ hasText: '分阶段 2/3：50%（进行中，' }).filter({ hasText: '自动进入下一阶段' }).waitFor();
    assert(dialogs.length === before + 1 && dialogs[before].includes('50%'), 'asked before advancing: ' + dialogs.slice(before));
    await shot(desk, '07b-staged-publication');
    await row.getByRole('button', { name: '推进' }).click();
    await row.filter({ hasText: '分阶段 3/3：100%（进行中）' }).waitFor();
    assert((await row.getByRole('button', { name: '推进' }).count()) === 0, 'no advance past the last stage');
  });

  await step('gray-publication-withdrawn-and-notice-goes', async () => {
    // Its own context, with the page's clock under the test's control once the page has loaded: the notice's
    // lifetime is counted on that clock, not on the machine's.
    const page = await newPage();
    const ctx = page.context();
    const asked = [];
    page.on('dialog', (d) => {
      asked.push(d.message());
      return d.accept();
    });
    await ctx.clock.install();
    await login(page, ADMIN);
    await go(page, '/edition/app', 'APP版本');
    await page.getByLabel('产品').selectOption('AppB');
    const pubs = page.locator('section', { hasText: '发布记录' });
    const row = pubs.locator('tr', { hasText: '灰度测试' });
    await row.waitFor();
    assert((await row.textContent()).includes('13800000009'), 'gray phones listed');
    await ctx.clock.pauseAt(Date.now() + 3600 * 1000);
    // The withdrawal itself is lost once: the page says that the publication is public now, and its retry
    // finishes the withdrawal.
    let cut = 0;
    const isWithdraw = (url) => url.pathname === '/api/ui/app/pub';
    await page.route(isWithdraw, (route) =>
      route.request().method() === 'DELETE' && cut++ === 0 ? route.abort('connectionreset') : route.continue());
    await row.getByRole('button', { name: '撤回' }).click();
    const half = page.getByRole('alert').filter({ hasText: '该版本现为公开发布' });
    await half.waitFor();
    await pubs.locator('tr', { hasText: '灰度测试' }).filter({ hasText: '公开' }).waitFor();
    await half.getByRole('button', { name: '重试' }).click();
    const notice = page.getByRole('status').filter({ hasText: '已撤回 AppB 版本 3' });
    await notice.waitFor();
    await page.unroute(isWithdraw);
    assert(cut === 2, 'withdrawn on the second try: ' + cut);
    assert(asked.length === 2 && asked[0].includes('13800000009'), 'asked about the phones: ' + asked);
    await pubs.getByText('没有发布记录').waitFor();
    await ctx.clock.runFor(NOTICE_MS - 1000);
    assert((await notice.count()) === 1, 'notice still there before its time');
    await ctx.clock.runFor(2000);
    await notice.waitFor({ state: 'detached' });
    await closePage(page);
  });

  await step('firmware-state', async () => {
    await go(desk, '/edition/firmware', '固件版本');
    const row = rowOf(desk, 'notes of 2.0.0');
    await row.waitFor();
    assert((await row.textContent()).includes('alpha测试通过'), 'state shown');
    await row.getByRole('button', { name: '设为beta测试通过' }).click();
    await desk.getByText('版本 2.0.0 已设置为beta测试通过').waitFor();
    await rowOf(desk, 'notes of 2.0.0').filter({ hasText: 'beta测试通过' }).waitFor();
    // Interim versions are picked from the known full versions, not typed.
    const interim = desk.locator('section', { hasText: '中间版本' });
    const pick = interim.getByLabel('添加中间版本');
    await pick.locator('option[value="1.0.0"]').waitFor({ state: 'attached' });
    const offered = await pick.locator('option').evaluateAll((os) => os.map((o) => o.value).filter(Boolean));
    assert(JSON.stringify(offered) === JSON.stringify(['2.0.0', '1.0.0']), 'offered: ' + offered);
    await pick.selectOption('1.0.0');
    await interim.getByRole('button', { name: '添加' }).click();
    await interim.locator('tr', { hasText: '1.0.0' }).waitFor();
    await pick.locator('option[value="1.0.0"]').waitFor({ state: 'detached' });
    await shot(desk, '08-firmware');
  });

  await step('firmware-rollout', async () => {
    // 2.0.0 is beta passed now, not public: it may be given stages, then moved by the row's buttons.
    await go(desk, '/edition/firmware', '固件版本');
    const card = desk.locator('section', { hasText: '分阶段发布' });
    const pick = card.getByLabel('发布版本');
    await pick.locator('option[value="2.0.0"]').waitFor({ state: 'attached' });
    await pick.selectOption('2.0.0');
    await card.getByLabel('阶段（百分比:最短秒数）').fill('10:0,50:0,100:0');
    await card.getByRole('button', { name: '设置分阶段发布' }).click();
    await desk.getByText('已为版本 2.0.0 设置分阶段发布').waitFor();
    const row = () => card.locator('tr', { hasText: '2.0.0' });
    await row().filter({ hasText: '进行中' }).filter({ hasText: '第1/3阶段 10%' }).waitFor();
    assert((await row().textContent()).includes('1.0.0'), 'the version kept outside the stage');
    await row().getByRole('button', { name: '暂停' }).click();
    await row().filter({ hasText: '已暂停' }).waitFor();
    assert((await row().getByRole('button', { name: '暂停' }).count()) === 0, 'no halt of a halted rollout');
    await row().getByRole('button', { name: '恢复' }).click();
    await row().filter({ hasText: '进行中' }).waitFor();
    await row().getByRole('button', { name: '推进' }).click();
    await row().filter({ hasText: '第2/3阶段 50%' }).waitFor();
    await shot(desk, '08-rollout');
    await row().getByRole('button', { name: '中止' }).click();
    await row().filter({ hasText: '已中止' }).waitFor();
    assert((await row().getByRole('button').count()) === 0, 'no moves after an abort');
  });

  await step('oplog', async () => {
    // The first listing fails on the way; the page says so and its retry loads it.
    let dropped = 0;
    const isList = (url) => url.pathname === '/api/ui/oplog';
    await desk.route(isList, (route) => (dropped++ === 0 ? route.abort('connectionreset') : route.continue()));
    await desk.goto(base + '/#/oplog');
    const alert = desk.getByRole('alert').filter({ hasText: '网络连接失败' });
    await alert.waitFor();
    await alert.getByRole('button', { name: '重试' }).click();
    await desk.getByText('共 ').first().waitFor();
    assert((await alert.count()) === 0, 'error gone after the retry');
    await desk.unroute(isList);
    await desk.getByLabel('操作类型').selectOption({ label: '固件版本管理' });
    await desk.getByLabel('操作目标').fill('2.0.0');
    await desk.getByRole('button', { name: '查询' }).click();
    const row = rowOf(desk, "将版本'2.0.0'设置为beta测试通过");
    await row.waitFor();
    const text = await row.textContent();
    assert(text.includes('成功') && text.includes(ADMIN.name), 'entry: ' + text);
    await shot(desk, '09-oplog');
  });

  await step('phone-layout', async () => {
    const phone = await newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    phone.on('dialog', (d) => d.accept());
    await phone.goto(base + '/');
    await phone.getByLabel('账号').waitFor();
    assert(await fitsWidth(phone), 'login fits 390 px');
    await shot(phone, '01-login');
    await phone.getByLabel('账号').fill(ADMIN.login);
    await phone.getByLabel('密码').fill(ADMIN.password);
    await phone.getByRole('button', { name: '登录' }).click();
    await phone.getByRole('button', { name: '菜单' }).waitFor();
    const routes = [
      ['/device', '设备管理'], ['/distrib', '渠道商管理'], ['/app', 'APP定义'], ['/edition/app', 'APP版本'],
      ['/edition/firmware', '固件版本'], ['/oplog', '操作记录'],
    ];
    for (const [route, heading] of routes) {
      await go(phone, route, heading);
      assert(await fitsWidth(phone), `${route} fits 390 px`);
      await shot(phone, '1x' + route.replaceAll('/', '-'));
    }
    // The menu opens from the header and leads to a page.
    await phone.getByRole('button', { name: '菜单' }).click();
    await phone.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '设备管理' }).click();
    await phone.getByRole('heading', { name: '设备管理' }).waitFor();
    assert(!(await phone.getByRole('navigation', { name: '主菜单' }).isVisible()), 'menu closes after a choice');
    await closePage(phone);
  });

  await step('desktop-pages-fit', async () => {
    for (const [route, heading] of [['/app', 'APP定义'], ['/user', '用户管理']]) {
      await go(desk, route, heading);
      assert(await fitsWidth(desk), `${route} fits 1280 px`);
      await shot(desk, '10' + route.replaceAll('/', '-'));
    }
  });
  await step('publisher-rights', async () => {
    // Role 2: publishing, gray release, devices and distributors; no release states, no packages.
    await logout(desk);
    await login(desk, PUBLISHER);
    await go(desk, '/edition/firmware', '固件版本');
    await rowOf(desk, 'notes of 1.0.0').waitFor();
    assert((await desk.getByRole('button', { name: /^设为/ }).count()) === 0, 'no release-state change without role 1');
    await desk.getByRole('heading', { name: '新增灰度' }).waitFor();
    await go(desk, '/edition/app', 'APP版本');
    await desk.getByLabel('产品').selectOption('AppA');
    const rel = rowOf(desk, PACKAGE.name);
    await rel.waitFor();
    assert((await rel.getByRole('button', { name: '发布' }).count()) === 1, 'publish shown with role 2');
    assert((await rel.getByRole('button', { name: '删除' }).count()) === 0, 'no release delete without role 4');
    assert((await desk.getByRole('heading', { name: '上传新版本' }).count()) === 0, 'no upload without role 4');
    await desk.locator('section', { hasText: '发布记录' }).getByRole('button', { name: '撤回' }).first().waitFor();
    await go(desk, '/device', '设备管理');
    await rowOf(desk, 'BS1-24A1-00001').getByRole('button', { name: '删除' }).waitFor();
    await logout(desk);
  });
});
