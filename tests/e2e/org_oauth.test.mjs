// Org mode's main road with the official MCP TypeScript SDK client and its
// OAuth client provider: a 401 naming the resource metadata, discovery of
// the daemon's authorization server, registration, the person's sign-in at
// the identity provider in Chromium and their Allow on the consent page, the
// code at the client's redirect URI, the token answer, tool calls as that
// person's principal, after a daemon restart one refresh that rotates, and
// the rotated-out token presented again ending the chain. The bundle is
// signed here and its key pinned before the first start.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { launchChromium } from '../browser/chromium.mjs';
import { requiredProgram, stopDaemon, temporaryInstall } from './daemon_support.mjs';
import { OidcIdp } from './oidc_idp.mjs';
import {
  auditEntries, connected, freePort, orgIdpSection, signInThroughSdk, startCallback, startOrgDaemon,
  startOrgIdp, TestOAuthProvider, writeOrgInstall,
} from './org_support.mjs';

const PROGRAM = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane-app');

const ACCOUNT = { sub: 'ann-0001', email: 'ann@example.com', name: 'Ann Example', groups: ['staff', 'corvane-admins'] };
const CALL_OPTIONS = { timeout: 120_000 };

describe('org mode through the MCP SDK client and a real sign-in', () => {
  let idp;
  let callback;
  let browserDir;
  let browser;
  let install;
  let daemon;
  let base;

  const start = async () => { daemon = await startOrgDaemon(PROGRAM, install); };

  before(async () => {
    callback = await startCallback();
    install = temporaryInstall('corvane-org-oauth-');
    const port = await freePort();
    base = `http://localhost:${port}`;
    idp = await startOrgIdp(base, { accounts: [ACCOUNT], signingAlg: 'ES256' });

    writeOrgInstall(install, {
      mode: 'org',
      server: { issuer_url: base, bind_host: 'localhost', port },
      idp: orgIdpSection(idp, { admin_group_claim: 'groups', admin_group_values: ['corvane-admins'] }),
    });

    browserDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
    browser = await launchChromium(browserDir);
    await start();
  });

  after(async () => {
    await stopDaemon(daemon);
    await browser?.close();
    await idp?.stop();
    callback?.server.close();
    for (const dir of [browserDir, install?.root]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('signs in, calls tools as the person, and refreshes once after a restart', async () => {
    const mcpUrl = new URL(`${base}/mcp`);
    const challenge = await fetch(mcpUrl, {
      method: 'POST', headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: {} }),
    });
    assert.equal(challenge.status, 401);
    assert.equal(challenge.headers.get('www-authenticate'),
      `Bearer resource_metadata="${base}/.well-known/oauth-protected-resource/mcp"`);

    const provider = new TestOAuthProvider(callback.url, browser, idp, ACCOUNT);
    const tokens = await signInThroughSdk(mcpUrl, provider, callback);
    assert.match(provider.consentText, /Signed in as ann@example\.com\./);
    assert.match(provider.consentText, /calling itself corvane-org-e2e asks to use Corvane as you/);
    assert.match(provider.consentText, new RegExp(`goes back to ${new URL(callback.url).origin} afterwards`));
    // The SDK adds the issuer it talked to; the rest is the token answer.
    assert.deepEqual(Object.keys(tokens).filter((k) => k !== 'issuer').sort(),
      ['access_token', 'expires_in', 'refresh_token', 'scope', 'token_type']);
    assert.equal(tokens.token_type, 'Bearer');
    assert.equal(tokens.expires_in, 3600);
    assert.equal(tokens.scope, 'mcp');

    const client = await connected(mcpUrl, provider);
    const status = await client.callTool({ name: 'corvane_status', arguments: { reason: 'org e2e' } },
      undefined, CALL_OPTIONS);
    assert.equal(JSON.parse(status.content[0].text).mode, 'org');
    await client.close();
    const recorded = auditEntries(install.dataRoot).filter((l) => l.entry.event_type === 'status_checked'
      || JSON.stringify(l.entry).includes('status_checked'));
    assert.equal(recorded.length, 1);
    assert.ok(recorded[0].file.includes(path.join('users', ACCOUNT.sub)), recorded[0].file);

    // A restart forgets access tokens; the sealed refresh token works once.
    await stopDaemon(daemon);
    await start();
    const before = provider.saved.length;
    const again = await connected(mcpUrl, provider);
    await again.callTool({ name: 'corvane_status', arguments: { reason: 'after restart' } }, undefined, CALL_OPTIONS);
    await again.close();
    assert.equal(provider.saved.length, before + 1, 'one refresh');
    assert.notEqual(provider.saved.at(-1).refresh_token, tokens.refresh_token);
    const refreshWith = (token) => fetch(`${base}/token`, {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({
        grant_type: 'refresh_token', refresh_token: token,
        client_id: provider.client.client_id, client_secret: provider.client.client_secret,
      }),
    });
    // The rotated-out token again: someone holds a copy, so the chain ends
    // for both holders.
    const reuse = await refreshWith(tokens.refresh_token);
    assert.equal(reuse.status, 400);
    assert.equal((await reuse.json()).error, 'invalid_grant');
    const current = await refreshWith(provider.saved.at(-1).refresh_token);
    assert.equal((await current.json()).error, 'invalid_grant');
  });
});

// The server in-process on a clock the test moves: an access token that
// expired while the client held it gets a 401, one refresh, and the call
// goes on.
describe('an expired access token is refreshed after its 401', () => {
  const SERVER = requiredProgram('CORVANE_ORG_OAUTH_E2E_SERVER', 'org_oauth_e2e_server');
  let idp;
  let callback;
  let browserDir;
  let browser;
  let root;
  let server;

  before(async () => {
    callback = await startCallback();
    const port = await freePort();
    idp = await OidcIdp.start({
      clientId: 'corvane-daemon', clientSecret: 'idp-secret', accounts: [ACCOUNT], signingAlg: 'RS256',
      redirectUris: [`http://localhost:${port}/oauth/idp/callback`],
    });
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-org-clock-'));
    const env = {
      PATH: process.env.PATH, HOME: path.join(root, 'home'), CORVANE_SYSTEM_ROOT: path.join(root, 'system'),
      CORVANE_DEV_ALLOW_INSECURE_IDP: '1',
    };
    fs.mkdirSync(env.HOME, { mode: 0o700 });
    fs.mkdirSync(env.CORVANE_SYSTEM_ROOT, { mode: 0o700 });
    const child = spawn(SERVER, ['--port', String(port), '--idp-issuer', idp.issuer, '--client-id', 'corvane-daemon',
      '--client-secret', 'idp-secret'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    server = {
      child,
      exited,
      async next() {
        const next = await Promise.race([lines.next(), exited.then((how) => {
          throw new Error(`org_oauth_e2e_server exited early: ${JSON.stringify(how)}`);
        })]);
        return JSON.parse(next.value);
      },
    };
    server.url = new URL((await server.next()).mcp_url);
    browserDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
    browser = await launchChromium(browserDir);
  });

  after(async () => {
    server?.child.stdin.end();
    if (server) await server.exited;
    await browser?.close();
    await idp?.stop();
    callback?.server.close();
    for (const dir of [browserDir, root]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the SDK refreshes and carries on', async () => {
    const provider = new TestOAuthProvider(callback.url, browser, idp, ACCOUNT);
    const tokens = await signInThroughSdk(server.url, provider, callback);
    const client = await connected(server.url, provider);
    await client.callTool({ name: 'corvane_status', arguments: { reason: 'fresh' } }, undefined, CALL_OPTIONS);

    server.child.stdin.write('advance 3601\n');
    assert.deepEqual(await server.next(), { advanced: 3601 });
    const saved = provider.saved.length;
    const status = await client.callTool({ name: 'corvane_status', arguments: { reason: 'expired' } },
      undefined, CALL_OPTIONS);
    assert.equal(JSON.parse(status.content[0].text).mode, 'org');
    assert.equal(provider.saved.length, saved + 1, 'one refresh');
    assert.notEqual(provider.saved.at(-1).access_token, tokens.access_token);
    await client.close();
  });
});
