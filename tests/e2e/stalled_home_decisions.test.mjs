// A person's answer to a content read's card with the daemon's own data
// directory on a mount that stops answering, through the whole daemon: HOME
// (and ~/.corvane in it) lives on stalling_fs. Two reads put up their cards
// while the mount still gives them what they read; then the mount holds
// every call that changes something, or every call at all, and the person
// allows one card and denies the other. The decision's own file calls (its
// audit entry among them) give up at the stall limit: the allowed read
// releases what its card showed and the denied one says so, each within
// that limit and a margin, while the approvals page and the status still
// answer. The daemon under test takes a stall limit shorter than its 30
// seconds. Skipped, saying why, where stalling_fs was not built or the
// system allows no FUSE mount.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import {
  answeredValue, releaseStalledHome, requiredProgram, stalledHomeInstall, startStalledHomeDrive, textOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/drive/writes.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
const STALL_LIMIT_MS = 8_000;
// A decided card's answer waits on its audit entry for the stall limit at
// most; the rest is a loaded 2-core machine's margin.
const ANSWER_MS = STALL_LIMIT_MS + 20_000;
// An allowed download waits on up to three file calls there, one after another.
const DOWNLOAD_MS = 3 * STALL_LIMIT_MS + 20_000;
// What waits on no file of the data directory.
const PAGE_MS = 20_000;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 150_000;
const NOTES = FIXTURE.drive.files.find((file) => file.id === 'notes-pending').content.trim();

const SCENARIOS = [
  {
    name: 'the mount holds every call that changes something from before the reads',
    beforeReads: (mount) => mount.stallWrites(),
    carded: async () => {},
  },
  {
    name: 'the mount stops answering altogether once the cards are shown',
    beforeReads: async () => {},
    carded: (mount) => mount.stall(),
  },
];

// The id of the one pending approval besides `known`, once its card is drawn.
async function nextCard(daemon, known) {
  const deadline = Date.now() + 60_000;
  for (;;) {
    const ids = (await daemon.pendingIds()).filter((id) => !known.includes(id));
    assert.ok(ids.length <= 1, `more than one new approval: ${ids}`);
    if (ids.length === 1) {
      const card = await (await daemon.web(`/approvals/${ids[0]}`)).text();
      if (!card.includes('Preparing this request')) return ids[0];
    }
    assert.ok(Date.now() < deadline, 'no second card appeared in time');
    await sleep(50);
  }
}

// A Drive daemon on a home on stalling_fs, started before the suite's
// tests and ended after them: { install, mount, started } (started.daemon).
async function stalledHomeDaemon() {
  const stalledHome = await stalledHomeInstall('corvane-stalled-home-decisions-', {
    env: { CORVANE_TEST_LOCAL_FILE_STALL_LIMIT_MS: String(STALL_LIMIT_MS) },
  });
  const { install, mount } = stalledHome;
  const started = {};
  before(async () => {
    if (mount.skip) return;
    await startStalledHomeDrive(APP, FAKE_SERVER, install, FIXTURE_PATH, started, {
      clientName: 'corvane-stalled-home-decisions',
      reason: 'stalled home decisions',
    });
  });
  after(() => releaseStalledHome(stalledHome, started.daemon, () => started.google?.stop()));
  return { install, mount, started };
}

for (const scenario of SCENARIOS) {
  describe(`with ${scenario.name}`, async () => {
    const { mount, started } = await stalledHomeDaemon();

    test('an allowed card releases what it showed and a denied one says so, in time',
      { skip: mount.skip, timeout: 4 * GIVE_UP_MS }, async () => {
        const { daemon } = started;
        await scenario.beforeReads(mount);
        const allowed = await daemon.held('drive_get_file_content', { file_id: 'notes-pending' });
        const denied = { state: { settled: false } };
        denied.state.result = daemon.call('drive_get_file_content', { file_id: 'doc-refunds' })
          .finally(() => { denied.state.settled = true; });
        denied.id = await nextCard(daemon, [allowed.id]);
        assert.ok(allowed.card.includes('notes.txt') && allowed.card.includes(NOTES),
          'the first card does not show the notes');
        await scenario.carded(mount);
        const heldBefore = mount.held();
        assert.equal(allowed.state.settled, false, 'the read answered before its card was decided');
        assert.equal(denied.state.settled, false, 'the read answered before its card was decided');

        await answeredValue('the allow', daemon.decide(allowed.id, 'accept'), PAGE_MS);
        await answeredValue('the deny', daemon.decide(denied.id, 'deny'), PAGE_MS);
        // Asked while the decisions wait on their audit entries.
        const page = answeredValue('/approvals', daemon.web('/approvals'), PAGE_MS);
        const status = answeredValue('corvane_status', daemon.call('corvane_status', {}), PAGE_MS);
        const released = await answeredValue('the allowed read', allowed.state.result, ANSWER_MS);
        assert.ok(!released.isError, JSON.stringify(released));
        // What the card showed.
        assert.ok(textOf(released).includes(NOTES), textOf(released));
        const refused = await answeredValue('the denied read', denied.state.result, ANSWER_MS);
        assert.equal(refused.isError, true, JSON.stringify(refused));
        assert.equal(textOf(refused), 'Request denied by user');
        assert.equal((await page).status, 200);
        assert.ok(!(await status).isError, JSON.stringify(await status));
        // The decisions' writes reached the mount and were held there.
        assert.ok(mount.held() > heldBefore, 'no decision\'s file call reached the stalled mount');
        assert.deepEqual(await daemon.pendingIds(), []);
      });
  });
}

describe('with the mount stopping altogether once a download\'s card is shown', async () => {
  const { install, mount, started } = await stalledHomeDaemon();

  test('the allowed download answers in time and saves nothing it cannot check',
    { skip: mount.skip, timeout: 4 * GIVE_UP_MS }, async () => {
      const { daemon } = started;
      // Off the stalled mount: only the data directory stops answering.
      const downloads = path.join(install.root, 'downloads');
      fs.mkdirSync(downloads);
      const held = await daemon.held('drive_download_file', { file_id: 'notes-pending', destination_dir: downloads });
      await mount.stall();
      await answeredValue('the allow', daemon.decide(held.id, 'accept'), PAGE_MS);
      // Its audit entry and the save's look at the data directory give up
      // in turn; the answer names the data directory, and none is saved.
      const answer = await answeredValue('the allowed download', held.state.result, DOWNLOAD_MS);
      assert.equal(answer.isError, true, JSON.stringify(answer));
      assert.match(textOf(answer), /^Corvane's data directory '.*' gave nothing for \d+ seconds/);
      assert.deepEqual(fs.readdirSync(downloads), []);
    });
});
