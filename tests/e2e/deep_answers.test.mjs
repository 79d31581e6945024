// Answers nesting far past any sane depth, through the whole daemon: each
// service family's fake (Gmail on the loopback Google, Jira and Confluence
// on the loopback Atlassian, Slack, Salesforce over TLS) answers one read
// with such a text, and a loopback release server answers the update check
// with one. The call fails with its own message, the daemon goes on, and
// the next call or check works.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  FakeCompanion, GoogleFake as LoopbackFake, RunningDaemon, SalesforceFake, addOrgSections, auditEntries,
  requiredProgram, runProgram, signInToGoogle, temporaryInstall, textOf, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const GOOGLE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const ATLASSIAN_SERVER = requiredProgram('CORVANE_ATLASSIAN_FAKE_SERVER', 'atlassian_fake_server');
const SLACK_SERVER = requiredProgram('CORVANE_SLACK_FAKE_SERVER', 'slack_fake_server');
const SALESFORCE_SERVER = requiredProgram('CORVANE_SALESFORCE_FAKE_SERVER', 'salesforce_fake_server');
const fixture = (name) => fileURLToPath(new URL(`../fixtures/${name}`, import.meta.url));
const readFixture = (name) => JSON.parse(fs.readFileSync(fixture(name), 'utf8'));
const GMAIL_FIXTURE = readFixture('gmail/road.json');
const WAIT_MS = 60_000;
const TOO_DEEP = 'the JSON nests more than 128 levels deep';
const TOO_DEEP_ANSWER = 'The service\'s answer could not be read: it nests more than 128 levels deep.';

// `depth` lists, one inside the other, around `inner`.
function nested(depth, inner = '1') { return `${'['.repeat(depth)}${inner}${']'.repeat(depth)}`; }

// An ADF node holding `depth` bullet lists, one inside the other (about 60
// bytes a level).
function deepAdf(depth) {
  const open = '{"type":"bulletList","content":[{"type":"listItem","content":[';
  const close = ']}]}';
  return `{"type":"doc","version":1,"content":[${open.repeat(depth)}`
    + `{"type":"paragraph","content":[{"type":"text","text":"deep"}]}${close.repeat(depth)}]}`;
}

// --- The services' fakes and the daemon signed in to all of them ---------

const install = temporaryInstall('corvane-deep-answers-');
const { root, dataRoot, configPath } = install;
const google = new LoopbackFake(GOOGLE_SERVER, fixture('gmail/road.json'));
// One Atlassian site with Jira's issues and Confluence's pages.
const atlassianFixturePath = path.join(root, 'atlassian.json');
const atlassian = new LoopbackFake(ATLASSIAN_SERVER, atlassianFixturePath);
const slack = new LoopbackFake(SLACK_SERVER, fixture('slack/road.json'));
const salesforce = new SalesforceFake(SALESFORCE_SERVER, readFixture('salesforce/road.json'), root);

// The person's browser for the sign-ins: Salesforce's over TLS, the
// others' by fetch.
async function browse(url) {
  return url.startsWith('https:') ? salesforce.browse(url) : (await fetch(url)).status;
}
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'), {
  browse: (url) => browse(url).catch((e) => e.message),
});

let daemon;

function logText(where) {
  const file = path.join(where.dataRoot, 'logs', 'corvane.log');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

function timesIn(text, line) { return text.split(line).length - 1; }

// Waits until the daemon's log holds `line` `times` times.
async function logged(where, line, times = 1) {
  const deadline = Date.now() + WAIT_MS;
  while (timesIn(logText(where), line) < times) {
    if (Date.now() > deadline) throw new Error(`the log never said ${times} time(s): ${line}\n${logText(where)}`);
    await sleep(50);
  }
}

// The call's outcome once every card it puts up is allowed: an error, or
// the value it returns. The cards shown go into `cards`.
async function allowed(name, args, cards = []) {
  for (let round = 0; round < 4; ++round) {
    const result = await daemon.call(name, args);
    if (result.isError) return result;
    const value = JSON.parse(textOf(result));
    if (value.status !== 'approval_pending') return result;
    const card = await allowWhenShown(value.approval_id);
    if (card) cards.push(card);
  }
  throw new Error(`${name} still waits for a person after four cards`);
}

async function allowWhenShown(id) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    if ((await daemon.pendingIds()).includes(id)) {
      const card = await (await daemon.web(`/approvals/${id}`)).text();
      if (!card.includes('Preparing this request')) {
        await daemon.decide(id, 'accept');
        return card;
      }
    } else {
      return undefined;  // its preparation failed: the identical call collects that
    }
    if (Date.now() > deadline) throw new Error(`card ${id} was never shown`);
    await sleep(50);
  }
}

async function assertServing() {
  assert.equal(daemon.process.child.exitCode, null, daemon.process.output);
  assert.equal(daemon.process.child.signalCode, null, daemon.process.output);
  const status = valueOf(await daemon.call('corvane_status', {}));
  assert.ok(Array.isArray(status.connectors), JSON.stringify(status));
}

const SF_REPORT = '00O5e000001AbCdEAA';
const CASES = [
  {
    family: 'Google: a Gmail message holding a list 1,500,000 levels deep (3 MB)',
    tool: 'gmail_get_message',
    args: { message_id: 'm-trip-1' },
    inject: () => google.failNext({
      method: 'GET', path_prefix: '/gmail/v1/users/me/messages/m-trip-1', status: 200,
      body: `{"id":"m-trip-1","threadId":"t-trip","payload":{"parts":${nested(1_500_000)}}}`,
    }),
    logged: 'get_message(m-trip-1) failed: HTTP 200: the answer could not be read: ' + TOO_DEEP,
    next: ['gmail_get_message', { message_id: 'm-trip-2' }],
    works: (value) => assert.equal(value.id, 'm-trip-2'),
  },
  {
    family: 'Atlassian: a Jira issue whose description is ADF 40,000 lists deep (2.4 MB)',
    tool: 'jira_get_issue',
    args: { issue_key: 'ROAD-1' },
    inject: () => atlassian.failNext({
      method: 'GET', path_prefix: '/ex/jira/cloud-road/rest/api/3/issue/ROAD-1', status: 200,
      body: `{"id":"10001","key":"ROAD-1","fields":{"summary":"Deep","description":${deepAdf(40_000)}}}`,
    }),
    logged: "get_issue('ROAD-1') failed: the answer could not be read: " + TOO_DEEP,
    next: ['jira_get_issue', { issue_key: 'ROAD-2' }],
    works: (value) => assert.equal(value.summary, 'Patch the potholes'),
  },
  {
    family: 'Atlassian: a Confluence page holding a list 1,000,000 levels deep',
    tool: 'confluence_get_page',
    args: { page_id: '501' },
    inject: () => atlassian.failNext({
      method: 'GET', path_prefix: '/ex/confluence/cloud-road/wiki/api/v2/pages/501', status: 200,
      body: `{"id":"501","title":"Deep","spaceId":"300","body":{"storage":{"value":${nested(1_000_000, '""')}}}}`,
    }),
    logged: "get_page('501') failed: the answer could not be read: " + TOO_DEEP,
    next: ['confluence_get_page', { page_id: '502' }],
    works: (value) => assert.equal(value.title, 'Contacts'),
  },
  {
    family: 'Slack: channel history whose blocks nest 40,000 levels deep',
    tool: 'slack_get_channel_history',
    args: { channel_id: 'C0GENERAL' },
    inject: () => slackAnswer('conversations.history',
      `{"ok":true,"messages":[{"type":"message","ts":"1700000000.000900","user":"U0ROBIN","text":"x",`
      + `"blocks":${nested(40_000, '{"type":"rich_text"}')}}],"has_more":false}`),
    logged: "get_channel_history(C0GENERAL) failed: The Slack API's answer to conversations.history could not be "
      + `read: ${TOO_DEEP}`,
    next: ['slack_get_channel_history', { channel_id: 'C0GENERAL', limit: 20 }],
    works: (value) => assert.ok(value.messages.some((m) => m.text === 'Coffee is out'), JSON.stringify(value)),
  },
  {
    family: 'Salesforce: a report run whose groupings nest 1,000,000 levels deep',
    tool: 'salesforce_run_report',
    args: { report_id: SF_REPORT },
    inject: () => salesforce.failNext({
      method: 'POST', path_prefix: `/services/data/v59.0/analytics/reports/${SF_REPORT}`, status: 200,
      body: `{"reportMetadata":{"name":"Deep"},"groupingsDown":{"groupings":${nested(1_000_000)}}}`,
    }),
    logged: `HTTP 200: the answer could not be read: ${TOO_DEEP}`,
    next: ['salesforce_get_record', { object_type: 'Account', record_id: '0015e00000AbCdEAAX' }],
    works: (value) => assert.equal(value.fields.Name, 'Acme Paving'),
  },
];

// The token endpoints' answers go through the same reader: each access
// token is spent first, so the call's refresh meets the deep answer; the
// next call refreshes with the same refresh token, which the deep answer
// never consumed.
const TOKEN_CASES = [
  {
    family: 'Atlassian',
    inject: async () => {
      assert.equal((await fetch(`${atlassian.baseUrl}/__expire`, { method: 'POST' })).status, 200);
      await atlassian.failNext({ method: 'POST', path_prefix: '/oauth/token', status: 200, body: nested(1_000_000) });
    },
    call: ['jira_search_issues', { jql: 'project = ROAD' }],
    logged: `Jira token refresh failed: Atlassian token refresh failed: the answer could not be read: ${TOO_DEEP}`,
    next: ['jira_list_projects', {}],
    works: (value) => assert.deepEqual(value.map((p) => p.key), ['ROAD']),
  },
  {
    family: 'Salesforce',
    inject: async () => {
      await salesforce.post('/__expire');
      await salesforce.failNext({
        method: 'POST', path_prefix: '/services/oauth2/token', status: 200, body: nested(1_000_000),
      });
    },
    call: ['salesforce_list_reports', {}],
    logged: `Salesforce token refresh failed: the token answer could not be read: ${TOO_DEEP}`,
    next: ['salesforce_search', { search_term: 'Acme' }],
    works: (value) => assert.ok(JSON.stringify(value).includes('Acme Paving'), JSON.stringify(value)),
  },
];

// Markup nesting as deep inside an answer the JSON reader takes: the
// card shows it, the person allows it, and the read is released whole. The
// call that collects the decision reads the item again and compares it with
// the card's, so the fake answers both reads.
const INNERMOST = 'bottom-of-the-well';
const DEEP_HTML = `${'<div>'.repeat(15_000)}${INNERMOST}${'</div>'.repeat(15_000)}`;
const MARKUP_CASES = [
  {
    family: 'Atlassian: a Confluence page whose HTML nests 15,000 elements deep (165 KB)',
    inject: () => atlassian.failNext({
      method: 'GET', path_prefix: '/ex/confluence/cloud-road/wiki/api/v2/pages/503', status: 200, times: 2,
      body: JSON.stringify({
        id: '503', title: 'Deep markup', spaceId: '300', authorId: 'acc-robin', createdAt: '2026-01-01T10:00:00.000Z',
        version: { number: 1, createdAt: '2026-01-01T10:00:00.000Z' },
        body: { storage: { value: DEEP_HTML, representation: 'storage' } }, _links: { webui: '/spaces/OPS/pages/503' },
      }),
    }),
    call: ['confluence_get_page', { page_id: '503' }],
    summary: 'Read "Deep markup" (OPS)',
    works: (value) => assert.ok(value.body === DEEP_HTML, `the released body: ${value.body.slice(0, 200)}`),
  },
  {
    family: 'Google: a Gmail message whose HTML body nests 15,000 elements deep',
    inject: () => google.failNext({
      method: 'GET', path_prefix: '/gmail/v1/users/me/messages/m-keys', status: 200, times: 2,
      body: JSON.stringify({
        id: 'm-keys', threadId: 't-keys', labelIds: ['INBOX'], snippet: 'deep',
        payload: {
          mimeType: 'text/html',
          headers: [{ name: 'From', value: 'Deep <deep@example.com>' }, { name: 'To', value: 'sam.road@example.com' },
            { name: 'Subject', value: 'Deep markup' }, { name: 'Date', value: 'Tue, 4 Jun 2024 10:30:00 +0000' }],
          body: { size: DEEP_HTML.length, data: Buffer.from(DEEP_HTML).toString('base64url') },
        },
      }),
    }),
    call: ['gmail_get_message', { message_id: 'm-keys' }],
    summary: 'Read email: Deep markup',
    works: (value) => assert.equal(value.body_text.trim(), INNERMOST),
  },
];

async function slackAnswer(method, body) {
  const response = await fetch(`${slack.baseUrl}/__answer`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ method, body }),
  });
  assert.equal(response.status, 200, await response.text());
}

describe('deep service answers through the whole daemon', () => {
  before(async () => {
    await Promise.all([signInToGoogle(install, google, GMAIL_FIXTURE, ['gmail']), slack.start(), salesforce.start(),
      (async () => {
        const jira = readFixture('atlassian/road.json');
        const confluence = readFixture('atlassian/confluence.json');
        fs.writeFileSync(atlassianFixturePath, JSON.stringify({
          ...jira, spaces: confluence.spaces, pages: confluence.pages, attachments: confluence.attachments,
        }));
        await atlassian.start();
      })()]);
    addOrgSections(install, {
      atlassian: {
        client_id: 'fake-atlassian-client', client_secret: 'fake-atlassian-secret',
        auth_root: atlassian.baseUrl, api_root: atlassian.baseUrl,
      },
      slack: { client_id: 'fake-slack-client', client_secret: 'fake-slack-secret', api_root: slack.baseUrl },
      salesforce: {
        consumer_key: 'fake-sf-key', consumer_secret: 'fake-sf-secret', login_url: `${salesforce.baseUrl}/`,
      },
    });
    fs.writeFileSync(configPath, [
      'web:',
      '  port: 0',
      '  mcp: {enabled: true}',
      '  approvals: {hold_window_seconds: 1, adaptive_hold: false}',
      'step_up: {enabled: false}',
      'update_check: {enabled: false}',
      'pii_detection: {enabled: false}',
      'tls:',
      `  extra_ca_file: ${JSON.stringify(salesforce.caFile)}`,
      'connectors:',
      '  gmail: {enabled: true}',
      '  jira: {enabled: true}',
      '  confluence: {enabled: true}',
      '  slack: {enabled: true}',
      '  salesforce: {enabled: true}',
      '',
    ].join('\n'));
    await companion.start();
    for (const flag of ['--atlassian-oauth', '--slack-oauth', '--salesforce-oauth']) {
      const outcome = await runProgram(APP, ['--config', configPath, flag], install);
      assert.equal(outcome.code, 0, `${flag}: ${outcome.stdout}${outcome.stderr}`);
    }
    daemon = new RunningDaemon(APP, install, { clientName: 'corvane-deep-answers', reason: 'deep answers test' });
    await daemon.start();
  });

  after(async () => {
    await daemon?.stop();
    await companion.stop();
    await Promise.all([google.stop(), atlassian.stop(), slack.stop(), salesforce.stop()]);
  });

  for (const c of CASES) {
    test(`${c.family}: that call fails, the daemon goes on, the next call works`, async () => {
      await c.inject();
      const failed = await allowed(c.tool, c.args);
      assert.equal(failed.isError, true, JSON.stringify(failed));
      assert.equal(textOf(failed), TOO_DEEP_ANSWER);
      await logged(install, `Tool call ${c.tool} failed: ${c.logged}`);
      await assertServing();
      c.works(valueOf(await allowed(...c.next)));
    });
  }

  for (const c of MARKUP_CASES) {
    test(`${c.family}: the card shows it and the read is released`, async () => {
      await c.inject();
      const cards = [];
      c.works(valueOf(await allowed(...c.call, cards)));
      assert.equal(cards.length, 1);
      assert.ok(cards[0].includes(INNERMOST), 'the card does not show the innermost text');
      const [card, release] = auditEntries(install).filter((e) => e.tool === c.call[0]).slice(-2);
      assert.deepEqual([card.decision, release.decision], ['approval_pending', 'approved']);
      assert.equal(release.summary, c.summary);
      await assertServing();
    });
  }

  for (const c of TOKEN_CASES) {
    test(`${c.family}: a token endpoint answering as deep fails that call, the next refresh works`, async () => {
      await c.inject();
      const failed = await allowed(...c.call);
      assert.equal(failed.isError, true, JSON.stringify(failed));
      // Said as such, as on every other path, not hidden behind a 401.
      assert.equal(textOf(failed), TOO_DEEP_ANSWER);
      await logged(install, c.logged);
      await assertServing();
      c.works(valueOf(await allowed(...c.next)));
    });
  }
});

// --- The update check against a loopback release server -----------------

const RELEASES_PATH = '/repos/corvane/corvane/releases?per_page=1';
const MALFORMED = `Update check failed: Malformed response from GitHub Releases: ${TOO_DEEP}`;

describe('a deep answer to the update check', () => {
  const updates = temporaryInstall('corvane-deep-release-');
  const releases = { asked: [], answer: '' };
  let server;
  let serving;

  before(async () => {
    server = http.createServer((request, response) => {
      releases.asked.push(request.url);
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(releases.answer);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    fs.writeFileSync(updates.configPath, [
      'web: {port: 0, mcp: {enabled: true}, settings: {enabled: true}}',
      'update_check:',
      '  enabled: true',
      '  include_beta: true',
      `  api_base_url: http://127.0.0.1:${server.address().port}`,
      '',
    ].join('\n'));
  });

  after(async () => {
    await serving?.stop();
    server?.closeAllConnections();
    await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
    fs.rmSync(updates.root, { recursive: true, force: true });
  });

  async function startServing() {
    serving = new RunningDaemon(APP, updates, { clientName: 'corvane-deep-release', reason: 'deep release test' });
    await serving.start();
  }

  async function settingsState() {
    const response = await serving.web('/settings');
    assert.equal(response.status, 200);
    const state = (await response.text()).match(/window\.__cvInitialState = (.*);<\/script>/);
    assert.ok(state, 'the settings page carries no state');
    return JSON.parse(state[1]);
  }

  async function assertAnswering() {
    assert.equal(serving.process.child.exitCode, null, serving.process.output);
    assert.equal(serving.process.child.signalCode, null, serving.process.output);
    const status = valueOf(await serving.call('corvane_status', {}));
    assert.ok(Array.isArray(status.connectors), JSON.stringify(status));
    assert.equal((await settingsState()).general.update_latest_version, '');
  }

  test('a list 2,000,000 levels deep (4 MB) at start is a warning, and the daemon answers on', async () => {
    releases.answer = nested(2_000_000);
    await startServing();
    await logged(updates, MALFORMED);
    assert.deepEqual(releases.asked, [RELEASES_PATH]);
    await assertAnswering();
  });

  test('a restart with the deep answer still served checks again and stays up', async () => {
    await serving.stop();
    await startServing();
    await logged(updates, MALFORMED, 2);
    assert.deepEqual(releases.asked, [RELEASES_PATH, RELEASES_PATH]);
    await assertAnswering();
  });

  test('a check asked for later reads a good answer', async () => {
    releases.answer = JSON.stringify([{
      tag_name: 'v99.0.0b1', html_url: 'https://github.com/corvane/corvane/releases/tag/v99.0.0b1', prerelease: true,
    }]);
    const response = await serving.web('/api/settings/check_for_updates_now', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Origin: serving.base },
      body: JSON.stringify({ csrf: serving.session }),
    });
    assert.equal(response.status, 200, await response.text());
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const { general } = await settingsState();
      if (general.update_latest_version === 'v99.0.0b1') {
        assert.equal(general.update_available, true);
        assert.equal(general.update_is_beta, true);
        break;
      }
      if (Date.now() > deadline) throw new Error(`the good answer was never read: ${JSON.stringify(general)}`);
      await sleep(50);
    }
    assert.equal(releases.asked.length, 3);
    assert.equal(timesIn(logText(updates), MALFORMED), 2);
  });
});

after(() => fs.rmSync(root, { recursive: true, force: true }));
