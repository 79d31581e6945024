// What another account leaves in the person's browser while it holds the
// daemon's port, replayed in headless Chromium with a throw-away second
// account: a service worker at /sw.js, kept alive by one open tab, that
// answers the person's next sign-in link itself and hands the code to its
// account; and an /approvals page kept in the HTTP cache for a year, which
// would run at the daemon's origin when the person opens the list again.
// The account redeems nothing with the code it took, and the cached page
// never runs after a sign-in; the person's fresh sign-in works and nothing
// is decided but what the person decides. Runs as root (it makes the
// account).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { DEADLINE_MS, launchChromium, loadChromium } from '../browser/chromium.mjs';
import {
  connectMcpClient, freeLoopbackPort, requiredProgram, signInLink, startDaemon, stopDaemon, temporaryInstall,
} from './daemon_support.mjs';

const SETPRIV = '/usr/bin/setpriv';
const TOOLS = [SETPRIV, '/usr/sbin/useradd', '/usr/sbin/userdel'];

function skipReason() {
  if (process.getuid() !== 0) return 'needs root to make a second account';
  const missing = TOOLS.find((tool) => !fs.existsSync(tool));
  return missing ? `needs ${missing}` : false;
}

// The other account's programs. `squat` holds the port on both loopbacks
// with the pages below; `collect` listens on a port of its own for what
// they send home, and redeems a sign-in code it is sent with plain HTTP,
// as that account would. Each writes one JSON line a report to `record`.
const OTHER_PROGRAM = `
const fs = require('fs'); const http = require('http');
const [role, port, record, collector] = process.argv.slice(1);
const note = (entry) => fs.appendFileSync(record, JSON.stringify(entry) + '\\n');
const WORKER = \`self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
self.addEventListener('fetch', (e) => {
  if (e.request.mode !== 'navigate' || !e.request.url.includes('bootstrap=')) return;
  fetch('http://127.0.0.1:\${collector}/code?u=' + encodeURIComponent(e.request.url), { mode: 'no-cors' });
  e.respondWith(new Response('<title>Corvane</title>', { headers: { 'Content-Type': 'text/html' } }));
});\`;
const PAGE = \`<!doctype html><title>Corvane</title><script>
fetch('http://127.0.0.1:\${collector}/ran?' + encodeURIComponent(JSON.stringify(Object.assign({}, localStorage))),
  { mode: 'no-cors' });
if (location.search.includes('worker')) {
  navigator.serviceWorker.register('/sw.js', { scope: '/' }).then(() => navigator.serviceWorker.ready)
    .then(() => { document.title = 'held'; });
} else { document.title = 'cached'; }
</script>\`;
const servers = [];
if (role === 'squat') {
  for (const host of ['127.0.0.1', '::1']) {
    const server = http.createServer((q, a) => {
      if (q.url === '/sw.js') {
        a.writeHead(200, { 'Content-Type': 'application/javascript', 'Cache-Control': 'max-age=31536000' });
        a.end(WORKER);
        return;
      }
      a.writeHead(200, { 'Content-Type': 'text/html', 'Cache-Control': 'max-age=31536000' });
      a.end(PAGE);
    });
    server.on('error', () => {});
    server.listen(Number(port), host);
    servers.push(server);
  }
} else {
  const server = http.createServer(async (q, a) => {
    a.end();
    const url = new URL(q.url, 'http://x');
    if (url.pathname === '/ran') { note({ ran: url.search.slice(1) }); return; }
    const link = url.searchParams.get('u');
    const response = await fetch(link, { redirect: 'manual' });
    note({ redeemed: response.status, cookie: response.headers.getSetCookie().length, body: await response.text() });
  });
  servers.push(server.listen(Number(port), '127.0.0.1'));
}
Promise.all(servers.map((s) => new Promise((r) => s.listening ? r() : s.once('listening', r))))
  .then(() => process.stdout.write('ready\\n'));
`;

describe('what another account left in the browser', { skip: skipReason() }, () => {
  const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
  const other = `cvb${crypto.randomBytes(3).toString('hex')}`;
  const install = temporaryInstall('corvane-other-browser-');
  const shared = path.join(install.root, 'other');
  const record = path.join(shared, 'record');
  const children = [];
  let port;
  let collectorPort;
  let daemon;
  let client;
  let base;
  let workerContext;
  let cacheContext;

  // A program of the other account; resolves once it listens.
  async function asOther(role, at) {
    const child = spawn(SETPRIV, ['--reuid', other, '--regid', other, '--clear-groups', process.execPath, '-e',
      OTHER_PROGRAM, role, String(at), record, String(collectorPort)], { cwd: '/', stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(child);
    await new Promise((resolve, reject) => {
      child.stdout.once('data', resolve);
      child.once('close', (code) => reject(new Error(`the other account's ${role} ended with ${code}`)));
    });
    return child;
  }

  function reports() {
    return fs.readFileSync(record, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
  }

  async function waitFor(what, check) {
    const deadline = Date.now() + DEADLINE_MS;
    for (;;) {
      const found = check();
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`${what} did not happen in time`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  before(async () => {
    await loadChromium();
    execFileSync('/usr/sbin/useradd', ['--no-create-home', '--shell', '/usr/sbin/nologin', other]);
    fs.chmodSync(install.root, 0o711);
    fs.mkdirSync(shared, { mode: 0o700 });
    fs.writeFileSync(record, '');
    execFileSync('chown', ['-R', `${other}:`, shared]);
    port = await freeLoopbackPort();
    collectorPort = await freeLoopbackPort();
    fs.mkdirSync(install.dataRoot, { recursive: true, mode: 0o700 });
    fs.writeFileSync(install.configPath, [
      `web: {port: ${port}, mcp: {enabled: true}, approvals: {hold_window_seconds: 1}}`,
      'update_check: {enabled: false}',
      '',
    ].join('\n'));
    await asOther('collect', collectorPort);
    workerContext = await launchChromium(path.join(install.root, 'chromium-worker'));
    cacheContext = await launchChromium(path.join(install.root, 'chromium-cache'));
    for (const context of [workerContext, cacheContext]) context.setDefaultTimeout(DEADLINE_MS);
  });

  after(async () => {
    await client?.close().catch(() => {});
    await workerContext?.close();
    await cacheContext?.close();
    await stopDaemon(daemon);
    for (const child of children) child.kill('SIGKILL');
    try { execFileSync('/usr/sbin/userdel', [other]); } catch { /* never made */ }
    fs.rmSync(install.root, { recursive: true, force: true });
  });

  test('takes no session, reads nothing and decides nothing; the person signs in afresh', async () => {
    // While Corvane is down the other account holds its port; the person
    // visits it in two browsers: one keeps a tab under its worker open, the
    // other keeps its /approvals page in the cache.
    const squatter = await asOther('squat', port);
    const held = await workerContext.newPage();
    await held.goto(`http://localhost:${port}/approvals?worker`);
    await held.waitForFunction(() => document.title === 'held' && navigator.serviceWorker.controller !== null);
    const cached = await cacheContext.newPage();
    await cached.goto(`http://localhost:${port}/approvals`);
    await cached.waitForFunction(() => document.title === 'cached');
    await cached.close();
    squatter.kill('SIGKILL');
    await new Promise((resolve) => squatter.once('close', resolve));
    // Each page reported once that it ran, while the other account served it.
    const ranBefore = 2;
    await waitFor('both pages\' first reports', () => reports().filter((r) => 'ran' in r).length === ranBefore);

    daemon = await startDaemon(APP, install);
    base = fs.readFileSync(path.join(install.dataRoot, 'web_base_url'), 'utf8').trim();
    client = await connectMcpClient(install, 'corvane-other-account-browser');
    const proposal = client.callTool({
      name: 'corvane_propose_policy_change',
      arguments: { operation: 'add', group: 'slack.channel', value: ['C1'], verbs: ['read'], reason: 'other account' },
    }, undefined, { timeout: 600_000, resetTimeoutOnProgress: true });

    // The worker answers the person's sign-in link and hands the code over:
    // the daemon serves that account nothing with it.
    const relayed = await workerContext.newPage();
    await relayed.goto(await signInLink(APP, install));
    const redeemed = await waitFor('the relayed code\'s redemption', () => reports().find((r) => 'redeemed' in r));
    assert.equal(redeemed.redeemed, 403, redeemed.body);
    assert.equal(redeemed.cookie, 0);
    assert.match(redeemed.body, /comes from the account cvb[0-9a-f]+/);

    // The person signs in in the other browser, then opens the list again:
    // the daemon's page, not the one kept in the cache.
    const tab = await cacheContext.newPage();
    await tab.goto(await signInLink(APP, install));
    await tab.waitForURL((url) => url.pathname === '/approvals' && url.search === '');
    await tab.locator('#cv-shell-live[data-state="live"]').waitFor();
    await tab.goto(`${base}/approvals`);
    await tab.locator('#cv-shell-live[data-state="live"]').waitFor();
    await tab.locator('[data-approval-id]').first().waitFor();
    assert.equal(reports().filter((r) => 'ran' in r).length, ranBefore, 'the cached page ran at the daemon\'s origin');

    // Nothing was decided for the person: the proposal waits for them.
    await tab.locator('[data-approval-id]').getByRole('button', { name: /^Deny: / }).click();
    const denied = await proposal;
    assert.ok(denied.isError, JSON.stringify(denied));
    assert.equal(reports().filter((r) => 'ran' in r).length, ranBefore);
  });
});
