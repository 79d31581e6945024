// The whole daemon under an assistant that holds /mcp notification streams
// open: a thousand on one session, then one on each of more sessions than
// the daemon has connections for, each opened again the moment the daemon
// closes it. A session keeps one stream, and at its connection cap the
// daemon closes streams rather than the person's approval pages or a fresh
// MCP call.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  RunningDaemon, connectMcpClient, requiredProgram, residentKb, temporaryInstall,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const SETTINGS = 'web: {port: 0, mcp: {enabled: true}}\nupdate_check: {enabled: false}\n';
// The daemon runs with this descriptor limit, so that its connection cap
// (the limit less a quarter of it, or less 256 when that is smaller) is
// reached by a few hundred streams.
const DESCRIPTORS = 512;
const CAP = DESCRIPTORS - Math.min(256, DESCRIPTORS / 4);
const ONE_SESSION_STREAMS = 1_000;
const SESSIONS = CAP + 64;
const CHECKS = 20;
const DEADLINE_MS = 90_000;
// Some tens of kilobytes per connection the cap allows, and room for the
// allocator.
const GROWTH_BOUND_KB = 48 * 1024 + CAP * 48;
// A call answers in tens of milliseconds at rest; on a loaded two-core
// machine, with every reopened stream taking the loop's time, a few
// seconds, never the minute of a client's time-out.
const SLOWEST_CALL_MS = 15_000;

async function until(condition, what) {
  const deadline = Date.now() + DEADLINE_MS;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// One request on a connection of its own: { status, headers, body }.
function request(port, { method = 'GET', target, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const outgoing = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false }, (reply) => {
      let text = '';
      reply.setEncoding('utf8');
      reply.on('data', (chunk) => { text += chunk; });
      reply.on('end', () => resolve({ status: reply.statusCode, headers: reply.headers, body: text }));
      reply.on('error', reject);
    });
    outgoing.on('error', reject);
    outgoing.end(body);
  });
}

async function openSession(port, token) {
  const body = JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'stream-flood', version: '1' } },
  });
  const reply = await request(port, {
    method: 'POST', target: '/mcp', body,
    headers: {
      Authorization: `Bearer ${token}`, 'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
    },
  });
  assert.equal(reply.status, 200, reply.body);
  return reply.headers['mcp-session-id'];
}

// GET /mcp on a raw connection of its own. `live` while its 200 head has
// come and its body has not ended; `ended` once the body ended or the
// daemon closed it. With `reopen`, opened again whenever the daemon closes
// it, as a client bent on keeping its streams would.
class Stream {
  constructor(port, token, session, reopen) {
    this.head = `GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
      `Accept: text/event-stream\r\nMcp-Session-Id: ${session}\r\nMCP-Protocol-Version: 2025-06-18\r\n\r\n`;
    Object.assign(this, { port, reopen, stopped: false, opens: 0, reopened: 0 });
  }

  open() {
    let received = '';
    this.live = false;
    this.ended = false;
    const socket = net.connect(this.port, '127.0.0.1', () => socket.write(this.head));
    this.socket = socket;
    socket.setEncoding('latin1');
    socket.on('data', (text) => {
      received += text;
      if (!this.live && !this.ended && received.startsWith('HTTP/1.1 200 ')) {
        this.live = true;
        ++this.opens;
      }
      // The closing chunk: the daemon ended this stream and keeps the
      // connection for another request.
      if (received.includes('\r\n0\r\n\r\n')) this.end();
      if (received.length > 4096) received = received.slice(-16);
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      this.end();
      if (this.reopen && !this.stopped) {
        ++this.reopened;
        this.open();
      }
    });
  }

  end() {
    this.live = false;
    this.ended = true;
  }

  stop() {
    this.stopped = true;
    this.socket.destroy();
  }
}

// What the person and a fresh assistant must still get: the approval list
// on a new connection each time, and calls of a newly connected client.
async function stillServed(daemon, port) {
  for (let i = 0; i < CHECKS; ++i) {
    const page = await request(port, { target: '/approvals', headers: daemon.signedIn.headers });
    assert.equal(page.status, 200, `approval list ${i}: ${page.body.slice(0, 200)}`);
  }
  const client = await connectMcpClient(daemon.install, 'fresh-after-streams');
  const times = [];
  try {
    for (let i = 0; i < CHECKS; ++i) {
      const start = performance.now();
      const result = await client.callTool({ name: 'corvane_status', arguments: { reason: 'stream flood test' } });
      assert.ok(!result.isError, JSON.stringify(result));
      times.push(performance.now() - start);
    }
  } finally {
    await client.close().catch(() => {});
  }
  return Math.max(...times);
}

test('streams held open on /mcp leave the approval pages and fresh calls served', async () => {
  const install = temporaryInstall('corvane-streams-');
  fs.mkdirSync(install.home, { mode: 0o700 });
  fs.writeFileSync(install.configPath, SETTINGS);
  const wrapper = path.join(install.root, 'corvane-few-descriptors');
  fs.writeFileSync(wrapper, `#!/bin/sh\nulimit -n ${DESCRIPTORS} || exit 1\nexec '${APP}' "$@"\n`, { mode: 0o755 });
  const daemon = new RunningDaemon(wrapper, install, { clientName: 'stream-flood', reason: 'stream flood test' });
  const streams = [];
  try {
    await daemon.start();
    const pid = daemon.process.child.pid;
    const port = Number(new URL(daemon.base).port);
    const token = fs.readFileSync(path.join(install.dataRoot, 'mcp_token'), 'utf8');
    const descriptorsAtRest = fs.readdirSync(`/proc/${pid}/fd`).length;
    // Once before any flood: the first pages and calls start threads and
    // fill caches, which is no growth of the flood's.
    const idleMax = await stillServed(daemon, port);
    const rssBefore = residentKb(pid);

    // One session: each stream ends the one before; only the newest stays.
    const session = await openSession(port, token);
    for (let i = 0; i < ONE_SESSION_STREAMS; ++i) {
      const stream = new Stream(port, token, session, false);
      streams.push(stream);
      stream.open();
      await until(() => stream.live || stream.ended, `stream ${i} of one session to open`);
      assert.ok(stream.live, `stream ${i} of one session was closed before it opened`);
    }
    await until(() => streams.slice(0, -1).every((s) => s.ended), 'the older streams of one session to end');
    assert.ok(streams.at(-1).live, 'the newest stream of the session is open');
    const oneSessionMax = await stillServed(daemon, port);
    const peakOneSession = residentKb(pid);
    for (const stream of streams.splice(0)) stream.stop();

    // More sessions than the cap has room for, each keeping one stream.
    const sessions = [];
    while (sessions.length < SESSIONS) {
      const batch = Array.from({ length: Math.min(16, SESSIONS - sessions.length) }, () => openSession(port, token));
      sessions.push(...await Promise.all(batch));
    }
    for (const id of sessions) {
      const stream = new Stream(port, token, id, true);
      streams.push(stream);
      stream.open();
    }
    await until(() => streams.every((s) => s.opens > 0), 'every session\'s stream to have opened');
    const reopenedBefore = streams.reduce((sum, s) => sum + s.reopened, 0);
    const manySessionsMax = await stillServed(daemon, port);
    const reopened = streams.reduce((sum, s) => sum + s.reopened, 0) - reopenedBefore;
    const live = streams.filter((s) => s.live).length;
    const peakRss = Math.max(peakOneSession, residentKb(pid));
    for (const stream of streams.splice(0)) stream.stop();

    const figures = `cap ${CAP} (${descriptorsAtRest} descriptors at rest); ` +
      `no flood: slowest fresh call ${idleMax.toFixed(1)} ms; ` +
      `one session: ${ONE_SESSION_STREAMS} streams, slowest fresh call ${oneSessionMax.toFixed(1)} ms; ` +
      `${SESSIONS} sessions: ${live} streams live, ${reopened} reopened while checking, ` +
      `slowest fresh call ${manySessionsMax.toFixed(1)} ms; ` +
      `RSS ${rssBefore} kB before, peak ${peakRss} kB (bound +${GROWTH_BOUND_KB} kB)`;
    console.log(figures);
    assert.ok(reopened > 0, `the cap closed no stream while the checks ran: ${figures}`);
    assert.ok(peakRss - rssBefore <= GROWTH_BOUND_KB, `memory grew with the streams: ${figures}`);
    assert.ok(Math.max(oneSessionMax, manySessionsMax) <= SLOWEST_CALL_MS, `a fresh call waited too long: ${figures}`);
  } finally {
    for (const stream of streams) stream.stop();
    await daemon.stop();
    fs.rmSync(install.root, { recursive: true, force: true });
  }
});
