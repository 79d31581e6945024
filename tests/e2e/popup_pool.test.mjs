// The popup pool starts its threads as prompts need them: a daemon allowed
// thousands of pending approvals starts as an idle one does, also where the
// system could not give it a thread for every one of them at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { START_TIMEOUT_MS, requiredProgram, temporaryInstall } from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
// 5,000 prompt threads alone reserve some 40 GB of stacks; the daemon itself
// needs well under a tenth of this address-space limit.
const ADDRESS_SPACE_KB = 4_000_000;
const SETTINGS = [
  'web:',
  '  port: 0',
  '  mcp: {enabled: true}',
  '  approvals: {max_pending: 5000}',
  'update_check: {enabled: false}',
  '',
].join('\n');

function threadCount(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^Threads:\s+(\d+)$/m)[1]);
}

test('max_pending 5000 under an address-space limit: the daemon starts, holds no prompt thread, and stops', async () => {
  const install = temporaryInstall('corvane-pool-');
  fs.mkdirSync(install.home, { mode: 0o700 });
  fs.writeFileSync(install.configPath, SETTINGS);
  // The limit applies to the daemon alone, through the shell that execs it.
  const child = spawn('/bin/sh', ['-c', `ulimit -v ${ADDRESS_SPACE_KB} && exec "$0" "$@"`, APP,
    '--config', install.configPath], { cwd: install.root, env: install.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (c) => { output += c; });
  child.stderr.on('data', (c) => { output += c; });
  const closed = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  try {
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (!fs.existsSync(path.join(install.dataRoot, 'web_base_url'))) {
      assert.equal(child.exitCode, null, `the daemon ended during start-up:\n${output}`);
      assert.ok(Date.now() < deadline, `the daemon did not start in time:\n${output}`);
      await sleep(20);
    }
    // Far fewer than one thread per approval that may wait.
    assert.ok(threadCount(child.pid) < 200, `${threadCount(child.pid)} threads`);
    child.kill('SIGTERM');
    assert.deepEqual(await closed, { code: 0, signal: null }, output);
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    fs.rmSync(install.root, { recursive: true, force: true });
  }
});
