// The real program in org mode over a registered-client file of which
// nothing can be read: it refuses to start with a configuration error naming
// the file and leaves the file as it was; once the administrator removes it,
// the daemon starts. Only Node's own modules: the bundle is signed here and
// the identity provider answers discovery alone, which is all a start needs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { requiredProgram, runProgram, START_TIMEOUT_MS, temporaryInstall } from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');

// Keys sorted at every depth, no whitespace: the bytes the daemon verifies.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

async function discoveryOnlyIdp() {
  const server = http.createServer((req, res) => {
    const issuer = `http://localhost:${server.address().port}`;
    res.setHeader('Content-Type', 'application/json');
    if (req.url.startsWith('/.well-known/openid-configuration')) {
      res.end(JSON.stringify({
        issuer, authorization_endpoint: `${issuer}/auth`, token_endpoint: `${issuer}/token`, jwks_uri: `${issuer}/jwks`,
        response_types_supported: ['code'], subject_types_supported: ['public'],
        id_token_signing_alg_values_supported: ['ES256'],
      }));
    } else {
      res.statusCode = 404;
      res.end('{}');
    }
  });
  await new Promise((resolve) => server.listen(0, 'localhost', resolve));
  return server;
}

test('a client file of which nothing can be read stops the start until it is mended or removed', async () => {
  const idp = await discoveryOnlyIdp();
  const install = temporaryInstall('corvane-kept-files-');
  let child;
  try {
    const keys = crypto.generateKeyPairSync('ed25519');
    const publicKey = keys.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
    const bundle = {
      mode: 'org',
      server: { issuer_url: 'http://localhost:1', bind_host: 'localhost', port: 0 },
      idp: { issuer: `http://localhost:${idp.address().port}`, client_id: 'corvane-daemon', client_secret: 'secret' },
      signing_public_key: publicKey,
    };
    const signature = crypto.sign(null, Buffer.from(canonical(bundle)), keys.privateKey).toString('base64');
    const org = path.join(install.dataRoot, 'org');
    fs.mkdirSync(org, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(org, 'org_config.json'), JSON.stringify({ ...bundle, signature }), { mode: 0o600 });
    fs.writeFileSync(path.join(org, 'org_config_signing_pubkey.txt'), `${publicKey}\n`, { mode: 0o600 });
    fs.writeFileSync(install.configPath, 'web:\n  mcp:\n    enabled: true\nupdate_check: {enabled: false}\n');
    Object.assign(install.env, { CORVANE_DEV_ALLOW_INSECURE_IDP: '1', CORVANE_DEV_ALLOW_UNSEPARATED: '1' });

    const clients = path.join(org, 'oauth_clients.json');
    fs.writeFileSync(clients, 'not a client file\n', { mode: 0o600 });
    const refused = await runProgram(APP, ['--config', install.configPath], install);
    assert.equal(refused.code, 1, refused.stderr);
    const lines = refused.stderr.split('\n').filter((line) => line.startsWith('Configuration error: '));
    assert.equal(lines.length, 1, refused.stderr);
    assert.match(lines[0], new RegExp(`^Configuration error: No registered OAuth client could be read from ${
      escapeRegExp(clients)} \\(.+\\)\\. A copy is kept as ${escapeRegExp(clients)}\\.unreadable-\\d{8}T\\d{6}Z\\. `
      + 'Mend the file, or remove it to start with only the clients its journal holds\\.$'));
    assert.equal(fs.readFileSync(clients, 'utf8'), 'not a client file\n');
    assert.equal(fs.existsSync(path.join(install.dataRoot, 'mcp_url')), false);

    // Removing it is choosing to start without the clients it held.
    fs.rmSync(clients);
    child = spawn(APP, ['--config', install.configPath], { cwd: install.root, env: install.env, stdio: 'ignore' });
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (!fs.existsSync(path.join(install.dataRoot, 'mcp_url'))) {
      assert.equal(child.exitCode, null, 'the daemon exited during start-up');
      assert.ok(Date.now() < deadline, 'the daemon wrote no mcp_url in time');
      await sleep(20);
    }
  } finally {
    if (child && child.exitCode === null) {
      const closed = new Promise((resolve) => child.on('close', resolve));
      child.kill('SIGTERM');
      await closed;
    }
    idp.close();
    fs.rmSync(install.root, { recursive: true, force: true });
  }
});
