// Contacts through the whole daemon: the real program, signed in with
// `--contacts-oauth` to a loopback Google (google_fake_server: OAuth and
// People v1 on one port) through an unsigned local organisation bundle,
// driven by the official MCP client. Approvals are decided over HTTP with a
// session from `--print-sign-in-link`, as the approval page's script would
// post them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  autoAcceptRules, FakeCompanion, GoogleFake, RunningDaemon, requiredProgram, runProgram, temporaryInstall,
  textOf, valueOf, cardRows, writeGoogleBundle,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');

const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/contacts/road.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
const CONTACTS_TOOLS = [
  'contacts_list', 'contacts_search', 'contacts_get', 'contacts_update', 'contacts_create', 'contacts_add_label',
  'contacts_remove_label',
];
const BLOCKED = '[BLOCKED BY PRIVACY FILTER]';
const ARROW = '\u2192';

// Contacts only, with its notes under `notesPolicy`, and a rule that allows
// an update touching no address or number.
function settingsText({ holdSeconds, notesPolicy }) {
  return `${[
    'web:',
    '  port: 0',
    '  mcp: {enabled: true}',
    `  approvals: {hold_window_seconds: ${holdSeconds}, adaptive_hold: false}`,
    'step_up: {enabled: false}',
    'connectors:',
    '  gmail: {enabled: false}',
    '  contacts: {enabled: true}',
    'contacts_privacy:',
    '  default_policy: allow',
    `  categories: {notes: ${notesPolicy}}`,
    ...autoAcceptRules([{
      predicate: 'always_allow',
      operations: ['contacts.edit'],
      conditions: '[[no_contact_info_change, true]]',
    }]),
  ].join('\n')}\n`;
}

const install = temporaryInstall('corvane-contacts-road-');
const { root, home, dataRoot, configPath } = install;
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'), {
  browse: async (url) => (await fetch(url)).status,
});
const tokenPath = path.join(dataRoot, 'credentials', 'contacts_token.json');

function auditEntries() {
  const dir = path.join(dataRoot, 'authority', 'logs', 'audit');
  return fs.readdirSync(dir).filter((f) => /^\d{4}-W\d{2}\.jsonl$/.test(f)).sort()
    .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter((l) => l !== ''))
    .map((line) => JSON.parse(line));
}



async function people() {
  const response = await fetch(`${google.baseUrl}/__people`);
  assert.equal(response.status, 200);
  return (await response.json()).people;
}

async function stored(resourceName) {
  return (await people()).find((p) => p.resourceName === resourceName);
}

let daemon;

async function startDaemon({ holdSeconds = 120, notesPolicy }) {
  await daemon?.stop();
  fs.writeFileSync(configPath, settingsText({ holdSeconds, notesPolicy }));
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-contacts-road', reason: 'contacts road test' });
  await daemon.start();
}

// Allows the call's card and returns its rows and the call's value.
async function allowed(tool, args) {
  const { id, card, state } = await daemon.held(tool, args);
  await daemon.decide(id, 'accept');
  return { card, rows: cardRows(card), value: valueOf(await state.result) };
}

before(async () => {
  await google.start();
  writeGoogleBundle(install, google, FIXTURE);
  fs.writeFileSync(configPath, settingsText({ holdSeconds: 120, notesPolicy: 'redact' }));
  await companion.start();
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await google.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('Contacts through the whole daemon', () => {
  test('--contacts-oauth signs in through the browser and stores an owner-only token', async () => {
    const signIn = await runProgram(APP, ['--config', configPath, '--contacts-oauth'], install);
    assert.equal(signIn.code, 0, signIn.stderr);
    assert.equal(signIn.stdout, 'Contacts OAuth complete. Authorized as: contacts-api (found 3 contact(s))\n');
    const consent = new URL(companion.requests[0].slice('OPEN '.length));
    assert.equal(consent.searchParams.get('scope'), 'https://www.googleapis.com/auth/contacts');
    assert.deepEqual(await Promise.all(companion.browsing), [200]);
    assert.equal(fs.statSync(tokenPath).mode & 0o777, 0o600);
    await startDaemon({ notesPolicy: 'redact' });
  });

  test('the client lists the seven Contacts tools in order', async () => {
    const { tools } = await daemon.client.listTools();
    assert.deepEqual(tools.filter((t) => t.name.startsWith('contacts_')).map((t) => t.name), CONTACTS_TOOLS);
  });

  test('with notes at redact, a listing states only how many characters were withheld', async () => {
    const listed = valueOf(await daemon.call('contacts_list', {}));
    const ada = listed.find((c) => c.resource_name === 'people/c-ada');
    assert.equal(ada.notes, '[REDACTED BY PRIVACY FILTER \u2014 25 characters withheld]');
    assert.equal(listed.find((c) => c.resource_name === 'people/c-charles').notes, '');
    assert.deepEqual(await daemon.pendingIds(), []);
  });

  test('with notes at block, only contacts with notes carry the marker; a search is audited', async () => {
    await startDaemon({ notesPolicy: 'block' });
    const listed = valueOf(await daemon.call('contacts_list', { source: 'personal' }));
    assert.deepEqual(listed.map((c) => [c.resource_name, c.notes]),
      [['people/c-ada', BLOCKED], ['people/c-charles', '']]);
    assert.equal(listed[0].organization, 'Analytical Engines');

    const found = valueOf(await daemon.call('contacts_search', { query: 'ada' }));
    assert.deepEqual(found.map((c) => c.resource_name), ['people/c-ada']);
    const entry = auditEntries().filter((e) => e.tool === 'contacts_search').at(-1);
    assert.equal(entry.summary, "Search: 'ada' (source=both)");
    assert.equal(entry.decision, 'auto_accepted');
    // The People service is asked for uncompressed answers; the log keeps
    // no headers, so the unit tests check that, and here the reads reached it.
    assert.ok((await google.log()).some((r) => r.path === '/v1/people:searchContacts'));
  });

  test('emails that are not JSON leave the addresses alone and still need a person', async () => {
    const { rows, value } = await allowed('contacts_update',
      { resource_name: 'people/c-ada', emails: 'not json', job_title: 'Countess' });
    assert.deepEqual(rows.slice(0, 4), [
      ['Name', 'Ada Lovelace'], ['Emails', 'ada@example.com, ada@home.example'], ['Phones', '+44 20 7946 0001'],
      ['Job title', `Analyst ${ARROW} Countess`],
    ]);
    assert.equal(value.notes, BLOCKED);
    const ada = await stored('people/c-ada');
    assert.deepEqual(ada.emailAddresses.map((e) => e.value), ['ada@example.com', 'ada@home.example']);
    assert.equal(ada.organizations[0].title, 'Countess');
  });

  test('an update with no address or number runs at once under the rule', async () => {
    const before = auditEntries().length;
    const value = valueOf(await daemon.call('contacts_update', { resource_name: 'people/c-ada', notes: 'Met at the salon.' }));
    assert.equal(value.notes, BLOCKED);
    const entry = auditEntries().slice(before).find((e) => e.tool === 'contacts_update');
    assert.equal(entry.decision, 'auto_accepted');
    assert.equal((await stored('people/c-ada')).biographies[0].value, 'Met at the salon.');
  });

  test('emails "[]" shows the removal on the card and, once allowed, removes them', async () => {
    const { rows } = await allowed('contacts_update', { resource_name: 'people/c-ada', emails: '[]' });
    assert.deepEqual(rows[1], ['Emails', `ada@example.com (work), ada@home.example (home) ${ARROW} (none)`]);
    assert.deepEqual((await stored('people/c-ada')).emailAddresses ?? [], []);
  });

  test('an unchanged organisation shows no row; a new one does', async () => {
    const same = await allowed('contacts_update',
      { resource_name: 'people/c-ada', organization: 'Analytical Engines', phones: '[{"value": "+44 20 7946 0001"}]' });
    assert.ok(!same.rows.some(([label]) => label === 'Organization'), JSON.stringify(same.rows));
    const changed = await allowed('contacts_update',
      { resource_name: 'people/c-ada', organization: 'Royal Society', phones: '[{"value": "+44 20 7946 0001"}]' });
    assert.deepEqual(changed.rows.find(([label]) => label === 'Organization'),
      ['Organization', `Analytical Engines ${ARROW} Royal Society`]);
    assert.equal((await stored('people/c-ada')).organizations[0].name, 'Royal Society');
  });

  test('an approved create returns the marker in place of its notes', async () => {
    const { rows, value } = await allowed('contacts_create', {
      display_name: 'Mary Somerville', emails: '[{"value": "mary@example.com", "type": "work"}]',
      notes: 'Translator of Laplace.',
    });
    assert.deepEqual(rows.slice(0, 3),
      [['Name', 'Mary Somerville'], ['Name parts', 'given Mary, family Somerville'], ['Emails', 'mary@example.com']]);
    assert.equal(value.notes, BLOCKED);
    assert.equal(value.given_name, 'Mary');
    assert.equal((await stored(value.resource_name)).biographies[0].value, 'Translator of Laplace.');
  });

  test('a contact that cannot be read still gets a label card naming its resource', async () => {
    const { id, card, state } = await daemon.held('contacts_add_label',
      { resource_name: 'people/c-gone', label_name: 'vip' });
    assert.deepEqual(cardRows(card).slice(0, 2), [['Name', 'people/c-gone'], ['Label', 'vip']]);
    await daemon.decide(id, 'deny');
    assert.equal(textOf(await state.result), 'Request denied by user');

    const added = await allowed('contacts_add_label', { resource_name: 'people/c-charles', label_name: 'vip' });
    assert.deepEqual(added.value, { resource_name: 'people/c-charles', label_added: 'vip' });
    const groups = (await (await fetch(`${google.baseUrl}/__people`)).json()).groups;
    assert.deepEqual(groups.find((g) => g.name === 'VIP').memberResourceNames, ['people/c-charles']);
    const removed = await allowed('contacts_remove_label', { resource_name: 'people/c-charles', label_name: 'Nope' });
    assert.deepEqual(removed.value,
      { resource_name: 'people/c-charles', label_removed: 'Nope', note: 'label not found' });
  });
});
