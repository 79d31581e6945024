// The audit chain through kill -9: the real daemon with eight MCP clients
// calling corvane_status (each call is recorded before it is answered) is
// killed at a random moment, restarted, and killed again, twenty times;
// then it is stopped cleanly. Afterwards every week file verifies with the
// daemon's own verify_chain, except for lines the restarts reported as
// damaged (and with those left out, the rest verifies too), and every call
// that was answered has its entry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  connectMcpClient, requiredProgram, startDaemon, temporaryInstall,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const CHECK = requiredProgram('CORVANE_AUDIT_CHAIN_CHECK', 'audit_chain_check');

const SETTINGS = 'web: {port: 0, mcp: {enabled: true}}\nupdate_check: {enabled: false}\n';
const KILLS = 20;
const CLIENTS = 8;
// Calls answered in a run before its kill may come; the kill then waits a
// random further moment.
const CALLS_BEFORE_KILL = 16;
const MAX_EXTRA_MS = 250;
const DEADLINE_MS = 60_000;
const DISCOVERY_FILES = ['mcp_url', 'web_base_url', 'mcp_token'];

async function until(condition, what) {
  const deadline = Date.now() + DEADLINE_MS;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(5);
  }
}

// Eight clients calling corvane_status until `stop` is set or the daemon
// goes; every answered call's reason goes into `answered`.
async function startCalling(install, run, answered, counter) {
  const clients = await Promise.all(
    Array.from({ length: CLIENTS }, (_, c) => connectMcpClient(install, `audit-crash-${run}-${c}`)));
  const state = { stop: false };
  // A call in flight when the daemon dies may never settle on its own (the
  // client waits for the rest of its event stream): ending the run aborts it.
  const inFlight = new Set();
  const loops = clients.map(async (client, c) => {
    for (let n = 0; !state.stop; n += 1) {
      const reason = `run ${run} client ${c} call ${n}`;
      const abort = new AbortController();
      inFlight.add(abort);
      try {
        const result = await client.callTool({ name: 'corvane_status', arguments: { reason } }, undefined,
          { signal: abort.signal });
        assert.ok(!result.isError, JSON.stringify(result.content));
        answered.add(reason);
        counter.count += 1;
      } catch (error) {
        if (error instanceof assert.AssertionError) throw error;
        return;  // the daemon is gone
      } finally {
        inFlight.delete(abort);
      }
    }
  });
  return {
    state,
    async finish() {
      state.stop = true;
      for (const abort of inFlight) abort.abort();
      await Promise.all(loops);
      await Promise.all(clients.map((client) => client.close().catch(() => {})));
    },
  };
}

function auditDir(install) { return path.join(install.dataRoot, 'authority', 'logs', 'audit'); }

function weekFiles(dir) {
  return fs.readdirSync(dir).filter((name) => /^\d{4}-W\d{2}\.jsonl$/.test(name)).sort();
}

// One result per week file; the checker exits 1 when one does not verify.
function verify(dir) {
  const run = spawnSync(CHECK, [dir], { encoding: 'utf8' });
  if (run.status !== 0 && run.status !== 1) throw new Error(`audit_chain_check failed: ${run.stderr}`);
  return JSON.parse(run.stdout).weeks;
}

test('kill -9 while eight clients are recorded: the chain verifies and no answered call is missing', async () => {
  const install = temporaryInstall('corvane-audit-crash-');
  fs.mkdirSync(install.home, { mode: 0o700 });
  fs.writeFileSync(install.configPath, SETTINGS);
  const answered = new Set();
  let daemon;
  try {
    for (let run = 0; run <= KILLS; run += 1) {
      // A killed daemon leaves its discovery files behind; the next start
      // writes them anew, and their appearance is how its start is seen.
      for (const name of DISCOVERY_FILES) fs.rmSync(path.join(install.dataRoot, name), { force: true });
      daemon = await startDaemon(APP, install);
      const counter = { count: 0 };
      const calling = await startCalling(install, run, answered, counter);
      await until(() => counter.count >= CALLS_BEFORE_KILL, `calls answered in run ${run}`);
      if (run < KILLS) {
        await sleep(Math.random() * MAX_EXTRA_MS);
        daemon.child.kill('SIGKILL');
        await daemon.closed;
        await calling.finish();
      } else {
        await calling.finish();
        daemon.child.kill('SIGTERM');
        assert.equal(await daemon.closed, 0, daemon.output);
      }
    }

    const dir = auditDir(install);
    const log = fs.readFileSync(path.join(install.dataRoot, 'logs', 'corvane.log'), 'utf8');
    // The restarts found the chain state behind the week file (it is not
    // replaced per entry) and went on from the file.
    assert.match(log, /WARNING +\[corvane\.audit_log\] The audit chain state at .* does not match the last entry of .* -- the chain goes on from that entry/);

    // Lines the restarts reported as damaged, per week file.
    const damaged = new Map();
    for (const m of log.matchAll(/The last line of the audit log (\S+) \(line (\d+)\) (?:is cut short|is not a readable entry)/g)) {
      const name = path.basename(m[1]);
      damaged.set(name, [...(damaged.get(name) ?? []), Number(m[2])]);
    }
    for (const result of verify(dir)) {
      if (result.ok) continue;
      assert.equal(result.detail, 'malformed JSON line', JSON.stringify(result));
      assert.ok((damaged.get(`${result.week}.jsonl`) ?? []).includes(result.first_break_line),
        `a break no restart reported: ${JSON.stringify(result)}`);
    }
    // Without the reported lines, nothing else is broken.
    const copy = fs.mkdtempSync(path.join(install.root, 'verify-'));
    fs.copyFileSync(path.join(dir, '.audit_chain.key'), path.join(copy, '.audit_chain.key'));
    for (const name of weekFiles(dir)) {
      const drop = new Set(damaged.get(name) ?? []);
      const lines = fs.readFileSync(path.join(dir, name), 'utf8').split('\n');
      fs.writeFileSync(path.join(copy, name), lines.filter((_, i) => !drop.has(i + 1)).join('\n'));
    }
    for (const result of verify(copy)) assert.ok(result.ok, JSON.stringify(result));

    // Every answered call has its entry.
    const recorded = new Set();
    let lastHash;
    for (const name of weekFiles(dir)) {
      for (const line of fs.readFileSync(path.join(dir, name), 'utf8').split('\n')) {
        try {
          const entry = JSON.parse(line);
          recorded.add(entry.claude_reason);
          lastHash = entry.entry_hash;
        } catch {
          // a damaged line
        }
      }
    }
    const missing = [...answered].filter((reason) => !recorded.has(reason));
    assert.deepEqual(missing, [], `${missing.length} of ${answered.size} answered calls have no entry`);
    assert.ok(answered.size >= (KILLS + 1) * CALLS_BEFORE_KILL);

    // The clean stop wrote the chain state.
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dir, '.audit_chain_state.json'), 'utf8')),
      { last_hash: lastHash });
  } finally {
    if (daemon && daemon.child.exitCode === null && daemon.child.signalCode === null) daemon.child.kill('SIGKILL');
    fs.rmSync(install.root, { recursive: true, force: true });
  }
});
