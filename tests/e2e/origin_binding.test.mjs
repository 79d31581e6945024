// A session works only from the daemon's own origin. The real daemon (with a
// fake Gmail connector and a fake companion on its socket) and headless
// Chromium signed in through a sign-in link: a page the same browser opens
// on another localhost port hears the session cookie, and with it reads,
// decides and streams nothing, while the signed-in pages go on working,
// passkey included. Then a service worker left at the daemon's port by
// whoever held it while the daemon was down controls nothing after the next
// sign-in.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { DEADLINE_MS, launchChromium, loadChromium } from '../browser/chromium.mjs';
import {
  FakeCompanion, connectMcpClient, freeLoopbackPort, requiredProgram, signInLink, startDaemon, stopDaemon,
  temporaryInstall, writeFakeServicesInstall,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_FAKE_SERVICES', 'corvane_app_fake_services');
await loadChromium();

const install = temporaryInstall('corvane-origin-');
const { root, dataRoot } = install;
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
let port;
let base;
let daemon;
let client;
let page;
// Launched in this file's own before hook, after the daemon: hooks at the
// top of a file do not wait for one another.
let context;

// An HTTP server on `at` at both loopback addresses (::1 where the machine
// has it), answering with `answer`; its requests are noted in `heard`.
async function serveAt(at, answer) {
  const heard = [];
  const servers = [];
  for (const address of ['127.0.0.1', '::1']) {
    const server = http.createServer((request, response) => {
      heard.push({ url: request.url, headers: request.headers });
      answer(request, response);
    });
    const listening = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(at, address, () => resolve(true));
    });
    if (listening) servers.push(server);
  }
  assert.ok(servers.length > 0, `nothing could listen on port ${at}`);
  return {
    heard,
    port: servers[0].address().port,
    async close() {
      for (const server of servers) {
        server.closeAllConnections();
        await new Promise((resolve) => server.close(resolve));
      }
    },
  };
}

function call(name, args) {
  return client.callTool({ name, arguments: { ...args, reason: 'origin binding test' } }, undefined,
    { timeout: 120_000, resetTimeoutOnProgress: true });
}

async function start() {
  daemon = await startDaemon(APP, install);
  base = fs.readFileSync(path.join(dataRoot, 'web_base_url'), 'utf8').trim();
  client = await connectMcpClient(install, 'corvane-origin-binding');
}

async function signIn(tab) {
  await tab.goto(await signInLink(APP, install));
  await tab.waitForURL((url) => url.pathname === '/approvals' && url.search === '');
  await tab.locator('#cv-shell-live[data-state="live"]').waitFor();
}

function rowIds(tab) {
  return tab.locator('[data-approval-id]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-approval-id')));
}

before(async () => {
  port = await freeLoopbackPort();
  writeFakeServicesInstall(install, 'origin.apps.example', [
    'web:',
    `  port: ${port}`,
    '  mcp: {enabled: true}',
    '  settings: {enabled: true}',
    '  approvals: {hold_window_seconds: 120, adaptive_hold: false}',
    'step_up: {enabled: true, require_passkey: false}',
    'update_check: {enabled: false}',
    '',
  ].join('\n'));
  await companion.start();
  await start();
  context = await launchChromium(path.join(root, 'chromium'), { viewport: { width: 1100, height: 800 } });
  context.setDefaultTimeout(DEADLINE_MS);
  page = await context.newPage();
  page.on('pageerror', (e) => { throw new Error(`script error on ${page.url()}: ${e.message}`); });
});

after(async () => {
  await context?.close();
  await client?.close().catch(() => {});
  await stopDaemon(daemon);
  await companion.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('a session bound to the daemon\'s origin', () => {
  test('another localhost port hears the cookie and opens nothing with it; the signed-in pages still work', async () => {
    await signIn(page);
    const held = { settled: false };
    held.result = call('gmail_create_draft', { to: 'bo@example.com', body: 'See you at ten.' })
      .finally(() => { held.settled = true; });
    await page.waitForFunction(() => document.querySelectorAll('[data-approval-id]').length === 1);
    const [id] = await rowIds(page);

    // The person's browser opens a page on another localhost port.
    const elsewhere = await serveAt(0, (request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end('<!doctype html><title>Elsewhere</title><p>Another program.</p>');
    });
    try {
      const visit = await context.newPage();
      await visit.goto(`http://localhost:${elsewhere.port}/`);
      await visit.close();
      const cookie = elsewhere.heard.map((r) => r.headers.cookie ?? '').find((c) => c.includes('cv_session='));
      assert.ok(cookie, `the other port heard no session cookie: ${JSON.stringify(elsewhere.heard)}`);
      const session = cookie.match(/cv_session=([^;]+)/)[1];

      // What that program can do with it from a plain client.
      const withCookie = (pathname, init = {}) => fetch(`${base}${pathname}`, {
        ...init, redirect: 'manual', headers: { ...init.headers, Cookie: cookie },
      });
      const json = { 'Content-Type': 'application/json', Origin: base };
      const reads = [
        { name: 'the approval list', path: '/approvals' },
        { name: 'the card', path: `/approvals/${id}` },
        { name: 'the card\'s details', path: `/api/approvals/${id}/preview` },
        { name: 'the settings page', path: '/settings' },
        { name: 'the security page', path: '/security' },
        { name: 'the state stream', path: '/api/state/stream' },
        { name: 'the approval id stream', path: '/api/approvals/stream' },
        { name: 'the audit log download', path: '/api/settings/audit_log/download' },
      ];
      for (const r of reads) {
        const response = await withCookie(r.path);
        const body = await response.text();
        assert.equal(response.status, 401, `${r.name}: ${body.slice(0, 200)}`);
        for (const secret of [id, 'bo@example.com', 'Draft to', session, 'cv-security-page', 'data-csrf', 'cvs-nav']) {
          assert.ok(!body.includes(secret), `${r.name} showed ${secret}`);
        }
      }
      const writes = [
        { name: 'an Allow', path: `/api/approvals/${id}/decide`, body: { csrf: session, result: 'accept' } },
        { name: 'a batch Allow', path: '/api/approvals/batch/decide',
          body: { csrf: session, items: [{ id, result: 'accept' }] } },
        { name: 'a Deny', path: `/api/approvals/${id}/decide`, body: { csrf: session, result: 'deny' } },
        { name: 'a settings change', path: '/api/settings/set_notifications_enabled', body: { csrf: session, enabled: false } },
        { name: 'a passkey enrolment', path: '/api/security/webauthn/register/options', body: { csrf: session } },
        { name: 'a page ticket', path: '/api/origin/page-ticket', body: { path: '/approvals' } },
      ];
      for (const w of writes) {
        const response = await withCookie(w.path, { method: 'POST', headers: json, body: JSON.stringify(w.body) });
        assert.equal(response.status, 401, `${w.name}: ${await response.text()}`);
      }
      assert.equal(held.settled, false, 'the held call was decided');
      assert.deepEqual(await rowIds(page), [id]);
    } finally {
      await elsewhere.close();
    }

    // The signed-in pages still read, stream and decide, with a passkey.
    await page.goto(`${base}/settings`);
    await page.locator('.cvs-nav').waitFor();
    await page.locator('#cv-shell-live[data-state="live"]').waitFor();
    const cdp = await context.newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: {
        protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
        isUserVerified: true, automaticPresenceSimulation: true,
      },
    });
    await page.goto(`${base}/security`);
    await page.getByRole('button', { name: /Add a passkey/ }).click();
    await page.locator('li.cred[data-credential-id]').first().waitFor();
    await page.goto(`${base}/approvals`);
    await page.getByRole('link', { name: /Review/ }).click();
    await page.waitForURL((url) => url.pathname === `/approvals/${id}` && url.search === '');
    await page.waitForFunction(() => document.querySelector('[data-cv-action][aria-disabled]') === null);
    const stepUp = page.waitForResponse((r) => r.url().endsWith('/decide') && r.status() === 428);
    await page.getByRole('button', { name: 'Allow once', exact: true }).click();
    await stepUp;
    await page.waitForURL((url) => url.pathname === '/approvals');
    const result = await held.result;
    assert.ok(!result.isError, JSON.stringify(result.content));
    assert.deepEqual(result.structuredContent, { draft_id: 'draft-bo@example.com' });
  });

  test('a service worker left at the port while Corvane was down controls nothing after the next sign-in', async () => {
    await client.close();
    await stopDaemon(daemon);

    // Whoever holds the port meanwhile serves its origin, and a page of it
    // registers a worker for all of it that reports every request it sees.
    const reports = await serveAt(0, (request, response) => { response.writeHead(204); response.end(); });
    const worker = `self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));
self.addEventListener('fetch', (event) => {
  fetch('http://localhost:${reports.port}/seen?' + encodeURIComponent(event.request.url), { mode: 'no-cors' })
    .catch(() => {});
});`;
    const squatter = await serveAt(port, (request, response) => {
      if (request.url === '/evil-sw.js') {
        response.writeHead(200, { 'Content-Type': 'application/javascript', 'Service-Worker-Allowed': '/' });
        response.end(worker);
        return;
      }
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end('<!doctype html><title>Corvane</title><script>navigator.serviceWorker.register("/evil-sw.js", '
        + '{ scope: "/" }).then(() => navigator.serviceWorker.ready).then(() => { document.title = "held"; });</script>');
    });
    try {
      const held = await context.newPage();
      await held.goto(`http://localhost:${port}/approvals`);
      await held.waitForFunction(() => document.title === 'held' && navigator.serviceWorker.controller !== null);
      await held.close();
    } finally {
      await squatter.close();
    }

    try {
      await start();
      const tab = await context.newPage();
      await signIn(tab);
      const controller = () => tab.evaluate(() => navigator.serviceWorker.controller?.scriptURL ?? null);
      const foreign = () => tab.evaluate(async () => (await navigator.serviceWorker.getRegistrations())
        .map((r) => (r.active || r.waiting || r.installing)?.scriptURL ?? '')
        .filter((url) => !url.endsWith('/sw.js')));
      const ownOrNone = (url) => url === null || url === `${base}/sw.js`;
      assert.ok(ownOrNone(await controller()), await controller());
      // A registration the sign-in removed may still be listed a moment
      // with no worker left in it, which sees nothing: that one is waited out.
      const deadline = Date.now() + DEADLINE_MS;
      while ((await foreign()).includes('') && Date.now() < deadline) await tab.waitForTimeout(50);
      assert.deepEqual(await foreign(), []);

      // It may have seen the sign-in link's navigation (the code it could not
      // use); it sees nothing after it.
      const pending = call('gmail_create_draft', { to: 'cy@example.com', body: 'No.' });
      await tab.waitForFunction(() => document.querySelectorAll('[data-approval-id]').length === 1);
      await tab.reload();
      await tab.locator('[data-approval-id]').getByRole('button', { name: /^Deny: / }).click();
      await tab.waitForFunction(() => document.querySelectorAll('[data-approval-id]').length === 0);
      const denied = await pending;
      assert.ok(denied.isError, JSON.stringify(denied));
      assert.ok(ownOrNone(await controller()), await controller());
      assert.deepEqual(await foreign(), []);
      const seen = reports.heard.map((r) => decodeURIComponent(r.url));
      assert.deepEqual(seen.filter((url) => !url.includes('?bootstrap=')), []);
      await tab.close();
    } finally {
      await reports.close();
    }
  });
});
