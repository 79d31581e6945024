// A full disk at the refresh of a service that rotates its refresh token
// (Atlassian at every refresh, Salesforce when its app says so): the home
// is a small tmpfs the test mounts (skipped, saying so, where it cannot
// mount). The call is served with the renewed token, which the service has
// already swapped for the one on file; while the file cannot take it,
// corvane_status and the settings page say so and what a stop would cost;
// once there is room the daemon writes it by itself, and the next start is
// signed in with it. The second service's renewal is written at the stop.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import {
  FakeCompanion, GoogleFake as LoopbackFake, RunningDaemon, SalesforceFake, fillDisk, mountTmpfs, requiredProgram,
  runProgram, temporaryInstall, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const ATLASSIAN_SERVER = requiredProgram('CORVANE_ATLASSIAN_FAKE_SERVER', 'atlassian_fake_server');
const SALESFORCE_SERVER = requiredProgram('CORVANE_SALESFORCE_FAKE_SERVER', 'salesforce_fake_server');
const ATLASSIAN_FIXTURE = fileURLToPath(new URL('../fixtures/atlassian/road.json', import.meta.url));
const SALESFORCE_FIXTURE = JSON.parse(fs.readFileSync(
  fileURLToPath(new URL('../fixtures/salesforce/road.json', import.meta.url)), 'utf8'));
const WAIT_MS = 60_000;

const install = temporaryInstall('corvane-full-disk-sign-ins-');
const { root, home, dataRoot, configPath } = install;
const atlassian = new LoopbackFake(ATLASSIAN_SERVER, ATLASSIAN_FIXTURE);
const salesforce = new SalesforceFake(SALESFORCE_SERVER, SALESFORCE_FIXTURE, root);
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'), {
  browse: (url) => (url.startsWith(salesforce.baseUrl) ? salesforce.browse(url) : fetch(url).then((r) => r.status))
    .catch((e) => e.message),
});
const tokenFile = (name) => path.join(dataRoot, 'credentials', `${name}_token.json`);
const refreshTokenOf = (name) => JSON.parse(fs.readFileSync(tokenFile(name), 'utf8')).refresh_token;

// Each service: how to make its access token stale, and a call that needs it.
const SERVICES = [
  {
    name: 'atlassian',
    label: 'Atlassian',
    expire: () => fetch(`${atlassian.baseUrl}/__expire`, { method: 'POST' }),
    call: async (daemon) => {
      const projects = valueOf(await daemon.call('jira_list_projects', {}));
      assert.deepEqual(projects.map((p) => p.key), ['ROAD']);
    },
  },
  {
    name: 'salesforce',
    label: 'Salesforce',
    expire: async () => {
      await salesforce.post('/__expire');
      await salesforce.post('/__rotate');
    },
    call: async (daemon) => {
      const reports = valueOf(await daemon.call('salesforce_list_reports', {}));
      assert.ok(Array.isArray(reports) && reports.length > 0, JSON.stringify(reports));
    },
  },
];

let unmount = null;
let freeDisk = null;
let daemon = null;

const unsavedNotice = (service) => new RegExp(`^The renewed ${service.label} sign-in could not be saved to `
  + `${tokenFile(service.name).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: No space left on device\\. .*if Corvane stops `
  + 'before then, the sign-in is lost');

// The notices about renewed sign-ins (the full disk also costs audit
// lines, which have their own notice and test).
const SIGN_IN_NOTICE = /^The renewed \w+ sign-in /;

async function warnings() {
  const status = valueOf(await daemon.call('corvane_status', {}));
  return (status.warnings ?? []).filter((w) => SIGN_IN_NOTICE.test(w));
}

// The page's state without changing anything: a value the action ignores.
async function pageNotices() {
  const response = await daemon.web('/api/settings/set_notifications_detail', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: daemon.base },
    body: JSON.stringify({ csrf: daemon.session, level: 'none of them' }),
  });
  assert.equal(response.status, 200);
  return (await response.json()).notices.filter((n) => SIGN_IN_NOTICE.test(n));
}

async function until(what, check) {
  const deadline = Date.now() + WAIT_MS;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${WAIT_MS} ms`);
    await sleep(100);
  }
}

before(async () => {
  fs.mkdirSync(home, { mode: 0o700 });
  unmount = mountTmpfs(home, '', { sizeKb: 16 * 1024 });
  if (!unmount) return;
  fs.mkdirSync(path.join(dataRoot, 'org'), { recursive: true, mode: 0o700 });
  await atlassian.start();
  await salesforce.start();
  fs.writeFileSync(configPath, [
    'web:', '  port: 0', '  mcp: {enabled: true}', '  settings: {enabled: true}',
    'update_check: {enabled: false}', 'step_up: {enabled: false}',
    'tls:', `  extra_ca_file: ${JSON.stringify(salesforce.caFile)}`,
    'connectors:', '  jira: {enabled: true}', '  salesforce: {enabled: true}', '',
  ].join('\n'));
  fs.writeFileSync(path.join(dataRoot, 'org', 'org_config.json'), JSON.stringify({
    atlassian: {
      client_id: 'fake-atlassian-client', client_secret: 'fake-atlassian-secret',
      auth_root: atlassian.baseUrl, api_root: atlassian.baseUrl,
    },
    salesforce: { consumer_key: 'fake-sf-key', consumer_secret: 'fake-sf-secret', login_url: `${salesforce.baseUrl}/` },
  }), { mode: 0o600 });
  await companion.start();
  for (const flag of ['--atlassian-oauth', '--salesforce-oauth']) {
    const outcome = await runProgram(APP, ['--config', configPath, flag], install);
    assert.equal(outcome.code, 0, `${flag}: ${outcome.stderr}`);
  }
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await atlassian.stop();
  await salesforce.stop();
  freeDisk?.();
  unmount?.();
  fs.rmSync(root, { recursive: true, force: true });
});

test('a renewed sign-in a full disk refused is shown while unsaved and written once there is room, or at stop',
  async (t) => {
    if (!unmount) {
      t.skip('no tmpfs could be mounted here (mounting needs root)');
      return;
    }
    daemon = new RunningDaemon(APP, install, { clientName: 'corvane-full-disk-sign-ins', reason: 'full disk test' });
    await daemon.start();
    assert.deepEqual(await warnings(), []);

    // Atlassian: written by the daemon itself once the disk has room.
    const [jira, sales] = SERVICES;
    const onFile = refreshTokenOf(jira.name);
    await jira.expire();
    freeDisk = fillDisk(home);
    await jira.call(daemon);
    assert.equal(refreshTokenOf(jira.name), onFile, 'the full disk took the renewed token');
    const shown = await warnings();
    assert.equal(shown.length, 1, JSON.stringify(shown));
    assert.match(shown[0], unsavedNotice(jira));
    assert.deepEqual(await pageNotices(), shown);
    // Still served with the token held in memory.
    await jira.call(daemon);

    freeDisk();
    freeDisk = null;
    await until('the renewed Atlassian token written', () => refreshTokenOf(jira.name) !== onFile);
    await until('the notice gone', async () => (await warnings()).length === 0);
    assert.deepEqual(await pageNotices(), []);

    // Salesforce: the disk has room again only as the daemon stops.
    const salesOnFile = refreshTokenOf(sales.name);
    await sales.expire();
    freeDisk = fillDisk(home);
    await sales.call(daemon);
    assert.equal(refreshTokenOf(sales.name), salesOnFile);
    assert.match((await warnings())[0], unsavedNotice(sales));
    // Room returns with the stop: the retry every few seconds may get there
    // first, which is the same outcome, so only the file is checked after.
    freeDisk();
    freeDisk = null;
    await daemon.stop();
    daemon = null;
    assert.notEqual(refreshTokenOf(sales.name), salesOnFile, 'the renewed Salesforce token was lost at the stop');

    // The next start is signed in with what was written: each service
    // refreshes once more, with the file's token, which a rotating service
    // accepts only when it is the live one.
    daemon = new RunningDaemon(APP, install, { clientName: 'corvane-full-disk-sign-ins', reason: 'next start' });
    await daemon.start();
    const status = valueOf(await daemon.call('corvane_status', {}));
    for (const row of status.connectors.filter((c) => ['jira', 'salesforce'].includes(c.name))) {
      assert.equal(row.blocked_by, null, JSON.stringify(row));
    }
    for (const service of SERVICES) {
      await service.expire();
      await service.call(daemon);
    }
    assert.deepEqual(await warnings(), []);
  });
