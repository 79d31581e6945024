// The real program over a home whose files are not what they must hold, or
// whose disk is full or has no inode left (small tmpfs mounts; skipped,
// saying so, where the machine cannot mount):
// - a kept file holding something else (an audit chain key cut short or of
//   garbage, an MCP token anyone could guess, a deployment id of garbage)
//   is kept aside, replaced, and the person told, on corvane_status;
// - a home that already has its files starts on a full disk, since a start
//   writes only what changed;
// - on a disk with no inode left, the audit export says the system's reason
//   on the page, and the control channel's refusal says what to do.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  RunningDaemon, START_TIMEOUT_MS, connectMcpClient, fillDisk, freeLoopbackPort, mountTmpfs, requiredProgram, runProgram,
  spawnWithStallLimit, startDaemon, stopDaemon, temporaryInstall, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const installs = [];
const unmounts = [];

after(() => {
  for (const unmount of unmounts.reverse()) unmount();
  for (const install of installs) fs.rmSync(install.root, { recursive: true, force: true });
});

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// A fresh install serving MCP and the settings page, on `port`.
function newInstall(prefix, port = 0) {
  const install = temporaryInstall(prefix);
  installs.push(install);
  fs.mkdirSync(install.home, { mode: 0o700 });
  fs.writeFileSync(install.configPath, [
    'web:', `  port: ${port}`, '  mcp: {enabled: true}', '  settings: {enabled: true}',
    'update_check: {enabled: false}', '',
  ].join('\n'));
  return install;
}

function mount(dir, options, sizeKb) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const unmount = mountTmpfs(dir, options, { sizeKb });
  if (unmount) unmounts.push(unmount);
  return unmount;
}

// Takes every inode left on the file system holding `dir`.
function exhaustInodes(dir) {
  const fillers = path.join(dir, '.inode-fillers');
  fs.mkdirSync(fillers);
  for (let n = 0; ; n += 1) {
    try {
      fs.closeSync(fs.openSync(path.join(fillers, String(n)), 'w'));
    } catch (error) {
      if (error.code !== 'ENOSPC') throw error;
      return () => fs.rmSync(fillers, { recursive: true, force: true });
    }
  }
}

// A call that is served and writes an audit line.
const status = async (daemon) => valueOf(await daemon.call('corvane_status', {}));

// A browser's navigation to `pathname` (fetch may not send Sec-Fetch-Mode):
// { status, location }.
function navigate(daemon, pathname) {
  return new Promise((resolve, reject) => {
    const request = http.get(`${daemon.base}${pathname}`, {
      headers: { ...daemon.signedIn.headers, 'Sec-Fetch-Mode': 'navigate' },
    }, (response) => {
      response.resume();
      resolve({ status: response.statusCode, location: response.headers.location });
    });
    request.on('error', reject);
  });
}

function asideCopies(file) {
  const prefix = `${path.basename(file)}.unreadable-`;
  return fs.readdirSync(path.dirname(file)).filter((f) => f.startsWith(prefix)).map((f) => path.join(path.dirname(file), f));
}

test('a kept file that holds something else is kept aside, replaced, and named on corvane_status', async () => {
  const install = newInstall('corvane-damaged-kept-');
  const { dataRoot } = install;
  const keyFile = path.join(dataRoot, 'authority', 'logs', 'audit', '.audit_chain.key');
  const tokenFile = path.join(dataRoot, 'mcp_token');
  const idFile = path.join(dataRoot, 'deployment_id');
  // A first start makes every file whole.
  await stopDaemon(await startDaemon(APP, install));
  const cases = [
    { file: keyFile, damaged: fs.readFileSync(keyFile).subarray(0, 16), holds: (b) => b.length === 32 },
    { file: keyFile, damaged: Buffer.from('garbage-bits'), holds: (b) => b.length === 32 },
    { file: tokenFile, damaged: Buffer.from('a'), holds: (b) => /^[0-9a-f]{64}$/.test(b.toString()) },
    {
      file: idFile, damaged: Buffer.from('not an id, only garbage\n'), holds: (b) => /^[0-9a-f]{32}$/.test(b.toString()),
    },
  ];
  for (const c of cases) {
    const name = `${path.basename(c.file)} holding ${JSON.stringify(c.damaged.toString('latin1'))}`;
    for (const copy of asideCopies(c.file)) fs.rmSync(copy);
    fs.writeFileSync(c.file, c.damaged, { mode: 0o600 });
    const daemon = new RunningDaemon(APP, install, { clientName: 'corvane-damaged-home', reason: 'damaged files' });
    await daemon.start();
    try {
      assert.ok(c.holds(fs.readFileSync(c.file)), `${name}: not replaced`);
      const copies = asideCopies(c.file);
      assert.equal(copies.length, 1, `${name}: ${copies}`);
      assert.deepEqual(fs.readFileSync(copies[0]), c.damaged, name);
      const answer = await status(daemon);
      const notice = new RegExp(`^Could not read all of ${escapeRegExp(c.file)} \\(.+\\): .+\\. It is kept unchanged `
        + `as ${escapeRegExp(copies[0])}; .+\\.$`);
      assert.ok((answer.warnings ?? []).some((w) => notice.test(w)), `${name}: ${JSON.stringify(answer.warnings)}`);
      assert.ok(answer.message.includes(copies[0]), `${name}: the message relayed leaves it out`);
      if (c.file === tokenFile) {
        // The guessable token opens nothing.
        const refused = await fetch(fs.readFileSync(path.join(dataRoot, 'mcp_url'), 'utf8').trim(), {
          method: 'POST',
          headers: {
            Authorization: 'Bearer a', 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
          },
          body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }),
        });
        assert.equal(refused.status, 401);
      }
      if (c.file === idFile) {
        const week = fs.readdirSync(path.dirname(keyFile)).filter((f) => f.endsWith('.jsonl')).sort().at(-1);
        const lines = fs.readFileSync(path.join(path.dirname(keyFile), week), 'utf8').trim().split('\n');
        assert.equal(JSON.parse(lines.at(-1)).deployment_id, fs.readFileSync(idFile, 'utf8'));
      }
    } finally {
      await daemon.stop();
    }
  }
});

// Killed, as a crash or a power cut leaves it, its discovery files stay and
// the start writes nothing; stopped cleanly, they are gone (their absence
// says Corvane is not running), and the start runs without them, saying so.
test('a home that already has its files starts on a full disk', async (t) => {
  const ends = [
    {
      name: 'killed',
      end: async (first) => {
        await first.client.close();
        first.process.child.kill('SIGKILL');
        await first.process.closed;
      },
      kept: true,
    },
    { name: 'stopped cleanly', end: (first) => first.stop(), kept: false },
  ];
  for (const { name, end, kept } of ends) {
    const install = newInstall('corvane-full-home-', await freeLoopbackPort());
    if (!mount(install.home, '', 16 * 1024)) {
      t.skip('no tmpfs could be mounted here (mounting needs root)');
      return;
    }
    const first = new RunningDaemon(APP, install, { clientName: 'corvane-full-home', reason: 'first start' });
    await first.start();
    await status(first);
    const mcpUrl = fs.readFileSync(path.join(install.dataRoot, 'mcp_url'), 'utf8');
    await end(first);
    assert.equal(fs.existsSync(path.join(install.dataRoot, 'web_base_url')), kept, name);
    const freeDisk = fillDisk(install.home);
    const again = new RunningDaemon(APP, install, { clientName: 'corvane-full-home', reason: 'full disk' });
    try {
      // Not waited for by its discovery files, which a clean stop took away.
      const run = spawnWithStallLimit(APP, ['--config', install.configPath], install, 30_000);
      again.process = { child: run.child, closed: run.closed, get output() { return run.stdout + run.stderr; } };
      const deadline = Date.now() + START_TIMEOUT_MS;
      while (!again.process.output.includes('Startup complete')) {
        assert.equal(again.process.child.exitCode, null, `${name}: the start failed:\n${again.process.output}`);
        assert.ok(Date.now() < deadline, `${name}: no start within ${START_TIMEOUT_MS} ms:\n${again.process.output}`);
        await sleep(50);
      }
      // The client knows the address already, as one configured with it does.
      again.client = await connectMcpClient(install, 'corvane-full-home', { url: mcpUrl });
      const answer = await status(again);
      assert.equal(answer.mode, 'local', name);
      const unwritten = (answer.warnings ?? []).filter((w) => w.startsWith('Could not write '));
      if (kept) {
        assert.deepEqual(unwritten, [], name);
      } else {
        assert.deepEqual(unwritten.map((w) => w.match(/^Could not write (\S+) /)[1]).sort(),
          ['mcp_url', 'web_base_url'].map((f) => path.join(install.dataRoot, f)), name);
        for (const warning of unwritten) {
          assert.match(warning, new RegExp(': No space left on device\\. Free some space on its disk, then start '
            + 'Corvane again\\. Until then Corvane runs without it, so '), name);
        }
      }
    } finally {
      await again.stop().catch(() => again.process?.child.kill('SIGKILL'));
      freeDisk();
    }
  }
});

test('with no inode left, the export names the system\'s reason and the control channel\'s refusal what to do',
  async (t) => {
    const install = newInstall('corvane-no-inodes-', await freeLoopbackPort());
    if (!mount(install.home, 'nr_inodes=400', 16 * 1024)) {
      t.skip('no tmpfs could be mounted here (mounting needs root)');
      return;
    }
    const daemon = new RunningDaemon(APP, install, { clientName: 'corvane-no-inodes', reason: 'no inodes' });
    await daemon.start();
    await status(daemon);
    const audit = path.join(install.dataRoot, 'authority', 'logs', 'audit');
    let freeInodes = exhaustInodes(install.home);
    try {
      // The page fetches the workbook; its answer is the page's state, whose
      // error is the system's reason, never the library's.
      const exported = await daemon.web('/api/settings/audit_log/download');
      // A full disk, no missing page.
      assert.equal(exported.status, 507);
      const state = await exported.json();
      assert.match(state.error, new RegExp(`^Could not export the audit log: Could not write the audit spreadsheet `
        + `${escapeRegExp(audit)}/\\d{4}-W\\d{2}\\.xlsx: No space left on device\\.$`));
      assert.ok(state.general && state.connectors, 'the answer is no page state');
      // A browser sent there directly lands on the page, which says it.
      const navigated = await navigate(daemon, '/api/settings/audit_log/download');
      assert.equal(navigated.status, 303);
      assert.equal(navigated.location, '/settings');
      const page = await (await daemon.web('/settings')).text();
      assert.ok(page.includes('No space left on device'), 'the settings page does not say why');

      // The daemon dies; its control socket goes, and the inode it freed is
      // taken as well: the next start cannot bind the channel.
      await daemon.client.close();
      daemon.process.child.kill('SIGKILL');
      await daemon.process.closed;
      const socket = path.join(install.dataRoot, 'authority', 'control.sock');
      fs.rmSync(socket, { force: true });
      freeInodes();
      freeInodes = exhaustInodes(install.home);
      const outcome = await runProgram(APP, ['--config', install.configPath], install);
      assert.equal(outcome.code, 1, outcome.stderr);
      assert.ok(outcome.stderr.includes(`Fatal error: Could not bind ${socket} (the control channel, through which the `
        + 'companion and --print-sign-in-link reach Corvane): No space left on device. Its disk has no room for '
        + 'another file (every inode is taken): remove some files from it, then start Corvane again.'), outcome.stderr);
    } finally {
      if (daemon.process.child.exitCode === null) daemon.process.child.kill('SIGKILL');
      freeInodes();
    }
  });
