// Slack through the whole daemon: the real program signed in with
// `--slack-oauth` against slack_fake_server (Slack's OAuth and Web API on
// loopback), a fake companion that follows the authorize page's redirect
// as a browser would, and the official MCP client. The hold window is one
// second, so every gated call first comes back pending; decisions are
// posted over HTTP and the identical call then collects them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  FakeCompanion, RunningDaemon, connectMcpClient, requiredProgram, runProgram, startDaemon, startFakeServer,
  stopAndExpectEveryCallAnswered, stopDaemon, temporaryInstall, textOf, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_SLACK_FAKE_SERVER', 'slack_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/slack/road.json', import.meta.url));
const BLOCKED = '[BLOCKED BY PRIVACY FILTER]';
const SLACK_TOOLS = [
  'slack_list_channels', 'slack_list_dms', 'slack_list_group_chats', 'slack_resolve_permalink',
  'slack_refresh_user_cache', 'slack_refresh_channel_cache', 'slack_get_channel_history',
  'slack_get_thread_replies', 'slack_search_messages', 'slack_create_group_chat', 'slack_send_message',
];
const ROOT_TS = '1700000000.000100';

// Slack's OAuth and Web API on loopback: prints its base URL first, stops
// when stdin ends.
class SlackFake {
  start() { return startFakeServer(this, FAKE_SERVER, FIXTURE_PATH); }

  async get(pathname) {
    const response = await fetch(`${this.baseUrl}${pathname}`);
    assert.equal(response.status, 200);
    return response.json();
  }

  async methods() { return (await this.get('/__log')).map((entry) => entry.method); }

  async post(pathname, order) {
    const response = await fetch(`${this.baseUrl}${pathname}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(order),
    });
    assert.equal(response.status, 200, await response.text());
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.stdin.end();
    await this.closed;
  }
}

const SELF_RULE = [
  '    - id: r-0000000001',
  '      predicate: send_to_myself',
  '      value: null',
  '      operations: [slack.send_message]',
  '      conditions: []',
];

function settingsText({ blockIdentity }) {
  const lines = [
    'web:',
    '  port: 0',
    '  mcp: {enabled: true}',
    '  approvals: {hold_window_seconds: 1, adaptive_hold: false}',
    'step_up: {enabled: false}',
    'connectors:',
    '  slack: {enabled: true}',
    'auto_accept:',
    '  version: 2',
    '  rules:',
    ...SELF_RULE,
  ];
  if (blockIdentity) lines.push('slack_privacy:', '  default_policy: allow', '  categories: {user_identity: block}');
  return `${lines.join('\n')}\n`;
}

const install = temporaryInstall('corvane-slack-road-');
const { root, home, dataRoot, configPath } = install;
const tokenPath = path.join(dataRoot, 'credentials', 'slack_token.json');
const slack = new SlackFake();
// Stands in for the browser: loads the page the daemon asks it to open,
// following the authorize page's redirect to the loopback callback.
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'), {
  browse: (url) => fetch(url).then((r) => r.status).catch((e) => e.message),
});

function auditEntries() {
  const dir = path.join(dataRoot, 'authority', 'logs', 'audit');
  return fs.readdirSync(dir).filter((f) => /^\d{4}-W\d{2}\.jsonl$/.test(f)).sort()
    .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter((l) => l !== ''))
    .map((line) => JSON.parse(line));
}

let daemon;

async function startRoad(blockIdentity) {
  fs.writeFileSync(configPath, settingsText({ blockIdentity }));
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-slack-road', reason: 'slack road test' });
  await daemon.start();
}

// A gated call: it comes back pending after the hold window, with its card
// up; the card's HTML comes with it.
async function pending(name, args) {
  const result = valueOf(await daemon.call(name, args));
  assert.equal(result.status, 'approval_pending', JSON.stringify(result));
  const { id, card } = await daemon.awaitApproval();
  assert.equal(id, result.approval_id);
  return { id, card };
}

async function allowed(name, args) {
  const { id, card } = await pending(name, args);
  await daemon.decide(id, 'accept');
  return { card, result: valueOf(await daemon.call(name, args)) };
}

before(async () => {
  fs.mkdirSync(path.join(dataRoot, 'org'), { recursive: true, mode: 0o700 });
  fs.chmodSync(home, 0o700);
  fs.chmodSync(dataRoot, 0o700);
  await slack.start();
  fs.writeFileSync(path.join(dataRoot, 'org', 'org_config.json'), JSON.stringify({
    slack: { client_id: 'fake-slack-client', client_secret: 'fake-slack-secret', api_root: slack.baseUrl },
  }), { mode: 0o600 });
  fs.writeFileSync(configPath, settingsText({ blockIdentity: false }));
  await companion.start();
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await slack.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('Slack through the whole daemon', () => {
  test('without a token file the status says the connector is not signed in', async () => {
    const process = await startDaemon(APP, install);
    try {
      const client = await connectMcpClient(install, 'corvane-slack-road');
      const status = valueOf(await client.callTool({ name: 'corvane_status', arguments: { reason: 'check' } }));
      await client.close();
      const row = status.connectors.find((c) => c.name === 'slack');
      assert.equal(row.blocked_by, 'not_authenticated', JSON.stringify(row));
    } finally {
      await stopDaemon(process);
    }
  });

  test('--slack-oauth signs in through the companion and the loopback callback', async () => {
    const outcome = await runProgram(APP, ['--config', configPath, '--slack-oauth'], install);
    assert.equal(outcome.code, 0, outcome.stderr);
    assert.ok(outcome.stdout.includes('Slack OAuth complete. Authorized for workspace: Road Workspace'), outcome.stdout);
    const opened = companion.requests.filter((r) => r.startsWith('OPEN '));
    assert.equal(opened.length, 1);
    assert.ok(opened[0].startsWith(`OPEN ${slack.baseUrl}/oauth/v2/authorize?`), opened[0]);
    assert.ok(!opened[0].includes('code_challenge'), opened[0]);
    assert.deepEqual(await Promise.all(companion.browsing), [200]);
    assert.equal(fs.statSync(tokenPath).mode & 0o777, 0o600);
    const record = JSON.parse(fs.readFileSync(tokenPath, 'utf8'));
    assert.deepEqual(Object.keys(record), ['access_token', 'user_id', 'team_id', 'team_name', 'email']);
    assert.equal(record.user_id, 'U0ROBIN');
    assert.equal(record.email, 'robin@example.com');
    await startRoad(false);
  });

  test('the client lists the eleven Slack tools', async () => {
    const { tools } = await daemon.client.listTools();
    assert.deepEqual(tools.filter((t) => t.name.startsWith('slack_')).map((t) => t.name), SLACK_TOOLS);
  });

  test('slack_list_channels answers at once and is audited', async () => {
    const channels = valueOf(await daemon.call('slack_list_channels', {}));
    assert.deepEqual(channels.map((c) => c.id), ['C0GENERAL', 'C0RANDOM']);
    assert.deepEqual(await daemon.pendingIds(), []);
    const entry = auditEntries().filter((e) => e.tool === 'slack_list_channels').at(-1);
    assert.equal(entry.decision, 'auto_accepted');
    assert.equal(entry.sender, '2 channel(s)');
  });

  test('a thread of a root and four replies waits for review', async () => {
    const args = { channel_id: 'C0GENERAL', thread_ts: ROOT_TS };
    const { card, result } = await allowed('slack_get_thread_replies', args);
    assert.match(card, /<span>Replies<\/span><span class="cv-value" title="4" data-cv-clamp>4<\/span>/);
    assert.deepEqual(result.messages.map((m) => m.text), ['Offsite plan?', 'Lisbon', 'Porto', 'Either works', 'Lisbon then']);
    assert.equal(result.messages[1].user_name, 'Bob Baker');
    const entry = auditEntries().filter((e) => e.tool === 'slack_get_thread_replies').at(-1);
    assert.equal(entry.summary, '5 replies in #general');
  });

  test('a group chat of one person twice is refused before any lookup', async () => {
    const before = (await slack.methods()).length;
    const result = await daemon.call('slack_create_group_chat', { participants: 'U1,U1' });
    assert.equal(result.isError, true);
    assert.equal(textOf(result),
      'slack_create_group_chat requires at least 2 distinct participant user IDs besides your own (you are in the '
      + "chat anyway; with one other person Slack opens a direct message), got 'U1,U1'");
    // The directory warm-up may still be walking; no person was looked up.
    assert.deepEqual((await slack.methods()).slice(before).filter((m) => m.startsWith('users.info')), []);
  });

  test('a send waits past the hold window, posts nothing, and after Allow posts once', async () => {
    const args = { channel_id: 'C0GENERAL', text: 'Lisbon it is' };
    const { id } = await pending('slack_send_message', args);
    assert.deepEqual(await slack.get('/__posted'), []);
    await daemon.decide(id, 'accept');
    const sent = valueOf(await daemon.call('slack_send_message', args));
    assert.equal(sent.channel_id, 'C0GENERAL');
    assert.equal(sent.text, 'Lisbon it is');
    const posted = await slack.get('/__posted');
    assert.deepEqual(posted.map((p) => p.text), ['Lisbon it is']);
    assert.equal((await slack.methods()).filter((m) => m === 'chat.postMessage').length, 1);
  });

  test('the send-to-myself rule releases a note to my own DM and not a DM with someone else', async () => {
    const note = valueOf(await daemon.call('slack_send_message', { channel_id: 'D0SELF', text: 'note to self' }));
    assert.equal(note.channel_id, 'D0SELF');
    assert.deepEqual(await daemon.pendingIds(), []);
    const other = valueOf(await daemon.call('slack_send_message', { channel_id: 'D0ANN', text: 'hi ann' }));
    assert.equal(other.status, 'approval_pending');
    const { id } = await daemon.awaitApproval();
    await daemon.decide(id, 'deny');
    assert.deepEqual((await slack.get('/__posted')).map((p) => p.text), ['Lisbon it is', 'note to self']);
  });

  test('a failed mark-unread after a send still returns the send', async () => {
    await slack.post('/__fail', { method: 'conversations.mark', error: 'missing_scope', needed: 'im:write' });
    const result = await daemon.call('slack_send_message', { channel_id: 'D0SELF', text: 'remember', mark_unread: true });
    const sent = valueOf(result);
    assert.equal(sent.text, 'remember');
    assert.ok(sent.ts.length > 0);
    assert.deepEqual(await slack.get('/__marks'), []);
    assert.ok((await slack.methods()).includes('conversations.mark'));
  });

  test('with user_identity blocked, released messages carry the marker', async () => {
    await daemon.stop();
    await startRoad(true);
    const { result } = await allowed('slack_get_channel_history', { channel_id: 'C0GENERAL' });
    assert.ok(result.messages.length > 0);
    for (const message of result.messages) {
      assert.equal(message.user_id, BLOCKED);
      assert.equal(message.user_name, BLOCKED);
    }
  });

  test('a pause Slack asks for ends the call at once when it is longer than a call may wait, and with the stop', async () => {
    const count = async () => (await slack.methods()).filter((m) => m === 'conversations.history').length;
    // An hour: the call is answered at once, naming Slack and when to try again.
    await slack.post('/__rate_limit', { method: 'conversations.history', times: 1, retry_after: 3600 });
    const started = Date.now();
    const refused = await daemon.call('slack_get_channel_history', { channel_id: 'C0GENERAL', limit: 3 });
    assert.equal(refused.isError, true, JSON.stringify(refused));
    assert.match(textOf(refused),
      /^Slack asked Corvane to wait 3600 seconds before calling it again, which is longer than one call may wait, so this call was stopped\. Try again after \d{4}-\d\d-\d\d \d\d:\d\d UTC\.$/);
    assert.ok(Date.now() - started < 10_000, `the refusal took ${Date.now() - started} ms`);

    // Half a minute fits in the call, which waits; the stop ends the wait.
    await slack.post('/__rate_limit', { method: 'conversations.history', times: 4, retry_after: 30 });
    const before = await count();
    const settled = [daemon.call('slack_get_channel_history', { channel_id: 'C0GENERAL', limit: 4 })
      .then((result) => ({ result }), (error) => ({ error }))];
    const deadline = Date.now() + 60_000;
    while ((await count()) === before) {
      assert.ok(Date.now() < deadline, 'the read did not reach Slack');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await stopAndExpectEveryCallAnswered(daemon, settled, { withinMs: 10_000, giveUpMs: 90_000 });
    await startRoad(true);
  });

  test('Slack unreachable at start is Slack\'s failure: the daemon starts and the status says so', async () => {
    await daemon.stop();
    // A loopback port nothing listens on: connecting is refused at once.
    const port = await new Promise((resolve) => {
      const server = net.createServer().listen(0, '127.0.0.1', () => {
        const { port: free } = server.address();
        server.close(() => resolve(free));
      });
    });
    fs.writeFileSync(path.join(dataRoot, 'org', 'org_config.json'), JSON.stringify({
      slack: { client_id: 'fake-slack-client', client_secret: 'fake-slack-secret', api_root: `http://127.0.0.1:${port}` },
    }), { mode: 0o600 });
    await startRoad(false);
    const status = valueOf(await daemon.call('corvane_status', {}));
    const row = status.connectors.find((c) => c.name === 'slack');
    // This daemon serves no settings page: only a restart builds again.
    assert.equal(row.blocked_by, 'The service could not be reached. Restart Corvane once the network is back.',
      JSON.stringify(row));
    assert.equal(status.setup_complete, false);
    const { tools } = await daemon.client.listTools();
    assert.deepEqual(tools.filter((t) => t.name.startsWith('slack_')), []);
  });
});
