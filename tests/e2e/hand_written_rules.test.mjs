// Auto-accept rule entries written by hand that the daemon cannot read as
// rules (a typo for "predicate", an entry without an id): the start names
// each (file, entry, why) and applies none; a rule added on the settings
// page is written beside them, and they stay in the file as written, with
// the section's version or without it, and when the start migrated old
// rules into the section.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { RunningDaemon, requiredProgram, temporaryInstall } from './daemon_support.mjs';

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
  ['version 2, already migrated', 1,
    [...HEAD, 'migrated_to_policy_v2: true', 'auto_accept:', '  version: 2', ...ENTRIES]],
  ['no version, old rules migrated at start', 2, [...HEAD, 'auto_accept:', ...ENTRIES, 'auto_accept_rules:',
    '  drive.read_file_contents:', '  - rule: approved_folder', '    value: [F1]']],
];
const daemons = [];

after(async () => {
  for (const daemon of daemons) await daemon.stop().catch(() => {});
});

// Each case: its name, how many rules the page lists after the add, the file.
for (const [name, rulesAfter, lines] of CASES) {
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

    // The page lists only rules: the entries that give none are never applied.
    assert.deepEqual(state.auto_accept.rules.map((rule) => rule.id).filter((id) => id === 'r-typo'), []);
    assert.equal(state.auto_accept.rules.length, rulesAfter);
    const text = fs.readFileSync(install.configPath, 'utf8');
    for (const line of ['id: r-typo', 'scope: i_am_owner', '- drive.download_file', 'predicate: always_allow',
      '- gmail.read_message', ...state.auto_accept.rules.map((rule) => `id: ${rule.id}`)]) {
      assert.ok(text.includes(line), `the file lost "${line}":\n${text}`);
    }
  });
}
