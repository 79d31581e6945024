// Org mode's pages with two people in two Chromium browsers against the
// test identity provider: sign-in through the provider, each person's own
// approval list, another person's approval reading like none at all, and
// step-up by signing in again, which decides only for the same person.
// Approvals come from each person's MCP client proposing a policy change.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { DEADLINE_MS, launchChromium } from '../browser/chromium.mjs';
import { requiredProgram, stopDaemon, temporaryInstall } from './daemon_support.mjs';
import {
  connected, continueAfterRelogin, freePort, orgIdpSection, signInAtIdp, signInThroughSdk, startCallback,
  startOrgDaemon, startOrgIdp, TestOAuthProvider, writeOrgInstall,
} from './org_support.mjs';

const PROGRAM = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane-app');
const ANN = { sub: 'ann-0001', email: 'ann@example.com', name: 'Ann Example', groups: ['staff'] };
const BOB = { sub: 'bob-0002', email: 'bob@example.com', name: 'Bob Example', groups: ['staff'] };
const CALL_OPTIONS = { timeout: 180_000, resetTimeoutOnProgress: true };

let idp;
let callback;
let install;
let daemon;
let base;
const people = [];

async function person(account) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
  const browser = await launchChromium(dir);
  const provider = new TestOAuthProvider(callback.url, browser, idp, account);
  const mcpUrl = new URL(`${base}/mcp`);
  await signInThroughSdk(mcpUrl, provider, callback);
  const client = await connected(mcpUrl, provider);
  const page = await browser.newPage();
  page.on('pageerror', (e) => { throw new Error(`script error on ${page.url()}: ${e.message}`); });
  const entry = { account, dir, browser, client, page };
  people.push(entry);
  return entry;
}

// A proposal the person's assistant makes; it waits for their decision.
function propose(who, value) {
  return who.client.callTool({
    name: 'corvane_propose_policy_change',
    arguments: { operation: 'add', group: 'slack.channel', value: [value], verbs: ['read'], reason: 'org pages' },
  }, undefined, CALL_OPTIONS);
}

// The ids the person's list shows once it shows one: org pages are not
// live, so the list is loaded again until the proposal has arrived. `call`,
// when given, is the proposal waiting on it: should it end first, its
// answer is the failure.
async function pendingIds(page, call) {
  let ended;
  call?.then((r) => { ended = r; }, (e) => { ended = e; });
  const deadline = Date.now() + DEADLINE_MS;
  for (;;) {
    await page.goto(`${base}/approvals`);
    const ids = await page.locator('[data-approval-id]').evaluateAll((rows) => rows.map((r) => r.dataset.approvalId));
    if (ids.length > 0) return ids;
    if (ended) throw new Error(`the proposal ended first: ${JSON.stringify(ended)}`);
    if (Date.now() > deadline) throw new Error('no approval showed in time');
    await sleep(200);
  }
}

// The decision document, once its buttons answer.
async function openCard(page, id) {
  await page.goto(`${base}/approvals/${id}`);
  await page.waitForFunction(() => document.querySelector('[data-cv-action]') !== null
    && document.querySelector('[data-cv-action][aria-disabled]') === null, null, { timeout: DEADLINE_MS });
}

before(async () => {
  callback = await startCallback();
  install = temporaryInstall('corvane-org-pages-');
  const port = await freePort();
  base = `http://localhost:${port}`;
  idp = await startOrgIdp(base, { accounts: [ANN, BOB] });
  writeOrgInstall(install, {
    mode: 'org',
    server: { issuer_url: base, bind_host: 'localhost', port },
    idp: orgIdpSection(idp),
    step_up: { enabled: true, scope: 'writes', require_passkey: false },
  });
  daemon = await startOrgDaemon(PROGRAM, install);
});

after(async () => {
  for (const p of people) {
    await p.client.close().catch(() => {});
    await p.browser.close();
    fs.rmSync(p.dir, { recursive: true, force: true });
  }
  await stopDaemon(daemon);
  await idp?.stop();
  callback?.server.close();
  if (install) fs.rmSync(install.root, { recursive: true, force: true });
});

test('two people sign in, see only their own approvals, and step up by signing in again', async () => {
  const ann = await person(ANN);
  const bob = await person(BOB);

  // A page without a session goes through the provider and lands where it asked.
  for (const who of [ann, bob]) {
    await who.page.goto(`${base}/approvals`);
    await signInAtIdp(who.page, idp, who.account, (u) => u.origin === base && u.pathname === '/approvals');
  }

  const annsCall = propose(ann, 'C-ANN');
  const bobsCall = propose(bob, 'C-BOB');
  const [annsId] = await pendingIds(ann.page, annsCall);
  const [bobsId] = await pendingIds(bob.page, bobsCall);
  assert.deepEqual(await pendingIds(ann.page), [annsId]);
  assert.deepEqual(await pendingIds(bob.page), [bobsId]);
  assert.notEqual(annsId, bobsId);

  // Bob's approval, seen by Ann, reads like one that never existed.
  await ann.page.goto(`${base}/approvals/${bobsId}`);
  await ann.page.getByText('This approval is no longer pending').waitFor({ timeout: DEADLINE_MS });
  const preview = await ann.page.evaluate(async (id) => (await fetch(`/api/approvals/${id}/preview`)).status, bobsId);
  assert.equal(preview, 404);
  // Approving it, alone or in a batch, finds nothing to decide.
  await ann.page.goto(`${base}/approvals`);
  const [decided, batched] = await ann.page.evaluate(async (id) => {
    const csrf = document.querySelector('form[action="/logout"] input[name=csrf]').value;
    const post = (url, body) => fetch(url, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ ...body, csrf }),
    });
    const one = await post(`/api/approvals/${id}/decide`, { result: 'accept' });
    const batch = await post('/api/approvals/batch/decide', { items: [{ id, result: 'accept' }] });
    return [one.status, await batch.json()];
  }, bobsId);
  assert.equal(decided, 409);
  assert.deepEqual(batched.results, [{ id: bobsId, outcome: 'unknown' }]);

  // Bob confirms his proposal but signs in again as Ann: nothing is decided.
  await openCard(bob.page, bobsId);
  await bob.page.getByRole('button', { name: 'Confirm', exact: true }).click({ timeout: DEADLINE_MS });
  await bob.page.getByRole('link', { name: 'Verify by signing in again' }).click({ timeout: DEADLINE_MS });
  await signInAtIdp(bob.page, idp, ANN, (u) => u.origin === base && u.searchParams.get('stepup') === 'error');
  assert.equal(new URL(bob.page.url()).pathname, `/approvals/${bobsId}`);
  assert.deepEqual(await pendingIds(bob.page), [bobsId]);

  // Ann confirms and signs in again as herself: her proposal goes through.
  await openCard(ann.page, annsId);
  await ann.page.getByRole('button', { name: 'Confirm', exact: true }).click({ timeout: DEADLINE_MS });
  await ann.page.getByRole('link', { name: 'Verify by signing in again' }).click({ timeout: DEADLINE_MS });
  await signInAtIdp(ann.page, idp, ANN, (u) => u.pathname === '/oauth/stepup/callback');
  await continueAfterRelogin(ann.page, /^Confirm/,
    (u) => u.origin === base && u.searchParams.get('stepup') === 'ok');
  const annsResult = await annsCall;
  assert.ok(!annsResult.isError, JSON.stringify(annsResult.content));
  const annsAnswer = annsResult.structuredContent ?? JSON.parse(annsResult.content[0].text);
  assert.equal(annsAnswer.confirmed, true, JSON.stringify(annsAnswer));

  // A denial needs no step-up.
  await openCard(bob.page, bobsId);
  await bob.page.keyboard.press('Escape');
  await bob.page.waitForURL((u) => u.pathname === '/approvals', { timeout: DEADLINE_MS });
  const bobsResult = await bobsCall;
  const bobsText = JSON.stringify(bobsResult);
  assert.ok(bobsResult.isError || /"confirmed":\s*false/.test(bobsText), bobsText);
});
