// The daemon's memory after bursts of large cards, through the whole daemon:
// the real program (with its own allocator) signed in to google_fake_server
// for Drive and Gmail, driven by the official MCP client. Four rounds of
// twenty Drive uploads, each carrying some 700 KB of inline content, wait on
// their cards until the cards expire unanswered; then hundreds of Gmail
// reads naming a 900 KB message id are refused before any request. A card
// that has ended keeps none of its call's content, and freed memory goes
// back to the system, so the resident size after each later round comes
// back within a fixed bound of the first round's.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  CARDS_WAIT, FakeCompanion, GoogleFake, auditEntries, inlineUploadArguments, requiredProgram, residentKb,
  settledResidentKb, startGoogleDaemon, temporaryInstall, textOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/drive/writes.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));

const ROUNDS = 4;
const CARDS_PER_ROUND = 20;
const ARGUMENT_BYTES = 700_000;
const REFUSED_READS = 300;
const REFUSED_AT_ONCE = 20;
const ID_BYTES = 900_000;
// Short, so that the rounds end soon; the calls still wait on their cards.
const PENDING_TTL_SECONDS = 3;
// What the resident size may stay above the first round's once the later
// rounds' memory is given back: the allocator's caches, not the calls'
// content (some 14 MB of arguments a round, which costs hundreds of MB
// while the cards wait).
const GROWTH_BOUND_KB = 64 * 1024;
// What the first round may leave behind, over the idle daemon's size: the
// allocator's bookkeeping and what threads still running keep (some 10 MB).
// Cards that kept their content left some 730 MB; memory kept in huge pages,
// some 150 MB.
const FIRST_ROUND_BOUND_KB = 32 * 1024;
const SAMPLE_MS = 250;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 120_000;
const EXPIRED_ANSWER = 'Request denied by user';

const install = temporaryInstall('corvane-card-memory-');
const { root, dataRoot } = install;
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
let daemon;

before(async () => {
  daemon = await startGoogleDaemon(APP, install, { google, companion, fixture: FIXTURE }, {
    connectors: ['drive', 'gmail'],
    approvals: { ...CARDS_WAIT, pending_ttl_seconds: PENDING_TTL_SECONDS },
    clientName: 'corvane-card-memory',
    reason: 'card memory test',
  });
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await google.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

const mb = (kb) => (kb / 1024).toFixed(1);

// The resident size once it is at most `boundKb`; fails when it stays above.
async function fallenToKb(pid, boundKb, what) {
  const deadline = Date.now() + GIVE_UP_MS;
  let now;
  while ((now = residentKb(pid)) > boundKb) {
    assert.ok(Date.now() < deadline, `${what}: ${mb(now)} MB, more than ${mb(boundKb)} MB`);
    await sleep(SAMPLE_MS);
  }
  return now;
}

function expiredUploads() {
  return auditEntries(install).filter((e) => e.tool === 'drive_upload_file' && e.decision === 'expired').length;
}

// Twenty uploads at once, each waiting on its card until the card expires.
async function roundOfExpiringCards(round) {
  const calls = [];
  for (let i = 0; i < CARDS_PER_ROUND; i += 1) {
    calls.push(daemon.call('drive_upload_file', inlineUploadArguments(`round-${round}-card-${i}`, ARGUMENT_BYTES)));
  }
  for (const result of await Promise.all(calls)) {
    assert.equal(result.isError, true, JSON.stringify(result).slice(0, 400));
    assert.equal(textOf(result), EXPIRED_ANSWER);
  }
  // Audited as expired by the timer once it released the call.
  const deadline = Date.now() + GIVE_UP_MS;
  while (expiredUploads() < round * CARDS_PER_ROUND) {
    assert.ok(Date.now() < deadline, `${expiredUploads()} of ${round * CARDS_PER_ROUND} expiries recorded`);
    await sleep(50);
  }
  assert.deepEqual(await daemon.pendingIds(), []);
}

// Hundreds of reads naming a 900 KB id, twenty at a time: each refused before
// any request, naming the argument.
async function refusedHugeIds() {
  const before = (await google.log()).length;
  const id = 'm'.repeat(ID_BYTES);
  for (let done = 0; done < REFUSED_READS; done += REFUSED_AT_ONCE) {
    const batch = [];
    for (let i = 0; i < REFUSED_AT_ONCE; i += 1) batch.push(daemon.call('gmail_get_message', { message_id: id }));
    for (const result of await Promise.all(batch)) {
      assert.equal(result.isError, true, JSON.stringify(result).slice(0, 400));
      assert.equal(textOf(result), `Argument 'message_id' of tool 'gmail_get_message' holds ${ID_BYTES} bytes, `
        + 'more than an id ever holds (1024).');
    }
  }
  assert.deepEqual((await google.log()).slice(before).filter((r) => r.path !== '/token'), []);
}

test('after rounds of large cards that expire, and of refused huge ids, memory comes back near the first round',
  async () => {
    const pid = daemon.process.child.pid;
    const started = Date.now();
    const seconds = () => ((Date.now() - started) / 1000).toFixed(0);
    const idleKb = await settledResidentKb(pid);
    await roundOfExpiringCards(1);
    // Fallen under the first bound first: the allocator may wait a moment
    // before it starts giving pages back.
    await fallenToKb(pid, idleKb + FIRST_ROUND_BOUND_KB, `after round 1 (idle ${mb(idleKb)} MB)`);
    const firstKb = await settledResidentKb(pid);
    const log = [`idle ${mb(idleKb)}`, `round 1 settled ${mb(firstKb)} at ${seconds()} s`];
    const boundKb = firstKb + GROWTH_BOUND_KB;
    for (let round = 2; round <= ROUNDS; round += 1) {
      await roundOfExpiringCards(round);
      log.push(`round ${round} ${mb(await fallenToKb(pid, boundKb, `after round ${round}`))} at ${seconds()} s`);
    }
    await refusedHugeIds();
    log.push(`${REFUSED_READS} refused reads ${mb(await fallenToKb(pid, boundKb, `after ${REFUSED_READS} refused reads`))} `
      + `at ${seconds()} s`);
    console.log(`# resident MB (later rounds once under ${mb(boundKb)}): ${log.join('; ')}`);
  });
