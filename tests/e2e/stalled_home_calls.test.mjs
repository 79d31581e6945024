// Content reads with the daemon's own data directory on a mount that stops
// answering, through the whole daemon: HOME (and ~/.corvane in it) lives on
// stalling_fs, which passes every call through until told to stop answering
// and then holds every call for good. A read reaches the gate, whose own
// file calls on the data directory (the week's audit file it counts earlier
// approvals in, among others) each give up at the stall limit: the card
// comes up in time, nothing is released while it waits, and the person's
// answer reaches the assistant. The daemon under test takes a stall limit
// shorter than its 30 seconds. Skipped, saying why, where stalling_fs was
// not built or the system allows no FUSE mount.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

import {
  answeredValue, releaseStalledHome, requiredProgram, stalledHomeInstall, startStalledHomeDrive, textOf, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/drive/writes.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
const STALL_LIMIT_MS = 8_000;
// The card of a read whose gate gives up on the data directory's files, one
// after the other, on a loaded 2-core machine.
const CARD_MS = 3 * STALL_LIMIT_MS + 30_000;
// A decided card's answer also records its audit entry, refused at once
// while the audit file's earlier write is held.
const ANSWER_MS = STALL_LIMIT_MS + 30_000;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 150_000;
const NOTES = FIXTURE.drive.files.find((file) => file.id === 'notes-pending').content;


const stalledHome = await stalledHomeInstall('corvane-stalled-home-calls-', {
  env: { CORVANE_TEST_LOCAL_FILE_STALL_LIMIT_MS: String(STALL_LIMIT_MS) },
});
const { install, mount } = stalledHome;
const started = {};
let daemon;

before(async () => {
  if (mount.skip) return;
  await startStalledHomeDrive(APP, FAKE_SERVER, install, FIXTURE_PATH, started, {
    clientName: 'corvane-stalled-home-calls',
    reason: 'stalled home calls',
  });
  ({ daemon } = started);
  // Calls through every layer, the token's refresh among them, before the
  // mount stops answering; one after the other, they pass from worker to
  // worker, and each worker keeps the sign-in it read.
  for (let i = 1; i <= 16; i += 1) {
    assert.ok(Array.isArray(valueOf(await daemon.call('drive_list_shared_drives', { max_results: i }))));
  }
  await mount.stall();
});

after(() => releaseStalledHome(stalledHome, started.daemon, () => started.google?.stop()));

// A content read started: once its card came up, {card, state}; once it
// answered without one (a file it needed gave nothing), {refused}.
async function readOnce(fileId) {
  const state = { settled: false };
  state.result = daemon.call('drive_get_file_content', { file_id: fileId }).finally(() => { state.settled = true; });
  const carded = daemon.awaitApproval().then((card) => ({ card }));
  const answered = state.result.then((refused) => ({ refused }));
  // Whichever comes first; the other is left to settle on its own.
  carded.catch(() => {});
  answered.catch(() => {});
  const outcome = await answeredValue(`the read of ${fileId}`, Promise.race([carded, answered]), CARD_MS);
  return { ...outcome, state };
}

// A read answered without a card says, in one sentence, which file of the
// data directory did not answer, and releases nothing.
function assertClearRefusal(refused) {
  assert.equal(refused.isError, true, JSON.stringify(refused));
  assert.match(textOf(refused), new RegExp(`^Corvane's sign-in file '[^']*/credentials/drive_token\\.json' gave `
    + `nothing for ${STALL_LIMIT_MS / 1000} seconds, so the drive or network share holding Corvane's data may have `
    + 'stopped answering; check it, then try again\\.$'));
}

test('with the data directory stalled, a content read answers in time and releases only what the person allows',
  { skip: mount.skip, timeout: 4 * GIVE_UP_MS }, async () => {
    // Each worker reads the sign-in file once, so a read either fails on it
    // at once or reaches the gate and its card.
    const allowed = await readOnce('notes-pending');
    assert.ok(mount.held() > 0, 'nothing reached the stalled mount');
    if (allowed.refused) {
      assertClearRefusal(allowed.refused);
    } else {
      assert.equal(allowed.state.settled, false, 'the read answered before its card was decided');
      await daemon.decide(allowed.card.id, 'accept');
      const released = await answeredValue('the allowed read', allowed.state.result, ANSWER_MS);
      assert.ok(!released.isError, JSON.stringify(released));
      assert.ok(textOf(released).includes(NOTES.trim()), textOf(released));
    }

    const denied = await readOnce('doc-refunds');
    if (denied.refused) {
      assertClearRefusal(denied.refused);
    } else {
      assert.equal(denied.state.settled, false, 'the read answered before its card was decided');
      await daemon.decide(denied.card.id, 'deny');
      const refused = await answeredValue('the denied read', denied.state.result, ANSWER_MS);
      assert.equal(textOf(refused), 'Request denied by user');
    }
    assert.deepEqual(await daemon.pendingIds(), []);
  });
