// Gmail's writes through the whole daemon: the real program signed in to a
// loopback Google (google_fake_server), driven by the official MCP client,
// approvals decided over the approval routes. The fake parses every stored
// draft with GMime, so the tests read parts, headers and encodings as Gmail
// would; /__state shows what the writes left.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  autoAcceptRules, auditEntries, cardRows, FakeCompanion, GoogleFake, RunningDaemon, requiredProgram, signInToGoogle,
  temporaryInstall, textOf, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');

const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/gmail/writes.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
const GENERIC_FAILURE = 'Tool call failed. See the Corvane log for details.';

// A held call waits for a person; `holdSeconds` short gives pending results.
function settingsText(holdSeconds) {
  return [
    'web:',
    '  port: 0',
    '  mcp: {enabled: true}',
    `  approvals: {hold_window_seconds: ${holdSeconds}, adaptive_hold: false}`,
    'step_up: {enabled: false}',
    'connectors:',
    '  gmail: {enabled: true}',
    // Drafts whose every recipient is at partner.example need no card.
    ...autoAcceptRules([{
      predicate: 'approved_recipient_domain',
      value: '[partner.example]',
      operations: ['gmail.create_draft'],
    }]),
    '',
  ].join('\n');
}

const install = temporaryInstall('corvane-gmail-writes-');
const { root, dataRoot, configPath } = install;
const tokenPath = path.join(dataRoot, 'credentials', 'token.json');
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
let daemon;

async function startDaemon(holdSeconds) {
  await daemon?.stop();
  fs.writeFileSync(configPath, settingsText(holdSeconds));
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-gmail-writes', reason: 'gmail writes test' });
  await daemon.start();
}

async function fakeState() {
  const response = await fetch(`${google.baseUrl}/__state`);
  assert.equal(response.status, 200);
  return response.json();
}

async function drafts() { return (await fakeState()).drafts; }

function headerOf(draft, name) { return draft.headers.find(([n]) => n === name)?.[1]; }

async function requests(method, pathPrefix) {
  return (await google.log()).filter((r) => r.method === method && r.path.startsWith(pathPrefix));
}

// The tool's error text, after checking that it is an error result.
function errorText(result) {
  assert.equal(result.isError, true, JSON.stringify(result));
  return textOf(result);
}

// A call refused before any card: the error text, and nothing pending.
async function refusedBeforeCard(name, args) {
  const text = errorText(await daemon.call(name, args));
  assert.deepEqual(await daemon.pendingIds(), []);
  return text;
}

// A call approved on its card: { card, result }.
async function approve(name, args) {
  const { id, card, state } = await daemon.held(name, args);
  await daemon.decide(id, 'accept');
  return { card, result: await state.result };
}

function lastEntry(tool) { return auditEntries(install).filter((e) => e.tool === tool).at(-1); }

function daemonLogText() { return fs.readFileSync(path.join(dataRoot, 'logs', 'corvane.log'), 'utf8'); }

before(async () => {
  await signInToGoogle(install, google, FIXTURE, ['gmail']);
  await companion.start();
  await startDaemon(120);
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await google.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('Gmail drafts through the whole daemon', () => {
  test('a plain body gives one text/plain part; Markdown gives plain and HTML alternatives', async () => {
    const cases = [
      { args: { body: 'Hi from the plain side' }, mimeType: 'text/plain', parts: [['text/plain', 'Hi from the plain side']] },
      {
        args: { body_markdown: '**Hi**' },
        mimeType: 'multipart/alternative',
        parts: [['text/plain', 'Hi'], ['text/html', '<p><b>Hi</b></p>']],
      },
    ];
    for (const [i, c] of cases.entries()) {
      const subject = `Shapes ${i}`;
      const { card, result } = await approve('gmail_create_draft', { to: 'Bo Peer <bo@example.com>', subject, ...c.args });
      assert.ok(card.includes(subject), 'the card does not show the subject');
      // The person approves the source that will be rendered.
      const source = c.args.body_markdown ?? c.args.body;
      assert.ok(card.includes(source), `the card does not show ${source}`);
      const created = valueOf(result);
      assert.deepEqual(created, { draft_id: created.draft_id, to: 'Bo Peer <bo@example.com>', subject });
      // In the record's own field order, not sorted.
      assert.deepEqual(Object.keys(created), ['draft_id', 'to', 'subject']);
      const stored = (await drafts()).find((d) => d.subject === subject);
      assert.ok(stored, `no draft "${subject}" in the fake`);
      assert.equal(stored.mime_type, c.mimeType);
      assert.deepEqual(stored.parts.map((p) => [p.mime_type, p.text]), c.parts);
      assert.ok(stored.parts.every((p) => p.charset === 'utf-8'));
      assert.deepEqual(stored.to, [{ name: 'Bo Peer', address: 'bo@example.com' }]);
    }
  });

  test('bad arguments are refused before any card, with their own texts', async () => {
    const secret = tokenPath;
    const cases = [
      ['gmail_create_draft', { to: 'bo@example.com', subject: 'x', body: '   ' },
        'gmail_create_draft: provide body and/or body_markdown -- at least one is required'],
      ['gmail_create_draft_with_attachments', { to: 'bo@example.com', subject: 'x', body: 'b', attachments: '[]' },
        'attachments: at least one file path is required'],
      // A line break could add a header of its own, such as a hidden Bcc.
      ['gmail_create_draft', { to: 'bo@example.com', subject: 'Plan\r\nBcc: spy@evil.example', body: 'b' },
        'gmail_create_draft: subject must not contain line breaks'],
      ['gmail_create_draft_with_attachments',
        { to: 'bo@example.com', subject: 'x', body: 'b', attachments: JSON.stringify([secret]) },
        `attachments: '${secret}' is inside Corvane's data directory, which holds its settings, credentials and `
          + 'audit log; files there are never attached. Choose a different file.'],
    ];
    const stored = (await requests('POST', '/gmail/v1/users/me/drafts')).length;
    for (const [name, args, expected] of cases) {
      assert.equal(await refusedBeforeCard(name, args), expected, `${name} ${JSON.stringify(args)}`);
    }
    assert.equal((await requests('POST', '/gmail/v1/users/me/drafts')).length, stored);
  });

  test('three files of 7,000,000 bytes are read before the card and refused there, leaving no draft', async () => {
    const folder = path.join(root, 'big');
    fs.mkdirSync(folder, { recursive: true });
    const paths = ['a.bin', 'b.bin', 'c.bin'].map((name) => path.join(folder, name));
    for (const file of paths) fs.writeFileSync(file, Buffer.alloc(7_000_000, 0x61));
    const before = (await drafts()).length;
    assert.equal(await refusedBeforeCard('gmail_create_draft_with_attachments',
      { to: 'bo@example.com', subject: 'Big files', body: 'Attached.', attachments: JSON.stringify(paths) }),
    "attachments: total size exceeds the 18MB limit this draft can carry (Gmail's own cap is ~25MB including "
      + 'base64 encoding overhead)');
    assert.equal((await drafts()).length, before);
  });

  test('a reply-all card shows the outside Cc of the replied-to message, and the draft copies it', async () => {
    const { card, result } = await approve('gmail_reply_all_draft', { message_id: 'm-budget', body: 'Friday works.' });
    assert.ok(card.includes('cy@outside.example'), 'the card hides the outside recipient');
    const reply = valueOf(result);
    assert.equal(reply.subject, 'Re: Budget');
    assert.equal(reply.thread_id, 't-budget');
    assert.equal(reply.cc, 'Bo Peer <bo@example.com>, Cy Outside <cy@outside.example>');
    const stored = (await drafts()).find((d) => d.id === reply.draft_id);
    assert.deepEqual(stored.cc.map((a) => a.address), ['bo@example.com', 'cy@outside.example']);
    assert.equal(headerOf(stored, 'In-Reply-To'), '<budget-1@mail.example.com>');
    assert.equal(headerOf(stored, 'References'), '<budget-1@mail.example.com>');
    assert.equal(stored.thread_id, 't-budget');
  });

  test('a recipient rule that admits the To line no longer passes an outside Cc or Bcc', async () => {
    const inside = valueOf(await daemon.call('gmail_create_draft',
      { to: 'Lee <lee@partner.example>', cc: 'kim@partner.example', subject: 'Inside', body: 'Hi' }));
    assert.equal(inside.subject, 'Inside');
    assert.equal(lastEntry('gmail_create_draft').decision, 'auto_accepted');

    for (const [field, outsider] of [['cc', 'spy@outside.example'], ['bcc', '"Spy, The" <spy@outside.example>']]) {
      const subject = `Outside ${field}`;
      const { card, result } = await approve('gmail_create_draft',
        { to: 'lee@partner.example', subject, body: 'Hi', [field]: outsider });
      assert.ok(card.includes('spy@outside.example'), `the card hides the ${field} recipient`);
      valueOf(result);
      assert.equal(lastEntry('gmail_create_draft').decision, 'approved');
      const stored = (await drafts()).find((d) => d.subject === subject);
      assert.deepEqual(stored[field].map((a) => a.address), ['spy@outside.example']);
    }
    assert.deepEqual(await daemon.pendingIds(), []);
  });

  test('a pending draft creates nothing; the identical call after Allow creates exactly one', async () => {
    await startDaemon(1);
    const args = { to: 'bo@example.com', subject: 'Held draft', body: 'Later.' };
    const pending = valueOf(await daemon.call('gmail_create_draft', args));
    assert.equal(pending.status, 'approval_pending');
    assert.equal((await drafts()).filter((d) => d.subject === 'Held draft').length, 0);

    await daemon.decide(pending.approval_id, 'accept');
    const created = valueOf(await daemon.call('gmail_create_draft', args));
    assert.equal(created.subject, 'Held draft');
    assert.equal((await drafts()).filter((d) => d.subject === 'Held draft').length, 1);
    await startDaemon(120);
  });
});

describe('Gmail labels and filters through the whole daemon', () => {
  test('"Work/Projects" creates "Work", then "Work/Projects"', async () => {
    const { card, result } = await approve('gmail_create_label', { label_name: 'Work/Projects' });
    assert.ok(card.includes('Work/Projects'), 'the card does not name the label');
    const label = valueOf(result);
    assert.equal(label.name, 'Work/Projects');
    assert.equal(label.type, 'user');
    const created = (await requests('POST', '/gmail/v1/users/me/labels')).map((r) => r.body.name);
    assert.deepEqual(created, ['Work', 'Work/Projects']);
  });

  test('an existing name, however written, fails before the card', async () => {
    // " /Work/ / Projects/ " is "Work/Projects" once normalised.
    for (const name of [' /Work/ / Projects/ ', 'work/PROJECTS']) {
      assert.equal(await refusedBeforeCard('gmail_create_label', { label_name: name }), GENERIC_FAILURE, name);
    }
    const refusals = daemonLogText().split('\n')
      .filter((line) => line.includes("create_label('Work/Projects') failed: label already exists"));
    assert.ok(refusals.length >= 1, 'the normalised name is not in the log');
    assert.ok(daemonLogText().includes("create_label('work/PROJECTS') failed: label already exists"));
  });

  test('removing an unknown label returns the note and changes nothing', async () => {
    const beforeState = await fakeState();
    const { result } = await approve('gmail_remove_label', { message_id: 'm-newsletter', label_name: 'Nowhere' });
    assert.deepEqual(valueOf(result), { message_id: 'm-newsletter', label_removed: 'Nowhere', note: 'label not found' });
    assert.deepEqual((await fakeState()).message_labels['m-newsletter'], beforeState.message_labels['m-newsletter']);
    assert.deepEqual(await requests('POST', '/gmail/v1/users/me/messages/m-newsletter/modify'), []);
  });

  test('a filter sends STARRED then the named labels, archives as INBOX, UNREAD, and its card shows the forward', async () => {
    const { card, result } = await approve('gmail_create_filter', {
      from_address: 'boss@example.com', add_label_names: 'A, B', star: true, archive: true, mark_as_read: true,
      forward_to: 'sam+boss@example.com',
    });
    assert.deepEqual(cardRows(card)[0], ['Forward to', 'sam+boss@example.com'], 'the card does not lead with the forward');
    const filter = valueOf(result);
    const labels = (await fakeState()).labels;
    const idOf = (name) => labels.find((l) => l.name === name)?.id;
    assert.ok(idOf('A') && idOf('B'), 'the named labels were not created');
    const [sent] = await requests('POST', '/gmail/v1/users/me/settings/filters');
    assert.deepEqual(sent.body.action.addLabelIds, ['STARRED', idOf('A'), idOf('B')]);
    assert.deepEqual(sent.body.action.removeLabelIds, ['INBOX', 'UNREAD']);
    assert.equal(sent.body.action.forward, 'sam+boss@example.com');
    assert.deepEqual(filter.action, sent.body.action);
  });

  test('gmail_update_filter without criteria fails after approval and deletes nothing', async () => {
    const [old] = (await fakeState()).filters.filter((f) => f.criteria.from === 'old@example.com');
    const { card, result } = await approve('gmail_update_filter', { filter_id: old.id, star: true });
    assert.ok(card.includes(old.id), 'the card does not name the filter');
    // The narrow card shows its details: that the old filter is deleted.
    assert.ok(card.includes('Gmail has no filter-update API'), 'the card hides what the update does');
    assert.equal(errorText(result), GENERIC_FAILURE);
    assert.deepEqual(await requests('DELETE', '/gmail/v1/users/me/settings/filters'), []);
    assert.ok((await fakeState()).filters.some((f) => f.id === old.id));
  });
});
