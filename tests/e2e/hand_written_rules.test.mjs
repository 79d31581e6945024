// Auto-accept rule entries written by hand that the daemon cannot read as
// rules (a typo for "predicate", an entry without an id): the start names
// each (file, entry, why) and applies none; a rule added on the settings
// page is written beside them, and they stay in the file as written, with
// the section's version or without it, and when the start migrated old
// rules into the section.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { RunningDaemon, requiredProgram, temporaryInstall, valueOf } from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');

const HEAD = [
  'web:',
  '  port: 0',
  '  mcp: {enabled: true}',
  '  settings: {enabled: true}',
  'step_up: {enabled: false}',
  'update_check: {enabled: false}',
];
const ENTRIES = [
  '  rules:',
  '  - id: r-typo',
  '    scope: i_am_owner',
  '    operations: [drive.download_file]',
  '  - predicate: always_allow',
  '    operations: [gmail.read_message]',
];
const CASES = [
  ['version 2, already migrated', [...HEAD, 'migrated_to_policy_v2: true', 'auto_accept:', '  version: 2', ...ENTRIES]],
  ['no version, old rules migrated at start', [...HEAD, 'auto_accept:', ...ENTRIES, 'auto_accept_rules:',
    '  drive.read_file_contents:', '  - rule: approved_folder', '    value: [F1]']],
];
const daemons = [];

after(async () => {
  for (const daemon of daemons) await daemon.stop().catch(() => {});
});

for (const [name, lines] of CASES) {
  test(`entries that give no rule are named and kept by a rule added on the page (${name})`, async () => {
    const install = temporaryInstall('corvane-hand-rules-');
    fs.writeFileSync(install.configPath, `${lines.join('\n')}\n`);
    const daemon = new RunningDaemon(APP, install, { clientName: 'hand-rules', reason: 'Testing hand-written rules' });
    daemons.push(daemon);
    await daemon.start();

    const output = daemon.process.output;
    assert.match(output, new RegExp(`Auto-accept rule entry \\d in ${install.configPath} is not applied: it has no `
      + 'predicate \\(\\{"id":"r-typo","scope":"i_am_owner"'), output);
    assert.match(output, new RegExp(`Auto-accept rule entry \\d in ${install.configPath} is not applied: it has no id `
      + '\\(\\{"predicate":"always_allow"'), output);
    // Never applied: the entry without an id would allow every message read.
    const verdict = valueOf(await daemon.call('corvane_check_policy', {
      connector: 'gmail', tool: 'gmail_get_message', args: { message_id: 'm1' },
    })).verdict;
    assert.equal(verdict, 'requires_review');

    const response = await daemon.web('/api/settings/add_policy_rule', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Origin: daemon.base },
      body: JSON.stringify({
        csrf: daemon.session, group: 'calendar.calendar', value: 'primary', verbs: ['read'],
      }),
    });
    assert.equal(response.status, 200);
    const state = await response.json();
    assert.equal(state.error, '');

    assert.equal(state.auto_accept.rules.length, 1);
    const text = fs.readFileSync(install.configPath, 'utf8');
    for (const line of ['id: r-typo', 'scope: i_am_owner', '- drive.download_file', 'predicate: always_allow',
      '- gmail.read_message', `id: ${state.auto_accept.rules[0].id}`]) {
      assert.ok(text.includes(line), `the file lost "${line}":\n${text}`);
    }
    // Still no rule: the entry without an id allows nothing after the save either.
    assert.equal(valueOf(await daemon.call('corvane_check_policy', {
      connector: 'gmail', tool: 'gmail_get_message', args: { message_id: 'm1' },
    })).verdict, 'requires_review');
  });
}
