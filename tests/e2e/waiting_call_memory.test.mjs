// What calls waiting on their cards hold, through the whole daemon: the real
// program (with its own allocator) signed in to google_fake_server for
// Drive, driven by the official MCP client. Twenty Drive uploads, each
// carrying 700,000 bytes of inline content, wait on their cards; once the
// resident size has settled, the daemon holds no more than a few times the
// arguments' size over its idle size: each call its content once, and a
// card of a window of its text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  CARDS_WAIT, FakeCompanion, GoogleFake, inlineUploadArguments, requiredProgram, settledResidentKb,
  startGoogleDaemon, temporaryInstall,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/drive/writes.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));

const CARDS = 20;
const ARGUMENT_BYTES = 700_000;
// What a waiting call may hold, as a multiple of its argument: the argument
// itself, its card, and the threads it waits on (about twice, measured).
// With what those threads freed left in their caches, some 3.2 times; with
// the scanned text kept, all of it on the card and memory in huge pages,
// thirteen.
const HELD_PER_ARGUMENT = 3;
// Long enough for the resident size to settle while every card waits.
const PENDING_TTL_SECONDS = 90;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 120_000;

const install = temporaryInstall('corvane-waiting-call-memory-');
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
const companion = new FakeCompanion(path.join(install.dataRoot, 'companion.sock'));
let daemon;

before(async () => {
  daemon = await startGoogleDaemon(APP, install, { google, companion, fixture: FIXTURE }, {
    connectors: ['drive'],
    approvals: { ...CARDS_WAIT, pending_ttl_seconds: PENDING_TTL_SECONDS },
    clientName: 'corvane-waiting-call-memory',
    reason: 'memory test',
  });
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await google.stop();
  fs.rmSync(install.root, { recursive: true, force: true });
});

// Every card up with its page built: each call has read and scanned its content.
async function everyCardShown() {
  const deadline = Date.now() + GIVE_UP_MS;
  for (;;) {
    const ids = await daemon.pendingIds();
    if (ids.length === CARDS) {
      const pages = await Promise.all(ids.map(async (id) => (await daemon.web(`/approvals/${id}`)).text()));
      if (pages.every((page) => !page.includes('Preparing this request'))) return;
    }
    assert.ok(Date.now() < deadline, `${ids.length} of ${CARDS} cards came up`);
    await sleep(250);
  }
}

test('calls waiting on their cards hold a few times their arguments', async () => {
  const pid = daemon.process.child.pid;
  const idleKb = await settledResidentKb(pid, { giveUpMs: GIVE_UP_MS });
  const calls = [];
  for (let i = 0; i < CARDS; i += 1) {
    // Ended by the stop below, unanswered.
    calls.push(daemon.call('drive_upload_file', inlineUploadArguments(`waiting-card-${i}`, ARGUMENT_BYTES))
      .catch((error) => error));
  }
  await everyCardShown();
  const waitingKb = await settledResidentKb(pid, { giveUpMs: GIVE_UP_MS });
  assert.equal((await daemon.pendingIds()).length, CARDS, 'a card expired before the size settled');
  const heldPerCall = ((waitingKb - idleKb) * 1024) / CARDS;
  console.log(`# idle ${(idleKb / 1024).toFixed(1)} MB, waiting ${(waitingKb / 1024).toFixed(1)} MB: `
    + `${(heldPerCall / 1e6).toFixed(2)} MB a call, ${(heldPerCall / ARGUMENT_BYTES).toFixed(1)}x its argument`);
  assert.ok(heldPerCall <= HELD_PER_ARGUMENT * ARGUMENT_BYTES,
    `each waiting call holds ${heldPerCall} bytes for an argument of ${ARGUMENT_BYTES}`);
  await daemon.stop();
  await Promise.all(calls);
});
