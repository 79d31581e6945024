// A stop never waits on a person: the real daemon (with a fake Gmail
// connector and a fake companion on its socket) is stopped while a gated
// call and a rule proposal both wait for someone to decide. It must exit 0
// within five seconds, both waits must end recorded "cancelled", and the
// audit chain must verify afterwards.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  FakeCompanion, connectMcpClient, redeemSignIn, requiredProgram, signInLink, startDaemon, stopDaemon, temporaryInstall,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_FAKE_SERVICES', 'corvane_app_fake_services');
const CHAIN_CHECK = requiredProgram('CORVANE_AUDIT_CHAIN_CHECK', 'audit_chain_check');

// The calls wait for their decision, never for a hold window to pass; no
// release check, since this machine reaches no outside address.
const SETTINGS = [
  'web:',
  '  port: 0',
  '  mcp: {enabled: true}',
  '  approvals: {hold_window_seconds: 600, adaptive_hold: false}',
  'update_check: {enabled: false}',
  '',
].join('\n');
const BUNDLE = JSON.stringify({ google: { client_id: 'stop.apps.example', client_secret: 'not-a-secret' } });
const STOP_LIMIT_MS = 5_000;
// Only so that a daemon that never stops fails the test instead of hanging it.
const GIVE_UP_MS = 30_000;

const install = temporaryInstall('corvane-stop-');
const { home, dataRoot, configPath } = install;
const auditDir = path.join(dataRoot, 'authority', 'logs', 'audit');
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
let daemon;
let client;

function auditEntries() {
  return fs.readdirSync(auditDir).filter((f) => /^\d{4}-W\d{2}\.jsonl$/.test(f)).sort()
    .flatMap((f) => fs.readFileSync(path.join(auditDir, f), 'utf8').split('\n').filter((l) => l !== ''))
    .map((line) => JSON.parse(line));
}

// The approvals waiting on a person, as the approval list shows them to a
// session opened through a sign-in link.
async function pendingIds(base, session) {
  const response = await fetch(`${base}/approvals`, { redirect: 'manual', headers: session.headers });
  assert.equal(response.status, 200);
  return [...(await response.text()).matchAll(/data-approval-id="([0-9a-f]{16,})"/g)].map((m) => m[1]);
}

async function signIn() {
  return redeemSignIn(await signInLink(APP, install));
}

before(async () => {
  fs.mkdirSync(path.join(dataRoot, 'org'), { recursive: true, mode: 0o700 });
  fs.chmodSync(home, 0o700);
  fs.chmodSync(dataRoot, 0o700);
  fs.writeFileSync(path.join(dataRoot, 'org', 'org_config.json'), BUNDLE, { mode: 0o600 });
  fs.writeFileSync(configPath, SETTINGS);
  await companion.start();
  daemon = await startDaemon(APP, install);
  client = await connectMcpClient(install, 'corvane-stop');
});

after(async () => {
  await client?.close();
  await stopDaemon(daemon);
  await companion.stop();
  fs.rmSync(install.root, { recursive: true, force: true });
});

test('SIGTERM with a gated call and a proposal waiting: exit 0 in time, both cancelled, the chain intact', async () => {
  const base = fs.readFileSync(path.join(dataRoot, 'web_base_url'), 'utf8').trim();
  const session = await signIn();
  const options = { timeout: 600_000 };
  const calls = [
    client.callTool({
      name: 'gmail_create_draft', arguments: { to: 'bob@example.com', body: 'Lunch?', reason: 'stop test' },
    }, undefined, options),
    client.callTool({
      name: 'corvane_propose_policy_change',
      arguments: { operation: 'add', group: 'slack.channel', value: ['C1'], verbs: ['read'], reason: 'stop test' },
    }, undefined, options),
  ];
  const settled = calls.map((call) => call.then((result) => ({ result }), (error) => ({ error })));

  // Both wait for the person: the card and the proposal's confirmation.
  const deadline = Date.now() + 30_000;
  while ((await pendingIds(base, session)).length < 2) {
    assert.ok(Date.now() < deadline, 'the card and the confirmation never both appeared');
    await sleep(50);
  }

  const stopping = Date.now();
  daemon.child.kill('SIGTERM');
  const exited = await Promise.race([daemon.closed, sleep(GIVE_UP_MS, 'still running', { ref: false })]);
  const took = Date.now() - stopping;
  assert.equal(exited, 0, `the daemon did not exit 0:\n${daemon.output}`);
  assert.ok(took < STOP_LIMIT_MS, `the stop took ${took} ms`);

  // The callers got no answer but the end of their requests.
  await client.close();
  for (const outcome of await Promise.all(settled)) {
    assert.ok(outcome.error || outcome.result.isError, `a call was answered: ${JSON.stringify(outcome.result)}`);
  }

  const ended = auditEntries().map((entry) => [entry.connector, entry.tool, entry.decision]);
  assert.deepEqual(ended.filter(([, , decision]) => decision === 'cancelled').sort(),
    [['gmail', 'gmail_create_draft', 'cancelled'], ['policy', '', 'cancelled']]);
  assert.equal(ended.filter(([, , decision]) => decision === 'rejected').length, 0);

  const check = spawnSync(CHAIN_CHECK, [auditDir], { encoding: 'utf8' });
  assert.equal(check.status, 0, `${check.stdout}${check.stderr}`);
  const { weeks } = JSON.parse(check.stdout);
  assert.ok(weeks.length > 0);
  for (const week of weeks) assert.equal(week.ok, true, JSON.stringify(week));
});
