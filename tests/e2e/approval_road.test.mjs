// The approval road, end to end: the real daemon (with a fake Gmail
// connector and a fake companion on its socket), an MCP client making calls
// the gate holds, and headless Chromium signed in through a link from
// `--print-sign-in-link`, deciding them on the approval pages. Screenshots
// of the list and a card go to $CORVANE_ARTEFACTS.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchChromium, loadChromium } from '../browser/chromium.mjs';

const APP = process.env.CORVANE_APP_FAKE_SERVICES && path.resolve(process.env.CORVANE_APP_FAKE_SERVICES);
if (!APP || !fs.existsSync(APP)) {
  throw new Error('CORVANE_APP_FAKE_SERVICES must name the built corvane_app_fake_services program.');
}
const ARTEFACTS = process.env.CORVANE_ARTEFACTS || path.join(os.tmpdir(), 'corvane-artefacts');
await loadChromium();
let Client;
let StreamableHTTPClientTransport;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js'));
} catch (error) {
  throw new Error(`a test dependency could not be loaded (run scripts/install-deps): ${error.message}`);
}

// Calls wait for their decision instead of coming back pending.
const SETTINGS = [
  'web:',
  '  port: 0',
  '  mcp: {enabled: true}',
  '  approvals: {hold_window_seconds: 120, adaptive_hold: false}',
  'step_up: {enabled: true, require_passkey: false}',
  '',
].join('\n');
const BUNDLE = JSON.stringify({ google: { client_id: 'road.apps.example', client_secret: 'not-a-secret' } });
const START_TIMEOUT_MS = 30_000;

// Answers the daemon's companion requests the way a person who allows
// everything would, and records them.
class FakeCompanion {
  constructor(socketPath) {
    this.socketPath = socketPath;
    this.requests = [];
    this.recoveryCodes = [];
  }

  start() {
    fs.rmSync(this.socketPath, { force: true });
    this.server = net.createServer((socket) => {
      let received = '';
      socket.on('data', (chunk) => {
        received += chunk;
        if (!received.includes('\n')) return;
        const line = received.trim();
        this.requests.push(line);
        if (line.toUpperCase().startsWith('SHOW RECOVERY ')) this.recoveryCodes.push(line.slice(14).trim());
        socket.end('OK\n');
      });
      socket.on('error', () => {});
    });
    return new Promise((resolve) => this.server.listen(this.socketPath, resolve));
  }

  stop() { return new Promise((resolve) => (this.server ? this.server.close(resolve) : resolve())); }
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-road-'));
const home = path.join(root, 'home');
const dataRoot = path.join(home, '.corvane');
const configPath = path.join(root, 'settings.yaml');
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
let daemon;
let daemonLog = '';
let client;
let context;
let page;
let cdp;

function env() { return { PATH: process.env.PATH, HOME: home }; }

function runApp(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(APP, args, { cwd: root, env: env(), stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => { stdout += c; });
    child.stderr.on('data', (c) => { stderr += c; });
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stdout, stderr }));
  });
}

async function startDaemon() {
  daemon = spawn(APP, ['--config', configPath], { cwd: root, env: env(), stdio: ['ignore', 'pipe', 'pipe'] });
  daemon.stdout.on('data', (c) => { daemonLog += c; });
  daemon.stderr.on('data', (c) => { daemonLog += c; });
  const deadline = Date.now() + START_TIMEOUT_MS;
  const ready = () => ['mcp_url', 'web_base_url', 'mcp_token'].every((f) => fs.existsSync(path.join(dataRoot, f)));
  while (!ready()) {
    if (daemon.exitCode !== null) throw new Error(`the daemon exited during start-up:\n${daemonLog}`);
    if (Date.now() > deadline) throw new Error(`the daemon wrote no discovery files in time:\n${daemonLog}`);
    await sleep(20);
  }
}

async function signInLink() {
  const outcome = await runApp(['--print-sign-in-link']);
  assert.equal(outcome.code, 0, outcome.stderr);
  const lines = outcome.stdout.split('\n').filter((l) => l !== '');
  assert.equal(lines.length, 1, `stdout: ${outcome.stdout}`);
  assert.match(lines[0], /^http:\/\/localhost:\d+\/approvals\?bootstrap=[A-Za-z0-9_-]{43}$/);
  return lines[0];
}

function screenshot(name) {
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  return page.screenshot({ path: path.join(ARTEFACTS, `approval-road-${name}.png`), fullPage: true });
}

function rows() { return page.locator('[data-approval-id]'); }

// Starts a tool call that the gate holds; resolves with the call's result.
function call(name, args) {
  return client.callTool({ name, arguments: { ...args, reason: 'approval road test' } }, undefined,
    { timeout: 120_000, resetTimeoutOnProgress: true });
}

function structured(result) {
  assert.ok(!result.isError, `unexpected error result: ${JSON.stringify(result.content)}`);
  return result.structuredContent;
}

async function waitForRows(count) {
  await page.waitForFunction((n) => document.querySelectorAll('[data-approval-id]').length === n, count,
    { timeout: 5_000 });
}

before(async () => {
  fs.mkdirSync(path.join(dataRoot, 'org'), { recursive: true, mode: 0o700 });
  fs.chmodSync(home, 0o700);
  fs.chmodSync(dataRoot, 0o700);
  fs.writeFileSync(path.join(dataRoot, 'org', 'org_config.json'), BUNDLE, { mode: 0o600 });
  fs.writeFileSync(configPath, SETTINGS);
  await companion.start();
  await startDaemon();

  client = new Client({ name: 'corvane-approval-road', version: '1.0.0' });
  const mcpUrl = fs.readFileSync(path.join(dataRoot, 'mcp_url'), 'utf8');
  const token = fs.readFileSync(path.join(dataRoot, 'mcp_token'), 'utf8');
  await client.connect(new StreamableHTTPClientTransport(new URL(mcpUrl), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  }));

  context = await launchChromium(path.join(root, 'chromium'), { viewport: { width: 1100, height: 800 } });
  context.setDefaultTimeout(15_000);
  page = await context.newPage();
  page.on('pageerror', (e) => { throw new Error(`script error on ${page.url()}: ${e.message}`); });
});

after(async () => {
  await context?.close();
  await client?.close().catch(() => {});
  if (daemon && daemon.exitCode === null) {
    daemon.kill('SIGTERM');
    await new Promise((resolve) => daemon.on('close', resolve));
  }
  await companion.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('the approval road', () => {
  test('a terminal sign-in link, confirmed at the companion, opens the approval list', async () => {
    const link = await signInLink();
    assert.ok(companion.requests.includes('CONFIRM SIGNIN'), JSON.stringify(companion.requests));
    const response = await page.goto(link);
    assert.equal(response.status(), 200);
    assert.equal(new URL(page.url()).pathname, '/approvals');
    assert.equal(new URL(page.url()).search, '');
    await page.getByText('Nothing is waiting.').waitFor();
    await page.getByText('live', { exact: true }).waitFor();
  });

  test('a held write shows up live; Allow once on its card releases the call', async () => {
    const started = Date.now();
    const pending = call('gmail_create_draft', { to: 'bo@example.com', body: 'See you at ten.' });
    await waitForRows(1);
    assert.ok(Date.now() - started < 3_000, `the row took ${Date.now() - started} ms to appear`);
    await page.getByText('Draft to bo@example.com').waitFor();
    await screenshot('list');

    await page.getByRole('link', { name: /Review/ }).click();
    await page.waitForURL(/\/approvals\/[^/]+$/);
    const allow = page.getByRole('button', { name: 'Allow once', exact: true });
    await page.waitForFunction(() => document.querySelector('[data-cv-action][aria-disabled]') === null);
    await screenshot('card');
    await allow.click();
    await page.waitForURL(/\/approvals$/);
    await page.getByText('Decision recorded.').waitFor();
    assert.deepEqual(structured(await pending), { draft_id: 'draft-bo@example.com' });
  });

  test('Deny on a list row refuses the call', async () => {
    const pending = call('gmail_create_draft', { to: 'cy@example.com', body: 'No.' });
    await waitForRows(1);
    await page.locator('[data-approval-id]').getByRole('button', { name: 'Deny', exact: true }).click();
    await waitForRows(0);
    const result = await pending;
    assert.ok(result.isError, JSON.stringify(result));
    assert.match(result.content[0].text, /denied/i);
  });

  test('a batch of reads is approved at once from the list', async () => {
    const ids = ['m1', 'm2', 'm3'];
    const pending = ids.map((id) => call('gmail_get_message', { message_id: id }));
    await waitForRows(3);
    // The toolbar comes with a first paint that has rows.
    await page.reload();
    await waitForRows(3);
    await page.getByRole('checkbox', { name: 'Select all batchable approvals' }).check();
    const approve = page.getByRole('button', { name: /^Approve 3/ });
    assert.equal(await approve.textContent(), 'Approve 3 · 3 reads');
    await approve.click();
    await waitForRows(0);
    const results = await Promise.all(pending);
    assert.deepEqual(results.map((r) => structured(r).id).sort(), ids);
  });

  test('with a passkey enrolled, approving a write asks for it and succeeds', async () => {
    cdp = await context.newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: {
        protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
        isUserVerified: true, automaticPresenceSimulation: true,
      },
    });
    await page.goto(new URL('/security', page.url()).href);
    await page.getByRole('button', { name: /Add a passkey/ }).click();
    await page.locator('[data-credential-id]').first().waitFor();
    assert.ok(companion.requests.includes('CONFIRM ENROLL'), JSON.stringify(companion.requests));

    await page.goto(new URL('/approvals', page.url()).href);
    const pending = call('gmail_create_draft', { to: 'di@example.com', body: 'Signed.' });
    await waitForRows(1);
    await page.getByRole('link', { name: /Review/ }).click();
    await page.waitForFunction(() => document.querySelector('[data-cv-action][aria-disabled]') === null);
    const decide = page.waitForResponse((r) => r.url().endsWith('/decide') && r.status() === 428);
    await page.getByRole('button', { name: 'Allow once', exact: true }).click();
    await decide;
    await page.waitForURL(/\/approvals$/);
    assert.deepEqual(structured(await pending), { draft_id: 'draft-di@example.com' });
  });
});
