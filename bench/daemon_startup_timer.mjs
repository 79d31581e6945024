// Times the daemon's start-up for daemon_startup_bench.sh: starts the program
// RUNS times, each with a fresh HOME, and measures the wall time from the
// spawn (fork + exec) to the first answered MCP initialize on /mcp, then the
// idle resident memory once the start-up has settled.
//
// How: the clock starts just before spawn(); the mcp_url discovery file is
// polled every millisecond (a stat each, so the poller barely competes with
// the daemon for a core); once it appears, an initialize is POSTed with the
// bearer token from mcp_token over a fresh loopback connection, and the clock
// stops when the whole 200 response has been read. The HTTP path is warmed
// against a throwaway local server first, and one uncounted run warms the
// page cache. The daemon's own log stamps (millisecond resolution, TZ=UTC0)
// split the time into: exec to its first log line, first line to "Startup
// complete".
//
// Usage: node daemon_startup_timer.mjs <program> <runs> <settle ms>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const [programArg, runsText = '20', settleText = '1000'] = process.argv.slice(2);
const program = path.resolve(programArg);
const RUNS = Number(runsText);
const SETTLE_MS = Number(settleText);
const START_TIMEOUT_MS = 30_000;
const INITIALIZE = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'startup-bench', version: '1' } },
});

function post(url, token) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, {
      method: 'POST',
      agent: false,
      headers: {
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
        Authorization: `Bearer ${token}`,
        'Content-Length': Buffer.byteLength(INITIALIZE),
      },
    }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body }));
    });
    request.on('error', reject);
    request.end(INITIALIZE);
  });
}

async function warmHttp() {
  const server = http.createServer((req, res) => { req.resume(); req.on('end', () => res.end('{}')); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  for (let i = 0; i < 20; i += 1) await post(`http://127.0.0.1:${server.address().port}/mcp`, 'x');
  server.close();
}

function procStatus(pid) {
  const fields = {};
  for (const line of fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')) {
    const m = line.match(/^(VmRSS|VmHWM|RssAnon|RssFile|Threads):\s+(\d+)/);
    if (m) fields[m[1]] = Number(m[2]);
  }
  return fields;
}

// Milliseconds since the epoch of a log line's stamp (the daemon runs with TZ=UTC0).
function logStamp(line) {
  const m = line.match(/^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}),(\d{3}) /);
  return m ? Date.parse(`${m[1]}T${m[2]}.${m[3]}Z`) : NaN;
}

async function oneRun() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-startup-bench-'));
  const home = path.join(root, 'home');
  fs.mkdirSync(home, { mode: 0o700 });
  const config = path.join(root, 'settings.yaml');
  fs.writeFileSync(config, 'web: {port: 0, mcp: {enabled: true}}\n');
  const dataRoot = path.join(home, '.corvane');
  const urlFile = path.join(dataRoot, 'mcp_url');

  let child;
  try {
    const wallStart = Date.now();
    const start = process.hrtime.bigint();
    child = spawn(program, ['--config', config], {
      cwd: root, env: { PATH: process.env.PATH, HOME: home, TZ: 'UTC0' }, stdio: 'ignore',
    });
    const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
    let ended = null;
    exited.then((how) => { ended = how; });
    while (!fs.existsSync(urlFile)) {
      if (ended) throw new Error(`the daemon exited during start-up: ${JSON.stringify(ended)}`);
      if (Number(process.hrtime.bigint() - start) / 1e6 > START_TIMEOUT_MS) throw new Error('no mcp_url in time');
      await sleep(1);
    }
    const listening = process.hrtime.bigint();
    const url = fs.readFileSync(urlFile, 'utf8').trim();
    const token = fs.readFileSync(path.join(dataRoot, 'mcp_token'), 'utf8').trim();
    let answer;
    for (;;) {
      try {
        answer = await post(url, token);
        if (answer.status === 200) break;
        throw new Error(`initialize answered ${answer.status}: ${answer.body}`);
      } catch (error) {
        if (error.code !== 'ECONNREFUSED' || ended) throw error;
        await sleep(1);
      }
    }
    const served = process.hrtime.bigint();
    if (!answer.body.includes('"serverInfo"')) throw new Error(`unexpected initialize answer: ${answer.body}`);

    await sleep(SETTLE_MS);
    const memory = procStatus(child.pid);
    child.kill('SIGTERM');
    const how = await exited;
    if (how.code !== 0) throw new Error(`the daemon stopped with ${JSON.stringify(how)}`);

    const lines = fs.readFileSync(path.join(dataRoot, 'logs', 'corvane.log'), 'utf8').split('\n');
    const firstLog = logStamp(lines[0]);
    const complete = logStamp(lines.find((line) => line.endsWith('] Startup complete')) ?? '');
    return {
      total: Number(served - start) / 1e6,
      listening: Number(listening - start) / 1e6,
      execToFirstLog: firstLog - wallStart,
      firstLogToComplete: complete - firstLog,
      ...memory,
    };
  } finally {
    if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    fs.rmSync(root, { recursive: true, force: true });
  }
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const ms = (v) => `${v.toFixed(1)} ms`;
const summary = (values) => `min ${ms(Math.min(...values))}  median ${ms(percentile(values, 50))}  `
  + `p90 ${ms(percentile(values, 90))}`;

await warmHttp();
await oneRun();
const results = [];
for (let i = 0; i < RUNS; i += 1) results.push(await oneRun());

const pick = (key) => results.map((r) => r[key]);
const rssMedian = percentile(pick('VmRSS'), 50);
const median = percentile(pick('total'), 50);
console.log(`daemon start-up, ${RUNS} runs with a fresh HOME each (${program}):`);
console.log(`  exec to answered /mcp initialize:  ${summary(pick('total'))}`);
console.log(`  exec to mcp_url written:           ${summary(pick('listening'))}`);
console.log(`  exec to first log line (stamps):   ${summary(pick('execToFirstLog'))}`);
console.log(`  first log line to Startup complete: ${summary(pick('firstLogToComplete'))}`);
console.log(`idle resident memory, ${SETTLE_MS} ms after the first initialize:`);
console.log(`  VmRSS:   median ${rssMedian} KiB, max ${Math.max(...pick('VmRSS'))} KiB`);
console.log(`  RssAnon: median ${percentile(pick('RssAnon'), 50)} KiB  RssFile: median ${percentile(pick('RssFile'), 50)} KiB`);
console.log(`  VmHWM:   median ${percentile(pick('VmHWM'), 50)} KiB  threads: ${percentile(pick('Threads'), 50)}`);
console.log(`goal: start-up under 100 ms (median ${median < 100 ? 'meets it' : 'misses it'}), `
  + `idle memory under 30 MB (median ${rssMedian * 1024 < 30e6 ? 'meets it' : 'misses it'})`);
