// Drives /mcp with the official MCP TypeScript SDK client over its Streamable
// HTTP transport, the way an assistant connects: the URL and bearer token
// come from the discovery files, the tool list and calls go through the
// client, and a gated call is followed through its pending result and
// corvane_await_approval while the test plays the person on the server's
// stdin. Raw fetch covers what the client hides: the 401 challenge and the
// re-homing of an initialize that names a dead session.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

import { loadMcpSdk, requiredProgram } from './daemon_support.mjs';

const SERVER = requiredProgram('CORVANE_MCP_E2E_SERVER', 'mcp_e2e_server');
const { Client, StreamableHTTPClientTransport, StreamableHTTPError } = await loadMcpSdk();

const HOLD_WINDOW_MS = 1000;
const META_TOOLS = [
  'corvane_check_policy', 'corvane_list_auto_accept_rules', 'corvane_propose_auto_accept_rule_change',
  'corvane_list_policy', 'corvane_propose_policy_change', 'corvane_begin_unattended_session',
  'corvane_end_unattended_session', 'corvane_await_approval', 'corvane_status',
];
const ACCEPT = 'application/json, text/event-stream';

// One mcp_e2e_server run in a temporary tree of its own.
class E2eServer {
  static async start(holdWindowMs = HOLD_WINDOW_MS) {
    const server = new E2eServer();
    server.root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-mcp-e2e-'));
    const env = {
      PATH: process.env.PATH,
      HOME: path.join(server.root, 'home'),
      CORVANE_SYSTEM_ROOT: path.join(server.root, 'system'),
    };
    fs.mkdirSync(env.HOME, { mode: 0o700 });
    fs.mkdirSync(env.CORVANE_SYSTEM_ROOT, { mode: 0o700 });
    server.child = spawn(SERVER, ['--hold-window', String(holdWindowMs / 1000)],
      { env, stdio: ['pipe', 'pipe', 'inherit'] });
    server.exited = new Promise((resolve) => server.child.on('exit', (code, signal) => resolve({ code, signal })));
    server.lines = readline.createInterface({ input: server.child.stdout })[Symbol.asyncIterator]();
    const ready = await server.nextLine();
    server.url = ready.mcp_url;
    server.handoffDir = ready.handoff_dir;
    server.token = fs.readFileSync(path.join(server.handoffDir, 'mcp_token'), 'utf8');
    return server;
  }

  // The next JSON line the server prints; fails when it exits first.
  async nextLine() {
    const next = await Promise.race([
      this.lines.next(),
      this.exited.then((how) => { throw new Error(`mcp_e2e_server exited early: ${JSON.stringify(how)}`); }),
    ]);
    assert.ok(!next.done, 'mcp_e2e_server closed its output');
    return JSON.parse(next.value);
  }

  // Answers an approval as the person would; resolves once it is applied.
  async decide(verb, id) {
    this.child.stdin.write(`${verb} ${id}\n`);
    const ack = await this.nextLine();
    assert.deepEqual(ack, { decided: id, verb, applied: true });
  }

  // The server's report: "pending" (ids of the approvals waiting on a
  // person) or "audit" (the decisions recorded, oldest first).
  async report(kind) {
    this.child.stdin.write(`${kind}\n`);
    const line = await this.nextLine();
    assert.ok(Array.isArray(line[kind]), `no ${kind} report: ${JSON.stringify(line)}`);
    return line[kind];
  }

  // The report once `done` holds of it; the calls behind it end on other
  // threads, so it is asked again until a generous deadline.
  async until(kind, done) {
    const deadline = Date.now() + 30_000;
    for (;;) {
      const value = await this.report(kind);
      if (done(value)) return value;
      assert.ok(Date.now() < deadline, `the ${kind} report never got there: ${JSON.stringify(value)}`);
      await sleep(50);
    }
  }

  async stop(how = 'stdin') {
    if (how === 'stdin') this.child.stdin.end();
    else this.child.kill(how);
    const timer = new Promise((resolve) => setTimeout(() => resolve('timeout'), 20_000).unref());
    const outcome = await Promise.race([this.exited, timer]);
    if (outcome === 'timeout') this.child.kill('SIGKILL');
    return outcome;
  }

  cleanUp() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

function transportFor(server, { token = server.token, sessionId } = {}) {
  return new StreamableHTTPClientTransport(new URL(server.url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
    sessionId,
  });
}

// A connected client that keeps what its transport reports through onerror
// (a failed notification stream, an unparsable event), which the client
// otherwise only logs.
async function connectedClient(server, options) {
  const client = new Client({ name: 'corvane-e2e', version: '1.0.0' });
  client.transportErrors = [];
  client.onerror = (error) => client.transportErrors.push(String(error));
  await client.connect(transportFor(server, options));
  return client;
}

function rawPost(server, body, { token = server.token, sessionId } = {}) {
  const headers = { 'Content-Type': 'application/json', Accept: ACCEPT };
  if (token !== null) headers.Authorization = `Bearer ${token}`;
  if (sessionId) headers['Mcp-Session-Id'] = sessionId;
  return fetch(server.url, { method: 'POST', headers, body: JSON.stringify(body) });
}

// The JSON-RPC messages of a server-sent event body.
function eventData(text) {
  return text.split('\n').filter((line) => line.startsWith('data: ')).map((line) => JSON.parse(line.slice(6)));
}

const initializeRequest = {
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
};
const listRequest = { jsonrpc: '2.0', id: 2, method: 'tools/list', params: {} };

// A result's text must be the JSON form of its structured content.
function structured(result) {
  assert.ok(!result.isError, `unexpected error result: ${JSON.stringify(result.content)}`);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

function errorText(result) {
  assert.equal(result.isError, true, `expected an error result, got ${JSON.stringify(result)}`);
  return result.content.map((item) => item.text).join('');
}

describe('the official MCP client against /mcp', () => {
  let server;
  let client;

  before(async () => {
    server = await E2eServer.start();
    client = await connectedClient(server);
  });

  after(async () => {
    await client?.close();
    if (server) {
      await server.stop();
      server.cleanUp();
    }
  });

  test('finds the server through the discovery files and lists the connector tools, then the meta-tools', async () => {
    assert.equal(fs.readFileSync(path.join(server.handoffDir, 'mcp_url'), 'utf8'), server.url);
    assert.match(server.token, /^[0-9a-f]{64}$/);
    assert.equal(client.getServerVersion().name, 'corvane');
    assert.equal(client.getServerCapabilities().tools.listChanged, true);
    assert.match(client.getInstructions(), /should not call any corvane_\* tool at all\.$/);

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), ['gmail_list_labels', 'gmail_create_draft', ...META_TOOLS]);
    const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
    // A tool that puts a card before a person is no read for the client to run freely.
    assert.equal(byName.gmail_create_draft.annotations.readOnlyHint, false);
    assert.equal(byName.gmail_list_labels.annotations.readOnlyHint, true);
    assert.equal(byName.corvane_status.annotations.readOnlyHint, true);
    assert.deepEqual(byName.gmail_create_draft.inputSchema.required, ['to', 'body', 'reason']);
    assert.equal(byName.gmail_create_draft.inputSchema.properties.to.type, 'string');
    assert.deepEqual(client.transportErrors, []);
  });

  test('calls a meta-tool and a tool the gate runs without asking', async () => {
    const status = structured(await client.callTool({ name: 'corvane_status', arguments: { reason: 'setup check' } }));
    assert.equal(status.mode, 'local');
    assert.equal(status.setup_complete, true);
    assert.deepEqual(status.connectors.map((row) => row.name), ['gmail']);

    const labels = structured(await client.callTool({
      name: 'gmail_list_labels', arguments: { reason: 'to file the report' },
    }));
    assert.deepEqual(labels, { labels: ['INBOX', 'Work'] });

    const unknown = await client.callTool({ name: 'gmail_delete_everything', arguments: {} });
    assert.equal(errorText(unknown), "Unknown tool: 'gmail_delete_everything'");
  });

  test('a gated call returns the pending result after the hold window and corvane_await_approval follows the person',
    async () => {
      const draft = (to) => client.callTool({
        name: 'gmail_create_draft', arguments: { to, body: 'Lunch on Thursday?', reason: 'you asked me to' },
      });
      const awaitApproval = (ids, timeout) => client.callTool({
        name: 'corvane_await_approval', arguments: { approval_ids: ids, timeout_seconds: timeout },
      });

      const started = Date.now();
      const drafted = await draft('bob@example.com');
      const pending = structured(drafted);
      assert.ok(Date.now() - started >= HOLD_WINDOW_MS * 0.9, 'the call came back before the hold window ended');
      // JSON.parse keeps the order the keys arrived in, in the text and the structured content alike.
      const keyOrder = ['status', 'approval_id', 'url', 'expires_at', 'pending_count', 'binder_url', 'message'];
      assert.deepEqual(Object.keys(pending), keyOrder);
      assert.deepEqual(Object.keys(JSON.parse(drafted.content[0].text)), keyOrder);
      assert.match(pending.approval_id, /^[0-9a-f]{32}$/);
      const base = server.url.replace(/\/mcp$/, '');
      assert.equal(pending.url, `${base}/approvals/${pending.approval_id}`);
      assert.equal(pending.binder_url, `${base}/approvals`);
      assert.equal(pending.pending_count, 1);
      assert.ok(pending.message.startsWith("This step needs a human's approval before it can proceed."));
      assert.ok(pending.expires_at);

      // Nobody decided: the long-poll reports "pending" at its time-out.
      const waited = Date.now();
      assert.deepEqual(structured(await awaitApproval([pending.approval_id], 1)), { [pending.approval_id]: 'pending' });
      assert.ok(Date.now() - waited >= 900, 'corvane_await_approval did not wait');

      // A decision made while the client waits ends the wait early.
      const waiting = awaitApproval([pending.approval_id], 60);
      await server.decide('allow', pending.approval_id);
      const decidedAt = Date.now();
      assert.deepEqual(structured(await waiting), { [pending.approval_id]: 'approved' });
      assert.ok(Date.now() - decidedAt < 10_000, 'the wait did not end on the decision');
      // Repeating the approved call releases its data.
      assert.deepEqual(structured(await draft('bob@example.com')), { draft_id: 'draft-bob@example.com' });

      const second = structured(await draft('carol@example.com'));
      assert.notEqual(second.approval_id, pending.approval_id);
      await server.decide('deny', second.approval_id);
      const unknownId = '0'.repeat(32);
      assert.deepEqual(structured(await awaitApproval([second.approval_id, unknownId], 5)),
        { [second.approval_id]: 'denied', [unknownId]: 'unknown' });
      assert.equal(errorText(await draft('carol@example.com')), 'Request denied by user');
      assert.deepEqual(client.transportErrors, []);
    });

  test('a wrong token gets 401 with a Bearer challenge', async () => {
    const wrong = new Client({ name: 'corvane-e2e', version: '1.0.0' });
    await assert.rejects(wrong.connect(transportFor(server, { token: 'f'.repeat(64) })),
      (error) => error instanceof StreamableHTTPError && error.code === 401);

    const cases = [
      { name: 'wrong token', token: 'f'.repeat(64), challenge: 'Bearer error="invalid_token"' },
      { name: 'no token', token: null, challenge: 'Bearer' },
    ];
    for (const c of cases) {
      const response = await rawPost(server, initializeRequest, { token: c.token });
      assert.equal(response.status, 401, c.name);
      assert.equal(response.headers.get('www-authenticate'), c.challenge, c.name);
      assert.equal(response.headers.get('mcp-session-id'), null, c.name);
      await response.body?.cancel();
    }
  });

  test('an initialize naming a dead session opens a new one; any other request gets 404', async () => {
    const stale = crypto.randomBytes(16).toString('hex');
    // The client resuming a session the daemon no longer holds sees the 404
    // that tells it to initialize again.
    const resumed = new Client({ name: 'corvane-e2e', version: '1.0.0' });
    await resumed.connect(transportFor(server, { sessionId: stale }));
    await assert.rejects(resumed.listTools(), (error) => error instanceof StreamableHTTPError && error.code === 404);
    await resumed.close();

    const rehomed = await rawPost(server, initializeRequest, { sessionId: stale });
    assert.equal(rehomed.status, 200);
    const fresh = rehomed.headers.get('mcp-session-id');
    assert.match(fresh, /^[0-9a-f]{32}$/);
    assert.notEqual(fresh, stale);
    const [reply] = eventData(await rehomed.text());
    assert.equal(reply.result.serverInfo.name, 'corvane');

    const refused = await rawPost(server, listRequest, { sessionId: stale });
    assert.equal(refused.status, 404);
    assert.equal(refused.headers.get('mcp-session-id'), null);
    await refused.body?.cancel();

    // The new session serves the client.
    const onFresh = await connectedClient(server, { sessionId: fresh });
    const { tools } = await onFresh.listTools();
    assert.equal(tools.length, 2 + META_TOOLS.length);
    await onFresh.close();
  });

  test('terminating the session ends it', async () => {
    const own = await connectedClient(server);
    const { sessionId } = own.transport;
    assert.match(sessionId, /^[0-9a-f]{32}$/);
    await own.transport.terminateSession();
    await own.close();
    const ended = await rawPost(server, listRequest, { sessionId });
    assert.equal(ended.status, 404);
    await ended.body?.cancel();
  });
});

test('the server stops cleanly with a client connected', async (t) => {
  for (const how of ['stdin', 'SIGTERM']) {
    await t.test(how, async () => {
      const server = await E2eServer.start();
      try {
        // The client holds the notification stream open.
        const client = await connectedClient(server);
        await client.listTools();
        const outcome = await server.stop(how);
        assert.deepEqual(outcome, { code: 0, signal: null });
        assert.equal(fs.existsSync(path.join(server.handoffDir, 'mcp_url')), false, 'the discovery file stayed');
        await client.close();
      } finally {
        server.cleanUp();
      }
    });
  }
});

// Cancelling a call that waits for a person, the two ways a client does it:
// the SDK's AbortSignal sends notifications/cancelled for the request, and
// closing the client aborts the stream that would carry its answer. Either
// ends the call's wait at once; the card stays open for a repeat.
describe('a cancelled call stops waiting for the person', () => {
  // Longer than any test here takes on a loaded machine: the calls wait until
  // they are cancelled, never for the hold window to pass.
  const LONG_HOLD_MS = 600_000;
  let server;
  let client;

  before(async () => {
    server = await E2eServer.start(LONG_HOLD_MS);
    client = await connectedClient(server);
  });

  after(async () => {
    await client?.close();
    if (server) {
      await server.stop();
      server.cleanUp();
    }
  });

  const draft = (to) => ({ name: 'gmail_create_draft', arguments: { to, body: 'Lunch?', reason: 'you asked me to' } });

  test('the AbortSignal cancels the request: "cancelled" is recorded once and the card stays open', async () => {
    const controller = new AbortController();
    const call = client.callTool(draft('dave@example.com'), undefined, { signal: controller.signal });
    const [id] = await server.until('pending', (ids) => ids.length === 1);
    controller.abort('The user pressed Stop');
    await assert.rejects(call, /The user pressed Stop/);

    assert.deepEqual(await server.until('audit', (decisions) => decisions.length > 0), ['cancelled']);
    assert.deepEqual(await server.report('pending'), [id]);
    // The person still decides the card, and the repeated call collects it.
    await server.decide('allow', id);
    assert.deepEqual(structured(await client.callTool(draft('dave@example.com'))), { draft_id: 'draft-dave@example.com' });
    assert.deepEqual(await server.report('audit'), ['cancelled', 'approved']);
    assert.deepEqual(client.transportErrors, []);
  });

  test('closing the stream of a call in flight cancels it the same way', async () => {
    const leaving = await connectedClient(server);
    const call = leaving.callTool(draft('erin@example.com'));
    const outcome = call.then(() => 'answered', (error) => error);
    const [id] = await server.until('pending', (ids) => ids.length === 1);
    await leaving.close();
    assert.notEqual(await outcome, 'answered');

    assert.deepEqual(await server.until('audit', (decisions) => decisions.length > 2),
      ['cancelled', 'approved', 'cancelled']);
    assert.deepEqual(await server.report('pending'), [id]);
  });
});
