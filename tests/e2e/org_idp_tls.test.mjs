// Org mode against an identity provider behind TLS, as a real deployment
// has it: oidc-provider serves https://127.0.0.1 with the fakes' test
// certificate, and the daemon runs without CORVANE_DEV_ALLOW_INSECURE_IDP.
// Trusting the certificate through tls.extra_ca_file, the daemon discovers
// the provider at start-up, a person signs in through it in Chromium, and
// the MCP SDK client obtains a token and calls /mcp. Without the setting the
// same daemon refuses to start, naming the provider's address.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchChromium } from '../browser/chromium.mjs';
import {
  requiredProgram, runProgram, START_TIMEOUT_MS, stopDaemon, temporaryInstall,
} from './daemon_support.mjs';
import {
  auditEntries, connected, freePort, orgIdpSection, signInThroughSdk, startCallback, startOrgDaemon,
  startOrgIdp, TestOAuthProvider, writeOrgInstall,
} from './org_support.mjs';

const PROGRAM = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane-app');
const TLS_IDENTITY = requiredProgram('CORVANE_TEST_TLS_IDENTITY', 'test_tls_identity');

const ACCOUNT = { sub: 'tess-0001', email: 'tess@example.com', name: 'Tess Example', groups: ['staff'] };
const CALL_OPTIONS = { timeout: 120_000 };
const DISCOVERY = '/.well-known/openid-configuration';

// Runs the daemon to its end: { code, stderr }. A daemon still running at
// the start-up deadline started after all: it is killed, its code null.
async function runToExit(install) {
  const child = spawn(PROGRAM, ['--config', install.configPath],
    { cwd: install.root, env: install.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (c) => { stderr += c; });
  const deadline = setTimeout(() => child.kill('SIGKILL'), START_TIMEOUT_MS);
  const code = await new Promise((resolve) => child.on('close', resolve));
  clearTimeout(deadline);
  return { code, stderr };
}

describe('org mode with the identity provider behind TLS', () => {
  let idp;
  let callback;
  let browserDir;
  let browser;
  let install;
  let daemon;
  let base;
  let caFile;

  // The settings turning /mcp on, with or without the provider's CA.
  const writeSettings = (withCa) => fs.writeFileSync(install.configPath, [
    'web:', '  mcp:', '    enabled: true',
    ...(withCa ? ['tls:', `  extra_ca_file: ${JSON.stringify(caFile)}`] : []), '',
  ].join('\n'));

  before(async () => {
    callback = await startCallback();
    install = temporaryInstall('corvane-org-idp-tls-');
    caFile = path.join(install.root, 'idp-ca.pem');
    const keyFile = path.join(install.root, 'idp-key.pem');
    const made = await runProgram(TLS_IDENTITY, [caFile, keyFile], install);
    assert.equal(made.code, 0, made.stderr);

    const port = await freePort();
    base = `http://localhost:${port}`;
    idp = await startOrgIdp(base, {
      accounts: [ACCOUNT], signingAlg: 'RS256', tls: { cert: fs.readFileSync(caFile), key: fs.readFileSync(keyFile) },
    });
    assert.match(idp.issuer, /^https:\/\/127\.0\.0\.1:\d+$/);

    writeOrgInstall(install, {
      mode: 'org',
      server: { issuer_url: base, bind_host: 'localhost', port },
      idp: orgIdpSection(idp),
    });
    // The provider is HTTPS, so the daemon needs no exemption from the rule.
    delete install.env.CORVANE_DEV_ALLOW_INSECURE_IDP;

    browserDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
    // Chromium is the person's browser, not under test: it accepts the
    // provider's self-signed certificate without a trust store of its own.
    browser = await launchChromium(browserDir, { ignoreHTTPSErrors: true });
  });

  after(async () => {
    await stopDaemon(daemon);
    await browser?.close();
    await idp?.stop();
    callback?.server.close();
    for (const dir of [browserDir, install?.root]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('trusting the provider through tls.extra_ca_file, a person signs in and the client calls /mcp', async () => {
    writeSettings(true);
    daemon = await startOrgDaemon(PROGRAM, install);
    assert.ok(idp.requests.some((r) => r.method === 'GET' && r.url === DISCOVERY),
      `no discovery at start-up: ${JSON.stringify(idp.requests)}`);

    const mcpUrl = new URL(`${base}/mcp`);
    const provider = new TestOAuthProvider(callback.url, browser, idp, ACCOUNT);
    const tokens = await signInThroughSdk(mcpUrl, provider, callback);
    assert.equal(tokens.token_type, 'Bearer');
    assert.equal(tokens.scope, 'mcp');
    assert.ok(tokens.refresh_token);
    // The daemon's own legs to the provider, over the same TLS: the code
    // exchange and the key fetch for the ID token.
    for (const [method, pathname] of [['POST', '/token'], ['GET', '/jwks']]) {
      assert.ok(idp.requests.some((r) => r.method === method && new URL(r.url, idp.issuer).pathname === pathname),
        `no ${method} ${pathname} at the provider: ${JSON.stringify(idp.requests)}`);
    }

    const client = await connected(mcpUrl, provider);
    const status = await client.callTool({ name: 'corvane_status', arguments: { reason: 'tls idp e2e' } },
      undefined, CALL_OPTIONS);
    assert.equal(JSON.parse(status.content[0].text).mode, 'org');
    await client.close();
    const recorded = auditEntries(install.dataRoot).filter((l) => JSON.stringify(l.entry).includes('status_checked'));
    assert.equal(recorded.length, 1);
    assert.ok(recorded[0].file.includes(path.join('users', ACCOUNT.sub)), recorded[0].file);
  });

  test('without tls.extra_ca_file the daemon refuses to start: the provider\'s certificate is not trusted', async () => {
    await stopDaemon(daemon);
    writeSettings(false);
    const seen = idp.requests.length;
    const outcome = await runToExit(install);
    assert.equal(outcome.code, 1, outcome.stderr);
    const refusal = outcome.stderr.split('\n').find((line) => line.startsWith('Fatal error: '));
    assert.ok(refusal, `no "Fatal error: " line in:\n${outcome.stderr}`);
    assert.ok(refusal.includes(idp.issuer), refusal);
    assert.match(refusal, /certificate/i);
    // The handshake failed, so the provider never saw a request.
    assert.equal(idp.requests.length, seen);
  });
});
