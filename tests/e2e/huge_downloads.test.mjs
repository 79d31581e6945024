// Drive downloads of huge files, through the whole daemon: the real program
// signed in to google_fake_server, whose Drive serves files of 20 GB made up
// range by range. More such downloads than the daemon has MCP workers are
// asked for at once. What each reads before its card is bounded, so every
// card comes up, saying the file is too large to scan and giving the size
// the service gives; corvane_status answers within a few seconds all along,
// the resident size stays bounded, and SIGTERM ends the daemon within ten
// seconds with every call answered, one of them stopped while it saves,
// leaving nothing behind.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  CARDS_WAIT, FakeCompanion, GoogleFake, mcpWorkerThreads, requiredProgram, residentKb, startGoogleDaemon,
  stopAndExpectEveryCallAnswered, temporaryInstall, textOf, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const BASE_FIXTURE = JSON.parse(fs.readFileSync(
  fileURLToPath(new URL('../fixtures/drive/writes.json', import.meta.url)), 'utf8'));

const HUGE_BYTES = 20_000_000_000;
// Generous for a loaded two-core machine.
const ANSWER_WITHIN_MS = 10_000;
const STOP_WITHIN_MS = 10_000;
// What the downloads may add to the idle daemon's resident size: the
// pieces in flight, not the files (a whole one would be 20 GB).
const GROWTH_BOUND_KB = 512 * 1024;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 120_000;
// What a download may spend fetching before its card, whatever the file
// does; Drive runs a third of the workers' calls at once (at least two), so
// the cards come up in rounds of that many, each within this and a margin
// for a loaded machine.
const PIN_TIME_LIMIT_MS = 60_000;
const ROUND_MARGIN_MS = 30_000;

const install = temporaryInstall('corvane-huge-downloads-');
const { root, home, dataRoot } = install;
const fixturePath = path.join(root, 'drive.json');
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
let google;
let daemon;
let downloads;

before(async () => {
  // Enough files that each call has its own, whatever the worker count;
  // the base fixture's Docs, whose bodies lie beside it, are left out.
  const huge = Array.from({ length: 64 }, (_, i) => ({
    id: `huge-${i}`, name: `huge-${i}.bin`, mime_type: 'application/octet-stream', owners: ['ann@example.com'],
    parents: ['folder-docs'], generated_size: HUGE_BYTES,
  }));
  // Two small files whose bodies the tests make stall or end short.
  const cut = ['stalled-body', 'short-body'].map((id) => ({
    id, name: `${id}.bin`, mime_type: 'application/octet-stream', owners: ['ann@example.com'], parents: ['folder-docs'],
    content: 'quarterly figures',
  }));
  const fixture = {
    ...BASE_FIXTURE,
    drive: { ...BASE_FIXTURE.drive, files: [...BASE_FIXTURE.drive.files.filter((f) => !f.document), ...huge, ...cut] },
  };
  fs.writeFileSync(fixturePath, JSON.stringify(fixture));
  google = new GoogleFake(FAKE_SERVER, fixturePath);
  downloads = path.join(home, 'Downloads');
  fs.mkdirSync(downloads, { recursive: true });
  daemon = await startGoogleDaemon(APP, install, { google, companion, fixture }, {
    connectors: ['drive'],
    approvals: { ...CARDS_WAIT, max_pending_per_principal: 50 },
    clientName: 'corvane-huge-downloads',
    reason: 'huge downloads test',
  });
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await google?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

async function statusInTime() {
  const started = Date.now();
  const outcome = await Promise.race([daemon.call('corvane_status', {}), sleep(GIVE_UP_MS, 'no answer', { ref: false })]);
  const took = Date.now() - started;
  assert.notEqual(outcome, 'no answer', 'corvane_status never answered');
  assert.ok(took < ANSWER_WITHIN_MS, `corvane_status took ${took} ms`);
  assert.ok(Array.isArray(valueOf(outcome).connectors));
}

test('a Drive body that stalls after its head gets its card within the bound; one that ends short is said so',
  async () => {
    // The file's metadata passes; its body is cut (a 200 head announcing a
    // megabyte, and a kilobyte of it).
    const cutNext = async (id, mode) => {
      const response = await fetch(`${google.baseUrl}/__stall`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ method: 'GET', path_prefix: `/drive/v3/files/${id}`, mode, times: 1, skip: 1 }),
      });
      assert.equal(response.status, 200, await response.text());
    };
    await cutNext('short-body', 'short_body');
    const short = await daemon.call('drive_download_file', { file_id: 'short-body', destination_dir: downloads });
    assert.equal(short.isError, true, JSON.stringify(short));
    assert.equal(textOf(short), 'Drive stopped sending \'short-body.bin\' after 1,024 bytes, before the end it '
      + 'announced, so there is nothing whole to review. Try the call again later.');

    await cutNext('stalled-body', 'stalled_body');
    const started = Date.now();
    const call = daemon.call('drive_download_file', { file_id: 'stalled-body', destination_dir: downloads });
    const within = PIN_TIME_LIMIT_MS + ROUND_MARGIN_MS;
    let ids = [];
    while ((ids = await daemon.pendingIds()).length === 0) {
      assert.ok(Date.now() - started < within, `no card in ${within} ms`);
      await sleep(100);
    }
    let card;
    while ((card = await (await daemon.web(`/approvals/${ids[0]}`)).text()).includes('Preparing this request')) {
      assert.ok(Date.now() - started < within, 'the card was never shown');
      await sleep(50);
    }
    assert.match(card, /stalled-body\.bin/);
    assert.match(card, /more than a scan reads/);
    await daemon.decide(ids[0], 'deny');
    assert.equal((await call).isError, true);
    assert.deepEqual(fs.readdirSync(downloads), []);
  });

test('more downloads of huge files than workers: bounded before their cards, status answers, the stop ends them',
  async () => {
    const pid = daemon.process.child.pid;
    const idleKb = residentKb(pid);
    const workers = mcpWorkerThreads(pid);
    const calls = workers + 4;
    const rounds = Math.ceil(calls / Math.max(2, Math.floor(workers / 3)));
    const settled = [];
    for (let i = 0; i < calls; i += 1) {
      const call = daemon.call('drive_download_file', { file_id: `huge-${i}`, destination_dir: downloads });
      settled.push(call.then((result) => ({ result }), (error) => ({ error })));
    }

    let peakKb = residentKb(pid);
    const sample = () => { peakKb = Math.max(peakKb, residentKb(pid)); };
    // The fetches before the cards are under way.
    const deadline = Date.now() + GIVE_UP_MS;
    while (!(await google.log()).some((r) => r.path.startsWith('/drive/v3/files/huge-') && r.query.alt === 'media')) {
      assert.ok(Date.now() < deadline, 'no download reached the fake');
      sample();
      await sleep(50);
    }
    await statusInTime();

    // Every card comes up, its file too large to scan at the service's size,
    // round after round, each within the bound of a fetch before a card.
    const cardsDeadline = Date.now() + rounds * (PIN_TIME_LIMIT_MS + ROUND_MARGIN_MS);
    let ids = [];
    while ((ids = await daemon.pendingIds()).length < calls) {
      assert.ok(Date.now() < cardsDeadline, `${ids.length} of ${calls} cards came up in ${rounds} rounds' time`);
      sample();
      await sleep(100);
    }
    await statusInTime();
    for (const id of ids) {
      let card;
      while ((card = await (await daemon.web(`/approvals/${id}`)).text()).includes('Preparing this request')) {
        assert.ok(Date.now() < cardsDeadline, `card ${id} was never shown`);
        await sleep(50);
      }
      assert.match(card, /20,000,000,000 bytes/);
      assert.match(card, /more than a scan reads/);
    }
    sample();
    assert.ok(peakKb - idleKb < GROWTH_BOUND_KB, `the resident size grew by ${(peakKb - idleKb) / 1024} MB`);

    // One card is allowed: its save fetches the file again, and the stop
    // comes while that save streams to disk.
    const logged = (await google.log()).length;
    await daemon.decide(ids[0], 'accept');
    const saveDeadline = Date.now() + GIVE_UP_MS;
    while (!(await google.log()).slice(logged).some((r) => r.path.startsWith('/drive/v3/files/huge-') && r.query.alt === 'media')) {
      assert.ok(Date.now() < saveDeadline, 'the allowed save never fetched its file');
      await sleep(50);
    }

    await stopAndExpectEveryCallAnswered(daemon, settled, { withinMs: STOP_WITHIN_MS, giveUpMs: GIVE_UP_MS });
    // Nothing is left of the save the stop interrupted.
    assert.deepEqual(fs.readdirSync(downloads), []);
  });
