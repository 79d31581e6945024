// A home whose disk fills up under a running daemon (a small tmpfs the test
// mounts; skipped, saying so, where it cannot mount): every action of the
// settings page that saves something answers an error naming the file and
// why, and nothing of it takes effect: not the rules the gate evaluates
// (corvane_check_policy, corvane_list_policy), not the file, not what the
// page shows. With room again, the next save goes through and clears the
// error. A rule the person confirms (proposed by the assistant, or a card's
// Always allow) is said not saved, never refused; audit entries lost are
// said on corvane_status and the page until the log writes again, and no
// line is left torn; the export says the system's reason.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import {
  GoogleFake, RunningDaemon, fillDisk, mountTmpfs, requiredProgram, signInToGoogle, temporaryInstall, textOf,
  valueOf,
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

// The rule confirmation an Always allow on card `cardId` put up.
async function ruleConfirmation(cardId) {
  const deadline = Date.now() + 60_000;
  for (;;) {
    const ids = (await daemon.pendingIds()).filter((id) => id !== cardId);
    if (ids.length === 1 && (await (await daemon.web(`/approvals/${ids[0]}`)).text()).includes('Confirm Auto-Accept')) {
      return ids[0];
    }
    if (Date.now() > deadline) throw new Error('no rule confirmation appeared in time');
    await sleep(50);
  }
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
  await signInToGoogle(install, google, FIXTURE, ['calendar']);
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
  // The page fetches the workbook; the answer is its state, whose error is
  // the system's reason.
  const exported = await daemon.web('/api/settings/audit_log/download');
  // A full disk, no missing page.
  assert.equal(exported.status, 507);
  assert.match((await exported.json()).error, new RegExp('^Could not export the audit log: Could not write the audit '
    + `spreadsheet ${path.join(install.dataRoot, 'authority', 'logs', 'audit')}/\\d{4}-W\\d{2}\\.xlsx: `
    + 'No space left on device\\.$'));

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
  assert.equal(saved.error, '');
  assert.equal(await checkPolicy('other-cal'), 'auto_accept');
});

// An earlier action's error no longer applies once the person does
// something else, also when that writes nothing.
test('an error stays only until the next action', async (t) => {
  if (!unmount) {
    t.skip('no tmpfs could be mounted here (mounting needs root)');
    return;
  }
  freeDisk = fillDisk(install.home);
  const failed = await action('toggle_calendar_free_busy');
  assert.match(failed.error, /^Could not save /);
  freeDisk();
  freeDisk = null;
  assert.equal((await snapshot()).error, '');
});

// A rule the person confirmed on the card, with no room for it: the
// assistant learns it was confirmed and not saved, never that it was
// refused; the person sees the file and the reason on the pages until a
// save goes through.
test('a rule confirmed on a full disk is not saved, and the person and the assistant are told why', async (t) => {
  if (!unmount) {
    t.skip('no tmpfs could be mounted here (mounting needs root)');
    return;
  }
  // No rule admits the reads below without a card.
  for (const rule of (await snapshot()).auto_accept.rules) await action('remove_policy_rule', { rule_id: rule.id });
  const rulesBefore = valueOf(await daemon.call('corvane_list_policy', {})).rules;
  assert.deepEqual(rulesBefore, []);
  freeDisk = fillDisk(install.home);
  const proposal = daemon.call('corvane_propose_policy_change',
    { operation: 'add', group: 'calendar.calendar', value: ['team-cal'], verbs: ['read'] });
  const { id } = await daemon.awaitApproval();
  await daemon.decide(id, 'confirm');
  const result = await proposal;
  assert.equal(result.isError, true, JSON.stringify(result));
  const failure = `Could not save ${install.configPath}: No space left on device. Nothing was changed.`;
  assert.equal(textOf(result), `The person confirmed this change, but it could not be saved: ${failure} Tell the `
    + 'person; once they have made room, propose the change again.');
  const notice = `The auto-accept rule you confirmed was not saved: ${failure} The assistant was told so; once there `
    + 'is room, it can propose the rule again.';
  assert.ok((await snapshot()).notices.includes(notice), JSON.stringify((await snapshot()).notices));
  const approvals = await (await daemon.web('/approvals')).text();
  assert.ok(approvals.includes(notice.replaceAll("'", '&#39;')), 'the approvals page does not say it');
  assert.equal(await checkPolicy('team-cal'), 'requires_review');
  assert.deepEqual(valueOf(await daemon.call('corvane_list_policy', {})).rules, rulesBefore);

  // The card's Always allow, confirmed: the call the person allowed goes
  // through once, never as refused, and the rule's failure is said.
  const held = await daemon.held('calendar_get_event_details', { calendar_id: 'primary', event_id: 'ev-review' });
  const decided = await daemon.web(`/api/approvals/${held.id}/decide`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: daemon.base },
    body: JSON.stringify({ csrf: daemon.session, result: 'accept_all', choice: 0 }),
  });
  assert.equal(decided.status, 200, await decided.text());
  await daemon.decide(await ruleConfirmation(held.id), 'confirm');
  const read = await held.state.result;
  assert.ok(!read.isError, JSON.stringify(read));
  assert.equal(valueOf(read).description, 'Agenda: the numbers, then the roadmap.');
  const cardNotice = `The auto-accept rule you confirmed was not saved: ${failure} The call it came with was allowed `
    + 'once; the next one like it asks again.';
  assert.ok((await snapshot()).notices.includes(cardNotice), JSON.stringify((await snapshot()).notices));
  assert.ok((valueOf(await daemon.call('corvane_status', {})).warnings ?? []).includes(cardNotice));
  assert.deepEqual(valueOf(await daemon.call('corvane_list_policy', {})).rules, rulesBefore);

  freeDisk();
  freeDisk = null;
  await action('add_policy_rule', { group: 'calendar.calendar', value: 'team-cal', verbs: ['read'] });
  assert.ok(!(await snapshot()).notices.includes(cardNotice));
});

// Calls go on being served while their audit lines cannot be written; the
// person is told from the first lost line until a line is written again,
// and a line the disk cut short is not left in the file.
test('audit lines lost to a full disk are said until the log writes again, and none is left torn', async (t) => {
  if (!unmount) {
    t.skip('no tmpfs could be mounted here (mounting needs root)');
    return;
  }
  const auditDir = path.join(install.dataRoot, 'authority', 'logs', 'audit');
  const lost = new RegExp('^The audit log has not been written since \\S+ \\(Could not append to the audit log '
    + `${auditDir}/\\S+\\.jsonl: No space left on device\\): \\d+ entr(y is|ies are) missing from it`);
  // Each call served meanwhile (the status call too) adds to the count.
  const auditNotices = (notices) => notices.filter((n) => lost.test(n))
    .map((n) => n.replace(/\d+ entr(y is|ies are)/, 'N entries are'));
  freeDisk = fillDisk(install.home);
  // The week file's last block may hold a line or two more before a write fails.
  let warnings = [];
  for (let n = 0; n < 40 && auditNotices(warnings).length === 0; n += 1) {
    assert.equal(await checkPolicy(`cal-${n}`), 'requires_review');
    warnings = valueOf(await daemon.call('corvane_status', {})).warnings ?? [];
  }
  assert.equal(auditNotices(warnings).length, 1, JSON.stringify(warnings));
  assert.deepEqual(auditNotices((await snapshot()).notices), auditNotices(warnings));

  freeDisk();
  freeDisk = null;
  await checkPolicy('after');
  const after = valueOf(await daemon.call('corvane_status', {})).warnings ?? [];
  assert.deepEqual(auditNotices(after), []);
  for (const week of fs.readdirSync(auditDir).filter((f) => f.endsWith('.jsonl'))) {
    const text = fs.readFileSync(path.join(auditDir, week), 'utf8');
    assert.ok(text.endsWith('\n'), `${week} ends in a torn line`);
    for (const line of text.split('\n').filter(Boolean)) assert.doesNotThrow(() => JSON.parse(line), line.slice(0, 200));
  }
});
