// corvane-companion against the whole daemon: its usage errors, its one-shot
// actions with and without a serving companion, the passkey-enrolment offer
// of a serving companion, a recovery code shown through the companion
// channel, and quit. The desktop's dialog program and browser opener are
// fakes on PATH that record what they were asked.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  CAN_APPROVE, FakeDesktop, ServingCompanion, UNCONFIRMED, mintSummaries, runCompanion, sessionOf,
} from './companion_support.mjs';
import { requiredProgram, startDaemon, stopDaemon, temporaryInstall } from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const COMPANION = requiredProgram('CORVANE_COMPANION_UNDER_TEST', 'corvane_companion_under_test');

// Quitting from outside is off, so the refusal can be seen; a passkey is
// required and none is enrolled, so a serving companion offers one.
const SETTINGS = [
  'web:',
  '  port: 0',
  '  mcp: {enabled: true}',
  '  settings: {enabled: true, allow_quit: false}',  // open-settings opens a page that is served
  'step_up: {enabled: true, require_passkey: true}',
  '',
].join('\n');
const USAGE = 'usage: corvane-companion [-h] [--action {open-approvals,open-settings,recovery-code,quit}] [--serve]\n';
// The daemon's install is not privilege-separated, so an unconfirmed link
// approves there too and the warnings say so.
const UNSEPARATED = 'since this install is not privilege-separated, approving from it works all the same.\n';
const VIEW_ONLY_WARNING = 'WARNING:corvane.companion:No Corvane companion is running in this session, so this link '
  + `was not confirmed at your desktop; ${UNSEPARATED}`;
const DENIED_WARNING = 'WARNING:corvane.companion:Corvane\'s companion did not open /settings: opening Corvane was '
  + 'denied\nWARNING:corvane.companion:Opening a link that was not confirmed at your desktop instead; '
  + UNSEPARATED;
const PAGE_QUESTION = '--text=Open Corvane, with a sign-in that can approve?';
const CODE = /^[A-Za-z0-9_-]{43}$/;

const install = temporaryInstall('corvane-companion-');
const desktop = new FakeDesktop(install.root);
const companion = new ServingCompanion(COMPANION, install, desktop);
let daemon;
let base;

function once(args) { return runCompanion(COMPANION, args, install, desktop); }

// The URL's path and whether it carries a single-use code.
function assertLink(url, pathname) {
  const parsed = new URL(url);
  assert.equal(`${parsed.protocol}//${parsed.host}`, base);
  assert.equal(parsed.pathname, pathname);
  assert.match(parsed.searchParams.get('bootstrap') ?? '', CODE);
}

function newestMint() { return mintSummaries(install).at(-1); }

after(async () => {
  await companion.stop();
  await stopDaemon(daemon);
  fs.rmSync(install.root, { recursive: true, force: true });
});

describe('without a daemon', () => {
  test('a missing or contradictory shape is a usage error with status 2', async () => {
    const cases = [
      { args: [], error: '--action or --serve is required on this platform (this build has no tray icon)' },
      { args: ['--action', 'quit', '--serve'], error: '--action and --serve are mutually exclusive' },
      { args: ['--action', 'open-everything'], error: 'open-everything' },
    ];
    for (const c of cases) {
      const outcome = await once(c.args);
      assert.equal(outcome.code, 2, JSON.stringify(c.args));
      assert.ok(outcome.stderr.startsWith(`${USAGE}corvane-companion: error: `), outcome.stderr);
      assert.ok(outcome.stderr.includes(c.error), outcome.stderr);
      assert.equal(outcome.stdout, '');
    }
  });

  test('open-settings says that Corvane is not running and ends with status 1', async () => {
    const outcome = await once(['--action', 'open-settings']);
    assert.equal(outcome.code, 1);
    // How to start it: the daemon program beside this companion, as a
    // developer build has it.
    const besides = path.join(path.dirname(COMPANION), 'corvane-app');
    const app = fs.existsSync(besides) ? besides : 'corvane-app';
    assert.equal(outcome.stderr,
      'ERROR:corvane.companion:Corvane does not appear to be running (local mode) -- nothing to open. Start it in a '
      + `terminal with \`${app}\`, then run this again.\n`);
    assert.deepEqual(desktop.opened(), []);
  });
});

describe('with the daemon', () => {
  before(async () => {
    fs.writeFileSync(install.configPath, SETTINGS);
    // A required passkey on an unseparated install needs the developer's
    // acknowledgement.
    daemon = await startDaemon(APP, { ...install, env: { ...install.env, CORVANE_DEV_ALLOW_UNSEPARATED: '1' } });
    base = fs.readFileSync(path.join(install.dataRoot, 'web_base_url'), 'utf8').trim();
  });

  test('with no companion serving, open-approvals opens a view-only link and says so', async () => {
    const outcome = await once(['--action', 'open-approvals']);
    assert.equal(outcome.code, 0, outcome.stderr);
    assert.equal(outcome.stderr, VIEW_ONLY_WARNING);
    const link = await desktop.waitForOpened(1);
    assertLink(link, '/approvals');
    // The page holding the link went before the one-shot exited.
    assert.equal(desktop.pages().length, 1);
    assert.ok(!fs.existsSync(desktop.pages()[0]), 'the forwarding page is still there');
    assert.equal(newestMint(), UNCONFIRMED);
    assert.deepEqual(desktop.dialogs(), []);
    await sessionOf(link);  // the link signs a browser in
  });

  test('a serving companion offers the first passkey on the security page, with a sign-in that may approve',
    async () => {
      await companion.start();
      const link = await desktop.waitForOpened(2);
      assertLink(link, '/security');
      assert.equal(newestMint(), CAN_APPROVE);
      assert.deepEqual(desktop.dialogs(), [], 'its own offer asks nobody');
    });

  test('allowed at the serving companion, open-approvals opens a page that may approve', async () => {
    desktop.answer('allow');
    const outcome = await once(['--action', 'open-approvals']);
    assert.equal(outcome.code, 0, outcome.stderr);
    assert.equal(outcome.stderr, '');
    assertLink(await desktop.waitForOpened(3), '/approvals');
    assert.equal(newestMint(), CAN_APPROVE);
    const dialogs = desktop.dialogs();
    assert.equal(dialogs.length, 1);
    assert.ok(dialogs[0].includes('--question') && dialogs[0].some((a) => a.startsWith(PAGE_QUESTION)),
      JSON.stringify(dialogs[0]));
  });

  test('denied at the serving companion, open-settings falls back to a view-only link', async () => {
    desktop.answer('deny');
    const outcome = await once(['--action', 'open-settings']);
    assert.equal(outcome.code, 0, outcome.stderr);
    assert.equal(outcome.stderr, DENIED_WARNING);
    assertLink(await desktop.waitForOpened(4), '/settings');
    assert.equal(newestMint(), UNCONFIRMED);
    assert.equal(desktop.dialogs().length, 2);
  });

  test('recovery-code: confirmed, the code is shown at the companion and replaces the old one', async () => {
    desktop.answer('allow');
    const codes = [];
    for (let round = 0; round < 2; round += 1) {
      const outcome = await once(['--action', 'recovery-code']);
      assert.equal(outcome.code, 0, outcome.stderr);
      const shown = desktop.dialogs().filter((argv) => argv[0] === '--text-info').at(-1) ?? [];
      const code = shown.join('\n').match(/\b[0-9A-F]{4}(?:-[0-9A-F]{4}){3}\b/);
      assert.ok(code, `no recovery code was shown: ${JSON.stringify(shown)}`);
      codes.push(code[0]);
    }
    assert.notEqual(codes[0], codes[1]);

    // A session to present the codes with, from the serving companion.
    assert.equal((await once(['--action', 'open-approvals'])).code, 0);
    const { session, headers } = await sessionOf(await desktop.waitForOpened(5));
    const recover = (code) => fetch(`${base}/security/recover`, {
      method: 'POST',
      redirect: 'manual',
      headers: { 'Content-Type': 'application/json', Origin: base, ...headers },
      body: JSON.stringify({ csrf: session, code }),
    });
    assert.equal((await recover(codes[0])).status, 401, 'the replaced code still works');
    assert.equal((await recover(codes[1])).status, 200);
  });

  test('denied at the companion, recovery-code reports the reason and ends with status 1', async () => {
    desktop.answer('deny');
    const outcome = await once(['--action', 'recovery-code']);
    assert.equal(outcome.code, 1);
    assert.equal(outcome.stderr,
      'ERROR:corvane.companion:Could not get a recovery code from Corvane: issuing a new recovery code was denied\n');
  });

  test('a refused quit is reported with status 1 and the daemon keeps running', async () => {
    const outcome = await once(['--action', 'quit']);
    assert.equal(outcome.code, 1);
    assert.equal(outcome.stderr,
      'ERROR:corvane.companion:Could not quit Corvane: control channel quit failed: \'ERROR quit is disabled\\n\'\n');
    assert.equal(daemon.child.exitCode, null);
  });

  test('no program the companion started was handed a sign-in code or a recovery code on its command line',
    async () => {
      // What the programs were meant to receive: the links' codes through
      // the page the opener read, the recovery codes through zenity's input.
      const secrets = [
        ...desktop.opened().map((url) => new URL(url).searchParams.get('bootstrap')),
        ...desktop.dialogs().filter((argv) => argv[0] === '--text-info')
          .flatMap((argv) => argv.join('\n').match(/\b[0-9A-F]{4}(?:-[0-9A-F]{4}){3}\b/g) ?? []),
      ];
      assert.ok(secrets.length >= 6, JSON.stringify(secrets));
      const { args, environments } = desktop.startedWith();
      const commandLines = args.map((argv) => (argv[0] === '--text-info' ? argv.slice(0, -1) : argv));
      for (const secret of secrets) {
        assert.match(secret, /^[A-Za-z0-9_-]{19,43}$/);
        for (const argv of commandLines) assert.ok(!argv.some((a) => a.includes(secret)), JSON.stringify(argv));
        for (const env of environments) assert.ok(!env.some((v) => v.includes(secret)), 'an environment carries it');
      }
      assert.ok(environments.length >= commandLines.length);
    });

  test('an interrupt ends the serving companion with status 0 and removes its socket', async () => {
    assert.deepEqual(await companion.stop(), { code: 0, signal: null });
    assert.ok(!fs.existsSync(companion.socket));
    assert.ok(companion.stderr.includes('WARNING:corvane.companion:Corvane requires a passkey and none is enrolled'),
      companion.stderr);
  });
});

test('an accepted quit stops the daemon', async () => {
  const other = temporaryInstall('corvane-companion-quit-');
  try {
    fs.writeFileSync(other.configPath, 'web:\n  port: 0\n  mcp: {enabled: true}\n');
    const running = await startDaemon(APP, other);
    const outcome = await runCompanion(COMPANION, ['--action', 'quit'], other, desktop);
    assert.equal(outcome.code, 0, outcome.stderr);
    assert.equal(outcome.stderr, '');
    assert.equal(await running.closed, 0);
  } finally {
    fs.rmSync(other.root, { recursive: true, force: true });
  }
});
