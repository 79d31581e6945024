// Apps Script through the whole daemon: the real program signed in to
// google_fake_server (OAuth, Drive v3 for the listing and Script v1, over a
// fixture this test writes) with an Apps Script token file, driven by the
// official MCP client, approvals decided over HTTP. A last run with a
// one-second hold window shows that a write left pending changes nothing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  FakeCompanion, GoogleFake, RunningDaemon, requiredProgram, signInToGoogle, temporaryInstall, textOf, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const GENERIC_FAILURE = 'Tool call failed. See the Corvane log for details.';
const SHAPE_ERROR = 'apps_script_write_content: \'files\' must be a JSON array of {"name","type","source"} objects, '
  + 'e.g. [{"name":"Code","type":"SERVER_JS","source":"function foo() {}"}]';

const FIXTURE = {
  email: 'sam.scripts@example.com',
  client_id: 'scripts-client.apps.example',
  client_secret: 'scripts-client-secret',
  refresh_tokens: ['scripts-refresh-token'],
  drive: { email: 'sam.scripts@example.com' },
  apps_script: {
    projects: [
      { id: 's-mailer', title: 'Mailer',
        files: [{ name: 'Code', type: 'SERVER_JS', source: 'function send() {}' }],
        processes: [{ functionName: 'send', processStatus: 'COMPLETED', startTime: '2024-03-01T10:00:00Z',
          duration: '1.2s' }] },
      { id: 's-untitled', files: [] },
    ],
  },
};

function settingsText({ holdSeconds = 120 } = {}) {
  return `${[
    'web:',
    '  port: 0',
    '  mcp: {enabled: true}',
    `  approvals: {hold_window_seconds: ${holdSeconds}, adaptive_hold: false}`,
    'step_up: {enabled: false}',
    'connectors:',
    '  apps_script: {enabled: true}',
    'migrated_to_policy_v2: true',
  ].join('\n')}\n`;
}

const install = temporaryInstall('corvane-apps-script-road-');
const { root, dataRoot, configPath } = install;
const fixturePath = path.join(root, 'apps_script.json');
fs.writeFileSync(fixturePath, JSON.stringify(FIXTURE));
const google = new GoogleFake(FAKE_SERVER, fixturePath);
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
let daemon;

async function restart(settings) {
  await daemon?.stop();
  fs.writeFileSync(configPath, settingsText(settings));
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-apps-script-road', reason: 'apps script test' });
  await daemon.start();
}

async function logSince(from) {
  return (await google.log()).slice(from).filter((r) => r.path !== '/token');
}

const writes = (log) => log.filter((r) => r.method === 'PUT' && r.path.startsWith('/v1/projects/'));

before(async () => {
  await signInToGoogle(install, google, FIXTURE, ['apps_script']);
  await companion.start();
  await restart({});
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await google.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('Apps Script through the whole daemon', () => {
  test('the project listing and the run list hold their counts in range', async () => {
    for (const [asked, sent] of [[0, '1'], [5000, '1000']]) {
      const from = (await google.log()).length;
      const projects = valueOf(await daemon.call('apps_script_list_projects', { max_results: asked }));
      assert.equal(projects[0].id, 's-mailer');
      const listing = (await logSince(from)).find((r) => r.path === '/drive/v3/files');
      assert.equal(listing.query.pageSize, sent);
    }
    const from = (await google.log()).length;
    const { id, state } = await daemon.held('apps_script_get_execution_log', { script_id: 's-mailer', max_results: 100 });
    const runs = (await logSince(from)).find((r) => r.path === '/v1/processes:listScriptProcesses');
    assert.equal(runs.query.pageSize, '50');
    await daemon.decide(id, 'accept');
    assert.equal(valueOf(await state.result)[0].function_name, 'send');
  });

  test('a files argument of the wrong shape fails before anything is fetched', async () => {
    for (const files of ['[]', '{"name":"Code","type":"SERVER_JS","source":""}', '[{"name":"Code","source":""}]']) {
      const from = (await google.log()).length;
      const result = await daemon.call('apps_script_write_content', { script_id: 's-mailer', files });
      assert.equal(result.isError, true, JSON.stringify(result));
      assert.equal(textOf(result), SHAPE_ERROR);
      assert.deepEqual(await logSince(from), [], files);
      assert.deepEqual(await daemon.pendingIds(), []);
    }
  });

  test('the write card lists every file and shows each under its header', async () => {
    const files = [{ name: 'Code', type: 'SERVER_JS', source: 'function send() { return 2; }' },
      { name: 'appsscript', type: 'JSON', source: '{"timeZone":"UTC"}' }];
    const { id, card, state } = await daemon.held('apps_script_write_content',
      { script_id: 's-mailer', files: JSON.stringify(files) });
    assert.ok(card.includes('Code (SERVER_JS), appsscript (JSON)'), 'the card does not list the files');
    assert.ok(card.includes('=== Code (SERVER_JS) ===') && card.includes('=== appsscript (JSON) ==='),
      'the card does not show each file under its header');
    await daemon.decide(id, 'accept');
    assert.deepEqual(valueOf(await state.result), { script_id: 's-mailer', file_count: 2 });
  });

  test('type server_js is written as SERVER_JS, while js passes the card and fails after approval', async () => {
    const from = (await google.log()).length;
    const lower = await daemon.held('apps_script_write_content',
      { script_id: 's-mailer', files: '[{"name":"Code","type":"server_js","source":"function send() {}"}]' });
    await daemon.decide(lower.id, 'accept');
    assert.deepEqual(valueOf(await lower.state.result), { script_id: 's-mailer', file_count: 1 });
    const [written] = writes(await logSince(from));
    assert.deepEqual(written.body.files.map((f) => f.type), ['SERVER_JS']);

    const after = (await google.log()).length;
    const bad = await daemon.held('apps_script_write_content',
      { script_id: 's-mailer', files: '[{"name":"Code","type":"js","source":"x"}]' });
    await daemon.decide(bad.id, 'accept');
    const result = await bad.state.result;
    assert.equal(result.isError, true, JSON.stringify(result));
    assert.equal(textOf(result), GENERIC_FAILURE);
    assert.deepEqual(writes(await logSince(after)), []);
  });

  test('a project without a title shows its id, and an empty run list says so', async () => {
    const { id, card, state } = await daemon.held('apps_script_get_execution_log', { script_id: 's-untitled' });
    assert.ok(card.includes('s-untitled'), 'the card does not name the project by its id');
    assert.ok(card.includes('No executions found.'), 'the card does not say there were no runs');
    await daemon.decide(id, 'accept');
    assert.deepEqual(valueOf(await state.result), []);
  });

  test('a write past the hold window returns pending and leaves the project unchanged', async () => {
    await restart({ holdSeconds: 1 });
    const from = (await google.log()).length;
    const result = valueOf(await daemon.call('apps_script_write_content',
      { script_id: 's-mailer', files: '[{"name":"Code","type":"SERVER_JS","source":"// gone"}]' }));
    assert.equal(result.status, 'approval_pending');
    assert.deepEqual(writes(await logSince(from)), []);
    for (const id of await daemon.pendingIds()) await daemon.decide(id, 'deny');
  });
});
