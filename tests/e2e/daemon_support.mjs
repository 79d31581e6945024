// What the whole-daemon tests share: the built programs the environment
// names, the MCP client library, a temporary HOME for the program (a
// developer install keeps its data under $HOME/.corvane), a companion that
// allows everything, the fake services' servers (Salesforce's over TLS),
// and the daemon's start, MCP connection and sign-in.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

export const START_TIMEOUT_MS = 30_000;
const CALL_OPTIONS = { timeout: 120_000, resetTimeoutOnProgress: true };
const DISCOVERY_FILES = ['mcp_url', 'web_base_url', 'mcp_token'];

// The program `variable` names, as an absolute path; throws when it is not built.
export function requiredProgram(variable, name) {
  const program = process.env[variable] && path.resolve(process.env[variable]);
  if (!program || !fs.existsSync(program)) throw new Error(`${variable} must name the built ${name} program.`);
  return program;
}

// The official MCP TypeScript SDK client: Client, StreamableHTTPClientTransport
// and StreamableHTTPError.
export async function loadMcpSdk() {
  try {
    const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
    const { StreamableHTTPClientTransport, StreamableHTTPError } =
      await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
    return { Client, StreamableHTTPClientTransport, StreamableHTTPError };
  } catch (error) {
    throw new Error(`@modelcontextprotocol/sdk could not be loaded (run scripts/install-deps): ${error.message}`);
  }
}

// A fresh temporary root holding HOME and the settings file's place; `env`
// is all the program gets to see of the environment.
export function temporaryInstall(prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const home = path.join(root, 'home');
  return {
    root,
    home,
    dataRoot: path.join(home, '.corvane'),
    configPath: path.join(root, 'settings.yaml'),
    env: { PATH: process.env.PATH, HOME: home },
  };
}

// Mounts a small tmpfs on `dir` (with extra mount `options`, such as "ro"):
// the function that unmounts it, or null where nothing can be mounted (not
// root); the caller then skips and says why.
export function mountTmpfs(dir, options = '', { sizeKb = 512 } = {}) {
  const flags = [`size=${sizeKb}k`, 'mode=0700', ...(options ? [options] : [])].join(',');
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', flags, 'tmpfs', dir], { encoding: 'utf8' });
  if (mounted.status !== 0) return null;
  return () => { spawnSync('umount', ['-l', dir]); };
}

// Takes every byte left on the file system holding `dir`; the returned
// function gives it back.
export function fillDisk(dir) {
  const filler = path.join(dir, '.full-disk-filler');
  const fd = fs.openSync(filler, 'a', 0o600);
  const block = Buffer.alloc(4096, 120);
  try {
    for (;;) fs.writeSync(fd, block);
  } catch (error) {
    if (error.code !== 'ENOSPC') throw error;
  }
  try {
    for (;;) fs.writeSync(fd, block, 0, 1);
  } catch (error) {
    if (error.code !== 'ENOSPC') throw error;
  } finally {
    fs.closeSync(fd);
  }
  return () => fs.rmSync(filler, { force: true });
}

// Runs the program to its end: { code, stdout, stderr }.
export function runProgram(program, args, install) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { cwd: install.root, env: install.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => { stdout += c; });
    child.stderr.on('data', (c) => { stderr += c; });
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stdout, stderr }));
  });
}

// Starts the daemon on the install's settings file (or runs `argv`
// instead, such as the program under another account) and waits for its
// discovery files: { child, output, closed }, `output` its stdout and
// stderr so far.
export async function startDaemon(program, install, { argv = [program, '--config', install.configPath] } = {}) {
  const child = spawn(argv[0], argv.slice(1),
    { cwd: install.root, env: install.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const daemon = { child, output: '' };
  child.stdout.on('data', (c) => { daemon.output += c; });
  child.stderr.on('data', (c) => { daemon.output += c; });
  daemon.closed = new Promise((resolve) => child.on('close', resolve));
  const deadline = Date.now() + START_TIMEOUT_MS;
  const ready = () => DISCOVERY_FILES.every((f) => fs.existsSync(path.join(install.dataRoot, f)));
  while (!ready()) {
    if (child.exitCode !== null) throw new Error(`the daemon exited during start-up:\n${daemon.output}`);
    if (Date.now() > deadline) {
      // A daemon left running would keep the test process alive.
      child.kill('SIGKILL');
      throw new Error(`the daemon wrote no discovery files in time:\n${daemon.output}`);
    }
    await sleep(20);
  }
  return daemon;
}

// `program` started for `install` with its local file stall limit shortened
// to `stallLimitMs`, without waiting for it to serve: { child, stdout,
// stderr, closed }, the two texts growing as it writes, `closed` resolving
// to { code, signal }.
export function startWithStallLimit(program, install, stallLimitMs, configPath = install.configPath) {
  return spawnWithStallLimit(program, ['--config', configPath], install, stallLimitMs);
}

// The program run with `args` and the local file stall limit shortened.
export function spawnWithStallLimit(program, args, install, stallLimitMs) {
  const child = spawn(program, args, {
    cwd: install.root,
    env: { ...install.env, CORVANE_TEST_LOCAL_FILE_STALL_LIMIT_MS: String(stallLimitMs) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (c) => { run.stdout += c; });
  child.stderr.on('data', (c) => { run.stderr += c; });
  run.closed = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  return run;
}

// The resident memory of process `pid`, in kB.
export function residentKb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmRSS:\s+(\d+) kB$/m)[1]);
}

// The resident memory of process `pid` once it has stopped falling, in kB:
// no sample lower by a megabyte for twelve seconds, longer than the
// daemon's allocator takes to give freed pages back (ten seconds). Throws
// when it is still falling after `giveUpMs`.
export async function settledResidentKb(pid, { giveUpMs = 120_000 } = {}) {
  const deadline = Date.now() + giveUpMs;
  let lowest = residentKb(pid);
  let lowestAt = Date.now();
  while (Date.now() - lowestAt < 12_000) {
    if (Date.now() > deadline) throw new Error(`the resident size was still falling: ${lowest} kB`);
    await sleep(250);
    const now = residentKb(pid);
    if (now <= lowest - 1024) {
      lowest = now;
      lowestAt = Date.now();
    }
  }
  return residentKb(pid);
}

// drive_upload_file's arguments for `base64Bytes` of inline content: the
// base64 of a text distinct for each label, so that no two calls share a card.
export function inlineUploadArguments(label, base64Bytes) {
  const line = `${label}: quarterly figures for the board, 42 units sold in the north region.\n`;
  const size = (base64Bytes * 3) / 4;
  const text = line.repeat(Math.ceil(size / line.length)).slice(0, size);
  return { content_base64: Buffer.from(text).toString('base64'), name: `${label}.txt` };
}

// The threads of process `pid` whose names begin with `prefix`.
export function threadsNamed(pid, prefix) {
  return fs.readdirSync(`/proc/${pid}/task`).filter((task) => {
    try {
      return fs.readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').startsWith(prefix);
    } catch {
      return false;  // a thread that ended meanwhile
    }
  }).length;
}

// The MCP worker threads of daemon process `pid`, by the names the pool gives them.
export function mcpWorkerThreads(pid) {
  return threadsNamed(pid, 'mcp-worker-');
}

// Whether process `pid`'s main thread has exited: gone, or a zombie kept
// only by threads the kernel still holds (a call on a mount that stopped
// answering).
// stalling_fs (CORVANE_STALLING_FS) of `backing` mounted on `mountPoint`:
// { child, exited, held(), stall(), release() }, or { skip } saying why it
// cannot be here. held() counts the calls it holds; release() ends it, which
// fails those calls in their callers, and unmounts.
export async function mountStalling(backing, mountPoint) {
  const program = process.env.CORVANE_STALLING_FS;
  if (!program) return { skip: 'stalling_fs was not built: libfuse3-dev was missing when the build was configured' };
  fs.mkdirSync(backing, { recursive: true, mode: 0o700 });
  fs.mkdirSync(mountPoint, { recursive: true });
  const child = spawn(program, [backing, mountPoint], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (c) => { stdout += c; });
  child.stderr.on('data', (c) => { stderr += c; });
  const exited = new Promise((resolve) => child.on('close', resolve));
  const waitFor = async (line, what) => {
    const deadline = Date.now() + 30_000;
    while (!stdout.includes(`${line}\n`)) {
      if (child.exitCode !== null || Date.now() > deadline) return stderr.trim() || `stalling_fs did not ${what} in time`;
      await sleep(20);
    }
    return null;
  };
  const release = async () => {
    child.kill('SIGKILL');
    await exited;
    spawnSync('umount', ['-l', mountPoint]);
  };
  const failed = await waitFor('mounted', 'mount');
  if (failed) {
    await release();
    return { skip: `this system allows no FUSE mount here: ${failed}` };
  }
  return {
    child,
    held: () => stdout.split('\n').filter((line) => line.startsWith('held ')).length,
    async stall() {
      child.kill('SIGUSR1');
      const late = await waitFor('stalled', 'stall');
      assert.equal(late, null, late);
    },
    // Holds only the calls that change something; reads go on.
    async stallWrites() {
      child.kill('SIGUSR2');
      const late = await waitFor('stalled writes', 'stall its writes');
      assert.equal(late, null, late);
    },
    // Answers again: the held calls go on.
    async answer() {
      const before = stdout.split('\n').filter((line) => line === 'answering').length;
      child.kill('SIGHUP');
      const deadline = Date.now() + 30_000;
      while (stdout.split('\n').filter((line) => line === 'answering').length === before) {
        assert.ok(child.exitCode === null && Date.now() < deadline, stderr.trim() || 'stalling_fs did not answer again');
        await sleep(20);
      }
    },
    release,
  };
}

// A home on stalling_fs for a whole-daemon test: `install` keeps its data
// in HOME on the mount (and its settings file there too with
// `configInHome`), held in `backing`; `mount` is mountStalling's, which says
// why to skip when no FUSE mount can be made. `env` adds to the daemon's environment.
export async function stalledHomeInstall(prefix, { env = {}, configInHome = false } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const home = path.join(root, 'home');
  const install = {
    root,
    home,
    dataRoot: path.join(home, '.corvane'),
    configPath: path.join(configInHome ? home : root, 'settings.yaml'),
    env: { PATH: process.env.PATH, HOME: home, ...env },
  };
  const backing = path.join(root, 'home-backing');
  const mount = await mountStalling(backing, home);
  return { root, home, backing, install, mount };
}

// Ends a stalled-home test: the mount first (the daemon's threads it holds
// let go only then), then the daemon if it still runs, then `more` (fakes,
// clients), then the files.
export async function releaseStalledHome({ root, mount }, daemon, ...more) {
  if (mount.child) await mount.release();
  if (daemon?.process?.child.exitCode === null) daemon.process.child.kill('SIGKILL');
  for (const end of more) await end?.();
  fs.rmSync(root, { recursive: true, force: true });
}

// Sends SIGTERM and fails the test unless the daemon's main thread ends
// within `withinMs` (threads a stalled mount holds may stay until it is
// released). `giveUpMs` only keeps a daemon that never ends from hanging it.
export async function endsOnSigterm(daemon, withinMs, giveUpMs = 150_000) {
  const pid = daemon.process.child.pid;
  const stopping = Date.now();
  daemon.process.child.kill('SIGTERM');
  while (!mainThreadExited(pid)) {
    assert.ok(Date.now() - stopping < giveUpMs, 'the daemon never ended');
    await sleep(20);
  }
  const took = Date.now() - stopping;
  assert.ok(took < withinMs, `the stop took ${took} ms`);
}

// `promise`'s outcome, {value} or {error}, and how long it took; fails the
// test when it took `withinMs` or longer, or never settled within
// `giveUpMs` (only so that a daemon that never answers fails the test
// instead of hanging it).
export async function answered(what, promise, withinMs, giveUpMs = 150_000) {
  const started = Date.now();
  const outcome = await Promise.race([
    promise.then((value) => ({ value }), (error) => ({ error })),
    sleep(giveUpMs, { never: true }, { ref: false }),
  ]);
  const took = Date.now() - started;
  assert.ok(!outcome.never, `${what} never answered`);
  assert.ok(took < withinMs, `${what} took ${took} ms`);
  return outcome;
}

// `promise`'s value, once it answered within `withinMs` (see answered).
export async function answeredValue(what, promise, withinMs, giveUpMs = 150_000) {
  const { value, error } = await answered(what, promise, withinMs, giveUpMs);
  assert.ok(!error, `${what}: ${error}`);
  return value;
}

export function mainThreadExited(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '').startsWith('Z');
  } catch {
    return true;
  }
}

export async function stopDaemon(daemon) {
  if (!daemon || daemon.child.exitCode !== null) return;
  daemon.child.kill('SIGTERM');
  await daemon.closed;
}

// An MCP client connected the way an assistant connects: the URL and the
// bearer token from the discovery files (the URL replaced by `url`, such as
// a relay's).
export async function connectMcpClient(install, name, { url } = {}) {
  const { Client, StreamableHTTPClientTransport } = await loadMcpSdk();
  const client = new Client({ name, version: '1.0.0' });
  const mcpUrl = url ?? fs.readFileSync(path.join(install.dataRoot, 'mcp_url'), 'utf8');
  const token = fs.readFileSync(path.join(install.dataRoot, 'mcp_token'), 'utf8');
  await client.connect(new StreamableHTTPClientTransport(new URL(mcpUrl), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  }));
  return client;
}

// A sign-in link from `--print-sign-in-link`: one line, the approval list
// with a single-use code.
export async function signInLink(program, install) {
  const outcome = await runProgram(program, ['--print-sign-in-link'], install);
  assert.equal(outcome.code, 0, outcome.stderr);
  const lines = outcome.stdout.split('\n').filter((l) => l !== '');
  assert.equal(lines.length, 1, `stdout: ${outcome.stdout}`);
  assert.match(lines[0], /^http:\/\/localhost:\d+\/approvals\?bootstrap=[A-Za-z0-9_-]{43}$/);
  return lines[0];
}

// A sign-in link opened the way a browser opens it: the redirect sets the
// session cookie and leads to the page that hands the tab the session's
// origin key. The cookie alone opens nothing, so every later request of the
// session carries both (`headers`), as the page's script sends them.
export async function redeemSignIn(link) {
  const response = await fetch(link, { redirect: 'manual' });
  assert.equal(response.status, 303, `the link ${new URL(link).pathname} did not sign in`);
  const cookie = response.headers.getSetCookie().map((c) => c.match(/^cv_session=([^;]+)/)).find(Boolean);
  assert.ok(cookie, 'the sign-in link set no session cookie');
  const session = cookie[1];
  const landing = new URL(response.headers.get('location'), link);
  const page = await fetch(landing, { redirect: 'manual', headers: { Cookie: `cv_session=${session}` } });
  const html = await page.text();
  assert.equal(page.status, 200, `the sign-in's page answered ${page.status}: ${html.slice(0, 300)}`);
  const key = html.match(/"given":"([A-Za-z0-9_-]{43})"/);
  assert.ok(key, 'the sign-in\'s page handed over no origin key');
  return {
    session, key: key[1], landing, html, response,
    headers: { Cookie: `cv_session=${session}`, 'X-Corvane-Origin-Key': key[1] },
  };
}

// Prepares `install` for corvane_app_fake_services: an unsigned bundle that
// registers a Google client (`clientId`), owner-only folders, and `settings`
// as its settings file.
export function writeFakeServicesInstall(install, clientId, settings) {
  fs.mkdirSync(path.join(install.dataRoot, 'org'), { recursive: true, mode: 0o700 });
  fs.chmodSync(install.home, 0o700);
  fs.chmodSync(install.dataRoot, 0o700);
  const bundle = JSON.stringify({ google: { client_id: clientId, client_secret: 'not-a-secret' } });
  fs.writeFileSync(path.join(install.dataRoot, 'org', 'org_config.json'), bundle, { mode: 0o600 });
  fs.writeFileSync(install.configPath, settings);
}

// One running daemon on `install` with its MCP client (`clientName`) and
// an approval-page session; tool calls carry `reason`.
export class RunningDaemon {
  constructor(program, install, { clientName, reason }) {
    this.program = program;
    this.install = install;
    this.clientName = clientName;
    this.reason = reason;
  }

  async start() {
    this.process = await startDaemon(this.program, this.install);
    this.base = fs.readFileSync(path.join(this.install.dataRoot, 'web_base_url'), 'utf8').trim();
    this.client = await connectMcpClient(this.install, this.clientName);
    this.session = await this.signIn();
  }

  // A sign-in link from the command line, opened the way a browser would;
  // the session's cookie value is also its pages' anti-forgery value.
  async signIn() {
    this.signedIn = await redeemSignIn(await signInLink(this.program, this.install));
    return this.signedIn.session;
  }

  web(pathname, init = {}) {
    return fetch(`${this.base}${pathname}`, {
      ...init, redirect: 'manual', headers: { ...init.headers, ...this.signedIn.headers },
    });
  }

  async pendingIds() {
    const response = await this.web('/approvals');
    assert.equal(response.status, 200);
    return [...(await response.text()).matchAll(/data-approval-id="([0-9a-f]{16,})"/g)].map((m) => m[1]);
  }

  // The one approval that a call has put up, with its rendered card.
  async awaitApproval() {
    const deadline = Date.now() + 60_000;
    for (;;) {
      const ids = await this.pendingIds();
      if (ids.length === 1) {
        const card = await (await this.web(`/approvals/${ids[0]}`)).text();
        if (!card.includes('Preparing this request')) return { id: ids[0], card };
      } else {
        assert.ok(ids.length === 0, `more than one approval is pending: ${ids}`);
      }
      if (Date.now() > deadline) throw new Error('no approval appeared in time');
      await sleep(50);
    }
  }

  // The personal-data confirmation that follows an allowed card.
  async awaitConfirmation(cardId) {
    const deadline = Date.now() + 60_000;
    for (;;) {
      const ids = (await this.pendingIds()).filter((id) => id !== cardId);
      if (ids.length === 1) {
        const page = await (await this.web(`/approvals/${ids[0]}`)).text();
        if (page.includes('Possible PII Detected')) return ids[0];
      }
      if (Date.now() > deadline) throw new Error('no personal-data confirmation appeared in time');
      await sleep(50);
    }
  }

  async decide(id, result) {
    const response = await this.web(`/api/approvals/${id}/decide`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Origin: this.base },
      body: JSON.stringify({ csrf: this.session, result }),
    });
    assert.equal(response.status, 200, await response.text());
  }

  call(name, args) {
    return this.client.callTool({ name, arguments: { ...args, reason: this.reason } }, undefined, CALL_OPTIONS);
  }

  // A call the gate holds: returns once its card is up, with a flag that
  // tells whether the call has come back since.
  async held(name, args) {
    const state = { settled: false };
    state.result = this.call(name, args).finally(() => { state.settled = true; });
    const approval = await this.awaitApproval();
    return { ...approval, state };
  }

  async stop() {
    await this.client?.close().catch(() => {});
    await stopDaemon(this.process);
  }
}

// The access token a seeded Google sign-in holds: long expired, so the
// daemon's first call refreshes it.
export const EXPIRED_GOOGLE_TOKEN = 'access-token-long-expired';

// Registers the started GoogleFake `google` as the install's Google client
// in an unsigned local organisation bundle pointing every Google address at
// it, with `more` beside it (such as a calendar's rooms), in owner-only
// folders ready for sign-ins: the bundle's Google section.
export function writeGoogleBundle(install, google, fixture, more = {}) {
  const { home, dataRoot } = install;
  fs.mkdirSync(path.join(dataRoot, 'org'), { recursive: true, mode: 0o700 });
  fs.mkdirSync(path.join(dataRoot, 'credentials'), { recursive: true, mode: 0o700 });
  fs.chmodSync(home, 0o700);
  fs.chmodSync(dataRoot, 0o700);
  const section = {
    client_id: fixture.client_id,
    client_secret: fixture.client_secret,
    api_root: google.baseUrl,
    auth_uri: `${google.baseUrl}/o/oauth2/auth`,
    token_uri: `${google.baseUrl}/token`,
  };
  fs.writeFileSync(path.join(dataRoot, 'org', 'org_config.json'), JSON.stringify({ google: section, ...more }),
    { mode: 0o600 });
  return section;
}

// Signs the install in to a started GoogleFake as a finished sign-in would
// leave it: the bundle writeGoogleBundle writes, and a token file
// (`tokenFile`, relative to the data root) holding `expiredToken`, an
// access token long expired, beside the fixture's first refresh token.
// signInToGoogle does it for a connector.
export function seedGoogleSignIn(install, google, fixture, { tokenFile, scopes, expiredToken = EXPIRED_GOOGLE_TOKEN }) {
  const section = writeGoogleBundle(install, google, fixture);
  fs.writeFileSync(path.join(install.dataRoot, tokenFile), JSON.stringify({
    token: expiredToken,
    refresh_token: fixture.refresh_tokens[0],
    token_uri: section.token_uri,
    client_id: section.client_id,
    client_secret: section.client_secret,
    scopes,
    universe_domain: 'googleapis.com',
    account: '',
    expiry: '2021-01-01T00:00:00Z',
  }), { mode: 0o600 });
}

// The token file and the scopes a sign-in grants of each Google connector.
const GOOGLE_SIGN_INS = {
  drive: ['drive_token.json', ['drive']],
  gmail: ['token.json', ['gmail.modify', 'gmail.settings.basic']],
  calendar: ['calendar_token.json', ['calendar']],
  tasks: ['tasks_token.json', ['tasks']],
  apps_script: ['apps_script_token.json', ['script.projects', 'script.processes', 'drive.metadata.readonly']],
};

// Starts `google` (a GoogleFake serving `fixture`) and signs the install in
// to it for each of `connectors` (drive, gmail, calendar, tasks,
// apps_script) as a finished sign-in would leave it.
export async function signInToGoogle(install, google, fixture, connectors) {
  await google.start();
  for (const name of connectors) {
    const [tokenFile, scopes] = GOOGLE_SIGN_INS[name];
    seedGoogleSignIn(install, google, fixture, {
      tokenFile: path.join('credentials', tokenFile),
      scopes: scopes.map((scope) => `https://www.googleapis.com/auth/${scope}`),
    });
  }
}

// Adds `sections` (another service's, keyed by its name) to the install's
// organisation bundle, beside what is there.
export function addOrgSections(install, sections) {
  const bundle = path.join(install.dataRoot, 'org', 'org_config.json');
  const present = fs.existsSync(bundle) ? JSON.parse(fs.readFileSync(bundle, 'utf8')) : {};
  fs.mkdirSync(path.dirname(bundle), { recursive: true, mode: 0o700 });
  fs.writeFileSync(bundle, JSON.stringify({ ...present, ...sections }), { mode: 0o600 });
}

// Approvals whose cards wait ten minutes for a person, the wait never
// shortened: a call the gate holds stays held while a test looks at it.
export const CARDS_WAIT = { hold_window_seconds: 600, adaptive_hold: false };

// A daemon's settings file on a loopback port with MCP on and no passkey
// step or update check, the `connectors` enabled: `approvals` (an object of
// its settings) and `web` (more lines of the web section, such as
// "settings: {enabled: true}") when given.
export function daemonSettings({ connectors, approvals, web = [] }) {
  const approvalsLine = approvals
    && `  approvals: {${Object.entries(approvals).map(([key, value]) => `${key}: ${value}`).join(', ')}}`;
  return `${[
    'web:',
    '  port: 0',
    '  mcp: {enabled: true}',
    ...(approvalsLine ? [approvalsLine] : []),
    ...web.map((line) => `  ${line}`),
    'step_up: {enabled: false}',
    'update_check: {enabled: false}',
    'connectors:',
    ...connectors.map((name) => `  ${name}: {enabled: true}`),
    'migrated_to_policy_v2: true',
  ].join('\n')}\n`;
}

// A started daemon signed in to `google` (started here, as is `companion`
// when given) for `connectors`, on daemonSettings of the rest of
// `settings`; its MCP client is `clientName` and its calls carry `reason`.
export async function startGoogleDaemon(program, install, { google, companion, fixture },
  { clientName, reason, ...settings }) {
  await signInToGoogle(install, google, fixture, settings.connectors);
  await companion?.start();
  fs.writeFileSync(install.configPath, daemonSettings(settings));
  const daemon = new RunningDaemon(program, install, { clientName, reason });
  await daemon.start();
  return daemon;
}

// A daemon on `install` (a stalledHomeInstall's) with Drive signed in to a
// Google fake of `fixturePath` started here, its cards waiting for a person:
// `started` receives { google } at once, then { daemon }, so that the test's
// end stops whatever was started.
export async function startStalledHomeDrive(program, fakeServer, install, fixturePath, started,
  { clientName, reason }) {
  started.google = new GoogleFake(fakeServer, fixturePath);
  const fixture = JSON.parse(fs.readFileSync(fixturePath, 'utf8'));
  started.daemon = await startGoogleDaemon(program, install, { google: started.google, fixture }, {
    connectors: ['drive'], approvals: CARDS_WAIT, clientName, reason,
  });
}

// Every entry of the local principal's weekly audit logs, oldest first.
// The settings lines of auto-accept rules, numbered from r-0000000001:
// each { predicate, value (YAML, null when absent), operations, conditions
// (YAML, none when absent) }.
export function autoAcceptRules(rules) {
  return [
    'migrated_to_policy_v2: true',
    'auto_accept:',
    '  version: 2',
    '  rules:',
    ...rules.flatMap((rule, index) => [
      `    - id: r-${String(index + 1).padStart(10, '0')}`,
      `      predicate: ${rule.predicate}`,
      `      value: ${rule.value ?? 'null'}`,
      `      operations: [${rule.operations.join(', ')}]`,
      `      conditions: ${rule.conditions ?? '[]'}`,
    ]),
  ];
}

export function auditEntries(install) {
  const dir = path.join(install.dataRoot, 'authority', 'logs', 'audit');
  return fs.readdirSync(dir).filter((f) => /^\d{4}-W\d{2}\.jsonl$/.test(f)).sort()
    .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter((l) => l !== ''))
    .map((line) => JSON.parse(line));
}

// The line after a result that says what the service's answers left out.
export const LEFT_OUT_NOTE = / answered more than Corvane keeps for one call, so part of it is not shown: /;

// A tool result's one text item; any item after it must be a line saying
// what was left out (notesOf gives them).
export function textOf(result) {
  assert.ok(result.content.length >= 1, JSON.stringify(result));
  for (const note of result.content.slice(1)) assert.match(note.text, LEFT_OUT_NOTE, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// The lines after a result's value that say what was left out.
export function notesOf(result) {
  return result.content.slice(1).map((item) => item.text);
}

// A successful tool result's value.
export function valueOf(result) {
  assert.ok(!result.isError, `unexpected error result: ${JSON.stringify(result.content)}`);
  return JSON.parse(textOf(result));
}

// Answers the daemon's companion requests the way a person who allows
// everything would, and records them. With `browse`, an OPEN request's URL
// is also handed to it after the answer, as a browser would load the page.
export class FakeCompanion {
  constructor(socketPath, { browse } = {}) {
    this.socketPath = socketPath;
    this.browse = browse;
    this.requests = [];
    this.browsing = [];
  }

  start() {
    fs.rmSync(this.socketPath, { force: true });
    this.server = net.createServer((socket) => {
      let received = '';
      socket.on('data', (chunk) => {
        received += chunk;
        if (!received.includes('\n')) return;
        const request = received.trim();
        this.requests.push(request);
        socket.end('OK\n');
        if (this.browse && request.startsWith('OPEN ')) this.browsing.push(this.browse(request.slice(5)));
      });
      socket.on('error', () => {});
    });
    return new Promise((resolve) => this.server.listen(this.socketPath, resolve));
  }

  stop() { return new Promise((resolve) => (this.server ? this.server.close(resolve) : resolve())); }
}

// Starts a fake service's server program on `fixturePath` and sets on
// `fake` its child, `closed`, `stderr` and `baseUrl` (the first line the
// program prints); it serves until its stdin ends.
export async function startFakeServer(fake, program, fixturePath) {
  const name = path.basename(program);
  fake.child = spawn(program, [fixturePath], { stdio: ['pipe', 'pipe', 'pipe'] });
  fake.stderr = '';
  fake.child.stderr.on('data', (c) => { fake.stderr += c; });
  fake.closed = new Promise((resolve) => fake.child.on('close', resolve));
  const lines = readline.createInterface({ input: fake.child.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    fake.closed.then(() => { throw new Error(`${name} exited:\n${fake.stderr}`); }),
    sleep(START_TIMEOUT_MS, undefined, { ref: false }).then(() => { throw new Error(`${name} printed no base URL`); }),
  ]);
  lines.close();
  fake.baseUrl = first.trim();
}

// Google's OAuth endpoints and Gmail v1 on loopback (tests/fakes/
// google_fake_server with `fixturePath`): prints its base URL first, stops
// when stdin ends.
export class GoogleFake {
  constructor(program, fixturePath) {
    this.program = program;
    this.fixturePath = fixturePath;
  }

  async start() {
    await startFakeServer(this, this.program, this.fixturePath);
    assert.match(this.baseUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
  }

  // The requests the daemon made (the test's own /__ requests left out).
  async log() {
    const response = await fetch(`${this.baseUrl}/__log`);
    assert.equal(response.status, 200);
    return (await response.json()).filter((r) => !r.path.startsWith('/__'));
  }

  async failNext(order) {
    const response = await fetch(`${this.baseUrl}/__fail`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(order),
    });
    assert.equal(response.status, 200, await response.text());
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.stdin.end();
    await this.closed;
  }
}

// One HTTPS request trusting the certificate in `caFile`: { status, headers, body }.
export function tlsRequest(url, caFile, { method = 'GET', body } = {}) {
  return new Promise((resolve, reject) => {
    const headers = body === undefined ? {} : { 'Content-Length': Buffer.byteLength(body) };
    const req = https.request(url, { method, headers, ca: fs.readFileSync(caFile) }, (res) => {
      let data = '';
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Salesforce's login server and REST data API on loopback over TLS
// (tests/fakes/salesforce_fake_server with `fixture`), its certificate
// written to `caFile` for the daemon and the test to trust.
export class SalesforceFake {
  constructor(program, fixture, root) {
    this.program = program;
    this.fixture = fixture;
    this.caFile = path.join(root, 'salesforce-ca.pem');
    this.fixturePath = path.join(root, 'salesforce-fixture.json');
  }

  async start() {
    fs.writeFileSync(this.fixturePath, JSON.stringify({ ...this.fixture, ca_file: this.caFile }));
    await startFakeServer(this, this.program, this.fixturePath);
    assert.match(this.baseUrl, /^https:\/\/127\.0\.0\.1:\d+$/);
  }

  request(url, options) { return tlsRequest(url, this.caFile, options); }

  // The requests the daemon made (the test's own /__ requests left out).
  async log() {
    const response = await this.request(`${this.baseUrl}/__log`);
    assert.equal(response.status, 200);
    return JSON.parse(response.body).filter((r) => !r.path.startsWith('/__'));
  }

  async post(pathname, order = {}) {
    const response = await this.request(`${this.baseUrl}${pathname}`, { method: 'POST', body: JSON.stringify(order) });
    assert.equal(response.status, 200, response.body);
  }

  failNext(order) { return this.post('/__fail', order); }

  // The person's browser: the authorize page over TLS, then its redirect to
  // the loopback callback ("localhost", which the listener serves on
  // 127.0.0.1; a browser falls back from ::1 by itself).
  async browse(url) {
    const authorize = await this.request(url);
    if (authorize.status !== 302) return authorize.status;
    return (await fetch(authorize.headers.location.replace('//localhost:', '//127.0.0.1:'))).status;
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.stdin.end();
    await this.closed;
  }
}

// The answer every call in flight gets when the daemon stops.
export const STOPPING_ANSWER =
  'Corvane is stopping, so this call was not completed. Call the tool again once Corvane is running.';

// Sends SIGTERM and checks that the daemon exits 0 within `withinMs` and that
// every one of `settled` ({result} or {error}) was answered that it stops.
// `giveUpMs` only keeps a daemon that never exits from hanging the test.
// `answers`, when given, holds the text each call must get instead, in order.
export async function stopAndExpectEveryCallAnswered(daemon, settled, { withinMs, giveUpMs, answers }) {
  const stopping = Date.now();
  daemon.process.child.kill('SIGTERM');
  const exited = await Promise.race([daemon.process.closed, sleep(giveUpMs, 'still running', { ref: false })]);
  const took = Date.now() - stopping;
  assert.equal(exited, 0, `the daemon did not exit 0:\n${daemon.process.output.slice(-4000)}`);
  assert.ok(took < withinMs, `the stop took ${took} ms`);
  for (const [index, outcome] of (await Promise.all(settled)).entries()) {
    assert.ok(outcome.result, `a call got no answer: ${outcome.error}`);
    assert.equal(outcome.result.isError, true, JSON.stringify(outcome.result));
    assert.equal(textOf(outcome.result), answers?.[index] ?? STOPPING_ANSWER);
  }
}

// Text the card wrote into its markup, as it reads on the page.
export function unescapeHtml(text) {
  return text.replaceAll('&quot;', '"').replaceAll('&#39;', "'").replaceAll('&#x27;', "'").replaceAll('&lt;', '<')
    .replaceAll('&gt;', '>').replaceAll('&amp;', '&');
}

// A card's rows as [label, value] pairs, in the order it shows them: where
// the data goes first, then the rest.
export function cardRows(card) {
  return [...card.matchAll(/<div class="cv-kv(?: cv-dest)?"><span>([^<]*)<\/span><span class="cv-value" title="([^"]*)"/g)]
    .map((m) => [unescapeHtml(m[1]), unescapeHtml(m[2])]);
}

// A port free on both loopback addresses, for a daemon told its port before
// it starts (or started again on it). It is taken below the range the system
// hands out for port 0 and outgoing connections: there, another test's
// client socket could take it between this check and the daemon's bind.
export async function freeLoopbackPort() {
  let below = 32768;
  try {
    const [low] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (Number.isInteger(low) && low > 12000) below = low;
  } catch {
    // No such file: the usual range's start.
  }
  const freeOn = (port, host) => new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', (e) => resolve(host === '::1' && (e.code === 'EADDRNOTAVAIL' || e.code === 'EAFNOSUPPORT')));
    server.listen({ port, host, exclusive: true }, () => server.close(() => resolve(true)));
  });
  for (;;) {
    const candidate = 10000 + Math.floor(Math.random() * (below - 10000));
    if (await freeOn(candidate, '127.0.0.1') && await freeOn(candidate, '::1')) return candidate;
  }
}
