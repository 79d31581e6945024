// Memory and threads of calls waiting on their cards, for
// waiting_call_memory_bench.sh: the real daemon signed in to
// google_fake_server for Drive, driven by the official MCP client. Each
// round starts CARDS drive_upload_file calls at once, each with ARGUMENT_BYTES
// of inline base64 content (or, with SOURCE=local, each naming a local file
// of ARGUMENT_BYTES bytes), waits until every card is up (the calls still
// held by the gate), samples the resident size at its peak and again once it
// has stopped falling while the cards still wait (the allocator gives back
// what the calls' preparation freed), then lets the cards expire unanswered
// and samples it once more when it has stopped falling.
//
// Prints per round: how long until every card was up, the peak resident
// size while the cards wait, the held
// bytes per waiting call (the settled size while they wait minus the idle
// size, over CARDS) and that as a multiple of the argument's size; the resident size after expiry,
// and the thread count idle, while waiting and after expiry.
//
// Usage: node waiting_call_memory.mjs <daemon> <google_fake_server> <rounds> <cards> <argument bytes>
// Environment: SOURCE (inline or local).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  CARDS_WAIT, FakeCompanion, GoogleFake, auditEntries, inlineUploadArguments, residentKb, settledResidentKb,
  startGoogleDaemon, temporaryInstall,
} from '../tests/e2e/daemon_support.mjs';

const [appArg, fakeArg, roundsText = '3', cardsText = '20', bytesText = '700000'] = process.argv.slice(2);
const ROUNDS = Number(roundsText);
const CARDS = Number(cardsText);
const ARGUMENT_BYTES = Number(bytesText);
const LOCAL = process.env.SOURCE === 'local';
const FIXTURE_PATH = fileURLToPath(new URL('../tests/fixtures/drive/writes.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
// Long enough to sample every card while it waits, short enough for rounds.
const PENDING_TTL_SECONDS = 45;
const SAMPLE_MS = 200;
const GIVE_UP_MS = 180_000;

const mb = (kb) => (kb / 1024).toFixed(1);
const threads = (pid) => fs.readdirSync(`/proc/${pid}/task`).length;
// Threads by name, their numbers cut off: "cv-popup x12, mcp-worker x14".
function threadNames(pid) {
  const counts = new Map();
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    let name;
    try {
      name = fs.readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim().replace(/-?\d+$/, '');
    } catch {
      continue;  // ended meanwhile
    }
    counts.set(name, (counts.get(name) ?? 0) + 1);
  }
  return [...counts].sort((a, b) => b[1] - a[1]).map(([name, n]) => `${name} x${n}`).join(', ');
}
// Threads a burst started may idle this long before they end.
const THREAD_LINGER_MS = 12_000;


function uploadArguments(label) {
  if (!LOCAL) return inlineUploadArguments(label, ARGUMENT_BYTES);
  // The same text, as a file of ARGUMENT_BYTES bytes.
  const { content_base64: base64 } = inlineUploadArguments(label, (ARGUMENT_BYTES * 4) / 3);
  const file = path.join(install.home, `${label}.txt`);
  fs.writeFileSync(file, Buffer.from(base64, 'base64').subarray(0, ARGUMENT_BYTES));
  return { local_path: file };
}

const install = temporaryInstall('corvane-waiting-call-memory-');
const google = new GoogleFake(path.resolve(fakeArg), FIXTURE_PATH);
const companion = new FakeCompanion(path.join(install.dataRoot, 'companion.sock'));
let daemon;
try {
  daemon = await startGoogleDaemon(path.resolve(appArg), install, { google, companion, fixture: FIXTURE }, {
    connectors: ['drive'],
    approvals: { ...CARDS_WAIT, pending_ttl_seconds: PENDING_TTL_SECONDS },
    clientName: 'waiting-call-memory',
    reason: 'bench',
  });
  const pid = daemon.process.child.pid;
  const idleKb = await settledResidentKb(pid, { giveUpMs: GIVE_UP_MS });
  const idleThreads = threads(pid);
  console.log(`waiting_call_memory: ${CARDS} uploads of ${ARGUMENT_BYTES} bytes `
    + `${LOCAL ? 'from local files' : 'of inline content'} a round; `
    + `idle ${mb(idleKb)} MB, ${idleThreads} threads`);
  let expired = 0;
  for (let round = 1; round <= ROUNDS; round += 1) {
    const calls = [];
    for (let i = 0; i < CARDS; i += 1) calls.push(daemon.call('drive_upload_file', uploadArguments(`r${round}-c${i}`)));
    let peakKb = 0;
    let peakThreads = 0;
    let peakNames = '';
    const started = Date.now();
    const deadline = started + GIVE_UP_MS;
    let up = 0;
    while ((up = (await daemon.pendingIds()).length) < CARDS) {
      if (Date.now() > deadline) throw new Error(`only ${up} of the cards came up`);
      peakKb = Math.max(peakKb, residentKb(pid));
      await sleep(SAMPLE_MS);
    }
    const upSeconds = ((Date.now() - started) / 1000).toFixed(1);
    // Every card is up and its call held: what they hold now.
    for (let i = 0; i < 5; i += 1) {
      peakKb = Math.max(peakKb, residentKb(pid));
      if (threads(pid) > peakThreads) {
        peakThreads = threads(pid);
        peakNames = threadNames(pid);
      }
      await sleep(SAMPLE_MS);
    }
    const waitingKb = await settledResidentKb(pid, { giveUpMs: GIVE_UP_MS });
    const stillWaiting = (await daemon.pendingIds()).length;
    if (stillWaiting < CARDS) throw new Error(`only ${stillWaiting} cards still waited once the size settled`);
    await Promise.all(calls);
    expired += CARDS;
    while (auditEntries(install).filter((e) => e.decision === 'expired').length < expired) {
      if (Date.now() > deadline) throw new Error('the expiries were not all recorded');
      await sleep(SAMPLE_MS);
    }
    const afterKb = await settledResidentKb(pid, { giveUpMs: GIVE_UP_MS });
    const waitingNames = peakNames;
    await sleep(THREAD_LINGER_MS);
    const heldBytes = ((waitingKb - idleKb) * 1024) / CARDS;
    console.log(`round ${round}: every card up in ${upSeconds} s; peak ${mb(peakKb)} MB, `
      + `settled while waiting ${mb(waitingKb)} MB, `
      + `held per waiting call ${(heldBytes / 1e6).toFixed(2)} MB `
      + `(${(heldBytes / ARGUMENT_BYTES).toFixed(1)}x the argument); after expiry ${mb(afterKb)} MB `
      + `(+${mb(afterKb - idleKb)} over idle); threads idle ${idleThreads}, waiting ${peakThreads}, `
      + `after ${threads(pid)}`);
    console.log(`  threads while waiting: ${waitingNames}; after: ${threadNames(pid)}`);
  }
} finally {
  await daemon?.stop();
  await companion.stop();
  await google.stop();
  fs.rmSync(install.root, { recursive: true, force: true });
}
