// Drives the page shell in headless Chromium: the documents page_documents
// wrote are served from a small loopback server under the policy header the
// daemon sends, beside a stand-in /api/state/stream whose events each test
// pushes itself. Covers the live indicator's states, the tab title badge and
// announcer, when a browser notification is shown and what it says, the
// notification pre-prompt, and the dismissal of the notice strip. Each test
// gets a fresh browser context, so storage, permissions and service workers
// never leak from one test into the next.
//
// A screenshot of a wrapped page goes to CORVANE_ARTEFACTS, by default
// the artefacts directory beside the documents.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { chromiumOptions, loadChromium, DEADLINE_MS } from './chromium.mjs';

const DOCUMENTS_DIR = process.env.CORVANE_PAGE_DOCUMENTS;
if (!DOCUMENTS_DIR) {
  throw new Error('CORVANE_PAGE_DOCUMENTS must name the directory page_documents wrote.');
}
const chromium = await loadChromium();

const DOCUMENTS = JSON.parse(fs.readFileSync(path.join(DOCUMENTS_DIR, 'documents.json'), 'utf8'));
const SERVICE_WORKER = fs.readFileSync(path.join(DOCUMENTS_DIR, 'sw.js'));
const ARTEFACTS_DIR = process.env.CORVANE_ARTEFACTS ?? path.join(DOCUMENTS_DIR, '..', 'artefacts');

const GMAIL_READ = {
  id: 'a1', kind: 'card', connector: 'gmail', tool: 'read_email', tool_name: 'Read email',
  gate_kind: 'review', summary: 'Thread "Quarterly numbers"', decided: false,
};
const SLACK_WRITE = {
  id: 'a2', kind: 'card', connector: 'slack', tool: 'send_message', tool_name: 'Send message',
  gate_kind: 'popup', summary: 'Post to #general', decided: false,
};
const DRIVE_READ = {
  id: 'a3', kind: 'card', connector: 'drive', tool: 'read_file', tool_name: 'Read file',
  gate_kind: 'review', summary: '', decided: false,
};
const CONFIRM = {
  id: 'a4', kind: 'confirm', connector: '', tool: '', tool_name: '', gate_kind: '', summary: 'Send anyway?',
};

// ---- the stand-in daemon -------------------------------------------------

// Tests run side by side; each browser context carries a cookie naming its
// test, so the server keeps what it answers and records per test.
const TEST_COOKIE = 'cv_test_page';
const tests = new Map();
let nextTestId = 1;
let server;
let origin;

function newTestState(streamAnswer) {
  const id = String(nextTestId++);
  // streamAnswer: 'stream', 'hold' (never answers) or an HTTP status.
  const state = { id, streamAnswer, requestedPaths: [], streamWaiters: [], openResponses: new Set() };
  tests.set(id, state);
  return state;
}

function dropTestState(state) {
  for (const response of state.openResponses) response.destroy();
  tests.delete(state.id);
}

function testOf(request) {
  const cookie = request.headers.cookie ?? '';
  const id = new RegExp(`(?:^|;\\s*)${TEST_COOKIE}=(\\d+)`).exec(cookie)?.[1];
  return id ? tests.get(id) : undefined;
}

async function serveStream(state, response) {
  state.openResponses.add(response);
  response.on('close', () => state.openResponses.delete(response));
  if (state.streamAnswer === 'hold') return;
  // A test that must see the page between two streams holds the next one.
  if (state.streamGate) await state.streamGate;
  if (typeof state.streamAnswer === 'number') {
    response.writeHead(state.streamAnswer, { 'content-type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>Sign in</title><p>Open Corvane again from its sign-in link.</p>');
    return;
  }
  response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
  response.flushHeaders();
  const stream = {
    send(event, data) {
      response.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
    },
    end() {
      response.end();
    },
  };
  state.streamWaiters.shift()?.(stream);
}

function nextStream(state) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the page did not open the state stream')), DEADLINE_MS);
    state.streamWaiters.push((stream) => {
      clearTimeout(timer);
      resolve(stream);
    });
  });
}

before(async () => {
  server = http.createServer((request, response) => {
    const { pathname } = new URL(request.url, 'http://127.0.0.1');
    const state = testOf(request);
    if (!state) {
      response.writeHead(403);
      return response.end();
    }
    state.requestedPaths.push(pathname);
    if (pathname === '/api/state/stream') return serveStream(state, response);
    if (pathname === '/sw.js') {
      response.writeHead(200, {
        'content-type': 'application/javascript', 'service-worker-allowed': '/', 'cache-control': 'no-cache',
      });
      return response.end(SERVICE_WORKER);
    }
    const name = /^\/pages\/(\w+)$/.exec(pathname)?.[1];
    const doc = name && DOCUMENTS[name];
    if (!doc) {
      response.writeHead(404);
      return response.end();
    }
    response.writeHead(200, {
      'content-type': 'text/html; charset=utf-8',
      'content-security-policy': doc.csp,
      'cache-control': 'no-store',
    });
    return response.end(fs.readFileSync(path.join(DOCUMENTS_DIR, doc.file)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
});

let browser;

before(async () => {
  browser = await chromium.launch(chromiumOptions());
});

after(async () => {
  await browser?.close();
  for (const state of tests.values()) dropTestState(state);
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

// ---- in the page ---------------------------------------------------------

// Records policy violations, lets the test decide whether the document has
// the focus, and records every notification shown through the registration
// before passing it on to the browser.
function instrument() {
  window.__cvViolations = [];
  document.addEventListener('securitypolicyviolation',
    (e) => window.__cvViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
  window.__cvTestFocused = true;
  Document.prototype.hasFocus = function hasFocus() { return window.__cvTestFocused; };
  window.__cvShown = [];
  if (typeof ServiceWorkerRegistration !== 'undefined') {
    const show = ServiceWorkerRegistration.prototype.showNotification;
    ServiceWorkerRegistration.prototype.showNotification = function showNotification(title, options) {
      window.__cvShown.push({ title, ...options });
      return show.call(this, title, options);
    };
  }
}

function withoutEventSource() {
  window.EventSource = undefined;
}

// Opens the named document in a fresh context, runs `body`, then checks the
// page broke no policy, threw nothing and asked only for what the daemon
// serves.
async function withPage(name, body, {
  grant = true, stream = true, streamAnswer = 'stream', init = [], clock = false, allowedConsole = null,
} = {}) {
  const doc = DOCUMENTS[name];
  assert.ok(doc, `documents.json has no ${name}`);
  const state = newTestState(streamAnswer);
  const context = await browser.newContext();
  context.setDefaultTimeout(DEADLINE_MS);
  await context.addCookies([{ name: TEST_COOKIE, value: state.id, url: origin }]);
  if (grant) await context.grantPermissions(['notifications'], { origin });
  const page = await context.newPage();
  const consoleErrors = [];
  const pageErrors = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !(allowedConsole && allowedConsole.test(m.text()))) consoleErrors.push(m.text());
  });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  if (clock) await page.clock.install();
  await page.addInitScript(instrument);
  for (const script of init) await page.addInitScript(script);
  const url = `${origin}/pages/${name}`;
  try {
    const streamOpened = stream ? nextStream(state) : null;
    await page.goto(url);
    // A paused clock: a loaded machine must not let real time decide what a
    // test about 5,000 or 10,000 ms sees. Tests move it on themselves.
    // The margin outlasts the round trip to the page on a loaded machine.
    if (clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 30_000);
    const ctx = { page, doc, url, context, state, stream: streamOpened ? await streamOpened : null };
    await body(ctx);
    assert.deepEqual(await page.evaluate(() => window.__cvViolations), [], 'content-security violations');
    assert.deepEqual(consoleErrors, [], 'console errors');
    assert.deepEqual(pageErrors, [], 'script errors');
    const expected = new Set([`/pages/${name}`, '/sw.js', '/api/state/stream']);
    assert.deepEqual(state.requestedPaths.filter((p) => !expected.has(p)), [], 'unexpected requests');
  } finally {
    await context.close();
    dropTestState(state);
  }
}

function indicator(page) {
  return page.evaluate(() => {
    const live = document.getElementById('cv-shell-live');
    if (!live) return null;
    const dot = live.querySelector('.cv-shell-live-dot');
    return {
      state: live.dataset.state,
      label: live.querySelector('.cv-shell-live-label').textContent,
      dot: getComputedStyle(dot).backgroundColor,
    };
  });
}

async function waitForLabel(page, label) {
  await page.waitForFunction((text) =>
    document.querySelector('#cv-shell-live .cv-shell-live-label')?.textContent === text, label);
}

// Resolves once the browser's colour for a CSS value is known, to compare a
// dot against a token.
function colourOf(page, value) {
  return page.evaluate((css) => {
    const probe = document.createElement('span');
    probe.style.color = css;
    document.body.appendChild(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  }, value);
}

// Pushes an approvals event and waits until the page's render saw it and
// any notification it caused has had the chance to be shown.
async function pushApprovals(ctx, rows) {
  const seen = await ctx.page.evaluate(() => window.__cvRendered.length);
  ctx.stream.send('approvals', rows);
  await ctx.page.waitForFunction((n) => window.__cvRendered.length === n, seen + 1);
  await ctx.page.evaluate(() => ('serviceWorker' in navigator && window.__cvNotificationsEnabled
    ? navigator.serviceWorker.ready.then(() => undefined) : undefined));
  await new Promise((resolve) => setTimeout(resolve, 100));
}

function takeShown(page) {
  return page.evaluate(() => window.__cvShown.splice(0));
}

function countText(n) {
  return n === 1 ? '1 approval pending' : `${n} approvals pending`;
}

// ---- tests -----------------------------------------------------------------

describe('live indicator', { concurrency: true }, () => {
  const GREEN = 'rgb(47, 168, 79)';
  const AMBER = 'rgb(217, 165, 32)';
  const cases = [
    { name: 'before the stream opens', answer: 'hold', label: 'connecting…', state: 'connecting', dot: AMBER },
    { name: 'open', answer: 'stream', label: 'live', state: 'live', dot: GREEN },
    {
      name: 'the stream answers 401', answer: 401, label: 'session expired — reopen this page', state: 'closed',
      dot: 'danger', allowedConsole: /401|event-stream|EventSource/,
    },
    {
      name: 'no event-source support', answer: 'stream', init: [withoutEventSource],
      label: "can't reach Corvane", state: 'unsupported', dot: 'danger',
    },
  ];
  for (const c of cases) {
    test(c.name, () => withPage('approvals_minimal', async ({ page, state }) => {
      await waitForLabel(page, c.label);
      // A closed source stays closed: wait past the browser's retry delay.
      if (c.state === 'closed') await new Promise((resolve) => setTimeout(resolve, 3500));
      const expectedDot = c.dot === 'danger' ? await colourOf(page, 'var(--color-danger)') : c.dot;
      assert.deepEqual(await indicator(page), { state: c.state, label: c.label, dot: expectedDot });
      if (c.answer === 401) {
        assert.equal(state.requestedPaths.filter((p) => p === '/api/state/stream').length, 1,
          'a closed stream retried');
      }
    }, {
      stream: c.answer === 'stream' && !c.init,
      streamAnswer: c.answer,
      init: c.init ?? [],
      allowedConsole: c.allowedConsole,
    }));
  }

  test('a dropped stream shows reconnecting… and comes back live', () =>
    withPage('approvals_minimal', async (ctx) => {
      await waitForLabel(ctx.page, 'live');
      let reopen;
      ctx.state.streamGate = new Promise((resolve) => { reopen = resolve; });
      const again = nextStream(ctx.state);
      ctx.stream.end();
      // The browser reconnects at once; held, the page stays between streams.
      await waitForLabel(ctx.page, 'reconnecting…');
      reopen();
      ctx.stream = await again;
      await waitForLabel(ctx.page, 'live');
      assert.equal((await indicator(ctx.page)).state, 'live');
    }));

  // The daemon stopping (the companion's Quit, a SIGTERM) says so on the
  // stream first: the page then reads as stopped, not as a list still
  // watched, and opens no stream again.
  test('a stream that says the daemon stopped leaves a page that says so', () =>
    withPage('approvals_minimal', async (ctx) => {
      await waitForLabel(ctx.page, 'live');
      ctx.stream.send('stopped', {});
      ctx.stream.end();
      await waitForLabel(ctx.page, 'stopped');
      assert.equal((await indicator(ctx.page)).state, 'closed');
      const main = await ctx.page.innerText('.cv-shell-main');
      assert.ok(main.startsWith('Corvane has stopped\n'), main);
      assert.ok(main.includes('Start Corvane again, then open this page anew.'), main);
      await new Promise((resolve) => setTimeout(resolve, 3500));
      assert.equal(ctx.state.requestedPaths.filter((p) => p === '/api/state/stream').length, 1, 'it reconnected');
      // A late approvals event draws nothing over it.
      await ctx.page.evaluate(() => window.__cvRenderApprovals([]));
      assert.ok((await ctx.page.innerText('.cv-shell-main')).startsWith('Corvane has stopped'));
    }));

  test('a page without live updates opens no stream and offers nothing live', () =>
    withPage('static', async ({ page, state }) => {
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.deepEqual(state.requestedPaths, ['/pages/static']);
      assert.deepEqual(await page.evaluate(() => ({
        indicator: document.getElementById('cv-shell-live') !== null,
        prompt: typeof window.__cvNotifPrompt,
        stream: typeof window.__cvStateStream,
        active: document.querySelector('.cv-shell-nav-item.active')?.textContent,
        nav: [...document.querySelectorAll('.cv-shell-nav-item')].map((a) => a.getAttribute('href')),
      })), {
        indicator: false, prompt: 'undefined', stream: 'undefined', active: 'Passkeys',
        nav: ['/approvals', '/connect', '/security', '/settings'],
      });
    }, { stream: false }));
});

describe('events reach the page', () => {
  test('settings go to __cvRender, approvals to __cvRenderApprovals', () =>
    withPage('approvals_minimal', async (ctx) => {
      const state = { general: { notifications_detail: 'minimal' }, note: '</script><b>x</b>' };
      ctx.stream.send('settings', state);
      await ctx.page.waitForFunction(() => window.__cvSettings.length === 1);
      assert.deepEqual(await ctx.page.evaluate(() => window.__cvSettings), [state]);
      await pushApprovals(ctx, [GMAIL_READ]);
      assert.deepEqual(await ctx.page.evaluate(() => window.__cvRendered), [[GMAIL_READ]]);
      assert.equal(await ctx.page.evaluate(() => window.__cvStateStream instanceof EventSource), true);
    }));
});

// Each step pushes `rows`, then checks the tab title, the announcer and the
// bodies of the notifications shown since the previous step.
describe('badge and notifications', { concurrency: true }, () => {
  const cases = [
    {
      name: 'a rise without focus notifies once; the first event and a fall never do',
      doc: 'approvals_minimal', focused: false,
      steps: [
        { rows: [GMAIL_READ, SLACK_WRITE], shown: [] },
        { rows: [GMAIL_READ, SLACK_WRITE, DRIVE_READ], shown: ['3 approvals pending'] },
        { rows: [GMAIL_READ, SLACK_WRITE], shown: [] },
        { rows: [], shown: [] },
      ],
    },
    {
      name: 'a focused tab is never notified',
      doc: 'approvals_minimal', focused: true,
      steps: [{ rows: [], shown: [] }, { rows: [GMAIL_READ], shown: [] }],
    },
    {
      name: 'standard names one pending read',
      doc: 'approvals_standard', focused: false,
      steps: [{ rows: [], shown: [] }, { rows: [GMAIL_READ], shown: ['Gmail — Read email · read'] }],
    },
    {
      name: 'standard with two pending gives the count',
      doc: 'approvals_standard', focused: false,
      steps: [{ rows: [], shown: [] }, { rows: [GMAIL_READ, SLACK_WRITE], shown: ['2 approvals pending'] }],
    },
    {
      name: 'standard without connector or tool gives the count',
      doc: 'approvals_standard', focused: false,
      steps: [{ rows: [], shown: [] }, { rows: [CONFIRM], shown: ['1 approval pending'] }],
    },
    {
      name: 'detailed adds the summary of one write',
      doc: 'approvals_detailed', focused: false,
      steps: [{ rows: [], shown: [] }, { rows: [SLACK_WRITE], shown: ['Slack — Send message · write\nPost to #general'] }],
    },
    {
      name: 'detailed leaves out an empty summary',
      doc: 'approvals_detailed', focused: false,
      steps: [{ rows: [], shown: [] }, { rows: [DRIVE_READ], shown: ['Drive — Read file · read'] }],
    },
    {
      name: 'a second rise within 5,000 ms is not notified',
      doc: 'approvals_minimal', focused: false, clock: true,
      steps: [
        { rows: [], shown: [] },
        { rows: [GMAIL_READ], shown: ['1 approval pending'] },
        { rows: [GMAIL_READ, SLACK_WRITE], shown: [] },
        { advance: 5000, rows: [GMAIL_READ, SLACK_WRITE, DRIVE_READ], shown: ['3 approvals pending'] },
      ],
    },
    {
      name: 'notifications off: no badge, no notification',
      doc: 'approvals_off', focused: false,
      steps: [{ rows: [], shown: [] }, { rows: [GMAIL_READ, SLACK_WRITE], shown: [] }],
    },
  ];
  for (const c of cases) {
    test(c.name, () => withPage(c.doc, async (ctx) => {
      const { page, doc } = ctx;
      await page.evaluate((focused) => { window.__cvTestFocused = focused; }, c.focused);
      if (doc.notifications_enabled) await page.evaluate(() => navigator.serviceWorker.ready.then(() => undefined));
      for (const step of c.steps) {
        if (step.advance) await page.clock.fastForward(step.advance);
        await pushApprovals(ctx, step.rows);
        const n = step.rows.length;
        const expectedTitle = doc.notifications_enabled && n > 0 ? `(${n}) ${doc.title}` : doc.title;
        const expectedAnnouncer = !doc.notifications_enabled ? '' : n > 0 ? countText(n) : 'No approvals pending';
        assert.deepEqual(await page.evaluate(() => ({
          title: document.title,
          announcer: document.getElementById('cv-shell-announcer').textContent,
        })), { title: expectedTitle, announcer: expectedAnnouncer }, `after ${n} rows`);
        const shown = await takeShown(page);
        assert.deepEqual(shown.map((s) => s.body), step.shown, `notifications after ${n} rows`);
        for (const s of shown) {
          assert.equal(s.title, 'Corvane');
          assert.equal(s.tag, 'cv-approvals');
          assert.equal(s.renotify, false);
        }
      }
    }, { clock: c.clock }));
  }

  test('the tab title starts with "(2) " while two approvals are pending', () =>
    withPage('approvals_minimal', async (ctx) => {
      await pushApprovals(ctx, [GMAIL_READ, SLACK_WRITE]);
      assert.ok((await ctx.page.title()).startsWith('(2) '), await ctx.page.title());
    }));

  test('the notification is shown through the service worker registration', () =>
    withPage('approvals_minimal', async (ctx) => {
      await ctx.page.evaluate(() => { window.__cvTestFocused = false; });
      await ctx.page.evaluate(() => navigator.serviceWorker.ready.then(() => undefined));
      await pushApprovals(ctx, []);
      await pushApprovals(ctx, [GMAIL_READ]);
      await ctx.page.waitForFunction(() => navigator.serviceWorker.ready
        .then((r) => r.getNotifications({ tag: 'cv-approvals' }))
        .then((list) => list.length === 1));
      assert.deepEqual(await ctx.page.evaluate(() => navigator.serviceWorker.ready
        .then((r) => r.getNotifications({ tag: 'cv-approvals' }))
        .then((list) => list.map((n) => ({ title: n.title, body: n.body })))),
      [{ title: 'Corvane', body: '1 approval pending' }]);
    }));
});

describe('notification pre-prompt', { concurrency: true }, () => {
  const PROMPT_TEXT = 'Want Corvane to notify you when Claude needs approval?';

  test('offered once, with Enable asking for the permission', () =>
    withPage('approvals_minimal', async ({ page }) => {
      await page.evaluate(() => {
        window.__cvAsked = 0;
        Notification.requestPermission = () => { window.__cvAsked += 1; return Promise.resolve('default'); };
      });
      assert.equal(await page.evaluate(() => Notification.permission), 'default');
      await page.evaluate(() => window.__cvNotifPrompt());
      const bar = page.getByRole('status').filter({ hasText: PROMPT_TEXT });
      await bar.waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('cv_notif_prompted')), '1');
      await page.evaluate(() => window.__cvNotifPrompt());
      assert.equal(await bar.count(), 1, 'a second offer showed another bar');
      await bar.getByRole('button', { name: 'Enable', exact: true }).click();
      await bar.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => window.__cvAsked), 1);
      await page.reload();
      await page.evaluate(() => window.__cvNotifPrompt());
      assert.equal(await page.getByText(PROMPT_TEXT).count(), 0, 'offered again after a reload');
    }, { grant: false, stream: false, clock: true }));

  test('the bar goes away by itself after 10,000 ms', () =>
    withPage('approvals_minimal', async ({ page }) => {
      await page.evaluate(() => window.__cvNotifPrompt());
      const bar = page.getByText(PROMPT_TEXT);
      await bar.waitFor();
      await page.clock.runFor(9999);
      assert.equal(await bar.count(), 1, 'gone before 10,000 ms');
      await page.clock.runFor(1);
      await bar.waitFor({ state: 'detached' });
    }, { grant: false, stream: false, clock: true }));

  test('not offered once permission is granted', () =>
    withPage('approvals_minimal', async ({ page }) => {
      await page.evaluate(() => window.__cvNotifPrompt());
      assert.equal(await page.getByText(PROMPT_TEXT).count(), 0);
      assert.equal(await page.evaluate(() => localStorage.getItem('cv_notif_prompted')), null);
    }, { stream: false }));

  test('not offered when notifications are off', () =>
    withPage('approvals_off', async ({ page }) => {
      await page.evaluate(() => window.__cvNotifPrompt());
      assert.equal(await page.getByText(PROMPT_TEXT).count(), 0);
    }, { grant: false, stream: false }));
});

describe('notice strip', () => {
  test('a dismissed notice stays hidden on reload while the server still sends it', () =>
    withPage('notice', async ({ page, doc, url, context }) => {
      const notice = page.locator('.cv-shell-notice');
      assert.equal(await notice.getAttribute('data-dismiss-key'), doc.notice_key);
      assert.ok(await notice.isVisible());
      assert.ok(await page.getByRole('alert').isVisible(), 'the banner');
      fs.mkdirSync(ARTEFACTS_DIR, { recursive: true });
      await page.screenshot({ path: path.join(ARTEFACTS_DIR, 'page_shell_notice.png'), fullPage: true });

      await notice.getByRole('button', { name: 'Dismiss', exact: true }).click();
      assert.equal(await notice.count(), 0);
      assert.equal(await page.evaluate((key) => localStorage.getItem(key), doc.notice_key), '1');

      await page.reload();
      assert.equal(await page.locator('.cv-shell-notice').count(), 0);
      assert.ok(await page.getByRole('alert').isVisible(), 'the banner is not dismissable');
      const served = await (await context.request.get(url)).text();
      assert.ok(served.includes(`data-dismiss-key="${doc.notice_key}"`), 'the server stopped sending the notice');
    }));
});
