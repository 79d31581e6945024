// Calls that wait for a person never hold the MCP workers: the real daemon
// (with a fake Gmail connector and a fake companion on its socket) is given
// more waiting rule proposals, and more write cards held for their decision,
// than it has worker threads; another client's corvane_status and tools/list
// still answer promptly, and every waiting call ends once the person
// declines it. A second daemon with a short approval lifetime shows that a
// proposal and a card end at their lifetime with no other call arriving.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  FakeCompanion, RunningDaemon, connectMcpClient, mcpWorkerThreads, requiredProgram, temporaryInstall,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_FAKE_SERVICES', 'corvane_app_fake_services');
const BUNDLE = JSON.stringify({ google: { client_id: 'waits.apps.example', client_secret: 'not-a-secret' } });
// A call that waits on a person answers within minutes at the earliest; one
// that waits on nobody must answer within this even on a loaded 2-core machine.
const PROMPT_MS = 15_000;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 120_000;

const installs = [];
const running = [];

after(async () => {
  for (const daemon of running) await daemon.stop();
  for (const { install, companion } of installs) {
    await companion.stop();
    fs.rmSync(install.root, { recursive: true, force: true });
  }
});

// The settings file: /mcp on, no release check, and these approval settings.
function settingsWith(approvals) {
  return ['web:', '  port: 0', '  mcp: {enabled: true}', `  approvals: ${approvals}`,
    'update_check: {enabled: false}', ''].join('\n');
}

async function startDaemon(settings, prefix) {
  const install = temporaryInstall(prefix);
  const { home, dataRoot, configPath } = install;
  fs.mkdirSync(path.join(dataRoot, 'org'), { recursive: true, mode: 0o700 });
  fs.chmodSync(home, 0o700);
  fs.chmodSync(dataRoot, 0o700);
  fs.writeFileSync(path.join(dataRoot, 'org', 'org_config.json'), BUNDLE, { mode: 0o600 });
  fs.writeFileSync(configPath, settings);
  const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
  await companion.start();
  installs.push({ install, companion });
  const daemon = new RunningDaemon(APP, install, { clientName: `corvane-${prefix}`, reason: 'waits test' });
  running.push(daemon);
  await daemon.start();
  return daemon;
}

async function waitForPending(daemon, count) {
  const deadline = Date.now() + GIVE_UP_MS;
  for (;;) {
    const ids = await daemon.pendingIds();
    if (ids.length >= count) return ids;
    assert.ok(Date.now() < deadline, `${ids.length} of ${count} approvals appeared`);
    await sleep(50);
  }
}

// The call's time and result, or its failure.
async function timed(call) {
  const started = performance.now();
  const result = await call();
  return { ms: performance.now() - started, result };
}

function proposal(index) {
  return { operation: 'add', group: 'slack.channel', value: [`C${index}`], verbs: ['read'] };
}

function errorText(outcome) {
  assert.ok(outcome.result.isError, `the call was answered: ${JSON.stringify(outcome.result)}`);
  return outcome.result.content[0].text;
}

function auditEntries(daemon) {
  const dir = path.join(daemon.install.dataRoot, 'authority', 'logs', 'audit');
  return fs.readdirSync(dir).filter((f) => /^\d{4}-W\d{2}\.jsonl$/.test(f)).sort()
    .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter((l) => l !== ''))
    .map((line) => JSON.parse(line));
}

test('more waiting proposals and cards than workers: status and tools/list still answer', async () => {
  const daemon = await startDaemon(settingsWith(
    '{hold_window_seconds: 600, adaptive_hold: false, max_pending: 200, max_pending_per_principal: 200}'),
  'corvane-waits-');
  const other = await connectMcpClient(daemon.install, 'corvane-other-client');
  try {
    const workers = mcpWorkerThreads(daemon.process.child.pid);
    assert.ok(workers > 0, 'no MCP worker thread found');
    const idle = await timed(() => other.callTool({ name: 'corvane_status', arguments: { reason: 'idle' } }));
    assert.ok(!idle.result.isError, JSON.stringify(idle.result));

    // Each kind alone outnumbers the workers.
    const each = workers + 4;
    const waiting = [];
    for (let i = 0; i < each; i += 1) {
      waiting.push(timed(() => daemon.call('corvane_propose_policy_change', proposal(i))));
      waiting.push(timed(() => daemon.call('gmail_create_draft', { to: `p${i}@example.com`, body: 'Hello' })));
    }
    const ids = await waitForPending(daemon, 2 * each);
    assert.equal(ids.length, 2 * each);

    const statuses = [];
    const lists = [];
    for (let round = 0; round < 3; round += 1) {
      statuses.push(await timed(() => other.callTool({ name: 'corvane_status', arguments: { reason: 'busy' } })));
      lists.push(await timed(() => other.listTools()));
    }
    for (const status of statuses) {
      assert.ok(!status.result.isError, JSON.stringify(status.result));
      assert.equal(status.result.structuredContent.mode, 'local');
      assert.ok(status.ms < PROMPT_MS, `corvane_status took ${status.ms} ms`);
    }
    for (const list of lists) {
      assert.ok(list.result.tools.some((tool) => tool.name === 'corvane_status'));
      assert.ok(list.ms < PROMPT_MS, `tools/list took ${list.ms} ms`);
    }
    const worst = (runs) => Math.max(...runs.map((r) => r.ms)).toFixed(0);
    console.log(`# ${workers} workers, ${2 * each} calls waiting: corvane_status idle ${idle.ms.toFixed(0)} ms, `
      + `busy worst ${worst(statuses)} ms; tools/list worst ${worst(lists)} ms`);

    // Still waiting for the person, every one of them.
    assert.equal((await daemon.pendingIds()).length, 2 * each);
    // Declined: a card denied, a proposal's confirmation not confirmed.
    for (const id of ids) await daemon.decide(id, 'deny');
    for (const outcome of await Promise.all(waiting)) {
      assert.equal(errorText(outcome), 'Request denied by user');
    }
    assert.deepEqual(await daemon.pendingIds(), []);
  } finally {
    await other.close();
  }
});

test('a proposal and a card end at their lifetime with no other call arriving', async () => {
  const daemon = await startDaemon(
    settingsWith('{hold_window_seconds: 600, adaptive_hold: false, pending_ttl_seconds: 2}'), 'corvane-lifetime-');
  const outcomes = await Promise.all([
    timed(() => daemon.call('corvane_propose_policy_change', proposal(1))),
    timed(() => daemon.call('gmail_create_draft', { to: 'late@example.com', body: 'Hello' })),
  ]);
  for (const outcome of outcomes) {
    assert.equal(errorText(outcome), 'Request denied by user');
    assert.ok(outcome.ms < GIVE_UP_MS, `the call took ${outcome.ms} ms`);
  }
  assert.deepEqual(await daemon.pendingIds(), []);

  // The card's expiry is recorded by the timer after it released the call.
  const deadline = Date.now() + GIVE_UP_MS;
  const ended = () => auditEntries(daemon).filter((entry) => ['gmail', 'policy'].includes(entry.connector))
    .map((entry) => [entry.connector, entry.decision]);
  while (!ended().some(([connector, decision]) => connector === 'gmail' && decision === 'expired')) {
    assert.ok(Date.now() < deadline, `no expiry was recorded: ${JSON.stringify(ended())}`);
    await sleep(50);
  }
  assert.deepEqual(ended().filter(([, decision]) => decision !== 'expired').sort(),
    [['gmail', 'rejected'], ['policy', 'rejected']]);
});
