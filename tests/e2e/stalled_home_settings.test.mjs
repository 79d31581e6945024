// The settings page's actions with the data directory, and the settings
// file in it, on a mount that stops answering (stalling_fs), through the
// whole daemon. The settings thread is one thread: an action whose read
// the mount holds gives it back at the file stall limit and says which file
// did not answer and that nothing was changed, and the actions after it
// answer too, instead of queueing behind the held read for good. Skipped,
// saying why, where stalling_fs was not built or the system allows no FUSE
// mount.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  RunningDaemon, answeredValue, releaseStalledHome, requiredProgram, stalledHomeInstall,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
// Short, so the test takes seconds; the daemon's own is 30 seconds.
const STALL_LIMIT_MS = 3_000;
// An action held by the stall limit, on a loaded 2-core machine.
const ACTION_MS = 25_000;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 120_000;

const SETTINGS = `${[
  'web:',
  '  port: 0',
  '  mcp: {enabled: true}',
  '  settings: {enabled: true}',
  'step_up: {enabled: false}',
  'update_check: {enabled: false}',
  'migrated_to_policy_v2: true',
].join('\n')}\n`;

const stalledHome = await stalledHomeInstall('corvane-stalled-settings-', {
  env: { CORVANE_TEST_LOCAL_FILE_STALL_LIMIT_MS: String(STALL_LIMIT_MS) },
  configInHome: true,
});
const { install, mount } = stalledHome;
let daemon;

before(async () => {
  if (mount.skip) return;
  fs.writeFileSync(install.configPath, SETTINGS);
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-stalled-settings', reason: 'stalled settings test' });
  await daemon.start();
  // The page and an action work while the mount answers.
  assert.equal((await daemon.web('/settings')).status, 200);
  const state = await action('toggle_update_check');
  assert.equal(state.error, '');
  assert.equal(state.general.update_check_enabled, true);
  await mount.stall();
});

after(() => releaseStalledHome(stalledHome, daemon));

function action(name, args = {}) {
  return daemon.web(`/api/settings/${name}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: daemon.base },
    body: JSON.stringify({ csrf: daemon.session, ...args }),
  }).then(async (response) => {
    assert.equal(response.status, 200, `${name}: ${response.status}`);
    return response.json();
  });
}

// What `promise` answered within `withinMs`.
function answeredInTime(what, promise, withinMs) {
  return answeredValue(what, promise, withinMs, GIVE_UP_MS);
}

const CONFIG = install.configPath.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// The settings file beside the mount, read without going through it.
const BACKING_CONFIG = path.join(stalledHome.backing, 'settings.yaml');
const REFUSAL = new RegExp(`^Could not read ${CONFIG}: `
  + 'it (did not answer within 3 seconds|still does not answer) .*, so nothing was changed; try again once it answers\\.$');

test('with the settings file stalled, a toggle says it was not changed, and the actions after it answer too',
  { skip: mount.skip, timeout: 4 * GIVE_UP_MS }, async () => {
    const first = await answeredInTime('the toggle on a stalled home', action('toggle_update_check'), ACTION_MS);
    assert.match(first.error, REFUSAL);
    assert.ok(mount.held() > 0, 'nothing reached the stalled mount');
    // The settings thread is free again: the next actions answer, refused
    // at once while the read is held rather than each waiting on it anew.
    const second = await answeredInTime('a second action', action('set_notifications_detail', { level: 'detailed' }),
      ACTION_MS);
    assert.match(second.error, REFUSAL);
    const third = await answeredInTime('a third action', action('toggle_update_check'), ACTION_MS);
    assert.match(third.error, REFUSAL);
    // The page says it could not read them rather than drawing defaults.
    const page = await answeredInTime('/settings', daemon.web('/settings'), ACTION_MS);
    const html = await page.text();
    assert.equal(page.status, 503, html.slice(0, 300));
    assert.ok(html.includes('could not read its settings'), html.slice(0, 300));
    assert.ok(html.includes(`Could not read ${install.configPath}`), html.slice(0, 2000));
    // Nothing was written: the file as the first toggle left it, read
    // beside the mount.
    assert.equal(fs.readFileSync(BACKING_CONFIG, 'utf8').includes('detailed'), false);
  });

// What `read` gives once `done` holds for it, read again until then.
async function eventually(what, read, done) {
  const deadline = Date.now() + GIVE_UP_MS;
  for (;;) {
    const value = await read();
    if (done(value)) return value;
    assert.ok(Date.now() < deadline, `${what} never came`);
    await sleep(50);
  }
}

test('a save the disk holds is not said to be saved, and once the disk answers it does not replace the file',
  { skip: mount.skip, timeout: 4 * GIVE_UP_MS }, async () => {
    await mount.answer();
    // Once the read held before has ended, actions work again.
    const working = await eventually('a working action', () => action('set_notifications_detail', { level: 'standard' }),
      (state) => state.error === '');
    assert.equal(working.general.update_check_enabled, true);
    const before = fs.readFileSync(BACKING_CONFIG, 'utf8');

    await mount.stallWrites();
    const held = await answeredInTime('a toggle whose save is held', action('toggle_update_check'), ACTION_MS);
    assert.match(held.error, new RegExp(`^Could not save ${CONFIG}: it did not answer within 3 seconds .*, so the `
      + 'change is not in effect; should it answer later, the file may yet receive it, and this page will say so\\.$'));
    const next = await answeredInTime('the action after it', action('toggle_update_check'), ACTION_MS);
    assert.match(next.error, REFUSAL);
    assert.equal(fs.readFileSync(BACKING_CONFIG, 'utf8'), before);

    // The disk answers: the held save goes on up to its rename, and there
    // finds its caller gone. The page reads the settings again once the
    // held call ended, and the file is as it was, nothing left beside it.
    await mount.answer();
    const page = await eventually('the settings page once the held save ended', () => daemon.web('/settings'),
      (response) => response.status === 200);
    const html = await page.text();
    assert.ok(!html.includes('now holds a change Corvane had given up saving'), html.slice(0, 300));
    assert.ok(html.includes('"update_check_enabled":true'), html.slice(0, 300));
    assert.equal(fs.readFileSync(BACKING_CONFIG, 'utf8'), before);
    assert.deepEqual(fs.readdirSync(stalledHome.backing).filter((name) => name.endsWith('.tmp')), []);
  });
