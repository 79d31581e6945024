// Salesforce through the whole daemon: the real program signed in with
// `--salesforce-oauth` against salesforce_fake_server (Salesforce's login
// server and REST data API on loopback over TLS, its certificate trusted
// through the settings' tls.extra_ca_file), a fake companion that follows
// the authorize page's redirect as a browser would, and the official MCP
// client. The hold window is one second, so every gated call first comes
// back pending; decisions are posted over HTTP and the identical call then
// collects them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  FakeCompanion, RunningDaemon, SalesforceFake, requiredProgram, runProgram, temporaryInstall, textOf, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_SALESFORCE_FAKE_SERVER', 'salesforce_fake_server');
const FIXTURE = JSON.parse(fs.readFileSync(
  fileURLToPath(new URL('../fixtures/salesforce/road.json', import.meta.url)), 'utf8'));
const REPORT_ID = '00O5e000001AbCdEAA';
const ACCOUNT_ID = '0015e00000AbCdEAAX';

const install = temporaryInstall('corvane-salesforce-road-');
const { root, home, dataRoot, configPath } = install;
const tokenPath = path.join(dataRoot, 'credentials', 'salesforce_token.json');
const fake = new SalesforceFake(FAKE_SERVER, FIXTURE, root);
// What another program got, trying to listen on the IPv6 loopback at the
// sign-in's port while the browser was on its way back: the redirect names
// localhost, so the sign-in holds both loopbacks.
const lateListeners = [];
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'), {
  browse: async (url) => {
    if (HAS_IPV6) lateListeners.push(await listenOn('::1', SALESFORCE_PORT));
    return fake.browse(url).catch((e) => e.message);
  },
});

let daemon;
const SALESFORCE_PORT = 53683;

function listenOn(host, port) {
  return new Promise((resolve) => {
    const server = net.createServer((socket) => socket.destroy());
    server.once('error', (error) => resolve(error.code));
    server.listen({ host, port }, () => server.close(() => resolve('listening')));
  });
}
const HAS_IPV6 = (await listenOn('::1', 0)) === 'listening';

async function pending(name, args) {
  const result = valueOf(await daemon.call(name, args));
  assert.equal(result.status, 'approval_pending', JSON.stringify(result));
  const { id, card } = await daemon.awaitApproval();
  assert.equal(id, result.approval_id);
  return { id, card };
}

before(async () => {
  fs.mkdirSync(path.join(dataRoot, 'org'), { recursive: true, mode: 0o700 });
  fs.chmodSync(home, 0o700);
  fs.chmodSync(dataRoot, 0o700);
  await fake.start();
  fs.writeFileSync(configPath, [
    'web:',
    '  port: 0',
    '  mcp: {enabled: true}',
    '  approvals: {hold_window_seconds: 1, adaptive_hold: false}',
    'step_up: {enabled: false}',
    'tls:',
    `  extra_ca_file: ${JSON.stringify(fake.caFile)}`,
    'connectors:',
    '  salesforce: {enabled: true}',
    '',
  ].join('\n'));
  fs.writeFileSync(path.join(dataRoot, 'org', 'org_config.json'), JSON.stringify({
    salesforce: { consumer_key: 'fake-sf-key', consumer_secret: 'fake-sf-secret', login_url: `${fake.baseUrl}/` },
  }), { mode: 0o600 });
  await companion.start();
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await fake.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('Salesforce through the whole daemon', () => {
  test('another program on the IPv6 loopback at the callback port stops the sign-in, named',
    { skip: !HAS_IPV6 && 'no IPv6 loopback here' }, async () => {
      const other = net.createServer();
      await new Promise((resolve) => other.listen({ host: '::1', port: SALESFORCE_PORT }, resolve));
      try {
        const outcome = await runProgram(APP, ['--config', configPath, '--salesforce-oauth'], install);
        assert.equal(outcome.code, 1);
        assert.ok(outcome.stderr.endsWith('Salesforce OAuth setup failed: Salesforce sign-in failed: Could not bind '
          + `[::1]:${SALESFORCE_PORT} for the OAuth redirect — is another Corvane sign-in already in progress? `
          + '(Address already in use)\n'), outcome.stderr);
        assert.deepEqual(companion.requests.filter((r) => r.startsWith('OPEN ')), []);
        assert.ok(!fs.existsSync(tokenPath));
      } finally {
        await new Promise((resolve) => other.close(resolve));
      }
    });

  test('--salesforce-oauth signs in through the loopback callback on localhost', async () => {
    const outcome = await runProgram(APP, ['--config', configPath, '--salesforce-oauth'], install);
    assert.equal(outcome.code, 0, outcome.stderr);
    assert.ok(outcome.stdout.includes(`Salesforce OAuth complete. Authorized for instance: ${fake.baseUrl}`),
      outcome.stdout);
    const opened = companion.requests.filter((r) => r.startsWith('OPEN '));
    assert.equal(opened.length, 1);
    assert.ok(opened[0].startsWith(`OPEN ${fake.baseUrl}/services/oauth2/authorize?response_type=code&`), opened[0]);
    assert.ok(opened[0].includes('redirect_uri=http%3A%2F%2Flocalhost%3A53683%2Fcallback'), opened[0]);
    assert.ok(opened[0].includes('&scope=api+refresh_token&'), opened[0]);
    assert.deepEqual(await Promise.all(companion.browsing), [200]);
    // Both loopbacks were the sign-in's while the browser came back.
    assert.deepEqual(lateListeners, HAS_IPV6 ? ['EADDRINUSE'] : []);
    assert.equal(fs.statSync(tokenPath).mode & 0o777, 0o600);
    const record = JSON.parse(fs.readFileSync(tokenPath, 'utf8'));
    assert.deepEqual(Object.keys(record), ['access_token', 'refresh_token', 'instance_url']);
    assert.ok(!outcome.stdout.includes(record.access_token) && !outcome.stderr.includes(record.access_token));

    daemon = new RunningDaemon(APP, install, { clientName: 'corvane-salesforce-road', reason: 'salesforce road test' });
    await daemon.start();
  });

  test('the client lists the four Salesforce tools and the reports run at once', async () => {
    const { tools } = await daemon.client.listTools();
    assert.deepEqual(tools.filter((t) => t.name.startsWith('salesforce_')).map((t) => t.name),
      ['salesforce_list_reports', 'salesforce_get_record', 'salesforce_run_report', 'salesforce_search']);
    const reports = valueOf(await daemon.call('salesforce_list_reports', {}));
    assert.deepEqual(reports.map((r) => r.name), ['Pipeline by region']);
    assert.deepEqual(await daemon.pendingIds(), []);
  });

  test('a report run shows its groups as tables for review', async () => {
    const { id, card } = await pending('salesforce_run_report', { report_id: REPORT_ID });
    const captions = [...card.matchAll(/<div class="cv-table-caption">([^<]*)<\/div>/g)].map((m) => m[1]);
    assert.deepEqual(captions, ['West', 'East']);
    assert.ok(card.includes('Total: USD 3,000'), card);
    await daemon.decide(id, 'accept');
    // The report's names and amounts read as personal data to the detector.
    await daemon.decide(await daemon.awaitConfirmation(id), 'confirm');
    const answer = valueOf(await daemon.call('salesforce_run_report', { report_id: REPORT_ID }));
    assert.equal(answer.reportMetadata.name, 'Pipeline by region');
  });

  test('a search with an account id but no object types fails before any request', async () => {
    const before = (await fake.log()).length;
    const result = await daemon.call('salesforce_search', { search_term: 'Acme', account_id: ACCOUNT_ID });
    assert.equal(result.isError, true);
    assert.equal(textOf(result), 'salesforce_search: account_id requires object_types to be specified');
    assert.equal((await fake.log()).length, before);
  });

  test('an expired session is refreshed once and the rotated token written', async () => {
    const stored = JSON.parse(fs.readFileSync(tokenPath, 'utf8'));
    await fake.post('/__expire');
    await fake.post('/__rotate');
    const { id } = await pending('salesforce_get_record', { object_type: 'Account', record_id: ACCOUNT_ID });
    await daemon.decide(id, 'accept');
    const record = valueOf(await daemon.call('salesforce_get_record', { object_type: 'Account', record_id: ACCOUNT_ID }));
    assert.equal(record.fields.Name, 'Acme Paving');
    const refreshes = (await fake.log()).filter((r) => r.grant_type === 'refresh_token');
    assert.equal(refreshes.length, 1);
    const after = JSON.parse(fs.readFileSync(tokenPath, 'utf8'));
    assert.notEqual(after.access_token, stored.access_token);
    assert.notEqual(after.refresh_token, stored.refresh_token);
    assert.equal(fs.statSync(tokenPath).mode & 0o777, 0o600);
  });
});
