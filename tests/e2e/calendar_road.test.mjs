// Calendar through the whole daemon: the real program, signed in with
// `--calendar-oauth` to a loopback Google (google_fake_server: OAuth, Gmail
// and Calendar v3 on one port) through an unsigned local organisation
// bundle, driven by the official MCP client. Approvals are decided over HTTP with a session from
// `--print-sign-in-link`, as the approval page's script would post them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  autoAcceptRules, FakeCompanion, GoogleFake, RunningDaemon, requiredProgram, runProgram, temporaryInstall,
  textOf, valueOf, writeGoogleBundle,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');

const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/calendar/road.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
const CALENDAR_TOOLS = [
  'calendar_list_calendars', 'calendar_list_events', 'calendar_get_free_busy', 'calendar_get_event_details',
  'calendar_get_event_visibility', 'calendar_set_event_visibility', 'calendar_list_rooms', 'calendar_list_colors',
  'calendar_create_event', 'calendar_update_event', 'calendar_delete_event', 'calendar_set_event_color',
  'calendar_create_out_of_office', 'calendar_set_working_location',
];
const EVENTS_PATH = '/calendar/v3/calendars/primary/events';
const RELEASED_FIELDS = [
  'id', 'calendar_id', 'title', 'description', 'start_time', 'end_time', 'day_of_week', 'all_day',
  'organizer_email', 'attendees', 'location', 'status', 'html_link',
];

// The organisation's room directory, shipped in the bundle.
const DIRECTORY_ROOM = 'fjord.room@resource.example';

// Calendar only, with colleagues' event details off; with `attendeeRule`,
// event writes without outside attendees are accepted on their own.
function settingsText({ holdSeconds, attendeeRule = false }) {
  const rules = attendeeRule ? autoAcceptRules([{
    predicate: 'always_allow',
    operations: ['calendar.create_modify_event'],
    conditions: '[[no_external_attendees, null]]',
  }]) : [];
  return `${[
    'web:',
    '  port: 0',
    '  mcp: {enabled: true}',
    `  approvals: {hold_window_seconds: ${holdSeconds}, adaptive_hold: false}`,
    'step_up: {enabled: false}',
    'connectors:',
    '  gmail: {enabled: false}',
    '  calendar: {enabled: true}',
    'calendar:',
    '  free_busy_full_event_details: false',
    ...rules,
  ].join('\n')}\n`;
}

const install = temporaryInstall('corvane-calendar-road-');
const { root, dataRoot, configPath } = install;
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
// Also stands in for the person's browser: loads the consent page the
// sign-in asks the companion to open.
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'), {
  browse: async (url) => (await fetch(url)).status,
});
const tokenPath = path.join(dataRoot, 'credentials', 'calendar_token.json');

function auditEntries() {
  const dir = path.join(dataRoot, 'authority', 'logs', 'audit');
  return fs.readdirSync(dir).filter((f) => /^\d{4}-W\d{2}\.jsonl$/.test(f)).sort()
    .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter((l) => l !== ''))
    .map((line) => JSON.parse(line));
}

// The labels of a card's rows, in order.
function rowLabels(card) {
  return [...card.matchAll(/<div class="cv-kv(?: cv-dest)?"><span>([^<]*)<\/span>/g)].map((m) => m[1]);
}

// Waits until exactly `count` approvals are pending; returns their ids.
async function pendingCount(daemon, count) {
  const deadline = Date.now() + 60_000;
  for (;;) {
    const ids = await daemon.pendingIds();
    if (ids.length === count) return ids;
    assert.ok(ids.length < count, `more approvals than expected: ${ids}`);
    if (Date.now() > deadline) throw new Error(`${count} approvals did not appear in time (${ids.length})`);
    await sleep(50);
  }
}

let daemon;

async function startDaemon(holdSeconds, attendeeRule = false) {
  fs.writeFileSync(configPath, settingsText({ holdSeconds, attendeeRule }));
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-calendar-road', reason: 'calendar road test' });
  await daemon.start();
}

before(async () => {
  await google.start();
  const rooms = [{ resource_id: 'r-fjord', resource_name: 'Fjord', resource_email: DIRECTORY_ROOM, capacity: 8 }];
  writeGoogleBundle(install, google, FIXTURE, { rooms });
  fs.writeFileSync(configPath, settingsText({ holdSeconds: 120 }));
  await companion.start();
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await google.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('Calendar through the whole daemon', () => {
  test('--calendar-oauth signs in through the browser and stores an owner-only token', async () => {
    const signIn = await runProgram(APP, ['--config', configPath, '--calendar-oauth'], install);
    assert.equal(signIn.code, 0, signIn.stderr);
    assert.equal(signIn.stdout, `Calendar OAuth complete. Authorized as: ${FIXTURE.calendar.primary_id}\n`);
    assert.equal(companion.requests.length, 1, JSON.stringify(companion.requests));
    const consent = new URL(companion.requests[0].slice('OPEN '.length));
    assert.equal(consent.searchParams.get('scope'), 'https://www.googleapis.com/auth/calendar');
    assert.deepEqual(await Promise.all(companion.browsing), [200]);
    assert.equal(fs.statSync(tokenPath).mode & 0o777, 0o600);
    assert.deepEqual((await google.log()).filter((r) => r.path === '/token').map((r) => r.grant_type),
      ['authorization_code']);
    await startDaemon(120);
  });

  test('the client lists the fourteen Calendar tools in order, each asking for a reason', async () => {
    const { tools } = await daemon.client.listTools();
    const calendar = tools.filter((t) => t.name.startsWith('calendar_'));
    assert.deepEqual(calendar.map((t) => t.name), CALENDAR_TOOLS);
    for (const tool of calendar) assert.ok(tool.inputSchema.required?.includes('reason'), tool.name);
  });

  test('calendar_list_events runs at once with weekdays, and an all-day event starts on its bare date', async () => {
    const events = valueOf(await daemon.call('calendar_list_events', {
      calendar_id: 'primary', time_min: '2026-07-09T00:00:00Z', time_max: '2026-07-14T00:00:00Z',
    }));
    assert.deepEqual(await daemon.pendingIds(), []);
    const offsite = events.find((e) => e.id === 'ev-offsite');
    assert.deepEqual(offsite, {
      id: 'ev-offsite', title: 'Team offsite', start_time: '2026-07-13', end_time: '2026-07-14',
      day_of_week: 'Monday', all_day: true, status: 'confirmed',
    });
    assert.equal(events.find((e) => e.id === 'ev-review').day_of_week, 'Friday');
    const entries = auditEntries().filter((e) => e.tool === 'calendar_list_events');
    assert.equal(entries.length, 1);
    assert.equal(entries[0].decision, 'auto_accepted');
    assert.equal(entries[0].summary, 'List events: primary');
    assert.equal(entries[0].sender, `${events.length} event(s)`);
  });

  test('with full details off, a readable colleague comes back as busy slots only', async () => {
    const schedule = valueOf(await daemon.call('calendar_get_free_busy', {
      emails: 'ann.road@example.com', time_min: '2026-07-10T00:00:00Z', time_max: '2026-07-11T00:00:00Z',
    }));
    assert.deepEqual(schedule, [{
      email: 'ann.road@example.com', source: 'free_busy',
      busy: [{ start: '2026-07-10T14:00:00Z', end: '2026-07-10T15:00:00Z' }],
    }]);
    // The events were read all the same.
    assert.ok((await google.log()).some((r) => r.path === '/calendar/v3/calendars/ann.road@example.com/events'));
    const entry = auditEntries().find((e) => e.tool === 'calendar_get_free_busy');
    assert.equal(entry.sender, '0 with full events, 1 free/busy only');
  });

  test('calendar_get_event_details waits for review, then releases the thirteen fields only', async () => {
    const { id, card, state } = await daemon.held('calendar_get_event_details',
      { calendar_id: 'primary', event_id: 'ev-review' });
    assert.ok(card.includes('Agenda: the numbers, then the roadmap.'), 'the card does not show the description');
    await sleep(300);
    assert.equal(state.settled, false, 'the read came back before anyone decided');
    await daemon.decide(id, 'accept');
    const record = valueOf(await state.result);
    assert.deepEqual(Object.keys(record).sort(), [...RELEASED_FIELDS].sort());
    assert.equal(record.description, 'Agenda: the numbers, then the roadmap.');
    assert.equal(record.day_of_week, 'Friday');
    assert.equal(record.attendees.length, 2);
    const text = JSON.stringify(record);
    for (const hidden of ['meet.example', 'doc-notes', 'attachments', 'hangout_link', 'conference_link']) {
      assert.ok(!text.includes(hidden), `${hidden} was released`);
    }
  });

  test('bad write arguments are refused before anything is read', async () => {
    const before = (await google.log()).length;
    const cases = [
      ['calendar_set_event_color', { calendar_id: 'primary', event_id: 'ev-review', color: '' },
        'calendar_set_event_color: color is required'],
      ['calendar_update_event', { calendar_id: 'primary', event_id: 'ev-review', send_updates: 'ALL' },
        "send_updates must be one of ['all', 'externalOnly', 'none'], got 'ALL'"],
    ];
    for (const [tool, args, text] of cases) {
      const result = await daemon.call(tool, args);
      assert.equal(result.isError, true, JSON.stringify(result));
      assert.equal(textOf(result), text);
    }
    assert.deepEqual((await google.log()).slice(before), []);
    assert.deepEqual(await daemon.pendingIds(), []);
  });

  // The details text ("no fields will be updated; ...") goes to the narrow
  // card's prompt, which has no preview pane to show it: the connector's
  // unit test checks it there.
  test('a scope of " ALL " alone on a recurring event shows what applies and no change rows', async () => {
    const { id, card, state } = await daemon.held('calendar_update_event',
      { calendar_id: 'primary', event_id: 'ser-sync_20260713T150000Z', scope: ' ALL ' });
    // The gate adds the tool's effect row after the connector's rows.
    assert.deepEqual(rowLabels(card), ['Notifies', 'Event', 'Calendar', 'Start', 'End', 'Applies to', 'Effect']);
    assert.ok(card.includes('>All events in the series<'), 'the scope was not read as "all"');
    const before = (await google.log()).length;
    await daemon.decide(id, 'deny');
    const result = await state.result;
    assert.equal(textOf(result), 'Request denied by user');
    assert.ok((await google.log()).slice(before).every((r) => r.method === 'GET'));
  });

  test('identical out-of-office calls waiting at once share one approval; other times need another', async () => {
    const args = { start_time: '2026-07-20T00:00:00Z', end_time: '2026-07-25T00:00:00Z' };
    const first = daemon.call('calendar_create_out_of_office', args);
    await pendingCount(daemon, 1);
    const second = daemon.call('calendar_create_out_of_office', args);
    const other = daemon.call('calendar_create_out_of_office', { ...args, end_time: '2026-07-26T00:00:00Z' });
    const ids = await pendingCount(daemon, 2);
    // The identical one has had time to put up a card of its own, had it not joined.
    await sleep(500);
    assert.equal((await daemon.pendingIds()).length, 2);
    for (const id of ids) await daemon.decide(id, 'deny');
    for (const result of await Promise.all([first, second, other])) {
      assert.equal(textOf(result), 'Request denied by user');
    }
    assert.ok(!(await google.log()).some((r) => r.method === 'POST' && r.path === EVENTS_PATH));
  });

  test('a create with Meet past the hold window returns pending and inserts once only after Allow', async () => {
    await daemon.stop();
    await startDaemon(1);
    const args = {
      calendar_id: 'primary', title: 'Road planning', start_time: '2026-07-15T10:00:00Z',
      end_time: '2026-07-15T11:00:00Z', add_google_meet: true,
    };
    const pending = valueOf(await daemon.call('calendar_create_event', args));
    assert.equal(pending.status, 'approval_pending');
    const inserts = async () => (await google.log()).filter((r) => r.method === 'POST' && r.path === EVENTS_PATH);
    assert.deepEqual(await inserts(), []);

    await daemon.decide(pending.approval_id, 'accept');
    const created = valueOf(await daemon.call('calendar_create_event', args));
    assert.equal(created.title, 'Road planning');
    assert.match(created.conference_link, /^https:\/\/meet\.example\//);
    const made = await inserts();
    assert.equal(made.length, 1, JSON.stringify(made));
    assert.equal(made[0].query.conferenceDataVersion, '1');
    const requestId = made[0].body.conferenceData.createRequest.requestId;
    assert.match(requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  test('under a no-outside-attendees rule, a room outside the directory needs a card; the directory\'s does not',
    async () => {
      await daemon.stop();
      await startDaemon(120, true);
      const inserts = async () => (await google.log()).filter((r) => r.method === 'POST' && r.path === EVENTS_PATH);
      const args = {
        calendar_id: 'primary', title: 'Room check', start_time: '2026-07-16T10:00:00+02:00',
        end_time: '2026-07-16T11:00:00+02:00', attendees: 'ann.road@example.com',
      };
      const before = (await inserts()).length;

      const booked = valueOf(await daemon.call('calendar_create_event', { ...args, rooms: DIRECTORY_ROOM }));
      assert.equal(booked.title, 'Room check');
      assert.deepEqual(await daemon.pendingIds(), []);
      const made = await inserts();
      assert.equal(made.length, before + 1);
      assert.deepEqual(made.at(-1).body.attendees,
        [{ email: 'ann.road@example.com' }, { email: DIRECTORY_ROOM, resource: true }]);
      assert.equal(auditEntries().filter((e) => e.tool === 'calendar_create_event').at(-1).decision, 'auto_accepted');

      // The same rule used to admit this one: the room address is an outsider.
      const { id, card, state } = await daemon.held('calendar_create_event',
        { ...args, rooms: 'spy@outside.example' });
      assert.ok(card.includes('spy@outside.example'), 'the card does not show the room');
      await daemon.decide(id, 'deny');
      assert.equal(textOf(await state.result), 'Request denied by user');
      assert.equal((await inserts()).length, before + 1);
    });
});
