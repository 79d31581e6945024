// Confluence through the whole daemon: the real program signed in with
// `--atlassian-oauth` against atlassian_fake_server (Atlassian's OAuth and
// Confluence REST on loopback), the settings' confluence_privacy group
// blocking excerpts and redacting attachment lists, and the official MCP
// client. The hold window is one second, so every gated call first comes
// back pending; decisions are posted over HTTP and the identical call then
// collects them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  FakeCompanion, GoogleFake as LoopbackFake, RunningDaemon, requiredProgram, runProgram, temporaryInstall, textOf,
  valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_ATLASSIAN_FAKE_SERVER', 'atlassian_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/atlassian/confluence.json', import.meta.url));
const CONFLUENCE_TOOLS = [
  'confluence_list_spaces', 'confluence_search', 'confluence_cql_search', 'confluence_list_pages',
  'confluence_list_attachments', 'confluence_download_attachment', 'confluence_get_page',
  'confluence_get_page_by_title', 'confluence_create_page', 'confluence_update_page',
];
const GENERIC = 'Tool call failed. See the Corvane log for details.';

const install = temporaryInstall('corvane-confluence-road-');
const { root, home, dataRoot, configPath } = install;
const atlassian = new LoopbackFake(FAKE_SERVER, FIXTURE_PATH);
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'), {
  browse: (url) => fetch(url).then((r) => r.status).catch((e) => e.message),
});

fs.writeFileSync(configPath, [
  'web:',
  '  port: 0',
  '  mcp: {enabled: true}',
  '  approvals: {hold_window_seconds: 1, adaptive_hold: false}',
  'step_up: {enabled: false}',
  'connectors:',
  '  confluence: {enabled: true}',
  'confluence_privacy:',
  '  default_policy: allow',
  '  categories: {search_excerpt: block, attachments: redact}',
  '',
].join('\n'));

let daemon;

async function downloads() {
  return (await atlassian.log()).filter((r) => r.path.includes('/child/attachment/'));
}

// A gated call: it comes back pending after the hold window, with its card
// up; the card's HTML comes with it.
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
  await atlassian.start();
  fs.writeFileSync(path.join(dataRoot, 'org', 'org_config.json'), JSON.stringify({
    atlassian: {
      client_id: 'fake-atlassian-client', client_secret: 'fake-atlassian-secret',
      auth_root: atlassian.baseUrl, api_root: atlassian.baseUrl,
    },
  }), { mode: 0o600 });
  await companion.start();
  const outcome = await runProgram(APP, ['--config', configPath, '--atlassian-oauth'], install);
  assert.equal(outcome.code, 0, outcome.stderr);
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-confluence-road', reason: 'confluence road test' });
  await daemon.start();
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await atlassian.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('Confluence through the whole daemon', () => {
  test('the client lists the ten Confluence tools', async () => {
    const { tools } = await daemon.client.listTools();
    assert.deepEqual(tools.filter((t) => t.name.startsWith('confluence_')).map((t) => t.name), CONFLUENCE_TOOLS);
  });

  test('with search_excerpt at block every excerpt is withheld, titles and links stay', async () => {
    for (const [name, args] of [['confluence_search', { query: 'failover' }],
      ['confluence_cql_search', { cql: 'space = OPS' }]]) {
      const results = valueOf(await daemon.call(name, args));
      assert.deepEqual(results.map((r) => r.title), ['Failover runbook', 'Contacts'], name);
      for (const result of results) assert.equal(result.excerpt, '[BLOCKED BY PRIVACY FILTER]', name);
      assert.equal(results[0].url, 'https://wiki.atlassian.net/wiki/spaces/OPS/pages/501');
    }
    assert.deepEqual(await daemon.pendingIds(), []);
  });

  test('with attachments at redact the list is empty and a download by name still works', async () => {
    assert.deepEqual(valueOf(await daemon.call('confluence_list_attachments', { page_id: '501' })),
      { attachments: [], page_id: '501' });
    const args = { page_id: '501', attachment_name: 'diagram.bin', destination_dir: '~/Downloads' };
    const { id, card } = await pending('confluence_download_attachment', args);
    assert.ok(card.includes('diagram.bin'), card);
    // Pending: fetched once, for the card and its scan; nothing saved.
    assert.equal((await downloads()).length, 1);
    assert.equal(fs.existsSync(path.join(home, 'Downloads')), false);
    await daemon.decide(id, 'accept');
    const saved = valueOf(await daemon.call('confluence_download_attachment', args));
    assert.deepEqual(saved, { name: 'diagram.bin', path: path.join(home, 'Downloads', 'diagram.bin'), size_bytes: 16 });
    assert.equal(fs.readFileSync(saved.path, 'utf8'), 'diagram payload!');
  });

  test('a download into the data directory is refused before any card', async () => {
    const result = await daemon.call('confluence_download_attachment',
      { page_id: '501', attachment_name: 'diagram.bin', destination_dir: path.join(dataRoot, 'credentials') });
    assert.equal(result.isError, true);
    assert.match(textOf(result), /is inside Corvane's data directory/);
    assert.deepEqual(await daemon.pendingIds(), []);
    assert.equal(fs.existsSync(path.join(dataRoot, 'credentials', 'diagram.bin')), false);
  });

  test('confluence_get_page shows the body as Markdown on the card', async () => {
    const { id, card } = await pending('confluence_get_page', { page_id: '501' });
    assert.match(card, /<div class="cv-md">[^]*<h2>Before you start<\/h2>[^]*<strong>on-call<\/strong>/);
    await daemon.decide(id, 'accept');
    const page = valueOf(await daemon.call('confluence_get_page', { page_id: '501' }));
    assert.equal(page.space_key, 'OPS');
    assert.equal(page.version, 7);
    assert.ok(page.body.startsWith('<h2>Before you start</h2>'));
  });

  test('a page\'s code macro and its comment are on the card before anything is released', async () => {
    const { id, card } = await pending('confluence_get_page', { page_id: '503' });
    assert.ok(card.includes('<pre><code>export DB_PASSWORD=&#x27;hunter2-prod&#x27;</code></pre>'), card);
    assert.ok(card.includes('&lt;!-- Ask Sam, SSN 123-45-6789 --&gt;'), 'the comment is not on the card');
    assert.ok(card.includes('Contact Alice.'));
    await daemon.decide(id, 'deny');
    const denied = await daemon.call('confluence_get_page', { page_id: '503' });
    assert.equal(denied.isError, true);
    assert.ok(!textOf(denied).includes('hunter2'));
    assert.deepEqual(await daemon.pendingIds(), []);
  });

  test('confluence_get_page_by_title for a missing title fails before any card', async () => {
    const result = await daemon.call('confluence_get_page_by_title', { space_key: 'OPS', title: 'No such page' });
    assert.equal(result.isError, true);
    assert.equal(textOf(result), GENERIC);
    assert.deepEqual(await daemon.pendingIds(), []);
  });

  test('an update waits for its card and then sends the next version', async () => {
    const args = { page_id: '501', title: 'Failover runbook', body: '<p>Call the lead first.</p>' };
    const { id } = await pending('confluence_update_page', args);
    assert.equal((await atlassian.log()).filter((r) => r.method === 'PUT').length, 0);
    await daemon.decide(id, 'accept');
    const page = valueOf(await daemon.call('confluence_update_page', args));
    assert.equal(page.version, 8);
    const puts = (await atlassian.log()).filter((r) => r.method === 'PUT');
    assert.equal(puts.length, 1);
    assert.deepEqual(puts[0].body.version, { number: 8 });
  });
});
