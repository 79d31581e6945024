// A new user's road with the settings page off (web.settings.enabled false
// in the packaged settings), on a machine with no desktop: every text that
// would send the person somewhere (the start-up log, corvane_status, the
// "Not authorized" page, --print-sign-in-link, the companion's
// open-settings) is read, each command it names is run and each link it
// yields is opened, and each is found served. Then the key the texts name
// turns the page on. Beside the road: a start with the port taken, a home
// that cannot be written, and the log's owner-only modes across a restart.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import {
  GoogleFake, RunningDaemon, auditEntries, requiredProgram, runProgram, temporaryInstall, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const COMPANION = requiredProgram('CORVANE_COMPANION_UNDER_TEST', 'corvane_companion_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/gmail/road.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
const WAIT_MS = 60_000;
// The companion a developer build names: the one beside the daemon.
const NAMED_COMPANION = fs.existsSync(path.join(path.dirname(APP), 'corvane-companion'))
  ? path.join(path.dirname(APP), 'corvane-companion') : COMPANION;
const SIGN_IN_ADDRESS = /open this address in a browser within \d+ \w+:\n(http\S+)\n/;
const LINK = /^http:\/\/localhost:\d+\/(approvals|settings)\?bootstrap=[A-Za-z0-9_-]{43}$/;

const install = temporaryInstall('corvane-settings-off-');
const { root, home, dataRoot } = install;
install.env.BROWSER = 'false';  // xdg-open opens nothing
const settingsFile = path.join(dataRoot, 'authority', 'config', 'settings.yaml');
const logFile = path.join(dataRoot, 'logs', 'corvane.log');
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
let daemon;

// The advice every text gives where the page is off, for this install's daemon.
function offAdvice(app) {
  return 'Corvane\'s settings page is off on this install. Sign in to a service from a terminal on this machine '
    + `instead, for example with \`${app} --gmail-oauth\` (\`${app} --help\` lists the option for each service), or `
    + `turn the page on by setting web.settings.enabled to true in ${settingsFile}`;
}

function setSetting(pattern, replacement) {
  const text = fs.readFileSync(settingsFile, 'utf8');
  assert.match(text, pattern, `the settings have no ${pattern}`);
  fs.writeFileSync(settingsFile, text.replace(pattern, replacement));
}

const SETTINGS_SWITCH = /^( {2}settings:\n(?:\s*#.*\n)*\s*enabled: )(true|false)$/m;

// The commands a text names in backquotes or <code>, with their arguments.
function commandsIn(text) {
  return [...text.matchAll(/`([^`]+)`|<code>([^<]+)<\/code>/g)].map((m) => m[1] ?? m[2])
    .filter((c) => c.startsWith('/'));
}

// Runs one named command as the person would, and checks what it serves:
// a link is opened, a sign-in's address is visited until it is done.
async function runNamed(command) {
  const [named, ...args] = command.split(' ');
  assert.ok([APP, NAMED_COMPANION].includes(named), `an unknown program is named: ${command}`);
  // The same companion, built to keep its data under the test's HOME.
  const program = named === NAMED_COMPANION ? COMPANION : named;
  if (args.includes('--gmail-oauth')) return signInWithoutABrowser(args);
  if (args.includes('--serve')) return serveCompanion(program);
  const outcome = await runProgram(program, args, install);
  if (args.includes('--help')) {
    assert.equal(outcome.code, 0, outcome.stderr);
    assert.ok(outcome.stdout.includes('--gmail-oauth') && outcome.stdout.includes('--telegram-setup'), outcome.stdout);
    assert.ok(outcome.stdout.includes('With no option, corvane-app starts the Corvane daemon'), outcome.stdout);
    return;
  }
  // --print-sign-in-link and the companion's open-approvals print a link
  // (no browser opens here) that signs a browser in to a served page.
  const link = outcome.stdout.trim();
  assert.match(link, LINK, `${command}: ${outcome.stderr}`);
  assert.ok(!outcome.stderr.includes('open-settings'), outcome.stderr);
  const visit = await fetch(link, { redirect: 'manual' });
  assert.equal(visit.status, 303, command);
  const cookie = visit.headers.getSetCookie().map((c) => c.match(/^cv_session=([^;]+)/)).find(Boolean);
  assert.ok(cookie, `${command}: the link set no session`);
  const page = await fetch(new URL(visit.headers.get('location'), daemon.base),
    { headers: { Cookie: `cv_session=${cookie[1]}` }, redirect: 'manual' });
  assert.equal(page.status, 200, `${command}: the page it leads to is not served`);
}

// A serving companion: served once its channel's socket is there.
async function serveCompanion(program) {
  const socket = path.join(dataRoot, 'companion.sock');
  const child = spawn(program, ['--serve'], { cwd: root, env: install.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (c) => { stderr += c; });
  const closed = new Promise((resolve) => child.on('close', resolve));
  try {
    const deadline = Date.now() + WAIT_MS;
    while (!fs.existsSync(socket)) {
      if (child.exitCode !== null) throw new Error(`the companion ended:\n${stderr}`);
      if (Date.now() > deadline) throw new Error(`the companion served nothing in time:\n${stderr}`);
      await sleep(20);
    }
  } finally {
    child.kill('SIGTERM');
    await closed;
  }
}

async function signInWithoutABrowser(args) {
  const child = spawn(APP, args, { cwd: root, env: install.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (c) => { stdout += c; });
  child.stderr.on('data', (c) => { stderr += c; });
  const finished = new Promise((resolve) => child.on('close', resolve));
  const deadline = Date.now() + WAIT_MS;
  let found;
  while (!(found = stderr.match(SIGN_IN_ADDRESS))) {
    if (child.exitCode !== null) throw new Error(`the sign-in ended without an address:\n${stderr}`);
    if (Date.now() > deadline) throw new Error(`no sign-in address in time:\n${stderr}`);
    await sleep(20);
  }
  const consent = await fetch(found[1]);
  assert.equal(consent.status, 200);
  assert.ok((await consent.text()).includes("You're connected."));
  assert.equal(await finished, 0, stderr);
  assert.equal(stdout, `Gmail OAuth complete. Authorized as: ${FIXTURE.email}\n`);
}

const minted = () => auditEntries(install).filter((e) => e.decision === 'sign_in_code_minted').length;
const modeOf = (p) => fs.statSync(p).mode & 0o777;

before(async () => {
  fs.mkdirSync(home, { mode: 0o700 });
  await google.start();
});

after(async () => {
  await daemon?.stop();
  await google.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

test('a start on a port another program holds names web.port and the settings file', async () => {
  // The first run seeds the packaged settings; then the page goes off.
  assert.equal((await runProgram(APP, ['--slack-oauth'], install)).code, 1);
  setSetting(SETTINGS_SWITCH, '$1false');
  setSetting(/^(update_check:\n(?:\s*#.*\n)*\s*enabled: )true$/m, '$1false');
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  const { port } = holder.address();
  try {
    setSetting(/^( {2}port: )\d+$/m, `$1${port}`);
    const start = await runProgram(APP, [], install);
    assert.equal(start.code, 1);
    assert.ok(start.stderr.endsWith(`Fatal error: The web server could not listen on localhost port ${port} `
      + '(address 127.0.0.1): Address already in use. Choose another port with web.port in '
      + `${settingsFile}, or stop the program that holds this one, and start Corvane again.\n`), start.stderr);
  } finally {
    holder.close();
  }
  setSetting(/^( {2}port: )\d+$/m, '$10');
});

// A single person's first road: no organisation bundle yet, which by the
// README they write themselves. Every text on it names the bundle file,
// what it needs and the README's section, and gives the settings page's
// button only where that page is served.
test('without a bundle, every text names the bundle file, what it needs and where the README shows it',
  async () => {
    const bundle = path.join(dataRoot, 'org', 'org_config.json');
    assert.ok(!fs.existsSync(bundle));
    const readme = fs.readFileSync(fileURLToPath(new URL('../../README.md', import.meta.url)), 'utf8');
    const section = readme.slice(readme.indexOf('### Trying a connector: Gmail'));
    assert.ok(section.length > 0 && section.includes('org/org_config.json') && section.includes('"client_id"')
      && section.includes('"client_secret"'), 'the README section the texts name does not show a bundle');
    const advice = (label, served) => `No organization config bundle is installed, so ${label} has no OAuth app to `
      + `sign in with. Write one to ${bundle} with a "google" section holding the client_id and client_secret of `
      + `an app of your own (the README's "Trying a connector: Gmail" shows one)${served ? ', or install one with '
        + '"Install Organization Config…" on the General tab of Corvane\'s settings page' : ''}.`;

    // The command-line sign-in the texts name, run first.
    const signIn = await runProgram(APP, ['--gmail-oauth'], install);
    assert.equal(signIn.code, 1);
    assert.ok(signIn.stderr.endsWith(`\nGmail OAuth setup failed: ${advice('Gmail', false)}\n`), signIn.stderr);

    install.configPath = settingsFile;
    for (const served of [false, true]) {
      setSetting(SETTINGS_SWITCH, `$1${served}`);
      daemon = new RunningDaemon(APP, install, { clientName: 'corvane-settings-off', reason: 'no bundle road' });
      await daemon.start();
      const log = daemon.process.output;
      for (const label of ['Gmail', 'Drive', 'Calendar', 'Contacts', 'Tasks', 'Apps Script']) {
        assert.ok(log.includes(`${label} connector disabled: Google organization config not installed. `
          + advice(label, served)), `${label}, settings page ${served}:\n${log}`);
      }
      const status = valueOf(await daemon.call('corvane_status', {}));
      assert.ok(status.message.includes(`Ask the human to set Corvane up first. ${advice('Gmail', served)} Then `),
        status.message);
      // The way to sign in follows, as it does with a bundle.
      assert.ok(status.message.includes(served ? '--action open-settings' : '--gmail-oauth'), status.message);
      assert.equal(status.message.includes('Install Organization Config'), served, status.message);
      if (served) {
        // The page says the same, and so does every Authenticate.
        const state = await (await daemon.web('/api/settings/authenticate_connector', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Origin: daemon.base },
          body: JSON.stringify({ csrf: daemon.session, connector: 'gmail' }),
        })).json();
        assert.equal(state.general.org_missing_advice, advice('Gmail', true));
        assert.equal(state.connectors.find((c) => c.key === 'gmail').sign_in_error, advice('Google', true));
      } else {
        assert.ok(log.includes(`Web settings page off -- set web.settings.enabled to true in ${settingsFile} and `
          + 'restart Corvane to serve it at '), log);
        assert.ok(!log.includes('Install Organization Config'), log);
      }
      await daemon.stop();
    }
    setSetting(SETTINGS_SWITCH, '$1false');
  });

test('with the settings page off, every text names what is served, and each works', async () => {
  fs.mkdirSync(path.join(dataRoot, 'org'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataRoot, 'org', 'org_config.json'), JSON.stringify({
    google: {
      client_id: FIXTURE.client_id,
      client_secret: FIXTURE.client_secret,
      auth_uri: `${google.baseUrl}/o/oauth2/auth`,
      token_uri: `${google.baseUrl}/token`,
      api_root: google.baseUrl,
    },
  }), { mode: 0o600 });
  install.configPath = settingsFile;
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-settings-off', reason: 'settings off road' });
  await daemon.start();
  assert.equal((await daemon.web('/settings')).status, 404);
  const named = new Set();

  // The start-up log: each Google service not signed in names its flag
  // once; Apps Script, which the page has no row for, says it signs in only
  // that way.
  const log = daemon.process.output;
  for (const [label, flag] of [['Gmail', 'gmail-oauth'], ['Drive', 'drive-oauth'], ['Calendar', 'calendar-oauth'],
    ['Contacts', 'contacts-oauth'], ['Tasks', 'tasks-oauth']]) {
    assert.ok(log.includes(`${label} connector disabled: No OAuth token found at '`)
      && log.includes(`. Sign in with \`${APP} --${flag}\` (the settings page, where Authenticate\u2026 is, is off on `
        + 'this install).'), `${label}:\n${log}`);
  }
  const appsScript = log.split('\n').find((line) => line.includes('Apps Script connector disabled: '));
  assert.match(appsScript, new RegExp(`Apps Script connector disabled: No OAuth token found at '[^']+'\\. Sign in `
    + `with \`${APP.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} --apps-script-oauth\`: Apps Script signs in only from a `
    + 'terminal\\.$'), appsScript);
  assert.ok(log.includes(`Web settings page off -- set web.settings.enabled to true in ${settingsFile}`), log);
  assert.ok(!log.includes('in Corvane Settings'), log);
  assert.ok(!log.includes('open-settings'), log);
  assert.ok(!log.includes('Web settings active'), log);
  commandsIn(log).filter((c) => c.endsWith('--gmail-oauth') || c.includes('--action') || c.endsWith('-link'))
    .forEach((c) => named.add(c));

  const status = valueOf(await daemon.call('corvane_status', {}));
  assert.equal(status.setup_complete, false);
  assert.deepEqual(status.connectors.find((c) => c.name === 'slack').blocked_by, 'no_org_config');
  assert.ok(status.message.includes(offAdvice(APP)), status.message);
  assert.ok(!status.message.includes('open-settings') && !status.message.includes('Settings tab'), status.message);
  commandsIn(status.message).forEach((c) => named.add(c));

  const refused = await fetch(`${daemon.base}/approvals`, { redirect: 'manual' });
  assert.equal(refused.status, 401);
  const page = await refused.text();
  assert.ok(!page.includes('open-settings') && !page.includes('Settings'), page);
  // Both ways the README says it names: the sign-in from a terminal, and
  // the key that turns the page on in its file.
  assert.ok(page.includes(`--gmail-oauth\` (\`${APP} --help\` lists the option for each service), or turn the page `
    + `on by setting web.settings.enabled to true in ${settingsFile} and restarting Corvane.`), page);
  commandsIn(page).forEach((c) => named.add(c));

  const link = await runProgram(APP, ['--print-sign-in-link'], install);
  assert.equal(link.code, 0, link.stderr);
  assert.ok(link.stderr.includes(`within ten minutes -- it is consumed by the first visit, successful or not. ${
    offAdvice(APP)} (unless Corvane was started with --config) and restarting Corvane.\n`), link.stderr);
  assert.ok(!link.stderr.includes('one click away'), link.stderr);
  commandsIn(link.stderr).forEach((c) => named.add(c));

  // open-settings spends no sign-in code on a page that is not served.
  const before = minted();
  const settings = await runProgram(COMPANION, ['--action', 'open-settings'], install);
  assert.equal(settings.code, 1);
  assert.equal(settings.stdout, '');
  const companionApp = path.join(path.dirname(COMPANION), 'corvane-app');
  const app = fs.existsSync(companionApp) ? companionApp : 'corvane-app';
  assert.ok(settings.stderr.includes(`Could not open /settings: ${offAdvice(app)} (unless Corvane was started with `
    + '--config) and restarting Corvane.'), settings.stderr);
  assert.equal(minted(), before, 'open-settings minted a sign-in code');

  assert.deepEqual([...named].sort(), [
    `${APP} --gmail-oauth`, `${APP} --help`, `${APP} --print-sign-in-link`,
    `${NAMED_COMPANION} --action open-approvals`, `${NAMED_COMPANION} --serve`,
  ].sort());
  for (const command of named) await runNamed(command);
  assert.ok(fs.readFileSync(settingsFile, 'utf8').match(SETTINGS_SWITCH), 'the named key is not in the named file');
});

// Every folder and file under the data root (credentials, the authority
// folder's logs, the audit week files and their spreadsheets) is the
// owner's alone, at every level the daemon made.
function looserThanOwnerOnly(dir) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isSymbolicLink() || entry.isSocket()) continue;
    if ((modeOf(full) & 0o077) !== 0) found.push(`${full} ${modeOf(full).toString(8)}`);
    if (entry.isDirectory()) found.push(...looserThanOwnerOnly(full));
  }
  return found;
}

test('the key the texts name turns the page on; the log and its folder stay the owner\'s alone', async () => {
  await daemon.stop();
  assert.deepEqual(looserThanOwnerOnly(dataRoot), []);
  assert.ok(fs.readdirSync(path.join(dataRoot, 'authority', 'logs', 'audit')).some((f) => f.endsWith('.xlsx')));
  assert.equal(modeOf(path.dirname(logFile)), 0o700);
  assert.equal(modeOf(logFile), 0o600);
  // An older install's looser modes are tightened at the next start.
  fs.chmodSync(path.dirname(logFile), 0o755);
  fs.chmodSync(logFile, 0o644);
  setSetting(SETTINGS_SWITCH, '$1true');
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-settings-off', reason: 'settings off road' });
  await daemon.start();
  assert.equal(modeOf(path.dirname(logFile)), 0o700);
  assert.equal(modeOf(logFile), 0o600);
  assert.equal((await daemon.web('/settings')).status, 200);
  const status = valueOf(await daemon.call('corvane_status', {}));
  assert.equal(status.setup_complete, true, 'the sign-in the texts named did not take');

  // Served now: open-settings mints its code and prints a link to it.
  const settings = await runProgram(COMPANION, ['--action', 'open-settings'], install);
  assert.equal(settings.code, 1, 'no browser opens here');
  assert.match(settings.stdout.trim(), LINK);
  const visit = await fetch(settings.stdout.trim(), { redirect: 'manual' });
  assert.equal(visit.status, 303);
  assert.equal(new URL(visit.headers.get('location'), daemon.base).pathname, '/settings');
});

test('a home Corvane cannot create its folder in says which folder it needs and why', async () => {
  const blocked = temporaryInstall('corvane-no-home-');
  try {
    // Root writes anywhere: there, the home's parent is a file instead.
    if (process.getuid() === 0) {
      fs.writeFileSync(path.join(blocked.root, 'file'), '');
      blocked.home = path.join(blocked.root, 'file', 'home');
    } else {
      fs.mkdirSync(blocked.home, { mode: 0o500 });
    }
    blocked.env.HOME = blocked.home;
    const start = await runProgram(APP, [], blocked);
    assert.equal(start.code, 1);
    const folder = path.join(blocked.home, '.corvane');
    const escaped = folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const what = '\\((permission denied\\)\\. Make \\S+ writable for this user|not a directory\\)\\. Check \\S+)';
    assert.match(start.stderr, new RegExp(`^Configuration error: Corvane needs the folder ${escaped}\\S* for its `
      + `settings, sign-ins and logs, and could not create or use it ${what}, or start Corvane with a HOME it can `
      + 'write to\\.\n$'), start.stderr);
    assert.ok(!start.stderr.includes('filesystem error'), start.stderr);
  } finally {
    fs.chmodSync(blocked.root, 0o700);
    if (fs.existsSync(blocked.home) && fs.statSync(blocked.home).isDirectory()) fs.chmodSync(blocked.home, 0o700);
    fs.rmSync(blocked.root, { recursive: true, force: true });
  }
});
