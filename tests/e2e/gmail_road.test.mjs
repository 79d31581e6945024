// Gmail through the whole daemon: the real program, signed in to a loopback
// Google (google_fake_server: OAuth and Gmail v1 on one port) through an
// unsigned local organisation bundle and a token file whose access token has
// expired, driven by the official MCP client. Approvals are decided over
// HTTP with a session from `--print-sign-in-link`, as the approval page's
// script would post them; no browser is needed.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  EXPIRED_GOOGLE_TOKEN, auditEntries, FakeCompanion, GoogleFake, RunningDaemon, requiredProgram, signInToGoogle,
  temporaryInstall, textOf, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');

const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/gmail/road.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
const GENERIC_FAILURE = 'Tool call failed. See the Corvane log for details.';
const BLOCKED = '[BLOCKED BY PRIVACY FILTER]';
const GMAIL_TOOLS = [
  'gmail_list_messages', 'gmail_list_threads', 'gmail_get_message', 'gmail_get_thread',
  'gmail_list_message_attachments', 'gmail_download_attachment', 'gmail_create_draft', 'gmail_reply_draft',
  'gmail_reply_all_draft', 'gmail_create_draft_with_attachments', 'gmail_reply_draft_with_attachments',
  'gmail_reply_all_draft_with_attachments', 'gmail_add_label', 'gmail_remove_label', 'gmail_archive_message',
  'gmail_list_filters', 'gmail_list_labels', 'gmail_create_filter', 'gmail_update_filter', 'gmail_create_label',
];

function fixtureMessage(id) { return FIXTURE.messages.find((m) => m.id === id); }

// A held call must wait for a person: long hold window, no passkey step.
function settingsText({ blockBody }) {
  const lines = [
    'web:',
    '  port: 0',
    '  mcp: {enabled: true}',
    '  approvals: {hold_window_seconds: 120, adaptive_hold: false}',
    'step_up: {enabled: false}',
    'connectors:',
    '  gmail: {enabled: true}',
  ];
  if (blockBody) lines.push('privacy:', '  default_policy: allow', '  categories: {body: block}');
  return `${lines.join('\n')}\n`;
}

const install = temporaryInstall('corvane-gmail-road-');
const { root, home, dataRoot, configPath } = install;
const tokenPath = path.join(dataRoot, 'credentials', 'token.json');
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));

function daemonLogText() { return fs.readFileSync(path.join(dataRoot, 'logs', 'corvane.log'), 'utf8'); }

function modeOf(file) { return fs.statSync(file).mode & 0o777; }

function writeInstall(blockBody) { fs.writeFileSync(configPath, settingsText({ blockBody })); }

let daemon;

before(async () => {
  await signInToGoogle(install, google, FIXTURE, ['gmail']);
  // Seeded group-readable on purpose: the refresh must rewrite it owner-only.
  fs.chmodSync(tokenPath, 0o640);
  writeInstall(false);
  await companion.start();
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-gmail-road', reason: 'gmail road test' });
  await daemon.start();
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await google.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('Gmail through the whole daemon', () => {
  test('the client lists the twenty Gmail tools, each asking for a reason', async () => {
    const { tools } = await daemon.client.listTools();
    const gmail = tools.filter((t) => t.name.startsWith('gmail_'));
    assert.deepEqual(gmail.map((t) => t.name), GMAIL_TOOLS);
    for (const tool of gmail) {
      assert.ok(tool.inputSchema.required?.includes('reason'), `${tool.name} does not require a reason`);
      assert.equal(tool.inputSchema.properties.reason.type, 'string', tool.name);
    }
  });

  test('gmail_list_messages answers at once and is audited as auto-accepted', async () => {
    const started = Date.now();
    const summaries = valueOf(await daemon.call('gmail_list_messages', { query: 'trip', max_results: 10 }));
    assert.ok(Date.now() - started < 10_000, `the listing took ${Date.now() - started} ms`);
    assert.deepEqual(summaries.map((s) => s.id).sort(), ['m-trip-1', 'm-trip-2']);
    const first = summaries.find((s) => s.id === 'm-trip-1');
    assert.equal(first.thread_id, 't-trip');
    assert.equal(first.subject, 'Trip plan');
    assert.equal(first.sender, fixtureMessage('m-trip-1').headers.From);
    assert.deepEqual(await daemon.pendingIds(), []);

    const entries = auditEntries(install).filter((e) => e.tool === 'gmail_list_messages');
    assert.equal(entries.length, 1, JSON.stringify(entries));
    assert.equal(entries[0].decision, 'auto_accepted');
    assert.equal(entries[0].connector, 'gmail');
    assert.equal(entries[0].summary, "List messages: 'trip'");
    assert.equal(entries[0].sender, '2 result(s)');
    assert.equal(entries[0].claude_reason, 'gmail road test');
  });

  test('gmail_get_message waits for a person and, approved over HTTP, returns the body', async () => {
    const message = fixtureMessage('m-trip-1');
    const { id, card, state } = await daemon.held('gmail_get_message', { message_id: 'm-trip-1' });
    assert.ok(card.includes(message.text), 'the card does not show the body');
    await sleep(300);
    assert.equal(state.settled, false, 'the read came back before anyone decided');

    await daemon.decide(id, 'accept');
    const read = valueOf(await state.result);
    // The released record keeps its own field order on the wire.
    assert.deepEqual(Object.keys(read),
      ['id', 'thread_id', 'subject', 'sender', 'recipients', 'date', 'body_text', 'attachments', 'labels']);
    assert.equal(read.id, 'm-trip-1');
    assert.equal(read.thread_id, 't-trip');
    assert.equal(read.subject, 'Trip plan');
    assert.equal(read.recipients, 'sam.road@example.com');
    assert.equal(read.body_text, message.text);
  });

  test('a denied read says so, and the service sees nothing after the denial', async () => {
    const { id, card, state } = await daemon.held('gmail_get_message', { message_id: 'm-bank' });
    assert.ok(card.includes('Your statement'), 'the card does not show the subject');
    const beforeDenial = await google.log();
    const forCard = beforeDenial.filter((r) => r.path.includes('m-bank'));
    assert.deepEqual(forCard.map((r) => [r.method, r.path, r.query.format ?? 'full']),
      [['GET', '/gmail/v1/users/me/messages/m-bank', 'full']]);

    await daemon.decide(id, 'deny');
    const result = await state.result;
    assert.equal(result.isError, true, JSON.stringify(result));
    assert.equal(textOf(result), 'Request denied by user');
    await sleep(500);
    assert.deepEqual((await google.log()).slice(beforeDenial.length), []);
  });

  test("a service error reaches the client only as the generic text; the service's words stay in the log", async () => {
    const words = 'Backend unavailable: shard 7731 is rebuilding';
    await google.failNext({
      method: 'GET', path_prefix: '/gmail/v1/users/me/messages', status: 503, times: 1,
      body: { error: { code: 503, message: words, status: 'UNAVAILABLE' } },
    });
    const result = await daemon.call('gmail_list_messages', { query: 'from:cy@bank.example' });
    assert.equal(result.isError, true, JSON.stringify(result));
    assert.equal(textOf(result), GENERIC_FAILURE);

    // The failed listing left no audit entry; its cause is in the daemon log.
    assert.deepEqual(auditEntries(install).filter((e) => e.summary === "List messages: 'from:cy@bank.example'"), []);
    const deadline = Date.now() + 60_000;
    while (!daemonLogText().includes(words) && Date.now() < deadline) await sleep(50);
    const logged = daemonLogText().split('\n').filter((line) => line.includes(words));
    assert.ok(logged.some((line) => line.includes('Gmail fetch failed: ')), logged.join('\n'));
  });

  test('gmail_download_attachment keeps only the last part of a hostile name', async () => {
    const attachment = fixtureMessage('m-keys').attachments[0];
    const downloads = path.join(root, 'downloads');
    const destination = path.join(downloads, 'keys');
    const saved = path.join(destination, 'authorized_keys');
    const { id, card, state } = await daemon.held('gmail_download_attachment', {
      message_id: 'm-keys', attachment_name: attachment.name, destination_dir: destination,
    });
    assert.ok(card.includes(saved), 'the card does not show where the file goes');
    assert.equal(fs.existsSync(destination), false, 'something was written before the approval');

    await daemon.decide(id, 'accept');
    const record = valueOf(await state.result);
    assert.deepEqual(record, { path: saved, name: 'authorized_keys', size_bytes: Buffer.byteLength(attachment.text) });
    assert.equal(fs.readFileSync(saved, 'utf8'), attachment.text);
    // Nothing anywhere else: the folder holds that one file, and neither the
    // name's "../.." target nor the person's own .ssh got one.
    assert.deepEqual(fs.readdirSync(downloads, { recursive: true }).sort(), ['keys', path.join('keys', 'authorized_keys')]);
    for (const outside of [path.join(root, '.ssh'), path.join(downloads, '.ssh'), path.join(home, '.ssh')]) {
      assert.equal(fs.existsSync(outside), false, `${outside} exists`);
    }
  });

  test('an upper folder swapped for a link while the card waits gets nothing, and the assistant reads why', async () => {
    const attachment = fixtureMessage('m-keys').attachments[0];
    const upper = path.join(home, 'mail-in');
    const destination = path.join(upper, 'b', 'inbox');
    fs.mkdirSync(destination, { recursive: true });
    // The link's target holds the same folders and a file of the same name.
    const target = path.join(root, 'swap-target');
    fs.mkdirSync(path.join(target, 'b', 'inbox'), { recursive: true });
    const kept = path.join(target, 'b', 'inbox', 'authorized_keys');
    fs.writeFileSync(kept, 'ssh-ed25519 KEEP\n');
    const { id, card, state } = await daemon.held('gmail_download_attachment', {
      message_id: 'm-keys', attachment_name: attachment.name, destination_dir: '~/mail-in/b/inbox',
    });
    assert.ok(card.includes(path.join(destination, 'authorized_keys')), 'the card does not show the whole path');

    fs.rmSync(upper, { recursive: true });
    fs.symlinkSync(target, upper);
    await daemon.decide(id, 'accept');
    const result = await state.result;
    assert.equal(result.isError, true, JSON.stringify(result));
    assert.equal(textOf(result), `Could not save to '${path.join(destination, 'authorized_keys')}': '${upper}' is a `
      + 'symbolic link, and a save never follows one. Nothing was saved; choose a different destination_dir.');
    assert.equal(fs.readFileSync(kept, 'utf8'), 'ssh-ed25519 KEEP\n');
    assert.deepEqual(fs.readdirSync(target, { recursive: true }).sort(),
      ['b', path.join('b', 'inbox'), path.join('b', 'inbox', 'authorized_keys')]);
  });

  test('the expired access token was refreshed once and the token file rewritten owner-only', async () => {
    const grants = (await google.log()).filter((r) => r.method === 'POST' && r.path === '/token');
    assert.deepEqual(grants.map((r) => r.grant_type), ['refresh_token']);

    assert.equal(modeOf(tokenPath), 0o600);
    assert.equal(modeOf(path.dirname(tokenPath)), 0o700);
    const stored = JSON.parse(fs.readFileSync(tokenPath, 'utf8'));
    assert.notEqual(stored.token, EXPIRED_GOOGLE_TOKEN);
    assert.ok(stored.token.length > 0);
    assert.ok(Date.parse(stored.expiry) > Date.now(), `expiry ${stored.expiry} is not in the future`);
    assert.equal(stored.refresh_token, FIXTURE.refresh_tokens[0]);
    assert.equal(stored.client_id, FIXTURE.client_id);
    assert.equal(stored.token_uri, `${google.baseUrl}/token`);
  });

  test('with the body category blocked, an approved read returns the marker in place of the body', async () => {
    await daemon.stop();
    writeInstall(true);
    daemon = new RunningDaemon(APP, install, { clientName: 'corvane-gmail-road', reason: 'gmail road test' });
    await daemon.start();

    const message = fixtureMessage('m-trip-1');
    const { id, card, state } = await daemon.held('gmail_get_message', { message_id: 'm-trip-1' });
    assert.ok(card.includes(BLOCKED), 'the card does not show the marker');
    assert.ok(!card.includes(message.text), 'the card shows the blocked body');
    await daemon.decide(id, 'accept');
    const read = valueOf(await state.result);
    assert.equal(read.body_text, BLOCKED);
    // Only the body is blocked.
    assert.equal(read.subject, 'Trip plan');
  });
});
