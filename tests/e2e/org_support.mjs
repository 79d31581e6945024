// What the org-mode whole-daemon tests share: a signed bundle with its key
// pinned, the daemon started in org mode, its audit entries, the MCP
// client's redirect target, the SDK's OAuth client provider signing a
// person in through Chromium and allowing the client on the consent page,
// and the sign-in at the test identity provider's page.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

import { DEADLINE_MS } from '../browser/chromium.mjs';
import { freeLoopbackPort, loadMcpSdk, START_TIMEOUT_MS } from './daemon_support.mjs';
import { OidcIdp } from './oidc_idp.mjs';

const { Client, StreamableHTTPClientTransport } = await loadMcpSdk();
const { UnauthorizedError } = await import('@modelcontextprotocol/sdk/client/auth.js');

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

// The test identity provider for an org daemon at `base`: its client is the
// daemon, with the sign-in, login and step-up callbacks; `options` adds the
// accounts and whatever else OidcIdp.start takes.
export function startOrgIdp(base, options) {
  return OidcIdp.start({
    clientId: 'corvane-daemon', clientSecret: 'idp-secret',
    redirectUris: [`${base}/oauth/idp/callback`, `${base}/oauth/idp/login-callback`, `${base}/oauth/stepup/callback`],
    ...options,
  });
}

// The bundle's `idp` section naming that provider, with `extra` settings.
export function orgIdpSection(idp, extra = {}) {
  return { issuer: idp.issuer, client_id: 'corvane-daemon', client_secret: 'idp-secret', ...extra };
}

// Signs `bundle` with a fresh key, pins the key and writes both where the
// daemon of `install` reads them, with a settings file turning /mcp on.
export function writeOrgInstall(install, bundle) {
  const { bundle: signed, publicKey } = signedBundle(bundle, crypto.generateKeyPairSync('ed25519'));
  const org = path.join(install.dataRoot, 'org');
  fs.mkdirSync(org, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(org, 'org_config.json'), JSON.stringify(signed), { mode: 0o600 });
  fs.writeFileSync(path.join(org, 'org_config_signing_pubkey.txt'), `${publicKey}\n`, { mode: 0o600 });
  fs.writeFileSync(install.configPath, 'web:\n  mcp:\n    enabled: true\n');
  Object.assign(install.env, { CORVANE_DEV_ALLOW_INSECURE_IDP: '1', CORVANE_DEV_ALLOW_UNSEPARATED: '1' });
}

// Starts `program` in org mode and waits for mcp_url, the one discovery
// file org mode writes.
export async function startOrgDaemon(program, install) {
  const child = spawn(program, ['--config', install.configPath],
    { cwd: install.root, env: install.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const daemon = { child, output: '' };
  child.stdout.on('data', (c) => { daemon.output += c; });
  child.stderr.on('data', (c) => { daemon.output += c; });
  daemon.closed = new Promise((resolve) => child.on('close', resolve));
  const deadline = Date.now() + START_TIMEOUT_MS;
  while (!fs.existsSync(path.join(install.dataRoot, 'mcp_url'))) {
    if (child.exitCode !== null) throw new Error(`the daemon exited during start-up:\n${daemon.output}`);
    if (Date.now() > deadline) throw new Error(`the daemon wrote no mcp_url in time:\n${daemon.output}`);
    await sleep(20);
  }
  return daemon;
}

// Every audit entry under `dataRoot`, each with the file it is in:
// [{ file, entry }]; the file's place names the principal it belongs to.
export function auditEntries(dataRoot) {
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

// A fake service program: its fixture, then its base URL on the first line,
// which must match `pattern`.
export async function startFake(program, fixturePath, pattern) {
  const child = spawn(program, [fixturePath], { stdio: ['pipe', 'pipe', 'pipe'] });
  const fake = { child, stderr: '' };
  child.stderr.on('data', (c) => { fake.stderr += c; });
  fake.closed = new Promise((resolve) => child.on('close', resolve));
  const lines = readline.createInterface({ input: child.stdout });
  const timer = setTimeout(() => child.kill(), START_TIMEOUT_MS);
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    fake.closed.then(() => { throw new Error(`${program} exited:\n${fake.stderr}`); }),
  ]);
  clearTimeout(timer);
  lines.close();
  fake.baseUrl = first.trim();
  assert.match(fake.baseUrl, pattern);
  return fake;
}

export async function stopFake(fake) {
  if (!fake || fake.child.exitCode !== null) return;
  fake.child.stdin.end();
  await fake.closed;
}

export { freeLoopbackPort as freePort };

// Where the identity provider's answer lands: the MCP client's redirect URI.
export async function startCallback() {
  const callback = { codes: [] };
  callback.server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    // Only the redirect itself: the browser also asks for a favicon.
    if (url.pathname === '/callback') {
      callback.codes.push({
        code: url.searchParams.get('code'), state: url.searchParams.get('state'), error: url.searchParams.get('error'),
      });
    }
    res.writeHead(200, { 'Content-Type': 'text/plain' }).end('Signed in; you may close this page.');
  });
  await new Promise((resolve) => callback.server.listen(0, '127.0.0.1', resolve));
  callback.url = `http://localhost:${callback.server.address().port}/callback`;
  return callback;
}

// On a page that went to a sign-in, signs in at the identity provider as
// `account` when it asks, and waits until the browser is back at a page
// for which `arrived(url)` holds. The provider asks unless it still holds a
// sign-in of this browser and the request did not ask for a fresh one.
export async function signInAtIdp(page, idp, account, arrived) {
  const issuer = new URL(idp.issuer);
  await page.waitForURL((u) => arrived(u) || (u.host === issuer.host && u.pathname.startsWith('/interaction/')),
    { timeout: DEADLINE_MS });
  if (!arrived(new URL(page.url()))) {
    await page.selectOption('select[name=account]', account.sub, { timeout: DEADLINE_MS });
    await Promise.all([
      page.waitForURL(arrived, { timeout: DEADLINE_MS }),
      page.click('button[type=submit]', { timeout: DEADLINE_MS }),
    ]);
  }
}

// On the page a step-up re-login returns to: checks that it names what the
// re-login verified (`what`, a pattern), then follows its Continue link until
// the browser is where `arrived(url)` holds.
export async function continueAfterRelogin(page, what, arrived) {
  await page.waitForURL((u) => u.pathname === '/oauth/stepup/callback', { timeout: DEADLINE_MS });
  assert.match(await page.locator('.cv-verified-what').textContent({ timeout: DEADLINE_MS }), what);
  await Promise.all([
    page.waitForURL(arrived, { timeout: DEADLINE_MS }),
    page.getByRole('link', { name: 'Continue' }).click({ timeout: DEADLINE_MS }),
  ]);
}

// On the daemon's consent page (where the provider's return lands for an
// MCP client), presses Allow and waits until the browser is at the client's
// redirect URI, for which `arrived(url)` holds.
export async function allowOnConsentPage(page, arrived) {
  await page.waitForURL((u) => u.pathname === '/oauth/idp/callback', { timeout: DEADLINE_MS });
  await Promise.all([
    page.waitForURL(arrived, { timeout: DEADLINE_MS }),
    page.getByRole('button', { name: 'Allow', exact: true }).click({ timeout: DEADLINE_MS }),
  ]);
}

// The SDK's OAuth client provider, keeping what it is given in memory and
// signing `account` in through `browser`, who then allows the client, when
// sent to the authorization URL.
export class TestOAuthProvider {
  constructor(redirectUrl, browser, idp, account) {
    Object.assign(this, { redirectUrl, browser, idp, account });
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
      await signInAtIdp(page, this.idp, this.account, (u) => u.pathname === '/oauth/idp/callback');
      this.consentText = await page.locator('body').innerText();
      await allowOnConsentPage(page, (u) => u.pathname === '/callback');
    } finally {
      await page.close();
    }
  }
}

// The SDK's first connection: a 401, discovery, registration, the sign-in
// in Chromium and the code exchange. Returns the token answer.
export async function signInThroughSdk(mcpUrl, provider, callback) {
  const codes = callback.codes.length;
  const transport = new StreamableHTTPClientTransport(mcpUrl, { authProvider: provider });
  await assert.rejects(new Client({ name: 'org-e2e', version: '1.0.0' }).connect(transport), UnauthorizedError);
  assert.ok(provider.client?.client_id, 'the client registered');
  assert.equal(new URL(provider.authorizationUrl).origin, mcpUrl.origin);
  assert.equal(callback.codes.length, codes + 1);
  await transport.finishAuth(callback.codes.at(-1).code);
  return provider.saved.at(-1);
}

export async function connected(mcpUrl, provider) {
  const client = new Client({ name: 'org-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(mcpUrl, { authProvider: provider }));
  return client;
}
