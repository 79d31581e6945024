// The local main road through the companion, in Chromium: the daemon and a
// serving companion run; `corvane-companion --action open-approvals` asks
// the person (a fake dialog that allows) and hands the page to the browser
// opener, which passes the URL to the test; Chromium opens it and confirms
// a rule proposal that an MCP client is waiting on, from the approval list.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { DEADLINE_MS, launchChromium, loadChromium } from '../browser/chromium.mjs';
import { CAN_APPROVE, FakeDesktop, ServingCompanion, mintSummaries, runCompanion } from './companion_support.mjs';
import { connectMcpClient, requiredProgram, startDaemon, stopDaemon, temporaryInstall } from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const COMPANION = requiredProgram('CORVANE_COMPANION_UNDER_TEST', 'corvane_companion_under_test');
await loadChromium();

const SETTINGS = 'web:\n  port: 0\n  mcp: {enabled: true}\n  approvals: {hold_window_seconds: 120, adaptive_hold: false}\n';

const install = temporaryInstall('corvane-companion-road-');
const desktop = new FakeDesktop(install.root);
const companion = new ServingCompanion(COMPANION, install, desktop);
let daemon;
let client;
let context;

before(async () => {
  fs.writeFileSync(install.configPath, SETTINGS);
  daemon = await startDaemon(APP, install);
  await companion.start();
  client = await connectMcpClient(install, 'corvane-companion-road');
  context = await launchChromium(path.join(install.root, 'chromium'));
  context.setDefaultTimeout(DEADLINE_MS);
});

after(async () => {
  await context?.close();
  await client?.close().catch(() => {});
  await companion.stop();
  await stopDaemon(daemon);
  fs.rmSync(install.root, { recursive: true, force: true });
});

test('a page opened through the companion confirms a rule proposal from the approval list', async () => {
  const proposal = client.callTool({
    name: 'corvane_propose_policy_change',
    arguments: { operation: 'add', group: 'slack.channel', value: ['C1'], verbs: ['read'], reason: 'companion road' },
  }, undefined, { timeout: 120_000, resetTimeoutOnProgress: true });

  desktop.answer('allow');
  const outcome = await runCompanion(COMPANION, ['--action', 'open-approvals'], install, desktop);
  assert.equal(outcome.code, 0, outcome.stderr);
  assert.equal(outcome.stderr, '');
  const link = await desktop.waitForOpened(1);
  assert.equal(new URL(link).pathname, '/approvals');
  assert.equal(mintSummaries(install).at(-1), CAN_APPROVE);

  const page = await context.newPage();
  page.on('pageerror', (e) => { throw new Error(`script error on ${page.url()}: ${e.message}`); });
  await page.goto(link);
  assert.equal(new URL(page.url()).pathname, '/approvals');
  const row = page.locator('[data-approval-id]');
  await row.first().waitFor();
  assert.equal(await row.count(), 1);
  await row.getByRole('link', { name: /Review/ }).click();
  await page.waitForURL(/\/approvals\/[^/]+$/);
  await page.waitForFunction(() => document.querySelector('[data-cv-action][aria-disabled]') === null);
  await page.getByRole('button', { name: 'Confirm', exact: true }).click();
  await page.waitForURL(/\/approvals$/);

  const result = await proposal;
  assert.ok(!result.isError, JSON.stringify(result.content));
  const answer = result.structuredContent ?? JSON.parse(result.content[0].text);
  assert.equal(answer.confirmed, true, JSON.stringify(answer));
});
