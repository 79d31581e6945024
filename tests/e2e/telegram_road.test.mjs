// Telegram through the whole daemon: the real program with the fake
// libtdjson in place of TDLib (selected by telegram.tdjson_path), the
// application credentials from the environment, and the official MCP
// client. The hold window is one second, so every gated call first comes
// back pending; decisions are posted over HTTP and the identical call then
// collects them. The fake appends every request it gets to a log file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  RunningDaemon, STOPPING_ANSWER, requiredProgram, stopAndExpectEveryCallAnswered, temporaryInstall, textOf, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_TDJSON = requiredProgram('CORVANE_TDJSON_FAKE', 'the fake libtdjson');
const TELEGRAM_TOOLS = [
  'telegram_list_chats', 'telegram_get_messages', 'telegram_search_messages', 'telegram_refresh_chat_cache',
  'telegram_send_message',
];
const GENERIC = 'Tool call failed. See the Corvane log for details.';

const install = temporaryInstall('corvane-telegram-road-');
const { root, dataRoot, configPath } = install;
const sessionDir = path.join(dataRoot, 'credentials', 'telegram.session');
const requestLog = path.join(root, 'tdjson-requests.jsonl');
install.env.CORVANE_TELEGRAM_API_ID = '12345678';
install.env.CORVANE_TELEGRAM_API_HASH = '0123456789abcdef0123456789abcdef';
install.env.CORVANE_TDJSON_FAKE_LOG = requestLog;

const SETTINGS = [
  'web:',
  '  port: 0',
  '  mcp: {enabled: true}',
  '  approvals: {hold_window_seconds: 1, adaptive_hold: false}',
  '  settings: {enabled: true}',
  'step_up: {enabled: false}',
  'connectors:',
  '  telegram: {enabled: true}',
  'telegram:',
  `  tdjson_path: ${JSON.stringify(FAKE_TDJSON)}`,
].join('\n');

function requests() {
  if (!fs.existsSync(requestLog)) return [];
  return fs.readFileSync(requestLog, 'utf8').split('\n').filter((l) => l !== '').map((l) => JSON.parse(l)['@type']);
}

function auditEntries() {
  const dir = path.join(dataRoot, 'authority', 'logs', 'audit');
  return fs.readdirSync(dir).filter((f) => /^\d{4}-W\d{2}\.jsonl$/.test(f)).sort()
    .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter((l) => l !== ''))
    .map((line) => JSON.parse(line));
}

let daemon;

async function startRoad() {
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-telegram-road', reason: 'telegram road test' });
  await daemon.start();
}

async function pending(name, args) {
  const result = valueOf(await daemon.call(name, args));
  assert.equal(result.status, 'approval_pending', JSON.stringify(result));
  const { id, card } = await daemon.awaitApproval();
  assert.equal(id, result.approval_id);
  return { id, card };
}

// One settings-page action, answered with the page's snapshot.
async function settingsAction(action, body = {}) {
  const response = await daemon.web(`/api/settings/${action}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: daemon.base },
    body: JSON.stringify({ csrf: daemon.session, ...body }),
  });
  const text = await response.text();
  assert.equal(response.status, 200, text);
  return JSON.parse(text);
}

// The Telegram dialog's state once its step has finished. A password
// submitted blank changes nothing before the password step.
async function telegramDialogSettled() {
  const deadline = Date.now() + 60_000;
  for (;;) {
    const snapshot = await settingsAction('telegram_submit_2fa', { password: '' });
    const row = snapshot.connectors.find((c) => c.key === 'telegram');
    if (!row.busy) return snapshot.telegram_auth;
    if (Date.now() > deadline) throw new Error('the Telegram step did not finish in time');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function firstChat() {
  const chats = valueOf(await daemon.call('telegram_list_chats', { limit: 1 }));
  assert.equal(chats.length, 1);
  return chats[0];
}

before(() => {
  fs.mkdirSync(sessionDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(configPath, `${SETTINGS}\n`);
});

after(async () => {
  await daemon?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('Telegram through the whole daemon', () => {
  test('with an unauthorised session every tool answers the generic failure', async () => {
    await startRoad();
    const calls = {
      telegram_list_chats: {},
      telegram_get_messages: { chat_id: 1002 },
      telegram_search_messages: { query: 'invoice' },
      telegram_refresh_chat_cache: {},
      telegram_send_message: { chat_id: 1002, text: 'hello' },
    };
    for (const [name, args] of Object.entries(calls)) {
      const result = await daemon.call(name, args);
      assert.equal(result.isError, true, `${name}: ${JSON.stringify(result)}`);
      assert.equal(textOf(result), GENERIC, name);
    }
    assert.deepEqual(await daemon.pendingIds(), []);
    assert.ok(!requests().includes('sendMessage'));
    await daemon.stop();
  });

  test('a signed-in session lists the five Telegram tools', async () => {
    // What a finished sign-in leaves in the fake's session directory.
    fs.writeFileSync(path.join(sessionDir, 'fake_td_state.json'), JSON.stringify({ user_id: 1001 }));
    await startRoad();
    const { tools } = await daemon.client.listTools();
    assert.deepEqual(tools.filter((t) => t.name.startsWith('telegram_')).map((t) => t.name), TELEGRAM_TOOLS);
  });

  test('telegram_list_chats with limit 500 lists 200 chats and is audited as asked', async () => {
    const chats = valueOf(await daemon.call('telegram_list_chats', { limit: 500 }));
    assert.equal(chats.length, 200);
    assert.deepEqual(chats[0], { id: 1001, name: 'Ada Lovelace', type: 'user', unread_count: 0, is_self: true });
    assert.deepEqual(await daemon.pendingIds(), []);
    const entry = auditEntries().filter((e) => e.tool === 'telegram_list_chats').at(-1);
    assert.equal(entry.decision, 'auto_accepted');
    assert.equal(entry.summary, 'List chats (max 500)');
    assert.equal(entry.sender, '200 chat(s)');
  });

  test('telegram_get_messages waits for review', async () => {
    const args = { chat_id: 1002, limit: 3 };
    const { id, card } = await pending('telegram_get_messages', args);
    assert.ok(card.includes('Bob Builder'), 'the card names the chat');
    await daemon.decide(id, 'accept');
    const messages = valueOf(await daemon.call('telegram_get_messages', args));
    assert.deepEqual(messages.map((m) => m.text), ['See you tomorrow', '', '']);
    assert.deepEqual(Object.keys(messages[0]).sort(), ['date', 'id', 'sender_name', 'text']);
    const entry = auditEntries().filter((e) => e.tool === 'telegram_get_messages').at(-1);
    assert.equal(entry.summary, '3 messages from Bob Builder');
  });

  test('a send past the hold window sends nothing until it is allowed, then once', async () => {
    const text = 'x'.repeat(81);
    const args = { chat_id: 1002, text };
    const { id } = await pending('telegram_send_message', args);
    assert.ok(!requests().includes('sendMessage'));
    await daemon.decide(id, 'accept');
    const sent = valueOf(await daemon.call('telegram_send_message', args));
    assert.equal(sent.chat_id, 1002);
    assert.equal(sent.chat_name, 'Bob Builder');
    assert.equal(sent.text, text);
    assert.equal(typeof sent.msg_id, 'number');
    assert.equal(requests().filter((r) => r === 'sendMessage').length, 1);
    const entry = auditEntries().filter((e) => e.tool === 'telegram_send_message').at(-1);
    // The audit names the chat by what tells it apart.
    assert.equal(entry.summary, `To Bob Builder: ${'x'.repeat(80)}\u2026 \u2014 Chat: Bob Builder (user, @bob, id 1002)`);
    assert.equal(entry.sender, '1002');
  });

  test('a stop ends a request TDLib never answers and a send it never confirms, which may have gone', async () => {
    await daemon.stop();
    install.env.CORVANE_TDJSON_FAKE_SILENT = 'getChatHistory';
    install.env.CORVANE_TDJSON_FAKE_UNCONFIRMED = '1';
    try {
      await startRoad();
      const args = { chat_id: 1002, text: 'sent once only' };
      const { id } = await pending('telegram_send_message', args);
      await daemon.decide(id, 'accept');
      const count = (type) => requests().filter((r) => r === type).length;
      const before = { send: count('sendMessage'), read: count('getChatHistory') };
      const settled = [
        daemon.call('telegram_send_message', args),
        daemon.call('telegram_get_messages', { chat_id: 1002, limit: 2 }),
      ].map((call) => call.then((result) => ({ result }), (error) => ({ error })));
      const deadline = Date.now() + 60_000;
      while (count('sendMessage') === before.send || count('getChatHistory') === before.read) {
        assert.ok(Date.now() < deadline, 'the send and the read did not reach TDLib');
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      await stopAndExpectEveryCallAnswered(daemon, settled, {
        withinMs: 10_000,
        giveUpMs: 90_000,
        answers: [
          'Telegram took the message for chat 1002 but did not confirm that it was sent, so it may have been sent. '
            + 'Look in the chat before sending it again.',
          STOPPING_ANSWER,
        ],
      });
    } finally {
      delete install.env.CORVANE_TDJSON_FAKE_SILENT;
      delete install.env.CORVANE_TDJSON_FAKE_UNCONFIRMED;
    }
    await startRoad();
  });

  test('a new sign-in left unfinished leaves the signed-in account working', async () => {
    await settingsAction('telegram_start_auth', { phone: '+1' });
    assert.deepEqual(await telegramDialogSettled(), { step: 'phone', error: 'PHONE_NUMBER_INVALID' });
    assert.equal((await firstChat()).is_self, true);

    await settingsAction('telegram_start_auth', { phone: '+15550003' });
    assert.equal((await telegramDialogSettled()).step, 'code');
    // The connector answers while the code is awaited, and after Cancel.
    assert.equal((await firstChat()).is_self, true);
    await settingsAction('telegram_cancel_auth');
    assert.equal((await firstChat()).is_self, true);
    assert.ok(!requests().includes('logOut'), 'the working session was signed out');
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(sessionDir, 'fake_td_state.json'), 'utf8')), { user_id: 1001 });
  });

  test('a completed sign-in replaces the session and signs the old one out', async () => {
    await settingsAction('telegram_start_auth', { phone: '+15550003' });
    assert.equal((await telegramDialogSettled()).step, 'code');
    await settingsAction('telegram_submit_code', { code: '12345' });
    assert.deepEqual(await telegramDialogSettled(), { step: null, error: '' });
    assert.ok(requests().includes('logOut'));
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(sessionDir, 'fake_td_state.json'), 'utf8')), { user_id: 1004 });
    // The connectors are rebuilt on the new session after the dialog closes.
    const deadline = Date.now() + 60_000;
    let chat = await firstChat();
    while (chat.is_self && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      chat = await firstChat();
    }
    assert.equal(chat.is_self, false, 'still the account signed in before');
    assert.equal(chat.name, 'Ada Lovelace');
    assert.deepEqual(fs.readdirSync(path.dirname(sessionDir)), ['telegram.session']);
  });
});
