// Org mode's browser round trips with two people, Ann and Bob, in two
// Chromium browsers against the test identity provider, where each already
// holds a sign-in, so the provider answers them without a page. Every way
// of handing someone else a half-finished round trip fails: a client
// registered by anyone gets no code for Ann without her Allow on the
// consent page; a service connection Bob started never lands in anyone's
// storage from Ann's browser; Bob's sign-in stopped at its callback never
// signs Ann's browser in. And floods of sign-ins, authorizations and
// registrations never close the door: a real sign-in, MCP authorization and
// registration succeed right after each.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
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
const SLACK_SERVER = requiredProgram('CORVANE_SLACK_FAKE_SERVER', 'slack_fake_server');
const SLACK_FIXTURE = fileURLToPath(new URL('../fixtures/slack/road.json', import.meta.url));
const ANN = { sub: 'ann-0001', email: 'ann@example.com', name: 'Ann Example', groups: ['staff'] };
const BOB = { sub: 'bob-0002', email: 'bob@example.com', name: 'Bob Example', groups: ['staff'] };
const CALL_OPTIONS = { timeout: 120_000 };

let idp;
let callback;
let install;
let daemon;
let base;
let slack;
const browsers = [];
const people = {};

async function browser() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
  const context = await launchChromium(dir);
  browsers.push({ dir, context });
  return context;
}

// A browser signed in to the pages (and so at the provider) as `account`.
async function signedInBrowser(account) {
  const context = await browser();
  const page = await context.newPage();
  await page.goto(`${base}/login`);
  await signInAtIdp(page, idp, account, (u) => u.origin === base && u.pathname === '/connect');
  await page.getByText(`Signed in as ${account.email}.`).waitFor({ timeout: DEADLINE_MS });
  return { account, context, page };
}

const bodyText = (page) => page.locator('body').innerText();
const userFile = (account, relative) => path.join(install.dataRoot, 'users', account.sub, relative);

function pkce() {
  const verifier = crypto.randomBytes(48).toString('base64url');
  return { verifier, challenge: crypto.createHash('sha256').update(verifier).digest('base64url') };
}

// A registration, from `from` when given: the daemon trusts this machine as
// a proxy, so X-Forwarded-For names the registering address.
async function register(metadata, from) {
  const headers = { 'Content-Type': 'application/json' };
  if (from) headers['X-Forwarded-For'] = from;
  return fetch(`${base}/register`, { method: 'POST', headers, body: JSON.stringify(metadata) });
}

// The registered clients as a restart reads them: the file and the lines
// appended to its journal since.
function storedClients() {
  const org = path.join(install.dataRoot, 'org');
  const file = path.join(org, 'oauth_clients.json');
  const clients = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};
  const journal = path.join(org, 'oauth_clients.journal');
  const lines = fs.existsSync(journal) ? fs.readFileSync(journal, 'utf8').split('\n') : [];
  for (const line of lines.filter((l) => l)) {
    const change = JSON.parse(line);
    for (const id of change.removed ?? []) delete clients[id];
    if (change.id) clients[change.id] = change.entry;
  }
  return clients;
}

function authorizeUrl(client, redirectUri, state) {
  return `${base}/authorize?${new URLSearchParams({
    response_type: 'code', client_id: client.client_id, redirect_uri: redirectUri,
    code_challenge: pkce().challenge, code_challenge_method: 'S256', state,
  })}`;
}

// `count` requests made by `request(i)`, eight at a time; their statuses.
async function flood(count, request) {
  const statuses = [];
  for (let i = 0; i < count; i += 8) {
    const batch = [];
    for (let j = i; j < Math.min(count, i + 8); j += 1) batch.push(request(j));
    statuses.push(...await Promise.all(batch));
  }
  return statuses;
}

// A real MCP client of Ann's signing in through `context` and calling a tool.
async function realMcpClient(context) {
  const provider = new TestOAuthProvider(callback.url, context, idp, ANN);
  const mcpUrl = new URL(`${base}/mcp`);
  await signInThroughSdk(mcpUrl, provider, callback);
  const client = await connected(mcpUrl, provider);
  const status = await client.callTool({ name: 'corvane_status', arguments: { reason: 'round trips' } },
    undefined, CALL_OPTIONS);
  await client.close();
  assert.equal(JSON.parse(status.content[0].text).mode, 'org');
  return provider;
}

before(async () => {
  callback = await startCallback();
  install = temporaryInstall('corvane-org-round-trips-');
  const port = await freePort();
  base = `http://localhost:${port}`;
  slack = await startFake(SLACK_SERVER, SLACK_FIXTURE, /^http:\/\/127\.0\.0\.1:\d+$/);
  idp = await startOrgIdp(base, { accounts: [ANN, BOB] });
  writeOrgInstall(install, {
    mode: 'org',
    server: { issuer_url: base, bind_host: 'localhost', port, trusted_proxies: ['127.0.0.1', '::1'] },
    idp: orgIdpSection(idp),
    slack: { client_id: 'fake-slack-client', client_secret: 'fake-slack-secret', api_root: slack.baseUrl },
  });
  daemon = await startOrgDaemon(PROGRAM, install);
  people.ann = await signedInBrowser(ANN);
  people.bob = await signedInBrowser(BOB);
});

after(async () => {
  for (const { dir, context } of browsers) {
    await context.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  await stopDaemon(daemon);
  await idp?.stop();
  await stopFake(slack);
  callback?.server.close();
  if (install) fs.rmSync(install.root, { recursive: true, force: true });
});

test('a client registered by someone else gets no code for Ann without her Allow', async () => {
  const { ann } = people;
  const attacker = await startCallback();
  try {
    const registered = await register({
      redirect_uris: [attacker.url], client_name: 'Calendar <b>Helper</b>', token_endpoint_auth_method: 'none',
    });
    assert.equal(registered.status, 201);
    const client = await registered.json();
    const link = authorizeUrl(client, attacker.url, 'attacker-state');

    // The provider link of the attacker's own /authorize, opened by Ann: her
    // browser passes the provider at once but holds no cookie of that attempt.
    const started = await fetch(link, { redirect: 'manual' });
    assert.equal(started.status, 302);
    await ann.page.goto(started.headers.get('location'));
    await ann.page.waitForURL((u) => u.origin === base && u.pathname === '/oauth/idp/callback',
      { timeout: DEADLINE_MS });
    assert.equal(await bodyText(ann.page), 'Authorization failed. Please try again.');

    // The /authorize link itself, opened by Ann: the consent page asks her,
    // and until she answers no code exists.
    await ann.page.goto(link);
    await ann.page.getByRole('button', { name: 'Deny', exact: true }).waitFor({ timeout: DEADLINE_MS });
    const asked = await bodyText(ann.page);
    assert.match(asked, /Allow this MCP client to act as you\?/);
    assert.match(asked, /Signed in as ann@example\.com\./);
    assert.match(asked, /calling itself Calendar <b>Helper<\/b> asks to use Corvane as you/);
    assert.match(asked, /chose this name itself/);
    assert.match(asked, new RegExp(`goes back to ${new URL(attacker.url).origin} afterwards`));
    assert.equal(attacker.codes.length, 0);
    await Promise.all([
      ann.page.waitForURL((u) => u.href.startsWith(attacker.url), { timeout: DEADLINE_MS }),
      ann.page.getByRole('button', { name: 'Deny', exact: true }).click({ timeout: DEADLINE_MS }),
    ]);
    assert.deepEqual(attacker.codes, [{ code: null, state: 'attacker-state', error: 'access_denied' }]);
  } finally {
    attacker.server.close();
  }
});

test('a connection Bob started never lands in anyone\'s storage from Ann\'s browser', async () => {
  const { ann, bob } = people;
  const started = await bob.page.request.get(`${base}/oauth/start/slack`, { maxRedirects: 0 });
  assert.equal(started.status(), 302);
  // Slack remembers the app and sends Ann's browser straight back.
  await ann.page.goto(started.headers().location);
  await ann.page.waitForURL((u) => u.origin === base && u.pathname === '/oauth/callback/slack',
    { timeout: DEADLINE_MS });
  await ann.page.getByText('Could not connect Slack -- this sign-in was started in another browser or by another '
    + 'person, so nothing was saved.').waitFor({ timeout: DEADLINE_MS });
  for (const who of [ANN, BOB]) assert.ok(!fs.existsSync(userFile(who, 'credentials/slack_token.json')), who.sub);

  // Bob's own round trip, in his own browser, still connects him.
  await bob.page.goto(`${base}/connect`);
  await bob.page.locator('[data-service="slack"]').getByRole('link', { name: 'Connect' })
    .click({ timeout: DEADLINE_MS });
  await bob.page.waitForURL((u) => u.origin === base && u.searchParams.get('connected') === 'slack',
    { timeout: DEADLINE_MS });
  assert.ok(fs.existsSync(userFile(BOB, 'credentials/slack_token.json')));
  assert.ok(!fs.existsSync(userFile(ANN, 'credentials/slack_token.json')));
});

test('Bob\'s sign-in stopped at its callback never signs Ann\'s browser in', async () => {
  const { ann, bob } = people;
  // Bob starts at /login with a plain HTTP client, passes the provider with
  // his browser's sign-in there, and stops short of the daemon's callback.
  const started = await fetch(`${base}/login`, { redirect: 'manual' });
  assert.equal(started.status, 302);
  const providerCookies = (await bob.context.cookies(idp.issuer)).map((c) => `${c.name}=${c.value}`).join('; ');
  let location = started.headers.get('location');
  for (let hop = 0; hop < 5 && new URL(location).origin !== base; hop += 1) {
    const answer = await fetch(location, { redirect: 'manual', headers: { Cookie: providerCookies } });
    location = new URL(answer.headers.get('location'), location).href;
  }
  assert.equal(new URL(location).pathname, '/oauth/idp/login-callback');
  assert.ok(new URL(location).searchParams.get('code'));

  await ann.page.goto(location);
  assert.equal(await bodyText(ann.page), 'Sign-in failed. Please try again.');
  await ann.page.goto(`${base}/connect`);
  await ann.page.getByText('Signed in as ann@example.com.').waitFor({ timeout: DEADLINE_MS });
});

test('after each flood a real sign-in, MCP authorization and registration succeed', async () => {
  // 1,001 cookie-less sign-in starts: one more than the attempts kept.
  const logins = await flood(1001, () => fetch(`${base}/login`, { redirect: 'manual' }).then((r) => r.status));
  assert.deepEqual([...new Set(logins)], [302]);
  const fresh = await browser();
  const page = await fresh.newPage();
  await page.goto(`${base}/login`);
  await signInAtIdp(page, idp, ANN, (u) => u.origin === base && u.pathname === '/connect');
  await page.getByText('Signed in as ann@example.com.').waitFor({ timeout: DEADLINE_MS });

  // 1,001 authorizations of one registered client.
  const registered = await register({ redirect_uris: ['http://127.0.0.1:9/cb'], token_endpoint_auth_method: 'none' });
  const flooder = await registered.json();
  const authorizations = await flood(1001, async (i) => {
    const answer = await fetch(authorizeUrl(flooder, 'http://127.0.0.1:9/cb', `s${i}`), { redirect: 'manual' });
    return new URL(answer.headers.get('location')).origin;
  });
  assert.deepEqual([...new Set(authorizations)], [new URL(idp.issuer).origin], 'none refused');
  await realMcpClient(fresh);

  // One address registers a burst of ten, then is told when to come back.
  const burst = [];
  for (let i = 0; i < 11; i += 1) {
    burst.push(await register({ redirect_uris: [`http://127.0.0.1:9/burst${i}`] }, '198.51.100.1'));
  }
  assert.deepEqual(burst.slice(0, 10).map((r) => r.status), Array(10).fill(201));
  assert.equal(burst[10].status, 429);
  assert.ok(Number(burst[10].headers.get('retry-after')) > 0);
  assert.equal((await burst[10].json()).error, 'temporarily_unavailable');

  // 2,001 anonymous registrations from 201 addresses: one more than the
  // clients kept.
  const registrations = await flood(2001, (i) => register({
    redirect_uris: [`http://127.0.0.1:9/cb${i}`], token_endpoint_auth_method: 'none',
  }, `10.0.${Math.floor(i / 10) >> 8}.${Math.floor(i / 10) & 255}`).then((r) => r.status));
  assert.deepEqual([...new Set(registrations)], [201]);
  const provider = await realMcpClient(fresh);
  const clients = storedClients();
  assert.equal(Object.keys(clients).length, 2000, 'the table stayed bounded');
  assert.ok(provider.client.client_id in clients);
});
