// Local files read before a card, through the whole daemon: the real
// program signed in to google_fake_server, driven by the official MCP
// client. The daemon's own environment and status under /proc are refused
// before any card. More uploads than the daemon has MCP worker threads
// read their files, reach their cards and wait there at once, and another
// client's corvane_status still answers promptly; a stop then ends them at
// once.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  CARDS_WAIT, FakeCompanion, GoogleFake, connectMcpClient, mcpWorkerThreads, requiredProgram, startGoogleDaemon,
  stopDaemon, temporaryInstall, textOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/drive/writes.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
// A call that waits on nobody must answer within this even on a loaded 2-core machine.
const PROMPT_MS = 15_000;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 120_000;
// Under the bound a file is read before its card, and the card shows its text.
const LINE = 'quarterly figures for the north region\n';
const NOTES_BYTES = 64 * 1024;

const install = temporaryInstall('corvane-local-reads-');
const { root, dataRoot } = install;
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
const files = path.join(root, 'files');
let daemon;

before(async () => {
  fs.mkdirSync(files, { recursive: true });
  daemon = await startGoogleDaemon(APP, install, { google, companion, fixture: FIXTURE }, {
    connectors: ['drive'],
    approvals: { ...CARDS_WAIT, max_pending: 200, max_pending_per_principal: 200 },
    clientName: 'corvane-local-reads',
    reason: 'local reads test',
  });
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await google.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

async function timed(call) {
  const started = performance.now();
  const result = await call();
  return { ms: performance.now() - started, result };
}

test('system files are refused before any card, naming the path', async () => {
  for (const file of ['/proc/self/environ', '/proc/self/status', '/proc/self/pagemap', '/dev/zero']) {
    const result = await daemon.call('drive_upload_file', { local_path: file });
    assert.equal(result.isError, true, JSON.stringify(result));
    assert.equal(textOf(result), `local_path: '${file}' is a system file (under /proc, /sys or /dev), whose `
      + 'content is the system\'s own state, not a document; files there are never uploaded. Choose a different file.');
  }
  assert.deepEqual(await daemon.pendingIds(), []);
});

test('more local reads than workers: corvane_status still answers, and a stop ends them', async () => {
  const pid = daemon.process.child.pid;
  const workers = mcpWorkerThreads(pid);
  assert.ok(workers > 0, 'no MCP worker thread found');
  const count = workers + 4;
  const uploads = [];
  for (let i = 0; i < count; i += 1) {
    const file = path.join(files, `notes-${i}.txt`);
    fs.writeFileSync(file, `notes ${i}\n${LINE.repeat(Math.ceil(NOTES_BYTES / LINE.length))}`);
    // Settled when the daemon stops, whichever way they end.
    uploads.push(daemon.call('drive_upload_file', { local_path: file }).then(() => 'answered', () => 'ended'));
  }
  // Each upload read its file and reached its card, where it waits.
  const deadline = Date.now() + GIVE_UP_MS;
  let ids = [];
  while ((ids = await daemon.pendingIds()).length < count) {
    assert.ok(Date.now() < deadline, `${ids.length} of ${count} cards appeared`);
    await sleep(50);
  }
  // The card's page is rendered on the prompt's own thread, after the id is
  // listed: wait for it rather than read it once.
  for (const id of ids) {
    let card = '';
    while (!(card = await (await daemon.web(`/approvals/${id}`)).text()).includes('quarterly figures')) {
      assert.ok(Date.now() < deadline, `the card shows no text of its file: ${card.slice(0, 400)}`);
      await sleep(50);
    }
    assert.match(card, /notes-\d+\.txt/);
  }
  // Every worker's call waits on a person; another client's call still runs.
  const other = await connectMcpClient(install, 'corvane-other-client');
  try {
    for (let round = 0; round < 3; round += 1) {
      const status = await timed(() => other.callTool({ name: 'corvane_status', arguments: { reason: 'busy' } }));
      assert.ok(!status.result.isError, JSON.stringify(status.result));
      assert.ok(status.ms < PROMPT_MS, `corvane_status took ${status.ms} ms`);
    }
  } finally {
    await other.close();
  }

  // Stopped while every upload waits: the stop ends them all at once.
  const stopping = performance.now();
  await stopDaemon(daemon.process);
  const stopMs = performance.now() - stopping;
  assert.ok(stopMs < PROMPT_MS, `the stop took ${stopMs} ms`);
  // Closed, the client ends what its calls still wait for.
  await daemon.client.close().catch(() => {});
  assert.equal((await Promise.all(uploads)).length, count);
  console.log(`# ${workers} workers, ${count} uploads of read files waiting; stop took ${stopMs.toFixed(0)} ms`);
});
