// A start held by one file in a data directory that otherwise answers,
// through the whole daemon: a FIFO stands in for the file (opening one waits
// for a partner that never comes, as a synced folder's online-only
// placeholder or a file on a mount that stopped answering keeps a call
// waiting). Each start either ends, non-zero, with one line naming the file,
// or starts and logs what it could not read, within a bound; a file that is
// not a regular file where the daemon checks for one is refused at once.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  mainThreadExited, mountStalling, requiredProgram, startWithStallLimit, temporaryInstall,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
// The local file stall limit, shortened for this test.
const STALL_LIMIT_MS = 2000;
// Well past the few stall limits a start may meet, even on a loaded 2-core machine.
const WITHIN_MS = 60_000;
const GAVE_NOTHING = `gave nothing for ${STALL_LIMIT_MS / 1000} seconds`;

const installs = [];
after(() => {
  for (const install of installs) fs.rmSync(install.root, { recursive: true, force: true });
});

// `file`: where the FIFO goes, under the data root unless it is the settings
// file. `ends`: the start ends with status 1; otherwise it serves. `line`:
// what standard error must say, given the FIFO's path. `waits`: the start
// waited for the stall limit (a FIFO refused at once does not).
const CASES = [
  { file: 'logs/corvane.log', ends: true, waits: true,
    line: (p) => `Fatal error: Corvane's log file '${p}' ${GAVE_NOTHING}` },
  { file: 'corvane.lock', ends: true, waits: true,
    line: (p) => `Fatal error: Corvane's lock file '${p}' ${GAVE_NOTHING}` },
  { file: 'resource_name_cache.json', ends: false, waits: true,
    line: (p) => `Could not load resource name cache: Corvane's resource name cache '${p}' ${GAVE_NOTHING}` },
  { file: 'deployment_id', ends: false, waits: true,
    line: (p) => `Could not read deployment id at ${p}: Corvane's deployment id '${p}' ${GAVE_NOTHING}` },
  { file: 'authority/logs/audit/.audit_chain.key', ends: false, waits: true,
    line: (p) => `Could not read audit chain-integrity key at ${p}: Corvane's audit log key '${p}' ${GAVE_NOTHING}` },
  { file: 'authority/logs/audit/.audit_chain_state.json', ends: false, waits: true,
    line: (p) => `Could not read audit chain state at ${p} -- starting a new chain segment: `
      + `Corvane's audit chain state '${p}' ${GAVE_NOTHING}` },
  { file: 'authority/logs/audit/2026-W01.jsonl', ends: false, waits: true,
    line: (p) => `Could not read the audit log ${p} -- its entries are left out of the recent entries and rule `
      + `counts until Corvane starts again: Corvane's audit log '${p}' ${GAVE_NOTHING}` },
  { file: 'settings file', ends: true, waits: false,
    line: (p) => `Configuration error: Could not read the file ${p}: it is a FIFO (a named pipe), not a regular file.` },
  { file: 'org/org_config.json', ends: true, waits: false,
    line: (p) => `Fatal error: Could not read organization config at ${p}: it is a FIFO (a named pipe), not a `
      + 'regular file' },
];

function newInstall() {
  const install = temporaryInstall('corvane-start-held-file-');
  installs.push(install);
  fs.mkdirSync(install.dataRoot, { recursive: true, mode: 0o700 });
  fs.writeFileSync(install.configPath,
    'web:\n  port: 0\n  mcp: {enabled: true}\n  settings: {enabled: true}\nupdate_check: {enabled: false}\n');
  return install;
}

function makeFifo(file) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  fs.rmSync(file, { force: true });
  const made = spawnSync('mkfifo', ['-m', '600', file], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
}

for (const held of CASES) {
  test(`a start whose ${held.file} is a FIFO ${held.ends ? 'ends' : 'starts'} saying so`,
    { timeout: 3 * WITHIN_MS }, async () => {
      const install = newInstall();
      const fifo = held.file === 'settings file' ? install.configPath : path.join(install.dataRoot, held.file);
      makeFifo(fifo);
      const run = startWithStallLimit(APP, install, STALL_LIMIT_MS);
      const { child } = run;
      const started = Date.now();
      const line = held.line(fifo);
      const serving = () => ['mcp_url', 'web_base_url', 'mcp_token']
        .every((f) => fs.existsSync(path.join(install.dataRoot, f)));
      try {
        while (!run.stderr.includes(line) || (held.ends ? child.exitCode === null : !serving())) {
          assert.ok(child.exitCode === null || held.ends, `the daemon ended:\n${run.stderr}`);
          assert.ok(Date.now() - started < WITHIN_MS, `nothing came of the start in ${WITHIN_MS} ms:\n${run.stderr}`);
          await sleep(20);
        }
        const took = Date.now() - started;
        if (held.waits) assert.ok(took >= STALL_LIMIT_MS, `the start went on after ${took} ms, before the limit`);
        // Once: a fatal line of its own (besides its log line), a warning in the log.
        const said = held.ends ? (l) => l.startsWith(line) : (l) => l.includes(line);
        assert.equal(run.stderr.split('\n').filter(said).length, 1, run.stderr);
        if (held.ends) {
          const { code, signal } = await run.closed;
          assert.equal(signal, null);
          assert.equal(code, 1, run.stderr);
          assert.ok(!serving(), 'a start that ended left discovery files');
          assert.equal(run.stdout, '');
        } else {
          // It serves, and stops as any daemon does.
          child.kill('SIGTERM');
          const { code } = await run.closed;
          assert.equal(code, 0, run.stderr);
        }
      } finally {
        if (child.exitCode === null) child.kill('SIGKILL');
      }
    });
}

// A folder that is a mount of its own (stalling_fs) and stopped answering,
// in a data directory that otherwise answers: every call on what it holds
// waits, where a FIFO would be refused at once or never reached. Skipped,
// saying why, where stalling_fs was not built or no FUSE mount can be made.
// `starts`: the start goes on after about one stall limit (not one per file
// it holds) and logs the line; otherwise it ends with it.
const FOLDERS = [
  // Slack's app in the organization config: its builder reads its sign-in.
  { folder: 'credentials', file: 'slack_token.json', bytes: '{"access_token": "xoxp-1"}', starts: true,
    org: { slack: { client_id: 'slack-app', client_secret: 'slack-app-secret' } },
    line: (p) => `Slack connector disabled: Corvane's sign-in file '${p}'` },
  { folder: 'settings', file: 'settings.yaml',
    line: (p) => `Configuration error: Corvane's settings file '${p}' ${GAVE_NOTHING}` },
  { folder: 'org', file: 'org_config.json', bytes: '{}',
    line: (p) => `Fatal error: Corvane's organization config '${p}' ${GAVE_NOTHING}` },
  { folder: 'authority/logs/audit', file: '.audit_chain.key',
    line: (p) => `Fatal error: Corvane's audit log folder '${path.dirname(p)}' ${GAVE_NOTHING}` },
];

for (const held of FOLDERS) {
  test(`a start whose ${held.folder} folder stopped answering ${held.starts ? 'starts' : 'ends'} naming it`,
    { timeout: 3 * WITHIN_MS }, async (t) => {
      const install = newInstall();
      // The settings file's folder lies outside the data directory.
      const folder = held.folder === 'settings' ? path.join(install.root, 'settings')
        : path.join(install.dataRoot, held.folder);
      const mount = await mountStalling(path.join(install.root, 'backing'), folder);
      if (mount.skip) {
        t.skip(mount.skip);
        return;
      }
      const file = path.join(folder, held.file);
      let child;
      try {
        const configPath = held.folder === 'settings' ? file : install.configPath;
        fs.writeFileSync(file, held.bytes ?? fs.readFileSync(install.configPath));
        if (held.org) {
          fs.mkdirSync(path.join(install.dataRoot, 'org'), { recursive: true, mode: 0o700 });
          fs.writeFileSync(path.join(install.dataRoot, 'org', 'org_config.json'), JSON.stringify(held.org));
        }
        await mount.stall();
        const run = startWithStallLimit(APP, install, STALL_LIMIT_MS, configPath);
        child = run.child;
        const started = Date.now();
        const line = held.line(file);
        if (held.starts) {
          while (!run.stderr.includes('Startup complete') || !run.stderr.includes(line)) {
            assert.ok(child.exitCode === null, `the daemon ended:\n${run.stderr}`);
            assert.ok(Date.now() - started < WITHIN_MS, `nothing came of the start in ${WITHIN_MS} ms:\n${run.stderr}`);
            await sleep(20);
          }
          // One call waits out the limit; the files after it are refused at once.
          const took = Date.now() - started;
          assert.ok(took < 5 * STALL_LIMIT_MS, `the start took ${took} ms, a stall limit per file`);
          assert.ok(mount.held() > 0, 'nothing reached the stalled mount');
          assert.equal(run.stderr.split('\n').filter((l) => l.includes(line)).length, 1, run.stderr);
          await mount.release();
          child.kill('SIGTERM');
          assert.equal((await run.closed).code, 0, run.stderr);
          return;
        }
        // The process ends once its main thread does; the system keeps the
        // threads the mount holds until it is released.
        while (!mainThreadExited(child.pid) || !run.stderr.includes(line)) {
          assert.ok(Date.now() - started < WITHIN_MS, `nothing came of the start in ${WITHIN_MS} ms:\n${run.stderr}`);
          await sleep(20);
        }
        assert.ok(mount.held() > 0, 'nothing reached the stalled mount');
        assert.equal(run.stderr.split('\n').filter((l) => l.startsWith(line)).length, 1, run.stderr);
        await mount.release();
        assert.equal((await run.closed).code, 1, run.stderr);
      } finally {
        if (mount.child) await mount.release();
        if (child?.exitCode === null) child.kill('SIGKILL');
      }
    });
}
