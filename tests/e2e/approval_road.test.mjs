// The approval road, end to end: the real daemon (with a fake Gmail
// connector and a fake companion on its socket), an MCP client making calls
// the gate holds, and headless Chromium signed in through a link from
// `--print-sign-in-link`, deciding them on the approval pages. Screenshots
// of the list and a card go to $CORVANE_ARTEFACTS.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchChromium, loadChromium, DEADLINE_MS } from '../browser/chromium.mjs';
import {
  FakeCompanion, connectMcpClient, requiredProgram, signInLink, startDaemon, stopDaemon, temporaryInstall,
  writeFakeServicesInstall,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_FAKE_SERVICES', 'corvane_app_fake_services');
const ARTEFACTS = process.env.CORVANE_ARTEFACTS || path.join(os.tmpdir(), 'corvane-artefacts');
await loadChromium();

// Calls wait for their decision instead of coming back pending.
const SETTINGS = [
  'web:',
  '  port: 0',
  '  mcp: {enabled: true}',
  '  approvals: {hold_window_seconds: 120, adaptive_hold: false}',
  'step_up: {enabled: true, require_passkey: false}',
  '',
].join('\n');

const install = temporaryInstall('corvane-road-');
const { root, dataRoot } = install;
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
let daemon;
let client;
let context;
let page;
let cdp;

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
  await page.waitForFunction((n) => document.querySelectorAll('[data-approval-id]').length === n, count);
}

before(async () => {
  writeFakeServicesInstall(install, 'road.apps.example', SETTINGS);
  await companion.start();
  daemon = await startDaemon(APP, install);
  client = await connectMcpClient(install, 'corvane-approval-road');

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

describe('the approval road', () => {
  test('a terminal sign-in link, confirmed at the companion, opens the approval list', async () => {
    const link = await signInLink(APP, install);
    // The dialog names who asked: the terminal's process.
    assert.ok(companion.requests.some((r) => /^CONFIRM SIGNIN process \d+ /.test(r)), JSON.stringify(companion.requests));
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
    // The row's Deny is named after the row it refuses.
    await page.locator('[data-approval-id]').getByRole('button', { name: /^Deny: / }).click();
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
