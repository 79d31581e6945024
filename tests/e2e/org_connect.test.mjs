// Per-person service connection in org mode, with two people in two Chromium
// browsers signed in through the test identity provider: /connect lists the
// ten services, Gmail, Slack, Salesforce and Jira connect through their
// loopback fakes (whose consent pages send the browser back to the daemon's
// public callback), each token lands under that person's storage root only,
// the person's next tool call uses it while the other person's does not, and
// Telegram connects through the page's forms against the fake libtdjson.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { DEADLINE_MS, launchChromium } from '../browser/chromium.mjs';
import { requiredProgram, stopDaemon, temporaryInstall } from './daemon_support.mjs';
import {
  connected, freePort, orgIdpSection, signInAtIdp, signInThroughSdk, startCallback, startFake, startOrgDaemon,
  startOrgIdp, stopFake, TestOAuthProvider, writeOrgInstall,
} from './org_support.mjs';

const PROGRAM = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane-app');
const GOOGLE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const SLACK_SERVER = requiredProgram('CORVANE_SLACK_FAKE_SERVER', 'slack_fake_server');
const ATLASSIAN_SERVER = requiredProgram('CORVANE_ATLASSIAN_FAKE_SERVER', 'atlassian_fake_server');
const SALESFORCE_SERVER = requiredProgram('CORVANE_SALESFORCE_FAKE_SERVER', 'salesforce_fake_server');
const FAKE_TDJSON = requiredProgram('CORVANE_TDJSON_FAKE', 'the fake libtdjson');

const fixture = (name) => fileURLToPath(new URL(`../fixtures/${name}/road.json`, import.meta.url));
const GOOGLE_FIXTURE = JSON.parse(fs.readFileSync(fixture('gmail'), 'utf8'));
const ANN = { sub: 'ann-0001', email: 'ann@example.com', name: 'Ann Example', groups: ['staff'] };
const BOB = { sub: 'bob-0002', email: 'bob@example.com', name: 'Bob Example', groups: ['staff'] };
const CALL_OPTIONS = { timeout: 120_000, resetTimeoutOnProgress: true };
const INVALID_ATTEMPT = 'Invalid or expired sign-in attempt. Return to /connect and try again.';

let idp;
let callback;
let install;
let daemon;
let base;
const fakes = {};
const people = [];

function userFile(account, relative) { return path.join(install.dataRoot, 'users', account.sub, relative); }

async function person(account) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
  // The Salesforce fake's consent page is served over TLS with a test CA.
  const browser = await launchChromium(dir, { ignoreHTTPSErrors: true });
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

const row = (page, service) => page.locator(`[data-service="${service}"]`);

// Clicks the row's Connect link and waits until the browser is back on
// /connect with `outcome` ("connected" or "error") naming the service.
async function connectService(who, service, outcome = 'connected') {
  await who.page.goto(`${base}/connect`);
  await row(who.page, service).getByRole('link', { name: /Connect|Reconnect/ }).click({ timeout: DEADLINE_MS });
  await who.page.waitForURL((u) => u.origin === base && u.pathname === '/connect'
    && u.searchParams.get(outcome) === service, { timeout: DEADLINE_MS });
}

async function call(who, name, args = {}) {
  return who.client.callTool({ name, arguments: { ...args, reason: 'org connect test' } }, undefined, CALL_OPTIONS);
}

before(async () => {
  callback = await startCallback();
  install = temporaryInstall('corvane-org-connect-');
  const port = await freePort();
  base = `http://localhost:${port}`;
  const caFile = path.join(install.root, 'salesforce-ca.pem');
  const salesforceFixture = path.join(install.root, 'salesforce.json');
  fs.writeFileSync(salesforceFixture, JSON.stringify({
    ...JSON.parse(fs.readFileSync(fixture('salesforce'), 'utf8')), ca_file: caFile,
  }));
  fakes.google = await startFake(GOOGLE_SERVER, fixture('gmail'), /^http:\/\/127\.0\.0\.1:\d+$/);
  fakes.slack = await startFake(SLACK_SERVER, fixture('slack'), /^http:\/\/127\.0\.0\.1:\d+$/);
  fakes.atlassian = await startFake(ATLASSIAN_SERVER, fixture('atlassian'), /^http:\/\/127\.0\.0\.1:\d+$/);
  fakes.salesforce = await startFake(SALESFORCE_SERVER, salesforceFixture, /^https:\/\/127\.0\.0\.1:\d+$/);
  idp = await startOrgIdp(base, { accounts: [ANN, BOB] });
  const google = fakes.google.baseUrl;
  writeOrgInstall(install, {
    mode: 'org',
    server: { issuer_url: base, bind_host: 'localhost', port },
    idp: orgIdpSection(idp),
    google: {
      client_id: GOOGLE_FIXTURE.client_id, client_secret: GOOGLE_FIXTURE.client_secret,
      auth_uri: `${google}/o/oauth2/auth`, token_uri: `${google}/token`, api_root: google,
    },
    slack: { client_id: 'fake-slack-client', client_secret: 'fake-slack-secret', api_root: fakes.slack.baseUrl },
    atlassian: {
      client_id: 'fake-atlassian-client', client_secret: 'fake-atlassian-secret',
      auth_root: fakes.atlassian.baseUrl, api_root: fakes.atlassian.baseUrl,
    },
    salesforce: { consumer_key: 'fake-sf-key', consumer_secret: 'fake-sf-secret', login_url: fakes.salesforce.baseUrl },
  });
  fs.appendFileSync(install.configPath, [
    'tls:',
    `  extra_ca_file: ${JSON.stringify(caFile)}`,
    'telegram:',
    `  tdjson_path: ${JSON.stringify(FAKE_TDJSON)}`,
    '',
  ].join('\n'));
  Object.assign(install.env, {
    CORVANE_TELEGRAM_API_ID: '12345678', CORVANE_TELEGRAM_API_HASH: '0123456789abcdef0123456789abcdef',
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
  for (const fake of Object.values(fakes)) await stopFake(fake);
  if (install) fs.rmSync(install.root, { recursive: true, force: true });
});

test('each person connects their own services at /connect and only their calls use them', async () => {
  const ann = await person(ANN);
  const bob = await person(BOB);

  // A sign-in with no page asked for lands on /connect.
  for (const who of [ann, bob]) {
    await who.page.goto(`${base}/login`);
    await signInAtIdp(who.page, idp, who.account, (u) => u.origin === base && u.pathname === '/connect');
  }
  assert.equal(await ann.page.locator('[data-service]').count(), 10);
  await ann.page.getByText('Signed in as ann@example.com.').waitFor({ timeout: DEADLINE_MS });
  const before = await call(ann, 'gmail_list_labels');
  assert.ok(before.isError, 'Ann has no Gmail before connecting it');

  const tokens = {
    gmail: 'credentials/token.json',
    slack: 'credentials/slack_token.json',
    salesforce: 'credentials/salesforce_token.json',
    jira: 'credentials/atlassian_token.json',
  };
  const labels = { gmail: 'Gmail', slack: 'Slack', salesforce: 'Salesforce', jira: 'Jira' };
  for (const [service, file] of Object.entries(tokens)) {
    await connectService(ann, service);
    await ann.page.getByText(`${labels[service]} connected.`, { exact: true }).waitFor({ timeout: DEADLINE_MS });
    assert.ok(fs.existsSync(userFile(ANN, file)), `${service}: Ann's token file`);
    assert.equal(fs.statSync(userFile(ANN, file)).mode & 0o777, 0o600, `${service}: owner-only`);
    assert.ok(!fs.existsSync(userFile(BOB, file)), `${service}: nothing under Bob's root`);
    assert.ok(!fs.existsSync(path.join(install.dataRoot, file)), `${service}: nothing under the local root`);
  }
  for (const service of ['jira', 'confluence']) {
    await row(ann.page, service).getByText('Connected', { exact: true }).waitFor({ timeout: DEADLINE_MS });
  }

  // Ann's next calls use the new connections; Bob's still have none.
  for (const tool of ['gmail_list_labels', 'slack_list_channels', 'salesforce_list_reports', 'jira_list_projects']) {
    const annsResult = await call(ann, tool);
    assert.ok(!annsResult.isError, `${tool}: ${JSON.stringify(annsResult.content)}`);
    const bobsResult = await call(bob, tool);
    assert.ok(bobsResult.isError, `${tool} for Bob: ${JSON.stringify(bobsResult.content)}`);
  }
  const gmailCalls = (await (await fetch(`${fakes.google.baseUrl}/__log`)).json())
    .filter((r) => r.path.includes('/gmail/v1/users/me/labels'));
  assert.ok(gmailCalls.length >= 1, 'the Gmail call reached the fake');
});

test('refused starts and callbacks, and a declined consent', async () => {
  const [ann] = people;
  for (const service of ['telegram', 'apps_script']) {
    const response = await ann.page.request.get(`${base}/oauth/start/${service}`, { maxRedirects: 0 });
    assert.equal(response.status(), 404);
    assert.equal(await response.text(), 'Unknown service.');
  }

  // A Slack state presented on Salesforce's callback is refused and spent.
  const started = await ann.page.request.get(`${base}/oauth/start/slack`, { maxRedirects: 0 });
  assert.equal(started.status(), 302);
  const state = new URL(started.headers().location).searchParams.get('state');
  for (const grant of ['salesforce', 'slack']) {
    const response = await ann.page.request.get(`${base}/oauth/callback/${grant}?state=${state}&code=x`,
      { maxRedirects: 0 });
    assert.equal(response.status(), 400, grant);
    assert.equal(await response.text(), INVALID_ATTEMPT);
  }

  // A declined consent: the red box, and no token file.
  const refuse = await fetch(`${fakes.google.baseUrl}/__consent`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ grant: false }),
  });
  assert.equal(refuse.status, 200);
  await connectService(ann, 'drive', 'error');
  await ann.page.getByText('Could not connect Drive -- either sign-in was declined, or your organization hasn\'t '
    + 'configured it yet.').waitFor({ timeout: DEADLINE_MS });
  assert.ok(!fs.existsSync(userFile(ANN, 'credentials/drive_token.json')));
  assert.equal(await row(ann.page, 'drive').getByText('Connected', { exact: true }).count(), 0);
});

test('Telegram connects through the page\'s phone, code and password forms', async () => {
  const [ann] = people;
  await ann.page.goto(`${base}/connect`);
  // This account of the fake library has two-step verification.
  await ann.page.fill('input[name=phone]', '+15550002');
  // Real form posts: the page's policy must let them leave with their Origin.
  await ann.page.getByRole('button', { name: 'Connect Telegram' }).click({ timeout: DEADLINE_MS });
  await ann.page.fill('input[name=code]', '12345', { timeout: DEADLINE_MS });
  await ann.page.getByRole('button', { name: 'Confirm code' }).click({ timeout: DEADLINE_MS });
  await ann.page.fill('input[name=password]', 'swordfish', { timeout: DEADLINE_MS });
  await ann.page.getByRole('button', { name: 'Confirm', exact: true }).click({ timeout: DEADLINE_MS });
  await ann.page.getByRole('button', { name: 'Reconnect Telegram' }).waitFor({ timeout: DEADLINE_MS });
  await row(ann.page, 'telegram').getByText('Connected', { exact: true }).waitFor({ timeout: DEADLINE_MS });
  assert.ok(fs.existsSync(userFile(ANN, 'credentials/telegram.session')));
  assert.ok(!fs.existsSync(userFile(BOB, 'credentials/telegram.session')));
});
