// The README's road, walked as a new user would on a machine with no
// desktop: a fresh home, no browser (xdg-open finds none) and no dialog
// program, against the loopback Google. The bundle example is read from
// README.md itself, so the two cannot drift, and written where the README
// says with the test's OAuth client and the fake's addresses in place of
// Google's. In order: a sign-in flag before any bundle, the daemon on the
// packaged settings, corvane_status and the 401 page, a link from
// `--print-sign-in-link`, the bundle, `--gmail-oauth` with no browser (the
// address it prints is opened by "another browser", first against a refused
// exchange, then for real), the settings page's Authenticate without a
// browser, `--gmail-oauth` through a companion, a restart, a Gmail read
// approved, and a serving companion with no dialog program. Every message on
// the way is checked for what it tells the person.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import {
  FakeCompanion, GoogleFake, RunningDaemon, requiredProgram, runProgram, temporaryInstall, valueOf,
} from './daemon_support.mjs';
import { ServingCompanion } from './companion_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const COMPANION = requiredProgram('CORVANE_COMPANION_UNDER_TEST', 'corvane_companion_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const README = fs.readFileSync(fileURLToPath(new URL('../../README.md', import.meta.url)), 'utf8');
// The topic pages the README leads to, by name.
const DOCS = Object.fromEntries(['file_formats'].map(
  (page) => [page, fs.readFileSync(fileURLToPath(new URL(`../../docs/${page}.md`, import.meta.url)), 'utf8')]));
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/gmail/road.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
const SECTION_HEADING = '### Trying a connector: Gmail';
const WAIT_MS = 60_000;

// The companion program a developer build names: the one beside the daemon.
const COMPANION_COMMAND = fs.existsSync(path.join(path.dirname(APP), 'corvane-companion'))
  ? path.join(path.dirname(APP), 'corvane-companion') : 'corvane-companion';
const UNCONFIRMED = 'Printing an unconfirmed link instead: it will show you what is waiting, and since this install is '
  + 'not privilege-separated, approving from it works too.\n';
const OPEN_SOON = 'Open this on this machine within ten minutes -- it is consumed by the first visit, successful or '
  + 'not. Settings is one click away in the page\'s own navigation.\n';
const NO_DIALOG = ' -- install zenity or kdialog so Corvane can show its dialogs on this desktop';
const SIGN_IN_ADDRESS = /No browser could be opened on this machine\. To finish the (\w+) sign-in, open this address in a browser within (\d+ \w+):\n(http\S+)\nIt sends the browser back to 127\.0\.0\.1:(\d+), so use a browser on this machine, or from another computer forward that port first: ssh -L (\d+):127\.0\.0\.1:(\d+) <this machine>\n/;

// The first JSON block of the README's connector section.
function readmeBundle() {
  const start = README.indexOf(SECTION_HEADING);
  assert.ok(start >= 0, `README.md has no "${SECTION_HEADING}" section`);
  const next = README.indexOf('\n## ', start);
  const section = README.slice(start, next < 0 ? undefined : next);
  const block = section.match(/```json\n([\s\S]*?)\n\s*```/);
  assert.ok(block, 'the connector section shows no JSON bundle');
  assert.ok(section.includes('`org/org_config.json` under the data root'), 'the section does not say where it goes');
  return JSON.parse(block[1]);
}

// What a person changes in the example: their own OAuth client's two
// values. What the test changes besides: Google's addresses, for the fake's
// (the bundle's api_root, which a person leaves out, sends the Gmail API
// there too).
function bundleForTheFake(example, googleBase) {
  assert.deepEqual(Object.keys(example), ['google'], 'the example is more than a google section');
  const google = { ...example.google };
  assert.deepEqual(Object.keys(google).sort(), ['auth_uri', 'client_id', 'client_secret', 'token_uri']);
  google.client_id = FIXTURE.client_id;
  google.client_secret = FIXTURE.client_secret;
  for (const key of ['auth_uri', 'token_uri']) {
    const address = new URL(google[key]);
    assert.equal(address.protocol, 'https:', `${key} is not Google's https address`);
    google[key] = `${googleBase}${address.pathname}`;
  }
  google.api_root = googleBase;
  return { google };
}

// The packaged settings, as the first run seeded them, with what this
// machine needs: a free port, no request to the outside, and a hold long
// enough for a loaded machine.
function adaptSeededSettings(file) {
  let text = fs.readFileSync(file, 'utf8');
  const replacements = [
    [/^( {2}port: )8765$/m, '$10'],
    [/^(update_check:\n(?:\s*#.*\n)*\s*enabled: )true$/m, '$1false'],
    [/^( {4}hold_window_seconds: )30\.0$/m, '$1120.0'],
  ];
  for (const [pattern, replacement] of replacements) {
    assert.match(text, pattern, `the packaged settings have no ${pattern}`);
    text = text.replace(pattern, replacement);
  }
  fs.writeFileSync(file, text);
}

// The sign-in flags log to standard error too: the refusal is its last line.
function lastLine(text) {
  const lines = text.split('\n').filter((l) => l !== '');
  return `${lines.at(-1)}\n`;
}

// A sign-in flag run until its standard error shows the address to open:
// { service, wait, address, port, finished } where `finished` resolves to
// { code, stdout, stderr } once the program ends.
async function signInWithoutABrowser(args) {
  const child = spawn(APP, args, { cwd: install.root, env: install.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (c) => { stdout += c; });
  child.stderr.on('data', (c) => { stderr += c; });
  const finished = new Promise((resolve) => child.on('close', (code) => resolve({ code, stdout, stderr })));
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const found = stderr.match(SIGN_IN_ADDRESS);
    if (found) {
      const [, service, wait, address, port, forwarded, target] = found;
      assert.equal(forwarded, port);
      assert.equal(target, port);
      return { service, wait, address, port: Number(port), finished };
    }
    if (child.exitCode !== null) throw new Error(`the sign-in ended without an address:\n${stderr}`);
    if (Date.now() > deadline) throw new Error(`the sign-in printed no address in time:\n${stderr}`);
    await sleep(20);
  }
}

// Another browser opening the printed address: Google's consent page, then
// its redirect to the sign-in's loopback port, whose page waits for the
// exchange. The page's text.
async function openElsewhere(address) {
  const response = await fetch(address);
  assert.equal(response.status, 200);
  return response.text();
}

// The redirect URI's port inside Google's consent address.
function redirectPort(address) {
  return Number(new URL(new URL(address).searchParams.get('redirect_uri')).port);
}

const install = temporaryInstall('corvane-readme-road-');
const { root, home, dataRoot } = install;
// No desktop: no DISPLAY in the environment, and BROWSER names no browser,
// so xdg-open opens nothing even where a text browser happens to be
// installed.
install.env.BROWSER = 'false';
const seededSettings = path.join(dataRoot, 'authority', 'config', 'settings.yaml');
const bundlePath = path.join(dataRoot, 'org', 'org_config.json');
// Where the README says the program's log goes.
const logFile = path.join(dataRoot, 'logs', 'corvane.log');
const logText = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');
const timesIn = (text, part) => text.split(part).length - 1;
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
let daemon;

before(async () => {
  fs.mkdirSync(home, { mode: 0o700 });
  await google.start();
});

after(async () => {
  await daemon?.stop();
  await google.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

test('a sign-in flag on a fresh home, before any bundle, says what is missing and seeds the settings', async () => {
  const outcome = await runProgram(APP, ['--slack-oauth'], install);
  assert.equal(outcome.code, 1);
  // No bundle yet: where it goes, what it needs, where the README shows
  // one, and (the packaged settings serving the page) its install button.
  const refusal = `Slack OAuth setup failed: No organization config bundle is installed, so Slack has no OAuth app to `
    + `sign in with. Write one to ${bundlePath} with a "slack" section holding the client_id and client_secret of an `
    + 'app of your own (the README\'s "Trying a connector: Gmail" shows one), or install one with "Install '
    + 'Organization Config…" on the General tab of Corvane\'s settings page.';
  assert.equal(lastLine(outcome.stderr), `${refusal}\n`);
  assert.equal(timesIn(outcome.stderr, refusal), 1);
  assert.equal(timesIn(logText(), `Sign-in from the command line failed: ${refusal}`), 1, logText());
  assert.ok(fs.existsSync(seededSettings), 'the packaged settings were not seeded');
  adaptSeededSettings(seededSettings);
  install.configPath = seededSettings;
});

test('the daemon runs; corvane_status, the 401 page and the sign-in link name this install\'s programs', async () => {
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-readme-road', reason: 'readme road test' });
  await daemon.start();

  assert.ok(daemon.process.output.includes(`Web approval UI active -- open approvals through \`${COMPANION_COMMAND} `
    + `--action open-approvals\` in a terminal, or run \`${APP} --print-sign-in-link\` for a one-time link`),
  daemon.process.output);

  const status = valueOf(await daemon.call('corvane_status', {}));
  assert.equal(status.setup_complete, false);
  assert.equal(status.next_step, 'open_corvane_companion');
  assert.ok(status.message.includes(`\`${COMPANION_COMMAND} --action open-settings\``), status.message);
  assert.ok(status.message.includes(`\`${APP} --print-sign-in-link\``), status.message);
  assert.ok(!status.message.includes('applications menu'), status.message);

  const refused = await fetch(`${daemon.base}/approvals`, { redirect: 'manual' });
  assert.equal(refused.status, 401);
  const page = await refused.text();
  assert.ok(page.includes(`<code>${APP} --print-sign-in-link</code>`), page);
  assert.ok(page.includes(`<code>${COMPANION_COMMAND} --action open-approvals</code>`), page);
  for (const gone of ['nc -U', 'MINT', 'ADR', '#428', 'Applications menu']) {
    assert.ok(!page.includes(gone), `the 401 page still says ${gone}`);
  }

  const link = await runProgram(APP, ['--print-sign-in-link'], install);
  assert.equal(link.code, 0, link.stderr);
  assert.equal(link.stderr, 'This link was not confirmed: Corvane could not reach its companion app, which is what '
    + `asks you to confirm a sign-in link that can approve. Start Corvane's companion in your desktop session (\`${
      COMPANION_COMMAND} --serve\`) and try again.\n${UNCONFIRMED}${OPEN_SOON}`);
  assert.match(link.stdout, /^http:\/\/localhost:\d+\/approvals\?bootstrap=[A-Za-z0-9_-]{43}\n$/);
});

// The settings page's Install Organization Config: what the bundle file
// holds installs the same way.
async function uploadBundle(bundle) {
  const form = new FormData();
  form.append('csrf', daemon.session);
  form.append('file', new Blob([JSON.stringify(bundle, null, 2)]), 'org_config.json');
  const response = await daemon.web('/api/settings/org_config/upload',
    { method: 'POST', headers: { Origin: daemon.base }, body: form });
  assert.equal(response.status, 200);
  return response.json();
}

test('with the README\'s bundle, a service it lacks is named, and Gmail signs in through the printed address',
  async () => {
    // The README's example as it stands installs from the settings page, as
    // it does written to the file; then the same with the fake's addresses.
    const example = await uploadBundle(readmeBundle());
    assert.equal(example.error, '');
    assert.deepEqual(JSON.parse(fs.readFileSync(bundlePath, 'utf8')), readmeBundle());
    assert.equal(fs.statSync(bundlePath).mode & 0o777, 0o600);
    assert.equal((await uploadBundle(bundleForTheFake(readmeBundle(), google.baseUrl))).error, '');
    // Installed while the daemon runs: the status says at once what the
    // settings page says, Google's services only wait for their sign-in.
    const blocked = Object.fromEntries(valueOf(await daemon.call('corvane_status', {})).connectors
      .map((c) => [c.name, c.blocked_by]));
    assert.equal(blocked.gmail, 'not_authenticated');
    assert.equal(blocked.apps_script, 'not_authenticated');
    assert.equal(blocked.slack, 'no_org_config');

    const lacking = await runProgram(APP, ['--atlassian-oauth'], install);
    assert.equal(lacking.code, 1);
    const lacks = 'Atlassian OAuth setup failed: The installed organization config bundle has no \'atlassian\' section '
      + '(with client_id and client_secret).';
    assert.equal(lastLine(lacking.stderr), `${lacks}\n`);
    assert.equal(timesIn(logText(), lacks), 1);

    // A refused exchange: the browser's page waits for it and says so; the
    // terminal gets the one failure form.
    await google.failNext({
      method: 'POST', path_prefix: '/token', status: 400, times: 1,
      body: { error: 'invalid_grant', error_description: 'Bad Request' },
    });
    const refusedRun = await signInWithoutABrowser(['--gmail-oauth']);
    assert.equal(refusedRun.service, 'Gmail');
    assert.equal(refusedRun.wait, '5 minutes');
    assert.ok(refusedRun.address.startsWith(`${google.baseUrl}/o/oauth2/auth?`), refusedRun.address);
    assert.equal(refusedRun.port, redirectPort(refusedRun.address));
    const refusedPage = await openElsewhere(refusedRun.address);
    assert.ok(refusedPage.includes('<h1>Something went wrong.</h1><p>Google sign-in failed: the code exchange was '
      + 'refused: HTTP 400: invalid_grant: Bad Request.</p>'), refusedPage);
    assert.ok(!refusedPage.includes("You're connected."), refusedPage);
    const refused = await refusedRun.finished;
    assert.equal(refused.code, 1);
    assert.equal(refused.stdout, '');
    assert.equal(lastLine(refused.stderr), 'Gmail OAuth setup failed: Google sign-in failed: the code exchange was '
      + 'refused: HTTP 400: invalid_grant: Bad Request.\n');
    assert.ok(!refused.stderr.includes('Fatal error'), refused.stderr);
    // Logged once with its reason, and nothing of the client's secret.
    assert.equal(timesIn(logText(), 'Sign-in from the command line failed: Gmail OAuth setup failed: Google sign-in '
      + 'failed: the code exchange was refused: HTTP 400: invalid_grant: Bad Request.'), 1, logText());
    assert.ok(!logText().includes(FIXTURE.client_secret), 'the client secret reached the log');
    assert.ok(!fs.existsSync(path.join(dataRoot, 'credentials', 'token.json')));

    const run = await signInWithoutABrowser(['--gmail-oauth']);
    const connected = await openElsewhere(run.address);
    assert.ok(connected.includes("<h1>You're connected.</h1>"), connected);
    const done = await run.finished;
    assert.equal(done.code, 0, done.stderr);
    assert.equal(done.stdout, `Gmail OAuth complete. Authorized as: ${FIXTURE.email}\n`);
    const token = path.join(dataRoot, 'credentials', 'token.json');
    assert.equal(fs.statSync(token).mode & 0o777, 0o600);
  });

test('Authenticate on the settings page shows the address when no browser opens, and it completes', async () => {
  const action = async (name, payload = {}) => {
    const response = await daemon.web(`/api/settings/${name}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Origin: daemon.base },
      body: JSON.stringify({ csrf: daemon.session, ...payload }),
    });
    assert.equal(response.status, 200, await response.clone().text());
    return response.json();
  };
  const gmailRow = (snapshot) => snapshot.connectors.find((c) => c.key === 'gmail');
  // The page's state, asked for with an action that changes nothing.
  const until = async (what, check) => {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const row = gmailRow(await action('telegram_cancel_auth'));
      if (check(row)) return row;
      if (Date.now() > deadline) throw new Error(`${what}: ${JSON.stringify(row)}`);
      await sleep(50);
    }
  };

  // Slack is not in the README's bundle: its refusal stays on its own row,
  // is logged once, and is still there for a reloaded Connectors tab.
  const slackRefusal = 'The installed organization config bundle has no \'slack\' section (with client_id).';
  const slackRow = (snapshot) => snapshot.connectors.find((c) => c.key === 'slack');
  const afterSlack = await action('authenticate_connector', { connector: 'slack' });
  assert.equal(afterSlack.error, '');
  assert.equal(slackRow(afterSlack).sign_in_error, slackRefusal);
  assert.equal(timesIn(logText(), `Sign-in from the settings page failed: ${slackRefusal}`), 1, logText());
  const reloaded = (await (await daemon.web('/settings/connectors')).text())
    .match(/window\.__cvInitialState = (.*);<\/script>/);
  assert.ok(reloaded, 'the settings page carries no state');
  assert.equal(slackRow(JSON.parse(reloaded[1])).sign_in_error, slackRefusal);

  const startedState = await action('authenticate_connector', { connector: 'gmail' });
  assert.equal(startedState.error, '', 'another connector\'s refusal is not this attempt\'s');
  const started = gmailRow(startedState);
  assert.equal(started.busy, true);
  assert.equal(started.sign_in_error, '');
  const waiting = await until('no sign-in address on the Gmail row', (row) => row.sign_in_address);
  assert.equal(waiting.sign_in_address.wait, '5 minutes');
  assert.equal(waiting.sign_in_address.port, redirectPort(waiting.sign_in_address.url));
  assert.ok(waiting.sign_in_address.url.startsWith(`${google.baseUrl}/o/oauth2/auth?`));

  const page = await openElsewhere(waiting.sign_in_address.url);
  assert.ok(page.includes("<h1>You're connected.</h1>"), page);
  const connected = await until('Gmail did not connect', (row) => row.authed && !row.busy);
  assert.equal(connected.sign_in_address, null);
  assert.equal(connected.auth_label, 'Reconnect\u2026');
});

test("the README's companion road signs Gmail in again, and an unconfirmed link approves its first read",
  async () => {
    await daemon.stop();
    daemon = undefined;
    assert.equal(timesIn(logText(), 'Terminated (SIGTERM); shutting down'), 1, 'the stop and its cause are logged');
    // Stands in for the person's browser: loads the consent page the
    // sign-in opens, whose answer redirects to the sign-in's loopback
    // address.
    const browser = new FakeCompanion(path.join(dataRoot, 'companion.sock'), {
      browse: async (url) => (await fetch(url)).status,
    });
    await browser.start();
    const signIn = await runProgram(APP, ['--gmail-oauth'], install);
    await browser.stop();
    assert.equal(signIn.code, 0, signIn.stderr);
    assert.equal(signIn.stdout, `Gmail OAuth complete. Authorized as: ${FIXTURE.email}\n`);
    assert.ok(!signIn.stderr.includes('No browser could be opened'), 'a companion opened the page: no address to print');
    assert.equal(browser.requests.length, 1, JSON.stringify(browser.requests));
    assert.ok(browser.requests[0].startsWith(`OPEN ${google.baseUrl}/o/oauth2/auth?`), browser.requests[0]);
    assert.deepEqual(await Promise.all(browser.browsing), [200]);
    // Every sign-in on the road exchanged a code; none needed a refresh.
    const grants = (await google.log()).filter((r) => r.path === '/token').map((r) => r.grant_type);
    assert.ok(grants.length >= 3 && grants.every((g) => g === 'authorization_code'), JSON.stringify(grants));

    daemon = new RunningDaemon(APP, install, { clientName: 'corvane-readme-road', reason: 'readme road test' });
    await daemon.start();
    const { tools } = await daemon.client.listTools();
    assert.ok(tools.some((t) => t.name === 'gmail_get_message'), 'no Gmail tools after the sign-in');
    const status = valueOf(await daemon.call('corvane_status', {}));
    assert.deepEqual(status.connectors.find((c) => c.name === 'gmail'),
      { name: 'gmail', enabled: true, authenticated: true, blocked_by: null });
    // The packaged settings serve the settings page the approval pages link to.
    assert.equal((await daemon.web('/settings')).status, 200);

    const message = FIXTURE.messages.find((m) => m.id === 'm-trip-1');
    const { id, state } = await daemon.held('gmail_get_message', { message_id: message.id });
    await daemon.decide(id, 'accept');
    const read = valueOf(await state.result);
    assert.equal(read.id, message.id);
    assert.equal(read.body_text, message.text);
  });

test('a companion with no dialog program and no browser says what its dialog was for and prints the link',
  async () => {
    // Nothing on this PATH: no zenity, no kdialog, no xdg-open.
    const emptyPath = path.join(root, 'empty-path');
    fs.mkdirSync(emptyPath);
    const desktop = { env: (i) => ({ ...i.env, PATH: emptyPath }) };
    const companion = new ServingCompanion(COMPANION, install, desktop);
    await companion.start();
    try {
      const link = await runProgram(APP, ['--print-sign-in-link'], install);
      assert.equal(link.code, 0, link.stderr);
      assert.equal(link.stderr, `This link was not confirmed: no dialog program found to ask you about a terminal `
        + `sign-in link${NO_DIALOG}\n${UNCONFIRMED}${OPEN_SOON}`);

      const opened = await runProgram(COMPANION, ['--action', 'open-approvals'], { ...install, env: desktop.env(install) });
      assert.equal(opened.code, 1);
      assert.ok(opened.stderr.includes('Corvane\'s companion did not open /approvals: no dialog program found to ask '
        + `you about opening Corvane with a sign-in that can approve${NO_DIALOG}`), opened.stderr);
      assert.ok(opened.stderr.includes('Opening a link that was not confirmed at your desktop instead; since this '
        + 'install is not privilege-separated, approving from it works all the same.'), opened.stderr);
      assert.ok(!opened.stderr.includes('No Corvane companion is running'), opened.stderr);
      assert.ok(opened.stderr.includes('Open the link printed on standard output in a browser on this machine within '
        + 'ten minutes; the first visit uses it up.'), opened.stderr);
      assert.match(opened.stdout, /^http:\/\/localhost:\d+\/approvals\?bootstrap=[A-Za-z0-9_-]{43}\n$/);
      assert.ok(!opened.stderr.includes(opened.stdout.trim().split('=')[1]), 'the code reached the log');
      const visit = await fetch(opened.stdout.trim(), { redirect: 'manual' });
      assert.equal(visit.status, 303, 'the printed link signs a browser in');
      assert.ok(visit.headers.getSetCookie().some((c) => c.startsWith('cv_session=')));
    } finally {
      await companion.stop();
    }
  });

test('with the settings page off nothing links to it, and --action quit stops the daemon with a log line', async () => {
  await daemon.stop();
  const settings = fs.readFileSync(seededSettings, 'utf8');
  const off = settings.replace(/^( {2}settings:\n(?:\s*#.*\n)*\s*enabled: )true$/m, '$1false');
  assert.notEqual(off, settings, 'the packaged settings have no web.settings.enabled');
  fs.writeFileSync(seededSettings, off);
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-readme-road', reason: 'readme road test' });
  await daemon.start();
  assert.equal((await daemon.web('/settings')).status, 404);
  const list = await (await daemon.web('/approvals')).text();
  assert.ok(!list.includes('href="/settings'), 'a link leads to the absent settings page');
  assert.ok(!list.includes('Turn on step-up'), list);
  assert.ok(list.includes('set <code>step_up.enabled</code> and <code>step_up.require_passkey</code> to true in '
    + `<code>${seededSettings}</code> and restart Corvane.`), list);

  const quit = await runProgram(COMPANION, ['--action', 'quit'], install);
  assert.equal(quit.code, 0, quit.stderr);
  await daemon.process.closed;
  assert.equal(timesIn(logText(), 'Quit requested on the control channel (--action quit); shutting down'), 1,
    logText());
  fs.writeFileSync(seededSettings, settings);
});

test('the README names the parallel jobs, the link\'s lifetime, long tool calls and the port forward', () => {
  assert.ok(README.includes('make run JOBS=2') && README.includes('make test JOBS=2'));
  assert.ok(README.includes('The first `make run` takes about 13 minutes on two cores, the first `make test`'));
  assert.ok(README.includes('`~/.corvane/logs/corvane.log`'));
  assert.ok(DOCS.file_formats.includes('`~/.corvane/authority/logs/audit/`'));
  assert.ok(README.includes('within ten minutes'));
  assert.ok(!README.includes('Both work on a fresh Debian 12 machine'));
  assert.ok(README.includes('"Request timed out"') && README.includes('resetTimeoutOnProgress: true'));
  assert.match(README, /ssh -L 53682:127\.0\.0\.1:53682/);
});
