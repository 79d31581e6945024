// Downloads into folders on a mount that stopped answering, through the
// whole daemon: the real program signed in to google_fake_server, saving
// Drive files into folders of stalling_fs, a pass-through FUSE file system
// that stops answering on SIGUSR1 as a network share that went away does.
// Each download answers once its folder gave nothing for the stall limit,
// naming the folder; the calls held by the system are bounded, and past the
// bound a download is refused at once naming a folder they wait on, with no
// thread started for it; a Drive listing answers while the downloads wait;
// and SIGTERM still ends the daemon. A thread the file system holds cannot
// end before the file system lets it go, so the stopped daemon's main thread
// has exited while those threads stay until the mount is taken away.
// The daemon under test takes a test-only stall limit shorter than its 30
// seconds, so sixteen stalls take seconds rather than minutes. Skipped,
// saying why, where stalling_fs was not built or the system allows no FUSE
// mount.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  FakeCompanion, GoogleFake, RunningDaemon, mainThreadExited, mountStalling, requiredProgram, seedGoogleSignIn,
  temporaryInstall, textOf, threadsNamed, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/drive/writes.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
// The stall limit of the daemon under test: long enough that a listing on a
// loaded machine answers well within it, so it can only have answered while
// the downloads still waited.
const STALL_LIMIT_MS = 15_000;
const STALL_LIMIT_TEXT = `${STALL_LIMIT_MS / 1000} seconds`;
// Stalled file calls the daemon holds at most.
const STALLED_LIMIT = 16;
const STOP_WITHIN_MS = 10_000;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 240_000;

const install = temporaryInstall('corvane-stalled-downloads-');
const { root, dataRoot, configPath } = install;
const backing = path.join(root, 'backing');
const mountPoint = path.join(root, 'share');


const share = await mountStalling(backing, mountPoint);
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
let google;
let daemon;

before(async () => {
  if (share.skip) return;
  google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
  await google.start();
  seedGoogleSignIn(install, google, FIXTURE, {
    tokenFile: path.join('credentials', 'drive_token.json'),
    scopes: ['https://www.googleapis.com/auth/drive'],
    expiredToken: 'stalled-downloads-access-token-long-expired',
  });
  await companion.start();
  fs.writeFileSync(configPath, `${[
    'web:',
    '  port: 0',
    '  mcp: {enabled: true}',
    '  approvals: {hold_window_seconds: 600, adaptive_hold: false}',
    'step_up: {enabled: false}',
    'connectors:',
    '  drive: {enabled: true}',
    'migrated_to_policy_v2: true',
  ].join('\n')}\n`);
  install.env.CORVANE_TEST_LOCAL_FILE_STALL_LIMIT_MS = String(STALL_LIMIT_MS);
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-stalled-downloads', reason: 'stalled downloads test' });
  await daemon.start();
  await share.stall();
});

after(async () => {
  if (share.child) {
    // First: threads the mount holds end only once it fails their calls.
    await share.release();
  }
  await daemon?.stop();
  await companion.stop();
  await google?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

// A download of Drive's notes into `folder`, settled with {result, took} or
// {error} whichever way it ends.
function download(folder) {
  const started = Date.now();
  return daemon.client.callTool(
    { name: 'drive_download_file', arguments: { file_id: 'notes-pending', destination_dir: folder, reason: 'stalled' } },
    undefined, { timeout: GIVE_UP_MS },
  ).then((result) => ({ result, took: Date.now() - started }), (error) => ({ error }));
}

// The daemon's threads that run local file calls, by the name they take.
function localFileThreads() {
  return threadsNamed(daemon.process.child.pid, 'local-file');
}

test('downloads into stalled folders answer naming them, a listing answers meanwhile, and past the bound a download is refused at once',
  { skip: share.skip }, async () => {
    const folders = Array.from({ length: STALLED_LIMIT }, (_, i) => path.join(mountPoint, 'Downloads', `week-${i}`));
    const downloads = folders.map((folder) => download(folder));
    let settledDownloads = 0;
    for (const pending of downloads) pending.then(() => { settledDownloads += 1; });
    // Queued behind the waiting downloads in Drive's share of the workers.
    const listing = await daemon.call('drive_list_files', { query: "name contains 'notes'", max_results: 5 });
    assert.ok(Array.isArray(valueOf(listing)), JSON.stringify(listing));
    assert.equal(settledDownloads, 0, 'the listing answered only once downloads gave up');

    for (const [i, outcome] of (await Promise.all(downloads)).entries()) {
      assert.ok(outcome.result, `a download got no answer: ${outcome.error}`);
      assert.equal(outcome.result.isError, true, JSON.stringify(outcome.result));
      assert.equal(textOf(outcome.result), `destination_dir: '${folders[i]}' gave nothing for ${STALL_LIMIT_TEXT}, so `
        + 'the drive or network share it is on may have stopped answering. Choose a different destination_dir.');
    }
    // Each stalled folder still holds its thread; nothing more is started.
    assert.equal(localFileThreads(), STALLED_LIMIT);
    // Folders no earlier call named: the dispatcher keeps a failure a while
    // for an identical call.
    for (const folder of [path.join(mountPoint, 'Downloads', `week-${STALLED_LIMIT}`), path.join(mountPoint, 'Reports')]) {
      const refused = await download(folder);
      assert.ok(refused.result, `the download got no answer: ${refused.error}`);
      assert.equal(refused.result.isError, true, JSON.stringify(refused.result));
      assert.match(textOf(refused.result), new RegExp(`^Corvane is still waiting on ${STALLED_LIMIT} file calls that `
        + `stopped answering, among them '${mountPoint}/Downloads/week-\\d+', so it starts no more until they end\\. `
        + 'Check the drive or network share that holds it, then try again\\.$'));
      assert.ok(refused.took < STALL_LIMIT_MS, `the refusal took ${refused.took} ms`);
    }
    assert.equal(localFileThreads(), STALLED_LIMIT);
    assert.ok(Array.isArray(valueOf(await daemon.call('drive_list_files', { query: "name contains 'notes'" }))));
  });

test('SIGTERM ends the daemon within its deadline while its stalled file calls are still held',
  { skip: share.skip }, async () => {
    const pid = daemon.process.child.pid;
    assert.ok(share.held() > 0, 'the mount holds no call of the daemon');
    const stopping = Date.now();
    daemon.process.child.kill('SIGTERM');
    while (!mainThreadExited(pid)) {
      assert.ok(Date.now() - stopping < GIVE_UP_MS, 'the daemon never ended');
      await sleep(20);
    }
    const took = Date.now() - stopping;
    assert.ok(took < STOP_WITHIN_MS, `the stop took ${took} ms`);
  });
