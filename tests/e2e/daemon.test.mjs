// The whole daemon: the real corvane-app program (built as a developer
// install, so its data root is $HOME/.corvane) started with a temporary HOME
// and a settings file that binds a free port. Covers the exit statuses of
// the start-up's refusals, the second instance, the log line form, the
// official MCP client against the started daemon and the stop on a signal.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  START_TIMEOUT_MS, loadMcpSdk, mountTmpfs, redeemSignIn, requiredProgram, temporaryInstall,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const { Client, StreamableHTTPClientTransport } = await loadMcpSdk();

// No release check: this machine reaches no outside address, and the
// warning it would log is not what these cases look at.
const SERVING_SETTINGS = 'web: {port: 0, mcp: {enabled: true}}\nupdate_check: {enabled: false}\n';
const EXIT_TIMEOUT_MS = 20_000;
const META_TOOLS = [
  'corvane_check_policy', 'corvane_list_auto_accept_rules', 'corvane_propose_auto_accept_rule_change',
  'corvane_list_policy', 'corvane_propose_policy_change', 'corvane_begin_unattended_session',
  'corvane_end_unattended_session', 'corvane_await_approval', 'corvane_status',
];
// The connectors corvane_status lists: the settings page's ten, and Apps
// Script after the other Google services.
const ALL_CONNECTORS = [
  'gmail', 'drive', 'contacts', 'calendar', 'tasks', 'apps_script', 'slack', 'jira', 'confluence', 'salesforce',
  'telegram',
];
// A POSIX zone (needs no zone database) five and a half hours east of UTC,
// so a log written in UTC instead of local time shows.
const TZ = 'XST-5:30';
const TZ_OFFSET_MS = 5.5 * 3600 * 1000;
const LOG_LINE =
  /^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}),(\d{3}) v(\d+\.\d+\.\d+\S*) (DEBUG   |INFO    |WARNING |ERROR   |CRITICAL) \[([a-z_.]+)\] (.*)$/;

// One temporary install: HOME, the settings file, and the daemon runs on it.
class Install {
  constructor(settings = SERVING_SETTINGS) {
    ({ root: this.root, home: this.home, dataRoot: this.dataRoot, configPath: this.configPath } =
      temporaryInstall('corvane-daemon-e2e-'));
    fs.mkdirSync(this.home, { mode: 0o700 });
    fs.writeFileSync(this.configPath, settings);
    this.children = [];
  }

  file(...parts) { return path.join(this.dataRoot, ...parts); }

  has(...parts) { return fs.existsSync(this.file(...parts)); }

  read(...parts) { return fs.readFileSync(this.file(...parts), 'utf8'); }

  writeBundle(text) {
    fs.mkdirSync(this.file('org'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(this.file('org', 'org_config.json'), text, { mode: 0o600 });
    return this.file('org', 'org_config.json');
  }

  logLines() { return this.read('logs', 'corvane.log').split('\n').filter((line) => line !== ''); }

  // Starts the program; CORVANE_SYSTEM_ROOT is left out on purpose, so the
  // data root is the temporary HOME's.
  spawn(args = ['--config', this.configPath]) {
    const child = spawn(APP, args, {
      cwd: this.root,
      env: { PATH: process.env.PATH, HOME: this.home, TZ },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const run = { child, pid: child.pid, stdout: '', stderr: '' };
    child.stdout.on('data', (chunk) => { run.stdout += chunk; });
    child.stderr.on('data', (chunk) => { run.stderr += chunk; });
    run.exited = new Promise((resolve, reject) => {
      child.on('error', reject);
      child.on('close', (code, signal) => resolve({ code, signal }));
    });
    this.children.push(child);
    return run;
  }

  // Runs the program to its end.
  async run(args) {
    const run = this.spawn(args);
    const outcome = await withTimeout(run.exited, EXIT_TIMEOUT_MS, 'the program did not exit');
    return { ...outcome, stdout: run.stdout, stderr: run.stderr };
  }

  // Starts a serving daemon and waits for its discovery files.
  async startDaemon() {
    const run = this.spawn();
    let ended = null;
    run.exited.then((how) => { ended = how; }, (error) => { ended = { error: error.message }; });
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (!(this.has('mcp_url') && this.has('web_base_url'))) {
      if (ended) throw new Error(`the daemon exited during start-up (${JSON.stringify(ended)}):\n${run.stderr}`);
      if (Date.now() > deadline) throw new Error(`the daemon wrote no discovery files in time:\n${run.stderr}`);
      await sleep(20);
    }
    run.mcpUrl = this.read('mcp_url');
    run.token = this.read('mcp_token');
    return run;
  }

  async connectClient(run) {
    const client = new Client({ name: 'corvane-daemon-e2e', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(run.mcpUrl), {
      requestInit: { headers: { Authorization: `Bearer ${run.token}` } },
    }));
    return client;
  }

  cleanUp() {
    for (const child of this.children) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

async function withTimeout(promise, ms, message) {
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(message)), ms); });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

function stderrLines(text) { return text.split('\n'); }

function escapeRegExp(text) { return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'); }

// A result's structured content, after checking its text carries the same.
function structured(result) {
  assert.ok(!result.isError, `unexpected error result: ${JSON.stringify(result.content)}`);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

describe('start-up refusals end with their exit status', () => {
  const unsignedRefusal = (bundle) => `Fatal error: Organization config at ${bundle} has "mode": "org" but is not `
    + 'signed -- org mode requires a signed bundle (build one with scripts/build_org_bundle --sign-key ...; '
    + "generate a signing key first with --generate-signing-key if you haven't yet).";
  // `line` is the refusal's line on standard error, whole (a string) or
  // matched (a RegExp). `logged`: whether the same refusal reached the log
  // file at error level too (only once logging is set up).
  const cases = [
    {
      name: 'unknown option', args: ['--no-such-option'], status: 2, logged: false,
      line: () => 'corvane-app: error: The following argument was not expected: --no-such-option',
    },
    {
      name: 'option without its value', args: ['--config'], status: 2, logged: false,
      line: () => /^corvane-app: error: --config: /,
    },
    {
      name: 'settings file whose top level is a list', settings: '- web\n- logging\n', status: 1, logged: false,
      line: (install) => `Configuration error: Config file ${install.configPath} did not parse to a mapping`,
    },
    {
      name: 'settings file that is not YAML', settings: 'web: [port\n', status: 1, logged: false,
      line: (install) => new RegExp(`^Configuration error: .*${escapeRegExp(install.configPath)}.*: yaml-cpp: error at line`),
    },
    {
      name: 'settings file of NUL bytes', settings: '\0\0\0', status: 1, logged: false,
      line: (install) => `Configuration error: Could not read the file ${install.configPath}: it holds a NUL byte `
        + 'at offset 0, so it is not UTF-8 text.',
    },
    {
      name: 'settings file of a UTF-16 byte-order mark alone', settings: Buffer.from([0xff, 0xfe]), status: 1,
      logged: false,
      line: (install) => `Configuration error: Could not read the file ${install.configPath}: it is not UTF-8 text: `
        + 'the byte 0xFF at offset 0 starts no UTF-8 character.',
    },
    // A number no setting can hold refuses the start, naming the key and its range.
    ...[
      ['web.port past the double range', 'web:\n  port: 1e999\n', 'web.port must be a whole number from 0 to 65535, '
        + 'not .inf: YAML reads it as an infinite value, which no setting takes.'],
      ['web.port with a fraction', 'web:\n  port: 65536.5\n', 'web.port must be a whole number from 0 to 65535, '
        + 'not 65536.5.'],
      ['web.port as a text', "web:\n  port: '8765'\n", 'web.port must be a whole number from 0 to 65535, '
        + 'not "8765".'],
      ['web.port out of range', 'web:\n  port: 65536\n', 'web.port must be a whole number from 0 to 65535, '
        + 'not 65536.'],
      ['hold window past the double range', 'web:\n  approvals:\n    hold_window_seconds: 1e999\n',
        'web.approvals.hold_window_seconds must be a number from 0 to 31536000, not .inf: YAML reads it as an '
        + 'infinite value, which no setting takes.'],
      ['pending time-to-live past a year', 'web:\n  approvals:\n    pending_ttl_seconds: 1e300\n',
        'web.approvals.pending_ttl_seconds must be a number from 0 to 31536000, not 1e+300.'],
      ['max_pending of none', 'web:\n  approvals:\n    max_pending: 0\n',
        'web.approvals.max_pending must be a whole number from 1 to 2147483647, not 0.'],
    ].map(([name, settings, refusal]) => ({
      name, settings, status: 1, logged: false,
      line: (install) => `Configuration error: The setting ${refusal} Mend it in ${install.configPath}, then start `
        + 'Corvane again.',
    })),
    // YAML mistakes read as what they are: a tab in an indentation is named,
    // and a quote left open does not print the rest of the file.
    {
      name: 'a tab in an indentation', settings: 'web:\n  port: 0\n\tmcp:\n    enabled: true\n', status: 1,
      logged: false,
      line: (install) => new RegExp(`^Configuration error: .*${escapeRegExp(install.configPath)} as YAML: .*\\. `
        + 'Line 3 is indented with a tab, which YAML does not allow: indent it with spaces\\.$'),
    },
    {
      name: 'a quote left open',
      settings: `web:\n  port: "0\n${'    # the packaged comments\n'.repeat(40)}    # one ends in a quote"\nlogging: {}\n`,
      status: 1, logged: false,
      line: (install) => new RegExp('^Configuration error: The setting web\\.port must be a whole number from 0 to '
        + '65535, not "0 .{1,60}… \\(a text of \\d+ characters: is a closing quote missing\\?\\)\\. Mend it in '
        + `${escapeRegExp(install.configPath)}, then start Corvane again\\.$`),
    },
    // A switch of the wrong kind is refused as a number is, naming the file.
    {
      name: 'a connector switch that is no truth value', settings: `${SERVING_SETTINGS}connectors:\n  gmail:\n    `
        + "enabled: 'yes please'\n",
      status: 1, logged: true,
      line: (install) => 'Configuration error: The setting connectors.gmail.enabled must be true or false, not '
        + `"yes please". Mend it in ${install.configPath}, then start Corvane again.`,
    },
    // Files the daemon writes at start, with something else in their place:
    // each refusal says what the file is, where, and what to do.
    ...[
      ['mcp_token', (file) => `The MCP token file cannot be used: ${file} is not a regular file, so Corvane does `
        + 'not read it.'],
      ['corvane.lock', (file) => `Could not open ${file} (the lock that keeps a second Corvane daemon from `
        + 'starting): Is a directory.'],
      [path.join('authority', 'step_up_state.json'), (file) => `Could not write ${file} (whether a passkey was `
        + 'required, so that switching it off is announced): Is a directory.'],
      [path.join('authority', 'control.sock'), (file) => `Could not bind ${file} (the control channel, through which `
        + 'the companion and --print-sign-in-link reach Corvane): Address already in use.'],
    ].map(([name, refusal]) => ({
      name: `a folder where ${name} belongs`, status: 1, logged: true,
      prepare: (install) => fs.mkdirSync(install.file(name), { recursive: true }),
      line: (install) => `Fatal error: ${refusal(install.file(name))} Something other than a file is in its place: `
        + 'move it away, then start Corvane again.',
    })),
    {
      name: 'a log folder on a read-only disk', status: 1, logged: false,
      prepare: (install) => {
        fs.mkdirSync(install.file('logs'), { recursive: true });
        return mountTmpfs(install.file('logs'), 'ro');
      },
      line: (install) => `Fatal error: Could not open ${install.file('logs', 'corvane.log')} (Corvane's log, set by `
        + 'logging.file in its settings): Read-only file system. It is on a read-only file system: make that '
        + 'writable, then start Corvane again.',
    },
    {
      name: 'org bundle that is not JSON', bundle: '{"mode": "org",', status: 1, logged: true,
      line: (install, bundle) => new RegExp(`^Fatal error: Organization config at ${escapeRegExp(bundle)} is not valid JSON: .+`),
    },
    {
      name: 'unsigned org-mode bundle', bundle: JSON.stringify({ mode: 'org' }), status: 1, logged: true,
      line: (install, bundle) => unsignedRefusal(bundle),
    },
  ];

  for (const c of cases) {
    test(c.name, async (t) => {
      const install = new Install(c.settings);
      let unmount;
      try {
        unmount = c.prepare?.(install);
        if (unmount === null) {
          t.skip('no tmpfs could be mounted here');
          return;
        }
        const bundle = c.bundle === undefined ? undefined : install.writeBundle(c.bundle);
        const outcome = await install.run(c.args);
        assert.equal(outcome.code, c.status, outcome.stderr);
        const expected = c.line(install, bundle);
        const isRefusal = (text) => (typeof expected === 'string' ? text === expected : expected.test(text));
        assert.ok(stderrLines(outcome.stderr).some(isRefusal), `no line ${expected} in:\n${outcome.stderr}`);
        if (c.status === 2) assert.match(outcome.stderr, /^Usage: corvane-app \[OPTIONS\]$/m);

        const errorPrefix = ' ERROR    [corvane.daemon] ';
        const logged = install.has('logs', 'corvane.log') && install.logLines().some((line) => {
          const at = line.indexOf(errorPrefix);
          return at >= 0 && isRefusal(line.slice(at + errorPrefix.length));
        });
        assert.equal(logged, c.logged, 'whether the refusal was logged');
        // Nothing was served, so nothing may point a client at it.
        assert.equal(install.has('mcp_url'), false);
        assert.equal(install.has('web_base_url'), false);
      } finally {
        if (typeof unmount === 'function') unmount();
        install.cleanUp();
      }
    });
  }
});

// A key no setting reads would keep its setting at the default without a
// word; each is named at start, on standard error and in the log, with the
// file and the known key nearest to it. The same start removes what writes
// cut short by a kill left, wherever under the data root they were.
test('a start names keys no setting reads and removes what interrupted writes left', async () => {
  const install = new Install('web: {port: 0, prot: 8766, mcp: {enabled: true}, settings: {enabeld: true}}\n'
    + 'setings: {enabled: true}\nupdate_check: {enabled: false}\n');
  try {
    const dead = spawnSync('true').pid;
    const left = [['org', `.oauth_clients.json.${dead}.0123456789abcdef.tmp`],
      ['authority', 'logs', 'audit', `.2026-W07.xlsx.${dead}.0123456789abcdef.tmp`],
      [`.update_check_cache.json.${dead}.0123456789abcdef.tmp`]];
    for (const parts of left) {
      fs.mkdirSync(path.dirname(install.file(...parts)), { recursive: true, mode: 0o700 });
      fs.writeFileSync(install.file(...parts), 'half a write');
    }
    const daemon = await install.startDaemon();
    for (const parts of left) assert.equal(install.has(...parts), false, `${parts.join('/')} is still there`);
    daemon.child.kill('SIGTERM');
    await withTimeout(daemon.exited, EXIT_TIMEOUT_MS, 'the daemon did not stop');
    const log = install.logLines().join('\n');
    for (const [key, nearest] of [['web.prot', 'web.port'], ['web.settings.enabeld', 'web.settings.enabled'],
      ['setings', 'web.settings']]) {
      const warning = `The settings file ${install.configPath} holds ${key}, which no setting reads, so it is `
        + `ignored. Did you mean ${nearest}?`;
      assert.ok(daemon.stderr.includes(warning), `${key} on standard error:\n${daemon.stderr}`);
      assert.ok(log.includes(`WARNING  [corvane.daemon] ${warning}`), `${key} in the log:\n${log}`);
    }
    assert.ok(!daemon.stderr.includes('holds web.port,'), daemon.stderr);
    for (const parts of left) {
      assert.ok(log.includes(`Removed ${install.file(...parts)}, left by an interrupted write`), parts.join('/'));
    }
  } finally {
    install.cleanUp();
  }
});

describe('a started daemon', () => {
  let install;
  let daemon;
  let startedAt;

  before(async () => {
    install = new Install();
    startedAt = Date.now();
    daemon = await install.startDaemon();
  });

  after(() => install?.cleanUp());

  test('serves the nine meta-tools to the official MCP client and reports every service unconfigured', async () => {
    assert.match(daemon.mcpUrl, /^http:\/\/localhost:\d+\/mcp$/);
    assert.equal(install.read('web_base_url'), daemon.mcpUrl.replace(/\/mcp$/, ''));
    const client = await install.connectClient(daemon);
    try {
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((tool) => tool.name), META_TOOLS);

      const status = structured(await client.callTool({
        name: 'corvane_status', arguments: { reason: 'checking the fresh install' },
      }));
      assert.equal(status.mode, 'local');
      assert.equal(status.setup_complete, false);
      assert.equal(status.next_step, 'open_corvane_companion');
      assert.equal(status.sign_in_url, null);
      // Telegram's registration is the build's application credentials.
      assert.deepEqual(status.connectors, ALL_CONNECTORS.map((name) => ({
        name, enabled: true, authenticated: false,
        blocked_by: name === 'telegram' ? 'no_app_credentials' : 'no_org_config',
      })));
    } finally {
      await client.close();
    }
  });

  test('a second start on the same data says so and exits 0, leaving the first one serving', async () => {
    assert.equal(install.read('corvane.lock'), String(daemon.pid));
    const second = await install.run();
    assert.equal(second.code, 0, second.stderr);
    assert.ok(stderrLines(second.stderr).includes('Corvane daemon is already running.'), second.stderr);
    assert.equal(install.read('corvane.lock'), String(daemon.pid));
    assert.ok(install.logLines().some((line) => line.endsWith(
      ' INFO     [corvane.daemon] Another instance is already running; exiting.')));

    assert.equal(daemon.child.exitCode, null, 'the first daemon exited');
    assert.equal(install.read('mcp_url'), daemon.mcpUrl);
    const client = await install.connectClient(daemon);
    await client.close();
  });

  // Lines a person tails while the daemon runs, and that a crash must not
  // take with it.
  test('the start-up lines are in the log file while the daemon serves', () => {
    const lines = install.logLines();
    assert.ok(lines.some((line) => line.endsWith(' INFO     [corvane.daemon] Startup complete')),
      `the log file holds ${lines.length} line(s) while serving`);
  });

  test('every log line has the daemon line form, in local time', async () => {
    // Stopped first: the stop flushes every line to the file (the signal
    // stop itself is checked below).
    daemon.child.kill('SIGTERM');
    await withTimeout(daemon.exited, EXIT_TIMEOUT_MS, 'the daemon did not stop');
    const lines = install.logLines();
    for (const line of lines) assert.match(line, LOG_LINE);
    const parsed = lines.map((line) => line.match(LOG_LINE));
    assert.equal(new Set(parsed.map((m) => m[3])).size, 1, 'the version changed between lines');

    const logFile = install.file('logs', 'corvane.log');
    const first = parsed[0];
    assert.deepEqual([first[4], first[5], first[6]], ['INFO    ', 'corvane.daemon', `Logging initialized \u2192 ${logFile}`]);
    assert.ok(parsed.some((m) => m[4] === 'INFO    ' && m[5] === 'corvane.daemon' && m[6] === 'Startup complete'));

    // The stamp is local wall-clock time: read as UTC, it is the zone's
    // offset ahead of the true instant.
    const stamp = Date.parse(`${first[1].replace(' ', 'T')}.${first[2]}Z`) - TZ_OFFSET_MS;
    assert.ok(Math.abs(stamp - startedAt) < 60_000, `log time ${first[1]} is not local time near the start`);
  });
});

test('a stop signal with a client connected: exit 0, discovery files gone, nothing complained', async (t) => {
  const cases = [
    { signal: 'SIGTERM', interrupted: false },
    { signal: 'SIGINT', interrupted: true },
  ];
  for (const c of cases) {
    await t.test(c.signal, async () => {
      const install = new Install();
      try {
        const daemon = await install.startDaemon();
        // The client holds the notification stream open through the stop.
        const client = await install.connectClient(daemon);
        await client.listTools();
        daemon.child.kill(c.signal);
        const outcome = await withTimeout(daemon.exited, EXIT_TIMEOUT_MS, 'the daemon did not stop');
        await client.close();
        assert.deepEqual(outcome, { code: 0, signal: null });
        assert.equal(install.has('mcp_url'), false, 'mcp_url stayed');
        assert.equal(install.has('web_base_url'), false, 'web_base_url stayed');
        assert.equal(install.read('corvane.lock'), String(daemon.pid));

        const lines = install.logLines();
        const started = lines.findIndex((line) => line.endsWith(' [corvane.daemon] Startup complete'));
        assert.ok(started >= 0, 'no "Startup complete" line');
        const stopping = lines.slice(started + 1);
        assert.equal(stopping.some((line) => line.endsWith(' INFO     [corvane.daemon] Interrupted; shutting down')),
          c.interrupted);
        assert.deepEqual(stopping.filter((line) => /^\S+ \S+ \S+ (WARNING|ERROR|CRITICAL) /.test(line)), []);
      } finally {
        install.cleanUp();
      }
    });
  }
});

// A browser session from `--print-sign-in-link` run beside the daemon: no
// companion confirms it, so it is an unconfirmed one.
async function signedIn(install) {
  const printed = await install.run(['--print-sign-in-link']);
  assert.equal(printed.code, 0, printed.stderr);
  const { headers } = await redeemSignIn(printed.stdout.trim());
  const base = install.read('web_base_url');
  return {
    printed,
    get: (pathname) => fetch(`${base}${pathname}`, { redirect: 'manual', headers }),
  };
}

// Nothing is signed in on a fresh install. The list offers "Authenticate a
// connector" only where its link leads somewhere: with the settings page on.
test('the empty approval list points at the settings page only while that page is served', async (t) => {
  const cases = [
    { name: 'settings page off', settings: false, title: 'Nothing is waiting.', settingsStatus: 404 },
    { name: 'settings page on', settings: true, title: 'Nothing is governed yet.', settingsStatus: 200 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const install = new Install(
        `web: {port: 0, mcp: {enabled: true}, settings: {enabled: ${c.settings}}}\nupdate_check: {enabled: false}\n`);
      try {
        const daemon = await install.startDaemon();
        const session = await signedIn(install);
        // This install is not privilege-separated: the unconfirmed link approves too.
        assert.doesNotMatch(session.printed.stderr, /refused|view-only/);
        assert.match(session.printed.stderr, /^Printing an unconfirmed link instead: /m);

        const list = await session.get('/approvals');
        assert.equal(list.status, 200);
        const page = await list.text();
        assert.ok(page.includes(c.title), `the list does not say "${c.title}"`);
        for (const other of ['Nothing is waiting.', 'Nothing is governed yet.'].filter((o) => o !== c.title)) {
          assert.ok(!page.includes(other), `the list says "${other}"`);
        }
        assert.equal(page.includes('/settings/connectors'), c.settings);
        assert.equal((await session.get('/settings')).status, c.settingsStatus);

        daemon.child.kill('SIGTERM');
        await withTimeout(daemon.exited, EXIT_TIMEOUT_MS, 'the daemon did not stop');
      } finally {
        install.cleanUp();
      }
    });
  }
});
