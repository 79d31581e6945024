// Jira through the whole daemon: the real program signed in with
// `--atlassian-oauth` against atlassian_fake_server (Atlassian's OAuth, site
// listing and Jira REST v3 on loopback), a fake companion that follows the
// authorize page's redirect as a browser would, and the official MCP
// client. The hold window is one second, so every gated call first comes
// back pending; decisions are posted over HTTP and the identical call then
// collects them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  FakeCompanion, GoogleFake as LoopbackFake, RunningDaemon, connectMcpClient, requiredProgram, runProgram,
  startDaemon, stopDaemon, temporaryInstall, textOf, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_ATLASSIAN_FAKE_SERVER', 'atlassian_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/atlassian/road.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
const JIRA_TOOLS = [
  'jira_list_projects', 'jira_search_issues', 'jira_get_transitions', 'jira_get_issue', 'jira_create_issue',
  'jira_add_comment', 'jira_update_issue', 'jira_transition_issue',
];
const GENERIC = 'Tool call failed. See the Corvane log for details.';
const LONG_SUMMARY = FIXTURE.issues[0].fields.summary;

const install = temporaryInstall('corvane-jira-road-');
const { root, home, dataRoot, configPath } = install;
const tokenPath = path.join(dataRoot, 'credentials', 'atlassian_token.json');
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
  '  jira: {enabled: true}',
  '',
].join('\n'));

let daemon;

async function fakeGet(pathname) {
  const response = await fetch(`${atlassian.baseUrl}${pathname}`);
  assert.equal(response.status, 200);
  return response.json();
}

function escapeRegExp(text) { return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'); }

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
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await atlassian.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('Jira through the whole daemon', () => {
  test('without a token file the status says the connector is not signed in', async () => {
    const process = await startDaemon(APP, install);
    try {
      const client = await connectMcpClient(install, 'corvane-jira-road');
      const status = valueOf(await client.callTool({ name: 'corvane_status', arguments: { reason: 'check' } }));
      await client.close();
      const row = status.connectors.find((c) => c.name === 'jira');
      assert.equal(row.blocked_by, 'not_authenticated', JSON.stringify(row));
    } finally {
      await stopDaemon(process);
    }
  });

  test('--atlassian-oauth signs in through the companion and the loopback callback', async () => {
    const outcome = await runProgram(APP, ['--config', configPath, '--atlassian-oauth'], install);
    assert.equal(outcome.code, 0, outcome.stderr);
    assert.ok(outcome.stdout.includes('Atlassian OAuth complete. Authorized for site: https://road.atlassian.net'),
      outcome.stdout);
    const opened = companion.requests.filter((r) => r.startsWith('OPEN '));
    assert.equal(opened.length, 1);
    assert.ok(opened[0].startsWith(`OPEN ${atlassian.baseUrl}/authorize?audience=api.atlassian.com&`), opened[0]);
    assert.ok(opened[0].includes('&code_challenge_method=S256'), opened[0]);
    assert.deepEqual(await Promise.all(companion.browsing), [200]);
    assert.equal(fs.statSync(tokenPath).mode & 0o777, 0o600);
    const record = JSON.parse(fs.readFileSync(tokenPath, 'utf8'));
    assert.deepEqual(Object.keys(record), ['access_token', 'refresh_token', 'cloud_id', 'site_url', 'account_email']);
    assert.equal(record.cloud_id, 'cloud-road');
    assert.equal(record.account_email, 'robin@example.com');
    assert.ok(!outcome.stdout.includes(record.access_token) && !outcome.stderr.includes(record.access_token));

    daemon = new RunningDaemon(APP, install, { clientName: 'corvane-jira-road', reason: 'jira road test' });
    await daemon.start();
  });

  test('the client lists the eight Jira tools', async () => {
    const { tools } = await daemon.client.listTools();
    assert.deepEqual(tools.filter((t) => t.name.startsWith('jira_')).map((t) => t.name), JIRA_TOOLS);
  });

  test('jira_search_issues answers at once', async () => {
    const issues = valueOf(await daemon.call('jira_search_issues', { jql: 'project = ROAD' }));
    assert.deepEqual(issues.map((i) => i.key), ['ROAD-1', 'ROAD-2']);
    assert.equal(issues[0].url, 'https://road.atlassian.net/browse/ROAD-1');
    assert.deepEqual(await daemon.pendingIds(), []);
  });

  test('jira_get_issue waits for review with the summary cut in the fields and whole in a block', async () => {
    const args = { issue_key: 'ROAD-1' };
    const { id, card } = await pending('jira_get_issue', args);
    const cut = `${LONG_SUMMARY.slice(0, 80)}\u2026`;
    assert.match(card, new RegExp(`<span>Summary</span><span class="cv-value" title="${escapeRegExp(cut)}"[^>]*>${escapeRegExp(cut)}</span>`));
    assert.match(card, new RegExp(`Summary:</span> <span class="cv-preview-field-value">${escapeRegExp(LONG_SUMMARY)}</span>`));
    await daemon.decide(id, 'accept');
    const issue = valueOf(await daemon.call('jira_get_issue', args));
    assert.equal(issue.summary, LONG_SUMMARY);
    assert.equal(issue.description, 'Move the jobs.\nThen switch off the host.');
    assert.deepEqual(issue.comments.map((c) => c.body), ['Started on staging.']);
  });

  test('bad custom_fields fail before any card', async () => {
    const cases = [
      ['{}', 'update_issue: at least one field must be provided'],
      ['[1]', 'update_issue: custom_fields must be a JSON object, e.g. {"Story Points": 5}'],
    ];
    for (const [customFields, expected] of cases) {
      const result = await daemon.call('jira_update_issue', { issue_key: 'ROAD-2', custom_fields: customFields });
      assert.equal(result.isError, true, customFields);
      assert.equal(textOf(result), expected);
      assert.deepEqual(await daemon.pendingIds(), []);
    }
  });

  test('a write past the hold window changes nothing until the identical call is allowed', async () => {
    const args = { issue_key: 'ROAD-2', summary: 'Patch every pothole', custom_fields: '{"Story Points": 3}' };
    const { id } = await pending('jira_update_issue', args);
    const before = await fakeGet('/__issue/ROAD-2');
    assert.equal(before.fields.summary, 'Patch the potholes');
    await daemon.decide(id, 'accept');
    const updated = valueOf(await daemon.call('jira_update_issue', args));
    assert.equal(updated.summary, 'Patch every pothole');
    const after = await fakeGet('/__issue/ROAD-2');
    assert.equal(after.fields.customfield_10016, 3);
    const puts = (await atlassian.log()).filter((r) => r.method === 'PUT');
    assert.equal(puts.length, 1);
  });

  test('a transition the workflow does not offer is refused before any card, naming those it does', async () => {
    const result = await daemon.call('jira_transition_issue', { issue_key: 'ROAD-2', transition_name: 'Archive' });
    assert.equal(result.isError, true);
    assert.equal(textOf(result), "jira_transition_issue: 'Archive' is not a transition from the current status of "
      + 'ROAD-2 (To Do). Available: Done.');
    assert.deepEqual(await daemon.pendingIds(), []);
    assert.equal((await fakeGet('/__issue/ROAD-2')).fields.status.name, 'To Do');
  });

  test('an expired token is refreshed once and the rotated record written', async () => {
    const before = JSON.parse(fs.readFileSync(tokenPath, 'utf8'));
    await fetch(`${atlassian.baseUrl}/__expire`, { method: 'POST' });
    const projects = valueOf(await daemon.call('jira_list_projects', {}));
    assert.deepEqual(projects.map((p) => p.key), ['ROAD']);
    assert.deepEqual(await fakeGet('/__refresh_tokens'), [before.refresh_token]);
    const after = JSON.parse(fs.readFileSync(tokenPath, 'utf8'));
    assert.notEqual(after.refresh_token, before.refresh_token);
    assert.equal(after.account_email, 'robin@example.com');
  });

  // A refresh token Atlassian refuses (spent by a rotation the file never
  // received): the start keeps the tools listed, each call and the status
  // say the sign-in must be renewed, and the token is not presented again.
  test('a start whose refresh token is refused says the sign-in must be renewed', async () => {
    await daemon.stop();
    daemon = null;
    const record = JSON.parse(fs.readFileSync(tokenPath, 'utf8'));
    fs.writeFileSync(tokenPath, JSON.stringify({ ...record, refresh_token: 'refresh-token-spent-elsewhere' }));
    await fetch(`${atlassian.baseUrl}/__expire`, { method: 'POST' });
    daemon = new RunningDaemon(APP, install, { clientName: 'corvane-jira-road', reason: 'jira road test' });
    await daemon.start();
    const renew = 'Atlassian refused the refresh token of Corvane\'s sign-in for Jira and Confluence, so that sign-in '
      + 'must be renewed. Use Authenticate\u2026 for Jira or Confluence in Corvane Settings.';
    const { tools } = await daemon.client.listTools();
    assert.deepEqual(tools.filter((t) => t.name.startsWith('jira_')).map((t) => t.name), JIRA_TOOLS);
    for (let i = 0; i < 2; i += 1) {
      const result = await daemon.call('jira_search_issues', { jql: 'project = ROAD' });
      assert.equal(result.isError, true);
      assert.equal(textOf(result), renew);
    }
    const status = valueOf(await daemon.call('corvane_status', {}));
    assert.deepEqual(status.warnings, [renew]);
    const presented = await fakeGet('/__refresh_tokens');
    assert.equal(presented.filter((t) => t === 'refresh-token-spent-elsewhere').length, 1);
  });
});
