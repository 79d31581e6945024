// The README's road to a first connector, walked against the loopback
// Google: the bundle example is read from README.md itself, so the two
// cannot drift, and written where the README says with the test's OAuth
// client and the fake's addresses in place of Google's. Then, as the README
// says: `--gmail-oauth` with the packaged settings, a restart of the daemon,
// a link from `--print-sign-in-link` with no companion running, and a
// Gmail read approved from that session.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  FakeCompanion, GoogleFake, RunningDaemon, requiredProgram, runProgram, temporaryInstall, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const README = fs.readFileSync(fileURLToPath(new URL('../../README.md', import.meta.url)), 'utf8');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/gmail/road.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
const SECTION_HEADING = '### Trying a connector: Gmail';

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

// The packaged settings, as the sign-in seeded them, with what this machine
// needs: a free port, no request to the outside, and a hold long enough for
// a loaded machine.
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

const install = temporaryInstall('corvane-readme-road-');
const { root, home, dataRoot } = install;
const seededSettings = path.join(dataRoot, 'authority', 'config', 'settings.yaml');
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
// Stands in for the person's browser: loads the consent page the sign-in
// opens, whose answer redirects to the sign-in's loopback address.
const browser = new FakeCompanion(path.join(dataRoot, 'companion.sock'), {
  browse: async (url) => (await fetch(url)).status,
});
let daemon;

before(async () => {
  fs.mkdirSync(home, { mode: 0o700 });
  await google.start();
});

after(async () => {
  await daemon?.stop();
  await browser.stop();
  await google.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

test("the README's bundle signs Gmail in, and an unconfirmed link approves its first read", async () => {
  // The data root exists after a first start; the sign-in is one too.
  fs.mkdirSync(path.join(dataRoot, 'org'), { recursive: true, mode: 0o700 });
  fs.chmodSync(dataRoot, 0o700);
  const bundlePath = path.join(dataRoot, 'org', 'org_config.json');
  fs.writeFileSync(bundlePath, JSON.stringify(bundleForTheFake(readmeBundle(), google.baseUrl), null, 2));
  fs.chmodSync(bundlePath, 0o600);

  await browser.start();
  const signIn = await runProgram(APP, ['--gmail-oauth'], install);
  await browser.stop();
  assert.equal(signIn.code, 0, signIn.stderr);
  assert.equal(signIn.stdout, `Gmail OAuth complete. Authorized as: ${FIXTURE.email}\n`);
  assert.equal(browser.requests.length, 1, JSON.stringify(browser.requests));
  assert.ok(browser.requests[0].startsWith(`OPEN ${google.baseUrl}/o/oauth2/auth?`), browser.requests[0]);
  assert.deepEqual(await Promise.all(browser.browsing), [200]);
  const token = path.join(dataRoot, 'credentials', 'token.json');
  assert.equal(fs.statSync(token).mode & 0o777, 0o600);
  assert.deepEqual((await google.log()).filter((r) => r.path === '/token').map((r) => r.grant_type),
    ['authorization_code']);

  // The restart, on the settings the sign-in seeded from the packaged example.
  adaptSeededSettings(seededSettings);
  install.configPath = seededSettings;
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
