// A start on a data directory that already stopped answering, through the
// whole daemon: HOME (and ~/.corvane in it) lives on stalling_fs, a FUSE
// file system that passes every call through until told to stop answering.
// A daemon runs and stops there once, so the home is one a person used;
// then the mount stalls and the daemon is started again. It cannot read
// its data directory, so it ends within a bounded time, non-zero, with one
// line naming the directory. Skipped, saying why, where stalling_fs was not
// built or the system allows no FUSE mount.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  mainThreadExited, mountStalling, requiredProgram, spawnWithStallLimit, startDaemon, startWithStallLimit, stopDaemon,
  temporaryInstall,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
// The local file stall limit, shortened for this test.
const STALL_LIMIT_MS = 3000;
// Well past that limit, even on a loaded 2-core machine.
const ENDS_WITHIN_MS = 60_000;

const install = temporaryInstall('corvane-stalled-home-start-');
const mount = await mountStalling(path.join(install.root, 'home-backing'), install.home);
let child;
let linkChild;

after(async () => {
  // First: the daemon's threads the mount holds let go only then.
  if (mount.child) await mount.release();
  for (const held of [child, linkChild]) {
    if (held?.exitCode === null) held.kill('SIGKILL');
  }
  fs.rmSync(install.root, { recursive: true, force: true });
});

test('a start, or a sign-in link request, on a data directory that stopped answering ends, naming the directory',
  { skip: mount.skip, timeout: 4 * ENDS_WITHIN_MS }, async () => {
    fs.writeFileSync(install.configPath, 'web:\n  port: 0\n  mcp: {enabled: true}\nupdate_check: {enabled: false}\n');
    const first = await startDaemon(APP, install);
    await stopDaemon(first);
    assert.equal(first.child.exitCode, 0, first.output);
    assert.ok(fs.existsSync(path.join(install.dataRoot, 'logs')), 'the first start left no data directory');

    await mount.stall();
    const run = startWithStallLimit(APP, install, STALL_LIMIT_MS);
    child = run.child;
    const started = Date.now();
    const message = `Fatal error: Corvane's data directory ${install.dataRoot} gave nothing for `
      + `${STALL_LIMIT_MS / 1000} seconds (a disk or network share that stopped answering), so Corvane cannot start.`;
    // The process ends once its main thread does; the system keeps the
    // threads the mount holds until it is released.
    while (!mainThreadExited(child.pid) || !run.stderr.includes(message)) {
      assert.ok(Date.now() - started < ENDS_WITHIN_MS,
        `the start had not ended after ${ENDS_WITHIN_MS} ms; it said:\n${run.stdout}${run.stderr}`);
      await sleep(20);
    }
    const took = Date.now() - started;
    assert.ok(took >= STALL_LIMIT_MS, `the start ended after ${took} ms, before the stall limit`);
    assert.ok(mount.held() > 0, 'nothing reached the stalled mount');
    assert.equal(run.stderr.split('\n').filter((line) => line.includes('gave nothing for')).length, 1, run.stderr);
    assert.equal(run.stdout, '');

    // A sign-in link asked for there gives up the same way, saying so.
    const link = spawnWithStallLimit(APP, ['--print-sign-in-link'], install, STALL_LIMIT_MS);
    linkChild = link.child;
    const asked = Date.now();
    const linkMessage = `Fatal error: Corvane's data directory ${install.dataRoot} gave nothing for `
      + `${STALL_LIMIT_MS / 1000} seconds (a disk or network share that stopped answering), so no sign-in link could `
      + 'be minted.';
    while (!mainThreadExited(link.child.pid) || !link.stderr.includes(linkMessage)) {
      assert.ok(Date.now() - asked < ENDS_WITHIN_MS,
        `the link request had not ended after ${ENDS_WITHIN_MS} ms; it said:\n${link.stdout}${link.stderr}`);
      await sleep(20);
    }
    assert.equal(link.stdout, '');

    await mount.release();
    assert.notEqual((await link.closed).code, 0, link.stderr);
    const { code, signal } = await run.closed;
    assert.equal(signal, null);
    assert.notEqual(code, 0, `the start ended with status ${code}:\n${run.stderr}`);
  });
