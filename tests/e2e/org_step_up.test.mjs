// Org mode's passkey step-up and sign-out in Chromium, against the test
// identity provider and the daemon with its fake Gmail connector: a person
// signs in, enrols a passkey at /security with DevTools' virtual
// authenticator, and approves a held write with it, which releases the
// call to their MCP client; a denial of a write needs no ceremony; after
// "Sign out" the old session opens nothing and the pages ask for a sign-in.
import { after, before, describe, test } from 'node:test';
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

const PROGRAM = requiredProgram('CORVANE_APP_FAKE_SERVICES', 'corvane_app_fake_services');
const ANN = { sub: 'ann-0001', email: 'ann@example.com', name: 'Ann Example', groups: ['staff'] };
const BOB = { sub: 'bob-0002', email: 'bob@example.com', name: 'Bob Example', groups: ['staff'] };
const CALL_OPTIONS = { timeout: 180_000, resetTimeoutOnProgress: true };
const AUTHENTICATOR = {
  protocol: 'ctap2', transport: 'internal', hasResidentKey: true,
  hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true,
};

let idp;
let callback;
let install;
let daemon;
let base;
let dir;
let browser;
let client;
let page;
let bobDir;
let bobBrowser;

// A draft the person's assistant saves; the gate holds it for their decision.
function saveDraft(to) {
  return client.callTool({ name: 'gmail_create_draft', arguments: { to, body: 'Signed.', reason: 'org step-up' } },
    undefined, CALL_OPTIONS);
}

// The card of the one pending approval, once its buttons answer. Org pages
// are not live, so the list is loaded again until the call has arrived;
// should `call` end first, its answer is the failure.
async function openPendingCard(call) {
  let ended;
  call.then((r) => { ended = r; }, (e) => { ended = e; });
  const deadline = Date.now() + DEADLINE_MS;
  for (;;) {
    await page.goto(`${base}/approvals`);
    const ids = await page.locator('[data-approval-id]').evaluateAll((rows) => rows.map((r) => r.dataset.approvalId));
    if (ids.length === 1) {
      await page.goto(`${base}/approvals/${ids[0]}`);
      await page.waitForFunction(() => document.querySelector('[data-cv-action]') !== null
        && document.querySelector('[data-cv-action][aria-disabled]') === null, null, { timeout: DEADLINE_MS });
      return ids[0];
    }
    if (ended) throw new Error(`the call ended first: ${JSON.stringify(ended)}`);
    if (Date.now() > deadline) throw new Error(`no single approval showed in time: ${JSON.stringify(ids)}`);
    await sleep(200);
  }
}

// A person's own rules, as their settings file holds them.
function rulesFileOf(account) {
  const file = path.join(install.dataRoot, 'users', account.sub, 'authority', 'config', 'settings.yaml');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

// Adds a rule through the settings page's own form, noting the statuses of
// its posts; `between` runs once the add is under way.
async function addRuleOnPage(onPage, choice, value, between = async () => {}) {
  const statuses = [];
  const seen = (r) => {
    if (r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/settings/rules/add') {
      statuses.push(r.status());
    }
  };
  onPage.on('response', seen);
  await onPage.selectOption('select[name=rule_choice]', choice);
  await onPage.fill('input[name=value]', value);
  await onPage.getByRole('button', { name: 'Add rule' }).click();
  await between();
  await onPage.getByRole('button', { name: 'Remove' }).waitFor();
  onPage.off('response', seen);
  return statuses;
}

const isDecide = (r) => r.request().method() === 'POST' && /\/api\/approvals\/[^/]+\/decide$/.test(r.url());

before(async () => {
  callback = await startCallback();
  install = temporaryInstall('corvane-org-step-up-');
  const port = await freePort();
  base = `http://localhost:${port}`;
  idp = await startOrgIdp(base, { accounts: [ANN, BOB] });
  writeOrgInstall(install, {
    mode: 'org',
    server: { issuer_url: base, bind_host: 'localhost', port },
    idp: orgIdpSection(idp),
    step_up: { enabled: true, scope: 'writes', require_passkey: false },
    google: { client_id: 'org.apps.example', client_secret: 'not-a-secret' },
  });
  // Held calls wait for their decision instead of coming back pending.
  fs.writeFileSync(install.configPath,
    'web:\n  mcp:\n    enabled: true\n  approvals: {hold_window_seconds: 150, adaptive_hold: false}\n');
  daemon = await startOrgDaemon(PROGRAM, install);

  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
  browser = await launchChromium(dir);
  browser.setDefaultTimeout(DEADLINE_MS);
  const provider = new TestOAuthProvider(callback.url, browser, idp, ANN);
  const mcpUrl = new URL(`${base}/mcp`);
  await signInThroughSdk(mcpUrl, provider, callback);
  client = await connected(mcpUrl, provider);
  page = await browser.newPage();
  page.on('pageerror', (e) => { throw new Error(`script error on ${page.url()}: ${e.message}`); });
  // The recovery code's alert after the first enrolment.
  page.on('dialog', (dialog) => dialog.accept());
});

after(async () => {
  await client?.close().catch(() => {});
  await browser?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  await bobBrowser?.close();
  if (bobDir) fs.rmSync(bobDir, { recursive: true, force: true });
  await stopDaemon(daemon);
  await idp?.stop();
  callback?.server.close();
  if (install) fs.rmSync(install.root, { recursive: true, force: true });
});

describe('org step-up and sign-out in Chromium', () => {
  test('a passkey enrolled at /security approves a held write, and the call gets its result', async () => {
    await page.goto(`${base}/security`);
    await signInAtIdp(page, idp, ANN, (u) => u.origin === base && u.pathname === '/security');
    const cdp = await browser.newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    await cdp.send('WebAuthn.addVirtualAuthenticator', { options: AUTHENTICATOR });
    await page.getByText('No passkeys added yet.').waitFor();
    // A first passkey asks for a fresh sign-in at the provider first.
    await page.getByRole('button', { name: 'Add a passkey' }).click();
    await page.getByRole('link', { name: 'Verify by signing in again' }).click();
    await signInAtIdp(page, idp, ANN, (u) => u.pathname === '/oauth/stepup/callback');
    await continueAfterRelogin(page, /^Add a first passkey for /, (u) => u.origin === base && u.pathname === '/security');
    await page.getByRole('button', { name: 'Add a passkey' }).click();
    await page.locator('li.cred[data-credential-id]').waitFor();

    const call = saveDraft('di@example.com');
    await openPendingCard(call);
    // The post carrying the assertion waits until the 428's body is read:
    // once it is accepted the card leaves the page, and a browser drops a
    // left page's response bodies.
    let challengeRead;
    const read = new Promise((resolve) => { challengeRead = resolve; });
    const decideUrl = (u) => /\/api\/approvals\/[^/]+\/decide$/.test(u.pathname);
    await page.route(decideUrl, async (route) => {
      if (route.request().postDataJSON()?.webauthn_assertion) await read;
      await route.continue();
    });
    const challenged = page.waitForResponse((r) => isDecide(r) && r.status() === 428);
    const recorded = page.waitForResponse((r) => isDecide(r) && r.status() === 200);
    await page.getByRole('button', { name: 'Allow once', exact: true }).click();

    const challenge = await (await challenged).json();
    challengeRead();
    assert.equal(challenge.error, 'step_up_required');
    assert.ok(challenge.webauthn_options?.challenge, JSON.stringify(challenge));
    assert.match(challenge.idp_stepup_url, /^\/api\/approvals\/[^/]+\/stepup\/idp\?result=accept&choice=&sig=[0-9a-f]+$/);
    const released = await recorded;
    assert.ok(released.request().postDataJSON().webauthn_assertion, 'the second post carried the assertion');
    await page.waitForURL((u) => u.pathname === '/approvals');
    await page.getByText('Decision recorded.').waitFor();
    await page.unroute(decideUrl);

    const result = await call;
    assert.ok(!result.isError, JSON.stringify(result.content));
    assert.deepEqual(result.structuredContent, { draft_id: 'draft-di@example.com' });
  });

  // The report's case: a rule that releases every Gmail configuration
  // write, added from the page, asks what the card's Confirm of it asks.
  test('a rule added on the settings page asks for the passkey, then is added', async () => {
    await page.goto(`${base}/settings`);
    const statuses = await addRuleOnPage(page, 'gmail.configure|configure', '');
    assert.equal(statuses[0], 428, JSON.stringify(statuses));
    assert.ok(statuses.length >= 2, JSON.stringify(statuses));
    assert.match(rulesFileOf(ANN), /gmail\.anything/);
  });

  test('without a passkey the rule waits for a fresh sign-in at the identity provider, then is added', async () => {
    bobDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
    bobBrowser = await launchChromium(bobDir);
    bobBrowser.setDefaultTimeout(DEADLINE_MS);
    const bobPage = await bobBrowser.newPage();
    bobPage.on('pageerror', (e) => { throw new Error(`script error on ${bobPage.url()}: ${e.message}`); });
    await bobPage.goto(`${base}/settings`);
    await signInAtIdp(bobPage, idp, BOB, (u) => u.origin === base && u.pathname === '/settings');
    const statuses = await addRuleOnPage(bobPage, 'slack.channel|read', 'C-BOB', async () => {
      await bobPage.getByRole('link', { name: 'Verify by signing in again' }).click();
      assert.ok(!rulesFileOf(BOB).includes('C-BOB'), 'added before the sign-in');
      await signInAtIdp(bobPage, idp, BOB, (u) => u.pathname === '/oauth/stepup/callback');
      await continueAfterRelogin(bobPage, /^Change the settings \(add_policy_rule\): .*C-BOB/,
        (u) => u.origin === base && u.pathname === '/settings');
    });
    assert.equal(statuses[0], 428, JSON.stringify(statuses));
    assert.match(rulesFileOf(BOB), /C-BOB/);
  });

  test('a denial of a write is recorded at once, without a ceremony', async () => {
    const call = saveDraft('eve@example.com');
    await openPendingCard(call);
    const statuses = [];
    const seen = (r) => { if (isDecide(r)) statuses.push(r.status()); };
    page.on('response', seen);
    await page.keyboard.press('Escape');
    await page.waitForURL((u) => u.pathname === '/approvals');
    await page.getByText('Denied.').waitFor();
    page.off('response', seen);
    assert.deepEqual(statuses, [200]);
    const result = await call;
    assert.ok(result.isError, JSON.stringify(result));
    assert.match(result.content[0].text, /denied/i);
  });

  test('after "Sign out" the old session opens nothing and the pages ask for a sign-in', async () => {
    await page.goto(`${base}/approvals`);
    const [old] = (await browser.cookies(base)).filter((c) => c.name === 'cv_org_session').map((c) => c.value);
    assert.ok(old, 'signed in before');
    // The provider would sign this browser straight back in: it forgets its
    // own sign-in, so the one it asks for next shows.
    const issuer = new URL(idp.issuer);
    await browser.clearCookies({ domain: issuer.hostname });
    const signedOut = page.waitForResponse((r) => new URL(r.url()).pathname === '/logout');
    await page.getByRole('button', { name: 'Sign out' }).click();
    const logout = await signedOut;
    assert.equal(logout.status(), 302);
    assert.equal(logout.headers().location, '/login');
    await page.waitForURL((u) => u.host === issuer.host && u.pathname.startsWith('/interaction/'));
    await page.locator('select[name=account]').waitFor();

    assert.deepEqual((await browser.cookies(base)).filter((c) => c.name === 'cv_org_session'), []);
    for (const pathname of ['/approvals', '/security']) {
      const answer = await fetch(`${base}${pathname}`, { headers: { Cookie: `cv_org_session=${old}` }, redirect: 'manual' });
      assert.equal(answer.status, 302, pathname);
      assert.match(answer.headers.get('location'), /^\/login\?next=/, pathname);
    }
  });
});
