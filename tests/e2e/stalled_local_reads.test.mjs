// Local files whose reads never return, through the whole daemon: the real
// program signed in to google_fake_server, uploading files of stalled_fs, a
// FUSE file system whose every read blocks as one on a network share that
// stopped answering does. The daemon keeps only two threads for calls that
// wait, so stalled uploads fill Drive's share of the workers and a Drive
// listing queues behind them: cancelling the uploads frees their workers and
// the listing answers; and SIGTERM ends the daemon within its deadline with
// every call answered, leaving the next start free to run. A thread whose
// read the file system holds cannot end before the file system lets it go
// (the kernel waits for the answer it already asked for), so the stopped
// daemon's main thread has exited while such threads stay until then.
// Skipped, saying why, where stalled_fs was not built or the system allows
// no FUSE mount.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  CARDS_WAIT, FakeCompanion, GoogleFake, STOPPING_ANSWER, endsOnSigterm, mcpWorkerThreads, requiredProgram,
  startGoogleDaemon, temporaryInstall, textOf, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/drive/writes.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
// The threads the daemon may add for calls that wait: few, so that stalled
// reads run out of them and hold Drive's own share.
const SPARES = 2;
// A call that waits on nobody must answer within this even on a loaded
// 2-core machine; well under the 30 seconds a file may give nothing, so
// only the cancellation can have freed the workers in time.
const PROMPT_MS = 15_000;
const STOP_WITHIN_MS = 10_000;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 120_000;

const install = temporaryInstall('corvane-stalled-reads-');
const { root, dataRoot } = install;
const mountPoint = path.join(root, 'stalled');

// stalled_fs mounted on `mountPoint`: { child, reads() }, or the reason it
// cannot be here.
async function mountStalled() {
  const program = process.env.CORVANE_STALLED_FS;
  if (!program) return { skip: 'stalled_fs was not built: libfuse3-dev was missing when the build was configured' };
  fs.mkdirSync(mountPoint, { recursive: true });
  const child = spawn(program, [mountPoint], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (c) => { stdout += c; });
  child.stderr.on('data', (c) => { stderr += c; });
  const exited = new Promise((resolve) => child.on('close', resolve));
  const deadline = Date.now() + 30_000;
  while (!stdout.includes('mounted\n')) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      await exited;
      return { skip: `this system allows no FUSE mount here: ${stderr.trim() || 'stalled_fs did not mount in time'}` };
    }
    await sleep(20);
  }
  return { child, exited, reads: () => stdout.split('\n').filter((line) => line === 'read').length };
}

const stalled = await mountStalled();
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
let google;
let daemon;
let workers;

before(async () => {
  if (stalled.skip) return;
  google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
  daemon = await startGoogleDaemon(APP, install, { google, companion, fixture: FIXTURE }, {
    connectors: ['drive'],
    approvals: { ...CARDS_WAIT, max_pending: SPARES, max_pending_per_principal: SPARES },
    clientName: 'corvane-stalled-reads',
    reason: 'stalled reads test',
  });
  // Counted before any call: threads beyond them come and go with the calls.
  workers = mcpWorkerThreads(daemon.process.child.pid);
  assert.ok(workers > 0, 'no MCP worker thread found');
});

after(async () => {
  if (stalled.child) {
    // First, since no daemon holding its reads could end: its held reads
    // keep it from ending otherwise, and the mount is then unmounted.
    stalled.child.kill('SIGKILL');
    await stalled.exited;
    spawnSync('umount', ['-l', mountPoint]);
  }
  await daemon?.stop();
  await companion.stop();
  await google?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

// Uploads of `count` files of stalled_fs, each its own file so that no two
// calls are one; settled with {result} or {error} whichever way they end.
function stalledUploads(first, count, signal) {
  return Array.from({ length: count }, (_, i) => daemon.client.callTool(
    { name: 'drive_upload_file', arguments: { local_path: path.join(mountPoint, `notes-${first + i}.txt`), reason: 'stalled' } },
    undefined, { timeout: GIVE_UP_MS, signal },
  ).then((result) => ({ result }), (error) => ({ error })));
}

// Waits until `count` more reads than `before` reached stalled_fs.
async function readsReached(before, count) {
  const deadline = Date.now() + GIVE_UP_MS;
  while (stalled.reads() < before + count) {
    assert.ok(Date.now() < deadline, `${stalled.reads() - before} of ${count} reads reached the file system`);
    await sleep(20);
  }
}

// The uploads that run at once before any queues: one per spare, then
// Drive's share of the workers (a third of them, at least two).
function runningUploads() {
  return SPARES + Math.max(2, Math.floor(workers / 3));
}

test('cancelling uploads whose reads never return frees their workers for the calls behind them',
  { skip: stalled.skip }, async () => {
    const running = runningUploads();
    const cancel = new AbortController();
    const before = stalled.reads();
    // Two more than can run, so some wait in Drive's queue too.
    const uploads = stalledUploads(0, running + 2, cancel.signal);
    await readsReached(before, running);
    // Queued behind the stalled uploads in Drive's share.
    const started = Date.now();
    const listing = daemon.call('drive_list_shared_drives', { max_results: 2 });
    cancel.abort();
    for (const outcome of await Promise.all(uploads)) assert.ok(outcome.error, JSON.stringify(outcome));
    const listed = await Promise.race([listing, sleep(GIVE_UP_MS, 'no answer', { ref: false })]);
    const took = Date.now() - started;
    assert.notEqual(listed, 'no answer', 'the listing never answered');
    assert.ok(Array.isArray(valueOf(listed)), JSON.stringify(listed));
    assert.ok(took < PROMPT_MS, `the listing took ${took} ms`);
  });

test('SIGTERM ends the daemon within its deadline, every call answered, and a new start runs, while reads never return',
  { skip: stalled.skip }, async () => {
    const running = runningUploads();
    const before = stalled.reads();
    const settled = stalledUploads(100, running + 2);
    await readsReached(before, running);
    await endsOnSigterm(daemon, STOP_WITHIN_MS, GIVE_UP_MS);
    for (const outcome of await Promise.all(settled)) {
      assert.ok(outcome.result, `a call got no answer: ${outcome.error}`);
      assert.equal(textOf(outcome.result), STOPPING_ANSWER);
    }
    // The stopped daemon holds neither the instance nor its port: a new start runs.
    await daemon.client.close().catch(() => {});
    await daemon.start();
    assert.ok(Array.isArray(valueOf(await daemon.call('drive_list_shared_drives', { max_results: 2 }))));
  });
