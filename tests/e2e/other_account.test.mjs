// Another account on the machine reaches the daemon's loopback port like
// any program does, and may hold what it collected while it held the port:
// a sign-in code, a page ticket, the person's session cookie and origin
// key, the MCP token. The daemon asks the kernel which account each
// connection comes from and serves another account's nothing, on every
// browser route and on /mcp; what that account presented stays unspent,
// and the person's own connections work throughout. The test makes the
// throw-away account itself, so it runs only as root.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import {
  connectMcpClient, redeemSignIn, requiredProgram, runProgram, signInLink, startDaemon, stopDaemon, temporaryInstall,
} from './daemon_support.mjs';

const SETPRIV = '/usr/bin/setpriv';
const TOOLS = [SETPRIV, '/usr/sbin/useradd', '/usr/sbin/userdel'];
const REFUSED = /comes from the account cvo[0-9a-f]+, not from root/;
const SOME_ID = '0123456789abcdef0123';

function skipReason() {
  if (process.getuid() !== 0) return 'needs root to make a second account';
  const missing = TOOLS.find((tool) => !fs.existsSync(tool));
  return missing ? `needs ${missing}` : false;
}

describe('another account on this machine', { skip: skipReason() }, () => {
  const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
  const other = `cvo${crypto.randomBytes(3).toString('hex')}`;
  const install = temporaryInstall('corvane-other-account-');
  let daemon;
  let base;
  let token;
  let person;

  before(async () => {
    execFileSync('/usr/sbin/useradd', ['--no-create-home', '--shell', '/usr/sbin/nologin', other]);
    fs.mkdirSync(install.dataRoot, { recursive: true, mode: 0o700 });
    fs.writeFileSync(install.configPath, [
      'web: {port: 0, mcp: {enabled: true}, settings: {enabled: true}}',
      'update_check: {enabled: false}',
      '',
    ].join('\n'));
    daemon = await startDaemon(APP, install);
    base = fs.readFileSync(path.join(install.dataRoot, 'web_base_url'), 'utf8').trim();
    token = fs.readFileSync(path.join(install.dataRoot, 'mcp_token'), 'utf8').trim();
    person = await redeemSignIn(await signInLink(APP, install));
  });

  after(async () => {
    await stopDaemon(daemon);
    try { execFileSync('/usr/sbin/userdel', [other]); } catch { /* never made */ }
    fs.rmSync(install.root, { recursive: true, force: true });
  });

  // Each request sent from a process of the other account: [{ status, body }],
  // status 0 for a request that failed. A body still streaming after two
  // seconds (a stream that was served) is left there.
  async function asOther(requests) {
    const script = `
      const requests = JSON.parse(process.argv[1]);
      const streaming = () => new Promise((resolve) => setTimeout(() => resolve('(still streaming)'), 2000).unref());
      (async () => {
        const out = [];
        for (const { url, method, headers, body } of requests) {
          try {
            const response = await fetch(url, { method, headers, body, redirect: 'manual' });
            const text = await Promise.race([response.text(), streaming()]);
            out.push({ status: response.status, body: text.slice(0, 400) });
          } catch (error) {
            out.push({ status: 0, body: String(error.cause ?? error) });
          }
        }
        process.stdout.write(JSON.stringify(out));
        process.exit(0);
      })();`;
    const outcome = await runProgram(SETPRIV,
      ['--reuid', other, '--regid', other, '--clear-groups', process.execPath, '-e', script, JSON.stringify(requests)],
      { root: '/', env: { PATH: process.env.PATH } });
    assert.equal(outcome.code, 0, outcome.stderr);
    return JSON.parse(outcome.stdout);
  }

  test('is refused on every route and on /mcp, whatever it carries, and spends nothing', async () => {
    const code = new URL(await signInLink(APP, install)).searchParams.get('bootstrap');
    // A ticket the person's sign-in was handed, not yet followed.
    const pending = await fetch(await signInLink(APP, install), { redirect: 'manual' });
    const ticketed = new URL(pending.headers.get('location'), base).href;
    const ticketCookie = pending.headers.getSetCookie()[0].split(';')[0];

    const json = { ...person.headers, 'Content-Type': 'application/json', Origin: base };
    const decide = JSON.stringify({ csrf: person.session, result: 'accept' });
    const mcpHeaders = {
      Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
    };
    const initialize = JSON.stringify({
      jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'other', version: '1' } },
    });
    const requests = [
      { url: `${base}/approvals?bootstrap=${code}` },
      { url: ticketed, headers: { Cookie: ticketCookie } },
      ...['/', '/approvals', `/approvals/${SOME_ID}`, `/api/approvals/${SOME_ID}/preview`, '/api/approvals/stream',
        '/api/state/stream', '/sw.js', '/settings', '/settings/connectors', '/security',
        '/api/settings/audit_log/download'].map((p) => ({ url: `${base}${p}`, headers: person.headers })),
      { url: `${base}/api/approvals/${SOME_ID}/decide`, method: 'POST', headers: json, body: decide },
      { url: `${base}/api/approvals/batch/decide`, method: 'POST', headers: json,
        body: JSON.stringify({ csrf: person.session, ids: [SOME_ID], result: 'accept' }) },
      { url: `${base}/api/settings/toggle_pii_detection`, method: 'POST', headers: json,
        body: JSON.stringify({ csrf: person.session }) },
      { url: `${base}/api/security/recovery-code`, method: 'POST', headers: json,
        body: JSON.stringify({ csrf: person.session }) },
      { url: `${base}/api/origin/page-ticket`, method: 'POST', headers: json, body: JSON.stringify({ path: '/approvals' }) },
      { url: `${base}/mcp`, method: 'POST', headers: mcpHeaders, body: initialize },
      { url: `${base}/mcp`, headers: mcpHeaders },
    ];
    const answers = await asOther(requests);
    answers.forEach((answer, i) => {
      assert.equal(answer.status, 403, `${requests[i].method ?? 'GET'} ${requests[i].url}: ${answer.body}`);
      assert.match(answer.body, REFUSED);
    });

    // The code and the ticket it presented are still the person's to use.
    const signedIn = await fetch(`${base}/approvals?bootstrap=${code}`, { redirect: 'manual' });
    assert.equal(signedIn.status, 303);
    assert.ok(signedIn.headers.getSetCookie().some((c) => c.startsWith('cv_session=')));
    const page = await fetch(ticketed, { redirect: 'manual', headers: { Cookie: ticketCookie } });
    assert.equal(page.status, 200);
    assert.match(await page.text(), /"given":"[A-Za-z0-9_-]{43}"/);
  });

  test("leaves the person's own pages and MCP client working", async () => {
    const list = await fetch(`${base}/approvals`, { headers: person.headers });
    assert.equal(list.status, 200);
    assert.equal(list.headers.get('cache-control'), 'no-store');
    const client = await connectMcpClient(install, 'the-person');
    try {
      const { tools } = await client.listTools();
      assert.ok(tools.some((tool) => tool.name === 'corvane_status'));
    } finally {
      await client.close();
    }
  });
});
