// One service that never answers, through the whole daemon: the real
// program signed in to google_fake_server for Gmail and Drive, whose Gmail
// message listing accepts every request and answers none. More such calls
// than the daemon has MCP workers wait on Gmail while corvane_status, a
// Drive listing, tools/list and the approval page each answer within a few
// seconds; then SIGTERM ends the daemon within ten seconds, and every
// waiting call is answered that Corvane is stopping.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  FakeCompanion, GoogleFake, RunningDaemon, mcpWorkerThreads, requiredProgram, seedGoogleSignIn,
  stopAndExpectEveryCallAnswered, temporaryInstall, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/drive/writes.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));

const HUNG_PATH = '/gmail/v1/users/me/messages';
// Generous for a loaded two-core machine; a call queued behind the hung
// ones waits for their time-out, a minute.
const ANSWER_WITHIN_MS = 10_000;
const STOP_WITHIN_MS = 10_000;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 60_000;

const install = temporaryInstall('corvane-hung-services-');
const { root, dataRoot, configPath } = install;
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
let daemon;

before(async () => {
  await google.start();
  for (const [tokenFile, scope] of [['drive_token.json', 'drive'], ['token.json', 'gmail.modify']]) {
    seedGoogleSignIn(install, google, FIXTURE, {
      tokenFile: path.join('credentials', tokenFile),
      scopes: [`https://www.googleapis.com/auth/${scope}`],
      expiredToken: 'hung-services-access-token-long-expired',
    });
  }
  await companion.start();
  fs.writeFileSync(configPath, `${[
    'web:',
    '  port: 0',
    '  mcp: {enabled: true}',
    '  approvals: {hold_window_seconds: 600, adaptive_hold: false}',
    'step_up: {enabled: false}',
    'update_check: {enabled: false}',
    'connectors:',
    '  drive: {enabled: true}',
    '  gmail: {enabled: true}',
    'migrated_to_policy_v2: true',
  ].join('\n')}\n`);
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-hung-services', reason: 'hung services test' });
  await daemon.start();
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await google.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

async function hungRequests() {
  return (await google.log()).filter((r) => r.path === HUNG_PATH).length;
}

// `what` answers within ANSWER_WITHIN_MS; its value.
async function answersInTime(what, promise) {
  const started = Date.now();
  const outcome = await Promise.race([promise, sleep(GIVE_UP_MS, 'no answer', { ref: false })]);
  const took = Date.now() - started;
  assert.notEqual(outcome, 'no answer', `${what} never answered`);
  assert.ok(took < ANSWER_WITHIN_MS, `${what} took ${took} ms`);
  return outcome;
}

test('calls hung on one service hold neither the other tools nor the stop', async () => {
  const pid = daemon.process.child.pid;
  const workers = mcpWorkerThreads(pid);
  assert.ok(workers > 0, 'the daemon runs no MCP workers');
  const hungCalls = workers + 8;
  const stall = await fetch(`${google.baseUrl}/__stall`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ method: 'GET', path_prefix: HUNG_PATH, mode: 'hang', times: 10 * hungCalls }),
  });
  assert.equal(stall.status, 200, await stall.text());

  const settled = [];
  for (let i = 0; i < hungCalls; i += 1) {
    const call = daemon.call('gmail_list_messages', { query: `from:hung-${i}@example.com` });
    settled.push(call.then((result) => ({ result }), (error) => ({ error })));
  }
  // Some of them are on the wire and waiting.
  const deadline = Date.now() + GIVE_UP_MS;
  while ((await hungRequests()) < 1) {
    assert.ok(Date.now() < deadline, 'no Gmail listing reached the fake');
    await sleep(50);
  }

  const status = valueOf(await answersInTime('corvane_status', daemon.call('corvane_status', {})));
  assert.ok(Array.isArray(status.connectors), JSON.stringify(status));
  const listing = valueOf(await answersInTime('drive_list_files', daemon.call('drive_list_files', { query: "name contains 'notes'" })));
  assert.ok(JSON.stringify(listing).includes('notes.txt'), JSON.stringify(listing));
  const tools = await answersInTime('tools/list', daemon.client.listTools());
  assert.ok(tools.tools.some((t) => t.name === 'gmail_list_messages'));
  const page = await answersInTime('the approval page', daemon.web('/approvals'));
  assert.equal(page.status, 200);
  // A bounded share of the workers went to the service that never answers.
  assert.ok((await hungRequests()) < workers, `${await hungRequests()} of ${workers} workers wait on Gmail`);

  // Every call was answered, and told why.
  await stopAndExpectEveryCallAnswered(daemon, settled, { withinMs: STOP_WITHIN_MS, giveUpMs: GIVE_UP_MS });
});
