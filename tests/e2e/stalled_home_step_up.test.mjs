// Step-up on a data directory that stops answering, through the whole
// daemon: HOME lives on stalling_fs (as in stalled_home.test.mjs), step-up
// is on and a passkey is on file. Once the mount stalls, the approval list,
// the security page and a pending write's decide each answer within the
// file stall limit (shortened here) and a margin: the passkey files are
// read off the event loop and given up on at the limit. The decide answers
// 503 saying nothing was decided, and the write stays undecided: a check
// that could not read the passkeys never lets a decision through. SIGTERM
// then ends the process. Skipped, saying why, where stalling_fs was not
// built or the system allows no FUSE mount.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  GoogleFake, RunningDaemon, answeredValue, endsOnSigterm, releaseStalledHome, requiredProgram, signInToGoogle,
  stalledHomeInstall,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/drive/writes.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
// Short, so that the test takes seconds; every answer below waits on it at
// most once.
const STALL_LIMIT_MS = 5_000;
// The limit and a margin a loaded 2-core machine keeps: a page held by a
// file call for good, or by two limits in turn, fails this.
const ANSWER_MS = 25_000;
const STOP_WITHIN_MS = 20_000;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 150_000;
const NOTHING_DECIDED = /^Corvane's passkey files in its data folder did not answer in time .*, so nothing was decided\.$/;


const stalledHome = await stalledHomeInstall('corvane-stalled-step-up-', {
  env: { CORVANE_TEST_LOCAL_FILE_STALL_LIMIT_MS: String(STALL_LIMIT_MS) },
});
const { install, mount } = stalledHome;
let google;
let daemon;
let held;

// A passkey on file as an enrolment leaves it. Its key is never used: no
// assertion is made, only the files are read.
function seedPasskey() {
  const authority = path.join(install.dataRoot, 'authority');
  fs.mkdirSync(authority, { recursive: true, mode: 0o700 });
  const credential = {
    credential_id: crypto.randomBytes(16).toString('base64url'),
    public_key: crypto.randomBytes(77).toString('base64url'),
    sign_count: 0,
    device_type: 'single_device',
    backed_up: false,
    label: 'Test passkey',
    created_at: Date.now() / 1000,
  };
  fs.writeFileSync(path.join(authority, 'webauthn_credentials.json'), JSON.stringify({ credentials: [credential] }),
    { mode: 0o600 });
}

function decide(id) {
  return daemon.web(`/api/approvals/${id}/decide`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: daemon.base },
    body: JSON.stringify({ csrf: daemon.session, result: 'accept' }),
  });
}

before(async () => {
  if (mount.skip) return;
  google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
  await signInToGoogle(install, google, FIXTURE, ['drive']);
  seedPasskey();
  fs.writeFileSync(install.configPath, `${[
    'web:',
    '  port: 0',
    '  mcp: {enabled: true}',
    'step_up: {enabled: true, require_passkey: false}',
    'update_check: {enabled: false}',
    'connectors:',
    '  drive: {enabled: true}',
    'migrated_to_policy_v2: true',
  ].join('\n')}\n`);
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-stalled-step-up', reason: 'stalled step-up test' });
  await daemon.start();
  held = await daemon.held('drive_write_doc_content', { file_id: 'doc-refunds', markdown: 'Held by step-up.' });
  // While the mount answers, approving the write asks for the passkey on file.
  const asked = await decide(held.id);
  const body = await asked.json();
  assert.equal(asked.status, 428, JSON.stringify(body));
  assert.equal(body.error, 'step_up_required');
  assert.ok(body.webauthn_options?.challenge, JSON.stringify(body));
  await mount.stall();
});

after(() => releaseStalledHome(stalledHome, daemon,
  // Ends the held call's request, which would keep this process waiting.
  () => daemon?.client?.close().catch(() => {}),
  () => google?.stop()));

// `promise`'s value once it answered within ANSWER_MS.
function answeredInTime(what, promise) {
  return answeredValue(what, promise, ANSWER_MS, GIVE_UP_MS);
}

test('with the data directory stalled, the pages and a guarded decide answer in time and nothing is approved',
  { skip: mount.skip, timeout: 4 * GIVE_UP_MS }, async () => {
    const approvals = answeredInTime('/approvals', daemon.web('/approvals')).then((response) => {
      assert.equal(response.status, 200);
    });
    const security = answeredInTime('/security', daemon.web('/security')).then(async (response) => {
      const html = await response.text();
      assert.ok(response.status === 503 && html.includes('Corvane could not read its passkeys in time'),
        `/security answered ${response.status}: ${html.slice(0, 300)}`);
    });
    const decided = answeredInTime('the decide', decide(held.id)).then(async (response) => {
      const body = await response.json();
      assert.equal(response.status, 503, JSON.stringify(body));
      assert.equal(body.error, 'passkey_files_not_answering');
      assert.match(body.message, NOTHING_DECIDED);
    });
    await Promise.all([approvals, security, decided]);
    assert.ok(mount.held() > 0, 'nothing reached the stalled mount');
    // Not approved: the write still waits at its card.
    assert.equal(held.state.settled, false, 'the held write came back');
    assert.deepEqual(await answeredInTime('the pending list', daemon.pendingIds()), [held.id]);
  });

test('SIGTERM ends the daemon while its passkey files do not answer', { skip: mount.skip }, async () => {
  await endsOnSigterm(daemon, STOP_WITHIN_MS, GIVE_UP_MS);
  // Its threads the mount holds keep the process and its connections until
  // the mount is released: the held call is not awaited here.
  held.state.result.catch(() => {});
});
