// Org mode's browser round trips under attack, in two Chromium browsers:
// redirect URIs that a lax parser reads as a loopback host are refused at
// registration, and a browser that resolves such a look-alike host to this
// machine (Chromium's --host-resolver-rules) never carries a code there;
// another site forcing 110 sign-ins and authorizations into a person's
// browser leaves its Cookie header small, and her own sign-in and MCP
// authorization in that browser then succeed; 1,001 sign-ins and 1,001
// authorizations started by other clients while a person is at the identity
// provider void neither her sign-in nor her MCP client's authorization.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { DEADLINE_MS, launchChromium } from '../browser/chromium.mjs';
import { requiredProgram, stopDaemon, temporaryInstall } from './daemon_support.mjs';
import {
  allowOnConsentPage, connected, freePort, orgIdpSection, signInAtIdp, signInThroughSdk, startCallback,
  startOrgDaemon, startOrgIdp, TestOAuthProvider, writeOrgInstall,
} from './org_support.mjs';

const PROGRAM = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane-app');
const ANN = { sub: 'ann-0001', email: 'ann@example.com', name: 'Ann Example', groups: ['staff'] };
const LOOK_ALIKE = '127.0.0.1.evil.example';
const CALL_OPTIONS = { timeout: 120_000 };

let idp;
let callback;
let install;
let daemon;
let base;
let listener;
let attackerSite;
const browsers = [];

// A server counting every request it gets: where a code would land.
async function countingServer(answer = () => 'nothing here') {
  const server = { requests: [] };
  server.http = http.createServer((req, res) => {
    server.requests.push(req.url);
    res.writeHead(200, { 'Content-Type': 'text/html' }).end(answer(req));
  });
  await new Promise((resolve) => server.http.listen(0, '127.0.0.1', resolve));
  server.port = server.http.address().port;
  return server;
}

async function browser(args = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
  const context = await launchChromium(dir, { args });
  browsers.push({ dir, context });
  return context;
}

async function register(metadata) {
  return fetch(`${base}/register`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(metadata),
  });
}

function authorizeUrl(clientId, redirectUri, state) {
  const verifier = crypto.randomBytes(48).toString('base64url');
  return `${base}/authorize?${new URLSearchParams({
    response_type: 'code', client_id: clientId, redirect_uri: redirectUri,
    code_challenge: crypto.createHash('sha256').update(verifier).digest('base64url'), code_challenge_method: 'S256',
    state,
  })}`;
}

before(async () => {
  callback = await startCallback();
  listener = await countingServer();
  // Another site: its page sends the browser on to whatever `to` names.
  attackerSite = await countingServer(() => '<script>location.replace(new URLSearchParams(location.search)'
    + ".get('to'))</script>");
  install = temporaryInstall('corvane-org-attempts-');
  const port = await freePort();
  base = `http://localhost:${port}`;
  idp = await startOrgIdp(base, { accounts: [ANN] });
  writeOrgInstall(install, {
    mode: 'org',
    server: { issuer_url: base, bind_host: 'localhost', port },
    idp: orgIdpSection(idp),
  });
  // A client an earlier version let register with a look-alike loopback
  // URI, still in the file.
  fs.writeFileSync(path.join(install.dataRoot, 'org', 'oauth_clients.json'), JSON.stringify({
    'stored-look-alike': {
      client: {
        client_id: 'stored-look-alike', redirect_uris: [`http://${LOOK_ALIKE}:${listener.port}/callback`],
        token_endpoint_auth_method: 'none', grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
      },
      last_used_at: Date.now() / 1000,
      obtained_tokens: true,
    },
  }), { mode: 0o600 });
  daemon = await startOrgDaemon(PROGRAM, install);
});

after(async () => {
  for (const { dir, context } of browsers) {
    await context.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  await stopDaemon(daemon);
  await idp?.stop();
  callback?.server.close();
  listener?.http.close();
  attackerSite?.http.close();
  if (install) fs.rmSync(install.root, { recursive: true, force: true });
});

test('look-alike loopback redirect URIs are refused, and a browser resolving one here gets no code', async () => {
  for (const uri of [
    'http://127.0.0.1.evil.example/cb', 'http://127.0.0.1.nip.io/cb', 'http://127.0.0.1-evil.example:8080/cb',
    'http://[::1]@evil.example/cb', 'http://[::1]:9@evil.example/cb',
  ]) {
    const answer = await register({ redirect_uris: [uri], client_name: 'Look-alike' });
    assert.equal(answer.status, 400, uri);
    assert.equal((await answer.json()).error, 'invalid_redirect_uri', uri);
  }

  // This browser resolves the look-alike host to this machine, where the
  // listener stands in for the remote host.
  const lookAlike = await browser([`--host-resolver-rules=MAP ${LOOK_ALIKE} 127.0.0.1`]);
  const page = await lookAlike.newPage();
  await page.goto(`http://${LOOK_ALIKE}:${listener.port}/probe`);
  assert.ok(listener.requests.includes('/probe'), 'the look-alike host reaches the listener');

  // The client stored with that URI: refused in the browser, before any
  // sign-in, and nothing reaches the listener.
  const answer = await page.goto(authorizeUrl('stored-look-alike', `http://${LOOK_ALIKE}:${listener.port}/callback`,
    'look-alike-state'));
  assert.equal(answer.status(), 400);
  assert.equal(new URL(page.url()).origin, base);
  assert.equal(JSON.parse(await page.locator('body').innerText()).error, 'invalid_request');
  assert.deepEqual(listener.requests.filter((r) => r.startsWith('/callback')), [], 'no code left');
});

test('110 attempts forced from another site, then a real sign-in and MCP authorization succeed', async () => {
  const registered = await register({ redirect_uris: ['http://127.0.0.1:9/cb'], token_endpoint_auth_method: 'none' });
  const flooder = await registered.json();
  const context = await browser();
  const page = await context.newPage();
  for (let i = 0; i < 110; i += 1) {
    const target = i % 2 ? `${base}/login?next=/approvals` : authorizeUrl(flooder.client_id, 'http://127.0.0.1:9/cb',
      `forced-${i}`);
    const site = `http://127.0.0.1:${attackerSite.port}/?${new URLSearchParams({ to: target })}`;
    // The daemon's answer hands the browser its attempt cookie; the provider
    // page it leads to need not load.
    // The site's page leaves at once, which may cut its own load short.
    const tab = await context.newPage();
    await Promise.all([
      tab.waitForResponse((r) => r.url().startsWith(`${base}/`) && r.status() === 302, { timeout: DEADLINE_MS }),
      tab.goto(site, { waitUntil: 'commit' }).catch(() => {}),
    ]);
    await tab.close();
  }
  const cookies = await context.cookies(base);
  const header = cookies.map((c) => `${c.name}=${c.value}`).join('; ');
  assert.ok(header.length < 1024, `the Cookie header stays small: ${header.length} bytes`);

  await page.goto(`${base}/login`);
  await signInAtIdp(page, idp, ANN, (u) => u.origin === base && u.pathname === '/connect');
  await page.getByText('Signed in as ann@example.com.').waitFor({ timeout: DEADLINE_MS });

  const provider = new TestOAuthProvider(callback.url, context, idp, ANN);
  const mcpUrl = new URL(`${base}/mcp`);
  await signInThroughSdk(mcpUrl, provider, callback);
  const client = await connected(mcpUrl, provider);
  const status = await client.callTool({ name: 'corvane_status', arguments: { reason: 'after the flood' } },
    undefined, CALL_OPTIONS);
  await client.close();
  assert.equal(JSON.parse(status.content[0].text).mode, 'org');
});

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

test('1,001 sign-ins and authorizations from elsewhere void no sign-in in progress', async () => {
  const context = await browser();
  const issuer = new URL(idp.issuer);
  const atProvider = (u) => u.host === issuer.host && u.pathname.startsWith('/interaction/');
  // Ann's page sign-in and her MCP client's authorization, both waiting at
  // the provider.
  const signIn = await context.newPage();
  await signIn.goto(`${base}/login?next=/connect`);
  await signIn.waitForURL(atProvider, { timeout: DEADLINE_MS });
  const registered = await register({ redirect_uris: [callback.url], token_endpoint_auth_method: 'none' });
  const client = await registered.json();
  const authorization = await context.newPage();
  const codes = callback.codes.length;
  await authorization.goto(authorizeUrl(client.client_id, callback.url, 'anns-state'));
  await authorization.waitForURL(atProvider, { timeout: DEADLINE_MS });

  const logins = await flood(1001, () => fetch(`${base}/login`, { redirect: 'manual' }).then((r) => r.status));
  assert.deepEqual([...new Set(logins)], [302]);
  const authorizations = await flood(1001, (i) => fetch(authorizeUrl(client.client_id, callback.url, `flood-${i}`),
    { redirect: 'manual' }).then((r) => r.status));
  assert.deepEqual([...new Set(authorizations)], [302]);

  await signInAtIdp(signIn, idp, ANN, (u) => u.origin === base && u.pathname === '/connect');
  await signIn.getByText('Signed in as ann@example.com.').waitFor({ timeout: DEADLINE_MS });
  await signInAtIdp(authorization, idp, ANN, (u) => u.origin === base && u.pathname === '/oauth/idp/callback');
  await allowOnConsentPage(authorization, (u) => u.pathname === '/callback');
  assert.equal(callback.codes.length, codes + 1);
  assert.equal(callback.codes.at(-1).state, 'anns-state');
  assert.ok(callback.codes.at(-1).code);
});
