// The status page in a real browser (Debian's chromium driven by
// playwright-core), served byte for byte from src/statuspage/assets by a stub
// that answers /api and /api/log with bodies each test chooses.
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// playwright-core comes from `npm ci` here, or (under CTest) in the directory
// named by KELOD_NODE_PREFIX, so that builds never share one node_modules.
const require = createRequire(path.join(process.env.KELOD_NODE_PREFIX || here, 'package.json'));
const { chromium } = require('playwright-core');
const assets = path.join(here, '..', '..', 'src', 'statuspage', 'assets');
const artifacts =
  process.env.KELOD_ARTIFACTS || path.join(here, '..', '..', 'artifacts', 'browser');
const pageBytes = readFileSync(path.join(assets, 'index.html'));
const logoBytes = readFileSync(path.join(assets, 'kelo.png'));

// What the stub answers; each test sets its own.
const stub = {
  api: null,        // {status, body} or 'drop' (connection closed) or 'hang'
  log: null,
  counts: { api: 0, log: 0 },
};

function answer(res, reply, type) {
  if (reply === 'hang') return;  // never answered
  if (reply === 'drop') {
    res.socket.destroy();
    return;
  }
  res.writeHead(reply.status ?? 200, { 'Content-Type': type });
  res.end(reply.body);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://stub');
  if (url.pathname === '/api') {
    stub.counts.api++;
    return answer(res, stub.api, 'application/json');
  }
  if (url.pathname === '/api/log') {
    stub.counts.log++;
    return answer(res, stub.log, 'text/plain; charset=utf-8');
  }
  if (url.pathname === '/') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    return res.end(pageBytes);
  }
  if (url.pathname === '/kelo.png') {
    res.writeHead(200, { 'Content-Type': 'image/png' });
    return res.end(logoBytes);
  }
  res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end('404 page not found\n');
});

let browser;
let context;  // one per test, so no page of an earlier test goes on polling
let base;

before(async () => {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}/`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
      '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
});

after(async () => {
  await browser?.close();
  server.close();
  server.closeAllConnections();
});

beforeEach(async () => {
  stub.api = { body: '{}' };
  stub.log = { body: '' };
  stub.counts = { api: 0, log: 0 };
  context = await browser.newContext();
});

afterEach(async () => {
  await context.close();
});

const snapshot = (fields) => JSON.stringify({
  arch: 'x86_64', bound: false, kelod_pid: 42, kelod_running: true,
  keloplugin_pid: 0, lan_ip: '192.168.1.1', msg: 'running', running: false,
  sn: '02:4b:45:4c:4f:01', starting: true, timestamp: '12:00:01', ver: '1.2.3',
  ...fields,
}) + '\n';

async function openPage(width = 1280) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height: 900 });
  await page.goto(base);
  return page;
}

// Everything the page shows, read from the DOM.
function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const box = $('statusBox');
    const badge = $('bindBadge');
    const guide = $('guideContent');
    const dot = box.querySelector('.dot');
    return {
      statusClass: box.className,
      statusText: $('statusText').textContent,
      statusBackground: getComputedStyle(box).backgroundColor,
      statusColor: getComputedStyle($('statusText')).color,
      dotColor: getComputedStyle(dot).backgroundColor,
      dotAnimation: getComputedStyle(dot).animationName,
      badgeShown: badge.checkVisibility(),
      badgeClass: badge.className,
      badgeText: badge.textContent,
      subtitle: $('subtitle').textContent,
      guideClass: $('guideBox').className,
      guideBackground: getComputedStyle($('guideBox')).backgroundColor,
      guideHeading: guide.querySelector('strong')?.textContent ?? null,
      guideLines: guide.innerText.split('\n').slice(1),
      sn: $('sn').textContent,
      ver: $('ver').textContent,
      arch: $('arch').textContent,
      pids: $('pids').textContent,
      footer: $('footer').textContent,
      log: $('logContent').textContent,
    };
  });
}

async function waitForStatus(page, cls, text) {
  await page.waitForFunction(
    ([c, t]) => document.getElementById('statusBox').className === c &&
      (t === undefined || document.getElementById('statusText').textContent === t),
    [cls, text]);
}

describe('status page', () => {
  test('initial content before the first answer', async () => {
    stub.api = 'hang';
    stub.log = 'hang';
    const page = await openPage();
    const v = await view(page);
    assert.equal(await page.title(), 'KELO 加速器');
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
    assert.equal(await page.locator('h1').innerText(), 'KELO 加速器');
    assert.equal(await page.locator('h1 img').getAttribute('src'), 'kelo.png');
    assert.equal(await page.locator('h1 img').getAttribute('alt'), 'KELO');
    assert.deepEqual(
      await page.locator('h1 img').evaluate((img) => [img.width, img.height, img.naturalWidth]),
      [36, 36, 65]);
    assert.equal(v.statusClass, 'status stopped');
    assert.equal(v.statusText, '未知');
    assert.equal(v.badgeShown, false);
    assert.equal(v.badgeText, '未绑定');
    assert.equal(v.subtitle, '读取状态中…');
    assert.deepEqual([v.sn, v.ver, v.arch, v.pids], ['-', '-', '-', '-']);
    assert.equal(v.guideHeading, null);
    assert.equal(v.footer, '- · 自动刷新中');
    assert.equal(v.log, '');
    assert.equal(await page.locator('#logAutoRefresh').isChecked(), true);
    assert.equal(await page.locator('.log-head > span').innerText(), '运行日志');
    assert.equal((await page.locator('label:has(#logAutoRefresh)').innerText()).trim(), '自动刷新');
  });

  const states = [
    {
      name: 'running and bound',
      fields: { running: true, starting: false, bound: true, keloplugin_pid: 321 },
      want: {
        statusClass: 'status running', statusText: '运行中',
        statusBackground: 'rgb(230, 249, 237)', statusColor: 'rgb(26, 127, 55)',
        dotColor: 'rgb(26, 127, 55)', dotAnimation: 'pulse',
        badgeShown: true, badgeClass: 'bound', badgeText: '已绑定',
        subtitle: '加速服务正常，请在 KELO 主机加速器 App 中选择游戏加速',
        guideClass: 'guide bound', guideBackground: 'rgb(230, 249, 237)',
        guideHeading: '已绑定 ✓', guideLineCount: 2, pids: '321',
      },
    },
    {
      name: 'running, not bound',
      fields: { running: true, starting: false, bound: false, keloplugin_pid: 321 },
      want: {
        statusClass: 'status waiting', statusText: '等待绑定',
        statusBackground: 'rgb(255, 248, 225)', statusColor: 'rgb(176, 104, 0)',
        dotColor: 'rgb(255, 160, 0)', dotAnimation: 'pulse',
        badgeShown: true, badgeClass: 'unbound', badgeText: '未绑定',
        subtitle: '插件已运行，等待用户在 KELO 主机加速器 App 中绑定路由器',
        guideClass: 'guide', guideBackground: 'rgb(255, 248, 225)',
        guideHeading: '使用方法', guideLineCount: 3, pids: '321',
      },
    },
    {
      name: 'starting, whatever the pid holds',
      fields: { running: false, starting: true, bound: true, keloplugin_pid: 321 },
      want: {
        statusClass: 'status starting', statusText: '启动中…',
        statusBackground: 'rgb(232, 240, 254)', statusColor: 'rgb(26, 95, 180)',
        dotColor: 'rgb(26, 95, 180)', dotAnimation: 'pulse', badgeShown: false,
        subtitle: 'kelod 正在下载 / 启动 keloplugin，请稍候…',
        guideClass: 'guide', guideBackground: 'rgb(255, 248, 225)',
        guideHeading: '启动中…', guideLineCount: 1, pids: '-',
      },
    },
    {
      name: 'stopped',
      fields: { kelod_running: false, running: false, bound: true, keloplugin_pid: 321 },
      want: {
        statusClass: 'status stopped', statusText: '未运行',
        statusBackground: 'rgb(255, 238, 238)', statusColor: 'rgb(207, 34, 46)',
        dotColor: 'rgb(207, 34, 46)', dotAnimation: 'none', badgeShown: false,
        subtitle: '服务未运行，请在 Narvo 应用市场开启插件',
        guideClass: 'guide', guideBackground: 'rgb(255, 248, 225)',
        guideHeading: '服务未运行', guideLineCount: 1, pids: '-',
      },
    },
    {
      name: 'the text "true" is not true',
      fields: { kelod_running: 'true', running: 'true', bound: 'true', keloplugin_pid: 321 },
      want: { statusClass: 'status stopped', statusText: '未运行', badgeShown: false, pids: '-' },
    },
    {
      name: 'running with pid 0',
      fields: { running: true, bound: true, keloplugin_pid: 0 },
      want: { statusClass: 'status running', pids: '-' },
    },
    {
      name: 'running without a pid',
      fields: { running: true, bound: 1, keloplugin_pid: undefined },
      want: { statusClass: 'status waiting', pids: '-', badgeClass: 'unbound' },
    },
  ];

  for (const s of states) {
    test(`state: ${s.name}`, async () => {
      stub.api = { body: snapshot(s.fields) };
      const page = await openPage();
      await waitForStatus(page, s.want.statusClass, s.want.statusText);
      const v = await view(page);
      const { guideLineCount, ...want } = s.want;
      for (const [k, value] of Object.entries(want)) {
        assert.deepEqual(v[k], value, k);
      }
      if (guideLineCount !== undefined) {
        assert.equal(v.guideLines.length, guideLineCount);
        assert.ok(v.guideLines.every((l) => l.length > 0));
      }
      if (s.want.guideHeading === '使用方法') {
        assert.deepEqual(v.guideLines.map((l) => l.slice(0, 2)), ['1.', '2.', '3.']);
      }
      assert.equal(v.sn, '02:4b:45:4c:4f:01');
      assert.equal(v.ver, '1.2.3');
      assert.equal(v.arch, 'x86_64');
      assert.equal(v.footer, '12:00:01 · 自动刷新中');
      });
  }

  test('empty or missing values show "-"', async () => {
    stub.api = { body: snapshot({ sn: '', ver: '', arch: undefined, timestamp: '' }) };
    const page = await openPage();
    await waitForStatus(page, 'status starting');
    const v = await view(page);
    assert.deepEqual([v.sn, v.ver, v.arch, v.pids], ['-', '-', '-', '-']);
    assert.equal(v.footer, '--:--:-- · 自动刷新中');
  });

  for (const [name, failure] of [
    ['non-JSON answer', { status: 500, body: 'Internal Server Error' }],
    ['JSON null', { body: 'null' }],
    ['dropped connection', 'drop'],
  ]) {
    test(`failure keeps the last look: ${name}`, async () => {
      stub.api = { body: snapshot({ running: true, bound: true, keloplugin_pid: 321 }) };
      const page = await openPage();
      await waitForStatus(page, 'status running', '运行中');
      const before = await view(page);
      stub.api = failure;
      await waitForStatus(page, 'status running', '无法连接 kelod');
      const v = await view(page);
      assert.deepEqual({ ...v, statusText: before.statusText }, before);
      // Answers coming back restore the status text.
      stub.api = { body: snapshot({ running: true, bound: false, keloplugin_pid: 321 }) };
      await waitForStatus(page, 'status waiting', '等待绑定');
      });
  }

  test('markup in values and in the log is shown literally', async () => {
    const markup = '<img src=x onerror="window.injected=1"><b>b</b>';
    stub.api = {
      body: snapshot({
        running: true, bound: true, keloplugin_pid: '<i>7</i>', sn: markup,
        ver: '<script>window.injected=2</script>', arch: '&lt;x&gt;', timestamp: '<u>t</u>',
      }),
    };
    const log = '[kelod] <script>window.injected=3</script>\n[keloplugin] <b>x</b> & <img src=y>\n';
    stub.log = { body: log };
    const page = await openPage();
    await waitForStatus(page, 'status running');
    await page.waitForFunction((l) => document.getElementById('logContent').textContent === l, log);
    const v = await view(page);
    assert.equal(v.sn, markup);
    assert.equal(v.ver, '<script>window.injected=2</script>');
    assert.equal(v.arch, '&lt;x&gt;');
    assert.equal(v.pids, '<i>7</i>');
    assert.equal(v.footer, '<u>t</u> · 自动刷新中');
    const injected = await page.evaluate(() => ({
      flag: window.injected,
      elements: ['sn', 'ver', 'arch', 'pids', 'footer', 'logContent']
        .map((id) => document.getElementById(id).children.length),
      images: document.images.length,
    }));
    assert.deepEqual(injected, { flag: undefined, elements: [0, 0, 0, 0, 0, 0], images: 1 });
  });

  test('the checkbox stops and restarts log polling, status polling goes on', async () => {
    stub.api = { body: snapshot({}) };
    stub.log = { body: '[kelod] first\n' };
    const page = await openPage();
    await page.waitForFunction(() => document.getElementById('logContent').textContent !== '');
    // Polled about once a second: at load and then by one timer.
    await page.waitForTimeout(2500);
    const running = { ...stub.counts };
    assert.ok(running.log >= 2 && running.log <= 5, `log requests: ${running.log}`);

    await page.locator('#logAutoRefresh').uncheck();
    await page.waitForTimeout(200);  // a request already under way may land
    const stopped = { ...stub.counts };
    stub.log = { body: '[kelod] second\n' };
    await page.waitForTimeout(2500);
    assert.equal(stub.counts.log, stopped.log, 'no log request while unticked');
    assert.ok(stub.counts.api >= stopped.api + 2, 'status polling goes on');
    assert.equal((await view(page)).log, '[kelod] first\n');

    await page.locator('#logAutoRefresh').check();
    await page.waitForFunction(
      () => document.getElementById('logContent').textContent === '[kelod] second\n');
    // Ticking twice leaves one timer, not two.
    await page.locator('#logAutoRefresh').uncheck();
    await page.locator('#logAutoRefresh').check();
    const rearmed = stub.counts.log;
    await page.waitForTimeout(3200);
    const perSecond = (stub.counts.log - rearmed) / 3.2;
    assert.ok(perSecond <= 1.3, `log requests per second: ${perSecond}`);
  });

  test('a failed log fetch keeps the old text', async () => {
    stub.log = { body: '[kelod] kept\n' };
    const page = await openPage();
    await page.waitForFunction(() => document.getElementById('logContent').textContent !== '');
    stub.log = 'drop';
    const seen = stub.counts.log;
    for (let i = 0; i < 50 && stub.counts.log < seen + 2; i++) await page.waitForTimeout(200);
    assert.ok(stub.counts.log >= seen + 2, 'the page went on fetching');
    assert.equal((await view(page)).log, '[kelod] kept\n');
  });

  test('screenshots at phone and desktop width', async () => {
    mkdirSync(artifacts, { recursive: true });
    stub.api = { body: snapshot({ running: true, bound: false, keloplugin_pid: 4321 }) };
    const lines = [];
    for (let i = 0; i < 40; i++) {
      lines.push(`[keloplugin] 12:00:${String(i).padStart(2, '0')} heartbeat ok, session ${i} <${'x'.repeat(i)}>`);
    }
    stub.log = { body: lines.join('\n') + '\n[kelod] shutting down\n' };
    for (const [width, name] of [[390, 'status-page-390.png'], [1280, 'status-page-1280.png']]) {
      const page = await openPage(width);
      await waitForStatus(page, 'status waiting');
      await page.waitForFunction(() => document.getElementById('logContent').textContent !== '');
      // The page fits the phone's width: nothing scrolls sideways.
      const overflow = await page.evaluate(
        () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(overflow, 0);
      await page.screenshot({ path: path.join(artifacts, name), fullPage: true });
      }
  });
});
