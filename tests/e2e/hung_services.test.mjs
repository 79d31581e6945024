// Services that never answer, through the whole daemon: the real program
// signed in to google_fake_server for Gmail, Drive, Calendar and Tasks, whose
// Gmail, Drive and Calendar accept every request and answer none (as one
// stalled Google front end does). More such calls to each than the daemon
// has MCP workers wait while corvane_status, a Tasks listing, tools/list
// and the approval page each answer within a few seconds; then SIGTERM ends
// the daemon within ten seconds, and every waiting call is answered that
// Corvane is stopping.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  CARDS_WAIT, FakeCompanion, GoogleFake, mcpWorkerThreads, requiredProgram, startGoogleDaemon,
  stopAndExpectEveryCallAnswered, temporaryInstall, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/drive/writes.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));

const HUNG = [
  { prefix: '/gmail/v1/users/me/messages', tool: 'gmail_list_messages', args: (i) => ({ query: `from:hung-${i}@example.com` }) },
  { prefix: '/drive/v3/files', tool: 'drive_list_files', args: (i) => ({ query: `name contains 'hung-${i}'` }) },
  { prefix: '/calendar/v3', tool: 'calendar_list_events', args: (i) => ({ calendar_id: 'primary', query: `hung-${i}` }) },
];
// Generous for a loaded two-core machine; a call queued behind the hung
// ones waits for their time-out, a minute.
const ANSWER_WITHIN_MS = 10_000;
const STOP_WITHIN_MS = 10_000;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 60_000;

const install = temporaryInstall('corvane-hung-services-');
const { root, dataRoot } = install;
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
let daemon;

before(async () => {
  daemon = await startGoogleDaemon(APP, install, { google, companion, fixture: FIXTURE }, {
    connectors: ['drive', 'gmail', 'calendar', 'tasks'],
    approvals: CARDS_WAIT,
    clientName: 'corvane-hung-services',
    reason: 'hung services test',
  });
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await google.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

async function hungRequests(prefix) {
  return (await google.log()).filter((r) => r.path.startsWith(prefix)).length;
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

test('calls hung on several services hold neither another service, the other tools nor the stop', async () => {
  const pid = daemon.process.child.pid;
  const workers = mcpWorkerThreads(pid);
  assert.ok(workers > 0, 'the daemon runs no MCP workers');
  const hungCalls = workers + 8;
  const settled = [];
  for (const hung of HUNG) {
    const stall = await fetch(`${google.baseUrl}/__stall`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ method: 'GET', path_prefix: hung.prefix, mode: 'hang', times: 10 * hungCalls }),
    });
    assert.equal(stall.status, 200, await stall.text());
    for (let i = 0; i < hungCalls; i += 1) {
      settled.push(daemon.call(hung.tool, hung.args(i)).then((result) => ({ result }), (error) => ({ error })));
    }
  }
  // Each service holds its share of the workers, on the wire and waiting.
  const deadline = Date.now() + GIVE_UP_MS;
  for (const hung of HUNG) {
    while ((await hungRequests(hung.prefix)) < 2) {
      assert.ok(Date.now() < deadline, `no two calls reached ${hung.prefix}`);
      await sleep(50);
    }
  }

  const status = valueOf(await answersInTime('corvane_status', daemon.call('corvane_status', {})));
  assert.ok(Array.isArray(status.connectors), JSON.stringify(status));
  // Another service's read keeps its own time, however many services hang.
  const lists = valueOf(await answersInTime('tasks_list_task_lists', daemon.call('tasks_list_task_lists', {})));
  assert.ok(Array.isArray(lists), JSON.stringify(lists));
  const tools = await answersInTime('tools/list', daemon.client.listTools());
  assert.ok(tools.tools.some((t) => t.name === 'gmail_list_messages'));
  const page = await answersInTime('the approval page', daemon.web('/approvals'));
  assert.equal(page.status, 200);
  // A bounded share of the workers went to each service that never answers.
  for (const hung of HUNG) {
    const waiting = await hungRequests(hung.prefix);
    assert.ok(waiting < workers, `${waiting} of ${workers} workers wait on ${hung.prefix}`);
  }

  // Every call was answered, and told why.
  await stopAndExpectEveryCallAnswered(daemon, settled, { withinMs: STOP_WITHIN_MS, giveUpMs: GIVE_UP_MS });
});
