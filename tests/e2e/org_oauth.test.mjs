// Org mode's main road with the official MCP TypeScript SDK client and its
// OAuth client provider: a 401 naming the resource metadata, discovery of
// the daemon's authorization server, registration, the person's sign-in at
// the identity provider in Chromium, the code at the client's redirect URI,
// the token answer, tool calls as that person's principal, and after a
// daemon restart one refresh that rotates. The bundle is signed here and its
// key pinned before the first start.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchChromium, DEADLINE_MS } from '../browser/chromium.mjs';
import {
  loadMcpSdk, requiredProgram, START_TIMEOUT_MS, stopDaemon, temporaryInstall,
} from './daemon_support.mjs';
import { IdpFake } from './idp_fake.mjs';

const PROGRAM = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane-app');
const { Client, StreamableHTTPClientTransport } = await loadMcpSdk();
const { UnauthorizedError } = await import('@modelcontextprotocol/sdk/client/auth.js');

const ACCOUNT = { sub: 'ann-0001', email: 'ann@example.com', name: 'Ann Example', groups: ['staff', 'corvane-admins'] };
const CALL_OPTIONS = { timeout: 120_000 };

// Keys sorted at every depth, no whitespace: the bytes the daemon verifies.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

function signedBundle(bundle, keys) {
  const publicKey = keys.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
  const withKey = { ...bundle, signing_public_key: publicKey };
  const signature = crypto.sign(null, Buffer.from(canonical(withKey)), keys.privateKey).toString('base64');
  return { bundle: { ...withKey, signature }, publicKey };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Where the identity provider's answer lands: the MCP client's redirect URI.
async function startCallback() {
  const callback = { codes: [] };
  callback.server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    // Only the redirect itself: the browser also asks for a favicon.
    if (url.pathname === '/callback') {
      callback.codes.push({ code: url.searchParams.get('code'), state: url.searchParams.get('state') });
    }
    res.writeHead(200, { 'Content-Type': 'text/plain' }).end('Signed in; you may close this page.');
  });
  await new Promise((resolve) => callback.server.listen(0, '127.0.0.1', resolve));
  callback.url = `http://localhost:${callback.server.address().port}/callback`;
  return callback;
}

// The SDK's OAuth client provider, keeping what it is given in memory and
// signing the person in through Chromium when sent to the authorization URL.
class TestOAuthProvider {
  constructor(redirectUrl, browser) {
    this.redirectUrl = redirectUrl;
    this.browser = browser;
    this.saved = [];
  }

  get clientMetadata() {
    return {
      redirect_uris: [this.redirectUrl], client_name: 'corvane-org-e2e', scope: 'mcp',
      grant_types: ['authorization_code', 'refresh_token'], response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_post',
    };
  }

  clientInformation() { return this.client; }
  saveClientInformation(info) { this.client = info; }
  tokens() { return this.current; }
  saveTokens(tokens) { this.current = tokens; this.saved.push(tokens); }
  saveCodeVerifier(verifier) { this.verifier = verifier; }
  codeVerifier() { return this.verifier; }

  async redirectToAuthorization(url) {
    this.authorizationUrl = url;
    const page = await this.browser.newPage();
    try {
      await page.goto(url.toString(), { timeout: DEADLINE_MS });
      await page.selectOption('select[name=account]', ACCOUNT.sub, { timeout: DEADLINE_MS });
      await Promise.all([
        page.waitForURL((u) => u.pathname === '/callback', { timeout: DEADLINE_MS }),
        page.click('button[type=submit]', { timeout: DEADLINE_MS }),
      ]);
    } finally {
      await page.close();
    }
  }
}

// The SDK's first connection: a 401, discovery, registration, the sign-in
// in Chromium and the code exchange. Returns the token answer.
async function signInThroughSdk(mcpUrl, provider, callback) {
  const codes = callback.codes.length;
  const transport = new StreamableHTTPClientTransport(mcpUrl, { authProvider: provider });
  await assert.rejects(new Client({ name: 'org-e2e', version: '1.0.0' }).connect(transport), UnauthorizedError);
  assert.ok(provider.client?.client_id, 'the client registered');
  assert.equal(new URL(provider.authorizationUrl).origin, mcpUrl.origin);
  assert.equal(callback.codes.length, codes + 1);
  await transport.finishAuth(callback.codes.at(-1).code);
  return provider.saved.at(-1);
}

async function connected(mcpUrl, provider) {
  const client = new Client({ name: 'org-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(mcpUrl, { authProvider: provider }));
  return client;
}

function auditLines(dataRoot) {
  const lines = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name.endsWith('.jsonl')) lines.push(...fs.readFileSync(full, 'utf8').split('\n').filter(Boolean).map((l) => ({ file: full, entry: JSON.parse(l) })));
    }
  };
  walk(dataRoot);
  return lines;
}

describe('org mode through the MCP SDK client and a real sign-in', () => {
  let idp;
  let callback;
  let browserDir;
  let browser;
  let install;
  let daemon;
  let base;

  // Org mode writes only mcp_url of the discovery files.
  const start = async () => {
    const child = spawn(PROGRAM, ['--config', install.configPath],
      { cwd: install.root, env: install.env, stdio: ['ignore', 'pipe', 'pipe'] });
    daemon = { child, output: '' };
    child.stdout.on('data', (c) => { daemon.output += c; });
    child.stderr.on('data', (c) => { daemon.output += c; });
    daemon.closed = new Promise((resolve) => child.on('close', resolve));
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (!fs.existsSync(path.join(install.dataRoot, 'mcp_url'))) {
      if (child.exitCode !== null) throw new Error(`the daemon exited during start-up:\n${daemon.output}`);
      if (Date.now() > deadline) throw new Error(`the daemon wrote no mcp_url in time:\n${daemon.output}`);
      await sleep(20);
    }
  };

  before(async () => {
    callback = await startCallback();
    idp = await IdpFake.start({
      clientId: 'corvane-daemon', clientSecret: 'idp-secret',
      redirectUris: [], accounts: [ACCOUNT], signingAlg: 'ES256',
    });
    install = temporaryInstall('corvane-org-oauth-');
    const port = await freePort();
    base = `http://localhost:${port}`;
    idp.redirectUris.push(`${base}/oauth/idp/callback`, `${base}/oauth/idp/login-callback`,
      `${base}/oauth/stepup/callback`);

    const keys = crypto.generateKeyPairSync('ed25519');
    const { bundle, publicKey } = signedBundle({
      mode: 'org',
      server: { issuer_url: base, bind_host: 'localhost', port },
      idp: {
        issuer: idp.issuer, client_id: 'corvane-daemon', client_secret: 'idp-secret',
        admin_group_claim: 'groups', admin_group_values: ['corvane-admins'],
      },
    }, keys);
    const org = path.join(install.dataRoot, 'org');
    fs.mkdirSync(org, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(org, 'org_config.json'), JSON.stringify(bundle), { mode: 0o600 });
    fs.writeFileSync(path.join(org, 'org_config_signing_pubkey.txt'), `${publicKey}\n`, { mode: 0o600 });
    fs.writeFileSync(install.configPath, 'web:\n  mcp:\n    enabled: true\n');
    Object.assign(install.env, { CORVANE_DEV_ALLOW_INSECURE_IDP: '1', CORVANE_DEV_ALLOW_UNSEPARATED: '1' });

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

    const provider = new TestOAuthProvider(callback.url, browser);
    const tokens = await signInThroughSdk(mcpUrl, provider, callback);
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
    const recorded = auditLines(install.dataRoot).filter((l) => l.entry.event_type === 'status_checked'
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
    const reuse = await fetch(`${base}/token`, {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({
        grant_type: 'refresh_token', refresh_token: tokens.refresh_token,
        client_id: provider.client.client_id, client_secret: provider.client.client_secret,
      }),
    });
    assert.equal(reuse.status, 400);
    assert.equal((await reuse.json()).error, 'invalid_grant');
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
    idp = await IdpFake.start({
      clientId: 'corvane-daemon', clientSecret: 'idp-secret', redirectUris: [], accounts: [ACCOUNT],
      signingAlg: 'RS256',
    });
    const port = await freePort();
    idp.redirectUris.push(`http://localhost:${port}/oauth/idp/callback`);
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
    const provider = new TestOAuthProvider(callback.url, browser);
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
