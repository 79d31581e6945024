// A home whose disk fills up under a running daemon (a small tmpfs the test
// mounts; skipped, saying so, where it cannot mount): every action of the
// settings page that saves something answers an error naming the file and
// why, and nothing of it takes effect: not the rules the gate evaluates
// (corvane_check_policy, corvane_list_policy), not the file, not what the
// page shows. With room again, the next save goes through and clears the
// error.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  GoogleFake, RunningDaemon, fillDisk, mountTmpfs, requiredProgram, seedGoogleSignIn, temporaryInstall, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const install = temporaryInstall('corvane-full-disk-');
// The Calendar road's fixture with a sign-in already made: a refresh token
// the fake accepts.
const FIXTURE = {
  ...JSON.parse(fs.readFileSync(fileURLToPath(new URL('../fixtures/calendar/road.json', import.meta.url)), 'utf8')),
  email: 'person@example.com',
  refresh_tokens: ['full-disk-refresh-token'],
};
const FIXTURE_PATH = path.join(install.root, 'fixture.json');
fs.writeFileSync(FIXTURE_PATH, JSON.stringify(FIXTURE));
// On the full disk too, as the settings file of a default install is.
install.configPath = path.join(install.home, 'settings.yaml');
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
let unmount = null;
let daemon;
let freeDisk;

async function action(name, args = {}) {
  const response = await daemon.web(`/api/settings/${name}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: daemon.base },
    body: JSON.stringify({ csrf: daemon.session, ...args }),
  });
  assert.equal(response.status, 200, `${name}: ${response.status}`);
  return response.json();
}

// The page's state without changing anything: a value the action ignores.
const snapshot = () => action('set_notifications_detail', { level: 'none of them' });

// The rules the page lists (their use counts aside, which age).
const ruleSentences = (state) => state.auto_accept.rules.map((rule) => [rule.id, rule.sentence]);

const checkPolicy = async (calendarId) => valueOf(await daemon.call('corvane_check_policy', {
  connector: 'calendar', tool: 'calendar_get_event_details', args: { calendar_id: calendarId, event_id: 'e1' },
})).verdict;

before(async () => {
  fs.mkdirSync(install.home, { mode: 0o700 });
  unmount = mountTmpfs(install.home, '', { sizeKb: 32 * 1024 });
  if (!unmount) return;
  await google.start();
  seedGoogleSignIn(install, google, FIXTURE, {
    tokenFile: path.join('credentials', 'calendar_token.json'),
    scopes: ['https://www.googleapis.com/auth/calendar'],
    expiredToken: 'full-disk-access-token-long-expired',
  });
  fs.writeFileSync(install.configPath, [
    'web:', '  port: 0', '  mcp: {enabled: true}', '  settings: {enabled: true}', 'update_check: {enabled: false}',
    'migrated_to_policy_v2: true', '',
  ].join('\n'));
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-full-disk', reason: 'full disk test' });
  await daemon.start();
});

after(async () => {
  await daemon?.stop();
  await google.stop();
  freeDisk?.();
  unmount?.();
  fs.rmSync(install.root, { recursive: true, force: true });
});

test('on a full disk every settings action that saves answers an error and changes nothing in effect', async (t) => {
  if (!unmount) {
    t.skip('no tmpfs could be mounted here (mounting needs root)');
    return;
  }
  // A rule of the page's own, so that removing one is tried too.
  const added = await action('add_policy_rule', { group: 'calendar.calendar', value: 'primary', verbs: ['read'] });
  assert.equal(added.error, '');
  const ruleId = added.auto_accept.rules[0].id;
  assert.equal(await checkPolicy('primary'), 'auto_accept');
  assert.equal(await checkPolicy('other-cal'), 'requires_review');
  const rulesBefore = valueOf(await daemon.call('corvane_list_policy', {})).rules;
  const pageBefore = await snapshot();
  const fileBefore = fs.readFileSync(install.configPath, 'utf8');

  freeDisk = fillDisk(install.home);
  const saveFailure = `Could not save ${install.configPath}: No space left on device. Nothing was changed; free `
    + 'some space or make the file writable, then try again.';
  const cases = [
    ['toggle_pii_detection', {}],
    ['toggle_pii_category', { category_key: 'detect_ip_addresses' }],
    ['set_notifications_detail', { level: 'detailed' }],
    ['toggle_update_check', {}],
    ['toggle_update_check_beta', {}],
    ['add_policy_rule', { group: 'calendar.calendar', value: 'other-cal', verbs: ['read'] }],
    ['remove_policy_rule', { rule_id: ruleId }],
    ['set_default_policy', { group: 'privacy', policy: 'block' }],
    ['set_category_policy', { group: 'privacy', category: 'body', policy: 'block' }],
    ['toggle_calendar_free_busy', {}],
    ['set_log_level', { level: 'DEBUG' }],
    ['disable_connector', { connector: 'calendar' }],
    ['enable_connector', { connector: 'slack' }],
  ].map(([name, args]) => [name, args, saveFailure]);
  // Not the settings file, but saved all the same.
  cases.push(['remind_later_update', {},
    `Could not save ${path.join(install.dataRoot, 'update_check_cache.json')}: No space left on device.`]);
  for (const [name, args, error] of cases) {
    const state = await action(name, args);
    assert.equal(state.error, error, name);
    assert.deepEqual(state.general, pageBefore.general, `${name} changed what the page shows`);
    assert.deepEqual(ruleSentences(state), ruleSentences(pageBefore), name);
    assert.deepEqual(state.privacy, pageBefore.privacy, name);
  }

  // A bundle upload and the audit export write files too.
  const form = new FormData();
  form.append('csrf', daemon.session);
  form.append('file', new Blob([JSON.stringify({ version: 1, slack: { client_id: 'a', client_secret: 'b' } })]),
    'org_config.json');
  const upload = await daemon.web('/api/settings/org_config/upload',
    { method: 'POST', headers: { Origin: daemon.base }, body: form });
  assert.equal(upload.status, 200);
  const uploaded = await upload.json();
  assert.equal(uploaded.error, `Could not install organization config: could not write ${
    path.join(install.dataRoot, 'org', 'org_config.json')}: No space left on device.`);
  const exported = await daemon.web('/api/settings/audit_log/download');
  assert.equal(exported.status, 404);
  assert.match(await exported.text(), new RegExp('^\\{"error": "Could not export the audit log: Could not write the audit '
    + `spreadsheet ${path.join(install.dataRoot, 'authority', 'logs', 'audit')}/\\d{4}-W\\d{2}\\.xlsx: [^."]+\\."\\}$`));

  // Nothing took effect: the file, the rules the gate evaluates, the bundle.
  assert.equal(fs.readFileSync(install.configPath, 'utf8'), fileBefore);
  assert.equal(await checkPolicy('other-cal'), 'requires_review');
  assert.equal(await checkPolicy('primary'), 'auto_accept');
  assert.deepEqual(valueOf(await daemon.call('corvane_list_policy', {})).rules, rulesBefore);
  assert.ok(!fs.readFileSync(path.join(install.dataRoot, 'org', 'org_config.json'), 'utf8').includes('slack'));
  // No temporary file of a failed save is left beside the settings.
  assert.deepEqual(fs.readdirSync(install.home).filter((f) => f.endsWith('.tmp')), []);

  // With room again the next save goes through and the error is gone.
  freeDisk();
  freeDisk = null;
  const saved = await action('add_policy_rule', { group: 'calendar.calendar', value: 'other-cal', verbs: ['read'] });
  // The export's failure stays until the next export; the save's is gone.
  assert.ok(!saved.error.includes('Could not save'), saved.error);
  assert.equal(await checkPolicy('other-cal'), 'auto_accept');
});
