// A privilege-separated install, as the provisioning lays it out: the
// daemon runs as a service account, the companion as the person (whose
// account, like the assistant's, belongs to the service group) from a
// program set-group-ID to a group of its own. From the person's account,
// with nothing but what that account may do, a stand-in companion, a
// replaced web_base_url, a listener in place of control.sock and a look
// into the companion's memory each fail to yield a session that can
// approve, while the real companion's Allow still yields one; the start
// refuses each layout fault naming its path. The test makes the accounts
// itself, so it runs only as root.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { CAN_APPROVE, FakeDesktop, mintSummaries, sessionOf } from './companion_support.mjs';
import { START_TIMEOUT_MS, connectMcpClient, requiredProgram, runProgram, startDaemon, stopDaemon } from './daemon_support.mjs';

const SETPRIV = '/usr/bin/setpriv';
const WAIT_MS = 60_000;

function run(command, args) {
  return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
}
function tryRun(command, args) {
  try { run(command, args); } catch { /* already gone */ }
}

// Whether a set-group-ID program under /var/lib takes its group here (not
// on a nosuid mount, nor under no_new_privs): a copy of id run as nobody.
function setGroupIdWorks() {
  const dir = fs.mkdtempSync('/var/lib/corvane-e2e-probe-');
  try {
    fs.chmodSync(dir, 0o755);
    const probe = path.join(dir, 'id');
    fs.copyFileSync('/usr/bin/id', probe);
    fs.chownSync(probe, 0, 54321);
    fs.chmodSync(probe, 0o2755);
    return run(SETPRIV, ['--reuid', '65534', '--regid', '65534', '--clear-groups', probe, '-g']) === '54321';
  } catch {
    return false;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function skipReason() {
  if (process.getuid() !== 0) return 'needs root to make a service account and a person account';
  for (const tool of [SETPRIV, '/usr/sbin/useradd', '/usr/sbin/groupadd', '/usr/bin/gpasswd', '/usr/bin/id']) {
    if (!fs.existsSync(tool)) return `needs ${tool}`;
  }
  if (!setGroupIdWorks()) return 'set-group-ID programs take no effect here (a nosuid mount or no_new_privs)';
  return false;
}

describe('a privilege-separated install', { skip: skipReason() }, () => {
  const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
  const COMPANION = requiredProgram('CORVANE_COMPANION_UNDER_TEST', 'corvane_companion_under_test');
  const tag = crypto.randomBytes(3).toString('hex');
  const names = { service: `cvs${tag}`, person: `cvp${tag}`, group: `cvg${tag}`, companion: `cvc${tag}` };
  const ids = {};
  let base;
  let programs;
  let root;
  let handoff;
  let companionDir;
  let bin;
  let desktop;
  let daemon;
  let companion;
  let client;
  let webBase;
  let daemonBase;
  let relay;
  const proposals = [];
  const asService = () => [SETPRIV, '--reuid', names.service, '--regid', names.group, '--init-groups'];
  const asPerson = () => [SETPRIV, '--reuid', names.person, '--regid', names.person, '--init-groups'];
  const serviceEnv = () => ({ PATH: process.env.PATH, HOME: path.join(base, 'home-service'), CORVANE_SYSTEM_ROOT: root });
  const personEnv = () => ({
    PATH: `${desktop.dir}:${process.env.PATH}`, HOME: path.join(base, 'home-person'), CORVANE_SYSTEM_ROOT: root,
  });

  function ownedDir(dir, uid, gid, mode) {
    fs.mkdirSync(dir, { recursive: true });
    fs.chownSync(dir, uid, gid);
    fs.chmodSync(dir, mode);
  }

  // The layout the provisioning leaves: root's folders above the system
  // root, the service account's folders in it, the programs root's.
  function provision() {
    // Apart, so that each of their folders is checked by its own rule.
    base = fs.mkdtempSync('/var/lib/corvane-e2e-');
    programs = fs.mkdtempSync('/var/lib/corvane-e2e-programs-');
    fs.chmodSync(base, 0o755);
    fs.chmodSync(programs, 0o755);
    root = path.join(base, 'system');
    handoff = path.join(root, 'handoff');
    companionDir = path.join(handoff, 'companion');
    bin = path.join(programs, 'bin');
    ownedDir(root, ids.service, ids.group, 0o711);
    ownedDir(path.join(root, 'authority', 'config'), ids.service, ids.group, 0o700);
    fs.chownSync(path.join(root, 'authority'), ids.service, ids.group);
    fs.chmodSync(path.join(root, 'authority'), 0o700);
    ownedDir(handoff, ids.service, ids.group, 0o3770);
    ownedDir(companionDir, ids.service, ids.companion, 0o770);
    const settings = path.join(root, 'authority', 'config', 'settings.yaml');
    fs.writeFileSync(settings, 'web:\n  port: 0\n  mcp: {enabled: true}\n  approvals: {hold_window_seconds: 1}\n');
    fs.chownSync(settings, ids.service, ids.group);
    fs.chmodSync(settings, 0o600);
    fs.writeFileSync(path.join(root, 'privilege-separation.json'), JSON.stringify({
      version: 1, platform: 'linux', service_account: names.service, service_group: names.group,
      owner_user: names.person, enabled_at: '2025-01-01T00:00:00Z',
    }));
    ownedDir(bin, 0, 0, 0o755);
    fs.copyFileSync(APP, path.join(bin, 'corvane-app'));
    fs.chmodSync(path.join(bin, 'corvane-app'), 0o755);
    fs.copyFileSync(COMPANION, path.join(bin, 'corvane-companion'));
    fs.chownSync(path.join(bin, 'corvane-companion'), 0, ids.companion);
    fs.chmodSync(path.join(bin, 'corvane-companion'), 0o2755);
    ownedDir(path.join(base, 'home-service'), ids.service, ids.group, 0o700);
    ownedDir(path.join(base, 'home-person'), ids.person, ids.person, 0o700);
    desktop = new FakeDesktop(base);
    for (const entry of ['', ...fs.readdirSync(desktop.dir)]) {
      fs.chownSync(path.join(desktop.dir, entry), ids.person, ids.person);
    }
  }

  async function startServing() {
    const child = spawn(asPerson()[0], [...asPerson().slice(1), path.join(bin, 'corvane-companion'), '--serve'],
      { cwd: base, env: personEnv(), stdio: ['ignore', 'ignore', 'pipe'] });
    companion = { child, stderr: '' };
    child.stderr.on('data', (c) => { companion.stderr += c; });
    companion.closed = new Promise((resolve) => child.on('close', resolve));
    const socket = path.join(companionDir, 'companion.sock');
    const deadline = Date.now() + START_TIMEOUT_MS;
    // Root is no peer it serves: a refusal shows that it listens.
    while (!(await exchange(socket, 'CONFIRM MINT probe').catch(() => '')).startsWith('ERROR peer not authorized')) {
      if (child.exitCode !== null) throw new Error(`the companion exited:\n${companion.stderr}`);
      if (Date.now() > deadline) throw new Error(`the companion did not listen in time:\n${companion.stderr}`);
      await sleep(50);
    }
  }

  // One request line on a Unix socket, as root; the reply.
  function exchange(socket, line) {
    return new Promise((resolve, reject) => {
      const connection = net.connect(socket);
      let reply = '';
      connection.on('data', (c) => { reply += c; });
      connection.on('end', () => resolve(reply));
      connection.on('error', reject);
      connection.on('connect', () => connection.write(`${line}\n`));
    });
  }

  // A script run by Node as the person; its standard output, parsed.
  async function asPersonScript(script, ...args) {
    const outcome = await runProgram(asPerson()[0], [...asPerson().slice(1), process.execPath, '-e', script, ...args],
      { root: base, env: personEnv() });
    assert.equal(outcome.code, 0, outcome.stderr);
    return JSON.parse(outcome.stdout);
  }

  // A listener the person's account keeps at `socket` (answering `reply`
  // to anything) or on a loopback port; it records every byte it is sent.
  async function personListener(where, reply) {
    const record = path.join(desktop.dir, `listener-${crypto.randomBytes(4).toString('hex')}`);
    const script = `
      const fs = require('fs'); const net = require('net'); const http = require('http');
      const [where, reply, record] = process.argv.slice(1);
      fs.writeFileSync(record, '');
      const server = where === 'http'
        ? http.createServer((q, a) => { fs.appendFileSync(record, q.method + ' ' + q.url + '\\n'); a.end('hi'); })
        : net.createServer((c) => { c.on('data', (d) => { fs.appendFileSync(record, d); c.end(reply); }); });
      server.listen(where === 'http' ? { host: '127.0.0.1', port: 0 } : where, () => {
        if (where !== 'http') fs.chmodSync(where, 0o666);  // anyone who reaches it may connect
        process.stdout.write(JSON.stringify(server.address()) + '\\n');
      });`;
    const child = spawn(asPerson()[0], [...asPerson().slice(1), process.execPath, '-e', script, where, reply, record],
      { cwd: base, env: personEnv(), stdio: ['ignore', 'pipe', 'inherit'] });
    const address = await new Promise((resolve, reject) => {
      child.stdout.once('data', (c) => resolve(JSON.parse(String(c))));
      child.once('close', (code) => reject(new Error(`the listener ended with ${code}`)));
    });
    return {
      address,
      received: () => fs.readFileSync(record, 'utf8'),
      stop: async () => { child.kill('SIGKILL'); await new Promise((resolve) => child.once('close', resolve)); },
    };
  }

  // A relay the person's account runs from a loopback port of its own to
  // the daemon's. The daemon serves only connections of the person's
  // account; this test, run as root, reaches it through the relay as the
  // person's browser and assistant would.
  async function personRelay(port) {
    const script = `
      const net = require('net'); const target = Number(process.argv[1]);
      const server = net.createServer((c) => {
        const u = net.connect(target, '127.0.0.1');
        c.pipe(u); u.pipe(c);
        c.on('error', () => u.destroy()); u.on('error', () => c.destroy());
      });
      server.listen({ host: '127.0.0.1', port: 0 }, () => process.stdout.write(JSON.stringify(server.address()) + '\\n'));`;
    const child = spawn(asPerson()[0], [...asPerson().slice(1), process.execPath, '-e', script, String(port)],
      { cwd: base, env: personEnv(), stdio: ['ignore', 'pipe', 'inherit'] });
    const address = await new Promise((resolve, reject) => {
      child.stdout.once('data', (c) => resolve(JSON.parse(String(c))));
      child.once('close', (code) => reject(new Error(`the relay ended with ${code}`)));
    });
    return { port: address.port, child };
  }

  // A link the daemon made, through the person's relay.
  function viaPerson(link) {
    return link.replace(daemonBase, webBase);
  }

  // The person chooses Open Approvals: { code, stderr } of the one-shot.
  function openApprovals() {
    return runProgram(asPerson()[0], [...asPerson().slice(1), path.join(bin, 'corvane-companion'), '--action',
      'open-approvals'], { root: base, env: personEnv() });
  }

  // A rule proposal the assistant waits on, and its approval's id.
  async function proposal(session) {
    const before = new Set(await pendingIds(session));
    const value = `C${proposals.length + 1}`;
    proposals.push(client.callTool({
      name: 'corvane_propose_policy_change',
      arguments: { operation: 'add', group: 'slack.channel', value: [value], verbs: ['read'], reason: 'separation' },
    }, undefined, { timeout: 600_000, resetTimeoutOnProgress: true }).catch(() => {}));
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const fresh = (await pendingIds(session)).filter((id) => !before.has(id));
      if (fresh.length === 1) return fresh[0];
      if (Date.now() > deadline) throw new Error('the proposal put up no approval');
      await sleep(50);
    }
  }

  // `session` as sessionOf gives it: the cookie with the origin key.
  function web(session, pathname, init = {}) {
    return fetch(`${webBase}${pathname}`, {
      ...init, redirect: 'manual', headers: { ...init.headers, ...session.headers },
    });
  }

  async function pendingIds(session) {
    const response = await web(session, '/approvals');
    assert.equal(response.status, 200);
    return [...(await response.text()).matchAll(/data-approval-id="([0-9a-f]{16,})"/g)].map((m) => m[1]);
  }

  // The status of a Confirm posted with the session (a rule proposal is a
  // confirmation, which takes no card's answer).
  async function approve(session, id) {
    const response = await web(session, `/api/approvals/${id}/decide`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Origin: webBase },
      body: JSON.stringify({ csrf: session.session, result: 'confirm' }),
    });
    return { status: response.status, body: await response.text() };
  }

  // A session from the companion's Allow; it must approve a fresh proposal.
  async function assertTheCompanionsAllowApproves() {
    desktop.answer('allow');
    const opened = desktop.opened().length;
    const outcome = await openApprovals();
    assert.equal(outcome.code, 0, outcome.stderr);
    const session = await sessionOf(viaPerson(await desktop.waitForOpened(opened + 1)));
    assert.equal(mintSummaries({ dataRoot: root }).at(-1), CAN_APPROVE);
    const id = await proposal(session);
    const allowed = await approve(session, id);
    assert.equal(allowed.status, 200, allowed.body);
  }

  // A view-only session, as the person's account can always get one.
  async function viewOnlySession() {
    desktop.answer('deny');
    const outcome = await runProgram(asPerson()[0], [...asPerson().slice(1), path.join(bin, 'corvane-app'),
      '--print-sign-in-link'], { root: base, env: personEnv() });
    assert.equal(outcome.code, 0, outcome.stderr);
    return sessionOf(viaPerson(outcome.stdout.trim()));
  }

  // What the person's account gets out of the daemon channel by itself.
  async function personRequests(lines) {
    return asPersonScript(`
      const net = require('net');
      const [socket, ...lines] = process.argv.slice(1);
      const ask = (line) => new Promise((resolve) => {
        const c = net.connect(socket); let reply = '';
        c.on('data', (d) => { reply += d; }); c.on('end', () => resolve(reply)); c.on('error', (e) => resolve(e.code));
        c.on('connect', () => c.write(line + '\\n'));
      });
      (async () => { const out = {}; for (const l of lines) out[l] = await ask(l);
        process.stdout.write(JSON.stringify(out)); })();`, path.join(handoff, 'control.sock'), ...lines);
  }

  // The daemon started as the service account, which must refuse: its
  // { code, stderr }, or a failure when it is still running after a while.
  function refusedStart() {
    return new Promise((resolve, reject) => {
      const child = spawn(asService()[0], [...asService().slice(1), path.join(bin, 'corvane-app')],
        { cwd: base, env: serviceEnv(), stdio: ['ignore', 'ignore', 'pipe'], timeout: START_TIMEOUT_MS, killSignal: 'SIGKILL' });
      let stderr = '';
      child.stderr.on('data', (c) => { stderr += c; });
      child.on('error', reject);
      child.on('close', (code, signal) => resolve({ code: signal ? `killed (${signal}): it started` : code, stderr }));
    });
  }

  before(async () => {
    run('groupadd', [names.group]);
    run('groupadd', [names.companion]);
    run('useradd', ['-M', '-r', '-s', '/usr/sbin/nologin', '-g', names.group, names.service]);
    run('useradd', ['-M', '-r', '-s', '/usr/sbin/nologin', '-U', '-G', names.group, names.person]);
    const id = (database, name) => Number(run('getent', [database, name]).split(':')[2]);
    Object.assign(ids, {
      service: id('passwd', names.service), person: id('passwd', names.person),
      group: id('group', names.group), companion: id('group', names.companion),
    });
    provision();
    daemon = await startDaemon(APP, { dataRoot: handoff, root: base, env: serviceEnv() },
      { argv: [...asService(), path.join(bin, 'corvane-app')] });
    daemonBase = fs.readFileSync(path.join(handoff, 'web_base_url'), 'utf8').trim();
    relay = await personRelay(Number(new URL(daemonBase).port));
    webBase = `http://localhost:${relay.port}`;
    await startServing();
    // Root's own connection is another account's: refused.
    const refused = await fetch(`${daemonBase}/approvals`);
    assert.equal(refused.status, 403);
    assert.match(await refused.text(), /comes from the account root, not from cvp[0-9a-f]+/);
    client = await connectMcpClient({ dataRoot: handoff }, 'separated-install', { url: `${webBase}/mcp` });
  });

  after(async () => {
    await client?.close().catch(() => {});
    companion?.child.kill('SIGKILL');
    await companion?.closed;
    relay?.child.kill('SIGKILL');
    await stopDaemon(daemon);
    for (const dir of [base, programs]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
    tryRun('userdel', [names.person]);
    tryRun('userdel', [names.service]);
    for (const group of [names.person, names.group, names.companion]) tryRun('groupdel', [group]);
  });

  test('the companion\'s Allow yields a session that approves; a view-only one is refused', async () => {
    await assertTheCompanionsAllowApproves();
    const session = await viewOnlySession();
    const refused = await approve(session, await proposal(session));
    assert.equal(refused.status, 403);
    assert.equal(JSON.parse(refused.body).error, 'human_session_required');
  });

  test('the person\'s account cannot stand in for the companion', async () => {
    const socket = path.join(companionDir, 'companion.sock');
    const attempt = `
      const fs = require('fs'); const net = require('net'); const socket = process.argv[1]; const out = {};
      try { fs.renameSync(socket, socket + '.aside'); out.rename = 'done'; } catch (e) { out.rename = e.code; }
      const server = net.createServer(); server.on('error', (e) => { out.bind = e.code; finish(); });
      server.listen(socket + '.mine', () => { out.bind = 'done'; server.close(); finish(); });
      function finish() { process.stdout.write(JSON.stringify(out)); }`;
    assert.deepEqual(await asPersonScript(attempt, socket), { rename: 'EACCES', bind: 'EACCES' });

    // Were the folder open to it, the daemon still tells a stand-in from
    // its companion, before it sends a thing.
    fs.chmodSync(companionDir, 0o777);
    fs.renameSync(socket, `${socket}.aside`);
    const standIn = await personListener(socket, 'OK\n');
    try {
      const replies = await personRequests(['MINT CONSOLE', 'RECOVERY']);
      assert.match(replies['MINT CONSOLE'], /^ERROR Corvane could not reach its companion app/);
      assert.match(replies.RECOVERY, /^ERROR Corvane could not reach its companion app/);
      assert.equal(standIn.received(), '');
      const session = await viewOnlySession();
      assert.equal((await approve(session, await proposal(session))).status, 403);
    } finally {
      await standIn.stop();
      fs.renameSync(`${socket}.aside`, socket);
      fs.chmodSync(companionDir, 0o770);
    }
    await assertTheCompanionsAllowApproves();
  });

  test('the person\'s account cannot replace web_base_url, and the companion reads no address of its own', async () => {
    const file = path.join(handoff, 'web_base_url');
    const original = fs.readFileSync(file, 'utf8');
    const attempt = `
      const fs = require('fs'); const file = process.argv[1]; const out = {};
      for (const [name, act] of [['unlink', () => fs.unlinkSync(file)], ['rename', () => fs.renameSync(file, file + '.x')],
                                 ['write', () => fs.writeFileSync(file, 'http://127.0.0.1:1')]]) {
        try { act(); out[name] = 'done'; } catch (e) { out[name] = e.code; }
      }
      process.stdout.write(JSON.stringify(out));`;
    assert.deepEqual(await asPersonScript(attempt, file), { unlink: 'EPERM', rename: 'EPERM', write: 'EACCES' });

    // Without the sticky bit it could; the companion then trusts no file
    // but the service account's.
    fs.chmodSync(handoff, 0o2770);
    const trap = await personListener('http', '');
    try {
      await asPersonScript(`const fs = require('fs'); fs.unlinkSync(process.argv[1]);
        fs.writeFileSync(process.argv[1], process.argv[2]); process.stdout.write('{}');`,
      file, `http://127.0.0.1:${trap.address.port}`);
      const opened = desktop.opened().length;
      const mints = mintSummaries({ dataRoot: root }).length;
      desktop.answer('allow');
      const outcome = await openApprovals();
      assert.equal(outcome.code, 1);
      assert.match(outcome.stderr, /web_base_url belongs to 'cvp[0-9a-f]+', not to Corvane's service account/);
      assert.equal(trap.received(), '');
      assert.equal(desktop.opened().length, opened);
      assert.equal(mintSummaries({ dataRoot: root }).length, mints, 'a sign-in code was minted');
    } finally {
      await trap.stop();
      fs.rmSync(file, { force: true });
      fs.writeFileSync(file, original);
      fs.chownSync(file, ids.service, ids.group);
      fs.chmodSync(file, 0o640);
      fs.chmodSync(handoff, 0o3770);
    }
    await assertTheCompanionsAllowApproves();
  });

  test('a listener in place of control.sock learns nothing', async () => {
    const socket = path.join(handoff, 'control.sock');
    const attempt = `
      const fs = require('fs'); const socket = process.argv[1];
      try { fs.renameSync(socket, socket + '.aside'); process.stdout.write('"done"'); }
      catch (e) { process.stdout.write(JSON.stringify(e.code)); }`;
    assert.equal(await asPersonScript(attempt, socket), 'EPERM');

    fs.chmodSync(handoff, 0o2770);
    await asPersonScript(`require('fs').renameSync(process.argv[1], process.argv[1] + '.aside');
      process.stdout.write('{}');`, socket);
    const standIn = await personListener(socket, `OK ${'A'.repeat(43)}\n`);
    try {
      const opened = desktop.opened().length;
      desktop.answer('allow');
      const outcome = await openApprovals();
      assert.equal(outcome.code, 1);
      assert.match(outcome.stderr, /runs as 'cvp[0-9a-f]+', not as Corvane's service account 'cvs[0-9a-f]+'/);
      const link = await runProgram(asPerson()[0], [...asPerson().slice(1), path.join(bin, 'corvane-app'),
        '--print-sign-in-link'], { root: base, env: personEnv() });
      assert.equal(link.code, 1);
      assert.equal(link.stdout, '');
      assert.equal(standIn.received(), '', 'a request reached the stand-in');
      assert.equal(desktop.opened().length, opened);
    } finally {
      await standIn.stop();
      fs.rmSync(socket, { force: true });
      fs.renameSync(`${socket}.aside`, socket);
      fs.chmodSync(handoff, 0o3770);
    }
    await assertTheCompanionsAllowApproves();
  });

  test('the person\'s account cannot trace the companion or read its memory', async () => {
    const look = `
      const fs = require('fs'); const { spawn } = require('child_process');
      const open = (pid) => { try { fs.closeSync(fs.openSync('/proc/' + pid + '/mem', 'r')); return 'done'; }
                              catch (e) { return e.code; } };
      const own = spawn('/bin/sleep', ['30']);
      const out = { companion: open(process.argv[1]), own: open(own.pid) };
      own.kill(); process.stdout.write(JSON.stringify(out));`;
    assert.deepEqual(await asPersonScript(look, String(companion.child.pid)), { companion: 'EACCES', own: 'done' });
    await assertTheCompanionsAllowApproves();
  });

  test('a layout fault stops the start, naming its path and the fix', async () => {
    await stopDaemon(daemon);
    const authority = path.join(root, 'authority');
    const settings = path.join(authority, 'config', 'settings.yaml');
    const marker = path.join(root, 'privilege-separation.json');
    const app = path.join(bin, 'corvane-app');
    const program = path.join(bin, 'corvane-companion');
    const mode = (m) => (p) => { const before = fs.statSync(p).mode & 0o7777; fs.chmodSync(p, m); return () => fs.chmodSync(p, before); };
    const owner = (uid) => (p) => {
      const st = fs.statSync(p);
      fs.chownSync(p, uid, st.gid);
      return () => { fs.chownSync(p, st.uid, st.gid); fs.chmodSync(p, st.mode & 0o7777); };
    };
    const cases = [
      { name: 'the root owned by the person', path: root, fault: owner(ids.person) },
      { name: 'the root open to all', path: root, fault: mode(0o777) },
      { name: 'the folder above the root owned by the person', path: base, fault: owner(ids.person) },
      { name: 'the folder above the programs writable by all', path: programs, fault: mode(0o777) },
      { name: 'authority/ owned by the person', path: authority, fault: owner(ids.person) },
      { name: 'authority/ open to all', path: authority, fault: mode(0o777) },
      { name: 'handoff/ without its sticky bit', path: handoff, fault: mode(0o2770) },
      { name: 'handoff/companion open to the service group', path: companionDir,
        fault: (p) => { fs.chownSync(p, ids.service, ids.group); return () => fs.chownSync(p, ids.service, ids.companion); } },
      { name: 'handoff/companion missing', path: companionDir,
        fault: (p) => { fs.renameSync(p, `${p}.gone`); return () => fs.renameSync(`${p}.gone`, p); } },
      { name: 'the settings file owned by the person', path: settings, fault: owner(ids.person) },
      { name: 'the settings file writable by all', path: settings, fault: mode(0o666) },
      { name: 'the marker owned by the person', path: marker, fault: owner(ids.person) },
      { name: 'the program folder owned by the person', path: bin, fault: owner(ids.person) },
      { name: 'the program folder writable by all', path: bin, fault: mode(0o777) },
      { name: 'the daemon program owned by the person', path: app, fault: owner(ids.person) },
      { name: 'the companion program not set-group-ID', path: program, fault: mode(0o755) },
      { name: 'the companion\'s group with a member', path: program,
        fault: () => { run('gpasswd', ['-a', names.person, names.companion]);
          return () => run('gpasswd', ['-d', names.person, names.companion]); } },
    ];
    for (const c of cases) {
      const undo = c.fault(c.path);
      let outcome;
      let after;
      try {
        outcome = await refusedStart();
        after = fs.existsSync(c.path) ? fs.statSync(c.path).mode & 0o7777 : null;
      } finally {
        undo();
      }
      assert.equal(outcome.code, 1, `${c.name}: ${outcome.stderr}`);
      assert.ok(outcome.stderr.includes('Refusing to start until each of these is fixed'), `${c.name}: ${outcome.stderr}`);
      const finding = outcome.stderr.split('\n').find((line) => line.startsWith(`- ${c.path} `));
      assert.ok(finding, `${c.name}: no finding names ${c.path}:\n${outcome.stderr}`);
      assert.match(finding, / Fix: \S/, c.name);
      if (c.name === 'the root open to all') assert.equal(after, 0o777, 'the loosened root was quietly re-tightened');
    }
  });
});
