// Saves into folders on a mount that stopped answering, through the whole
// daemon: the real program signed in to google_fake_server (Drive and
// Gmail) and atlassian_fake_server (Confluence), saving a Drive file, a
// Gmail attachment and a Confluence attachment into folders of
// stalling_fs, a pass-through FUSE file system that stops answering on
// SIGUSR1 as a network share that went away does. For each service, its
// saves answer once their folder gave nothing for the stall limit, naming
// the folder, and a listing of that service answers while they wait; the
// calls held by the system are bounded, and past the bound a save is
// refused at once naming a folder they wait on, with no thread started for
// it; and SIGTERM still ends the daemon. A thread the file system holds
// cannot end before the file system lets it go, so the stopped daemon's
// main thread has exited while those threads stay until the mount is taken
// away. The daemon under test takes a test-only stall limit shorter than
// its 30 seconds, so sixteen stalls take seconds rather than minutes.
// Skipped, saying why, where stalling_fs was not built or the system
// allows no FUSE mount.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  CARDS_WAIT, FakeCompanion, GoogleFake, GoogleFake as LoopbackFake, RunningDaemon, addOrgSections, daemonSettings,
  endsOnSigterm, mountStalling, requiredProgram, runProgram, signInToGoogle, temporaryInstall, textOf, threadsNamed,
  valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const ATLASSIAN_SERVER = requiredProgram('CORVANE_ATLASSIAN_FAKE_SERVER', 'atlassian_fake_server');
const fixture = (name) => fileURLToPath(new URL(`../fixtures/${name}`, import.meta.url));
const DRIVE_FIXTURE = JSON.parse(fs.readFileSync(fixture('drive/writes.json'), 'utf8'));
// Drive's files (its Docs, whose bodies lie beside the fixture, left out)
// and one mail with an attachment.
const FIXTURE = {
  ...DRIVE_FIXTURE,
  drive: { ...DRIVE_FIXTURE.drive, files: DRIVE_FIXTURE.drive.files.filter((f) => !f.document) },
  messages: [{
    id: 'm-report', thread_id: 't-report',
    headers: { From: 'Ann <ann@example.com>', To: 'sam@example.com', Subject: 'Quarterly report' },
    text: 'The report is attached.',
    attachments: [
      { name: 'report.txt', mime_type: 'text/plain', text: 'quarterly figures', attachment_id: 'att-report' },
    ],
  }],
};
// The stall limit of the daemon under test: long enough that a listing on a
// loaded machine answers well within it, so it can only have answered while
// the saves still waited.
const STALL_LIMIT_MS = 15_000;
const STALL_LIMIT_TEXT = `${STALL_LIMIT_MS / 1000} seconds`;
// Stalled file calls the daemon holds at most.
const STALLED_LIMIT = 16;
// A save into a stalled folder answers within this of being called: the
// stall limit, and much room for a loaded machine.
const ANSWER_WITHIN_MS = STALL_LIMIT_MS + 45_000;
const STOP_WITHIN_MS = 10_000;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 240_000;

// Each service's save of a file into `folder`, and a listing of that
// service. Their saves fill the bound on stalled file calls between them,
// each service more than its share of the workers on a machine of up to
// ten cores, so a listing behind them answers only if they let it pass.
const SAVE_CASES = [
  {
    service: 'gmail',
    saves: 5,
    save: (folder) => ['gmail_download_attachment',
      { message_id: 'm-report', attachment_name: 'report.txt', destination_dir: folder }],
    listing: ['gmail_list_messages', { query: 'report', max_results: 5 }],
    listed: (value) => assert.deepEqual(value.map((m) => m.id), ['m-report']),
  },
  {
    service: 'confluence',
    saves: 5,
    save: (folder) => ['confluence_download_attachment',
      { page_id: '501', attachment_name: 'diagram.bin', destination_dir: folder }],
    listing: ['confluence_list_spaces', {}],
    listed: (value) => assert.ok(JSON.stringify(value).includes('"OPS"'), JSON.stringify(value)),
  },
  {
    service: 'drive',
    saves: 6,
    save: (folder) => ['drive_download_file', { file_id: 'notes-pending', destination_dir: folder }],
    listing: ['drive_list_files', { query: "name contains 'notes'", max_results: 5 }],
    listed: (value) => assert.ok(Array.isArray(value), JSON.stringify(value)),
  },
];
assert.equal(SAVE_CASES.reduce((sum, c) => sum + c.saves, 0), STALLED_LIMIT);

const install = temporaryInstall('corvane-stalled-downloads-');
const { root, dataRoot, configPath } = install;
const backing = path.join(root, 'backing');
const mountPoint = path.join(root, 'share');
const fixturePath = path.join(root, 'google.json');

const share = await mountStalling(backing, mountPoint);
// Opens the Atlassian sign-in's pages as a browser would.
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'), {
  browse: (url) => fetch(url).then((r) => r.status).catch((e) => e.message),
});
let google;
let atlassian;
let daemon;

before(async () => {
  if (share.skip) return;
  fs.writeFileSync(fixturePath, JSON.stringify(FIXTURE));
  google = new GoogleFake(FAKE_SERVER, fixturePath);
  atlassian = new LoopbackFake(ATLASSIAN_SERVER, fixture('atlassian/confluence.json'));
  await Promise.all([signInToGoogle(install, google, FIXTURE, ['drive', 'gmail']), atlassian.start()]);
  addOrgSections(install, {
    atlassian: {
      client_id: 'fake-atlassian-client', client_secret: 'fake-atlassian-secret',
      auth_root: atlassian.baseUrl, api_root: atlassian.baseUrl,
    },
  });
  await companion.start();
  fs.writeFileSync(configPath, daemonSettings({ connectors: ['drive', 'gmail', 'confluence'], approvals: CARDS_WAIT }));
  const signedIn = await runProgram(APP, ['--config', configPath, '--atlassian-oauth'], install);
  assert.equal(signedIn.code, 0, `${signedIn.stdout}${signedIn.stderr}`);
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
  await atlassian?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

// The call of a case's save ([tool name, arguments]), settled with
// {result, took} or {error} whichever way it ends.
function saved([name, args]) {
  const started = Date.now();
  return daemon.client.callTool({ name, arguments: { ...args, reason: 'stalled' } }, undefined, { timeout: GIVE_UP_MS })
    .then((result) => ({ result, took: Date.now() - started }), (error) => ({ error }));
}

// The daemon's threads that run local file calls, by the name they take.
function localFileThreads() {
  return threadsNamed(daemon.process.child.pid, 'local-file');
}

// The refusal of a save whose folder gave nothing for the stall limit.
function stalledFolderText(folder) {
  return `destination_dir: '${folder}' gave nothing for ${STALL_LIMIT_TEXT}, so the drive or network share it is `
    + 'on may have stopped answering. Choose a different destination_dir.';
}

for (const c of SAVE_CASES) {
  test(`${c.service}: saves into stalled folders answer naming them, and a listing answers meanwhile`,
    { skip: share.skip }, async () => {
      const folders = Array.from({ length: c.saves }, (_, i) => path.join(mountPoint, c.service, `week-${i}`));
      const saves = folders.map((folder) => saved(c.save(folder)));
      let settledSaves = 0;
      for (const pending of saves) pending.then(() => { settledSaves += 1; });
      // Queued behind the waiting saves in the service's share of the workers.
      c.listed(valueOf(await daemon.call(...c.listing)));
      assert.equal(settledSaves, 0, 'the listing answered only once saves gave up');

      for (const [i, outcome] of (await Promise.all(saves)).entries()) {
        assert.ok(outcome.result, `a save got no answer: ${outcome.error}`);
        assert.equal(outcome.result.isError, true, JSON.stringify(outcome.result));
        assert.equal(textOf(outcome.result), stalledFolderText(folders[i]));
        assert.ok(outcome.took < ANSWER_WITHIN_MS, `the save took ${outcome.took} ms`);
      }
    });
}

test('past the bound on stalled file calls a save is refused at once naming a folder they wait on',
  { skip: share.skip }, async () => {
    // Each stalled folder still holds its thread; nothing more is started.
    assert.equal(localFileThreads(), STALLED_LIMIT);
    // Folders no earlier call named: the dispatcher keeps a failure a while
    // for an identical call.
    const drive = SAVE_CASES.find((c) => c.service === 'drive');
    for (const folder of [path.join(mountPoint, 'drive', `week-${STALLED_LIMIT}`), path.join(mountPoint, 'Reports')]) {
      const refused = await saved(drive.save(folder));
      assert.ok(refused.result, `the download got no answer: ${refused.error}`);
      assert.equal(refused.result.isError, true, JSON.stringify(refused.result));
      assert.match(textOf(refused.result), new RegExp(`^Corvane is still waiting on ${STALLED_LIMIT} file calls that `
        + `stopped answering, among them '${mountPoint}/(?:${SAVE_CASES.map((s) => s.service).join('|')})/week-\\d+', `
        + 'so it starts no more until they end\\. Check the drive or network share that holds it, then try again\\.$'));
      assert.ok(refused.took < STALL_LIMIT_MS, `the refusal took ${refused.took} ms`);
    }
    assert.equal(localFileThreads(), STALLED_LIMIT);
    assert.ok(Array.isArray(valueOf(await daemon.call(...drive.listing))));
  });

test('SIGTERM ends the daemon within its deadline while its stalled file calls are still held',
  { skip: share.skip }, async () => {
    assert.ok(share.held() > 0, 'the mount holds no call of the daemon');
    await endsOnSigterm(daemon, STOP_WITHIN_MS, GIVE_UP_MS);
  });
