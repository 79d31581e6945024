// The whole daemon under an announced-body flood: connections that each
// announce a megabyte and send one byte, most with the daemon's own token
// (holding a body that never comes, until the daemon closes them for
// sending slower than its floor rate, and opened again), one in twenty
// without it (refused on their head, and opened again at once).
// The daemon's memory must grow with what it receives, not with what is
// announced, and a well-behaved MCP client must keep its pace.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import {
  connectMcpClient, requiredProgram, residentKb, startDaemon, stopDaemon, temporaryInstall,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const SETTINGS = 'web: {port: 0, mcp: {enabled: true}}\nupdate_check: {enabled: false}\n';
const ANNOUNCED = 1_000_000;
const MOST_CONNECTIONS = 1_000;
// Past the daemon's grace for a stalled body (10 s), so every held
// connection is closed by the daemon and opened again at least once.
const FLOOD_MS = 14_000;
// What the daemon may grow by under the flood: a few tens of kilobytes per
// open connection and room for the allocator. Announced bodies taken at
// their word cost some 760 KB a connection.
const GROWTH_BASE_KB = 48 * 1024;
const GROWTH_PER_CONNECTION_KB = 48;
// A loaded two-core machine runs the flood, the client and the daemon at
// once: the client's p99 may grow a few times, never to seconds.
const P99_FACTOR = 5;
const P99_FLOOR_MS = 2_000;

// Both ends of every connection are descriptors of this machine's limit.
function floodSize() {
  const limit = execSync('ulimit -n', { shell: '/bin/sh' }).toString().trim();
  const descriptors = limit === 'unlimited' ? Infinity : Number(limit);
  return Math.max(50, Math.min(MOST_CONNECTIONS, Math.floor((descriptors - 300) / 2)));
}

function percentile(values, fraction) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(fraction * sorted.length) - 1)];
}

async function timedCall(client) {
  const start = performance.now();
  const result = await client.callTool({ name: 'corvane_status', arguments: { reason: 'flood test' } });
  assert.ok(!result.isError, JSON.stringify(result));
  return performance.now() - start;
}

// Connections that announce a body and send one byte of it, each opened
// again as soon as it closes, until stopped.
class Flood {
  constructor(port, heads, size) {
    Object.assign(this, { port, heads, size, running: true, opened: 0, closedByDaemon: 0, sockets: new Set() });
  }

  open(index) {
    if (!this.running) return;
    const socket = net.connect(this.port, '127.0.0.1', () => {
      ++this.opened;
      socket.write(this.heads[index % 20 === 19 ? 1 : 0]);
    });
    this.sockets.add(socket);
    socket.on('data', () => {});
    socket.on('error', () => {});
    socket.on('close', () => {
      this.sockets.delete(socket);
      if (!this.running) return;
      ++this.closedByDaemon;
      this.open(index);
    });
  }

  start() {
    for (let i = 0; i < this.size; ++i) this.open(i);
  }

  stop() {
    this.running = false;
    for (const socket of this.sockets) socket.destroy();
  }
}

test('an announced-body flood keeps the daemon\'s memory bounded and its clients served', async () => {
  const install = temporaryInstall('corvane-flood-');
  fs.mkdirSync(install.home, { mode: 0o700 });
  fs.writeFileSync(install.configPath, SETTINGS);
  const daemon = await startDaemon(APP, install);
  let flood;
  try {
    const pid = daemon.child.pid;
    const url = new URL(fs.readFileSync(path.join(install.dataRoot, 'mcp_url'), 'utf8'));
    const token = fs.readFileSync(path.join(install.dataRoot, 'mcp_token'), 'utf8');
    const client = await connectMcpClient(install, 'flood-test');

    for (let i = 0; i < 20; ++i) await timedCall(client);  // warm
    const idle = [];
    for (let i = 0; i < 100; ++i) idle.push(await timedCall(client));
    const idleP99 = percentile(idle, 0.99);
    const rssBefore = residentKb(pid);

    const head = (auth) => `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${url.port}\r\n${auth}` +
      `Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n` +
      `Content-Length: ${ANNOUNCED}\r\n\r\n{`;
    const size = floodSize();
    flood = new Flood(url.port, [head(`Authorization: Bearer ${token}\r\n`), head('')], size);
    flood.start();

    const busy = [];
    let peakRss = rssBefore;
    const until = Date.now() + FLOOD_MS;
    while (Date.now() < until) {
      busy.push(await timedCall(client));
      peakRss = Math.max(peakRss, residentKb(pid));
    }
    const opened = flood.opened;
    const closedByDaemon = flood.closedByDaemon;
    flood.stop();

    const growthKb = peakRss - rssBefore;
    const boundKb = GROWTH_BASE_KB + size * GROWTH_PER_CONNECTION_KB;
    const busyP99 = percentile(busy, 0.99);
    const figures = `${size} connections, ${opened} opened, ${closedByDaemon} closed by the daemon; ` +
      `RSS ${rssBefore} kB before, peak ${peakRss} kB (bound +${boundKb} kB); ` +
      `p99 idle ${idleP99.toFixed(1)} ms, under the flood ${busyP99.toFixed(1)} ms over ${busy.length} calls ` +
      `(max ${Math.max(...busy).toFixed(1)} ms)`;
    console.log(figures);
    assert.ok(opened >= size, `the flood never got going: ${figures}`);
    // The held ones outlived the grace and were closed; the refused ones at once.
    assert.ok(closedByDaemon >= size, `the daemon closed too few: ${figures}`);
    assert.ok(growthKb <= boundKb, `memory followed the announced bodies: ${figures}`);
    assert.ok(busyP99 <= Math.max(P99_FACTOR * idleP99, P99_FLOOR_MS), `the client was starved: ${figures}`);
    await client.close();
  } finally {
    flood?.stop();
    await stopDaemon(daemon);
    fs.rmSync(install.root, { recursive: true, force: true });
  }
});
