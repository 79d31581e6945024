// The settings snapshot and the state stream against a long audit week, for
// state_stream_bench.sh. A fresh HOME gets a week of ENTRIES audit entries
// (recorded by audit_week_fill_main through the real logger), the daemon
// starts on it with the settings page on, and a session is opened the way
// the e2e tests open one (a sign-in link confirmed by a fake companion).
//
// Measured:
// - the start: exec to the mcp_url discovery file (the logger fills its
//   summary from the week before the server starts);
// - the snapshot: GET /settings (the page, whose render takes one snapshot)
//   RENDERS times in a row, each over a fresh loopback connection;
// - the flood: SUBSCRIPTIONS connections to /api/state/stream opened at once,
//   each done when its first "settings" event has arrived; meanwhile an MCP
//   client (initialize_prober.mjs, on a worker thread so that this busy
//   thread's delays are not counted as the daemon's) POSTs initialize every
//   PROBE_MS over a fresh connection, and each answer's latency is kept,
//   until the flood is answered and SETTLE_MS more have passed with every
//   stream still open. A probe counts as "while they were answered" when it
//   was under way at any moment between the flood's start and its last first
//   event.
//
// Usage: node state_stream_load.mjs <program> <fill program>
// Environment: ENTRIES (100000), SUBSCRIPTIONS (2000), RENDERS (50),
//   PROBE_MS (50), SETTLE_MS (3000).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { Worker } from 'node:worker_threads';
import { setTimeout as sleep } from 'node:timers/promises';

import { FakeCompanion, signInLink, temporaryInstall } from '../tests/e2e/daemon_support.mjs';

const [programArg, fillArg] = process.argv.slice(2);
const program = path.resolve(programArg);
const fill = path.resolve(fillArg);
const ENTRIES = Number(process.env.ENTRIES ?? 100_000);
const SUBSCRIPTIONS = Number(process.env.SUBSCRIPTIONS ?? 2000);
const RENDERS = Number(process.env.RENDERS ?? 50);
const PROBE_MS = Number(process.env.PROBE_MS ?? 50);
const SETTLE_MS = Number(process.env.SETTLE_MS ?? 3000);
const START_TIMEOUT_MS = 60_000;
const FLOOD_TIMEOUT_MS = 600_000;
const INITIALIZE = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'state-stream-bench', version: '1' } },
});

// One request over its own connection: { status, body, ms }.
function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const req = http.request(url, { method, agent: false, headers }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({
        status: response.statusCode, body: text, ms: Number(process.hrtime.bigint() - started) / 1e6,
      }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A state-stream connection, resolved once its first "settings" event is in.
function subscribe(url, cookie, sockets) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { agent: false, headers: { Cookie: cookie, Accept: 'text/event-stream' } }, (response) => {
      if (response.statusCode !== 200) {
        reject(new Error(`the state stream answered ${response.statusCode}`));
        response.resume();
        return;
      }
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => {
        if (text === null) return;
        text += chunk;
        if (text.includes('event: settings\n')) {
          text = null;
          resolve();
        }
      });
    });
    req.on('socket', (socket) => sockets.push(socket));
    req.on('error', reject);
  });
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}
const ms = (v) => `${v.toFixed(1)} ms`;
const spread = (values) => `median ${ms(percentile(values, 50))}  p95 ${ms(percentile(values, 95))}  `
  + `max ${ms(Math.max(...values))}  (${values.length})`;

const install = temporaryInstall('corvane-state-stream-bench-');
fs.mkdirSync(install.home, { mode: 0o700 });
fs.writeFileSync(install.configPath,
  'web: {port: 0, mcp: {enabled: true}, settings: {enabled: true}}\nupdate_check: {enabled: false}\n');
const auditDir = path.join(install.dataRoot, 'authority', 'logs', 'audit');
const filled = execFileSync(fill, [auditDir, String(ENTRIES)], { encoding: 'utf8', env: install.env }).trim();
const weekBytes = fs.readdirSync(auditDir).filter((n) => n.endsWith('.jsonl'))
  .reduce((sum, n) => sum + fs.statSync(path.join(auditDir, n)).size, 0);

const companion = new FakeCompanion(path.join(install.dataRoot, 'companion.sock'));
await companion.start();
let child;
const sockets = [];
try {
  const spawned = process.hrtime.bigint();
  child = spawn(program, ['--config', install.configPath], { cwd: install.root, env: install.env, stdio: 'ignore' });
  const urlFile = path.join(install.dataRoot, 'web_base_url');
  while (!fs.existsSync(urlFile) || !fs.existsSync(path.join(install.dataRoot, 'mcp_url'))) {
    if (child.exitCode !== null) throw new Error('the daemon exited during start-up');
    if (Number(process.hrtime.bigint() - spawned) / 1e6 > START_TIMEOUT_MS) throw new Error('no discovery files in time');
    await sleep(1);
  }
  const startMs = Number(process.hrtime.bigint() - spawned) / 1e6;
  const base = fs.readFileSync(urlFile, 'utf8').trim();
  const mcpUrl = fs.readFileSync(path.join(install.dataRoot, 'mcp_url'), 'utf8').trim();
  const token = fs.readFileSync(path.join(install.dataRoot, 'mcp_token'), 'utf8').trim();

  const link = await signInLink(program, install);
  const opened = await fetch(link, { redirect: 'manual' });
  const session = opened.headers.getSetCookie().map((c) => c.match(/^cv_session=([^;]+)/)).find(Boolean);
  if (!session) throw new Error('the sign-in link set no session cookie');
  const cookie = `cv_session=${session[1]}`;

  const renders = [];
  for (let i = 0; i < RENDERS; i += 1) {
    const page = await request(`${base}/settings`, { headers: { Cookie: cookie } });
    if (page.status !== 200) throw new Error(`/settings answered ${page.status}`);
    renders.push(page.ms);
  }

  const initialize = () => request(mcpUrl, {
    method: 'POST',
    body: INITIALIZE,
    headers: {
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      Authorization: `Bearer ${token}`,
      'Content-Length': Buffer.byteLength(INITIALIZE),
    },
  });
  const idle = [];
  for (let i = 0; i < 20; i += 1) idle.push((await initialize()).ms);

  const probes = [];
  const prober = new Worker(new URL('./initialize_prober.mjs', import.meta.url), {
    workerData: { url: mcpUrl, token, body: INITIALIZE, probeMs: PROBE_MS },
  });
  const proberDone = new Promise((resolve, reject) => {
    prober.on('message', (message) => {
      if (message === 'done') resolve();
      else probes.push(message);
    });
    prober.on('error', reject);
    prober.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`the prober exited with ${code}`))));
  });
  // The prober's first probe is in before the flood starts.
  while (probes.length === 0) await sleep(1);
  // The web server's thread's time on a CPU while the flood is answered
  // (Linux: /proc's per-thread schedstat, in nanoseconds).
  const webThread = fs.readdirSync(`/proc/${child.pid}/task`)
    .find((t) => fs.readFileSync(`/proc/${child.pid}/task/${t}/comm`, 'utf8').trim() === 'web-server');
  const cpuNs = () => Number(fs.readFileSync(`/proc/${child.pid}/task/${webThread}/schedstat`, 'utf8').split(' ')[0]);
  const cpuBefore = cpuNs();
  const floodStart = process.hrtime.bigint();
  const floodStartAt = performance.timeOrigin + performance.now();
  const streamUrl = `${base}/api/state/stream`;
  const flood = Promise.all(Array.from({ length: SUBSCRIPTIONS }, () => subscribe(streamUrl, cookie, sockets)));
  let timer;
  await Promise.race([flood, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('the flood was not answered in time')), FLOOD_TIMEOUT_MS);
  })]);
  clearTimeout(timer);
  const floodMs = Number(process.hrtime.bigint() - floodStart) / 1e6;
  const floodCpuMs = (cpuNs() - cpuBefore) / 1e6;
  const floodEnd = performance.timeOrigin + performance.now();
  await sleep(SETTLE_MS);
  prober.postMessage('stop');
  await proberDone;
  const duringProbes = probes.filter((p) => p.started < floodEnd && p.started + p.ms > floodStartAt);
  const during = duringProbes.map((p) => p.ms);
  const after = probes.filter((p) => p.started >= floodEnd).map((p) => p.ms);

  console.log(`audit week: ${filled} (${(weekBytes / 1e6).toFixed(1)} MB)`);
  console.log(`start, exec to discovery files:         ${ms(startMs)}`);
  console.log(`GET /settings (one snapshot each):       ${spread(renders)}`);
  console.log(`MCP initialize, idle:                    ${spread(idle)}`);
  console.log(`${SUBSCRIPTIONS} state-stream subscriptions, all first settings events in: ${ms(floodMs)} `
    + `(${ms(floodMs / SUBSCRIPTIONS)} per subscription)`);
  console.log(`  the web server's thread on a CPU meanwhile: ${ms(floodCpuMs)}`);
  console.log(`MCP initialize while they were answered: ${during.length ? spread(during) : 'none started'}`);
  const slowest = duringProbes.reduce((a, b) => (b.ms > (a?.ms ?? -1) ? b : a), null);
  if (slowest) {
    console.log(`  slowest of those: connected at ${ms(slowest.connected ?? NaN)}, request sent at `
      + `${ms(slowest.sent ?? NaN)}, headers in at ${ms(slowest.headersAt)}, `
      + `started ${ms(slowest.started - floodStartAt)} after the flood began`);
  }
  console.log(`MCP initialize with all ${SUBSCRIPTIONS} open:   ${spread(after)}`);
} finally {
  for (const socket of sockets) socket.destroy();
  if (child && child.exitCode === null) {
    child.kill('SIGTERM');
    await new Promise((resolve) => child.on('close', resolve));
  }
  await companion.stop();
  fs.rmSync(install.root, { recursive: true, force: true });
}
